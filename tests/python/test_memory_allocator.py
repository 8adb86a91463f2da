"""The library leaves the C library's allocator as it finds it: under an
address-space limit, the user's own NumPy work after a library call takes no
more page faults than before it, and the library's calls repeated under the
limit take no more page faults than the same calls without one (their large
buffers are mapped on their own, and freed ones kept as spares while the
room is ample). Counted in page faults, not timed. Each case runs in a child
process."""
import pytest

from test_memory_held import last_json, no_asan, run_child

FAULTS = """
import warnings
warnings.simplefilter("ignore")
from pytavro3.ormel import Ormel

def faults_per_round(work, rounds):
    before = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    for _ in range(rounds):
        work()
    return (resource.getrusage(resource.RUSAGE_SELF).ru_minflt - before) / rounds

def layered(width, layers):
    omc = Ormel()
    omc.set_Param([width])
    for layer in range(layers):
        for q in range(width):
            omc << RX(q, omc.Param([q]))
        for q in range(width - 1):
            omc << CNOT(q, q + 1)
    return omc
"""


@no_asan
def test_numpy_work_after_a_call_under_a_limit_takes_no_more_page_faults():
    # Setting the C library's thresholds for the whole process made every
    # NumPy block of 128 KiB or more be mapped afresh after the first call
    # under a limit: 257 page faults a round for a product of 1 MiB, 0.25
    # before the call.
    child = run_child(FAULTS, """
        limit_room(4 * 2**30)
        a = np.ones(2**17)
        work = lambda: a * 1.0001
        faults_per_round(work, 50)
        before = faults_per_round(work, 400)
        res = circuit(16)([0.3])
        res.expval_hamiltonian(ham)
        faults_per_round(work, 50)
        print(json.dumps([before, faults_per_round(work, 400)]))
    """, env={"OMP_NUM_THREADS": "8"})
    before, after = last_json(child)
    assert after <= before + 2, (before, after)


# (label, setup, call, calls): a 16-qubit state of 1 MiB made anew every call,
# a gradient's three such states, and 200 noisy shots of 8 qubits, each of
# which builds a program of its own (a node list of about 450 KiB).
CALLS = [
    ("expectation", "res = layered(16, 2)([0.3] * 16)", "res.expval_hamiltonian(ham)", 20),
    ("gradient", "omc = layered(16, 2)",
     "omc.get_gradients_and_expectation([0.3] * 16, ham, ADJOINT_DIFF)", 20),
    ("noisy expectation", """
        res = layered(8, 2)([0.3] * 8)
        model = NoiseModel()
        model.add_single_qubit_error("RX", QuantumError(1, {"X": 0.01, "I": 0.99}))
     """, "res.expval_hamiltonian(ham, 200, model)", 5),
]


@no_asan
@pytest.mark.parametrize("label,setup,call,calls", CALLS, ids=[c[0] for c in CALLS])
def test_calls_under_a_limit_take_no_more_page_faults_than_without(label, setup, call, calls):
    # Under a limit each 16-qubit call mapped its state afresh (270 page
    # faults a call instead of 0.5), and each noisy shot its program's node
    # list (18,000 a call of 200 shots instead of 0.6).
    child = run_child(FAULTS, setup, f"""
        work = lambda: {call}
        faults_per_round(work, 2)
        free = faults_per_round(work, {calls})
        limit_room(4 * 2**30)
        faults_per_round(work, 2)
        limited = faults_per_round(work, {calls})
        print(json.dumps([free, limited]))
    """, env={"OMP_NUM_THREADS": "8"})
    free, limited = last_json(child)
    assert limited <= free + 32, (label, free, limited)
