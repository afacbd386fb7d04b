"""TensorFlow's side of the Keras, SavedModel and frozen-graph conversions.

The converter runs this file in a Python process of its own, so that nothing
of Python or TensorFlow is loaded unless one of these conversions runs. It
reads requests on standard input, one JSON object a line (a graph definition
handed over in memory follows its request line as raw bytes), and answers
each on standard output with one JSON line, followed by the TensorFlow Lite
bytes when a conversion made some. A failure is answered with TensorFlow's
own message, its first line: tracebacks never reach the user.

It uses only the standard library, NumPy and TensorFlow's public API, and
imports nothing else of the package, so the converter can run its text with
`python -c`.
"""

import sys

# Run with -c, Python puts the current folder first on sys.path: it goes
# before anything is imported, so that no file there stands in for a module.
# (-I would also drop the user's site and PYTHONPATH, where the user's own
# Python finds the TensorFlow it has.)
if __name__ == "__main__" and sys.path and sys.path[0] == "":
    del sys.path[0]

# Where answers go: standard output until serve() keeps it to itself.
REPLIES_FD = 1


def unanswered_failure(kind, error, trace):
    """A failure nothing in this process caught (a fault of its own, an
    answer it could not write) is answered as the failure of the request
    under way, and the process ends: its traceback would reach the user
    beside the converter's line wherever TensorFlow's output is shown.
    Ctrl-C before serve() takes it ends the process by SIGINT, as it would
    there; an answer that cannot be written leaves the converter the
    process that ended without answering."""
    import os

    if isinstance(error, KeyboardInterrupt):
        import signal

        signal.signal(signal.SIGINT, signal.SIG_DFL)
        os.kill(os.getpid(), signal.SIGINT)
    try:
        import json

        header = globals()["answer"](error) if "answer" in globals() else {
            "ok": False, "kind": "runtime", "message": kind.__name__}
        line = json.dumps(globals().get("wire", lambda value: value)(header)).encode() + b"\n"
        while line:
            line = line[os.write(REPLIES_FD, line):]
    except BaseException:
        pass
    os._exit(1)


if __name__ == "__main__":
    sys.excepthook = unanswered_failure

import json
import os
import resource
import stat

if __name__ == "__main__":
    # Quiet unless the user asks for TensorFlow's logging: the converter
    # shows this process's standard error only then. Set in this process
    # alone, not in one that imports the file, whose children (a command
    # line it runs) would take it for the user's request.
    os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")

TENSORFLOW_REQUIREMENT = "tensorflow-cpu==2.21.0"
IMAGE_ENDINGS = (".png", ".jpg", ".jpeg")
# The requests of source_runtime.py, whose text the converter runs before
# this one, and the TensorFlow Lite bytes of the last conversion, which they
# compute.
SOURCE_REQUESTS = globals().get("SOURCE_REQUESTS", {})
LAST_CONVERTED = {}


class PathError(Exception):
    """A failure this layer words itself; `kind` tells the converter which."""

    def __init__(self, kind, message):
        super().__init__(message)
        self.kind = kind


def tensorflow():
    try:
        import tensorflow as tf
    except ModuleNotFoundError as error:
        raise PathError("missing_tensorflow", first_line(error)) from None
    except (ImportError, OSError, MemoryError) as error:
        # Installed, but it cannot be imported: an address-space limit
        # (ulimit -v) leaves its libraries no room, most often.
        raise PathError("runtime", "TensorFlow, which %s has, cannot be imported%s: %s" % (
            sys.executable, address_space_words(), first_line(error))) from None
    return tf


def address_space_words():
    """" under its address-space limit of N MiB (ulimit -v)", or "" where
    this process has none."""
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit == resource.RLIM_INFINITY:
        return ""
    return " under its address-space limit of %d MiB (ulimit -v)" % (limit >> 20)


def first_line(error):
    text = str(error).strip()
    for line in text.splitlines():
        if line.strip():
            return line.strip()
    return type(error).__name__


# --- Keras models -----------------------------------------------------------


def is_directory(path):
    return os.path.isdir(path)


def path_of(description, key):
    """A path the converter sent as the hex of its bytes."""
    return os.fsdecode(bytes.fromhex(description[key + "_hex"]))


# Handles opened for names TensorFlow cannot take, and the links made to
# them, closed and removed after each request.
NAME_HANDLES = []
NAME_LINKS = []


def tensorflow_path(path):
    """A path TensorFlow can take for `path`. TensorFlow encodes every path as
    UTF-8, so a name that is none (its bytes kept as surrogate escapes) goes
    by a handle of /proc/self/fd: of the folder itself, or of the folder
    that holds a file of a UTF-8 name. A file whose own name is none goes by
    a link of a UTF-8 name with the file's ending, in a folder of this
    process's own, to a handle of the file: Keras tells its formats apart by
    the ending."""
    try:
        path.encode("utf-8")
        return path
    except UnicodeEncodeError:
        pass
    folder, name = os.path.split(path)
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        name = ""
    if os.path.isdir(path) or not name:
        folder, name = path, ""
    fd = os.open(folder or ".", os.O_RDONLY | os.O_CLOEXEC)
    NAME_HANDLES.append(fd)
    through = "/proc/self/fd/%d" % fd
    if name:
        return through + "/" + name
    if os.path.isdir(path):
        return through
    return linked_with_its_ending(through, os.path.splitext(os.path.split(path)[1])[1])


def linked_with_its_ending(target, ending):
    import tempfile

    try:
        ending.encode("utf-8")
    except UnicodeEncodeError:
        ending = ""
    folder = tempfile.mkdtemp(prefix="bryndal-name-")
    NAME_LINKS.append(folder)
    link = os.path.join(folder, "model" + ending)
    os.symlink(target, link)
    return link


def close_name_handles():
    while NAME_HANDLES:
        os.close(NAME_HANDLES.pop())
    # Imported only where there is something to remove: after every request,
    # an import that finds no memory would replace the request's answer.
    if NAME_LINKS:
        import shutil

        while NAME_LINKS:
            shutil.rmtree(NAME_LINKS.pop(), ignore_errors=True)


def load_keras_model(source):
    """The Keras model of a .keras, .h5 or .hdf5 file, in Keras's safe mode
    unless the user allowed the code a model may carry (a Lambda layer)."""
    tf = tensorflow()
    import keras

    custom_objects = {}
    if "KerasLayer" in source.get("custom_objects", []):
        # The model-hub layer class, when that package is installed; models
        # without a hub layer do not need it.
        try:
            import tensorflow_hub

            custom_objects["KerasLayer"] = tensorflow_hub.KerasLayer
        except ImportError:
            pass
    del tf
    # Keras names tensors from counters that live as long as the process:
    # cleared, a model converts to the same bytes however many were loaded
    # before it. Its garbage collection (half a second with TensorFlow
    # loaded) waits for the time between requests.
    keras.backend.clear_session(free_memory=False)
    # A layer draws the seed of its initial weights when it is made, here,
    # and makes them when it is built: seeded before both, a Sequential
    # model never built (built at the shape the user gives, with Keras's
    # initial weights) converts to the same file on every run.
    keras.utils.set_random_seed(0)
    path = tensorflow_path(path_of(source, "path"))
    refuse_damaged_keras_file(path)
    try:
        return keras.models.load_model(
            path,
            custom_objects=custom_objects or None,
            compile=False,
            safe_mode=not source.get("allow_model_code", False),
        )
    except ValueError as error:
        text = str(error)
        if "safe_mode" in text or "arbitrary code execution" in text:
            # Keras's sentence on what it refused; its advice names a
            # Python argument the user does not have.
            line = first_line(error)
            sentence = line.split(". ")[0].rstrip(".") + "."
            raise PathError("model_code", sentence) from None
        refuse_custom_layers(path)
        raise PathError("value", keras_failure(error)) from None
    except TypeError as error:
        refuse_custom_layers(path)
        raise PathError("value", keras_failure(error)) from None


def keras_failure(error):
    """The reason Keras gives for a configuration it cannot load: its first
    line is often a generic one, the reason the last it encountered."""
    text = str(error)
    if "Exception encountered:" in text:
        reason = first_line(text.rsplit("Exception encountered:", 1)[1])
        return "the Keras model's configuration cannot be loaded: " + reason
    line = first_line(error)
    if line.startswith("Could not locate class"):
        return line.split(". ")[0] + ", which the model's configuration names"
    return line


def saved_model_signature(path):
    """The serving signature of a SavedModel directory."""
    tf = tensorflow()
    loaded = tf.saved_model.load(path)
    signatures = loaded.signatures
    if "serving_default" in signatures:
        return signatures["serving_default"]
    if len(signatures) == 1:
        return next(iter(signatures.values()))
    raise PathError("value", "%s has no serving signature" % path)


def shape_list(shape):
    return [None if d is None or d < 0 else int(d) for d in list(shape)]


def keras_inputs(source):
    """The shapes of a Keras model's inputs, open extents settled, and
    whether it has several. A Keras SavedModel directory is read through its
    signature. The model loaded stays for the conversion that follows."""
    path = tensorflow_path(path_of(source, "path"))
    if is_directory(path):
        signature = saved_model_signature(path)
        specs = signature.structured_input_signature[1]
        shapes = [shape_list(spec.shape) for spec in specs.values()]
        return {"is_sequence": len(shapes) > 1, "shapes": shapes}
    prepared = prepare_keras_model(source)
    LOADED_MODELS.clear()
    LOADED_MODELS[keras_model_key(source)] = prepared
    shapes = prepared.shapes
    return {"is_sequence": len(shapes) > 1, "shapes": shapes, "notes": prepared.notes,
            "layers": keras_layers(prepared.model)}


def keras_layers(model):
    """Every layer of a Keras model, nested ones too, as [name, class]: the
    layers converter_failure names a failure by, which an importer's refusal
    of the operators TensorFlow made of them names too."""
    return [[layer.name, type(layer).__name__]
            for layer in model._flatten_layers(include_self=False)]


# --- Keras models: what converts, and the lines a user can act on ----------

# The shape open extents take when the user gives none (--default-shape).
DEFAULT_SHAPE = (1, 224, 224, 3)

# The model keras_inputs loaded, kept for the conversion request that
# follows it, so that a conversion loads its model once.
LOADED_MODELS = {}


def progress(**message):
    """Tells the converter how far a request is; it prints the stage."""
    if REPORT is not None:
        REPORT(message)


REPORT = None


def keras_model_key(source):
    path = path_of(source, "path")
    try:
        status = os.stat(path)
        stamp = (status.st_mtime_ns, status.st_size)
    except OSError:
        stamp = None
    return (path, bool(source.get("allow_model_code")), stamp,
            tuple(source.get("default_shape") or ()))


def refuse_damaged_keras_file(path):
    """A .keras file is a zip archive; Keras calls a cut one "not found"."""
    import zipfile

    if path.lower().endswith(".keras") and os.path.isfile(path) and not zipfile.is_zipfile(path):
        raise PathError(
            "value", "the .keras file is damaged: it is no whole zip archive (cut short or "
            "overwritten); save the model again")


def layer_configs(config):
    """Every layer configuration nested in a saved model configuration."""
    if isinstance(config, dict):
        if "class_name" in config and isinstance(config.get("config"), dict):
            yield config
        for value in config.values():
            yield from layer_configs(value)
    elif isinstance(config, list):
        for value in config:
            yield from layer_configs(value)


def saved_model_config(path):
    import zipfile

    if zipfile.is_zipfile(path):
        with zipfile.ZipFile(path) as archive:
            return json.loads(archive.read("config.json"))
    import h5py

    with h5py.File(path, "r") as saved:
        text = saved.attrs.get("model_config")
    return json.loads(text) if text else None


def is_custom(saved):
    """Whether a saved class or function is none of Keras's: one registered
    in the user's own script is saved without a module, by the name it was
    registered under."""
    module = str(saved.get("module") or "")
    # A .h5 file saves a registered class by its registered name alone,
    # "package>Name", which none of Keras's own classes bears.
    return bool((module and not module.startswith("keras")) or (
        not module and saved.get("registered_name")) or (
        not module and ">" in str(saved.get("class_name") or "")))


def custom_functions(config):
    """The functions of the user's own that a layer's configuration names
    (an activation), by the names they were registered under; the layers
    nested in it are not searched, layer_configs yields them."""
    if isinstance(config, dict):
        if config.get("class_name") == "function" and isinstance(config.get("config"), str):
            if is_custom(config):
                yield str(config.get("registered_name") or config["config"])
            return
        if "class_name" in config and isinstance(config.get("config"), dict):
            return
        for value in config.values():
            yield from custom_functions(value)
    elif isinstance(config, list):
        for value in config:
            yield from custom_functions(value)


def refuse_custom_layers(path):
    """Names the first layer of a class Keras does not define, or that calls
    a function of the user's own, when Keras failed to rebuild the model:
    the code lives in the program that saved it, not in the file. A program
    that registered it does not lend it to this process, and running code
    that a file names is what Keras's safe mode refuses."""
    try:
        config = saved_model_config(path)
    except Exception:  # the file's own failure is the one to report
        return
    for layer in layer_configs(config):
        # A layer has a name; an object of another kind (a function of a
        # module, as a hostile file may name) gets Keras's own reason.
        name = layer["config"].get("name")
        if not isinstance(name, str):
            continue
        if is_custom(layer):
            kind = layer.get("registered_name") or layer["class_name"]
            raise PathError(
                "value", "layer '%s' is of the custom class '%s', whose code is not in the file "
                "and so cannot be loaded here; build the model from Keras's own layers, or "
                "export it as a SavedModel (model.export(PATH)) and convert that directory"
                % (name, kind))
        function = next(custom_functions(layer["config"]), None)
        if function is not None:
            raise PathError(
                "value", "layer '%s' calls the custom function '%s', whose code is not in the "
                "file and so cannot be loaded here; build the model from Keras's own functions, "
                "or export it as a SavedModel (model.export(PATH)) and convert that directory"
                % (name, function))


class PreparedModel:
    """A loaded Keras model made ready for TensorFlow's converter: recurrent
    layers unrolled, open extents filled; `shapes` are its inputs' shapes."""

    def __init__(self, model, shapes, dtypes, output_names, notes, names):
        self.model = model
        self.shapes = shapes
        self.dtypes = dtypes
        self.names = names
        self.output_names = output_names
        self.notes = notes


def model_inputs(model, default_shape):
    """The model's input tensors; a Sequential model never built has none,
    and is built at a shape the user gives."""
    try:
        return list(model.inputs)
    except AttributeError:
        pass
    if not default_shape:
        raise PathError(
            "value", "the Sequential model '%s' was never built, so it has no input shape; "
            "build it before saving it (model.build(SHAPE), or begin it with keras.Input), "
            "or give its input shape with --default-shape" % model.name)
    import keras

    # Its weights are Keras's initial ones, seeded (load_keras_model) so
    # that every run makes the same file.
    keras.utils.set_random_seed(0)
    model.build((None, *[int(d) for d in default_shape[1:]]))
    return list(model.inputs)


def settled_shape(name, shape, default_shape):
    """The shape with its open extents filled: the batch with 1, the others
    from the default shape, which must have the input's rank."""
    if all(d is not None for d in shape[1:]):
        return [1 if shape[0] is None else shape[0], *shape[1:]]
    if len(default_shape) != len(shape):
        raise PathError(
            "value", "input '%s' %s leaves extents open, and --default-shape %s has %d extents, "
            "not %d; give the input's shape with --default-shape"
            % (name, shape, ",".join(map(str, default_shape)), len(default_shape), len(shape)))
    return [1 if shape[0] is None else shape[0],
            *[int(f) if d is None else d for d, f in zip(shape[1:], default_shape[1:])]]


def refuse_lowered_layers(model):
    """Layers that TensorFlow's converter writes as operators no layer of
    the file computes, refused by name before the conversion: a Masking
    layer's mask is a comparison and a reduction of the steps (NOT_EQUAL,
    REDUCE_ANY), which the recurrent layers read through selections."""
    import keras

    for layer in model._flatten_layers(include_self=False):
        if isinstance(layer, keras.layers.Masking):
            raise PathError(
                "value", "layer '%s' (Masking) computes which steps to skip, which TensorFlow "
                "writes as comparisons, reductions and selections of the values (NOT_EQUAL, "
                "REDUCE_ANY, ZEROS_LIKE) that no layer of the model file computes; build the "
                "model without the Masking layer: fed sequences without masked steps, it "
                "computes the same" % layer.name)
        if isinstance(layer, keras.layers.UnitNormalization) or (
                isinstance(layer, keras.layers.Dot) and layer.normalize):
            raise PathError("value", l2_normalisation_refusal(
                "layer '%s' (%s%s)" % (layer.name, type(layer).__name__,
                                        ", normalize=True" if isinstance(layer, keras.layers.Dot)
                                        else "")))


def l2_normalisation_refusal(what):
    """The line for an L2 normalisation, which TensorFlow's converter fuses
    into one L2_NORMALIZATION however it is written (as its squares, sum and
    reciprocal square root too)."""
    return ("%s normalises its values to unit length, which TensorFlow writes as "
            "L2_NORMALIZATION, and no layer of the model file computes that; build the model "
            "without the normalisation (for Dot, normalize=False) and normalise the values "
            "where the model's outputs are read" % what)


def scope_layer(name):
    """The layer a TensorFlow operation's name places it in: the part after
    the model's own scope ("functional/flip/stateless_random_uniform/..."
    is in 'flip'); a name of the model's scope alone places it in none. A
    TensorFlow Lite tensor that fused several operations names them all,
    separated by ';': the first is taken."""
    parts = name.split(";")[0].split("/")
    return parts[1] if len(parts) > 2 else None


def unroll_recurrent_layers(model):
    """Recurrent layers run unrolled, which TensorFlow's converter writes
    as built-in operators; their loop form becomes TensorList operations that
    TensorFlow Lite has no built-in operator for. Unrolling computes the same
    steps, and needs a known sequence length."""
    import keras

    layers = [layer for layer in model._flatten_layers(include_self=False)
              if isinstance(layer, keras.layers.RNN)]
    for layer in layers:
        if layer.stateful:
            raise PathError(
                "value", "layer '%s' (%s) is stateful: its state carries over from one call "
                "to the next, which the file cannot keep; rebuild it with stateful=False"
                % (layer.name, type(layer).__name__))
        layer.unroll = True
    if any(isinstance(layer, keras.layers.Bidirectional)
           for layer in model._flatten_layers(include_self=False)):
        flip_sequences_by_steps()
    return layers


class StepwiseFlip:
    """Keras's operations, with `flip` along a known extent written as the
    steps unstacked and stacked in reverse. TensorFlow's int8 quantiser gives
    a REVERSE_V2 output a scale of its own while TensorFlow Lite's kernel
    copies the stored values, so a Bidirectional layer's backward sequence
    came out under the wrong scale; stacking keeps one scale."""

    def __init__(self, ops):
        self._ops = ops

    def __getattr__(self, name):
        return getattr(self._ops, name)

    def flip(self, x, axis=None):
        if axis is None or x.shape[axis] is None:
            return self._ops.flip(x, axis=axis)
        return self._ops.stack(self._ops.unstack(x, axis=axis)[::-1], axis=axis)


def flip_sequences_by_steps():
    """Bidirectional layers flip their backward sequences step by step."""
    from keras.src.layers.rnn import bidirectional

    if not isinstance(bidirectional.ops, StepwiseFlip):
        bidirectional.ops = StepwiseFlip(bidirectional.ops)


def fixed_shape_model(model, shapes, dtypes, names):
    """The model's layers called anew on inputs of fixed shapes, so that the
    converter writes those shapes (it makes 1 of every open extent). The
    layers are the model's own, weights and all: nothing is rebuilt from a
    configuration."""
    import keras

    inputs = [keras.Input(batch_shape=tuple(shape), dtype=dtype, name=name)
              for shape, dtype, name in zip(shapes, dtypes, names)]
    return keras.models.clone_model(model, input_tensors=inputs[0] if len(inputs) == 1 else inputs,
                                    clone_function=lambda layer: layer)


def prepare_keras_model(source):
    path = path_of(source, "path")
    progress(stage="Loading the Keras model %s" % path)
    model = load_keras_model(source)
    given_shape = source.get("default_shape")
    inputs = model_inputs(model, given_shape)
    default_shape = given_shape or DEFAULT_SHAPE
    names = [tensor.name for tensor in inputs]
    dtypes = [tensor.dtype for tensor in inputs]
    found = [shape_list(tensor.shape) for tensor in inputs]
    refuse_lowered_layers(model)
    recurrent = unroll_recurrent_layers(model)
    notes = []
    shapes = []
    for name, shape in zip(names, found):
        try:
            settled = settled_shape(name, shape, default_shape)
        except PathError as refusal:
            if recurrent:
                layer = recurrent[0]
                raise PathError(
                    "value", "layer '%s' (%s) runs over a sequence of open length (input '%s' "
                    "is %s); give the length with --default-shape (N,LENGTH,...), or build the "
                    "model with a fixed length" % (layer.name, type(layer).__name__, name,
                                                   shape)) from None
            raise refusal
        if any(d is None for d in shape[1:]):
            notes.append("input '%s': open extents of %s filled from --default-shape: %s"
                         % (name, shape, settled))
        shapes.append(settled)
    if notes:
        model_to_convert = fixed_shape_model(model, shapes, dtypes, names)
    else:
        model_to_convert = model
    output_names = [tensor._keras_history.operation.name for tensor in model.outputs]
    return PreparedModel(model_to_convert, shapes, dtypes, output_names, notes, names)


def prepared_keras_model(source):
    """The model keras_inputs prepared for this source, else a new one,
    kept until a conversion of it succeeds: the driver's second try (with
    the earlier converter or quantiser) converts the model loaded once."""
    key = keras_model_key(source)
    prepared = LOADED_MODELS.get(key)
    if prepared is None:
        LOADED_MODELS.clear()
        prepared = LOADED_MODELS[key] = prepare_keras_model(source)
    return prepared


def signature_names(tflite_bytes, output_names):
    """The new names of the file's input and output tensors, by tensor
    index: inputs take the keys of the signature (the model's own input
    names), outputs the model's output names, else the signature's keys."""
    from tensorflow.lite.python import schema_py_generated as schema

    model = schema.Model.GetRootAs(tflite_bytes, 0)
    if model.SignatureDefsLength() < 1:
        return {}
    signature = model.SignatureDefs(0)
    names = {}
    for i in range(signature.InputsLength()):
        entry = signature.Inputs(i)
        names[entry.TensorIndex()] = entry.Name().decode()
    unique = len(set(output_names)) == len(output_names) == signature.OutputsLength()
    for i in range(signature.OutputsLength()):
        entry = signature.Outputs(i)
        key = entry.Name().decode()
        # Keras names its export's outputs output_0, output_1 ... in order.
        number = key[len("output_"):]
        if unique and key.startswith("output_") and number.isdigit() and \
                int(number) < len(output_names):
            key = output_names[int(number)]
        names[entry.TensorIndex()] = key
    return signature.SubgraphIndex(), names


# The field of a Tensor table that holds its name, as its vtable slot.
TENSOR_NAME_SLOT = 10


def with_tensor_names(tflite_bytes, output_names):
    """The bytes with the signature's tensors renamed. Each new name is a
    string appended to the buffer and the tensor's name field points at it:
    flatbuffer offsets point forward, so every other offset stays valid and
    nothing else of the file moves."""
    import struct

    from tensorflow.lite.python import schema_py_generated as schema

    found = signature_names(tflite_bytes, output_names)
    if not found:
        return tflite_bytes
    subgraph, names = found
    model = schema.Model.GetRootAs(tflite_bytes, 0)
    # Weights stored after the flatbuffer (models of 2 GB and more) would
    # move: such a file keeps its names.
    if any(model.Buffers(b).Offset() > 1 for b in range(model.BuffersLength())):
        return tflite_bytes
    graph = model.Subgraphs(subgraph)
    taken = {graph.Tensors(t).Name() for t in range(graph.TensorsLength())}
    data = None
    for index, name in sorted(names.items()):
        encoded = name.encode()
        tensor = graph.Tensors(index)
        field = tensor._tab.Offset(TENSOR_NAME_SLOT)
        if encoded in taken or not field:
            continue  # a name that is taken would go to another tensor
        taken.add(encoded)
        if data is None:
            data = bytearray(tflite_bytes)
        data += b"\0" * (-len(data) % 4)
        at = tensor._tab.Pos + field
        struct.pack_into("<I", data, at, len(data) - at)
        data += struct.pack("<I", len(encoded)) + encoded + b"\0"
    return tflite_bytes if data is None else bytes(data)


class Unconverted:
    """TensorFlow operations that have no TensorFlow Lite form, by the start
    of their names: the kind of Keras layer TensorFlow makes them of, and
    what helps, which a Keras model's layer of that kind is told too unless
    `for_keras_layers` is false. A SavedModel or a frozen graph holds no
    Keras layer, and the operation is all its refusal has to tell the
    layer's kind by."""

    def __init__(self, operations, kind, helps, for_keras_layers=True):
        self.operations = operations
        self.kind = kind
        self.helps = helps
        self.for_keras_layers = for_keras_layers


UNCONVERTED_OPERATIONS = (
    # Keras's augmentation layers draw from TensorFlow's random operations
    # in a SavedModel's or frozen graph's function; the Keras model's own
    # conversion runs them in inference, where they change nothing, so a
    # Keras layer that fails on them is of another kind.
    Unconverted(
        ("StatelessRandom", "RandomUniform", "RandomStandardNormal", "TruncatedNormal",
         "RngReadAndSkip", "RngBitGenerator", "StatelessTruncatedNormal"),
        "a random augmentation layer: RandomFlip, RandomRotation, RandomZoom, RandomContrast ...",
        "such a layer changes nothing at inference: convert the Keras model saved as .keras "
        "(model.save(PATH)), whose conversion leaves it out, or save the model without it",
        for_keras_layers=False),
    Unconverted(
        ("DenseBincount", "Bincount", "SparseBincount", "RaggedBincount"),
        "a CategoryEncoding layer",
        "TensorFlow Lite has no operator that counts categories: encode them before the model "
        "and build it without the CategoryEncoding layer, taking the encoded values as its "
        "input"),
    Unconverted(
        ("ResizeBicubic",),
        "a bicubic resizing: Resizing or UpSampling2D with interpolation='bicubic'",
        "TensorFlow Lite resizes bilinearly or to the nearest value only: build the layer with "
        "interpolation='bilinear' or 'nearest'"),
)


def unconverted_operation(what):
    """The entry of UNCONVERTED_OPERATIONS for TensorFlow's failure line
    ("'tf.DenseBincount' op is neither a custom op nor a flex op"), else
    None."""
    import re

    found = re.search(r"'tf\.(\w+)' op", what)
    if found is None:
        return None
    return next((entry for entry in UNCONVERTED_OPERATIONS
                 if found.group(1).startswith(entry.operations)), None)


def converter_failure(error, model, origin="the SavedModel"):
    """TensorFlow's converter failure in the user's terms: the layer it was
    converting, its kind, what failed and what helps; never its MLIR
    locations. Without a Keras model (`model` None) the layer is the one
    the failing operation's name places it in, of `origin` ("the SavedModel",
    "the frozen graph")."""
    import re

    text = str(error)
    if "loc(" not in text and "error:" not in text:
        return None
    found = re.search(r"error: (?:loc\([^\n]*?\): )?([^\n]+)", text)
    what = found.group(1).strip() if found else first_line(error)
    what = re.sub(r"\s*loc\(.*", "", what) or "an operation has no TensorFlow Lite form"
    layers = {} if model is None else {
        layer.name: layer for layer in model._flatten_layers(include_self=False)}
    # The operations' names in the locations: "name@function" in a
    # function's, the bare name in a frozen graph's.
    places = [place.split("@")[0]
              for place in re.findall(r'"([^"\s\]][^"\s]*/[^"\s]*)"', text)]
    layer = None
    for place in places:
        for part in place.split("/"):
            if part in layers:
                layer = layers[part]
                break
        if layer is not None:
            break
    import keras

    named = next((scope_layer(place) for place in places if scope_layer(place)), None)
    called = "%s's layer '%s'" % (origin, named) if named else origin
    if layer is None and model is None and "TensorList" in text:
        # A SavedModel holds no Keras layers to unroll: its recurrent
        # layer's loop was written as TensorList operations.
        return ("TensorFlow's converter cannot convert %s: %s; a recurrent layer's loop is "
                "written as TensorList operations, which TensorFlow Lite has no built-in "
                "operator for: convert the Keras model saved as .keras (model.save(PATH)), "
                "whose recurrent layers the converter runs unrolled, or export it with them "
                "built with unroll=True and a fixed sequence length" % (called, what))
    operation = unconverted_operation(what)
    if layer is None and model is None and operation is not None:
        return "TensorFlow's converter cannot convert %s (%s): %s; %s" % (
            called, operation.kind, what, operation.helps)
    if layer is None:
        return "TensorFlow's converter failed: %s" % what
    kind = type(layer).__name__
    if isinstance(layer, keras.layers.RNN):
        helps = "rebuild the layer with unroll=True and a fixed sequence length"
    elif operation is not None and operation.for_keras_layers:
        helps = operation.helps
    else:
        helps = ("the file holds TensorFlow Lite's built-in operators only: build the layer "
                 "from Keras layers that have one")
    return "TensorFlow's converter cannot convert layer '%s' (%s): %s; %s" % (
        layer.name, kind, what, helps)


def refuse_l2_normalisation(tflite_bytes, origin, model):
    """Names what became an L2_NORMALIZATION in TensorFlow Lite bytes made
    of a SavedModel or frozen graph (a Keras model's layers are refused
    before the conversion): the layer its output's name places it in, else
    the layer whose values it normalises."""
    from tensorflow.lite.python import schema_py_generated as schema

    if model is not None:
        return
    flatbuffer = schema.Model.GetRootAs(tflite_bytes, 0)
    codes = [max(flatbuffer.OperatorCodes(i).BuiltinCode(),
                 flatbuffer.OperatorCodes(i).DeprecatedBuiltinCode())
             for i in range(flatbuffer.OperatorCodesLength())]
    for g in range(flatbuffer.SubgraphsLength()):
        graph = flatbuffer.Subgraphs(g)
        for o in range(graph.OperatorsLength()):
            operator = graph.Operators(o)
            if codes[operator.OpcodeIndex()] != schema.BuiltinOperator.L2_NORMALIZATION:
                continue
            output = graph.Tensors(operator.Outputs(0)).Name().decode(errors="replace")
            read = graph.Tensors(operator.Inputs(0)).Name().decode(errors="replace")
            if scope_layer(output):
                what = "%s's layer '%s'" % (origin, scope_layer(output))
            elif scope_layer(read):
                what = ("%s's output '%s' (a UnitNormalization layer after layer '%s')"
                        % (origin, output, scope_layer(read)))
            else:
                what = "%s's node '%s'" % (origin, output)
            raise PathError("value", l2_normalisation_refusal(what))


# --- Graph definitions ------------------------------------------------------

# Operations that read nothing a user would take for a model output.
NOT_OUTPUTS = {"Const", "NoOp", "Assert", "Placeholder", "PlaceholderWithDefault", "VarHandleOp"}


# Protocol buffers parse no message of 2 GiB or more.
MAX_GRAPH_BYTES = 2**31 - 1


def read_graph_file(path):
    """A graph file's bytes, its size checked before it is read."""
    with open(path, "rb") as opened:
        info = os.fstat(opened.fileno())
        if not stat.S_ISREG(info.st_mode):
            raise PathError("value", "graph %s is no regular file, so it is not read" % path)
        if info.st_size > MAX_GRAPH_BYTES:
            raise PathError(
                "value",
                "graph %s has %d bytes, more than the %d a graph definition can have"
                % (path, info.st_size, MAX_GRAPH_BYTES),
            )
        return opened.read()


class unnamed_file:
    """A file holding `data` that no name leads to (O_TMPFILE, or a file
    removed at once), read through /proc/self/fd while it is open."""

    def __init__(self, data):
        import tempfile

        folder = tempfile.gettempdir()
        try:
            self.fd = os.open(folder, os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o600)
        except (AttributeError, OSError):
            self.fd, name = tempfile.mkstemp(prefix="bryndal-graph-")
            os.unlink(name)
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]

    def __enter__(self):
        return "/proc/self/fd/%d" % self.fd

    def __exit__(self, *failure):
        os.close(self.fd)


def graph_def_of(data):
    tf = tensorflow()
    graph_def = tf.compat.v1.GraphDef()
    graph_def.ParseFromString(data)
    return graph_def


# TensorFlow's loop operators: a frozen graph keeps a recurrent layer's
# steps as such a loop, which no layer of the model file computes.
LOOP_OPERATORS = frozenset(("Enter", "Exit", "NextIteration", "LoopCond", "While",
                            "StatelessWhile"))


def refuse_loops(graph_def):
    """Names the recurrent layer a frozen graph keeps as a loop, and the form
    of the model that converts, before TensorFlow's converter fails on the
    loop's inner inputs in its own words."""
    for node in graph_def.node:
        if node.op not in LOOP_OPERATORS:
            continue
        parts = node.name.split("/")
        at = next((i for i, part in enumerate(parts) if part.startswith("while")), len(parts))
        layer = "/".join(parts[:at]) or node.name
        raise PathError(
            "value", "the recurrent layer '%s' is a loop in this frozen graph (%s node '%s'), "
            "which no layer of the model file computes; convert the Keras model itself (.keras "
            "or .h5), whose recurrent layers convert unrolled over a fixed sequence length"
            % (layer, node.op, node.name))


# The operators that hold or read a variable: a GraphDef keeps no variable's
# value, only the operator that would read it from a checkpoint.
VARIABLE_OPERATORS = frozenset(("VariableV2", "Variable", "VarHandleOp", "ReadVariableOp",
                                "AssignVariableOp", "VarIsInitializedOp"))


def refuse_variables(graph_def):
    """Names the first variable of a graph that is not frozen, before
    TensorFlow's converter refuses it in words about a script of its own."""
    node = next((n for n in graph_def.node if n.op in VARIABLE_OPERATORS), None)
    if node is not None:
        raise PathError(
            "value", "the graph holds variables (%s node '%s'), whose values a GraphDef does "
            "not keep; freeze it first (its variables made constants, as "
            "convert_variables_to_constants_v2 does) or convert the SavedModel or Keras model "
            "it comes from" % (node.op, node.name))


def graph_ends(graph_def):
    """The graph's placeholders and the nodes nothing reads, in graph order."""
    read = set()
    for node in graph_def.node:
        for name in node.input:
            read.add(name.lstrip("^").split(":")[0])
    inputs = [n.name for n in graph_def.node if n.op == "Placeholder"]
    outputs = [n.name for n in graph_def.node if n.name not in read and n.op not in NOT_OUTPUTS]
    return inputs, outputs


def node_name(name):
    """The node a tensor name names: TensorFlow's converter of frozen graphs
    takes "x" for the first output of node x, and "x:0" for none."""
    return name[:-2] if name.endswith(":0") else name


def frozen_graph_ends(request):
    """The placeholders and ends of a frozen graph file, which its
    conversion takes when it is given no names."""
    graph_def = graph_def_of(read_graph_file(path_of(request, "file")))
    inputs, outputs = graph_ends(graph_def)
    return {"inputs": inputs, "outputs": outputs}


def placeholder_shapes(graph_def, names, default_shape):
    """Each named placeholder's shape with its open extents settled: the batch
    becomes 1, other open extents come from the driver's shape."""
    shapes = {}
    by_name = {n.name: n for n in graph_def.node}
    for name in names:
        node = by_name.get(name.split(":")[0])
        if node is None or "shape" not in node.attr or node.attr["shape"].shape.unknown_rank:
            continue
        dims = [d.size for d in node.attr["shape"].shape.dim]
        if all(d >= 0 for d in dims):
            shapes[name] = dims
            continue
        settled = []
        for i, d in enumerate(dims):
            if d >= 0:
                settled.append(d)
            elif i == 0:
                settled.append(1)
            elif len(default_shape) == len(dims):
                settled.append(int(default_shape[i]))
            else:
                raise PathError(
                    "value",
                    "input %s has an open extent at position %d; give the input shape" % (name, i),
                )
        shapes[name] = settled
    return shapes


def placeholder_type(graph_def, name):
    """The name and element type of the placeholder `name` names; None for a
    node of another kind."""
    tf = tensorflow()
    node = next((n for n in graph_def.node if n.name == node_name(name).split(":")[0]), None)
    if node is None or "dtype" not in node.attr:
        return None
    return node.name, tf.dtypes.as_dtype(node.attr["dtype"].type).name


# --- Calibration ------------------------------------------------------------

NORMALISATIONS = {"unsigned": (1.0 / 255.0, 0.0), "signed": (1.0 / 127.5, -1.0), "none": (1.0, 0.0)}


def sample_arrays(array, shape, origin):
    """The samples one .npy array holds: one input of the model's shape,
    with or without its batch axis, or several along a leading axis; each
    with the name a refusal gives it."""
    import numpy as np

    shape = tuple(shape)
    if array.shape == shape:
        return [(array, origin)]
    if array.shape == shape[1:]:
        return [(array[np.newaxis], origin)]
    if array.shape[1:] == shape:
        return [(a, "%d of %s" % (i, origin)) for i, a in enumerate(array)]
    if array.shape[1:] == shape[1:]:
        return [(a[np.newaxis], "%d of %s" % (i, origin)) for i, a in enumerate(array)]
    raise PathError(
        "value",
        "calibration sample %s has shape %s, and the model input's is %s"
        % (origin, list(array.shape), list(shape)),
    )


def regular_file(path, what):
    """Refuses a sample that is no regular file: a device (a link to
    /dev/zero), a FIFO or a socket would be read without end or wait
    forever; a directory named as a sample is one too."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise PathError("value", "%s %s: %s" % (what, path, error.strerror)) from None
    if stat.S_ISDIR(info.st_mode):
        raise PathError("value", "%s %s is a directory, not a file, so it is not read"
                        % (what, path))
    if not stat.S_ISREG(info.st_mode):
        raise PathError(
            "value",
            "%s %s is no regular file (a device, FIFO or socket), so it is not read"
            % (what, path),
        )
    return info.st_size


def load_npy(path, what="calibration sample"):
    """The array of a .npy file, its header checked against the file's size
    before any of it is read: a header may declare far more than the file
    holds. The array is mapped, not read: only the samples taken are read
    from it, so that a file of gigabytes costs what they hold. The check's
    --samples are read here too (`what` names them)."""
    import numpy as np

    size = regular_file(path, what)
    with open(path, "rb") as opened:
        try:
            major, _ = np.lib.format.read_magic(opened)
            read_header = (np.lib.format.read_array_header_1_0 if major == 1
                           else np.lib.format.read_array_header_2_0)
            shape, _, dtype = read_header(opened)
        except ValueError:
            raise PathError(
                "value", "%s %s is no .npy array file" % (what, path)
            ) from None
        if dtype.hasobject:
            raise PathError(
                "value",
                "%s %s holds Python objects, which are never loaded" % (what, path),
            )
        declared = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        held = size - opened.tell()
        if declared > held:
            raise PathError(
                "value",
                "%s %s declares %d bytes of data and holds %d"
                % (what, path, declared, held),
            )
    try:
        return np.load(path, allow_pickle=False, mmap_mode="r" if declared else None)
    except (ValueError, OSError, MemoryError) as error:
        raise PathError("value", "%s %s: %s" % (what, path, first_line(error))) from None


# The most pixels a calibration image may declare: 8192 x 8192. Decoded,
# then held as float32, a larger one takes gigabytes for one sample.
MAX_IMAGE_PIXELS = 8192 * 8192


def declared_image_size(path):
    """The width and height a PNG or JPEG header declares; None where the
    header says none."""
    with open(path, "rb") as opened:
        head = opened.read(33)
        if head.startswith(b"\x89PNG\r\n\x1a\n") and head[12:16] == b"IHDR":
            return int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
        if not head.startswith(b"\xff\xd8"):
            return None
        opened.seek(2)
        # The JPEG segments up to the frame header, which holds the size.
        while True:
            marker = opened.read(4)
            if len(marker) < 4 or marker[0] != 0xFF:
                return None
            kind, length = marker[1], int.from_bytes(marker[2:4], "big")
            if kind in (0xC0, 0xC1, 0xC2, 0xC3, 0xC5, 0xC6, 0xC7, 0xC9, 0xCA, 0xCB, 0xCD,
                        0xCE, 0xCF):
                frame = opened.read(5)
                if len(frame) < 5:
                    return None
                return int.from_bytes(frame[3:5], "big"), int.from_bytes(frame[1:3], "big")
            opened.seek(length - 2, os.SEEK_CUR)


def image_sample(path, shape, normalisation):
    tf = tensorflow()
    if len(shape) != 4:
        raise PathError(
            "value",
            "calibration image %s: the model input %s is no image batch" % (path, list(shape)),
        )
    regular_file(path, "calibration image")
    size = declared_image_size(path)
    if size is not None and size[0] * size[1] > MAX_IMAGE_PIXELS:
        raise PathError(
            "value",
            "calibration image %s declares %d x %d pixels, more than the %d a sample may have"
            % (path, size[0], size[1], MAX_IMAGE_PIXELS),
        )
    try:
        data = tf.io.read_file(tensorflow_path(path))
        image = tf.io.decode_image(data, channels=int(shape[3]), expand_animations=False)
    except (tf.errors.OpError, ValueError) as error:
        # TensorFlow's text starts with the name of its internal function.
        text = first_line(error).split("}}")[-1].strip()
        raise PathError("value", "calibration image %s: %s" % (path, text)) from None
    image = tf.image.resize(tf.cast(image, tf.float32), (int(shape[1]), int(shape[2])))
    scale, offset = NORMALISATIONS[normalisation]
    return (image.numpy() * scale + offset)[None]


def finite_samples(chosen, dtype):
    """The samples as the model's inputs, each checked to hold numbers the
    calibration can range: a NaN or an infinity would calibrate nothing, and
    a value past half of float32's largest makes the range overflow."""
    import numpy as np

    largest = float(np.finfo(np.float32).max) / 2
    inputs = []
    for sample, origin in chosen:
        values = np.asarray(sample)
        if values.dtype.kind in "fc":
            if not np.isfinite(values).all():
                raise PathError(
                    "value", "calibration sample %s holds NaN or infinite values" % origin
                )
            if values.size and float(np.abs(values).max()) > largest:
                raise PathError(
                    "value",
                    "calibration sample %s holds values beyond %g, whose range float32 "
                    "cannot hold" % (origin, largest),
                )
        inputs.append(np.asarray(values, dtype=dtype))
    return inputs


# The element types of inputs that calibration samples stand for, as
# TensorFlow names them.
NUMBER_TYPES = frozenset(("float16", "float32", "float64", "int8", "uint8", "int16", "uint16",
                          "int32", "uint32", "int64", "uint64"))


def calibration_inputs(dataset, model_shape, model_input=None):
    """The calibration inputs a dataset description names, in the model
    input's shape: the model's extents where it has them, the driver's shape
    for the open ones. `model_input` is the input's name and element type:
    an integer input (an Embedding's indices) takes them in its own type, an
    input of no number type none."""
    import numpy as np

    input_name, model_dtype = model_input or (None, None)
    if model_dtype is not None and model_dtype not in NUMBER_TYPES:
        raise PathError(
            "value", "the model input '%s' takes %s values, which calibration samples cannot "
            "stand for; quantise a model whose inputs take numbers" % (input_name, model_dtype))
    samples = path_of(dataset, "samples") if dataset.get("samples_hex") else None
    if not samples:
        raise PathError(
            "value",
            "quantising needs calibration samples: a .npy file of inputs, a directory of .npy "
            "files or a directory of PNG or JPEG images (--samples)",
        )
    default_shape = dataset["default_shape"]
    shape = list(model_shape) if model_shape is not None else list(default_shape)
    for i, extent in enumerate(shape):
        if extent is None:
            shape[i] = 1 if i == 0 else (default_shape[i] if i < len(default_shape) else None)
    if any(extent is None for extent in shape):
        raise PathError("value", "the model input's shape %s is not known" % model_shape)
    normalisation = dataset.get("quant_norm", "unsigned")
    if normalisation not in NORMALISATIONS:
        raise PathError(
            "value", "unknown quant_norm '%s': use unsigned, signed or none" % normalisation
        )
    limit = dataset.get("num_samples")
    dtype = np.dtype(dataset.get("model_input_type", "float32"))
    integer_input = model_dtype is not None and np.issubdtype(np.dtype(model_dtype), np.integer)
    if integer_input:
        dtype = np.dtype(model_dtype)
    if os.path.isdir(samples):
        names = sorted(os.listdir(samples))
        paths = [os.path.join(samples, n) for n in names]
        arrays = [p for p in paths if p.lower().endswith(".npy")]
        images = [p for p in paths if p.lower().endswith(IMAGE_ENDINGS)]
        if not arrays and not images:
            raise PathError(
                "value", "calibration directory %s holds no .npy, PNG or JPEG file" % samples
            )
        if arrays and images:
            raise PathError(
                "value",
                "calibration directory %s holds both .npy files and images; keep one kind "
                "there" % samples,
            )
        chosen = []
        for path in arrays or images:
            if limit and len(chosen) >= limit:
                break
            if arrays:
                chosen.extend(sample_arrays(load_npy(path), shape, path))
            else:
                chosen.append((image_sample(path, shape, normalisation), path))
    elif os.path.lexists(samples):
        chosen = sample_arrays(load_npy(samples), shape, samples)
    else:
        raise PathError("value", "calibration samples %s: no such file or directory" % samples)
    if limit:
        chosen = chosen[:limit]
    if not chosen:
        raise PathError("value", "calibration samples %s hold no sample" % samples)
    if integer_input and not all(
            np.issubdtype(np.asarray(sample).dtype, np.integer) for sample, _ in chosen):
        raise PathError(
            "value", "calibration samples %s are not integers, and the model input '%s' takes "
            "%s values; the samples must hold the input's type"
            % (samples, input_name, dtype.name))
    return finite_samples(chosen, dtype)


# --- Conversion ---------------------------------------------------------------


def make_converter(source):
    """The TFLite converter of a source description, the shape of the
    model's first input (None where unknown), the Keras model prepared
    (None for other sources), the number of inputs and the first input's
    name and element type (None where the model has none)."""
    tf = tensorflow()
    kind = source["kind"]
    path = tensorflow_path(path_of(source, "path")) if "path_hex" in source else None
    if kind == "keras" and not is_directory(path):
        prepared = prepared_keras_model(source)
        first = prepared.shapes[0] if prepared.shapes else None
        typed = (prepared.names[0], str(prepared.dtypes[0])) if prepared.dtypes else None
        return (tf.lite.TFLiteConverter.from_keras_model(prepared.model), first, prepared,
                len(prepared.shapes), typed)
    if kind in ("keras", "saved_model"):
        signature = saved_model_signature(path)
        specs = signature.structured_input_signature[1]
        first = shape_list(next(iter(specs.values())).shape) if specs else None
        typed = next(((key, spec.dtype.name) for key, spec in specs.items()), None)
        return tf.lite.TFLiteConverter.from_saved_model(path), first, None, len(specs), typed
    if kind == "graph_def":
        if "file_hex" in source:
            source["data"] = read_graph_file(path_of(source, "file"))
        graph_def = graph_def_of(source["data"])
        refuse_loops(graph_def)
        refuse_variables(graph_def)
        inputs = [node_name(name) for name in source.get("inputs") or []]
        outputs = [node_name(name) for name in source.get("outputs") or []]
        found_inputs, found_outputs = graph_ends(graph_def)
        inputs = inputs or found_inputs
        outputs = outputs or found_outputs
        if not inputs or not outputs:
            raise PathError("value", "the graph has no placeholder or no output node")
        # A shape the driver gives fills only the extents the placeholder
        # leaves open: the graph's own extents are what its weights fit.
        given = {node_name(name): shape
                 for name, shape in (source.get("input_shapes") or {}).items()}
        shapes = placeholder_shapes(graph_def, inputs, source["default_shape"])
        for name, shape in given.items():
            shapes[name] = placeholder_shapes(graph_def, [name], shape).get(name, shape)
        # The converter of frozen graphs reads a file: one that no name
        # leads to, so that nothing is left however the process ends.
        with unnamed_file(source["data"]) as path:
            converter = tf.compat.v1.lite.TFLiteConverter.from_frozen_graph(
                path, inputs, outputs, shapes or None
            )
        first = shapes.get(inputs[0]) if inputs else None
        return converter, first, None, len(inputs), placeholder_type(graph_def, inputs[0])
    raise PathError("value", "unknown model kind %s" % kind)


def apply_settings(converter, settings, first_shape, first_input=None):
    tf = tensorflow()
    if settings.get("optimizations"):
        # Only the optimisation goes into `optimizations`: an operator set
        # there is no optimisation, and the file must hold built-in
        # operators only, so no TensorFlow operator set is enabled.
        converter.optimizations = [
            tf.lite.Optimize.DEFAULT
            for name in settings["optimizations"]
            if name == "Optimize.DEFAULT"
        ]
    dataset = settings.get("representative_dataset")
    if dataset is not None:
        inputs = calibration_inputs(dataset, first_shape, first_input)

        def representative_dataset():
            for done, sample in enumerate(inputs):
                progress(stage="Calibrating %d samples" % len(inputs), done=done,
                         total=len(inputs))
                yield [sample]
            progress(stage="Calibrating %d samples" % len(inputs), done=len(inputs),
                     total=len(inputs))

        converter.representative_dataset = representative_dataset
    types = {"int8": tf.int8, "uint8": tf.uint8}
    if settings.get("inference_input_type") in types:
        converter.inference_input_type = types[settings["inference_input_type"]]
    if settings.get("inference_output_type") in types:
        converter.inference_output_type = types[settings["inference_output_type"]]
    if settings.get("experimental_new_quantizer") is not None:
        converter.experimental_new_quantizer = bool(settings["experimental_new_quantizer"])
    if settings.get("experimental_new_converter") is False:
        # This TensorFlow has one converter only: the other mode would fail
        # on a missing component, which says nothing about the model.
        raise PathError("no_other_converter", "")


# How a refusal calls a model without Keras layers, by its kind.
ORIGINS = {"saved_model": "the SavedModel", "keras": "the SavedModel",
           "graph_def": "the frozen graph"}


def convert(source, settings, for_check=False):
    """The TensorFlow Lite bytes of a source description with the converter
    settings given. A Keras model's or SavedModel's inputs and outputs take
    the Keras model's names, else the signature's. `for_check`: the check's
    own conversion of its source, which reports no stage and is not what a
    conversion of this process made."""
    converter, first_shape, prepared, input_count, first_input = make_converter(source)
    if settings.get("representative_dataset") is not None and input_count > 1:
        # Each calibration sample is one input's.
        raise PathError("multi_input", "")
    apply_settings(converter, settings, first_shape, first_input)
    # The driver's second try turns the new converter or quantiser off.
    again = [part for setting, part in (("experimental_new_converter", "converter"),
                                        ("experimental_new_quantizer", "quantiser"))
             if settings.get(setting) is False]
    if not for_check:
        progress(stage="TensorFlow converting" +
                 (" again, with the earlier %s" % " and ".join(again) if again else ""))
    origin = ORIGINS.get(source["kind"], "the SavedModel")
    saved = watch_saved_files(converter)
    try:
        data = converter.convert()
    except Exception as error:
        line = converter_failure(error, prepared.model if prepared else None, origin)
        if line is None:
            line = beyond_file_size_limit(source, saved["largest"])
        if line is None:
            line = beyond_process_limit(saved)
        if line is None:
            raise
        raise PathError("runtime", line) from None
    if source["kind"] in ("keras", "saved_model"):
        data = with_tensor_names(data, prepared.output_names if prepared else [])
    refuse_l2_normalisation(data, origin, prepared.model if prepared else None)
    if for_check:
        return data
    LAST_CONVERTED["tflite"] = data
    LOADED_MODELS.clear()
    return data


def folder_file_sizes(path):
    """The sizes of the files under the folder `path` (none where it
    cannot be read)."""
    sizes = []
    try:
        for folder, _, names in os.walk(path):
            sizes += [os.stat(os.path.join(folder, name)).st_size for name in names]
    except OSError:
        pass
    return sizes


def watch_saved_files(converter):
    """{"largest": the size of the largest file TensorFlow's converter of a
    Keras model wrote into the folder it saves the model into on the way,
    taken before the folder is removed, "failure": the exception a step of
    that save failed with, "unsaved": whether the save failed}: a save the file-size limit cut short, or that
    could not start a thread, is swallowed there, and the converter then
    fails in words of its own ("'NoneType' object is not callable")."""
    seen = {"largest": 0, "failure": None, "unsaved": False}
    save = getattr(converter, "_convert_keras_to_saved_model", None)
    if save is None:
        return seen
    try:
        from keras.export import ExportArchive
    except ImportError:
        ExportArchive = None
    steps = ("track", "add_endpoint", "write_out")

    def recorded(step):
        def run(*arguments, **named):
            try:
                return step(*arguments, **named)
            except Exception as error:
                seen["failure"] = error
                raise
        return run

    def saving(folder, *rest, **named):
        # The steps of the save, whose failure the converter swallows, each
        # recorded as it fails.
        kept = {name: getattr(ExportArchive, name) for name in steps
                if ExportArchive is not None and hasattr(ExportArchive, name)}
        for name, step in kept.items():
            setattr(ExportArchive, name, recorded(step))
        try:
            saved = save(folder, *rest, **named)
            # (None, None, None): the save failed, and the converter goes on.
            seen["unsaved"] = not saved or saved[0] is None
            return saved
        finally:
            for name, step in kept.items():
                setattr(ExportArchive, name, step)
            seen["largest"] = max([seen["largest"]] + folder_file_sizes(folder))

    converter._convert_keras_to_saved_model = saving
    return seen


def beyond_process_limit(saved):
    """The line of a conversion whose save of a Keras model on the way failed
    under a limit of the user's processes (ulimit -u), or None. A thread of
    that save that cannot start leaves a file unwritten, the step after it
    fails on the missing file, and the converter swallows that failure and
    then fails in words of its own ("'NoneType' object is not callable").
    `saved`: what watch_saved_files saw."""
    import resource

    if not saved["unsaved"] or os.getuid() == 0:
        return None
    limit = resource.getrlimit(resource.RLIMIT_NPROC)[0]
    if limit == resource.RLIM_INFINITY:
        return None
    failure = saved["failure"]
    reason = (str(failure).strip().splitlines() or [type(failure).__name__])[0] \
        if failure is not None else "the save failed"
    return ("TensorFlow's converter cannot save the model into its temporary folder under its "
            "limit of %d processes (ulimit -u): %s" % (limit, reason))


def beyond_file_size_limit(source, saved=0):
    """The line of a conversion that the file-size limit (ulimit -f) stopped,
    or None. TensorFlow's converter writes a Keras model or SavedModel into
    a temporary folder on the way, as large as the model's own files; a
    write beyond the limit fails (SIGXFSZ is ignored here, as in the
    converter) and the converter words it as some later failure. `saved`:
    the largest file the converter saved a Keras model into on the way; one
    of the limit's size was cut short there."""
    import resource

    limit = resource.getrlimit(resource.RLIMIT_FSIZE)[0]
    if limit == resource.RLIM_INFINITY:
        return None
    # The model's own file beyond the limit is the one said.
    sizes = []
    if "path_hex" in source:
        path = path_of(source, "path")
        sizes = folder_file_sizes(path) if os.path.isdir(path) else []
        try:
            if not os.path.isdir(path):
                sizes.append(os.stat(path).st_size)
        except OSError:
            pass
    if sizes and max(sizes) > limit:
        return ("TensorFlow's converter cannot write the model into its temporary folder: a "
                "file of %d bytes is beyond the file-size limit of %d bytes (ulimit -f): File "
                "too large" % (max(sizes), limit))
    if saved >= limit:
        return ("TensorFlow's converter cannot write the model into its temporary folder: a "
                "file there reached the file-size limit of %d bytes (ulimit -f): File too large"
                % limit)
    return None


# --- Requests -------------------------------------------------------------------


def handle(request, payload):
    try:
        return handle_request(request, payload)
    finally:
        close_name_handles()


def handle_request(request, payload):
    op = request.get("op")
    if op == "version":
        return {"version": tensorflow().__version__}, b""
    if op == "keras_inputs":
        return keras_inputs(request["source"]), b""
    if op == "graph_ends":
        return frozen_graph_ends(request), b""
    if op == "convert":
        source = dict(request["source"])
        if source["kind"] == "graph_def" and "file_hex" not in source:
            source["data"] = payload
        return {}, convert(source, request.get("settings", {}))
    if op in SOURCE_REQUESTS:
        return SOURCE_REQUESTS[op](request, payload)
    raise PathError("value", "unknown request %s" % op)


def memory_wanting(error):
    """The error of `error`'s chain that says memory was wanting, or None: a
    MemoryError; under an address-space limit also a library that found no
    memory and fails without saying so ("error return without exception
    set"), or a module that could not be imported, also one a RuntimeError
    of TensorFlow's holds ("Could not import original test/binary
    location")."""
    if isinstance(error, MemoryError):
        return error
    if not address_space_words():
        return None
    seen = error
    for _ in range(16):
        if seen is None:
            return None
        if isinstance(seen, (MemoryError, SystemError, ImportError)):
            return seen
        held = [a for a in seen.args if isinstance(a, (MemoryError, ImportError))]
        if held:
            return held[0]
        seen = seen.__cause__ or seen.__context__
    return None


def answer(error):
    if isinstance(error, PathError):
        return {"ok": False, "kind": error.kind, "message": str(error)}
    kind = "value" if isinstance(error, ValueError) else "runtime"
    wanting = memory_wanting(error)
    if wanting is not None:
        # Most often the address-space limit: said, as the first words of a
        # MemoryError (none, or numpy's "Unable to allocate ...") do not;
        # a check it stops is refused.
        return {"ok": False, "kind": "memory", "message": "%s ran out of memory%s: %s" % (
            sys.executable, address_space_words(), first_line(wanting))}
    if isinstance(error, OSError) and error.filename is not None:
        message = "%s: %s" % (error.filename, error.strerror or first_line(error))
    else:
        message = first_line(error)
    return {"ok": False, "kind": kind, "message": message}


# The key of a text whose bytes are no UTF-8 on an answer line (see wire).
WIRE_BYTES = "__bytes_hex__"


def wire(value):
    """`value` as an answer line carries it: JSON holds UTF-8 only, so a text
    that is none (a file name's bytes kept as surrogate escapes) goes as
    {WIRE_BYTES: the hex of its bytes}, which the converter reads back into
    those bytes."""
    if isinstance(value, str):
        try:
            value.encode("utf-8")
        except UnicodeEncodeError:
            return {WIRE_BYTES: value.encode("utf-8", "surrogateescape").hex()}
        return value
    if isinstance(value, dict):
        return {key: wire(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return [wire(item) for item in value]
    return value


def end_with_the_caller(requests):
    """Ends the process at once when the converter has gone (a signal ended
    it while it waited for an answer): TensorFlow's work would go on for
    seconds with no one to read it. The converter closes its end only to
    end the process."""
    import select

    watch = select.poll()
    watch.register(requests, select.POLLRDHUP)
    # Whatever it reports (the end closed, hung up, no longer valid), the
    # converter's end can no longer be used.
    watch.poll()
    sys.stderr.flush()
    os._exit(0)


def serve(idle_seconds=None):
    """Answers requests until standard input ends, or until it has been idle
    for `idle_seconds` (a process kept between conversions)."""
    import select
    import signal
    import threading

    global REPORT, REPLIES_FD
    # Ctrl-C ends the process at once, even inside TensorFlow; the converter
    # sees it so ended and stops the conversion as interrupted.
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    # The answers keep standard output to themselves: whatever TensorFlow
    # prints goes to standard error, which the converter keeps quiet.
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    REPLIES_FD = replies.fileno()
    requests = sys.stdin.buffer
    # A thread that cannot start (the user's processes at their limit) is
    # the answer to the first request, and the process then ends.
    unstarted = None
    try:
        threading.Thread(target=end_with_the_caller, args=(requests.fileno(),),
                         daemon=True).start()
    except RuntimeError as error:
        unstarted = error

    def report(message):
        replies.write(json.dumps({"progress": wire(message)}).encode() + b"\n")
        replies.flush()

    REPORT = report
    while True:
        if idle_seconds and not select.select([requests], [], [], idle_seconds)[0]:
            return
        line = requests.readline()
        if not line:
            return
        data = b""
        request = {}
        try:
            request = json.loads(line)
            size = int(request.get("payload", 0))
            data = requests.read(size) if size else b""
            if unstarted is not None:
                raise PathError("threads", first_line(unstarted))
            value, data = handle(request, data)
            header = dict(value, ok=True, size=len(data))
        except Exception as error:  # every failure becomes one answer line
            header, data = answer(error), b""
        replies.write(json.dumps(wire(header)).encode() + b"\n")
        replies.write(data)
        replies.flush()
        if unstarted is not None:
            return
        if idle_seconds and isinstance(request, dict) and request.get("op") == "convert":
            # What the conversion left goes while the converter works on its
            # answer (after the other requests the next one comes at once);
            # a process that serves one conversion ends instead.
            import gc

            del data
            gc.collect()


if __name__ == "__main__":
    serve(float(sys.argv[1]) if len(sys.argv) > 1 else None)
    # The answers are given: TensorFlow's own shutdown takes seconds and
    # leaves nothing the converter needs.
    sys.stderr.flush()
    os._exit(0)
