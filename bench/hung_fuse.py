#!/usr/bin/python3
"""A FUSE file system of one executable file, "hung", whose reads never return (a hung network
share or failing disk, as the daemon meets them): its status, open and the directory answer at
once. Used by bench/watch_pool.cpp:

    /usr/bin/python3 bench/hung_fuse.py MOUNTPOINT

Runs in the foreground until it is killed: the kernel then fails the reads it holds (ENOTCONN),
which is how the benchmark lets them return; `fusermount3 -u MOUNTPOINT` unmounts it after."""

import errno
import stat
import sys
import threading
import time

import fusepy

SIZE = 1 << 20
never = threading.Event()


class Hung(fusepy.Operations):
    def __init__(self):
        self.now = time.time()

    def getattr(self, path, fh=None):
        if path == "/":
            mode, size = stat.S_IFDIR | 0o755, 0
        elif path == "/hung":
            mode, size = stat.S_IFREG | 0o755, SIZE
        else:
            raise fusepy.FuseOSError(errno.ENOENT)
        return dict(st_mode=mode, st_size=size, st_nlink=1, st_uid=0, st_gid=0,
                    st_ctime=self.now, st_mtime=self.now, st_atime=self.now)

    def readdir(self, path, fh):
        return [".", "..", "hung"]

    def open(self, path, flags):
        return 0

    def read(self, path, size, offset, fh):
        never.wait()
        return b"\0" * max(0, min(size, SIZE - offset))


def main():
    fusepy.FUSE(Hung(), sys.argv[1], foreground=True, nothreads=False, ro=True,
                allow_other=True, direct_io=True)


if __name__ == "__main__":
    main()
