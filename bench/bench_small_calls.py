"""Small calls under an address-space limit, timed against the same calls
without one.

A child process per build and mode makes a --qubits-qubit gradient request
(get_gradients_and_expectation) and the expectation of the same ansatz's
result, --calls times each in a loop after a few warm-up calls; in mode
"limit" the address space is capped at --limit GiB before its first call, in
mode "free" it is not. The builds and modes alternate, --repeats times each,
so that they share the machine's load. Prints each build's median time per
call and mode, and the limit-to-free ratio; with two builds, also the ratio
of their times in each mode.

    PYTHONPATH=build/python python bench/bench_small_calls.py \\
        [--builds new=build/python,old=../base/build/python] [--qubits 4] \\
        [--limit 4] [--calls 10000] [--repeats 7]
"""
import argparse

from build_children import (LAYERED_ANSATZ, add_builds_argument, alternate_modes, parse_builds,
                            print_modes)

CHILD = """
import resource, sys, time
import numpy as np
from pytavro3.core import CNOT, RX
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel
mode, qubits, limit, calls = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
layers = 1
""" + LAYERED_ANSATZ + """
if mode == "limit":
    cap_address_space(int(limit * 2**30))
time_calls(omc(values), calls, 100)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    add_builds_argument(parser)
    parser.add_argument("--qubits", type=int, default=4, help="(default: %(default)s)")
    parser.add_argument("--limit", type=float, default=4.0,
                        help="GiB of address space in mode limit (default: %(default)s)")
    parser.add_argument("--calls", type=int, default=10000,
                        help="timed calls of each kind per child (default: %(default)s)")
    parser.add_argument("--repeats", type=int, default=7,
                        help="children per build and mode (default: %(default)s)")
    args = parser.parse_args()
    builds = parse_builds(args.builds)
    kinds = ("gradient", "expectation")
    seen = alternate_modes(builds, args.repeats, CHILD, kinds, args.qubits, args.limit,
                           args.calls)
    print(f"{args.qubits} qubits, limit {args.limit:g} GiB; "
          f"medians of {args.repeats} children x {args.calls} calls")
    print_modes(seen, builds, kinds, "us")

if __name__ == "__main__":
    main()
