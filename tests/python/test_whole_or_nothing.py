"""A call that changes a circuit or an Ormel in place and is refused leaves the
object exactly as it was: its gates (names, kinds, qubits, controls, dagger
flags, angles, matrices), its qubits and its parameter tensor."""
import pytest

from pytavro3.core import CNOT, H, QCircuit, RX
from pytavro3.ormel import Ormel


def circuit_state(c):
    gates = [(g.name(), g.gate_type(), g.target_qubits(), g.control_qubits(), g.parameters(),
              g.is_dagger(), g.matrix().tolist()) for g in c.gates()]
    return gates, c.qubits(), len(c), c.name()


def two_gates():
    c = QCircuit()
    c << H(0) << CNOT(0, 1)
    return c


def nested():
    inner = QCircuit()
    inner << RX(2, 0.3) << CNOT(2, 3)
    inner.control([4])
    c = QCircuit()
    c << H(0) << inner << CNOT(0, 1)
    return c


CONTROL_CASES = [
    ("the report's circuit", two_gates, [5, 0], "illegal control qubit 0"),
    ("a qubit of a nested circuit", nested, [7, 8, 3], "illegal control qubit 3"),
    ("a nested circuit's control", nested, [9, 4], "illegal control qubit 4"),
]


@pytest.mark.parametrize("name,build,qubits,text", CONTROL_CASES, ids=[c[0] for c in CONTROL_CASES])
def test_a_refused_control_list_leaves_the_circuit_as_it_was(name, build, qubits, text):
    c = build()
    before = circuit_state(c)
    with pytest.raises(RuntimeError, match=text):
        c.control(qubits)
    assert circuit_state(c) == before
    # The circuit still takes the controls it can have, once.
    c.control(qubits[:-1])
    assert all(g.control_qubits()[-len(qubits) + 1:] == qubits[:-1] for g in c.gates())


def ormel_state(omc, capsys):
    text = omc.display_ansatz()
    capsys.readouterr()
    labelled = []
    for label in ("first", "layer", "x"):
        try:
            labelled.append(str(omc.Param(label)))
        except RuntimeError:
            labelled.append(None)
    return text, omc.qubits(), omc.get_Param_dims(), omc.mutable_parameter_total(), labelled


def small_ormel():
    omc = Ormel()
    omc.set_Param([2, 3], ["layer", "angle"])
    omc << H(0) << RX(1, omc.Param([0, 1], "first")) << CNOT(0, 1)
    return omc


def append_without_every_placeholder(omc):
    sub = Ormel()
    sub.set_Param([2])
    sub << RX(4, sub.Param([0])) << RX(5, sub.Param([1]))
    omc.append(sub, [(sub.Param([0]), omc.Param([1, 0]))])


ORMEL_CASES = [
    ("label past the tensor", lambda omc: omc.Param([2, 0], "x"), "out of the range"),
    ("label taken", lambda omc: omc.Param([1, 1], "first"), "same label"),
    ("zero size inside the shape", lambda omc: omc.set_Param([2, 0, 3]), "failed to set dim_size_s"),
    ("zero size inside the labelled shape", lambda omc: omc.set_Param([2, 0, 3], ["a", "b", "c"]),
     "failed to set dim_size_s"),
    ("repeated dimension labels", lambda omc: omc.set_Param([2, 2], ["x", "x"]), "same labels"),
    ("placeholders left out", append_without_every_placeholder, "Should set all placeholders"),
]


@pytest.mark.parametrize("name,call,text", ORMEL_CASES, ids=[c[0] for c in ORMEL_CASES])
def test_a_refused_ormel_change_leaves_the_ormel_as_it_was(name, call, text, capsys):
    omc = small_ormel()
    before = ormel_state(omc, capsys)
    with pytest.raises(RuntimeError, match=text):
        call(omc)
    assert ormel_state(omc, capsys) == before
