#!/usr/bin/env bash
# Installs, builds, and runs the benchmark suite; prints its table.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
exec /usr/bin/python3.11 bench/run_bench.py "$@"
