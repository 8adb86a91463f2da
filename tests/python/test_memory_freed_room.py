"""Under an address-space limit, memory a call freed earlier is room for the
next: calls that walk every circuit of a result, and gradients over several
parameter groups, run at a room of the figure their refusal names and are
refused up front at 90% of it. A call admitted at the edge of the room holds
what the allocator adds to its blocks. Each case runs in a child process."""
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_memory_held import last_json, no_asan, run_child
from test_memory_team_room import refused_or_ran

# Reads a call's figure from its refusal at a room of 1 MiB, then makes it at
# each factor of that figure, the heap trimmed and the limit set anew each time.
AT_FACTORS = """
def at_factors(call, factors):
    libc.malloc_trim(0)
    limit_room(2**20)
    kind, text = outcome(call)
    lift_limit()
    assert kind == "RuntimeError", (kind, text)
    figure = float(text.split(" : needs ")[1].split(" MiB")[0]) * 2**20
    got = []
    for factor in factors:
        libc.malloc_trim(0)
        limit_room(factor * figure)
        got.append(outcome(call))
        lift_limit()
    return figure, got
"""

# A layer of RX on every qubit, then a CNOT ladder.
LAYER = """
def layer(width):
    omc = Ormel()
    omc.set_Param([width])
    for q in range(width):
        omc << RX(q, omc.Param([q]))
    for q in range(width - 1):
        omc << CNOT(q, q + 1)
    return omc
"""

NOISE = """
model = NoiseModel()
model.add_single_qubit_error("H", QuantumError(1, {"X": 0.5, "I": 0.5}))
"""

# Rooms as factors of the figure, from the figure down.
SWEEP = [1.0, 0.995, 0.99, 0.985, 0.98, 0.97, 0.9]

# (label, setup, call, factors): 20-qubit states (16 MiB), below glibc's largest
# threshold for mapping a block on its own, so that once the first state is
# freed the allocator keeps later ones in its heap.
KEPT = [
    ("expectation over a result", "res = circuit(20)(np.full((3, 1), 0.3))",
     "res.expval_hamiltonian(ham)", SWEEP),
    ("pauli operator over a result", "res = circuit(20)(np.full((3, 1), 0.3))",
     "res.expval_pauli_operator(ham.pauli_operator())", SWEEP),
    ("noisy expectation over a result", "res = circuit(20)(np.full((3, 1), 0.3))" + NOISE,
     "res.expval_hamiltonian(ham, 2, model)", [1.0, 0.9]),
    ("GPU backend over a result", "res = circuit(20)(np.full((3, 1), 0.3))",
     "res.expval_hamiltonian(ham, backend='GPU')", SWEEP),
    ("batched gradients", LAYER + "omc = layer(20)\nvalues = np.full(80, 0.3)",
     "omc.get_gradients(values, ham, 4, ADJOINT_DIFF)", SWEEP),
    ("batched gradients with expectation", LAYER + "omc = layer(20)\nvalues = np.full(80, 0.3)",
     "omc.get_gradients_and_expectation(values, ham, 4, ADJOINT_DIFF)", SWEEP),
]


@no_asan
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("label,setup,call,factors", KEPT, ids=[c[0] for c in KEPT])
def test_a_call_over_many_states_runs_at_its_figure(label, setup, call, factors, threads):
    # Each circuit's state after the first came from the allocator's heap and
    # stayed mapped once freed: the next circuit's check counted it as used,
    # and the walks of a result were refused up to 1.75x of their figure; a
    # gradient's later group found the heap too fragmented for its operator
    # state and failed halfway with MemoryError, at rooms from 0.985x to 1.0x.
    # Now: runs at 1.0x, refused up front at 0.9x, never MemoryError between.
    # A child per room, as the first call at a room is the one that failed.
    def one(factor):
        child = run_child(AT_FACTORS, setup, f"""
            print(json.dumps(at_factors(lambda: {call}, [{factor}])[1][0]))
        """, timeout=300, env={"OMP_NUM_THREADS": str(threads)})
        return last_json(child)

    with ThreadPoolExecutor(3) as pool:
        got = list(pool.map(one, factors))
    assert got[0] == ["ok", ""], (label, got)
    assert all(refused_or_ran(kind, text) for kind, text in got), (label, got)
    assert got[-1][0] == "RuntimeError", (label, got)


@no_asan
@pytest.mark.parametrize("call", [
    "omc.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)",
    "res.expval_hamiltonian(ham)",
])
def test_a_call_admitted_at_the_edge_of_the_room_runs(call):
    # The check admits a call from its figure less the entry's share; what
    # the allocator adds to the call's blocks (a page each, the heap's growth
    # in steps) must lie within what the check counts, or a call admitted
    # there fails halfway. Rooms from 1 MiB below the figure up to it, in
    # steps of 64 KiB: each call runs or is refused up front.
    child = run_child(AT_FACTORS, """
        omc = circuit(18)
        res = omc(np.full((2, 1), 0.3))
    """, f"""
        figure = at_factors(lambda: {call}, [])[0]
        factors = [(figure - k * 65536) / figure for k in range(16, -1, -1)]
        print(json.dumps(at_factors(lambda: {call}, factors)[1]))
    """, timeout=300, env={"OMP_NUM_THREADS": "1"})
    got = last_json(child)
    assert all(refused_or_ran(kind, text) for kind, text in got), got
    assert got[-1] == ["ok", ""], got
