"""Bad input at the boundary of pytavro3.ormel, refused with a clear error
before anything runs: parameter values that are not finite numbers, and
angles or coefficients that are not finite outside the parameter array, parameter
arrays of the wrong shape, group counts whose product with the parameter size
overflows, requests that need more memory than the process can get; and long
Hamiltonian passes that stop on Ctrl-C."""
import json
import math
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import interrupting

from pytavro3.core import CNOT, CRX, H, RX, RY, RZ
from pytavro3.hamiltonian import Hamiltonian, PauliOperator
from pytavro3.ormel import ADJOINT_DIFF, Ormel

ROOT = os.path.dirname(os.path.abspath(__file__))
HAM = Hamiltonian(pauli_with_coef_s={"Z0 Z1": 1.0, "X0": 0.5})
G = "Ormel.get_gradients"
GE = "Ormel.get_gradients_and_expectation"
TOTAL_TEXT = " : total of params should be same with total of parameter which self used."


def chain(width=2, dims=(2,)):
    """Rotations over a parameter of shape `dims` on `width` qubits, entangled."""
    omc = Ormel()
    omc.set_Param(list(dims))
    for k in range(int(np.prod(dims))):
        idx = list(np.unravel_index(k, dims))
        omc << (RX, RY, RZ)[k % 3](k % width, omc.Param(idx))
    for q in range(width - 1):
        omc << CNOT(q, q + 1)
    return omc


def wide():
    # 11 qubits: a program of this width is transpiled before it is simulated.
    omc = chain(11, (2,))
    omc << H(10)
    return omc


def nonfinite_values():
    for bad in (None, np.nan, np.inf, -np.inf):
        for position in (0, 1):
            values = [0.1, 0.2]
            values[position] = bad
            yield f"{bad}@{position}", values


NON_FINITE = [
    # (label, circuit, call, expected method name in the message)
    *[(f"call {label}", chain, lambda o, v=v: o(v), "Ormel.__call__")
      for label, v in nonfinite_values()],
    *[(f"gradients {label}", chain, lambda o, v=v: o.get_gradients(v, HAM, ADJOINT_DIFF), G)
      for label, v in nonfinite_values()],
    ("gradients and expectation", chain,
     lambda o: o.get_gradients_and_expectation([0.1, None], HAM, ADJOINT_DIFF), GE),
    ("batched gradients, last group", chain,
     lambda o: o.get_gradients([0.1, 0.2, 0.3, np.nan], HAM, 2, ADJOINT_DIFF), G),
    ("batched gradients and expectation", chain,
     lambda o: o.get_gradients_and_expectation([np.inf, 0.2, 0.3, 0.4], HAM, 2,
                                               ADJOINT_DIFF), GE),
    ("batch row of call", chain, lambda o: o([[0.1, 0.2], [0.3, None]]), "Ormel.__call__"),
    ("2-d array of a gradient", lambda: chain(2, (2, 2)),
     lambda o: o.get_gradients([[0.1, 0.2], [np.nan, 0.4]], HAM, ADJOINT_DIFF), G),
    ("11-qubit call", wide, lambda o: o([0.1, None]), "Ormel.__call__"),
    ("11-qubit gradient", wide, lambda o: o.get_gradients([np.nan, 0.1], HAM, ADJOINT_DIFF), G),
]


@pytest.mark.parametrize("label,make,call,method", NON_FINITE, ids=[r[0] for r in NON_FINITE])
def test_parameter_values_that_are_not_finite_are_refused(label, make, call, method):
    omc = make()
    good = [0.3] * omc.mutable_parameter_total()
    expected = omc.get_gradients_and_expectation(good, HAM, ADJOINT_DIFF).data()
    with pytest.raises(ValueError, match=rf"^{method} : params must be finite numbers, but "
                                         r"element \d+ \(row-major\) is (nan|inf|-inf)"):
        call(omc)
    # Nothing was bound or changed by the refused request.
    assert omc.get_gradients_and_expectation(good, HAM, ADJOINT_DIFF).data() == expected


def test_a_none_is_named_in_the_message():
    with pytest.raises(ValueError) as caught:
        chain().get_gradients([0.1, None], HAM, ADJOINT_DIFF)
    assert str(caught.value) == (f"{G} : params must be finite numbers, but element 1 "
                                 "(row-major) is nan (a None in the array becomes nan).")


NOT_FINITE_GIVEN = [
    # (label, what makes it, the whole message up to its end)
    ("RX nan", lambda: RX(0, math.nan), "RX on qubit 0: angle 0 is nan"),
    ("RY inf", lambda: RY(3, math.inf), "RY on qubit 3: angle 0 is inf"),
    ("RZ -inf", lambda: RZ(1, -math.inf), "RZ on qubit 1: angle 0 is -inf"),
    ("Hamiltonian nan", lambda: Hamiltonian(pauli_with_coef_s={"Z0": 1.0, "X0 Z1": math.nan}),
     'the coefficient of the term "X0 Z1" is not finite (real part nan)'),
    ("Hamiltonian identity inf", lambda: Hamiltonian(pauli_with_coef_s={"": math.inf}),
     'the coefficient of the term "" is not finite (real part inf)'),
    ("PauliOperator -inf", lambda: PauliOperator({"Y2": -math.inf}),
     'the coefficient of the term "Y2" is not finite (real part -inf)'),
    ("PauliOperator imaginary inf", lambda: PauliOperator({"Z0 Z3": complex(1, math.inf)}),
     'the coefficient of the term "Z0 Z3" is not finite (imaginary part inf)'),
    ("PauliOperator imaginary nan", lambda: PauliOperator({"X1": complex(0.5, math.nan)}),
     'the coefficient of the term "X1" is not finite (imaginary part nan)'),
]


@pytest.mark.parametrize("label,make,text", NOT_FINITE_GIVEN,
                         ids=[c[0] for c in NOT_FINITE_GIVEN])
def test_fixed_angles_and_coefficients_that_are_not_finite_are_refused(label, make, text):
    with pytest.raises(ValueError) as caught:
        make()
    assert text in str(caught.value)


def test_complex_coefficients_are_kept_and_only_their_real_part_enters():
    omc = Ormel()
    omc.set_Param([1])
    omc << RX(0, omc.Param([0]))
    theta = 0.4
    ham = Hamiltonian(pauli_with_coef_s={"Z0": 0.5 + 2j, "X0": 1j})
    assert sorted(ham.terms()) == sorted([("Z0", 0.5 + 2j), ("X0", 1j)])
    res = omc.get_gradients_and_expectation([theta], ham, ADJOINT_DIFF)
    assert res.expectation_val() == pytest.approx(0.5 * math.cos(theta), abs=1e-12)
    assert res.gradients() == pytest.approx([-0.5 * math.sin(theta)], abs=1e-12)
    assert omc([theta]).expval_hamiltonian(ham) == [pytest.approx(0.5 * math.cos(theta))]


def overflowing(make_gate, width=1):
    """A circuit whose one angle is computed by `make_gate` from p: finite
    values of p that make it inf or nan are refused when the circuit is built."""
    omc = Ormel()
    omc.set_Param([1])
    omc << make_gate(omc.Param([0], "p")) << H(width - 1)
    return omc


OVERFLOWING = [
    # (label, circuit, the gate and angle named in the message)
    ("RX p*1e308", lambda: overflowing(lambda p: RX(0, p * 1e308)),
     r"RX on qubit 0: angle 0 = \S+ evaluates to inf"),
    ("RZ -1e308*p", lambda: overflowing(lambda p: RZ(0, -1e308 * p)),
     r"RZ on qubit 0: angle 0 = \S+ evaluates to -inf"),
    ("CRX inf-inf", lambda: overflowing(lambda p: CRX(1, 0, p * 1e308 + p * -1e308), 2),
     r"RX on qubits 1, 0: angle 0 = \S+ evaluates to nan"),
    ("RY on 11 qubits", lambda: overflowing(lambda p: RY(0, p * 1e308), 11),
     r"RY on qubit 0: angle 0 = \S+ evaluates to inf"),
]
ON_QUBIT_0 = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, "X0": 0.5})
REQUESTS = [
    ("call", lambda o, v: o([v]).expval_hamiltonian(ON_QUBIT_0)),
    ("gradients", lambda o, v: o.get_gradients([v], ON_QUBIT_0, ADJOINT_DIFF)),
    ("gradients and expectation", lambda o, v: o.get_gradients_and_expectation(
        [v], ON_QUBIT_0, ADJOINT_DIFF).expectation_val()),
    ("batched, second group",
     lambda o, v: o.get_gradients([0.5, v], ON_QUBIT_0, 2, ADJOINT_DIFF)),
]


@pytest.mark.parametrize("request_label,request_", REQUESTS, ids=[r[0] for r in REQUESTS])
@pytest.mark.parametrize("label,make,pattern", OVERFLOWING, ids=[c[0] for c in OVERFLOWING])
def test_angles_that_expressions_compute_out_of_range_are_refused(label, make, pattern,
                                                                   request_label, request_):
    omc = make()
    good = request_(omc, 0.5)
    with pytest.raises(ValueError, match="^" + pattern + r"; gate angles must be finite "
                                                         r"numbers\.$"):
        request_(omc, 10.0)
    # The circuit still gives what it gave before.
    again = request_(omc, 0.5)
    assert str(again) == str(good)


@pytest.mark.parametrize("method", [G, GE])
def test_group_counts_whose_product_wraps_are_refused(method):
    # 2 values x (2**63 + 1) groups is 2 modulo 2**64: only an exact product
    # tells that 2 values are far too few.
    fn = getattr(chain(), method.split(".")[1])
    for values, groups in (([0.1, 0.2], 2**63 + 1), ([0.1, 0.2] * 2, 2**63 + 2),
                           ([0.1, 0.2], 2**64 - 1)):
        with pytest.raises(RuntimeError) as caught:
            fn(np.array(values), HAM, groups, ADJOINT_DIFF)
        assert str(caught.value) == method + TOTAL_TEXT


def run_child(body, timeout=300, env=None):
    code = "import sys\nsys.path.insert(0, %r)\n" % ROOT + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves terabytes of address space for its "
                           "shadow memory: no address-space limit can be set under it")
def test_requests_beyond_the_address_space_limit_are_refused_naming_both_figures():
    # The limit leaves room for one 22-qubit state (64 MiB) but not for the
    # two a gradient holds, nor for one 24-qubit state, nor for a copy of 2**24
    # parameter values; the 22-qubit expectation (one state) and a small
    # gradient still run under it; a gradient or expectation of a gate that
    # names a qubit twice is refused for its gate, not for its memory. The soft limit is lowered under the hard
    # one, which a shell's `ulimit -v` may have set already. On one thread,
    # which starts no thread: the figures are the requests' alone (the
    # threads' address space is tested in test_memory_threads.py).
    child = run_child("""
        import json, os, resource
        import numpy as np
        from pytavro3.core import CNOT, H, RX
        from pytavro3.hamiltonian import Hamiltonian
        from pytavro3.ormel import ADJOINT_DIFF, Ormel
        ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})

        def circuit(width):
            omc = Ormel()
            omc.set_Param([1])
            omc << RX(0, omc.Param([0])) << H(width - 1)
            return omc

        small, big, bigger = circuit(16), circuit(22), circuit(24)
        # A gate that names qubit 1 twice: refused as such, not as a
        # request that does not fit.
        bad, bad_bigger = circuit(22), circuit(24)
        bad << CNOT(1, 1)
        bad_bigger << CNOT(1, 1)
        small.get_gradients([0.3], ham, ADJOINT_DIFF)
        groups = np.full(2**24, 0.3)  # 128 MiB, more than a copy may take under the limit
        in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
        hard = resource.getrlimit(resource.RLIMIT_AS)[1]
        resource.setrlimit(resource.RLIMIT_AS, (in_use + 105 * 2**20, hard))

        def outcome(call):
            try:
                return json.dumps(["ok", call()])
            except Exception as e:
                return json.dumps([type(e).__name__, str(e)])

        print(outcome(lambda: big.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)))
        print(outcome(lambda: big.get_gradients([0.3] * 3, ham, 3, ADJOINT_DIFF)))
        print(outcome(lambda: big.set_Param([2**24])))
        print(outcome(lambda: bigger([0.3]).expval_hamiltonian(ham)))
        print(outcome(lambda: small.get_gradients(groups, ham, 2**24, ADJOINT_DIFF)))
        print(outcome(lambda: bad.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)))
        print(outcome(lambda: bad.get_gradients([0.3] * 3, ham, 3, ADJOINT_DIFF)))
        print(outcome(lambda: bad_bigger([0.3]).expval_hamiltonian(ham)))
        print(outcome(lambda: bad_bigger([0.3]).expval_hamiltonian(ham, [0])))
        print(outcome(lambda: big.get_Param_dims()))
        print(outcome(lambda: round(big([0.3]).expval_hamiltonian(ham)[0], 12)))
        print(outcome(lambda: round(small.get_gradients([0.3], ham, ADJOINT_DIFF).gradients()[0],
                                    12)))
    """, env={"OMP_NUM_THREADS": "1"})
    try:
        got = [json.loads(line) for line in child.stdout.splitlines()]
    except ValueError:
        got = []
    assert len(got) == 12, (child.returncode, child.stdout, child.stderr[-2000:])
    room = (r"but the process can get only [\d.]+ MiB \(available memory [\d.]+ [MG]iB, "
            r"address-space room [\d.]+ MiB\)\.")
    states = r"needs 129\.\d MiB \(2 state vectors of 22 qubits and {}\), "
    expected = [
        (GE + " : " + states.format("1 result of 1 value") + room),
        (G + " : " + states.format("3 results of 1 value") + room),
        (r"Ormel\.set_Param : needs 256\.0 MiB \(values and gradients of 16777216 elements\), "
         + room),
        r"expectation : needs 257\.\d MiB \(1 state vector of 24 qubits\), " + room,
        G + r" : needs 128\.0 MiB \(a copy of 16777216 parameter values\), " + room,
    ]
    for (kind, text), pattern in zip(got, expected):
        assert kind == "RuntimeError" and re.fullmatch(pattern, text), got
    assert got[5:9] == [["RuntimeError", "Repeated qubit positions found."]] * 4
    assert got[9:] == [["ok", [1]], ["ok", round(np.cos(0.3), 12)],
                       ["ok", round(-np.sin(0.3), 12)]]


# A 10,000-term Hamiltonian on 20 qubits, `ham`: one pass over the state for
# each term, more than 20 CPU seconds in all. `part` holds a twentieth of its
# terms: the same pass twenty times shorter, set up the same way.
HEAVY_HAMILTONIAN_SETUP = """
    import numpy as np
    from pytavro3.core import H, RX
    from pytavro3.hamiltonian import Hamiltonian
    from pytavro3.ormel import ADJOINT_DIFF, Ormel
    rng = np.random.default_rng(5)
    terms = {}
    while len(terms) < 10000:
        qubits = sorted(rng.choice(20, size=4, replace=False))
        terms[" ".join("XYZ"[rng.integers(3)] + str(q) for q in qubits)] = 0.01
    ham = Hamiltonian(pauli_with_coef_s=terms)
    part = Hamiltonian(pauli_with_coef_s=dict(list(terms.items())[:500]))
    omc = Ormel()
    omc.set_Param([1])
    omc << RX(0, omc.Param([0])) << H(19)
    result = omc([0.3])
"""

# The object is usable after the stop.
STILL_USABLE = """
    small = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})
    print(round(omc.get_gradients_and_expectation([0.3], small, ADJOINT_DIFF)
                .expectation_val(), 12) == round(np.cos(0.3), 12), flush=True)
"""


@pytest.mark.parametrize("call", [
    "omc.get_gradients([0.3], %s, ADJOINT_DIFF)",
    "result.expval_hamiltonian(%s)",
])
def test_ctrl_c_stops_a_long_hamiltonian_pass(call):
    # The signal comes once the call on `ham` has used the CPU time of the
    # same call on `part` (interrupting.interrupt_after_reference), inside
    # the pass, with nineteen parts of it still to go: a stop at the pass's
    # next check takes less than half a part, on any machine and build.
    lines, err = interrupting.run_child(
        interrupting.PRELUDE + textwrap.dedent(HEAVY_HAMILTONIAN_SETUP) +
        "interrupt_after_reference(lambda: %s, lambda: %s, 1)\n" % (call % "ham", call % "part") +
        textwrap.dedent(STILL_USABLE))
    interrupting.assert_stopped_at_its_check(lines, err)
    assert lines[2:] == ["True"], (lines, err)
