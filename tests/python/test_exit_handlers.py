"""The end of a program whose daemon threads are in calls: exit handlers that
use them, the wait for their calls once the interpreter finalizes, and the
exit status. Each case runs in a child interpreter held to two cores; a call
or an exit that never ends shows as the hang limit, never as a time.

The child registers, before it imports the library, a C exit function
(glibc's puts) that prints "exit functions ran" on standard output: exit()
runs it after the exit functions and static destructors registered later, the
library's among them, so the line shows that the process went through exit()
to its end, not through an _exit() that cuts the exit short."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from interrupting import ROOT

# How long a child may take before it counts as hung: far above any run, also
# under AddressSanitizer on a loaded machine, where the handlers' calls below
# take tens of seconds.
HANG_LIMIT = 300

EXIT_FUNCTIONS_RAN = "exit functions ran"

SETUP = """
import os, atexit, ctypes, signal, sys, threading, time
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
LIBC = ctypes.CDLL(None)
LIBC.strdup.restype = ctypes.c_void_p
LIBC.__cxa_atexit.argtypes = [ctypes.c_void_p] * 3
LIBC.__cxa_atexit(ctypes.cast(LIBC.puts, ctypes.c_void_p), LIBC.strdup(b"%s"), None)

def report(*words):
    os.write(1, (" ".join(map(str, words)) + "\\n").encode())
""" % EXIT_FUNCTIONS_RAN

LIBRARY = """
INTERRUPTING = %r
import numpy as np
from pytavro3.core import CNOT, H, RX, RY
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel
HAM = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})

sys.path.insert(0, INTERRUPTING)
from interrupting import ansatz

def gradient(theta, qubits=16):
    return ansatz(qubits).get_gradients_and_expectation([theta], HAM, ADJOINT_DIFF).gradients()[0]

def right(gradients, thetas):
    # <Z0> = cos(theta) whatever the other qubits do.
    return len(gradients) == len(thetas) and all(
        abs(g + np.sin(t)) < 1e-10 for g, t in zip(gradients, thetas))

def long_circuit(qubits):
    omc = ansatz(qubits)
    for layer in range(400):
        omc << RY(1, 0.1 + 0.01 * layer)
    return omc

def endless(qubits, omc=None):
    # Seconds to minutes of work in one call (over half a millisecond a group
    # at 2 qubits), holding a few MiB: 20,000 groups of 400 fixed rotations,
    # on `omc` when given (a long_circuit()).
    omc = long_circuit(qubits) if omc is None else omc
    groups = 20000
    omc.get_gradients_and_expectation(np.full(groups, 0.3), HAM, groups, ADJOINT_DIFF)

def start_in_call(target, *args):
    # A daemon thread running `target`, once it is at work in its call.
    thread = threading.Thread(target=target, args=args, daemon=True)
    start = time.process_time()
    thread.start()
    while time.process_time() - start < 0.3:
        time.sleep(0.01)
    return thread
""" % ROOT


def run_child(code, env=None):
    """Runs `code` in a fresh interpreter (two OpenMP threads that sleep when
    idle) under the hang limit; returns the exit status, the lines printed and
    the end of stderr."""
    # In a session of its own, so that the hang limit ends a forked child too,
    # which would otherwise hold the pipes open.
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, start_new_session=True,
                             env=dict(os.environ, OMP_NUM_THREADS="2", OMP_WAIT_POLICY="passive",
                                      OPENBLAS_NUM_THREADS="1", PYTHONFAULTHANDLER="1",
                                      **(env or {})))
    try:
        out, err = child.communicate(timeout=HANG_LIMIT)
    except subprocess.TimeoutExpired:
        os.killpg(child.pid, signal.SIGKILL)
        out, err = child.communicate()
        return None, out.split("\n"), "hung: " + err[-2000:]
    return child.returncode, out.strip().split("\n"), err[-2000:]


# An exit handler registered before the library is even imported (so it runs
# after every exit function the library might register) waits for calls on
# daemon threads; it prints "answered" and whether the answers are right. It
# waits as long as they take: a wait that never ends shows as the hang limit.
HANDLERS = {
    "queue worker": """
        import queue
        jobs, answers = queue.Queue(), queue.Queue()
        def serve():
            while True:
                answers.put(gradient(jobs.get()))
        threading.Thread(target=serve, daemon=True).start()
        jobs.put(0.2)
        assert right([answers.get()], [0.2])
        def handler():
            jobs.put(0.7)
            report("answered", right([answers.get()], [0.7]))
    """,
    "call under way when main returns": """
        groups, theta, answers = 100000, 0.7, []
        def batch():
            res = ansatz(2).get_gradients_and_expectation(np.full(groups, theta), HAM, groups,
                                                          ADJOINT_DIFF)
            answers.extend(res.at(i).gradients()[0] for i in (0, groups // 2, groups - 1))
        thread = start_in_call(batch)
        def handler():
            thread.join()
            report("answered", right(answers, [theta] * 3))
    """,
    "thread pool": """
        from multiprocessing.pool import ThreadPool
        def last_of_batch(theta, groups=20000):
            res = ansatz(2).get_gradients_and_expectation(np.full(groups, theta), HAM, groups,
                                                          ADJOINT_DIFF)
            return res.at(groups - 1).gradients()[0]
        thetas = [0.1 * k for k in range(1, 7)]
        pool = ThreadPool(3)
        pending = pool.map_async(last_of_batch, thetas)
        start = time.process_time()
        while time.process_time() - start < 0.3:  # the workers are at work in their calls
            time.sleep(0.01)
        def handler():
            report("answered", right(pending.get(), thetas))
    """,
}


@pytest.mark.parametrize("name", sorted(HANDLERS))
def test_an_exit_handler_gets_the_result_of_a_daemon_threads_call(name):
    code = SETUP + textwrap.dedent("""
        # The pool's exit function, registered at its import, ends the pool:
        # imported before the handler, it runs after it.
        import multiprocessing.pool
        handlers = []
        atexit.register(lambda: handlers[0]())
    """) + LIBRARY + textwrap.dedent(HANDLERS[name]) + "handlers.append(handler)\n"
    status, lines, err = run_child(code)
    assert (status, lines) == (0, ["answered True", EXIT_FUNCTIONS_RAN]), (status, lines, err)


# A __del__ run while the interpreter finalizes (by its last garbage
# collection), on a cycle made at the end of `code`, that reports what it
# does. It holds what it uses: the module's names may be gone by then.
AT_THE_END = """
    import gc
    gc.disable()
    class AtTheEnd:
        def __init__(self, use, *held):
            self.cycle, self.use, self.held, self.sys = self, use, held, sys
        def __del__(self):
            report("finalizing", self.sys.is_finalizing(), *self.use(*self.held))
"""

# What the waiting threads of the test below call in a loop: one object, or
# two at once (a call that waits for both and must give both back).
WAITERS = {
    "one object": "shared.mutable_parameter_total",
    "two objects": "lambda: shared.append(other, [])",
}


@pytest.mark.parametrize("waiter", sorted(WAITERS))
def test_a_call_on_the_finalizing_thread_runs_to_its_result(waiter):
    # A __del__ run at finalization uses objects that daemon threads use in a
    # loop, one in calls and three waiting for them. Their calls end while the
    # last exit handler keeps the GIL, and one of the waiters takes the
    # objects: their threads wait for the GIL and park once the interpreter
    # finalizes, giving the objects back. The finalizing thread's own calls
    # run on. `other` has no gates, so that the appends leave `shared` as it is.
    code = SETUP + LIBRARY + textwrap.dedent(AT_THE_END) + textwrap.dedent("""
        atexit.register(sum, range(3 * 10**7))  # runs no Python code: keeps the GIL
        shared, other = ansatz(2), Ormel()
        def use_both(shared, other):
            res = shared.get_gradients_and_expectation([0.7], HAM, ADJOINT_DIFF)
            shared.append(other, [])
            return (right([res.gradients()[0], gradient(0.7)], [0.7, 0.7]),
                    other.mutable_parameter_total())
        AtTheEnd(use_both, shared, other)
        def use(method):
            while True:
                method()
        start_in_call(use, lambda: shared.get_gradients_and_expectation(
            np.full(100, 0.3), HAM, 100, ADJOINT_DIFF))
        for _ in range(3):
            threading.Thread(target=use, args=(%s,), daemon=True).start()
        time.sleep(0.3)
    """ % WAITERS[waiter])
    status, lines, err = run_child(code)
    assert (status, lines) == (0, ["finalizing True True 0", EXIT_FUNCTIONS_RAN]), (
        status, lines, err)


# Daemon threads in calls when the program leaves with status 3. A thread is
# held up inside its call by a signal whose C handler sleeps: libc's sleep()
# called with the signal number, SIGHUP for one second, or pause(), for good.
HOLD = """
    LIBC.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
    LIBC.signal(signal.SIGHUP, ctypes.cast(LIBC.sleep, ctypes.c_void_p))
    LIBC.signal(signal.SIGUSR2, ctypes.cast(LIBC.pause, ctypes.c_void_p))
    def hold(thread, signum):
        signal.pthread_kill(thread.ident, signum)
"""
ENDINGS = {
    # Calls stop at their next check once the interpreter finalizes and their
    # threads park: the exit waits for them and then runs as usual.
    "calls stop": ("""
        start_in_call(endless, 2)
        start_in_call(endless, 16)
    """, True),
    # Calls that end while the last exit handler holds the GIL: their threads
    # wait for it and are ended once the interpreter finalizes; they park.
    "calls end as the interpreter finalizes": ("""
        def short_calls():
            omc = ansatz(2)
            while True:
                omc.get_gradients_and_expectation([0.3], HAM, ADJOINT_DIFF)
        for _ in range(4):
            start_in_call(short_calls)
        atexit.register(sum, range(3 * 10**7))  # runs no Python code: keeps the GIL
    """, True),
    # A call that checks only after a second is waited for.
    "a call held up for a second": ("""
        hold(start_in_call(endless, 16), signal.SIGHUP)
    """, True),
    # A call that does not stop within the limit: the process ends with its
    # status before its static objects are destroyed.
    "a call held up for good": ("""
        hold(start_in_call(endless, 16), signal.SIGUSR2)
    """, False),
}


@pytest.mark.parametrize("name", sorted(ENDINGS))
def test_the_exit_waits_for_the_calls_to_stop_and_keeps_the_status(name):
    threads, ran = ENDINGS[name]
    code = SETUP + LIBRARY + textwrap.dedent(HOLD) + textwrap.dedent(threads) + "sys.exit(3)\n"
    status, lines, err = run_child(code)
    assert status == 3, (status, lines, err)
    assert (EXIT_FUNCTIONS_RAN in lines) == ran, (lines, err)


# How long the exit waits in all for calls of other threads to stop.
LEAVE_LIMIT = 10


def test_the_finalizing_thread_waits_for_a_call_that_never_stops_only_up_to_the_limit():
    # A daemon thread's call on `shared` is held up for good (it never reaches
    # its next check) when the program leaves with status 3, and a __del__ at
    # finalization uses `shared`: in a call that keeps the GIL once it has the
    # object, then in one that releases it. Both get RuntimeError once the
    # exit's wait for calls has run out (its limit starts with the first of
    # them), and the process ends with its status before its static objects
    # are destroyed, as without the __del__. The __del__ and the end of
    # finalization share the one limit: after the first error the exit waits
    # no more, so the rest of it takes far less than the limit.
    code = SETUP + LIBRARY + textwrap.dedent(HOLD) + textwrap.dedent(AT_THE_END) + \
        textwrap.dedent("""
        def busy_errors(shared, clock):
            errors, times = [], [clock()]
            for call in (shared.qubits,
                         lambda: shared.get_gradients_and_expectation([0.7], HAM, ADJOINT_DIFF)):
                try:
                    call()
                    errors.append("ran")
                except RuntimeError as error:
                    errors.append("on another thread" in str(error) and "exits" in str(error))
                times.append(clock())
            return errors + times
        shared = long_circuit(2)
        AtTheEnd(busy_errors, shared, time.monotonic)
        hold(start_in_call(endless, 2, shared), signal.SIGUSR2)
        sys.exit(3)
    """)
    status, lines, err = run_child(code)
    ended = time.monotonic()  # the child's clock: CLOCK_MONOTONIC is the system's
    words = lines[0].split()
    assert (status, len(lines), words[:4]) == (3, 1, ["finalizing", "True", "True", "True"]), (
        status, lines, err)
    started, first_error, second_error = map(float, words[4:])
    assert first_error - started >= LEAVE_LIMIT, (lines, err)
    assert ended - first_error < LEAVE_LIMIT, (ended, lines, err)


def test_the_finalizing_thread_runs_its_call_itself_while_calls_that_never_stop_hold_the_team():
    # Daemon threads' calls, held up for good, keep the library's two team
    # threads (one per core) at work when the program leaves with status 3. A
    # __del__ at finalization computes on an object of its own: its call runs
    # on the finalizing thread instead of waiting for a team thread that never
    # becomes free, and the process then ends as without the __del__.
    code = SETUP + LIBRARY + textwrap.dedent(HOLD) + textwrap.dedent(AT_THE_END) + \
        textwrap.dedent("""
        AtTheEnd(lambda: [right([gradient(0.7)], [0.7])])
        for _ in range(2):
            hold(start_in_call(endless, 16), signal.SIGUSR2)
        sys.exit(3)
    """)
    status, lines, err = run_child(code)
    assert (status, lines) == (3, ["finalizing True True"]), (status, lines, err)


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator is not safe to fork while another "
                           "thread allocates: the child may wait for its lock for ever")
def test_a_forked_child_waits_only_for_its_own_calls():
    # The parent's daemon thread is in a call when the main thread forks: the
    # child, which has no such thread, computes, and ends with its status
    # through exit(), not after waiting for a call it does not have.
    code = SETUP + LIBRARY + textwrap.dedent("""
        start_in_call(endless, 16)
        pid = os.fork()
        if pid == 0:
            report("child", right([gradient(0.7)], [0.7]))
            sys.exit(5)
        report("child status", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
        os._exit(0)
    """)
    status, lines, err = run_child(code)
    assert (status, lines) == (0, ["child True", EXIT_FUNCTIONS_RAN, "child status 5"]), (
        status, lines, err)
