"""What the side-by-side Python benchmarks share: the builds named on the
command line, and a child process that runs a benchmark's code against one
build's modules."""
import os
import subprocess
import sys


def parse_builds(text):
    """'name=path,name=path' as a list of (name, path) pairs."""
    return [tuple(pair.split("=", 1)) for pair in text.split(",")]


def run_child(label, path, code, *arguments):
    """Runs `code` in a new interpreter with `path` as its PYTHONPATH and
    returns what it printed; ends the benchmark, naming `label`, when the
    child fails."""
    child = subprocess.run([sys.executable, "-c", code, *map(str, arguments)],
                           capture_output=True, text=True, env=dict(os.environ, PYTHONPATH=path))
    if child.returncode != 0:
        sys.exit(f"{label}: exit {child.returncode}\n{child.stderr[-2000:]}")
    return child.stdout


def add_builds_argument(parser):
    """The --builds option: name=path pairs, by default the build on the
    PYTHONPATH, named new."""
    parser.add_argument("--builds", default="new=" + os.environ.get("PYTHONPATH", "build/python"),
                        help="name=path, ... (default: %(default)s)")


def alternate_children(builds, widths, repeats, code, *arguments):
    """Runs `code` once per build and width, `repeats` times, with the width
    as its first argument and `arguments` after it; the builds' order turns
    round every other time, so that they share the machine's load. Yields
    (name, width, what the child printed)."""
    for repeat in range(repeats):
        order = builds if repeat % 2 == 0 else builds[::-1]
        for width in widths:
            for name, path in order:
                yield name, width, run_child(f"{name} {width} qubits", path, code, width,
                                             *arguments)
