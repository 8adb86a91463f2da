#!/usr/bin/env bash
# Runs every peer comparison in bench/peers with the interpreter of
# .venv-peers, a virtual environment of its own that never touches .venv.
#
#   bash bench/peers/run.sh [--install] [options passed to every script]
#   bash bench/peers/run.sh [--install] SCRIPT.py [options for that script]
#
# --install creates .venv-peers when missing and installs the peer packages
# from PyPI (PEER_PACKAGES, default: numpy scipy qiskit pennylane
# pennylane-lightning qulacs). Without it the scripts run with whatever
# .venv-peers already holds. The build tree (./build) must already hold the
# benchmark binaries and the Python package: scripts/setup.sh builds them.
# The scripts import pytavro3 from build/python, or from $BUILD_DIR/python
# when BUILD_DIR names another build tree (to compare two builds).
# With a script name first, only that script runs.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
VENV="$ROOT/.venv-peers"

if [ "${1:-}" = "--install" ]; then
  shift
  if [ ! -x "$VENV/bin/python" ]; then
    # CPython 3.12 from pyenv or the PATH, as scripts/setup.sh finds it.
    source "$ROOT/scripts/python312.sh"
    PY="$(find_python312)"
    if [ -z "$PY" ]; then
      echo "CPython 3.12 not found (pyenv or python3.12 on PATH)" >&2
      exit 1
    fi
    "$PY" -m venv "$VENV"
  fi
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check \
    ${PEER_PACKAGES:-numpy scipy qiskit pennylane pennylane-lightning qulacs}
fi
if [ ! -x "$VENV/bin/python" ]; then
  echo "No $VENV yet: run bash bench/peers/run.sh --install" >&2
  exit 1
fi

BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export PYTHONPATH="$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"

case "${1:-}" in
  *.py)
    script="$1"
    shift
    [ -f "$script" ] || script="$ROOT/bench/peers/$script"
    exec "$VENV/bin/python" "$script" "$@"
    ;;
esac

status=0
for script in "$ROOT"/bench/peers/*.py; do
  echo "== $(basename "$script")"
  "$VENV/bin/python" "$script" "$@" || status=1
done
exit $status
