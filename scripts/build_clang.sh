#!/usr/bin/env bash
# Builds the project with clang (Debian's clang and its OpenMP runtime, both
# installed when missing) in a build directory of its own (./build-clang) and
# runs every C++ and Python test there, as scripts/run_tests.sh does for the
# default compiler (GCC). Extra arguments go to ctest.
#
#   bash scripts/build_clang.sh                # build and run everything
#   JOBS=4 bash scripts/build_clang.sh -R Weyl  # fewer compile jobs, some C++ tests
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${CLANG_BUILD_DIR:-$ROOT/build-clang}"
source "$ROOT/scripts/jobs.sh"
VENV="$ROOT/.venv"
bash "$ROOT/scripts/install_deps.sh" clang libomp-dev

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DTAVRO3_ENABLE_CUDA="${TAVRO3_ENABLE_CUDA:-AUTO}" \
  -DPython_EXECUTABLE="$VENV/bin/python" \
  -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
status=0
echo "== C++ tests (ctest, clang)"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" "$@" || status=1

echo "== Python tests (pytest, clang)"
cd "$ROOT"
PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$VENV/bin/python" -m pytest -q tests/python || status=1

if [ "$status" -ne 0 ]; then echo "== clang run FAILED" >&2; fi
exit "$status"
