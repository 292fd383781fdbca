#!/usr/bin/python3
"""Makes every mount of the calling process's mount namespace private, so
that what is mounted in it stays in it. Meant for a namespace just made
(`unshare --mount --propagation unchanged`, or unshare(CLONE_NEWNS)).

In a chroot whose root is not a mount point the kernel refuses that for "/"
(EINVAL): the namespace's real root is then reached by leaving the chroot,
made private, and the chroot entered again through a descriptor of its
root. All of it happens in that namespace alone; nothing of the machine's
mounts changes. Run as a program, it does this for the namespace it runs in
and exits 1 saying what failed.
"""
import ctypes
import os
import sys
import tempfile

MS_REC, MS_PRIVATE = 0x4000, 1 << 18
EINVAL = 22


def make_mounts_private():
    """None when done; otherwise what failed."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_void_p]
    if libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0:
        return None
    if ctypes.get_errno() != EINVAL:
        return f"cannot make the mounts private: {os.strerror(ctypes.get_errno())}"
    here = os.getcwd()
    chroot_root = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
    step = tempfile.mkdtemp(prefix="private-mounts-", dir="/tmp")
    try:
        os.chroot(step)
        for _ in range(4096):
            os.chdir("..")
        os.chroot(".")
        made = libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0
        error = ctypes.get_errno()
    finally:
        os.fchdir(chroot_root)
        os.chroot(".")
        os.close(chroot_root)
        os.rmdir(step)
        os.chdir(here)
    return None if made else f"cannot make the mounts private in this chroot: {os.strerror(error)}"


if __name__ == "__main__":
    failed = make_mounts_private()
    if failed:
        print(f"private_mounts.py: {failed}", file=sys.stderr)
    sys.exit(1 if failed else 0)
