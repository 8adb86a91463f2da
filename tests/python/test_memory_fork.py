"""A child forked while another thread of its parent is in a call weighs its
own calls against its own room: it never waits for the claims' lock that the
other thread held at the fork, and never counts that thread's claim, which
no thread of the child will ever give back. Whatever the thread count,
including one, where the parent may never have started a thread. Each case
runs in a child process that forks the children and reports their ends."""
import pytest

from test_memory_held import last_json, no_asan, run_child

# Far above any real run of a child's one small call, even on a loaded
# machine; a child still in its call then is taken as hung.
HANG_SECONDS = 60

THREAD_COUNTS = [{"OMP_NUM_THREADS": "1"}, {"OMP_NUM_THREADS": "8"}]


@no_asan
@pytest.mark.parametrize("env", THREAD_COUNTS, ids=["1-thread", "8-threads"])
def test_no_child_forked_during_a_check_waits_for_its_lock(env):
    # A thread loops small expectations under a limit (each check takes the
    # claims' lock) while the main thread forks children that each make one
    # such call under a limit of their own. Before, about one child in six
    # forked while the lock was held waited for it for ever.
    child = run_child("""
        import signal, threading, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
        looped = circuit(8)([0.3])
        own = circuit(8)([0.3])  # the children's: no other thread holds its lock
        limit_room(4 * 2**30)
        stop = threading.Event()
        started = threading.Event()

        def loop():
            while not stop.is_set():
                looped.expval_hamiltonian(ham)
                started.set()

        worker = threading.Thread(target=loop, daemon=True)
        worker.start()
        started.wait(60)
        pids = []
        for _ in range(100):
            pid = os.fork()
            if pid == 0:
                signal.alarm(%d)  # a hung child ends with SIGALRM
                limit_room(64 * 2**20)
                got = outcome(lambda: own.expval_hamiltonian(ham))
                os._exit(0 if got[0] == "ok" else 2)
            pids.append(pid)
        stop.set()
        worker.join()
        print(json.dumps([os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids]))
    """ % HANG_SECONDS, timeout=HANG_SECONDS * 5, env=env)
    ends = last_json(child)
    assert len(ends) == 100
    assert ends.count(-14) == 0, f"{ends.count(-14)} of 100 children hung"
    assert set(ends) == {0}, ends


@no_asan
@pytest.mark.parametrize("env", THREAD_COUNTS, ids=["1-thread", "8-threads"])
def test_a_child_forked_during_a_large_call_runs_its_own_at_its_figure(env):
    # The parent's other thread loops 18-qubit gradients under a limit, so
    # that a claim is noted nearly all the time; each child, forked in the
    # middle of one, runs its own 16-qubit gradient at 1.1 times the figure
    # its refusal names. Before, the child kept the parent's claim and was
    # refused at any room ("the process can get only 0 bytes").
    child = run_child("""
        import signal, threading, time, warnings
        warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads
        large = circuit(18)
        small = circuit(16)
        limit_room(1.5 * 2**30)
        stop = threading.Event()
        calls = []

        def loop():
            while not stop.is_set():
                begun = time.perf_counter()
                large.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF)
                calls.append(time.perf_counter() - begun)

        worker = threading.Thread(target=loop, daemon=True)
        worker.start()
        while not calls:
            time.sleep(0.001)
        pids = []
        for _ in range(5):
            time.sleep(min(calls) * 0.7)  # not in step with the calls
            pid = os.fork()
            if pid == 0:
                signal.alarm(%d)
                libc.malloc_trim(0)
                limit_room(2**20)
                refused = outcome(lambda: small.get_gradients_and_expectation(
                    [0.3], ham, ADJOINT_DIFF))
                lift_limit()
                libc.malloc_trim(0)
                if refused[0] != "RuntimeError":
                    os._exit(3)
                figure = float(refused[1].split(" : needs ")[1].split(" MiB")[0])
                limit_room(1.1 * figure * 2**20)
                got = outcome(lambda: small.get_gradients_and_expectation(
                    [0.3], ham, ADJOINT_DIFF))
                if got[0] != "ok":
                    print(got, file=sys.stderr, flush=True)
                os._exit(0 if got[0] == "ok" else 2)
            pids.append(pid)
        stop.set()
        worker.join()
        print(json.dumps([os.waitstatus_to_exitcode(os.waitpid(p, 0)[1]) for p in pids]))
    """ % HANG_SECONDS, timeout=HANG_SECONDS * 5, env=env)
    assert last_json(child) == [0] * 5, child.stderr[-2000:]
