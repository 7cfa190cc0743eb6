#!/usr/bin/env bash
# Installs what is needed, builds, installs the `corvelant` command (into
# /usr/local, or PREFIX), and profiles the example data-processing job with
# it; the report lands in ./corvelant-reports/example.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
PREFIX=${PREFIX:-/usr/local}
SUDO=""
if [ "$(id -u)" -ne 0 ] && [ ! -w "$PREFIX" ]; then SUDO="sudo"; fi
$SUDO cmake --install "${BUILD_DIR:-build}" --prefix "$PREFIX" > /dev/null
# The example needs numpy and pandas, which install-deps.sh installs for
# Debian's interpreter; python3 on PATH may be another one (pyenv, a venv).
exec "$PREFIX/bin/corvelant" run --python "${EXAMPLE_PYTHON:-/usr/bin/python3.11}" --output "${REPORT_DIR:-corvelant-reports/example}" examples/pipeline.py "$@"
