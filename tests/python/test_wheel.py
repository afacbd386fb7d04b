"""The wheel of scripts/wheel installs into a fresh venv of Debian's Python
and converts every kind of model the package reads itself to the command
line's bytes, its libraries found inside it; its bryndal-convert script is
the host itself, which finds the venv's Python beside it. Built once: the test runs
where scripts/wheel has built before (its kept folder, build/pip), where
running it again compiles only what changed."""

import glob
import os
import re
import subprocess
import sys

import pytest

from conftest import ROOT, data

# What a manylinux wheel may take from the system; anything else it needs
# must be inside it.
SYSTEM_LIBRARIES = ("linux-vdso.so", "libc.so", "libm.so", "libstdc++.so", "libgcc_s.so",
                    "ld-linux-x86-64.so", "libpthread.so", "libdl.so", "librt.so", "libz.so")
MODELS = [data("person_detect.tflite"), data("bn_cnn.onnx"), data("convnet_ir")]

pytestmark = pytest.mark.skipif(
    not (ROOT / "build" / "pip").is_dir(),
    reason="scripts/wheel has not built here yet (no build/pip): run it once to test the wheel")


@pytest.fixture(scope="module")
def built():
    """What scripts/wheel prints: its closing lines give the sizes."""
    return subprocess.run([str(ROOT / "scripts" / "wheel")], check=True, capture_output=True,
                          text=True, timeout=1800).stdout


@pytest.fixture(scope="module")
def installed(built, tmp_path_factory):
    wheels = glob.glob(str(ROOT / "dist" / "bryndal_convert-*-manylinux_*.whl"))
    assert len(wheels) == 1, wheels
    assert glob.glob(str(ROOT / "dist" / "bryndal_convert-*.tar.gz"))
    venv = tmp_path_factory.mktemp("wheel") / "v"
    subprocess.run(["/usr/bin/python3", "-m", "venv", str(venv)], check=True)
    subprocess.run([str(venv / "bin" / "pip"), "install", "-q", "--no-index",
                    "--disable-pip-version-check", wheels[0]], check=True)
    return venv


def run_clean(venv, *arguments, **options):
    """A command with the venv's Python and nothing of the build on its
    paths."""
    environment = {"PATH": f"{venv / 'bin'}:/usr/bin:/bin", "HOME": os.environ.get("HOME", "/")}
    return subprocess.run(list(arguments), env=environment, capture_output=True, timeout=300,
                          **options)


def test_the_wheels_libraries_are_all_inside_it_and_its_script_is_the_host(installed):
    package = glob.glob(str(installed / "lib" / "python3*" / "site-packages"))[0]
    libraries = glob.glob(f"{package}/bryndal_convert*/**/*.so*", recursive=True)
    assert any("/_libs/" in each for each in libraries), libraries
    script = installed / "bin" / "bryndal-convert"
    with open(script, "rb") as opened:
        assert opened.read(4) == b"\x7fELF"
    # No second copy of the host, nor a script that starts it.
    assert not glob.glob(f"{package}/bryndal_convert*/**/bryndal-convert", recursive=True)
    for library in libraries + [str(script)]:
        shown = run_clean(installed, "ldd", library, text=True).stdout
        for line in shown.splitlines():
            name, _, where = line.strip().partition(" => ")
            assert "not found" not in where, (library, line)
            if where and not name.startswith(SYSTEM_LIBRARIES):
                assert where.startswith(str(installed)), (library, line)


@pytest.mark.parametrize("model", MODELS, ids=os.path.basename)
def test_the_installed_package_and_script_give_the_command_lines_bytes(installed, host, model,
                                                                       tmp_path):
    expected = host(model).bytes
    converted = tmp_path / "python.vynx"
    run = run_clean(installed, str(installed / "bin" / "python"), "-c",
                    "import sys, bryndal_convert as bc; "
                    "bc.save(bc.convert(sys.argv[1], quiet=True), sys.argv[2])",
                    model, str(converted))
    assert run.returncode == 0, run.stderr
    assert converted.read_bytes() == expected
    written = tmp_path / "script.vynx"
    run = run_clean(installed, str(installed / "bin" / "bryndal-convert"), model, "-q", "-o",
                    str(written))
    assert run.returncode == 0, run.stderr
    assert written.read_bytes() == expected


def test_the_script_finds_the_package_in_a_folder_of_pips_target_too(installed, host,
                                                                       tmp_path):
    # Another layout of the script against the package: TARGET/bin and TARGET.
    target = tmp_path / "target"
    subprocess.run([str(installed / "bin" / "pip"), "install", "-q", "--no-index",
                    "--disable-pip-version-check", "--target", str(target),
                    *glob.glob(str(ROOT / "dist" / "bryndal_convert-*-manylinux_*.whl"))],
                   check=True)
    written = tmp_path / "m.vynx"
    run = run_clean(installed, str(target / "bin" / "bryndal-convert"), MODELS[1], "-q", "-o",
                    str(written))
    assert run.returncode == 0, run.stderr
    assert written.read_bytes() == host(MODELS[1]).bytes


def test_the_script_finds_the_venvs_python_beside_it(installed, tmp_path):
    # The venv has no TensorFlow: the line names the Python that lacks it.
    model = tmp_path / "m.h5"
    model.write_bytes(b"not read")
    run = run_clean(installed, str(installed / "bin" / "bryndal-convert"), str(model), "-o",
                    str(tmp_path / "m.vynx"), text=True)
    assert run.returncode == 1
    python = installed / "bin" / "python3"
    assert f"Keras import needs TensorFlow, which {python} cannot import" in run.stderr


def test_the_installed_package_knows_its_version(installed):
    run = run_clean(installed, str(installed / "bin" / "python"), "-c",
                    "import importlib.metadata, bryndal_convert as bc; "
                    "print(bc.__version__, importlib.metadata.version('bryndal-convert'))",
                    text=True)
    version, installed_as = run.stdout.split()
    assert installed_as == version
    assert version == subprocess.run(
        [sys.executable, "-c", "import bryndal_convert as bc; print(bc.__version__)"],
        capture_output=True, text=True).stdout.strip()


def test_the_sizes_the_docs_give_bound_what_the_build_prints(built):
    printed = re.search(r"^wheel \S+: ([\d.]+) MB, ([\d.]+) MB installed", built, re.M)
    sdist = re.search(r"^sdist \S+: ([\d.]+) MB", built, re.M)
    assert printed and sdist, built
    documented = (ROOT / "docs" / "python.md").read_text()
    documented = " ".join(documented[documented.index("<!-- wheel:sizes -->"):].split())
    bounds = re.search(r"The wheel is under ([\d.]+) MB \(under ([\d.]+) MB installed\) and "
                       r"the sdist under ([\d.]+) MB", documented)
    assert bounds, documented[:300]
    for size, bound in zip([*printed.groups(), sdist.group(1)], bounds.groups()):
        assert float(size) < float(bound), (size, bound)
