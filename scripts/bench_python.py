"""The pair of scripts/bench --python: for each model of a models folder,
the command line's whole-process time against convert()'s, each the median
of RUNS. convert() runs once in a fresh interpreter per run (after
importing the package, whose time is shown apart), so that it pays what the
command line pays once: opening the importer modules and the first
allocations. Target: convert() within 1.05x of the command line.

--warm: the command line's processor time (user + system) and peak memory
(maximum resident set) against a warm convert()'s, in pairs: the process
converts the model once (the importer modules opened, the allocator warmed
up), then converts it again, timed with its processor time; its peak is the
whole process's. Targets: 1.05x of both."""

import argparse
import os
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


WARM_RUN = """
import resource, sys, time
import bryndal_convert
bryndal_convert.convert(sys.argv[1], quiet=True)
started = time.process_time()
bryndal_convert.convert(sys.argv[1], quiet=True)
print(time.process_time() - started, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


def processor_time_and_peak(command):
    """The processor time (s) and peak memory (KiB) of one run of a command."""
    child = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    out = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise subprocess.CalledProcessError(child.returncode, command)
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss, out


def warm(arguments, output):
    print(f"{'model':30s} {'cli ms':>8s} {'warm ms':>8s} {'ratio':>6s} "
          f"{'cli MiB':>8s} {'warm MiB':>9s} {'ratio':>6s}")
    over = 0
    for model in models(arguments.models):
        if subprocess.run([arguments.converter, str(model), "-o", str(output)],
                          capture_output=True).returncode != 0:
            continue
        times, peaks = [], []
        for _ in range(arguments.runs):
            cli_time, cli_peak, _ = processor_time_and_peak(
                [arguments.converter, str(model), "-q", "-o", str(output)])
            _, peak, printed = processor_time_and_peak(
                [sys.executable, "-c", WARM_RUN, str(model)])
            converted = float(printed.split()[0])
            times.append((cli_time, converted))
            peaks.append((cli_peak, peak))
        time_ratio = statistics.median(b / a for a, b in times)
        peak_ratio = statistics.median(b / a for a, b in peaks)
        over += time_ratio > 1.05 or peak_ratio > 1.05
        print(f"{model.name:30s} {statistics.median(a for a, _ in times) * 1000:8.1f} "
              f"{statistics.median(b for _, b in times) * 1000:8.1f} {time_ratio:5.2f}x "
              f"{statistics.median(a for a, _ in peaks) / 1024:8.1f} "
              f"{statistics.median(b for _, b in peaks) / 1024:9.1f} {peak_ratio:5.2f}x")
    return 1 if over else 0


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
    parser.add_argument("--warm", action="store_true")
    parser.add_argument("models")
    arguments = parser.parse_args()
    if arguments.warm:
        with tempfile.TemporaryDirectory() as work:
            return warm(arguments, pathlib.Path(work) / "m.vynx")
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
