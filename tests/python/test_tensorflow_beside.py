"""A Python process that holds TensorFlow converts ONNX and IR models to the
command line's bytes, whether TensorFlow was imported before the package or
after it: the importers' protobuf and TensorFlow's never take each other's
symbols."""

import importlib.util
import os
import subprocess
import sys

import pytest

# The package before TensorFlow in this process, unless something imported
# TensorFlow first; the other order runs in a process of its own.
PACKAGE_FIRST = "tensorflow" not in sys.modules
import bryndal_convert as bc  # noqa: E402
from conftest import data  # noqa: E402

if importlib.util.find_spec("tensorflow") is None:
    pytest.skip("TensorFlow is not installed", allow_module_level=True)

MODELS = ["bn_cnn.onnx", "convnet_ir", "tiny_ir"]

# Imports FIRST ("tensorflow" or "package") and then the other, converts
# each model and writes its bytes to OUTPUT.<i>.
CONVERT = """
import sys
first, output, models = sys.argv[1], sys.argv[2], sys.argv[3:]
if first == "tensorflow":
    import tensorflow
import bryndal_convert as bc
import tensorflow
for i, model in enumerate(models):
    open(output + "." + str(i), "wb").write(bc.convert(model, quiet=True))
"""


def test_onnx_and_ir_models_convert_beside_tensorflow(host, tmp_path):
    models = [data(m) for m in MODELS]
    orders = ["tensorflow"] if PACKAGE_FIRST else ["tensorflow", "package"]
    runs = {first: subprocess.Popen(
        [sys.executable, "-c", CONVERT, first, str(tmp_path / first), *models],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
        env=dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")) for first in orders}
    import tensorflow  # noqa: F401  (this process's other order)
    for i, model in enumerate(models):
        run = host(model)
        assert run.status == 0, run.stderr
        if PACKAGE_FIRST:
            assert bc.convert(model, quiet=True) == run.bytes, model
        (tmp_path / f"cli.{i}").write_bytes(run.bytes)
    for first, process in runs.items():
        _, errors = process.communicate(timeout=120)
        assert process.returncode == 0, (first, errors.decode(errors="replace")[-2000:])
        for i, model in enumerate(models):
            made = (tmp_path / f"{first}.{i}").read_bytes()
            assert made == (tmp_path / f"cli.{i}").read_bytes(), (first, model)
