"""The worked example: the variational eigensolver reaches the exact ground
energy of the transverse-field Ising chain, which matches dense
diagonalisation; the README's Python code runs."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from reference import hamiltonian_matrix

ROOT = os.path.join(os.path.dirname(__file__), "..", "..")
EXAMPLE = os.path.join(ROOT, "examples", "vqe_ising.py")
sys.path.insert(0, os.path.join(ROOT, "examples"))
from ising_exact import exact_ground_energy  # noqa: E402
from vqe_ising import ising_terms  # noqa: E402


def run(args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable] + args, capture_output=True, text=True, env=env,
                          timeout=300)


def test_vqe_example_converges_to_the_exact_ground_energy():
    done = run([EXAMPLE])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[2].startswith("step    1  energy")
    final = {k.strip(): float(v) for k, v in (ln.split(":") for ln in lines[-3:])}
    assert abs(final["VQE energy"] - final["Exact ground energy"]) < 1e-6
    assert final["Exact ground energy"] < -4.75
    assert lines[-5].startswith("Converged after ")


@pytest.mark.parametrize("j, h", [(1.0, 0.0), (1.0, 0.4), (1.0, 1.0), (1.0, 1.7), (1.0, -0.8),
                                  (0.6, 2.5), (0.0, 0.9)])
def test_free_fermion_ground_energy_matches_dense_diagonalisation(j, h):
    # The example's own terms, as a dense matrix built independently.
    for n in range(1, 9):
        dense = np.linalg.eigvalsh(hamiltonian_matrix(n, ising_terms(n, j, h)))[0]
        assert exact_ground_energy(n, j, h) == pytest.approx(dense, abs=1e-10), n


def test_vqe_example_says_when_it_stops_without_converging():
    done = run([EXAMPLE, "--steps", "3"])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [ln.split()[1] for ln in lines if ln.startswith("step")] == ["1", "2", "3"]
    assert lines[-5].startswith("Stopped after 3 steps without converging: |grad| ")
    assert run([EXAMPLE, "--steps", "0"]).returncode != 0


def test_vqe_example_counts_one_in_the_singular():
    done = run([EXAMPLE, "--qubits", "1", "--layers", "1", "--steps", "1"])
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == "Transverse-field Ising chain: 1 qubit, J = 1, h = 1.0"
    assert lines[1] == "Ansatz: 1 RY+CNOT layer, 2 parameters"
    assert lines[-5].startswith("Stopped after 1 step without converging: |grad| ")
    assert float(lines[-2].split(":")[1]) == pytest.approx(-1.0, abs=1e-12)


@pytest.mark.parametrize("args, text", [
    (["--qubits", "0"], "--qubits must be from 1 to 12, not 0"),
    (["--qubits", "13"], "--qubits must be from 1 to 12, not 13"),
    (["--qubit", "5"], "unrecognized arguments: --qubit 5"),
    (["--q", "5"], "unrecognized arguments: --q 5"),
    (["--layers", "-1"], "--layers must be 0 or more"),
    (["--tol", "nan"], "--tol must be a finite number of 0 or more"),
    (["--lr", "0"], "--lr must be a finite number above 0"),
    (["--field", "inf"], "--field must be a finite number"),
    (["--seed", "-1"], "--seed must be 0 or more"),
])
def test_vqe_example_refuses_nonsense_before_it_starts(args, text):
    done = run([EXAMPLE] + args)
    assert done.returncode == 2 and text in done.stderr, done.stderr
    assert done.stdout == ""


def test_vqe_example_help_lists_the_options():
    done = run([EXAMPLE, "--help"])
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("usage: ") and "--qubits QUBITS" in done.stdout


def test_readme_python_code_runs_as_written():
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as f:
        blocks = re.findall(r"```python\n(.*?)```", f.read(), re.S)
    assert blocks
    for code in blocks:
        done = run(["-c", code])
        assert done.returncode == 0, done.stderr
