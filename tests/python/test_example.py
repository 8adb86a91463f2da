"""The worked example: the variational eigensolver reaches the exact ground
energy of the transverse-field Ising chain."""
import os
import subprocess
import sys

EXAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "examples", "vqe_ising.py")


def test_vqe_example_converges_to_the_exact_ground_energy():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, EXAMPLE], capture_output=True, text=True, env=env,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[2].startswith("step    1  energy")
    final = {k.strip(): float(v) for k, v in (ln.split(":") for ln in lines[-3:])}
    assert abs(final["VQE energy"] - final["Exact ground energy"]) < 1e-6
    assert final["Exact ground energy"] < -4.75
