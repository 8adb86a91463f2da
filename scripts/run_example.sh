#!/usr/bin/env bash
# Sets up, builds, and runs the worked example.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$ROOT/scripts/setup.sh"
"$ROOT/build/examples/gate_matrices"
