"""Requests under an address-space limit set before a process's first call.

gradient: a width-qubit gradient request (--widths, default 22,24) on 1, 2 and
8 OpenMP threads, in a child per case whose limit leaves a room of 0.5 to 8
times the request's claim (steps of 0.25, or --factors) above the child's size
at the moment. Every case must run or be refused up front with the memory
check's message; prints each case's outcome and the smallest room that runs.

expectation: OMCResult.expval_hamiltonian(h) over every circuit and over one
circuit, 16 qubits and 129,662 terms, on 1, 2 and 8 threads: the claim (and
the threads' address space in it), the outcomes at 0.95 and 1.05 times it,
and the claim's memory part against the measured peak growth of the resident
size.

    PYTHONPATH=build/python python bench/probe_memory_limits.py [gradient|expectation]
        [--widths 22,24] [--factors 0.5,0.75,...]
"""
import argparse
import json
import os
import re
import subprocess
import sys
import textwrap
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests",
                                "python"))
from test_memory_held import PRELUDE  # noqa: E402
from test_memory_pauli_groups import GROUPED  # noqa: E402

GRADIENT = """
import sys
width, room = int(sys.argv[1]), float(sys.argv[2])
omc = circuit(width)
in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
resource.setrlimit(resource.RLIMIT_AS, (in_use + int(room), resource.RLIM_INFINITY))
print(json.dumps(outcome(lambda: omc.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF))))
"""

EXPECTATION = """
import sys
mode, room, form = sys.argv[1], float(sys.argv[2]), sys.argv[3]
call = ((lambda: res.expval_hamiltonian(grouped)) if form == "all"
        else (lambda: res.expval_hamiltonian(grouped, [0])))
libc.malloc_trim(0)
if mode == "limit":
    in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    resource.setrlimit(resource.RLIMIT_AS, (in_use + int(room), resource.RLIM_INFINITY))
    print(json.dumps(outcome(call)))
else:
    print(json.dumps(peak_growth(call)))
"""


def child(parts, args, threads):
    code = "\n".join(textwrap.dedent(p) for p in parts)
    p = subprocess.run([sys.executable, "-c", code, *map(str, args)], capture_output=True,
                       text=True, env=dict(os.environ, OMP_NUM_THREADS=str(threads)),
                       timeout=600)
    lines = p.stdout.strip().splitlines()
    if p.returncode or not lines:
        return ["exit %d" % p.returncode, p.stderr.strip()[-300:]]
    return json.loads(lines[-1])


def mib(text, pattern):
    found = re.search(pattern, text)
    if not found:
        return None
    return float(found.group(1)) * (1024 if found.group(2) == "GiB" else 1)


def kind(out):
    if out[0] == "ok":
        return "runs"
    if out[0] == "RuntimeError" and re.fullmatch(r"[\w.]+ : needs .+, but the process can get "
                                                 r"only .+\.", out[1]):
        return "refused"
    return "%s: %s" % tuple(out)


def gradient(widths, factors):
    for width in widths:
        for threads in (1, 2, 8):
            first = child((PRELUDE, GRADIENT), (width, 2**20), threads)
            claim = mib(first[1], r"needs ([\d.]+) ([MG]iB)")
            if claim is None:
                print(f"{width} qubits, {threads} threads: at 1 MiB of room {kind(first)}")
                continue
            with ThreadPoolExecutor(2) as pool:
                outs = list(pool.map(
                    lambda f: child((PRELUDE, GRADIENT), (width, f * claim * 2**20), threads),
                    factors))
            kinds = [kind(o) for o in outs]
            runs = [f for f, k in zip(factors, kinds) if k == "runs"]
            other = [(f, k) for f, k in zip(factors, kinds) if k not in ("runs", "refused")]
            print(f"{width} qubits, {threads} threads: claim {claim:.1f} MiB, smallest room "
                  f"that runs {min(runs) if runs else None}x, other outcomes {other}")
            print("   ", " ".join(f"{f}:{k[:3]}" for f, k in zip(factors, kinds)), flush=True)


def expectation():
    parts = (PRELUDE, GROUPED, EXPECTATION)
    for threads in (1, 2, 8):
        for form in ("all", "one"):
            first = child(parts, ("limit", 2**20, form), threads)
            claim = mib(first[1], r"needs ([\d.]+) ([MG]iB)")
            if claim is None:
                print(f"{threads} threads, {form}: at 1 MiB of room {kind(first)}")
                continue
            started = mib(first[1], r"with ([\d.]+) ([MG]iB) of address space") or 0.0
            growth = child(parts, ("free", 0, form), threads) / 2**20
            low = kind(child(parts, ("limit", 0.95 * claim * 2**20, form), threads))
            high = kind(child(parts, ("limit", 1.05 * claim * 2**20, form), threads))
            print(f"{threads} threads, {form}: claim {claim:.1f} MiB (threads {started:.1f}), "
                  f"memory part {claim - started:.1f} MiB, peak growth {growth:.1f} MiB, ratio "
                  f"{(claim - started) / growth:.2f}; 0.95x {low}; 1.05x {high}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    parser.add_argument("probe", nargs="?", choices=["gradient", "expectation", "both"],
                        default="both", help="which probe to run")
    parser.add_argument("--widths", default="22,24",
                        help="comma-separated qubit counts of the gradient probe")
    parser.add_argument("--factors", default=",".join(str(0.5 + 0.25 * k) for k in range(31)),
                        help="comma-separated rooms above the child's size, in claims")
    args = parser.parse_args()
    if args.probe in ("gradient", "both"):
        gradient([int(w) for w in args.widths.split(",")],
                 [float(f) for f in args.factors.split(",")])
    if args.probe in ("expectation", "both"):
        expectation()


if __name__ == "__main__":
    main()
