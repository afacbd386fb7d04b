"""The file as data: describe() says what the command line's summary
prints, its helpers feed and read the file's values, list_operators() is
--list-operators as data, and the package shows its public names only."""

import inspect
import json
import pathlib
import re
import subprocess
import sys
import typing

import numpy
import pytest

import bryndal_convert as bc
from conftest import DATA, HOST, ROOT, data

# The models of the suite, and those of the shared folder where it is there
# (beside the clone, as the suite's machines lay it out).
SHARED = ROOT.parent / "shared" / "models"
SHARED = SHARED if SHARED.is_dir() else None


def shared_models():
    models = {}
    folders = [DATA] + ([SHARED / "tflite", SHARED / "onnx", SHARED / "ir"] if SHARED else [])
    for folder in folders:
        for path in sorted(folder.iterdir()):
            if path.suffix in (".tflite", ".onnx") and ".ref." not in path.name:
                models.setdefault(path.name, path)
            elif path.suffix == ".pb" and path.with_suffix(".npy").exists():
                models.setdefault(path.stem, path.with_suffix(""))
    return sorted(models.values())


def host_summary(model, output):
    completed = subprocess.run([str(HOST), str(model), "-o", str(output)], capture_output=True,
                               text=True, stdin=subprocess.DEVNULL, timeout=120)
    if completed.returncode != 0:
        return None, completed.stderr
    lines = completed.stdout.splitlines()
    wrote = next(i for i, line in enumerate(lines) if line.startswith("Wrote "))
    return lines[wrote + 1:], output.read_bytes()


@pytest.mark.parametrize("model", shared_models(), ids=lambda path: path.name)
def test_describe_says_what_the_summary_prints(model, tmp_path):
    lines, written = host_summary(model, tmp_path / "m.vynx")
    if lines is None:
        with pytest.raises(bc.ConversionError):
            bc.convert(str(model), quiet=True)
        return
    converted = bc.convert(str(model), quiet=True)
    assert converted == written
    described = bc.describe(converted)
    assert str(described).splitlines() == lines
    assert described.file_bytes == len(written)
    # Each input and output line, field by field.
    for label, tensors in (("input ", described.inputs), ("output", described.outputs)):
        printed = [line for line in lines if line.startswith(f"  {label} ")]
        assert len(printed) == len(tensors)
        for line, tensor in zip(printed, tensors):
            assert f"'{tensor.name}': [{', '.join(map(str, tensor.shape))}]" in line
            assert f" {tensor.dtype}" in line
            assert (tensor.layout is not None) == (len(tensor.shape) == 4)
            if tensor.scale and len(tensor.scale) == 1:
                assert f"zero point {tensor.zero_point[0]}" in line
    kinds = ", ".join(f"{count} {kind}" for kind, count in described.layers_by_kind)
    assert f"  layers: {described.layer_count} ({kinds})" in lines


def test_the_bytes_alone_are_described_without_what_the_graph_knew(host):
    run = host(data("person_detect.tflite"))
    described = bc.describe(memoryview(run.bytes))
    assert described.inputs[0].layout is None and described.lower_bound_bytes is None
    assert described.activation_bytes == bc.describe(
        bc.convert(data("person_detect.tflite"), quiet=True)).activation_bytes
    assert str(described).splitlines()[-1] == (
        "  activation memory: 54.0 KiB in blocks of 1 KiB")
    with pytest.raises(bc.ConversionValueError, match="^data: the bytes are no model file$"):
        bc.describe(b"\0" * 32)


def test_exporter_run_gives_a_file_describe_reads_whole():
    driver = bc.BryndalOptimizer(data("bn_cnn.onnx"), quiet=True)
    described = bc.describe(bc.BryndalExporter(driver, "bn_cnn").run())
    assert described.lower_bound_bytes is not None
    assert described == bc.describe(bc.convert(data("bn_cnn.onnx"), quiet=True))
    assert str(described) == str(bc.describe(bc.convert(data("bn_cnn.onnx"), quiet=True)))


def test_a_description_is_data_equal_by_value_with_a_dict_json_takes():
    converted = bc.convert(data("person_detect.tflite"), quiet=True)
    described = bc.describe(converted)
    again = bc.describe(bc.convert(data("person_detect.tflite"), quiet=True))
    assert described == again and described is not again
    # From the bytes alone no layout or lower bound is known: other values.
    assert described != bc.describe(bytes(converted))
    assert described != bc.describe(bc.convert(data("bn_cnn.onnx"), quiet=True))
    assert described != str(described)
    with pytest.raises(TypeError):
        hash(described)
    plain = described.as_dict()
    assert json.loads(json.dumps(plain)) == plain
    assert plain["inputs"] == [described.inputs[0].as_dict()]
    assert plain["inputs"][0] == {"name": "input", "shape": [1, 96, 96, 1], "layout": "NHWC",
                                  "dtype": "int8", "scale": [pytest.approx(1 / 127.5)],
                                  "zero_point": [-1], "quant_axis": 0}
    assert plain["layers_by_kind"][0] == ["constant", 56]
    assert {key: plain[key] for key in ("layer_count", "file_bytes", "activation_bytes")} == {
        "layer_count": 88, "file_bytes": len(converted), "activation_bytes": 55296}
    # The repr holds the values, and reads back as them.
    shown = repr(described)
    assert shown.startswith("Description(inputs=[TensorInfo(name='input', shape=(1, 96, 96, 1)")
    assert eval(shown, {"Description": lambda **fields: fields,
                        "TensorInfo": bc.TensorInfo}) == {
        key: getattr(described, key) for key in plain}
    assert described.inputs[0] == bc.TensorInfo(**{
        key: tuple(value) if isinstance(value, list) else value
        for key, value in plain["inputs"][0].items()})


def test_the_public_names_carry_type_hints_at_run_time():
    for function in (bc.convert, bc.verify, bc.save, bc.describe, bc.quantize_input,
                     bc.dequantize_output, bc.list_operators, bc.BryndalOptimizer.__init__,
                     bc.BryndalExporter.__init__, bc.BryndalExporter.run):
        hints = typing.get_type_hints(function)
        parameters = set(inspect.signature(function).parameters) - {"self"}
        assert set(hints) == parameters | {"return"}, function
    assert typing.get_type_hints(bc.convert)["return"] is bc.ModelFile
    assert typing.get_type_hints(bc.verify)["return"] is bc.VerifyReport
    assert typing.get_type_hints(bc.describe)["return"] is bc.Description
    assert typing.get_type_hints(bc.Description)["inputs"] == list[bc.TensorInfo]
    assert typing.get_type_hints(bc.TensorInfo)["shape"] == tuple[int, ...]
    assert typing.get_type_hints(bc.VerifyReport)["outputs"] == list[bc.TensorCheck]


def test_quantize_input_and_dequantize_output_follow_the_files_scales():
    described = bc.describe(bc.convert(data("person_detect.tflite"), quiet=True))
    given, read = described.inputs[0], described.outputs[0]
    assert (given.dtype, given.scale, given.zero_point) == ("int8", (pytest.approx(1 / 127.5),),
                                                             (-1,))
    # x / scale rounded half away from zero, plus the zero point, saturated:
    # -0.5 is -63.75 -> -65, 0.5 is 63.75 -> 63, 3.0 is 382.5 -> 127.
    half = numpy.float64(numpy.float32(given.scale[0])) * 2.5
    values = numpy.zeros(given.shape)
    values.flat[:7] = [-2.0, -0.5, 0.0, 0.5, 3.0, half, -half]
    stored = bc.quantize_input(given, values)
    assert stored.dtype == numpy.int8 and stored.shape == given.shape
    assert stored.flatten()[:8].tolist() == [-128, -65, -1, 63, 127, 2, -4, -1]
    real = bc.dequantize_output(read, numpy.array([[-128, 127]], numpy.int8))
    assert real.dtype == numpy.float32
    numpy.testing.assert_allclose(real, [[0.0, 255 / 256]])


def test_the_value_helpers_refuse_a_float_tensor_another_shape_and_say_what_numpy_needs(
        monkeypatch):
    described = bc.describe(bc.convert(data("person_detect.tflite"), quiet=True))
    given, read = described.inputs[0], described.outputs[0]
    floats = bc.describe(bc.convert(data("hello_world_float.tflite"), quiet=True))
    assert floats.inputs[0].scale == ()
    for helper, info, array, text in [
            (bc.quantize_input, floats.inputs[0], [[0.25]],
             "quantize_input: 'serving_default_dense_input:0' is a float32 tensor, which has "
             "no scale or zero point: its values are fed and read as they are"),
            (bc.dequantize_output, floats.outputs[0], [[0.25]], "dequantize_output: 'StatefulP"),
            (bc.quantize_input, given, numpy.zeros((1, 5)),
             "quantize_input: an array of shape [1, 5] for 'input', whose shape is "
             "[1, 96, 96, 1]"),
            (bc.quantize_input, given, numpy.zeros((96, 96, 1)), "quantize_input: an array of "
             "shape [96, 96, 1] for"),
            (bc.dequantize_output, read, [-128, 0], "dequantize_output: an array of shape [2] "
             "for 'MobilenetV1/Predictions/Reshape_1', whose shape is [1, 2]")]:
        with pytest.raises(bc.ConversionValueError) as refused:
            helper(info, array)
        assert str(refused.value).startswith(text)
    with pytest.raises(bc.ConversionTypeError, match="^info: expected a TensorInfo, got dict$"):
        bc.dequantize_output(read._asdict(), [[0, 0]])
    # Without numpy, the extra that brings it.
    monkeypatch.setitem(sys.modules, "numpy", None)
    for helper, info in ((bc.quantize_input, given), (bc.dequantize_output, read)):
        with pytest.raises(bc.ConversionImportError) as refused:
            helper(info, [[0, 0]])
        assert str(refused.value) == (
            f"{helper.__name__} needs numpy, which this Python cannot import; install it with "
            "pip install 'bryndal-convert[numpy]'")


def test_an_unsupported_operator_refusal_carries_the_operators_in_python_forms(host):
    model = data("keyword_scrambled.tflite")
    line = host(model).line
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(model, quiet=True)
    assert str(refused.value) == line.replace(
        "--subgraph-outputs can end", "subgraph_names= can end").replace(
        "(--list-operators lists", "(bryndal_convert.list_operators() lists")
    operators = refused.value.operators
    assert operators, line
    for each in operators:
        assert isinstance(each, bc.UnsupportedOperator)
        node = "1 node, '" if each.count == 1 else f"{each.count} nodes, the first '"
        why = f": {each.why}" if each.why else ""
        assert f"{each.type} ({node}{each.first_node}'{why})" in line
    with pytest.raises(bc.ConversionError) as other:
        bc.convert(data("nothing.tflite"), quiet=True)
    assert other.value.operators == ()


def test_list_operators_is_what_the_command_line_lists():
    printed = subprocess.run([str(HOST), "--list-operators"], capture_output=True, text=True,
                             check=True).stdout
    listed = bc.list_operators()
    assert list(listed) == ["tflite", "onnx", "ir"]
    rows = [f"| `{each.name}` | {each.constraints} |" for operators in listed.values()
            for each in operators]
    assert rows == [line for line in printed.splitlines() if line.startswith("| `")]
    assert bc.list_operators("onnx") == {"onnx": listed["onnx"]}
    # Each door names its own form: the function and the Python value, the
    # option and the word.
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.list_operators("pth")
    assert str(refused.value) == ("list_operators: format 'pth' is none of 'tflite', 'onnx', "
                                  "'ir' (or None: all of them)")
    line = subprocess.run([str(HOST), "--list-operators", "pth"], capture_output=True,
                          text=True).stderr.strip()
    assert line == "bryndal-convert: --list-operators: pth not in {tflite,onnx,ir}"


def test_the_version_is_the_hosts_and_dir_shows_the_public_names():
    printed = subprocess.run([str(HOST), "--version"], capture_output=True, text=True,
                             check=True).stdout
    assert re.match(rf"bryndal-convert {re.escape(bc.__version__)} \(commit ", printed)
    assert dir(bc) == sorted(bc.__all__ + ["__version__"])
    for name in bc.__all__:
        assert getattr(bc, name) is not None, name
    with pytest.raises(AttributeError):
        bc.no_such_name
