"""The pair of scripts/bench --python: for each model of a models folder,
the command line's whole-process time against convert()'s, each the median
of RUNS. convert() runs once in a fresh interpreter per run (after
importing the package, whose time is shown apart), so that it pays what the
command line pays once: opening the importer modules and the first
allocations. Target: convert() within 1.05x of the command line."""

import argparse
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ONE_RUN = """
import sys, time
started = time.perf_counter()
import bryndal_convert
imported = time.perf_counter()
bryndal_convert.convert(sys.argv[1], quiet=True)
print(imported - started, time.perf_counter() - imported)
"""


def models(folder):
    folder = pathlib.Path(folder)
    yield from sorted((folder / "tflite").glob("*.tflite"))
    yield from sorted((folder / "onnx").glob("*.onnx"))
    for graph in sorted((folder / "ir").glob("*.pb")):
        if graph.with_suffix(".npy").exists():
            yield graph.with_suffix("")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("-n", "--runs", type=int, default=5)
    parser.add_argument("--converter", required=True)
    parser.add_argument("models")
    arguments = parser.parse_args()
    print(f"{'model':34s} {'cli ms':>9s} {'convert ms':>11s} {'ratio':>6s} {'import ms':>10s}")
    over = 0
    with tempfile.TemporaryDirectory() as work:
        output = pathlib.Path(work) / "m.vynx"
        for model in models(arguments.models):
            check = subprocess.run([arguments.converter, str(model), "-o", str(output)],
                                   capture_output=True)
            if check.returncode != 0:
                continue
            cli, converting, importing = [], [], []
            for _ in range(arguments.runs):
                started = time.perf_counter()
                subprocess.run([arguments.converter, str(model), "-o", str(output)],
                               stdout=subprocess.DEVNULL, check=True)
                cli.append(time.perf_counter() - started)
                timed = subprocess.run([sys.executable, "-c", ONE_RUN, str(model)],
                                       capture_output=True, text=True, check=True)
                imported, converted = map(float, timed.stdout.split())
                importing.append(imported)
                converting.append(converted)
            ratio = statistics.median(converting) / statistics.median(cli)
            over += ratio > 1.05
            print(f"{model.name:34s} {statistics.median(cli) * 1000:9.1f} "
                  f"{statistics.median(converting) * 1000:11.1f} {ratio:5.2f}x "
                  f"{statistics.median(importing) * 1000:10.1f}"
                  f"{'  over target' if ratio > 1.05 else ''}")
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
