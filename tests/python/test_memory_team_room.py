"""Under an address-space limit the team of a call fits the room: a call
starts only the threads whose stacks and allocator arenas fit beside what it
allocates, down to the calling thread alone, and is refused only when it does
not fit on the threads that already run. Calls made at once weigh the room
together. No call ends in MemoryError halfway, and no entry point ends the
process. Each case runs in a child process that sets its limit just before
the call (its first, unless said otherwise)."""
import json
import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from test_memory_held import last_json, mib, no_asan, run_child

EIGHT = {"OMP_NUM_THREADS": "8"}

# A layered ansatz: RX on every qubit, then a CNOT ladder, `layers` times;
# `outcomes(calls)` prints what each call of a list gave.
LAYERED = """
def layered(width, layers):
    omc = Ormel()
    omc.set_Param([layers * width])
    for layer in range(layers):
        for q in range(width):
            omc << RX(q, omc.Param([layer * width + q]))
        for q in range(width - 1):
            omc << CNOT(q, q + 1)
    return omc

def outcomes(calls):
    print(json.dumps([outcome(call) for call in calls]))
"""

REFUSED = re.compile(r"(?:expectation|Ormel\.[a-z_]+) : needs ([\d.]+ [MG]iB) \(.+\), but the "
                     r"process can get only .+")


def refused_or_ran(kind, text):
    return kind == "ok" or (kind == "RuntimeError" and REFUSED.fullmatch(text) is not None)


# (label, setup, call) on 16 qubits and 4 layers: two 1 MiB states, where
# eight thread starts take 576 MiB of address space.
SIXTEEN = [
    ("gradient", "omc = layered(16, 4)\nvalues = np.full(64, 0.3)",
     "omc.get_gradients_and_expectation(values, ham, ADJOINT_DIFF)"),
    ("expectation", "res = layered(16, 4)(np.full(64, 0.3))", "res.expval_hamiltonian(ham)"),
]


@no_asan
@pytest.mark.parametrize("room", [20, 100, 300])
@pytest.mark.parametrize("label,setup,call", SIXTEEN, ids=[c[0] for c in SIXTEEN])
def test_an_eight_thread_call_runs_on_the_team_that_fits_the_room(label, setup, call, room):
    # Refused before ("needs 578.4 MiB ... 8 new threads") at every room
    # below the whole team's, although the states fit on fewer threads.
    child = run_child(LAYERED, setup, f"""
        limit_room({room} * 2**20)
        outcomes([lambda: {call}])
    """, timeout=300, env=EIGHT)
    assert last_json(child) == [["ok", ""]], (label, room)


@no_asan
def test_a_later_call_runs_on_the_threads_that_run_under_a_room_for_its_states():
    # The first call runs on a team of at most two threads (the OpenMP
    # maximum lowered for it alone); the second, on eight, finds a room that
    # holds its states and no new thread: it runs on the threads that run,
    # where counting the six threads it could add refused it.
    child = run_child(LAYERED, """
        gomp = ctypes.CDLL("libgomp.so.1")
        omc = circuit(20)
        gomp.omp_set_num_threads(2)
        omc.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)
        gomp.omp_set_num_threads(8)
        libc.malloc_trim(0)
        limit_room(40 * 2**20)  # the two states take 32 MiB
        outcomes([lambda: omc.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)])
    """, timeout=300, env=EIGHT)
    assert last_json(child) == [["ok", ""]]


# Calls from `callers` Python threads at once, each on its own 20-qubit
# ansatz (a claim of about 33 MiB), at a room of `factor` times one claim.
AT_ONCE = """
import threading
callers, factor = {callers}, {factor}
omcs = [circuit(20) for _ in range(callers)]
got = [None] * callers
start = threading.Barrier(callers, timeout=120)

def call(k):
    start.wait()
    got[k] = outcome(lambda: omcs[k].get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF))

# The threads start under the limit: their stacks, their first allocations
# and the allocator arenas those reserve all take the room.
threads = [threading.Thread(target=call, args=(k,), daemon=True) for k in range(callers)]
limit_room(factor * 33.1 * 2**20)
try:
    for t in threads:
        t.start()
except RuntimeError:  # no room for a thread's stack: the others go on
    start.abort()
for t in threads:
    if t.is_alive():
        t.join(120)
got = [g for g in got if g is not None]
print(json.dumps(got))
"""


@no_asan
def test_calls_made_at_once_weigh_the_room_together():
    # Each call weighed the room as if it were alone: on one thread most of
    # these children had a call end in std::bad_alloc; on eight, so did calls
    # of threads whose allocator arena was reserved after another call had
    # weighed the room.
    cases = [(callers, factor, threads) for callers in (2, 4) for factor in (1.5, 2.5, 3.5)
             for threads in (1, 8)] * 2

    def one(case):
        callers, factor, threads = case
        child = run_child(AT_ONCE.format(callers=callers, factor=factor), timeout=300,
                          env={"OMP_NUM_THREADS": str(threads)})
        return case, last_json(child)

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, cases))
    for case, got in results:
        assert all(refused_or_ran(kind, text) for kind, text in got), (case, got)


@no_asan
def test_calls_made_at_once_on_eight_threads_all_run_from_twice_their_figures():
    # A lone call here is refused below about 3 claims (97 MiB: its states,
    # and the allocator arena of its thread). N calls at once on eight
    # threads all ran only from 16 to 24 times one such figure: the first
    # call's team took the room the others needed, so that more room could
    # run fewer calls (1 of 4 where a smaller room ran 3). Now they run from
    # 2N figures, and on.
    cases = [(2, 12), (2, 24), (4, 24), (4, 32)]

    def one(case):
        callers, factor = case
        child = run_child(AT_ONCE.format(callers=callers, factor=factor), timeout=300, env=EIGHT)
        return case, last_json(child)

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, cases))
    for (callers, factor), got in results:
        assert got == [["ok", ""]] * callers, (callers, factor, got)


# (label, setup, call) at 18 qubits: every entry point that may open a team.
EIGHTEEN = [
    ("__call__", "omc = layered(18, 1)\nrows = np.full((4, 18), 0.3)", "omc(rows)"),
    ("expectation", "res = layered(18, 1)(np.full(18, 0.3))", "res.expval_hamiltonian(ham)"),
    ("noisy expectation", """
        res = layered(18, 1)(np.full(18, 0.3))
        model = NoiseModel()
        model.add_single_qubit_error("RX", QuantumError(1, {"X": 0.5, "I": 0.5}))
     """, "res.expval_hamiltonian(ham, 4, model)"),
    ("batched gradients", "omc = layered(18, 1)\nvalues = np.full(36, 0.3)",
     "omc.get_gradients(values, ham, 2, ADJOINT_DIFF)"),
]


@no_asan
@pytest.mark.parametrize("label,setup,call", EIGHTEEN, ids=[c[0] for c in EIGHTEEN])
def test_no_entry_point_ends_the_process_in_a_small_room(label, setup, call):
    # Ormel.__call__ opened its team without weighing it: at 10 MiB of room a
    # thread started without room for its thread-local data and ended the
    # process ("cannot allocate memory for thread-local data").
    def one(room):
        child = run_child(LAYERED, setup, f"""
            limit_room({room} * 2**20)
            outcomes([lambda: {call}])
        """, timeout=300, env=EIGHT)
        return room, last_json(child)

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, range(5, 45, 5)))
    for room, got in results:
        assert all(refused_or_ran(kind, text) for kind, text in got), (label, room, got)
    # The largest room holds every one of these calls.
    assert results[-1][1] == [["ok", ""]], (label, results[-1])


# (label, setup, call): a 22-qubit gradient and a 24-qubit expectation,
# whose result is made on the calling thread alone, so that the call is the
# first to open a team.
AT_THE_FIGURE = [
    ("gradient", "omc = circuit(22)",
     "omc.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)"),
    ("expectation", """
        gomp = ctypes.CDLL("libgomp.so.1")
        threads = gomp.omp_get_max_threads()
        gomp.omp_set_num_threads(1)
        res = circuit(24)([0.3])
        gomp.omp_set_num_threads(threads)
     """, "res.expval_hamiltonian(ham)"),
]


@no_asan
@pytest.mark.parametrize("threads", [1, 8])
@pytest.mark.parametrize("label,setup,call", AT_THE_FIGURE, ids=[c[0] for c in AT_THE_FIGURE])
def test_a_room_of_the_refusals_figure_holds_the_call(label, setup, call, threads):
    # The figure a refusal names is what the call takes from the room it
    # finds: these calls ran out of memory at a room of exactly their figure
    # (and ran a thousandth above it). On eight threads, the team that fits
    # there is the calling thread alone: a team thread started there took
    # the room of the states.
    child = run_child(setup, f"""
        libc.malloc_trim(0)
        limit_room(2**20)
        refused = outcome(lambda: {call})
        lift_limit()
        libc.malloc_trim(0)
        figure = float(refused[1].split(" : needs ")[1].split(" MiB")[0])
        limit_room(figure * 2**20)
        print(json.dumps([refused[0], outcome(lambda: {call})]))
    """, timeout=300, env={"OMP_NUM_THREADS": str(threads)})
    assert last_json(child) == ["RuntimeError", ["ok", ""]], label


# Four threads, each with its own 22-qubit ansatz, make the process's first
# gradients at once on two OpenMP threads, at a room of `factor` times one
# call's figure above the size before the threads start (their stacks and
# allocator arenas take the room too). The figure is learnt from a refusal.
FIRST_AT_ONCE = """
import threading
from pytavro3.core import RY
factor, callers = {factor}, 4
cpus = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, cpus[:2])

def ansatz():
    omc = Ormel()
    omc.set_Param([2])
    omc << RY(0, omc.Param([0])) << CNOT(0, 1) << H(3) << RY(21, omc.Param([1]))
    return omc

ham = Hamiltonian(pauli_with_coef_s={{"Z0 Z1": 1.0, "X21": 0.7, "Z3": 0.2, "X2 Y3": 0.1}})
omcs = [ansatz() for _ in range(callers)]
values = np.array([0.3, 0.4])
call = lambda k: omcs[k].get_gradients_and_expectation(values, ham, ADJOINT_DIFF)
limit_room(2**20)
figure = mib(outcome(lambda: call(0))[1].split(" : needs ")[1].split(" (")[0])
lift_limit()
got = [None] * callers
threads = [threading.Thread(target=lambda k=k: got.__setitem__(k, outcome(lambda: call(k))))
           for k in range(callers)]
limit_room(factor * figure * 2**20)
try:
    for t in threads:
        t.start()
except RuntimeError:  # no room for a thread's stack: the others go on
    pass
for t in threads:
    if t.is_alive():
        t.join(120)
print(json.dumps([g for g in got if g is not None]))
"""


@no_asan
@pytest.mark.parametrize("factor", [2, 3.5])
def test_first_calls_made_at_once_run_or_are_refused_up_front(factor):
    # The call let through failed halfway in 4 to 9 children of 10 at twice
    # one call's figure ("MemoryError: std::bad_alloc" on its second state):
    # the other threads' arenas and stacks, mapped after its check, took the
    # room it had weighed. Its states are reserved for it now.
    def one(_):
        child = run_child("def mib(text):\n    return float(text.split()[0])",
                          FIRST_AT_ONCE.format(factor=factor), timeout=300,
                          env={"OMP_NUM_THREADS": "2"})
        return last_json(child)

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, range(10)))
    for got in results:
        assert all(refused_or_ran(kind, text) for kind, text in got), (factor, got)
