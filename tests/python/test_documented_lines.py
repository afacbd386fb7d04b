"""The lines docs/verifying.md quotes as examples are the lines the check
prints for the models it names."""

import os
import re
import subprocess
import sys

import pytest

import bryndal_convert as bc
from conftest import HOST, ROOT, data
from test_verify import plant_changed_weight, planted

pytest.importorskip("onnxruntime")

VERIFYING = (ROOT / "docs" / "verifying.md").read_text()
FIGURE = re.compile(r"\d+(?:\.\d+)?(?:e[-+]\d+)?")


def as_one_line(text):
    return " ".join(text.split())


def quote_after(marker):
    """The text in double quotes that follows `marker` in verifying.md."""
    page = as_one_line(VERIFYING)
    start = page.index(as_one_line(marker))
    opening = page.index('"', start)
    return page[opening + 1:page.index('"', opening + 1)]


def verified_line(model, tmp_path):
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    done = subprocess.run([str(HOST), model, "-o", str(tmp_path / "m.vynx"), "--verify"],
                          capture_output=True, text=True, stdin=subprocess.DEVNULL, timeout=120,
                          env=environment, cwd=tmp_path)
    assert done.returncode == 0, done.stderr
    return next(line for line in done.stdout.splitlines() if line.startswith("Verified"))


def test_the_float_example_is_the_line_its_model_prints(tmp_path):
    quoted = quote_after("`tests/data/bn_cnn.onnx`:")
    printed = verified_line(data("bn_cnn.onnx"), tmp_path)
    # The words are the program's; the float figures depend on the
    # processor ONNX Runtime's kernels run on, so they need only agree to
    # within a factor of two.
    assert FIGURE.sub("#", quoted) == FIGURE.sub("#", printed), printed
    for said, seen in zip(FIGURE.findall(quoted), FIGURE.findall(printed)):
        assert 0.5 <= float(said) / float(seen) <= 2 if float(seen) else float(said) == 0, printed


def test_the_quantised_example_is_the_line_its_model_prints(tmp_path):
    # Integer kernels compute the same steps on every processor: word for word.
    quoted = quote_after("`tests/data/qdq_cnn.onnx`:")
    printed = verified_line(data("qdq_cnn.onnx"), tmp_path)
    assert printed.endswith(": " + quoted), printed


def test_the_refusal_example_is_the_line_of_its_planted_fault():
    # "a file of tests/data/qdq_cnn.onnx with one convolution's weights changed"
    block = re.search(r"```text\n(bryndal-convert: qdq_cnn\.onnx: [^\n]*)\n```", VERIFYING)
    assert block, "verifying.md has no example refusal of qdq_cnn.onnx"
    report = bc.verify(planted("qdq_cnn.onnx", plant_changed_weight, "/conv3/Conv_output_0"),
                       data("qdq_cnn.onnx"), quiet=True)
    assert not report.ok
    assert "bryndal-convert: " + report.line.replace(data("qdq_cnn.onnx"), "qdq_cnn.onnx") == \
        block.group(1)


@pytest.mark.parametrize("input_type, zero_point", [("int8", 0), ("uint8", 128)])
def test_a_float_input_made_eight_bit_is_stored_in_steps_of_1_over_128(input_type, zero_point):
    sentence = ("A float input made int8 or uint8 is stored in steps of 1/128 (zero point 0, "
                "or 128 for uint8), so only real values in [-1, 1) fit, unless it is quantised "
                "where it is read, whose scale it then takes.")
    assert sentence in as_one_line(bc.convert.__doc__)
    made = bc.convert(data("bn_cnn.onnx"), input_type=input_type, quiet=True)
    (given,) = bc.describe(made).inputs
    assert given.dtype == input_type
    assert given.scale == (1 / 128,) and given.zero_point == (zero_point,)
