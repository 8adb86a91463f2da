"""The module entry of pytavro3.ormel: import, version check, registration
order, docstrings and the docstring's example."""
import contextlib
import glob
import io
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import pytavro3.ormel as ormel
import reference as ref

REGISTERED = ["Parameter", "ResGradients", "ResNGradients", "DiffMethod", "ADJOINT_DIFF",
              "ResGradientsAndExpectation", "ResNResGradientsAndExpectation", "Ormel",
              "OMCResult", "ParamExpression"]


def test_attributes_in_registration_order_and_no_functions():
    public = [k for k in vars(ormel) if not k.startswith("__")]
    assert public == REGISTERED
    assert sorted(k for k in dir(ormel) if not k.startswith("__")) == sorted(REGISTERED)
    assert all(isinstance(getattr(ormel, k), type) for k in REGISTERED if k != "ADJOINT_DIFF")


def test_adjoint_diff_is_the_enum_member():
    assert ormel.ADJOINT_DIFF is ormel.DiffMethod.ADJOINT_DIFF
    assert int(ormel.ADJOINT_DIFF) == 1
    made = ormel.DiffMethod(1)
    assert made == ormel.DiffMethod.ADJOINT_DIFF
    assert ormel.DiffMethod.ADJOINT_DIFF.name == "ADJOINT_DIFF"


def test_docstrings_begin_as_specified():
    assert ormel.__doc__.startswith("\nVariational Quantum Circuit (OMC) module for Tavro3.\n")
    classes = {
        "Parameter": "Descriptor for a variational circuit parameter.",
        "ResGradients": "Gradient values for one variational-parameter assignment.",
        "ResNGradients": "Gradient batches for multiple parameter assignments.",
        "DiffMethod": "Differentiation methods available for variational circuit gradients.",
        "ResGradientsAndExpectation":
            "Expectation value and gradients for one parameter assignment.",
        "ResNResGradientsAndExpectation": "Batched expectation values and gradients.",
        "Ormel": "Build and evaluate variational quantum circuit templates.",
    }
    for name, first in classes.items():
        assert getattr(ormel, name).__doc__.startswith("\n" + first + "\n"), name
    assert ormel.DiffMethod.__doc__.startswith(
        "\nDifferentiation methods available for variational circuit gradients.\n\n"
        "This enum is passed to gradient APIs such as\n"
        "``Ormel.get_gradients`` and ``Ormel.get_gradients_and_expectation``.\n    ")
    member_doc = ormel.DiffMethod.__entries["ADJOINT_DIFF"][1]
    assert member_doc.startswith("Adjoint differentiation method.")
    assert "'Efficient calculation of gradients in classical simulations of variational quantum " \
           "algorithms'" in member_doc
    methods = {
        (ormel.Ormel, "get_gradients"):
            "Compute gradients of the expectation value for a single parameter set.",
        (ormel.Ormel, "__call__"): "Apply parameter values and generate quantum circuits.",
        (ormel.Ormel, "Param"): "Create a parameter placeholder at the given indices with a label.",
        (ormel.OMCResult, "qprog_at"): "Get a QProg at the specified index.",
        (ormel.OMCResult, "expval_hamiltonian"):
            "Calculate expectation values of a Hamiltonian for all circuits.",
        (ormel.ResGradients, "at"): "Get a gradient value by multi-dimensional index.",
        (ormel.ParamExpression, "get_expression_val"): "Get the computed value of the expression.",
        (ormel.Parameter, "size"):
            "Return the number of scalar values represented by this parameter object.",
    }
    for (cls, name), first in methods.items():
        # The binding layer puts the signature first; the docstring follows it.
        assert "\n\n" + first + "\n" in getattr(cls, name).__doc__ or \
            "\n" + first + "\n" in getattr(cls, name).__doc__, (cls, name)
    for cls in (ormel.OMCResult, ormel.ParamExpression):
        assert cls.__doc__ is None


# First line of each overload's docstring, overloads in registration order
# (None: the overload has no docstring).
GRAD_AT = ["Get a gradient value by multi-dimensional index.", "Get a gradient value by flat index."]
METHOD_FIRST_LINES = {
    ("Parameter", "size"):
        ["Return the number of scalar values represented by this parameter object."],
    ("ResGradients", "at"): GRAD_AT,
    ("ResGradients", "gradients"): ["Get all gradient values."],
    ("ResGradients", "__str__"): [None],
    ("ResGradients", "__len__"): ["Return the number of gradient values."],
    ("ResNGradients", "__str__"): [None],
    ("ResNGradients", "__len__"): ["Return the total number of gradient groups (N)."],
    ("ResNGradients", "at"): ["Get all gradient values for a specific parameter group."],
    ("ResNGradients", "data"): ["Get all gradient data as nested lists."],
    ("ResGradientsAndExpectation", "__str__"): [None],
    ("ResGradientsAndExpectation", "data"):
        ["Get internal data as a tuple of expectation value and gradient list."],
    ("ResGradientsAndExpectation", "expectation_val"): ["Get the expectation value."],
    ("ResGradientsAndExpectation", "gradients"): ["Get all gradient values."],
    ("ResGradientsAndExpectation", "at"): GRAD_AT,
    ("ResNResGradientsAndExpectation", "at"):
        ["Get gradients and expectation value for a specific parameter group."],
    ("ResNResGradientsAndExpectation", "__str__"): [None],
    ("ResNResGradientsAndExpectation", "__len__"):
        ["Return the total number of gradient and expectation groups (N)."],
    ("ResNResGradientsAndExpectation", "data"):
        ["Get all gradient and expectation data as a list of tuples."],
    ("Ormel", "__init__"): ["Construct a new variational quantum circuit."],
    ("Ormel", "__lshift__"): [
        "Insert a quantum gate into the variational quantum circuit.",
        "Insert a quantum circuit into the variational quantum circuit.",
        "Insert a variational quantum gate into the variational quantum circuit."],
    ("Ormel", "__call__"): ["Apply parameter values and generate quantum circuits."],
    ("Ormel", "append"): ["Append a sub-Ormel with a placeholder map."],
    ("Ormel", "get_gradients"): [
        "Compute gradients of the expectation value for a single parameter set.",
        "Compute gradients of the expectation value for N parameter sets."],
    ("Ormel", "get_gradients_and_expectation"): [
        "Compute gradients and expectation value for a single parameter set.",
        "Compute gradients and expectation value for N parameter sets."],
    ("Ormel", "display_ansatz"): ["Display the structure of the variational quantum circuit ansatz."],
    ("Ormel", "get_Param_dims"): ["Get the dimension sizes of the parameter array."],
    ("Ormel", "set_Param"): ["Set the dimension sizes and labels for the parameter array.",
                             "Set the dimension sizes for the parameter array."],
    ("Ormel", "Param"): ["Create a parameter placeholder at the given indices with a label.",
                         "Create a parameter placeholder at the given indices.",
                         "Get a parameter placeholder by label."],
    ("Ormel", "mutable_parameter_total"): ["Get the total number of mutable parameters."],
    ("Ormel", "qubits"): ["Get the qubit indices used by the circuit."],
    ("OMCResult", "__init__"): ["Construct a new OMCResult."],
    ("OMCResult", "circuits"): ["Get the internal list of quantum circuits."],
    ("OMCResult", "at"): ["Get a QCircuit at the specified index."],
    ("OMCResult", "qcircuit_at"): ["Get a QCircuit at the specified index."],
    ("OMCResult", "qprog_at"): ["Get a QProg at the specified index."],
    ("OMCResult", "expval_at"):
        ["Calculate the expectation value of a QCircuit at the specified index."],
    ("OMCResult", "expval_hamiltonian"):
        ["Calculate expectation values of a Hamiltonian for all circuits."] * 2 +
        ["Calculate expectation value of specific Hamiltonian terms."] * 2,
    ("OMCResult", "expval_pauli_operator"):
        ["Calculate expectation values of a Pauli operator for all circuits."] * 2 +
        ["Calculate expectation value of specific Pauli operator terms."] * 2,
    ("ParamExpression", "__init__"):
        ["Construct an empty parameter expression.",
         "Construct a parameter expression by copying another expression."],
    ("ParamExpression", "calculate_expression_val"): ["Calculate the value of the expression."],
    ("ParamExpression", "get_expression_val"): ["Get the computed value of the expression."],
    ("ParamExpression", "calculate_gradient_val"):
        ["Calculate the gradient value of the expression on its placeholders."],
    ("ParamExpression", "__str__"): [None],
    ("ParamExpression", "__add__"): [None, None],
    ("ParamExpression", "__radd__"): [None],
    ("ParamExpression", "__mul__"): [None, None],
    ("ParamExpression", "__rmul__"): [None],
}


def overload_first_lines(doc):
    """The first docstring line of each overload: the binding layer writes a
    signature line per overload, numbered when there are several."""
    if doc.split("\n")[1:2] == ["Overloaded function."]:
        blocks = re.split(r"\n\d+\. ", doc)[1:]
    else:
        blocks = [doc]
    firsts = []
    for block in blocks:
        after_signature = [ln.strip() for ln in block.split("\n")[1:] if ln.strip()]
        firsts.append(after_signature[0] if after_signature else None)
    return firsts


@pytest.mark.parametrize("cls,method", list(METHOD_FIRST_LINES))
def test_first_line_of_every_method_docstring(cls, method):
    doc = getattr(getattr(ormel, cls), method).__doc__
    assert overload_first_lines(doc) == METHOD_FIRST_LINES[(cls, method)]


def test_docstring_table_lists_every_method():
    own = {(name, attr) for name in REGISTERED if name not in ("ADJOINT_DIFF", "DiffMethod")
           for attr, value in vars(getattr(ormel, name)).items()
           if callable(value) and (not attr.startswith("_") or
                                   attr in ("__init__", "__call__", "__str__", "__len__",
                                            "__lshift__", "__add__", "__radd__", "__mul__",
                                            "__rmul__"))}
    # Classes without a constructor of their own carry the binding layer's refusing one.
    no_constructor = {(name, "__init__") for name in NO_CONSTRUCTOR}
    assert own - no_constructor == set(METHOD_FIRST_LINES)


NO_CONSTRUCTOR = ("Parameter", "ResGradients", "ResNGradients", "ResGradientsAndExpectation",
                  "ResNResGradientsAndExpectation")


def test_classes_without_constructor_cannot_be_called():
    for name in NO_CONSTRUCTOR:
        with pytest.raises(TypeError):
            getattr(ormel, name)()


def test_module_docstring_example_runs_as_written():
    lines = [ln.strip()[4:] for ln in ormel.__doc__.splitlines() if ln.strip().startswith(">>> ")]
    assert lines[0] == "from pytavro3.ormel import Ormel, DiffMethod"
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        exec("\n".join(lines), {})
    printed = out.getvalue().splitlines()
    assert len(printed) == 2
    # H on 0, RY(phi) on 0, RX(theta) on 1: <X0 Z1> = cos(phi) cos(theta).
    theta, phi = 0.5, 1.2
    assert float(printed[0]) == pytest.approx(np.cos(phi) * np.cos(theta), abs=1e-12)
    grads = [float(v) for v in printed[1].strip("[]").split(",")]
    np.testing.assert_allclose(grads, [-np.sin(theta) * np.cos(phi),
                                       -np.cos(theta) * np.sin(phi)], atol=1e-12)
    psi = ref.simulate(2, [("H", (0,)), ("RX", (1,), theta), ("RY", (0,), phi)])
    assert float(printed[0]) == pytest.approx(ref.expectation(psi, {"X0 Z1": 1.0}), abs=1e-12)


def run_python(code, exe=sys.executable):
    env = dict(os.environ)
    if exe == sys.executable:
        env["PYTHONPATH"] = os.pathsep.join(sys.path)
    else:
        env.pop("PYTHONPATH", None)
    return subprocess.run([exe, "-c", code], capture_output=True, text=True, env=env, timeout=60)


def test_ormel_imports_the_core_module_its_results_need_and_nothing_else():
    code = """
import sys
import pytavro3
assert not [k for k in vars(pytavro3) if not k.startswith('__')]
import pytavro3.ormel as ormel
# The core module comes with it, since results are its circuits and programs;
# the hamiltonian module does not (its types are only ever arguments).
assert 'pytavro3.core' in sys.modules and 'pytavro3.hamiltonian' not in sys.modules
assert 'numpy' not in sys.modules  # imported when an array is first converted
omc = ormel.Ormel(); omc.set_Param([1])
e = omc.Param([0])
result = omc([0.5])
assert type(result.qcircuit_at([0])).__name__ == 'QCircuit'
assert type(result.circuits()[0]).__name__ == 'QCircuit'
assert type(result.qprog_at([0])).__name__ == 'QProg'
import numpy as np
try:
    omc.get_gradients(np.zeros(1), object(), ormel.ADJOINT_DIFF)
except TypeError:
    print('typeerror')
from pytavro3.core import RX
from pytavro3.hamiltonian import Hamiltonian
omc << RX(0, e)
r = omc.get_gradients_and_expectation(np.zeros(1), Hamiltonian(pauli_with_coef_s={'Z0': 1.0}),
                                      ormel.ADJOINT_DIFF)
print(r.expectation_val())
import importlib
assert importlib.import_module('pytavro3.ormel') is ormel
"""
    done = run_python(code)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["typeerror", "1.0"]
    # Either sibling alone imports no other module, and ormel after core works.
    for first in ("core", "hamiltonian"):
        alone = run_python(f"""
import sys
import pytavro3.{first}
assert not [m for m in sys.modules if m.startswith('pytavro3.') and m != 'pytavro3.{first}']
import pytavro3.ormel
print(sorted(m for m in sys.modules if m.startswith('pytavro3.')))
""")
        assert alone.returncode == 0, alone.stderr
        assert alone.stdout.split("\n")[0] == str(sorted(
            {"pytavro3.core", "pytavro3.ormel", f"pytavro3.{first}"}))


def other_interpreters():
    found = []
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip() \
        if shutil.which("pyenv") else ""
    for minor in ("3.11", "3.13"):
        cands = sorted(glob.glob(os.path.join(root, "versions", minor + ".*", "bin", "python3"))) \
            if root else []
        exe = cands[-1] if cands else shutil.which("python" + minor)
        if exe:
            found.append(exe)
    return found


@pytest.mark.parametrize("exe", other_interpreters() or [None])
def test_other_interpreter_versions_are_refused(exe):
    if exe is None:
        pytest.skip("no Python 3.11 or 3.13 interpreter on this machine")
    path = ormel.__file__
    # Lazy binding defers the C API functions that another interpreter lacks to
    # their first call, so the load reaches the module's own version check.
    code = f"""
import importlib.machinery, importlib.util, os, sys
sys.setdlopenflags(os.RTLD_LAZY)
loader = importlib.machinery.ExtensionFileLoader('pytavro3.ormel', {path!r})
module_spec = importlib.util.spec_from_file_location('pytavro3.ormel', {path!r}, loader=loader)
try:
    importlib.util.module_from_spec(module_spec)
except ImportError as e:
    print("ImportError:", e)
"""
    done = run_python(code, exe)
    version = run_python("import sys; print(sys.version)", exe).stdout.strip()
    text = done.stdout.strip()
    assert text == (
        "ImportError: Python version mismatch: module was compiled for Python 3.12, but the "
        f"interpreter version is incompatible: {version}.")


@pytest.mark.parametrize("exe", other_interpreters() or [None])
def test_the_package_tells_another_interpreter_what_to_run(exe):
    if exe is None:
        pytest.skip("no Python 3.11 or 3.13 interpreter on this machine")
    package_root = os.path.dirname(os.path.dirname(ormel.__file__))
    code = f"""
import sys
sys.path.insert(0, {package_root!r})
try:
    import pytavro3.ormel
except ImportError as e:
    print(e)
"""
    text = run_python(code, exe).stdout
    assert text.startswith("pytavro3 needs CPython 3.12, and this is cpython 3.1"), text
    assert "PYTHONPATH=build/python .venv/bin/python" in text
