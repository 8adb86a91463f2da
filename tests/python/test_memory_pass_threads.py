"""Under an address-space limit the transpiler's passes start only the threads
that fit and run the rest of their work on the calling thread: an exact
expectation of a deep circuit, which the simulator transpiles first, never
ends the process and never fails to start a thread, at any room. Each room
runs in a child process of its own that sets its limit just before the
call."""
import re
from concurrent.futures import ThreadPoolExecutor

from test_memory_held import last_json, no_asan, run_child

# 14 qubits, 500 layers of RX and RZ on every qubit and a CNOT ladder: 20,500
# gates, whose exact expectation runs every pass that starts threads.
DEEP = """
from pytavro3.core import RZ
width, layers = 14, 500
omc = Ormel()
omc.set_Param([2 * width * layers])
for layer in range(layers):
    for q in range(width):
        k = 2 * (layer * width + q)
        omc << RX(q, omc.Param([k])) << RZ(q, omc.Param([k + 1]))
    for q in range(width - 1):
        omc << CNOT(q, q + 1)
"""

REFUSED = re.compile(r"expectation : needs ([\d.]+) MiB \(.+\), but the process can get only .+")


@no_asan
def test_a_deep_circuits_passes_never_end_the_process_or_fail_to_start_a_thread():
    # Before, with OMP_NUM_THREADS=1: at 2.787 times the figure the process
    # ended ("cannot allocate memory for thread-local data: ABORT", status
    # 127) and at 1.4 to 2.7 times the call raised "Resource temporarily
    # unavailable" from a pass's thread start.
    def one(factor):
        child = run_child(DEEP, f"""
            import re
            res = omc(np.full(2 * width * layers, 0.3))
            libc.malloc_trim(0)
            limit_room(2**20)
            refused = outcome(lambda: res.expval_hamiltonian(ham))
            lift_limit()
            libc.malloc_trim(0)
            figure = float(re.fullmatch({REFUSED.pattern!r}, refused[1]).group(1))
            limit_room({factor} * figure * 2**20)
            print(json.dumps([refused, outcome(lambda: res.expval_hamiltonian(ham))]))
        """, timeout=600, env={"OMP_NUM_THREADS": "1"})
        return factor, child

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(one, [1.4, 1.8, 2.2, 2.5, 2.787, 3.2]))
    for factor, child in results:
        assert child.returncode == 0, (factor, child.returncode, child.stderr[-2000:])
        refused, (kind, text) = last_json(child)
        assert refused[0] == "RuntimeError", (factor, refused)
        assert "Resource temporarily unavailable" not in text, (factor, kind, text)
        # A call refused up front names its figure; a MemoryError may come
        # from an allocation the figure does not count yet.
        assert kind in ("ok", "MemoryError") or REFUSED.fullmatch(text), (factor, kind, text)
