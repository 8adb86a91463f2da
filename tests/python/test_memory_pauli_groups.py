"""An operator of many small X-mask groups, as chemistry-style operators are
(two terms per X mask, their Z letters on the low qubits): the pass that
applies it holds scratch bounded by a few MiB, not a table per group, and the
memory checks of the exact expectation and the gradient count the operator's
copies and that scratch. Each request runs in a child process: once freely
to measure its peak, then under an address-space limit below it, where it is
refused up front with a figure between the measured peak and 1.1 times it."""
import re

from test_memory_held import last_json, memory_claim, no_asan, run_child

# 16 qubits, 129,662 terms in 64,831 groups.
GROUPED = """
    import random

    def grouped_operator(width, count):
        rng = random.Random(5)
        terms, x = {}, 1
        while len(terms) < count:
            zs = set()
            while len(zs) < 2:
                zs.add(rng.randrange(1, 1 << 10))
            for z in sorted(zs):
                letters = ["IXZY"[((x >> q) & 1) + 2 * ((z >> q) & 1)] + str(q)
                           for q in range(width) if (x >> q) & 1 or (z >> q) & 1]
                terms[" ".join(letters)] = rng.uniform(-1.0, 1.0)
            x += 1
        return Hamiltonian(pauli_with_coef_s=terms)

    grouped = grouped_operator(16, 129662)
    omc = circuit(16)
    res = omc([0.3])
"""


@no_asan
def test_many_small_groups_are_counted_and_held_within_bounds():
    child = run_child(GROUPED, """
        results = {}
        for label, request in [
                ("expectation", lambda: res.expval_hamiltonian(grouped)),
                ("gradient", lambda: omc.get_gradients([0.3], grouped, ADJOINT_DIFF))]:
            peak = peak_growth(request)
            libc.malloc_trim(0)
            limit_room(int(0.9 * peak))
            limited = outcome(request)
            lift_limit()
            results[label] = [peak, limited]
        print(json.dumps(results))
    """)
    for label, (peak, (kind, text)) in last_json(child).items():
        measured = peak / 2**20
        assert measured <= 256, (label, measured)
        found = re.fullmatch(r"(?:expectation|Ormel\.[a-z_]+) : needs ([\d.]+ [MG]iB) \((.+)\), "
                             r"but the process can get only .+\.", text)
        assert kind == "RuntimeError" and found, (label, kind, text)
        assert "operator of 129662 terms" in found.group(2), (label, text)
        estimate = memory_claim(found.group(1), found.group(2))
        assert measured <= estimate <= 1.1 * measured, (label, estimate, measured)
