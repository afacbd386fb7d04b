"""A Python process that holds TensorFlow converts ONNX and IR models to the
command line's bytes, whether TensorFlow was imported before the package or
after its first conversion: the importers' protobuf and TensorFlow's never
take each other's symbols."""

import importlib.util
import os
import subprocess
import sys

import pytest

from conftest import data

if importlib.util.find_spec("tensorflow") is None:
    pytest.skip("TensorFlow is not installed", allow_module_level=True)

MODELS = ["bn_cnn.onnx", "convnet_ir", "tiny_ir"]

# Converts each model, into OUTPUT.<i> (the order of ARGUMENTS); with
# "package" first, converts them again once TensorFlow is imported, and the
# bytes must not change.
CONVERT = """
import sys
first, output, models = sys.argv[1], sys.argv[2], sys.argv[3:]
if first == "tensorflow":
    import tensorflow
import bryndal_convert as bc
converted = [bc.convert(m, quiet=True) for m in models]
if first == "package":
    import tensorflow
    assert "tensorflow" in sys.modules
    again = [bc.convert(m, quiet=True) for m in models]
    assert again == converted, "a conversion changed once TensorFlow was imported"
for i, data in enumerate(converted):
    open(output + "." + str(i), "wb").write(data)
"""


def test_onnx_and_ir_models_convert_beside_tensorflow(host, tmp_path):
    models = [data(m) for m in MODELS]
    runs = {}
    for first in ("tensorflow", "package"):
        runs[first] = subprocess.Popen(
            [sys.executable, "-c", CONVERT, first, str(tmp_path / first), *models],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3"))
    expected = []
    for model in models:
        run = host(model)
        assert run.status == 0, run.stderr
        expected.append(run.bytes)
    for first, process in runs.items():
        _, errors = process.communicate(timeout=120)
        assert process.returncode == 0, (first, errors.decode(errors="replace")[-2000:])
        for i, model in enumerate(models):
            made = (tmp_path / f"{first}.{i}").read_bytes()
            assert made == expected[i], (first, model)
