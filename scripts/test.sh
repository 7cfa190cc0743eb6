#!/usr/bin/env bash
# Installs, builds, and runs the whole test suite: the C++ unit tests, the
# fuzz replays, and the integration tests that run real interpreters with the
# library preloaded.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/build.sh
cd "${BUILD_DIR:-build}"
ctest --output-on-failure --timeout 2400 -j 2 "$@"
