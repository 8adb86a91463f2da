"""Big circuits: Ctrl-C stops an expectation promptly while the circuit is
still being copied and converted, and listing a circuit's gates lets other
threads run."""
import os
import signal
import subprocess
import sys
import textwrap
import time

# 600,000 gates on 12 qubits, as 600 copies of one block of 1,000.
BUILD = """
    import signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from pytavro3.core import QCircuit, RY, CNOT
    from pytavro3.hamiltonian import Hamiltonian
    from pytavro3.ormel import Ormel
    n = 12
    block = QCircuit()
    for i in range(1000):
        block << (RY(i % n, 0.01 * i) if i % 2 else CNOT(i % n, (i + 1) % n))
    big = QCircuit()
    for _ in range(600):
        big << block
"""

EXPECTATION = BUILD + """
    omc = Ormel()
    omc.set_Param([1])
    omc << RY(0, omc.Param([0])) << big
    result = omc(np.zeros(1))
    ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})
    try:
        print("started", flush=True)
        result.expval_hamiltonian(ham)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
"""


def test_ctrl_c_stops_an_expectation_while_its_circuit_is_converted():
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(EXPECTATION)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(0.3)  # copying and converting the circuit take seconds
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        line = child.stdout.readline().strip()
        waited = time.monotonic() - sent
        child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert line == "interrupted"
    assert waited < 1.0, waited


GATES = BUILD + """
    gaps, stop = [], False
    def ticker():
        last = time.monotonic()
        while not stop:
            time.sleep(0.001)
            now = time.monotonic()
            gaps.append(now - last)
            last = now
    t = threading.Thread(target=ticker)
    t.start()
    time.sleep(0.05)
    start = time.monotonic()
    gates = big.gates()
    took = time.monotonic() - start
    stop = True
    t.join()
    print(len(gates), took, max(gaps))
"""


def test_listing_the_gates_of_a_big_circuit_lets_other_threads_run():
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(GATES)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    count, took, longest_gap = done.stdout.split()
    assert int(count) == 600000
    # The other thread waits while the circuit is expanded, not while the
    # list is built.
    assert float(longest_gap) < 0.6 * float(took), (longest_gap, took)
