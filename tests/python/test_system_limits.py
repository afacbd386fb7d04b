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


@pytest.fixture
def immutable_report(tmp_path):
    report = tmp_path / "r.json"
    report.write_text("old")
    if subprocess.run(["chattr", "+i", str(report)], capture_output=True).returncode != 0:
        pytest.skip("the file system here takes no immutable flag (or no chattr)")
    yield report
    subprocess.run(["chattr", "-i", str(report)], capture_output=True)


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
