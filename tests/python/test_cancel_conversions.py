"""Big circuits: Ctrl-C stops an expectation promptly while the circuit is
still being copied and converted, and listing a circuit's gates lets other
threads run."""
import os
import subprocess
import sys
import textwrap

import interrupting

# `blocks` copies of one block of 1,000 gates on `n` qubits.
BUILD = """
    import signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from pytavro3.core import QCircuit, RY, CNOT
    from pytavro3.hamiltonian import Hamiltonian
    from pytavro3.ormel import Ormel
    block = QCircuit()
    for i in range(1000):
        block << (RY(i % n, 0.01 * i) if i % 2 else CNOT(i % n, (i + 1) % n))
    big = QCircuit()
    for _ in range(blocks):
        big << block
"""


def build(n, blocks):
    return "\n    n, blocks = %d, %d" % (n, blocks) + BUILD


# 250,000 gates on two qubits: the expectation's copies of the program and the
# list of its gates take about 235 MiB, and copying and converting them most
# of the call's CPU time, simulating two qubits little.
EXPECTATION_SETUP = build(2, 250) + """
    omc = Ormel()
    omc.set_Param([1])
    omc << RY(0, omc.Param([0])) << big
    result = omc(np.zeros(1))
    ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})
"""


# The call is interrupted (interrupting.interrupt_at_share) after an eighth
# of its CPU time, in the copies.
INTERRUPT = """
    call = lambda: result.expval_hamiltonian(ham)
    interrupt_at_share(call, call, 1 / 8)
"""


def test_ctrl_c_stops_an_expectation_while_its_circuit_is_converted():
    # The unwinding frees the copies made so far.
    lines, err = interrupting.run_child(interrupting.PRELUDE + textwrap.dedent(EXPECTATION_SETUP)
                                        + textwrap.dedent(INTERRUPT))
    interrupting.assert_stopped_at_its_check(lines, err)
    assert len(lines) == 2, (lines, err)


# A watcher thread records the interpreter's count of allocated blocks each
# time it runs. Building the list makes 600,000 gate objects; a watcher that
# runs while they are made sees a count between the counts before and after
# the call. Whether it ran is counted, not timed: with the lock held through
# the call it only ever sees the counts before and after.
GATES = build(12, 600) + """
    seen, stop = [], False
    def watcher():
        while not stop:
            seen.append(sys.getallocatedblocks())
            time.sleep(0.001)
    t = threading.Thread(target=watcher)
    t.start()
    while not seen:
        time.sleep(0.001)
    before = sys.getallocatedblocks()
    gates = big.gates()
    after = sys.getallocatedblocks()
    stop = True
    t.join()
    made = after - before
    print(len(gates), made, sum(before + made // 10 < b < after - made // 10 for b in seen))
"""


def test_listing_the_gates_of_a_big_circuit_lets_other_threads_run():
    # Blocks are counted by the interpreter's own allocator, whatever the
    # environment asks for.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(GATES)], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, PYTHONMALLOC="pymalloc"))
    assert done.returncode == 0, done.stderr[-2000:]
    count, made, seen_while_made = map(int, done.stdout.split())
    assert count == 600000
    assert made >= 600000, made
    # The other thread waits while the circuit is expanded, not while the
    # list is built.
    assert seen_while_made >= 1, seen_while_made
