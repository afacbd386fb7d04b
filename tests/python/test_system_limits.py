"""The package under the limits a shell sets (ulimit), in a Python of its
own: each ends the call in one error that says the limit, and nothing is
written."""

import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

from conftest import HOST, ROOT, data

# Converts sys.argv[1] with as many descriptors free as sys.argv[2] says
# and prints what the call ended in.
NEAR_THE_LIMIT = textwrap.dedent("""
    import os, resource, sys
    import bryndal_convert as bc
    bc.__version__  # the native module loaded before the limit
    lowest = os.open("/dev/null", os.O_RDONLY)
    os.close(lowest)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest + int(sys.argv[2]), hard))
    try:
        bc.convert(sys.argv[1], quiet=True)
        print("converted")
    except bc.ConversionError as error:
        print("%s %d %s" % (type(error).__name__, lowest, error))
""")


@pytest.mark.parametrize("model, opened", [
    ("hello_world_int8.tflite", "libarchive.so.13"),
    ("bn_cnn.onnx", "libarchive.so.13"),
    ("convnet_ir", "libirgraph_loader.so"),
])
def test_no_descriptor_left_is_one_error_saying_the_limit(model, opened):
    # A module that cannot be opened for want of descriptors is no missing
    # part of this version, nor the model an archive.
    path = data(model)
    run = subprocess.run([sys.executable, "-c", NEAR_THE_LIMIT, path, "0"], capture_output=True,
                         text=True, timeout=120)
    kind, lowest, line = run.stdout.strip().split(" ", 2)
    assert kind == "ConversionOSError", run.stdout + run.stderr
    assert line.startswith(path + ": cannot open "), line
    assert line.endswith("%s: Too many open files (the limit of open files is %s: ulimit -n)"
                         % (opened, lowest)), line
    run = subprocess.run([sys.executable, "-c", NEAR_THE_LIMIT, path, "1"], capture_output=True,
                         text=True, timeout=120)
    assert run.stdout.strip() == "converted", run.stdout + run.stderr


FS_IOC_GETFLAGS, FS_IOC_SETFLAGS = 0x80086601, 0x40086602
FS_IMMUTABLE_FL, FS_APPEND_FL = 0x10, 0x20


def set_immutable(path, on, flag=FS_IMMUTABLE_FL):
    """Sets or clears the file's or folder's immutable attribute (or
    `flag`, FS_APPEND_FL) as chattr does (which a minimal system may not
    have); False where the file system or the process's rights take no
    such flag."""
    import array
    import fcntl

    flags = array.array("l", [0])
    try:
        opened = os.open(path, os.O_RDONLY)
    except OSError:
        return False
    try:
        fcntl.ioctl(opened, FS_IOC_GETFLAGS, flags, True)
        flags[0] = flags[0] | flag if on else flags[0] & ~flag
        fcntl.ioctl(opened, FS_IOC_SETFLAGS, flags)
    except OSError:
        return False
    finally:
        os.close(opened)
    return True


@pytest.fixture
def immutable_report(tmp_path):
    report = tmp_path / "r.json"
    report.write_text("old")
    if not set_immutable(report, True):
        pytest.skip("the file system here takes no immutable flag (or the process may not set it)")
    yield report
    set_immutable(report, False)


def test_an_immutable_report_is_refused_before_the_conversion(immutable_report, capsys):
    # Found by its attributes, not by the write after the whole conversion
    # and check: nothing of the conversion is printed.
    import bryndal_convert as bc

    with pytest.raises(bc.ConversionOSError) as refused:
        bc.convert(data("bn_cnn.onnx"), verify=True, verify_report=immutable_report)
    assert str(refused.value) == ("%s: cannot be written: Operation not permitted (it is "
                                  "immutable)" % immutable_report)
    assert capsys.readouterr().out == ""
    assert immutable_report.read_text() == "old"


def test_save_to_an_immutable_file_says_it_is_immutable(immutable_report):
    # In -o's words: the write's own failure names no attribute.
    import bryndal_convert as bc

    data_bytes = bc.convert(data("bn_cnn.onnx"), quiet=True)
    with pytest.raises(bc.ConversionOSError) as refused:
        bc.save(data_bytes, immutable_report)
    assert str(refused.value) == ("%s: cannot be written: Operation not permitted (it is "
                                  "immutable)" % immutable_report)
    assert immutable_report.read_text() == "old"


@pytest.fixture
def unwritable_pictures(tmp_path):
    """Pictures their attributes refuse: immutable, append-only, in an
    append-only folder (named, or as the folder mem_map.png goes in), and a
    name longer than a folder takes; each with the line that refuses it."""
    folder = tmp_path / "folder"
    folder.mkdir()
    flagged = [(tmp_path / "immutable.png", FS_IMMUTABLE_FL),
               (tmp_path / "append.png", FS_APPEND_FL), (folder, FS_APPEND_FL)]
    for path, _ in flagged[:2]:
        path.write_text("old")
    made = [path for path, flag in flagged if set_immutable(path, True, flag)]
    long_name = tmp_path / ("n" * 300 + ".png")
    cannot = ": the memory map cannot be written: "
    append_only = ("its directory %s is append-only, so the temporary file made there could "
                   "not be removed again" % folder)
    cases = [(tmp_path / "immutable.png", "Operation not permitted (it is immutable)"),
             (tmp_path / "append.png", "Operation not permitted (it is append-only)"),
             (folder / "map.png", append_only), (folder, append_only),
             (long_name, "File name too long")]
    try:
        if len(made) < len(flagged):
            pytest.skip("the file system here takes no immutable or append-only flag (or the "
                        "process may not set it)")
        yield [(picture, "%s%s%s" % (folder / "mem_map.png" if picture == folder else picture,
                                     cannot, line)) for picture, line in cases]
    finally:
        for path in made:
            set_immutable(path, False, dict(flagged)[path])
    for path, _ in flagged[:2]:
        assert path.read_text() == "old"
    assert list(folder.iterdir()) == []


def test_a_picture_that_cannot_be_written_is_refused_before_the_conversion(
        unwritable_pictures, capsys):
    # As the command line refuses --save-map, and as a report is refused:
    # by convert() with or without the check, and by BryndalExporter before
    # run(); nothing of the conversion is printed.
    import bryndal_convert as bc

    driver = bc.BryndalOptimizer(data("bn_cnn.onnx"), quiet=True)
    for picture, line in unwritable_pictures:
        calls = [lambda: bc.convert(data("bn_cnn.onnx"), save_map=picture),
                 lambda: bc.convert(data("bn_cnn.onnx"), save_map=picture, verify=True),
                 lambda: bc.BryndalExporter(driver, "m", save_map=picture)]
        for call in calls:
            with pytest.raises(bc.ConversionOSError) as refused:
                call()
            assert str(refused.value) == line
    assert capsys.readouterr().out == ""


@pytest.fixture
def failing_runtime(tmp_path, monkeypatch):
    """A Python whose ONNX Runtime is installed but fails to import as
    FAILURE says (a stand-in package first on its path), under a name of
    its own, so that no check process kept for another test serves it."""
    return runtime_stand_in(tmp_path, monkeypatch,
                            "import os\nraise ImportError(os.environ['FAILURE'])\n")


def runtime_stand_in(tmp_path, monkeypatch, text):
    """An interpreter of its own name whose onnxruntime is a stand-in
    package of `text`, first on its path."""
    stand_in = tmp_path / "site" / "onnxruntime"
    stand_in.mkdir(parents=True)
    (stand_in / "__init__.py").write_text(text)
    python = tmp_path / "python"
    python.write_text("#!/bin/sh\nexec %s \"$@\"\n" % sys.executable)
    python.chmod(0o755)
    monkeypatch.setenv("PYTHONPATH", "%s:%s" % (tmp_path / "site",
                                                os.environ.get("PYTHONPATH", "")))
    return python


MAPPED = "libonnxruntime.so: failed to map segment from shared object"


@pytest.mark.parametrize("failure, limit, refused, line", [
    # Installed, but no room to map it: the check asked for cannot run, and
    # the conversion is refused, the limit said where there is one.
    (MAPPED, None, True, "which %s has but cannot import for want of memory: " + MAPPED),
    (MAPPED, 1 << 40, True, "which %s has but cannot import for want of memory under its "
                            "address-space limit of 1048576 MiB (ulimit -v): " + MAPPED),
    # Under a limit, a failure in the package's own words is the limit's.
    ("import numpy failed", 1 << 40, True, "which %s has but cannot import under its "
                                           "address-space limit of 1048576 MiB (ulimit -v): "
                                           "import numpy failed"),
    # Installed and broken otherwise: not verified, for that reason.
    ("undefined symbol: OrtGetApiBase", None, False,
     "which %s has but cannot import: undefined symbol: OrtGetApiBase"),
])
def test_a_runtime_that_cannot_import_is_told_from_one_not_installed(
        failing_runtime, tmp_path, monkeypatch, failure, limit, refused, line):
    import resource

    import bryndal_convert as bc
    from conftest import HOST

    def limited():
        if limit:
            resource.setrlimit(resource.RLIMIT_AS, (limit, resource.RLIM_INFINITY))

    monkeypatch.setenv("FAILURE", failure)
    # The process names itself by the interpreter the stand-in runs.
    said = "the check of an ONNX model needs ONNX Runtime, " + line % sys.executable
    model = data("bn_cnn.onnx")
    out = tmp_path / "x.vynx"
    host = subprocess.run([str(HOST), model, "-o", str(out), "--verify"], capture_output=True,
                          text=True, preexec_fn=limited, timeout=120,
                          env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=str(failing_runtime)))
    if refused:
        assert (host.returncode, host.stderr) == (1, "bryndal-convert: %s: %s\n" % (model, said))
        assert not out.exists()
    else:
        assert host.returncode == 0, host.stderr
        assert "\nNot verified: %s\n" % said in host.stdout
    if limit:
        return
    monkeypatch.setattr(sys, "executable", str(failing_runtime))
    if refused:
        with pytest.raises(bc.ConversionValueError) as error:
            bc.convert(model, verify=True, quiet=True)
        assert str(error.value) == "%s: %s" % (model, said)
    else:
        assert bc.verify(bc.convert(model, quiet=True), model, quiet=True).skipped == said


# --- Threads that cannot start ---------------------------------------------------

# Preloaded, it makes pthread_create fail from the call BRYNDAL_THREAD_FAULTS
# counts (tests/host/faults/file_system_faults.cpp).
FAULTS = ROOT / "build" / "tests" / "libbryndal_fs_faults.so"
# An address-space limit the runs stay far below, for the line to name.
SPACE = 1 << 36


def limited_space():
    import resource

    resource.setrlimit(resource.RLIMIT_AS, (SPACE, resource.RLIM_INFINITY))


def check_threads():
    """How many threads the check computes on here: the caller's and as
    many more as there are processors, four in all at most."""
    return min(4, os.cpu_count() or 1)


# Converts sys.argv[1] with the check, the pthread_create calls counted from
# just before it failing from the one sys.argv[2] says; then once more,
# every thread starting, to show the process lives on.
THREAD_FAULT = textwrap.dedent("""
    import os, sys
    import bryndal_convert as bc
    bc.__version__
    os.environ["BRYNDAL_THREAD_FAULTS"] = sys.argv[2]
    try:
        bc.convert(sys.argv[1], verify=True, quiet=True)
        print("converted")
    except bc.ConversionError as error:
        print(type(error).__name__, error)
    del os.environ["BRYNDAL_THREAD_FAULTS"]
    bc.convert(sys.argv[1], quiet=True)
    print("lives on")
""")


def test_a_thread_that_cannot_start_is_one_line_saying_the_limit(tmp_path):
    # The call's own thread, then one of the check's after those started
    # before it (ended again, not left to abort the process).
    if not FAULTS.exists():
        pytest.skip("the fault library is built with the tests")
    threads = check_threads()
    if threads < 2:
        pytest.skip("the check computes on the caller's thread alone here")
    model = data("bn_cnn.onnx")
    limit = "under its address-space limit of %d MiB (ulimit -v): Resource temporarily " \
            "unavailable" % (SPACE >> 20)
    environment = dict(os.environ, LD_PRELOAD=str(FAULTS))
    # Of the check's threads, the second fails where there are two to start.
    failing = 3 if threads >= 3 else 2
    for count, line in (("1", "cannot start the thread of the call " + limit),
                        (str(failing), "cannot start a thread of the check " + limit)):
        package = subprocess.run([sys.executable, "-c", THREAD_FAULT, model, count],
                                 capture_output=True, text=True, env=environment,
                                 preexec_fn=limited_space, timeout=120)
        assert package.stdout == "ConversionMemoryError %s: %s\nlives on\n" % (model, line), \
            package.stdout + package.stderr
    # The command line: no thread of its own before the check's.
    out = tmp_path / "x.vynx"
    host = subprocess.run([str(HOST), model, "-o", str(out), "--verify"], capture_output=True,
                          text=True, preexec_fn=limited_space, timeout=120,
                          env=dict(environment, BRYNDAL_THREAD_FAULTS=str(failing - 1),
                                   BRYNDAL_CONVERT_PYTHON=sys.executable))
    assert (host.returncode, host.stderr) == (
        1, "bryndal-convert: %s: cannot start a thread of the check %s\n" % (model, limit))
    assert not out.exists()


def python_failing_threads(tmp_path, count):
    """An interpreter of its own name (no check process kept for another
    test serves it) whose process fails pthread_create from its `count`th
    call on: the fault library is preloaded into the check's process alone,
    not into the converter that starts it."""
    python = tmp_path / ("python-threads-%d" % count)
    python.write_text("#!/bin/sh\nLD_PRELOAD=%s BRYNDAL_THREAD_FAULTS=%d exec %s \"$@\"\n"
                      % (FAULTS, count, sys.executable))
    python.chmod(0o755)
    return python


# Converts sys.argv[1] with the check made in the Python sys.argv[2] names.
CHECK_IN = textwrap.dedent("""
    import sys
    import bryndal_convert as bc
    sys.executable = sys.argv[2]
    try:
        bc.convert(sys.argv[1], verify=True, quiet=True)
        print("converted")
    except bc.ConversionError as error:
        print(type(error).__name__, error)
""")


@pytest.mark.parametrize("count", [1, 2, 3, 5, 8, 12])
def test_a_check_whose_own_threads_cannot_start_ends_in_one_line(tmp_path, count):
    # ONNX Runtime's pool waited for ever on a thread of its own that never
    # started: it computes on one thread, and a check whose process cannot
    # start its own thread is refused in one line that says the limit, the
    # old file kept. The time limit only ends a run that hangs.
    pytest.importorskip("onnxruntime")
    if not FAULTS.exists():
        pytest.skip("the fault library is built with the tests")
    python = python_failing_threads(tmp_path, count)
    model = data("bn_cnn.onnx")
    out = tmp_path / "x.vynx"
    out.write_bytes(b"old")
    # The check's process's standard error kept out of the host's.
    environment = dict(os.environ, TF_CPP_MIN_LOG_LEVEL="3")
    host = subprocess.run([str(HOST), model, "-o", str(out), "--verify"], capture_output=True,
                          text=True, preexec_fn=limited_space, timeout=600,
                          env=dict(environment, BRYNDAL_CONVERT_PYTHON=str(python)))
    package = subprocess.run([sys.executable, "-c", CHECK_IN, model, str(python)],
                             capture_output=True, text=True, preexec_fn=limited_space,
                             timeout=600, env=environment)
    if count == 1:
        line = ("%s: ONNX Runtime's Python process (%s) cannot start a thread under its "
                "address-space limit of %d MiB (ulimit -v): can't start new thread"
                % (model, python, SPACE >> 20))
        assert (host.returncode, host.stderr) == (1, "bryndal-convert: %s\n" % line)
        assert out.read_bytes() == b"old"
        assert package.stdout == "ConversionMemoryError %s\n" % line, package.stderr
    else:
        assert host.returncode == 0, host.stderr
        assert "\nVerified against ONNX Runtime on " in host.stdout, host.stdout
        assert package.stdout == "converted\n", package.stderr


# The unprivileged user the runs of the process limit count, one no other
# test runs as. The kernel counts a real user's processes over the whole
# machine, so a user of this process's own: a suite run beside this one
# (another checkout's, another root's) counts its processes under another.
LIMITED_USER = 100000 + os.getpid()


def as_limited_user(processes):
    """Runs the child with the real user LIMITED_USER and at most
    `processes` processes and threads of that user (ulimit -u): the limit
    binds a real user other than root without the capabilities that lift
    it, which are dropped. The effective user stays root, so that the
    interpreter and the models stay readable wherever they are."""
    def limited():
        import ctypes
        import resource

        libc = ctypes.CDLL(None, use_errno=True)
        for capability in (21, 24):  # CAP_SYS_ADMIN, CAP_SYS_RESOURCE
            if libc.prctl(24, capability, 0, 0, 0) != 0:  # PR_CAPBSET_DROP
                os._exit(126)
        resource.setrlimit(resource.RLIMIT_NPROC, (processes, processes))
        os.setresuid(LIMITED_USER, 0, 0)
    return limited


def test_the_process_limit_ends_a_check_or_a_keras_conversion_in_one_line_saying_it(tmp_path):
    # Under `ulimit -u` each door's run of an ONNX check, and a Keras
    # conversion, ends in one line that names the limit (the converter's
    # threads, TensorFlow's process that cannot start, or that aborts when
    # a thread of its own cannot), the old file kept; or it is done. None
    # hangs, none says "Not verified".
    if os.geteuid() != 0:
        pytest.skip("the limit is set for a user of its own, which only root can become")
    pytest.importorskip("onnxruntime")
    keras = pytest.importorskip("keras")
    probe = subprocess.run([sys.executable, "-c", "print(1)"], capture_output=True,
                           preexec_fn=as_limited_user(64), timeout=120)
    if probe.returncode != 0:
        pytest.skip("the process cannot take on another user here")
    keras_model = str(tmp_path / "k.keras")
    keras.Sequential([keras.Input((8,)), keras.layers.Dense(4)]).save(keras_model)
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable,
                       TF_CPP_MIN_LOG_LEVEL="3")
    # The host asks whether the real user may write the output's folder,
    # all of whose path it must be able to pass.
    import tempfile

    folder = tempfile.mkdtemp()
    os.chmod(folder, 0o777)
    out = Path(folder) / "x.vynx"
    try:
        refused = limited_runs(keras_model, environment, out)
    finally:
        shutil.rmtree(folder)
    assert refused > 0


def limited_runs(keras_model, environment, out):
    """test_the_process_limit_ends_...'s runs: how many were refused."""
    refused = 0
    for processes in (2, 3, 4, 6, 8, 12, 16, 24):
        limit = "under its limit of %d processes (ulimit -u)" % processes
        for model, options in ((data("bn_cnn.onnx"), ["--verify"]), (keras_model, [])):
            out.write_bytes(b"old")
            host = subprocess.run([str(HOST), model, "-o", str(out), *options],
                                  capture_output=True, text=True, env=environment,
                                  preexec_fn=as_limited_user(processes), timeout=600)
            if host.returncode == 0:
                assert "Not verified" not in host.stdout, host.stdout
                continue
            refused += 1
            assert host.returncode == 1 and host.stderr.count("\n") == 1, host.stderr
            assert host.stderr.startswith("bryndal-convert: " + model + ": "), host.stderr
            assert limit in host.stderr, host.stderr
            assert out.read_bytes() == b"old"
        package = subprocess.run([sys.executable, "-c", CHECK_IN, data("bn_cnn.onnx"),
                                  sys.executable], capture_output=True, text=True,
                                 env=environment, preexec_fn=as_limited_user(processes),
                                 timeout=600)
        if package.stdout != "converted\n":
            refused += 1
            assert package.stdout.startswith("ConversionMemoryError "), \
                package.stdout + package.stderr
            assert limit in package.stdout and package.stdout.count("\n") == 1, package.stdout
    return refused


# --- Memory the check runs out of -------------------------------------------------

# ONNX Runtime itself, whose sessions fail as FAILURE says: "run" raises a
# MemoryError from InferenceSession.run, "outputs" from get_outputs, which
# the check calls outside the runtime's own computations.
WANTING_RUNTIME = textwrap.dedent("""
    import os, sys
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    sys.path[:] = [p for p in sys.path if os.path.abspath(p or ".") != here]
    del sys.modules["onnxruntime"]
    import onnxruntime

    def wanting(*_):
        raise MemoryError()

    setattr(onnxruntime.InferenceSession,
            {"run": "run", "outputs": "get_outputs"}[os.environ["FAILURE"]], wanting)
""")


@pytest.fixture
def wanting_runtime(tmp_path, monkeypatch):
    """A Python whose ONNX Runtime runs out of memory as FAILURE says,
    under a name of its own, so that no check process kept for another test
    serves it."""
    pytest.importorskip("onnxruntime")
    return runtime_stand_in(tmp_path, monkeypatch, WANTING_RUNTIME)


@pytest.mark.parametrize("failure, line", [
    ("run", "ONNX Runtime cannot compute the model for want of memory%s: MemoryError"),
    ("outputs", "the check ran out of memory in {python}%s: MemoryError"),
])
def test_a_check_out_of_memory_is_refused_saying_the_limit(wanting_runtime, tmp_path,
                                                           monkeypatch, failure, line):
    import bryndal_convert as bc

    monkeypatch.setenv("FAILURE", failure)
    model = data("bn_cnn.onnx")
    out = tmp_path / "x.vynx"
    said = line.format(python=sys.executable)
    host = subprocess.run([str(HOST), model, "-o", str(out), "--verify"], capture_output=True,
                          text=True, preexec_fn=limited_space, timeout=120,
                          env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=str(wanting_runtime)))
    assert (host.returncode, host.stderr) == (1, "bryndal-convert: %s: %s\n" % (
        model, said % (" under its address-space limit of %d MiB (ulimit -v)" % (SPACE >> 20))))
    assert not out.exists()
    # The package's check process has no limit here: none is said.
    monkeypatch.setattr(sys, "executable", str(wanting_runtime))
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(model, verify=True, quiet=True)
    assert str(refused.value) == "%s: %s" % (model, said % "")


# --- A check that cannot finish ---------------------------------------------------


def address_space(mebibytes):
    def limited():
        import resource

        resource.setrlimit(resource.RLIMIT_AS, (mebibytes << 20, resource.RLIM_INFINITY))
    return limited


def test_a_check_under_an_address_space_limit_is_refused_or_done_at_every_limit(tmp_path):
    # Where the check cannot finish (the runtime cannot be imported, its
    # process ends without answering, its library gives up or dies) the run
    # is refused in one line that says the limit, the old file kept; never
    # "Not verified" and a new file. A Keras conversion needs all of
    # TensorFlow, more than these limits leave: it is refused at each.
    pytest.importorskip("onnxruntime")
    keras = pytest.importorskip("keras")
    keras_model = str(tmp_path / "k.keras")
    keras.Sequential([keras.Input((8,)), keras.layers.Dense(4)]).save(keras_model)
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable,
                       TF_CPP_MIN_LOG_LEVEL="3")
    out = tmp_path / "x.vynx"
    runs = [(model, limit) for limit in (137, 146, 195, 585, 781, 878, 976)
            for model in (data("hello_world_int8.tflite"), data("bn_cnn.onnx"))]
    runs += [(keras_model, limit) for limit in (781, 976)]
    outcomes = set()
    for model, limit in runs:
        out.write_bytes(b"old")
        host = subprocess.run([str(HOST), model, "-o", str(out), "--verify"],
                              capture_output=True, text=True, env=environment,
                              preexec_fn=address_space(limit), timeout=600)
        said = "under its address-space limit of %d MiB (ulimit -v)" % limit
        if host.returncode == 0:
            assert "\nVerified against " in host.stdout, host.stdout
            outcomes.add("verified")
            continue
        outcomes.add("refused")
        assert host.returncode == 1 and host.stderr.count("\n") == 1, host.stderr
        assert host.stderr.startswith("bryndal-convert: %s: " % model), host.stderr
        assert said in host.stderr, host.stderr
        assert out.read_bytes() == b"old"
    assert "refused" in outcomes, outcomes


def test_a_quiet_run_says_a_check_that_did_not_run(tmp_path):
    # Quiet, a run whose check did not run said nothing, as one that
    # passed: the line goes to standard error.
    out = tmp_path / "x.vynx"
    host = subprocess.run([str(HOST), data("convnet_ir"), "-o", str(out), "--verify", "-q"],
                          capture_output=True, text=True, timeout=300)
    assert (host.returncode, host.stdout, host.stderr) == (
        0, "", "Not verified: an MMdnn IR model has no runtime to compute it with\n")
    assert out.exists()


# --- Descriptors ------------------------------------------------------------------

CONVERTING = (ROOT / "docs" / "converting.md").read_text()


def open_files(limit):
    def limited():
        import resource

        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))
    return limited


# The runs converting.md counts the descriptors of, in the order it names them.
COUNTED_RUNS = [(), ("--save-map", "x.png"), ("--verify",)]


def documented_descriptors(options):
    """The descriptors converting.md says the run of `options` needs."""
    import re

    page = " ".join(CONVERTING.split())
    found = re.search(r"a run of one output needs (\d+) descriptors, one with `--save-map` (\d+) "
                      r"and one with `--verify` (\d+)", page)
    assert found, "converting.md no longer counts the descriptors of a run"
    return int(found.group(1 + COUNTED_RUNS.index(options)))


@pytest.mark.parametrize("options", COUNTED_RUNS)
def test_the_documented_count_of_descriptors_is_what_a_run_needs(tmp_path, options):
    # With standard input, output and error alone open, as a shell starts
    # the host (subprocess closes the rest): one fewer is refused before the
    # conversion, naming the limit; the count itself converts.
    if "--verify" in options:
        pytest.importorskip("onnxruntime")
    needed = documented_descriptors(options)
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    for limit in (needed - 1, needed):
        run = subprocess.run([str(HOST), data("bn_cnn.onnx"), "-o", "x.vynx", *options],
                             capture_output=True, text=True, cwd=tmp_path, env=environment,
                             preexec_fn=open_files(limit), timeout=120)
        if limit < needed:
            assert (run.returncode, run.stderr) == (1, "bryndal-convert: x.vynx: cannot be "
                                                       "written: Too many open files (the limit "
                                                       "of open files is %d: ulimit -n)\n" % limit)
            assert os.listdir(tmp_path) == []
        else:
            assert run.returncode == 0, run.stderr
            assert "Verified against" in run.stdout or "--verify" not in options, run.stdout
            for name in os.listdir(tmp_path):
                os.unlink(tmp_path / name)


def test_tensorflows_process_that_cannot_start_says_the_limit(tmp_path):
    # Not started at all: a model it never reads does. TensorFlow's process
    # takes three more descriptors than a run of one output; with them it
    # starts, and finds the file no .keras archive.
    model = tmp_path / "m.keras"
    model.write_bytes(b"no archive")
    needed = documented_descriptors(()) + 3
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    for limit in (needed - 1, needed):
        run = subprocess.run([str(HOST), str(model), "-o", str(tmp_path / "x.vynx")],
                             capture_output=True, text=True, env=environment,
                             preexec_fn=open_files(limit), timeout=120)
        assert run.returncode == 1
        started = "cannot start %s: Too many open files (the limit of open files is %d: " \
                  "ulimit -n)" % (sys.executable, limit)
        assert (run.stderr == "bryndal-convert: %s: %s\n" % (model, started)) == (limit < needed), \
            run.stderr


# Converts sys.argv[1] with the check, then saves it with as many
# descriptors free as sys.argv[2] says.
SAVE_NEAR_THE_LIMIT = textwrap.dedent("""
    import os, resource, sys
    import bryndal_convert as bc
    data = bc.convert(sys.argv[1], verify=True, quiet=True)
    lowest = os.open("/dev/null", os.O_RDONLY)
    os.close(lowest)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (lowest + int(sys.argv[2]), hard))
    try:
        bc.save(data, sys.argv[3])
        print("saved")
    except bc.ConversionError as error:
        print("%s %d %s" % (type(error).__name__, lowest + int(sys.argv[2]), error))
""")


def test_a_save_without_descriptors_says_the_limit(tmp_path):
    pytest.importorskip("onnxruntime")
    target = tmp_path / "x.vynx"
    lines = []
    for free in range(0, 8):
        run = subprocess.run([sys.executable, "-c", SAVE_NEAR_THE_LIMIT, data("bn_cnn.onnx"),
                              str(free), str(target)], capture_output=True, text=True,
                             timeout=120)
        lines.append(run.stdout.strip())
        if lines[-1] == "saved":
            break
        kind, limit, line = lines[-1].split(" ", 2)
        assert kind == "ConversionOSError", run.stdout + run.stderr
        assert line == ("%s: cannot be written: Too many open files (the limit of open files "
                        "is %s: ulimit -n)" % (target, limit)), line
        assert os.listdir(tmp_path) == []
    assert len(lines) > 1 and lines[-1] == "saved", lines


def test_the_first_call_without_descriptors_says_the_limit():
    # The compiled module is opened at the first call, not at the import.
    script = NEAR_THE_LIMIT.replace("bc.__version__", "")
    run = subprocess.run([sys.executable, "-c", script, data("bn_cnn.onnx"), "0"],
                         capture_output=True, text=True, timeout=120)
    kind, lowest, line = run.stdout.strip().split(" ", 2)
    assert kind == "ConversionOSError", run.stdout + run.stderr
    assert line.startswith("cannot open "), line
    assert "_native" in line and line.endswith(
        ": Too many open files (the limit of open files is %s: ulimit -n)" % lowest), line


# --- Names longer than a line -----------------------------------------------------

def test_a_name_too_long_keeps_its_reason_in_the_line(tmp_path):
    # 5,000 bytes: the line shows the name's start and end, and why it fails.
    import bryndal_convert as bc

    (tmp_path / ("d" * 200)).mkdir()
    target = str(tmp_path / ("d" * 200) / ("n" * 4700)) + ".vynx"
    host = subprocess.run([str(HOST), data("bn_cnn.onnx"), "-o", target], capture_output=True,
                          text=True, timeout=120)
    with pytest.raises(bc.ConversionOSError) as refused:
        bc.save(bc.convert(data("bn_cnn.onnx"), quiet=True), target)
    assert host.returncode == 1
    for line in (host.stderr.rstrip("\n"), "bryndal-convert: " + str(refused.value)):
        assert "\n" not in line and len(line) <= 1000, line
        assert line.startswith("bryndal-convert: " + target[:150]), line
        assert " more characters) ... " in line, line
        assert line.endswith("n" * 150 + ".vynx: cannot be written: File name too long"), line
