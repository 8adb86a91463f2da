"""Exact ground energy of the open transverse-field Ising chain

    H = -J * sum_{i<N-1} Z_i Z_{i+1} - h * sum_i X_i

from its free-fermion form, in O(N^3) time instead of a dense 2^N x 2^N
diagonalisation.

A Hadamard on every qubit turns H into -J sum X_i X_{i+1} - h sum Z_i, which
has the same spectrum. With the Jordan-Wigner Majorana operators
a_{2i} = Z_0 ... Z_{i-1} X_i and a_{2i+1} = Z_0 ... Z_{i-1} Y_i one has
Z_i = -i a_{2i} a_{2i+1} and X_i X_{i+1} = -i a_{2i+1} a_{2i+2}, so

    H = i * sum_{i,k} C[i, k] a_{2i} a_{2k+1},
    C[i, i] = h,  C[i+1, i] = -J,  every other entry 0.

The open chain has no boundary term, and every term is a product of two
Majoranas, so there is no constant. With the singular value decomposition
C = U diag(s) V^T, the Majoranas b_k = sum_i U[i, k] a_{2i} and
b'_k = sum_i V[i, k] a_{2i+1} give H = sum_k s_k (i b_k b'_k), a sum of
commuting terms whose factors i b_k b'_k have eigenvalues +1 and -1: the ground
energy is -sum_k s_k.
"""
import numpy as np


def exact_ground_energy(n, j, h):
    """Lowest eigenvalue of H for an open chain of n >= 1 qubits."""
    c = h * np.eye(n) - j * np.eye(n, k=-1)
    return -np.linalg.svd(c, compute_uv=False).sum()
