"""Calls under an address-space limit whose room holds the whole team, timed
against the same calls without a limit.

A child process per build and mode makes a --qubits-qubit, --layers-layer
gradient request (get_gradients_and_expectation) and the expectation of the
same ansatz's result, --calls times each after one call that starts the team;
in mode "limit" the address space is capped at the child's size plus --room
MiB before its first call, in mode "free" it is not. The builds and modes
alternate, --repeats times each, so that they share the machine's load.
With --numpy-busy, a thread of each child multiplies NumPy matrices while the
calls are timed. Prints each build's median time per call and mode, and the
limit-to-free ratio; with two builds, also the ratio of their times in each
mode.

    PYTHONPATH=build/python python bench/bench_team_room.py \\
        [--builds new=build/python,old=../base/build/python] [--qubits 16] \\
        [--layers 4] [--room 1024] [--calls 20] [--numpy-busy] [--repeats 7]
"""
import argparse
import os

from build_children import (LAYERED_ANSATZ, add_builds_argument, alternate_modes, parse_builds,
                            print_modes)

CHILD = """
import os, resource, sys, time
import numpy as np
from pytavro3.core import CNOT, RX
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel
mode, qubits, layers, room, calls, busy = (sys.argv[1], int(sys.argv[2]), int(sys.argv[3]),
                                           float(sys.argv[4]), int(sys.argv[5]),
                                           sys.argv[6] == "1")
""" + LAYERED_ANSATZ + """
if mode == "limit":
    in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    cap_address_space(in_use + int(room * 2**20))
res = omc(values)
omc.get_gradients_and_expectation(values, ham, ADJOINT_DIFF)
res.expval_hamiltonian(ham)
if busy:  # a thread of the same process multiplies NumPy matrices meanwhile
    import threading
    def multiply():
        a = np.random.default_rng(1).random((300, 300))
        while True:
            a = a @ a
            a /= np.abs(a).max()
    threading.Thread(target=multiply, daemon=True).start()
time_calls(res, calls, 0)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_builds_argument(parser)
    parser.add_argument("--qubits", type=int, default=16, help="(default: %(default)s)")
    parser.add_argument("--layers", type=int, default=4, help="(default: %(default)s)")
    parser.add_argument("--room", type=float, default=1024.0,
                        help="MiB of address space left above the child's size "
                             "(default: %(default)s)")
    parser.add_argument("--calls", type=int, default=20,
                        help="timed calls of each kind per child (default: %(default)s)")
    parser.add_argument("--numpy-busy", action="store_true",
                        help="a thread of each child multiplies NumPy matrices while the calls "
                             "are timed (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=7,
                        help="children per build and mode (default: %(default)s)")
    args = parser.parse_args()
    builds = parse_builds(args.builds)
    kinds = ("gradient", "expectation")
    seen = alternate_modes(builds, args.repeats, CHILD, kinds, args.qubits, args.layers,
                           args.room, args.calls, 1 if args.numpy_busy else 0)
    print(f"{args.qubits} qubits, {args.layers} layers, room {args.room:g} MiB, "
          f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', 'unset')}"
          f"{', NumPy busy' if args.numpy_busy else ''}; "
          f"medians of {args.repeats} children x {args.calls} calls")
    print_modes(seen, builds, kinds, "ms")

if __name__ == "__main__":
    main()
