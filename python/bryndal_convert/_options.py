"""Option values from their Python forms into the forms the command line
takes, checked for their Python types. What a value means, and whether it
is allowed, is the library's to check, as it checks the command line."""

import os
import sys

from ._errors import ConversionError, ConversionOSError, ConversionTypeError, ConversionValueError


class _Compiled:
    """The compiled layer (bryndal_convert._native), opened at its first
    use: importing the package loads none of the libraries."""

    def __getattr__(self, name):
        module = __package__ + "._native"
        if module not in sys.modules:
            try:
                __import__(module)
            except ImportError as error:
                refusal = _unopened(error)
                if refusal is None:
                    raise
                raise refusal from None
        return getattr(sys.modules[module], name)


def _unopened(error):
    """The refusal of a compiled library that cannot be loaded for want of
    descriptors: a ConversionOSError that says the limit, as the
    conversion's own lines do ("cannot open LIBRARY: Too many open files
    (the limit of open files is 7: ulimit -n)"); None for another reason."""
    import errno
    import resource

    reason = os.strerror(errno.EMFILE)
    text = str(error)
    if not text.endswith(reason):
        return None
    library = text[:-len(reason)].rstrip(": ")
    library = library.removesuffix(": cannot open shared object file")
    limit = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    if limit != resource.RLIM_INFINITY:
        reason += " (the limit of open files is %d: ulimit -n)" % limit
    return ConversionOSError("cannot open %s: %s" % (library, reason), errno.EMFILE, library)


native = _Compiled()

# Options whose machinery needs an outside framework, with the value that
# asks for nothing of it.
UNAVAILABLE = (
    ("nnef_format", "--nnef-format", "nhwc"),
)

# What a refusal calls calibration samples handed over as an array.
SAMPLES_ARRAY = "<samples array>"


def _type_error(option, expected, value):
    return ConversionTypeError(
        f"{option}: expected {expected}, got {type(value).__name__}")


def plain(value):
    """A numpy scalar as the Python value it holds (numpy.False_ as False,
    numpy.int64(3) as 3); anything else as it is."""
    kind = type(value)
    if kind.__module__ == "numpy" and getattr(value, "ndim", None) == 0 and hasattr(value, "item"):
        return value.item()
    return value


def text(option, value):
    value = plain(value)
    if not isinstance(value, str):
        raise _type_error(option, "a str", value)
    return value


def optional_text(option, value):
    return None if value is None else text(option, value)


def flag(option, value):
    value = plain(value)
    if not isinstance(value, bool):
        raise _type_error(option, "a bool", value)
    return value


def names(option, value):
    """A list of texts; None is the empty list."""
    if value is None:
        return []
    if isinstance(value, (str, bytes)) or not _iterable(value):
        raise _type_error(option, "a list of str", value)
    value = [plain(each) for each in value]
    for each in value:
        if not isinstance(each, str):
            raise _type_error(option, "a list of str", each)
    return value


def optional_names(option, value):
    return None if value is None else names(option, value)


PATH_TYPES = (str, bytes, os.PathLike)


def path(option, value):
    """A path as text: str, bytes or os.PathLike (PATH_TYPES); None stays
    None. A name that is no UTF-8 keeps its bytes as surrogate escapes
    (os.fsdecode), which the binding turns back into them (os.fsencode)."""
    if value is None:
        return None
    value = plain(value)
    if isinstance(value, str):
        return value
    if isinstance(value, PATH_TYPES):
        return os.fsdecode(os.fspath(value))
    raise _type_error(option, "a str, bytes or os.PathLike path", value)


def count(option, value):
    """A whole number as the command line writes it; the library checks
    that it is positive."""
    value = plain(value)
    if isinstance(value, bool) or not hasattr(value, "__index__"):
        raise _type_error(option, "an int", value)
    return str(value.__index__())


def samples_name(value):
    """What the check's line calls the samples: an array handed over is
    named as such, never by the file it is written to."""
    if value is None or isinstance(value, PATH_TYPES):
        return None
    return SAMPLES_ARRAY


class samples:
    """The calibration samples as the path the library takes. A path is
    itself; an array of inputs is written as a .npy file into a directory
    only this user can read, which is removed when the conversion ends, and
    a refusal names it as the array."""

    def __init__(self, value):
        self._value = value
        self._directory = None
        self._written = None
        self._on_signal = None

    def __enter__(self):
        value = self._value
        if value is None or isinstance(value, PATH_TYPES):
            return path("samples", value)
        if isinstance(value, bytearray) or not hasattr(value, "__array__"):
            raise _type_error("samples", "a str, bytes or os.PathLike path or a numpy array",
                              value)
        import numpy
        array = numpy.asarray(value)
        if array.ndim == 0:
            # One number holds no input: taken as an array, nothing would be
            # checked or calibrated.
            raise _type_error("samples", "a numpy array of inputs, not one number", value)
        import tempfile
        self._directory = tempfile.mkdtemp(prefix="bryndal-samples-")
        self._written = os.path.join(self._directory, "samples.npy")
        # An ending signal (SIGTERM, SIGHUP) removes them too.
        self._on_signal = native.RemovedOnSignal(
            [(self._directory, True), (self._written, False)])
        try:
            numpy.save(self._written, array, allow_pickle=False)
        except ValueError:
            self._remove()
            raise _type_error("samples", "an array of numbers", value) from None
        except BaseException:
            self._remove()
            raise
        return self._written

    def __exit__(self, kind, refused, trace):
        if self._directory is None:
            return False
        self._remove()
        if isinstance(refused, ConversionError) and self._written in str(refused):
            raise type(refused)(str(refused).replace(self._written, SAMPLES_ARRAY)) from None
        return False

    def _remove(self):
        import shutil
        shutil.rmtree(self._directory, ignore_errors=True)
        self._directory = None
        if self._on_signal is not None:
            self._on_signal.close()
            self._on_signal = None


def shape(option, value):
    """A shape as the command line writes it, "1,224,224,3"."""
    if value is None:
        return None
    if isinstance(value, (str, bytes)) or not _iterable(value):
        raise _type_error(option, "a list of int", value)
    extents = [plain(each) for each in value]
    for each in extents:
        if isinstance(each, bool) or not hasattr(each, "__index__"):
            raise _type_error(option, "a list of int", each)
    return ",".join(str(int(each)) for each in extents)


def element_type(option, value):
    """An element type: its name, or a numpy dtype or type."""
    if isinstance(value, str):
        return value
    try:
        import numpy
        return str(numpy.dtype(value))
    except (ImportError, TypeError):
        raise _type_error(option, "an element type name", value) from None


def subgraph_names(value):
    """Empty, or [input names, output names]."""
    if value is None:
        return []
    if isinstance(value, (str, bytes)) or not _iterable(value):
        raise _type_error("subgraph_names", "[input names, output names]", value)
    value = list(value)
    if not value:
        return []
    if len(value) != 2:
        raise ConversionValueError(
            "subgraph_names: expected [input names, output names], got a list of "
            f"{len(value)}")
    return [names("subgraph_names", value[0]), names("subgraph_names", value[1])]


def copy_layers(value):
    """(SOURCE, TARGET) pairs as the command line's "SOURCE,TARGET"."""
    if value is None:
        return []
    if isinstance(value, (str, bytes)) or not _iterable(value):
        raise _type_error("copy_layers", "a list of (source, target) pairs", value)
    pairs = []
    for pair in value:
        if isinstance(pair, (str, bytes)) or not _iterable(pair):
            raise _type_error("copy_layers", "a (source, target) pair", pair)
        pairs.append(",".join(names("copy_layers", pair)))
    return pairs


def ext_constants(value):
    """(name, .npy bytes) pairs, from a mapping or a list of (name, array)
    pairs; each array as numpy.save writes it, which the library reads as
    it reads the command line's NAME=FILE.npy."""
    if value is None:
        return None
    items = value.items() if hasattr(value, "items") else value
    if isinstance(items, (str, bytes)) or not _iterable(items):
        raise _type_error("ext_constants", "a mapping of names to arrays", value)
    import io
    import numpy
    constants = []
    for item in items:
        name, array = item
        text("ext_constants", name)
        stored = io.BytesIO()
        try:
            numpy.save(stored, numpy.asarray(array), allow_pickle=False)
        except ValueError:
            raise _type_error(f"ext_constants[{name!r}]", "an array of numbers",
                              array) from None
        constants.append((name, stored.getvalue()))
    return constants


def refuse_unavailable(given):
    """The options whose machinery this build does not have: asked for,
    they are refused with the command line's line."""
    for key, option, idle in UNAVAILABLE:
        value = given[key]
        if value is idle or (type(value) is type(idle) and value == idle):
            continue
        raise ConversionValueError(native.unavailable_line(option))


def refuse_user_ops(option, value):
    if value:
        raise ConversionValueError(
            f"{option}: plug-in objects from Python are not taken by this version of "
            "the converter")


def _iterable(value):
    try:
        iter(value)
    except TypeError:
        return False
    return True
