"""convert() gives the command line's bytes for every option, every kind of
model and every way of handing one over."""

import importlib.util
import pathlib

import numpy
import pytest

import bryndal_convert as bc
from conftest import data

HELLO = "hello_world_float.tflite"
ADD = "simple_add_model.tflite"
PERSON = "person_detect.tflite"
CNN = "bn_cnn.onnx"

# (model, the package's options, the command line's, whether the option
# changes the file of that model): the bytes must agree, and an option that
# changes the file must change it, so that it is seen to arrive.
OPTION_CASES = [
    (ADD, {"name": "adder"}, ["--name", "adder"], True),
    (PERSON, {"skip_optimizations": []}, ["--skip-optimizations", ""], False),
    (CNN, {"skip_optimizations": ["conv_bn", "fold_pad"]},
     ["--skip-optimizations", "conv_bn,fold_pad"], True),
    (CNN, {"subgraph_names": [["/pool1/MaxPool_output_0"], ["/pool2/AveragePool_output_0"]],
           "default_shape": [1, 16, 16, 16]},
     ["--subgraph-inputs", "/pool1/MaxPool_output_0",
      "--subgraph-outputs", "/pool2/AveragePool_output_0", "--default-shape", "1,16,16,16"],
     True),
    (CNN, {"subgraph_names": [["/pool1/MaxPool_output_0"], []], "model_input_type": "uint8",
           "default_shape": [1, 16, 16, 16]},
     ["--subgraph-inputs", "/pool1/MaxPool_output_0", "--model-input-type", "uint8",
      "--default-shape", "1,16,16,16"], True),
    (CNN, {"onnx_input_format": "nchw"}, ["--onnx-input-format", "nchw"], False),
    (ADD, {"input_names": ["a", "b"], "output_names": ["sum"]},
     ["--input-names", "a,b", "--output-names", "sum"], True),
    (HELLO, {"labels": ["sine"], "normalization": "x/255"},
     ["--labels", "sine", "--normalization", "x/255"], True),
    (HELLO, {"mem_map": False}, ["--no-mem-map"], True),
    (CNN, {"opt_map": False}, ["--no-opt-map"], True),
    (CNN, {"save_layers": ["/pool1/MaxPool_output_0"]},
     ["--save-layers", "/pool1/MaxPool_output_0"], True),
    (ADD, {"copy_layers": [("PartitionedCall:0", "serving_default_input_2:0")]},
     ["--copy-layers", "PartitionedCall:0,serving_default_input_2:0"], True),
    (CNN, {"panel_shuffle": "armv8"}, ["--panel-shuffle", "armv8"], True),
    (HELLO, {"input_type": "int8"}, ["--input-type", "int8"], True),
    ("hello_world_int8.tflite", {"output_type": "float32"}, ["--output-type", "float32"], True),
    (PERSON, {"activation_datatype": "uint8"}, ["--activation-datatype", "uint8"], True),
    ("qdq_cnn.onnx", {"transpose_conv_filter_datatype": "uint8"},
     ["--transpose-conv-filter-datatype", "uint8"], False),
    (PERSON, {"quant_tensor": True}, ["--quant-tensor"], True),
    (PERSON, {"quant_tensor": True, "force_quant_tensor": True},
     ["--quant-tensor", "--force-quant-tensor"], True),
    ("qdq_cnn.onnx", {"quant_channel": True}, ["--quant-channel"], True),
    # "+KEY" adds to the default skip list.
    (CNN, {"skip_optimizations": ["+conv_bn"]}, ["--skip-optimizations", "+conv_bn"], True),
    # Model code concerns only the models TensorFlow's converter reads:
    # others convert as they would without it.
    (CNN, {"allow_model_code": True}, ["--allow-model-code"], False),
]


@pytest.mark.parametrize("model, options, arguments, changes", OPTION_CASES,
                         ids=[" ".join(case[2]) or "empty" for case in OPTION_CASES])
def test_each_option_gives_the_command_lines_bytes(host, model, options, arguments, changes):
    run = host(data(model), *arguments)
    assert run.status == 0, run.stderr
    converted = bc.convert(data(model), quiet=True, **options)
    assert converted == run.bytes
    if changes:
        assert converted != bc.convert(data(model), quiet=True)


def test_paths_of_the_memory_map_svm_and_constants(host, tmp_path):
    svm = tmp_path / "svm"
    svm.mkdir()
    (svm / "kld.json").write_text('{"K": 2, "L": 1, "D": 1}')
    for name, count in [("alpha.bin", 1), ("a.bin", 1), ("b.bin", 1), ("rho.bin", 1),
                        ("sv.bin", 1), ("nsv.bin", 2), ("label.bin", 2)]:
        (svm / name).write_bytes(bytes(4 * count))
    arrays = {"A": numpy.arange(6, dtype=numpy.float64).reshape(2, 3) + 0.5,
              "B": numpy.asfortranarray(numpy.array([[1, 2], [3, 4]], dtype=numpy.int32)),
              "C": numpy.array([0, 200, 255], dtype=numpy.uint8)}
    arguments = ["--svm", str(svm), "--save-map", str(tmp_path / "cli.png")]
    for name, array in arrays.items():
        numpy.save(tmp_path / f"{name}.npy", array)
        arguments += ["--ext-constant", f"{name}={tmp_path / name}.npy"]
    run = host(data(HELLO), *arguments)
    assert run.status == 0, run.stderr
    converted = bc.convert(pathlib.Path(data(HELLO)), svm=svm, save_map=tmp_path / "py.png",
                           ext_constants=arrays, quiet=True)
    assert converted == run.bytes
    assert (tmp_path / "py.png").read_bytes() == (tmp_path / "cli.png").read_bytes()


@pytest.mark.parametrize("model", [HELLO, PERSON, CNN, "qlinear_ops.onnx", "tiny_ir",
                                   "convnet_ir"])
def test_every_kind_of_model_and_saved_file(host, tmp_path, model):
    run = host(data(model))
    assert run.status == 0, run.stderr
    target = tmp_path / "py.vynx"
    bc.save(bc.convert(data(model), quiet=True), target)
    assert target.read_bytes() == run.bytes
    assert [p.name for p in tmp_path.iterdir() if "partial" in p.name] == []


@pytest.mark.parametrize("model", [PERSON, CNN])
@pytest.mark.parametrize("kind", [bytes, bytearray, memoryview])
def test_model_bytes_in_any_buffer(model, kind):
    from_path = bc.convert(data(model), name="model", quiet=True)
    given = kind(pathlib.Path(data(model)).read_bytes())
    assert bc.convert(given, quiet=True) == from_path


def test_the_two_objects_give_what_convert_gives():
    driver = bc.BryndalOptimizer(data(ADD), quiet=True)
    assert driver.orig_inputs == ["serving_default_input_1:0", "serving_default_input_2:0"]
    assert driver.orig_outputs == ["PartitionedCall:0"]
    exporter = bc.BryndalExporter(driver, "simple_add_model", input_names=["a", "b"])
    assert exporter.run() == bc.convert(data(ADD), input_names=["a", "b"], quiet=True)
    with pytest.raises(AttributeError):
        driver.orig_inputs = []


def test_the_arguments_by_position_are_those_by_name():
    by_name = bc.BryndalOptimizer(data(CNN), skip_optimizations=["conv_bn"],
                                  panel_shuffle="avx2", quiet=True)
    by_position = bc.BryndalOptimizer(data(CNN), "nhwc", ["conv_bn"], "avx2", quiet=True)
    assert (bc.BryndalExporter(by_name, "m").run() ==
            bc.BryndalExporter(by_position, "m").run())


def test_lines_go_to_sys_stdout_and_quiet_silences_them(capsys, host):
    run = host(data(HELLO))
    bc.convert(data(HELLO))
    printed = capsys.readouterr().out
    # The command line's lines up to the summary of the file it wrote.
    lines = run.stdout.splitlines()
    wrote = next(i for i, line in enumerate(lines) if line.startswith("Wrote "))
    assert printed.splitlines() == lines[:wrote]
    bc.convert(data(HELLO), quiet=True)
    assert capsys.readouterr().out == ""


def test_a_graph_definition_is_handed_on_as_one():
    if importlib.util.find_spec("tensorflow"):
        pytest.skip("with TensorFlow a graph definition converts; its own tests cover that")

    class GraphDef:
        def SerializeToString(self):
            return b"\x0a\x00"
    # Without TensorFlow's importer the library refuses it as a graph
    # definition, not as TensorFlow Lite bytes.
    with pytest.raises(bc.ConversionImportError,
                       match="^Cannot convert graph definition: in-memory graph definition"):
        bc.convert(GraphDef(), quiet=True)
