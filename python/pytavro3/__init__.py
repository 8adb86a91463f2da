"""Variational quantum circuits for Python.

The compiled modules are imported on their own: ``pytavro3.ormel`` (variational
circuits, gradients, expectation values), ``pytavro3.core`` (gates, circuits,
programs, noise models) and ``pytavro3.hamiltonian`` (Pauli operators and
Hamiltonians). Importing the package imports none of them.
"""
import sys as _sys

# The compiled modules exist for CPython 3.12 only; under another interpreter
# they would not even be found. Say so before anything else fails.
if _sys.implementation.name != "cpython" or _sys.version_info[:2] != (3, 12):
    raise ImportError(
        "pytavro3 needs CPython 3.12, and this is %s %s (%s). In the source tree, run it "
        "with the interpreter that scripts/setup.sh made: "
        "PYTHONPATH=build/python .venv/bin/python" % (
            _sys.implementation.name, _sys.version.split()[0], _sys.executable))
del _sys
