"""Noise entries as the Python caller fills them: errors for a pair in either
order, half-given pairs, errors on controlled circuits, on gates that list a
control twice and on gates that list their controls out of order, and
Hamiltonian terms whose coefficients add up past the largest double."""
import math

import numpy as np
import pytest

import reference as ref
from pytavro3.core import CNOT, H, SWAP, NoiseModel, QCircuit, QuantumError, RY, X, Y
from pytavro3.hamiltonian import Hamiltonian, PauliOperator
from pytavro3.ormel import Ormel


def noisy_value(omc, angles, terms, model, shots):
    return omc(np.array(angles)).expval_hamiltonian(Hamiltonian(terms), shots, model)[0]


def test_errors_for_either_order_of_a_pair_all_apply():
    # Errors that always happen: X on the gate's first qubit (given for
    # (0, 1)) and X on its second (given for (1, 0)): after CNOT(0, 1) on |00>
    # both qubits read 1.
    model = NoiseModel()
    model.add_two_qubit_error("CNOT", QuantumError(2, {"XI": 1.0}), 0, 1)
    model.add_two_qubit_error("CNOT", QuantumError(2, {"IX": 1.0}), 1, 0)
    omc = Ormel()
    omc.set_Param([1])
    omc << RY(0, omc.Param([0])) << CNOT(0, 1)
    psi = ref.simulate(2, [("RY", (0,), 0.0), ("CNOT", (0, 1)), ("X", (0,)), ("X", (1,))])
    for terms in ({"Z0": 1.0}, {"Z1": 1.0}, {"Z0 Z1": 1.0}):
        assert noisy_value(omc, [0.0], terms, model, 50) == ref.expectation(psi, terms), terms


@pytest.mark.parametrize("qubits", [{"q0": 5}, {"q1": 3}, {"q0": 2, "q1": -1}, {"q0": -1, "q1": 3}])
def test_half_a_pair_is_refused(qubits):
    model = NoiseModel()
    with pytest.raises(ValueError, match="add_two_qubit_error: give both qubits"):
        model.add_two_qubit_error("CNOT", QuantumError(2, {"XX": 1.0}), **qubits)
    assert not model.is_enabled()
    model.add_two_qubit_error("CNOT", QuantumError(2, {"XX": 1.0}))  # neither: every pair
    assert model.is_enabled()


def controlled_ansatz():
    body = QCircuit()
    body << H(0) << CNOT(0, 1)
    omc = Ormel()
    omc.set_Param([1])
    omc << X(2) << RY(0, omc.Param([0])) << body.control([2])
    return omc


@pytest.mark.parametrize("add, gate_text, error_text", [
    (lambda m: m.add_two_qubit_error("CNOT", QuantumError(2, {"XX": 0.5, "II": 0.5})),
     "CNOT with controls 2 (targets 0, 1): the gate acts on 3 qubits", "error on 2 qubits (Pauli labels)"),
    (lambda m: m.add_two_qubit_error("CNOT", QuantumError(2, [np.eye(4)])),
     "CNOT with controls 2 (targets 0, 1): the gate acts on 3 qubits", "error on 2 qubits (Kraus matrices)"),
    (lambda m: m.add_single_qubit_error("H", QuantumError(1, [np.eye(2)])),
     "H with controls 2 (target 0): the gate acts on 2 qubits", "error on 1 qubit (Kraus matrices)"),
])
def test_errors_that_cannot_cover_a_controlled_gate_are_refused_by_name(add, gate_text, error_text):
    model = NoiseModel()
    add(model)
    result = controlled_ansatz()(np.array([0.4]))
    with pytest.raises(ValueError) as caught:
        result.expval_hamiltonian(Hamiltonian({"Z1": 1.0}), 10, model)
    assert gate_text in str(caught.value) and error_text in str(caught.value), str(caught.value)


def test_one_qubit_pauli_error_on_a_controlled_gate_acts_on_control_and_target():
    # X after the controlled H flips its control (2) and its target (0): from
    # then on the control is 0 and the controlled CNOT does nothing.
    model = NoiseModel()
    model.add_single_qubit_error("H", QuantumError(1, {"X": 1.0}))
    angle = 0.4
    psi = ref.simulate(3, [("X", (2,)), ("RY", (0,), angle)])
    psi = ref.embed(3, (2, 0), ref.controlled(ref.FIXED["H"])) @ psi
    psi = ref.embed(3, (0,), ref.PAULI["X"]) @ (ref.embed(3, (2,), ref.PAULI["X"]) @ psi)
    assert ref.expectation(psi, {"Z2": 1.0}) == pytest.approx(1.0)
    shots = 20000
    for terms in ({"Z2": 1.0}, {"Z1": 1.0}, {"Z0": 1.0}):
        got = noisy_value(controlled_ansatz(), [angle], terms, model, shots)
        assert got == pytest.approx(ref.expectation(psi, terms), abs=5 / math.sqrt(shots)), terms


# A control listed twice is one of the gate's qubits, for its errors as for
# its action: the gate listing it twice and the gate listing it once get the
# same errors, or the same refusal. Errors are on the gate's own kind and
# happen with probability 1, on qubits in a basis state, so that a noisy value
# is exact. (twice, once, kind, error, what the error adds after the gate as
# the reference's gates, or the refusal's text.)
REPEATED_CONTROLS = [
    ("X(2).control([1, 1])", "X(2).control([1])", "X", QuantumError(1, {"I": 1.0}), []),
    ("X(2).control([1, 1, 1])", "X(2).control([1])", "X", QuantumError(1, {"X": 1.0}),
     [("X", (1,)), ("X", (2,))]),
    ("X(2).control([1, 1])", "X(2).control([1])", "X", QuantumError(1, [np.eye(2)]),
     "X with controls 1 (target 2): the gate acts on 2 qubits, its controls included, and its "
     "error on 1 qubit (Kraus matrices)"),
    ("SWAP(1, 2).control([0, 0, 0])", "SWAP(1, 2).control([0])", "SWAP",
     QuantumError(2, {"XX": 1.0}),
     "SWAP with controls 0 (targets 1, 2): the gate acts on 3 qubits, its controls included, "
     "and its error on 2 qubits (Pauli labels)"),
]


@pytest.mark.parametrize("twice, once, kind, error, after", REPEATED_CONTROLS,
                         ids=["X, I error", "X, X error", "X, Kraus error", "SWAP, Pauli error"])
def test_a_control_listed_twice_gets_the_errors_of_the_gate_listing_it_once(
        twice, once, kind, error, after):
    model = NoiseModel()
    if kind == "SWAP":
        model.add_two_qubit_error(kind, error)
    else:
        model.add_single_qubit_error(kind, error)
    terms = {"Z0": 1.0, "Z1": 0.5, "Z2": 0.25, "Z1 Z2": 0.125}

    def noisy(text):
        omc = Ormel()
        omc.set_Param([1])
        omc << RY(3, omc.Param([0])) << Y(0) << Y(1) << eval(text)
        try:
            return noisy_value(omc, [0.6], terms, model, 50)
        except ValueError as e:
            return str(e)

    got = {text: noisy(text) for text in (twice, once)}
    assert got[twice] == got[once], got
    if isinstance(after, str):
        assert got[once].startswith("noise on " + after), got[once]
        return
    # The controlled X is CNOT(1, 2) with qubit 1 set: qubit 2 flips.
    psi = ref.simulate(4, [("Y", (0,)), ("Y", (1,)), ("CNOT", (1, 2))] + after)
    assert got[once] == pytest.approx(ref.expectation(psi, terms), abs=1e-12)


def multi_controlled(u, controls):
    """`u` under `controls` controls, on the low bits (see ref.controlled)."""
    for _ in range(controls):
        u = ref.controlled(u)
    return u


# Controls listed out of order keep that order for the gate's errors: a
# one-qubit kind's error is found by its first qubit as listed, a two-qubit
# kind's by its first two, and a refusal names the controls as listed. Any
# error is refused on these gates, since none covers all of their qubits: a
# gate runs without one, to the dense reference's value, or is refused.
# (gate, its controls, its targets, its matrix, the entry, the refusal's text
# or None.)
OUT_OF_ORDER = [
    ("X(0).control([2, 1])", (2, 1), (0,), ref.PAULI["X"],
     lambda m: m.add_single_qubit_error("X", QuantumError(1, {"X": 1.0}), 1), None),
    ("X(0).control([2, 1])", (2, 1), (0,), ref.PAULI["X"],
     lambda m: m.add_single_qubit_error("X", QuantumError(1, {"X": 1.0}), 2),
     "X with controls 2, 1 (target 0): the gate acts on 3 qubits"),
    ("SWAP(0, 3).control([4, 1, 2])", (4, 1, 2), (0, 3), ref.FIXED["SWAP"],
     lambda m: m.add_two_qubit_error("SWAP", QuantumError(2, {"XX": 1.0}), 1, 2), None),
    ("SWAP(0, 3).control([4, 1, 2])", (4, 1, 2), (0, 3), ref.FIXED["SWAP"],
     lambda m: m.add_two_qubit_error("SWAP", QuantumError(2, {"XX": 1.0}), 4, 1),
     "SWAP with controls 4, 1, 2 (targets 0, 3): the gate acts on 5 qubits"),
]


@pytest.mark.parametrize("backend", ["CPU", "GPU"])
@pytest.mark.parametrize("gate, controls, targets, u, add, refusal", OUT_OF_ORDER,
                         ids=["X, error for the second control", "X, error for the first control",
                              "SWAP, error for the later controls", "SWAP, error for the first two"])
def test_controls_listed_out_of_order_keep_their_order_for_the_gates_errors(
        gate, controls, targets, u, add, refusal, backend):
    model = NoiseModel()
    add(model)
    omc = Ormel()
    omc.set_Param([1])
    omc << RY(5, omc.Param([0])) << Y(0) << Y(1) << Y(2) << Y(4) << eval(gate)
    terms = {"Z0": 1.0, "Z3": 0.5, "Z1 Z2": 0.25, "Z4": 0.125}
    result = omc(np.array([0.6]))
    if refusal is not None:
        with pytest.raises(ValueError) as caught:
            result.expval_hamiltonian(Hamiltonian(terms), 50, model, backend=backend)
        assert str(caught.value).startswith("noise on " + refusal), str(caught.value)
        return
    got = result.expval_hamiltonian(Hamiltonian(terms), 50, model, backend=backend)[0]
    psi = ref.simulate(6, [("Y", (q,)) for q in (0, 1, 2, 4)])
    psi = ref.embed(6, controls + targets, multi_controlled(u, len(controls))) @ psi
    assert got == pytest.approx(ref.expectation(psi, terms), abs=1e-12)


@pytest.mark.parametrize("terms, named", [
    ({"Z0": 1e308, "Z0 ": 1e308}, '"Z0"'),
    ({"": 1e308, "I1": 1e308}, '""'),
    ({"X0 Z1": -1e308, "Z1 X0": -1e308}, '"X0 Z1"'),
])
def test_coefficients_that_overflow_when_terms_add_up_are_refused(terms, named):
    direct = {"Z0": math.inf}
    with pytest.raises(ValueError) as given:
        Hamiltonian(direct)
    for make in (Hamiltonian, PauliOperator):
        with pytest.raises(ValueError) as summed:
            make(terms)
        text = str(summed.value)
        assert text.startswith("PauliOperator: the coefficient of the term " + named), text
        assert "is not finite" in text and text.endswith("coefficients must be finite numbers.")
        assert str(given.value).endswith("coefficients must be finite numbers.")
    # Sums that stay finite are taken.
    assert len(Hamiltonian({"Z0": 1e308, "Z0 ": -1e308}).terms()) == 2
