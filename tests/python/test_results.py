"""Result classes: reads by flat and multi-index, text forms, fresh containers."""
import numpy as np
import pytest

from pytavro3.core import RX, RY
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel

HAM = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, "X1": 0.5})


@pytest.fixture
def grid_circuit():
    omc = Ormel()
    omc.set_Param([2, 2])
    omc << RX(0, omc.Param([0, 0])) << RY(1, omc.Param([0, 1]))
    omc << RY(0, omc.Param([1, 0])) << RX(1, omc.Param([1, 1]))
    return omc


def test_res_gradients_reads(grid_circuit):
    x = np.array([0.1, 0.2, 0.3, 0.4])
    res = grid_circuit.get_gradients(x, HAM, ADJOINT_DIFF)
    values = res.gradients()
    assert len(res) == 4
    assert res.at(3) == values[3] and res.at([1, 1]) == values[3] and res.at((1, 0)) == values[2]
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        res.at(4)
    with pytest.raises(TypeError):
        res.at(-1)
    with pytest.raises(TypeError):
        res.at(1.0)
    with pytest.raises(RuntimeError, match="^Unknown exception$"):
        res.at([2, 0])
    with pytest.raises(IndexError, match="^invalid vector subscript$"):
        res.at([0, 0, 0])
    # Fresh lists on every call; changing one leaves the result alone.
    first, second = res.gradients(), res.gradients()
    assert first == second and first is not second
    first.append(9.0)
    assert res.gradients() == second
    body = ",".join(f"Parameter.at([{i},{j}]):{values[2 * i + j]:.6g}"
                    for i in range(2) for j in range(2))
    assert str(res) == "{gradient(double):{" + body + "}}"


def test_res_gradients_and_expectation_reads(grid_circuit):
    x = np.array([0.5, -0.25, 1.0, 2.0])
    res = grid_circuit.get_gradients_and_expectation(x, HAM, ADJOINT_DIFF)
    e, g = res.data()
    assert e == res.expectation_val() and g == res.gradients()
    assert res.at(2) == g[2] and res.at([1, 0]) == g[2]
    with pytest.raises(IndexError):
        res.at(4)
    assert str(res).startswith('(gradient and expectation){"expectation":')
    assert f'"gradients":{{Parameter.at([0,0]):{g[0]:.6g},' in str(res)


def test_batched_results(grid_circuit):
    x = np.linspace(-1, 1, 8)
    grads = grid_circuit.get_gradients(x, HAM, 2, ADJOINT_DIFF)
    both = grid_circuit.get_gradients_and_expectation(x, HAM, 2, ADJOINT_DIFF)
    a, b = grads.at(0), grads.at(0)
    assert a is not b and a.gradients() == b.gradients()
    assert len(grads.data()) == 2 and all(len(row) == 4 for row in grads.data())
    data = both.data()
    assert len(data) == 2 and all(isinstance(t, tuple) and len(t[1]) == 4 for t in data)
    with pytest.raises(RuntimeError, match=r"^ResN<ResGradients>::at : idx out of range\n$"):
        grads.at(2)
    with pytest.raises(RuntimeError,
                       match=r"^ResN<ResGradientsAndExpectation>::at : idx out of range\n$"):
        both.at(2)
    assert str(grads).startswith("(gradient(double)):[{Parameter.at([0,0]):")
    assert str(both).startswith("((gradient and expectation)):[{\"expectation\":")
    empty = grid_circuit.get_gradients(np.zeros(0), HAM, 0, ADJOINT_DIFF)
    assert len(empty) == 0 and str(empty) == "(gradient(double)):[]"
