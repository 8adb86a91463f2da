"""The backend "GPU" of the expectation values: without a device it writes its
fallback notice and returns the CPU's value, leaving Python's SIGINT handler
alone; with a device (marker `gpu`) it equals the CPU."""
import signal

import numpy as np
import pytest

from pytavro3.core import CNOT, H, RX, RY
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import Ormel

FALLBACK = "GPU not supported by software package or machine; falling back to CPU."
TERMS = {"Z0 Z1": 0.5, "X0 Y2": -0.25, "Z3": 1.5, "": 0.75}
HAM = Hamiltonian(pauli_with_coef_s=TERMS)


def ansatz():
    omc = Ormel()
    omc.set_Param([4])
    for q in range(4):
        omc << H(q) << RY(q, omc.Param([q]))
    omc << CNOT(0, 1) << CNOT(2, 3) << CNOT(1, 2)
    for q in range(4):
        omc << RX(q, omc.Param([q]))
    return omc


def gpu_values(capfd, rows):
    capfd.readouterr()
    values = ansatz()(rows).expval_hamiltonian(HAM, backend="GPU")
    return values, FALLBACK in capfd.readouterr().err


def test_gpu_backend_falls_back_or_matches_and_keeps_the_sigint_handler(capfd):
    before = signal.getsignal(signal.SIGINT)
    rows = np.random.default_rng(5).uniform(-2, 2, size=(3, 4))
    cpu = ansatz()(rows).expval_hamiltonian(HAM)
    gpu, _ = gpu_values(capfd, rows)
    np.testing.assert_allclose(gpu, cpu, atol=1e-10)
    assert signal.getsignal(signal.SIGINT) is before


@pytest.mark.gpu
def test_gpu_expectation_equals_cpu_on_a_device(capfd):
    rows = np.random.default_rng(11).uniform(-3, 3, size=(5, 4))
    gpu, fell_back = gpu_values(capfd, rows)
    if fell_back:
        pytest.skip("no CUDA device")
    np.testing.assert_allclose(gpu, ansatz()(rows).expval_hamiltonian(HAM), atol=1e-10)
