"""The user's NumPy work and the library's calls under an address-space limit,
timed against the same work without a limit.

A child process per build and mode measures three things, each as the
median time of --rounds rounds and the page faults (minor faults) a round
takes: (1) the NumPy product b = a * 1.0001 on an array of 1 MiB, before and
after one library call; (2) the expectation of a --qubits-qubit, 2-layer
ansatz's result; (3) the expectation of an 8-qubit, 2-layer ansatz's result
under a noise model, --shots shots. In mode "limit" the address space is
capped at --limit GiB (RLIMIT_AS) before anything runs, in mode "free" it is
not. The builds and modes alternate, --repeats times each, so that they
share the machine's load. Prints each build's medians per mode, the
limit-to-free ratio and, with two builds, the ratio of their times.

    PYTHONPATH=build/python python bench/bench_allocator_limit.py \\
        [--builds new=build/python,old=../base/build/python] [--qubits 16] \\
        [--shots 1000] [--limit 4] [--rounds 20] [--repeats 5]
"""
import argparse
import os
import statistics

from build_children import add_builds_argument, parse_builds, run_child

CHILD = """
import json, resource, statistics, sys, time, warnings
warnings.simplefilter("ignore")
mode, qubits, shots, limit, rounds = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                      float(sys.argv[4]), int(sys.argv[5]))
if mode == "limit":
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = int(limit * 2**30)
    resource.setrlimit(resource.RLIMIT_AS,
                       (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))
import numpy as np
from pytavro3.core import CNOT, RX, NoiseModel, QuantumError
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import Ormel

def ansatz(width):
    omc = Ormel()
    omc.set_Param([width])
    for layer in range(2):
        for q in range(width):
            omc << RX(q, omc.Param([q]))
        for q in range(width - 1):
            omc << CNOT(q, q + 1)
    return omc(np.linspace(0.1, 0.9, width))

def ham(width):
    return Hamiltonian(pauli_with_coef_s={**{f"Z{q} Z{q + 1}": 1.0 for q in range(width - 1)},
                                          **{f"X{q}": 0.7 for q in range(width)}})

def measure(work, rounds, per_round=1):
    work()
    times, faults = [], resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(rounds):
        start = time.perf_counter()
        for _ in range(per_round):
            work()
        times.append((time.perf_counter() - start) / per_round)
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults
    return [statistics.median(times), faults / (rounds * per_round)]

a = np.ones(2**17)
numpy_work = lambda: a * 1.0001
got = {"numpy before a call": measure(numpy_work, rounds, 200)}
large, large_ham = ansatz(qubits), ham(qubits)
large.expval_hamiltonian(large_ham)
got["numpy after a call"] = measure(numpy_work, rounds, 200)
got["expectation"] = measure(lambda: large.expval_hamiltonian(large_ham), rounds)
model = NoiseModel()
model.add_single_qubit_error("RX", QuantumError(1, {"X": 0.01, "I": 0.99}))
small, small_ham = ansatz(8), ham(8)
got["noisy expectation"] = measure(lambda: small.expval_hamiltonian(small_ham, shots, model),
                                   max(3, rounds // 4))
print(json.dumps(got))
"""

KINDS = ("numpy before a call", "numpy after a call", "expectation", "noisy expectation")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_builds_argument(parser)
    parser.add_argument("--qubits", type=int, default=16,
                        help="qubits of the plain expectation (default: %(default)s)")
    parser.add_argument("--shots", type=int, default=1000,
                        help="shots of the noisy expectation (default: %(default)s)")
    parser.add_argument("--limit", type=float, default=4.0,
                        help="address-space limit in GiB in mode limit (default: %(default)s)")
    parser.add_argument("--rounds", type=int, default=20,
                        help="timed rounds of each kind per child (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=5,
                        help="children per build and mode (default: %(default)s)")
    args = parser.parse_args()
    import json

    builds = parse_builds(args.builds)
    seen = {(b, m, k): [] for b, _ in builds for m in ("free", "limit") for k in KINDS}
    runs = [(name, path, mode) for name, path in builds for mode in ("free", "limit")]
    for repeat in range(args.repeats):
        shift = repeat % len(runs)
        for name, path, mode in runs[shift:] + runs[:shift]:
            output = run_child(f"{name} {mode}", path, CHILD, mode, args.qubits, args.shots,
                               args.limit, args.rounds)
            for kind, value in json.loads(output.strip().splitlines()[-1]).items():
                seen[(name, mode, kind)].append(value)
    median = {key: [statistics.median(v[i] for v in values) for i in (0, 1)]
              for key, values in seen.items()}
    print(f"{args.qubits}-qubit expectation, 8-qubit noisy expectation of {args.shots} shots, "
          f"limit {args.limit:g} GiB, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; "
          f"medians of {args.repeats} children x {args.rounds} rounds")
    for kind in KINDS:
        for name, _ in builds:
            (free, free_faults), (limit, limit_faults) = (median[(name, "free", kind)],
                                                          median[(name, "limit", kind)])
            print(f"{kind:20} {name:6} free {1e6 * free:10.1f} us {free_faults:9.1f} faults  "
                  f"limit {1e6 * limit:10.1f} us {limit_faults:9.1f} faults  "
                  f"limit/free {limit / free:5.2f}")
        if len(builds) == 2:
            (a, _), (b, _) = builds
            print(f"{kind:20} {a}/{b} free {median[(a, 'free', kind)][0] / median[(b, 'free', kind)][0]:5.2f}"
                  f"  limit {median[(a, 'limit', kind)][0] / median[(b, 'limit', kind)][0]:5.2f}")
    for name, _ in builds:
        before, after = (median[(name, "limit", "numpy before a call")][0],
                         median[(name, "limit", "numpy after a call")][0])
        print(f"{name}: under the limit, NumPy work after a call / before it {after / before:5.2f}")


if __name__ == "__main__":
    main()
