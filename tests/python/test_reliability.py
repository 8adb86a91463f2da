"""Reliability at the module boundary: deep expressions on small thread stacks,
Ctrl-C during long calls, other Python threads running during native calls,
objects shared between threads, and bad input refused with clear errors."""
import os
import subprocess
import sys
import textwrap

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
