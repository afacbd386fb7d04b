"""The package's exceptions: one class for each kind of failure, each also
the built-in exception of its kind, all under ConversionError."""

import os


class ConversionError(Exception):
    """A model that cannot be converted, or an option value that is refused.

    Its text is the one line the command line prints for the same failure,
    without the program's name, with every option it names in its Python
    form (input_type: for --input-type:, default_shape=[1, 3] for
    --default-shape 1,3, bryndal_convert.list_operators()). A model refused for operators without a converter
    carries them in operators: UnsupportedOperator each (type, count,
    first_node, why)."""

    operators = ()


class ConversionValueError(ConversionError, ValueError):
    """A model, an option or a shape that is not valid."""


class ConversionTypeError(ConversionError, TypeError):
    """An option or a model of a Python type the converter does not take."""


class ConversionLookupError(ConversionError, LookupError):
    """A node, key or table entry that is not there."""


class ConversionAssertionError(ConversionError, AssertionError):
    """An importer's consistency check on its own lookups failed."""


class ConversionImportError(ConversionError, ImportError):
    """A format or facility this build cannot serve: the outside framework
    it needs is not there."""


class ConversionOSError(ConversionError, OSError):
    """A file that cannot be read or written. filename names it and errno
    (with strerror) says why, where the failure knows them; else None. Its
    text stays the one line, as every ConversionError's."""

    def __init__(self, line, errno=None, filename=None):
        super().__init__(line)
        if errno is not None:
            self.errno, self.strerror = errno, os.strerror(errno)
        self.filename = filename

    def __str__(self):
        # OSError would print "[Errno 2] ...: 'filename'" once they are set.
        return str(self.args[0]) if self.args else ""

    def __reduce__(self):
        return type(self), (str(self), self.errno, self.filename), self.__dict__ or None


class ConversionFileNotFoundError(ConversionOSError, FileNotFoundError):
    """A model path that names nothing: filename is the path, errno
    errno.ENOENT."""


class ConversionMemoryError(ConversionError, MemoryError):
    """The conversion ran out of memory."""


# The binding raises by these keys, the kinds of the library's errors.
BY_KIND = {
    "error": ConversionError,
    "value": ConversionValueError,
    "type": ConversionTypeError,
    "lookup": ConversionLookupError,
    "assertion": ConversionAssertionError,
    "unsupported": ConversionImportError,
    "io": ConversionOSError,
    "missing": ConversionFileNotFoundError,
    "memory": ConversionMemoryError,
    # A stopped conversion surfaces as the KeyboardInterrupt that stopped it.
    "interrupted": KeyboardInterrupt,
}
