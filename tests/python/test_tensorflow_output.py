"""What TensorFlow's process prints reaches the user only when the user asks
for it with TF_CPP_MIN_LOG_LEVEL below 3, on both doors: TensorFlow prints
start-up lines whatever the level on some processors, and Keras its own
block, so at 3 (how TensorFlow users ask for quiet), or unset, the
converter's lines are all there is. The TensorFlow here is the real one
behind talking_tensorflow/, which makes it print such lines on every
machine."""

import concurrent.futures
import os
import subprocess
import sys

import pytest

from conftest import HOST, ROOT

keras = pytest.importorskip("keras")

TALKING = ROOT / "tests" / "python" / "talking_tensorflow"
# Of the lines it prints (not imported here: it would talk in this process).
STARTED = "WARNING: All log messages before absl::InitializeLog() is called"
EXPORTED = "Saved artifact at '/tmp/talking'."


def talking_environment(level):
    """The environment of a run whose TensorFlow talks, at `level` (None:
    unset)."""
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    environment["PYTHONPATH"] = os.pathsep.join(
        [str(TALKING), *filter(None, [environment.get("PYTHONPATH")])])
    environment.pop("TF_CPP_MIN_LOG_LEVEL", None)
    if level is not None:
        environment["TF_CPP_MIN_LOG_LEVEL"] = level
    return environment


PACKAGE = """
import sys
import bryndal_convert as bc
try:
    bc.convert(sys.argv[1], quiet=True)
except bc.ConversionError as error:
    sys.exit(str(error))
"""


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    directory = tmp_path_factory.mktemp("talking")
    converts = directory / "dense.keras"
    keras.Sequential([keras.Input((4,)), keras.layers.Dense(2)]).save(converts)
    refused = directory / "unbuilt.keras"
    keras.Sequential([keras.layers.Dense(2)]).save(refused)
    return directory, str(converts), str(refused)


# Read as TensorFlow reads the variable: "3x" is no number, level 0; "+3" is 3.
LEVELS = [None, "3", "2", "0", "3x", "+3"]


@pytest.fixture(scope="module")
def runs(models):
    """(door, model, level) -> the finished process, run a few at a time:
    the command line with -q and the package with quiet=True."""
    directory, converts, refused = models
    cases = [(door, model, level) for level in LEVELS for door in ("cli", "package")
             for model in (converts, refused)]

    def run(case):
        door, model, level = case
        out = directory / ("%s-%s-%s.vynx" % (door, os.path.basename(model), level))
        command = ([str(HOST), model, "-o", str(out), "-q"] if door == "cli"
                   else [sys.executable, "-c", PACKAGE, model])
        return case, subprocess.run(command, capture_output=True, text=True, timeout=300,
                                    env=talking_environment(level), stdin=subprocess.DEVNULL)

    workers = max(1, min(4, len(os.sched_getaffinity(0))))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return dict(pool.map(run, cases))


@pytest.mark.parametrize("level, shown", [(None, False), ("3", False), ("2", True),
                                          ("0", True), ("3x", True), ("+3", False)])
@pytest.mark.parametrize("door", ["cli", "package"])
def test_tensorflow_talks_only_when_asked_below_level_3(models, runs, door, level, shown):
    _, converts, refused = models
    converted = runs[door, converts, level]
    assert converted.returncode == 0, converted.stderr
    # -q and quiet=True print nothing of the converter's own.
    assert converted.stdout == ""
    failed = runs[door, refused, level]
    assert failed.returncode == 1
    line = "%s: the Sequential model 'sequential" % refused
    if door == "cli":
        line = "bryndal-convert: " + line
    if shown:
        # TensorFlow's start-up lines and Keras's block, as they came.
        for run in (converted, failed):
            assert STARTED in run.stderr and EXPORTED in run.stderr, run.stderr
        assert failed.stderr.splitlines()[-1].startswith(line), failed.stderr
    else:
        assert converted.stderr == "", converted.stderr
        assert failed.stderr.count("\n") == 1 and failed.stderr.startswith(line), failed.stderr


def test_importing_the_package_leaves_a_command_lines_tensorflow_quiet(models):
    # A program that imports every module of the package, then runs the
    # command line: the child has the program's environment, not one the
    # import made.
    _, converts, _ = models
    program = """
import os, subprocess, sys
import bryndal_convert, bryndal_convert.tensorflow_paths, bryndal_convert.source_runtime
assert "TF_CPP_MIN_LOG_LEVEL" not in os.environ, os.environ["TF_CPP_MIN_LOG_LEVEL"]
done = subprocess.run(sys.argv[1:], capture_output=True, text=True)
sys.stdout.write(done.stdout)
sys.stderr.write(done.stderr)
sys.exit(done.returncode)
"""
    out = models[0] / "imported.vynx"
    done = subprocess.run([sys.executable, "-c", program, str(HOST), converts, "-o", str(out),
                           "-q"], capture_output=True, text=True, timeout=300,
                          env=talking_environment(None))
    assert (done.returncode, done.stdout, done.stderr) == (0, "", "")
    assert out.read_bytes()[4:8] == b"VYNx"
