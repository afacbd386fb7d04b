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

ours(); theirs()  # both TensorFlows started
times = {"ours": [], "theirs": []}
for _ in range(runs):
    for name, run in (("ours", ours), ("theirs", theirs)):
        started = time.perf_counter()
        run()
        times[name].append(time.perf_counter() - started)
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
    started = time.perf_counter()
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL, env=environment)
    return time.perf_counter() - started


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
        print("%-18s %12s %12s %7s   %12s %12s %7s" % (
            "model", "ours (s)", "TF (s)", "ratio", "2nd ours", "2nd TF", "ratio"))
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
            series = dict(item.split("=") for item in second)
            ours2 = [float(t) for t in series["ours"].split(",")]
            theirs2 = [float(t) for t in series["theirs"].split(",")]
            a, b = statistics.median(ours), statistics.median(theirs)
            c, d = statistics.median(ours2), statistics.median(theirs2)
            print("%-18s %12.2f %12.2f %7.3f   %12.2f %12.2f %7.3f" % (
                name, a, b, a / b, c, d, c / d), flush=True)
            print("  runs: ours %s | TF %s | 2nd ours %s | 2nd TF %s" % tuple(
                " ".join("%.2f" % t for t in series_) for series_ in (ours, theirs, ours2, theirs2)),
                  flush=True)


if __name__ == "__main__":
    main()
