! A model's output through the pynexolt module: a small mesh, a 2-D and a
! 3-D item written for 10 timesteps into a set of several files, and one
! timestep read back.
!
! Build against an installed pyNexolt, with CMake:
!     find_package(pyNexolt REQUIRED COMPONENTS Fortran)
!     target_link_libraries(example_model PRIVATE pyNexolt::fortran)
! or with pkg-config:
!     gfortran example_model.f90 $(pkg-config --cflags --libs pyNexolt-fortran) -o example_model
!
! Run:  ./example_model             writes model_run.emb, model_run^1.emb, model_run^2.emb here
!       ./example_model out/run.emb  writes the set under another name
program example_model
    use, intrinsic :: iso_c_binding, only: c_double, c_float, c_int64_t
    use pynexolt
    implicit none

    ! 4 x 3 cells of 100 m in UTM coordinates; the last column is split into
    ! two triangles each, so the mesh has 9 quadrilaterals and 6 triangles.
    integer, parameter :: nx = 4, ny = 3, n_nodes = (nx + 1)*(ny + 1), n_elems = (nx - 1)*ny + 2*ny
    integer, parameter :: n_records = 10, per_file = 4
    real(c_double), parameter :: dz(4) = [2.0_c_double, 2.0_c_double, 2.0_c_double, 2.0_c_double]
    real(c_double) :: node_x(n_nodes), node_y(n_nodes), bathymetry(n_elems)
    integer :: elem_node_count(n_elems), elem_nodes(4*n_elems)
    real(c_float) :: level(n_elems)
    real(c_double), allocatable :: salinity(:), back(:)
    type(nx_file) :: run
    character(len=:), allocatable :: name
    character(len=1024) :: message
    character(len=256) :: argument
    integer :: t, e, c, stat, salt, n_faces, k

    name = 'model_run.emb'
    if (command_argument_count() > 0) then
        call get_command_argument(1, argument)
        name = trim(argument)
    end if

    print '(a, a)', 'pyNexolt ', nx_version()
    call build_mesh()
    ! Beds from 2.5 m to 9.5 m deep: the shallow elements have fewer than the four layers.
    do e = 1, n_elems
        bathymetry(e) = 2.0_c_double + 0.5_c_double*e
    end do

    ! Ten records, four to a file: model_run.emb, model_run^1.emb and model_run^2.emb.
    call nx_create(run, name, node_x, node_y, elem_node_count, elem_nodes(:n_faces), dz, bathymetry, &
                   ['water_level', 'salinity   '], [NX_ITEM_2D, NX_ITEM_3D], &
                   start_time=1717200000_c_int64_t, timestep=1800.0_c_double, &
                   max_timesteps_per_file=per_file, projection='UTM32', stat=stat, errmsg=message)
    if (stat /= NX_ERR_NONE) call fail('nx_create')
    print '(a, a, a, i0, a, i0, a, i0, a)', 'created ', trim(name), ': ', run%n_elems, ' elements, ', run%n_cells, &
        ' cells in ', run%n_layers, ' layers'
    allocate (salinity(run%n_cells))
    do t = 0, n_records - 1
        ! The model's time loop: each timestep writes its items in order.
        do e = 1, n_elems
            level(e) = 0.25_c_float*t - 0.125_c_float*(e - 1)
        end do
        do c = 1, run%n_cells
            salinity(c) = 30.0_c_double + 0.5_c_double*t + 0.125_c_double*(c - 1)
        end do
        call nx_write_item(run, level, stat=stat, errmsg=message)  ! single precision
        if (stat /= NX_ERR_NONE) call fail('nx_write_item water_level')
        call nx_write_item(run, salinity, stat=stat, errmsg=message)  ! double precision
        if (stat /= NX_ERR_NONE) call fail('nx_write_item salinity')
    end do
    call nx_close(run, stat=stat, errmsg=message)
    if (stat /= NX_ERR_NONE) call fail('nx_close')

    ! Reading the set back: timestep 6 lies in the second file.
    call nx_open(run, name, stat=stat, errmsg=message)
    if (stat /= NX_ERR_NONE) call fail('nx_open')
    salt = nx_find_item(run, 'salinity')
    call nx_read_item(run, salt, 6, back, stat=stat, errmsg=message)
    if (stat /= NX_ERR_NONE) call fail('nx_read_item')
    print '(a, a, a, i0, a, i0, a, f0.3, a, f0.3)', 'read ', nx_item_name(run, salt), ': ', size(back), &
        ' values at timestep 6 of ', nx_timesteps(run), ', first ', back(1), ', last ', back(size(back))
    do c = 1, size(back)
        if (abs(back(c) - (30.0_c_double + 0.5_c_double*6 + 0.125_c_double*(c - 1))) > 0) then
            message = 'the values read back differ from those written'
            call fail('nx_read_item')
        end if
    end do
    call nx_close(run)
    deallocate (salinity, back, name)  ! a main program's arrays are not freed at its end

contains

    ! Nodes row after row; elements counter-clockwise, 0-based node numbers.
    subroutine build_mesh()
        integer :: i, j, a, b, n
        do j = 0, ny
            do i = 0, nx
                n = j*(nx + 1) + i + 1
                node_x(n) = 500000.0_c_double + 100.0_c_double*i
                node_y(n) = 6000000.0_c_double + 100.0_c_double*j
            end do
        end do
        k = 0
        n_faces = 0
        do j = 0, ny - 1
            do i = 0, nx - 1
                a = j*(nx + 1) + i  ! lower left
                b = a + nx + 1      ! upper left
                if (i < nx - 1) then
                    call add([a, a + 1, b + 1, b])
                else
                    call add([a, a + 1, b + 1])
                    call add([a, b + 1, b])
                end if
            end do
        end do
    end subroutine build_mesh

    subroutine add(nodes)
        integer, intent(in) :: nodes(:)
        k = k + 1
        elem_node_count(k) = size(nodes)
        elem_nodes(n_faces + 1:n_faces + size(nodes)) = nodes
        n_faces = n_faces + size(nodes)
    end subroutine add

    subroutine fail(what)
        character(len=*), intent(in) :: what
        print '(a, a, i0, a, a)', what, ' failed (code ', stat, '): ', trim(message)
        error stop 1
    end subroutine fail

end program example_model
