"""Memory checks count the whole-circuit copies an expectation holds at once
and the operator copies a gradient makes, not only the state vectors: a
request whose copies do not fit is refused up front with the check's message
(not MemoryError from an allocation halfway, nor a run that the room happens
to hold), and the figure it names lies near the measured peak. A
gradient whose state cannot fit is refused with both figures; only a state
that cannot be indexed (64 qubits and more) is refused as too many qubits.
Each case runs in a child process under an address-space limit."""
import re

import pytest

from test_memory_held import last_json, memory_claim, no_asan, run_child

# A circuit of 300,000 fixed gates on 2 qubits (one copy of it holds about
# 100 MiB) and an operator of 100,000 terms of 13 letters (about 90 MiB).
LONG = """
    from pytavro3.core import QCircuit, RY

    def long_circuit(gates):
        block = QCircuit()
        for i in range(1000):
            block << (RY(i % 2, 0.01 * i) if i % 2 else CNOT(0, 1))
        big = QCircuit()
        for _ in range(gates // 1000):
            big << block
        omc = Ormel()
        omc.set_Param([1])
        omc << RX(0, omc.Param([0])) << big
        return omc

    def large_operator(count, width):
        terms, i = {}, 0
        while len(terms) < count:
            letters, k = [], i
            for q in range(width):
                letters.append("XYZ"[k % 3] + str(q))
                k //= 3
            terms[" ".join(letters)] = 1.0 + 1e-6 * i
            i += 1
        return Hamiltonian(pauli_with_coef_s=terms)
"""

# (label, setup, call, bounds): the estimate lies within the bounds times the
# measured peak. The operator's copies and the pass's scratch are counted
# closely, so a missed copy shows; a noisy run holds its expanded program
# only while it builds the first shot's noisy program.
LOOSE, NOISY, OPERATOR = (1 / 1.5, 1.5), (0.9, 1.5), (1.0, 1.1)
REQUESTS = [
    ("expectation of a long circuit", "res = long_circuit(300000)([0.3])", "res.expval_hamiltonian(ham)",
     LOOSE),
    ("expectation with noise of a long circuit", """
        res = long_circuit(300000)([0.3])
        model = NoiseModel()
        model.add_single_qubit_error("H", QuantumError(1, {"X": 0.5, "I": 0.5}))
     """, "res.expval_hamiltonian(ham, 2, model)", NOISY),
    ("gradient of a large operator", "omc = circuit(13)\nbig_ham = large_operator(100000, 13)",
     "omc.get_gradients([0.3], big_ham, ADJOINT_DIFF)", OPERATOR),
    ("batched gradient of a large operator",
     "omc = circuit(13)\nbig_ham = large_operator(100000, 13)\nvalues = np.full(2, 0.3)",
     "omc.get_gradients_and_expectation(values, big_ham, 2, ADJOINT_DIFF)", OPERATOR),
]


@no_asan
@pytest.mark.parametrize("label,setup,call,bounds", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_the_memory_check_counts_the_copies_a_request_holds(label, setup, call, bounds):
    # As in test_memory_held: the peak of a free run, then a run under a
    # limit that leaves room for 75% of it, then a free run again. Checks
    # that count a state vector alone let all three run under the limit, or
    # fail on an allocation halfway.
    # The operator cases are held to a close bound: their peak is measured on
    # a second run, so that it leaves out the threads the first run starts,
    # which the process starts once, not per request; and with two OpenMP
    # threads, so that a team the load made smaller on the first run adds
    # little when the second starts the rest.
    close = bounds == OPERATOR
    warm = "request()" if close else "pass"
    child = run_child(LONG, setup, f"""
        request = lambda: {call}
        {warm}
        peak = peak_growth(request)
        libc.malloc_trim(0)
        limit_room(int(0.75 * peak))
        limited = outcome(request)
        lift_limit()
        print(json.dumps([peak, limited, outcome(request)]))
    """, env={"OMP_NUM_THREADS": "2"} if close else None)
    peak, (kind, text), again = last_json(child)
    found = re.fullmatch(r"(?:expectation|Ormel\.[a-z_]+) : needs ([\d.]+ [MG]iB) \((.+)\), but "
                         r"the process can get only .+\.", text)
    assert kind == "RuntimeError" and found, (label, kind, text)
    assert "cop" in found.group(2), (label, text)  # the copies are named
    estimate, measured = memory_claim(found.group(1), found.group(2)), peak / 2**20
    least, most = bounds
    assert least * measured <= estimate <= most * measured, (label, estimate, measured)
    assert again == ["ok", ""]


@no_asan
def test_a_gradient_state_past_the_memory_is_refused_with_both_figures():
    # Under a limit of 1 GiB more than the child holds, so that no machine
    # runs these; 64 qubits cannot be indexed at all. On one thread, which
    # starts no thread: the figures are the states' and the result's alone.
    child = run_child("""
        limit_room(2**30)
        print(json.dumps([outcome(lambda: circuit(width).get_gradients([0.3], ham, ADJOINT_DIFF))
                          for width in (31, 40, 64)]))
    """, env={"OMP_NUM_THREADS": "1"})
    got = last_json(child)
    figures = (r"Ormel\.get_gradients : needs {} \(2 state vectors of {} qubits and 1 result of 1 "
               r"value\), but the process can get only [\d.]+ [MG]iB \(available memory [\d.]+ [MG]iB, "
               r"address-space room [\d.]+ [MG]iB\)\.")
    expected = [figures.format(r"64\.01 GiB", 31), figures.format(r"32768\.01 GiB", 40),
                r".*too many qubits to simulate: 64\."]
    for (kind, text), pattern in zip(got, expected):
        assert kind == "RuntimeError" and re.fullmatch(pattern, text), got
