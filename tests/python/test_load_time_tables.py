"""What the library builds once is built as it loads: a fresh interpreter
that has imported the modules, and made no call, finds the guard of every
function-local static of the library (and of its headers, in the modules)
already released. A guard still to be taken by a
first call is one that a child forked during that call would find held by a
thread it does not have, and wait on for ever."""
import json
import os
import shutil
import subprocess
import sys

import pytest

import pytavro3

# Built on first use by design: the team dispatcher starts threads (a child
# forked while it is made is marked and never asks for it), and the CUDA
# compiler's kernel-launch stubs are made on each kernel's first launch.
ON_FIRST_USE = ("Tavro3::threading::(anonymous namespace)::dispatcher()::instance",
                "__device_stub_")

READ_GUARDS = r"""
import ctypes, json, os, sys
import pytavro3.core, pytavro3.hamiltonian, pytavro3.ormel  # loads, makes no call

def base_of(path):
    real = os.path.realpath(path)
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and int(fields[2], 16) == 0 and os.path.realpath(fields[5]) == real:
                return int(fields[0].split("-")[0], 16)
    return None

unset = []
for path, guards in json.loads(sys.argv[1]).items():
    base = base_of(path)
    if base is None:
        unset.append(f"{path} is not loaded")
        continue
    for offset, name in guards:
        if ctypes.c_ubyte.from_address(base + offset).value == 0:
            unset.append(f"{os.path.basename(path)}: {name}")
print(json.dumps(unset))
"""


def _guards(path, table):
    """(offset, name) of each guard variable in the symbol table `table`
    ("-s": all, "--dyn-syms": the dynamic one) of `path` that is not
    thread-local."""
    listing = subprocess.run(["readelf", "-W", table, "-C", path], capture_output=True, text=True,
                             check=True).stdout
    guards = {}
    for line in listing.splitlines():
        fields = line.split(None, 7)
        if len(fields) == 8 and fields[3] == "OBJECT" and fields[7].startswith("guard variable for "):
            name = fields[7][len("guard variable for "):]
            if not any(allowed in name for allowed in ON_FIRST_USE):
                guards[name] = int(fields[1], 16)
    return [(offset, name) for name, offset in guards.items()]


def test_every_guarded_static_is_built_as_the_library_loads():
    if shutil.which("readelf") is None:
        pytest.skip("readelf (binutils) is not installed")
    package = os.path.dirname(pytavro3.__file__)
    objects = [os.path.join(package, f) for f in sorted(os.listdir(package)) if ".so" in f]
    # Of the modules, the guards of the library's headers' inline functions,
    # which stay in their dynamic symbols also when a release build strips
    # them (the binding library's own statics, hidden there, are not read).
    library = next(f for f in objects if os.path.basename(f).startswith("libtavro3"))
    sections = subprocess.run(["readelf", "-W", "-S", library], capture_output=True, text=True,
                              check=True).stdout
    if ".symtab" not in sections:
        pytest.skip("the library carries no symbol table")
    listing = {path: _guards(path, "-s" if path == library else "--dyn-syms") for path in objects}
    # The known guards are found: the reading below is not vacuous.
    names = {name for guards in listing.values() for _, name in guards}
    assert "Tavro3::shared_basis_decomposer()::instance" in names, sorted(names)

    child = subprocess.run([sys.executable, "-c", READ_GUARDS, json.dumps(listing)],
                           capture_output=True, text=True, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    unset = json.loads(child.stdout.strip().splitlines()[-1])
    assert unset == [], "built on first use, not as the library loads:\n" + "\n".join(unset)
