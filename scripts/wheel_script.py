"""Moves the command-line host of a wheel between the wheel's scripts and
its package, around auditwheel's repair (scripts/wheel runs it).

The repair bundles the libraries an ELF file needs that the manylinux policy
does not promise, and points the file's run path at them; but an ELF script
lies nowhere fixed against the wheel's other files, so the repair would put
a Python script in its place that starts it, which costs a Python start
on every run. So the host is repaired where a library is (the package's
_libs, run path $ORIGIN), and put back among the scripts after, its run
path the places where the installed package's libraries lie from there
(the one the build gave it) each followed by the place of the bundled ones.

    wheel_script.py park WHEEL         prints the host's run path
    wheel_script.py place WHEEL RUN_PATH
"""

import base64
import hashlib
import os
import pathlib
import shutil
import stat
import subprocess
import sys
import tempfile
import zipfile

HOST = "bryndal-convert"
PACKAGE_LIBRARIES = "bryndal_convert/_libs"
# Where auditwheel puts what it bundles: beside the package, "<name>.libs".
BUNDLED_LIBRARIES = "bryndal_convert.libs"
PATCHELF = shutil.which("patchelf") or "patchelf"


def patchelf(*arguments):
    return subprocess.run([PATCHELF, *arguments], check=True, capture_output=True,
                          text=True).stdout.strip()


def record_line(folder, name):
    data = (folder / name).read_bytes()
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def rewrite(wheel, change):
    """Unpacks the wheel, lets change(folder, scripts) move its files, and
    packs it again in place with a RECORD of what it then holds, each file
    with its mode; returns what change returned."""
    wheel = pathlib.Path(wheel)
    with tempfile.TemporaryDirectory() as work:
        folder = pathlib.Path(work)
        with zipfile.ZipFile(wheel) as archive:
            stamp = archive.infolist()[0].date_time
            for info in archive.infolist():
                archive.extract(info, folder)
                if not info.is_dir():
                    (folder / info.filename).chmod((info.external_attr >> 16) & 0o7777 or 0o644)
        info_folder = next(folder.glob("*.dist-info")).name
        scripts = f"{info_folder.removesuffix('.dist-info')}.data/scripts"
        answer = change(folder, scripts)
        for empty in (folder / scripts, (folder / scripts).parent):
            if empty.is_dir() and not any(empty.iterdir()):
                empty.rmdir()
        record = f"{info_folder}/RECORD"
        files = sorted(str(path.relative_to(folder)) for path in folder.rglob("*")
                       if path.is_file() and str(path.relative_to(folder)) != record)
        # The metadata last, as installers expect it.
        files.sort(key=lambda name: name.startswith(info_folder))
        (folder / record).write_text(
            "".join(record_line(folder, name) + "\n" for name in files) + f"{record},,\n")
        packed = wheel.with_suffix(".packing")
        with zipfile.ZipFile(packed, "w", zipfile.ZIP_DEFLATED) as archive:
            for name in files + [record]:
                info = zipfile.ZipInfo(name, stamp)
                # A regular file's type with its mode: installers make only
                # such an entry with execute bits executable.
                info.external_attr = (stat.S_IFREG | (folder / name).stat().st_mode & 0o7777) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                archive.writestr(info, (folder / name).read_bytes())
        packed.replace(wheel)
    return answer


def park(folder, scripts):
    host = folder / scripts / HOST
    run_path = patchelf("--print-rpath", str(host))
    if not run_path:
        sys.exit(f"{host.name}: the wheel's host has no run path")
    parked = folder / PACKAGE_LIBRARIES / HOST
    host.replace(parked)
    patchelf("--set-rpath", "$ORIGIN", str(parked))
    return run_path


def place(run_path):
    def change(folder, scripts):
        if not (folder / BUNDLED_LIBRARIES).is_dir():
            sys.exit(f"{BUNDLED_LIBRARIES}: the repaired wheel bundles nothing")
        entries = []
        for entry in run_path.split(":"):
            entries.append(entry)
            if entry.endswith("/" + PACKAGE_LIBRARIES):
                entries.append(entry.removesuffix(PACKAGE_LIBRARIES) + BUNDLED_LIBRARIES)
        (folder / scripts).mkdir(parents=True, exist_ok=True)
        host = folder / scripts / HOST
        (folder / PACKAGE_LIBRARIES / HOST).replace(host)
        patchelf("--set-rpath", ":".join(entries), str(host))
    return change


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "park":
        print(rewrite(sys.argv[2], park))
    elif len(sys.argv) == 4 and sys.argv[1] == "place":
        rewrite(sys.argv[2], place(sys.argv[3]))
    else:
        sys.exit("usage: wheel_script.py park WHEEL | place WHEEL RUN_PATH")


if __name__ == "__main__":
    main()
