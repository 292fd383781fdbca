#!/usr/bin/python3
"""Writes a zip archive that depends on nothing but its members' bytes, names
and the date given: every member dated `epoch` (the DOS date and time, and an
extended timestamp carrying the modification time alone, in UTC), mode 0644,
in the order given, deflated.

    make_zip.py ARCHIVE EPOCH BASE_DIR MEMBER...
"""
import struct
import sys
import time
import zipfile


def main():
    archive, epoch, base, members = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
    dos_time = time.gmtime(max(epoch, 315532800))[:6]  # a zip's dates begin in 1980
    with zipfile.ZipFile(archive, "w") as out:
        for name in members:
            with open(f"{base}/{name}", "rb") as member:
                data = member.read()
            info = zipfile.ZipInfo(name, date_time=dos_time)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the mode below is read
            info.external_attr = 0o100644 << 16
            info.extra = b"UT" + struct.pack("<HBl", 5, 1, epoch)  # mtime only
            out.writestr(info, data, compresslevel=9)
    return 0


if __name__ == "__main__":
    sys.exit(main())
