#!/usr/bin/env bash
# Runs the benchmarks against peer libraries (bench/peers/*.py). Not run by CI.
#
#   bash bench/peers/run.sh [--install] [SCRIPT.py [ARGS...]]
#
# The peers live in their own virtual environment, .venv-peers at the top of
# the repository, made from the same Python as .venv; --install creates it if
# needed and installs (or upgrades) the peers from PyPI. Without a script name
# every bench/peers/*.py runs with its defaults; with one, that script runs
# with ARGS. The project must have been built first (scripts/setup.sh): the
# scripts import pytavro3 from build/python, or from $BUILD_DIR/python when
# BUILD_DIR names another build directory (to compare two builds).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
VENV="$ROOT/.venv-peers"
PEERS="numpy pennylane pennylane-lightning qulacs qiskit"

install=0
if [ "${1:-}" = "--install" ]; then
  install=1
  shift
fi

if [ ! -x "$VENV/bin/python" ]; then
  if [ "$install" -eq 0 ]; then
    echo "no $VENV: run with --install first" >&2
    exit 1
  fi
  BASE="$("$ROOT/.venv/bin/python" -c 'import sys; print(sys._base_executable)')"
  "$BASE" -m venv "$VENV"
fi
if [ "$install" -eq 1 ]; then
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade pip
  # shellcheck disable=SC2086
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check --upgrade $PEERS
fi

BUILD_DIR="${BUILD_DIR:-$ROOT/build}"
export PYTHONPATH="$BUILD_DIR/python${PYTHONPATH:+:$PYTHONPATH}"
cd "$ROOT"
if [ $# -gt 0 ]; then
  script="$1"
  shift
  [ -f "$script" ] || script="$ROOT/bench/peers/$script"
  exec "$VENV/bin/python" "$script" "$@"
fi
for script in "$ROOT"/bench/peers/*.py; do
  echo "== $(basename "$script")"
  "$VENV/bin/python" "$script"
done
