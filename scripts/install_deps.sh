#!/usr/bin/env bash
# Installs what the build needs: the Debian packages (through apt-get) and a
# CPython 3.12 virtual environment in ./.venv with the PyPI packages. Extra
# Debian packages may be named as arguments. Only what is missing is fetched:
# once everything is there, the script reads the installed versions and
# contacts no package registry, so later runs work offline.
# Safe to run any number of times.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SUDO=""
if [ "$(id -u)" -ne 0 ] && command -v sudo >/dev/null 2>&1; then SUDO="sudo"; fi

APT_PACKAGES="build-essential cmake libeigen3-dev libfmt-dev libgtest-dev googletest libbenchmark-dev $*"
missing=""
for p in $APT_PACKAGES; do
  dpkg -s "$p" >/dev/null 2>&1 || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "Installing Debian packages:$missing"
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y $missing
fi

# Python 3.12 from pyenv (or any python3.12 on the PATH) in a project venv.
VENV="$ROOT/.venv"
if [ ! -x "$VENV/bin/python" ]; then
  source "$ROOT/scripts/python312.sh"
  PY="$(find_python312)"
  if [ -z "$PY" ]; then
    echo "CPython 3.12 not found (pyenv or python3.12 on PATH)" >&2
    exit 1
  fi
  "$PY" -m venv "$VENV"
fi

REQUIREMENTS=("numpy>=1.26" "pytest>=7" "pybind11>=2.12,<3" "scikit-build-core>=0.8")
# Exit status 0 when every requirement is installed at a version that meets it,
# 1 otherwise (a fresh venv has no `packaging` outside pip's own copy).
CHECK='
import sys
from importlib import metadata
try:
    from packaging.requirements import Requirement
except ImportError:
    from pip._vendor.packaging.requirements import Requirement
for text in sys.argv[1:]:
    req = Requirement(text)
    try:
        version = metadata.version(req.name)
    except metadata.PackageNotFoundError:
        sys.exit(1)
    if not req.specifier.contains(version, prereleases=True):
        sys.exit(1)
'
if ! "$VENV/bin/python" -c "$CHECK" "${REQUIREMENTS[@]}" 2>/dev/null; then
  echo "Installing PyPI packages into .venv: ${REQUIREMENTS[*]}"
  # A current pip first: the one a new venv brings may be years old.
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check "${REQUIREMENTS[@]}"
fi
