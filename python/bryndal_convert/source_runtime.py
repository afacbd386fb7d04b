"""The source model's own runtime, for the check of a converted file.

The converter runs this text in its Python process before the text of
tensorflow_paths.py, whose request loop answers the requests named in
SOURCE_REQUESTS: TensorFlow Lite models (and what TensorFlow's converter
made in this process) by TensorFlow's interpreter, or LiteRT's where that is
what is installed; ONNX models by ONNX Runtime; Keras models also by the
Keras model itself.

A request names the source, how many inputs to draw (or the .npy samples to
read) and whether every tensor is wanted or only the outputs. The answer
lists, per input, the tensors with their shapes, their position in the bytes
after the answer line (float32, real values: a quantised tensor is
dequantised with its own scale and zero point) and the operator that made
each, with the steps (scale and zero point) of each quantised tensor of one
scale, whose integers its real values stand for; for a quantised Keras conversion also, per input, the Keras model's
outputs ("unquantised"), which the file is measured against but not judged
by. A runtime that is not installed, or that cannot load the model, is
answered with the one line to print, and the converter goes on.

Only the standard library, NumPy and the runtimes' public APIs are used.
"""

import functools
import os

# NumPy's BLAS threads would only wait for work here, spinning, beside the
# runtime's own.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

# The pinned ONNX Runtime (python/requirements-test.txt); TensorFlow's is
# tensorflow_paths.py's TENSORFLOW_REQUIREMENT.
ONNXRUNTIME_REQUIREMENT = "onnxruntime==1.31.1"


def shell_word(text):
    """`text` as one word of a command line the user is told to run (a
    Python in a folder whose name holds a space)."""
    import shlex

    return shlex.quote(text)


class SourceSkipped(Exception):
    """The check cannot run; the text is the line that says why."""


class SamplesRefused(Exception):
    """The user's inputs of the check cannot be used (unreadable, or of
    another shape than the source's input): the check they asked for on
    them cannot be made, and the conversion is refused; the text is its
    line."""


class WantOfMemory(SamplesRefused):
    """The check cannot run for want of memory (the address-space limit, or
    the machine's): the check asked for cannot be made as it would be with
    more, and the conversion is refused, as for inputs that cannot be
    used."""


def ran_out_of_memory(error):
    """The WantOfMemory of a failure for want of memory as the check
    computes (an array numpy found no room for, a module that could not be
    mapped), which says the limit."""
    import sys

    return WantOfMemory("the check ran out of memory in %s%s: %s"
                        % (sys.executable, address_space_limit(), first_text(error)))


def memory_failure(error):
    """The error of `error`'s chain that says memory was wanting (a
    MemoryError, ENOMEM, a library that could not be mapped, a runtime's
    std::bad_alloc), or None. A package's own error ("import numpy
    failed", ONNX Runtime's RUNTIME_EXCEPTION) may hide it as its cause."""
    import errno

    chain, seen = [], error
    while seen is not None and len(chain) < 16:
        chain.append(seen)
        seen = seen.__cause__ or seen.__context__
    return next((e for e in chain if isinstance(e, MemoryError) or
                 getattr(e, "errno", None) == errno.ENOMEM or
                 any(words in str(e) for words in ("failed to map segment",
                                                   "Cannot allocate memory", "std::bad_alloc"))),
                None)


def runtime_failure(error, failed):
    """Why a runtime could not load or compute the model (`failed`: "ONNX
    Runtime cannot load the model"): for want of memory a WantOfMemory that
    says the limit, else a SourceSkipped with the runtime's reason."""
    if memory_failure(error) is not None:
        return WantOfMemory("%s for want of memory%s: %s"
                            % (failed, address_space_limit(), first_text(error)))
    return SourceSkipped("%s: %s" % (failed, first_text(error)))


def address_space_limit():
    """The address-space limit of this process (ulimit -v) in words, or ""
    where it has none."""
    import resource

    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    if limit == resource.RLIM_INFINITY:
        return ""
    return " under its address-space limit of %d MiB (ulimit -v)" % (limit >> 20)


def import_failure(error, needs, requirement):
    """Why `error`, raised by importing what the check needs, stops it: a
    runtime that is not installed is a SourceSkipped that says how to
    install it; one that is but cannot be imported for want of memory a
    WantOfMemory that says the limit, as one that cannot under an
    address-space limit; one that cannot for another reason a SourceSkipped
    with that reason. `needs` is the line's start ("the check
    of an ONNX model needs ONNX Runtime")."""
    import sys

    memory = memory_failure(error)
    python = sys.executable
    if memory is not None:
        return WantOfMemory("%s, which %s has but cannot import for want of memory%s: %s"
                            % (needs, python, address_space_limit(),
                               first_text(memory) or type(memory).__name__))
    # Under an address-space limit a library that cannot be mapped often
    # fails in words of its own ("import numpy failed"): the limit is what
    # to raise.
    if address_space_limit() and not isinstance(error, ModuleNotFoundError):
        return WantOfMemory("%s, which %s has but cannot import%s: %s"
                            % (needs, python, address_space_limit(),
                               first_text(error) or type(error).__name__))
    if isinstance(error, ModuleNotFoundError):
        return SourceSkipped("%s, which %s cannot import; install it with %s -m pip install %s"
                             % (needs, python, shell_word(python), requirement))
    return SourceSkipped("%s, which %s has but cannot import: %s"
                         % (needs, python, first_text(error) or type(error).__name__))


# --- Inputs ---------------------------------------------------------------------


def is_image_input(shape):
    """A four-dimensional input of one or three channels, last or second."""
    return len(shape) == 4 and (shape[3] in (1, 3) or shape[1] in (1, 3))


def draw_inputs(specs, count, seed, stored=()):
    """`count` inputs per spec from one generator: a quantised or integer
    input over its whole stored range, a float one standard normal, or
    uniform in [0, 1) when every float input is an image. A float input
    that the file stores as 8-bit steps (`stored`, the file's inputs by
    name, else in order) takes the real values of steps drawn over the
    file's whole stored range: both sides are fed the same values. Returns
    the samples, drawn as they are asked for, and the words for how they
    were drawn."""
    import numpy as np

    steps = file_steps(specs, stored)
    floats = [s for s, step in zip(specs, steps) if np.dtype(s["dtype"]).kind == "f" and not step]
    images = bool(floats) and all(is_image_input(s["shape"]) for s in floats)
    for spec in specs:
        dtype = np.dtype(spec["dtype"])
        if dtype.kind not in "fiu" and dtype != np.bool_:
            raise SourceSkipped("input '%s' has element type %s, which the check does not draw"
                                % (spec["name"], dtype))

    def draw(generator):
        sample = []
        for spec, step in zip(specs, steps):
            dtype = np.dtype(spec["dtype"])
            shape = tuple(spec["shape"])
            if dtype.kind == "f" and step:
                info = np.iinfo(step["dtype"])
                drawn = generator.integers(info.min, info.max, shape, endpoint=True)
                sample.append(((drawn - step["zero"]) * step["scale"]).astype(dtype))
            elif dtype.kind == "f":
                values = generator.random(shape) if images else generator.standard_normal(shape)
                sample.append(values.astype(dtype))
            elif dtype.kind in "iu":
                # Bytes and quantised integers over their whole range; other
                # integers (indices, counts) small.
                info = np.iinfo(dtype)
                whole = dtype.itemsize == 1 or quantised(spec)
                low, high = (info.min, info.max) if whole else (0, 3)
                sample.append(generator.integers(low, high, shape, endpoint=True).astype(dtype))
            else:
                sample.append(generator.integers(0, 2, shape).astype(dtype))
        return sample

    if floats:
        how = "uniform in [0, 1) (an image model)" if images else "standard normal"
    else:
        how = "over the inputs' whole stored range"
    return DrawnInputs(count, lambda: np.random.default_rng(seed), draw), \
        "%d inputs drawn from seed %d, %s" % (count, seed, how)


class DrawnInputs:
    """`count` inputs drawn one after another from one generator, each made
    when it is asked for: a check of many inputs holds one at a time. An
    input before the last one made is drawn again from the start."""

    def __init__(self, count, generator, draw):
        self.count, self.generator, self.draw = count, generator, draw
        self.source, self.made, self.last = None, 0, None

    def __len__(self):
        return self.count

    def __getitem__(self, index):
        if not 0 <= index < self.count:
            raise IndexError(index)
        if self.source is None or index < self.made - 1:
            self.source, self.made = self.generator(), 0
        while self.made <= index:
            self.last = self.draw(self.source)
            self.made += 1
        return self.last


class PreparedInputs:
    """Inputs read from samples, each made into the model input's stored
    values when it is asked for."""

    def __init__(self, arrays, prepare):
        self.arrays, self.prepare = arrays, prepare

    def __len__(self):
        return len(self.arrays)

    def __getitem__(self, index):
        return [self.prepare(self.arrays[index])]


def file_steps(specs, stored):
    """Per source input, the stored form of the file's input that stands
    for it (of its name, else in its place), or None."""
    by_name = {s["name"]: s for s in stored}
    in_place = len(stored) == len(specs)
    return [by_name.get(spec["name"]) or (stored[at] if in_place and stored[at]["name"] not in {
        s["name"] for s in specs} else None) for at, spec in enumerate(specs)]


def quantised(spec):
    """Whether an input spec carries a scale (one, or one per channel)."""
    import numpy as np

    return spec.get("scale") is not None and bool(np.any(np.asarray(spec["scale"]) != 0))


def sample_files(path, label, images=False):
    """The files of the user's inputs, and whether they are images: the
    .npy file itself, or a directory's .npy files in name order, or (where
    the conversion calibrates on them, `images`) its PNG or JPEG images in
    name order. A directory that holds none of them is refused, named as
    the line names the samples (`label`): the check asked for on them
    cannot be made."""
    if not os.path.isdir(path):
        return [path], False
    names = sorted(os.listdir(path))
    files = [os.path.join(path, n) for n in names if n.endswith(".npy")]
    pictures = [os.path.join(path, n) for n in names if n.lower().endswith(IMAGE_ENDINGS)]
    if files:
        return files, False
    if pictures and images:
        return pictures, True
    if pictures:
        raise SamplesRefused(
            "samples %s hold images and no .npy file: the check reads images only where the "
            "conversion quantises the model and calibrates on them" % label)
    raise SamplesRefused("samples %s hold no .npy file%s"
                         % (label, ", PNG or JPEG image" if images else ""))


def load_samples(path, name=None, images=None):
    """The arrays of the user's inputs, one by one as they are taken (see
    sample_files), images read as the calibration reads them (`images`:
    its normalisation and the source input's shape). A file that cannot be
    read as one is refused, named as the line names the samples (`name`,
    an array handed over in Python, or the file)."""
    files, pictures = sample_files(path, name or path, bool(images))
    for file in files:
        # The calibration's readers (tensorflow_paths.py, run in this
        # process after this text): no device or FIFO, a header checked
        # against the file, the array mapped so that only the inputs taken
        # are read; an image decoded and resized to the input's extents.
        try:
            array = image_sample(file, images[1], images[0]) if pictures else load_npy(
                file, "samples")
        except PathError as refusal:
            text = str(refusal)
            raise SamplesRefused(text.replace(file, name, 1) if name else text) from None
        yield name or file, array


def shape_text(shape):
    return "[%s]" % ", ".join("?" if d is None else str(d) for d in shape)


def fit_samples(arrays, specs, count, name, path, open_extents=False):
    """The user's inputs, read at the source input's shape in its own
    layout: an array of that shape or of it without the batch axis is one
    input, one of either with an axis before it a stack of them. Any other
    shape is refused, never reshaped: the values of another layout would
    land elsewhere. With `open_extents`, the extents the source leaves open
    take any size (before the conversion, which settles them). Real
    values for a quantised input are quantised with its scale and zero
    point; integers are its stored values."""
    import numpy as np

    if len(specs) != 1:
        raise SamplesRefused("--samples gives the inputs of a model of one input; this one has %d"
                             % len(specs))
    spec = specs[0]
    shape = list(spec["shape"])
    for at in spec.get("open", []) if open_extents else []:
        shape[at] = None
    forms = [shape]
    if shape and shape[0] in (1, None):
        forms.append(shape[1:])

    def fits(got, form):
        return len(got) == len(form) and all(f is None or f == g for f, g in zip(got, form))

    samples = []
    for label, array in arrays:
        if count and len(samples) >= count:
            break
        got = list(array.shape)
        if any(fits(got, form) for form in forms):
            samples.append(array)
        elif got and any(fits(got[1:], form) for form in forms):
            samples.extend(array[:count - len(samples)] if count else array)
        else:
            raise SamplesRefused(
                "samples %s have shape %s, and the model's input '%s' is %s: the check reads "
                "them at that shape, in the source's layout, with or without the batch axis"
                % (label, got, spec["name"], shape_text(shape)))
    samples = samples[:count] if count else samples
    if not samples:
        raise SamplesRefused("samples %s hold no input" % (name or path))
    dtype = np.dtype(spec["dtype"])
    quantise = quantised(spec) and dtype.kind in "iu" and samples[0].dtype.kind == "f"

    def prepare(sample):
        stored = sample
        if quantise:
            info = np.iinfo(dtype)
            stored = np.clip(np.round(np.asarray(sample, np.float64) / spec["scale"]) +
                             spec["zero"], info.min, info.max)
        # An input without the batch axis takes it back.
        return np.asarray(stored).astype(dtype).reshape(
            ([1] if np.ndim(sample) < len(shape) else []) + list(np.shape(sample)))

    return PreparedInputs(samples, prepare), "%d inputs from %s" % (len(samples), name or path)


def read_inputs(path, specs, count, name=None, normalisation=None):
    """The inputs of a .npy file, or of a directory of .npy files (or of
    images, where the calibration reads them with `normalisation`) in name
    order, for a model of one input (see fit_samples); the line calls them
    by `name` (an array handed over in Python) or their path."""
    return fit_samples(load_samples(path, name, image_reading(normalisation, specs)), specs, count,
                       name, path)


def image_reading(normalisation, specs):
    """How the calibration reads a folder of images for the source's one
    input: its normalisation and that input's shape; None where no
    calibration reads them."""
    if normalisation is None:
        return None
    return normalisation, list(specs[0]["shape"]) if len(specs) == 1 else []


def open_extents(shape):
    """The positions of the extents a source's input leaves open."""
    return [at for at, d in enumerate(shape) if not isinstance(d, int) or d < 0]


def settle_shape(shape, hint):
    """A shape with its open extents taken from the file's input shape
    `hint`, read in the source's order or, for four dimensions, as the
    channels-last file of a channels-first source. Where the conversion
    replaced known extents (--default-shape gives the batch of an input
    with open extents), the file's shape in the order that keeps the most
    of them: the source is computed at the shape the file was made for."""
    shape = [None if (d is None or not isinstance(d, int) or d < 0) else d for d in shape]
    if hint and len(hint) == len(shape) and all(isinstance(d, int) and d > 0 for d in hint):
        orders = [list(range(len(shape)))]
        if len(shape) == 4:
            orders.append([0, 3, 1, 2])
        replaced = []
        for order in orders:
            mapped = [hint[i] for i in order]
            replaced.append((sum(d is not None and d != m for d, m in zip(shape, mapped)),
                             mapped))
        best = min(replaced, key=lambda r: r[0])
        # Open extents filled and the batch replaced, at most.
        if best[0] == 0 or (best[0] == 1 and shape[0] != best[1][0] and None in shape):
            return best[1]
    return [1 if d is None else d for d in shape]


# --- TensorFlow Lite --------------------------------------------------------------


def tflite_interpreter_class():
    """TensorFlow's interpreter, or LiteRT's where that is what is here."""
    try:
        import tensorflow as tf

        return interpreter_without_delegates(tf.lite.Interpreter,
                                             tf.lite.experimental), "TensorFlow Lite's interpreter"
    except (ImportError, OSError, MemoryError) as error:
        failed = error
    try:
        from ai_edge_litert import interpreter

        return interpreter_without_delegates(interpreter.Interpreter,
                                             interpreter), "LiteRT's interpreter"
    except ModuleNotFoundError:
        pass
    # TensorFlow's failure, unless LiteRT is there and failed otherwise.
    except (ImportError, OSError, MemoryError) as error:
        if isinstance(failed, ModuleNotFoundError):
            failed = error
    raise import_failure(failed,
                         "the check of a TensorFlow Lite model needs TensorFlow's interpreter",
                         TENSORFLOW_REQUIREMENT)


def interpreter_without_delegates(interpreter_class, experimental):
    """The interpreter with its built-in kernels only: a default delegate
    takes over whole operator groups, whose tensors between would be lost.
    make(kernels="reference") takes the reference kernels in place of the
    built-in ones, or is None where the interpreter has none;
    make(kernels="default") the interpreter as users run it, with its
    default delegate (XNNPACK)."""
    kinds = getattr(experimental, "OpResolverType", None)
    resolvers = {"builtin": getattr(kinds, "BUILTIN_WITHOUT_DEFAULT_DELEGATES", None),
                 "reference": getattr(kinds, "BUILTIN_REF", None), "default": None}

    def make(kernels="builtin", **arguments):
        chosen = resolvers[kernels]
        if kernels == "reference" and chosen is None:
            return None
        if chosen is not None:
            arguments["experimental_op_resolver_type"] = chosen
        return interpreter_class(**arguments)

    return make


def with_every_tensor_an_output(data):
    """The TensorFlow Lite model with every tensor an operator makes among
    its outputs, which a delegate then hands back as the built-in kernels
    keep them, and how many outputs the model has of its own; None where
    TensorFlow's schema classes are not here."""
    try:
        import flatbuffers
        from tensorflow.lite.python import schema_py_generated as schema
    except ImportError:
        return None
    model = schema.ModelT.InitFromPackedBuf(bytearray(data), 0)
    own = len(model.subgraphs[0].outputs) if model.subgraphs else 0
    for subgraph in model.subgraphs or []:
        outputs = list(subgraph.outputs if subgraph.outputs is not None else [])
        listed = set(outputs)
        for op in subgraph.operators or []:
            for index in (op.outputs if op.outputs is not None else []):
                if index >= 0 and index not in listed:
                    listed.add(index)
                    outputs.append(int(index))
        subgraph.outputs = outputs
    builder = flatbuffers.Builder(len(data) + 1024)
    builder.Finish(model.Pack(builder), file_identifier=b"TFL3")
    return bytes(builder.Output()), own


# The source's other kernel sets, by what make() calls them.
KERNEL_SETS = {"reference": "reference kernels", "default": "default kernels (XNNPACK)"}


def real_values(array, quantization):
    import numpy as np

    scale, zero = quantization if quantization else (0.0, 0)
    array = np.asarray(array)
    if np.any(np.asarray(scale) != 0) and array.dtype.kind in "iu":
        # An 8- or 16-bit value less its zero point is exact in float32, and
        # its product with a float32 scale rounds once, as in float64 then
        # rounded: the same values, at half the memory of a large tensor.
        if (array.dtype.itemsize <= 2 and np.ndim(scale) == 0 and np.ndim(zero) == 0 and
                np.float32(scale) == scale and float(zero).is_integer()):
            return (array.astype(np.float32) - np.float32(zero)) * np.float32(scale)
        return ((np.asarray(array, dtype=np.float64) - zero) * scale).astype(np.float32)
    return array.astype(np.float32)


def one_scale_steps(quantization):
    """Of tensors' (scale, zero point) by name, those of one scale, as the
    answer lists them: [scale, zero point]."""
    import numpy as np

    return {name: [float(scale), int(zero)] for name, (scale, zero) in quantization.items()
            if np.ndim(scale) == 0 and np.ndim(zero) == 0 and float(scale) > 0}


class TfliteRuntime:
    def __init__(self, data, kernels="builtin"):
        interpreter_class, self.name = tflite_interpreter_class()
        self.data = bytes(data)
        self.interpreter_class = interpreter_class
        self.others = None
        content, arguments = bytes(data), {"experimental_preserve_all_tensors": True}
        own = None
        if kernels != "builtin":
            # "TensorFlow Lite's reference kernels"
            self.name = self.name.replace("interpreter", KERNEL_SETS[kernels])
            interpreter_class = functools.partial(interpreter_class, kernels=kernels)
        if kernels == "default":
            # A delegate keeps only the tensors that leave it.
            content, own = with_every_tensor_an_output(content) or (None, None)
            arguments = {}
        try:
            self.interpreter = interpreter_class(model_content=content, **arguments)
            self.interpreter.allocate_tensors()
        except Exception as error:  # the runtime's own reason, whatever its kind
            raise runtime_failure(error, "%s cannot load the model" % self.name)
        self.details = {d["index"]: d for d in self.interpreter.get_tensor_details()}
        # A tensor without a name takes the one the converter's importer
        # gives it.
        for index, detail in self.details.items():
            if not detail["name"]:
                detail["name"] = "tensor_bd_%d" % index
        self.inputs = [{"name": self.details[d["index"]]["name"], "dtype": d["dtype"].__name__,
                        "shape": [int(x) for x in d["shape"]], "scale": d["quantization"][0],
                        "zero": d["quantization"][1], "index": d["index"]}
                       for d in self.interpreter.get_input_details()]
        self.output_indices = [d["index"] for d in self.interpreter.get_output_details()][:own]
        self.steps = one_scale_steps({d["name"]: d["quantization"] for d in self.details.values()})
        self.outputs = [self.details[i]["name"] for i in self.output_indices]
        self.made_by = {}
        readers = {}
        try:
            ops = self.interpreter._get_ops_details()
        except AttributeError:  # an interpreter without its operator list
            ops = []
        self.operators = ops
        # Each computed tensor's operator's first input, which its
        # definition is computed from.
        self.reads = {}
        for op in ops:
            if op["op_name"] == "DELEGATE":
                continue
            for index in op["outputs"]:
                if index >= 0 and len(op["inputs"]) and op["inputs"][0] >= 0:
                    self.reads[index] = op["inputs"][0]
            for index in op["outputs"]:
                if index >= 0:
                    self.made_by[index] = op["op_name"]
            for index in op["inputs"]:
                if index >= 0:
                    readers.setdefault(index, []).append(op)
        computed = varying([op for op in ops if op["op_name"] != "DELEGATE"],
                           {d["index"] for d in self.interpreter.get_input_details()},
                           lambda op: op["inputs"], lambda op: op["outputs"])
        self.follows = folded_into(readers,
                                   lambda op: folded_type(op["op_name"], op["inputs"], computed),
                                   lambda op: [self.details[i]["name"] for i in op["outputs"]])
        self.follows = {self.details[i]["name"]: name for i, name in self.follows.items()}
        self.reads = {self.details[i]["name"]: self.details[r]["name"]
                      for i, r in self.reads.items()}

    def other_kernels(self):
        """The same model computed by the interpreter's other kernel sets:
        its reference kernels, whose results the built-in ones depart from
        where they round or approximate another way, and the default ones
        users run (a delegate's), where they take over some operator."""
        if self.others is None:
            self.others = []
            for kernels in KERNEL_SETS:
                try:
                    other = TfliteRuntime(self.data, kernels)
                except (SourceSkipped, TypeError, ValueError, ImportError):
                    continue
                delegated = any(op["op_name"] == "DELEGATE" for op in other.operators)
                if kernels != "default" or delegated:
                    self.others.append(other)
        return self.others

    def definition(self):
        """The model as its operators are defined, where the interpreter's
        kernels compute something else (TfliteDefinition), else None."""
        return TfliteDefinition.of(self)

    def run(self, sample, every_tensor):
        try:
            # Each input from the model's initial state: the interpreter
            # keeps a recurrent operator's state tensors from one invoke to
            # the next.
            self.interpreter.reset_all_variables()
            for spec, value in zip(self.inputs, sample):
                self.interpreter.set_tensor(spec["index"], value)
            self.interpreter.invoke()
        except Exception as error:  # the runtime's own reason, whatever its kind
            raise runtime_failure(error, "%s cannot compute the model" % self.name)
        tensors = []
        indices = list(self.made_by) if every_tensor else []
        outputs = self.output_indices
        inputs = [s["index"] for s in self.inputs]
        for index in inputs + [i for i in indices if i not in outputs and i not in inputs] + outputs:
            detail = self.details[index]
            try:
                value = self.interpreter.get_tensor(index)
            except ValueError:  # a tensor the interpreter did not keep
                continue
            op = self.made_by.get(index)
            tensors.append((detail["name"], real_values(value, detail["quantization"]),
                            "%s '%s'" % (op, detail["name"]) if op else ""))
        return tensors


def tflite_model_object(data):
    """TensorFlow's schema module and the model unpacked by it, or None where
    the schema classes are not here."""
    try:
        from tensorflow.lite.python import schema_py_generated as schema
    except ImportError:
        return None
    return schema, schema.ModelT.InitFromPackedBuf(bytearray(data), 0)


def with_dequantised_weights(data):
    """A hybrid model (integer weights read by operators of float results,
    whose kernels quantise their float inputs at run time) with those
    weights dequantised to float32: the float model the hybrid one is
    defined as, which a converted file computes. None where the model holds
    no such weight."""
    import flatbuffers
    import numpy as np

    unpacked = tflite_model_object(data)
    if unpacked is None:
        return None
    schema, model = unpacked
    if not model.subgraphs:
        return None
    graph = model.subgraphs[0]
    codes = [max(c.builtinCode, c.deprecatedBuiltinCode) for c in model.operatorCodes or []]
    readers = {}
    for op in graph.operators or []:
        for index in (op.inputs if op.inputs is not None else []):
            readers.setdefault(int(index), []).append(op)
    types = {schema.TensorType.INT8: np.int8, schema.TensorType.UINT8: np.uint8}
    changed = False
    for index, tensor in enumerate(graph.tensors or []):
        quantization = tensor.quantization
        buffer = model.buffers[tensor.buffer] if 0 < tensor.buffer < len(model.buffers) else None
        stored = buffer.data if buffer is not None else None
        if (tensor.type not in types or stored is None or len(stored) == 0 or quantization is None
                or quantization.scale is None or len(quantization.scale) == 0):
            continue
        ops = readers.get(index, [])
        # A DEQUANTIZE computes the float weights exactly as they are; an
        # operator of integer results reads the integers themselves.
        if not ops or any(codes[op.opcodeIndex] == schema.BuiltinOperator.DEQUANTIZE or any(
                graph.tensors[o].type != schema.TensorType.FLOAT32 for o in op.outputs if o >= 0)
                for op in ops):
            continue
        values = np.frombuffer(bytes(bytearray(stored)), types[tensor.type]).astype(np.float64)
        values = values.reshape([int(d) for d in tensor.shape] if tensor.shape is not None else [])
        scale = np.asarray(quantization.scale, np.float64)
        zero = np.asarray(quantization.zeroPoint if quantization.zeroPoint is not None else [0],
                          np.float64)
        if scale.size > 1:
            along = [1] * values.ndim
            along[quantization.quantizedDimension] = scale.size
            scale = scale.reshape(along)
            zero = zero.reshape(along) if zero.size == scale.size else zero.reshape(-1)[:1]
        made = schema.BufferT()
        made.data = np.frombuffer(((values - zero) * scale).astype("<f4").tobytes(), np.uint8)
        model.buffers.append(made)
        tensor.buffer = len(model.buffers) - 1
        tensor.type = schema.TensorType.FLOAT32
        tensor.quantization = None
        changed = True
    if not changed:
        return None
    builder = flatbuffers.Builder(4 * len(data) + 1024)
    builder.Finish(model.Pack(builder), file_identifier=b"TFL3")
    return bytes(builder.Output())


def exact_reals(interpreter, detail):
    """A tensor's real values in float64: its stored integers less their
    zero points, times their scales (along the quantised dimension where
    there are several)."""
    import numpy as np

    value = np.asarray(interpreter.get_tensor(detail["index"]))
    parameters = detail.get("quantization_parameters") or {}
    scales = np.asarray(parameters.get("scales", []), np.float64)
    if value.dtype.kind not in "iu" or scales.size == 0 or not np.any(scales):
        return value.astype(np.float64)
    zeros = np.asarray(parameters.get("zero_points", [0]), np.float64)
    if scales.size > 1:
        along = [1] * value.ndim
        along[parameters.get("quantized_dimension", 0)] = scales.size
        scales = scales.reshape(along)
        zeros = zeros.reshape(along) if zeros.size == scales.size else zeros.reshape(-1)[:1]
    return (value.astype(np.float64) - zeros) * scales


def batch_matmul_definition(x, y, adj_x, adj_y, detail):
    """BATCH_MATMUL as defined: the product of its operands (each
    transposed where its option says), their batches broadcast, rounded to
    the result's steps (halves away from zero) within its stored type, as
    real values."""
    import numpy as np

    if adj_x:
        x = np.swapaxes(x, -1, -2)
    if adj_y:
        y = np.swapaxes(y, -1, -2)
    product = np.matmul(x, y).reshape([int(d) for d in detail["shape"]])
    scale, zero = detail["quantization"]
    kind = np.dtype(detail["dtype"])
    if kind.kind not in "iu" or not scale:
        return product.astype(np.float32)
    stepped = product / scale
    stepped = np.sign(stepped) * np.floor(np.abs(stepped) + 0.5) + zero
    stepped = np.clip(stepped, np.iinfo(kind).min, np.iinfo(kind).max)
    return ((stepped - zero) * scale).astype(np.float32)


class TfliteDefinition:
    """A TensorFlow Lite model as its operators are defined, where the
    interpreter's kernels compute something else: a hybrid model as the
    float model with its dequantised weights (its kernels quantise the
    float inputs at run time, up to 0.7 of the range away), and BATCH_MATMUL
    as the product it is, from the values of its operands (TensorFlow
    2.21's kernels, built-in and reference alike, compute another, which
    changes from run to run, where the first operand is transposed and the
    second's batch of 1 broadcast)."""

    def __init__(self, source, dequantised, products, name):
        self.source, self.dequantised, self.products, self.name = source, dequantised, products, name

    @classmethod
    def of(cls, source):
        unpacked = tflite_model_object(source.data)
        if unpacked is None:
            return None
        schema, model = unpacked
        graph = model.subgraphs[0] if model.subgraphs else None
        products = []
        for op in (graph.operators or []) if graph else []:
            code = model.operatorCodes[op.opcodeIndex]
            options = op.builtinOptions
            if (max(code.builtinCode, code.deprecatedBuiltinCode) ==
                    schema.BuiltinOperator.BATCH_MATMUL and len(op.inputs) >= 2 and
                    len(op.outputs) == 1 and min(op.inputs[:2]) >= 0 and op.outputs[0] >= 0):
                products.append((int(op.inputs[0]), int(op.inputs[1]), int(op.outputs[0]),
                                 bool(getattr(options, "adjX", False)),
                                 bool(getattr(options, "adjY", False))))
        dequantised = None
        content = with_dequantised_weights(source.data)
        if content is not None:
            try:
                dequantised = TfliteRuntime(content)
            except SourceSkipped:
                dequantised = None
        if dequantised is None and not products:
            return None
        names = (["the float model with its dequantised weights"] if dequantised else []) + (
            ["BATCH_MATMUL's definition"] if products else [])
        return cls(source, dequantised, products, " and ".join(names))

    def run(self, sample, every_tensor):
        base = self.dequantised or self.source
        # The operands' values are those the interpreter holds after it; of
        # the source itself, only the products are its definition.
        computed = base.run(sample, every_tensor and self.dequantised is not None)
        if not self.dequantised:
            computed = []
        at = {name: k for k, (name, _, _) in enumerate(computed)}
        for x, y, out, adj_x, adj_y in self.products:
            detail = base.details[out]
            if not every_tensor and out not in base.output_indices:
                continue
            try:
                value = batch_matmul_definition(exact_reals(base.interpreter, base.details[x]),
                                                exact_reals(base.interpreter, base.details[y]),
                                                adj_x, adj_y, detail)
            except ValueError:  # a tensor the interpreter did not keep, or of other extents
                continue
            entry = (detail["name"], value, "BATCH_MATMUL '%s'" % detail["name"])
            if detail["name"] in at:
                computed[at[detail["name"]]] = entry
            else:
                computed.append(entry)
        return computed


# Operators of one data input that a converter folds into the layer before
# them: a layer whose tensor only such an operator reads computes that
# operator's tensor when no layer of the file bears its name.
FOLDED = {"RELU", "RELU6", "RELU_N1_TO_1", "RELU_0_TO_1", "LOGISTIC", "TANH", "LEAKY_RELU",
          "HARD_SWISH", "MINIMUM", "MAXIMUM", "BATCH_TO_SPACE_ND", "Relu", "Clip", "LeakyRelu", "Sigmoid", "Tanh", "HardSigmoid",
          "HardSwish", "Elu", "BatchNormalization", "QuantizeLinear", "DequantizeLinear"} | \
    {"ADD", "SUB", "MUL", "DIV", "Add", "Sub", "Mul", "Div"}

# Of those, the element-wise operators of two operands, which fold (as a
# clamp, a bias or a scale) only against a constant, in either place.
AGAINST_CONSTANT = {"MINIMUM", "MAXIMUM", "ADD", "SUB", "MUL", "DIV", "Add", "Sub", "Mul", "Div"}


def varying(ops, given, inputs, outputs):
    """The tensors that depend on the model's inputs `given`, of `ops` in
    the order they run: what a constant alone computes (a dequantised
    weight) does not."""
    found = set(given)
    for op in ops:
        if any(name in found for name in inputs(op)):
            found.update(outputs(op))
    return found


def folded_type(op_type, inputs, computed):
    """The type an operator folds as, "" where it does not: one of two
    operands folds against a constant only, not against another of the
    `computed` tensors."""
    if op_type in AGAINST_CONSTANT and sum(1 for name in inputs if name in computed) > 1:
        return ""
    return op_type


def folded_into(readers, op_type, outputs):
    """Each tensor read only by a folded operator: that operator's tensor."""
    follows = {}
    for tensor, ops in readers.items():
        if len(ops) == 1 and op_type(ops[0]) in FOLDED and len(outputs(ops[0])) == 1:
            follows[tensor] = outputs(ops[0])[0]
    return follows


# --- ONNX ---------------------------------------------------------------------------


def protobuf_fields(data):
    """(field number, wire type, value) of each field of a message: an
    integer, or the bytes of a length-delimited field."""
    at = 0
    end = len(data)

    def varint():
        nonlocal at
        shift = value = 0
        while True:
            byte = data[at]
            at += 1
            value |= (byte & 0x7F) << shift
            if byte < 0x80:
                return value
            shift += 7

    while at < end:
        key = varint()
        number, wire = key >> 3, key & 7
        if wire == 0:
            yield number, wire, varint()
        elif wire == 1:
            yield number, wire, data[at:at + 8]
            at += 8
        elif wire == 2:
            size = varint()
            yield number, wire, data[at:at + size]
            at += size
        elif wire == 5:
            yield number, wire, data[at:at + 4]
            at += 4
        else:
            raise ValueError("protobuf wire type %d" % wire)


def protobuf_length(value):
    out = bytearray()
    while True:
        byte = value & 0x7F
        value >>= 7
        out.append(byte | (0x80 if value else 0))
        if not value:
            return bytes(out)


def onnx_graph(data):
    """The nodes (op type, name, inputs, outputs, and an axis where they
    name one) of an ONNX model, its one-number tensors (initialisers and
    Constant nodes: the scales and zero points of its quantised tensors)
    and its one-dimensional ones of several numbers (the scales and zero
    points of one channel each), read from its protobuf fields."""
    import numpy as np

    nodes, scalars, vectors = [], {}, {}
    graph = b"".join(v for n, w, v in protobuf_fields(data) if n == 7 and w == 2)
    for number, wire, value in protobuf_fields(graph):
        if number == 1 and wire == 2:
            node = {"inputs": [], "outputs": [], "name": "", "op": ""}
            constant = None
            for n, _, v in protobuf_fields(value):
                if n == 1:
                    node["inputs"].append(v.decode())
                elif n == 2:
                    node["outputs"].append(v.decode())
                elif n == 3:
                    node["name"] = v.decode()
                elif n == 4:
                    node["op"] = v.decode()
                elif n == 5:  # an attribute: a Constant's tensor is the one named "value"
                    fields = {an: av for an, _, av in protobuf_fields(v)}
                    if fields.get(1) == b"value" and 5 in fields:
                        constant = fields[5]
                    elif fields.get(1) in (b"axis", b"to") and 3 in fields:
                        axis = fields[3]
                        node[fields[1].decode()] = axis - (1 << 64) if axis >= 1 << 63 else axis
                    elif fields.get(1) in (b"perm", b"axes"):
                        node[fields[1].decode()] = [
                            i for an, aw, av in protobuf_fields(v) if an == 8
                            for i in (packed_varints(av) if aw == 2 else [av])]
            nodes.append(node)
            if node["op"] == "Constant" and node["outputs"] and constant is not None:
                held = tensor_numbers(constant)[1]
                if held is not None:
                    (scalars if held.size == 1 else vectors)[node["outputs"][0]] = held
        elif number == 5 and wire == 2:
            name, held = tensor_numbers(value)
            if held is not None:
                (scalars if held.size == 1 else vectors)[name] = held
    # A Cast of such a tensor holds its numbers in the type cast to: scales
    # kept in float64 and cast to the float32 a DequantizeLinear reads.
    for node in nodes:
        if node["op"] != "Cast" or not node["inputs"] or not node["outputs"]:
            continue
        kind = SCALAR_TYPES.get(node.get("to"))
        for held in (scalars, vectors):
            if node["inputs"][0] in held and kind is not None:
                cast = held[node["inputs"][0]].astype(kind)
                held[node["outputs"][0]] = cast.astype(np.float64)
    scalars = {name: float(held.reshape(-1)[0]) for name, held in scalars.items()}
    return nodes, scalars, vectors


# ONNX element types of scales and zero points, and of the shapes and axes
# that a Reshape, Squeeze or Unsqueeze reads, as NumPy reads their bytes.
SCALAR_TYPES = {1: "<f4", 2: "u1", 3: "i1", 6: "<i4", 7: "<i8", 11: "<f8"}


# The most numbers a one-dimensional tensor read for its scales holds.
MOST_CHANNELS = 1 << 16


def tensor_numbers(value):
    """The name of a TensorProto, and its values when it holds one number
    or one dimension of them."""
    import numpy as np

    name, kind, dims, raw, floats, ints = "", 0, [], b"", [], []
    for n, w, v in protobuf_fields(value):
        if n == 1:
            dims.append(v)
        elif n == 2:
            kind = v
        elif n == 8:
            name = v.decode()
        elif n == 9:
            raw = v
        elif n == 4:
            floats.extend(np.frombuffer(v, "<f4") if w != 0 else [v])
        elif n == 10 and w != 0:  # double_data, packed or one fixed64 each
            floats.extend(np.frombuffer(v, "<f8"))
        elif n in (5, 7):
            ints.extend(packed_varints(v) if w == 2 else [v])
    if kind not in SCALAR_TYPES or sum(1 for d in dims if d != 1) > 1 or (
            dims and max(dims) > MOST_CHANNELS):
        return name, None
    if raw and len(raw) % np.dtype(SCALAR_TYPES[kind]).itemsize:
        return name, None
    values = np.frombuffer(raw, SCALAR_TYPES[kind]) if raw else np.asarray(
        floats if kind in (1, 11) else ints)
    count = int(np.prod(dims)) if dims else 1
    return name, values.reshape(-1).astype(np.float64) if values.size == count else None


def packed_varints(data):
    value = shift = 0
    for byte in data:
        value |= (byte & 0x7F) << shift
        shift += 7
        if byte < 0x80:
            yield value - (1 << 64) if value >= 1 << 63 else value
            value = shift = 0


def graph_output_names(data):
    """The names of an ONNX model's graph outputs, in order."""
    graph = b"".join(v for n, w, v in protobuf_fields(data) if n == 7 and w == 2)
    names = []
    for number, wire, value in protobuf_fields(graph):
        if number == 12 and wire == 2:
            names += [v.decode() for n, w, v in protobuf_fields(value) if n == 1 and w == 2]
    return names


def protobuf_field(number, wire, value):
    """One field, encoded as protobuf_fields read it."""
    key = protobuf_length(number << 3 | wire)
    if wire == 0:
        return key + protobuf_length(value)
    if wire == 2:
        return key + protobuf_length(len(value)) + bytes(value)
    return key + bytes(value)


def with_fields_replaced(data, number, replace):
    """A message with each field `number` (length-delimited) replaced by
    replace(value); every other field kept as it is."""
    return b"".join(protobuf_field(n, w, replace(v) if n == number and w == 2 else v)
                    for n, w, v in protobuf_fields(data))


def with_input_shapes(data, shapes):
    """The model with the graph inputs `shapes` names declared at those
    shapes: ONNX Runtime refuses an input at another shape than the one a
    model declares."""
    def value_info(info):
        fields = list(protobuf_fields(info))
        name = next((bytes(v).decode() for n, w, v in fields if n == 1 and w == 2), None)
        if name not in shapes:
            return info
        dims = b"".join(protobuf_field(1, 2, protobuf_field(1, 0, d)) for d in shapes[name])
        return with_fields_replaced(info, 2, lambda type_proto: with_fields_replaced(
            type_proto, 1, lambda tensor: b"".join(
                protobuf_field(n, w, v) for n, w, v in protobuf_fields(tensor) if n != 2) +
            protobuf_field(2, 2, dims)))

    return with_fields_replaced(data, 7, lambda graph: with_fields_replaced(graph, 11, value_info))


def with_graph_outputs(data, names):
    """The model with `names` added to its graph outputs: a second graph
    field holding only them, which protobuf merges into the first."""
    outputs = b""
    for name in names:
        info = b"\x0a" + protobuf_length(len(name.encode())) + name.encode()
        outputs += b"\x62" + protobuf_length(len(info)) + info
    return bytes(data) + b"\x3a" + protobuf_length(len(outputs)) + outputs


# The quantised products whose kernels ONNX Runtime picks by the processor:
# each operator's activation zero point, weight and weight zero point
# slots. Its uint8 x int8 kernels on a processor without VNNI sum pairs of
# products in 16 bits, saturating (QLinearConv, QLinearMatMul and QGemm
# land tens of steps off there, of held and computed weights alike), while
# its uint8 x uint8 kernels sum them exactly on every processor.
WIDENED_WEIGHT_SLOTS = {"QLinearConv": (2, 3, 5), "QLinearMatMul": (2, 3, 5), "QGemm": (2, 3, 5)}


def onnx_byte_tensors(graph):
    """The int8 and uint8 tensors of a graph that hold their values, by
    name: (element type, dims, values) of each initialiser and Constant."""
    import numpy as np

    def read(tensor):
        name, kind, dims, raw, ints = "", 0, [], None, []
        for n, w, v in protobuf_fields(tensor):
            if n == 1:
                dims.extend(packed_varints(v) if w == 2 else [v])
            elif n == 2:
                kind = v
            elif n == 8:
                name = bytes(v).decode()
            elif n == 9:
                raw = v
            elif n == 5:
                ints.extend(packed_varints(v) if w == 2 else [v])
            elif n in (13, 14):  # stored outside the model: not read here
                return None
        if kind not in (2, 3):
            return None
        dtype = "u1" if kind == 2 else "i1"
        values = np.frombuffer(raw, dtype) if raw is not None else np.asarray(ints).astype(dtype)
        if values.size != int(np.prod(dims, dtype=np.int64)):
            return None
        return name, (kind, dims, values.reshape(dims))

    found = {}
    for number, wire, value in protobuf_fields(graph):
        if number == 5 and wire == 2:
            held = read(value)
        elif number == 1 and wire == 2:
            fields = list(protobuf_fields(value))
            outputs = [bytes(v).decode() for n, w, v in fields if n == 2]
            held = None
            if any(n == 4 and bytes(v) == b"Constant" for n, w, v in fields) and outputs:
                for n, w, v in fields:
                    attribute = {an: av for an, _, av in protobuf_fields(v)} if n == 5 else {}
                    if attribute.get(1) == b"value" and 5 in attribute:
                        held = read(attribute[5])
                        held = (outputs[0], held[1]) if held else None
        else:
            continue
        if held:
            found[held[0]] = held[1]
    return found


def byte_tensor_proto(name, kind, values):
    fields = b"".join(protobuf_field(1, 0, int(d)) for d in values.shape)
    return (fields + protobuf_field(2, 0, kind) + protobuf_field(8, 2, name.encode()) +
            protobuf_field(9, 2, values.tobytes()))


def with_exact_integer_products(data):
    """The model with the int8 weights of its uint8 x int8 products (and
    their zero points) handed over as the same values in uint8, each plus
    128: the operators' definition, which ONNX Runtime's uint8 x uint8
    kernels compute exactly on every processor. A weight the model holds is
    handed over so; one it computes (a QuantizeLinear of float weights, a
    Transpose of int8 ones, a graph input) is moved so by nodes before the
    product's, in integers wide enough to hold the sum. The model as it is
    when none is read so."""
    import numpy as np

    graph = b"".join(v for n, w, v in protobuf_fields(data) if n == 7 and w == 2)
    if not any(op.encode() in graph for op in WIDENED_WEIGHT_SLOTS):
        return data
    tensors = onnx_byte_tensors(graph)
    added, computed = {}, {}
    plus = "bd_widening_128"
    while plus.encode() in graph:
        plus += "_"

    def widened(name, kind_wanted=3):
        held = tensors.get(name)
        if held is None or held[0] != kind_wanted:
            return None
        if name not in added:
            values = (held[2].astype(np.int16) + 128).astype(np.uint8)
            added[name] = (name + "_bd_uint8", values)
        return added[name][0]

    def cast(source, target, to):
        attribute = (protobuf_field(1, 2, b"to") + protobuf_field(3, 0, to) +
                     protobuf_field(20, 0, 2))
        return (protobuf_field(1, 2, source.encode()) + protobuf_field(2, 2, target.encode()) +
                protobuf_field(3, 2, target.encode()) + protobuf_field(4, 2, b"Cast") +
                protobuf_field(5, 2, attribute))

    def widened_in_graph(name):
        """The nodes that make a computed int8 tensor's uint8 form (none
        where an earlier product made it), and that form's name."""
        if name in computed:
            return [], computed[name]
        wide, moved, made = name + "_bd_int32", name + "_bd_plus128", name + "_bd_uint8"
        computed[name] = made
        add = (protobuf_field(1, 2, wide.encode()) + protobuf_field(1, 2, plus.encode()) +
               protobuf_field(2, 2, moved.encode()) + protobuf_field(3, 2, moved.encode()) +
               protobuf_field(4, 2, b"Add"))
        return [cast(name, wide, 6), add, cast(moved, made, 2)], made

    def node(message):
        """The nodes that stand for one node: those that move its weight,
        then the node reading the moved one."""
        fields = list(protobuf_fields(message))
        op = next((bytes(v).decode() for n, w, v in fields if n == 4), "")
        slots = WIDENED_WEIGHT_SLOTS.get(op)
        inputs = [bytes(v).decode() for n, w, v in fields if n == 1]
        if not slots or len(inputs) <= slots[2]:
            return [], message
        activation_zero, weight, weight_zero = (inputs[s] for s in slots)
        if tensors.get(activation_zero, (None,))[0] != 2:
            return [], message
        new_zero = widened(weight_zero)
        if new_zero is None:
            return [], message
        before, new_weight = [], widened(weight)
        if new_weight is None and weight and weight not in tensors:
            before, new_weight = widened_in_graph(weight)
        if new_weight is None:
            return [], message
        inputs[slots[1]], inputs[slots[2]] = new_weight, new_zero
        kept = b"".join(protobuf_field(n, w, v) for n, w, v in fields if n != 1)
        return before, b"".join(protobuf_field(1, 2, i.encode()) for i in inputs) + kept

    def rewritten(graph_bytes):
        out = b""
        for n, w, v in protobuf_fields(graph_bytes):
            if n == 1 and w == 2:
                before, v = node(v)
                out += b"".join(protobuf_field(1, 2, made) for made in before)
            out += protobuf_field(n, w, v)
        out += b"".join(protobuf_field(5, 2, byte_tensor_proto(name, 2, values))
                        for name, values in added.values())
        if computed:
            out += protobuf_field(5, 2, protobuf_field(2, 0, 6) +
                                  protobuf_field(8, 2, plus.encode()) +
                                  protobuf_field(9, 2, np.array(128, "<i4").tobytes()))
        return out

    model = with_fields_replaced(data, 7, rewritten)
    return model if added or computed else data


def with_float64_tensors(data):
    """The model with its float32 tensors (initialisers, constants, graph
    inputs and outputs, the types its tensors are declared at, the Casts
    to float) made float64: the operators computed in float64, which the
    check takes as their definition."""
    import numpy as np

    def tensor(message):
        fields = list(protobuf_fields(message))
        if not any(n == 2 and w == 0 and v == 1 for n, w, v in fields):
            return message
        out = b""
        for n, w, v in fields:
            if n == 2:
                out += protobuf_field(2, 0, 11)
            elif n == 9:
                out += protobuf_field(9, 2, np.frombuffer(v, "<f4").astype("<f8").tobytes())
            elif n == 4:
                values = np.frombuffer(v, "<f4") if w == 2 else np.frombuffer(v, "<f4")
                out += protobuf_field(10, 2, values.astype("<f8").tobytes())
            else:
                out += protobuf_field(n, w, v)
        return out

    def type_proto(message):
        def tensor_type(inner):
            return b"".join(protobuf_field(n, w, 11 if n == 1 and w == 0 and v == 1 else v)
                            for n, w, v in protobuf_fields(inner))
        return with_fields_replaced(message, 1, tensor_type)

    def value_info(message):
        return with_fields_replaced(message, 2, type_proto)

    def attribute(message):
        fields = list(protobuf_fields(message))
        name = next((bytes(v) for n, w, v in fields if n == 1), b"")
        out = b""
        for n, w, v in fields:
            if n == 5 and w == 2 or n == 10 and w == 2:
                v = tensor(v)
            elif n in (6, 11) and w == 2:
                v = graph(v)
            elif n == 3 and w == 0 and name == b"to" and v == 1:
                v = 11
            out += protobuf_field(n, w, v)
        return out

    def node(message):
        return with_fields_replaced(message, 5, attribute)

    def graph(message):
        out = b""
        for n, w, v in protobuf_fields(message):
            if w == 2 and n == 1:
                v = node(v)
            elif w == 2 and n == 5:
                v = tensor(v)
            elif w == 2 and n in (11, 12, 13):
                v = value_info(v)
            out += protobuf_field(n, w, v)
        return out

    return with_fields_replaced(data, 7, graph)


class OnnxRuntime:
    name = "ONNX Runtime"

    def __init__(self, data, hints, every_tensor=True, inputs_channels_last=False):
        try:
            import onnxruntime
        except (ImportError, OSError, MemoryError) as error:
            raise import_failure(error, "the check of an ONNX model needs ONNX Runtime",
                                 ONNXRUNTIME_REQUIREMENT) from None
        self.ort = onnxruntime
        self.data = bytes(data)
        try:
            self.nodes, self.scalars, self.vectors = onnx_graph(self.data)
        except (ValueError, IndexError, UnicodeDecodeError) as error:
            raise SourceSkipped("ONNX Runtime cannot load the model: %s" % first_text(error))
        # Computed as the operators define them, whichever processor runs
        # the check: the nodes read above are the model's own.
        self.data = with_exact_integer_products(self.data)
        self.made_by = {}
        for node in self.nodes:
            for output in node["outputs"]:
                if output and node["op"] != "Constant":
                    self.made_by[output] = "%s '%s'" % (node["op"], node["name"] or output)
        self.reads = {output: node["inputs"][0] for node in self.nodes
                      for output in node["outputs"] if output and node["inputs"]}
        # One session computes every value a request compares: with the
        # tensors between as extra graph outputs after the model's own when
        # they are wanted (fetched only for those inputs), else without them,
        # which are costly to keep even when not fetched.
        outputs = graph_output_names(self.data)
        between = [t for t in self.made_by if t not in set(outputs)] if every_tensor else []
        self.session = self.open(with_graph_outputs(self.data, between))
        self.inputs = []
        replaced = {}
        for spec in self.session.get_inputs():
            dtype = ONNX_TYPES.get(spec.type)
            if dtype is None:
                raise SourceSkipped("ONNX input '%s' has element type %s, which the check does "
                                    "not draw" % (spec.name, spec.type))
            self.inputs.append({"name": spec.name, "dtype": dtype,
                                "shape": settle_shape(spec.shape, hints.get(spec.name)),
                                "open": open_extents(spec.shape)})
            if any(isinstance(d, int) and d > 0 and d != s
                   for d, s in zip(spec.shape, self.inputs[-1]["shape"])):
                replaced[spec.name] = self.inputs[-1]["shape"]
        if replaced:
            self.data = with_input_shapes(self.data, replaced)
            self.session = self.open(with_graph_outputs(self.data, between))
        self.outputs = [o.name for o in self.session.get_outputs()][:len(outputs)]
        # The shapes ONNX Runtime knows of the tensors it computes, where
        # every extent is known: a quantise node's scales per channel lie
        # along an axis of its output's.
        self.shapes = {o.name: list(o.shape) for o in self.session.get_outputs()
                       if o.shape and all(isinstance(d, int) and d > 0 for d in o.shape)}
        given = {spec["name"] for spec in self.inputs}
        self.between = [t for t in between if t not in given]
        self.quantization, self.reached = {}, {}
        readers, slot_readers = {}, {}
        computed = varying(self.nodes, given, lambda node: node["inputs"],
                           lambda node: node["outputs"])

        for node in self.nodes:
            for slot, name in enumerate(node["inputs"]):
                slot_readers.setdefault(name, []).append((node, slot))
                readers.setdefault(name, []).append(
                    node if slot == 0 or node["op"] in AGAINST_CONSTANT else None)
        readers = {t: ops for t, ops in readers.items() if None not in ops}
        self.follows = folded_into(readers,
                                   lambda node: folded_type(node["op"], node["inputs"], computed),
                                   lambda node: node["outputs"])
        for spec in self.inputs:
            carried = self.input_quantization(spec["name"], spec["shape"], slot_readers)
            if carried and spec["dtype"] in ("uint8", "int8"):
                self.quantization[spec["name"]] = carried
                self.reached[spec["name"]] = (list(spec["shape"]), list(range(len(spec["shape"]))))
                spec["scale"], spec["zero"] = carried
        for node in self.nodes:
            self.quantization.update(self.output_quantization(node))
        self.channels_last, self.turned_channels_first = held_channels_last(
            self.nodes, slot_readers,
            [spec["name"] for spec in self.inputs if len(spec["shape"]) == 4] if inputs_channels_last
            else [])
        self.steps = one_scale_steps(self.quantization)

    def input_quantization(self, name, shape, readers):
        """The scale and zero point of an integer graph input of `shape`:
        those of the DequantizeLinear or QLinear operator that reads it in
        any of its quantised slots (a QLinearConcat's inputs, a QLinearAdd's
        second operand), directly or through operators that move its stored
        values (a Transpose, a Reshape, a Resize). One per channel of a
        DequantizeLinear along an axis that the moved values keep from one
        of the input's own, shaped to scale the input's values."""
        # Of the tensor reached, its shape and the input axis each of its
        # axes is (None where it is made of several or not known).
        seen, reached = set(), (list(shape), list(range(len(shape))))
        while name not in seen:
            seen.add(name)
            for node, slot in readers.get(name, []):
                for data, scale_slot, zero_slot in quantised_slots(node):
                    if slot == data:
                        found = self.slot_quantization(node, scale_slot, zero_slot, len(shape),
                                                       reached)
                        if found:
                            return found
            movers = [n for n, slot in readers.get(name, [])
                      if slot == 0 and n["op"] not in QUANTISED_OUTPUT and n["outputs"]]
            if not movers:
                return None
            reached = self.moved_axes(movers[0], reached)
            name = movers[0]["outputs"][0]
        return None

    def moved_axes(self, node, reached):
        """`reached` (a shape and the input axis of each of its axes) after
        a node that moves its values: an Identity keeps them, a Transpose
        permutes the axes, a Squeeze, Unsqueeze, Reshape or Flatten keeps
        each axis whose extent keeps as many values before it. None where
        neither is known."""
        import numpy as np

        if reached is None:
            return None
        shape, origin = reached
        if node["op"] == "Identity":
            return reached
        if node["op"] == "Transpose":
            perm = node.get("perm") or list(range(len(shape)))[::-1]
            if sorted(perm) != list(range(len(shape))):
                return None
            return [shape[k] for k in perm], [origin[k] for k in perm]
        moved = self.reshaped(node, shape)
        if moved is None:
            return None

        def before(extents, end):
            return int(np.prod(extents[:end], dtype=np.int64))

        kept = []
        for k, extent in enumerate(moved):
            matches = [j for j, e in enumerate(shape)
                       if e == extent and before(shape, j) == before(moved, k)]
            kept.append(origin[matches[0]] if matches else None)
        return moved, kept

    def reshaped(self, node, shape):
        """The shape a Squeeze, Unsqueeze, Reshape or Flatten makes of
        `shape`, where its operands are constants; None else."""
        import numpy as np

        inputs = node["inputs"]
        second = inputs[1] if len(inputs) > 1 else ""
        given = self.vectors.get(second)
        if given is None and second in self.scalars:
            given = np.array([self.scalars[second]])
        given = [int(v) for v in given] if given is not None else node.get("axes")
        op, rank, count = node["op"], len(shape), int(np.prod(shape, dtype=np.int64))
        if op == "Flatten":
            axis = node.get("axis", 1)
            axis = axis + rank if axis < 0 else axis
            return [int(np.prod(shape[:axis], dtype=np.int64)),
                    int(np.prod(shape[axis:], dtype=np.int64))] if 0 <= axis <= rank else None
        if op == "Squeeze":
            axes = {a + rank if a < 0 else a for a in given} if given else {
                k for k, e in enumerate(shape) if e == 1}
            return [e for k, e in enumerate(shape) if k not in axes] if all(
                0 <= a < rank and shape[a] == 1 for a in axes) else None
        if given is None:
            return None
        if op == "Unsqueeze":
            axes = {a + rank + len(given) if a < 0 else a for a in given}
            extents = iter(shape)
            return [1 if k in axes else next(extents, None) for k in range(rank + len(axes))]
        if op == "Reshape":
            moved = [shape[k] if v == 0 and k < rank else v for k, v in enumerate(given)]
            known = int(np.prod([v for v in moved if v != -1], dtype=np.int64))
            if moved.count(-1) == 1 and known > 0 and count % known == 0:
                moved[moved.index(-1)] = count // known
            return moved if all(v > 0 for v in moved) and int(
                np.prod(moved, dtype=np.int64)) == count else None
        return None

    def one_scale(self, scale_name, zero_name):
        """The scale and zero point named, as numbers, where they give every
        entry the same ones: stated once, or listed once per entry along an
        axis, all alike. None else."""
        import numpy as np

        scale = self.scalars.get(scale_name)
        if scale is not None:
            return scale, int(self.scalars.get(zero_name, 0.0))
        scales = self.vectors.get(scale_name)
        if scales is None or scales.size == 0 or np.any(scales != scales.flat[0]):
            return None
        zeros = self.vectors.get(zero_name) if zero_name else None
        if zeros is None:
            zeros = np.full(scales.size, self.scalars.get(zero_name, 0.0))
        if zeros.size != scales.size or np.any(zeros != zeros.flat[0]):
            return None
        return float(scales.flat[0]), int(zeros.flat[0])

    def slot_quantization(self, node, scale_slot, zero_slot, rank, reached):
        """The scale and zero point a node reads in its slots: numbers
        (one_scale), or arrays of one per channel along its axis for a
        DequantizeLinear whose axis is one of the input's (`reached` says
        which), shaped for its `rank` dimensions."""
        import numpy as np

        inputs = node["inputs"]
        if scale_slot >= len(inputs):
            return None
        zero_name = inputs[zero_slot] if zero_slot < len(inputs) else ""
        one = self.one_scale(inputs[scale_slot], zero_name)
        if one:
            return one
        scales = self.vectors.get(inputs[scale_slot])
        if scales is None or reached is None or node["op"] != "DequantizeLinear":
            return None
        zeros = self.vectors.get(zero_name, np.zeros(scales.size)) if zero_name else np.zeros(
            scales.size)
        extents, origin = reached
        axis = node.get("axis", 1)
        axis = axis + len(extents) if axis < 0 else axis
        if zeros.size != scales.size or not 0 <= axis < len(extents) or origin[axis] is None or (
                extents[axis] != scales.size):
            return None
        shape = [1] * rank
        shape[origin[axis]] = scales.size
        return scales.reshape(shape), zeros.reshape(shape)

    def output_quantization(self, node):
        """The scale and zero point of a node's quantised output: those its
        operator names, or for an operator that moves stored values (a
        pool, a reshape) those of its input."""
        if not node["outputs"] or not node["inputs"]:
            return {}
        slots = QUANTISED_OUTPUT.get(node["op"])
        inputs = node["inputs"]
        if slots is None:
            carried = self.moved_quantization(node, self.quantization.get(inputs[0]))
            return {node["outputs"][0]: carried} if carried else {}
        if slots[0] >= len(inputs):
            return {}
        one = self.one_scale(inputs[slots[0]], inputs[slots[1]] if slots[1] < len(inputs) else "")
        if one:
            return {node["outputs"][0]: one}
        if node["op"] != "QuantizeLinear":
            return {}
        channels = self.channel_quantization(node)
        return {node["outputs"][0]: channels} if channels else {}

    def channel_quantization(self, node):
        """A QuantizeLinear's scales and zero points per channel along its
        axis, shaped for its output, whose axes the tensors its bytes move
        to are then counted from (self.reached); None where the output's
        shape is not known or has another count along that axis."""
        import numpy as np

        output, inputs = node["outputs"][0], node["inputs"]
        shape = self.shapes.get(output)
        scales = self.vectors.get(inputs[1])
        if shape is None or scales is None:
            return None
        zero_name = inputs[2] if len(inputs) > 2 else ""
        zeros = self.vectors.get(zero_name) if zero_name else np.zeros(scales.size)
        axis = node.get("axis", 1)
        axis = axis + len(shape) if axis < 0 else axis
        if zeros is None or zeros.size != scales.size or not 0 <= axis < len(shape) or (
                shape[axis] != scales.size):
            return None
        self.reached[output] = (shape, list(range(len(shape))))
        extents = [1] * len(shape)
        extents[axis] = scales.size
        return scales.reshape(extents), zeros.reshape(extents)

    def moved_quantization(self, node, carried):
        """The scale and zero point of values that a node moves, of those
        `carried` by its input: one per channel along the axis of its
        output that a Transpose or reshape keeps the channels on (none
        where it makes them of other axes), along the same axis for other
        nodes."""
        import numpy as np

        if not carried or np.ndim(carried[0]) == 0 or node["op"] not in MOVES_AXES:
            return carried
        given = self.reached.get(node["inputs"][0])
        made = self.moved_axes(node, given)
        if not made:
            return None
        self.reached[node["outputs"][0]] = made
        scales, zeros = carried
        axis = given[1][int(np.argmax(scales.shape))]
        for k, (extent, origin) in enumerate(zip(*made)):
            if origin == axis and extent == scales.size:
                shape = [1] * len(made[0])
                shape[k] = scales.size
                return scales.reshape(shape), zeros.reshape(shape)
        return None

    def open(self, data, quiet=False):
        options = self.ort.SessionOptions()
        # Unfused, as the operators define it: a fused graph computes its
        # outputs another way, and holds no tensors between to read.
        options.graph_optimization_level = self.ort.GraphOptimizationLevel.ORT_DISABLE_ALL
        # Of a model made float64 by the check, a kernel ONNX Runtime lacks
        # is no error the user is told of.
        options.log_severity_level = 4 if quiet else 3
        # One thread, and no pool: a thread of ONNX Runtime's pool that
        # cannot start (no room for its stack under an address-space limit,
        # the user's processes at their limit) leaves the pool waiting on it
        # for ever, where one thread computes the same values. The check's
        # own threads compute the file meanwhile.
        options.intra_op_num_threads = options.inter_op_num_threads = 1
        try:
            return self.ort.InferenceSession(data, options, providers=["CPUExecutionProvider"])
        except Exception as error:  # the runtime's own reason, whatever its kind
            raise runtime_failure(error, "ONNX Runtime cannot load the model")

    def definition(self):
        """The model with its float tensors in float64, computed by ONNX
        Runtime where it has float64 kernels for each of its operators
        (none for Conv, a recurrent node or a quantised one); None else."""
        import numpy as np

        if self.quantization:
            return None
        try:
            session = self.open(with_graph_outputs(with_float64_tensors(self.data), self.between),
                                quiet=True)
        except SourceSkipped:
            return None
        names = [o.name for o in session.get_outputs()]

        def compute(sample, every_tensor):
            feeds = {spec["name"]: np.asarray(value, np.float64) if np.asarray(
                value).dtype.kind == "f" else value for spec, value in zip(self.inputs, sample)}
            wanted = names if every_tensor else names[:len(self.outputs)]
            try:
                values = session.run(wanted, feeds)
            except Exception:  # a kernel that holds no float64 form
                return []
            return [(name, real_values(value, None), "") for name, value in zip(wanted, values)]

        return ModelDefinition(compute)

    def run(self, sample, every_tensor):
        feeds = {spec["name"]: value for spec, value in zip(self.inputs, sample)}
        names = list(self.outputs)
        if every_tensor:
            names += self.between
        try:
            values = self.session.run(names, feeds)
        except Exception as error:  # the runtime's own reason, whatever its kind
            raise runtime_failure(error, "ONNX Runtime cannot compute the model")
        tensors = [(spec["name"], real_values(value, self.quantization.get(spec["name"])), "")
                   for spec, value in zip(self.inputs, sample)]
        for name, value in zip(names, values):
            value = real_values(value, self.quantization.get(name))
            tensors.append((name, value, self.made_by.get(name, "")))
        return tensors


def held_channels_last(nodes, readers, inputs=()):
    """The four-extent tensors an ONNX model holds channels last, which a
    converted file holds in the same order: the `inputs` the conversion
    reads channels last as the model declares them, a Transpose's to
    channels last, and each that every reader turns to channels first, also
    through element-wise operators, which keep the order (a
    DequantizeLinear, a Sin, an Add). What a convolution, a pool or a
    normalisation makes, and what element-wise operators compute of it, is
    channels first, whatever reads it next: a convolution's output that a
    Transpose turns on is not held channels last. Beside them, the results
    of a Transpose to channels first of a channels-first tensor, which a
    file holds channels last as the tensor it turns in the model's order."""
    def turned(node, perm):
        return node["op"] == "Transpose" and node.get("perm") == perm

    def keeps_order(node, slot):
        return node["op"] in BROADCASTS or (
            slot == 0 and (node["op"] in KEEPS_ORDER or node["op"] in ELEMENT_WISE))

    def keeps(node, tensors):
        return any(keeps_order(node, slot) and name in tensors
                   for slot, name in enumerate(node["inputs"]))

    # The declared inputs hand their order on through every element-wise
    # operator, and so does a Transpose's result to channels last of a
    # channels-first tensor or of one in the model's order; of a tensor held
    # channels last already, through a quantise step or an activation only,
    # as the conversion lays out anew what an Add or a Sin of it makes.
    first, declared, held, turned_first = set(), set(inputs), set(), set()
    for node in nodes:
        if not node["outputs"] or not node["inputs"]:
            continue
        made = node["outputs"][0]
        if turned(node, [0, 3, 1, 2]) and node["inputs"][0] in first:
            turned_first.add(made)
        if node["op"] in MAKES_CHANNELS_FIRST or turned(node, [0, 3, 1, 2]):
            first.add(made)
        elif turned(node, [0, 2, 3, 1]):
            source = node["inputs"][0]
            (held if source in declared or source in held else declared).add(made)
        elif keeps(node, first):
            first.add(made)
        elif keeps(node, declared):
            declared.add(made)
        elif node["op"] in KEEPS_ORDER and node["inputs"][0] in held:
            held.add(made)
    held |= declared
    made = {output for node in nodes for output in node["outputs"]}
    tensors = [t for node in reversed(nodes) for t in node["outputs"]] + [
        t for t in readers if t not in made]
    for tensor in tensors:
        read = readers.get(tensor)
        if tensor not in first and read and all(
                (slot == 0 and turned(node, [0, 3, 1, 2])) or (
                    keeps_order(node, slot) and node["outputs"][:1] and node["outputs"][0] in held)
                for node, slot in read):
            held.add(tensor)
    return sorted(held), sorted(turned_first)


# Operators that move their input's values onto other axes.
MOVES_AXES = {"Transpose", "Reshape", "Squeeze", "Unsqueeze", "Flatten"}


# Operators of one data input whose result is in their input's order, of
# a Transpose's result too.
KEEPS_ORDER = {"QuantizeLinear", "DequantizeLinear", "Relu", "LeakyRelu", "Clip", "Sigmoid", "Tanh",
               "Identity", "Cast"}

# The other element-wise operators of one data input.
ELEMENT_WISE = {"Abs", "Neg", "Exp", "Log", "Sqrt", "Sin", "Cos", "Reciprocal", "Elu", "Selu",
                "Softplus", "Softsign", "Erf", "HardSigmoid", "HardSwish", "Floor", "Ceil", "Round",
                "Sign"}

# Element-wise operators of several data inputs, broadcast: their result is
# in the order of each input of its rank.
BROADCASTS = {"Add", "Sub", "Mul", "Div", "Pow", "Sum", "Max", "Min", "Mean", "PRelu"}

# Operators whose four-extent results are channels first by their
# definition.
MAKES_CHANNELS_FIRST = {"Conv", "ConvTranspose", "ConvInteger", "QLinearConv", "MaxPool",
                        "AveragePool", "LpPool", "GlobalAveragePool", "GlobalMaxPool",
                        "GlobalLpPool", "QLinearAveragePool", "BatchNormalization",
                        "InstanceNormalization", "LRN", "DepthToSpace", "SpaceToDepth"}


# Where an ONNX operator names the scale and zero point of its quantised
# output: the input slots of the two.
QUANTISED_OUTPUT = {"QuantizeLinear": (1, 2), "QLinearConv": (6, 7), "QLinearMatMul": (6, 7),
                    "QLinearAdd": (6, 7), "QLinearMul": (6, 7), "QLinearLeakyRelu": (3, 4),
                    "QLinearSigmoid": (3, 4), "QLinearAveragePool": (3, 4),
                    "QLinearGlobalAveragePool": (3, 4), "QLinearConcat": (0, 1),
                    "QLinearSoftmax": (3, 4), "QGemm": (7, 8), "DequantizeLinear": (99, 99)}

# The input slots of an operator that read quantised values, each with
# the slots of its scale and zero point.
QUANTISED_INPUT = {"DequantizeLinear": ((0, 1, 2),), "QLinearConv": ((0, 1, 2),),
                   "QLinearMatMul": ((0, 1, 2), (3, 4, 5)), "QLinearAdd": ((0, 1, 2), (3, 4, 5)),
                   "QLinearMul": ((0, 1, 2), (3, 4, 5)), "QLinearLeakyRelu": ((0, 1, 2),),
                   "QLinearSigmoid": ((0, 1, 2),), "QLinearAveragePool": ((0, 1, 2),),
                   "QLinearGlobalAveragePool": ((0, 1, 2),), "QLinearSoftmax": ((0, 1, 2),),
                   "QGemm": ((0, 1, 2), (3, 4, 5))}


def quantised_slots(node):
    """QUANTISED_INPUT's slots of a node; a QLinearConcat reads its output's
    scale and zero point first, then each input with its own."""
    if node["op"] == "QLinearConcat":
        return [(k, k + 1, k + 2) for k in range(2, len(node["inputs"]) - 2, 3)]
    return QUANTISED_INPUT.get(node["op"], ())

ONNX_TYPES = {"tensor(float)": "float32", "tensor(int8)": "int8", "tensor(uint8)": "uint8",
              "tensor(int32)": "int32", "tensor(int64)": "int64", "tensor(bool)": "bool",
              "tensor(double)": "float64", "tensor(float16)": "float16"}


# --- Keras ---------------------------------------------------------------------------


class KerasRuntime:
    """The Keras model for the outputs; the TensorFlow Lite model that
    TensorFlow's converter made of it for the tensors between."""

    name = "Keras"

    def __init__(self, source, hints, converted):
        self.model = load_keras_model(source)
        self.lite = TfliteRuntime(converted) if converted else None
        self.inputs = []
        for tensor in self.model.inputs:
            self.inputs.append({"name": tensor.name,
                                "dtype": str(getattr(tensor.dtype, "name", tensor.dtype)),
                                "shape": settle_shape(list(tensor.shape), hints.get(tensor.name)),
                                "open": open_extents(list(tensor.shape))})
        # The converted model's inputs by name (its converter keeps the
        # Keras model's), else in order; their extents where the Keras model
        # leaves some open.
        self.lite_order = []
        if self.lite and len(self.lite.inputs) == len(self.inputs):
            names = [lite["name"] for lite in self.lite.inputs]
            if sorted(names) == sorted(spec["name"] for spec in self.inputs):
                self.lite_order = [names.index(spec["name"]) for spec in self.inputs]
            else:
                self.lite_order = list(range(len(self.inputs)))
            for spec, at in zip(self.inputs, self.lite_order):
                spec["shape"] = list(self.lite.inputs[at]["shape"])
        # The names the converter gives the outputs: those of the layers
        # that make them (a Sequential model has no output_names).
        self.outputs = [tensor._keras_history.operation.name for tensor in self.model.outputs]
        self.follows = self.lite.follows if self.lite else {}
        self.reads = self.lite.reads if self.lite else {}

    def definition(self):
        """The Keras model computed in float64, for its outputs."""
        import numpy as np

        copy = float64_keras_model(self.model)
        if copy is None:
            return None

        def compute(sample, every_tensor):
            given = [np.asarray(value, np.float64) for value in sample]
            values = copy(given[0] if len(given) == 1 else given, training=False)
            if isinstance(values, dict):
                values = [values[name] for name in copy.output_names]
            if not isinstance(values, (list, tuple)):
                values = [values]
            return [(name, real_values(np.asarray(value), None), "")
                    for name, value in zip(self.outputs, values)]

        return ModelDefinition(compute)

    def run(self, sample, every_tensor):
        import numpy as np

        given = sample[0] if len(sample) == 1 else list(sample)
        values = self.model(given, training=False)
        if isinstance(values, dict):
            values = [values[name] for name in self.model.output_names]
        if not isinstance(values, (list, tuple)):
            values = [values]
        tensors = [(spec["name"], real_values(value, None), "")
                   for spec, value in zip(self.inputs, sample)]
        if every_tensor and self.lite_order:
            lite_sample = [None] * len(sample)
            for value, at in zip(sample, self.lite_order):
                lite_sample[at] = np.asarray(value, dtype=self.lite.inputs[at]["dtype"])
            known = set(self.lite.outputs) | {spec["name"] for spec in self.inputs}
            tensors += [t for t in self.lite.run(lite_sample, True)[len(sample):]
                        if t[0] not in known]
        for name, value in zip(self.outputs, values):
            tensors.append((name, real_values(np.asarray(value), None), ""))
        return tensors


def float64_keras_model(model):
    """The Keras model with every layer computing in float64 and its
    weights in float64: its operators' definition, computed from the
    source alone; None where a layer cannot be made so."""
    import keras
    import numpy as np

    def in_float64(layer):
        config = layer.get_config()
        config["dtype"] = "float64"
        return layer.__class__.from_config(config)

    try:
        copy = keras.models.clone_model(model, clone_function=in_float64)
        copy.set_weights([np.asarray(w, np.float64) if np.asarray(w).dtype.kind == "f" else w
                          for w in model.get_weights()])
    except Exception:  # a layer of its own kind, or one that keeps its dtype
        return None
    return copy


class ModelDefinition:
    """A source model computed in float64, the definition a float file is
    judged against where its source's float32 evaluation strays."""

    name = "the model computed in float64"

    def __init__(self, compute):
        self.compute = compute

    def run(self, sample, every_tensor):
        return self.compute(sample, every_tensor)


class QuantisedKerasRuntime:
    """A Keras model quantised by TensorFlow's converter: judged against
    what the converter made (the float model computes something else by
    design), and measured against the Keras model too, for how far the
    quantisation took the outputs."""

    unquantised = "the Keras model"

    def __init__(self, keras_runtime):
        self.keras = keras_runtime
        lite = keras_runtime.lite
        self.name, self.inputs, self.outputs = lite.name, lite.inputs, lite.outputs
        self.follows, self.reads, self.steps = lite.follows, lite.reads, lite.steps
        self.unquantised_outputs = keras_runtime.outputs

    def run(self, sample, every_tensor):
        return self.keras.lite.run(sample, every_tensor)

    def other_kernels(self):
        return self.keras.lite.other_kernels()

    def unquantised_run(self, sample):
        """The inputs as the converted model's are listed (real values),
        then the Keras model's outputs on them."""
        if not self.keras.lite_order:
            raise SourceSkipped("the Keras model's inputs match none of its converted model's")
        reals = [real_values(value, (spec["scale"], spec["zero"]))
                 for value, spec in zip(sample, self.inputs)]
        given = [reals[at] for at in self.keras.lite_order]
        return [(spec["name"], value, "") for spec, value in zip(self.inputs, reals)] + \
            self.keras.run(given, False)[len(given):]


# --- Requests --------------------------------------------------------------------------


def first_text(error):
    """The first line of a runtime's reason, and of a long one its first
    sentence."""
    import re

    for line in str(error).strip().splitlines():
        line = line.strip()
        if line:
            # A sentence ends at a full stop before a space, not at the one
            # of a file or operator name ("batch_to_space_nd.cc:63").
            end = re.search(r"\.\s", line[20:]) if len(line) > 160 else None
            return line[:20 + end.start() + 1] if end else line
    return type(error).__name__


def files_state(folder):
    """Each file of a folder by its path, size, inode and times of last
    write and change, in name order: what a file rewritten or swapped in
    changes."""
    state = []
    for at, folders, names in os.walk(folder):
        folders.sort()
        for name in sorted(names):
            info = os.stat(os.path.join(at, name))
            state.append([os.path.relpath(os.path.join(at, name), folder), info.st_size,
                          info.st_ino, info.st_mtime_ns, info.st_ctime_ns])
    return state


def quantised_without_its_conversion(source_kind):
    """Why a quantised file of a model that reaches the check through
    TensorFlow's converter is not checked in a process that holds no
    conversion of it: its source is the int8 model the converter made,
    calibrated on samples the check does not have, not the float model."""
    return SourceSkipped(
        "a quantised file of %s is checked against the int8 model TensorFlow's converter made "
        "in its conversion, which this process does not hold; check it as it is converted"
        % source_kind)


# The source this process made for the check of a file that no conversion
# of its own made: its key (how it was made, and the state of the model's
# files) and the TensorFlow Lite bytes. One, for the requests of one check.
MADE_SOURCE = {}


def made_source(source, payload, hints, checked):
    """What TensorFlow's converter makes of a SavedModel or TensorFlow graph
    (a source of kind "converted") with no option, as a conversion without
    options makes it: the check's source where this process converted
    nothing, so that the check of a file another process made computes the
    model its conversion computed. A graph is cut at the checked file's
    inputs (`hints`, by name, which also give the extents its placeholders
    leave open) and outputs (`checked["outputs"]`) where the graph has
    nodes of their names, as a conversion cut there made them; else at its
    own ends. A quantised file (`checked["quantised"]`) came of a
    conversion calibrated on samples the check does not have: the float
    model made here is not its source."""
    import json
    import zlib

    if checked.get("quantised"):
        raise quantised_without_its_conversion("a SavedModel or TensorFlow graph")
    try:
        import tensorflow  # noqa: F401  (its absence said as the check's need)
    except (ImportError, OSError, MemoryError) as error:
        raise import_failure(error, "the check of a SavedModel or TensorFlow graph needs "
                             "TensorFlow's converter", TENSORFLOW_REQUIREMENT)
    try:
        path = path_of(source, "path") if source.get("path_hex") else None
        if path is not None and os.path.isdir(path):
            made = {"kind": "saved_model", "path_hex": source["path_hex"]}
            state = files_state(path)
        else:
            data = read_graph_file(path) if path is not None else bytes(payload or b"")
            graph_def = graph_def_of(data)
            nodes = {node.name for node in graph_def.node}
            placeholders, _ = graph_ends(graph_def)
            inputs = [node_name(name) for name in hints]
            outputs = [node_name(name) for name in checked.get("outputs", [])]
            cut = bool(inputs) and bool(outputs) and set(inputs + outputs) <= nodes
            shapes = {node_name(name): shape for name, shape in hints.items()
                      if node_name(name) in (nodes if cut else placeholders)}
            made = {"kind": "graph_def", "data": data, "inputs": inputs if cut else [],
                    "outputs": outputs if cut else [], "input_shapes": shapes,
                    "default_shape": []}
            state = zlib.crc32(data)
        key = json.dumps([{k: v for k, v in made.items() if k != "data"}, state],
                         sort_keys=True)
        if MADE_SOURCE.get("key") != key:
            MADE_SOURCE.clear()
            MADE_SOURCE["tflite"] = convert(made, {}, for_check=True)
            MADE_SOURCE["key"] = key
    except MemoryError:
        raise
    except PathError as error:
        raise SourceSkipped("TensorFlow's converter cannot convert the model: %s" % error)
    except Exception as error:  # the converter's own reason, whatever its kind
        raise SourceSkipped("TensorFlow's converter cannot convert the model: %s"
                            % first_text(error))
    return MADE_SOURCE["tflite"]


def open_runtime(source, payload, hints, converted_here, every_tensor=True, checked=None,
                 inputs_channels_last=False):
    """The runtime of a source. What TensorFlow's converter made in this
    process serves only the check of the conversion that made it: a process
    kept between conversions may hold another model's. Where this process
    converted nothing, a SavedModel or TensorFlow graph is converted here
    for the check of a file (`checked`: its output names and whether it is
    quantised; see made_source); not before a conversion (None), which
    makes it anyway."""
    kind = source["kind"]
    data = payload
    converted = LAST_CONVERTED.get("tflite") if converted_here else None
    if kind in ("tflite", "onnx") and source.get("path_hex"):
        with open(path_of(source, "path"), "rb") as model:
            data = model.read()
    if kind in ("tflite", "onnx"):
        runtime = TfliteRuntime(data) if kind == "tflite" else OnnxRuntime(
            data, hints, every_tensor, inputs_channels_last)
        # The converter compares it with the digest of the bytes it
        # converted: a file written in place since then is not its source.
        if source.get("path_hex"):
            import zlib

            runtime.model_digest = zlib.crc32(data)
        return runtime
    if kind == "keras":
        # A Keras model quantised by TensorFlow's converter is judged
        # against what the converter made: the float model computes
        # something else by design.
        if converted:
            lite = TfliteRuntime(converted)
            if any(d["quantization"][0] for d in lite.details.values()):
                return QuantisedKerasRuntime(KerasRuntime(source, hints, converted))
        elif checked is not None and checked.get("quantised"):
            raise quantised_without_its_conversion("a Keras model")
        return KerasRuntime(source, hints, converted)
    if kind == "converted":
        if not converted and checked is None:
            raise SourceSkipped("no model was converted by TensorFlow's converter in this process")
        return TfliteRuntime(converted or made_source(source, payload, hints, checked))
    raise SourceSkipped("no runtime computes a model of kind %s" % kind)


def kernel_sets_name(others):
    """"TensorFlow Lite's reference kernels", or of several sets "TensorFlow
    Lite's reference kernels and default kernels (XNNPACK)"."""
    names = [other.name for other in others]
    owner = names[0][:names[0].index("'s ") + 3]
    return owner + " and ".join(name[len(owner):] for name in names)


class CheckInputs:
    """The runtime of one check and the inputs it computes, kept open while
    the check asks for its inputs a few at a time."""

    def __init__(self, request, payload):
        hints = {h["name"]: h["shape"] for h in request.get("input_shapes", [])}
        self.runtime = open_runtime(request["source"], payload, hints,
                                    bool(request.get("converted_here", True)),
                                    int(request.get("every_tensor", 0)) > 0,
                                    {"outputs": request.get("output_names") or [],
                                     "quantised": bool(request.get("quantised_layers"))},
                                    bool(request.get("inputs_channels_last")))
        count = int(request.get("count", 4))
        if request.get("samples_hex"):
            self.samples, self.drawn = read_inputs(path_of(request, "samples"),
                                                   self.runtime.inputs, count,
                                                   request.get("samples_name"),
                                                   request.get("image_normalisation"))
        else:
            self.samples, self.drawn = draw_inputs(self.runtime.inputs, count,
                                                   int(request.get("seed", 0)),
                                                   request.get("stored_inputs") or [])

    def definition(self):
        """The source computed in float64 where its runtime can (made once
        for the check's every request), else None."""
        if not hasattr(self, "defined"):
            self.defined = self.runtime.definition() if hasattr(self.runtime,
                                                                "definition") else None
        return self.defined

    @staticmethod
    def key(request, payload):
        """What makes two requests runs of one check: all but the inputs they
        ask for (a runtime that computes every tensor keeps them, one that
        computes the outputs alone does not)."""
        import hashlib
        import json

        asked = {k: v for k, v in request.items() if k not in ("first", "take", "every_tensor")}
        asked["every_tensor"] = int(request.get("every_tensor", 0)) > 0
        return json.dumps(asked, sort_keys=True), hashlib.sha1(payload or b"").hexdigest()


# The check under way: its key and its CheckInputs. One check at a time
# asks a process, and a request of another opens its own.
OPEN_CHECK = {}


def check_inputs(request, payload):
    """The check's runtime and inputs: those kept open by its last request,
    or (for its first input, or another check's) opened anew, so that a
    check never computes a model a check before it opened."""
    key = CheckInputs.key(request, payload)
    if OPEN_CHECK.get("key") != key or int(request.get("first", 0)) == 0:
        OPEN_CHECK.clear()
        OPEN_CHECK["inputs"] = CheckInputs(request, payload)
        OPEN_CHECK["key"] = key
    return OPEN_CHECK["inputs"]


def source_run(request, payload):
    """The tensors of the inputs asked for (`take` of them from input
    `first`; all by default), computed by the source's runtime. Until the
    last input is asked for, the runtime and the inputs stay open for the
    check's next request."""
    if request.get("inputs_only"):
        return samples_fit(request, payload)
    end = 0
    try:
        opened = check_inputs(request, payload)
        runtime, samples, drawn = opened.runtime, opened.samples, opened.drawn
        first = max(0, int(request.get("first", 0)))
        take = request.get("take")
        end = len(samples) if take is None else min(len(samples), first + int(take))
        # Every tensor of the first inputs, for the layers computed alone;
        # the inputs and outputs of the rest. Asked for, the same by the
        # runtime's reference kernels: how far the source's own kernels lie
        # apart.
        every_tensor = int(request.get("every_tensor", 0))
        others = runtime.other_kernels() if request.get("reference") and hasattr(
            runtime, "other_kernels") else []
        # A float source computed in float64, where its runtime can.
        definition = opened.definition() if request.get("reference") else None
        defined_listed = []
        # The bytes after the answer line, gathered in one buffer: every
        # tensor of a large model's inputs is some hundreds of megabytes.
        data, listed, reference_listed = bytearray(), [], []

        def listing(computed):
            tensors = []
            for name, value, made_by in computed:
                at = len(data)
                data.extend(memoryview(value.astype("<f4").reshape(-1)).cast("B"))
                tensors.append({"name": name, "shape": list(value.shape), "offset": at,
                                "size": len(data) - at, "operator": made_by})
            return tensors

        unquantised = []
        for index in range(first, end):
            sample = samples[index]
            listed.append(listing(runtime.run(sample, index < every_tensor)))
            if others:
                reference_listed.append([t for other in others
                                         for t in listing(other.run(sample, index < every_tensor))])
            if definition:
                defined_listed.append(listing(definition.run(sample, index < every_tensor)))
            # The model a quantised one was made from, measured against but
            # not judged by: the same inputs' real values, and its outputs.
            if hasattr(runtime, "unquantised_run"):
                unquantised.append(listing(runtime.unquantised_run(sample)))
    except SourceSkipped as skipped:
        OPEN_CHECK.clear()
        return {"skipped": str(skipped)}, b""
    except SamplesRefused as refused:
        OPEN_CHECK.clear()
        return {"refused": str(refused)}, b""
    except Exception as error:
        if memory_failure(error) is None:
            raise
        OPEN_CHECK.clear()
        return {"refused": str(ran_out_of_memory(error))}, b""
    finally:
        kept = OPEN_CHECK.get("inputs")
        if kept is not None and end >= len(kept.samples):
            OPEN_CHECK.clear()
    answer = {"runtime": runtime.name, "drawn": drawn, "inputs": [s["name"] for s in runtime.inputs],
              "outputs": runtime.outputs, "samples": listed, "follows": runtime.follows,
              "reads": runtime.reads, "model_digest": getattr(runtime, "model_digest", None),
              "channels_last": getattr(runtime, "channels_last", []), "total": len(samples),
              "turned_channels_first": getattr(runtime, "turned_channels_first", []),
              "steps": getattr(runtime, "steps", {})}
    if others:
        answer["reference"] = {"runtime": kernel_sets_name(others), "samples": reference_listed}
    if definition and any(defined_listed):
        answer["definition"] = {"runtime": definition.name, "samples": defined_listed}
    if unquantised:
        answer["unquantised"] = {"runtime": runtime.unquantised, "samples": unquantised,
                                 "inputs": answer["inputs"],
                                 "outputs": runtime.unquantised_outputs}
    return answer, data


def samples_fit(request, payload):
    """Whether the user's inputs of the check can be read as the source's,
    asked before the conversion: the samples are read as the check reads
    them, and the source's runtime opened for its inputs, but nothing is
    computed. The extents the source leaves open take any size here; the
    check reads the samples again at the shape the file was made for."""
    path, name = path_of(request, "samples"), request.get("samples_name")
    count = int(request.get("count", 4))
    normalisation = request.get("image_normalisation")
    try:
        try:
            # Nothing made in this process before the conversion is its.
            runtime = open_runtime(request["source"], payload, {}, False, False)
        except SourceSkipped as skipped:
            # Without the source's inputs, the files are read all the same;
            # images, read at the input's extents, are only found here (the
            # calibration reads them).
            if not sample_files(path, name or path, normalisation is not None)[1]:
                for _ in zip(range(count), load_samples(path, name)):
                    pass
            return {"skipped": str(skipped)}, b""
        _, drawn = fit_samples(load_samples(path, name, image_reading(normalisation,
                                                                      runtime.inputs)),
                               runtime.inputs, count, name, path, open_extents=True)
    except SourceSkipped as skipped:
        return {"skipped": str(skipped)}, b""
    except SamplesRefused as refused:
        return {"refused": str(refused)}, b""
    except Exception as error:
        if memory_failure(error) is None:
            raise
        return {"refused": str(ran_out_of_memory(error))}, b""
    return {"runtime": runtime.name, "drawn": drawn, "samples": []}, b""


SOURCE_REQUESTS = {"source_run": source_run}
