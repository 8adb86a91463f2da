"""Gradient and forward expectation of pytavro3.ormel against peer simulators.

The ansatz has layers of RY and RZ on every qubit followed by a CNOT ladder;
the observable is H = sum_q Z_q Z_q+1 + 0.5 sum_q X_q. For every qubit count
the script times, side by side and in interleaved rounds (so that a change of
the machine's load falls on every contender alike):

- ormel's gradient request (get_gradients_and_expectation), with the thread
  count the process started with and on one thread;
- the adjoint Jacobian of PennyLane Lightning (lightning.qubit): its forward
  simulation and its C++ adjoint pass, the tape serialised once beforehand;
- the forward expectation: ormel binding the parameters and evaluating H
  (Ormel.__call__, then expval_hamiltonian with its defaults), Lightning's
  forward simulation and expectation, and Qulacs' when it is installed.

Every peer is timed twice, by two workers: one with the threads it takes by
default, and one on a single thread (OMP_NUM_THREADS=1, QULACS_NUM_THREADS=1).
A peer's default can be much slower than its single thread where its threads
contend for the cores, so the ratios are given against both.

Every library runs in a worker process of its own, so that each has its own
OpenMP runtime and no runtime's spinning threads take cores from another's
measurement; in a round each worker in turn runs each of its calls a few
times back to back (once when a call takes more than 0.2 s). Each figure is
the best of all runs. The ratios are ormel's time (with its default threads)
over the other's; below 1 ormel is faster. `ldavg` is the machine's one-minute
load average when the row ended: "idle" rows run on the machine as it is,
other users included.

    bench/peers/run.sh variational.py [--qubits 12,14,16,20,22] [--layers 4]
        [--threads N] [--peer-env NAME=VALUE] [--busy N] [--min-time 1.0]

--threads N sets OMP_NUM_THREADS=N for every worker but the single-thread
ones; --peer-env NAME=VALUE sets a variable for the peers' workers only (for
example OMP_WAIT_POLICY=passive, whose threads do not spin at barriers), the
single-thread ones then keeping their one thread. --busy N measures every size
twice: on the machine as it is, and while N child processes spin on a core
each.
"""
import argparse
import ctypes
import json
import os
import subprocess
import sys
import time

import numpy as np


# The table's columns, printed above it and by --help.
COLUMNS = """\
columns (times in ms, the best of the rounds; a ratio is ormel's time with its
default threads over the other's, below 1 ormel is faster):
  load     idle: the machine as it is; busy N: while N processes spin
  n        qubits;  params: angles;  ldavg: one-minute load average at the end
  grad     ormel's gradient request with its default threads
  1thread  the same on one thread;  /1thr: grad over 1thread
  L grad   Lightning's adjoint Jacobian with its default threads;  /L: grad over it
  L grad1  the same on one thread;  /L1: grad over it
  fwd      ormel's forward expectation with its default threads
  L fwd    Lightning's forward expectation, default threads;  /L: fwd over it
  L fwd1   the same on one thread;  /L1: fwd over it
  Q fwd    Qulacs' forward expectation, default threads;  /Q: fwd over it
  Q fwd1   the same on one thread;  /Q1: fwd over it
A peer that is not installed shows -."""

# What a peer's single-thread worker gets on top of the peers' environment.
ONE_THREAD = {"OMP_NUM_THREADS": "1", "QULACS_NUM_THREADS": "1"}


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0], epilog=COLUMNS,
                                formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--qubits", default="12,14,16,20,22")
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--threads", type=int, default=0, help="OMP_NUM_THREADS for every worker but the single-thread ones")
    p.add_argument("--busy", type=int, default=0, help="spinning child processes")
    p.add_argument("--min-time", type=float, default=1.0,
                   help="seconds of rounds per size and load, at least 3 rounds")
    p.add_argument("--peer-env", action="append", default=[], metavar="NAME=VALUE",
                   help="an environment variable for the peers' workers only (repeatable)")
    p.add_argument("--worker", choices=("ormel", "lightning", "qulacs"), help=argparse.SUPPRESS)
    return p.parse_args()


def zz_x_terms(n, x_coefficient=0.5):
    terms = {f"Z{q} Z{q + 1}": 1.0 for q in range(n - 1)}
    terms.update({f"X{q}": x_coefficient for q in range(n)})
    return terms


def ormel_ansatz(n, layers):
    """The ansatz as an Ormel circuit: per layer RY and RZ on every qubit, then
    a CNOT ladder; its parameter has the dimensions [layers, 2, n]."""
    from pytavro3 import core
    from pytavro3.ormel import Ormel

    omc = Ormel()
    omc.set_Param([layers, 2, n])
    for layer in range(layers):
        for q in range(n):
            omc << core.RY(q, omc.Param([layer, 0, q]))
        for q in range(n):
            omc << core.RZ(q, omc.Param([layer, 1, q]))
        for q in range(n - 1):
            omc << core.CNOT(q, q + 1)
    return omc


class OrmelCase:
    def __init__(self, n, layers, x):
        from pytavro3.hamiltonian import Hamiltonian
        from pytavro3.ormel import DiffMethod

        self.x = x
        self.adjoint = DiffMethod.ADJOINT_DIFF
        self.omc = ormel_ansatz(n, layers)
        self.ham = Hamiltonian(pauli_with_coef_s=zz_x_terms(n))
        # The OpenMP runtime ormel runs on (the system's libgomp), to time
        # the request on one thread as well.
        self.omp = ctypes.CDLL("libgomp.so.1")
        self.omp.omp_get_max_threads.restype = ctypes.c_int
        self.threads = self.omp.omp_get_max_threads()
        self.runs = {"grad": self.gradient, "grad1": self.gradient_one_thread,
                     "fwd": self.forward}

    def gradient(self):
        res = self.omc.get_gradients_and_expectation(self.x.reshape(-1), self.ham, self.adjoint)
        return res.expectation_val()

    def gradient_one_thread(self):
        self.omp.omp_set_num_threads(1)
        try:
            return self.gradient()
        finally:
            self.omp.omp_set_num_threads(self.threads)

    def forward(self):
        return self.omc(self.x).expval_hamiltonian(self.ham)[0]


class LightningCase:
    def __init__(self, n, layers, x, x_coefficient=0.5):
        import pennylane as qml
        from pennylane_lightning.lightning_qubit._adjoint_jacobian import LightningAdjointJacobian
        from pennylane_lightning.lightning_qubit._measurements import LightningMeasurements
        from pennylane_lightning.lightning_qubit._state_vector import LightningStateVector

        ops = []
        for layer in range(layers):
            ops += [qml.RY(x[layer, 0, q], wires=q) for q in range(n)]
            ops += [qml.RZ(x[layer, 1, q], wires=q) for q in range(n)]
            ops += [qml.CNOT(wires=[q, q + 1]) for q in range(n - 1)]
        ham = qml.dot([1.0] * (n - 1), [qml.Z(q) @ qml.Z(q + 1) for q in range(n - 1)])
        ham = ham + qml.dot([x_coefficient] * n, [qml.X(q) for q in range(n)])
        self.tape = qml.tape.QuantumScript(ops, [qml.expval(ham)])
        self.tape.trainable_params = list(range(len(self.tape.get_parameters(False))))
        self.state = LightningStateVector(n)
        self.measurements = LightningMeasurements
        self.adjoint = LightningAdjointJacobian(self.state)
        self.data = self.adjoint._process_jacobian_tape(self.tape)
        self.runs = {"l_grad": self.gradient, "l_fwd": self.forward}

    def _final_state(self):
        self.state.reset_state()
        self.state.get_final_state(self.tape)

    def gradient(self):
        self._final_state()
        d = self.data
        jac = self.adjoint._jacobian_lightning(self.state.state_vector, d["obs_serialized"],
                                              d["ops_serialized"], d["tp_shift"])
        return float(np.asarray(jac).sum())

    def forward(self):
        self._final_state()
        return float(self.measurements(self.state).expval(self.tape.measurements[0]))


class QulacsCase:
    def __init__(self, n, layers, x):
        import qulacs

        self.circuit = qulacs.ParametricQuantumCircuit(n)
        self.values = []
        for layer in range(layers):
            for kind in (0, 1):
                add = (self.circuit.add_parametric_RY_gate if kind == 0
                       else self.circuit.add_parametric_RZ_gate)
                for q in range(n):
                    # Qulacs rotates by exp(+i angle P / 2): the angle is negated.
                    add(q, -float(x[layer, kind, q]))
                    self.values.append(-float(x[layer, kind, q]))
            for q in range(n - 1):
                self.circuit.add_CNOT_gate(q, q + 1)
        self.obs = qulacs.Observable(n)
        for term, coef in zz_x_terms(n).items():
            self.obs.add_operator(coef, " ".join(f"{t[0]} {t[1:]}" for t in term.split()))
        self.state = qulacs.QuantumState(n)
        self.runs = {"q_fwd": self.forward}

    def forward(self):
        for i, v in enumerate(self.values):
            self.circuit.set_parameter(i, v)
        self.state.set_zero_state()
        self.circuit.update_quantum_state(self.state)
        return self.obs.get_expectation_value(self.state)


CASES = {"ormel": OrmelCase, "lightning": LightningCase, "qulacs": QulacsCase}
REPEATS = 3  # calls of each run back to back in one round, at most
REPEAT_TIME = 0.2  # seconds after which a round's calls of a run stop


def worker(kind):
    """Answers the driver's lines on stdin: "size N LAYERS SEED" builds the
    case and answers its runs' names and forward value; "round" runs each run
    up to REPEATS times and answers the best time of each."""
    case = None
    for line in sys.stdin:
        words = line.split()
        if words[0] == "size":
            n, layers, seed = map(int, words[1:])
            x = np.random.default_rng(seed).uniform(-np.pi, np.pi, size=(layers, 2, n))
            case = CASES[kind](n, layers, x)
            value = None
            for name, run in case.runs.items():  # warm-up
                result = run()
                if "fwd" in name:
                    value = float(result)
            answer = {"runs": list(case.runs), "value": value}
        else:
            answer = {}
            for name, run in case.runs.items():
                best, spent = float("inf"), 0.0
                for _ in range(REPEATS):
                    start = time.perf_counter()
                    run()
                    took = time.perf_counter() - start
                    best, spent = min(best, took), spent + took
                    if spent > REPEAT_TIME:
                        break
                answer[name] = best
        print(json.dumps(answer), flush=True)


class Worker:
    """A worker process; `suffix` is appended to the names of its runs (the
    single-thread workers' "1")."""

    def __init__(self, kind, env=None, suffix=""):
        self.kind = kind
        self.suffix = suffix
        self.process = subprocess.Popen([sys.executable, __file__, "--worker", kind],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                        env=env)

    def ask(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        answer = self.process.stdout.readline()
        if not answer:
            raise RuntimeError(f"the {self.kind}{self.suffix} worker ended")
        return json.loads(answer)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


# A child that spins until its parent is gone, even if the parent is killed.
SPIN = """
import os
parent = os.getppid()
while os.getppid() == parent:
    for _ in range(1000000):
        pass
"""


class Busy:
    """Child processes that spin on a core each until the block ends."""

    def __init__(self, count):
        self.count = count
        self.children = []

    def __enter__(self):
        for _ in range(self.count):
            self.children.append(subprocess.Popen([sys.executable, "-c", SPIN]))
        time.sleep(0.3)  # let them start spinning
        return self

    def __exit__(self, *exc):
        for child in self.children:
            child.kill()
        for child in self.children:
            child.wait()


def measure(workers, min_time):
    """Best time of every run of every worker over interleaved rounds."""
    best = {}
    start, rounds = time.perf_counter(), 0
    while rounds < 3 or (time.perf_counter() - start < min_time and rounds < 100):
        for w in workers:
            for name, s in w.ask("round").items():
                name += w.suffix
                best[name] = min(best.get(name, float("inf")), s)
            # Let the worker's OpenMP threads stop spinning before the next one runs.
            time.sleep(0.03)
        rounds += 1
    return best


def row(label, n, params, t):
    def ms(name):
        return f"{1e3 * t[name]:9.2f}" if name in t else "        -"

    def ratio(a, b):
        return f"{t[a] / t[b]:7.2f}" if a in t and b in t else "      -"

    print(f"{label:<7} {n:>3} {params:>6} {os.getloadavg()[0]:5.2f}"
          f" {ms('grad')} {ms('grad1')} {ratio('grad', 'grad1')}"
          f" {ms('l_grad')} {ratio('grad', 'l_grad')} {ms('l_grad1')} {ratio('grad', 'l_grad1')}"
          f" {ms('fwd')} {ms('l_fwd')} {ratio('fwd', 'l_fwd')} {ms('l_fwd1')} {ratio('fwd', 'l_fwd1')}"
          f" {ms('q_fwd')} {ratio('fwd', 'q_fwd')} {ms('q_fwd1')} {ratio('fwd', 'q_fwd1')}", flush=True)


def have(module):
    import importlib.util
    return importlib.util.find_spec(module) is not None


def main():
    args = parse_args()
    # The OpenMP runtimes read the environment when they load: set it for
    # the workers before they start.
    if args.threads > 0:
        os.environ["OMP_NUM_THREADS"] = str(args.threads)
    if args.worker:
        worker(args.worker)
        return
    kinds = ["ormel"] + [k for k, m in (("lightning", "pennylane_lightning"),
                                        ("qulacs", "qulacs")) if have(m)]
    peer_env = dict(os.environ)
    peer_env.update(item.split("=", 1) for item in args.peer_env)
    workers = [Worker("ormel")]
    for k in kinds[1:]:
        workers += [Worker(k, peer_env), Worker(k, dict(peer_env, **ONE_THREAD), "1")]
    print(f"OMP_NUM_THREADS={os.environ.get('OMP_NUM_THREADS', '(unset)')}"
          f" OMP_WAIT_POLICY={os.environ.get('OMP_WAIT_POLICY', '(unset)')}"
          f" {os.cpu_count()} CPUs, {args.layers} layers, busy processes {args.busy},"
          f" contenders: {' '.join(kinds)}"
          + (f", peers with {' '.join(args.peer_env)}" if args.peer_env else ""))
    print(COLUMNS)
    print(f"{'load':<7} {'n':>3} {'params':>6} {'ldavg':>5} {'grad':>9} {'1thread':>9}"
          f" {'/1thr':>7} {'L grad':>9} {'/L':>7} {'L grad1':>9} {'/L1':>7}"
          f" {'fwd':>9} {'L fwd':>9} {'/L':>7} {'L fwd1':>9} {'/L1':>7}"
          f" {'Q fwd':>9} {'/Q':>7} {'Q fwd1':>9} {'/Q1':>7}")
    try:
        for n in (int(v) for v in args.qubits.split(",")):
            values = {}
            for w in workers:
                values[w.kind + w.suffix] = w.ask(f"size {n} {args.layers} 7")["value"]
            for kind, value in values.items():
                if value is not None and abs(value - values["ormel"]) > 1e-8:
                    print(f"warning: at {n} qubits {kind} gives {value}, ormel "
                          f"{values['ormel']}", file=sys.stderr)
            params = 2 * args.layers * n
            row("idle", n, params, measure(workers, args.min_time))
            if args.busy > 0:
                with Busy(args.busy):
                    row(f"busy {args.busy}", n, params, measure(workers, args.min_time))
    finally:
        for w in workers:
            w.close()


if __name__ == "__main__":
    main()
