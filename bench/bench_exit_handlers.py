"""Exit handlers that wait for daemon threads' calls, and programs that end
while daemon threads are in calls.

Timings: three ways an exit handler (registered before the library is
imported) waits for work on daemon threads, each timed against the same work
done by the main thread before it returns: a queue worker handed one
gradient, a daemon thread's gradient under way when the main thread returns,
and a ThreadPool's gradients. A child process does the work once per run, in
the handler ("exit") or in the main thread ("main"); the modes and the builds
alternate, --repeats times each, so that they share the machine's load.
Prints the median time per case, mode and build, the exit-to-main ratio, and
whether every answer matched the main mode's.

Exits: --runs children with 2 or 4 daemon threads in endless loops of calls
(8 or 16 qubits, gradient or noisy expectation) when the main thread returns,
with or without an exit handler registered before the first call that
computes on the main thread; prints the exit statuses seen per build.

    PYTHONPATH=build/python python bench/bench_exit_handlers.py \\
        [--builds new=build/python,old=../base/build/python] [--qubits 18] \\
        [--repeats 5] [--runs 40] [--timeout 60]
"""
import argparse
import collections
import itertools
import os
import statistics
import subprocess
import sys
import time

COMMON = """
import atexit, os, sys, threading, time
MODE = sys.argv[1]
handlers = []
import multiprocessing.pool  # its exit function ends pools: registered before the handler
if MODE == "exit":
    atexit.register(lambda: handlers[0]())
import numpy as np
from pytavro3 import core
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel
N = {qubits}
HAM = Hamiltonian(pauli_with_coef_s={{**{{f"Z{{q}} Z{{q + 1}}": 1.0 for q in range(N - 1)}},
                                     **{{f"X{{q}}": 0.7 for q in range(N)}}}})

def gradient(seed):
    omc = Ormel()
    omc.set_Param([2, N])
    for layer in range(2):
        for q in range(N):
            omc << core.RY(q, omc.Param([layer, q]))
        for q in range(N - 1):
            omc << core.CNOT(q, q + 1)
    x = np.random.default_rng(seed).uniform(-np.pi, np.pi, 2 * N)
    return np.asarray(omc.get_gradients_and_expectation(x, HAM, ADJOINT_DIFF).gradients())

def done(seconds, gradients):
    print("%.6f %r" % (seconds, [round(float(g.sum()), 9) for g in gradients]), flush=True)

def run(work):
    if MODE == "exit":
        handlers.append(work)
    else:
        work()
"""

CASES = {
    "queue worker": """
import queue
jobs, answers = queue.Queue(), queue.Queue()
def serve():
    while True:
        answers.put(gradient(jobs.get()))
threading.Thread(target=serve, daemon=True).start()
jobs.put(0)
answers.get()
def work():
    start = time.perf_counter()
    jobs.put(1)
    answer = answers.get(timeout=60)
    done(time.perf_counter() - start, [answer])
run(work)
""",
    "call under way at return": """
box = {}
def compute():
    start = time.perf_counter()
    box["g"] = gradient(1)
    box["t"] = time.perf_counter() - start
thread = threading.Thread(target=compute, daemon=True)
thread.start()
def work():
    thread.join(60)
    done(box["t"], [box["g"]])
run(work)
""",
    "thread pool": """
pool = multiprocessing.pool.ThreadPool(3)
start = time.perf_counter()
pending = pool.map_async(gradient, range(6))
def work():
    answers = pending.get(timeout=60)
    done(time.perf_counter() - start, answers)
run(work)
""",
}

ENDING = """
import atexit, os, sys, threading, time
threads, qubits, kind, handler = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
if handler == "yes":
    def at_exit():
        omc = ansatz(4)
        print("handler", omc.get_gradients([0.3], HAM, ADJOINT_DIFF), flush=True)
    atexit.register(at_exit)
import numpy as np
from pytavro3.core import CNOT, H, NoiseModel, QuantumError, RX
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel
HAM = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})
MODEL = NoiseModel()
MODEL.add_single_qubit_error("H", QuantumError(1, {"X": 0.1, "I": 0.9}))

def ansatz(n):
    omc = Ormel()
    omc.set_Param([1])
    omc << H(1) << RX(0, omc.Param([0])) << CNOT(0, 1)
    for q in range(2, n):
        omc << H(q)
    return omc

def loop():
    omc = ansatz(qubits)
    while True:
        if kind == "gradient":
            omc.get_gradients([0.3], HAM, ADJOINT_DIFF)
        else:
            omc(np.array([0.3])).expval_hamiltonian(HAM, 1000, MODEL)

for _ in range(threads):
    threading.Thread(target=loop, daemon=True).start()
time.sleep(0.3)
"""


def child(pythonpath, code, args, timeout):
    env = dict(os.environ, PYTHONPATH=pythonpath)
    start = time.perf_counter()
    try:
        out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                             env=env, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, "", time.perf_counter() - start
    return out.returncode, out.stdout, time.perf_counter() - start


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """Keeps the description's layout and adds each option's default to its help."""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=HelpFormatter)
    parser.add_argument("--builds", default="new=" + os.environ.get("PYTHONPATH", "build/python"),
                        help="comma-separated NAME=DIR pairs, DIR a PYTHONPATH holding pytavro3")
    parser.add_argument("--qubits", type=int, default=18, help="qubits of the timed gradients")
    parser.add_argument("--repeats", type=int, default=5,
                        help="timed runs per case, mode and build")
    parser.add_argument("--runs", type=int, default=40, help="exit children per build")
    parser.add_argument("--timeout", type=float, default=60, help="seconds a child may take")
    args = parser.parse_args()
    builds = dict(b.split("=", 1) for b in args.builds.split(","))
    print("load average at start: %.2f %.2f %.2f" % os.getloadavg())

    times = collections.defaultdict(list)
    answers = collections.defaultdict(set)
    failures = collections.Counter()
    for _ in range(args.repeats):
        for case, mode, build in itertools.product(CASES, ("main", "exit"), builds):
            code = COMMON.format(qubits=args.qubits) + CASES[case]
            status, out, _ = child(builds[build], code, [mode], args.timeout)
            words = out.split(" ", 1)
            if status != 0 or len(words) != 2:
                failures[case, mode, build] += 1
                continue
            times[case, mode, build].append(float(words[0]))
            answers[case, build].add(words[1].strip())
    print("\n%-26s %-6s %10s %10s %7s %s" % ("case", "build", "main s", "exit s", "ratio",
                                             "answers agree / failed runs"))
    for case, build in itertools.product(CASES, builds):
        med = {m: statistics.median(times[case, m, build]) if times[case, m, build] else None
               for m in ("main", "exit")}
        ratio = med["exit"] / med["main"] if med["exit"] and med["main"] else None
        print("%-26s %-6s %10s %10s %7s %s / main %d exit %d" % (
            case, build, *("%.3f" % med[m] if med[m] else "-" for m in ("main", "exit")),
            "%.2f" % ratio if ratio else "-", len(answers[case, build]) == 1,
            failures[case, "main", build], failures[case, "exit", build]))

    statuses = collections.defaultdict(collections.Counter)
    combos = list(itertools.product((2, 4), (8, 16), ("gradient", "expectation"), ("no", "yes")))
    slowest = collections.defaultdict(float)
    for run in range(args.runs):
        for build in builds:
            threads, qubits, kind, handler = combos[run % len(combos)]
            status, _, seconds = child(builds[build], ENDING,
                                       [str(threads), str(qubits), kind, handler], args.timeout)
            statuses[build][status] += 1
            slowest[build] = max(slowest[build], seconds)
    print("\nexit statuses of %d runs with daemon threads in calls at exit:" % args.runs)
    for build in builds:
        print("  %-6s %s (slowest run %.2f s)" % (build, dict(statuses[build]), slowest[build]))
    print("load average at end: %.2f %.2f %.2f" % os.getloadavg())


if __name__ == "__main__":
    main()
