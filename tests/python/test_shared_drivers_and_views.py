"""Nothing a caller does reaches past what it handed over: one driver used
from several threads is worked on by one at a time, and every buffer is
read as the buffer protocol lays it out (strides, reversed views), never
as if it were contiguous."""

import io
import sys
import threading

import numpy
import pytest

import bryndal_convert as bc
from conftest import data

CNN = data("bn_cnn.onnx")


def test_one_driver_in_many_threads_runs_one_export_at_a_time():
    alone = bc.convert(CNN, quiet=True)
    driver = bc.BryndalOptimizer(CNN, quiet=True)
    results = []
    failures = []
    start = threading.Barrier(6)

    def export():
        start.wait()
        try:
            for _ in range(3):
                results.append(bc.BryndalExporter(driver, "bn_cnn").run())
                assert driver.orig_inputs == ["input"]
        except BaseException as failure:  # reported on the main thread
            failures.append(failure)

    def optimise():
        start.wait()
        for _ in range(10):
            driver.optimize()

    threads = [threading.Thread(target=export) for _ in range(5)]
    threads.append(threading.Thread(target=optimise))
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert not failures
    assert len(results) == 15 and all(result == alone for result in results)


def reversed_view(data):
    return memoryview(bytes(reversed(data)))[::-1]


def every_second(data):
    spread = bytearray(2 * len(data))
    spread[::2] = data
    return memoryview(spread)[::2]


VIEWS = [reversed_view, every_second,
         lambda data: numpy.frombuffer(data, numpy.uint8)[::-1][::-1],
         lambda data: numpy.frombuffer(data + b"\0" * (-len(data) % 4), numpy.uint8)
         .reshape(4, -1).T.T[:, :].reshape(-1)[:len(data)]]


@pytest.mark.parametrize("view", VIEWS, ids=["reversed", "every second", "numpy", "reshaped"])
def test_a_view_with_strides_is_the_bytes_it_shows(view, tmp_path):
    with open(CNN, "rb") as model:
        given = model.read()
    alone = bc.convert(given, quiet=True)
    assert bc.convert(view(given), quiet=True) == alone
    target = tmp_path / "m.vynx"
    bc.save(view(alone), target, quiet=True)
    assert target.read_bytes() == alone


def test_a_column_of_an_array_saves_its_own_elements(tmp_path):
    table = numpy.arange(64, dtype=numpy.uint16).reshape(16, 4)
    target = tmp_path / "column.bin"
    bc.save(table[:, 1], target, quiet=True)
    assert target.read_bytes() == numpy.ascontiguousarray(table[:, 1]).tobytes()
    # A reversed view of a small object reads none of what lies before it.
    small = bytes(range(16))
    bc.save(memoryview(small)[::-1], target, quiet=True)
    assert target.read_bytes() == small[::-1]


def test_strided_external_constants_are_their_values(host, tmp_path):
    values = numpy.arange(24, dtype=numpy.float32).reshape(4, 6)
    numpy.save(tmp_path / "c.npy", numpy.ascontiguousarray(values.T[::-1]))
    run = host(CNN, "--ext-constant", f"c={tmp_path / 'c.npy'}")
    for given in (values.T[::-1], memoryview(numpy.ascontiguousarray(values.T[::-1]))):
        assert bc.convert(CNN, quiet=True, ext_constants={"c": given}) == run.bytes


def test_print_network_under_quiet_reads_nothing(monkeypatch):
    driver = bc.BryndalOptimizer(data("simple_add_model.tflite"), quiet=True)
    waiting = io.StringIO("first\nsecond\n")
    monkeypatch.setattr(sys, "stdin", waiting)
    driver.print_network()
    assert waiting.readline() == "first\n"
