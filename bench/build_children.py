"""What the side-by-side Python benchmarks share: the builds named on the
command line, and a child process that runs a benchmark's code against one
build's modules."""
import os
import statistics
import subprocess
import sys


# Child code shared by the limit benchmarks, run after their imports
# (numpy as np, resource, time, CNOT, RX, Hamiltonian, ADJOINT_DIFF, Ormel) and
# with `qubits` and `layers` set: `ham` (Z Z on neighbours, 0.7 X on each
# qubit), `omc` (`layers` layers of RX on every qubit, each its own parameter,
# then a CNOT chain), its random angles `values`; `cap_address_space(soft)`,
# which sets RLIMIT_AS to `soft` bytes within the hard limit; and
# `time_calls(res, calls, warm_up)`, which prints the seconds per gradient
# request and per expectation of the result `res`.
LAYERED_ANSATZ = """
ham = Hamiltonian(pauli_with_coef_s={**{f"Z{q} Z{q + 1}": 1.0 for q in range(qubits - 1)},
                                     **{f"X{q}": 0.7 for q in range(qubits)}})
omc = Ormel()
omc.set_Param([layers * qubits])
for layer in range(layers):
    for q in range(qubits):
        omc << RX(q, omc.Param([layer * qubits + q]))
    for q in range(qubits - 1):
        omc << CNOT(q, q + 1)
values = np.random.default_rng(7).uniform(-np.pi, np.pi, layers * qubits)

def cap_address_space(soft):
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS,
                       (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))

def time_calls(res, calls, warm_up):
    times = []
    for call in (lambda: omc.get_gradients_and_expectation(values, ham, ADJOINT_DIFF),
                 lambda: res.expval_hamiltonian(ham)):
        for _ in range(warm_up):
            call()
        start = time.perf_counter()
        for _ in range(calls):
            call()
        times.append((time.perf_counter() - start) / calls)
    print(*times)
"""


def parse_builds(text):
    """'name=path,name=path' as a list of (name, path) pairs."""
    return [tuple(pair.split("=", 1)) for pair in text.split(",")]


def run_child(label, path, code, *arguments):
    """Runs `code` in a new interpreter with `path` as its PYTHONPATH and
    returns what it printed; ends the benchmark, naming `label`, when the
    child fails."""
    child = subprocess.run([sys.executable, "-c", code, *map(str, arguments)],
                           capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=path))
    if child.returncode != 0:
        sys.exit(f"{label}: exit {child.returncode}\n{child.stderr[-2000:]}")
    return child.stdout


def add_builds_argument(parser):
    """The --builds option: name=path pairs, by default the build on the
    PYTHONPATH, named new."""
    parser.add_argument("--builds", default="new=" + os.environ.get("PYTHONPATH", "build/python"),
                        help="name=path, ... (default: %(default)s)")


def alternate_children(builds, widths, repeats, code, *arguments):
    """Runs `code` once per build and width, `repeats` times, with the width
    as its first argument and `arguments` after it; the builds' order turns
    round every other time, so that they share the machine's load. Yields
    (name, width, what the child printed)."""
    for repeat in range(repeats):
        order = builds if repeat % 2 == 0 else builds[::-1]
        for width in widths:
            for name, path in order:
                yield name, width, run_child(f"{name} {width} qubits", path, code, width,
                                             *arguments)


def alternate_modes(builds, repeats, code, kinds, *arguments):
    """Runs `code` once per build and mode ("free", "limit"), `repeats`
    times, with the mode as its first argument and `arguments` after it; each
    round starts one place further along the list (the first child of a round
    ran up to 1.3 times slower beside a busy NumPy thread). The child prints a
    time in seconds per kind. Returns {(name, mode, kind): [seconds, ...]}."""
    seen = {(b, m, k): [] for b, _ in builds for m in ("free", "limit") for k in kinds}
    runs = [(name, path, mode) for name, path in builds for mode in ("free", "limit")]
    for repeat in range(repeats):
        shift = repeat % len(runs)
        for name, path, mode in runs[shift:] + runs[:shift]:
            output = run_child(f"{name} {mode}", path, code, mode, *arguments)
            for kind, seconds in zip(kinds, output.split()):
                seen[(name, mode, kind)].append(float(seconds))
    return seen


def print_modes(seen, builds, kinds, unit):
    """Each build's median time per call and mode, in `unit` ("ms" or "us"),
    and the limit-to-free ratio; with two builds, the ratio of their times in
    each mode."""
    scale = {"ms": 1e3, "us": 1e6}[unit]
    median = {key: statistics.median(values) for key, values in seen.items()}
    for kind in kinds:
        for name, _ in builds:
            free, limit = median[(name, "free", kind)], median[(name, "limit", kind)]
            print(f"{kind:12} {name:8} free {scale * free:8.3f} {unit}  "
                  f"limit {scale * limit:8.3f} {unit}  limit/free {limit / free:5.2f}")
        if len(builds) == 2:
            (a, _), (b, _) = builds
            for mode in ("free", "limit"):
                print(f"{kind:12} {a}/{b} {mode:5} "
                      f"{median[(a, mode, kind)] / median[(b, mode, kind)]:5.2f}")
