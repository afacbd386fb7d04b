"""Conversions in threads side by side give the bytes they give one after
the other, each printing its own lines; Ctrl-C stops a long conversion
within a second and leaves nothing behind."""

import _thread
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


def test_ctrl_c_stops_a_long_conversion_within_a_second(long_model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    # Past the parse of the model, the one stretch that is not stopped.
    timer = threading.Timer(1.0, _thread.interrupt_main)
    started = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        bc.convert(long_model, quiet=True, save_map="map.png")
    stopped = time.monotonic() - started
    timer.join()
    assert stopped < 1.0 + 1.0
    assert list(tmp_path.iterdir()) == []
    # The process is as it was: the next conversion gives a fresh one's bytes.
    assert bc.convert(MODELS[0], quiet=True) == bc.convert(MODELS[0], quiet=True)
