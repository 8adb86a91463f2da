"""Ctrl-C during long native calls, placed and judged by the work done rather
than by the clock, so that neither a loaded or slow machine nor a slower
build (the sanitizers make every step several times slower) changes what a
bound means.

The child interrupts itself: a CPU-time timer sends a signal once the call
has used a share of its own CPU time, or a multiple of the CPU time of the
same call made smaller, both measured in the same child right before; the
child reports the CPU time used from the signal to the call's check for
Ctrl-C and to the end of its unwinding. A call that stops at its next check
spends a poll interval and a stretch of work between two checks there, a
small part of its work; one that runs on spends the rest of its work. The
child is held to two cores and two OpenMP threads, and its idle threads sleep
rather than spin, so that a stop delayed by a busy machine does not fill the
time with their waiting."""
import ctypes
import os
import signal
import subprocess
import sys
import threading
import time

from pytavro3.core import CNOT, H, RX, RY
from pytavro3.ormel import Ormel

ROOT = os.path.dirname(os.path.abspath(__file__))

# How long a call may take to end after the signal before it counts as not
# stopped: a hang limit only, far above any stop on a loaded machine.
HANG_LIMIT = 60


# Groups of a gradient batch of long_ansatz() that take tens of seconds of CPU
# time or more (milliseconds each), while the batch holds about 4 MiB: two
# states of 16 KiB and under 200 bytes a group for its result and values.
LONG_GROUPS = 20000


def long_ansatz():
    """An Ormel of one parameter p on 10 qubits, 1,603 gates: H(1),
    RX(0, p[0]), CNOT(0, 1), then 200 layers of fixed rotations of qubits 2 to
    9, so that <Z0> is cos(p[0]) and its derivative -sin(p[0]). Its gradient
    takes milliseconds, gate by gate, and a state of 10 qubits is small enough
    that the work stays on the calling thread however loaded the machine is."""
    omc = Ormel()
    omc.set_Param([1])
    omc << H(1) << RX(0, omc.Param([0])) << CNOT(0, 1)
    for layer in range(200):
        for q in range(2, 10):
            omc << RY(q, 0.1 + 0.01 * layer)
    return omc


def ansatz(qubits):
    """An Ormel of one parameter p on `qubits` qubits: H(1), RX(0, p[0]),
    CNOT(0, 1), then H on every further qubit, so that <Z0> is cos(p[0])."""
    omc = Ormel()
    omc.set_Param([1])
    omc << H(1) << RX(0, omc.Param([0])) << CNOT(0, 1)
    for q in range(2, qubits):
        omc << H(q)
    return omc


def interrupt_after_cpu(cpu_seconds):
    """Starts a thread that sends this process SIGINT once its threads have
    used `cpu_seconds` of CPU time from now; returns a function that gives the
    CPU time used since the signal (None before it). The thread needs the
    interpreter lock to look, so a call that holds the lock through its work
    is never interrupted and runs to its end."""
    start = time.process_time()
    sent = []

    def watch():
        while time.process_time() - start < cpu_seconds:
            time.sleep(0.002)
        sent.append(time.process_time())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=watch, daemon=True).start()
    return lambda: time.process_time() - sent[0] if sent else None


class CpuTimer:
    """Sends this process `signum` once its CPU time, as time.process_time()
    counts it (all threads), reaches a given value; needs no thread, so it
    lands inside a call that holds the interpreter lock. The CPU-time itimer
    (ITIMER_PROF) counts ticks instead, which on a loaded machine run tens of
    milliseconds ahead of process_time() or behind it; this timer is a POSIX
    timer on process_time()'s own clock, late by a tick at most."""

    class _TimerSetting(ctypes.Structure):
        _fields_ = [("it_interval", ctypes.c_long * 2), ("it_value", ctypes.c_long * 2)]

    class _Sigevent(ctypes.Structure):  # sigev_notify 0: SIGEV_SIGNAL
        _fields_ = [("sigev_value", ctypes.c_void_p), ("sigev_signo", ctypes.c_int),
                    ("sigev_notify", ctypes.c_int), ("_rest", ctypes.c_int * 12)]

    _libc = ctypes.CDLL(None, use_errno=True)

    def __init__(self, signum):
        self._timer = ctypes.c_void_p()
        event = self._Sigevent(sigev_signo=signum, sigev_notify=0)
        if self._libc.timer_create(time.CLOCK_PROCESS_CPUTIME_ID, ctypes.byref(event),
                                   ctypes.byref(self._timer)) != 0:
            raise OSError(ctypes.get_errno(), "timer_create")

    def fire_at(self, cpu_time):
        """Arms the timer for process_time() == `cpu_time`; None disarms it."""
        value = (0, 0) if cpu_time is None else (int(cpu_time), int(cpu_time % 1 * 1e9))
        setting = self._TimerSetting(it_value=(ctypes.c_long * 2)(*value))
        if self._libc.timer_settime(self._timer, 1, ctypes.byref(setting), None) != 0:  # absolute
            raise OSError(ctypes.get_errno(), "timer_settime")


def cpu_of(call):
    """The CPU time of `call()` up to its return; what it returned is freed
    after."""
    start = time.process_time()
    kept = call()
    return time.process_time() - start


def _interrupt_at(call, at):
    """Runs `call()` with a CpuTimer whose SIGPROF raises KeyboardInterrupt
    once the process has used `at` more seconds of CPU time; the handler runs
    inside the call's check for Ctrl-C and notes when. Prints "started", then
    "interrupted" with the CPU time from the signal to the check and to the
    end of the unwinding (or "finished"); returns the CPU time of the signal."""
    asked = []

    def on_timer(signum, frame):
        asked.append(time.process_time())
        raise KeyboardInterrupt

    signal.signal(signal.SIGPROF, on_timer)
    timer = CpuTimer(signal.SIGPROF)
    at += time.process_time()
    timer.fire_at(at)
    try:
        print("started", flush=True)
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", asked[0] - at, time.process_time() - at, flush=True)
    timer.fire_at(None)
    return at


def interrupt_at_share(call, uninterrupted, share):
    """In a child: runs `call()` interrupted once it has used `share` of the
    CPU time that `uninterrupted()`, the same work uninterrupted, takes up to
    its return. The uninterrupted runs frame the interrupted one: a first run
    gets its memory from the system (the interrupted call reuses it), and the
    next ones still vary while the allocator settles (a run up to 2.5 times
    as long as a later one), so the faster of the two right before the
    interrupted call sets the signal, early enough to land inside it; the
    last comes right after it. A load on the machine weighs on all of them
    alike. Prints what _interrupt_at() prints, then "at" with the CPU time
    up to the signal and "rest" with the rest of the uninterrupted call after
    that point (the mean of the runs before and after it)."""
    cpu_of(uninterrupted)
    returned = min(cpu_of(uninterrupted) for _ in range(2))
    start = time.process_time()
    at = _interrupt_at(call, returned * share) - start
    returned_after = cpu_of(uninterrupted)
    print("at", at, "rest", (returned + returned_after) / 2 - at, flush=True)


def interrupt_after_reference(call, reference, times):
    """In a child: runs `call()` interrupted once it has used `times` the CPU
    time of `reference()`, the same call made smaller (a part of its input),
    for a call too long to be run whole for its figures; its work after the
    signal is many references. The reference is timed as in
    interrupt_at_share: a first run, then the faster of two. Prints what
    _interrupt_at() prints, then "at" with the CPU time up to the signal and
    "reference" with the reference's."""
    cpu_of(reference)
    returned = min(cpu_of(reference) for _ in range(2))
    start = time.process_time()
    at = _interrupt_at(call, returned * times) - start
    print("at", at, "reference", returned, flush=True)


def assert_stopped_at_its_check(lines, err):
    """The call run by interrupt_at_share or interrupt_after_reference (its
    lines first in `lines`) ended with KeyboardInterrupt soon after the
    signal. A call with no check runs through the rest of its work before
    the handler runs; one that checks, a poll interval and the longest
    stretch between two checks: at most half the rest of the call, or half
    its reference, itself many times shorter than the rest of the call. The
    time from the check to the end is the unwinding, which frees what the
    call built before the signal, and for work on a team thread (whose
    caller asks its check while it waits) the work's own stop: less than the
    work before the signal took. Every figure comes from the same child,
    close in time, so that a load on the machine and the speed of the build
    weigh on all alike."""
    assert len(lines) >= 2 and lines[0].startswith("interrupted ") and \
        lines[1].startswith("at "), (lines, err)
    to_check, to_end = map(float, lines[0].split()[1:])
    at, work = map(float, lines[1].split()[1::2])
    assert lines[1].split()[2] in ("rest", "reference"), (lines, err)
    assert to_check < work / 2, (lines, err)
    assert to_end - to_check < at, (lines, err)


# Put in front of each child: Python's SIGINT handler back (a child started
# from a non-interactive shell's background job inherits SIGINT ignored), two
# cores, and the helpers above.
PRELUDE = """
import os, signal, sys
signal.signal(signal.SIGINT, signal.default_int_handler)
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
sys.path.insert(0, %r)
from interrupting import (LONG_GROUPS, ansatz, interrupt_after_cpu, interrupt_after_reference,
                          interrupt_at_share, long_ansatz)
""" % ROOT


def run_child(code, env=None):
    """Runs `code` in a fresh interpreter with two OpenMP threads that sleep
    when idle and one BLAS thread, and a traceback should it crash; waits as
    long as it takes to print "started", then at most HANG_LIMIT seconds.
    Returns the lines printed after "started", and the exit status with the
    end of stderr."""
    # Unbuffered: the first line is read a byte at a time, so that lines
    # printed right after it stay in the pipe for communicate(), which reads
    # the pipe itself and would miss any read ahead into a buffer.
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, bufsize=0,
                             env=dict(os.environ, OMP_NUM_THREADS="2", OMP_WAIT_POLICY="passive",
                                      OPENBLAS_NUM_THREADS="1", PYTHONFAULTHANDLER="1",
                                      **(env or {})))
    try:
        first = child.stdout.readline().decode().strip()
        if first != "started":
            out, err = (s.decode() for s in child.communicate())
            return [first] + out.split("\n"), "exit status %d: %s" % (child.returncode, err[-2000:])
        try:
            out, err = (s.decode() for s in child.communicate(timeout=HANG_LIMIT))
        except subprocess.TimeoutExpired:
            return ["not stopped within %d s" % HANG_LIMIT], ""
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    return out.strip().split("\n"), "exit status %d: %s" % (child.returncode, err[-2000:])
