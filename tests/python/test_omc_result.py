"""OMCResult: stored circuits and copies, programs, the expectation forms and
their overloads, backends and noise models."""
import gc

import numpy as np
import pytest

import reference as ref
from pytavro3.core import CNOT, H, NoiseModel, QCircuit, QProg, QuantumError, RY, X
from pytavro3.hamiltonian import Hamiltonian, PauliOperator
from pytavro3.ormel import OMCResult, Ormel

TERMS = {"Z0 Z1": 0.5, "X0": -0.25, "": 0.75}
HAM = Hamiltonian(pauli_with_coef_s=TERMS)


def bell_ry():
    omc = Ormel()
    omc.set_Param([2])
    omc << H(0) << RY(0, omc.Param([0])) << CNOT(0, 1) << RY(1, omc.Param([1]))
    return omc


def reference_value(row):
    psi = ref.simulate(2, [("H", (0,)), ("RY", (0,), row[0]), ("CNOT", (0, 1)),
                           ("RY", (1,), row[1])])
    return ref.expectation(psi, TERMS)


def test_empty_result():
    r = OMCResult()
    assert r.circuits() == [] and r.expval_hamiltonian(HAM) == []
    for idx in ([], [0]):
        with pytest.raises(IndexError, match="^invalid vector subscript$"):
            r.qcircuit_at(idx)


def test_circuits_refer_to_stored_ones_and_at_copies():
    rows = np.array([[0.1, 0.2], [0.3, 0.4], [0.5, 0.6]])
    r = bell_ry()(rows)
    circuits = r.circuits()
    assert len(circuits) == 3 and isinstance(circuits[0], QCircuit)
    again = r.circuits()
    assert again is not circuits and again[1] is circuits[1]  # same stored circuit
    copy = r.at([1])
    assert copy is not circuits[1] and copy.name() == circuits[1].name()
    assert len(copy) == len(circuits[1])
    # Changing the element changes the stored circuit; the copy stays as it was.
    circuits[1] << X(0)
    assert len(r.at([1])) == len(copy) + 1
    assert len(r.qcircuit_at([1])) == len(copy) + 1
    # The list keeps the result alive.
    del r
    gc.collect()
    assert [len(c) for c in circuits] == [len(copy), len(copy) + 1, len(copy)]


def test_programs_get_fresh_names():
    r = bell_ry()(np.array([0.1, 0.2]))
    p1, p2 = r.qprog_at([0]), r.qprog_at([0])
    assert isinstance(p1, QProg) and p1.name() != p2.name()


def test_expectation_forms_and_overloads(capfd):
    rows = np.array([[0.1, 0.2], [1.3, -0.4]])
    r = bell_ry()(rows)
    expected = [reference_value(row) for row in rows]
    np.testing.assert_allclose(r.expval_hamiltonian(HAM), expected, atol=1e-12)
    assert r.expval_hamiltonian(HAM) == r.expval_hamiltonian(HAM, 4, "CPU")
    assert r.expval_hamiltonian(HAM, 8) == r.expval_hamiltonian(HAM, used_threads=1)
    np.testing.assert_allclose([r.expval_at([0]), r.expval_at([1])], expected, atol=1e-12)
    # One circuit: returns its value and stores nothing.
    op = PauliOperator(pauli_with_coef_s={"X0": 1.0})
    stored = [r.expval_at([0]), r.expval_at([1])]
    one = r.expval_pauli_operator(op, [1])
    assert [r.expval_at([0]), r.expval_at([1])] == stored
    assert one == pytest.approx(ref.expectation(
        ref.simulate(2, [("H", (0,)), ("RY", (0,), 1.3), ("CNOT", (0, 1)), ("RY", (1,), -0.4)]),
        {"X0": 1.0}), abs=1e-12)
    assert r.expval_hamiltonian(HAM, [0]) == pytest.approx(expected[0], abs=1e-12)
    # Pauli-operator form over all circuits replaces the stored values.
    values = r.expval_pauli_operator(op)
    assert r.expval_at([1]) == values[1] == pytest.approx(one, abs=1e-12)
    capfd.readouterr()
    assert r.expval_hamiltonian(HAM, backend="GPU") == pytest.approx(expected, abs=1e-12)
    assert "GPU not supported by software package or machine; falling back to CPU." in \
        capfd.readouterr().err
    assert r.expval_hamiltonian(HAM, [1], backend="cpu") == pytest.approx(expected[1], abs=1e-12)
    assert "The backend is invalid. It should be 'CPU' or 'GPU',falling back to CPU." in \
        capfd.readouterr().err


def ry_angles(gates):
    return [g.parameters()[0] for g in gates if g.name() == "RY"]


def test_batch_indices():
    rows = np.arange(12.0).reshape(2, 3, 2) / 10
    r = bell_ry()(rows)
    assert len(r.circuits()) == 6
    # Index [i, j] is row i * 3 + j of the batch, in every accessor.
    for i in range(2):
        for j in range(3):
            expected = list(rows[i, j])
            assert ry_angles(r.circuits()[i * 3 + j].gates()) == expected
            for circuit in (r.at([i, j]), r.qcircuit_at([i, j])):
                assert ry_angles(circuit.gates()) == expected
            assert ry_angles(r.qprog_at([i, j]).gates()) == expected
    # A flat index past the first dimension's stride reads on in row-major order.
    assert ry_angles(r.at([0, 5]).gates()) == list(rows[1, 2])
    with pytest.raises(RuntimeError, match="^Unknown exception$"):
        r.at([2, 0])
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        r.at([0, 0, 0])
    with pytest.raises(IndexError):
        r.expval_at([0])  # nothing evaluated yet


def test_noise_models_and_the_callers_model_unchanged():
    # X on qubit 0 with a readout-only model that always flips qubit 0: a fixed outcome.
    omc = Ormel()
    omc.set_Param([1])
    omc << X(0) << RY(1, omc.Param([0]))
    r = omc(np.array([0.0]))
    model = NoiseModel()
    model.set_readout_error([[0.0, 1.0], [1.0, 0.0]], 0)
    assert model.is_enabled()
    z = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, "Z1": 0.5})
    assert r.expval_hamiltonian(z, 50, model) == [pytest.approx(1.5)]
    assert r.expval_hamiltonian(z, [0], 50, model, 2, "CPU") == pytest.approx(1.5)
    assert r.expval_hamiltonian(z) == [pytest.approx(-0.5)]
    assert model.is_enabled()
    # A Pauli error that always applies X after every X gate undoes it.
    flip = NoiseModel()
    flip.add_single_qubit_error("X", QuantumError(1, {"X": 1.0}))
    assert r.expval_pauli_operator(z.pauli_operator(), 20, flip) == [pytest.approx(1.5)]
    # A Kraus channel of a full bit flip does the same.
    kraus = NoiseModel()
    kraus.add_single_qubit_error("X", QuantumError(1, [np.array([[0, 1], [1, 0]], complex)]))
    assert r.expval_hamiltonian(z, 20, kraus) == [pytest.approx(1.5)]
    with pytest.raises(TypeError):
        r.expval_hamiltonian(z, 20, None)
    # The callers' models keep what they hold: the same readout flip on qubit 0
    # alone (qubit 1 read as is), the X error on X gates only, the Kraus flip.
    plain = Ormel()
    plain.set_Param([1])
    plain << X(0) << X(0) << RY(1, plain.Param([0]))
    p = plain(np.array([0.0]))
    assert p.expval_hamiltonian(z, 50, model) == [pytest.approx(-0.5)]
    assert r.expval_hamiltonian(z, 50, model) == [pytest.approx(1.5)]
    for unchanged in (flip, kraus):
        assert p.expval_hamiltonian(z, 20, unchanged) == [pytest.approx(1.5)]
        assert r.expval_hamiltonian(z, 20, unchanged) == [pytest.approx(1.5)]
