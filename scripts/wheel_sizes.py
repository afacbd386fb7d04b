"""Prints the sizes of the wheel and the sdist that scripts/wheel wrote, the
figures the README and docs/python.md bound (tests/python/test_wheel.py
reads them from this output):

    wheel_sizes.py WHEEL SDIST

A megabyte is 10^6 bytes. Installed is what the wheel's files take once
unpacked; the bundled libraries are those auditwheel put beside the package
("<name>.libs"), the package's own those of its _libs."""

import os
import sys
import zipfile


def megabytes(size):
    return "%.1f MB" % (size / 1e6)


def main(wheel, sdist):
    with zipfile.ZipFile(wheel) as opened:
        entries = opened.infolist()
    installed = sum(entry.file_size for entry in entries)
    own = sum(entry.file_size for entry in entries if "/_libs/" in entry.filename)
    bundled = sum(entry.file_size for entry in entries
                  if entry.filename.split("/")[0].endswith(".libs"))
    print("wheel %s: %s, %s installed (its own libraries %s, bundled %s)"
          % (os.path.basename(wheel), megabytes(os.path.getsize(wheel)), megabytes(installed),
             megabytes(own), megabytes(bundled)))
    print("sdist %s: %s" % (os.path.basename(sdist), megabytes(os.path.getsize(sdist))))


if __name__ == "__main__":
    main(*sys.argv[1:])
