"""Keras, SavedModel and frozen-graph models through TensorFlow's converter.

Each model is built here, saved in each format and converted. A converted
file must equal, byte for byte, the conversion of the TensorFlow Lite bytes
that TensorFlow's converter makes with the same settings, and those bytes,
run by TensorFlow Lite's interpreter, must compute what the Keras model
computes.

The files are the package's conversions, from this process, where one
TensorFlow process serves them all. The command line starts TensorFlow
once per conversion, so it runs only where it is the subject (its refusals,
its summary lines, model code let in) and once for each source kind (.h5, SavedModel, frozen
graph, int8 on samples), whose bytes the package's must equal; its
conversions run side by side in one fixture, the package's one after
another in another.
"""

import concurrent.futures
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python", "bryndal_convert"))

import tensorflow_paths  # noqa: E402  (the layer the converter runs, imported alone)

tf = pytest.importorskip("tensorflow")
keras = pytest.importorskip("keras")

import bryndal_convert as bc  # noqa: E402
from vyn_edit import ModelBytes  # noqa: E402
from tensorflow.python.framework.convert_to_constants import (  # noqa: E402
    convert_variables_to_constants_v2,
)

CLI = os.environ.get("BRYNDAL_CONVERT_CLI", os.path.join(ROOT, "build", "bin", "bryndal-convert"))


def hex_of(path):
    return os.fsencode(path).hex()


def run_cli(*arguments):
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    environment.pop("TF_CPP_MIN_LOG_LEVEL", None)
    return subprocess.run(
        [CLI, *map(str, arguments)], capture_output=True, text=True, env=environment
    )


def written(result, out):
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    with open(out, "rb") as made:
        return made.read(), result.stdout


def convert_cli(model, out, *options):
    return written(run_cli(model, "-o", out, "--name", "m", *options), out)


def conv_net():
    inputs = keras.Input((12, 12, 3))
    x = keras.layers.Conv2D(8, 3, padding="same")(inputs)
    x = keras.layers.BatchNormalization()(x)
    x = keras.layers.ReLU(6.0)(x)
    x = keras.layers.DepthwiseConv2D(3)(x)
    x = keras.layers.ReLU(6.0)(x)
    x = keras.layers.GlobalAveragePooling2D()(x)
    return keras.Model(inputs, keras.layers.Dense(4)(x))


def dense_net():
    inputs = keras.Input((10,))
    x = keras.layers.Dense(16, activation="relu")(inputs)
    return keras.Model(inputs, keras.layers.Dense(3)(x))


def two_input_net():
    # Named, since TensorFlow's converter orders a model's inputs by name, and
    # Keras's own names count up with every model the process has built.
    a = keras.Input((6, 6, 2), name="a")
    b = keras.Input((6, 6, 2), name="b")
    x = keras.layers.Add()([keras.layers.Conv2D(4, 1)(a), keras.layers.Conv2D(4, 1)(b)])
    return keras.Model([a, b], keras.layers.ReLU()(x))


def lambda_net():
    inputs = keras.Input((4,))
    return keras.Model(inputs, keras.layers.Lambda(lambda t: t * 2.0)(inputs))


def randomise(model, seed):
    """Weights and batch-normalisation statistics away from their identity."""
    generator = np.random.default_rng(seed)
    model.set_weights(
        [generator.uniform(0.5, 1.5, w.shape).astype(np.float32) for w in model.get_weights()]
    )
    return model


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    """Every model, saved once in each format the cases convert."""
    directory = tmp_path_factory.mktemp("models")
    built = {
        "conv": randomise(conv_net(), 1),
        "dense": randomise(dense_net(), 2),
        "two": randomise(two_input_net(), 3),
        "lambda": lambda_net(),
    }
    paths = {}
    for name, model in built.items():
        for ending in (".h5", ".keras"):
            paths[name + ending] = str(directory / (name + ending))
            model.save(paths[name + ending])
    paths["conv-saved"] = str(directory / "conv saved model")
    built["conv"].export(paths["conv-saved"], verbose=False)
    rng = np.random.default_rng(7)
    paths["samples"] = str(directory / "samples.npy")
    np.save(paths["samples"], rng.uniform(0, 1, (8, 12, 12, 3)).astype(np.float32))
    paths["wrong-samples"] = str(directory / "wrong.npy")
    np.save(paths["wrong-samples"], np.zeros((4, 5, 5, 3), np.float32))
    images = directory / "images"
    images.mkdir()
    for i in range(3):
        pixels = rng.integers(0, 256, (20, 16, 3), dtype=np.uint8)
        tf.io.write_file(str(images / ("%d.png" % i)), tf.io.encode_png(pixels))
    paths["images"] = str(images)
    built["frozen"] = frozen_graph()
    paths["frozen"] = str(directory / "frozen.pb")
    pathlib.Path(paths["frozen"]).write_bytes(built["frozen"].SerializeToString())
    paths["frozen-samples"] = str(directory / "frozen-samples.npy")
    np.save(paths["frozen-samples"], rng.uniform(-1, 1, (6, 9, 9, 2)).astype(np.float32))
    return built, paths, directory


@pytest.fixture(scope="module")
def conversions(models):
    """Every command-line conversion that starts TensorFlow, run side by
    side: name -> (output file, finished process). Its refusals and summary
    lines, model code let in, and one source of each kind for the package
    to match."""
    _, paths, directory = models
    runs = {
        "conv.h5": (paths["conv.h5"],),
        "saved": (paths["conv-saved"],),
        "quantised": (paths["conv.keras"], "--quantize", "--samples", paths["samples"],
                      "--num-samples", "6", "--summary", "--input-type", "int8"),
        "lambda": (paths["lambda.keras"],),
        "lambda-allowed": (paths["lambda.keras"], "--allow-model-code"),
        "wrong-samples": (paths["conv.keras"], "--quantize", "--samples", paths["wrong-samples"]),
    }
    runs["frozen"] = (paths["frozen"], "--summary")
    # Quantised, a frozen graph takes the ends its float conversion takes,
    # and names given with their tensor suffix.
    quantised = ("--quantize", "--samples", paths["frozen-samples"], "--input-type", "int8",
                 "--verify", "--summary")
    runs["frozen-int8"] = (paths["frozen"], *quantised)
    runs["frozen-int8-named"] = (paths["frozen"], *quantised, "--subgraph-inputs", "image:0",
                                 "--subgraph-outputs", "Identity:0")
    return run_side_by_side(runs, directory)


def run_side_by_side(runs, directory):
    """The command line run on each (model, *options) of `runs`, a few at a
    time: name -> (output file, finished process)."""

    def run(name):
        model, *options = runs[name]
        out = directory / (name + ".vynx")
        return name, (out, run_cli(model, "-o", out, "--name", "m", *options))

    workers = max(1, min(4, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return dict(pool.map(run, runs))


def frozen_graph():
    """A graph definition with its variables frozen into constants."""
    weights = tf.Variable(np.random.default_rng(3).uniform(-1, 1, (3, 3, 2, 4)).astype(np.float32))

    @tf.function(input_signature=[tf.TensorSpec([None, 9, 9, 2], tf.float32, name="image")])
    def features(x):
        return tf.nn.relu6(tf.nn.conv2d(x, weights, 1, "SAME"))

    frozen = convert_variables_to_constants_v2(features.get_concrete_function())
    return frozen.graph.as_graph_def()


def reference_tflite(source, settings):
    """What TensorFlow's converter makes of a source with those settings."""
    return tensorflow_paths.convert(dict(source), settings)


def keras_source(path):
    return {
        "kind": "keras",
        "path_hex": hex_of(path),
        "custom_objects": ["KerasLayer"],
        "allow_model_code": False,
    }


def interpret(tflite_bytes, inputs, names=None):
    """The first output; with `names` (the Keras inputs'), each of `inputs` is
    fed by its name through the model's signature, whatever order the
    converter gave the inputs."""
    interpreter = tf.lite.Interpreter(model_content=tflite_bytes)
    if names is not None:
        outputs = interpreter.get_signature_runner()(**dict(zip(names, inputs)))
        return outputs[sorted(outputs)[0]]
    interpreter.allocate_tensors()
    interpreter.set_tensor(interpreter.get_input_details()[0]["index"], inputs[0])
    interpreter.invoke()
    return interpreter.get_tensor(interpreter.get_output_details()[0]["index"])


def expect_same_as_tflite_path(tflite_bytes, converted, directory, name, *options):
    """The file equals the conversion of the TensorFlow Lite bytes."""
    tflite_path = directory / (name + ".tflite")
    tflite_path.write_bytes(tflite_bytes)
    through_tflite, _ = convert_cli(tflite_path, directory / (name + "-tflite.vynx"), *options)
    assert converted == through_tflite


@pytest.mark.parametrize(
    "name, key",
    [
        ("conv", "conv.h5"),
        ("conv", "conv.keras"),
        ("dense", "dense.h5"),
        ("two", "two.keras"),
    ],
)
def test_float_keras_models_convert_as_their_tflite_bytes(models, from_python, name, key):
    built, paths, directory = models
    model = built[name]
    tflite_bytes = reference_tflite(keras_source(paths[key]), {})
    rng = np.random.default_rng(11)
    inputs = [rng.uniform(0, 1, (1, *i.shape[1:])).astype(np.float32) for i in model.inputs]
    expected = model.predict(inputs if len(inputs) > 1 else inputs[0], verbose=0)
    names = [i.name for i in model.inputs] if len(inputs) > 1 else None
    got = interpret(tflite_bytes, inputs, names)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-6)
    converted = from_python[0][key]
    expect_same_as_tflite_path(tflite_bytes, converted, directory, key)


def test_saved_model_directory_converts_as_its_tflite_bytes(models, from_python):
    built, paths, directory = models
    source = {"kind": "saved_model", "path_hex": hex_of(paths["conv-saved"])}
    tflite_bytes = reference_tflite(source, {})
    sample = np.random.default_rng(5).uniform(0, 1, (1, 12, 12, 3)).astype(np.float32)
    np.testing.assert_allclose(
        interpret(tflite_bytes, [sample]), built["conv"].predict(sample, verbose=0), rtol=1e-5,
        atol=1e-6,
    )
    converted = from_python[0]["saved"]
    expect_same_as_tflite_path(tflite_bytes, converted, directory, "saved")


def test_quantised_keras_model_has_int8_layers_and_input(models, conversions):
    _, paths, directory = models
    settings = {
        "optimizations": ["Optimize.DEFAULT", "OpsSet.SELECT_TF_OPS"],
        "representative_dataset": {
            "samples_hex": hex_of(paths["samples"]),
            "default_shape": [1, 12, 12, 3],
            "quant_norm": "unsigned",
            "num_samples": 6,
            "model_input_type": "float32",
        },
        "inference_input_type": "int8",
    }
    tflite_bytes = reference_tflite(keras_source(paths["conv.keras"]), settings)
    options = ("--input-type", "int8")
    converted, printed = written(*reversed(conversions["quantised"]))
    summary = [line.split() for line in printed.splitlines() if line.startswith("  ")]
    kinds = {(fields[1], fields[-1]) for fields in summary}
    assert ("external", "int8") in kinds
    assert ("conv", "int8") in kinds
    expect_same_as_tflite_path(tflite_bytes, converted, directory, "q", *options)
    # Only built-in operators: the interpreter runs it without TensorFlow's.
    interpreter = tf.lite.Interpreter(model_content=tflite_bytes)
    interpreter.allocate_tensors()


def test_frozen_graph_converts_with_its_placeholders_and_ends(models, conversions):
    _, _, directory = models
    frozen = directory / "frozen.pb"
    source = {
        "kind": "graph_def",
        "file_hex": hex_of(str(frozen)),
        "inputs": [],
        "outputs": [],
        "input_shapes": {},
        "default_shape": [1, 224, 224, 3],
    }
    tflite_bytes = reference_tflite(source, {})
    # A graph definition handed over in memory converts as its file does.
    in_memory = dict(source)
    del in_memory["file_hex"]
    _, from_memory = tensorflow_paths.handle(
        {"op": "convert", "source": in_memory, "settings": {}}, frozen.read_bytes()
    )
    assert from_memory == tflite_bytes
    converted, printed = written(*reversed(conversions["frozen"]))
    assert "image: external [1, 9, 9, 2] float32" in printed
    expect_same_as_tflite_path(tflite_bytes, converted, directory, "frozen")


@pytest.mark.parametrize("name", ["frozen-int8", "frozen-int8-named"])
def test_a_frozen_graph_quantises_with_its_own_ends_or_those_named(conversions, name):
    converted, printed = written(*reversed(conversions[name]))
    assert "Verified against TensorFlow Lite's interpreter on 4 inputs from " in printed, printed
    description = bc.describe(converted)
    (image,) = description.inputs
    assert (image.name, image.shape, image.dtype) == ("image", (1, 9, 9, 2), "int8")
    assert image.scale[0] > 0
    assert [output.name for output in description.outputs] == ["Identity"]
    summary = [line.split() for line in printed.splitlines() if line.startswith("  ")]
    assert ("conv", "int8") in {(fields[1], fields[-1]) for fields in summary}, printed
    # Named or found, the ends are the same, and so is the file.
    assert converted == written(*reversed(conversions["frozen-int8"]))[0]


def test_images_calibrate_resized_to_the_model_input(models):
    _, paths, _ = models
    dataset = {
        "samples_hex": hex_of(paths["images"]),
        "default_shape": [1, 224, 224, 3],
        "quant_norm": "signed",
        "num_samples": 2,
        "model_input_type": "float32",
    }
    samples = tensorflow_paths.calibration_inputs(dataset, [None, 12, 12, 3])
    assert len(samples) == 2
    assert samples[0].shape == (1, 12, 12, 3)
    assert samples[0].min() >= -1.0 and samples[0].max() <= 1.0
    unsigned = tensorflow_paths.calibration_inputs(
        dict(dataset, quant_norm="unsigned"), [None, 12, 12, 3]
    )
    np.testing.assert_allclose(unsigned[0], (samples[0] + 1.0) / 2.0, atol=1e-6)


@pytest.mark.parametrize(
    "shape, expected",
    [((5, 12, 12, 3), 5), ((5, 1, 12, 12, 3), 5), ((12, 12, 3), 1), ((1, 12, 12, 3), 1)],
)
def test_npy_samples_with_or_without_the_batch_axis(tmp_path, shape, expected):
    path = tmp_path / "s.npy"
    np.save(path, np.zeros(shape, np.float32))
    dataset = {"samples_hex": hex_of(str(path)), "default_shape": [1, 224, 224, 3],
               "quant_norm": "unsigned", "num_samples": 10, "model_input_type": "float32"}
    samples = tensorflow_paths.calibration_inputs(dataset, [None, 12, 12, 3])
    assert [s.shape for s in samples] == [(1, 12, 12, 3)] * expected


@pytest.mark.parametrize(
    "name, text",
    [
        ("lambda", "Lambda"),
        ("wrong-samples", "has shape [4, 5, 5, 3], and the model input's is [1, 12, 12, 3]"),
    ],
)
def test_refusals_are_one_line(conversions, name, text):
    expect_refused_in_one_line(conversions[name], text)
    # What the conversion did before it was refused is said once: the
    # driver's second try converts the model loaded once.
    printed = conversions[name][1].stdout.splitlines()
    assert len(printed) == len(set(printed)), printed


def expect_refused_in_one_line(conversion, text):
    """The run failed with one line holding `text`, and wrote nothing."""
    out, result = conversion
    assert result.returncode == 1
    assert text in result.stderr
    assert result.stderr.count("\n") == 1, result.stderr
    assert "Traceback" not in result.stderr and "loc(" not in result.stderr
    assert not out.exists()


def test_model_code_loads_when_allowed(conversions, from_python):
    allowed, _ = written(*reversed(conversions["lambda-allowed"]))
    assert allowed[4:8] == b"VYNx"
    assert from_python[0]["lambda-allowed"] == allowed


# --- From Python ----------------------------------------------------------------


@pytest.fixture(scope="module")
def from_python(models):
    """The package's conversions, one after another, all served by this
    process's one TensorFlow process (conversions side by side would start
    one each): name -> the bytes. Each format: .h5 and .keras files (one with model code allowed),
    a SavedModel folder, a .keras file quantised on an array of samples (the
    calibration options and the Python that runs TensorFlow reach the
    driver), and a GraphDef object with its own ends and with others named.
    The private files the array is written to are counted."""
    built, paths, directory = models
    samples = np.load(paths["samples"])
    cases = {
        "conv.h5": (paths["conv.h5"], {}),
        "conv.keras": (pathlib.Path(paths["conv.keras"]), {}),
        "dense.h5": (paths["dense.h5"], {}),
        "two.keras": (paths["two.keras"], {}),
        "saved": (paths["conv-saved"], {}),
        "lambda-allowed": (paths["lambda.keras"], {"allow_model_code": True}),
        "quantised": (pathlib.Path(paths["conv.keras"]),
                      {"quantize": True, "samples": samples, "num_samples": 6,
                       "input_type": "int8"}),
        "frozen": (built["frozen"], {}),
        "frozen-cut": (built["frozen"], {"subgraph_names": [["image"], ["Relu6"]]}),
    }

    private = directory / "private-temporary"
    private.mkdir()
    tempfile.tempdir, before = str(private), tempfile.tempdir
    try:
        return {name: bc.convert(model, name="m", quiet=True, **options)
                for name, (model, options) in cases.items()}, private
    finally:
        tempfile.tempdir = before


@pytest.mark.parametrize("name", ["conv.h5", "saved", "quantised", "frozen"])
def test_python_gives_the_command_lines_bytes(conversions, from_python, name):
    expected, _ = written(*reversed(conversions[name]))
    converted, private = from_python
    assert converted[name] == expected
    # The samples array's file went with its conversion.
    assert list(private.iterdir()) == []



def test_a_graph_definitions_ends_are_those_subgraph_names_names(models, from_python):
    built, _, directory = models
    source = {"kind": "graph_def", "inputs": ["image"], "outputs": ["Relu6"],
              "input_shapes": {}, "default_shape": [1, 224, 224, 3]}
    _, tflite_bytes = tensorflow_paths.handle(
        {"op": "convert", "source": source, "settings": {}}, built["frozen"].SerializeToString())
    cut = directory / "frozen-cut.tflite"
    cut.write_bytes(tflite_bytes)
    converted, _ = from_python
    assert converted["frozen-cut"] == bc.convert(cut, name="m", quiet=True)
    assert converted["frozen-cut"] != converted["frozen"]


# The check of files in a Python process that converted nothing: each case is
# (file, model, whether the model goes as a GraphDef object); the reports'
# (checked, ok, skipped) come back as JSON.
VERIFY_IN_A_NEW_PROCESS = """
import json, sys
import bryndal_convert as bc
found = []
for file, model, as_graph in json.loads(sys.argv[1]):
    if as_graph:
        import tensorflow as tf
        graph = tf.compat.v1.GraphDef()
        graph.ParseFromString(open(model, "rb").read())
        model = graph
    report = bc.verify(open(file, "rb").read(), model, quiet=True)
    found.append([report.checked, report.ok, report.skipped])
print(json.dumps(found))
"""


def with_last_filter_changed(data):
    """The bytes with a quarter of the last float filter's weights changed
    (the randomised convolutions of conv_net saturate their relu6)."""
    model = ModelBytes(data)
    for name in reversed(model.names()):
        try:
            weights = model.values(model.constant_reader(name, 1), "data")
        except (IndexError, KeyError, TypeError):
            continue  # a layer without a constant in its second slot
        if weights.dtype == np.float32 and weights.size > 4:
            weights[: weights.size // 4] = weights[: weights.size // 4] * -2 + 1
            return bytes(model.data)
    raise AssertionError("no float filter in the file")


def test_a_new_process_checks_a_saved_model_or_graph_as_the_command_line_does(
        models, conversions, from_python):
    # The check converts the source itself where this process holds no
    # conversion of it: a right file verifies, a planted one is refused,
    # from a path, a SavedModel folder and a GraphDef object; a file of a
    # graph cut by its conversion is checked against that cut. A quantised
    # file, whose calibration the check cannot make again, is not checked,
    # of a Keras model either, which would be judged against its float self.
    _, paths, directory = models
    files = {}
    for name in ("frozen", "saved", "frozen-int8", "conv.h5", "quantised"):
        files[name], _ = written(*reversed(conversions[name]))
    files["frozen-cut"] = from_python[0]["frozen-cut"]
    files["frozen-planted"] = with_last_filter_changed(files["frozen"])
    files["saved-planted"] = with_last_filter_changed(files["saved"])
    for name, data in files.items():
        (directory / ("checked-" + name + ".vynx")).write_bytes(data)
    cases = [
        ("frozen", paths["frozen"], False, (True, True)),
        ("frozen-planted", paths["frozen"], False, (True, False)),
        ("frozen", paths["frozen"], True, (True, True)),
        ("frozen-planted", paths["frozen"], True, (True, False)),
        ("frozen-cut", paths["frozen"], False, (True, True)),
        ("saved", paths["conv-saved"], False, (True, True)),
        ("saved-planted", paths["conv-saved"], False, (True, False)),
        ("conv.h5", paths["conv.h5"], False, (True, True)),
        ("quantised", paths["conv.keras"], False, (False, False)),
        ("frozen-int8", paths["frozen"], False, (False, False)),
    ]
    run = subprocess.run(
        [sys.executable, "-c", VERIFY_IN_A_NEW_PROCESS,
         json.dumps([[str(directory / ("checked-" + name + ".vynx")), model, as_graph]
                     for name, model, as_graph, _ in cases])],
        capture_output=True, text=True, timeout=600)
    assert run.returncode == 0, run.stderr
    found = json.loads(run.stdout.splitlines()[-1])
    for (name, _, as_graph, expected), (checked, ok, skipped) in zip(cases, found):
        assert (checked, ok) == expected, (name, as_graph, skipped)
    assert found[-1][2].startswith("a quantised file of a SavedModel or TensorFlow graph is "
                                   "checked against the int8 model TensorFlow's converter made")
    assert found[-2][2].startswith("a quantised file of a Keras model is checked against the "
                                   "int8 model TensorFlow's converter made")


# --- What the calibration and the graph files may be ---------------------------------


def calibrate_on(path, shape=(None, 12, 12, 3)):
    dataset = {"samples_hex": hex_of(str(path)), "default_shape": [1, 224, 224, 3],
               "quant_norm": "unsigned", "num_samples": 10, "model_input_type": "float32"}
    return tensorflow_paths.calibration_inputs(dataset, list(shape))


def huge_png(path):
    """A PNG whose header declares 20000 x 20000 pixels: a kilobyte that would
    decode into gigabytes."""
    import struct
    import zlib

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", 20000, 20000, 8, 2, 0, 0, 0)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
                     chunk(b"IDAT", zlib.compress(b"\0" * 1024)) + chunk(b"IEND", b""))


def sample_case(tmp_path, kind):
    """A samples path of each kind that is refused, and the text its line holds."""
    folder = tmp_path / kind
    folder.mkdir()
    good = np.zeros((1, 12, 12, 3), np.float32)
    if kind == "dev-zero":
        os.symlink("/dev/zero", folder / "0.png")
        return folder, str(folder / "0.png") + " is no regular file"
    if kind == "fifo":
        os.mkfifo(folder / "0.npy")
        return folder, str(folder / "0.npy") + " is no regular file"
    if kind == "folder-png":
        tf.io.write_file(str(folder / "0.png"), tf.io.encode_png(np.zeros((4, 4, 3), np.uint8)))
        (folder / "x.png").mkdir()
        return folder, ("calibration image " + str(folder / "x.png") +
                        " is a directory, not a file, so it is not read")
    if kind == "huge-png":
        huge_png(folder / "0.png")
        return folder, "declares 20000 x 20000 pixels"
    if kind == "bad-png":
        (folder / "0.png").write_bytes(b"\x89PNG\r\n\x1a\nnot an image")
        return folder, "calibration image " + str(folder / "0.png") + ": "
    if kind == "pickled":
        import pickle
        (folder / "0.npy").write_bytes(pickle.dumps({"a": 1}))
        return folder, str(folder / "0.npy") + " is no .npy array file"
    if kind == "declares-more":
        path = folder / "0.npy"
        np.save(path, np.zeros((4, 12, 12, 3), np.float32))
        data = path.read_bytes()
        path.write_bytes(data.replace(b"(4, 12, 12, 3)", b"(9999999, 12, 12, 3)", 1)[:4096])
        return path, "declares 17279998272 bytes of data and holds"
    if kind == "mixed":
        np.save(folder / "0.npy", good)
        tf.io.write_file(str(folder / "1.png"), tf.io.encode_png(np.zeros((4, 4, 3), np.uint8)))
        return folder, "holds both .npy files and images"
    value = {"nan": np.nan, "inf": np.inf, "huge": 3e38}[kind]
    values = np.zeros((3, 12, 12, 3), np.float32)
    values[1, 0, 0, 0] = value
    np.save(folder / "0.npy", values)
    return folder, "calibration sample 1 of " + str(folder / "0.npy") + " holds"


@pytest.mark.parametrize("kind", ["dev-zero", "fifo", "folder-png", "huge-png", "bad-png",
                                  "pickled", "declares-more", "mixed", "nan", "inf", "huge"])
def test_calibration_samples_are_read_within_bounds(tmp_path, kind):
    path, text = sample_case(tmp_path, kind)
    with pytest.raises(tensorflow_paths.PathError) as refused:
        calibrate_on(path)
    assert text in str(refused.value)
    assert "\n" not in str(refused.value)


def test_a_graph_handed_to_the_converter_has_no_name(tmp_path, monkeypatch):
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with tensorflow_paths.unnamed_file(b"graph bytes") as path:
        assert list(tmp_path.iterdir()) == []
        with open(path, "rb") as opened:
            assert opened.read() == b"graph bytes"


def test_a_saved_model_whose_name_is_no_utf8_converts(models, tmp_path):
    _, paths, _ = models
    raw = os.fsencode(str(tmp_path)) + b"/saved \xff"
    shutil.copytree(paths["conv-saved"], os.fsdecode(raw))
    source = {"path_hex": raw.hex(), "allow_model_code": False}
    assert tensorflow_paths.keras_inputs(source) == tensorflow_paths.keras_inputs(
        {"path_hex": hex_of(paths["conv-saved"]), "allow_model_code": False})
    tensorflow_paths.close_name_handles()


@pytest.mark.parametrize("config, text", [
    ({"module": "os", "class_name": "system", "config": {"command": "true"}},
     "Could not locate class 'system', which the model's configuration names"),
    ({"module": "keras.layers", "class_name": "Dense", "config": {"units": "x"}},
     "configuration cannot be loaded: Expected `units` to be an integer"),
])
def test_a_hostile_keras_configuration_is_refused_with_its_reason(tmp_path, config, text):
    import json
    import zipfile

    path = tmp_path / "hostile.keras"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("config.json", json.dumps(dict(config, registered_name=None)))
        archive.writestr("metadata.json", json.dumps({"keras_version": "3.0.0"}))
    with pytest.raises(tensorflow_paths.PathError) as refused:
        tensorflow_paths.load_keras_model({"path_hex": hex_of(str(path))})
    assert text in str(refused.value)
    assert "\n" not in str(refused.value)


def test_the_docs_say_a_saved_model_is_code():
    with open(os.path.join(ROOT, "docs", "outside-converters.md")) as page:
        text = " ".join(page.read().split())
    assert "**A SavedModel is code.**" in text
    assert "convert one only as you would run it" in text
