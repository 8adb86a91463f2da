#!/usr/bin/env python3
"""Decompositions side by side with Qiskit, in one run.

Times our two-qubit synthesis over CZ per Haar-random 4x4 unitary and our
quantum Shannon decomposition at 3 to 7 qubits (one thread), through the C++
benchmark binaries of the build tree, and Qiskit's TwoQubitBasisDecomposer(CZGate())
and qs_decomposition on Haar-random inputs of the same sizes in this process.
Prints each time and ours / Qiskit's. The measurements alternate over --rounds
rounds and every figure is the best seen, so a busy machine inflates both
sides alike. Qiskit runs with one thread for its linear algebra as well
(--peer-threads), so that both sides compare on one core.

    python decompositions.py [--build DIR] [--rounds 3] [--count 2000] [--min-time 0.3] [--peer-threads 1]
"""
import argparse
import os
import re
import subprocess
import sys
import time


def haar_unitary(dim, rng):
    import numpy as np
    a = (rng.standard_normal((dim, dim)) + 1j * rng.standard_normal((dim, dim))) / np.sqrt(2)
    q, r = np.linalg.qr(a)
    d = np.diag(r)
    return q * (d / np.abs(d))


def best_seconds(run, min_time, max_runs=50):
    best, total, runs = float("inf"), 0.0, 0
    while runs < 1 or (total < min_time and runs < max_runs):
        t0 = time.perf_counter()
        run()
        s = time.perf_counter() - t0
        best, total, runs = min(best, s), total + s, runs + 1
    return best


def ours_two_qubit(build, count):
    out = subprocess.run([os.path.join(build, "bench", "bench_two_qubit_decomposer"), "--count", str(count),
                          "--repeats", "3"], check=True, capture_output=True, text=True).stdout
    return float(re.search(r"decompose\s+([0-9.]+) us/call", out).group(1))


def ours_qsd(build, sizes, min_time):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    out = subprocess.run([os.path.join(build, "bench", "bench_qs_decomposition"), "--modes", "qsd", "--qubits",
                          ",".join(map(str, sizes)), "--min-time", str(min_time)],
                         check=True, capture_output=True, text=True, env=env).stdout
    times, gates = {}, {}
    for m in re.finditer(r"^qsd\s+(\d+)\s+([0-9.]+) ms\s+[0-9.]+ ms\s+[0-9.]+\s+[0-9.]+ ms\s+(\d+)", out, re.M):
        times[int(m.group(1))] = float(m.group(2)) * 1e3
        gates[int(m.group(1))] = int(m.group(3))
    return times, gates


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(here, "..", "..", "build"),
                        help="build tree holding bench/ (default: the repository's build/)")
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds, best kept (default 3)")
    parser.add_argument("--count", type=int, default=2000, help="Haar unitaries per two-qubit pass (default 2000)")
    parser.add_argument("--min-time", type=float, default=0.3,
                        help="seconds spent per Shannon figure and round (default 0.3)")
    parser.add_argument("--qubits", default="3,4,5,6,7", help="Shannon decomposition sizes (default 3,4,5,6,7)")
    parser.add_argument("--peer-threads", default="1",
                        help="threads of Qiskit's linear algebra and Rust code (default 1; 'default' leaves them)")
    args = parser.parse_args()
    sizes = [int(s) for s in args.qubits.split(",")]
    if args.peer_threads != "default":
        # Read once, when the libraries load: set before the first import.
        for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS", "RAYON_NUM_THREADS"):
            os.environ[name] = args.peer_threads
    import numpy as np

    try:
        from qiskit.circuit.library import CZGate
        from qiskit.synthesis import TwoQubitBasisDecomposer, qs_decomposition
    except ImportError:
        sys.exit("Qiskit is not installed in this interpreter: run bench/peers/run.sh --install")

    rng = np.random.default_rng(2024)
    two_qubit_inputs = [haar_unitary(4, rng) for _ in range(args.count)]
    shannon_inputs = {n: haar_unitary(2 ** n, rng) for n in sizes}
    decomposer = TwoQubitBasisDecomposer(CZGate())

    def qiskit_two_qubit():
        def run():
            for u in two_qubit_inputs:
                decomposer(u)
        return best_seconds(run, args.min_time) / len(two_qubit_inputs) * 1e6

    best = {}

    def keep(key, value):
        best[key] = min(best.get(key, float("inf")), value)

    our_gates, their_gates = {}, {}
    for _ in range(args.rounds):
        keep("ours 2q", ours_two_qubit(args.build, args.count))
        keep("qiskit 2q", qiskit_two_qubit())
        times, our_gates = ours_qsd(args.build, sizes, args.min_time)
        for n in sizes:
            keep(("ours qsd", n), times[n])
            circuit = None

            def run(n=n):
                nonlocal circuit
                circuit = qs_decomposition(shannon_inputs[n])
            keep(("qiskit qsd", n), best_seconds(run, args.min_time) * 1e6)
            ops = circuit.count_ops()
            their_gates[n] = (sum(ops.values()), ops.get("cx", 0))

    print(f"best of {args.rounds} alternating rounds; times in microseconds, ours on one thread, "
          f"Qiskit with peer threads = {args.peer_threads}")
    print(f"{'what':34s} {'ours':>12s} {'Qiskit':>12s} {'ours/Qiskit':>12s}  gates ours / Qiskit (of them CX)")
    ours, theirs = best["ours 2q"], best["qiskit 2q"]
    print(f"{'two-qubit synthesis over CZ':34s} {ours:12.2f} {theirs:12.2f} {ours / theirs:12.2f}  (target <= 0.7)")
    for n in sizes:
        ours, theirs = best[("ours qsd", n)], best[("qiskit qsd", n)]
        total, cx = their_gates[n]
        print(f"{'Shannon decomposition, n = %d' % n:34s} {ours:12.1f} {theirs:12.1f} {ours / theirs:12.2f}  "
              f"{our_gates[n]} / {total} ({cx})  (target <= 0.8)")


if __name__ == "__main__":
    main()
