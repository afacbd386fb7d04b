"""Models that ended in another program's words, or in a converter fault,
end in the converter's own line on both doors: the command line and the
package say the same, in one line, and write nothing."""

import os
import subprocess
import sys

import pytest

import bryndal_convert as bc
from conftest import HOST

tf = pytest.importorskip("tensorflow")
keras = pytest.importorskip("keras")


def both_doors(model, tmp_path):
    """The command line's line (without the program's name) and the
    package's, for a model path."""
    out = tmp_path / "m.vynx"
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    done = subprocess.run([str(HOST), str(model), "-o", str(out)], capture_output=True,
                          text=True, stdin=subprocess.DEVNULL, timeout=300, env=environment)
    assert done.returncode == 1, done.stdout + done.stderr
    assert done.stderr.count("\n") == 1, done.stderr
    assert not out.exists()
    with pytest.raises(bc.ConversionError) as refused:
        bc.convert(str(model), quiet=True)
    return done.stderr[len("bryndal-convert: "):-1], str(refused.value)


class Scale2(keras.layers.Layer):
    def call(self, x):
        return x * 2.0


def test_a_registered_custom_layer_in_h5_gets_the_line_keras_files_get(tmp_path):
    # Registered while the model is saved, as the user's program registers
    # it; this process does not lend it to the converter's.
    registered = keras.saving.register_keras_serializable(package="k15")(Scale2)
    inputs = keras.Input((4,))
    model = keras.Model(inputs, registered(name="scale2")(keras.layers.Dense(3)(inputs)))
    model.save(tmp_path / "custom.h5")
    model.save(tmp_path / "custom.keras")
    keras.saving.get_custom_objects().pop("k15>Scale2")
    line = ("layer 'scale2' is of the custom class 'k15>Scale2', whose code is not in the file "
            "and so cannot be loaded here; build the model from Keras's own layers, or export "
            "it as a SavedModel (model.export(PATH)) and convert that directory")
    for name in ("custom.h5", "custom.keras"):
        host, package = both_doors(tmp_path / name, tmp_path)
        assert host == "%s: %s" % (tmp_path / name, line), host
        assert package.endswith(line), package
        assert "custom_object_scope" not in host + package


def graph_with_variables():
    graph = tf.Graph()
    with graph.as_default():
        x = tf.compat.v1.placeholder(tf.float32, [1, 4], name="x")
        weights = tf.Variable(tf.ones([4, 3]), name="w")
        tf.identity(tf.matmul(x, weights), name="y")
    return graph.as_graph_def()


def test_a_graph_with_variables_gets_the_converters_line(tmp_path):
    graph_def = graph_with_variables()
    (tmp_path / "variables.pb").write_bytes(graph_def.SerializeToString())
    line = ("the graph holds variables (VarHandleOp node 'w'), whose values a GraphDef does not "
            "keep; freeze it first (its variables made constants, as "
            "convert_variables_to_constants_v2 does) or convert the SavedModel or Keras model "
            "it comes from")
    host, package = both_doors(tmp_path / "variables.pb", tmp_path)
    assert host == "%s: %s" % (tmp_path / "variables.pb", line), host
    assert package.endswith(line), package
    # The GraphDef itself, given to the package.
    with pytest.raises(bc.ConversionError) as refused:
        bc.convert(graph_def, quiet=True)
    assert str(refused.value).endswith(line), str(refused.value)
    assert "freeze_graph.py" not in host + package + str(refused.value)
