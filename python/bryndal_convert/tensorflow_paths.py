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

import json
import os
import stat

# Quiet unless the user asks for TensorFlow's logging.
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
    except ImportError as error:
        raise PathError("missing_tensorflow", first_line(error)) from None
    return tf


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


# Handles opened for names TensorFlow cannot take, closed after each request.
NAME_HANDLES = []


def tensorflow_path(path):
    """A path TensorFlow can take for `path`. TensorFlow encodes every path as
    UTF-8, so a name that is none (its bytes kept as surrogate escapes) goes
    by a handle of /proc/self/fd: of the folder itself, or of the folder
    that holds a file of a UTF-8 name, so that its ending stays."""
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
    return through + "/" + name if name else through


def close_name_handles():
    while NAME_HANDLES:
        os.close(NAME_HANDLES.pop())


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
    # before it.
    keras.backend.clear_session()
    try:
        return keras.models.load_model(
            tensorflow_path(path_of(source, "path")),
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
        raise PathError("value", keras_failure(error)) from None
    except TypeError as error:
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
    """The shapes of a Keras model's inputs, and whether `input` is a
    sequence. A Keras SavedModel directory is read through its signature."""
    path = tensorflow_path(path_of(source, "path"))
    if is_directory(path):
        signature = saved_model_signature(path)
        specs = signature.structured_input_signature[1]
        shapes = [shape_list(spec.shape) for spec in specs.values()]
        return {"is_sequence": len(shapes) > 1, "shapes": shapes}
    model = load_keras_model(source)
    inputs = model.input
    if isinstance(inputs, dict):
        inputs = list(inputs.values())
    if isinstance(inputs, (list, tuple)):
        return {"is_sequence": True, "shapes": [shape_list(t.shape) for t in inputs]}
    return {"is_sequence": False, "shapes": [shape_list(inputs.shape)]}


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


def graph_ends(graph_def):
    """The graph's placeholders and the nodes nothing reads, in graph order."""
    read = set()
    for node in graph_def.node:
        for name in node.input:
            read.add(name.lstrip("^").split(":")[0])
    inputs = [n.name for n in graph_def.node if n.op == "Placeholder"]
    outputs = [n.name for n in graph_def.node if n.name not in read and n.op not in NOT_OUTPUTS]
    return inputs, outputs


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
    forever."""
    try:
        info = os.stat(path)
    except OSError as error:
        raise PathError("value", "%s %s: %s" % (what, path, error.strerror)) from None
    if not stat.S_ISREG(info.st_mode):
        raise PathError(
            "value",
            "%s %s is no regular file (a device, FIFO or socket), so it is not read"
            % (what, path),
        )
    return info.st_size


def load_npy(path):
    """The array of a .npy file, its header checked against the file's size
    before any of it is read: a header may declare far more than the file
    holds."""
    import numpy as np

    size = regular_file(path, "calibration sample")
    with open(path, "rb") as opened:
        try:
            major, _ = np.lib.format.read_magic(opened)
            read_header = (np.lib.format.read_array_header_1_0 if major == 1
                           else np.lib.format.read_array_header_2_0)
            shape, _, dtype = read_header(opened)
        except ValueError:
            raise PathError(
                "value", "calibration sample %s is no .npy array file" % path
            ) from None
        if dtype.hasobject:
            raise PathError(
                "value",
                "calibration sample %s holds Python objects, which are never loaded" % path,
            )
        declared = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        held = size - opened.tell()
        if declared > held:
            raise PathError(
                "value",
                "calibration sample %s declares %d bytes of data and holds %d"
                % (path, declared, held),
            )
    try:
        return np.load(path, allow_pickle=False)
    except (ValueError, OSError, MemoryError) as error:
        raise PathError("value", "calibration sample %s: %s" % (path, first_line(error))) from None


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


def calibration_inputs(dataset, model_shape):
    """The calibration inputs a dataset description names, in the model
    input's shape: the model's extents where it has them, the driver's shape
    for the open ones."""
    import numpy as np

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
    return finite_samples(chosen, dtype)


# --- Conversion ---------------------------------------------------------------


def make_converter(source):
    """The TFLite converter of a source description, and the shape of the
    model's first input (None where unknown)."""
    tf = tensorflow()
    kind = source["kind"]
    path = tensorflow_path(path_of(source, "path")) if "path_hex" in source else None
    if kind == "keras" and not is_directory(path):
        model = load_keras_model(source)
        inputs = model.inputs
        first = shape_list(inputs[0].shape) if inputs else None
        return tf.lite.TFLiteConverter.from_keras_model(model), first
    if kind in ("keras", "saved_model"):
        signature = saved_model_signature(path)
        specs = list(signature.structured_input_signature[1].values())
        first = shape_list(specs[0].shape) if specs else None
        return tf.lite.TFLiteConverter.from_saved_model(path), first
    if kind == "graph_def":
        if "file_hex" in source:
            source["data"] = read_graph_file(path_of(source, "file"))
        graph_def = graph_def_of(source["data"])
        inputs, outputs = source.get("inputs") or [], source.get("outputs") or []
        found_inputs, found_outputs = graph_ends(graph_def)
        inputs = inputs or found_inputs
        outputs = outputs or found_outputs
        if not inputs or not outputs:
            raise PathError("value", "the graph has no placeholder or no output node")
        # A shape the driver gives fills only the extents the placeholder
        # leaves open: the graph's own extents are what its weights fit.
        given = source.get("input_shapes") or {}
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
        return converter, first
    raise PathError("value", "unknown model kind %s" % kind)


def apply_settings(converter, settings, first_shape):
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
        inputs = calibration_inputs(dataset, first_shape)

        def representative_dataset():
            for sample in inputs:
                yield [sample]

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


def convert(source, settings):
    """The TensorFlow Lite bytes of a source description with the converter
    settings given."""
    converter, first_shape = make_converter(source)
    apply_settings(converter, settings, first_shape)
    LAST_CONVERTED["tflite"] = converter.convert()
    return LAST_CONVERTED["tflite"]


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
    if op == "convert":
        source = dict(request["source"])
        if source["kind"] == "graph_def" and "file_hex" not in source:
            source["data"] = payload
        return {}, convert(source, request.get("settings", {}))
    if op in SOURCE_REQUESTS:
        return SOURCE_REQUESTS[op](request, payload)
    raise PathError("value", "unknown request %s" % op)


def answer(error):
    if isinstance(error, PathError):
        return {"ok": False, "kind": error.kind, "message": str(error)}
    kind = "value" if isinstance(error, ValueError) else "runtime"
    if isinstance(error, OSError) and error.filename is not None:
        message = "%s: %s" % (error.filename, error.strerror or first_line(error))
    else:
        message = first_line(error)
    return {"ok": False, "kind": kind, "message": message}


def serve():
    # Ctrl-C ends the process at once, even inside TensorFlow; the converter
    # sees it so ended and stops the conversion as interrupted.
    import signal

    signal.signal(signal.SIGINT, signal.SIG_DFL)
    # The answers keep standard output to themselves: whatever TensorFlow
    # prints goes to standard error, which the converter keeps quiet.
    replies = os.fdopen(os.dup(1), "wb")
    os.dup2(2, 1)
    requests = sys.stdin.buffer
    while True:
        line = requests.readline()
        if not line:
            return
        data = b""
        try:
            request = json.loads(line)
            size = int(request.get("payload", 0))
            data = requests.read(size) if size else b""
            value, data = handle(request, data)
            header = dict(value, ok=True, size=len(data))
        except Exception as error:  # every failure becomes one answer line
            header, data = answer(error), b""
        replies.write(json.dumps(header).encode() + b"\n")
        replies.write(data)
        replies.flush()


if __name__ == "__main__":
    serve()
