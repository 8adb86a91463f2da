"""Variational quantum circuits for Python.

The compiled modules are imported on their own: ``pytavro3.ormel`` (variational
circuits, gradients, expectation values), ``pytavro3.core`` (gates, circuits,
programs, noise models) and ``pytavro3.hamiltonian`` (Pauli operators and
Hamiltonians). Importing the package imports none of them.
"""

import os as _os

# The OpenMP runtime reads its wait policy once, when the first compiled module
# loads it. A thread count the user set (OMP_NUM_THREADS) is used as given, and
# threads that spin at every barrier make such a team wait for members that
# lost their cores to other processes: on a busy machine a request became
# several times slower than on one thread. Its threads therefore sleep while
# they wait, unless the user chose a policy. Without a set count the library
# sizes its team to the CPUs left free and lets it spin, as small loops need.
if _os.environ.get("OMP_NUM_THREADS") and not _os.environ.get("OMP_WAIT_POLICY"):
    _os.environ["OMP_WAIT_POLICY"] = "passive"
del _os
