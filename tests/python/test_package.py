"""The package as a user meets it: its help, its stubs, print_network."""

import inspect
import io
import pathlib
import subprocess
import sys

import pytest

import bryndal_convert as bc
from conftest import data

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
