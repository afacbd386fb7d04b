"""Keras models a user meets: Sequential models, recurrent layers left in
their loop form, Keras's own input and output names, open extents, and the
lines a Keras user can act on.

A converted file must equal, byte for byte, the conversion of the TensorFlow
Lite bytes that the TensorFlow side makes of the same model, and those
bytes, run by TensorFlow Lite's interpreter, must compute what Keras
computes: within 1e-4 of the output's range in float, within a few int8
steps in int8. The files are the package's conversions, run one after
another in this process, which keeps one TensorFlow process for them all;
the command line, which starts TensorFlow for each, runs side by side in one
fixture where it is the subject (its refusals, the stages it prints) and for
the models whose bytes the package's must equal.
"""

import contextlib
import io
import os
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python", "bryndal_convert"))

import tensorflow_paths  # noqa: E402  (the layer the converter runs, imported alone)

tf = pytest.importorskip("tensorflow")
keras = pytest.importorskip("keras")

import bryndal_convert as bc  # noqa: E402
from test_tensorflow_paths import (  # noqa: E402
    convert_cli, expect_refused_in_one_line, hex_of, keras_source, randomise, run_side_by_side,
    written,
)

SEQUENCE = (6, 4)


def sequential_with_input():
    return keras.Sequential([keras.Input((5,)), keras.layers.Dense(7, activation="relu"),
                             keras.layers.Dense(3, name="scores")])


def sequential_built():
    model = keras.Sequential([keras.layers.Conv2D(4, 3), keras.layers.Flatten(),
                              keras.layers.Dense(2)])
    model.build((None, 6, 6, 2))
    return model


def recurrent(kind):
    """A recurrent layer in its loop form (unroll=False), over a sequence of
    known length: stacked with return_sequences, or wrapped in
    Bidirectional."""
    inputs = keras.Input(SEQUENCE, name="seq")
    if kind == "lstm":
        x = keras.layers.LSTM(5, return_sequences=True)(inputs)
        x = keras.layers.LSTM(3)(x)
    elif kind == "gru":
        x = keras.layers.GRU(4, return_sequences=True)(inputs)
        x = keras.layers.Flatten()(x)
    elif kind == "simple":
        x = keras.layers.SimpleRNN(4, go_backwards=True)(inputs)
    else:
        x = keras.layers.Bidirectional(keras.layers.LSTM(3, return_sequences=True))(inputs)
        x = keras.layers.Flatten()(x)
    return keras.Model(inputs, keras.layers.Dense(2, name="predictions")(x))


def named_outputs():
    alpha = keras.Input((4,), name="alpha")
    x = keras.layers.Dense(6, activation="relu")(alpha)
    return keras.Model(alpha, [keras.layers.Dense(2, name="score")(x),
                               keras.layers.Dense(1, name="gate")(x)])


def open_image():
    inputs = keras.Input((None, None, 3), name="image")
    x = keras.layers.Conv2D(4, 3, activation="relu")(inputs)
    return keras.Model(inputs, keras.layers.GlobalAveragePooling2D()(x))


def open_sequence():
    inputs = keras.Input((None, 4), name="seq")
    return keras.Model(inputs, keras.layers.GRU(3)(inputs))


@keras.saving.register_keras_serializable(package="Tests")
class Doubling(keras.layers.Layer):
    def call(self, x):
        return x * 2.0


def custom_layer():
    inputs = keras.Input((3,))
    return keras.Model(inputs, Doubling(name="twice")(inputs))


# Registered in this process, which calls the package: the TensorFlow
# process that loads the model is another and has no such function.
@keras.saving.register_keras_serializable(package="Tests")
def mish(x):
    return x * keras.ops.tanh(keras.ops.softplus(x))


def custom_function():
    inputs = keras.Input((4,))
    x = keras.layers.Dense(5, name="first")(inputs)
    return keras.Model(inputs, keras.layers.Dense(3, activation=mish, name="mishing")(x))


RECURRENT = ["lstm", "gru", "simple", "bidirectional"]


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    directory = tmp_path_factory.mktemp("keras-models")
    built = {
        "sequential": randomise(sequential_with_input(), 1),
        "sequential-built": randomise(sequential_built(), 2),
        "outputs": randomise(named_outputs(), 3),
        "open-image": randomise(open_image(), 4),
        "open-sequence": open_sequence(),
        "custom": custom_layer(),
        "custom-function": randomise(custom_function(), 6),
        "unbuilt": keras.Sequential([keras.layers.Dense(2)]),
    }
    for i, kind in enumerate(RECURRENT):
        built[kind] = randomise(recurrent(kind), 10 + i)
        # Weights in [0.5, 1.5] saturate the gates; smaller ones keep every
        # step's state alive.
        built[kind].set_weights([w * 0.3 for w in built[kind].get_weights()])
    paths = {}
    for name, model in built.items():
        paths[name] = str(directory / (name + ".keras"))
        model.save(paths[name])
    paths["sequential.h5"] = str(directory / "sequential.h5")
    built["sequential"].save(paths["sequential.h5"])
    # Names that are no UTF-8, as os.fsdecode gives the file system's bytes.
    for name in ("sequential", "sequential.h5"):
        ending = os.fsencode(os.path.splitext(paths[name])[1])
        raw = os.fsencode(str(directory)) + b"/sequ\xffential" + ending
        with open(paths[name], "rb") as model, open(raw, "wb") as copy:
            copy.write(model.read())
        paths[name + "-raw"] = os.fsdecode(raw)
    paths["damaged"] = str(directory / "damaged.keras")
    with open(paths["sequential"], "rb") as whole:
        cut = whole.read()
    with open(paths["damaged"], "wb") as damaged:
        damaged.write(cut[: len(cut) // 2])
    rng = np.random.default_rng(5)
    paths["sequence-samples"] = str(directory / "sequences.npy")
    np.save(paths["sequence-samples"], rng.uniform(-1, 1, (8, *SEQUENCE)).astype(np.float32))
    paths["image-samples"] = str(directory / "images.npy")
    np.save(paths["image-samples"], rng.uniform(0, 1, (4, 10, 10, 3)).astype(np.float32))
    return built, paths, directory


def quantised_options(paths):
    return ("--quantize", "--samples", paths["sequence-samples"], "--num-samples", "8",
            "--quant-norm", "none")


@pytest.fixture(scope="module")
def conversions(models):
    """The command-line conversions, side by side: name -> (output file,
    finished process). Its refusals, the stages it prints, and the models
    whose bytes the package's must equal."""
    _, paths, directory = models
    runs = {name: (paths[name],) for name in
            ["sequential", "sequential-raw", "lstm", "unbuilt", "open-sequence", "custom",
             "custom-function", "damaged"]}
    runs["lstm-int8"] = (paths["lstm"], *quantised_options(paths))
    return run_side_by_side(runs, directory)


@pytest.fixture(scope="module")
def packaged(models):
    """The package's conversions, one after another, all served by this
    process's one TensorFlow process: name -> (the bytes, the lines the
    command line prints for them: the conversion's and the file's
    summary)."""
    _, paths, _ = models
    quantised = {"quantize": True, "samples": paths["sequence-samples"], "num_samples": 8,
                 "quant_norm": "none"}
    cases = {name: (paths[name], {}) for name in
             ["sequential", "sequential.h5", "sequential-raw", "sequential.h5-raw",
              "sequential-built", "outputs", *RECURRENT]}
    for kind in RECURRENT:
        cases[kind + "-int8"] = (paths[kind], quantised)
    cases["open-image"] = (paths["open-image"], {"default_shape": [1, 10, 10, 3],
                                                 "quantize": True,
                                                 "samples": paths["image-samples"]})
    cases["open-sequence-given"] = (paths["open-sequence"], {"default_shape": [1, 9, 4]})
    # Built at the shape given, twice: Keras's initial weights are seeded.
    for run in ("unbuilt-given", "unbuilt-given-again"):
        cases[run] = (paths["unbuilt"], {"default_shape": [1, 3]})
    made = {}
    for name, (model, options) in cases.items():
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            converted = bc.convert(model, name="m", **options)
        made[name] = (converted, printed.getvalue() + str(bc.describe(converted)) + "\n")
    return made


def interpret_all(tflite_bytes, inputs):
    interpreter = tf.lite.Interpreter(model_content=tflite_bytes)
    interpreter.allocate_tensors()
    for detail, value in zip(interpreter.get_input_details(), inputs):
        scale, zero_point = detail["quantization"]
        if detail["dtype"] != np.float32 and scale:
            value = np.round(value / scale + zero_point).astype(detail["dtype"])
        interpreter.set_tensor(detail["index"], value)
    interpreter.invoke()
    return {d["name"]: interpreter.get_tensor(d["index"]) for d in interpreter.get_output_details()}


def expect_file_of(tflite_bytes, made, directory, name):
    """The file the package made is the conversion of these bytes."""
    tflite_path = directory / (name + ".tflite")
    tflite_path.write_bytes(tflite_bytes)
    converted, printed = made
    through_tflite, _ = convert_cli(tflite_path, directory / (name + "-tflite.vynx"))
    assert converted == through_tflite
    return printed


def expect_computes_keras(model, tflite_bytes, samples, steps=None):
    """Each sample's output within 1e-4 of the outputs' range (float), or
    within `steps` int8 steps of it."""
    expected = model.predict(samples, verbose=0)
    got = np.concatenate([next(iter(interpret_all(tflite_bytes, [s[None]]).values()))
                          for s in samples])
    span = float(np.ptp(expected)) or 1.0
    tolerance = 1e-4 * span if steps is None else steps * span / 255.0
    np.testing.assert_allclose(got, expected, atol=tolerance, rtol=0)


@pytest.mark.parametrize("name, shape", [("sequential", (1, 5)), ("sequential.h5", (1, 5)),
                                         ("sequential-built", (1, 6, 6, 2))])
def test_sequential_models_convert(models, packaged, name, shape):
    built, paths, directory = models
    model = built[name.replace(".h5", "")]
    tflite_bytes = tensorflow_paths.convert(keras_source(paths[name]), {})
    samples = np.random.default_rng(1).uniform(0, 1, (4, *shape[1:])).astype(np.float32)
    expect_computes_keras(model, tflite_bytes, samples)
    expect_file_of(tflite_bytes, packaged[name], directory, name)


def test_keras_files_of_names_that_are_no_utf8_convert_through_both_doors(conversions,
                                                                         packaged):
    # Keras tells .keras from .h5 by the ending, which such a name keeps.
    made, printed = written(*reversed(conversions["sequential-raw"]))
    assert made == written(*reversed(conversions["sequential"]))[0]
    assert "Loading the Keras model " in printed and "sequ\\377ential.keras" in printed
    for name in ("sequential", "sequential.h5"):
        assert packaged[name + "-raw"][0] == packaged[name][0]


@pytest.mark.parametrize("kind", RECURRENT)
def test_recurrent_layers_convert_without_unroll_in_float(models, packaged, kind):
    built, paths, directory = models
    tflite_bytes = tensorflow_paths.convert(keras_source(paths[kind]), {})
    expect_computes_keras(built[kind], tflite_bytes, np.load(paths["sequence-samples"]))
    expect_file_of(tflite_bytes, packaged[kind], directory, kind)


@pytest.mark.parametrize("kind", RECURRENT)
def test_recurrent_layers_convert_without_unroll_in_int8(models, packaged, kind):
    built, paths, directory = models
    settings = {
        "optimizations": ["Optimize.DEFAULT", "OpsSet.SELECT_TF_OPS"],
        "representative_dataset": {
            "samples_hex": hex_of(paths["sequence-samples"]), "default_shape": [1, *SEQUENCE],
            "quant_norm": "none", "num_samples": 8, "model_input_type": "float32"},
    }
    tflite_bytes = tensorflow_paths.convert(keras_source(paths[kind]), settings)
    # int8 steps of the output's range: the few an int8 network drifts.
    expect_computes_keras(built[kind], tflite_bytes, np.load(paths["sequence-samples"]),
                          steps=6)
    expect_file_of(tflite_bytes, packaged[kind + "-int8"], directory, kind + "-int8")


def test_inputs_and_outputs_take_the_keras_models_names(models, packaged):
    built, paths, directory = models
    tflite_bytes = tensorflow_paths.convert(keras_source(paths["outputs"]), {})
    sample = np.random.default_rng(2).uniform(0, 1, (1, 4)).astype(np.float32)
    got = interpret_all(tflite_bytes, [sample])
    score, gate = built["outputs"].predict(sample, verbose=0)
    np.testing.assert_allclose(got["score"], score, rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got["gate"], gate, rtol=1e-5, atol=1e-6)
    printed = expect_file_of(tflite_bytes, packaged["outputs"], directory, "outputs")
    assert "input  'alpha'" in printed
    assert "output 'score'" in printed and "output 'gate'" in printed
    assert "serving_default" not in printed and "StatefulPartitionedCall" not in printed
    sequential = packaged["sequential"][1]
    assert "output 'scores'" in sequential
    # A SavedModel that Keras exported: its signature's names.
    exported = str(directory / "outputs saved model")
    built["outputs"].export(exported, verbose=False)
    saved = tensorflow_paths.convert({"kind": "saved_model", "path_hex": hex_of(exported)}, {})
    assert sorted(interpret_all(saved, [sample])) == ["output_0", "output_1"]
    interpreter = tf.lite.Interpreter(model_content=saved)
    assert [d["name"] for d in interpreter.get_input_details()] == ["alpha"]


def test_a_sequential_model_never_built_is_built_at_the_shape_given_the_same_every_run(packaged):
    built, _ = packaged["unbuilt-given"]
    assert list(bc.describe(built).inputs[0].shape) == [1, 3]
    assert list(bc.describe(built).outputs[0].shape) == [1, 2]
    assert packaged["unbuilt-given-again"][0] == built


def test_open_extents_take_the_default_shape_said_and_calibrated_at(packaged):
    _, printed = packaged["open-image"]
    assert ("input 'image': open extents of [None, None, None, 3] filled from "
            "default_shape: [1, 10, 10, 3]") in printed
    assert "input  'image': [1, 10, 10, 3]" in printed
    _, printed = packaged["open-sequence-given"]
    assert "input  'seq': [1, 9, 4]" in printed


@pytest.mark.parametrize(
    "name, text",
    [
        ("unbuilt", "was never built, so it has no input shape; build it before saving it"),
        ("open-sequence", "layer 'gru' (GRU) runs over a sequence of open length"),
        ("custom", "layer 'twice' is of the custom class 'Tests>Doubling'"),
        ("custom-function", "layer 'mishing' calls the custom function 'Tests>mish', whose code "
         "is not in the file and so cannot be loaded here; build the model from Keras's own "
         "functions, or export it as a SavedModel (model.export(PATH)) and convert that "
         "directory"),
        ("damaged", "the .keras file is damaged"),
    ],
)
def test_keras_refusals_are_one_line_a_user_can_act_on(conversions, name, text):
    expect_refused_in_one_line(conversions[name], text)
    if name in ("unbuilt", "open-sequence"):
        assert "--default-shape" in conversions[name][1].stderr


STARTING = "Starting TensorFlow (a few seconds the first time) ..."


def test_a_custom_function_is_said_on_both_doors_and_its_saved_model_converts(
        models, conversions):
    # The caller has the function registered; the line is the command line's.
    built, paths, directory = models
    assert keras.saving.get_registered_object("Tests>mish") is mish
    with pytest.raises(bc.ConversionError) as refused:
        bc.convert(paths["custom-function"], quiet=True)
    line = str(refused.value)
    assert "layer 'mishing' calls the custom function 'Tests>mish'" in line, line
    assert line == conversions["custom-function"][1].stderr[len("bryndal-convert: "):-1]
    exported = str(directory / "custom function saved model")
    built["custom-function"].export(exported, verbose=False)
    tflite_bytes = tensorflow_paths.convert(
        {"kind": "saved_model", "path_hex": hex_of(exported)}, {})
    samples = np.random.default_rng(6).uniform(-2, 2, (4, 4)).astype(np.float32)
    expect_computes_keras(built["custom-function"], tflite_bytes, samples)
    tflite_path = directory / "custom-function.tflite"
    tflite_path.write_bytes(tflite_bytes)
    through_tflite, _ = convert_cli(tflite_path, directory / "custom-function-tflite.vynx")
    assert bc.convert(exported, name="m", quiet=True) == through_tflite


def test_stages_print_as_they_run(conversions):
    _, printed = written(*reversed(conversions["lstm-int8"]))
    lines = printed.splitlines()
    # TensorFlow's start is said at once, before its seconds of silence, and
    # once, though calibration and conversion both ask the process.
    assert lines[0] == STARTING and lines.count(STARTING) == 1
    stages = [next(i for i, line in enumerate(lines) if line.startswith(start))
              for start in ("Loading the Keras model", "Calibrating 8 samples",
                            "TensorFlow converting", "Imported model has")]
    assert stages[0] < stages[2] < stages[3] and stages[1] < stages[3]


def test_the_package_says_tensorflow_starts_only_when_it_starts(packaged):
    # One TensorFlow process serves every conversion of the package: the
    # first says it starts it (unless another file's test in this worker
    # started it before), the rest find it running.
    said = [name for name, (_, printed) in packaged.items() if STARTING in printed]
    assert said in ([], [next(iter(packaged))])


def test_converter_failures_name_the_layer_not_the_mlir_location():
    # Named here: Keras's own names count up with every layer the process
    # made before, which depends on the tests run first.
    inputs = keras.Input(SEQUENCE, name="seq")
    model = keras.Model(inputs, keras.layers.Flatten()(
        keras.layers.GRU(4, return_sequences=True, name="gru")(inputs)))
    failure = RuntimeError(
        '<unknown>:0: error: loc(callsite(fused["TensorListReserve:", '
        '"functional/gru/TensorArrayV2_1@__inference_function_1290"] at fused[...])): '
        "'tf.TensorListReserve' op is neither a custom op nor a flex op\n<unknown>:0: note: ...")
    line = tensorflow_paths.converter_failure(failure, model)
    assert line.startswith("TensorFlow's converter cannot convert layer 'gru' (GRU): "
                           "'tf.TensorListReserve' op is neither a custom op nor a flex op;")
    assert "unroll=True" in line
    assert "loc(" not in line and "\n" not in line


def test_a_saved_models_recurrent_layer_gets_the_help_a_keras_file_would():
    # TensorFlow's words for an LSTM that Keras exported (model.export), whose
    # loop form has no TensorFlow Lite operators; the SavedModel holds no
    # Keras layers to run unrolled, and the same model as .keras converts.
    failure = RuntimeError(
        '<unknown>:0: error: loc(callsite(fused["TensorListReserve:", '
        '"functional/lstm/TensorArrayV2_1@__inference___call___519"] at callsite(fused['
        '"StatefulPartitionedCall:", "StatefulPartitionedCall@__inference_signature_wrapper___'
        'call___542"] at fused["StatefulPartitionedCall:", "StatefulPartitionedCall_1"]))): '
        "'tf.TensorListReserve' op requires element_shape to be static during TF Lite "
        "transformation pass\n<unknown>:0: note: ...")
    line = tensorflow_paths.converter_failure(failure, None)
    assert line.startswith("TensorFlow's converter cannot convert the SavedModel's layer 'lstm': "
                           "'tf.TensorListReserve' op requires element_shape to be static"), line
    assert "convert the Keras model saved as .keras (model.save(PATH))" in line
    assert "unroll=True" in line
    assert "loc(" not in line and "\n" not in line


def test_integer_inputs_calibrate_in_their_own_type(tmp_path):
    path = tmp_path / "indices.npy"
    np.save(path, np.arange(12, dtype=np.int32).reshape(3, 4))
    dataset = {"samples_hex": hex_of(str(path)), "default_shape": [1, 224, 224, 3],
               "quant_norm": "none", "num_samples": 10, "model_input_type": "float32"}
    samples = tensorflow_paths.calibration_inputs(dataset, [None, 4], ("tokens", "int32"))
    assert [s.dtype for s in samples] == [np.int32] * 3
    np.save(path, np.zeros((3, 4), np.float32))
    with pytest.raises(tensorflow_paths.PathError, match="not integers, and the model input "
                       "'tokens' takes int32 values; the samples must hold the input's type"):
        tensorflow_paths.calibration_inputs(dataset, [None, 4], ("tokens", "int32"))


def integer_input_models(directory):
    """A model of an int32 input (an Embedding's indices) as a SavedModel and
    a frozen graph, a SavedModel of a bool input, and samples of each kind:
    name -> path."""
    tokens = keras.Input((4,), dtype="int32", name="tokens")
    embedded = keras.layers.Flatten()(keras.layers.Embedding(10, 3)(tokens))
    model = keras.Model(tokens, keras.layers.Dense(2)(embedded))
    paths = {"saved": directory / "tokens", "frozen": directory / "tokens.pb",
             "bool": directory / "flags", "floats": directory / "floats.npy",
             "integers": directory / "integers.npy"}
    model.export(paths["saved"], verbose=False)
    paths["frozen"].write_bytes(frozen_graph_of(model).SerializeToString())

    class Flags(tf.Module):
        @tf.function(input_signature=[tf.TensorSpec([1, 4], tf.bool, name="flags")])
        def __call__(self, flags):
            return {"y": tf.cast(flags, tf.float32) * 2.0}

    flags = Flags()
    tf.saved_model.save(flags, str(paths["bool"]), signatures=flags.__call__)
    np.save(paths["floats"], np.random.default_rng(7).uniform(0, 9, (4, 4)).astype(np.float32))
    np.save(paths["integers"], np.random.default_rng(7).integers(0, 10, (4, 4), np.int32))
    return {name: str(path) for name, path in paths.items()}


def test_samples_of_another_type_than_a_saved_models_input_are_said_on_both_doors(tmp_path):
    # TensorFlow's own failure names neither the input nor what to give:
    # "Cannot set tensor: Got value of type FLOAT32 but expected type INT32".
    from test_tensorflow_paths import run_cli

    paths = integer_input_models(tmp_path)
    keras.backend.clear_session()
    not_integers = ("calibration samples %s are not integers, and the model input '%s' takes "
                    "int32 values; the samples must hold the input's type")
    cases = [
        ("saved", "floats", not_integers % (paths["floats"], "tokens")),
        # The placeholder frozen_graph_of makes of the Keras input.
        ("frozen", "floats", not_integers % (paths["floats"], "x_0")),
        ("bool", "floats", "the model input 'flags' takes bool values, which calibration "
         "samples cannot stand for; quantise a model whose inputs take numbers"),
        # Integers calibrate: the conversion goes on to the Embedding's
        # lookup, which the model file cannot compute.
        ("saved", "integers", "it looks values up at indices"),
        ("frozen", "integers", "it looks values up at indices"),
    ]
    for form, samples, line in cases:
        model = paths[form]
        out = tmp_path / "m.vynx"
        host = run_cli(model, "-o", out, "--quantize", "--samples", paths[samples])
        assert host.returncode == 1 and host.stderr.count("\n") == 1, host.stderr
        assert host.stderr.startswith("bryndal-convert: %s: " % model), host.stderr
        assert line in host.stderr and "Cannot set tensor" not in host.stderr, host.stderr
        with pytest.raises(bc.ConversionError) as refused:
            bc.convert(model, quiet=True, quantize=True, samples=paths[samples])
        assert str(refused.value) == host.stderr[len("bryndal-convert: "):-1]
        assert not out.exists()


# --- From Python ----------------------------------------------------------------


def tensorflow_children():
    """The processes this one started that run TensorFlow's side in this
    Python: not those of the stand-in interpreters that other files' tests
    of this process may have left running."""
    python = os.fsencode(sys.executable)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as stat:
                parent = int(stat.read().rsplit(")", 1)[1].split()[1])
            with open("/proc/%s/cmdline" % entry, "rb") as command:
                arguments = command.read().split(b"\0")
        except (OSError, IndexError, ValueError):
            continue
        if parent == os.getpid() and arguments[:2] == [python, b"-c"]:
            found.append(int(entry))
    return found


def test_one_tensorflow_process_serves_every_conversion_from_python(models, conversions):
    _, paths, _ = models
    cases = [("sequential", {}), ("lstm", {}),
             ("lstm", {"quantize": True, "samples": paths["sequence-samples"], "num_samples": 8,
                       "quant_norm": "none"})]
    # Processes that tests of other files run earlier in this worker left
    # (a check's runtime, say) are there before and are not counted.
    before = set(tensorflow_children())
    seen = []
    for name, options in cases:
        converted = bc.convert(paths[name], name="m", quiet=True, **options)
        seen.append(set(tensorflow_children()))
        key = name + ("-int8" if options else "")
        assert converted == written(*reversed(conversions[key]))[0]
    started = [processes - before for processes in seen]
    assert len(started[0]) <= 1
    assert started == [started[0]] * 3
    assert set.intersection(*seen), "no TensorFlow process lived through the three conversions"


@keras.saving.register_keras_serializable(package="Mine")
class ScriptDoubling(keras.layers.Layer):
    def call(self, x):
        return x * 2.0


# As a class of the user's own script is saved: with no module.
ScriptDoubling.__module__ = "__main__"


def test_refusals_name_the_keras_layer_and_what_can_help(tmp_path):
    # An operator TensorFlow makes of a layer is refused as the layer's, by
    # its Keras name and class; only another layer can help.
    inputs = keras.Input((8,))
    x = keras.layers.Dense(8)(inputs)
    x = keras.layers.ReLU(threshold=0.5, name="gate")(x)
    keras.Model(inputs, keras.layers.Dense(4)(x)).save(tmp_path / "threshold.keras")
    # A class registered in the user's own script, which this process lacks.
    inputs = keras.Input((4,))
    keras.Model(inputs, ScriptDoubling(name="twice")(inputs)).save(tmp_path / "script.keras")
    keras.saving.get_custom_objects().pop("Mine>ScriptDoubling")
    # A frozen graph keeps a recurrent layer as a loop.
    inputs = keras.Input((5, 3), batch_size=1)
    recurrent_model = keras.Model(inputs, keras.layers.GRU(4, name="gru")(inputs))
    from tensorflow.python.framework.convert_to_constants import (
        convert_variables_to_constants_v2)
    function = tf.function(recurrent_model).get_concrete_function(
        tf.TensorSpec((1, 5, 3), tf.float32))
    frozen = convert_variables_to_constants_v2(function).graph.as_graph_def()
    (tmp_path / "gru.pb").write_bytes(frozen.SerializeToString())
    cases = [
        ("threshold.keras", "layer 'gate' (ReLU) becomes TensorFlow Lite's GREATER (", "SELECT_V2",
         "; build the model with layers that convert in its place (bryndal_convert."
         "list_operators() lists what converts)"),
        ("script.keras", "layer 'twice' is of the custom class 'Mine>ScriptDoubling', whose code "
         "is not in the file", "", ""),
        ("gru.pb", "the recurrent layer '", "gru' is a loop in this frozen graph",
         "convert the Keras model itself (.keras or .h5), whose recurrent layers convert "
         "unrolled"),
    ]
    for name, start, middle, end in cases:
        with pytest.raises(bc.ConversionError) as refused:
            bc.convert(str(tmp_path / name), quiet=True)
        line = str(refused.value)
        assert start in line and middle in line and end in line, line
        assert "\n" not in line and len(line) <= 1000 and "subgraph" not in line, line


def said_on_both_doors_under(limited, model, line, tmp_path):
    # The command line and the package, each in a process of its own under
    # the limit `limited` sets, refuse the model in `line` and write nothing.
    import subprocess

    from test_tensorflow_paths import CLI

    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    host = subprocess.run([CLI, model, "-o", str(tmp_path / "m.vynx")], capture_output=True,
                          text=True, env=environment, preexec_fn=limited, timeout=300)
    assert (host.returncode, host.stderr) == (1, "bryndal-convert: %s: %s\n" % (model, line))
    package = subprocess.run(
        [sys.executable, "-c", "import sys, bryndal_convert as bc\n"
         "try:\n    bc.convert(sys.argv[1], quiet=True)\n"
         "except bc.ConversionError as error:\n    print(type(error).__name__, error)\n",
         model], capture_output=True, text=True, preexec_fn=limited, timeout=300)
    assert package.stdout.strip().endswith("%s: %s" % (model, line)), package.stdout + package.stderr
    assert not (tmp_path / "m.vynx").exists()


def test_a_file_size_limit_is_said_on_both_doors(models, tmp_path):
    # TensorFlow's converter writes the model into a temporary folder on the
    # way; a file-size limit below the model's files stops that write, which
    # the converter itself words as a later, unrelated failure.
    import resource

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (8192, 8192))

    model = models[1]["sequential"]
    line = ("TensorFlow's converter cannot write the model into its temporary folder: a file of "
            "%d bytes is beyond the file-size limit of 8192 bytes (ulimit -f): File too large"
            % os.path.getsize(model))
    said_on_both_doors_under(limited, model, line, tmp_path)


def test_a_file_size_limit_above_the_model_but_below_its_save_is_said(tmp_path):
    # The model's own file is within the limit; the SavedModel TensorFlow's
    # converter saves it as on the way is not. That save's failure is
    # swallowed by the converter, which then fails as "'NoneType' object is
    # not callable": the limit is said on both doors.
    import resource

    model = str(tmp_path / "k.keras")
    keras.Sequential([keras.Input((8,)), keras.layers.Dense(16, activation="relu"),
                      keras.layers.Dense(4)]).save(model)
    limit = (os.path.getsize(model) + 1023) // 1024 * 1024

    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    line = ("TensorFlow's converter cannot write the model into its temporary folder: a file "
            "there reached the file-size limit of %d bytes (ulimit -f): File too large" % limit)
    said_on_both_doors_under(limited, model, line, tmp_path)


# --- What a SavedModel or frozen graph is refused for ---------------------------


def refused_layers():
    """Models of layers that do not convert, each layer named, with how each
    form of them is converted: name -> (model, {form: options})."""
    image = keras.Input((6, 6, 3))
    flip = keras.Model(image, keras.layers.Conv2D(2, 1)(
        keras.layers.RandomFlip(name="flip")(image)))
    tokens = keras.Input((4,), dtype="int32")
    categories = keras.Model(tokens, keras.layers.Dense(2)(keras.layers.CategoryEncoding(
        num_tokens=6, output_mode="multi_hot", name="cats")(tokens)))
    image = keras.Input((4, 4, 3))
    bicubic = keras.Model(image, keras.layers.Resizing(8, 8, interpolation="bicubic",
                                                       name="resize")(image))
    values = keras.Input((6,))
    unit = keras.Model(values, keras.layers.UnitNormalization(name="unit")(
        keras.layers.Dense(4, name="dense")(values)))
    cosine = keras.Model(values, keras.layers.Dot(axes=1, normalize=True, name="cosine")(
        [keras.layers.Dense(4)(values), keras.layers.Dense(4)(values)]))
    a, b = keras.Input((6,), name="a"), keras.Input((6,), name="b")
    two = keras.Model([a, b], keras.layers.Add()([keras.layers.Dense(3)(a),
                                                 keras.layers.Dense(3)(b)]))
    quantised = {"quantize": True, "samples": np.zeros((4, 6), np.float32)}
    return {"flip": (flip, {"saved": {}}), "cats": (categories, {"saved": {}, "keras": {}}),
            "bicubic": (bicubic, {"frozen": {}}), "unit": (unit, {"saved": {}, "keras": {}}),
            "cosine": (cosine, {"frozen": {}, "keras": {}}),
            "two": (two, {"saved": quantised, "frozen": quantised})}


def frozen_graph_of(model):
    from tensorflow.python.framework.convert_to_constants import (
        convert_variables_to_constants_v2)

    specs = [tf.TensorSpec((1, *i.shape[1:]), i.dtype) for i in model.inputs]
    function = tf.function(lambda *x: model(list(x) if len(x) > 1 else x[0]))
    return convert_variables_to_constants_v2(
        function.get_concrete_function(*specs)).graph.as_graph_def()


@pytest.fixture(scope="module")
def graph_refusals(tmp_path_factory):
    """Each form's refusal: (name, form) -> (the model's path, the line)."""
    directory = tmp_path_factory.mktemp("graph-refusals")
    lines = {}
    for name, (model, forms) in refused_layers().items():
        for form, options in forms.items():
            path = directory / (name + {"saved": "", "keras": ".keras", "frozen": ".pb"}[form])
            if form == "saved":
                model.export(path, verbose=False)
            elif form == "keras":
                model.save(path)
            else:
                path.write_bytes(frozen_graph_of(model).SerializeToString())
            with pytest.raises(bc.ConversionError) as refused:
                bc.convert(path, quiet=True, **options)
            lines[name, form] = (str(path), str(refused.value))
    keras.backend.clear_session()
    return lines


MULTI_INPUT = "Currently unable to quantize multi-input models. Please contact Tarsel support."


@pytest.mark.parametrize("name, form, parts", [
    ("flip", "saved", ["TensorFlow's converter cannot convert the SavedModel's layer 'flip' (a "
                       "random augmentation layer: RandomFlip,",
                       "'tf.StatelessRandomGetKeyCounter' op is neither a custom op nor a flex op",
                       "changes nothing at inference: convert the Keras model saved as .keras"]),
    ("cats", "saved", ["the SavedModel's layer 'cats' (a CategoryEncoding layer): "
                       "'tf.DenseBincount'",
                       "encode them before the model and build it without the CategoryEncoding"]),
    ("cats", "keras", ["layer 'cats' (CategoryEncoding): 'tf.DenseBincount'",
                       "build it without the CategoryEncoding layer"]),
    ("bicubic", "frozen", ["the frozen graph's layer 'resize' (a bicubic resizing: Resizing or "
                           "UpSampling2D with interpolation='bicubic'): 'tf.ResizeBicubic'",
                           "build the layer with interpolation='bilinear' or 'nearest'"]),
    ("unit", "saved", ["the SavedModel's output 'output_0' (a UnitNormalization layer after "
                       "layer 'dense') normalises its values to unit length", "L2_NORMALIZATION",
                       "build the model without the normalisation"]),
    ("unit", "keras", ["layer 'unit' (UnitNormalization) normalises its values"]),
    ("cosine", "frozen", ["the frozen graph's layer 'cosine' normalises its values"]),
    ("cosine", "keras", ["layer 'cosine' (Dot, normalize=True) normalises its values",
                         "(for Dot, normalize=False)"]),
    ("two", "saved", [MULTI_INPUT]),
    ("two", "frozen", [MULTI_INPUT]),
])
def test_graph_refusals_name_the_keras_layer_and_what_helps(graph_refusals, name, form, parts):
    path, line = graph_refusals[name, form]
    assert line.startswith(path + ": "), line
    for part in parts:
        assert part in line, line
    assert "\n" not in line and "loc(" not in line and len(line) <= 1000, line
