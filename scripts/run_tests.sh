#!/usr/bin/env bash
# Sets up, builds, and runs every C++ test (CTest/GoogleTest) and Python test (pytest).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/jobs.sh"
bash "$ROOT/scripts/setup.sh"

# Many test processes run at once: let idle OpenMP threads sleep instead of
# spinning, so parallel test processes do not starve each other.
export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"

echo "== C++ tests (ctest)"
ctest --test-dir "$ROOT/build" --output-on-failure -j "$JOBS"

echo "== Python tests (pytest)"
if compgen -G "$ROOT/tests/python/test_*.py" >/dev/null; then
  cd "$ROOT"
  PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" "$ROOT/.venv/bin/python" -m pytest -q tests/python
else
  echo "no Python tests yet"
fi
