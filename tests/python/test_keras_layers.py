"""Keras layers that TensorFlow writes as more than one TensorFlow Lite
operator: a Dense layer on a 4-D value (Tensordot's shape gathers), a
dilated Conv1D (space-to-batch around an expanded convolution), a model
with a 2-D input beside an image, and an Embedding lookup.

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


def two_inputs():
    image = keras.Input((8, 8, 3))
    vector = keras.Input((4,))
    x = keras.layers.GlobalAveragePooling2D()(keras.layers.Conv2D(4, 3)(image))
    return keras.Model([image, vector], keras.layers.Add()([x, keras.layers.Dense(4)(vector)]))


def embedding():
    ids = keras.Input((10,), dtype="int32")
    x = keras.layers.Flatten()(keras.layers.Embedding(50, 8)(ids))
    return keras.Model(ids, keras.layers.Dense(3)(x))


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    keras.utils.set_random_seed(3)
    models = {
        "dense_on_4d": dense_on_4d(),
        "dilated_conv1d": dilated_conv1d(),
        "two_inputs": two_inputs(),
        "embedding": embedding(),
    }
    directory = tmp_path_factory.mktemp("keras-layers")
    return models, directory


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


@pytest.mark.parametrize("name", ["dense_on_4d", "dilated_conv1d"])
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


def test_an_embedding_lookup_is_refused_in_one_line(built):
    models, _ = built
    with pytest.raises(bc.ConversionError) as refusal:
        bc.convert(tflite_bytes(models["embedding"]), name="m", quiet=True)
    line = str(refusal.value)
    assert "\n" not in line
    assert "(GATHER)" in line and "an Embedding layer" in line, line
    assert "no layer of the model file selects data by a computed index" in line, line
