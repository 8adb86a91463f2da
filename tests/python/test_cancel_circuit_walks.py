"""Ctrl-C stops the calls that walk a whole big circuit holding the interpreter
lock: appending a circuit or another Ormel to an Ormel, flattening a program
and showing an Ormel's gates. An append stopped half way leaves the Ormel as
it was.

The signal comes from a CPU-time timer (SIGPROF, its handler raising
KeyboardInterrupt), which needs no thread to take the interpreter lock: it
fires at a share of the call's CPU time, measured on uninterrupted runs first,
so that on any machine it lands inside the call and, for an append, after some
gates have gone in. The handler runs inside the walk's check for Ctrl-C, and
notes the CPU time the walk ran on after the signal before it asked: a poll
interval and a stretch of work between two checks at most, where a walk with
no check runs through the rest of its work. Every figure is taken in the same
child, the uninterrupted runs right before and after the interrupted one, so
that a load on the machine weighs on all of them alike.

Every whole-circuit binding is also called with a signal already pending, so
that its first check for Ctrl-C stops it: each must raise KeyboardInterrupt
rather than return, and leave its object as it was."""
import functools
import os
import textwrap

import numpy as np
import pytest

import interrupting
import pending_signal
from pytavro3.core import CNOT, H, QCircuit, QProg, RY
from pytavro3.ormel import Ormel

UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Blocks of 1,000 gates in the big circuit: enough for the CPU time after the
# signal to tell a stopped walk from one that runs on, within 2 GB of address
# space. Under AddressSanitizer, which holds several times the memory and
# runs several times slower, fewer do.
BLOCKS = 200 if UNDER_ASAN else 900

BUILD = """
    import signal, time
    import numpy as np
    from pytavro3.core import CNOT, H, QCircuit, QProg, RY
    from pytavro3.ormel import Ormel
    n = 4
    block = QCircuit()
    for i in range(1000):
        block << (RY(i % n, 0.01 * i) if i % 2 else CNOT(i % n, (i + 1) % n))
    big = QCircuit()
    for _ in range(BLOCKS):
        big << block
    omc = Ormel()
    omc.set_Param([1])
    omc << H(1) << RY(0, omc.Param([0])) << CNOT(0, 1)

    def gates_of(o):
        return [(g.name(), g.qubits(), g.parameters())
                for g in o(np.array([0.3])).circuits()[0].gates()]

    # The CPU time of call() up to its return; what it returned is freed
    # after.
    def cpu_of(call):
        start = time.process_time()
        kept = call()
        return time.process_time() - start
"""

# The call, the work it does once uninterrupted (the same call on a fresh
# object where it changes one), and what is set up for it.
CASES = {
    "lshift": ("omc << big", "Ormel() << big", ""),
    "append": ("omc.append(sub, [])", "Ormel().append(sub, [])", """
        sub = Ormel()
        sub << big
     """),
    "to_circuit": ("prog.to_circuit()", "prog.to_circuit()", """
        prog = QProg(big)
     """),
    # The text goes to the process's standard output, which the test reads:
    # it is sent to /dev/null while the call runs.
    "display_ansatz": ("quiet(sub.display_ansatz)", "quiet(sub.display_ansatz)", """
        import os
        sub = Ormel()
        sub << big

        def quiet(call):
            saved = os.dup(1)
            null = os.open(os.devnull, os.O_WRONLY)
            os.dup2(null, 1)
            try:
                call()
            finally:
                os.dup2(saved, 1)
                os.close(null)
                os.close(saved)
     """),
}

# The share of a call's CPU time (up to its return) at which its timer fires.
# Half way, a flattening has expanded its gates and is putting them in the
# circuit. Appending a circuit to an Ormel expands the circuit's gates first,
# about half of the call, and then puts them in: at two thirds the signal
# lands there. A whole display is short: half of it could leave less work
# after the signal than a stopped call may take.
SHARE = {"to_circuit": 1 / 2, "append": 1 / 2, "lshift": 2 / 3, "display_ansatz": 1 / 8}

# The uninterrupted runs frame the interrupted one: a first run gets its
# memory from the system (the interrupted call reuses it), the next one comes
# right before the interrupted call and the last right after it. The handler
# runs inside the walk's check, and notes when; the walk's unwinding follows.
# Printed: the CPU time from the signal to the check, and to the end of the
# unwinding; the CPU time up to the signal; and the rest of the uninterrupted
# call after that point, up to its return (the mean of the runs before and
# after).
INTERRUPT = """
    before = gates_of(omc)
    cpu_of(lambda: %(uninterrupted)s)
    returned = cpu_of(lambda: %(uninterrupted)s)
    asked = []

    def on_timer(signum, frame):
        asked.append(time.process_time())
        raise KeyboardInterrupt

    signal.signal(signal.SIGPROF, on_timer)
    timer = CpuTimer(signal.SIGPROF)
    start = time.process_time()
    at = start + returned * %(share)r
    timer.fire_at(at)
    try:
        print("started", flush=True)
        %(call)s
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", asked[0] - at, time.process_time() - at, flush=True)
    timer.fire_at(None)
    returned_after = cpu_of(lambda: %(uninterrupted)s)
    print("at", at - start, "rest", (returned + returned_after) / 2 - (at - start), flush=True)
    print("unchanged", gates_of(omc) == before, flush=True)
    omc << H(2)
    print("appends", len(gates_of(omc)) == len(before) + 1, flush=True)
"""


def interrupted_walk(case):
    """Runs `case` in a child interrupted by its timer; returns its lines and
    the exit status with the end of stderr."""
    call, uninterrupted, setup = CASES[case]
    return interrupting.run_child(
        interrupting.PRELUDE + textwrap.dedent(BUILD).replace("BLOCKS", str(BLOCKS)) +
        textwrap.dedent(setup) + textwrap.dedent(INTERRUPT % {
            "uninterrupted": uninterrupted, "share": SHARE[case], "call": call}))


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_a_whole_circuit_walk_and_leaves_the_object_as_it_was(case):
    lines, err = interrupted_walk(case)
    assert len(lines) == 4 and lines[0].startswith("interrupted ") and \
        lines[1].startswith("at "), (lines, err)
    to_check, to_end = map(float, lines[0].split()[1:])
    at, rest = map(float, lines[1].split()[1::2])
    # A walk with no check runs through the rest of its work before the
    # handler runs; one that checks, a poll interval and the longest stretch
    # between two checks (growing an array of gates), a small part of it.
    # Both figures come from the same child, close in time, so that a load on
    # the machine weighs on both alike.
    assert to_check < rest / 2, (lines, err)
    # The unwinding frees what the walk built before the signal (and, in a
    # flattening, the expanded gates): less than building it took, in the
    # same run.
    assert to_end - to_check < at, (lines, err)
    assert lines[2:] == ["unchanged True", "appends True"], (lines, err)


def small_circuit():
    c = QCircuit()
    for q in range(3):
        c << H(q) << CNOT(q, q + 1) << RY(q, 0.1 * q)
    return c


def small_ormel():
    omc = Ormel()
    omc.set_Param([1])
    omc << H(1) << RY(0, omc.Param([0])) << CNOT(0, 1)
    return omc


def gate_list(circuit):
    return [(g.name(), g.qubits(), g.parameters()) for g in circuit.gates()]


def ormel_state(omc):
    return gate_list(omc(np.array([0.3])).circuits()[0]), omc.qubits()


def appended_ormel(omc):
    sub = small_ormel()
    return functools.partial(omc.append, sub, [(sub.Param([0]), omc.Param([0]))])


# Each whole-circuit binding: the object it works on, the call on it, what is
# compared before and after, and whether an uninterrupted call changes that.
TARGETS = {
    "QCircuit": (small_circuit, gate_list),
    "QProg": (lambda: QProg(small_circuit()), gate_list),
    "OMCResult": (lambda: small_ormel()(np.array([[0.3], [0.5]])),
                  lambda r: [gate_list(c) for c in r.circuits()]),
    "Ormel": (small_ormel, ormel_state),
}
BINDINGS = {
    "QCircuit << QCircuit": ("QCircuit", lambda c: functools.partial(c.__lshift__, small_circuit()),
                             True),
    "QCircuit.dagger": ("QCircuit", lambda c: c.dagger, False),
    "QCircuit.gates": ("QCircuit", lambda c: c.gates, False),
    "QProg(QCircuit)": ("QCircuit", lambda c: functools.partial(QProg, c), False),
    "QProg << QCircuit": ("QProg", lambda p: functools.partial(p.__lshift__, small_circuit()),
                          True),
    "QProg << QProg": ("QProg", lambda p: functools.partial(p.__lshift__, QProg(small_circuit())),
                       True),
    "QProg.to_circuit": ("QProg", lambda p: p.to_circuit, False),
    "QProg.gates": ("QProg", lambda p: p.gates, False),
    "OMCResult.at": ("OMCResult", lambda r: functools.partial(r.at, [1]), False),
    "OMCResult.qcircuit_at": ("OMCResult", lambda r: functools.partial(r.qcircuit_at, [1]), False),
    "OMCResult.qprog_at": ("OMCResult", lambda r: functools.partial(r.qprog_at, [1]), False),
    "Ormel << QCircuit": ("Ormel", lambda o: functools.partial(o.__lshift__, small_circuit()), True),
    "Ormel.append": ("Ormel", appended_ormel, True),
    "Ormel.display_ansatz": ("Ormel", lambda o: o.display_ansatz, False),
}


@pytest.mark.parametrize("binding", sorted(BINDINGS))
def test_every_whole_circuit_binding_stops_at_its_first_check(binding):
    target, call_on, changes = BINDINGS[binding]
    make, state_of = TARGETS[target]
    obj = make()
    before = state_of(obj)
    assert pending_signal.stops_at_first_check(call_on(obj)), "returned: it never asked"
    assert state_of(obj) == before
    # Uninterrupted, the same call goes through on the same object.
    call_on(obj)()
    assert (state_of(obj) != before) == changes
