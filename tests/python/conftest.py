"""Shared fixtures of the Python tests. The package is found through
PYTHONPATH=build/python (scripts/run_tests.sh) or an installed wheel; the
sibling modules are imported here so that their types are registered."""
import numpy as np
import pytest

import pytavro3.core  # noqa: F401  (registers QGate, QCircuit, ...)
import pytavro3.hamiltonian  # noqa: F401  (registers Hamiltonian, PauliOperator)


@pytest.fixture
def rng():
    return np.random.default_rng(20240611)


def pytest_configure(config):
    config.addinivalue_line("markers", "gpu: needs a CUDA device; skipped where none is found")
