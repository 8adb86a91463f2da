"""The sibling modules as far as the variational module needs them: gate
factories against the dense reference, circuits, programs, Hamiltonians, and
variational gates that are not QGates."""
import numpy as np
import pytest

import reference as ref
from pytavro3 import core
from pytavro3.core import (CNOT, CRX, H, QCircuit, QGate, QProg, RX, RY, VariationalQuantumGate,
                           X)
from pytavro3.hamiltonian import Hamiltonian, PauliOperator
from pytavro3.ormel import ADJOINT_DIFF, Ormel

FIXED = [("H", [3]), ("X", [1]), ("Y", [0]), ("Z", [2]), ("S", [1]), ("T", [2]),
         ("CNOT", [2, 0]), ("CZ", [0, 3]), ("SWAP", [3, 1]), ("RX", [0], 0.7), ("RY", [3], -1.1),
         ("RZ", [1], 2.3)]


def test_fixed_gates_match_the_reference(rng):
    # Each gate after a random product state, through Ormel's expectation path.
    ops = [("RY", [q], a) for q, a in enumerate(rng.uniform(0, 3, 4))] + \
           [("RX", [q], a) for q, a in enumerate(rng.uniform(0, 3, 4))]
    terms = {"X0 Y1": 0.7, "Z2 X3": -0.4, "Y0 Z3": 0.9, "X1 X2": 0.3, "Z0": 0.2, "Y3": 0.6}
    for gate in FIXED:
        gates = ops + [gate]
        omc = Ormel()
        omc.set_Param([1])
        for g in gates:
            omc << getattr(core, g[0])(*(g[1] + list(g[2:])))
        got = omc(np.zeros(1)).expval_hamiltonian(Hamiltonian(pauli_with_coef_s=terms))[0]
        want = ref.expectation(ref.simulate(4, [(g[0], g[1], *g[2:]) for g in gates]), terms)
        assert got == pytest.approx(want, abs=1e-12), gate[0]


def test_gate_objects():
    g = RX(2, 0.5)
    assert isinstance(g, QGate) and g.name() == "RX" and g.parameters() == [0.5]
    assert g.target_qubits() == [2] and g.qubits() == [2] and not g.is_dagger()
    assert g.dagger().is_dagger()
    np.testing.assert_allclose(g.matrix(), ref.rx(0.5), atol=1e-15)
    assert CNOT(0, 1).qubits() == [0, 1]
    assert g.control([0]).control_qubits() == [0]
    # The bare matrix of the kind: the first listed qubit is the high bit,
    # whatever the qubits; controls and the dagger flag are left out.
    textbook = np.array([[1, 0, 0, 0], [0, 1, 0, 0], [0, 0, 0, 1], [0, 0, 1, 0]])
    for cnot in (CNOT(0, 1), CNOT(1, 0), CNOT(0, 1).dagger(), CNOT(0, 1).control([2])):
        np.testing.assert_array_equal(cnot.matrix(), textbook)
    np.testing.assert_allclose(g.dagger().matrix(), ref.rx(0.5), atol=1e-15)


def test_variational_gate_is_not_a_qgate():
    omc = Ormel()
    omc.set_Param([1])
    v = RX(0, omc.Param([0]))
    assert isinstance(v, VariationalQuantumGate) and not isinstance(v, QGate)
    assert not issubclass(VariationalQuantumGate, QGate)
    with pytest.raises(TypeError):
        QCircuit() << v  # a circuit takes QGates only
    with pytest.raises(TypeError):
        VariationalQuantumGate(H(0))
    assert omc << v is omc  # the variational overload, not the QGate one
    c = CRX(1, 0, omc.Param([0]))
    assert c.gate_type() == 48 and c.qubits() == [1, 0]
    with pytest.raises(RuntimeError):
        CRX(1, 1, omc.Param([0]))


def test_circuits_and_programs_append_into_ormel():
    c = QCircuit()
    assert (c << H(0) << CNOT(0, 1)) is c and len(c) == 2
    inner = QCircuit()
    inner << X(1)
    c << inner
    assert [g.name() for g in c.gates()] == ["H", "CNOT", "X"]
    assert [g.name() for g in c.dagger().gates()] == ["X", "CNOT", "H"]
    p = QProg(c)
    p << RY(2, 0.1)
    assert sorted(p.qubits()) == [0, 1, 2] and len(p.gates()) == 4
    omc = Ormel()
    omc.set_Param([1])
    assert (omc << c << RY(2, omc.Param([0]))) is omc
    assert omc.qubits() == [0, 1, 2]
    assert omc.display_ansatz() == "H q[0]\nCNOT q[0],q[1]\nX q[1]\nRY q[2],(Param([0]))\n"


def test_hamiltonian_terms():
    h = Hamiltonian(pauli_with_coef_s={"X0 Z1": 1.0, "": -0.5, "Y2": 0.25 + 1j})
    assert sorted(h.terms()) == sorted([("X0 Z1", 1.0), ("", -0.5), ("Y2", 0.25 + 1j)])
    assert len(h.pauli_operator()) == 3 and len(PauliOperator()) == 0
    with pytest.raises(ValueError):
        Hamiltonian(pauli_with_coef_s={"Q0": 1.0})
    with pytest.raises(ValueError):
        Hamiltonian(pauli_with_coef_s={"X0 X0": 1.0})


def test_gradient_of_a_controlled_rotation_matches_the_parameter_shift(rng):
    # d/dt <H> for a controlled rotation has the four-term shift rule; with the
    # control in |1> the ordinary two-term rule of the rotation applies.
    omc = Ormel()
    omc.set_Param([1])
    omc << X(0) << H(1) << CRX(0, 1, omc.Param([0]))
    ham = Hamiltonian(pauli_with_coef_s={"Y1": 1.0, "Z0 Z1": 0.3})
    t = rng.uniform(-2, 2)
    g = omc.get_gradients(np.array([t]), ham, ADJOINT_DIFF).gradients()[0]

    def energy(v):
        return omc(np.array([v])).expval_hamiltonian(ham)[0]

    assert g == pytest.approx((energy(t + np.pi / 2) - energy(t - np.pi / 2)) / 2, abs=1e-12)
