"""Circuits and programs nested as natural code nests them: a recursive QFT,
circuits wrapped layer by layer, and 2,000 levels on a thread with a small
stack; every result against the dense reference."""
import re
import subprocess
import sys

import numpy as np

import reference
from pytavro3.core import CNOT, H, QCircuit, QProg, RY, RZ
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import Ormel


def pauli_expectation(psi, terms):
    """Sum of coef * <psi|P|psi> over {text: coef}, applying each factor to the state."""
    total = 0.0
    for text, coef in terms.items():
        phi = psi
        for letter, q in re.findall(r"([IXYZ])(\d+)", text):
            phi = reference.apply(phi, (int(q),), reference.PAULI[letter])
        total += coef * np.vdot(psi, phi).real
    return total


def ormel_expectation(circuit, terms):
    """The expectation of the circuit's state through Ormel, after RY(0, 0) (a
    parameter the call needs)."""
    omc = Ormel()
    omc.set_Param([1])
    omc << RY(0, omc.Param([0])) << circuit
    return omc(np.zeros(1)).expval_hamiltonian(Hamiltonian(pauli_with_coef_s=terms))[0]


def qft(n, k=0):
    """Each level applies H and the controlled rotations to qubit k, then holds
    the QFT of the qubits above it."""
    c = QCircuit()
    if k == n:
        return c
    c << H(k)
    for j in range(k + 1, n):
        rotation = QCircuit()
        rotation << RZ(k, np.pi / 2 ** (j - k))
        rotation.control([j])
        c << rotation
    c << qft(n, k + 1)
    return c


def test_recursive_qft_on_16_qubits():
    n = 16
    prepare = QCircuit()
    psi = np.zeros(1 << n, dtype=complex)
    psi[0] = 1
    for q in range(n):
        prepare << RY(q, 0.3 + 0.1 * q)
        psi = reference.apply(psi, (q,), reference.ry(0.3 + 0.1 * q))
    circuit = QCircuit()
    circuit << prepare << qft(n)
    for k in range(n):
        psi = reference.apply(psi, (k,), reference.FIXED["H"])
        for j in range(k + 1, n):
            psi = reference.apply(psi, (j, k), reference.controlled(reference.rz(np.pi / 2 ** (j - k))))
    terms = {"X0": 1.0, "Y3 X7": 0.3, "Z0 Z1 Z2": 0.7, "X15": -0.5, "Y9 Y10": 0.2}
    assert abs(ormel_expectation(circuit, terms) - pauli_expectation(psi, terms)) < 1e-9
    assert len(circuit.gates()) == n + n * (n - 1) // 2 + n


def test_circuits_wrapped_layer_by_layer():
    # c2 = QCircuit(); c2 << c << layer; c = c2, fifty times; every seventh
    # level is daggered as a whole.
    n = 4
    c = QCircuit()
    unitary = np.eye(1 << n, dtype=complex)
    for level in range(50):
        layer = QCircuit()
        step = np.eye(1 << n, dtype=complex)
        for q in range(n):
            angle = 0.05 * level + 0.2 * q
            layer << RY(q, angle)
            step = reference.embed(n, (q,), reference.ry(angle)) @ step
        for q in range(n - 1):
            layer << CNOT(q, q + 1)
            step = reference.embed(n, (q, q + 1), reference.FIXED["CNOT"]) @ step
        c2 = QCircuit()
        c2 << c << layer
        c = c2
        unitary = step @ unitary
        if level % 7 == 6:
            c = c.dagger()
            unitary = unitary.conj().T
    psi = unitary[:, 0]
    terms = {"Z0": 1.0, "X1 X2": 0.5, "Y3": -0.25, "Z0 Z3": 0.4}
    assert abs(ormel_expectation(c, terms) - reference.expectation(psi, terms)) < 1e-10
    prog = QProg()
    prog << c
    assert len(prog.gates()) == len(c.gates()) == 50 * (2 * n - 1)


SMALL_STACK_SCRIPT = r"""
import threading
import numpy as np
from pytavro3.core import CNOT, H, QCircuit, QProg, RY
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import Ormel

DEPTH = 2000
results = {}

def work():
    # Level k holds RY(k % 3, 0.001 k), then the levels below it.
    circuit = QCircuit()
    prog = QProg()
    for level in range(DEPTH):
        outer = QCircuit()
        outer << RY(level % 3, 0.001 * level) << circuit
        circuit = outer
        outer_prog = QProg()
        outer_prog << H(0) << prog
        prog = outer_prog
    copy = QCircuit()
    copy << circuit
    results["gates"] = (len(circuit.gates()), len(copy.gates()), len(prog.gates()))
    results["qubits"] = sorted(circuit.qubits())
    results["dagger"] = len(circuit.dagger().gates())
    wrapped = QProg(circuit)
    wrapped << prog
    results["program"] = len(wrapped.to_circuit().gates())
    omc = Ormel()
    omc.set_Param([1])
    omc << RY(0, omc.Param([0])) << circuit << CNOT(0, 1)
    ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, "X1": 0.5, "Z2": -0.3})
    results["value"] = omc(np.zeros(1)).expval_hamiltonian(ham)[0]
    del circuit, copy, prog, wrapped, omc, outer, outer_prog

threading.stack_size(256 * 1024)
t = threading.Thread(target=work)
t.start()
t.join()
print(repr(results))
"""


def test_two_thousand_levels_on_a_small_thread_stack():
    # In a child: an overflow would kill the interpreter.
    done = subprocess.run([sys.executable, "-c", SMALL_STACK_SCRIPT], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    results = eval(done.stdout)
    depth = 2000
    assert results["gates"] == (depth, depth, depth)
    assert results["qubits"] == [0, 1, 2]
    assert results["dagger"] == depth
    assert results["program"] == 2 * depth
    # The outermost level runs first.
    psi = np.zeros(8, dtype=complex)
    psi[0] = 1
    for level in reversed(range(depth)):
        psi = reference.apply(psi, (level % 3,), reference.ry(0.001 * level))
    psi = reference.apply(psi, (0, 1), reference.FIXED["CNOT"])
    terms = {"Z0": 1.0, "X1": 0.5, "Z2": -0.3}
    assert abs(results["value"] - reference.expectation(psi, terms)) < 1e-10
