"""A call that takes two objects at once (Ormel.append takes the Ormel and the
appended one): with either object busy in another thread's call, it waits
without holding the other and goes through once both are free; a signal
handler run by its check that uses either object gets the documented error
instead of waiting for its own thread. Each case runs in a child interpreter,
where a wait that never ends shows as the hang limit."""
import textwrap

import pytest

import interrupting

SETUP = """
import functools, threading, time
import numpy as np
import pending_signal
from pytavro3.core import CNOT, H, RY
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel
HAM = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})

def ansatz(qubits):
    # 400 fixed rotations make a gradient group cost over half a millisecond,
    # so that a batch of LONG_GROUPS groups keeps an object busy for seconds
    # while holding a few MiB.
    omc = Ormel()
    omc.set_Param([1])
    omc << H(1) << RY(0, omc.Param([0])) << CNOT(0, 1)
    for q in range(2, qubits):
        omc << H(q)
    for layer in range(400):
        omc << RY(1, 0.1 + 0.01 * layer)
    return omc

def names(o):
    return [g.name() for g in o(np.array([0.3])).circuits()[0].gates()]

def gradient(o):
    res = o.get_gradients_and_expectation(np.array([0.3]), HAM, ADJOINT_DIFF)
    return res.expectation_val(), list(res.gradients())

def appended(o, s):
    return functools.partial(o.append, s, [(s.Param([0]), o.Param([0]))])

objects = {"omc": ansatz(2), "sub": ansatz(3)}
omc, sub = objects["omc"], objects["sub"]
append = appended(omc, sub)
# The same append made alone.
reference = ansatz(2)
appended(reference, ansatz(3))()
expected = names(reference), gradient(reference)
"""


# The main thread keeps one object busy in an endless gradient; a thread
# appends, which waits for it; a third thread then uses the other object,
# which the waiting append must not hold. Once it has, Ctrl-C ends the
# gradient and the append goes through.
BUSY = """
busy = objects[%r]
other = objects["sub" if busy is omc else "omc"]
outcome, used = [], threading.Event()

def appender():
    try:
        outcome.append(append() is omc)
    except Exception as e:
        outcome.append(repr(e))

def user():
    while time.process_time() < start + 0.3:  # the gradient is under way
        time.sleep(0.01)
    waiter = threading.Thread(target=appender, daemon=True)
    waiter.start()
    time.sleep(0.2)  # time for the append to reach its wait (later, the check is moot)
    other.qubits()
    used.set()
    os.kill(os.getpid(), signal.SIGINT)
    waiter.join()

start = time.process_time()
threading.Thread(target=user, daemon=True).start()
print("started", flush=True)
try:
    busy.get_gradients_and_expectation(np.full(LONG_GROUPS, 0.3), HAM, LONG_GROUPS,
                                       ADJOINT_DIFF)
    print("finished", flush=True)
except KeyboardInterrupt:
    print("interrupted", used.is_set(), flush=True)
while not outcome:
    time.sleep(0.01)
print("appended", outcome, (names(omc), gradient(omc)) == expected, flush=True)
os._exit(0)
"""


@pytest.mark.parametrize("busy", ["omc", "sub"])
def test_append_waits_for_a_busy_object_without_holding_the_other(busy):
    lines, err = interrupting.run_child(interrupting.PRELUDE + SETUP + textwrap.dedent(BUSY % busy))
    assert lines == ["interrupted True", "appended [True] True"], (lines, err)


# The pending signal's handler runs at the append's first check, while the
# append holds both objects.
REENTRY = """
seen = []

def handler(signum, frame):
    try:
        objects[%r].qubits()
    except RuntimeError as e:
        seen.append(str(e))

print("started", flush=True)
print("returned", pending_signal.call_with_signal_pending(append, handler), flush=True)
print("appended", (names(omc), gradient(omc)) == expected, flush=True)
print(seen)
"""


@pytest.mark.parametrize("use", ["omc", "sub"])
def test_a_handler_using_either_object_of_an_append_gets_an_error(use):
    lines, err = interrupting.run_child(interrupting.PRELUDE + SETUP + textwrap.dedent(REENTRY % use))
    assert lines[:2] == ["returned True", "appended True"], (lines, err)
    assert "Ormel is in use by a call in progress on this thread" in lines[2], (lines, err)
