"""The package under the limits a shell sets (ulimit), in a Python of its
own: each ends the call in one error that says the limit, and nothing is
written."""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import data

# Converts sys.argv[1] with as many descriptors free as sys.argv[2] says
# and prints what the call ended in.
NEAR_THE_LIMIT = textwrap.dedent("""
    import os, resource, sys
    import bryndal_convert as bc
    bc.__version__  # the native module loaded before the limit
    lowest = os.open("/dev/null", os.O_RDONLY)
    os.close(lowest)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest + int(sys.argv[2]), hard))
    try:
        bc.convert(sys.argv[1], quiet=True)
        print("converted")
    except bc.ConversionError as error:
        print("%s %d %s" % (type(error).__name__, lowest, error))
""")


@pytest.mark.parametrize("model, opened", [
    ("hello_world_int8.tflite", "libarchive.so.13"),
    ("bn_cnn.onnx", "libarchive.so.13"),
    ("convnet_ir", "libirgraph_loader.so"),
])
def test_no_descriptor_left_is_one_error_saying_the_limit(model, opened):
    # A module that cannot be opened for want of descriptors is no missing
    # part of this version, nor the model an archive.
    path = data(model)
    run = subprocess.run([sys.executable, "-c", NEAR_THE_LIMIT, path, "0"], capture_output=True,
                         text=True, timeout=120)
    kind, lowest, line = run.stdout.strip().split(" ", 2)
    assert kind == "ConversionOSError", run.stdout + run.stderr
    assert line.startswith(path + ": cannot open "), line
    assert line.endswith("%s: Too many open files (the limit of open files is %s: ulimit -n)"
                         % (opened, lowest)), line
    run = subprocess.run([sys.executable, "-c", NEAR_THE_LIMIT, path, "1"], capture_output=True,
                         text=True, timeout=120)
    assert run.stdout.strip() == "converted", run.stdout + run.stderr


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80086601, 0x40086602
FS_IMMUTABLE_FL, FS_APPEND_FL = 0x10, 0x20


def set_immutable(path, on, flag=FS_IMMUTABLE_FL):
    """Sets or clears the file's or folder's immutable attribute (or
    `flag`, FS_APPEND_FL) as chattr does (which a minimal system may not
    have); False where the file system or the process's rights take no
    such flag."""
    import array
    import fcntl

    flags = array.array("l", [0])
    try:
        opened = os.open(path, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.ioctl(opened, FS_IOC_GETFLAGS, flags, True)
        flags[0] = flags[0] | flag if on else flags[0] & ~flag
        fcntl.ioctl(opened, FS_IOC_SETFLAGS, flags)
    except OSError:
        return False
    finally:
        os.close(opened)
    return True


@pytest.fixture
def immutable_report(tmp_path):
    report = tmp_path / "r.json"
    report.write_text("old")
    if not set_immutable(report, True):
        pytest.skip("the file system here takes no immutable flag (or the process may not set it)")
    yield report
    set_immutable(report, False)


def test_an_immutable_report_is_refused_before_the_conversion(immutable_report, capsys):
    # Found by its attributes, not by the write after the whole conversion
    # and check: nothing of the conversion is printed.
    import bryndal_convert as bc

    with pytest.raises(bc.ConversionOSError) as refused:
        bc.convert(data("bn_cnn.onnx"), verify=True, verify_report=immutable_report)
    assert str(refused.value) == ("%s: cannot be written: Operation not permitted (it is "
                                  "immutable)" % immutable_report)
    assert capsys.readouterr().out == ""
    assert immutable_report.read_text() == "old"


@pytest.fixture
def unwritable_pictures(tmp_path):
    """Pictures their attributes refuse: immutable, append-only, in an
    append-only folder (named, or as the folder mem_map.png goes in), and a
    name longer than a folder takes; each with the line that refuses it."""
    folder = tmp_path / "folder"
    folder.mkdir()
    flagged = [(tmp_path / "immutable.png", FS_IMMUTABLE_FL),
               (tmp_path / "append.png", FS_APPEND_FL), (folder, FS_APPEND_FL)]
    for path, _ in flagged[:2]:
        path.write_text("old")
    made = [path for path, flag in flagged if set_immutable(path, True, flag)]
    long_name = tmp_path / ("n" * 300 + ".png")
    cannot = ": the memory map cannot be written: "
    append_only = ("its directory %s is append-only, so the temporary file made there could "
                   "not be removed again" % folder)
    cases = [(tmp_path / "immutable.png", "Operation not permitted (it is immutable)"),
             (tmp_path / "append.png", "Operation not permitted (it is append-only)"),
             (folder / "map.png", append_only), (folder, append_only),
             (long_name, "File name too long")]
    try:
        if len(made) < len(flagged):
            pytest.skip("the file system here takes no immutable or append-only flag (or the "
                        "process may not set it)")
        yield [(picture, "%s%s%s" % (folder / "mem_map.png" if picture == folder else picture,
                                     cannot, line)) for picture, line in cases]
    finally:
        for path in made:
            set_immutable(path, False, dict(flagged)[path])
    for path, _ in flagged[:2]:
        assert path.read_text() == "old"
    assert list(folder.iterdir()) == []


def test_a_picture_that_cannot_be_written_is_refused_before_the_conversion(
        unwritable_pictures, capsys):
    # As the command line refuses --save-map, and as a report is refused:
    # by convert() with or without the check, and by BryndalExporter before
    # run(); nothing of the conversion is printed.
    import bryndal_convert as bc

    driver = bc.BryndalOptimizer(data("bn_cnn.onnx"), quiet=True)
    for picture, line in unwritable_pictures:
        calls = [lambda: bc.convert(data("bn_cnn.onnx"), save_map=picture),
                 lambda: bc.convert(data("bn_cnn.onnx"), save_map=picture, verify=True),
                 lambda: bc.BryndalExporter(driver, "m", save_map=picture)]
        for call in calls:
            with pytest.raises(bc.ConversionOSError) as refused:
                call()
            assert str(refused.value) == line
    assert capsys.readouterr().out == ""


@pytest.fixture
def failing_runtime(tmp_path, monkeypatch):
    """A Python whose ONNX Runtime is installed but fails to import as
    FAILURE says (a stand-in package first on its path), under a name of
    its own, so that no check process kept for another test serves it."""
    stand_in = tmp_path / "site" / "onnxruntime"
    stand_in.mkdir(parents=True)
    (stand_in / "__init__.py").write_text(
        "import os\nraise ImportError(os.environ['FAILURE'])\n")
    python = tmp_path / "python"
    python.write_text("#!/bin/sh\nexec %s \"$@\"\n" % sys.executable)
    python.chmod(0o755)
    monkeypatch.setenv("PYTHONPATH", "%s:%s" % (tmp_path / "site",
                                                os.environ.get("PYTHONPATH", "")))
    return python


MAPPED = "libonnxruntime.so: failed to map segment from shared object"


@pytest.mark.parametrize("failure, limit, refused, line", [
    # Installed, but no room to map it: the check asked for cannot run, and
    # the conversion is refused, the limit said where there is one.
    (MAPPED, None, True, "which %s has but cannot import for want of memory: " + MAPPED),
    (MAPPED, 1 << 40, True, "which %s has but cannot import for want of memory under its "
                            "address-space limit of 1048576 MiB (ulimit -v): " + MAPPED),
    # Under a limit, a failure in the package's own words is the limit's.
    ("import numpy failed", 1 << 40, True, "which %s has but cannot import under its "
                                           "address-space limit of 1048576 MiB (ulimit -v): "
                                           "import numpy failed"),
    # Installed and broken otherwise: not verified, for that reason.
    ("undefined symbol: OrtGetApiBase", None, False,
     "which %s has but cannot import: undefined symbol: OrtGetApiBase"),
])
def test_a_runtime_that_cannot_import_is_told_from_one_not_installed(
        failing_runtime, tmp_path, monkeypatch, failure, limit, refused, line):
    import resource

    import bryndal_convert as bc
    from conftest import HOST

    def limited():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    monkeypatch.setenv("FAILURE", failure)
    # The process names itself by the interpreter the stand-in runs.
    said = "the check of an ONNX model needs ONNX Runtime, " + line % sys.executable
    model = data("bn_cnn.onnx")
    out = tmp_path / "x.vynx"
    host = subprocess.run([str(HOST), model, "-o", str(out), "--verify"], capture_output=True,
                          text=True, preexec_fn=limited, timeout=120,
                          env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=str(failing_runtime)))
    if refused:
        assert (host.returncode, host.stderr) == (1, "bryndal-convert: %s: %s\n" % (model, said))
        assert not out.exists()
    else:
        assert host.returncode == 0, host.stderr
        assert "\nNot verified: %s\n" % said in host.stdout
    if limit:
        return
    monkeypatch.setattr(sys, "executable", str(failing_runtime))
    if refused:
        with pytest.raises(bc.ConversionValueError) as error:
            bc.convert(model, verify=True, quiet=True)
        assert str(error.value) == "%s: %s" % (model, said)
    else:
        assert bc.verify(bc.convert(model, quiet=True), model, quiet=True).skipped == said
