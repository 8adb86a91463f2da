#!/usr/bin/env bash
# Sets up and builds everything, then runs the worked example: a variational
# eigensolver for a transverse-field Ising chain, optimised with the adjoint
# gradients of pytavro3.ormel and compared with the exact ground energy.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
cd "$ROOT"
PYTHONPATH="$ROOT/build/python${PYTHONPATH:+:$PYTHONPATH}" \
  "$ROOT/.venv/bin/python" "$ROOT/examples/vqe_ising.py" "$@"
