"""Conversions in threads side by side give the bytes they give one after
the other, each printing its own lines; Ctrl-C stops a long conversion at
its next check and leaves nothing behind, and Ctrl-C at the end of a call
either leaves every file as it was or lets the call return them all new."""

import _thread
import json
import os
import signal
import sys
import threading
import time

import pytest

import bryndal_convert as bc
from conftest import data
from onnx_chain import chain_model

MODELS = [data("bn_cnn.onnx"), data("person_detect.tflite"), data("convnet_ir"),
          data("qdq_cnn.onnx")]


def test_threads_converting_at_once_give_the_bytes_of_one_after_the_other():
    alone = [bc.convert(model, quiet=True) for model in MODELS]
    results = {}

    def convert(index, model):
        for round in range(3):
            results[index, round] = bc.convert(model, quiet=True)

    threads = [threading.Thread(target=convert, args=(i, m)) for i, m in enumerate(MODELS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for (index, _), converted in results.items():
        assert converted == alone[index]


def test_each_conversions_lines_stay_whole(capsys):
    bc.convert(MODELS[1])
    one = capsys.readouterr().out
    threads = [threading.Thread(target=bc.convert, args=(MODELS[1],)) for _ in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    together = capsys.readouterr().out.splitlines(keepends=True)
    assert sorted(together) == sorted(one.splitlines(keepends=True) * 4)


@pytest.fixture(scope="module")
def long_model():
    """An ONNX model that takes seconds to convert: a chain of many nodes."""
    return chain_model(150_000)


class _InterruptOnLine:
    """sys.stdout for a conversion: the line that starts with `text` sends
    Ctrl-C, and the processor time the process had used then is kept."""

    def __init__(self, text):
        self.text = text
        self.used = None

    def write(self, piece):
        if self.used is None and self.text in piece:
            self.used = time.process_time()
            _thread.interrupt_main()
        return len(piece)

    def flush(self):
        pass


def test_ctrl_c_stops_a_long_conversion_at_its_next_check(long_model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Once the model is parsed, the one stretch that is not stopped. The
    # time is the processors' (of every thread of this process) from the
    # interrupt on, which no load of other processes lengthens: the whole
    # conversion takes three times the bound.
    printed = _InterruptOnLine("ONNX model has")
    monkeypatch.setattr(sys, "stdout", printed)
    with pytest.raises(KeyboardInterrupt):
        bc.convert(long_model, save_map="map.png")
    monkeypatch.undo()
    assert printed.used is not None
    assert time.process_time() - printed.used < 2.0
    assert list(tmp_path.iterdir()) == []
    # The process is as it was: the next conversion gives a fresh one's bytes.
    assert bc.convert(MODELS[0], quiet=True) == bc.convert(MODELS[0], quiet=True)


def _interrupt_at(moment, watched, delay):
    """A thread that sends this process SIGINT, as Ctrl-C does: `delay`
    seconds after `moment` (a monotonic time), or with `moment` None
    `delay` seconds after the first of `watched` (paths) is replaced."""
    before = {path: os.stat(path).st_ino for path in watched}

    def replaced():
        for path in watched:
            try:
                if os.stat(path).st_ino != before[path]:
                    return True
            except FileNotFoundError:
                pass
        return False

    def interrupt():
        if moment is None:
            # A guard against a hang only: the call replaces them in well
            # under a second on an idle machine.
            give_up = time.monotonic() + 300
            while not replaced() and time.monotonic() < give_up:
                time.sleep(0.0002)
            time.sleep(delay)
        else:
            time.sleep(max(0.0, moment + delay - time.monotonic()))
        os.kill(os.getpid(), signal.SIGINT)

    return threading.Thread(target=interrupt)


def _interrupted_call(call, interrupter):
    """(returned, what the call returned): the interrupt is raised once,
    by the call or after it returned."""
    returned, answer, interrupts = False, None, 0
    try:
        # The thread may send it before start() returns.
        interrupter.start()
        answer = call()
        returned = True
        # The interrupt, sent by now or soon, comes at the next check.
        interrupter.join()
        time.sleep(0)
    except KeyboardInterrupt:
        interrupts += 1
    interrupter.join()
    assert interrupts == 1
    return returned, answer


# The moments near the end of a call: before it (fractions of its time
# alone) and after the first of its files is in place (seconds after).
_BEFORE = [0.5, 0.8, 0.9, 0.95, 1.0]
_AFTER = [0.0, 0.0, 0.0005, 0.001, 0.002, 0.005, 0.02]


def test_ctrl_c_at_the_end_of_a_call_leaves_all_files_old_or_returns_them_all_new(tmp_path):
    # A call that raises leaves every file as it was; one whose files went
    # in place returns what it made, and the interrupt comes after it.
    model = MODELS[0]
    picture, report, output = tmp_path / "map.png", tmp_path / "r.json", tmp_path / "m.vynx"
    old = {picture: b"old picture", report: b"old report", output: b"old model"}

    def convert():
        return bc.convert(model, quiet=True, verify=True, save_map=str(picture),
                          verify_report=str(report))

    expected = convert()
    started = time.monotonic()
    convert()
    alone = time.monotonic() - started
    outcomes = []
    for moment, delay in ([("start", alone * fraction) for fraction in _BEFORE] +
                          [(None, delay) for delay in _AFTER]):
        for path, content in old.items():
            path.write_bytes(content)
        started = time.monotonic()
        returned, made = _interrupted_call(
            convert, _interrupt_at(started if moment else None, [picture, report], delay))
        outcomes.append(returned)
        if returned:
            assert made == expected
            assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
            assert json.loads(report.read_text())["ok"] is True
        else:
            assert {path: path.read_bytes() for path in old} == old
        assert sorted(p.name for p in tmp_path.iterdir()) == ["m.vynx", "map.png", "r.json"]
        # save(): the written file is the new one when the call returns.
        for path, content in old.items():
            path.write_bytes(content)
        returned, _ = _interrupted_call(
            lambda: bc.save(expected, str(output), quiet=True),
            _interrupt_at(None, [output], delay) if moment is None else
            _interrupt_at(time.monotonic(), [output], 0.0))
        assert output.read_bytes() == (bytes(expected) if returned else b"old model")
        assert sorted(p.name for p in tmp_path.iterdir()) == ["m.vynx", "map.png", "r.json"]
    # An interrupt once the files are in place never makes the call raise.
    assert all(outcomes[len(_BEFORE):]), outcomes
