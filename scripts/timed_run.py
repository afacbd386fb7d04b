#!/usr/bin/env python3
# Runs one command and writes its wall time, user and system processor
# time (seconds, to the microsecond) and peak resident memory (KB) to a
# file, as "WALL USER SYSTEM KB"; the command's exit status is returned.
# /usr/bin/time reports times to 10 ms, too coarse for the small sizes.
#
#   timed_run.py OUT_FILE COMMAND [ARG...]
import os
import sys
import time


def main():
    if len(sys.argv) < 3:
        sys.exit("usage: timed_run.py OUT_FILE COMMAND [ARG...]")
    out, command = sys.argv[1], sys.argv[2:]
    start = time.perf_counter()
    try:
        pid = os.posix_spawnp(command[0], command, os.environ)
    except OSError as error:
        sys.exit("timed_run.py: cannot run %s: %s" % (command[0], error.strerror))
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - start
    with open(out, "w") as f:
        f.write("%.6f %.6f %.6f %d\n" % (wall, usage.ru_utime, usage.ru_stime, usage.ru_maxrss))
    return os.waitstatus_to_exitcode(status)


if __name__ == "__main__":
    code = main()
    sys.exit(code if code >= 0 else 128 - code)
