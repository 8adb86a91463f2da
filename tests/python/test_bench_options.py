"""The benchmark programs' command lines: --help and -h print the usage and
exit at once; an unknown option or a value that does not read is refused
before anything runs. The executables are looked up in the build tree that the
package under test came from, and skipped where it holds none; the Python
programs are run from the source tree, and their --help shows every option's
default."""
import os
import re
import subprocess
import sys

import pytest

import pytavro3

BENCH_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(pytavro3.__file__))), "bench")
BENCHES = sorted(f for f in os.listdir(BENCH_DIR) if f.startswith("bench_")) if os.path.isdir(BENCH_DIR) else []


def run(name, *args):
    # A benchmark that ignores its arguments starts running: the timeout ends it.
    return subprocess.run([os.path.join(BENCH_DIR, name), *args], capture_output=True, text=True,
                          timeout=60)


@pytest.mark.skipif(not BENCHES, reason="no benchmarks built next to the package")
@pytest.mark.parametrize("name", BENCHES)
def test_help_prints_the_usage_and_exits(name):
    for flag in ("--help", "-h"):
        done = run(name, flag)
        assert done.returncode == 0, done.stderr
        assert done.stdout.startswith(f"usage: {name}") and "-h, --help" in done.stdout
    done = run(name, "--no-such-option")
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"{name}: unknown option --no-such-option\nusage: {name}")


@pytest.mark.skipif("bench_cnot_chain" not in BENCHES, reason="bench_cnot_chain not built")
@pytest.mark.parametrize("args, text", [
    (["--gates"], "--gates needs a value"),
    (["--gates", "10,x"], "--gates: 'x' is not a whole number of 0 or more"),
    (["--gates", "-5"], "--gates: '-5' is not a whole number of 0 or more"),
    (["--gates", "10,"], "--gates: '10,' is not a comma-separated list of sizes"),
    (["--min-time", "abc"], "--min-time: 'abc' is not a finite number"),
    (["--min-time", "0.1", "extra"], "unexpected argument 'extra'"),
])
def test_malformed_values_are_refused(args, text):
    done = run("bench_cnot_chain", *args)
    assert done.returncode == 2 and done.stdout == ""
    assert done.stderr.startswith(f"bench_cnot_chain: {text}"), done.stderr


SCRIPT_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench")
# Every option of each Python program; each must show its default under --help
# except the ones named in NO_DEFAULT.
SCRIPTS = {
    "bench_allocator_limit.py": ["--builds", "--qubits", "--shots", "--limit", "--rounds",
                                 "--repeats"],
    "bench_ctrl_c_latency.py": ["--gates", "--samples", "--entries"],
    "bench_exit_handlers.py": ["--builds", "--qubits", "--repeats", "--runs", "--timeout"],
    "bench_many_gates.py": ["--builds", "--qubits", "--gates", "--calls", "--repeats"],
    "bench_noisy_kraus.py": ["--builds", "--qubits", "--shots", "--calls", "--repeats"],
    "bench_small_calls.py": ["--builds", "--qubits", "--limit", "--calls", "--repeats"],
    "bench_team_room.py": ["--builds", "--qubits", "--layers", "--room", "--calls", "--numpy-busy",
                           "--repeats"],
    "pauli_side_by_side.py": ["--build", "--rounds", "--threads", "--cpu", "bench_args"],
    "probe_memory_limits.py": ["{gradient,expectation,both}", "--widths", "--factors"],
}
# --build must be given; bench_args is whatever follows "--".
NO_DEFAULT = {"-h,", "--build", "bench_args"}
# Modules the programs import, not programs themselves.
SHARED_MODULES = {"build_children.py"}


def test_every_python_program_is_in_the_table():
    found = sorted(f for f in os.listdir(SCRIPT_DIR) if f.endswith(".py"))
    assert found == sorted(set(SCRIPTS) | SHARED_MODULES)


@pytest.mark.parametrize("name, options", sorted(SCRIPTS.items()))
def test_python_help_shows_every_option_with_its_default(name, options):
    # A program that ignored --help would start measuring: the timeout ends it.
    done = subprocess.run([sys.executable, os.path.join(SCRIPT_DIR, name), "--help"],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"usage: {name}")
    # The option lists follow the description. An entry starts two spaces in;
    # its help may go on in lines indented further.
    start = re.search(r"^(positional arguments|options):$", done.stdout, re.MULTILINE)
    assert start, done.stdout
    lists = done.stdout[start.start():]
    entries = {m.group(1): m.group(0) for m in
               re.finditer(r"^  (\S+)[^\n]*(?:\n {3,}[^\n]*)*", lists, re.MULTILINE)}
    assert set(options) <= set(entries), done.stdout
    for option, text in entries.items():
        if option not in NO_DEFAULT:
            assert option in options, f"{name}: {option} is not in the table"
            # The help is wrapped to the terminal's width, and a long default
            # (a path) may start on the next line: compare with the breaks
            # read as spaces.
            assert "(default: " in " ".join(text.split()), f"{name} {option} shows no default:\n{text}"
