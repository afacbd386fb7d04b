"""Every refusal is an exception of its kind, a ConversionError, whose text
is the command line's line for it; a refused conversion leaves nothing
behind, in the folder or in the process."""

import errno
import os
import pathlib
import pickle
import re
import tempfile

import numpy
import pytest

import bryndal_convert as bc
from conftest import data

HELLO = data("hello_world_float.tflite")
CNN = data("bn_cnn.onnx")

# (model, the package's options, the command line's, the exception's kind)
REFUSAL_CASES = [
    (HELLO, {"input_type": "int4"}, ["--input-type", "int4"], ValueError),
    (HELLO, {"panel_shuffle": "arm"}, ["--panel-shuffle", "arm"], ValueError),
    (HELLO, {"model_input_type": "int16"}, ["--model-input-type", "int16"], ValueError),
    (HELLO, {"onnx_input_format": "NCHW"}, ["--onnx-input-format", "NCHW"], ValueError),
    (HELLO, {"activation_datatype": "int16"}, ["--activation-datatype", "int16"], ValueError),
    (HELLO, {"transpose_conv_filter_datatype": "int8"},
     ["--transpose-conv-filter-datatype", "int8"], ValueError),
    (HELLO, {"default_shape": [1, 0, 3]}, ["--default-shape", "1,0,3"], ValueError),
    (HELLO, {"default_shape": []}, ["--default-shape", ""], ValueError),
    (HELLO, {"skip_optimizations": ["conv_bn", "bogus"]},
     ["--skip-optimizations", "conv_bn,bogus"], ValueError),
    (HELLO, {"copy_layers": [("a", "")]}, ["--copy-layers", "a,"], ValueError),
    (HELLO, {"save_map": ""}, ["--save-map", ""], ValueError),
    (HELLO, {"save_map": "m.png", "mem_map": False}, ["--save-map", "m.png", "--no-mem-map"],
     ValueError),
    (HELLO, {"num_samples": 0}, ["--num-samples", "0"], ValueError),
    (HELLO, {"num_samples": -3}, ["--num-samples", "-3"], ValueError),
    (HELLO, {"quant_norm": "bytes"}, ["--quant-norm", "bytes"], ValueError),
    (HELLO, {"nnef_format": "nchw"}, ["--nnef-format", "nchw"], ValueError),
    (data("nothing.tflite"), {}, [], FileNotFoundError),
    (data("LICENSE.md"), {}, [], ValueError),
    (data("keyword_scrambled.tflite"), {}, [], ValueError),
    # The graph of an IR model is named by its prefix.
    (data("convnet_ir.pb"), {}, [], ValueError),
    (CNN, {"onnx_input_format": "nhwc"}, ["--onnx-input-format", "nhwc"], ValueError),
    # Options the model's format does not read, and calibration inputs
    # without the quantisation they are for.
    (HELLO, {"default_shape": [1, 1]}, ["--default-shape", "1,1"], ValueError),
    (HELLO, {"onnx_input_format": "nchw"}, ["--onnx-input-format", "nchw"], ValueError),
    (HELLO, {"model_input_type": "uint8"}, ["--model-input-type", "uint8"], ValueError),
    (HELLO, {"quantize": True}, ["--quantize"], ValueError),
    (HELLO, {"quantize": True, "samples": "none.npy"}, ["--quantize", "--samples", "none.npy"],
     ValueError),
    (CNN, {"quantize": True, "samples": numpy.zeros((2, 3))}, ["--quantize"], ValueError),
    (data("convnet_ir"), {"quantize": True}, ["--quantize"], ValueError),
    (CNN, {"samples": "none.npy"}, ["--samples", "none.npy"], ValueError),
    # What only the check reads, without the check.
    (HELLO, {"verify_report": "r.json"}, ["--verify-report", "r.json"], ValueError),
    (HELLO, {"verify_samples": 3}, ["--verify-samples", "3"], ValueError),
    (HELLO, {"samples": "", "verify": True}, ["--samples", "", "--verify"], ValueError),
]


# What the command line's lines name, as a Python caller gives it.
PYTHON_FORMS = [
    ("--save-map ''", "save_map=''"),
    ("--samples ''", "samples=''"),
    ("--no-mem-map", "mem_map=False"),
    ("--quantize,", "quantize=True,"),
    ("--quantize only", "quantize=True only"),
    ("without --quantize", "without quantize=True"),
    ("--quantize and --verify,", "quantize=True and verify=True,"),
    ("--onnx-input-format nhwc", 'onnx_input_format="nhwc"'),
    ("--subgraph-outputs can end", "subgraph_names= can end"),
    ("(--list-operators lists", "(bryndal_convert.list_operators() lists"),
    ("(--samples)", "(samples=)"),
    ("--verify-report applies", "verify_report= applies"),
    ("--verify-samples applies", "verify_samples= applies"),
    ("with --verify only", "with verify=True only"),
]


def test_the_calibration_type_of_a_keras_model_needs_quantize(host, tmp_path, monkeypatch):
    # Refused before the model is read: an empty .keras file is enough.
    monkeypatch.chdir(tmp_path)
    model = tmp_path / "m.keras"
    model.write_bytes(b"")
    run = host(str(model), "--model-input-type", "int8")
    assert run.status == 1 and run.line == (
        f"--model-input-type: applies to ONNX models and the calibration inputs of --quantize "
        f"only, and {model} is a Keras model converted without --quantize")
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(str(model), model_input_type="int8", quiet=True)
    assert str(refused.value) == in_python_forms(run.line)


def in_python_forms(line):
    """The host's line with the options it names as a Python caller gives
    them: the refused option as its keyword, a suggestion as keyword=value."""
    line = re.sub(r"^--([a-z-]+)(?=:)", lambda m: m.group(1).replace("-", "_"), line)
    for command_line, python in PYTHON_FORMS:
        line = line.replace(command_line, python)
    assert not re.search(r"(^| |\()--[a-z]", line), line
    return line


@pytest.mark.parametrize("model, options, arguments, kind", REFUSAL_CASES,
                         ids=[f"{pathlib.Path(c[0]).name} {' '.join(c[2])}"
                              for c in REFUSAL_CASES])
def test_a_refusal_is_its_kind_with_the_command_lines_line(host, tmp_path, monkeypatch, model,
                                                          options, arguments, kind):
    monkeypatch.chdir(tmp_path)
    run = host(model, *arguments)
    assert run.status == 1 and run.bytes is None
    with pytest.raises(bc.ConversionError) as refused:
        bc.convert(model, quiet=True, **options)
    assert isinstance(refused.value, kind)
    assert str(refused.value) == in_python_forms(run.line)
    assert list(tmp_path.iterdir()) == [tmp_path / "host-output.vynx"] or \
        list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("options, text", [
    ({"default_shape": "1,2"}, "default_shape: expected a list of int, got str"),
    ({"default_shape": [1, 2.0]}, "default_shape: expected a list of int, got float"),
    ({"input_names": "a"}, "input_names: expected a list of str, got str"),
    ({"quant_tensor": 1}, "quant_tensor: expected a bool, got int"),
    ({"save_map": 3}, "save_map: expected a str, bytes or os.PathLike path, got int"),
    ({"ext_constants": {"w": ["a", None]}},
     "ext_constants['w']: expected an array of numbers, got list"),
    ({"num_samples": 2.0}, "num_samples: expected an int, got float"),
    ({"num_samples": True}, "num_samples: expected an int, got bool"),
    ({"quantize": "yes"}, "quantize: expected a bool, got str"),
    ({"allow_model_code": 1}, "allow_model_code: expected a bool, got int"),
    ({"samples": [[0.5]]},
     "samples: expected a str, bytes or os.PathLike path or a numpy array, got list"),
    ({"samples": numpy.array([None, "a"])}, "samples: expected an array of numbers, got ndarray"),
])
def test_a_value_of_the_wrong_python_type_is_a_type_error(options, text):
    with pytest.raises(bc.ConversionTypeError, match="^" + text.replace("[", r"\[") + "$"):
        bc.convert(HELLO, quiet=True, **options)


@pytest.mark.parametrize("model", [5, None, 2.5, ["a.tflite"], "open file"])
@pytest.mark.parametrize("call, parameter", [
    (bc.BryndalOptimizer, "filename"),
    (lambda model: bc.convert(model, quiet=True), "model"),
    (lambda model: bc.verify(b"", model, quiet=True), "model"),
])
def test_a_model_of_no_kind_the_driver_takes_is_a_type_error(model, call, parameter):
    with open(HELLO, "rb") as opened:
        if model == "open file":
            model = opened
        # A TypeError, as Python callers expect of a wrong type, and still the
        # ValueError it always was; named as the parameter it was given as.
        with pytest.raises(bc.ConversionTypeError) as refused:
            call(model)
    assert isinstance(refused.value, ValueError)
    assert str(refused.value) == (
        f"{parameter} parameter must be a string, GraphDef, or TFLite flatbuffer: "
        f"{type(model)}; a model is a path (str or os.PathLike), the bytes of a TensorFlow Lite "
        "or ONNX model (bytes or any buffer) or a TensorFlow GraphDef")


def test_bytes_that_are_no_model_name_the_bytes():
    with pytest.raises(bc.ConversionValueError, match="^model bytes: "):
        bc.convert(b"\0" * 64, quiet=True)


def test_bytes_are_model_bytes_never_a_path_and_say_so_when_they_name_a_file(host):
    path = os.path.abspath(HELLO)
    expected = host(HELLO).bytes
    with open(path, "rb") as model:
        assert bc.convert(model.read(), name=pathlib.Path(path).stem, quiet=True) == expected
    assert bc.convert(os.fsdecode(os.fsencode(path)), quiet=True) == expected

    class BytesPath:
        def __fspath__(self):
            return os.fsencode(path)

    assert bc.convert(BytesPath(), quiet=True) == expected
    for given in (os.fsencode(path), bytearray(os.fsencode(path))):
        for call in (lambda: bc.convert(given, quiet=True), lambda: bc.BryndalOptimizer(given)):
            with pytest.raises(bc.ConversionValueError) as refused:
                call()
            assert str(refused.value).startswith("model bytes: not a ")
            assert str(refused.value).endswith(
                f"; these bytes name the file {path}, but bytes are read as the model itself: "
                "give a path as a str or os.PathLike (os.fsdecode(path))")
    # Bytes that name nothing are refused as bytes alone.
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(os.fsencode(path + ".gone"), quiet=True)
    assert "name the file" not in str(refused.value)


def test_a_missing_model_is_file_not_found_with_its_filename_and_errno(tmp_path):
    missing = str(tmp_path / "gone.tflite")
    with pytest.raises(FileNotFoundError) as refused:
        bc.convert(missing, quiet=True)
    error = refused.value
    assert isinstance(error, bc.ConversionFileNotFoundError)
    assert (error.errno, error.strerror, error.filename) == (
        errno.ENOENT, os.strerror(errno.ENOENT), missing)
    assert str(error) == f"{missing}: no such file or directory"
    again = pickle.loads(pickle.dumps(error))
    assert type(again) is type(error)
    assert (str(again), again.errno, again.filename) == (str(error), errno.ENOENT, missing)
    # A name that is no UTF-8 is the str os.fsdecode gives, naming the same file.
    odd = os.fsdecode(os.fsencode(str(tmp_path)) + b"/\xff.tflite")
    with pytest.raises(FileNotFoundError) as refused:
        bc.convert(odd, quiet=True)
    assert refused.value.filename == odd


def test_an_unwritable_path_is_an_os_error_that_leaves_nothing(host, tmp_path):
    target = tmp_path / "no-folder" / "m.vynx"
    run = host(HELLO)
    with pytest.raises(bc.ConversionOSError) as refused:
        bc.save(run.bytes, target)
    assert str(refused.value) == f"{target}: cannot be written: No such file or directory"
    assert list(tmp_path.iterdir()) == [tmp_path / "host-output.vynx"]
    # A refused write leaves the file that stood there.
    old = tmp_path / "folder"
    old.mkdir()
    with pytest.raises(bc.ConversionOSError):
        bc.save(run.bytes, old)
    assert old.is_dir() and list(old.iterdir()) == []


def test_a_failed_conversion_then_a_good_one_gives_a_fresh_process_bytes(host):
    run = host(CNN, "--panel-shuffle", "avx2")
    for bad in [{"onnx_input_format": "nhwc"}, {"subgraph_names": [["/pool1/MaxPool_output_0"], []]},
                {"skip_optimizations": ["bogus"]}]:
        with pytest.raises(bc.ConversionError):
            bc.convert(CNN, quiet=True, **bad)
        assert bc.convert(CNN, panel_shuffle="avx2", quiet=True) == run.bytes


def test_numpy_scalars_are_taken_as_their_python_values(host):
    run = host(CNN, "--no-mem-map", "--num-samples", "3", "--skip-optimizations", "+fold_pad")
    converted = bc.convert(CNN, quiet=True, mem_map=numpy.False_, num_samples=numpy.int64(3),
                           skip_optimizations=[numpy.str_("+fold_pad")])
    assert converted == run.bytes
    with pytest.raises(bc.ConversionTypeError, match="^quant_tensor: expected a bool, got float$"):
        bc.convert(CNN, quiet=True, quant_tensor=numpy.float32(1))


def test_model_bytes_are_refused_options_no_model_bytes_read():
    with open(HELLO, "rb") as model:
        with pytest.raises(bc.ConversionValueError) as refused:
            bc.convert(model.read(), quantize=True, quiet=True)
    assert str(refused.value) == (
        "quantize: applies to Keras, SavedModel and TensorFlow graph models only, and model "
        "bytes are an ONNX or a TensorFlow Lite model")


def test_user_ops_from_python_are_refused():
    with pytest.raises(bc.ConversionValueError, match="^user_ops: "):
        bc.convert(HELLO, user_ops=[object()], quiet=True)


def test_a_samples_array_is_a_private_file_that_a_refusal_names_as_the_array(tmp_path,
                                                                            monkeypatch):
    from bryndal_convert import _options
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    array = numpy.arange(6, dtype=numpy.float32).reshape(2, 3)
    with pytest.raises(bc.ConversionValueError) as refused:
        with _options.samples(array) as path:
            assert (os.stat(os.path.dirname(path)).st_mode & 0o777) == 0o700
            assert numpy.array_equal(numpy.load(path), array)
            raise bc.ConversionValueError(f"m.keras: calibration sample {path} has shape [2, 3]")
    assert str(refused.value) == "m.keras: calibration sample <samples array> has shape [2, 3]"
    assert list(tmp_path.iterdir()) == []


def test_a_long_refusal_is_at_most_1000_characters_on_both_doors(host, tmp_path):
    # Cut as shown: after the program's name on the command line, and after
    # the options take their Python forms in the package.
    missing = tmp_path
    while len(str(missing)) < 1100:
        missing = missing / ("d" * 200)
    model = str(missing / "m.tflite")
    # A shape's Python form, [0, 0, ...], is longer than 0,0,...; a long
    # path is shown by its start and end, the reason after it kept.
    cases = [((model,), {}, "d" * 100 + "/m.tflite: no such file or directory"),
             ((CNN, "--default-shape", ",".join(["0"] * 600)), {"default_shape": [0] * 600},
              " more characters)")]
    for arguments, options, end in cases:
        run = host(*arguments)
        assert run.status == 1 and run.bytes is None
        printed = run.stderr.splitlines()
        assert len(printed) == 1 and len(printed[0]) <= 1000, run.stderr
        assert printed[0].endswith(end), printed[0]
        with pytest.raises(bc.ConversionError) as refused:
            bc.convert(arguments[0], quiet=True, **options)
        assert len(str(refused.value)) <= 1000, str(refused.value)
        assert str(refused.value).endswith(end), str(refused.value)
