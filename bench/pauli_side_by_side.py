#!/usr/bin/env python3
"""Runs bench_pauli_groups from several build trees side by side.

Each round runs every build's binary once, in turn (the order rotating from
round to round), so that a change in the machine's load falls on all of them
alike. At the end it prints, per measure and qubit count, each build's median
time over all rounds and repeats, and its ratio to the first build's median.

    python3 bench/pauli_side_by_side.py --build old=../old/build --build new=build \\
        [--rounds 5] [--threads 1] [--cpu 3] -- [options for bench_pauli_groups]

--threads sets OMP_NUM_THREADS for the runs; --cpu pins them to one CPU with
taskset. The load average is printed before and after.
"""
import argparse
import os
import statistics
import subprocess
import sys
from collections import defaultdict


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    # A required option has no default to show.
    parser.add_argument("--build", action="append", required=True, metavar="NAME=DIR",
                        default=argparse.SUPPRESS,
                        help="a build tree holding bench/bench_pauli_groups (first: the reference)")
    parser.add_argument("--rounds", type=int, default=5, help="runs of every build")
    parser.add_argument("--threads", type=int, default=1, help="OMP_NUM_THREADS of the runs")
    parser.add_argument("--cpu", type=int, default=None,
                        help="pin the runs to this CPU with taskset; None leaves them unpinned")
    parser.add_argument("bench_args", nargs=argparse.REMAINDER,
                        help="options for bench_pauli_groups, after --")
    args = parser.parse_args()
    bench_args = [a for a in args.bench_args if a != "--"]

    builds = []
    for item in args.build:
        name, _, directory = item.partition("=")
        binary = os.path.join(directory, "bench", "bench_pauli_groups")
        if not os.access(binary, os.X_OK):
            sys.exit(f"{binary}: not built")
        builds.append((name, binary))

    env = dict(os.environ, OMP_NUM_THREADS=str(args.threads))
    prefix = ["taskset", "-c", str(args.cpu)] if args.cpu is not None else []
    samples = defaultdict(list)  # (measure, qubits, masks, terms, build) -> seconds
    print(f"load average at start: {os.getloadavg()}", flush=True)
    for r in range(args.rounds):
        order = builds[r % len(builds):] + builds[:r % len(builds)]
        for name, binary in order:
            out = subprocess.run(prefix + [binary] + bench_args, env=env, check=True,
                                 capture_output=True, text=True).stdout
            for line in out.splitlines():
                measure, qubits, masks, terms, seconds = line.split()
                samples[(measure, int(qubits), int(masks), int(terms), name)].append(float(seconds))
        print(f"round {r + 1}/{args.rounds} done, load {os.getloadavg()[0]:.2f}", flush=True)
    print(f"load average at end: {os.getloadavg()}")

    names = [name for name, _ in builds]
    cases = sorted({key[:4] for key in samples})
    header = f"{'measure':<12}{'qubits':>7}{'masks':>7}{'terms':>7}"
    for name in names:
        header += f"{name + ' [s]':>14}"
    for name in names[1:]:
        header += f"{name + '/' + names[0]:>16}"
    print(header)
    for case in cases:
        medians = [statistics.median(samples[case + (name,)]) for name in names]
        row = f"{case[0]:<12}{case[1]:>7}{case[2]:>7}{case[3]:>7}"
        row += "".join(f"{m:>14.4f}" for m in medians)
        row += "".join(f"{m / medians[0]:>16.3f}" for m in medians[1:])
        print(row)


if __name__ == "__main__":
    main()
