"""Bad input to the circuit core and the noise model: each is refused with a
clear error when it is given, never accepted to fail or mislead later."""
import math

import numpy as np
import pytest

import interrupting

from pytavro3.core import NoiseModel, QuantumError

FLIP = QuantumError(1, {"X": 0.1, "I": 0.9})
FLIP2 = QuantumError(2, {"XI": 0.5, "II": 0.5})
R = math.sqrt(0.5)
KRAUS1 = QuantumError(1, [R * np.eye(2), R * np.array([[0, 1], [1, 0]])])
INCOMPLETE = QuantumError(1, [np.eye(2), np.array([[0, 1], [1, 0]])])

BAD_NOISE = [
    ("readout 1x1", lambda m: m.set_readout_error([[0.9]]), "2 x 2"),
    ("readout one row", lambda m: m.set_readout_error([[0.9, 0.1]], 0), "2 x 2"),
    ("readout rows not summing to 1", lambda m: m.set_readout_error([[0.5, 0.4], [0, 1]]), "summing to 1"),
    ("readout negative weight", lambda m: m.set_readout_error([[1.5, -0.5], [0, 1]]), "non-negative"),
    ("readout NaN", lambda m: m.set_readout_error([[math.nan, 1], [0, 1]]), "2 x 2"),
    ("BARRIER", lambda m: m.add_two_qubit_error("BARRIER", FLIP), "not a two-qubit gate type"),
    ("Measure", lambda m: m.add_two_qubit_error("Measure", FLIP), "not a two-qubit gate type"),
    ("TOFFOLI", lambda m: m.add_two_qubit_error("TOFFOLI", FLIP), "not a two-qubit gate type"),
    ("CNOT on (1, 1)", lambda m: m.add_two_qubit_error("CNOT", FLIP, 1, 1), "must differ"),
    ("two-qubit Pauli error on H", lambda m: m.add_single_qubit_error("H", FLIP2), "cannot apply"),
    ("one-qubit Kraus error on CNOT", lambda m: m.add_two_qubit_error("CNOT", KRAUS1),
     "a Kraus error on 1 qubit cannot apply"),
    ("Kraus {I, X}", lambda m: m.add_single_qubit_error("X", INCOMPLETE), "not complete"),
]


@pytest.mark.parametrize("name,add,text", BAD_NOISE, ids=[c[0] for c in BAD_NOISE])
def test_noise_model_refuses_what_can_never_apply(name, add, text):
    model = NoiseModel()
    with pytest.raises(ValueError, match=text):
        add(model)
    assert not model.is_enabled()


ONE_QUBIT_NAMES = "I, X, Y, Z, X1, Y1, Z1, H, T, S, P, RX, RY, RZ, RPHI, U1, U2, U3, U4"
TWO_QUBIT_NAMES = "P00, P11, CNOT, CZ, CU, CP, MS, RYY, RXX, RZZ, RZX, ISWAP, SQISWAP, SWAP, ORACLE"
UNKNOWN_NAMES = [
    ("add_single_qubit_error", "rx", FLIP, (), ONE_QUBIT_NAMES),
    ("add_single_qubit_error", "FOO", FLIP, (2,), ONE_QUBIT_NAMES),
    ("add_two_qubit_error", "cnot", FLIP2, (0, 1), TWO_QUBIT_NAMES),
    ("add_two_qubit_error", "", FLIP, (), TWO_QUBIT_NAMES),
]


@pytest.mark.parametrize("method,name,error,qubits,accepted", UNKNOWN_NAMES,
                         ids=[f"{c[0]}-{c[1]!r}" for c in UNKNOWN_NAMES])
def test_an_unknown_gate_name_is_refused_with_the_accepted_names(method, name, error, qubits,
                                                                 accepted):
    model = NoiseModel()
    with pytest.raises(ValueError) as caught:
        getattr(model, method)(name, error, *qubits)
    assert str(caught.value) == (f"{method}: unknown gate name {name!r}; the accepted names "
                                 f"are {accepted}.")
    assert not model.is_enabled()
    # Every name the message offers is taken.
    for offered in accepted.split(", "):
        getattr(NoiseModel(), method)(offered, error, *qubits)


def test_two_qubit_errors_stay_with_their_pair():
    # Errors that always happen: X X after CNOT(0, 1), X on qubit 2 after
    # CNOT(2, 3). CNOT(1, 2) has no entry, though both of its qubits belong to
    # pairs with errors: it runs clean. The sampled value must match the
    # exact one of the circuit with the errors written in as gates.
    import reference as ref
    from pytavro3.core import CNOT, RY
    from pytavro3.hamiltonian import Hamiltonian
    from pytavro3.ormel import Ormel

    model = NoiseModel()
    model.add_two_qubit_error("CNOT", QuantumError(2, {"XX": 1.0}), 0, 1)
    model.add_two_qubit_error("CNOT", QuantumError(2, {"XI": 1.0}), 2, 3)
    angles = [0.7, 1.9, 2.4]
    omc = Ormel()
    omc.set_Param([3])
    for q in range(3):
        omc << RY(q, omc.Param([q]))
    omc << CNOT(0, 1) << CNOT(2, 3) << CNOT(1, 2)
    terms = {"Z0": 1.0, "Z1": 0.5, "Z2": -0.75, "Z3": 0.25, "Z1 Z2": 0.6, "X0 Z3": 0.4}

    rotations = [("RY", (q,), a) for q, a in enumerate(angles)]
    noisy = ref.simulate(4, rotations + [("CNOT", (0, 1)), ("X", (0,)), ("X", (1,)),
                                         ("CNOT", (2, 3)), ("X", (2,)), ("CNOT", (1, 2))])
    clean = ref.simulate(4, rotations + [("CNOT", (0, 1)), ("CNOT", (2, 3)), ("CNOT", (1, 2))])
    expected, clean_value = ref.expectation(noisy, terms), ref.expectation(clean, terms)

    shots = 20000
    got = omc(angles).expval_hamiltonian(Hamiltonian(terms), shots, model)[0]
    # Each term is a mean of `shots` values of +-coefficient: 5 standard deviations.
    bound = 5 * math.sqrt(sum(c * c for c in terms.values()) / shots)
    assert abs(expected - clean_value) > 2 * bound  # the errors show
    assert got == pytest.approx(expected, abs=bound)



# 11 qubits: the simulator transpiles the program first; doubly controlled
# rotations make the transpile step take most of the call's CPU time (from
# about a twelfth of it on) while simulating stays cheap. `part` holds the
# same circuit a tenth as long: the same call ten times shorter.
TRANSPILE_STEP_SETUP = """
import numpy as np
from pytavro3.core import QCircuit, RY, H
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import Ormel

block = QCircuit()
for i in range(200):
    c = QCircuit()
    c << RY((i * 7) % 11, 0.1 + i)
    c.control([(i * 7 + 1) % 11, (i * 7 + 2) % 11])
    block << c
    block << H((i * 5) % 11)

def result_of(blocks):
    omc = Ormel()
    omc.set_Param([1])
    for _ in range(blocks):
        omc << block
    return omc(np.zeros(1))

result, part = result_of(200), result_of(20)
ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})
"""


def test_ctrl_c_stops_the_transpile_step_of_a_large_program_promptly():
    # The signal comes once the call has used twice the CPU time of the call
    # on `part` (interrupting.interrupt_after_reference): inside the transpile
    # step, which, unstoppable, would use most of the call after it.
    lines, err = interrupting.run_child(
        interrupting.PRELUDE + TRANSPILE_STEP_SETUP +
        "interrupt_after_reference(lambda: result.expval_hamiltonian(ham), "
        "lambda: part.expval_hamiltonian(ham), 2)\n")
    interrupting.assert_stopped_at_its_check(lines, err)
