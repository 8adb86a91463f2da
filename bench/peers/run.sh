#!/usr/bin/env bash
# Runs every peer comparison in bench/peers with the interpreter of
# .venv-peers, a virtual environment of its own that never touches .venv.
#
#   bash bench/peers/run.sh [--install] [options passed to every script]
#
# --install creates .venv-peers when missing and installs the peer packages
# from PyPI (PEER_PACKAGES, default: numpy qiskit). Without it the scripts run
# with whatever .venv-peers already holds. The build tree (./build) must
# already hold the benchmark binaries: scripts/setup.sh builds them.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
VENV="$ROOT/.venv-peers"

if [ "${1:-}" = "--install" ]; then
  shift
  if [ ! -x "$VENV/bin/python" ]; then
    # CPython 3.12 from pyenv or the PATH, as scripts/setup.sh finds it.
    PY=""
    if command -v pyenv >/dev/null 2>&1; then
      PY="$(ls -d "$(pyenv root)"/versions/3.12.* 2>/dev/null | sort -V | tail -n 1)/bin/python3"
    fi
    if [ ! -x "$PY" ]; then PY="$(command -v python3.12 || command -v python3)"; fi
    "$PY" -m venv "$VENV"
  fi
  "$VENV/bin/python" -m pip install -q --disable-pip-version-check ${PEER_PACKAGES:-numpy qiskit}
fi
if [ ! -x "$VENV/bin/python" ]; then
  echo "No $VENV yet: run bash bench/peers/run.sh --install" >&2
  exit 1
fi

status=0
for script in "$ROOT"/bench/peers/*.py; do
  echo "== $(basename "$script")"
  "$VENV/bin/python" "$script" "$@" || status=1
done
exit $status
