"""Freeing a circuit or program of many nested blocks when memory has run
out: the destructor takes the nesting apart without throwing, so the process
goes on rather than aborting, also after an append of such a circuit to an
Ormel has run out of memory, which raises MemoryError and leaves the Ormel
usable.

Each case runs in a child whose address space is limited to what it uses
(RLIMIT_AS), so that the first new mapping fails."""
import subprocess
import sys
import textwrap

import pytest

from test_memory_held import no_asan

LIMITED = """
    import gc, resource
    import numpy as np
    from pytavro3.core import CNOT, H, QCircuit, QProg
    from pytavro3.ormel import Ormel

    # The hard limit stays as it was (a shell's ulimit may have set it, and
    # it cannot be raised back), and the soft one returns to what it was.
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)

    def limit(extra):
        gc.collect()
        in_use = int(open("/proc/self/statm").read().split()[0]) * 4096
        resource.setrlimit(resource.RLIMIT_AS, (in_use + extra, hard))

    def unlimit():
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))

    block = QCircuit()
    block << H(0) << CNOT(0, 1)
"""

# 100,000 nested blocks: the destructor's list of arrays still to free grows
# past what the allocator keeps at hand, so it needs a new mapping.
CASES = {
    "QCircuit": """
        big = QCircuit()
        for _ in range(100000):
            big << block
        limit(0)
        del big
        unlimit()
        print(len((QCircuit() << block).gates()))
    """,
    "QProg": """
        big = QProg()
        for _ in range(100000):
            big << QProg(block)
        limit(0)
        del big
        unlimit()
        print(len((QProg() << block).gates()))
    """,
    # An append that runs out of memory raises MemoryError, and the circuit
    # is then freed while memory is still short.
    "Ormel << QCircuit": """
        big = QCircuit()
        for _ in range(100000):
            big << block
        omc = Ormel()
        omc << H(1)
        limit(2**20)
        try:
            omc << big
            print("appended")
        except MemoryError:
            pass
        del big
        unlimit()
        omc << H(2)
        print(omc.qubits() == [1, 2])
    """,
}
EXPECTED = {"QCircuit": "2", "QProg": "2", "Ormel << QCircuit": "True"}


@no_asan
@pytest.mark.parametrize("case", sorted(CASES))
def test_freeing_nested_blocks_without_memory_does_not_abort(case):
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(LIMITED) + textwrap.dedent(CASES[case])],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == [EXPECTED[case]], (done.stdout, done.stderr[-2000:])
