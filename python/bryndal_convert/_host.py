"""The bryndal-convert script of the installed package: it runs the
command-line host that the package keeps beside its libraries, with this
Python for the TensorFlow paths (where TensorFlow is installed beside the
package) unless BRYNDAL_CONVERT_PYTHON names another."""

import os
import sys


def main():
    program = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_libs", "bryndal-convert")
    if sys.executable:
        os.environ.setdefault("BRYNDAL_CONVERT_PYTHON", sys.executable)
    os.execv(program, ["bryndal-convert", *sys.argv[1:]])
