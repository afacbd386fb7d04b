"""The pairs of scripts/bench --keras: the Keras path against TensorFlow's
own conversion, on MobileNetV2 at 224 and ResNet50 (Keras's applications,
random weights, saved as .keras files in a scratch folder).

1. Whole processes, in pairs, each the median of RUNS: the command line's
   conversion of the .keras file against a Python process that imports
   TensorFlow, loads the model and runs
   TFLiteConverter.from_keras_model(model).convert(). Target: within 1.05x.
2. From Python, in one process that has converted once (TensorFlow started):
   a second convert() of the package against TensorFlow's own load and
   conversion in a process whose TensorFlow runs already. Target: within
   1.1x.
"""

import argparse
import os
import pathlib
import resource
import statistics
import subprocess
import sys
import tempfile
import time

TENSORFLOW_ALONE = """
import os, sys
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
import tensorflow as tf, keras
model = keras.models.load_model(sys.argv[1], compile=False)
tf.lite.TFLiteConverter.from_keras_model(model).convert()
"""

SECOND_CONVERSIONS = """
import os, sys, time
os.environ.setdefault("TF_CPP_MIN_LOG_LEVEL", "3")
path, runs = sys.argv[1], int(sys.argv[2])
import bryndal_convert
import tensorflow as tf, keras

def ours():
    bryndal_convert.convert(path, quiet=True)

def theirs():
    model = keras.models.load_model(path, compile=False)
    tf.lite.TFLiteConverter.from_keras_model(model).convert()

def children_seconds():
    # Processor time of the processes this one started (the kept one).
    total = 0
    for entry in os.listdir("/proc"):
        try:
            fields = open("/proc/%s/stat" % entry).read().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue
        if int(fields[1]) == os.getpid():
            total += int(fields[11]) + int(fields[12])
    return total / os.sysconf("SC_CLK_TCK")

ours(); theirs()  # both TensorFlows started
times = {"ours": [], "theirs": [], "ours_cpu": [], "theirs_cpu": []}
for _ in range(runs):
    for name, run in (("ours", ours), ("theirs", theirs)):
        started, cpu = time.perf_counter(), time.process_time() + children_seconds()
        run()
        times[name].append(time.perf_counter() - started)
        times[name + "_cpu"].append(time.process_time() + children_seconds() - cpu)
# The last line: Keras prints to standard output as it exports.
print(" ".join("%s=%s" % (k, ",".join("%.3f" % t for t in v)) for k, v in times.items()))
"""

MODELS = {
    "mobilenet_v2_224": lambda keras: keras.applications.MobileNetV2(
        input_shape=(224, 224, 3), weights=None),
    "resnet50": lambda keras: keras.applications.ResNet50(weights=None),
}


def make_models(folder):
    import keras

    paths = {}
    for name, build in MODELS.items():
        path = folder / (name + ".keras")
        build(keras).save(path)
        keras.backend.clear_session()
        paths[name] = path
    return paths


def timed(command, environment):
    """Wall and processor seconds of a command and the processes it waited
    for: on a loaded machine the wall times mostly measure waiting."""
    started = time.perf_counter()
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=environment)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (time.perf_counter() - started,
            after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--converter", required=True)
    parser.add_argument("-n", "--runs", type=int, default=3)
    arguments = parser.parse_args()
    environment = dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable)
    environment.pop("TF_CPP_MIN_LOG_LEVEL", None)
    with tempfile.TemporaryDirectory(prefix="bench-keras-") as scratch:
        folder = pathlib.Path(scratch)
        paths = make_models(folder)
        print("%-18s %-22s %-22s %-22s %-22s" % (
            "model", "ours/TF wall (s)", "ours/TF cpu (s)", "2nd ours/TF wall", "2nd ours/TF cpu"))
        for name, path in paths.items():
            ours, theirs = [], []
            for _ in range(arguments.runs):
                ours.append(timed([arguments.converter, str(path), "-q", "-o",
                                   str(folder / "out.vynx")], environment))
                theirs.append(timed([sys.executable, "-I", "-c", TENSORFLOW_ALONE, str(path)],
                                    environment))
            second = subprocess.run(
                [sys.executable, "-c", SECOND_CONVERSIONS, str(path), str(arguments.runs)],
                check=True, capture_output=True, text=True,
                env=environment).stdout.splitlines()[-1].split()
            series = {k: [float(t) for t in v.split(",")]
                      for k, v in (item.split("=") for item in second)}
            columns = [
                ([t for t, _ in ours], [t for t, _ in theirs]),
                ([c for _, c in ours], [c for _, c in theirs]),
                (series["ours"], series["theirs"]),
                (series["ours_cpu"], series["theirs_cpu"]),
            ]
            cells = []
            for a, b in columns:
                x, y = statistics.median(a), statistics.median(b)
                cells.append("%.2f/%.2f %.3fx" % (x, y, x / y))
            print("%-18s %-22s %-22s %-22s %-22s" % (name, *cells), flush=True)
            print("  runs (ours | TF): " + "; ".join(
                " ".join("%.2f" % t for t in a) + " | " + " ".join("%.2f" % t for t in b)
                for a, b in columns), flush=True)


if __name__ == "__main__":
    main()
