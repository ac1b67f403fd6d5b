! Wrong calls through the pynexolt module, each reported as the library
! reports it: one line per case, "case|stat|errmsg|code|message", where code
! and message are what nx_error_code and nx_error_message say right after.
! With the argument "unchecked" it makes one wrong call without stat, which
! stops the program with the message.
!
! Usage: wrong_calls DIRECTORY [unchecked]
program wrong_calls
    use, intrinsic :: iso_c_binding, only: c_double, c_float, c_int64_t, c_sizeof
    use pynexolt
    implicit none
    type(nx_file) :: writer, stale, reader, stale_reader
    type(headerInit) :: record
    character(len=4096) :: directory, mode
    character(len=:), allocatable :: name
    character(len=1024) :: message
    real(c_double), allocatable :: values(:)
    integer :: stat

    call get_command_argument(1, directory)
    call get_command_argument(2, mode)
    name = trim(directory)//'/wrong.emb'
    message = ''

    ! Two squares, one layer, a 2-D item.
    call nx_create(writer, name, [0d0, 10d0, 20d0, 0d0, 10d0, 20d0], [0d0, 0d0, 0d0, 10d0, 10d0, 10d0], [4, 4], &
                   [0, 1, 4, 3, 1, 2, 5, 4], [1d0], [5d0, 5d0], ['level'], [NX_ITEM_2D], 0_c_int64_t, 60d0)
    if (trim(mode) == 'unchecked') then
        call nx_write_item(writer, [1.0_c_float])
        print '(a)', 'not stopped'
        stop
    end if

    ! One value short, its size passed along: refused, nothing written.
    call nx_write_item(writer, [1.0_c_float], stat=stat, errmsg=message)
    call show('short_write')
    call nx_write_item(writer, [1.0_c_float, 2.0_c_float], stat=stat, errmsg=message)
    call show('write')
    stale = writer
    call nx_close(writer, stat=stat, errmsg=message)
    call show('close')
    ! The copy holds the released handle, the closed writer none.
    call nx_write_item(stale, [1.0_c_float, 2.0_c_float], stat=stat, errmsg=message)
    call show('released_write')
    call nx_write_item(writer, [1.0_c_float, 2.0_c_float], stat=stat, errmsg=message)
    call show('closed_write')
    call nx_close(writer, stat=stat, errmsg=message)
    call show('closed_close')

    call nx_open(reader, name, stat=stat, errmsg=message)
    call show('open')
    call nx_read_item(reader, 0, 0, values, stat=stat, errmsg=message)
    call show('read')
    call nx_read_item(reader, 0, 1, values, stat=stat, errmsg=message)
    call show('read_past_end')
    call nx_read_item(reader, 1, 0, values, stat=stat, errmsg=message)
    call show('read_no_item')
    stale_reader = reader
    call nx_close(reader)
    call nx_read_item(stale_reader, 0, 0, values, stat=stat, errmsg=message)
    call show('released_read')

    call nx_open(reader, trim(directory)//'/missing.emb', stat=stat, errmsg=message)
    call show('open_missing')
    call nx_create(writer, name, [0d0, 1d0, 0d0], [0d0, 0d0, 1d0], [3], [0, 1, 2], [1d0], [5d0, 5d0], ['a'], &
                   [NX_ITEM_2D], 0_c_int64_t, 60d0, stat=stat, errmsg=message)
    call show('create_bathymetry_size')
    call nx_create(writer, trim(directory)//'/run.xyz', [0d0, 1d0, 0d0], [0d0, 0d0, 1d0], [3], [0, 1, 2], [1d0], &
                   [5d0], ['a'], [NX_ITEM_2D], 0_c_int64_t, 60d0, stat=stat, errmsg=message)
    call show('create_format')

    print '(a, i0)', 'record|', c_sizeof(record)

contains

    subroutine show(what)
        character(len=*), intent(in) :: what
        print '(a, a, i0, a, a, a, i0, a, a)', what, '|', stat, '|', trim(message), '|', nx_error_code(), '|', &
            nx_error_message()
        message = ''
    end subroutine show

end program wrong_calls
