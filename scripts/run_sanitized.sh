#!/usr/bin/env bash
# Builds the project with AddressSanitizer and UndefinedBehaviorSanitizer in a
# build directory of its own (./build-sanitize) and runs every C++ and Python
# test there. Not part of the default runs: the build and the tests take
# several times longer. Any report of either sanitizer fails the run; the
# Python tests run even when a C++ test failed, and the exit status is
# non-zero when either step failed.
#
#   bash scripts/run_sanitized.sh                      # build and run everything
#   JOBS=4 bash scripts/run_sanitized.sh -R Adjoint   # extra arguments go to ctest
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${SANITIZE_BUILD_DIR:-$ROOT/build-sanitize}"
source "$ROOT/scripts/jobs.sh"
VENV="$ROOT/.venv"
# Debian packages and the virtual environment, without the default build.
bash "$ROOT/scripts/install_deps.sh"

FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRO3_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="$FLAGS" -DCMAKE_SHARED_LINKER_FLAGS="$FLAGS" \
  -DCMAKE_MODULE_LINKER_FLAGS="$FLAGS" -DCMAKE_INTERPROCEDURAL_OPTIMIZATION=OFF \
  -DTAVRO3_ENABLE_CUDA="${TAVRO3_ENABLE_CUDA:-AUTO}" \
  -DPython_EXECUTABLE="$VENV/bin/python" \
  -Dpybind11_DIR="$("$VENV/bin/python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$BUILD" -j "$JOBS"

export OMP_WAIT_POLICY="${OMP_WAIT_POLICY:-passive}"
# Leak checking is off: the OpenMP runtime and the interpreter keep memory
# until exit on purpose. Every other error stops the process.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
echo "== C++ tests (ctest, sanitized)"
ctest --test-dir "$BUILD" --output-on-failure -j "$JOBS" "$@" || status=1

echo "== Python tests (pytest, sanitized)"
# The interpreter itself is not instrumented, so the sanitizer runtimes are
# loaded ahead of it.
PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
cd "$ROOT"
LD_PRELOAD="$PRELOAD" PYTHONPATH="$BUILD/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$VENV/bin/python" -m pytest -q tests/python || status=1

if [ "$status" -ne 0 ]; then echo "== sanitized run FAILED" >&2; fi
exit "$status"
