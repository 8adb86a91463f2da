"""Calls on circuits of many gates and few qubits, where the work per gate
outside the state (walks and checks over the gate list) weighs the most:
the time of one call per build.

Each child builds an ansatz of --gates gates over --qubits qubits (layers of
RY on every qubit, each followed by a CNOT ladder) and times --calls calls
of each measure after one untimed call:

  exact      the exact expectation of one circuit (expval_hamiltonian)
  rows       the exact expectation of four rows of parameters
  gradient   get_gradients_and_expectation by adjoint differentiation

The builds alternate, --repeats children each, so that they share the
machine's load. Prints each build's median time per call, and with two
builds the ratio of their times.

    PYTHONPATH=build/python python bench/bench_many_gates.py \\
        [--builds new=build/python,old=../base/build/python] \\
        [--qubits 4,12] [--gates 20000] [--calls 5] [--repeats 3]
"""
import argparse
import os
import statistics

from build_children import add_builds_argument, alternate_children, parse_builds

CHILD = """
import sys, time
import numpy as np
from pytavro3.core import CNOT, RY
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import DiffMethod, Ormel
qubits, gates, calls = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
omc = Ormel()
omc.set_Param([1])
count = 0
while count < gates:
    for q in range(qubits):
        omc << RY(q, omc.Param([0]) * (0.1 + 0.01 * q))
    for q in range(qubits - 1):
        omc << CNOT(q, q + 1)
    count += 2 * qubits - 1
ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, f"Z{qubits - 1}": 0.5})
one = np.array([0.4])
rows = np.array([[0.1], [0.2], [0.3], [0.4]])
measures = {
    "exact": lambda: omc(one).expval_hamiltonian(ham),
    "rows": lambda: omc(rows).expval_hamiltonian(ham),
    "gradient": lambda: omc.get_gradients_and_expectation(one, ham, DiffMethod.ADJOINT_DIFF),
}
for name, call in measures.items():
    call()
    start = time.perf_counter()
    for _ in range(calls):
        call()
    print(name, (time.perf_counter() - start) / calls)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_builds_argument(parser)
    parser.add_argument("--qubits", default="4,12",
                        help="widths, comma-separated (default: %(default)s)")
    parser.add_argument("--gates", type=int, default=20000,
                        help="gates of the ansatz, at least (default: %(default)s)")
    parser.add_argument("--calls", type=int, default=5,
                        help="timed calls per measure and child (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=3,
                        help="children per build and width (default: %(default)s)")
    args = parser.parse_args()
    builds = parse_builds(args.builds)
    widths = [int(w) for w in args.qubits.split(",")]
    seen = {}
    for name, width, output in alternate_children(builds, widths, args.repeats, CHILD, args.gates,
                                                  args.calls):
        for line in output.splitlines():
            measure, seconds = line.split()
            seen.setdefault((measure, width, name), []).append(float(seconds))
    median = {key: statistics.median(values) for key, values in seen.items()}
    print(f"{args.gates} gates, OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; "
          f"medians of {args.repeats} children x {args.calls} calls")
    for measure in ["exact", "rows", "gradient"]:
        for width in widths:
            line = f"{measure:9} {width:3} qubits"
            for name, _ in builds:
                line += f"  {name} {1e3 * median[(measure, width, name)]:10.2f} ms"
            if len(builds) == 2:
                (a, _), (b, _) = builds
                line += (f"  {a}/{b} "
                         f"{median[(measure, width, a)] / median[(measure, width, b)]:5.3f}")
            print(line)


if __name__ == "__main__":
    main()
