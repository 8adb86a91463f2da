"""Variational eigensolver for a transverse-field Ising chain.

    H = -J * sum_i Z_i Z_{i+1} - h * sum_i X_i      (open chain of N qubits)

The ansatz is a hardware-efficient circuit built with Ormel: a layer of RY
rotations on every qubit followed by a ladder of CNOT gates, repeated, and a
final RY layer. Its angles are the elements of a parameter tensor of shape
(layers + 1, N). The energy and its gradient with respect to every angle come
from one call of get_gradients_and_expectation (adjoint differentiation); the
angles are optimised with Adam until the gradient's norm falls below a
tolerance or a step limit is reached; the run says which of the two ended it,
then prints the energy reached beside the exact ground energy, which
ising_exact.py computes from the chain's free-fermion form (the singular values
of an N x N matrix).

Run from the repository root after scripts/setup.sh:
    PYTHONPATH=build/python .venv/bin/python examples/vqe_ising.py

The options are read before NumPy and the package are imported, so --help and
refused options need neither.
"""
import argparse
import math


def ising_terms(n, j, h):
    """The chain's Pauli terms as {"Z0 Z1": -J, ..., "X0": -h, ...}."""
    terms = {f"Z{i} Z{i + 1}": -j for i in range(n - 1)}
    terms.update({f"X{i}": -h for i in range(n)})
    return terms


def plural(count, word):
    """'1 step', '3 steps'."""
    return f"{count} {word}{'' if count == 1 else 's'}"


def build_ansatz(n, layers):
    omc = Ormel()
    omc.set_Param([layers + 1, n], ["layer", "qubit"])
    for layer in range(layers):
        for q in range(n):
            omc << RY(q, omc.Param([layer, q]))
        for q in range(n - 1):
            omc << CNOT(q, q + 1)
    for q in range(n):
        omc << RY(q, omc.Param([layers, q]))
    return omc


# The worked example keeps to small chains: with its default options it runs
# in under a second at 12 qubits, and a step's time about doubles with each
# further qubit.
MAX_QUBITS = 12


def parse_args(argv=None, prog=None):
    parser = argparse.ArgumentParser(prog=prog, description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.ArgumentDefaultsHelpFormatter,
                                     allow_abbrev=False)
    parser.add_argument("--qubits", type=int, default=4,
                        help=f"length N of the open chain (1 to {MAX_QUBITS})")
    parser.add_argument("--layers", type=int, default=5,
                        help="RY+CNOT layers of the ansatz before its final RY layer")
    parser.add_argument("--field", type=float, default=1.0, help="transverse field h (J = 1)")
    parser.add_argument("--steps", type=int, default=300, help="most optimiser steps")
    parser.add_argument("--tol", type=float, default=1e-6,
                        help="converged when the gradient's norm is below this")
    parser.add_argument("--lr", type=float, default=0.1, help="Adam's learning rate")
    parser.add_argument("--seed", type=int, default=7,
                        help="seed of the random starting angles")
    args = parser.parse_args(argv)
    if not 1 <= args.qubits <= MAX_QUBITS:
        parser.error(f"--qubits must be from 1 to {MAX_QUBITS}, not {args.qubits}")
    if args.layers < 0:
        parser.error(f"--layers must be 0 or more, not {args.layers}")
    if args.steps < 1:
        parser.error(f"--steps must be at least 1, not {args.steps}")
    if not math.isfinite(args.field):
        parser.error(f"--field must be a finite number, not {args.field}")
    if not (math.isfinite(args.tol) and args.tol >= 0):
        parser.error(f"--tol must be a finite number of 0 or more, not {args.tol}")
    if not (math.isfinite(args.lr) and args.lr > 0):
        parser.error(f"--lr must be a finite number above 0, not {args.lr}")
    if args.seed < 0:
        parser.error(f"--seed must be 0 or more, not {args.seed}")
    return args


def main(args):
    n, layers = args.qubits, args.layers
    terms = ising_terms(n, 1.0, args.field)
    ham = Hamiltonian(pauli_with_coef_s=terms)
    omc = build_ansatz(n, layers)
    print(f"Transverse-field Ising chain: {plural(n, 'qubit')}, J = 1, h = {args.field}")
    print(f"Ansatz: {plural(layers, 'RY+CNOT layer')}, "
          f"{plural(omc.mutable_parameter_total(), 'parameter')}")

    rng = np.random.default_rng(args.seed)
    theta = rng.normal(scale=0.1, size=(layers + 1, n))
    # Adam on the angle tensor.
    m = np.zeros_like(theta)
    v = np.zeros_like(theta)
    beta1, beta2, eps = 0.9, 0.999, 1e-8
    converged = False
    for step in range(1, args.steps + 1):
        res = omc.get_gradients_and_expectation(theta.reshape(-1), ham, DiffMethod.ADJOINT_DIFF)
        grad = np.array(res.gradients()).reshape(theta.shape)
        norm = np.linalg.norm(grad)
        print(f"step {step:4d}  energy {res.expectation_val(): .10f}  |grad| {norm:.3e}")
        if norm < args.tol:
            converged = True
            break
        m = beta1 * m + (1 - beta1) * grad
        v = beta2 * v + (1 - beta2) * grad**2
        m_hat = m / (1 - beta1**step)
        v_hat = v / (1 - beta2**step)
        theta -= args.lr * m_hat / (np.sqrt(v_hat) + eps)

    if converged:
        print(f"Converged after {plural(step, 'step')}: |grad| {norm:.3e} is below {args.tol:g}.")
    else:
        print(f"Stopped after {plural(step, 'step')} without converging: |grad| {norm:.3e} is not below "
              f"{args.tol:g}, so the energy below need not be the minimum "
              "(allow more --steps, or use more --layers).")
    # The final angles, evaluated once more through the concrete circuit.
    final = omc(theta).expval_hamiltonian(ham)[0]
    exact = exact_ground_energy(n, 1.0, args.field)
    print()
    print(f"VQE energy:          {final: .10f}")
    print(f"Exact ground energy: {exact: .10f}")
    print(f"Difference:          {final - exact: .3e}")


if __name__ == "__main__":
    ARGS = parse_args()
    import numpy as np

    from ising_exact import exact_ground_energy
    from pytavro3.core import CNOT, RY
    from pytavro3.hamiltonian import Hamiltonian
    from pytavro3.ormel import DiffMethod, Ormel

    main(ARGS)
