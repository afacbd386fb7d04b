"""What the package's tests share: the test models, and the command-line
host run as a user runs it, whose files and lines the package must match."""

import os
import signal
import subprocess
from pathlib import Path

import pytest

# A shell without job control starts its background jobs with SIGINT
# ignored, and they hand that on: the suite run so (by a script run with &,
# as the set-up checks and CI may run it) would have no Python handler for
# Ctrl-C, and the interrupt tests' simulated Ctrl-C would do nothing. The
# tests run with Python's own handler, as under a terminal.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

# The converter shows its TensorFlow process's output when TF_CPP_MIN_LOG_LEVEL
# asks for it (below 3), and what TensorFlow prints differs by version and
# processor: the tests compare the converter's own lines, so a level of the
# user's that shows TensorFlow's is not handed on (the tests of that output
# set their own). Unset or 3 and above, it stays.


def tensorflow_log_level(text):
    """TF_CPP_MIN_LOG_LEVEL as TensorFlow (and so the converter) reads it:
    the whole text between blanks one decimal integer of 32 bits with an
    optional sign, else 0 ("3x", "0x3", "")."""
    text = text.strip(" \t\n\v\f\r")
    digits = text[1:] if text[:1] in ("+", "-") else text
    if not digits or not all("0" <= digit <= "9" for digit in digits):
        return 0
    level = int(text)
    return level if -2**31 <= level < 2**31 else 0


if tensorflow_log_level(os.environ.get("TF_CPP_MIN_LOG_LEVEL", "3")) < 3:
    del os.environ["TF_CPP_MIN_LOG_LEVEL"]

ROOT = Path(__file__).resolve().parents[2]
DATA = ROOT / "tests" / "data"
HOST = Path(os.environ.get("BRYNDAL_CONVERT_HOST", ROOT / "build" / "bin" / "bryndal-convert"))


def data(name):
    return str(DATA / name)


class HostRun:
    def __init__(self, completed, output):
        self.status = completed.returncode
        self.stdout = completed.stdout
        self.stderr = completed.stderr
        self.bytes = output.read_bytes() if output.exists() else None

    @property
    def line(self):
        """The one refusal line, without the program's name."""
        lines = self.stderr.splitlines()
        assert len(lines) == 1, self.stderr
        prefix = "bryndal-convert: "
        assert lines[0].startswith(prefix), lines[0]
        return lines[0][len(prefix):]


@pytest.fixture
def host(tmp_path):
    """Runs the command line on a model with options; its output file is
    read back."""
    def run(model, *options):
        output = tmp_path / "host-output.vynx"
        if output.exists():
            output.unlink()
        completed = subprocess.run([str(HOST), str(model), "-o", str(output), *options],
                                   capture_output=True, text=True, stdin=subprocess.DEVNULL,
                                   timeout=120)
        return HostRun(completed, output)
    return run
