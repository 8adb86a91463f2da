"""Under an address-space limit, a call gives back everything it mapped: over
many calls of each kind, the process's size and its count of mappings stay
as the first call left them, and every call runs, at a room just above the
call's figure (where small states are carved from the call's reservation)
and at 4 GiB (where large ones are). Each case runs in a child process."""
import pytest

from test_memory_held import last_json, no_asan, run_child

# Repeats a call `calls` times at a room of `factor` x its figure (read from
# its refusal at a room of 1 MiB) or of `room` bytes; reports how many ran,
# the first refusal, how much the size and the mappings grew after the first
# call beside the steps of a thread's worth set aside below, and how many
# calls took such a step.
#
# A call may start a thread of its team where an earlier one found no CPU
# free for it: the thread's stack and allocator arena (8 and 64 MiB by
# default) then stay mapped for the team's later calls. Such a step, of at
# least a thread's stack or 4 MiB, whichever is less, is set aside. The team
# takes it only a few times (once for each thread it may add, and again
# where a thread starts before one of the team that has just ended has given
# back its stack and arena), while what a call leaves behind grows the
# process call after call.
REPEAT = """
import resource


def size():
    return int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")


def mappings():
    return sum(1 for _ in open("/proc/self/maps"))


def thread_step():
    stack = resource.getrlimit(resource.RLIMIT_STACK)[0]
    return 4 * 2**20 if stack == resource.RLIM_INFINITY else min(4 * 2**20, stack)


def repeat(call, calls, factor=None, room=None):
    call()
    if factor is not None:
        limit_room(2**20)
        kind, text = outcome(call)
        lift_limit()
        assert kind == "RuntimeError", (kind, text)
        room = factor * float(text.split(" : needs ")[1].split(" MiB")[0]) * 2**20
    limit_room(room)
    kind, text = outcome(call)
    readings, ran = [(size(), mappings())], 1
    while kind == "ok" and ran < calls:
        kind, text = outcome(call)
        ran += kind == "ok"
        readings.append((size(), mappings()))
    lift_limit()
    steps = [(after[0] - before[0], after[1] - before[1])
             for before, after in zip(readings, readings[1:])]
    threads = [s for s in steps if s[0] >= thread_step()]
    rest = [s for s in steps if s[0] < thread_step()]
    return [ran, text, [sum(s[0] for s in rest), sum(s[1] for s in rest)], len(threads)]
"""

NOISE = """
model = NoiseModel()
model.add_single_qubit_error("H", QuantumError(1, {"X": 0.5, "I": 0.5}))
"""

# (label, setup, call) over a circuit of `width` qubits.
KINDS = [
    ("gradient", "omc = circuit(width, 3)",
     "omc.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)"),
    ("batched gradient", "omc = circuit(width, 3)\nvalues = np.full(3, 0.3)",
     "omc.get_gradients(values, ham, 3, ADJOINT_DIFF)"),
    ("expectation", "res = circuit(width, 3)([0.3])", "res.expval_hamiltonian(ham)"),
    ("pauli operator", "res = circuit(width, 3)([0.3])",
     "res.expval_pauli_operator(ham.pauli_operator())"),
    ("noisy expectation", "res = circuit(width, 3)([0.3])" + NOISE,
     "res.expval_hamiltonian(ham, 2, model)"),
    ("GPU backend", "res = circuit(width, 3)([0.3])", "res.expval_hamiltonian(ham, backend='GPU')"),
]

# A stagger of 17 pages left mapped between a call's states took 68 KiB and a
# mapping per state and call: 400 calls of 14 qubits left some 27 MiB and
# 400 mappings behind, and calls at 1.1x their figure were refused from the
# fourth on. Nothing may remain but the interpreter's own small growth, and
# a step for each thread the team adds.
@no_asan
@pytest.mark.parametrize("label,setup,call", KINDS, ids=[k[0] for k in KINDS])
def test_calls_at_their_figure_leave_nothing_mapped(label, setup, call):
    child = run_child(REPEAT, "width = 14", setup, f"""
        print(json.dumps(repeat(lambda: {call}, 400, factor=1.1)))
    """, timeout=300, env={"OMP_NUM_THREADS": "1"})
    ran, text, (size, maps), threads = last_json(child)
    assert ran == 400, (label, ran, text)
    assert size <= 2**21 and maps <= 4 and threads <= 3, (label, size, maps, threads)


# At 22 qubits a state is carved from the call's reservation whatever the room.
@no_asan
@pytest.mark.parametrize("label,setup,call", KINDS[:4], ids=[k[0] for k in KINDS[:4]])
def test_large_calls_under_4_gib_leave_nothing_mapped(label, setup, call):
    child = run_child(REPEAT, "width = 22", setup, f"""
        print(json.dumps(repeat(lambda: {call}, 40, room=4 * 2**30)))
    """, timeout=300, env={"OMP_NUM_THREADS": "2"})
    ran, text, (size, maps), threads = last_json(child)
    assert ran == 40, (label, ran, text)
    assert size <= 2**21 and maps <= 4 and threads <= 3, (label, size, maps, threads)
