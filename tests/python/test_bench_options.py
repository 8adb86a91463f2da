"""The benchmark executables' command lines: --help and -h print the usage and
exit at once; an unknown option or a value that does not read is refused
before anything runs. The executables are looked up in the build tree that the
package under test came from, and skipped where it holds none."""
import os
import subprocess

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
