"""Reliability at the module boundary: deep expressions on small thread stacks,
Ctrl-C during long calls, other Python threads running during native calls,
objects shared between threads, and bad input refused with clear errors."""
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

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
# or a batch of 10**7 gradient requests; both must stop on Ctrl-C.
LONG_CALLS = {
    "noisy shots": """
        omc = Ormel()
        omc.set_Param([1])
        omc << RX(0, omc.Param([0])) << H(1)
        result = omc(np.array([0.3]))
        model = NoiseModel()
        model.add_single_qubit_error("H", QuantumError(1, {"X": 0.1, "I": 0.9}))
        def long_call():
            result.expval_hamiltonian(HAM, 10**12, model)
        def check_usable():
            return abs(omc(np.array([0.3])).expval_hamiltonian(HAM)[0] - np.cos(0.3)) < 1e-12
    """,
    "gradient batch": """
        omc = Ormel()
        omc.set_Param([1])
        omc << H(1) << RX(0, omc.Param([0])) << CNOT(0, 1)
        groups = 10**7
        values = np.full(groups, 0.3)
        def long_call():
            omc.get_gradients_and_expectation(values, HAM, groups, ADJOINT_DIFF)
        def check_usable():
            res = omc.get_gradients_and_expectation([0.3], HAM, ADJOINT_DIFF)
            return (abs(res.expectation_val() - np.cos(0.3)) < 1e-12
                    and abs(res.gradients()[0] + np.sin(0.3)) < 1e-12)
    """,
}

CHILD_PRELUDE = """
    import os, signal, sys, threading, time
    import numpy as np
    from pytavro3.core import CNOT, H, NoiseModel, QuantumError, RX
    from pytavro3.hamiltonian import Hamiltonian
    from pytavro3.ormel import ADJOINT_DIFF, Ormel
    HAM = Hamiltonian(pauli_with_coef_s={"Z0": 1.0})
"""


@pytest.mark.parametrize("name", sorted(LONG_CALLS))
def test_ctrl_c_stops_a_long_call_and_leaves_objects_usable(name):
    # The child reports that the call is about to start; the signal comes a
    # second later, while the call runs in native code.
    code = textwrap.dedent(CHILD_PRELUDE) + textwrap.dedent(LONG_CALLS[name]) + textwrap.dedent("""
        print("started", flush=True)
        try:
            long_call()
            print("finished", flush=True)
        except KeyboardInterrupt:
            print("interrupted", check_usable(), flush=True)
    """)
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=dict(os.environ))
    try:
        assert child.stdout.readline().strip() == "started"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=120)
    finally:
        if child.poll() is None:
            child.kill()
            child.communicate()
    assert out.strip() == "interrupted True", (out, err[-2000:])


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
