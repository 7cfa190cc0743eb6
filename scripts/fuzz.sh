#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer and runs each for a while:
#   ./scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
SECONDS_PER_TARGET=${1:-60}
cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCORVELANT_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz --target fuzz_targets
for target in build-fuzz/tests/fuzz/*_fuzz; do
  name=$(basename "$target")
  mkdir -p "build-fuzz/corpus/$name"
  "$target" -max_total_time="$SECONDS_PER_TARGET" -rss_limit_mb=1024 \
    "build-fuzz/corpus/$name" "tests/fuzz/corpus/$name"
done
