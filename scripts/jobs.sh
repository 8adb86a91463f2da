# Sourced by the scripts that compile or run tests in parallel. Sets JOBS to the
# environment's JOBS, or to the number of CPUs when it is unset or empty, and
# stops the calling script with a one-line error when it is not a positive
# integer (CMake and CTest would otherwise answer with their whole usage text).
JOBS="${JOBS:-$(nproc)}"
if ! [[ "$JOBS" =~ ^[1-9][0-9]*$ ]]; then
  echo "${0##*/}: JOBS must be a positive integer (the number of parallel jobs), not '$JOBS'" >&2
  exit 2
fi
