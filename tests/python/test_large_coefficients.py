"""Hamiltonians whose coefficients are near the largest double: the
expectation and the adjoint gradient are finite wherever the exact sum over
the terms is, and infinite (never NaN) where it is past the largest double.
Each term's part comes from the dense reference; the parts are added exactly."""
import math
from fractions import Fraction

import numpy as np
import pytest

import reference as ref
from pytavro3.core import CNOT, RY, NoiseModel, QuantumError, X
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel

BIG = 1e308
OPPOSITE = {"Z0": BIG, "Z1": -BIG}
SAME = {"Z0": BIG, "Z1": BIG}
# (label, terms, fixed gate after RY(0, theta), theta)
CASES = [
    ("opposite |00>", OPPOSITE, None, 0.0),
    ("opposite |10>", OPPOSITE, "X", 0.0),  # qubit 1 flipped: past the largest double
    ("opposite |01>", OPPOSITE, None, math.pi),
    ("opposite |11>", OPPOSITE, "X", math.pi),
    ("huge but finite |00>", {"Z0": BIG, "Z1": 5e307}, None, 0.0),
    ("same |00>", SAME, None, 0.0),  # 2e308: infinite, its gradient 0
    # H psi is past the largest double at |00> while the expectation and the
    # gradient are not.
    ("entangled", {"Z0": 1.2e308, "Z1": 1.2e308}, "CNOT", 0.8),
    ("ordinary", {"Z0": 0.5, "Z1": -0.25, "X0 X1": 0.125}, "CNOT", 0.3),
]


def circuit(fixed):
    omc = Ormel()
    omc.set_Param([1])
    omc << RY(0, omc.Param([0]))
    if fixed == "X":
        omc << X(1)
    elif fixed == "CNOT":
        omc << CNOT(0, 1)
    return omc


def reference_gates(fixed, theta):
    gates = [("RY", (0,), theta)]
    if fixed == "X":
        gates.append(("X", (1,)))
    elif fixed == "CNOT":
        gates.append(("CNOT", (0, 1)))
    return gates


def exact_sum(parts):
    """The sum of the finite parts rounded once: infinite past the largest double."""
    total = sum(Fraction(p) for p in parts)
    try:
        return float(total)
    except OverflowError:
        return math.inf if total > 0 else -math.inf


def term_value(text, fixed, theta):
    return ref.expectation(ref.simulate(2, reference_gates(fixed, theta)), {text: 1.0})


def expected(terms, fixed, theta):
    energy = exact_sum(c * term_value(t, fixed, theta) for t, c in terms.items())
    slopes = (ref.central_difference(lambda x: term_value(t, fixed, x[0]), [theta])[0]
              for t in terms)
    gradient = exact_sum(c * s for c, s in zip(terms.values(), slopes))
    return energy, gradient


def check(got, want, tolerance, what):
    if math.isinf(want):
        assert got == want, what
    else:
        assert math.isfinite(got), what
        assert got == pytest.approx(want, abs=tolerance), what


@pytest.mark.parametrize("label, terms, fixed, theta", CASES, ids=[c[0] for c in CASES])
def test_expectation_and_gradient_match_the_exact_sum_of_the_terms(label, terms, fixed, theta):
    energy, gradient = expected(terms, fixed, theta)
    tolerance = sum(1e-9 * abs(c) for c in terms.values())  # summed so as not to overflow
    ham = Hamiltonian(pauli_with_coef_s=terms)
    omc = circuit(fixed)
    check(omc([theta]).expval_hamiltonian(ham)[0], energy, tolerance, "expval_hamiltonian")
    res = omc.get_gradients_and_expectation([theta], ham, ADJOINT_DIFF)
    check(res.expectation_val(), energy, tolerance, "adjoint expectation")
    check(np.asarray(res.gradients()).item(), gradient, tolerance, "adjoint gradient")


@pytest.mark.parametrize("terms", [{"Z0": BIG, "Z1": BIG, "Z2": -BIG},
                                   {"": BIG, "Z1": BIG, "Z2": -BIG}],
                         ids=["Z terms", "with an identity term"])
def test_noisy_expectation_adds_large_parts_without_overflow(terms):
    # On |000> every term's part (sampled, or the identity's coefficient) is
    # its coefficient: 1e308 + 1e308 - 1e308, whose first two parts alone are
    # past the largest double.
    model = NoiseModel()
    model.add_two_qubit_error("CNOT", QuantumError(2, {"XX": 1.0}), 0, 1)  # no CNOT here
    assert model.is_enabled()
    ham = Hamiltonian(pauli_with_coef_s=terms)
    omc = circuit(None)
    assert omc([0.0]).expval_hamiltonian(ham, 100, model) == [BIG]
    assert omc([0.0]).expval_hamiltonian(ham) == [BIG]
