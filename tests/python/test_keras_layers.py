"""Keras layers that TensorFlow writes as more than one TensorFlow Lite
operator: a Dense layer on a 4-D value (Tensordot's shape gathers), a
dilated Conv1D (space-to-batch around an expanded convolution), a gate of
two dilated Conv1D layers that read one input (one space-to-batch, reshaped
for both), a model
with a 2-D input beside an image, an Embedding lookup, the selu activation
(a comparison and a selection; from a frozen graph, the selection's first
form), an ELU layer of alpha 0.5 (the same around TensorFlow Lite's ELU), a
causal MultiHeadAttention (a selection by a mask
made from shapes, which folds), a quantised Maximum of two layers, and a
Masking layer, which is refused.

Each written file is computed by the evaluator of model files and compared with Keras within
1e-4 of the output's range. The TensorFlow Lite bytes are made in this
process and converted from memory; only the two-input model goes through
the Keras path, whose input rule it tests, served by the package's one
TensorFlow process.
"""

import numpy as np
import pytest

tf = pytest.importorskip("tensorflow")
keras = pytest.importorskip("keras")

import bryndal_convert as bc  # noqa: E402


def dense_on_4d():
    inputs = keras.Input((6, 6, 3))
    x = keras.layers.Conv2D(8, 3, padding="same")(inputs)
    return keras.Model(inputs, keras.layers.Dense(5, activation="relu")(x))


def dilated_conv1d():
    inputs = keras.Input((20, 5))
    x = keras.layers.Conv1D(8, 3, dilation_rate=2, padding="same", activation="relu")(inputs)
    return keras.Model(inputs, keras.layers.Conv1D(4, 3, dilation_rate=2, padding="causal")(x))


def gated_conv1d():
    inputs = keras.Input((48, 4), batch_size=1)
    a = keras.layers.Conv1D(8, 3, dilation_rate=4, padding="causal", activation="tanh")(inputs)
    b = keras.layers.Conv1D(8, 3, dilation_rate=4, padding="causal", activation="sigmoid")(inputs)
    return keras.Model(inputs, keras.layers.Multiply()([a, b]))


def two_inputs():
    image = keras.Input((8, 8, 3))
    vector = keras.Input((4,))
    x = keras.layers.GlobalAveragePooling2D()(keras.layers.Conv2D(4, 3)(image))
    return keras.Model([image, vector], keras.layers.Add()([x, keras.layers.Dense(4)(vector)]))


def embedding():
    ids = keras.Input((10,), dtype="int32")
    x = keras.layers.Flatten()(keras.layers.Embedding(50, 8)(ids))
    return keras.Model(ids, keras.layers.Dense(3)(x))


def selu():
    inputs = keras.Input((8,))
    x = keras.layers.Dense(6, activation="selu")(inputs)
    return keras.Model(inputs, keras.layers.Dense(4, activation="selu")(x))


def elu_alpha():
    inputs = keras.Input((6, 4))
    return keras.Model(inputs, keras.layers.ELU(alpha=0.5)(keras.layers.Dense(5)(inputs)))


def causal_attention():
    inputs = keras.Input((6, 4))
    x = keras.layers.Dense(8)(inputs)
    attention = keras.layers.MultiHeadAttention(num_heads=2, key_dim=4)
    return keras.Model(inputs, attention(x, x, use_causal_mask=True))


def maximum():
    inputs = keras.Input((6,))
    a = keras.layers.Dense(4)(inputs)
    b = keras.layers.Dense(4)(inputs)
    return keras.Model(inputs, keras.layers.Maximum()([a, b]))


def masking():
    inputs = keras.Input((5, 3))
    return keras.Model(inputs, keras.layers.LSTM(4)(keras.layers.Masking(0.0)(inputs)))


def sign():
    inputs = keras.Input((6,))
    return keras.Model(inputs, keras.ops.sign(keras.layers.Dense(4)(inputs)))


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    keras.utils.set_random_seed(3)
    models = {
        "dense_on_4d": dense_on_4d(),
        "dilated_conv1d": dilated_conv1d(),
        "gated_conv1d": gated_conv1d(),
        "two_inputs": two_inputs(),
        "embedding": embedding(),
        "selu": selu(),
        "elu_alpha": elu_alpha(),
        "causal_attention": causal_attention(),
        "maximum": maximum(),
        "masking": masking(),
        "sign": sign(),
    }
    directory = tmp_path_factory.mktemp("keras-layers")
    yield models, directory
    # Keras names what it builds from counters the process keeps; the next
    # module's models get the names they get when run alone.
    keras.backend.clear_session()


def tflite_bytes(model):
    return tf.lite.TFLiteConverter.from_keras_model(model).convert()


def sample(model, seed):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-1, 1, (1, *i.shape[1:])).astype(np.float32) for i in model.inputs]


def compute(data, inputs):
    """The file's outputs on `inputs`, each array fed to the file's input of
    its shape."""
    by_shape = {}
    for array in inputs:
        by_shape.setdefault(tuple(array.shape), []).append(array)
    fed = [by_shape[info.shape].pop(0) for info in bc.describe(data).inputs]
    return bc._native._compute_file(data, fed)


def expect_keras_values(model, data, inputs):
    expected = model.predict(inputs if len(inputs) > 1 else inputs[0], verbose=0)
    (got,) = compute(data, inputs)
    tolerance = 1e-4 * float(np.max(np.abs(expected)))
    np.testing.assert_allclose(got.reshape(expected.shape), expected, rtol=0, atol=tolerance)


@pytest.mark.parametrize("name", ["dense_on_4d", "dilated_conv1d", "gated_conv1d", "selu",
                                  "elu_alpha", "causal_attention"])
def test_the_file_computes_what_keras_computes(built, name):
    models, _ = built
    model = models[name]
    data = bc.convert(tflite_bytes(model), name="m", quiet=True)
    expect_keras_values(model, data, sample(model, 5))


def test_a_two_input_model_with_a_2d_input_converts_from_keras(built):
    models, directory = built
    model = models["two_inputs"]
    path = directory / "two.keras"
    model.save(path)
    try:
        converted = bc.convert(path, quiet=True)
    except bc.ConversionError as refused:
        pytest.fail(str(refused))
    # Each input of its own rank: [1, 8, 8, 3] and [1, 4].
    expect_keras_values(model, converted, sample(model, 6))


def test_a_frozen_graphs_selu_and_elu_compute_what_tensorflow_computes(built):
    """A frozen graph's selu and elu of alpha 0.5 reach the file as TensorFlow's
    converter writes them from a graph definition: a GREATER and the first
    form of the selection, SELECT."""
    from tensorflow.python.framework.convert_to_constants import (
        convert_variables_to_constants_v2)
    _, directory = built
    weights = tf.Variable(np.random.default_rng(4).uniform(-1, 1, (6, 5)).astype(np.float32))

    @tf.function(input_signature=[tf.TensorSpec([1, 6], tf.float32, name="x")])
    def activations(x):
        y = tf.matmul(x, weights)
        elu = tf.nn.elu(y)
        return tf.concat([tf.nn.selu(y), tf.where(y > 0, elu, 0.5 * elu)], axis=1)

    path = directory / "activations.pb"
    frozen = convert_variables_to_constants_v2(activations.get_concrete_function())
    path.write_bytes(frozen.graph.as_graph_def().SerializeToString())
    data = bc.convert(path, name="m", quiet=True)
    x = np.random.default_rng(8).uniform(-2, 2, (1, 6)).astype(np.float32)
    expected = activations(x).numpy()
    (got,) = compute(data, [x])
    np.testing.assert_allclose(got.reshape(expected.shape), expected, rtol=0, atol=1e-6)


def test_an_embedding_lookup_is_refused_in_one_line(built):
    models, _ = built
    with pytest.raises(bc.ConversionError) as refusal:
        bc.convert(tflite_bytes(models["embedding"]), name="m", quiet=True)
    line = str(refusal.value)
    assert "\n" not in line
    assert "(GATHER)" in line and "an Embedding layer" in line, line
    assert "no layer of the model file selects data by a computed index" in line, line


def test_an_int8_maximum_of_two_layers_computes_what_tensorflow_lite_computes(built):
    models, _ = built
    model = models["maximum"]
    rng = np.random.default_rng(7)
    converter = tf.lite.TFLiteConverter.from_keras_model(model)
    converter.optimizations = [tf.lite.Optimize.DEFAULT]
    converter.representative_dataset = lambda: (
        [rng.uniform(-1, 1, (1, 6)).astype(np.float32)] for _ in range(20))
    tflite = converter.convert()
    data = bc.convert(tflite, name="m", quiet=True)
    interpreter = tf.lite.Interpreter(model_content=tflite)
    interpreter.allocate_tensors()
    (maximum_op,) = [op for op in interpreter._get_ops_details() if op["op_name"] == "MAXIMUM"]
    scale = interpreter.get_tensor_details()[maximum_op["outputs"][0]]["quantization"][0]
    for seed in range(3):
        (x,) = sample(model, seed)
        interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
        interpreter.invoke()
        expected = interpreter.get_tensor(interpreter.get_output_details()[0]["index"])
        (got,) = compute(data, [x])
        # The fully connected layers may round a step otherwise than
        # TensorFlow Lite's kernels; the maximum itself is exact.
        np.testing.assert_allclose(got.reshape(expected.shape), expected, rtol=0,
                                   atol=1.01 * scale)


@pytest.mark.parametrize("name, words", [
    ("masking", ["layer 'masking' (Masking)", "build the model without the Masking layer"]),
    ("sign", ["(as TensorFlow converted it): 1 operator type has no converter here: SIGN",
              "subgraph_names= can end the model before it"]),
])
def test_a_keras_file_refused_for_what_tensorflow_lowers_it_to_is_named(built, name, words):
    models, directory = built
    path = directory / (name + ".keras")
    models[name].save(path)
    with pytest.raises(bc.ConversionError) as refusal:
        bc.convert(path, quiet=True)
    line = str(refusal.value)
    assert "\n" not in line and "model bytes" not in line, line
    assert str(path) in line, line
    for part in words:
        assert part in line, line
