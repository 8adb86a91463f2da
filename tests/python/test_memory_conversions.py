"""Lists of many objects handed to Python (a circuit's gates, a result's
circuits, an operator's terms, a batch's gradient values) are weighed against
the memory the process can get before their first object is made: under an
address-space limit too small for them, the call raises MemoryError naming
its figure and leaves its object as it was; a room of that figure holds the
call; and at rooms around the edge no process ends by a signal (an instance
whose memory cannot be had once crashed the binding layer). Each case runs in
a child process."""
import re
from collections import Counter

import pytest

from test_memory_held import last_json, no_asan, run_child

# (name, setup, call, describe): each list has 200,000 objects and takes some
# 20-60 MiB. `describe` returns something that changes if the object does.
CASES = [
    ("gates", """
        from pytavro3.core import QCircuit, CNOT, RX as FIXED_RX
        subject = QCircuit()
        for i in range(200000):
            subject << (CNOT(0, 1) if i % 2 else FIXED_RX(1, 0.1))
        subject.control([2])
        describe = lambda: (len(subject), [(g.name(), g.qubits(), g.parameters(), g.is_dagger())
                                           for g in subject.gates()])
     """, "subject.gates()"),
    ("circuits", """
        subject = circuit(2)(np.full((200000, 1), 0.3))
        describe = lambda: [len(c) for c in subject.circuits()]
     """, "subject.circuits()"),
    ("terms", """
        from pytavro3.hamiltonian import PauliOperator
        subject = PauliOperator({"X%d Z%d" % (i, i + 1): 1.0 + i for i in range(200000)})
        describe = lambda: subject.terms()
     """, "subject.terms()"),
    ("qubits", """
        from pytavro3.core import QCircuit, H
        subject = QCircuit()
        for i in range(200000):
            subject << H(i)
        describe = lambda: (len(subject), subject.qubits())
     """, "subject.qubits()"),
    ("Ormel qubits", """
        subject = Ormel()
        for i in range(200000):
            subject << H(i)
        describe = lambda: subject.qubits()
     """, "subject.qubits()"),
    ("batch data", """
        subject = circuit(2).get_gradients(np.full(200000, 0.3), ham, 200000, ADJOINT_DIFF)
        describe = lambda: subject.data()
     """, "subject.data()"),
]

REFUSAL = re.compile(r"[A-Za-z.]+ : needs ([\d.]+) MiB \(.+\), but the process can get only .+\.")

# Helpers of the children: the call's outcome in a forked child under a room
# (or the signal that ended it), and the figure of a refusal, found at the
# smallest of rooms of 1, 2, 4, ... MiB where the call gets past what it makes
# before its check.
FORKS = """
    import os, re, signal

    def in_child(room):
        read, write = os.pipe()
        pid = os.fork()
        if pid == 0:
            os.close(read)
            limit_room(room)
            kind, text = outcome(request)
            os.write(write, json.dumps([kind, text[:300]]).encode())
            os._exit(0)
        os.close(write)
        with os.fdopen(read) as pipe:
            said = pipe.read()
        _, status = os.waitpid(pid, 0)
        if os.WIFSIGNALED(status):
            return ["signal", signal.Signals(os.WTERMSIG(status)).name]
        if not said:
            return ["exit", str(os.WEXITSTATUS(status))]
        return json.loads(said)

    def refusal_figure():
        for k in range(12):
            kind, text = in_child(2**(20 + k))
            found = re.match(r".* : needs ([\\d.]+) MiB", text)
            if found:
                return float(found.group(1)) * 2**20
            assert kind == "MemoryError", (kind, text)
        raise AssertionError("never refused with a figure")
"""


@no_asan
@pytest.mark.parametrize("name,setup,call", CASES, ids=[c[0] for c in CASES])
def test_a_list_past_the_room_is_refused_up_front_and_a_room_of_its_figure_holds_it(
        name, setup, call):
    # The first call's peak (nothing freed yet to make it from) bounds the
    # figure from above; the Python objects alone (their sizes as Python
    # reports them, and a list slot each) bound it from below. Under a room
    # of 9/10 of the figure the call is refused with it; the object is the
    # same after; a room of the figure holds the call (found, as the figure
    # was, with the allocator's free memory handed back).
    child = run_child(setup, FORKS, f"""
        import sys
        request = lambda: {call}
        peak = peak_growth(request)
        made = request()
        sample = made[len(made) // 2]
        objects = len(made) * (8 + sys.getsizeof(sample) + sum(
            sys.getsizeof(item) for item in (sample if isinstance(sample, (tuple, list)) else ())))
        del made, sample
        before = describe()
        libc.malloc_trim(0)
        figure = refusal_figure()
        limit_room(int(0.9 * figure))
        refused = outcome(request)
        lift_limit()
        libc.malloc_trim(0)
        limit_room(figure)
        held = outcome(request)
        lift_limit()
        print(json.dumps([peak, objects, figure, refused, held, describe() == before]))
    """, env={"OMP_NUM_THREADS": "1"})
    peak, objects, figure, (kind, text), held, unchanged = last_json(child)
    found = REFUSAL.fullmatch(text)
    assert kind == "MemoryError" and found, (name, kind, text)
    assert objects <= figure <= 1.5 * peak, (name, objects / 2**20, figure / 2**20, peak / 2**20)
    assert held == ["ok", ""], (name, held)
    assert unchanged, name


@no_asan
@pytest.mark.parametrize("name,setup,call", CASES, ids=[c[0] for c in CASES])
def test_no_room_around_the_edge_ends_the_process(name, setup, call):
    # 30 children from half the figure to 1.25 times it: each makes the list
    # or raises MemoryError, none ends by a signal; from the figure up each
    # makes it.
    child = run_child(setup, FORKS, f"""
        request = lambda: {call}
        request()
        libc.malloc_trim(0)
        figure = refusal_figure()
        rooms = [int(figure * (0.5 + 0.75 * k / 29)) for k in range(30)]
        print(json.dumps([figure, [[room, in_child(room)] for room in rooms]]))
    """, env={"OMP_NUM_THREADS": "1"})
    figure, outcomes = last_json(child)
    for room, (kind, text) in outcomes:
        assert kind in ("ok", "MemoryError"), (name, room / 2**20, kind, text)
        if room >= figure:
            assert kind == "ok", (name, room / 2**20, figure / 2**20, text)


# Small lists of numbers that bound methods return, each made until the
# memory runs out.
SMALL_LISTS = [
    ("QCircuit.qubits", "subject = QCircuit()\nfor i in range(0, 400, 2): subject << CNOT(i, i + 1)",
     "subject.qubits()"),
    ("QProg.qubits", "subject = QProg(QCircuit() << CNOT(300, 301) << H(999))", "subject.qubits()"),
    ("QGate.qubits", "subject = CNOT(300, 301).control([400, 500])", "subject.qubits()"),
    ("QGate.parameters", "subject = FIXED_RX(300, 0.25)", "subject.parameters()"),
    ("Ormel.qubits", "subject = circuit(400, 400)", "subject.qubits()"),
    ("Ormel.get_Param_dims", "subject = Ormel()\nsubject.set_Param([300, 400, 500])",
     "subject.get_Param_dims()"),
]


@no_asan
@pytest.mark.parametrize("name,setup,call", SMALL_LISTS, ids=[c[0] for c in SMALL_LISTS])
def test_a_small_list_of_numbers_past_the_room_raises_memory_error(name, setup, call):
    # 40 children at rooms up to 1 MiB each make the list until the memory
    # runs out: each ends with MemoryError, none by a signal, an exit or a
    # failed conversion (TypeError, "Unable to convert function return value").
    child = run_child("""
        from pytavro3.core import QCircuit, QProg, CNOT, H, RX as FIXED_RX
    """, setup, FORKS, f"""
        def request():
            held = []
            try:
                while True:
                    held.append({call})
            finally:
                held.clear()  # the room to report the outcome in
        print(json.dumps([in_child(k * 2**20 // 40) for k in range(40)]))
    """, env={"OMP_NUM_THREADS": "1"})
    ends = Counter(f"{kind}: {text[:60]}" for kind, text in last_json(child))
    assert set(ends) <= {"MemoryError: ", "MemoryError: std::bad_alloc"}, (name, ends)
