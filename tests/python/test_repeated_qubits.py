"""A gate that names one qubit twice, on every call path and at sizes on both
sides of the simulator's fusion step (11 qubits): a repeated target, or a
control that is also a target, is refused with one message wherever the call
goes; a control listed twice counts once, and every path computes the same
values as the dense reference.

Each case runs in a child process (repeated_qubits_child.py), so that a call
that never returns fails its case instead of the run. The child's time limit
is a multiple of the time the same child takes on a valid gate at the same
size, measured here first, so that a loaded machine or a slower build moves
the limit with the work."""
import json
import os
import subprocess
import sys
import time

import numpy as np
import pytest

import reference

HERE = os.path.dirname(os.path.abspath(__file__))
CHILD = os.path.join(HERE, "repeated_qubits_child.py")
MESSAGE = "Repeated qubit positions found."
SIZES = [4, 12]
REFUSED = ["CNOT(0, 0)", "CZ(0, 0)", "SWAP(2, 2)", "H(0).control([0])"]
PATHS = ["exact", "shots", "noisy", "GPU", "batched rows", "one circuit of several",
         "gradient", "gradient groups", "gradient, no groups"]
ROWS = [0.3, 1.1]
HAM = {"Z0": 1.0, "Z2": 0.5, "Z1": 0.25}


def run_child(case, qubits, timeout):
    """The child's output for one case, and the seconds it took."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in [env.get("PYTHONPATH"), HERE] if p)
    start = time.monotonic()
    try:
        done = subprocess.run([sys.executable, CHILD, case, str(qubits)], env=env,
                              capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        pytest.fail(f"{case} on {qubits} qubits did not return within {timeout:.0f} s")
    elapsed = time.monotonic() - start
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1]), elapsed


@pytest.fixture(scope="module")
def limits():
    """Per size: the time limit of one child, 20 times what the valid gate's
    child took (a hang limit: a refused call takes less than a valid one)."""
    out = {}
    for qubits in SIZES:
        # A first child pays for loading the package from a cold cache.
        _, elapsed = run_child("valid CNOT(1, 2)", qubits, timeout=600)
        out[qubits] = 20 * elapsed + 30
    return out


def reference_values(qubits, p):
    """Exact expectation and its derivative for the ansatz with CNOT(1, 2) in
    the gate's place, from the dense reference."""
    def energy(x):
        psi = np.zeros(1 << qubits, dtype=complex)
        psi[0] = 1.0
        psi = reference.apply(psi, (1,), reference.gate_matrix("RY", float(np.ravel(x)[0])))
        psi = reference.apply(psi, (1, 2), reference.gate_matrix("CNOT"))
        for q in range(3, qubits):
            psi = reference.apply(psi, (q,), reference.gate_matrix("H"))
        probabilities = np.abs(psi) ** 2
        index = np.arange(1 << qubits)
        return sum(coef * np.sum(probabilities * (1 - 2 * ((index >> int(text[1:])) & 1)))
                   for text, coef in HAM.items())
    return energy(p), float(reference.central_difference(energy, np.array([p]))[0])


@pytest.mark.parametrize("qubits", SIZES)
@pytest.mark.parametrize("case", REFUSED)
def test_a_repeated_target_is_refused_with_one_message_on_every_path(case, qubits, limits):
    out, _ = run_child(case, qubits, limits[qubits])
    assert set(out) == set(PATHS)
    for path in PATHS:
        assert out[path] == ["error", "RuntimeError", MESSAGE], path


@pytest.mark.parametrize("qubits", SIZES)
def test_a_control_listed_twice_counts_once_on_every_path(qubits, limits):
    out, _ = run_child("X(2).control([1, 1])", qubits, limits[qubits])
    refs = [reference_values(qubits, p) for p in ROWS]
    (e0, g0), (e1, g1) = refs
    exact = {
        "exact": [e0], "GPU": [e0], "batched rows": [e0, e1], "one circuit of several": [e1],
        "gradient": [e0, g0], "gradient groups": [e0, g0, e1, g1], "gradient, no groups": [0],
    }
    for path, want in exact.items():
        assert out[path][0] == "value", (path, out[path])
        np.testing.assert_allclose(out[path][1], want, atol=1e-9, err_msg=path)
    # Sampled from 2000 shots: within 5 standard deviations of a sum of
    # weights 1.75.
    for path in ["shots", "noisy"]:
        assert out[path][0] == "value", (path, out[path])
        assert out[path][1][0] == pytest.approx(e0, abs=5 * 1.75 / np.sqrt(2000)), path
