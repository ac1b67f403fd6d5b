! pyNexolt for Fortran hosts.
!
! Two layers in one module:
!  - interfaces to every export of pyNexolt.h under its C name and with its C
!    arguments (iso_c_binding), so the header's documentation is this layer's
!    too: NULL-able pointers are type(c_ptr) passed by value (c_loc(x) or
!    c_null_ptr), strings are NUL-terminated character(kind=c_char) arrays;
!  - a thin Fortran layer over writing and the common reads (nx_create,
!    nx_write_item, nx_close, nx_open, nx_read_item, ...) that takes Fortran
!    strings (trailing blanks dropped) and default integers.
!
! Numbers of nodes, elements, cells, items and timesteps are 0-based in both
! layers, as in the header: a model with 1-based node numbers passes them
! minus one.
!
! Errors. Every layer procedure takes the optional arguments stat (0, or the
! NX_ERR_* kind of the failure) and errmsg (a character variable that gets the
! message of a failure, as by assignment, and is left alone on success), as
! Fortran's ALLOCATE does. Without stat, a failure writes the message to the
! error unit and stops the program, as an ALLOCATE without STAT= does. Calls of the raw interfaces report through the
! library's error channel: nx_error_code() and nx_error_message() right after
! the call.
module pynexolt
    use, intrinsic :: iso_c_binding, only: c_ptr, c_null_ptr, c_associated, c_f_pointer, c_loc, c_char, &
                                           c_null_char, c_int32_t, c_int64_t, c_double, c_float, c_size_t, &
                                           c_funptr, c_null_funptr
    use, intrinsic :: iso_fortran_env, only: error_unit
    implicit none
    private

    ! ---- Constants of pyNexolt.h ----------------------------------------
    integer(c_int32_t), parameter, public :: NX_SURFACE_LAYER = 999
    integer(c_int32_t), parameter, public :: NX_BOTTOM_LAYER = -1
    real(c_double), parameter, public :: NX_MISSING = real(-1.0e-30_c_float, c_double)
    integer(c_int32_t), parameter, public :: NX_ERR_NONE = 0
    integer(c_int32_t), parameter, public :: NX_ERR_MISSING_FILE = 1
    integer(c_int32_t), parameter, public :: NX_ERR_IO = 2
    integer(c_int32_t), parameter, public :: NX_ERR_DAMAGED_FILE = 3
    integer(c_int32_t), parameter, public :: NX_ERR_OUT_OF_RANGE = 4
    integer(c_int32_t), parameter, public :: NX_ERR_UNSUPPORTED_FORMAT = 5
    integer(c_int32_t), parameter, public :: NX_ERR_HANDLE_MISUSE = 6
    integer(c_int32_t), parameter, public :: NX_ERR_OUT_OF_MEMORY = 7
    integer(c_int32_t), parameter, public :: NX_ERR_INTERNAL = 8
    integer(c_int32_t), parameter, public :: NX_OPEN_STRICT = 1
    integer(c_int32_t), parameter, public :: NX_OPEN_EXISTING = 2
    integer(c_int32_t), parameter, public :: NX_READ_MISSING_AS_NAN = 1
    integer(c_int32_t), parameter, public :: NX_RING_EXTERIOR = 1
    integer(c_int32_t), parameter, public :: NX_RING_INTERIOR = -1
    integer(c_int32_t), parameter, public :: NX_SOURCE_OK = 0
    integer(c_int32_t), parameter, public :: NX_SOURCE_MISSING = 1
    integer(c_int32_t), parameter, public :: NX_SOURCE_SHORT = 2
    integer(c_int32_t), parameter, public :: NX_SOURCE_DENIED = 3
    integer(c_int32_t), parameter, public :: NX_SOURCE_FAILED = 4

    ! The headerInit record (80 bytes, the C layout).
    type, bind(C), public :: headerInit
        integer(c_int32_t) :: nElems = 0
        integer(c_int32_t) :: nNodes = 0
        integer(c_int32_t) :: nFaces = 0
        integer(c_int32_t) :: nNodeFaces = 0
        type(c_ptr) :: projection = c_null_ptr
        integer(c_int32_t) :: nLayers = 0
        integer(c_int32_t) :: nCells = 0
        integer(c_int64_t) :: startTime = 0
        real(c_double) :: timestep = 0
        integer(c_int32_t) :: nTimesteps = 0
        integer(c_int32_t) :: nItems = 0
        integer(c_int32_t) :: nElemFaces = 0
        integer(c_int32_t) :: padding = 0
        real(c_double) :: topDepth = 0
        integer(c_int32_t) :: nBnds = 0
        integer(c_int32_t) :: nBndFaces = 0
    end type headerInit

    ! The nxByteSource record: a context and the open, read and release callbacks
    ! (c_funloc of bind(C) procedures with the header's arguments).
    type, bind(C), public :: nxByteSource
        type(c_ptr) :: context = c_null_ptr
        type(c_funptr) :: open = c_null_funptr
        type(c_funptr) :: read = c_null_funptr
        type(c_funptr) :: release = c_null_funptr
    end type nxByteSource

    ! ---- The exports ----------------------------------------------------
    public :: nxLastError, nxLastErrorCode, nxLastErrno, nxVersion
    public :: nxResultFileWrapper, delNxResultFileWrapper, testStringArr, nxResultFileOpen, nxResultFileWarnings
    public :: getHeaderInit, delHeaderInit, popHeader, verticalFaces, elemInfo, nodeInfo, bndInfo
    public :: itemName, findItem, totalTimesteps
    public :: readItemData, readItemDataElems, readItemBlock, readItemBlockRange, readTimeseries
    public :: readTimeSeriesProfile, readLayer, readProfile, readDepthAverage, accumulateRecord
    public :: writeNXFile, writeNXFileProj, setMaxTimestepsPerFile, writeNXData, writeNXDataClose
    public :: pointElem, pointElemNearest, pointElemMany, pointElemNearestMany, setThreads
    public :: circumferenceNodes, circumferenceNodesFree, boundaryRings, boundaryRingsFree
    public :: sectionIntersecInit, ise2VMesh
    public :: nxResultFileRefresh, itemDataPlace, sectionPieces, nxResultFileOpenSource
    public :: readItemBlockRangeFloat, readLayerBlock, readLayerBlockFloat

    interface
        ! Error channel and version
        function nxLastError() bind(C, name="nxLastError")
            import
            type(c_ptr) :: nxLastError
        end function
        function nxLastErrorCode() bind(C, name="nxLastErrorCode")
            import
            integer(c_int32_t) :: nxLastErrorCode
        end function
        function nxLastErrno() bind(C, name="nxLastErrno")
            import
            integer(c_int32_t) :: nxLastErrno
        end function
        function nxVersion() bind(C, name="nxVersion")
            import
            type(c_ptr) :: nxVersion
        end function

        ! Handle lifecycle
        function nxResultFileWrapper(fileName) bind(C, name="nxResultFileWrapper")
            import
            character(kind=c_char), intent(in) :: fileName(*)
            type(c_ptr) :: nxResultFileWrapper
        end function
        subroutine delNxResultFileWrapper(h) bind(C, name="delNxResultFileWrapper")
            import
            type(c_ptr), value :: h
        end subroutine
        subroutine testStringArr(ignored) bind(C, name="testStringArr")
            import
            type(c_ptr), value :: ignored
        end subroutine
        function nxResultFileOpen(fileName, flags) bind(C, name="nxResultFileOpen")
            import
            character(kind=c_char), intent(in) :: fileName(*)
            integer(c_int32_t), value :: flags
            type(c_ptr) :: nxResultFileOpen
        end function
        function nxResultFileWarnings(h) bind(C, name="nxResultFileWarnings")
            import
            type(c_ptr), value :: h
            type(c_ptr) :: nxResultFileWarnings
        end function
        function nxResultFileOpenSource(fileName, source, flags) bind(C, name="nxResultFileOpenSource")
            import
            character(kind=c_char), intent(in) :: fileName(*)
            type(nxByteSource), intent(in) :: source
            integer(c_int32_t), value :: flags
            type(c_ptr) :: nxResultFileOpenSource
        end function
        function nxResultFileRefresh(h) bind(C, name="nxResultFileRefresh")
            import
            type(c_ptr), value :: h
            integer(c_int32_t) :: nxResultFileRefresh
        end function

        ! Header and mesh
        function getHeaderInit(h) bind(C, name="getHeaderInit")
            import
            type(c_ptr), value :: h
            type(c_ptr) :: getHeaderInit
        end function
        subroutine delHeaderInit(record) bind(C, name="delHeaderInit")
            import
            type(c_ptr), value :: record
        end subroutine
        subroutine popHeader(h, elemCentreX, elemCentreY, nodeX, nodeY, nodeCode, elemVoronoiX, elemVoronoiY, &
                             elemNodeCount, elem2node, layerCentreDepth, dz, itemLengths, elemBathy, enol, &
                             bottomLayer, firstCell, elemArea) bind(C, name="popHeader")
            import
            type(c_ptr), value :: h
            real(c_double), intent(out) :: elemCentreX(*), elemCentreY(*), nodeX(*), nodeY(*)
            integer(c_int32_t), intent(out) :: nodeCode(*)
            real(c_double), intent(out) :: elemVoronoiX(*), elemVoronoiY(*)
            integer(c_int32_t), intent(out) :: elemNodeCount(*), elem2node(*)
            real(c_double), intent(out) :: layerCentreDepth(*), dz(*)
            integer(c_int32_t), intent(out) :: itemLengths(*)
            real(c_double), intent(out) :: elemBathy(*)
            integer(c_int32_t), intent(out) :: enol(*), bottomLayer(*), firstCell(*)
            real(c_double), intent(out) :: elemArea(*)
        end subroutine
        subroutine verticalFaces(h, faceCode, face2elem, face2node) bind(C, name="verticalFaces")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), intent(out) :: faceCode(*), face2elem(*), face2node(*)
        end subroutine
        subroutine elemInfo(h, elem2face, elem2elem, elemFaceDist) bind(C, name="elemInfo")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), intent(out) :: elem2face(*), elem2elem(*)
            real(c_double), intent(out) :: elemFaceDist(*)
        end subroutine
        subroutine nodeInfo(h, nodeFaceCount, node2node, node2face, node2elem) bind(C, name="nodeInfo")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), intent(out) :: nodeFaceCount(*), node2node(*), node2face(*), node2elem(*)
        end subroutine
        subroutine bndInfo(h, bndFaceCount, bndCode, bndFace2elem) bind(C, name="bndInfo")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), intent(out) :: bndFaceCount(*), bndCode(*), bndFace2elem(*)
        end subroutine
        function itemName(h, item) bind(C, name="itemName")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item
            type(c_ptr) :: itemName
        end function
        function findItem(h, name) bind(C, name="findItem")
            import
            type(c_ptr), value :: h
            character(kind=c_char), intent(in) :: name(*)
            integer(c_int32_t) :: findItem
        end function
        function totalTimesteps(h) bind(C, name="totalTimesteps")
            import
            type(c_ptr), value :: h
            integer(c_int32_t) :: totalTimesteps
        end function

        ! Data reads
        function readItemData(h, item, timestep, out) bind(C, name="readItemData")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timestep
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t) :: readItemData
        end function
        function readItemDataElems(h, item, timestep, elements, n, out) bind(C, name="readItemDataElems")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timestep
            integer(c_int32_t), intent(in) :: elements(*)
            integer(c_int32_t), value :: n
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t) :: readItemDataElems
        end function
        function readItemBlock(h, item, timeStepFrom, timeStepTo, flags, out) bind(C, name="readItemBlock")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timeStepFrom, timeStepTo, flags
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t) :: readItemBlock
        end function
        function readItemBlockRange(h, item, timeStepFrom, timeStepTo, valueFrom, valueTo, flags, out) &
            bind(C, name="readItemBlockRange")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timeStepFrom, timeStepTo, valueFrom, valueTo, flags
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t) :: readItemBlockRange
        end function
        function readItemBlockRangeFloat(h, item, timeStepFrom, timeStepTo, valueFrom, valueTo, flags, out) &
            bind(C, name="readItemBlockRangeFloat")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timeStepFrom, timeStepTo, valueFrom, valueTo, flags
            real(c_float), intent(out) :: out(*)
            integer(c_int32_t) :: readItemBlockRangeFloat
        end function
        function readLayerBlock(h, item, timeStepFrom, timeStepTo, layerFrom, layerTo, elemFrom, elemTo, flags, out) &
            bind(C, name="readLayerBlock")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timeStepFrom, timeStepTo, layerFrom, layerTo, elemFrom, elemTo, flags
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t) :: readLayerBlock
        end function
        function readLayerBlockFloat(h, item, timeStepFrom, timeStepTo, layerFrom, layerTo, elemFrom, elemTo, &
                                     flags, out) bind(C, name="readLayerBlockFloat")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timeStepFrom, timeStepTo, layerFrom, layerTo, elemFrom, elemTo, flags
            real(c_float), intent(out) :: out(*)
            integer(c_int32_t) :: readLayerBlockFloat
        end function
        subroutine readTimeseries(h, item, element, layer, out, timeStepFrom, timeStepTo) &
            bind(C, name="readTimeseries")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, element, layer
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t), value :: timeStepFrom, timeStepTo
        end subroutine
        subroutine readTimeSeriesProfile(h, item, element, out, timeStepFrom, timeStepTo) &
            bind(C, name="readTimeSeriesProfile")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, element
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t), value :: timeStepFrom, timeStepTo
        end subroutine
        subroutine readLayer(h, item, timestep, layer, out) bind(C, name="readLayer")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timestep, layer
            real(c_double), intent(out) :: out(*)
        end subroutine
        function readProfile(h, item, timestep, element, out) bind(C, name="readProfile")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timestep, element
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t) :: readProfile
        end function
        function readDepthAverage(h, item, timestep, etaItem, out) bind(C, name="readDepthAverage")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timestep, etaItem
            real(c_double), intent(out) :: out(*)
            integer(c_int32_t) :: readDepthAverage
        end function
        ! Any of the six arrays may be NULL (c_null_ptr), so all are pointers.
        function accumulateRecord(h, item, timestep, shift, sum, sumSq, min, max, count) &
            bind(C, name="accumulateRecord")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timestep
            type(c_ptr), value :: shift, sum, sumSq, min, max, count
            integer(c_int32_t) :: accumulateRecord
        end function
        function itemDataPlace(h, item, timestep, byteOffset, valueCount) bind(C, name="itemDataPlace")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: item, timestep
            integer(c_int64_t), intent(out) :: byteOffset
            integer(c_int32_t), intent(out) :: valueCount
            integer(c_int32_t) :: itemDataPlace
        end function

        ! Writing; elemVoronoiX, elemVoronoiY and nodeCode may be NULL.
        function writeNXFile(header, fileName, nodeX, nodeY, elemVoronoiX, elemVoronoiY, nodeCode, elemNodeCount, &
                             elem2node, dz, elemBathy, itemLengths, itemNames) bind(C, name="writeNXFile")
            import
            type(headerInit), intent(in) :: header
            character(kind=c_char), intent(in) :: fileName(*)
            real(c_double), intent(in) :: nodeX(*), nodeY(*)
            type(c_ptr), value :: elemVoronoiX, elemVoronoiY, nodeCode
            integer(c_int32_t), intent(in) :: elemNodeCount(*), elem2node(*)
            real(c_double), intent(in) :: dz(*), elemBathy(*)
            integer(c_int32_t), intent(in) :: itemLengths(*)
            character(kind=c_char), intent(in) :: itemNames(*)
            type(c_ptr) :: writeNXFile
        end function
        ! projection may be NULL: pass c_null_ptr, or a NUL-terminated string through c_loc.
        function writeNXFileProj(header, fileName, nodeX, nodeY, elemVoronoiX, elemVoronoiY, nodeCode, &
                                 elemNodeCount, elem2node, dz, elemBathy, itemLengths, itemNames, projection) &
            bind(C, name="writeNXFileProj")
            import
            type(headerInit), intent(in) :: header
            character(kind=c_char), intent(in) :: fileName(*)
            real(c_double), intent(in) :: nodeX(*), nodeY(*)
            type(c_ptr), value :: elemVoronoiX, elemVoronoiY, nodeCode
            integer(c_int32_t), intent(in) :: elemNodeCount(*), elem2node(*)
            real(c_double), intent(in) :: dz(*), elemBathy(*)
            integer(c_int32_t), intent(in) :: itemLengths(*)
            character(kind=c_char), intent(in) :: itemNames(*)
            type(c_ptr), value :: projection
            type(c_ptr) :: writeNXFileProj
        end function
        function setMaxTimestepsPerFile(h, n) bind(C, name="setMaxTimestepsPerFile")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: n
            integer(c_int32_t) :: setMaxTimestepsPerFile
        end function
        function writeNXData(h, values, count) bind(C, name="writeNXData")
            import
            type(c_ptr), value :: h
            real(c_double), intent(in) :: values(*)
            integer(c_int32_t), value :: count
            integer(c_int32_t) :: writeNXData
        end function
        function writeNXDataClose(h) bind(C, name="writeNXDataClose")
            import
            type(c_ptr), value :: h
            integer(c_int32_t) :: writeNXDataClose
        end function

        ! Spatial queries
        function pointElem(h, x, y) bind(C, name="pointElem")
            import
            type(c_ptr), value :: h
            real(c_double), value :: x, y
            integer(c_int32_t) :: pointElem
        end function
        function pointElemNearest(h, x, y, forceNearest) bind(C, name="pointElemNearest")
            import
            type(c_ptr), value :: h
            real(c_double), value :: x, y
            integer(c_int32_t), value :: forceNearest
            integer(c_int32_t) :: pointElemNearest
        end function
        function pointElemMany(h, n, x, y, out) bind(C, name="pointElemMany")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: n
            real(c_double), intent(in) :: x(*), y(*)
            integer(c_int32_t), intent(out) :: out(*)
            integer(c_int32_t) :: pointElemMany
        end function
        function pointElemNearestMany(h, n, x, y, forceNearest, out) bind(C, name="pointElemNearestMany")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: n
            real(c_double), intent(in) :: x(*), y(*)
            integer(c_int32_t), value :: forceNearest
            integer(c_int32_t), intent(out) :: out(*)
            integer(c_int32_t) :: pointElemNearestMany
        end function
        function setThreads(n) bind(C, name="setThreads")
            import
            integer(c_int32_t), value :: n
            integer(c_int32_t) :: setThreads
        end function
        ! The result is the library's array of count node numbers (c_f_pointer),
        ! released with circumferenceNodesFree.
        function circumferenceNodes(h, count) bind(C, name="circumferenceNodes")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), intent(out) :: count
            type(c_ptr) :: circumferenceNodes
        end function
        subroutine circumferenceNodesFree(h, nodes) bind(C, name="circumferenceNodesFree")
            import
            type(c_ptr), value :: h, nodes
        end subroutine
        function boundaryRings(h, nRings, ringOffsets, nodes, kinds) bind(C, name="boundaryRings")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), intent(out) :: nRings
            type(c_ptr), intent(out) :: ringOffsets, nodes, kinds
            integer(c_int32_t) :: boundaryRings
        end function
        subroutine boundaryRingsFree(h, ringOffsets, nodes, kinds) bind(C, name="boundaryRingsFree")
            import
            type(c_ptr), value :: h, ringOffsets, nodes, kinds
        end subroutine
        function sectionIntersecInit(h, n, x, y) bind(C, name="sectionIntersecInit")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: n
            real(c_double), intent(in) :: x(*), y(*)
            integer(c_int32_t) :: sectionIntersecInit
        end function
        function ise2VMesh(h, count, sectionElems, sectionDist) bind(C, name="ise2VMesh")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: count
            integer(c_int32_t), intent(out) :: sectionElems(*)
            real(c_double), intent(out) :: sectionDist(*)
            type(c_ptr) :: ise2VMesh
        end function
        function sectionPieces(h, count, sectionElems, sectionDist) bind(C, name="sectionPieces")
            import
            type(c_ptr), value :: h
            integer(c_int32_t), value :: count
            integer(c_int32_t), intent(out) :: sectionElems(*)
            real(c_double), intent(out) :: sectionDist(*)
            integer(c_int32_t) :: sectionPieces
        end function
    end interface

    ! The C library's strlen, to turn the library's strings into Fortran ones.
    interface
        function c_strlen(s) bind(C, name="strlen")
            import
            type(c_ptr), value :: s
            integer(c_size_t) :: c_strlen
        end function
    end interface

    ! ---- The Fortran layer ----------------------------------------------
    public :: nx_file, nx_create, nx_write_item, nx_close, nx_open, nx_read_item
    public :: nx_find_item, nx_item_name, nx_timesteps, nx_error_code, nx_error_message, nx_version, nx_string

    ! Kinds of items for nx_create; any other value of 0 or more is a length.
    integer, parameter, public :: NX_ITEM_2D = -1  ! one value per element
    integer, parameter, public :: NX_ITEM_3D = -2  ! one value per 3-D cell

    ! A set being written (nx_create) or read (nx_open), with the counts of its
    ! header. handle is the handle of the raw interfaces.
    type :: nx_file
        type(c_ptr) :: handle = c_null_ptr
        logical :: writing = .false.
        integer :: n_nodes = 0, n_elems = 0, n_layers = 0, n_cells = 0, n_items = 0
        integer(c_int64_t) :: start_time = 0
        real(c_double) :: timestep = 0
        integer, allocatable :: item_lengths(:)  ! values per timestep of items 0 .. n_items - 1
    end type nx_file

    ! The values of one item for the current record, from single or double precision.
    interface nx_write_item
        module procedure nx_write_item_double, nx_write_item_float
    end interface nx_write_item

    ! All values of one item at one timestep, into an array the module allocates.
    interface nx_read_item
        module procedure nx_read_item_double, nx_read_item_float
    end interface nx_read_item

contains

    ! ---- Strings and errors -------------------------------------------------

    ! A Fortran string as a C string: trailing blanks dropped, NUL appended.
    pure function to_c(text) result(c_text)
        character(len=*), intent(in) :: text
        character(kind=c_char, len=len_trim(text) + 1) :: c_text
        c_text = trim(text)//c_null_char
    end function to_c

    ! A string of the library as a Fortran string ('' for NULL).
    function nx_string(p) result(text)
        type(c_ptr), intent(in) :: p
        character(len=:), allocatable :: text
        character(kind=c_char), pointer :: chars(:)
        integer :: i, n
        if (.not. c_associated(p)) then
            text = ''
            return
        end if
        n = int(c_strlen(p))
        call c_f_pointer(p, chars, [n])
        allocate (character(len=n) :: text)
        do i = 1, n
            text(i:i) = chars(i)
        end do
    end function nx_string

    ! The kind (NX_ERR_*) of this thread's last failed library call, NX_ERR_NONE after a success.
    integer function nx_error_code()
        nx_error_code = int(nxLastErrorCode())
    end function nx_error_code

    ! The message of this thread's last failed library call, '' after a success.
    function nx_error_message() result(text)
        character(len=:), allocatable :: text
        text = nx_string(nxLastError())
    end function nx_error_message

    ! The library's release, "major.minor.patch".
    function nx_version() result(text)
        character(len=:), allocatable :: text
        text = nx_string(nxVersion())
    end function nx_version

    ! Hands a failure to the caller's stat and errmsg, or stops the program
    ! with the message when the caller gave no stat.
    subroutine report(code, message, stat, errmsg)
        integer, intent(in) :: code
        character(len=*), intent(in) :: message
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        if (present(errmsg) .and. code /= 0) errmsg = message
        if (present(stat)) then
            stat = code
        else if (code /= 0) then
            write (error_unit, '(a)') 'pyNexolt: '//message
            error stop 1
        end if
    end subroutine report

    ! After a library call: true (and reported) when it failed.
    logical function library_failed(stat, errmsg)
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        library_failed = nxLastErrorCode() /= NX_ERR_NONE
        if (library_failed) then
            call report(int(nxLastErrorCode()), nx_error_message(), stat, errmsg)
        else
            call report(0, '', stat, errmsg)
        end if
    end function library_failed

    ! ---- Writing --------------------------------------------------------

    ! Creates a result set (the extension of file_name chooses the format:
    ! .emb, .restart, .decoupled, .emt, .emf) and its header, replacing an
    ! earlier set of the name. The mesh: node_x, node_y (m, or degrees with a
    ! lon/lat projection), elem_node_count (3 or 4 per element) and elem_nodes
    ! (their 0-based nodes, counter-clockwise, element after element). dz are
    ! the layer thicknesses (m, bottom layer first), bathymetry the bed depth
    ! of each element (m, positive down). item_kinds gives for each of
    ! item_names NX_ITEM_2D, NX_ITEM_3D or a number of values. start_time is
    ! the time of the first record (s since 1970-01-01 UTC), timestep the
    ! seconds between records; max_timesteps_per_file continues a binary set
    ! in numbered files (run^1.emb, ...) after that many records.
    subroutine nx_create(f, file_name, node_x, node_y, elem_node_count, elem_nodes, dz, bathymetry, &
                         item_names, item_kinds, start_time, timestep, max_timesteps_per_file, top_depth, &
                         projection, node_code, stat, errmsg)
        type(nx_file), intent(out) :: f
        character(len=*), intent(in) :: file_name
        real(c_double), intent(in) :: node_x(:), node_y(:)
        integer, intent(in) :: elem_node_count(:), elem_nodes(:)
        real(c_double), intent(in) :: dz(:), bathymetry(:)
        character(len=*), intent(in) :: item_names(:)
        integer, intent(in) :: item_kinds(:)
        integer(c_int64_t), intent(in) :: start_time
        real(c_double), intent(in) :: timestep
        integer, intent(in), optional :: max_timesteps_per_file
        real(c_double), intent(in), optional :: top_depth
        character(len=*), intent(in), optional :: projection
        integer, intent(in), optional :: node_code(:)
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        type(headerInit) :: header
        type(headerInit), pointer :: built
        type(c_ptr) :: record
        integer :: guess
        integer(c_int32_t) :: ignored
        character(len=:), allocatable :: errmsg_text

        call check_sizes()
        if (allocated(errmsg_text)) then
            call report(NX_ERR_OUT_OF_RANGE, 'nx_create: '//errmsg_text, stat, errmsg)
            return
        end if
        header%nNodes = int(size(node_x), c_int32_t)
        header%nElems = int(size(elem_node_count), c_int32_t)
        header%nElemFaces = int(size(elem_nodes), c_int32_t)
        header%nLayers = int(size(dz), c_int32_t)
        header%nItems = int(size(item_names), c_int32_t)
        header%startTime = start_time
        header%timestep = timestep
        if (present(top_depth)) header%topDepth = top_depth

        ! The cells of a 3-D item are known once the layered mesh is built: a
        ! guess first, and the set made again when the library counts otherwise.
        guess = size(elem_node_count)*size(dz)
        f%handle = create_with(guess)
        if (library_failed(stat, errmsg)) return
        record = getHeaderInit(f%handle)
        if (library_failed(stat, errmsg)) return
        call c_f_pointer(record, built)
        f%n_cells = built%nCells
        call delHeaderInit(record)
        if (f%n_cells /= guess .and. any(item_kinds == NX_ITEM_3D)) then
            ignored = writeNXDataClose(f%handle)
            call delNxResultFileWrapper(f%handle)
            f%handle = create_with(f%n_cells)
            if (library_failed(stat, errmsg)) return
        end if
        f%writing = .true.
        f%n_nodes = size(node_x)
        f%n_elems = size(elem_node_count)
        f%n_layers = size(dz)
        f%n_items = size(item_names)
        f%start_time = start_time
        f%timestep = timestep
        f%item_lengths = lengths(f%n_cells)
        if (present(max_timesteps_per_file)) then
            ignored = setMaxTimestepsPerFile(f%handle, int(max_timesteps_per_file, c_int32_t))
            if (library_failed(stat, errmsg)) return
        end if

    contains

        subroutine check_sizes()
            integer :: i
            if (size(node_y) /= size(node_x)) then
                errmsg_text = 'node_y must hold as many values as node_x'
            else if (size(bathymetry) /= size(elem_node_count)) then
                errmsg_text = 'bathymetry must hold one value per element (elem_node_count)'
            else if (size(item_kinds) /= size(item_names)) then
                errmsg_text = 'item_kinds must hold one kind per name of item_names'
            else if (present(node_code)) then
                if (size(node_code) /= size(node_x)) errmsg_text = 'node_code must hold one code per node'
            end if
            if (allocated(errmsg_text)) return
            do i = 1, size(item_names)
                if (index(item_names(i), ';') > 0) errmsg_text = 'an item name must not contain '';'''
                if (item_kinds(i) < NX_ITEM_3D) errmsg_text = 'an item kind is NX_ITEM_2D, NX_ITEM_3D or a length'
            end do
        end subroutine check_sizes

        function lengths(n_cells) result(out)
            integer, intent(in) :: n_cells
            integer :: out(size(item_kinds))
            where (item_kinds == NX_ITEM_2D)
                out = size(elem_node_count)
            elsewhere (item_kinds == NX_ITEM_3D)
                out = n_cells
            elsewhere
                out = item_kinds
            end where
        end function lengths

        function create_with(n_cells) result(h)
            integer, intent(in) :: n_cells
            type(c_ptr) :: h
            character(kind=c_char), allocatable, target :: c_projection(:)
            type(c_ptr) :: code_ptr
            integer(c_int32_t), allocatable, target :: codes(:)
            code_ptr = c_null_ptr
            if (present(node_code)) then
                allocate (codes(size(node_code)))
                codes(:) = int(node_code, c_int32_t)
                code_ptr = c_loc(codes)
            end if
            if (present(projection)) then
                c_projection = c_chars(projection)
                h = writeNXFileProj(header, to_c(file_name), node_x, node_y, c_null_ptr, c_null_ptr, code_ptr, &
                                    int(elem_node_count, c_int32_t), int(elem_nodes, c_int32_t), dz, bathymetry, &
                                    int(lengths(n_cells), c_int32_t), to_c(joined(item_names)), c_loc(c_projection))
            else
                h = writeNXFile(header, to_c(file_name), node_x, node_y, c_null_ptr, c_null_ptr, code_ptr, &
                                int(elem_node_count, c_int32_t), int(elem_nodes, c_int32_t), dz, bathymetry, &
                                int(lengths(n_cells), c_int32_t), to_c(joined(item_names)))
            end if
        end function create_with

    end subroutine nx_create

    ! A Fortran string as a C string in an array, for c_loc.
    pure function c_chars(text) result(chars)
        character(len=*), intent(in) :: text
        character(kind=c_char) :: chars(len_trim(text) + 1)
        integer :: i
        do i = 1, len_trim(text)
            chars(i) = text(i:i)
        end do
        chars(len_trim(text) + 1) = c_null_char
    end function c_chars

    ! The names joined by ';', each without its trailing blanks.
    pure function joined(names) result(text)
        character(len=*), intent(in) :: names(:)
        character(len=:), allocatable :: text
        integer :: i
        text = ''
        do i = 1, size(names)
            if (i > 1) text = text//';'
            text = text//trim(names(i))
        end do
    end function joined

    ! Writes the next item of the current record: item 0, 1, ... of the first
    ! record, then of the next; values holds exactly the item's length.
    subroutine nx_write_item_double(f, values, stat, errmsg)
        type(nx_file), intent(in) :: f
        real(c_double), intent(in) :: values(:)
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        integer(c_int32_t) :: ignored
        ignored = writeNXData(f%handle, values, int(size(values), c_int32_t))
        if (library_failed(stat, errmsg)) return
    end subroutine nx_write_item_double

    subroutine nx_write_item_float(f, values, stat, errmsg)
        type(nx_file), intent(in) :: f
        real(c_float), intent(in) :: values(:)
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        ! Widening is exact: the file holds the same floats.
        call nx_write_item_double(f, real(values, c_double), stat, errmsg)
    end subroutine nx_write_item_float

    ! Finishes a set being written (its last record count) and releases the
    ! handle of any set; f is then closed (a closed f does nothing here).
    subroutine nx_close(f, stat, errmsg)
        type(nx_file), intent(inout) :: f
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        integer :: code
        character(len=:), allocatable :: message
        integer(c_int32_t) :: ignored
        code = NX_ERR_NONE
        message = ''
        if (f%writing) then
            ignored = writeNXDataClose(f%handle)
            code = nx_error_code()
            message = nx_error_message()
        end if
        if (c_associated(f%handle)) then
            call delNxResultFileWrapper(f%handle)
            if (code == NX_ERR_NONE) then
                code = nx_error_code()
                message = nx_error_message()
            end if
        end if
        f = nx_file()
        call report(code, message, stat, errmsg)
    end subroutine nx_close

    ! ---- Reading --------------------------------------------------------

    ! Opens a result set by the name of its base file (run.emb; its
    ! continuation files run^1.emb, ... follow); a missing file is an error.
    subroutine nx_open(f, file_name, stat, errmsg)
        type(nx_file), intent(out) :: f
        character(len=*), intent(in) :: file_name
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        type(c_ptr) :: record
        type(headerInit), pointer :: h
        real(c_double), allocatable :: centre_x(:), centre_y(:), node_x(:), node_y(:), voronoi_x(:), voronoi_y(:)
        real(c_double), allocatable :: layer_depth(:), dz(:), bathymetry(:), area(:)
        integer(c_int32_t), allocatable :: node_code(:), elem_node_count(:), elem_nodes(:), lengths(:)
        integer(c_int32_t), allocatable :: enol(:), bottom_layer(:), first_cell(:)
        f%handle = nxResultFileOpen(to_c(file_name), NX_OPEN_EXISTING)
        if (library_failed(stat, errmsg)) return
        record = getHeaderInit(f%handle)
        if (library_failed(stat, errmsg)) return
        call c_f_pointer(record, h)
        f%n_nodes = h%nNodes
        f%n_elems = h%nElems
        f%n_layers = h%nLayers
        f%n_cells = h%nCells
        f%n_items = h%nItems
        f%start_time = h%startTime
        f%timestep = h%timestep
        allocate (centre_x(h%nElems), centre_y(h%nElems), node_x(h%nNodes), node_y(h%nNodes), &
                  node_code(h%nNodes), voronoi_x(h%nElems), voronoi_y(h%nElems), elem_node_count(h%nElems), &
                  elem_nodes(h%nElemFaces), layer_depth(h%nLayers), dz(h%nLayers), lengths(h%nItems), &
                  bathymetry(h%nElems), enol(h%nElems), bottom_layer(h%nElems), first_cell(h%nElems), &
                  area(h%nElems))
        call delHeaderInit(record)
        ! The item lengths come with the header arrays; the rest is dropped.
        call popHeader(f%handle, centre_x, centre_y, node_x, node_y, node_code, voronoi_x, voronoi_y, &
                       elem_node_count, elem_nodes, layer_depth, dz, lengths, bathymetry, enol, bottom_layer, &
                       first_cell, area)
        if (library_failed(stat, errmsg)) return
        f%item_lengths = int(lengths)
    end subroutine nx_open

    ! The number of the first item of that name (case-sensitive), -1 when there is none.
    integer function nx_find_item(f, name)
        type(nx_file), intent(in) :: f
        character(len=*), intent(in) :: name
        nx_find_item = int(findItem(f%handle, to_c(name)))
    end function nx_find_item

    ! The name of item 0 .. n_items - 1 ('' for any other).
    function nx_item_name(f, item) result(text)
        type(nx_file), intent(in) :: f
        integer, intent(in) :: item
        character(len=:), allocatable :: text
        text = nx_string(itemName(f%handle, int(item, c_int32_t)))
    end function nx_item_name

    ! Timesteps of the whole set (-1 for a closed f).
    integer function nx_timesteps(f)
        type(nx_file), intent(in) :: f
        nx_timesteps = int(totalTimesteps(f%handle))
    end function nx_timesteps

    ! All values of item (0 .. n_items - 1) at timestep (0 .. nx_timesteps - 1),
    ! into values, allocated to the item's length.
    subroutine nx_read_item_double(f, item, timestep, values, stat, errmsg)
        type(nx_file), intent(in) :: f
        integer, intent(in) :: item, timestep
        real(c_double), allocatable, intent(out) :: values(:)
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        integer(c_int32_t) :: ignored
        integer :: n
        ! Any item the library refuses gets no room: it fails before writing.
        n = 0
        if (allocated(f%item_lengths)) then
            if (item >= 0 .and. item < size(f%item_lengths)) n = f%item_lengths(item + 1)
        end if
        allocate (values(n))
        ignored = readItemData(f%handle, int(item, c_int32_t), int(timestep, c_int32_t), values)
        if (library_failed(stat, errmsg)) return
    end subroutine nx_read_item_double

    subroutine nx_read_item_float(f, item, timestep, values, stat, errmsg)
        type(nx_file), intent(in) :: f
        integer, intent(in) :: item, timestep
        real(c_float), allocatable, intent(out) :: values(:)
        integer, intent(out), optional :: stat
        character(len=*), intent(inout), optional :: errmsg
        real(c_double), allocatable :: wide(:)
        call nx_read_item_double(f, item, timestep, wide, stat, errmsg)
        values = real(wide, c_float)
    end subroutine nx_read_item_float

end module pynexolt
