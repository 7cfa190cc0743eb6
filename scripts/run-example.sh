#!/usr/bin/env bash
# Installs, builds, and profiles the example data-processing job; the report
# lands in ./corvelant-reports/.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
PYTHONPATH="$PWD/${BUILD_DIR:-build}/python" exec /usr/bin/python3.11 -m corvelant run \
  --output "${REPORT_DIR:-corvelant-reports/example}" examples/pipeline.py "$@"
