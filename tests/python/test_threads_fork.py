"""Calls from any Python thread run their parallel work on the module's own
team threads (also when the OpenMP runtime binds threads to places), a child
forked after a parallel gradient computes rather than hangs, and forked
children draw random numbers of their own."""
import ctypes
import json
import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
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


def _in_fresh_interpreter(body, omp_env, *args, timeout=60):
    """Runs `body` in a fresh interpreter with this file's helpers imported,
    its arguments in sys.argv[1:] and no OpenMP variables but `omp_env`;
    returns what it printed last, read as JSON."""
    code = "import json, sys\nimport numpy as np\nsys.path.insert(0, %r)\n" % (
        os.path.dirname(os.path.abspath(__file__)))
    code += "from test_threads_fork import QUBITS, _circuit, _gradient, _threads\n"
    code += textwrap.dedent(body)
    env = {k: v for k, v in os.environ.items() if not k.startswith("OMP_")}
    env.update(omp_env)
    child = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                           env=env, timeout=timeout)
    assert child.returncode == 0, child.stderr[-2000:]
    return json.loads(child.stdout.strip().splitlines()[-1])


def _needs_two_cpus():
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("one CPU: calls stay on the caller")


@pytest.mark.parametrize("binding", [{"OMP_PROC_BIND": "close"},
                                     {"OMP_PROC_BIND": "spread", "OMP_PLACES": "cores"}],
                         ids=["close", "spread-cores"])
def test_calls_take_the_team_threads_when_the_runtime_binds_threads(binding):
    # The runtime binds the initial thread to one place as it starts; the
    # process still has every CPU, and a call above the serial limit is
    # handed to a team thread as in the default environment.
    _needs_two_cpus()
    n = QUBITS
    x = np.random.default_rng(7).uniform(-np.pi, np.pi, size=2 * n)
    got = _in_fresh_interpreter("""
        value, grad = _gradient(_circuit(QUBITS), QUBITS, np.array(json.loads(sys.argv[1])))
        print(json.dumps({"value": value, "grad": grad.tolist(),
                          "team": list(_threads().values()).count("tavro3-team")}))
    """, binding, json.dumps(x.tolist()))
    assert got["team"] >= 1, "the call ran on the calling thread"
    value, grad = _gradient(_circuit(n), n, x)
    assert got["value"] == pytest.approx(value, abs=1e-12)
    np.testing.assert_allclose(got["grad"], grad, rtol=0, atol=1e-12)


@pytest.mark.parametrize("bind", ["master", "primary"])
def test_a_team_bound_to_the_callers_place_is_what_that_place_holds(bind):
    # Under master (primary) binding the runtime puts every thread of a team
    # on the opening thread's place; with a place per CPU, the call runs on
    # one thread: no OpenMP thread of the module's beside it on that CPU.
    _needs_two_cpus()
    n = QUBITS
    x = np.random.default_rng(11).uniform(-np.pi, np.pi, size=2 * n)
    got = _in_fresh_interpreter("""
        value, grad = _gradient(_circuit(QUBITS), QUBITS, np.array(json.loads(sys.argv[1])))
        print(json.dumps({"value": value, "grad": grad.tolist(),
                          "team": list(_threads().values()).count("tavro3-team")}))
    """, {"OMP_PROC_BIND": bind, "OMP_PLACES": "threads"}, json.dumps(x.tolist()))
    assert got["team"] <= 1, f"{got['team']} threads of the module's team on one CPU"
    value, grad = _gradient(_circuit(n), n, x)
    assert got["value"] == pytest.approx(value, abs=1e-12)
    np.testing.assert_allclose(got["grad"], grad, rtol=0, atol=1e-12)


@pytest.mark.parametrize("far, handed", [(1, False), (19, True)])
def test_the_highest_qubit_sizes_the_state_that_decides_the_thread(far, handed):
    # Qubits {0, far}: the state has far + 1 qubits. Two qubits stay on the
    # calling thread; twenty go to a team thread, whatever the load.
    _needs_two_cpus()
    got = _in_fresh_interpreter("""
        from pytavro3 import core
        from pytavro3.hamiltonian import Hamiltonian
        from pytavro3.ormel import DiffMethod, Ormel
        far = int(sys.argv[1])
        omc = Ormel()
        omc.set_Param([2])
        omc << core.RY(0, omc.Param([0])) << core.RY(far, omc.Param([1]))
        ham = Hamiltonian(pauli_with_coef_s={"Z0": 1.0, f"X{far}": 0.5})
        res = omc.get_gradients_and_expectation(np.array([0.3, 0.4]), ham, DiffMethod.ADJOINT_DIFF)
        print(json.dumps({"value": res.expectation_val(), "grad": list(res.gradients()),
                          "team": list(_threads().values()).count("tavro3-team")}))
    """, {"OMP_NUM_THREADS": "2"}, str(far))
    assert (got["team"] >= 1) == handed, got["team"]
    # <Z0> = cos(a), <X_far> = sin(b) for RY(a), RY(b) on |0>.
    assert got["value"] == pytest.approx(np.cos(0.3) + 0.5 * np.sin(0.4), abs=1e-12)
    np.testing.assert_allclose(got["grad"], [-np.sin(0.3), 0.5 * np.cos(0.4)], rtol=0, atol=1e-12)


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


SAMPLED_QUBITS = 8  # small enough for a sampled expectation to stay on the calling thread


def _ry_bit_flips():
    """A noise model that puts an error circuit after every RY of each shot."""
    from pytavro3.core import NoiseModel, QuantumError

    model = NoiseModel()
    model.add_single_qubit_error("RY", QuantumError(1, {"X": 1.0, "I": 3.0}))
    return model


def _noisy_expectation():
    """A 1,000-shot noisy expectation whose value tells streams apart: every
    term's mean takes part with a coefficient of its own."""
    from pytavro3.core import CNOT, RY
    from pytavro3.ormel import Ormel

    n = SAMPLED_QUBITS
    omc = Ormel()
    omc.set_Param([n])
    for q in range(n):
        omc << RY(q, omc.Param([q]))
    for q in range(n - 1):
        omc << CNOT(q, q + 1)
    model = _ry_bit_flips()
    ham = Hamiltonian(pauli_with_coef_s={f"Z{q}": float(np.sqrt(q + 2)) for q in range(n)})
    return omc(np.full(n, 0.7)).expval_hamiltonian(ham, 1000, model)[0]


def _sampling_child(conn):
    conn.send(_noisy_expectation())
    conn.close()


def test_forked_children_draw_samples_of_their_own():
    # The parent draws on this thread first: its children inherit copies of
    # the engines it used.
    _noisy_expectation()
    ctx = multiprocessing.get_context("fork")
    children = []
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        for _ in range(4):
            ours, theirs = ctx.Pipe(duplex=False)
            child = ctx.Process(target=_sampling_child, args=(theirs,))
            child.start()
            theirs.close()
            children.append((child, ours))
    values = []
    try:
        for child, ours in children:
            assert ours.poll(60), "a forked child did not finish within 60 s"
            values.append(ours.recv())
    finally:
        for child, _ in children:
            if child.is_alive():
                child.kill()
            child.join(10)
    assert len(set(values)) == 4, values


# Children forked while other threads of the parent build circuits: every
# circuit constructor takes the lock of the default names, and every shot of
# a noisy expectation builds an error circuit per gate. Each case forks
# FORKS_PER_CASE children one after another (each waited for before the
# next), on two CPUs with one OpenMP thread; each child makes one gradient
# call on an Ormel of its own.
FORKS_PER_CASE = 300


# The AddressSanitizer runtime of this toolchain takes locks of its own in
# allocations and has no fork handler for them (it intercepts vfork only): a
# child forked while another thread holds one can wait on it (1 or 2 of 300
# children waited there, none of thousands in the plain build). The per-lock
# C++ cases run under the sanitizers.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="the sanitizer runtime's own locks are not held across a fork")
@pytest.mark.parametrize("loops, forker", [(["noisy"], "main"),
                                           (["noisy", "gradient"], "main"),
                                           (["noisy", "gradient"], "thread")],
                         ids=["noisy-main", "both-main", "both-thread"])
def test_children_forked_while_other_threads_build_circuits_never_hang(loops, forker):
    # Before, about one child in a hundred waited for ever for a lock that
    # another thread of the parent held at the fork.
    _needs_two_cpus()
    got = _in_fresh_interpreter("""
        import os, signal, threading, time, warnings
        from pytavro3.hamiltonian import Hamiltonian
        from test_threads_fork import _ry_bit_flips
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
        loops, forker, forks = json.loads(sys.argv[1])
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
        busy = _circuit(4, 200)
        busy_x = np.full((200, 4), 0.3)
        model = _ry_bit_flips()
        ham = Hamiltonian(pauli_with_coef_s={"Z0 Z1": 1.0, "X3": 0.5})
        own_x = np.full(4, 0.3)

        def child_call():
            _gradient(_circuit(2), 2, own_x)  # an Ormel of the child's own

        def fork_one(limit):
            pid = os.fork()
            if pid == 0:
                signal.alarm(limit)  # a hung child ends with SIGALRM
                child_call()
                os._exit(0)
            return os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])

        # The hang limit: far above a child's own time, forked from the
        # parent while no other thread runs, and never below 20 s.
        child_call()
        begun = time.perf_counter()
        for _ in range(3):
            assert fork_one(600) == 0
        limit = max(20, int(200 * (time.perf_counter() - begun) / 3) + 1)

        stop = threading.Event()
        calls = {name: 0 for name in loops}
        errors = []

        def loop(name):
            try:
                while not stop.is_set():
                    if name == "noisy":
                        busy(busy_x).expval_hamiltonian(ham, 4, model)
                    else:
                        _gradient(busy, 4, busy_x.ravel())
                    calls[name] += 1
            except BaseException as e:
                errors.append(repr(e))

        workers = [threading.Thread(target=loop, args=(name,), daemon=True) for name in loops]
        for w in workers:
            w.start()
        while not all(calls.values()) and not errors:
            time.sleep(0.001)
        ends = []

        def fork_all():
            for _ in range(forks):
                ends.append(fork_one(limit))

        if forker == "main":
            fork_all()
        else:
            forking = threading.Thread(target=fork_all)
            forking.start()
            forking.join()
        stop.set()
        for w in workers:
            w.join()
        print(json.dumps({"ends": ends, "limit": limit, "calls": calls, "errors": errors}))
    """, {"OMP_NUM_THREADS": "1"}, json.dumps([loops, forker, FORKS_PER_CASE]), timeout=3600)
    assert not got["errors"], got["errors"]
    ends = got["ends"]
    assert len(ends) == FORKS_PER_CASE
    hung = ends.count(-signal.SIGALRM)
    assert hung == 0, f"{hung} of {len(ends)} children hung (limit {got['limit']} s)"
    assert set(ends) == {0}, ends
