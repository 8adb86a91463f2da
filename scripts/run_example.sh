#!/usr/bin/env bash
# Sets up and builds what the worked example needs (the library and the three
# Python modules), then runs it: a variational eigensolver for a
# transverse-field Ising chain, optimised with the adjoint gradients of
# pytavro3.ormel and compared with the exact ground energy. The options go to
# examples/vqe_ising.py; --help lists them with their defaults.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
EXAMPLE="$ROOT/examples/vqe_ising.py"
PROG="scripts/run_example.sh"

# The options are read before anything is installed or built: --help and a
# refused option answer at once. Any Python 3 reads them.
# Exit status of the check: 0 to go on, 100 after --help, 2 for a refused option.
CHECK='
import sys
sys.path.insert(0, sys.argv[1])
import vqe_ising
try:
    vqe_ising.parse_args(sys.argv[3:], prog=sys.argv[2])
except SystemExit as done:
    sys.exit(100 if done.code == 0 else done.code)
'
PY=""
for p in "$ROOT/.venv/bin/python" python3.12 python3; do
  if "$p" -c "import argparse" >/dev/null 2>&1; then PY="$p"; break; fi
done
if [ -n "$PY" ]; then
  rc=0
  "$PY" -B -c "$CHECK" "$ROOT/examples" "$PROG" "$@" || rc=$?
  if [ "$rc" -eq 100 ]; then exit 0; fi
  if [ "$rc" -ne 0 ]; then exit "$rc"; fi
fi

source "$ROOT/scripts/jobs.sh"
bash "$ROOT/scripts/setup.sh" ormel core hamiltonian
cd "$ROOT"
PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$ROOT/.venv/bin/python" "$EXAMPLE" "$@"
