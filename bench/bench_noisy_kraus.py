"""Noisy expectations with Kraus errors: the time of one call at each width.

A child process per build and width makes a noisy expectation
(expval_hamiltonian with a noise model) of a short circuit: RX on four
qubits spread over the width and a CNOT between the outer two, with
amplitude damping (two Kraus operators) after every RX and its two-qubit
product (four operators) after the CNOT. Every shot chooses each operator
from the probabilities of all operators of its set, so the call's time is
mostly that choice. Each child times --calls calls after one untimed call;
the builds alternate, --repeats times each, so that they share the machine's
load. Prints each build's median time per call and width, and with two
builds the ratio of their times.

    PYTHONPATH=build/python python bench/bench_noisy_kraus.py \\
        [--builds new=build/python,old=../base/build/python] \\
        [--qubits 12,16,20,22] [--shots 4] [--calls 3] [--repeats 3]
"""
import argparse
import os
import statistics

from build_children import add_builds_argument, alternate_children, parse_builds

CHILD = """
import sys, time
import numpy as np
from pytavro3.core import CNOT, NoiseModel, QuantumError, RX
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import Ormel
qubits, shots, calls = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
g = 0.2
damping = [np.array([[1, 0], [0, np.sqrt(1 - g)]]), np.array([[0, np.sqrt(g)], [0, 0]])]
model = NoiseModel()
model.add_single_qubit_error("RX", QuantumError(1, damping))
model.add_two_qubit_error("CNOT", QuantumError(2, [np.kron(a, b) for a in damping
                                                   for b in damping]))
spread = sorted({0, qubits // 3, 2 * qubits // 3, qubits - 1})
omc = Ormel()
omc.set_Param([len(spread)])
for k, q in enumerate(spread):
    omc << RX(q, omc.Param([k]))
omc << CNOT(spread[0], spread[-1])
res = omc(np.linspace(0.3, 1.2, len(spread)))
ham = Hamiltonian(pauli_with_coef_s={f"Z{spread[-1]}": 1.0})
res.expval_hamiltonian(ham, shots, model)
start = time.perf_counter()
for _ in range(calls):
    res.expval_hamiltonian(ham, shots, model)
print((time.perf_counter() - start) / calls)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_builds_argument(parser)
    parser.add_argument("--qubits", default="12,16,20,22",
                        help="widths, comma-separated (default: %(default)s)")
    parser.add_argument("--shots", type=int, default=4, help="shots per call (default: %(default)s)")
    parser.add_argument("--calls", type=int, default=3,
                        help="timed calls per child (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=3,
                        help="children per build and width (default: %(default)s)")
    args = parser.parse_args()
    builds = parse_builds(args.builds)
    widths = [int(w) for w in args.qubits.split(",")]
    seen = {(b, w): [] for b, _ in builds for w in widths}
    for name, width, output in alternate_children(builds, widths, args.repeats, CHILD, args.shots,
                                                  args.calls):
        seen[(name, width)].append(float(output.split()[-1]))
    median = {key: statistics.median(values) for key, values in seen.items()}
    print(f"noisy Kraus expectation, {args.shots} shots, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}; "
          f"medians of {args.repeats} children x {args.calls} calls")
    for width in widths:
        line = f"{width:3} qubits"
        for name, _ in builds:
            line += f"  {name} {1e3 * median[(name, width)]:10.2f} ms"
        if len(builds) == 2:
            (a, _), (b, _) = builds
            line += f"  {a}/{b} {median[(a, width)] / median[(b, width)]:5.2f}"
        print(line)


if __name__ == "__main__":
    main()
