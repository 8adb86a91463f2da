"""Reliability at the module boundary: deep expressions on small thread stacks,
Ctrl-C during long calls, other Python threads running during native calls,
objects shared between threads, and bad input refused with clear errors."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import interrupting

from pytavro3.core import CNOT, H, NoiseModel, QuantumError, RX, RY, RZ
from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import ADJOINT_DIFF, Ormel

ROOT = os.path.dirname(os.path.abspath(__file__))


def run_child(body, timeout=600):
    """Runs `body` in a fresh interpreter with the same package path; returns
    the completed process. A crash (e.g. a stack overflow) shows as a negative
    return code instead of taking the test session down."""
    code = "import sys\nsys.path.insert(0, %r)\n" % ROOT + textwrap.dedent(body)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=timeout, env=dict(os.environ))


def test_deep_expression_on_a_small_thread_stack():
    child = run_child("""
        import threading
        import numpy as np
        import pytavro3.core as core
        from pytavro3.hamiltonian import Hamiltonian
        from pytavro3.ormel import ADJOINT_DIFF, Ormel

        out = {}
        def work():
            omc = Ormel()
            omc.set_Param([2])
            e = omc.Param([0])
            for k in range(20000):
                e = e * 1.0 if k % 2 else e + omc.Param([1]) * 0.0
            omc << core.RX(0, e)
            res = omc.get_gradients_and_expectation([0.3, 0.7],
                                                    Hamiltonian(pauli_with_coef_s={"Z0": 1.0}),
                                                    ADJOINT_DIFF)
            e.calculate_expression_val()
            out["result"] = (res.expectation_val(), res.gradients(), len(str(e)))

        threading.stack_size(256 * 1024)
        t = threading.Thread(target=work)
        t.start()
        t.join()
        expectation, gradients, text_length = out["result"]
        assert abs(expectation - np.cos(0.3)) < 1e-12, expectation
        assert abs(gradients[0] + np.sin(0.3)) < 1e-12 and gradients[1] == 0.0, gradients
        assert text_length > 20000
        print("ok")
    """)
    assert child.returncode == 0 and child.stdout.strip() == "ok", (child.returncode,
                                                                    child.stderr[-2000:])


# A call that cannot end by itself in any reasonable time: 10**12 noisy shots,
# or a batch of gradient requests of tens of seconds that holds a few MiB; both
# must stop on Ctrl-C, not run their course, and leave the object usable.
# short_call() is the same call on a small part of that work (30,000 shots,
# 40 requests), a few tenths of a CPU second.
LONG_CALLS = {
    "noisy shots": """
        omc = Ormel()
        omc.set_Param([1])
        omc << RX(0, omc.Param([0])) << H(1)
        result = omc(np.array([0.3]))
        model = NoiseModel()
        model.add_single_qubit_error("H", QuantumError(1, {"X": 0.1, "I": 0.9}))
        def long_call(shots=10**12):
            result.expval_hamiltonian(HAM, shots, model)
        def short_call():
            long_call(30000)
        def check_usable():
            return abs(omc(np.array([0.3])).expval_hamiltonian(HAM)[0] - np.cos(0.3)) < 1e-12
    """,
    "gradient batch": """
        omc = long_ansatz()
        def long_call(groups=LONG_GROUPS):
            omc.get_gradients_and_expectation(np.full(groups, 0.3), HAM, groups, ADJOINT_DIFF)
        def short_call():
            long_call(40)
        def check_usable():
            res = omc.get_gradients_and_expectation([0.3], HAM, ADJOINT_DIFF)
            return (abs(res.expectation_val() - np.cos(0.3)) < 1e-12
                    and abs(res.gradients()[0] + np.sin(0.3)) < 1e-12)
    """,
}

# A child started from a non-interactive shell's background job inherits
# SIGINT ignored, and Python then installs no KeyboardInterrupt handler: each
# child puts the default one back itself.
CHILD_PRELUDE = """
    import os, signal, sys, threading, time
    signal.signal(signal.SIGINT, signal.default_int_handler)
    import numpy as np
    from pytavro3.core import H, NoiseModel, QuantumError, RX
    from pytavro3.hamiltonian import Hamiltonian
    from pytavro3.ormel import ADJOINT_DIFF, Ormel
    HAM = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})
"""


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_stops_a_long_call_and_leaves_objects_usable(name):
    # The signal comes once the call has used the CPU time of short_call()
    # (interrupting.interrupt_after_reference).
    lines, err = interrupting.run_child(
        interrupting.PRELUDE + textwrap.dedent(CHILD_PRELUDE) + textwrap.dedent(LONG_CALLS[name]) +
        "interrupt_after_reference(long_call, short_call, 1)\nprint(check_usable())\n")
    interrupting.assert_stopped_at_its_check(lines, err)
    assert lines[2:] == ["True"], (lines, err)


def test_python_threads_run_while_a_native_call_works():
    # A pure-Python thread does a fixed amount of work while the main thread
    # is inside a native call that cannot end by itself; when the work is done
    # the thread interrupts the call. With the GIL held through the call, the
    # work could never finish and the call never return (the child's timeout).
    child = run_child(textwrap.dedent(CHILD_PRELUDE) + textwrap.dedent(LONG_CALLS["noisy shots"])
                      + textwrap.dedent("""
        done = []
        def pure_python_work():
            total = 0
            for k in range(3_000_000):
                total += k % 7
            done.append(total)
            os.kill(os.getpid(), signal.SIGINT)
        threading.Thread(target=pure_python_work).start()
        try:
            long_call()
            print("finished")
        except KeyboardInterrupt:
            print("interrupted", done == [sum(k % 7 for k in range(3_000_000))])
    """), timeout=300)
    assert child.stdout.strip() == "interrupted True", (child.stdout, child.stderr[-2000:])


def layered_ormel():
    """Six qubits, two layers of rotations over a [2, 6] parameter, entangled."""
    omc = Ormel()
    omc.set_Param([2, 6])
    for layer in range(2):
        for q in range(6):
            gate = (RX, RY, RZ)[(q + layer) % 3]
            omc << gate(q, omc.Param([layer, q]) * (1.0 + 0.25 * q) + 0.1 * layer)
        for q in range(5):
            omc << CNOT(q, q + 1)
        omc << H(layer)
    return omc


THREAD_HAM = Hamiltonian(pauli_with_coef_s={"Z0 Z1": 0.7, "X2": -0.4, "Y3 Z5": 0.3, "Z4": 1.1})


def requests(omc, values):
    res = omc.get_gradients_and_expectation(values, THREAD_HAM, ADJOINT_DIFF)
    batch = omc(values.reshape(1, 2, 6)).expval_hamiltonian(THREAD_HAM)
    return [res.expectation_val()] + res.gradients() + batch


def test_threads_sharing_one_ormel_or_owning_one_get_single_threaded_results():
    rng = np.random.default_rng(7)
    inputs = [rng.uniform(-2, 2, size=12) for _ in range(16)]
    expected = [requests(layered_ormel(), v) for v in inputs]

    shared = layered_ormel()
    results = [None] * 16

    def run(k, omc):
        for _ in range(3):
            results[k] = requests(omc, inputs[k])

    threads = [threading.Thread(target=run, args=(k, shared)) for k in range(8)]
    threads += [threading.Thread(target=run, args=(k, layered_ormel())) for k in range(8, 16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(16):
        np.testing.assert_allclose(results[k], expected[k], rtol=0, atol=1e-12, err_msg=str(k))


def six_rotations(dims):
    """Six RX gates over a parameter of the given dimensions (six elements)."""
    omc = Ormel()
    omc.set_Param(list(dims))
    for k, index in enumerate(np.ndindex(*dims)):
        omc << RX(k % 2, omc.Param(list(index)))
    return omc


def two_by_three():
    return six_rotations((2, 3))


# Too many, too few or wrongly sized trailing dimensions, for a 2- and a
# 3-dimensional parameter: every one names the dimensions expected.
@pytest.mark.parametrize("dims, shape", [
    *(((2, 3), s) for s in [(3, 2), (3, 2, 2), (2, 2, 2), (4, 3), (1, 3, 2), (2, 6)]),
    *(((2, 1, 3), s) for s in [(6,), (4, 6), (2, 3), (3, 1, 3), (), (2, 1, 3, 1)]),
])
def test_call_refuses_rows_that_are_not_parameter_shaped(dims, shape):
    with pytest.raises(RuntimeError) as caught:
        six_rotations(dims)(np.zeros(shape))
    expected = ", ".join(str(d) for d in dims)
    got = ", ".join(str(d) for d in shape)
    assert str(caught.value) == (
        f"Ormel.__call__ : the last {len(dims)} dimensions of params should be the parameter's "
        f"dimensions [{expected}], params has dimensions [{got}].")


def test_call_reads_parameter_shaped_rows():
    omc = two_by_three()
    ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, "Z1": 0.5})
    rows = np.arange(12.0).reshape(2, 2, 3) / 10
    both = omc(rows).expval_hamiltonian(ham)
    for k in range(2):
        assert both[k] == pytest.approx(omc(rows[k]).expval_hamiltonian(ham)[0], abs=1e-12)
    with pytest.raises(RuntimeError, match="the last 2 dimensions of params"):
        omc(np.zeros(6))  # fewer dimensions than the parameter


def test_none_as_parameters_is_a_type_error():
    omc = two_by_three()
    ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})
    for call in (lambda: omc(None),
                 lambda: omc.get_gradients(None, ham, ADJOINT_DIFF),
                 lambda: omc.get_gradients_and_expectation(None, ham, ADJOINT_DIFF),
                 lambda: omc.get_gradients(None, ham, 1, ADJOINT_DIFF),
                 lambda: omc.get_gradients_and_expectation(None, ham, 1, ADJOINT_DIFF)):
        with pytest.raises(TypeError):
            call()


BAD_PAULI_ERRORS = [
    (1, {"X": 0.0, "I": 0.0}, "positive finite sum"),
    (1, {}, "no Pauli label"),
    (1, {"X": float("nan"), "I": 1.0}, "must be finite and not negative"),
    (1, {"X": float("inf")}, "must be finite and not negative"),
    (1, {"X": -0.1, "I": 1.1}, "must be finite and not negative"),
    (1, {"Q": 1.0}, "unknown Pauli letter 'Q'"),
    (1, {"x": 1.0}, "unknown Pauli letter 'x'"),
    (2, {"X": 1.0}, "has 1 letters, the error 2 qubits"),
    (1, {"XZ": 1.0}, "has 2 letters, the error 1 qubits"),
    (3, {"XYZ": 1.0}, "acts on 1 or 2 qubits"),
]


@pytest.mark.parametrize("qubits,ops,text", BAD_PAULI_ERRORS)
def test_pauli_errors_are_checked_when_built(qubits, ops, text):
    with pytest.raises(ValueError, match=text):
        QuantumError(qubits, ops)


def test_kraus_errors_with_non_finite_entries_are_refused():
    good = np.eye(2, dtype=complex)
    QuantumError(1, [good])
    for bad in (np.nan, np.inf, complex(0, np.inf)):
        k = good.copy()
        k[1, 0] = bad
        with pytest.raises(ValueError, match="Kraus matrix 1 has an entry that is not finite"):
            QuantumError(1, [good, k])


def test_checked_pauli_errors_still_draw_by_weight():
    # X with weight 3 against I with weight 1 on |0>: <Z> = (1 - 3) / 4 = -0.5.
    omc = Ormel()
    omc.set_Param([1])
    omc << RX(0, omc.Param([0])) << H(1)
    model = NoiseModel()
    model.add_single_qubit_error("RX", QuantumError(1, {"X": 3.0, "I": 1.0}))
    shots = 20000
    value = omc(np.array([0.0])).expval_hamiltonian(Hamiltonian(pauli_with_coef_s={"Z0": 1.0}),
                                                    shots, model)[0]
    # Six standard deviations of a +-1 mean over `shots` draws.
    assert abs(value + 0.5) < 6 / np.sqrt(shots)


@pytest.mark.parametrize("qubit", [2**27, 2**31, 2**63])
def test_far_qubits_are_refused_before_anything_is_allocated(qubit):
    # The peak resident size of the child stays far below what bookkeeping
    # sized by the qubit count would take (1 GiB for qubit 2**27).
    child = run_child(f"""
        import numpy as np
        from pytavro3.core import RX
        from pytavro3.hamiltonian import Hamiltonian
        from pytavro3.ormel import ADJOINT_DIFF, Ormel
        ham = Hamiltonian(pauli_with_coef_s={{"Z0": 1.0}})
        omc = Ormel()
        omc.set_Param([1])
        omc << RX({qubit}, omc.Param([0]))
        texts = []
        for call in (lambda: omc.get_gradients([0.1], ham, ADJOINT_DIFF),
                     lambda: omc([0.1]).expval_hamiltonian(ham)):
            try:
                call()
                texts.append("no error")
            except RuntimeError as e:
                texts.append(str(e))
        # The peak of this interpreter's own memory: ru_maxrss would also
        # carry the size of the test process it was started from.
        status = open("/proc/self/status").read()
        peak_mib = int(status.split("VmHWM:")[1].split()[0]) / 1024
        print(texts, peak_mib < 400, peak_mib)
    """)
    texts = f"too many qubits to simulate: {qubit + 1}."
    assert child.stdout.startswith(f"[{texts!r}, {texts!r}] True"), (child.stdout,
                                                                      child.stderr[-2000:])


@pytest.mark.parametrize("dims", [[2**62], [2**40], [2**31, 2**31]])
def test_parameter_shapes_too_large_to_hold_are_refused(dims):
    omc = Ormel()
    omc.set_Param([2])
    with pytest.raises(RuntimeError) as caught:
        omc.set_Param(dims)
    assert str(caught.value) == "NdArrayBase : failed to set dim_size_s\n"
    assert omc.get_Param_dims() == [2] and omc.mutable_parameter_total() == 2


def test_expressions_grow_while_an_ormel_evaluates_their_shared_nodes():
    # The gate holds a copy of `e`; new expressions made from `e` append to the
    # node list that copy reads while gradient requests run without the GIL.
    omc = Ormel()
    omc.set_Param([2])
    e = omc.Param([0]) * 0.5 + omc.Param([1])
    omc << RX(0, e) << RY(1, e * 2.0) << CNOT(0, 1)
    ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, "X1 Z0": 0.5})
    values = np.array([0.4, -0.3])

    def request():
        res = omc.get_gradients_and_expectation(values, ham, ADJOINT_DIFF)
        return [res.expectation_val()] + res.gradients()

    expected = request()
    got = []

    def requests():
        for _ in range(200):
            got.append(request())

    def grow():
        for k in range(2000):
            f = e * 1.0 + float(k)
            assert str(f).endswith(f"+{k})")

    threads = [threading.Thread(target=requests)] + [threading.Thread(target=grow)
                                                     for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(got) == 200
    for data in got:
        np.testing.assert_allclose(data, expected, rtol=0, atol=1e-12)
