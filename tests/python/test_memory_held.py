"""Memory held by requests: the memory check of each request kind counts what
the request really holds (compared with the peak growth of the resident size,
measured in a child process per case), refuses it up front under an
address-space limit with its message rather than failing on an allocation
later, and evaluations of a batch result hold one circuit whatever the
result's size."""
import json
import os
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = os.path.dirname(os.path.abspath(__file__))

no_asan = pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                             reason="AddressSanitizer reserves terabytes of address space for "
                                    "its shadow memory and changes what allocations hold")

# Helpers of every child: the peak growth of the resident size during one call
# (freed heap memory is handed back first, so that the call cannot hide its
# peak in memory freed earlier), requests of each kind, and an address-space
# cap over the size of the moment.
PRELUDE = """
import ctypes, json, os, resource
import numpy as np
from pytavro3.core import CNOT, H, NoiseModel, QuantumError, RX
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel

libc = ctypes.CDLL("libc.so.6")
ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, "X1": 0.5})


def status_bytes(key):
    for line in open("/proc/self/status"):
        if line.startswith(key):
            return int(line.split()[1]) * 1024


def peak_growth(call):
    libc.malloc_trim(0)
    base = status_bytes("VmRSS:")
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again at the present size
    call()
    return status_bytes("VmHWM:") - base


def circuit(width, cnots=0):
    omc = Ormel()
    omc.set_Param([1])
    omc << RX(0, omc.Param([0])) << H(width - 1)
    for k in range(cnots):
        omc << CNOT(k % width, (k + 1) % width)
    return omc


def limit_room(room):
    # The address space capped at the present size plus `room`, within the
    # hard limit the process started with (a shell's ulimit -v sets both).
    in_use = int(open("/proc/self/statm").read().split()[0]) * os.sysconf("SC_PAGE_SIZE")
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    soft = in_use + int(room)
    resource.setrlimit(resource.RLIMIT_AS,
                       (soft if hard == resource.RLIM_INFINITY else min(soft, hard), hard))


def lift_limit():
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))


def outcome(call):
    try:
        call()
        return ["ok", ""]
    except Exception as e:
        return [type(e).__name__, str(e)]
"""

# (label, setup, call): the requests at a moderate size, each holding between
# 90 and 260 MiB.
REQUESTS = [
    ("expectation", "res = circuit(24)([0.3])", "res.expval_hamiltonian(ham)"),
    ("expectation with noise", """
        res = circuit(23)([0.3])
        model = NoiseModel()
        model.add_single_qubit_error("H", QuantumError(1, {"X": 0.5, "I": 0.5}))
     """, "res.expval_hamiltonian(ham, 2, model)"),
    ("gradient", "omc = circuit(23)",
     "omc.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)"),
    ("batched gradient", "omc = circuit(2)\nvalues = np.full(500000, 0.3)",
     "omc.get_gradients_and_expectation(values, ham, 500000, ADJOINT_DIFF)"),
    ("batched gradient without expectation", "omc = circuit(2)\nvalues = np.full(500000, 0.3)",
     "omc.get_gradients(values, ham, 500000, ADJOINT_DIFF)"),
    ("__call__", "omc = circuit(2, 100)\nrows = np.full((3000, 1), 0.3)", "omc(rows)"),
]


def run_child(*parts, timeout=600, env=None):
    code = "import sys\nsys.path.insert(0, %r)\n" % ROOT + "\n".join(
        textwrap.dedent(part) for part in (PRELUDE, *parts))
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ, **(env or {})))


def last_json(child):
    lines = child.stdout.strip().splitlines()
    assert child.returncode == 0 and lines, (child.returncode, child.stdout,
                                             child.stderr[-2000:])
    return json.loads(lines[-1])


def mib(text):
    number, unit = text.split()
    return float(number) * {"MiB": 1.0, "GiB": 1024.0}[unit]


# The last part of a refusal's list of what a request holds, under an
# address-space limit, when the request starts threads.
THREADS = re.compile(r", with ([\d.]+ [MG]iB) of address space for the stacks and allocator "
                     r"arenas of (\d+) new threads?$")


def memory_claim(needs, held):
    """The memory a refusal's figure claims, in MiB: less the address space of
    the threads the request starts, which the resident size does not show."""
    threads = THREADS.search(held)
    return mib(needs) - (mib(threads.group(1)) if threads else 0.0)


@no_asan
@pytest.mark.parametrize("label,setup,call", REQUESTS, ids=[r[0] for r in REQUESTS])
def test_the_memory_check_counts_what_the_request_holds(label, setup, call):
    # The request runs once freely to measure its peak; then, under a limit
    # that leaves room for 90% of that peak, it must be refused up front with
    # the check's message (not MemoryError from an allocation halfway), and
    # the figure the message names must lie within 1.5x of the measured peak.
    # Without the limit it runs again.
    child = run_child(setup, f"""
        request = lambda: {call}
        peak = peak_growth(request)
        libc.malloc_trim(0)
        limit_room(int(0.9 * peak))
        limited = outcome(request)
        lift_limit()
        print(json.dumps([peak, limited, outcome(request)]))
    """)
    peak, (kind, text), again = last_json(child)
    found = re.fullmatch(r"(?:expectation|Ormel\.[a-z_]+) : needs ([\d.]+ [MG]iB) \((.+)\), but "
                         r"the process can get only .+\.", text)
    assert kind == "RuntimeError" and found, (label, kind, text)
    estimate = memory_claim(found.group(1), found.group(2))
    measured = peak / 2**20
    assert measured / 1.5 <= estimate <= measured * 1.5, (label, estimate, measured)
    assert again == ["ok", ""]


@no_asan
def test_expectations_of_a_result_hold_one_circuit_whatever_the_results_size():
    # A result of 3,000 circuits of 102 gates holds about 95 MiB. Evaluating
    # one index of it, or all of its circuits, holds one circuit besides the
    # result, as on a result of one row: no copy of the whole result.
    child = run_child("""
        omc = circuit(2, 100)
        small = omc([0.3])
        large = omc(np.full((3000, 1), 0.3))
        growth = {
            "one of 1": peak_growth(lambda: small.expval_hamiltonian(ham, [0])),
            "one of 3000": peak_growth(lambda: large.expval_hamiltonian(ham, [2999])),
            "pauli one of 3000": peak_growth(
                lambda: large.expval_pauli_operator(ham.pauli_operator(), [1500])),
            "all of 3000": peak_growth(lambda: large.expval_hamiltonian(ham)),
            "result": peak_growth(lambda: omc(np.full((3000, 1), 0.3))),
        }
        # The values are those of the circuits, stored after the evaluation over all.
        same = (large.expval_at([2999]) == large.expval_hamiltonian(ham, [2999])
                == small.expval_hamiltonian(ham, [0]))
        print(json.dumps([growth, bool(same)]))
    """)
    growth, same = last_json(child)
    assert same
    assert growth["result"] > 64 * 2**20, growth
    # Within 2x of the one-row figure; a page-sized jitter aside.
    bound = 2 * growth["one of 1"] + 2**20
    for key in ("one of 3000", "pauli one of 3000", "all of 3000"):
        assert growth[key] <= bound, (key, growth)
