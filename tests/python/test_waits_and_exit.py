"""Python process life around calls that wait or are in progress: Ctrl-C while
a call waits to start, a signal handler that uses the object whose call it
interrupted, and interpreter exit while daemon threads are in calls. Each case
runs in a child interpreter; a call that never stops shows as the hang limit,
never as a wall-clock threshold."""
import os
import resource
import subprocess
import sys
import textwrap

import pytest

import interrupting

SETUP = """
import sys, threading, time
sys.path.insert(0, %r)
from interrupting import ansatz
import numpy as np
from pytavro3.core import CNOT, H, NoiseModel, QuantumError, RX
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel
HAM = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})

def gradient_batch(omc, groups):
    return omc.get_gradients_and_expectation(np.full(groups, 0.3), HAM, groups, ADJOINT_DIFF)

def endless_gradients(omc):
    gradient_batch(omc, LONG_GROUPS)  # tens of seconds on a long_ansatz()

MODEL = NoiseModel()
MODEL.add_single_qubit_error("H", QuantumError(1, {"X": 0.1, "I": 0.9}))

def endless_shots(result):
    result.expval_hamiltonian(HAM, 10**12, MODEL)
""" % interrupting.ROOT

# The main thread's call waits to start while other threads' endless calls go
# on: for the object they use, or for a team thread (the child has two CPUs,
# so two team threads, both busy with a 16-qubit state each).
WAITS = {
    "object, short method": ("""
        omc = long_ansatz()
        threading.Thread(target=endless_gradients, args=(omc,), daemon=True).start()
        def call():
            omc.mutable_parameter_total()
    """),
    "object, gradient": ("""
        omc = long_ansatz()
        threading.Thread(target=endless_gradients, args=(omc,), daemon=True).start()
        def call():
            omc.get_gradients([0.3], HAM, ADJOINT_DIFF)
    """),
    "team thread": ("""
        results = [ansatz(16)(np.array([0.3])) for _ in range(3)]
        for r in results[:2]:
            threading.Thread(target=endless_shots, args=(r,), daemon=True).start()
        def call():
            endless_shots(results[2])
    """),
}


@pytest.mark.parametrize("name", sorted(WAITS))
def test_ctrl_c_stops_a_call_waiting_to_start(name):
    code = interrupting.PRELUDE + SETUP + textwrap.dedent(WAITS[name]) + textwrap.dedent("""
        others = [t for t in threading.enumerate() if t is not threading.current_thread()]
        while time.process_time() < 0.5:  # the others are at work in their calls
            time.sleep(0.01)
        interrupt_after_cpu(0.3)
        print("started", flush=True)
        try:
            call()
            print("finished", flush=True)
        except KeyboardInterrupt:
            # The other callers are still in their calls, untouched.
            print("interrupted", all(t.is_alive() for t in others), flush=True)
        os._exit(0)
    """)
    lines, err = interrupting.run_child(code)
    assert "interrupted True" in lines, (lines, err)


# A handler run by the call's Ctrl-C check uses the object whose call is in
# progress: a RuntimeError naming it. Caught, the call goes on to the right
# result; let through, it stops the call.
REENTRIES = {
    "short method": "omc.mutable_parameter_total()",
    "append": "omc << H(0)",
    "gradient": "omc.get_gradients([0.3], HAM, ADJOINT_DIFF)",
}


@pytest.mark.parametrize("use", sorted(REENTRIES))
@pytest.mark.parametrize("catch", [True, False])
def test_a_handler_using_the_object_of_the_call_it_interrupted_gets_an_error(use, catch):
    code = interrupting.PRELUDE + SETUP + textwrap.dedent("""
        omc = long_ansatz()
        seen = []
        def handler(signum, frame):
            try:
                %s
            except RuntimeError as e:
                seen.append(str(e))
                if not %r:
                    raise
        signal.signal(signal.SIGINT, handler)
        groups = 300  # about a second of CPU time
        interrupt_after_cpu(0.1)
        print("started", flush=True)
        try:
            res = gradient_batch(omc, groups)
            right = all(abs(res.at(i).expectation_val() - np.cos(0.3)) < 1e-12 and
                        abs(res.at(i).gradients()[0] + np.sin(0.3)) < 1e-12
                        for i in (0, groups // 2, groups - 1))
            print("finished", right)
        except RuntimeError as e:
            print("stopped", str(e) == seen[0])
        print(seen)
    """ % (REENTRIES[use], catch))
    lines, err = interrupting.run_child(code)
    assert lines[0] == ("finished True" if catch else "stopped True"), (lines, err)
    assert "Ormel is in use by a call in progress on this thread" in lines[1], (lines, err)


EXIT_CHILD = SETUP + """
import sys
threads, qubits, kind = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]

def loop():
    omc = ansatz(qubits)
    if kind == "endless":
        endless_shots(omc(np.array([0.3])))
    while True:
        if kind == "gradient":
            omc.get_gradients([0.3], HAM, ADJOINT_DIFF)
        else:
            omc(np.array([0.3])).expval_hamiltonian(HAM, 1000, MODEL)

for _ in range(threads):
    threading.Thread(target=loop, daemon=True).start()
if kind == "signal":
    # A handler ends the program while the threads are in calls.
    import signal
    def leave(signum, frame):
        raise SystemExit(3)
    signal.signal(signal.SIGALRM, leave)
    signal.setitimer(signal.ITIMER_REAL, 0.3)
    kind = "gradient"
    time.sleep(60)
time.sleep(0.3)
print(time.process_time(), flush=True)
"""


# The most CPU time a child may use after its main thread has returned:
# finalizing the interpreter, and the calls' stop at their next check, a few
# poll intervals of two cores (0.05-0.11 s measured, under AddressSanitizer
# too). A call that ran on would use up to the exit's limit of 10 s on both.
EXIT_CPU = 1.0


def children_cpu_time():
    """The CPU time of this process's ended children so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def test_interpreter_exit_with_daemon_threads_in_calls_keeps_the_exit_status():
    # Small (on the caller) and large (on team threads) states, both kinds of
    # call: each run used to abort with few exceptions. Calls that would go
    # on for ever stop at the exit: the child, on two CPUs, spends little CPU
    # time after its main thread has returned.
    cases = [(2, 8, "gradient", 0), (4, 16, "gradient", 0), (2, 16, "expectation", 0),
             (4, 8, "expectation", 0), (2, 16, "signal", 3), (4, 8, "signal", 3),
             (2, 16, "endless", 0), (2, 8, "endless", 0)]
    for threads, qubits, kind, status in cases:
        reaped_before = children_cpu_time()
        child = subprocess.Popen(
            [sys.executable, "-c", "import os; os.sched_setaffinity(0, sorted("
             "os.sched_getaffinity(0))[:2])\n" + EXIT_CHILD, str(threads), str(qubits), kind],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, OMP_NUM_THREADS="2", PYTHONFAULTHANDLER="1"))
        try:
            out, err = child.communicate(timeout=interrupting.HANG_LIMIT)
        finally:
            if child.poll() is None:
                child.kill()
                child.communicate()
        assert child.returncode == status, (threads, qubits, kind, child.returncode, err[-2000:])
        if kind != "signal":
            lines = out.split()
            cpu_at_return = float(lines[-1])
            usage = children_cpu_time() - reaped_before
            assert usage - cpu_at_return < EXIT_CPU, (kind, qubits, usage, cpu_at_return)


# Daemon threads making small calls in a loop while the main thread leaves,
# all on one CPU, with the GIL handed over at every chance: a thread's call is
# then often waiting to take the GIL back inside the call's own code when the
# interpreter starts to finalize.
SWITCHING_EXIT_CHILD = SETUP + """
import os
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:1])
sys.setswitchinterval(1e-6)
values = [[0.3]] if sys.argv[1] == "warning" else [0.3]  # converted: the call owns the array
import warnings
warnings.simplefilter("always")
warnings.showwarning = lambda *args, **kwargs: None  # Python code at every warning

def loop():
    omc = ansatz(2)
    while True:
        omc.get_gradients(values, HAM, ADJOINT_DIFF)

for _ in range(8):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("values", ["list", "warning"])
def test_exit_while_daemon_threads_switch_inside_their_calls_ends_cleanly(values):
    # A thread the exit ends while it waits for the GIL inside a call must not
    # release the call's Python objects on its way out: without the GIL that
    # crashed the process in most runs.
    statuses = []
    for _ in range(12):
        child = subprocess.run([sys.executable, "-c", SWITCHING_EXIT_CHILD, values],
                               capture_output=True, text=True, timeout=interrupting.HANG_LIMIT,
                               env=dict(os.environ, OMP_NUM_THREADS="1",
                                        PYTHONFAULTHANDLER="1"))
        statuses.append((child.returncode, child.stderr[-500:]))
    assert all(code == 0 for code, _ in statuses), statuses
