"""The wait policy the package hands to the OpenMP runtime: passive for a
thread count the user set, the user's own choice kept, nothing otherwise. The
runtime prints the settings it loaded with (OMP_DISPLAY_ENV=verbose), so these
check what it actually uses: how long a waiting thread spins before it sleeps
(0 when waiting is passive)."""
import os
import re
import subprocess
import sys

import pytest


def loaded_settings(threads, policy):
    env = {k: v for k, v in os.environ.items()
           if k not in ("OMP_NUM_THREADS", "OMP_WAIT_POLICY", "GOMP_SPINCOUNT")}
    env["OMP_DISPLAY_ENV"] = "verbose"
    if threads:
        env["OMP_NUM_THREADS"] = threads
    if policy:
        env["OMP_WAIT_POLICY"] = policy
    code = "import os, pytavro3.ormel; print(os.environ.get('OMP_WAIT_POLICY'))"
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env=env, timeout=60)
    assert run.returncode == 0, run.stderr
    policy_line = re.search(r"OMP_WAIT_POLICY = '(\w+)'", run.stderr)
    spin_line = re.search(r"GOMP_SPINCOUNT = '(\d+)'", run.stderr)
    assert policy_line and spin_line, run.stderr
    return run.stdout.strip(), policy_line.group(1), int(spin_line.group(1))


@pytest.mark.parametrize("threads, policy, env_after, loaded, spins", [
    ("4", None, "passive", "PASSIVE", False),  # a set count: threads sleep at once
    ("4", "active", "active", "ACTIVE", True),  # the user's choice is kept
    (None, None, "None", "PASSIVE", True),      # no set count: the runtime's default
])
def test_runtime_loads_with_the_expected_wait_policy(threads, policy, env_after, loaded, spins):
    seen_env, seen_policy, spin_count = loaded_settings(threads, policy)
    assert seen_env == env_after
    assert seen_policy == loaded
    assert (spin_count > 0) == spins
