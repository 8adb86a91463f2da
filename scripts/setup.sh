#!/usr/bin/env bash
# Installs what the build needs (scripts/install_deps.sh), then configures the
# project in ./build and builds the targets named as arguments, or everything
# (library, Python modules, C++ tests, benchmarks, example) without any.
# JOBS sets the number of parallel compile jobs (default: the number of CPUs).
# Safe to run any number of times.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
source "$ROOT/scripts/jobs.sh"
bash "$ROOT/scripts/install_deps.sh"

VENV="$ROOT/.venv"
PYBIND11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)"
# The GPU simulator's CUDA backend is built when nvcc is found (AUTO);
# TAVRO3_ENABLE_CUDA=OFF or ON in the environment forces the choice.
cmake -S "$ROOT" -B "$ROOT/build" -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$VENV/bin/python" -Dpybind11_DIR="$PYBIND11_DIR" \
  -DTAVRO3_ENABLE_CUDA="${TAVRO3_ENABLE_CUDA:-AUTO}" >/dev/null
targets=()
for t in "$@"; do targets+=(--target "$t"); done
cmake --build "$ROOT/build" -j "$JOBS" "${targets[@]}"
