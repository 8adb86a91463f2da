"""Ansatz descriptions built twice: once as an Ormel circuit, once as a gate
list for the NumPy reference, from the same symbolic angles."""
import numpy as np

from pytavro3 import core
from pytavro3.ormel import Ormel


class Sym:
    """An angle over parameter elements: `make` builds the ParamExpression
    from a function idx -> placeholder, `value` evaluates it on an array."""

    def __init__(self, make, value):
        self.make = make
        self.value = value

    @staticmethod
    def elem(*idx):
        return Sym(lambda param: param(idx), lambda x: float(x[idx]))

    def __add__(self, other):
        if isinstance(other, Sym):
            return Sym(lambda p: self.make(p) + other.make(p),
                       lambda x: self.value(x) + other.value(x))
        c = float(other)
        return Sym(lambda p: self.make(p) + c, lambda x: self.value(x) + c)

    def __radd__(self, other):
        c = float(other)
        return Sym(lambda p: c + self.make(p), lambda x: c + self.value(x))

    def __mul__(self, other):
        if isinstance(other, Sym):
            return Sym(lambda p: self.make(p) * other.make(p),
                       lambda x: self.value(x) * other.value(x))
        c = float(other)
        return Sym(lambda p: self.make(p) * c, lambda x: self.value(x) * c)

    def __rmul__(self, other):
        c = float(other)
        return Sym(lambda p: c * self.make(p), lambda x: c * self.value(x))


P = Sym.elem


def build(ops, dims, labels=None, pre_split=True):
    """An Ormel for `ops`, a list of (gate name, qubits[, angle]); an angle is a
    number or a Sym. `labels` maps element indices to labels given with the
    first Param of that element."""
    omc = Ormel(pre_split)
    omc.set_Param(list(dims))
    labels = dict(labels or {})

    def param(idx):
        if idx in labels:
            return omc.Param(list(idx), labels.pop(idx))
        return omc.Param(list(idx))

    for op in ops:
        name, qubits = op[0], list(op[1])
        factory = getattr(core, name)
        if len(op) == 2:
            omc << factory(*qubits)
        elif isinstance(op[2], Sym):
            omc << factory(*qubits, op[2].make(param))
        else:
            omc << factory(*qubits, float(op[2]))
    return omc


def reference_gates(ops, x):
    """The listed gates with their angles evaluated on the parameter array x."""
    gates = []
    for op in ops:
        if len(op) == 2:
            gates.append((op[0], tuple(op[1])))
        else:
            angle = op[2].value(x) if isinstance(op[2], Sym) else float(op[2])
            gates.append((op[0], tuple(op[1]), angle))
    return gates


def n_qubits(ops):
    return 1 + max(q for op in ops for q in op[1])


def random_params(rng, dims):
    return rng.uniform(-np.pi, np.pi, size=tuple(dims))
