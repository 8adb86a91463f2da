"""Boundary checks of pytavro3.ormel: parameter arrays of any dtype, order and
shape, element counts, the multi-dimensional-array warning and the index and
label checks of Ormel.Param."""
import inspect
import warnings

import numpy as np
import pytest

from pytavro3.core import CNOT, H, RX, RY, RZ
from pytavro3.hamiltonian import Hamiltonian, PauliOperator
from pytavro3.ormel import ADJOINT_DIFF, Ormel

HAM = Hamiltonian(pauli_with_coef_s={"Z0 Z1": 1.0, "X0": 0.5, "Y1": -0.3})
BLANKS = " " * 25


def make_circuit(dims=(2, 3)):
    omc = Ormel()
    omc.set_Param(list(dims))
    flat = int(np.prod(dims))
    for k in range(flat):
        idx = list(np.unravel_index(k, dims))
        gate = (RX, RY, RZ)[k % 3]
        omc << gate(k % 2, omc.Param(idx) * (1.0 + 0.1 * k))
        if k % 2:
            omc << CNOT(0, 1) << H(0)
    return omc


def warning_text(method):
    return (f"{method} : The input parameter A is not a one-dimensional array.{BLANKS}"
            "The elements of A will be processed in row-major order.")


def call_gradients(omc, params, method):
    if method == "Ormel.get_gradients":
        return omc.get_gradients(params, HAM, ADJOINT_DIFF).gradients()
    res = omc.get_gradients_and_expectation(params, HAM, ADJOINT_DIFF)
    return [res.expectation_val()] + res.gradients()


METHODS = ["Ormel.get_gradients", "Ormel.get_gradients_and_expectation"]


@pytest.mark.parametrize("method", METHODS)
def test_conversions_of_dtype_order_and_shape_give_the_same_result(method, rng):
    omc = make_circuit()
    base = rng.uniform(-2, 2, size=6)
    expected = call_gradients(omc, base, method)
    grid = base.reshape(2, 3)
    inputs = {
        "python list": base.tolist(),
        "fortran 2-d": np.asfortranarray(grid),
        "transposed view": np.ascontiguousarray(grid.T).T,
        "strided slice": np.repeat(base, 2)[::2],
        "reversed view": base[::-1].copy()[::-1],
        "nested list": grid.tolist(),
    }
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        for label, value in inputs.items():
            got = call_gradients(omc, value, method)
            np.testing.assert_allclose(got, expected, atol=1e-12, err_msg=label)
        # A transposed array is read in the row-major order of its own elements.
        np.testing.assert_allclose(call_gradients(omc, grid.T, method),
                                   call_gradients(omc, np.ascontiguousarray(grid.T), method),
                                   atol=1e-12)
    # Other element types are cast: ints and float32 act as their float64 values.
    ints = np.array([1, -2, 0, 3, 2, -1], dtype=np.int32)
    np.testing.assert_allclose(call_gradients(omc, ints, method),
                               call_gradients(omc, ints.astype(np.float64), method), atol=1e-12)
    f32 = base.astype(np.float32)
    np.testing.assert_allclose(call_gradients(omc, f32, method),
                               call_gradients(omc, f32.astype(np.float64), method), atol=1e-12)


@pytest.mark.parametrize("method", METHODS)
def test_multi_dimensional_array_warns_once_at_the_callers_line(method, rng):
    omc = make_circuit()
    base = rng.uniform(-2, 2, size=6)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call_gradients(omc, base, method)
        assert caught == []
        got = call_gradients(omc, base.reshape(2, 3), method)
    assert len(caught) == 1
    w = caught[0]
    assert w.category is UserWarning
    assert str(w.message) == warning_text(method)
    assert w.filename == __file__  # the caller's file (the helper that made the call)
    np.testing.assert_allclose(got, call_gradients(omc, base, method), atol=1e-12)


def test_warning_names_the_line_of_a_direct_call(rng):
    omc = make_circuit()
    params = rng.uniform(size=(3, 2))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        omc.get_gradients(params, HAM, ADJOINT_DIFF)
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]


def test_warnings_as_errors_stop_the_request(rng):
    omc = make_circuit()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning, match="not a one-dimensional array"):
            omc.get_gradients_and_expectation(rng.uniform(size=(2, 3)), HAM, ADJOINT_DIFF)
    # Zero-dimensional and one-dimensional arrays draw no warning.
    single = Ormel()
    single.set_Param([1])
    single << RX(0, single.Param([0]))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        single.get_gradients(np.array(0.3), HAM, ADJOINT_DIFF)
        single.get_gradients(np.array([0.3]), HAM, ADJOINT_DIFF)


def test_a_warning_hook_that_reshapes_the_circuit_is_refused(rng):
    omc = make_circuit()

    def reshape_on_warning(*args, **kwargs):
        omc.set_Param([7])

    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = reshape_on_warning
        with pytest.raises(RuntimeError) as err:
            omc.get_gradients(rng.uniform(size=(2, 3)), HAM, ADJOINT_DIFF)
    assert str(err.value) == ("Ormel.get_gradients : total of params should be same with total "
                              "of parameter which self used.")


@pytest.mark.parametrize("method", METHODS)
def test_element_count_is_checked_before_anything_runs(method, rng):
    omc = make_circuit()
    text = f"{method} : total of params should be same with total of parameter which self used."
    fn = getattr(omc, method.split(".")[1])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the count check comes before the warning
        for bad in (np.zeros(5), np.zeros(7), np.zeros((2, 2))):
            with pytest.raises(RuntimeError) as err:
                fn(bad, HAM, ADJOINT_DIFF)
            assert str(err.value) == text
        # N sets: 3 groups of 6 need exactly 18 values; a product past 64 bits matches nothing.
        fn(np.zeros(18), HAM, 3, ADJOINT_DIFF)
        for bad, groups in ((np.zeros(17), 3), (np.zeros(19), 3), (np.zeros(6), 2**63)):
            with pytest.raises(RuntimeError) as err:
                fn(bad, HAM, groups, ADJOINT_DIFF)
            assert str(err.value) == text


def test_arguments_that_do_not_convert_raise_type_error():
    omc = make_circuit()
    params = np.zeros(6)
    with pytest.raises(TypeError):
        omc.get_gradients(params, HAM, 1)  # an int is not a DiffMethod
    with pytest.raises(TypeError):
        omc.get_gradients(params, PauliOperator(pauli_with_coef_s={"Z0": 1.0}), ADJOINT_DIFF)
    with pytest.raises(TypeError):
        omc.get_gradients("abc", HAM, ADJOINT_DIFF)
    with pytest.raises(TypeError):
        omc.get_gradients(params, None, ADJOINT_DIFF)
    with pytest.raises(TypeError):
        omc.get_gradients(params, HAM, -1, ADJOINT_DIFF)
    with pytest.raises(TypeError):
        omc.Param([-1, 0])
    with pytest.raises(TypeError):
        omc << None


@pytest.mark.parametrize("method", METHODS)
def test_batched_forms_warn_once_and_read_rows_in_row_major_order(method, rng):
    omc = make_circuit()
    fn = getattr(omc, method.split(".")[1])
    groups = rng.uniform(-2, 2, size=(3, 6))
    expected = fn(groups.reshape(-1), HAM, 3, ADJOINT_DIFF).data()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        got = fn(np.asfortranarray(groups), HAM, 3, ADJOINT_DIFF).data()
    assert [(w.category, str(w.message)) for w in caught] == [(UserWarning, warning_text(method))]
    assert got == expected


def test_call_reads_any_dtype_order_and_shape_in_row_major_order(rng):
    omc = make_circuit()
    rows = rng.uniform(-2, 2, size=(4, 2, 3))
    expected = omc(rows).expval_hamiltonian(HAM)
    for label, value in {"fortran": np.asfortranarray(rows), "nested list": rows.tolist(),
                         "strided": np.repeat(rows, 2, axis=0)[::2],
                         "reversed view": rows[::-1].copy()[::-1]}.items():
        np.testing.assert_allclose(omc(value).expval_hamiltonian(HAM), expected, atol=1e-12,
                                   err_msg=label)
    # A transposed batch is read in the row-major order of its own elements.
    swapped = rng.uniform(-2, 2, size=(4, 3, 2)).transpose(0, 2, 1)
    np.testing.assert_allclose(omc(swapped).expval_hamiltonian(HAM),
                               omc(np.ascontiguousarray(swapped)).expval_hamiltonian(HAM),
                               atol=1e-12)
    ints = np.arange(-3, 3, dtype=np.int64).reshape(2, 3)
    np.testing.assert_allclose(omc(ints).expval_hamiltonian(HAM),
                               omc(ints.astype(float)).expval_hamiltonian(HAM), atol=1e-12)


def test_call_refuses_an_array_too_short_for_its_rows():
    omc = make_circuit()
    assert len(omc(np.zeros((2, 3))).circuits()) == 1
    assert len(omc(np.zeros((4, 2, 3))).circuits()) == 4
    with pytest.raises(RuntimeError):
        omc(np.zeros((2, 2)))
    with pytest.raises(RuntimeError):
        omc(np.zeros((3, 1, 3)))


PARAM_ERRORS = [
    (([3],), "Error. Ormel.Param : the 0th idx out of the range of the parameter's 0th dim "
             ".Please check."),
    (([0, 0],), "Error. Ormel.Param : the dims of idxs should be same with the parameter."),
    (([],), "Error. Ormel.Param : idxs shouldn't be without data."),
    (([0], ""), "Error. Ormel.Param : Can't set '' as label to a data element in the parameter"),
    (([3], "theta"), "Error. Ormel.Param : the 0th idx out of the range of the parameter's 0th "
                     "dim .Please check."),
    (("zz",), "Error. Ormel.Param : not found a data with label 'zz' in the parameter"),
    (("",), "Error. Ormel.Param : not found a data with label '' in the parameter"),
]


@pytest.mark.parametrize("args,text", PARAM_ERRORS)
def test_param_errors(args, text):
    omc = Ormel()
    omc.set_Param([3])
    with pytest.raises(RuntimeError) as err:
        omc.Param(*args)
    assert str(err.value) == text


def test_param_checks_each_dimension_and_finds_labels():
    omc = Ormel()
    omc.set_Param([2, 4], ["row", "col"])
    with pytest.raises(RuntimeError) as err:
        omc.Param([1, 4])
    assert str(err.value) == ("Error. Ormel.Param : the 1th idx out of the range of the "
                              "parameter's 1th dim .Please check.")
    e = omc.Param([1, 3], "theta")
    assert str(e) == "theta" and str(omc.Param("theta")) == "theta"
    assert str(omc.Param([0, 2])) == "Param([0,2])"
    assert omc.get_Param_dims() == [2, 4] and omc.mutable_parameter_total() == 8
