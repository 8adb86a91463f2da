"""Hamiltonians whose coefficients are near the largest double: the
expectation and the adjoint gradient are finite wherever the exact sum over
the terms is, and infinite (never NaN) where it is past the largest double.
Each term's part comes from the dense reference; the parts are added exactly."""
import itertools
import math
import sys
from fractions import Fraction

import numpy as np
import pytest

import reference as ref
from pytavro3.core import CNOT, RX, RY, RZ, NoiseModel, QuantumError, X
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
    # Texts naming Z0, kept in key order ("  Z0", " Z0", "Z0"): the first two
    # alone are past the largest double, the three add up to 1.7e308.
    ("reordered texts", {"  Z0": 1.7e308, " Z0": 1.7e308, "Z0": -1.7e308}, "X", 0.4),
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
    """The sum of the finite parts (floats or fractions) rounded once:
    infinite past the largest double."""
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


# Texts that name one term act as one term whose coefficient is the exact sum
# of theirs rounded once, whatever their order: the operator is refused
# exactly when that rounding is past the largest double. In each set some
# order of running sums rounds differently. (label, parts)
MAX = sys.float_info.max
SUMMED_SETS = [
    ("half-ulp tie brought back", [MAX, 2.0**970, -2.0**970]),
    ("half-ulp tie and a bit more", [MAX, 2.0**970, 2.0**-1074]),  # rounds past: refused
    ("just under the tie", [MAX, 2.0**970, -2.0**-1074]),
    ("twice the largest brought back", [MAX, MAX, -MAX, -2.0**970]),
    ("cancellation leaves a small part", [1e308, -1e308, 1e-300]),
    ("a tie at 1 broken by a low part", [1.0, 2.0**-53, 2.0**-105]),
    ("a tie at 1 kept, to even", [1.0, 2.0**-53, 2.0**-80, -(2.0**-80)]),
    ("subnormal parts", [2.0**-1074, -(2.0**-1060), 3 * 2.0**-1070, 2.0**-1022]),
    ("imaginary tie brought back",
     [complex(1.0, MAX), complex(0.0, 2.0**970), complex(0.5, -(2.0**970))]),
    ("imaginary parts past the largest", [complex(1.0, MAX), complex(0.0, 2.0**970)]),
]
SUMMED_TEXTS = ["Z0", " Z0", "  Z0", "I1 Z0"]  # the operator keeps them in text order


def at_zero():
    omc = Ormel()
    omc.set_Param([1])
    omc << RX(0, omc.Param([0]))  # |0> at 0: <Z0> = 1
    return omc


def summed_outcomes(parts):
    """What each way of using the operator gives at |0>, where it is the
    summed coefficient's real part: 'refused' when it is refused."""
    terms = dict(zip(SUMMED_TEXTS, parts))
    try:
        ham = Hamiltonian(pauli_with_coef_s=terms)
    except ValueError as e:
        assert "is not finite" in str(e)
        return "refused"
    model = NoiseModel()
    model.add_two_qubit_error("CNOT", QuantumError(2, {"XX": 1.0}), 0, 1)  # no CNOT here
    omc = at_zero()
    return (omc([0.0]).expval_hamiltonian(ham)[0],
            omc([0.0]).expval_hamiltonian(ham, 100, model)[0],
            omc.get_gradients_and_expectation([0.0], ham, ADJOINT_DIFF).expectation_val())


@pytest.mark.parametrize("label, parts", SUMMED_SETS, ids=[c[0] for c in SUMMED_SETS])
def test_texts_naming_one_term_sum_exactly_whatever_their_order(label, parts):
    parts = [complex(p) for p in parts]
    real = exact_sum(p.real for p in parts)
    imag = exact_sum(p.imag for p in parts)
    want = "refused" if math.isinf(real) or math.isinf(imag) else (real,) * 3
    for order in itertools.permutations(parts):
        assert summed_outcomes(order) == want, order


def test_random_sums_of_texts_naming_one_term_are_rounded_once(rng):
    # Parts of both signs a few dozen binades apart, over the whole range of
    # doubles, subnormal included: the sum's carries, borrows and rounding
    # against exact fractions.
    for _ in range(300):
        top = int(rng.integers(-1074, 1024))
        parts = [float(s * math.ldexp(m, top - int(d)))
                 for s, m, d in zip(rng.choice([-1.0, 1.0], 4), rng.uniform(1.0, 2.0, 4),
                                    rng.integers(0, 110, 4))]
        want = exact_sum(parts)
        terms = dict(zip(SUMMED_TEXTS, parts))
        if math.isinf(want):
            with pytest.raises(ValueError, match="is not finite"):
                Hamiltonian(pauli_with_coef_s=terms)
            continue
        got = at_zero()([0.0]).expval_hamiltonian(Hamiltonian(pauli_with_coef_s=terms))[0]
        assert got == want, parts


# The chain rule: one parameter p feeding several RX angles on qubit 0, each
# factor * p, then RZ(1, 0) so that the state has qubit 1. (label, factors,
# terms, p). The gates' own derivatives are past the largest double or near
# it, and the chain rule's sum over the gates is not, or is.
CHAIN_CASES = [
    ("factors 2 and -2 cancel", [2.0, -2.0], {"Y0": BIG}, 0.0),
    ("factors 3 and -3 cancel", [3.0, -3.0], {"Y0": BIG}, 0.0),
    # 64 times a gate's derivative overflows even scaled down by the weights.
    ("factors 64 and -64 cancel", [64.0, -64.0], {"Y0": 1.7e308}, 0.0),
    ("a half of twice the largest", [0.5], {"Y0": BIG, "Y0 Z1": BIG}, 0.0),
    ("a quarter of 3.4e308", [0.25], {"Y0": 1.7e308, "Y0 Z1": 1.7e308}, 0.0),
    ("factors 2 and -1 away from 0", [2.0, -1.0], {"Y0": BIG, "Z0": -BIG}, 0.3),
    ("past the largest, negative", [2.0], {"Y0": BIG}, 0.0),
    # The gates' own terms pass the largest double with both signs.
    ("past the largest, positive", [-2.0, 2.0, -2.0], {"Y0": BIG}, 0.0),
]


def chain_gates(factors, p, shifted=None, by=0.0):
    gates = [("RX", (0,), f * p + (by if g == shifted else 0.0)) for g, f in enumerate(factors)]
    return gates + [("RZ", (1,), 0.0)]


def chain_gradient(factors, terms, p):
    """The exact sum over terms and gates of coef * factor * d<P>/d(angle),
    each angle's derivative from the dense reference by the shift rule."""
    def value(text, gates):
        return ref.expectation(ref.simulate(2, gates), {text: 1.0})

    parts = []
    for text, coef in terms.items():
        for g, factor in enumerate(factors):
            slope = (value(text, chain_gates(factors, p, g, math.pi / 2))
                     - value(text, chain_gates(factors, p, g, -math.pi / 2))) / 2
            parts.append(Fraction(coef) * Fraction(factor) * Fraction(slope))
    return exact_sum(parts)


@pytest.mark.parametrize("label, factors, terms, p", CHAIN_CASES, ids=[c[0] for c in CHAIN_CASES])
def test_gradient_cancels_across_gates_before_the_scale_is_applied(label, factors, terms, p):
    want = chain_gradient(factors, terms, p)
    # Relative to the size of the gates' terms, summed so as not to overflow.
    tolerance = sum(1e-12 * abs(c) * abs(f) for c in terms.values() for f in factors)
    omc = Ormel()
    omc.set_Param([1])
    for f in factors:
        omc << RX(0, omc.Param([0]) * f)
    omc << RZ(1, 0.0)
    ham = Hamiltonian(pauli_with_coef_s=terms)
    single = np.asarray(omc.get_gradients([p], ham, ADJOINT_DIFF).gradients()).item()
    check(single, want, tolerance, "get_gradients")
    paired = omc.get_gradients_and_expectation([p], ham, ADJOINT_DIFF)
    check(np.asarray(paired.gradients()).item(), want, tolerance, "with the expectation")
    # Batched: the same point twice, then an ordinary point.
    batch = omc.get_gradients([p, p, 1.0], ham, 3, ADJOINT_DIFF).data()
    check(batch[0][0], want, tolerance, "batch, first")
    check(batch[1][0], want, tolerance, "batch, second")
    check(batch[2][0], chain_gradient(factors, terms, 1.0), tolerance, "batch, ordinary point")


QUBIT_64_TEXTS = ["Z0 I64", "Z64", "Z0 I1000000", "X0 Y70"]


@pytest.mark.parametrize("text", QUBIT_64_TEXTS)
def test_qubit_64_and_above_is_refused_alike_on_every_path(text):
    model = NoiseModel()
    model.add_two_qubit_error("CNOT", QuantumError(2, {"XX": 1.0}), 0, 1)
    ham = Hamiltonian(pauli_with_coef_s={text: 1.0})
    omc = circuit(None)
    paths = {
        "exact": lambda: omc([0.0]).expval_hamiltonian(ham),
        "sampled": lambda: omc([0.0]).expval_hamiltonian(ham, 100, model),
        "gradient": lambda: omc.get_gradients([0.0], ham, ADJOINT_DIFF),
        "batched": lambda: omc.get_gradients_and_expectation([0.0, 0.1], ham, 2, ADJOINT_DIFF),
    }
    qubit = max(int(q) for q in text.replace("I", " ").replace("X", " ").replace("Y", " ")
                .replace("Z", " ").split())
    for name, run in paths.items():
        with pytest.raises(ValueError, match=f"qubit index {qubit} is not below 64"):
            run()


def test_an_overflowing_slot_is_formed_again_and_the_others_keep_their_bits():
    # p0 feeds RX(0, 64 p0) and RX(0, -63 p0): 64 times each gate's
    # derivative of 1.7e308 <Y0>, even scaled down by the weights, is past the
    # largest double, so p0's slot overflows on the first run of the chain
    # rule and is formed again; its gradient, d/dp0 of -1.7e308 sin(p0), is
    # not 0. p1 feeds RX(1, p1) alone, with a tiny coefficient on Y1: its slot
    # stays finite, far below what the second run (its sums divided by about
    # 2^1021) can hold. At p1 = 0 qubit 1 is |0>, so neither gradient takes
    # any part of the other's term. 64 * 3/8 and 63 * 3/8 are exact.
    big, tiny, p0 = 1.7e308, 1e-300, 0.375
    omc = Ormel()
    omc.set_Param([2])
    omc << RX(0, omc.Param([0]) * 64.0) << RX(0, omc.Param([0]) * -63.0) << RX(1, omc.Param([1]))
    ham = Hamiltonian(pauli_with_coef_s={"Y0": big, "Y1": tiny})
    for what, res in [("get_gradients", omc.get_gradients([p0, 0.0], ham, ADJOINT_DIFF)),
                      ("with the expectation",
                       omc.get_gradients_and_expectation([p0, 0.0], ham, ADJOINT_DIFF))]:
        got = np.asarray(res.gradients()).ravel()
        # <Y0> = -sin(p0), <Y1> = -sin(p1): d/dp = -cos at p1 = 0.
        assert got[0] == pytest.approx(-big * math.cos(p0), rel=1e-12, abs=0), what
        assert got[1] == pytest.approx(-tiny, rel=1e-12, abs=0), what
