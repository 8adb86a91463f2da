"""Variational quantum circuits for Python.

The compiled modules are imported on their own: ``pytavro3.ormel`` (variational
circuits, gradients, expectation values), ``pytavro3.core`` (gates, circuits,
programs, noise models) and ``pytavro3.hamiltonian`` (Pauli operators and
Hamiltonians). Importing the package imports none of them.
"""
