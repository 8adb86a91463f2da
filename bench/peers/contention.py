"""ormel's gradient while other work of the same process competes for the cores.

The ansatz and observable are those of variational.py (layers of RY and RZ on
every qubit and a CNOT ladder; H = sum Z_q Z_q+1 + 0.7 sum X_q). Every case
times ormel's adjoint gradient request (get_gradients_and_expectation) the
way a user runs it, in worker processes of its own, side by side and in
interleaved rounds, so that a change of the machine's load falls on every
column alike. Times are medians of all calls, in ms.

- matmul: a 600x600 NumPy matrix product before every gradient. Columns: the
  default environment; the same with one OpenMP thread (omp_set_num_threads
  in the worker); and a worker started with OPENBLAS_NUM_THREADS=1, whose
  BLAS runs on the calling thread alone. Target: default at most the
  one-thread time (/1thr). /ob1 shows what the BLAS workers cost: they spin on
  their cores for about 0.1 s after each product without giving way, so a
  gradient that ends within that time can use only the cores they leave.
- bfgs, lbfgsb: scipy.optimize.minimize(f, x0, jac=True) with BFGS or
  L-BFGS-B for --iterations iterations, f returning the expectation and the
  gradient (4 iterations from 20 qubits on). Columns as for matmul, and the
  whole optimisation's time.
- threads2, threads4: two or four Python threads each calling gradients on a
  circuit of its own for --seconds seconds; against the same with one OpenMP
  thread per caller (each thread sets its own maximum to 1). Per-call median
  and throughput (calls per second, all threads). Targets: median at most
  1.2x, throughput at least that of one thread per caller.
- after: the gradient and expval_hamiltonian on a result (of Ormel.__call__)
  from a threading.Thread started after the main thread made the same calls,
  against the main thread's (12, 16, 20 qubits). Target: at most 1.2x.
- pool2, pool4: concurrent.futures.ThreadPoolExecutor with 2 or 4 workers
  mapping the gradient over 200 parameter sets (16 qubits), against the same
  200 calls one after another on the main thread and against one call on one
  OpenMP thread. Targets: throughput at least 0.9x the sequential one, per
  call at most the one-thread time.
- fork2, fork4: a multiprocessing Pool of 2 or 4 processes with the fork
  start method mapping the gradient over 200 parameter sets (16 qubits),
  created after the parent's own gradient, against the same in a worker
  started with OMP_NUM_THREADS=1. A pool that does not finish within 60 s
  (a child that hangs) shows "hung". Target: throughput at least that of
  OMP_NUM_THREADS=1.
- peer: the gradient of PennyLane Lightning (a simulator with an OpenMP
  runtime of its own) called alternately with ormel's in one process, against
  ormel alone in the same worker. Target: at most 1.3x alone.
- idle: the default gradient against Lightning's adjoint Jacobian, each in
  a worker of its own, on the machine as it is (12 to 22 qubits).
- busy: while four processes spin on a core each, the gradient with the
  default thread count, with OMP_NUM_THREADS=4 and with OMP_NUM_THREADS=8,
  each against one thread. Target: at most 1.2x one thread.
- procs4, procs8: 4 or 8 processes calling gradients at the same time, with
  the default thread count and with one OpenMP thread each. Target: at most
  1.3x one thread.

    bench/peers/run.sh contention.py [--cases matmul,bfgs,...] [--qubits 12,14,16,20]
        [--quick] [--builds before=/path/to/build,after=/other/build]

--quick runs every case at fewer sizes and for less time; --cases picks
cases, --qubits sizes. --builds runs every case on each named build tree
(its python directory), the builds' workers side by side in the same rounds,
one row per build.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import threading
import time

import numpy as np

from variational import LightningCase, ormel_ansatz, zz_x_terms

ALL_CASES = ("matmul,bfgs,lbfgsb,threads2,threads4,after,pool2,pool4,fork2,fork4,peer,idle,busy,"
             "procs4,procs8")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--cases", default=ALL_CASES)
    p.add_argument("--qubits", default=None,
                   help="sizes for matmul, bfgs, lbfgsb (default 12,14,16,20; "
                        "threads and processes 16,18; peer 16)")
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--rounds", type=int, default=None, help="interleaved rounds per size")
    p.add_argument("--iterations", type=int, default=None, help="optimiser iterations")
    p.add_argument("--seconds", type=float, default=None,
                   help="seconds of each threads/processes measurement")
    p.add_argument("--quick", action="store_true")
    p.add_argument("--builds", default=None, metavar="LABEL=DIR,...",
                   help="build trees to compare (default: pytavro3 as imported)")
    p.add_argument("--worker", action="store_true", help=argparse.SUPPRESS)
    return p.parse_args()


def terms(n):
    return zz_x_terms(n, 0.7)


OMP = None


def omp():
    """The OpenMP runtime ormel runs on, to set a thread's maximum."""
    global OMP
    if OMP is None:
        OMP = ctypes.CDLL("libgomp.so.1")
        OMP.omp_get_max_threads.restype = ctypes.c_int
    return OMP


class Ansatz:
    def __init__(self, n, layers):
        from pytavro3.hamiltonian import Hamiltonian
        from pytavro3.ormel import DiffMethod

        self.n, self.layers = n, layers
        self.adjoint = DiffMethod.ADJOINT_DIFF
        self.omc = ormel_ansatz(n, layers)
        self.ham = Hamiltonian(pauli_with_coef_s=terms(n))
        self.x0 = np.random.default_rng(7).uniform(-np.pi, np.pi, size=2 * layers * n)

    def value_and_grad(self, x):
        res = self.omc.get_gradients_and_expectation(np.asarray(x, dtype=float), self.ham,
                                                     self.adjoint)
        return res.expectation_val(), np.asarray(res.gradients())


class OneThread:
    """Sets the calling thread's OpenMP maximum for a block."""

    def __init__(self, on):
        self.on = on

    def __enter__(self):
        if self.on:
            self.saved = omp().omp_get_max_threads()
            omp().omp_set_num_threads(1)

    def __exit__(self, *exc):
        if self.on:
            omp().omp_set_num_threads(self.saved)


def lightning(n, layers, x):
    """Lightning's adjoint gradient of this script's ansatz and observable."""
    return LightningCase(n, layers, np.asarray(x).reshape(layers, 2, n), x_coefficient=0.7)


# ---------------------------------------------------------------- worker side

def time_gradients(ansatz, one_thread=False, calls=None, until=None, before=None):
    """Times `calls` gradients, or gradients until the wall-clock time `until`
    (time.time()); `before`, when given, runs untimed before each."""
    times = []
    with OneThread(one_thread):
        while len(times) < calls if calls is not None else time.time() < until:
            if before:
                before()
            start = time.perf_counter()
            ansatz.value_and_grad(ansatz.x0)
            times.append(time.perf_counter() - start)
    return {"times": times}


def run_matmul(ansatz, one_thread, calls):
    a = np.random.default_rng(1).random((600, 600))
    return time_gradients(ansatz, one_thread, calls, before=lambda: a @ a)


def run_minimize(ansatz, one_thread, method, iterations):
    from scipy.optimize import minimize

    times = []

    def f(x):
        start = time.perf_counter()
        value, grad = ansatz.value_and_grad(x)
        times.append(time.perf_counter() - start)
        return value, grad

    with OneThread(one_thread):
        start = time.perf_counter()
        minimize(f, ansatz.x0, jac=True, method=method,
                 options={"maxiter": iterations, "gtol": 1e-12})
        total = time.perf_counter() - start
    return {"times": times, "total": total}


def run_threads(n, layers, callers, one_thread, seconds):
    ansatze = [Ansatz(n, layers) for _ in range(callers)]
    times = [[] for _ in range(callers)]
    barrier = threading.Barrier(callers + 1)
    stop = [0.0]

    def call(i):
        with OneThread(one_thread):
            ansatze[i].value_and_grad(ansatze[i].x0)  # warm-up
            barrier.wait()
            while time.perf_counter() < stop[0]:
                start = time.perf_counter()
                ansatze[i].value_and_grad(ansatze[i].x0)
                times[i].append(time.perf_counter() - start)

    pool = [threading.Thread(target=call, args=(i,)) for i in range(callers)]
    for t in pool:
        t.start()
    stop[0] = time.perf_counter() + 3600
    barrier.wait()
    start = time.perf_counter()
    stop[0] = start + seconds
    for t in pool:
        t.join()
    wall = time.perf_counter() - start
    flat = [t for ts in times for t in ts]
    return {"times": flat, "calls": len(flat), "wall": wall}


def median_calls(f, calls):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        f()
        times.append(time.perf_counter() - start)
    return times


def run_after(ansatz, calls):
    """The gradient and expval_hamiltonian from the main thread, then from a
    thread started afterwards."""
    result = ansatz.omc(ansatz.x0.reshape(ansatz.layers, 2, ansatz.n))
    expval = lambda: result.expval_hamiltonian(ansatz.ham)  # noqa: E731
    grad = lambda: ansatz.value_and_grad(ansatz.x0)  # noqa: E731
    grad()
    expval()
    answer = {"grad": median_calls(grad, calls), "expval": median_calls(expval, calls)}

    def other():
        answer["grad_thread"] = median_calls(grad, calls)
        answer["expval_thread"] = median_calls(expval, calls)

    t = threading.Thread(target=other)
    t.start()
    t.join()
    return answer


def parameter_sets(ansatz, count):
    return list(np.random.default_rng(11).uniform(-np.pi, np.pi, size=(count, ansatz.x0.size)))


def run_thread_pool(ansatz, workers, count):
    """`count` gradients over a ThreadPoolExecutor of `workers` threads, and
    one after another on the main thread; each thread has an Ansatz of its own."""
    from concurrent.futures import ThreadPoolExecutor

    xs = parameter_sets(ansatz, count)
    local = threading.local()

    def call(x):
        if not hasattr(local, "ansatz"):
            local.ansatz = Ansatz(ansatz.n, ansatz.layers)
            local.ansatz.value_and_grad(x)  # warm-up
        start = time.perf_counter()
        local.ansatz.value_and_grad(x)
        return time.perf_counter() - start

    start = time.perf_counter()
    seq = [median_calls(lambda: ansatz.value_and_grad(x), 1)[0] for x in xs]
    seq_wall = time.perf_counter() - start
    with ThreadPoolExecutor(workers) as pool:
        list(pool.map(call, xs[:workers * 2]))  # every worker warm
        start = time.perf_counter()
        times = list(pool.map(call, xs))
        wall = time.perf_counter() - start
    with OneThread(True):
        one = median_calls(lambda: ansatz.value_and_grad(ansatz.x0), 20)
    return {"times": times, "wall": wall, "seq": seq, "seq_wall": seq_wall, "one": one}


FORK_ANSATZ = None


def fork_gradient(x):
    return float(FORK_ANSATZ.value_and_grad(x)[0])


def run_fork_pool(ansatz, processes, count):
    """`count` gradients over a fork-start Pool of `processes`, created after
    this process's own gradient; None when it does not finish within 60 s."""
    import multiprocessing
    import warnings

    global FORK_ANSATZ
    FORK_ANSATZ = ansatz
    xs = parameter_sets(ansatz, count)
    ansatz.value_and_grad(ansatz.x0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        pool = multiprocessing.get_context("fork").Pool(processes)
    try:
        start = time.perf_counter()
        pool.map_async(fork_gradient, xs).get(timeout=60)
        wall = time.perf_counter() - start
        pool.close()
    except multiprocessing.TimeoutError:
        wall = None
    finally:
        pool.terminate()
        pool.join()
    return {"wall": wall, "calls": count}


def run_lightning(peer, calls):
    times = []
    for _ in range(calls):
        start = time.perf_counter()
        peer.gradient()
        times.append(time.perf_counter() - start)
    return {"times": times}


def worker():
    """Answers the driver's JSON lines on stdin, one JSON line each."""
    ansatz, peer = None, None
    for line in sys.stdin:
        cmd = json.loads(line)
        kind = cmd["kind"]
        if kind == "size":
            ansatz = Ansatz(cmd["n"], cmd["layers"])
            peer = lightning(cmd["n"], cmd["layers"], ansatz.x0) if cmd.get("peer") else None
            ansatz.value_and_grad(ansatz.x0)
            answer = {}
        elif kind == "matmul":
            answer = run_matmul(ansatz, cmd["one_thread"], cmd["calls"])
        elif kind == "minimize":
            answer = run_minimize(ansatz, cmd["one_thread"], cmd["method"], cmd["iterations"])
        elif kind == "threads":
            answer = run_threads(cmd["n"], cmd["layers"], cmd["callers"], cmd["one_thread"],
                                 cmd["seconds"])
        elif kind == "peer":
            answer = time_gradients(ansatz, calls=cmd["calls"],
                                    before=peer.gradient if cmd["alternate"] else None)
        elif kind == "calls":
            answer = time_gradients(ansatz, cmd["one_thread"], calls=cmd["calls"])
        elif kind == "after":
            answer = run_after(ansatz, cmd["calls"])
        elif kind == "pool":
            answer = run_thread_pool(ansatz, cmd["workers"], cmd["count"])
        elif kind == "fork":
            answer = run_fork_pool(ansatz, cmd["processes"], cmd["count"])
        elif kind == "lightning":
            answer = run_lightning(peer, cmd["calls"])
        elif kind == "loop":
            answer = time_gradients(ansatz, cmd["one_thread"], until=cmd["until"])
        else:
            raise ValueError(kind)
        print(json.dumps(answer), flush=True)


# ---------------------------------------------------------------- driver side

class Worker:
    def __init__(self, build, env_extra=None):
        env = dict(os.environ)
        env.update(env_extra or {})
        if build:
            env["PYTHONPATH"] = os.path.join(build, "python") + (
                os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
        self.process = subprocess.Popen([sys.executable, __file__, "--worker"],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, env=env)

    def send(self, **cmd):
        self.process.stdin.write(json.dumps(cmd) + "\n")
        self.process.stdin.flush()

    def receive(self):
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError("a worker ended")
        return json.loads(answer)

    def ask(self, **cmd):
        self.send(**cmd)
        return self.receive()

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def ms(seconds):
    return 1e3 * float(np.median(seconds)) if len(seconds) else float("nan")


def settle():
    # Let the last worker's spinning threads (OpenMP, BLAS) stop.
    time.sleep(0.15)


def blas_cases(args, case, sizes, rounds):
    """matmul, bfgs, lbfgsb: default, one OpenMP thread, OPENBLAS_NUM_THREADS=1."""
    method = {"bfgs": "BFGS", "lbfgsb": "L-BFGS-B"}.get(case)
    pairs = [(label, Worker(build), Worker(build, {"OPENBLAS_NUM_THREADS": "1"}))
             for label, build in args.builds]
    try:
        for n in sizes:
            t, total = {}, {}
            for label, default, ob1 in pairs:
                for w in (default, ob1):
                    w.ask(kind="size", n=n, layers=args.layers)
                for name in ("grad", "grad1", "ob1"):
                    t[label, name], total[label, name] = [], []
            calls = 30 if n < 20 else 8
            for _ in range(rounds):
                for label, default, ob1 in pairs:
                    for name, w, one in (("grad", default, False), ("ob1", ob1, False),
                                         ("grad1", default, True)):
                        if method:
                            r = w.ask(kind="minimize", one_thread=one, method=method,
                                      iterations=args.iterations if n < 20 else 4)
                            total[label, name].append(r["total"])
                        else:
                            r = w.ask(kind="matmul", one_thread=one, calls=calls)
                        t[label, name] += r["times"]
                        settle()
            for label, _, _ in pairs:
                g, g1, o = (ms(t[label, k]) for k in ("grad", "grad1", "ob1"))
                extra = ""
                if method:
                    extra = "  whole run (s): " + " ".join(
                        f"{np.median(total[label, k]):6.2f}" for k in ("grad", "ob1", "grad1"))
                print(f"{case:<11} {n:>3} {label:<7} {g:9.2f} {o:9.2f} {g1:9.2f}"
                      f"   {g / o:6.2f} {g / g1:6.2f}{extra}", flush=True)
    finally:
        for _, default, ob1 in pairs:
            default.close()
            ob1.close()


def threads_case(args, callers, sizes, rounds):
    workers = [(label, Worker(build)) for label, build in args.builds]
    try:
        for n in sizes:
            t = {(l, one): [] for l, _ in workers for one in (False, True)}
            calls = dict.fromkeys(t, 0)
            wall = dict.fromkeys(t, 0.0)
            for _ in range(rounds):
                for label, w in workers:
                    for one in (False, True):
                        r = w.ask(kind="threads", n=n, layers=args.layers, callers=callers,
                                  one_thread=one, seconds=args.seconds)
                        t[label, one] += r["times"]
                        calls[label, one] += r["calls"]
                        wall[label, one] += r["wall"]
                        settle()
            for label, _ in workers:
                g, g1 = ms(t[label, False]), ms(t[label, True])
                tp = calls[label, False] / wall[label, False]
                tp1 = calls[label, True] / wall[label, True]
                print(f"threads{callers:<4} {n:>3} {label:<7} {g:9.2f} {'':>9} {g1:9.2f}"
                      f"   {'':>6} {g / g1:6.2f}  calls/s {tp:7.1f} against {tp1:7.1f}"
                      f" ({tp / tp1:4.2f}x)", flush=True)
    finally:
        for _, w in workers:
            w.close()


def after_case(args, sizes, rounds):
    workers = [(label, Worker(build)) for label, build in args.builds]
    try:
        for n in sizes:
            keys = ("grad", "grad_thread", "expval", "expval_thread")
            t = {(l, k): [] for l, _ in workers for k in keys}
            for _ in range(rounds):
                for label, w in workers:
                    # Each round the main thread calls first, then a thread started after it.
                    w.ask(kind="size", n=n, layers=args.layers)
                    r = w.ask(kind="after", calls=calls_for(n))
                    for k in keys:
                        t[label, k] += r[k]
                    settle()
            for label, _ in workers:
                g, gt, e, et = (ms(t[label, k]) for k in keys)
                print(f"{'after':<11} {n:>3} {label:<7} {g:9.2f} {'':>9} {'':>9}   {'':>6} {'':>6}"
                      f"  thread {gt:9.2f} ({gt / g:4.2f}x); expval main {e:8.2f} thread"
                      f" {et:8.2f} ({et / e:4.2f}x)", flush=True)
    finally:
        for _, w in workers:
            w.close()


def pool_case(args, workers_count, sizes, rounds, count=200):
    workers = [(label, Worker(build)) for label, build in args.builds]
    try:
        for n in sizes:
            for _, w in workers:
                w.ask(kind="size", n=n, layers=args.layers)
            keys = ("times", "seq", "one")
            t = {(l, k): [] for l, _ in workers for k in keys}
            wall = {(l, k): 0.0 for l, _ in workers for k in ("wall", "seq_wall")}
            for _ in range(rounds):
                for label, w in workers:
                    r = w.ask(kind="pool", workers=workers_count, count=count)
                    for k in keys:
                        t[label, k] += r[k]
                    wall[label, "wall"] += r["wall"]
                    wall[label, "seq_wall"] += r["seq_wall"]
                    settle()
            for label, _ in workers:
                g, seq, one = (ms(t[label, k]) for k in keys)
                tp = rounds * count / wall[label, "wall"]
                tps = rounds * count / wall[label, "seq_wall"]
                print(f"pool{workers_count:<7} {n:>3} {label:<7} {g:9.2f} {'':>9} {one:9.2f}"
                      f"   {'':>6} {g / one:6.2f}  calls/s {tp:7.1f} against sequential"
                      f" {tps:7.1f} ({tp / tps:4.2f}x, sequential median {seq:.2f} ms)",
                      flush=True)
    finally:
        for _, w in workers:
            w.close()


def fork_case(args, processes, sizes, rounds, count=200):
    workers = [(label, one, Worker(build, {"OMP_NUM_THREADS": "1"} if one else None))
               for label, build in args.builds for one in (False, True)]
    try:
        for n in sizes:
            for _, _, w in workers:
                w.ask(kind="size", n=n, layers=args.layers)
            wall = {(l, one): [] for l, one, _ in workers}
            for _ in range(rounds):
                for label, one, w in workers:
                    wall[label, one].append(w.ask(kind="fork", processes=processes,
                                                  count=count)["wall"])
                    settle()
            for label, _, _ in [x for x in workers if not x[1]]:
                d, o = wall[label, False], wall[label, True]
                rate = lambda ws: ("hung" if None in ws  # noqa: E731
                                   else f"{count * len(ws) / sum(ws):7.1f}")
                ratio = ("" if None in d or None in o
                         else f" ({sum(o) / sum(d):4.2f}x)")
                print(f"fork{processes:<7} {n:>3} {label:<7} {'':>9} {'':>9} {'':>9}   {'':>6}"
                      f" {'':>6}  calls/s {rate(d)} against OMP_NUM_THREADS=1 {rate(o)}{ratio}",
                      flush=True)
    finally:
        for _, _, w in workers:
            w.close()


def peer_case(args, sizes, rounds):
    workers = [(label, Worker(build)) for label, build in args.builds]
    try:
        for n in sizes:
            for _, w in workers:
                w.ask(kind="size", n=n, layers=args.layers, peer=True)
            t = {(l, a): [] for l, _ in workers for a in (False, True)}
            calls = 30 if n < 20 else 8
            for _ in range(rounds):
                for label, w in workers:
                    for alternate in (True, False):
                        t[label, alternate] += w.ask(kind="peer", alternate=alternate,
                                                     calls=calls)["times"]
                        settle()
            for label, _ in workers:
                g, alone = ms(t[label, True]), ms(t[label, False])
                print(f"{'peer':<11} {n:>3} {label:<7} {g:9.2f} {'':>9} {'':>9}   {'':>6}"
                      f" {'':>6}  alone {alone:9.2f} ({g / alone:4.2f}x)", flush=True)
    finally:
        for _, w in workers:
            w.close()


def procs_case(args, count, sizes, rounds):
    groups = [(label, [Worker(build) for _ in range(count)]) for label, build in args.builds]
    try:
        for n in sizes:
            t = {(l, one): [] for l, _ in groups for one in (False, True)}
            for _, workers in groups:
                for w in workers:
                    w.ask(kind="size", n=n, layers=args.layers)
            for _ in range(rounds):
                for label, workers in groups:
                    for one in (False, True):
                        until = time.time() + 0.3 + args.seconds  # a common start and end
                        for w in workers:
                            w.send(kind="loop", one_thread=one, until=until)
                        for w in workers:
                            t[label, one] += w.receive()["times"]
                        settle()
            for label, _ in groups:
                g, g1 = ms(t[label, False]), ms(t[label, True])
                print(f"procs{count:<6} {n:>3} {label:<7} {g:9.2f} {'':>9} {g1:9.2f}"
                      f"   {'':>6} {g / g1:6.2f}", flush=True)
    finally:
        for _, workers in groups:
            for w in workers:
                w.close()


def calls_for(n):
    return 30 if n <= 16 else (10 if n <= 20 else 4)


def idle_case(args, sizes, rounds):
    """The default gradient against Lightning's, every contender in a worker of its own."""
    workers = [(label, Worker(build)) for label, build in args.builds]
    lightning = Worker(args.builds[0][1])
    try:
        for n in sizes:
            for _, w in workers:
                w.ask(kind="size", n=n, layers=args.layers)
            lightning.ask(kind="size", n=n, layers=args.layers, peer=True)
            t = {label: [] for label, _ in workers}
            lt = []
            for _ in range(rounds):
                for label, w in workers:
                    t[label] += w.ask(kind="calls", one_thread=False, calls=calls_for(n))["times"]
                    settle()
                lt += lightning.ask(kind="lightning", calls=max(2, calls_for(n) // 3))["times"]
                settle()
            for label, _ in workers:
                g, lg = ms(t[label]), ms(lt)
                print(f"{'idle':<11} {n:>3} {label:<7} {g:9.2f} {'':>9} {'':>9}   {'':>6}"
                      f" {'':>6}  Lightning {lg:9.2f} ({g / lg:4.2f}x)", flush=True)
    finally:
        for _, w in workers:
            w.close()
        lightning.close()


def busy_case(args, sizes, rounds, spinning=4):
    """Default, OMP_NUM_THREADS=4 and 8 against one thread while `spinning`
    processes spin on a core each."""
    from variational import Busy

    envs = (("", {}), ("omp4", {"OMP_NUM_THREADS": "4"}), ("omp8", {"OMP_NUM_THREADS": "8"}))
    workers = [(label, tag, Worker(build, env)) for label, build in args.builds
               for tag, env in envs]
    try:
        for n in sizes:
            for _, _, w in workers:
                w.ask(kind="size", n=n, layers=args.layers)
            t = {(l, tag, one): [] for l, tag, _ in workers for one in (False, True)}
            with Busy(spinning):
                for _ in range(rounds):
                    for label, tag, w in workers:
                        for one in (False, True):
                            t[label, tag, one] += w.ask(kind="calls", one_thread=one,
                                                        calls=calls_for(n))["times"]
                            settle()
            for label, tag, _ in workers:
                g, g1 = ms(t[label, tag, False]), ms(t[label, tag, True])
                case = f"busy{spinning}" + (f" {tag}" if tag else "")
                print(f"{case:<11} {n:>3} {label:<7} {g:9.2f} {'':>9} {g1:9.2f}"
                      f"   {'':>6} {g / g1:6.2f}", flush=True)
    finally:
        for _, _, w in workers:
            w.close()


def main():
    args = parse_args()
    if args.worker:
        worker()
        return
    quick = args.quick
    rounds = args.rounds or (2 if quick else 3)
    args.iterations = args.iterations or (10 if quick else 20)
    args.seconds = args.seconds or (1.0 if quick else 3.0)

    def sizes(default):
        return [int(v) for v in (args.qubits or default).split(",")]

    if args.builds:
        args.builds = [tuple(item.split("=", 1)) for item in args.builds.split(",")]
    else:
        here = os.path.dirname(os.path.dirname(os.path.dirname(__import__("pytavro3").__file__)))
        args.builds = [("this", None)]
        print(f"pytavro3 from {here}")
    print(f"{os.cpu_count()} CPUs, {args.layers} layers, load average {os.getloadavg()[0]:.2f},"
          f" OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}"
          f" OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(unset)')}; builds: "
          + ", ".join(f"{label}={build or 'as imported'}" for label, build in args.builds))
    print("gradient medians in ms; /ob1 and /1thr are the default time over the"
          " OPENBLAS_NUM_THREADS=1 and one-OpenMP-thread times")
    print(f"{'case':<11} {'n':>3} {'build':<7} {'default':>9} {'ob1':>9} {'1thread':>9}"
          f"   {'/ob1':>6} {'/1thr':>6}")
    for case in args.cases.split(","):
        if case in ("matmul", "bfgs", "lbfgsb"):
            blas_cases(args, case, sizes("14,16" if quick else "12,14,16,20"), rounds)
        elif case in ("threads2", "threads4"):
            threads_case(args, int(case[-1]), sizes("16" if quick else "16,18"), rounds)
        elif case == "after":
            after_case(args, sizes("16" if quick else "12,16,20"), rounds)
        elif case in ("pool2", "pool4"):
            pool_case(args, int(case[-1]), sizes("16"), rounds)
        elif case in ("fork2", "fork4"):
            fork_case(args, int(case[-1]), sizes("16"), rounds)
        elif case == "peer":
            peer_case(args, sizes("16"), rounds)
        elif case == "idle":
            idle_case(args, sizes("12,16,20" if quick else "12,14,16,20,22"), rounds)
        elif case == "busy":
            busy_case(args, sizes("16" if quick else "16,18"), rounds)
        elif case in ("procs4", "procs8"):
            procs_case(args, int(case[5:]), sizes("16" if quick else "16,18"), rounds)
        else:
            raise SystemExit(f"unknown case {case}; cases: {ALL_CASES}")


if __name__ == "__main__":
    main()
