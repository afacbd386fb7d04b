"""Nothing around a conversion is harmed, through either door: no output
replaces a file the conversion reads, an ending signal leaves no file,
Ctrl-C stops a conversion through TensorFlow within a second whichever
process gets it, a pipe that reads nothing holds no save(), names that are
no UTF-8 are the file system's bytes, and graph files are measured before
they are read. None of these starts TensorFlow: a stand-in interpreter
takes its place where a conversion would start it."""

import _thread
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import bryndal_convert as bc
from conftest import HOST, data

# No time limit here assumes an idle machine: what a test waits for it
# waits on (a file, a line, the process's end), and its limits guard against
# a hang only. A test of promptness bounds the time below the converter's
# own fixed wait, the three seconds it gives a process to end before it
# signals it, which a slow path takes at the least whatever the load.
HANG_GUARD = 600
PROMPTLY = 2.5

TFLITE = data("person_detect.tflite")
# This Python, also where a test puts a stand-in at sys.executable.
PYTHON = sys.executable


@pytest.fixture
def model(tmp_path):
    copied = tmp_path / "m.tflite"
    shutil.copy(TFLITE, copied)
    return copied


# --- Outputs over the files a conversion reads ----------------------------------


def test_save_map_over_the_model_is_refused_from_python(model):
    before = model.read_bytes()
    for call in (lambda: bc.convert(str(model), save_map=str(model), quiet=True),
                 lambda: bc.BryndalExporter(bc.BryndalOptimizer(str(model), quiet=True), "m",
                                            save_map=model)):
        with pytest.raises(bc.ConversionValueError, match="are the same file; nothing is "
                                                          "written"):
            call()
    assert model.read_bytes() == before


def test_save_map_over_the_samples_is_refused_from_python(tmp_path):
    keras = tmp_path / "m.keras"
    keras.write_bytes(b"never loaded")
    samples = tmp_path / "s.npy"
    samples.write_bytes(b"the samples")
    with pytest.raises(bc.ConversionValueError, match="the calibration samples"):
        bc.convert(str(keras), quantize=True, samples=str(samples), save_map=str(samples),
                   quiet=True)
    assert samples.read_bytes() == b"the samples"


@pytest.fixture
def saved_model(tmp_path):
    """What a SavedModel folder holds, and calibration samples: the host
    refuses the outputs before anything loads them."""
    folder = tmp_path / "saved"
    (folder / "variables").mkdir(parents=True)
    (folder / "saved_model.pb").write_bytes(b"graph")
    (folder / "variables" / "variables.data-00000-of-00001").write_bytes(b"weights")
    (folder / "variables" / "variables.index").write_bytes(b"index")
    images = tmp_path / "images"
    images.mkdir()
    (images / "0.png").write_bytes(b"picture")
    (tmp_path / "s.npy").write_bytes(b"samples")
    return folder


@pytest.mark.parametrize("option, target, samples", [
    ("-o", "saved/saved_model.pb", "s.npy"),
    ("-o", "saved/variables/variables.data-00000-of-00001", "s.npy"),
    ("--save-map", "saved/variables/variables.index", "s.npy"),
    ("-o", "s.npy", "s.npy"),
    ("--save-map", "s.npy", "s.npy"),
    ("--save-map", "images/0.png", "images"),
])
def test_outputs_over_files_a_saved_model_conversion_reads_are_refused(
        saved_model, tmp_path, option, target, samples):
    before = (tmp_path / target).read_bytes()
    other = ["-o", str(tmp_path / "out.vynx")] if option == "--save-map" else []
    completed = subprocess.run(
        [str(HOST), str(saved_model), option, str(tmp_path / target), *other, "--quantize",
         "--samples", str(tmp_path / samples)],
        capture_output=True, text=True, timeout=HANG_GUARD)
    assert completed.returncode == 1
    assert "are the same file; nothing is written" in completed.stderr
    assert (tmp_path / target).read_bytes() == before
    assert not (tmp_path / "out.vynx").exists()


# --- Ending signals --------------------------------------------------------------

# Run in a process of its own, in a session of its own so that its group can
# be signalled: prints "ready" once the call is under way.
SAVING = textwrap.dedent("""
    import os, sys, threading, time
    import bryndal_convert as bc
    target = sys.argv[1]
    folder = os.path.dirname(target)
    def announce():
        while not any(".partial-" in name for name in os.listdir(folder)):
            time.sleep(0.0005)
        print("ready", flush=True)
    threading.Thread(target=announce, daemon=True).start()
    bc.save(bytes(1 << 28), target)
    print("saved", flush=True)
""")

SAMPLES_ARRAY = textwrap.dedent("""
    import glob, os, sys, threading, time
    import numpy
    import bryndal_convert as bc
    def announce():
        written = os.path.join(os.environ["TMPDIR"], "bryndal-samples-*", "samples.npy")
        while not glob.glob(written):
            time.sleep(0.001)
        time.sleep(0.2)
        print("ready", flush=True)
    threading.Thread(target=announce, daemon=True).start()
    # The model is a FIFO no one writes: the conversion waits on it.
    bc.convert(sys.argv[1], quantize=True, samples=numpy.zeros((4, 8), numpy.float32))
""")


def run_until_ready(program, arguments, environment=None):
    process = subprocess.Popen([PYTHON, "-c", program, *arguments],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True, env=environment)
    # Bounded: a call that never gets under way fails the test, not the suite.
    timer = threading.Timer(HANG_GUARD, process.kill)
    timer.start()
    line = process.stdout.readline()
    timer.cancel()
    if line != "ready\n":
        process.kill()
        pytest.fail("the call ended before it was signalled: %r %s" %
                    (line, process.stderr.read()))
    return process


def end_by(process, number, group):
    if group:
        os.killpg(process.pid, number)
    else:
        os.kill(process.pid, number)
    try:
        process.wait(timeout=HANG_GUARD)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        pytest.fail("the process outlived the signal")
    return process.returncode


@pytest.mark.parametrize("number, group", [
    (signal.SIGTERM, False), (signal.SIGHUP, False), (signal.SIGTERM, True)])
def test_an_ending_signal_during_save_leaves_no_temporary_file(tmp_path, number, group):
    folder = tmp_path / "out"
    folder.mkdir()
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    process = run_until_ready(SAVING, [str(folder / "m.vynx")], environment)
    assert end_by(process, number, group) == -number
    assert list(folder.iterdir()) == []


@pytest.mark.parametrize("group", [False, True])
def test_sigterm_during_a_conversion_of_a_samples_array_leaves_no_file(tmp_path, group):
    private = tmp_path / "temporary"
    private.mkdir()
    fifo = tmp_path / "m.keras"
    os.mkfifo(fifo)
    environment = dict(os.environ, TMPDIR=str(private), PYTHONPATH=os.pathsep.join(sys.path))
    process = run_until_ready(SAMPLES_ARRAY, [str(fifo)], environment)
    assert end_by(process, signal.SIGTERM, group) == -signal.SIGTERM
    assert list(private.iterdir()) == []


def test_the_callers_handlers_are_kept_and_come_back(model, tmp_path):
    seen = []
    before = signal.signal(signal.SIGUSR1, lambda *_: seen.append(1))
    try:
        data = bc.convert(str(model), quiet=True)
        bc.save(data, tmp_path / "m.vynx")
        os.kill(os.getpid(), signal.SIGUSR1)
        time.sleep(0.05)
        assert seen == [1]
    finally:
        signal.signal(signal.SIGUSR1, before)
    assert signal.getsignal(signal.SIGTERM) == signal.SIG_DFL


# --- Ctrl-C ------------------------------------------------------------------------


@pytest.fixture
def stand_in(tmp_path, monkeypatch):
    """An interpreter that never answers, in place of TensorFlow's Python:
    it makes a file in its TMPDIR, as TensorFlow's converter does, writes
    its TMPDIR and then its process id, and sleeps (a TensorFlow that is
    blocked)."""
    script = tmp_path / "python-stand-in"
    pid_file = tmp_path / "stand-in.pid"
    script.write_text("#!/bin/sh\nmkdir \"$TMPDIR/saved\" && echo \"$TMPDIR\" > %s.tmpdir\n"
                      "echo $$ > %s\nexec sleep 60\n" % (pid_file, pid_file))
    script.chmod(0o755)
    monkeypatch.setattr(sys, "executable", str(script))
    keras = tmp_path / "m.keras"
    keras.write_bytes(b"never loaded")
    return keras, pid_file


def stand_in_ended(pid_file):
    """Whether the stand-in has ended, and what it made with it, well before
    its sleep of a minute would end it."""
    folder = pid_file.with_name(pid_file.name + ".tmpdir").read_text().strip()
    status = "/proc/%d/status" % int(pid_file.read_text())
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        try:
            with open(status) as seen:
                ended = "\nState:\tZ" in seen.read()  # not yet reaped by its new parent
        except FileNotFoundError:
            ended = True
        if ended and not os.path.exists(folder):
            return True
        time.sleep(0.01)
    return False


@pytest.mark.parametrize("group", [False, True])
def test_sigterm_to_the_command_line_ends_tensorflow_and_what_it_made(stand_in, group):
    keras, pid_file = stand_in
    process = subprocess.Popen([str(HOST), str(keras), "-o", str(keras) + ".vynx"],
                               env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    while not pid_file.exists() and process.poll() is None:
        time.sleep(0.01)
    time.sleep(0.05)
    assert end_by(process, signal.SIGTERM, group) == -signal.SIGTERM
    assert stand_in_ended(pid_file)


def ignoring_sigint():
    # As a shell without job control starts a background job.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


@pytest.mark.parametrize("model, number, group, ignored", [
    ("m.keras", signal.SIGINT, False, True),
    ("m.keras", signal.SIGINT, True, True),
    ("m.keras", signal.SIGHUP, False, False),
    ("m.onnx", signal.SIGINT, False, True),
    ("m.onnx", signal.SIGTERM, False, False),
    ("m.onnx", signal.SIGHUP, True, False),
])
def test_a_signal_to_the_command_line_ends_it_at_once_whoever_serves_it(
        stand_in, tmp_path, model, number, group, ignored):
    # The stand-in serves TensorFlow's stage of a Keras conversion, or the
    # check of an ONNX model.
    keras, pid_file = stand_in
    shutil.copy(data("bn_cnn.onnx"), tmp_path / "m.onnx")
    output = tmp_path / "out.vynx"
    process = subprocess.Popen([str(HOST), str(tmp_path / model), "-o", str(output), "--verify"],
                               env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True,
                               preexec_fn=ignoring_sigint if ignored else None)
    while not pid_file.exists() and process.poll() is None:
        time.sleep(0.01)
    time.sleep(0.05)
    started = time.monotonic()
    assert end_by(process, number, group) == -number
    assert time.monotonic() - started < PROMPTLY
    assert stand_in_ended(pid_file)
    assert not output.exists()
    assert sorted(os.listdir(tmp_path)) == sorted(
        ["m.keras", "m.onnx", "python-stand-in", "stand-in.pid", "stand-in.pid.tmpdir"])


BLOCKED_IN_TENSORFLOW = textwrap.dedent("""
    import os, sys, time
    import bryndal_convert as bc
    def announce():
        while not os.path.exists(sys.argv[2]):
            time.sleep(0.01)
        time.sleep(0.05)
        print("ready", flush=True)
    import threading
    threading.Thread(target=announce, daemon=True).start()
    bc.convert(sys.argv[1], quiet=True)
""")


def process_gone(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with open("/proc/%d/status" % pid) as seen:
                if "\nState:\tZ" in seen.read():
                    return True
        except FileNotFoundError:
            return True
        time.sleep(0.01)
    return False


@pytest.mark.parametrize("number", [signal.SIGTERM, signal.SIGHUP])
def test_tensorflows_process_ends_with_the_python_that_a_signal_ends(tmp_path, number):
    # The process kept between the package's conversions, blocked in an
    # import of TensorFlow that never ends.
    site = tmp_path / "site"
    (site / "tensorflow").mkdir(parents=True)
    pid_file = tmp_path / "tensorflow.pid"
    (site / "tensorflow" / "__init__.py").write_text(
        "import os, time\nopen(%r, 'w').write(str(os.getpid()))\ntime.sleep(60)\n"
        % str(pid_file))
    keras = tmp_path / "m.keras"
    keras.write_bytes(b"never loaded")
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), *sys.path]))
    process = run_until_ready(BLOCKED_IN_TENSORFLOW, [str(keras), str(pid_file)], environment)
    assert end_by(process, number, False) == -number
    # Well before its blocked import's minute would end it.
    assert process_gone(int(pid_file.read_text()), 30)


def test_a_process_ended_by_a_signal_is_not_started_again(check_stand_in, tmp_path,
                                                          monkeypatch):
    # Its first request is answered; the second ends it by SIGINT, as Ctrl-C
    # that reached it alone would.
    keras = tmp_path / "m.keras"
    keras.write_bytes(b"never loaded")
    starts = tmp_path / "starts"
    monkeypatch.setenv("BRYNDAL_TEST_ANSWER", "sigint_later")
    monkeypatch.setenv("BRYNDAL_TEST_STARTS", str(starts))
    completed = subprocess.run([str(HOST), str(keras), "-o", str(tmp_path / "m.vynx")],
                               env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable),
                               capture_output=True, text=True, timeout=HANG_GUARD)
    assert completed.returncode == 128 + signal.SIGINT, completed.stderr
    assert len(starts.read_text().splitlines()) == 1
    starts.unlink()
    with pytest.raises(KeyboardInterrupt):
        bc.convert(str(keras), quiet=True)
    assert len(starts.read_text().splitlines()) == 1
    assert not (tmp_path / "m.vynx").exists()


@pytest.mark.parametrize("interrupt", [
    _thread.interrupt_main,
    lambda: os.kill(os.getpid(), signal.SIGINT),
])
def test_ctrl_c_to_python_alone_stops_a_blocked_tensorflow_conversion(stand_in, interrupt):
    keras, pid_file = stand_in
    timer = threading.Timer(1.0, interrupt)
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        bc.convert(str(keras), quiet=True)
    timer.join()
    assert time.monotonic() - started < 1.0 + PROMPTLY
    assert stand_in_ended(pid_file)


GROUP_CTRL_C = textwrap.dedent("""
    import sys
    import bryndal_convert as bc
    sys.executable = sys.argv[2]
    print("ready", flush=True)
    try:
        bc.convert(sys.argv[1], quiet=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def test_ctrl_c_to_the_group_stops_a_tensorflow_conversion(stand_in, tmp_path):
    keras, pid_file = stand_in
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    process = run_until_ready(GROUP_CTRL_C, [str(keras), sys.executable], environment)
    deadline = time.monotonic() + HANG_GUARD
    while not pid_file.exists() and time.monotonic() < deadline:
        time.sleep(0.01)
    started = time.monotonic()
    os.killpg(process.pid, signal.SIGINT)
    out, _ = process.communicate(timeout=HANG_GUARD)
    assert time.monotonic() - started < PROMPTLY
    assert out == "interrupted\n"
    assert stand_in_ended(pid_file)


def test_ctrl_c_stops_a_save_into_a_pipe_that_reads_nothing(tmp_path):
    reader, writer = os.pipe()
    try:
        timer = threading.Timer(0.5, _thread.interrupt_main)
        started = time.monotonic()
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            bc.save(bytes(1 << 20), "/dev/fd/%d" % writer)
        timer.join()
        assert time.monotonic() - started < 0.5 + PROMPTLY
    finally:
        os.close(reader)
        os.close(writer)


def test_a_signal_whose_handler_returns_is_no_failure_of_save(tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    data = os.urandom(1 << 20)
    got = []

    def read_slowly():
        time.sleep(0.3)  # save() waits for its reader meanwhile
        with open(fifo, "rb") as pipe:
            while chunk := pipe.read(8192):
                got.append(chunk)
                time.sleep(0.001)

    before = signal.signal(signal.SIGUSR1, lambda *_: None)
    stop = threading.Event()

    def signal_often():
        while not stop.wait(0.02):
            os.kill(os.getpid(), signal.SIGUSR1)

    threads = [threading.Thread(target=read_slowly), threading.Thread(target=signal_often)]
    try:
        for thread in threads:
            thread.start()
        bc.save(data, fifo, quiet=True)
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        signal.signal(signal.SIGUSR1, before)
    assert b"".join(got) == data


# --- The check's report and its Python process ---------------------------------------


@pytest.fixture
def check_stand_in(tmp_path, monkeypatch):
    """The check's Python process answered by a stand-in (a copy of its
    own, so that no process kept for another test serves this one); the
    answer as BRYNDAL_TEST_ANSWER says."""
    script = tmp_path / "check-stand-in"
    shutil.copy(os.path.join(os.path.dirname(TFLITE), "fake_python", "answers_checks"), script)
    monkeypatch.setattr(sys, "executable", str(script))
    onnx = tmp_path / "m.onnx"
    shutil.copy(data("bn_cnn.onnx"), onnx)
    return onnx


def test_a_report_over_a_file_read_or_written_is_refused_from_python(check_stand_in, tmp_path):
    onnx = check_stand_in
    before = onnx.read_bytes()
    picture = tmp_path / "map.png"
    cases = [({"verify_report": onnx}, "verify_report %s and the model %s are the same file"
              % (onnx, onnx)),
             ({"verify_report": picture, "save_map": picture},
              "verify_report %s and save_map %s are the same file" % (picture, picture))]
    for given, line in cases:
        with pytest.raises(bc.ConversionValueError) as refused:
            bc.convert(str(onnx), verify=True, quiet=True, **given)
        assert str(refused.value) == line + "; nothing is written"
    assert onnx.read_bytes() == before
    assert sorted(os.listdir(tmp_path)) == ["check-stand-in", "m.onnx"]


def test_a_report_that_cannot_be_written_is_refused_before_the_conversion(check_stand_in,
                                                                         tmp_path, capsys):
    report = tmp_path / "none" / "r.json"
    with pytest.raises(bc.ConversionOSError) as refused:
        bc.convert(str(check_stand_in), verify=True, verify_report=report)
    assert str(refused.value) == "%s: cannot be written: No such file or directory" % report
    # Not a line of the conversion: nothing was read.
    assert capsys.readouterr().out == ""


def test_a_report_is_written_whole_or_not_at_all_from_python(check_stand_in, tmp_path,
                                                              monkeypatch):
    report = tmp_path / "r.json"
    report.write_text("old report")
    # Ctrl-C that reached the check's process alone is the conversion's.
    monkeypatch.setenv("BRYNDAL_TEST_ANSWER", "sigint")
    with pytest.raises(KeyboardInterrupt):
        bc.convert(str(check_stand_in), verify=True, verify_report=report, quiet=True)
    assert report.read_text() == "old report"
    monkeypatch.setenv("BRYNDAL_TEST_ANSWER", "skip")
    shutil.copy(sys.executable, tmp_path / "check-stand-in-2")
    monkeypatch.setattr(sys, "executable", str(tmp_path / "check-stand-in-2"))
    bc.convert(str(check_stand_in), verify=True, verify_report=report, quiet=True)
    assert '"skipped": "the stand-in computes no source"' in report.read_text()
    assert not [name for name in os.listdir(tmp_path) if ".partial-" in name]


def test_a_report_names_the_model_file_it_describes_from_python(check_stand_in, tmp_path):
    import hashlib
    import json

    report = tmp_path / "r.json"
    made = bc.convert(str(check_stand_in), verify=True, verify_report=report, quiet=True)
    described = {"size": len(made), "sha256": hashlib.sha256(made).hexdigest()}
    assert json.loads(report.read_text())["model_file"] == described
    assert bc.verify(made, str(check_stand_in), quiet=True).as_dict()["model_file"] == described


def test_a_model_swapped_before_the_check_is_refused_from_python(check_stand_in, tmp_path,
                                                                  monkeypatch):
    monkeypatch.setenv("BRYNDAL_TEST_ANSWER", "swap")
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(str(check_stand_in), verify=True, verify_report=tmp_path / "r.json",
                   quiet=True)
    assert str(refused.value) == ("%s: the model file changed during the conversion; nothing "
                                  "is written" % check_stand_in)
    assert sorted(os.listdir(tmp_path)) == ["check-stand-in", "m.onnx"]


class RewrittenInPlace:
    """An ONNX convolution that a shared mapping rewrites once the check's
    Python process starts, before it reads the model: the mapping's page is
    made dirty first, so that the later write changes no time of the file.
    `python` is the interpreter to name, which waits for the rewrite."""

    def __init__(self, folder):
        import mmap

        import numpy as np
        from onnx_chain import graph_model

        weight = np.random.default_rng(3).standard_normal((4, 3, 3, 3)).astype(np.float32)
        self.model = folder / "m.onnx"
        self.model.write_bytes(graph_model(
            [("Conv", ["x", "w"], ["y"], {"pads": [1, 1, 1, 1]})], {"w": weight},
            [("x", "float32", [1, 3, 8, 8])], [("y", "float32", [1, 4, 8, 8])]))
        # The sign of the first weight.
        self.at = self.model.read_bytes().find(weight.tobytes()) + 3
        self.python = folder / "python"
        self.python.write_text(
            "#!/bin/sh\ntouch \"$0.started\"\nwhile [ ! -e \"$0.go\" ]; do sleep 0.01; done\n"
            "exec %s \"$@\"\n" % sys.executable)
        self.python.chmod(0o755)
        self.opened = open(self.model, "r+b")
        self.mapped = mmap.mmap(self.opened.fileno(), 0)
        self.mapped[self.at] = self.mapped[self.at]
        time.sleep(0.05)
        self.before = os.stat(self.model)
        self.thread = threading.Thread(target=self.rewrite)
        self.thread.start()

    def rewrite(self):
        started = self.python.with_name("python.started")
        deadline = time.monotonic() + HANG_GUARD
        while not started.exists() and time.monotonic() < deadline:
            time.sleep(0.01)
        self.mapped[self.at] ^= 0x80
        self.python.with_name("python.go").touch()

    def times_kept(self):
        self.thread.join()
        after = os.stat(self.model)
        self.mapped.close()
        self.opened.close()
        return (after.st_mtime_ns, after.st_ctime_ns, after.st_size) == (
            self.before.st_mtime_ns, self.before.st_ctime_ns, self.before.st_size)


def test_a_model_rewritten_in_place_before_the_check_reads_it_is_refused(tmp_path, monkeypatch):
    # Its times unchanged, only its bytes tell: the check computes another
    # model, and the line says the file changed, not that the converter
    # made something else. Nothing is written, on either door.
    pytest.importorskip("onnxruntime")
    (tmp_path / "host").mkdir()
    rewritten = RewrittenInPlace(tmp_path / "host")
    done = subprocess.run([str(HOST), str(rewritten.model), "-o", str(tmp_path / "host/x.vynx"),
                           "--verify", "-q"], capture_output=True, text=True, timeout=HANG_GUARD,
                          env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=str(rewritten.python)))
    if not rewritten.times_kept():
        pytest.skip("a write through a shared mapping changes the file's times here")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == ("bryndal-convert: %s: the model file changed during the conversion; "
                           "nothing is written\n" % rewritten.model)
    assert not (tmp_path / "host/x.vynx").exists()

    (tmp_path / "package").mkdir()
    rewritten = RewrittenInPlace(tmp_path / "package")
    monkeypatch.setattr(sys, "executable", str(rewritten.python))
    monkeypatch.setenv("BRYNDAL_CONVERT_PYTHON", str(rewritten.python))
    report = tmp_path / "package/r.json"
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(str(rewritten.model), verify=True, verify_report=report, quiet=True)
    assert rewritten.times_kept()
    assert str(refused.value) == ("%s: the model file changed during the conversion; nothing "
                                  "is written" % rewritten.model)
    assert not report.exists()


def test_an_answer_that_cannot_be_read_is_one_line_from_python(check_stand_in, monkeypatch):
    made = bc.convert(str(check_stand_in), quiet=True)
    monkeypatch.setenv("BRYNDAL_TEST_ANSWER", "no_samples")
    report = bc.verify(made, str(check_stand_in), quiet=True)
    assert not report.checked
    assert report.skipped == ("ONNX Runtime's Python process (%s) gave an answer that cannot be "
                              "read: key 'samples' not found" % sys.executable)


def test_a_runtime_that_dies_is_named_with_its_signal_from_python(check_stand_in, monkeypatch):
    made = bc.convert(str(check_stand_in), quiet=True)
    monkeypatch.setenv("BRYNDAL_TEST_ANSWER", "sigfpe")
    report = bc.verify(made, str(check_stand_in), quiet=True)
    assert report.skipped == ("ONNX Runtime's Python process (%s) died by signal 8 (Floating "
                              "point exception) without answering" % sys.executable)


# Runs one call in a Python of its own and prints how far the largest
# resident size of the process, or of its children, grew meanwhile (MiB).
MEASURED = textwrap.dedent("""
    import resource, subprocess, sys
    import bryndal_convert as bc
    who = resource.RUSAGE_CHILDREN if sys.argv[1] == "host" else resource.RUSAGE_SELF
    before = resource.getrusage(who).ru_maxrss
    if sys.argv[1] == "host":
        subprocess.run(sys.argv[2:], check=True)
    else:
        made = bc.convert(sys.argv[2], quiet=True)
        sys.executable = sys.argv[3]
        bc.verify(made, sys.argv[2])
    print(int((resource.getrusage(who).ru_maxrss - before) / 1024))
""")


def test_a_long_text_from_the_checks_python_is_cut_and_never_held_whole(check_stand_in,
                                                                         tmp_path):
    onnx = check_stand_in
    environment = dict(os.environ, BRYNDAL_TEST_ANSWER="long_skip",
                       BRYNDAL_CONVERT_PYTHON=sys.executable,
                       PYTHONPATH=os.pathsep.join(sys.path))
    host = [str(HOST), str(onnx), "-o", str(tmp_path / "m.vynx"), "--verify"]
    for door in (["host", *host], ["package", str(onnx), sys.executable]):
        completed = subprocess.run([PYTHON, "-c", MEASURED, *door], capture_output=True,
                                   text=True, env=environment, timeout=HANG_GUARD)
        assert completed.returncode == 0, completed.stderr
        *lines, grown = completed.stdout.splitlines()
        reason = [line for line in lines if "y" * 100 in line]
        assert len(reason) == 1 and len(reason[0]) < 8300, door[0]
        assert reason[0].endswith("y\U0001f600... (%d more characters)" % (1023 * 65536)), door[0]
        # Nearly 64 MiB came: the line was never held whole.
        assert int(grown) < 32, door[0]


def test_the_install_command_quotes_a_python_in_a_folder_with_a_space(tmp_path, monkeypatch):
    if subprocess.run(["/usr/bin/python3", "-c", "import onnxruntime"],
                      capture_output=True).returncode == 0:
        pytest.skip("Debian's python3 has ONNX Runtime")
    python = tmp_path / "my env" / "python3"
    python.parent.mkdir()
    python.symlink_to("/usr/bin/python3")
    made = bc.convert(data("bn_cnn.onnx"), quiet=True)
    monkeypatch.setattr(sys, "executable", str(python))
    report = bc.verify(made, data("bn_cnn.onnx"), quiet=True)
    assert report.skipped == (
        "the check of an ONNX model needs ONNX Runtime, which %s cannot import; install it "
        "with '%s' -m pip install onnxruntime==1.31.1" % (python, python))


def test_the_checks_samples_are_read_as_the_calibrations_are(tmp_path, capsys):
    pytest.importorskip("onnxruntime")
    import numpy as np

    # A file of a million inputs, sparse: only the 2 taken are read.
    large = tmp_path / "large.npy"
    with open(large, "wb") as out:
        np.lib.format.write_array_header_1_0(
            out, {"descr": "<f4", "fortran_order": False, "shape": (100000, 1, 3, 32, 32)})
        out.truncate(out.tell() + 100000 * 3 * 32 * 32 * 4)
    started = time.monotonic()
    bc.convert(data("bn_cnn.onnx"), verify=True, verify_samples=2, samples=str(large))
    assert "Verified against ONNX Runtime on 2 inputs from %s" % large in capsys.readouterr().out
    # Reading and computing every input of the file would take minutes.
    assert time.monotonic() - started < 120
    # A FIFO among the files is not read, nor waited for: the samples
    # cannot be used, and the conversion is refused before it starts.
    folder = tmp_path / "inputs"
    folder.mkdir()
    np.save(folder / "a.npy", np.zeros((1, 3, 32, 32), np.float32))
    os.mkfifo(folder / "b.npy")
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(data("bn_cnn.onnx"), verify=True, samples=str(folder))
    assert str(refused.value) == (
        "%s: samples %s is no regular file (a device, FIFO or socket), so it is not read"
        % (data("bn_cnn.onnx"), folder / "b.npy"))
    assert capsys.readouterr().out == ""
    with pytest.raises(bc.ConversionValueError, match="'1001' is more than the 1000 inputs"):
        bc.convert(data("bn_cnn.onnx"), verify=True, verify_samples=1001, quiet=True)


def test_a_directory_among_the_samples_is_called_one_on_both_doors(tmp_path):
    # A directory with a sample's name, found before the conversion.
    pytest.importorskip("onnxruntime")
    import numpy as np

    folder = tmp_path / "inputs"
    folder.mkdir()
    np.save(folder / "a.npy", np.zeros((1, 3, 32, 32), np.float32))
    (folder / "b.npy").mkdir()
    line = ("%s: samples %s is a directory, not a file, so it is not read"
            % (data("bn_cnn.onnx"), folder / "b.npy"))
    done = subprocess.run([str(HOST), data("bn_cnn.onnx"), "-o", str(tmp_path / "m.vynx"),
                           "--verify", "--samples", str(folder)],
                          capture_output=True, text=True, timeout=HANG_GUARD,
                          env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=PYTHON))
    assert (done.returncode, done.stdout, done.stderr) == (1, "", "bryndal-convert: %s\n" % line)
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.convert(data("bn_cnn.onnx"), verify=True, samples=str(folder), quiet=True)
    assert str(refused.value) == line
    assert sorted(os.listdir(tmp_path)) == ["inputs"]


def test_ctrl_c_during_the_check_keeps_the_old_report(stand_in, tmp_path, monkeypatch):
    # The stand-in never answers: Ctrl-C in Python stops the check.
    onnx = tmp_path / "m.onnx"
    shutil.copy(data("bn_cnn.onnx"), onnx)
    report = tmp_path / "r.json"
    report.write_text("old report")
    timer = threading.Timer(1.0, _thread.interrupt_main)
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        bc.convert(str(onnx), verify=True, verify_report=report, quiet=True)
    timer.join()
    assert report.read_text() == "old report"
    assert not [name for name in os.listdir(tmp_path) if ".partial-" in name]


# A conversion checked in a Python of its own, its check's Python named.
CONVERTING_CHECKED = textwrap.dedent("""\
    import sys
    import bryndal_convert as bc
    sys.executable = sys.argv[1]
    bc.convert(sys.argv[2], verify=True, save_map=sys.argv[3], verify_report=sys.argv[4],
               quiet=True)
""")


@pytest.mark.parametrize("event", ["refused", signal.SIGINT, signal.SIGTERM],
                         ids=["refused", "sigint", "sigterm"])
@pytest.mark.parametrize("door", ["command line", "package"])
def test_the_old_picture_stays_when_the_check_refuses_or_a_signal_ends_it(tmp_path, door, event):
    # The picture goes in place with the model file and the report, after
    # the verdict: a check that refuses (the model swapped meanwhile), or a
    # signal while it computes, leaves every old output as it was.
    onnx = tmp_path / "m.onnx"
    shutil.copy(data("bn_cnn.onnx"), onnx)
    picture, model_file, report = tmp_path / "map.png", tmp_path / "m.vynx", tmp_path / "r.json"
    for path in (picture, model_file, report):
        path.write_text("old " + path.name)
    python = tmp_path / "check-python"
    pid_file = tmp_path / "check-python.pid"
    if event == "refused":
        shutil.copy(os.path.join(os.path.dirname(TFLITE), "fake_python", "answers_checks"),
                    python)
    else:
        # A check that never answers, its process id told.
        python.write_text("#!/bin/sh\necho $$ > %s\nexec sleep 60\n" % pid_file)
        python.chmod(0o755)
    environment = dict(os.environ, BRYNDAL_TEST_ANSWER="swap",
                       BRYNDAL_CONVERT_PYTHON=str(python), PYTHONPATH=os.pathsep.join(sys.path))
    if door == "command line":
        command = [str(HOST), str(onnx), "-o", str(model_file), "--save-map", str(picture),
                   "--verify", "--verify-report", str(report), "-q"]
    else:
        command = [PYTHON, "-c", CONVERTING_CHECKED, str(python), str(onnx), str(picture),
                   str(report)]
    process = subprocess.Popen(command, env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        if event == "refused":
            _, printed = process.communicate(timeout=HANG_GUARD)
            assert process.returncode == 1
            assert "%s: the model file changed during the conversion; nothing is written" % onnx \
                in printed
        else:
            deadline = time.monotonic() + HANG_GUARD
            while (not pid_file.exists() and process.poll() is None and
                   time.monotonic() < deadline):
                time.sleep(0.01)
            assert pid_file.exists(), process.stderr.read()
            time.sleep(0.1)
            assert end_by(process, event, False) != 0
    finally:
        if pid_file.exists():
            try:
                os.kill(int(pid_file.read_text()), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stderr.close()
    for path in (picture, model_file, report):
        assert path.read_text() == "old " + path.name, (door, event)
    assert not [name for name in os.listdir(tmp_path) if ".partial-" in name]


def test_a_checked_conversions_picture_and_report_go_in_place_after_the_verdict(
        check_stand_in, tmp_path, capsys):
    # On both doors: drawn, the verdict said once all is in place, then saved.
    onnx = check_stand_in
    lines = {}
    for door in ("command line", "package"):
        picture, report = tmp_path / (door + ".png"), tmp_path / (door + ".json")
        if door == "command line":
            done = subprocess.run(
                [str(HOST), str(onnx), "-o", str(tmp_path / "m.vynx"), "--save-map",
                 str(picture), "--verify", "--verify-report", str(report)],
                capture_output=True, text=True, timeout=HANG_GUARD,
                env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable))
            assert done.returncode == 0, done.stderr
            printed = done.stdout
        else:
            bc.convert(str(onnx), verify=True, save_map=picture, verify_report=report)
            printed = capsys.readouterr().out
        lines[door] = [line for line in printed.splitlines()
                       if line.startswith(("Saving Map", "Saved", "Not verified"))]
        assert picture.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
        assert '"skipped": "the stand-in computes no source"' in report.read_text()
    assert lines["package"] == lines["command line"] == [
        "Saving Map...", "Not verified: the stand-in computes no source", "Saved"]


def kept_process_answer(python, model):
    """The stand-in's answer to a conversion of `model`: "process PID,
    request N" (a worker of the fork and spawn tests)."""
    interpreter, sys.executable = sys.executable, python
    try:
        bc.convert(model, quiet=True)
    except bc.ConversionError as error:
        return str(error).rsplit(": ", 1)[-1]
    finally:
        sys.executable = interpreter
    return None


@pytest.mark.parametrize("start", ["fork", "spawn"])
def test_a_forked_or_spawned_worker_never_talks_to_its_parents_process(tmp_path, start):
    import multiprocessing

    python = tmp_path / "counts-requests"
    shutil.copy(os.path.join(os.path.dirname(TFLITE), "fake_python", "counts_requests"), python)
    model = tmp_path / "m.h5"
    model.write_bytes(b"never loaded")
    first = kept_process_answer(str(python), str(model))
    process = first.split(",")[0]
    with multiprocessing.get_context(start).Pool(2) as pool:
        answers = pool.starmap(kept_process_answer, [(str(python), str(model))] * 6)
    assert all(answer and not answer.startswith(process + ",") for answer in answers), (
        process, answers)
    # Each worker's own process counts its own requests, in order.
    by_process = {}
    for answer in answers:
        worker, request = answer.split(", ")
        by_process.setdefault(worker, []).append(int(request.split()[1]))
    assert all(sorted(counts) == list(range(1, len(counts) + 1))
               for counts in by_process.values()), answers
    assert kept_process_answer(str(python), str(model)) == process + ", request 2"


# --- TensorFlow where the user's Python finds it -------------------------------------


@pytest.mark.parametrize("pythonpath", ["{site}", ":{site}", "{site}::", ".:{site}:./",
                                        ".//:./.:../here:lib:./lib:{site}"])
def test_tensorflow_is_found_on_pythonpath_and_never_in_the_current_folder(
        tmp_path, monkeypatch, pythonpath):
    # An empty or relative entry of PYTHONPATH (".", "lib", "../here") is
    # looked up from the current folder: it is left out, or a
    # sitecustomize.py there would run at start-up.
    site = tmp_path / "site"
    (site / "tensorflow").mkdir(parents=True)
    (site / "tensorflow" / "__init__.py").write_text(
        'raise ImportError("the TensorFlow of PYTHONPATH")\n')
    folder = tmp_path / "here"
    (folder / "lib").mkdir(parents=True)
    planted = "open(%r, 'w').close()\n" % str(tmp_path / "planted-ran")
    for name in ("tensorflow.py", "json.py", "numpy.py", "sitecustomize.py", "onnxruntime.py"):
        (folder / name).write_text(planted)
        (folder / "lib" / name).write_text(planted)
    keras = folder / "m.keras"
    keras.write_bytes(b"never loaded")
    shutil.copy(data("bn_cnn.onnx"), folder / "m.onnx")
    environment = dict(os.environ, PYTHONPATH=pythonpath.format(site=site),
                       BRYNDAL_CONVERT_PYTHON=PYTHON)
    completed = subprocess.run([str(HOST), "m.keras", "-o", str(tmp_path / "m.vynx")],
                               cwd=folder, capture_output=True, text=True, env=environment,
                               timeout=HANG_GUARD)
    assert completed.returncode == 1
    assert "the TensorFlow of PYTHONPATH" in completed.stderr
    assert not (tmp_path / "planted-ran").exists()
    if not pythonpath.startswith(":") and "lib" not in pythonpath:
        return
    # The check's Python, from both doors.
    completed = subprocess.run([str(HOST), "m.onnx", "-o", str(tmp_path / "m.vynx"), "--verify"],
                               cwd=folder, capture_output=True, text=True, env=environment,
                               timeout=HANG_GUARD)
    assert completed.returncode == 0, completed.stderr
    monkeypatch.chdir(folder)
    monkeypatch.setenv("PYTHONPATH", environment["PYTHONPATH"])
    # An interpreter of its own name, so that the process this conversion
    # keeps, which finds the planted TensorFlow, serves no other test.
    os.symlink(PYTHON, tmp_path / "python3")
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python3"))
    with pytest.raises(bc.ConversionImportError, match="the TensorFlow of PYTHONPATH"):
        bc.convert("m.keras", quiet=True)
    bc.convert("m.onnx", verify=True, quiet=True)
    assert not (tmp_path / "planted-ran").exists()


# --- Names that are no UTF-8 -------------------------------------------------------------


def test_names_that_are_no_utf8_are_the_file_systems_bytes(model, tmp_path):
    expected = bc.convert(str(model), name="m", quiet=True)
    raw = os.fsencode(str(tmp_path)) + b"/m\xff\xfe.tflite"
    shutil.copy(model, raw)
    escaped = os.fsdecode(raw)
    assert bc.convert(escaped, name="m", quiet=True) == expected
    for target in (os.fsdecode(raw + b".vynx"), raw + b".2.vynx"):
        bc.save(expected, target, quiet=True)
    picture = os.fsdecode(raw + b".png")
    bc.convert(escaped, name="m", save_map=picture, quiet=True)
    names = set(os.listdir(os.fsencode(str(tmp_path))))
    assert {b"m\xff\xfe.tflite.vynx", b"m\xff\xfe.tflite.2.vynx", b"m\xff\xfe.tflite.png"} <= names
    with open(raw + b".vynx", "rb") as written:
        assert written.read() == expected


def test_the_checks_samples_and_report_of_names_that_are_no_utf8(tmp_path):
    pytest.importorskip("onnxruntime")
    import json
    import numpy as np

    raw = os.fsencode(str(tmp_path)) + b"/s\xff"
    with open(raw + b".npy", "wb") as samples:
        np.save(samples, np.random.default_rng(0).uniform(0, 1, (2, 1, 3, 32, 32))
                .astype(np.float32))
    samples = os.fsdecode(raw + b".npy")
    model = data("bn_cnn.onnx")
    bc.convert(model, verify=True, samples=samples, verify_report=os.fsdecode(raw + b".json"),
               quiet=True)
    made = bc.convert(model, quiet=True)
    assert bc.verify(made, model, samples, quiet=True).ok
    # The samples' path as bytes, as every other path the package takes.
    bc.convert(model, verify=True, samples=raw + b".npy", verify_report=raw + b".3.json",
               quiet=True)
    by_bytes = bc.verify(made, model, raw + b".npy", quiet=True)
    assert by_bytes.ok
    assert by_bytes.as_dict() == bc.verify(made, model, samples, quiet=True).as_dict()
    completed = subprocess.run([os.fsencode(str(HOST)), model, "-o", str(tmp_path / "m.vynx"),
                                "--verify", "--samples", raw + b".npy", "--verify-report",
                                raw + b".2.json"], capture_output=True, timeout=HANG_GUARD,
                               env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=PYTHON))
    assert completed.returncode == 0, completed.stderr
    reports = []
    for report in (raw + b".json", raw + b".2.json", raw + b".3.json"):
        with open(report) as written:
            reports.append(json.load(written))
        assert reports[-1]["ok"] and reports[-1]["checked"], reports[-1]
    assert reports[2] == reports[0]


def test_a_keras_name_that_is_no_utf8_reaches_tensorflow_and_its_lines(tmp_path, monkeypatch):
    # A Keras that cannot be imported stands in: the name goes over, the line
    # that loads it comes back, and the failure is the stand-in's.
    site = tmp_path / "site"
    for module, text in (("tensorflow", '__version__ = "2.21.0"\n'),
                         ("keras", 'raise ImportError("a stand-in Keras")\n')):
        (site / module).mkdir(parents=True)
        (site / module / "__init__.py").write_text(text)
    raw = os.fsencode(str(tmp_path)) + b"/m\xff.keras"
    with open(raw, "wb") as keras:
        keras.write(b"never loaded")
    environment = dict(os.environ, PYTHONPATH=str(site), BRYNDAL_CONVERT_PYTHON=PYTHON)
    completed = subprocess.run([os.fsencode(str(HOST)), raw, b"-o", raw + b".vynx"],
                               capture_output=True, env=environment, timeout=HANG_GUARD)
    assert completed.returncode == 1
    assert b"Loading the Keras model " + os.fsencode(str(tmp_path)) + b"/m\\377.keras\n" in (
        completed.stdout)
    assert completed.stderr.endswith(b": a stand-in Keras\n"), completed.stderr
    monkeypatch.setenv("PYTHONPATH", str(site))
    os.symlink(PYTHON, tmp_path / "python3")
    monkeypatch.setattr(sys, "executable", str(tmp_path / "python3"))
    with pytest.raises(bc.ConversionError, match="a stand-in Keras$"):
        bc.convert(os.fsdecode(raw), quiet=True)


# --- Graph files measured before they are read ---------------------------------------------


@pytest.mark.parametrize("make, text", [
    (lambda path: os.truncate(path, 3 << 30), "more than the 2147483647 a graph definition"),
    (lambda path: (os.unlink(path), os.mkdir(path)), "is a directory, not a graph file"),
])
def test_a_graph_file_is_measured_before_it_is_read(tmp_path, make, text):
    graph = tmp_path / "x.pb"
    graph.write_bytes(b"")
    make(graph)
    started = time.monotonic()
    completed = subprocess.run([str(HOST), str(graph), "-o", str(tmp_path / "x.vynx")],
                               capture_output=True, text=True, timeout=HANG_GUARD,
                               env=dict(os.environ, BRYNDAL_CONVERT_PYTHON="/nonexistent"))
    assert completed.returncode == 1
    assert completed.stderr.count("\n") == 1, completed.stderr
    assert str(graph) in completed.stderr and text in completed.stderr
    assert time.monotonic() - started < 5


# --- The early check of -o asks what the write needs ------------------------------------


def test_dev_stdout_into_a_file_of_a_read_only_folder_is_written(tmp_path):
    folder = tmp_path / "read-only"
    folder.mkdir()
    out = folder / "out.vynx"
    out.touch()
    out.chmod(0o666)
    folder.chmod(0o555)
    command = [str(HOST), TFLITE, "-q", "-o", "/dev/stdout"]
    if os.geteuid() == 0:
        # As a user made for the test, who cannot write the folder (root
        # may write any): standard output is the file, opened here.
        if shutil.which("setpriv") is None:
            pytest.skip("no setpriv to run the host as an unprivileged user")
        unprivileged = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
        # A clone in root's own folder (mode 700) is out of that user's reach.
        reach = subprocess.run([*unprivileged, "test", "-x", str(HOST), "-a", "-r", TFLITE],
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=HANG_GUARD)
        if reach.returncode != 0:
            pytest.skip("the host or the model is out of an unprivileged user's reach here")
        command = [*unprivileged, *command]
    with open(out, "wb") as standard_output:
        completed = subprocess.run(command, stdout=standard_output, stderr=subprocess.PIPE,
                                   text=True, timeout=HANG_GUARD)
    folder.chmod(0o755)
    assert completed.returncode == 0, completed.stderr
    assert out.read_bytes()[4:8] == b"VYNx"
