"""Calls from any Python thread run their parallel work on the module's own
team threads, and a child forked after a parallel gradient computes rather
than hangs."""
import ctypes
import multiprocessing
import os
import threading
import warnings

import numpy as np
import pytest

from pytavro3.hamiltonian import Hamiltonian
from pytavro3.ormel import DiffMethod

QUBITS = 18  # loops above the serial limit: the parent opens a team unless every CPU is busy


def _circuit(n, layers=2):
    from pytavro3 import core
    from pytavro3.ormel import Ormel

    omc = Ormel()
    omc.set_Param([layers, n])
    for layer in range(layers):
        for q in range(n):
            omc << core.RY(q, omc.Param([layer, q]))
        for q in range(n - 1):
            omc << core.CNOT(q, q + 1)
    return omc


def _gradient(omc, n, x):
    ham = Hamiltonian(pauli_with_coef_s={**{f"Z{q} Z{q + 1}": 1.0 for q in range(n - 1)},
                                         **{f"X{q}": 0.7 for q in range(n)}})
    res = omc.get_gradients_and_expectation(x, ham, DiffMethod.ADJOINT_DIFF)
    return res.expectation_val(), np.asarray(res.gradients())


def _threads():
    """Kernel thread id -> name of every thread of the process."""
    names = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/comm") as f:
                names[int(tid)] = f.read().strip()
        except OSError:
            pass  # ended meanwhile
    return names


def test_calls_from_any_thread_open_no_pool_of_their_own():
    n = QUBITS
    omc = _circuit(n)
    x = np.random.default_rng(3).uniform(-np.pi, np.pi, size=2 * n)
    before = set(_threads())
    main_value = _gradient(omc, n, x)
    seen = {}

    def worker():
        seen["value"] = _gradient(omc, n, x)
        seen["threads"] = _threads()  # the worker's own pool, if any, lives as long as it

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    # Every thread started by the calls is the module's (its team threads and
    # the OpenMP threads they start carry its name), none a pool of a caller's.
    started = {tid: name for tid, name in seen["threads"].items()
               if tid not in before and tid != t.native_id}
    assert all(name == "tavro3-team" for name in started.values()), started
    np.testing.assert_allclose(seen["value"][1], main_value[1], rtol=0, atol=1e-12)


def _open_pool_on_this_thread(threads=4):
    """Opens an OpenMP region of `threads` threads on the calling thread, as
    another library would, leaving the runtime's pool on it."""
    gomp = ctypes.CDLL("libgomp.so.1")
    body = ctypes.CFUNCTYPE(None, ctypes.c_void_p)(lambda _: None)
    gomp.GOMP_parallel(body, None, ctypes.c_uint(threads), ctypes.c_uint(0))


def _child(conn, n, x):
    omc = _circuit(n)
    conn.send(_gradient(omc, n, x))
    conn.close()


@pytest.mark.parametrize("other_pool", [False, True], ids=["after-gradient", "with-other-pool"])
def test_forked_child_after_parallel_gradient_computes(other_pool):
    n = QUBITS
    x = np.random.default_rng(5).uniform(-np.pi, np.pi, size=2 * n)
    parent = _gradient(_circuit(n), n, x)
    if other_pool:
        _open_pool_on_this_thread()
    ctx = multiprocessing.get_context("fork")
    ours, theirs = ctx.Pipe(duplex=False)
    with warnings.catch_warnings():
        # Forking a process that has threads warns; the child uses none of them.
        warnings.simplefilter("ignore", DeprecationWarning)
        child = ctx.Process(target=_child, args=(theirs, n, x))
        child.start()
    theirs.close()
    try:
        assert ours.poll(60), "the forked child did not finish within 60 s"
        value, grad = ours.recv()
    finally:
        if child.is_alive():
            child.kill()
        child.join(10)
    assert value == pytest.approx(parent[0], abs=1e-12)
    np.testing.assert_allclose(grad, parent[1], rtol=0, atol=1e-12)
