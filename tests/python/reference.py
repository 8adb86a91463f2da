"""Independent dense state-vector reference in NumPy.

Qubit k is bit k of an amplitude index. Gates are given by name, qubits and an
optional angle; a Pauli term is a text such as "X0 Z1". Nothing here uses the
package under test.
"""
import re

import numpy as np

I2 = np.eye(2, dtype=complex)
PAULI = {
    "I": I2,
    "X": np.array([[0, 1], [1, 0]], dtype=complex),
    "Y": np.array([[0, -1j], [1j, 0]], dtype=complex),
    "Z": np.array([[1, 0], [0, -1]], dtype=complex),
}


def rx(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -1j * s], [-1j * s, c]])


def ry(theta):
    c, s = np.cos(theta / 2), np.sin(theta / 2)
    return np.array([[c, -s], [s, c]], dtype=complex)


def rz(theta):
    return np.diag([np.exp(-0.5j * theta), np.exp(0.5j * theta)])


def controlled(u):
    """Control on bit 0 of the index, `u` acting on the remaining bits."""
    d = u.shape[0]
    m = np.eye(2 * d, dtype=complex)
    # Index = control + 2 * target-index: rows/cols with bit 0 set get u.
    for r in range(d):
        for c in range(d):
            m[2 * r + 1, 2 * c + 1] = u[r, c]
    return m


FIXED = {
    "H": np.array([[1, 1], [1, -1]], dtype=complex) / np.sqrt(2),
    "X": PAULI["X"],
    "Y": PAULI["Y"],
    "Z": PAULI["Z"],
    "S": np.diag([1, 1j]),
    "T": np.diag([1, np.exp(0.25j * np.pi)]),
    "SWAP": np.array([[1, 0, 0, 0], [0, 0, 1, 0], [0, 1, 0, 0], [0, 0, 0, 1]], dtype=complex),
}
FIXED["CNOT"] = controlled(PAULI["X"])
FIXED["CZ"] = controlled(PAULI["Z"])
ROTATIONS = {"RX": rx, "RY": ry, "RZ": rz}


def gate_matrix(name, angle=None):
    """Matrix of a gate; bit j of its index is the gate's j-th qubit
    (for controlled gates the control is the first qubit)."""
    if name in FIXED:
        return FIXED[name]
    if name in ROTATIONS:
        return ROTATIONS[name](angle)
    if name.startswith("C") and name[1:] in ROTATIONS:
        return controlled(ROTATIONS[name[1:]](angle))
    raise KeyError(name)


def embed(n, qubits, u):
    """The 2^n x 2^n matrix of `u` on `qubits` (bit j of u's index is qubits[j])."""
    dim = 1 << n
    k = len(qubits)
    full = np.zeros((dim, dim), dtype=complex)
    for col in range(dim):
        sub_c = sum(((col >> q) & 1) << j for j, q in enumerate(qubits))
        rest = col
        for q in qubits:
            rest &= ~(1 << q)
        for sub_r in range(1 << k):
            amp = u[sub_r, sub_c]
            if amp == 0:
                continue
            row = rest | sum(((sub_r >> j) & 1) << q for j, q in enumerate(qubits))
            full[row, col] += amp
    return full


def simulate(n, gates):
    """Final state from |0...0>; gates are (name, qubits) or (name, qubits, angle)."""
    psi = np.zeros(1 << n, dtype=complex)
    psi[0] = 1.0
    for g in gates:
        name, qubits = g[0], tuple(g[1])
        angle = g[2] if len(g) > 2 else None
        psi = embed(n, qubits, gate_matrix(name, angle)) @ psi
    return psi


_FACTOR = re.compile(r"([IXYZ])(\d+)")


def pauli_matrix(n, text):
    """The matrix of the Pauli term text ("X0 Z1"; "" is the identity)."""
    m = np.eye(1 << n, dtype=complex)
    for letter, q in _FACTOR.findall(text):
        m = embed(n, (int(q),), PAULI[letter]) @ m
    return m


def expectation(psi, terms):
    """Sum over the terms {text: coef} of Re(coef) * <psi|P|psi>: only the real
    part of a coefficient enters."""
    n = int(np.log2(len(psi)))
    total = 0.0
    for text, coef in terms.items():
        total += complex(coef).real * np.vdot(psi, pauli_matrix(n, text) @ psi).real
    return total


def hamiltonian_matrix(n, terms):
    return sum(complex(c) * pauli_matrix(n, t) for t, c in terms.items())


def central_difference(f, x, h=1e-5):
    """Central finite differences of the scalar function f at x (any shape)."""
    x = np.asarray(x, dtype=float)
    grad = np.zeros_like(x)
    flat = x.reshape(-1)
    g = grad.reshape(-1)
    for i in range(flat.size):
        up, down = flat.copy(), flat.copy()
        up[i] += h
        down[i] -= h
        g[i] = (f(up.reshape(x.shape)) - f(down.reshape(x.shape))) / (2 * h)
    return grad


def apply(psi, qubits, u):
    """`psi` after `u` on `qubits` (bit j of u's index is qubits[j]), applied
    to the state's tensor without building the full matrix."""
    n = int(np.log2(len(psi)))
    k = len(qubits)
    axes = [n - 1 - q for q in reversed(qubits)]
    t = np.tensordot(u.reshape([2] * (2 * k)), psi.reshape([2] * n), axes=(list(range(k, 2 * k)), axes))
    return np.moveaxis(t, list(range(k)), axes).reshape(-1)
