"""Requests under an address-space limit set before the process's first call:
the threads a request starts take address space (their stacks, and the
allocator's arena each gets on its first allocation), which the memory check
counts, so that the request runs or is refused up front with the check's
message, never MemoryError halfway nor an exit from a thread that cannot
start. And the evaluation of every circuit of a result checks before it copies
the operator, counting the copy once. Each case runs in a child process."""
import re

import pytest

from test_memory_held import last_json, mib, no_asan, run_child
from test_memory_pauli_groups import GROUPED

REFUSAL = re.compile(r"(?:expectation|Ormel\.[a-z_]+) : needs ([\d.]+ [MG]iB) \((.+)\), but the "
                     r"process can get only [\d.]+ [MG]iB \(available memory [\d.]+ [MG]iB, "
                     r"address-space room [\d.]+ [MG]iB\)\.")

# The two state vectors of a 22-qubit gradient.
STATES = 128 * 2**20


def first_gradient(room, threads):
    child = run_child(f"""
        omc = circuit(22)
        limit_room({int(room)})
        print(json.dumps(outcome(
            lambda: omc.get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF))))
    """, timeout=120, env={"OMP_NUM_THREADS": str(threads)})
    return last_json(child)


@no_asan
@pytest.mark.parametrize("threads", [2, 8])
def test_a_first_multi_threaded_gradient_runs_or_is_refused_up_front(threads):
    # At rooms of 1.6 and 3 times the states, the team's stacks and arenas
    # took the room that the states' allocations then missed. A refusal names
    # a claim above the room, and a room of 1.05 times that claim runs.
    for room in (1.6 * STATES, 3 * STATES):
        kind, text = first_gradient(room, threads)
        if kind == "ok":
            continue
        found = REFUSAL.fullmatch(text)
        assert kind == "RuntimeError" and found, (threads, room, kind, text)
        claim = mib(found.group(1)) * 2**20
        assert claim > room, (threads, room, text)
        assert first_gradient(1.05 * claim, threads) == ["ok", ""], (threads, text)


@no_asan
def test_every_circuit_of_a_result_is_refused_below_its_claim_and_runs_above():
    # 16 qubits and 129,662 terms: the operator's copy (about 68 MiB) is most
    # of the claim. Copied before the check, it failed as MemoryError at half
    # the claim and was counted twice above it (refused at 1.05 times). On one
    # thread: no thread starts, and a refusal leaves the process as it was.
    child = run_child(GROUPED, r"""
        import re
        res = omc(np.full((2, 1), 0.3))

        def attempt(room):
            libc.malloc_trim(0)
            limit_room(int(room))
            got = outcome(lambda: res.expval_hamiltonian(grouped))
            lift_limit()
            return got

        got = [attempt(2**20)]
        found = re.search(r"needs ([\d.]+) ([MG]iB)", got[0][1])
        if found:
            claim = float(found.group(1)) * 2**20 * (1024 if found.group(2) == "GiB" else 1)
            got += [attempt(f * claim) for f in (0.5, 0.95, 1.05)]
        print(json.dumps(got))
    """, env={"OMP_NUM_THREADS": "1"})
    got = last_json(child)
    assert len(got) == 4, got
    first, half, below, above = got
    for kind, text in (first, half, below):
        found = REFUSAL.fullmatch(text)
        assert kind == "RuntimeError" and found, (kind, text)
        assert "1 copy of the operator of 129662 terms" in found.group(2), text
    assert above == ["ok", ""]


# A refusal up front, whatever room it found (none at all, when the other
# calls have claimed it).
UP_FRONT = re.compile(r"Ormel\.[a-z_]+ : needs [\d.]+ [MG]iB \(.+\), but the process can get "
                      r"only .+\.")


def first_gradients_at_once(room):
    # Four threads, started and waiting before the limit is set, make their
    # first calls together on 22-qubit circuits of their own.
    child = run_child(f"""
        import threading
        omcs = [circuit(22) for _ in range(4)]
        got = [None] * 4
        start = threading.Barrier(5)

        def call(k):
            start.wait()
            got[k] = outcome(
                lambda: omcs[k].get_gradients_and_expectation([0.3], ham, ADJOINT_DIFF))

        threads = [threading.Thread(target=call, args=(k,)) for k in range(4)]
        for t in threads:
            t.start()
        limit_room({int(room)})
        start.wait()
        for t in threads:
            t.join()
        print(json.dumps(got))
    """, timeout=300, env={"OMP_NUM_THREADS": "2"})
    return last_json(child)


@no_asan
@pytest.mark.parametrize("claims", [2, 3.5])
def test_first_calls_from_four_threads_at_once_run_or_are_refused_up_front(claims):
    # At rooms of 2 and 3.5 times one call's claim, each call runs or is
    # refused with the check's message, never MemoryError halfway; the first
    # call to be checked always fits. Which calls find room depends on the
    # timing, so the calls are made several times.
    for _ in range(4):
        got = first_gradients_at_once(claims * STATES)
        for kind, text in got:
            assert kind == "ok" or (kind == "RuntimeError" and UP_FRONT.fullmatch(text)), got
        assert ["ok", ""] in got, got
