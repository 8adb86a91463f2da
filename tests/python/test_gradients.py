"""Gradients and expectations against finite differences and the NumPy
reference, on ansatze with labels, several dimensions, shared elements,
linear and product expressions and controlled rotations."""
import numpy as np
import pytest

import reference as ref
from ansatz import P, build, n_qubits, random_params, reference_gates
from pytavro3.hamiltonian import Hamiltonian, PauliOperator
from pytavro3.ormel import ADJOINT_DIFF, DiffMethod

# Each case: (gate list, parameter dims, labels, Hamiltonian terms).
CASES = {
    "single_rotations": (
        [("H", [0]), ("RX", [0], P(0)), ("RY", [1], P(1)), ("CNOT", [0, 1]), ("RZ", [1], P(2)),
         ("H", [1])],
        [3], {(0,): "a", (2,): "c"}, {"Z0 Z1": 1.0, "X1": 0.5},
    ),
    "two_dims_shared_products": (
        [("H", [0]), ("H", [2]), ("RY", [0], 2 * P(0, 0) + P(1, 1)), ("CNOT", [0, 1]),
         ("RX", [1], P(0, 1) * P(1, 0) + 0.3), ("RZ", [2], P(0, 0)), ("CZ", [1, 2]),
         ("RY", [2], P(1, 2) * 0.7), ("RX", [0], P(0, 0) * P(0, 0)), ("SWAP", [0, 2]),
         ("RY", [1], 0.25 + P(1, 0)), ("T", [1]), ("S", [0])],
        [2, 3], {(0, 0): "alpha", (1, 2): "omega"},
        {"X0 Z1": 0.8, "Y1 Y2": -0.6, "Z2": 0.4 + 0.9j, "": 1.25, "X0 X1 X2": 0.3},
    ),
    "controlled_rotations": (
        [("H", [0]), ("RY", [1], P(0)), ("H", [2]), ("CRX", [0, 1], P(1)),
         ("CRY", [2, 0], P(2) + P(0)), ("CRZ", [1, 2], 1.5 * P(3)), ("H", [1]),
         ("CRX", [2, 1], P(1) * P(3))],
        [4], {}, {"Z0 Z1": 0.7, "X1 Y2": 0.5, "Y0": -0.4, "X2": 0.9},
    ),
    "three_dims_fixed_between": (
        [("X", [3]), ("RX", [0], P(0, 0, 0)), ("RY", [1], P(0, 1, 1)), ("CNOT", [1, 3]),
         ("RZ", [3], P(1, 0, 1) + P(0, 0, 0)), ("H", [2]), ("RY", [2], P(1, 1, 0)),
         ("CNOT", [2, 0]), ("RX", [3], P(0, 1, 0) * 2.0 + 0.1), ("Y", [0])],
        [2, 2, 2], {(1, 1, 0): "t"}, {"Z0 Z3": 1.0, "X2": -0.7, "Y1 Z2": 0.35},
    ),
}


def reference_energy(ops, terms, x):
    psi = ref.simulate(n_qubits(ops), reference_gates(ops, x))
    return ref.expectation(psi, terms)


@pytest.mark.parametrize("name", sorted(CASES))
def test_gradients_match_central_differences_and_reference(name, rng):
    ops, dims, labels, terms = CASES[name]
    omc = build(ops, dims, labels)
    ham = Hamiltonian(pauli_with_coef_s=terms)
    for _ in range(2):  # a first request, then a repeat with new values
        x = random_params(rng, dims)
        res = omc.get_gradients_and_expectation(x.reshape(-1), ham, DiffMethod.ADJOINT_DIFF)
        grads = np.array(res.gradients())
        assert res.expectation_val() == pytest.approx(reference_energy(ops, terms, x), abs=1e-10)

        def energy(y):
            return omc(y).expval_hamiltonian(ham)[0]

        fd = ref.central_difference(energy, x).reshape(-1)
        np.testing.assert_allclose(grads, fd, atol=1e-6)
        only = omc.get_gradients(x.reshape(-1), ham, ADJOINT_DIFF)
        np.testing.assert_allclose(only.gradients(), grads, atol=1e-12)
        # Gradients are addressed by the parameter's own multi-indices.
        for flat in range(x.size):
            idx = list(np.unravel_index(flat, x.shape))
            assert res.at(idx) == pytest.approx(grads[flat], abs=1e-14)
            assert res.at(flat) == grads[flat]


@pytest.mark.parametrize("name", sorted(CASES))
def test_expectations_match_reference_for_every_circuit(name, rng):
    ops, dims, labels, terms = CASES[name]
    omc = build(ops, dims, labels)
    rows = random_params(rng, [3] + list(dims))
    result = omc(rows)
    values = result.expval_hamiltonian(Hamiltonian(pauli_with_coef_s=terms))
    expected = [reference_energy(ops, terms, row) for row in rows]
    np.testing.assert_allclose(values, expected, atol=1e-10)
    # The Pauli-operator form of the same terms gives the same values.
    np.testing.assert_allclose(
        result.expval_pauli_operator(PauliOperator(pauli_with_coef_s=terms)), expected,
        atol=1e-10)
    for i, value in enumerate(expected):
        assert result.expval_at([i]) == pytest.approx(value, abs=1e-10)


def test_batched_gradients_equal_per_row_results(rng):
    ops, dims, labels, terms = CASES["two_dims_shared_products"]
    omc = build(ops, dims, labels)
    ham = Hamiltonian(pauli_with_coef_s=terms)
    groups = random_params(rng, [4] + list(dims))
    flat = groups.reshape(-1)
    batch = omc.get_gradients_and_expectation(flat, ham, 4, DiffMethod.ADJOINT_DIFF)
    grads_only = omc.get_gradients(flat, ham, 4, DiffMethod.ADJOINT_DIFF)
    assert len(batch) == 4 and len(grads_only) == 4
    data = batch.data()
    for k, row in enumerate(groups):
        single = omc.get_gradients_and_expectation(row.reshape(-1), ham, DiffMethod.ADJOINT_DIFF)
        assert batch.at(k).expectation_val() == pytest.approx(single.expectation_val(), abs=1e-12)
        np.testing.assert_allclose(batch.at(k).gradients(), single.gradients(), atol=1e-12)
        np.testing.assert_allclose(grads_only.at(k).gradients(), single.gradients(), atol=1e-12)
        np.testing.assert_allclose(grads_only.data()[k], single.gradients(), atol=1e-12)
        assert data[k][0] == pytest.approx(single.expectation_val(), abs=1e-12)
        np.testing.assert_allclose(data[k][1], single.gradients(), atol=1e-12)


def test_batched_circuits_equal_per_row_circuits(rng):
    ops, dims, labels, terms = CASES["controlled_rotations"]
    omc = build(ops, dims, labels)
    ham = Hamiltonian(pauli_with_coef_s=terms)
    rows = random_params(rng, [2, 3] + list(dims))
    batch = omc(rows)
    values = batch.expval_hamiltonian(ham)
    assert len(batch.circuits()) == 6 and len(values) == 6
    for i in range(2):
        for j in range(3):
            alone = omc(rows[i, j]).expval_hamiltonian(ham)
            assert alone[0] == pytest.approx(values[3 * i + j], abs=1e-12)
            assert batch.expval_at([i, j]) == pytest.approx(alone[0], abs=1e-12)
            assert batch.expval_hamiltonian(ham, [i, j]) == pytest.approx(alone[0], abs=1e-12)


def test_pre_split_false_gives_identical_results(rng):
    ops, dims, labels, terms = CASES["single_rotations"]
    ham = Hamiltonian(pauli_with_coef_s=terms)
    x = random_params(rng, dims)
    a = build(ops, dims, labels, pre_split=True).get_gradients_and_expectation(
        x, ham, ADJOINT_DIFF)
    b = build(ops, dims, labels, pre_split=False).get_gradients_and_expectation(
        x, ham, ADJOINT_DIFF)
    assert a.data() == b.data()
    from pytavro3.ormel import Ormel
    for omc in (Ormel(), Ormel(False), Ormel(pre_split=False)):
        omc.set_Param([1])
        assert omc.mutable_parameter_total() == 1


def test_expression_after_request_reads_the_values_it_was_given():
    # Values are copied on bind: after the request, and after the circuit is
    # gone, an expression evaluates against those values, not freed memory.
    from pytavro3.core import RX
    from pytavro3.ormel import Ormel

    omc = Ormel()
    omc.set_Param([2])
    a, b = omc.Param([0]), omc.Param([1])
    expr = a * b + 0.5
    omc << RX(0, expr)
    omc.get_gradients(np.array([3.0, 5.0]), Hamiltonian(pauli_with_coef_s={"Z0": 1.0}),
                      ADJOINT_DIFF)
    del omc
    np.zeros(1 << 16)  # churn the allocator
    expr.calculate_expression_val()
    assert expr.get_expression_val() == 15.5
