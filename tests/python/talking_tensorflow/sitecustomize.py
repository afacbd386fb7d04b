"""A TensorFlow that talks as TensorFlow does on some processors: on a
Python whose PYTHONPATH begins with this folder, importing tensorflow first
prints start-up lines to standard error, whatever TF_CPP_MIN_LOG_LEVEL says,
and a Keras export's block to standard output, then imports the real one.

test_tensorflow_output.py runs the converter's TensorFlow process on it; the
whole suite passes on it too:
PYTHONPATH=tests/python/talking_tensorflow:build/python python -m pytest tests/python
"""

import os
import sys

STDERR_LINES = (
    b"WARNING: All log messages before absl::InitializeLog() is called are written to STDERR\n"
    b"I0000 00:00:1766703600.000000   4242 port.cc:153] oneDNN custom operations are on. "
    b"You may see slightly different numerical results due to floating-point round-off "
    b"errors from different computation orders.\n")
STDOUT_LINES = b"Saved artifact at '/tmp/talking'. The following endpoints are available:\n"


class TalkingTensorflow:
    """Finds nothing: it prints once when tensorflow is first looked for,
    and the import goes on to the real finders."""

    def find_spec(self, name, path=None, target=None):
        if name == "tensorflow" and self in sys.meta_path:
            sys.meta_path.remove(self)
            os.write(2, STDERR_LINES)
            os.write(1, STDOUT_LINES)
        return None


sys.meta_path.insert(0, TalkingTensorflow())
