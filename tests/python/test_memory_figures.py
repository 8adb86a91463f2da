"""A refusal's figure holds the call: under an address-space limit, a room of
the figure a refusal names runs the call, and a room of 0.9 times it is
refused up front with the check's message, never left to fail halfway. The
figure counts what the call builds that grows with the circuit: the
gradient's segments and, where the run fuses the circuit, the expanded
circuit and the transpiler's working copies of it; an expectation's
transpiler copies; a noisy expectation's error nodes and the node reserves of
its programs, and no copy of the state beside its two state vectors where a
Kraus operator is chosen. Whatever the outcome, the object gives the same
values again once the limit is lifted. Each case runs in a child on one
thread, with a depth that keeps the passes of the transpiler on the calling
thread."""
import pytest

from test_memory_held import last_json, no_asan, run_child

# A layered ansatz: RX and RZ on every qubit, then a CNOT ladder, `layers`
# times; the angles of every layer read the same 2 * width values, or with
# `shared` false values of their own.
LAYERED = """
def layered(width, layers, shared=True):
    omc = Ormel()
    omc.set_Param([2 * width * (1 if shared else layers)])
    for layer in range(layers):
        base = 0 if shared else 2 * width * layer
        for q in range(width):
            omc << RX(q, omc.Param([base + 2 * q])) << RZ(q, omc.Param([base + 2 * q + 1]))
        for q in range(width - 1):
            omc << CNOT(q, q + 1)
    return omc

from pytavro3.core import RZ
values = np.linspace(0.1, 0.9, 2**16)

def snapshot():
    # What the object gives without noise: its gradients or its expectation.
    if "omc" in globals() and "res" not in globals():
        r = omc.get_gradients_and_expectation(values[:omc.mutable_parameter_total()], ham,
                                              ADJOINT_DIFF)
        return list(r.gradients()) + [r.expectation_val()]
    return res.expval_hamiltonian(ham)
"""

NOISY = """
model = NoiseModel()
model.add_single_qubit_error("RX", QuantumError(1, {"X": 0.5, "I": 0.5}))
"""

# Amplitude damping: two Kraus operators after every RX, or their two-qubit
# products (four operators) after every CNOT.
DAMPING = """
g = 0.2
damping = [np.array([[1, 0], [0, np.sqrt(1 - g)]]), np.array([[0, np.sqrt(g)], [0, 0]])]
model = NoiseModel()
"""
KRAUS = DAMPING + """
model.add_single_qubit_error("RX", QuantumError(1, damping))
"""
KRAUS_TWO_QUBITS = DAMPING + """
model.add_two_qubit_error("CNOT", QuantumError(2, [np.kron(a, b) for a in damping
                                                   for b in damping]))
"""

# (label, setup, call, qubits, layers, refused at 0.9x). Where the figure is
# a few MiB, 0.9 times it still holds the half MiB the check keeps for the
# allocator's pages, and the call may run there instead.
CASES = [
    # 82,000 gates: each was copied three times (the segments, the expanded
    # circuit and a program of it), uncounted: MemoryError at up to 64x.
    ("gradient of a deep circuit", "omc = layered({q}, {l})",
     "omc.get_gradients_and_expectation(values[:2 * {q}], ham, ADJOINT_DIFF)", 14, 2000, True),
    # 56,000 values: the call's entry holds them twice (converted and
    # copied) before its check, beyond the allowance for the entry.
    ("gradient with a value for every angle",
     "omc = layered({q}, {l}, shared=False)\nangles = list(values[:2 * {q} * {l}])",
     "omc.get_gradients_and_expectation(angles, ham, ADJOINT_DIFF)", 14, 2000, True),
    # From 16 qubits the forward pass goes through the transpiler.
    ("gradient through the fused run", "omc = layered({q}, {l})",
     "omc.get_gradients_and_expectation(values[:2 * {q}], ham, ADJOINT_DIFF)", 16, 24, True),
    # The transpiler's DAG and programs were not counted.
    ("exact expectation", "res = layered({q}, {l})(values[:2 * {q}])",
     "res.expval_hamiltonian(ham)", 14, 60, True),
    # Its programs reserve 2,000 nodes each, more than the circuit's copies.
    ("exact expectation of a short circuit", "res = layered({q}, {l})(values[:2 * {q}])",
     "res.expval_hamiltonian(ham)", 12, 4, False),
    ("noisy expectation", "res = layered({q}, {l})(values[:2 * {q}])" + NOISY,
     "res.expval_hamiltonian(ham, 2, model)", 12, 4, False),
    ("noisy expectation of a wider circuit", "res = layered({q}, {l})(values[:2 * {q}])" + NOISY,
     "res.expval_hamiltonian(ham, 2, model)", 20, 4, True),
    # 25,000 error nodes, about 9 MiB, held by each shot's noisy program: the
    # check made before the result's circuit is copied left them out, so its
    # figure was refused again, by a larger one, at up to 1.1x.
    ("noisy expectation of a deep circuit", "res = layered({q}, {l})(values[:2 * {q}])" + NOISY,
     "res.expval_hamiltonian(ham, 2, model)", 10, 2500, True),
    # Choosing a Kraus operator copied the whole state for each operator: a
    # third state vector beside the two counted, MemoryError at up to 1.3x.
    ("noisy expectation with a one-qubit Kraus error",
     "res = layered({q}, {l})(values[:2 * {q}])" + KRAUS,
     "res.expval_hamiltonian(ham, 2, model)", 20, 1, True),
    ("noisy expectation with a two-qubit Kraus error",
     "res = layered({q}, {l})(values[:2 * {q}])" + KRAUS_TWO_QUBITS,
     "res.expval_hamiltonian(ham, 2, model)", 20, 1, True),
    # 18,000 Kraus nodes of four 4x4 matrices, about 1.2 KiB each beside
    # their slots in the node array: most of the figure.
    ("noisy expectation of a deep circuit with a two-qubit Kraus error",
     "res = layered({q}, {l})(values[:2 * {q}])" + KRAUS_TWO_QUBITS,
     "res.expval_hamiltonian(ham, 2, model)", 10, 2000, True),
]

# The C library's allocator keeps its threshold for mapping blocks of their
# own fixed: raised by the first state freed, it would serve later states from
# the heap, which keeps them mapped when they are freed, so that the room
# found by the next call would depend on what ran before it.
FIGURE = """
import warnings
warnings.simplefilter("ignore")
libc.mallopt(-3, 128 * 1024)  # M_MMAP_THRESHOLD
request = lambda: {call}
reference = snapshot()
libc.malloc_trim(0)
limit_room(2**20)
refused = outcome(request)
lift_limit()
figure = float(refused[1].split(" : needs ")[1].split(" MiB")[0])
got = {{}}
for factor in (1.0, 0.9):
    libc.malloc_trim(0)
    limit_room(factor * figure * 2**20)
    got[factor] = outcome(request)
    lift_limit()
    got[factor].append(snapshot() == reference)
print(json.dumps([refused, figure, got[1.0], got[0.9]]))
"""


@no_asan
@pytest.mark.parametrize("label,setup,call,qubits,layers,refused_below", CASES,
                         ids=[c[0] for c in CASES])
def test_a_room_of_the_figure_runs_the_call_and_less_is_refused_up_front(
        label, setup, call, qubits, layers, refused_below):
    def sized(text):
        return text.replace("{q}", str(qubits)).replace("{l}", str(layers))

    child = run_child(LAYERED, sized(setup), FIGURE.format(call=sized(call)), timeout=600,
                      env={"OMP_NUM_THREADS": "1"})
    refused, figure, at_figure, below = last_json(child)
    assert refused[0] == "RuntimeError" and " : needs " in refused[1], (label, refused)
    assert at_figure == ["ok", "", True], (label, figure, at_figure)
    assert below[0] in ("ok", "RuntimeError") and below[2], (label, figure, below)
    if below[0] == "RuntimeError" or refused_below:
        assert below[0] == "RuntimeError" and " : needs " in below[1], (label, figure, below)


# Every circuit of a result of three rows, with noise: the probabilities of
# the outcomes (8 MiB at 20 qubits) came from the C library's heap, which kept
# them once freed, so that the next circuit's check found that much less
# room. Run again and again at 1.02 times the figure, with the allocator's
# thresholds left as they are.
EVERY_CIRCUIT = """
import warnings
warnings.simplefilter("ignore")
res = layered(20, 4)(np.vstack([values[40 * k:40 * k + 40] for k in range(3)]))
request = lambda: res.expval_hamiltonian(ham, 3, model)
request()
libc.malloc_trim(0)
limit_room(2**20)
refused = outcome(request)
lift_limit()
figure = float(refused[1].split(" : needs ")[1].split(" MiB")[0])
got = []
for _ in range(4):
    libc.malloc_trim(0)
    limit_room(1.02 * figure * 2**20)
    got.append(outcome(request))
    lift_limit()
print(json.dumps([refused, got]))
"""


@no_asan
@pytest.mark.parametrize("threads", ["1", "8"])
def test_every_circuit_of_a_noisy_result_runs_at_its_figure_again_and_again(threads):
    child = run_child(LAYERED, NOISY, EVERY_CIRCUIT, timeout=600,
                      env={"OMP_NUM_THREADS": threads})
    refused, got = last_json(child)
    assert refused[0] == "RuntimeError" and " : needs " in refused[1], refused
    assert got == [["ok", ""]] * 4, got


# A model that gives each qubit its own entry adds as many error nodes after
# a gate as one entry for every qubit: the most one gate gets, not the sum
# over the entries (which made the figure of 10 entries about six times as
# large, and refused the call in a room that holds it).
PER_QUBIT = """
import warnings
warnings.simplefilter("ignore")
res = layered(10, 600)(values[:20])
error = QuantumError(1, {"X": 0.5, "I": 0.5})
shared = NoiseModel()
shared.add_single_qubit_error("RX", error)
each = NoiseModel()
for q in range(10):
    each.add_single_qubit_error("RX", error, q)

def figure(model):
    libc.malloc_trim(0)
    limit_room(2**20)
    text = outcome(lambda: res.expval_hamiltonian(ham, 2, model))[1]
    lift_limit()
    return float(text.split(" : needs ")[1].split(" MiB")[0])

figures = [figure(shared), figure(each)]
libc.malloc_trim(0)
limit_room(1.02 * figures[0] * 2**20)
got = outcome(lambda: res.expval_hamiltonian(ham, 2, each))
lift_limit()
print(json.dumps([figures, got]))
"""


@no_asan
def test_an_error_entry_per_qubit_weighs_as_one_entry_for_every_qubit():
    child = run_child(LAYERED, PER_QUBIT, env={"OMP_NUM_THREADS": "1"})
    (shared, each), got = last_json(child)
    assert each == shared, (shared, each)
    assert got == ["ok", ""], (shared, got)
