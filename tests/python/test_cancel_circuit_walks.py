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

# The call is interrupted at its share (interrupting.interrupt_at_share);
# then the Ormel must be whole, and take a gate. Whole is as it was, or, where
# the signal was handled only once the call had passed its last check (a call
# that ran faster than the runs that set the signal), with all of the call's
# gates appended: never a part of them.
INTERRUPT = """
    before = gates_of(omc)
    interrupt_at_share(lambda: %(call)s, lambda: %(uninterrupted)s, %(share)r)
    after = gates_of(omc)
    print("whole", after == before or (after[:len(before)] == before and
                                       len(after) == len(before) + %(added)d), flush=True)
    omc << H(2)
    print("appends", len(gates_of(omc)) == len(after) + 1, flush=True)
"""

# The gates a call appends to the Ormel when it runs through.
ADDED = {"lshift": 1000 * BLOCKS, "append": 1000 * BLOCKS}


def interrupted_walk(case):
    """Runs `case` in a child interrupted by its timer; returns its lines and
    the exit status with the end of stderr."""
    call, uninterrupted, setup = CASES[case]
    return interrupting.run_child(
        interrupting.PRELUDE + textwrap.dedent(BUILD).replace("BLOCKS", str(BLOCKS)) +
        textwrap.dedent(setup) + textwrap.dedent(INTERRUPT % {
            "uninterrupted": uninterrupted, "share": SHARE[case], "call": call,
            "added": ADDED.get(case, -1)}))


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_stops_a_whole_circuit_walk_and_leaves_the_object_as_it_was(case):
    lines, err = interrupted_walk(case)
    # The longest stretch between a walk's checks is growing an array of
    # gates; a flattening's unwinding also frees the expanded gates.
    interrupting.assert_stopped_at_its_check(lines, err)
    assert len(lines) == 4, (lines, err)
    assert lines[2:] == ["whole True", "appends True"], (lines, err)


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


# The judge of the tests above, on calls whose behaviour after the signal is
# known: a C loop that never checks for Ctrl-C (a sum over a range, holding
# the interpreter lock) runs through the rest of its work before the handler
# runs, and must be judged not stopped; the same work in a thousand pieces,
# between which the interpreter runs pending handlers, stops in a piece. Each
# is timed as a walk is, by its own uninterrupted runs, and as the
# Hamiltonian pass is, by the same call on a part of its work.
JUDGED = {
    "never checks": ("sum(range(%d))", False),
    "checks between pieces": ("[sum(range(%d // 1000)) for _ in range(1000)]", True),
}
TIMINGS = {
    "share": "interrupt_at_share(lambda: {call}, lambda: {call}, 1 / 4)",
    "reference": "interrupt_after_reference(lambda: {call}, lambda: {part}, 1)",
}
SUMMED = 10**7  # about half a CPU second of summing


@pytest.mark.parametrize("timing", sorted(TIMINGS))
@pytest.mark.parametrize("case", sorted(JUDGED))
def test_the_judge_fails_a_call_that_runs_on_after_the_signal(case, timing):
    call, stops = JUDGED[case]
    lines, err = interrupting.run_child(interrupting.PRELUDE + TIMINGS[timing].format(
        call=call % SUMMED, part=call % (SUMMED // 5)) + "\n")
    try:
        interrupting.assert_stopped_at_its_check(lines, err)
        judged_stopped = True
    except AssertionError:
        judged_stopped = False
    assert judged_stopped == stops, (lines, err)
