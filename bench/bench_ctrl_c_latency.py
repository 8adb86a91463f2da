"""Ctrl-C latency of the Python entry points on a big ansatz: how long after a
SIGINT each call raises KeyboardInterrupt.

For each entry point a child process builds an Ormel of one parameter and
--gates fixed gates on a few qubits, runs the call once uninterrupted (its
whole time T), then runs it --samples times more and sends SIGINT at delays
spread over the first 90% of T, timing each signal until the child reports
the interrupt. Prints T with the longest and the median wait per entry point
and the load average at the start and the end.

    PYTHONPATH=build/python python bench/bench_ctrl_c_latency.py [--gates 1200000]
        [--samples 8] [--entries gradient,batched_gradient,call,expectation,noisy_expectation,
                   lshift,append,to_circuit]

lshift appends the big circuit to a new Ormel, append appends the big Ormel to
a new one, to_circuit flattens a program holding the big circuit.
"""
import argparse
import os
import signal
import statistics
import subprocess
import sys
import textwrap
import time

CHILD = """
import signal, sys, time
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
from pytavro3.core import CNOT, QCircuit, QProg, RY, NoiseModel, QuantumError
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel

GATES, ENTRY = {gates}, {entry!r}
n = 4
block = QCircuit()
for i in range(1000):
    block << (RY(i % n, 0.01 * i) if i % 2 else CNOT(i % n, (i + 1) % n))
big = QCircuit()
for _ in range(GATES // 1000):
    big << block
omc = Ormel()
omc.set_Param([1])
omc << RY(0, omc.Param([0])) << big
if ENTRY == "to_circuit":
    prog = QProg(big)
if ENTRY != "lshift":
    del big
ham = Hamiltonian(pauli_with_coef_s={{"Z0": 1.0, "X1": 0.5}})
if ENTRY == "gradient":
    call = lambda: omc.get_gradients(np.array([0.3]), ham, ADJOINT_DIFF)
elif ENTRY == "batched_gradient":
    values = np.full(4, 0.3)
    call = lambda: omc.get_gradients(values, ham, 4, ADJOINT_DIFF)
elif ENTRY == "call":
    call = lambda: omc(np.array([0.3]))
elif ENTRY == "lshift":
    del omc
    call = lambda: Ormel() << big
elif ENTRY == "append":
    def call():
        target = Ormel()
        target.set_Param([1])
        target.append(omc, [(omc.Param([0]), target.Param([0]))])
elif ENTRY == "to_circuit":
    del omc
    call = lambda: prog.to_circuit()
else:
    result = omc(np.array([0.3]))
    del omc
    if ENTRY == "expectation":
        call = lambda: result.expval_hamiltonian(ham)
    else:
        model = NoiseModel()
        model.add_single_qubit_error("RY", QuantumError(1, {{"X": 0.01, "I": 0.99}}))
        call = lambda: result.expval_hamiltonian(ham, 1, model)
start = time.monotonic()
call()
print("total", time.monotonic() - start, flush=True)
while True:
    try:
        if sys.stdin.readline().strip() != "go":
            break
    except KeyboardInterrupt:  # the signal of a call that finished first
        continue
    try:
        print("started", flush=True)
        call()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""

ENTRIES = ["gradient", "batched_gradient", "call", "expectation", "noisy_expectation", "lshift",
           "append", "to_circuit"]


def measure(entry, gates, samples):
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(CHILD.format(gates=gates, entry=entry))],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        line = child.stdout.readline().split()
        if not line or line[0] != "total":
            raise RuntimeError(f"{entry}: the child failed")
        total = float(line[1])
        waits, finished = [], 0
        for k in range(samples):
            child.stdin.write("go\n")
            child.stdin.flush()
            assert child.stdout.readline().strip() == "started"
            time.sleep(0.9 * total * (k + 0.5) / samples)
            child.send_signal(signal.SIGINT)
            sent = time.monotonic()
            outcome = child.stdout.readline().strip()
            if outcome == "interrupted":
                waits.append(time.monotonic() - sent)
            else:
                finished += 1
                time.sleep(0.5)  # the signal reaches the child while it waits for the next round
        child.stdin.write("stop\n")
        child.stdin.flush()
        child.wait(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    return total, waits, finished


class HelpFormatter(argparse.RawDescriptionHelpFormatter, argparse.ArgumentDefaultsHelpFormatter):
    """Keeps the description's layout and adds each option's default to its help."""


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=HelpFormatter)
    parser.add_argument("--gates", type=int, default=1200000, help="fixed gates of the ansatz")
    parser.add_argument("--samples", type=int, default=8, help="interrupted calls per entry point")
    parser.add_argument("--entries", default=",".join(ENTRIES), help="comma-separated entry points")
    args = parser.parse_args()
    print(f"load average at start: {open('/proc/loadavg').read().strip()}")
    print(f"{args.gates} gates; {'entry point':<18} {'T[s]':>8} {'longest[s]':>11} {'median[s]':>10}")
    for entry in args.entries.split(","):
        total, waits, finished = measure(entry, args.gates, args.samples)
        note = f"  ({finished} finished before the signal)" if finished else ""
        if waits:
            print(f"{'':>{len(str(args.gates)) + 7}} {entry:<18} {total:8.3f} {max(waits):11.3f} "
                  f"{statistics.median(waits):10.3f}{note}", flush=True)
        else:
            print(f"{entry}: no call was interrupted{note}", flush=True)
    print(f"load average at end: {open('/proc/loadavg').read().strip()}")


if __name__ == "__main__":
    main()
