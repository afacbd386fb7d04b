"""TensorFlow's own TensorFlow Lite files of ordinary Keras models, in every
form its converter writes them (tests/data/tensorflow_corpus, made again by
make.py there): each converts to a file the check finds computing what
TensorFlow Lite computes, or is refused in one line that docs/refusals.md
names."""

import os
import subprocess
import sys

import numpy as np
import pytest

import bryndal_convert as bc
from conftest import DATA, HOST, ROOT
from vyn_edit import ModelBytes

pytest.importorskip("tensorflow")

CORPUS = DATA / "tensorflow_corpus"
REFUSALS = " ".join((ROOT / "docs" / "refusals.md").read_text().split())

ARCHITECTURES = ["cnn_flatten", "depthwise", "separable", "lstm", "gru", "simple_rnn",
                 "conv_transpose", "upsampling_bilinear", "sigmoid_head", "two_heads",
                 "embedding", "pooling", "reshape"]
FORMS = ["float", "int8", "int8_uint8_io", "int8_int8_io", "int16x8", "int16x8_int32_bias"]

# TensorFlow's converter writes no 16x8 form of a model whose input is a
# tensor of indices: it has no range to calibrate.
NOT_WRITTEN = {"embedding.int16x8", "embedding.int16x8_int32_bias"}

LOOKUP = ("it looks values up at indices 'functional/embedding/SelectV2' that the model "
          "computes when it runs (an Embedding layer does), and no layer of the model file "
          "selects data by a computed index")
# TensorFlow's converter writes an int32 bias for an int16 DEPTHWISE_CONV_2D,
# which TensorFlow Lite's kernels do not prepare (they read an int64 one).
UNPAIRED = "TensorFlow Lite's kernels do not pair these types"
REFUSED = {
    "embedding.float": LOOKUP,
    "embedding.int8": LOOKUP,
    "embedding.int8_uint8_io": LOOKUP,
    "embedding.int8_int8_io": LOOKUP,
    "depthwise.int16x8_int32_bias": UNPAIRED,
    "separable.int16x8_int32_bias": UNPAIRED,
}


def cases():
    for architecture in ARCHITECTURES:
        for form in FORMS:
            name = f"{architecture}.{form}"
            if name in NOT_WRITTEN:
                continue
            yield pytest.param(name, id=name)


def test_the_corpus_holds_the_files_the_table_names():
    on_disk = {path.name[:-len(".tflite")] for path in CORPUS.glob("*.tflite")}
    named = {f"{a}.{f}" for a in ARCHITECTURES for f in FORMS} - NOT_WRITTEN
    assert on_disk == named
    assert len(ARCHITECTURES) >= 12
    # Tiny fixtures: a few KB each.
    assert max(path.stat().st_size for path in CORPUS.glob("*.tflite")) < 24 * 1024


@pytest.mark.parametrize("name", list(cases()))
def test_each_file_verifies_or_is_refused_in_a_documented_line(name):
    model = str(CORPUS / f"{name}.tflite")
    if name in REFUSED:
        with pytest.raises(bc.ConversionError) as refusal:
            bc.convert(model, quiet=True, verify=True)
        line = str(refusal.value)
        assert "\n" not in line and not isinstance(refusal.value, bc.ConversionVerifyError), line
        assert REFUSED[name] in line, line
        assert REFUSED[name] in REFUSALS, "docs/refusals.md does not name " + REFUSED[name]
        return
    made = bc.convert(model, quiet=True, verify=True)
    assert len(bytes(made)) > 0


def host_verify(model, output):
    # The check runs TensorFlow Lite in this interpreter, which has it.
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    return subprocess.run([str(HOST), str(model), "-o", str(output), "--verify"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL,
                          timeout=300, env=environment)


# The 16x8 files whose shapes TensorFlow builds as a PACK of scalars, one of
# each kind: a Flatten's, a recurrent layer's zero state, a transposed
# convolution's output size, through the command line as a user runs it.
PACKED = ["cnn_flatten.int16x8", "lstm.int16x8", "conv_transpose.int16x8"]


@pytest.mark.parametrize("name", PACKED)
def test_a_16x8_file_of_packed_scalars_verifies_on_the_command_line(name, tmp_path):
    done = host_verify(CORPUS / f"{name}.tflite", tmp_path / "m.vynx")
    assert done.returncode == 0, done.stderr
    assert any(line.startswith("Verified against TensorFlow Lite's interpreter")
               for line in done.stdout.splitlines()), done.stdout
    assert (tmp_path / "m.vynx").stat().st_size > 0


def last_weighted_layer(model):
    """The last layer whose second operand is a constant holding numbers."""
    names = model.names()
    for name in reversed(names):
        operands = model.operands(name)
        if operands is None or len(operands) < 2:
            continue
        weights = names[operands[1]]
        if model.operands(weights) is None:
            try:
                return model.values(weights, "data")
            except KeyError:
                continue
    raise AssertionError("no layer reads stored weights")


@pytest.mark.parametrize("name", ["cnn_flatten.int16x8", "lstm.int16x8", "simple_rnn.int16x8"])
def test_a_converted_16x8_file_with_a_changed_weight_is_refused(name):
    # The check that passes these files refuses them with the weights of
    # their last weighted layer changed.
    model = str(CORPUS / f"{name}.tflite")
    edited = ModelBytes(bytes(bc.convert(model, quiet=True)))
    weights = last_weighted_layer(edited)
    weights[:] = np.where(weights > 0, -127, 127).astype(weights.dtype)
    report = bc.verify(bytes(edited.data), model, quiet=True)
    assert report.checked and not report.ok, report.line
    assert report.line.startswith(model + ": the converted file computes something else"), \
        report.line
