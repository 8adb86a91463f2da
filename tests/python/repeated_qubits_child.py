"""Child of test_repeated_qubits.py: builds one ansatz on a number of qubits
around one gate and evaluates it on every call path, printing one JSON object
{path: ["value", numbers] or ["error", type name, message]}.

    python repeated_qubits_child.py <case> <qubits>

The ansatz is RY(1, p[0]), then the case's gate, then H on every qubit from
3 up: a gate that the case puts on qubit 0 or 2 is the only one there."""
import json
import sys

import numpy as np

from pytavro3.core import CNOT, CZ, SWAP, H, RY, X, NoiseModel, QuantumError
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import DiffMethod, Ormel

# case -> the gate (made from the factories, which accept all of these).
GATES = {
    "valid CNOT(1, 2)": lambda: CNOT(1, 2),
    "CNOT(0, 0)": lambda: CNOT(0, 0),
    "CZ(0, 0)": lambda: CZ(0, 0),
    "SWAP(2, 2)": lambda: SWAP(2, 2),
    "H(0).control([0])": lambda: H(0).control([0]),
    "X(2).control([1, 1])": lambda: X(2).control([1, 1]),
}

HAM = {"Z0": 1.0, "Z2": 0.5, "Z1": 0.25}
SHOTS = 2000
ROWS = np.array([[0.3], [1.1]])


def ansatz(case, qubits):
    omc = Ormel()
    omc.set_Param([1])
    omc << RY(1, omc.Param([0])) << GATES[case]()
    for q in range(3, qubits):
        omc << H(q)
    return omc


def readout_model():
    """Enabled by an exact readout alone: the sampled path without gate errors."""
    model = NoiseModel()
    model.set_readout_error([[1.0, 0.0], [0.0, 1.0]])
    return model


def gate_error_model():
    """Enabled by a gate error on a gate kind the ansatz does not hold: the
    shot-by-shot path, with nothing applied."""
    model = NoiseModel()
    model.add_single_qubit_error("T", QuantumError(1, {"X": 1.0}), 0)
    return model


def paths(omc):
    ham = Hamiltonian(pauli_with_coef_s=HAM)
    one = ROWS[0]
    return {
        "exact": lambda: omc(one).expval_hamiltonian(ham),
        "shots": lambda: omc(one).expval_hamiltonian(ham, SHOTS, readout_model()),
        "noisy": lambda: omc(one).expval_hamiltonian(ham, SHOTS, gate_error_model()),
        "GPU": lambda: omc(one).expval_hamiltonian(ham, backend="GPU"),
        "batched rows": lambda: omc(ROWS).expval_hamiltonian(ham),
        "one circuit of several": lambda: [omc(ROWS).expval_hamiltonian(ham, [1])],
        "gradient": lambda: _gradient(omc.get_gradients_and_expectation(one, ham,
                                                                        DiffMethod.ADJOINT_DIFF)),
        "gradient groups": lambda: [
            x for i in range(len(ROWS))
            for x in _gradient(omc.get_gradients_and_expectation(
                ROWS.ravel(), ham, len(ROWS), DiffMethod.ADJOINT_DIFF).at(i))],
        # No parameter set: nothing runs, and the gates are checked all the same.
        "gradient, no groups": lambda: [
            len(omc.get_gradients_and_expectation(np.zeros(0), ham, 0, DiffMethod.ADJOINT_DIFF))],
    }


def _gradient(result):
    return [result.expectation_val()] + [float(g) for g in np.ravel(result.gradients())]


def main():
    case, qubits = sys.argv[1], int(sys.argv[2])
    out = {}
    for name, call in paths(ansatz(case, qubits)).items():
        try:
            out[name] = ["value", [float(v) for v in call()]]
        except Exception as e:  # noqa: BLE001 - the type is reported
            out[name] = ["error", type(e).__name__, str(e)]
    print(json.dumps(out), flush=True)


if __name__ == "__main__":
    main()
