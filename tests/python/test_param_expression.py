"""ParamExpression from Python: operators, text forms, evaluation and errors."""
import numpy as np
import pytest

from pytavro3.core import RX
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel, ParamExpression


@pytest.fixture
def xy():
    omc = Ormel()
    omc.set_Param([2])
    return omc, omc.Param([0]), omc.Param([1])


def test_operators_and_text(xy):
    _, x, y = xy
    assert str(x + y) == "(Param([0])+Param([1]))"
    assert str(x * y) == "Param([0])*Param([1])"
    assert str(2.0 * x) == str(x * 2.0) == "2*Param([0])"
    assert str(1 + x) == str(x + 1.0) == "(Param([0])+1)"
    assert str((x + y) * x) == "(Param([0])+Param([1]))*Param([0])"
    assert str(x * 1234567) == "1.23457e+06*Param([0])"
    assert str(ParamExpression()) == ""
    copy = ParamExpression(x + y)
    assert str(copy) == str(x + y)
    for bad in ("a", None, [1]):
        with pytest.raises(TypeError):
            x + bad
        with pytest.raises(TypeError):
            x * bad


def test_expressions_over_other_circuits_are_refused(xy):
    _, x, _ = xy
    other = Ormel()
    other.set_Param([1])
    with pytest.raises(RuntimeError, match="^parameter must same.$"):
        x + other.Param([0])
    omc2 = Ormel()
    omc2.set_Param([1])
    with pytest.raises(RuntimeError, match="parameters should be same"):
        omc2 << RX(0, x)


def test_evaluation_and_back_propagation_after_a_request(xy):
    omc, x, y = xy
    expr = (x + y) * x
    omc << RX(0, expr)
    assert expr.get_expression_val() == 0.0
    omc.get_gradients(np.array([3.0, 5.0]), Hamiltonian(pauli_with_coef_s={"Z0": 1.0}),
                      ADJOINT_DIFF)
    expr.calculate_expression_val()
    assert expr.get_expression_val() == 24.0
    expr.calculate_gradient_val(dg_div_df=1.0)  # accepted by keyword


def test_append_with_placeholder_map(xy):
    omc, x, y = xy
    sub = Ormel()
    sub.set_Param([2])
    a, b = sub.Param([0]), sub.Param([1])
    sub << RX(0, a * 2.0 + b)
    assert omc.append(sub, [(a, y), (b, x)]) is omc
    assert omc.display_ansatz() == "RX q[0],((2*Param([1])+Param([0])))\n"
    with pytest.raises(RuntimeError, match="Should set all placeholders of subomc"):
        omc.append(sub, [(a, y)])
    assert omc.qubits() == [0]
