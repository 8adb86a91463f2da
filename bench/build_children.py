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
