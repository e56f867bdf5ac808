"""A store database's lock taken from a test as the store's programs take it
(platform/relstore/store_lock.h): an open-file-description lock on the database file's
mode byte (1 GiB + 1 KiB, past the bytes SQLite locks), exclusive or shared, then the first
slot byte after it, with "<pid> <program>" written into that slot of <database>.lock. The
returned descriptor holds the lock until it is closed."""
import fcntl
import os
import struct

F_OFD_SETLK = 37
MODE_BYTE = 0x40000000 + 1024


def _lock(fd, kind, start):
    fcntl.fcntl(fd, F_OFD_SETLK, struct.pack("hhqqi", kind, 0, start, 1, 0))


def hold_store_lock(db_file, exclusive, program):
    fd = os.open(db_file, os.O_RDWR)
    _lock(fd, fcntl.F_WRLCK if exclusive else fcntl.F_RDLCK, MODE_BYTE)
    _lock(fd, fcntl.F_WRLCK, MODE_BYTE + 1)
    names = os.open(os.path.splitext(db_file)[0] + ".lock", os.O_RDWR | os.O_CREAT, 0o600)
    try:
        os.pwrite(names, b"%d %s\n" % (os.getpid(), program.encode()), 64)
    finally:
        os.close(names)
    return fd
