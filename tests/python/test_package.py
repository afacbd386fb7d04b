"""The package as a user meets it: its help, its stubs, print_network."""

import ast
import copy
import inspect
import io
import json
import os
import pathlib
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest

import bryndal_convert as bc
from conftest import HOST, data

OPTIMIZER_OPTIONS = [
    "nnef_format", "skip_optimizations", "panel_shuffle", "default_shape", "user_ops",
    "quantize", "input_type", "output_type", "samples", "num_samples", "model_input_type",
    "subgraph_names", "quant_tensor", "quant_channel", "force_quant_tensor", "quant_norm",
    "activation_datatype", "transpose_conv_filter_datatype", "onnx_input_format",
]
# The driver's settings of this system's own, by name only, after the spec's.
DRIVER_SETTINGS = ["allow_model_code"]
EXPORTER_OPTIONS = [
    "mem_map", "opt_map", "save_map", "save_layers", "copy_layers", "svm", "ext_constants",
    "labels", "input_names", "output_names", "user_ops", "normalization",
]


def test_the_constructors_take_the_options_in_their_order():
    driver = list(inspect.signature(bc.BryndalOptimizer).parameters)
    assert driver == ["filename", *OPTIMIZER_OPTIONS, *DRIVER_SETTINGS, "quiet"]
    for setting in DRIVER_SETTINGS + ["quiet"]:
        kind = inspect.signature(bc.BryndalOptimizer).parameters[setting].kind
        assert kind == inspect.Parameter.KEYWORD_ONLY, setting
    exporter = list(inspect.signature(bc.BryndalExporter).parameters)
    assert exporter == ["driver", "name", *EXPORTER_OPTIONS]


@pytest.mark.parametrize("documented, options", [
    (bc.BryndalOptimizer, OPTIMIZER_OPTIONS + DRIVER_SETTINGS),
    (bc.BryndalExporter, EXPORTER_OPTIONS),
    (bc.convert, OPTIMIZER_OPTIONS + DRIVER_SETTINGS
     + [o if o != "user_ops" else "exporter_user_ops" for o in EXPORTER_OPTIONS]
     + ["name", "quiet"]),
])
def test_help_names_every_option_with_its_default(documented, options):
    text = inspect.getdoc(documented)
    for option in options:
        assert f"{option}: " in text, option
        line = text[text.index(f"{option}: "):]
        assert "default" in line[:line.find("\n    ", 1) + 400], option
    assert set(options) <= set(inspect.signature(documented).parameters) | {"filename"}


def test_the_stubs_name_what_the_package_has():
    folder = pathlib.Path(bc.__file__).parent
    assert (folder / "py.typed").exists()
    stubs = (folder / "__init__.pyi").read_text()
    for name in bc.__all__:
        assert name in stubs, name
    for option in OPTIMIZER_OPTIONS + DRIVER_SETTINGS + EXPORTER_OPTIONS:
        assert f"{option}:" in stubs, option


def stub_tree():
    folder = pathlib.Path(bc.__file__).parent
    tree = ast.parse((folder / "__init__.pyi").read_text())
    return {node.name: node for node in tree.body
            if isinstance(node, (ast.ClassDef, ast.FunctionDef))}


def stub_attributes(stubs, name):
    """The public names a class of the stub gives, its stub bases' too."""
    node = stubs[name]
    names = set()
    for each in node.body:
        if isinstance(each, ast.AnnAssign):
            names.add(each.target.id)
        elif isinstance(each, ast.FunctionDef):
            names.add(each.name)
        elif isinstance(each, ast.Assign):
            names.update(target.id for target in each.targets)
    for base in node.bases:
        if isinstance(base, ast.Name) and base.id in stubs:
            names |= stub_attributes(stubs, base.id)
    return {each for each in names if not each.startswith("_")}


def run_time_attributes(kind):
    """The public names a class of the package defines, annotates or keeps
    in its slots, its package bases' too (not those of Python's own)."""
    names = set()
    for klass in kind.__mro__:
        if not klass.__module__.startswith("bryndal_convert"):
            continue
        names |= set(vars(klass)) | set(vars(klass).get("__annotations__", {}))
        names |= set(vars(klass).get("__slots__", ()))
    return {each for each in names if not each.startswith("_")}


def parameters_of(node):
    arguments = node.args
    return [each.arg for each in arguments.posonlyargs + arguments.args + arguments.kwonlyargs
            if each.arg != "self"]


def test_every_public_class_and_function_of_the_stub_is_the_package_s():
    stubs = stub_tree()
    for name in bc.__all__:
        value = getattr(bc, name)
        assert name in stubs, name
        if isinstance(value, type):
            assert stub_attributes(stubs, name) == run_time_attributes(value), name
            init = next((each for each in stubs[name].body
                         if isinstance(each, ast.FunctionDef) and each.name == "__init__"), None)
            if init is not None:
                assert parameters_of(init) == list(inspect.signature(value).parameters), name
        else:
            assert parameters_of(stubs[name]) == list(inspect.signature(value).parameters), name


# What a strict type checker makes of calls through the stub: each call
# marked "refused" is one the package refuses, and the checker must too;
# every other is one the package takes.
TYPED_CALLS = """
import pathlib
import numpy as np
import bryndal_convert as bc


class GraphDef:  # as TensorFlow's, by the parts the stub reads
    node: list[object] = []
    library: object = None

    def SerializeToString(self, *, deterministic: bool = False) -> bytes:
        return b""


data = bc.convert("m.tflite")
bc.convert(pathlib.Path("m.tflite"))
bc.convert(b"model bytes")
bc.convert(bytearray(b"model bytes"))
bc.convert(memoryview(b"model bytes"))
bc.convert(np.zeros(8, np.uint8))
bc.convert(GraphDef())
bc.BryndalOptimizer(pathlib.PurePath("m.tflite"))
bc.convert("m.tflite", samples=b"samples.npy", save_map=b"map.png", verify_report=b"r.json")
bc.convert("m.tflite", samples=np.zeros((2, 3)), svm=pathlib.Path("svm"))
bc.verify(data, "m.tflite", b"samples.npy")
bc.verify(data, "m.tflite", 8)
bc.save(data, b"m.vynx")
bc.convert(12)  # refused
bc.convert(None)  # refused
bc.BryndalOptimizer(2.5)  # refused
bc.verify(data, None)  # refused
bc.convert("m.tflite", samples=12)  # refused
with open("m.tflite") as opened:
    bc.convert(opened)  # refused
"""


def test_the_stub_types_each_parameter_as_what_the_package_takes(tmp_path):
    pytest.importorskip("mypy")
    calls = tmp_path / "calls.py"
    calls.write_text(TYPED_CALLS)
    completed = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-error-summary", "--cache-dir",
         str(tmp_path / "cache"), str(calls)],
        capture_output=True, text=True, timeout=300, cwd=tmp_path,
        env=dict(os.environ, MYPYPATH=str(pathlib.Path(bc.__file__).parent.parent)))
    lines = TYPED_CALLS.splitlines()
    refused = {number for number, line in enumerate(lines, 1) if line.endswith("# refused")}
    flagged = {int(found.group(1))
               for found in re.finditer(r"^[^:]*calls\.py:(\d+): error:", completed.stdout,
                                        re.MULTILINE)}
    assert flagged == refused, completed.stdout + completed.stderr


def test_nnef_format_offers_only_what_it_takes():
    # The stub's type and the help name the values a call may give: each
    # they offer converts, and each the help calls refused is refused.
    tree = ast.parse((pathlib.Path(bc.__file__).parent / "__init__.pyi").read_text())
    offered = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.arg) and node.arg == "nnef_format":
            offered |= {element.value for element in ast.walk(node.annotation)
                        if isinstance(element, ast.Constant)}
    help_text = " ".join(inspect.getdoc(bc.convert).split())
    entry = help_text[help_text.index("nnef_format: "):help_text.index("skip_optimizations: ")]
    taken, _, refused = entry.partition("any other value")
    assert offered and refused, entry
    expected = bc.convert(data("bn_cnn.onnx"), quiet=True)
    for value in offered | set(re.findall(r'"(\w+)"', taken)):
        assert bc.convert(data("bn_cnn.onnx"), nnef_format=value, quiet=True) == expected, value
    for value in re.findall(r'"(\w+)"', refused):
        with pytest.raises(bc.ConversionValueError, match="--nnef-format|nnef_format"):
            bc.convert(data("bn_cnn.onnx"), nnef_format=value, quiet=True)


def test_print_network_waits_for_a_line_after_each_node(monkeypatch, capsys):
    driver = bc.BryndalOptimizer(data("simple_add_model.tflite"), quiet=False)
    capsys.readouterr()
    monkeypatch.setattr(sys, "stdin", io.StringIO("\n" * 3))
    driver.print_network(print_tensors=False)
    printed = capsys.readouterr().out.splitlines()
    assert printed[0] == "serving_default_input_1:0"
    assert "PartitionedCall:0" in printed
    monkeypatch.setattr(sys, "stdin", io.StringIO("\n"))
    with pytest.raises(bc.ConversionError, match="input ended after node"):
        driver.print_network()


def test_optimize_runs_once_and_the_export_follows_it():
    driver = bc.BryndalOptimizer(data("bn_cnn.onnx"), quiet=True)
    driver.optimize()
    driver.optimize()
    assert bc.BryndalExporter(driver, "bn_cnn").run() == bc.convert(data("bn_cnn.onnx"),
                                                                   quiet=True)


def test_importing_the_package_opens_no_library_and_imports_nothing_else():
    # Python's own start-up modules aside, the package's plain modules only:
    # the compiled layer and the libraries open with the first conversion.
    shown = subprocess.run(
        [sys.executable, "-c", "import sys; before = set(sys.modules); import bryndal_convert; "
         "print(' '.join(sorted(set(sys.modules) - before)))"],
        capture_output=True, text=True, check=True).stdout.split()
    assert shown == ["bryndal_convert", "bryndal_convert._errors", "bryndal_convert._options",
                     "bryndal_convert._verify"]


def help_defaults():
    """--help's options, each with the default its entry gives: flag ->
    (the default as written, the values its type lists)."""
    text = subprocess.run([str(HOST), "--help"], capture_output=True, text=True,
                          check=True).stdout
    listed = text[text.index("\nOptions:\n") + len("\nOptions:\n"):text.index("\n\nNot available")]
    entries = {}
    for entry in re.split(r"\n(?=  -)", listed):
        signature, _, words = entry.strip().partition(" ")
        flag = [part for part in re.split(r"[,{]", signature) if part.startswith("--")][0]
        typed = re.match(r"\s*(\S+)", words).group(1) if words.strip() else ""
        values = re.search(r":\{([^}]*)\}", typed)
        default = re.search(r"=(\S+)$", typed)
        if default is None:
            default = re.search(r"\(default: ([^)]*)\)", " ".join(entry.split()))
        entries[flag] = (default.group(1) if default else None,
                         values.group(1).split(",") if values else [])
    return entries


# The defaults --help gives in words, as a run writes them for bn_cnn.onnx;
# None: no conversion to compare.
DEFAULTS_IN_WORDS = {"--name": ["--name", "bn_cnn"], "--output": ["-o", "bn_cnn.vynx"],
                     "--list-operators": None, "--help": None, "--version": None}
# An option whose "none" is a value it takes as text.
NONE_AS_TEXT = {"--normalization"}
# How --help words a default that is the option not given.
NOT_GIVEN = ("off", "no ", "the model's")
# Python's keyword of a flag that is not the flag in snake case; None: the
# command line's own.
KEYWORDS = {"--no-mem-map": "mem_map", "--no-opt-map": "opt_map", "--output": None,
            "--ext-constant": "ext_constants", "--subgraph-inputs": "subgraph_names",
            "--subgraph-outputs": "subgraph_names", "--summary": None, "--verbose": None,
            "--list-operators": None, "--help": None, "--version": None}


def test_every_option_of_help_runs_with_its_default_as_without_it(tmp_path):
    entries = help_defaults()
    assert len(entries) > 40
    model = data("bn_cnn.onnx")

    def run(*arguments, output="out.vynx"):
        done = subprocess.run([str(HOST), model, *arguments, *(["-o", output] if output else [])],
                              capture_output=True, text=True, cwd=tmp_path, timeout=120,
                              env=dict(os.environ, BRYNDAL_CONVERT_PYTHON=sys.executable))
        assert done.returncode == 0, (arguments, done.stderr)
        written = tmp_path / (output or "bn_cnn.vynx")
        made = written.read_bytes()
        written.unlink()
        return made, done.stdout

    plain, printed = run()
    checked = []
    for flag, (default, values) in entries.items():
        assert default is not None or flag in DEFAULTS_IN_WORDS, f"{flag} gives no default"
        if flag in DEFAULTS_IN_WORDS:
            arguments = DEFAULTS_IN_WORDS[flag]
        elif default == "on":
            arguments = [flag]
        elif default.startswith(NOT_GIVEN):
            continue  # the default is the option not given
        elif default.startswith("none"):
            # A default written "none" is a value the option takes, meaning
            # what the option not given means.
            assert "none" in values or flag in NONE_AS_TEXT, flag
            arguments = [flag, "none"]
        else:
            arguments = [flag, default.split(" ")[0].rstrip(",;")]
        if arguments is None:
            continue
        if flag == "--verify-samples":
            # Read only by the check: compared with the check's run.
            assert run("--verify", *arguments)[0] == run("--verify")[0] == plain
        else:
            made, said = run(*arguments, output=None if flag == "--output" else "out.vynx")
            assert made == plain, arguments
            assert said == printed.replace("Wrote out.vynx", f"Wrote {arguments[-1]}") \
                if flag == "--output" else said == printed, arguments
        checked.append(flag)
    assert {"--default-shape", "--skip-optimizations", "--input-type", "--num-samples",
            "--normalization", "--mem-map", "--name"} <= set(checked)


def test_help_and_help_of_the_package_give_each_option_one_default():
    documented = inspect.getdoc(bc.convert)
    parameters = inspect.signature(bc.convert).parameters
    compared = set()
    for flag, (default, values) in help_defaults().items():
        keyword = KEYWORDS.get(flag, flag[2:].replace("-", "_"))
        if keyword is None or keyword not in parameters:
            continue
        compared.add(keyword)
        entry = documented[documented.index(f"\n{keyword}: "):]
        entry = " ".join(entry[:re.search(r"\n\w+:\s", entry[1:]).start() + 1].split())
        given = re.search(r"\(default ([^)]*)\)", entry).group(1)
        python = parameters[keyword].default
        expected = {"on": True, "off": False}.get(default.split(",")[0])
        if flag.startswith("--no-"):
            expected = not expected
        if expected is not None:
            assert python is expected and given.startswith(str(expected)), flag
        elif default.startswith(NOT_GIVEN + ("none",)):
            assert python in (None, "none", ()) or python == [], flag
        else:
            written = default.split(" ")[0].rstrip(",;")
            assert written in given or written.replace(",", ", ") in given or \
                str(python) == written, (flag, given)
    # Every keyword the command line has an option for; the rest are the
    # package's own (plug-in objects, the unavailable NNEF layout).
    assert set(parameters) - compared == {"model", "nnef_format", "user_ops",
                                          "exporter_user_ops"}


def test_verify_takes_a_numpy_count_and_names_its_own_parameter():
    made = bc.convert(data("bn_cnn.onnx"), quiet=True)
    report = bc.verify(made, data("bn_cnn.onnx"), np.int64(3), quiet=True)
    assert report.ok and report.as_dict()["samples"] == 3, report
    with pytest.raises(bc.ConversionValueError) as refused:
        bc.verify(made, data("bn_cnn.onnx"), 0, quiet=True)
    assert str(refused.value) == "samples: '0' is not a positive integer"
    # One number is no array of inputs: nothing would be checked.
    with pytest.raises(bc.ConversionTypeError, match="^samples: expected a numpy array of inputs"):
        bc.verify(made, data("bn_cnn.onnx"), np.float64(3), quiet=True)


def test_the_stated_verify_count_asks_nothing_of_the_check_on_both_doors(tmp_path):
    done = subprocess.run([str(HOST), data("bn_cnn.onnx"), "--verify-samples", "4", "-o",
                           str(tmp_path / "a.vynx"), "-q"], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "a.vynx").read_bytes() == bc.convert(data("bn_cnn.onnx"), verify_samples=4,
                                                             quiet=True)


def test_a_verify_refusal_pickles_and_copies_with_its_report():
    report = bc.VerifyReport(json.dumps({
        "ok": False, "checked": True, "skipped": "", "runtime": "ONNX Runtime", "inputs": "",
        "seed": 0, "first_departing_layer": "c",
        "outputs": [{"name": "y", "ok": False, "steps": 3.0, "allowed_steps": 1.0,
                     "rule": "", "problem": "", "compared": True}],
        "layers": []}), "m.onnx: the converted file computes something else")
    error = bc.ConversionVerifyError(report.line, report)
    for again in (pickle.loads(pickle.dumps(error)), copy.copy(error), copy.deepcopy(error)):
        assert type(again) is bc.ConversionVerifyError and str(again) == str(error)
        assert again.report.first_departing_layer == "c"
        assert again.report.outputs[0].allowed_steps == 1.0
        assert again.report.as_dict() == report.as_dict()
