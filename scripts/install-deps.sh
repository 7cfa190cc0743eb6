#!/usr/bin/env bash
# Installs every Debian package the project needs to build, run and test.
# Idempotent: when everything is present it only checks and returns.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git
  # interpreter the profiler targets, and the test/benchmark stack around it
  python3.11 python3.11-dev python3-pytest python3-numpy python3-pandas
  libopenblas0-pthread python3-ipython python3-cryptography
  # notebooks: the kernel the Jupyter integration starts, and the client its test drives it with
  python3-ipykernel python3-jupyter-client
  # Dask's distributed scheduler: profiling a job across a cluster's workers
  python3-distributed
  # libraries linked into the profiler
  libzstd-dev libsodium-dev libcurl4-openssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libarchive-dev libkainjow-mustache-dev
  libxxhash-dev uuid-dev
  # unit tests, fuzzers and micro-benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  # independent tools the tests compare against
  # the help pages put into every report are built from docs/
  python3-markdown
  zstd tar openssl chromium chromium-driver python3-selenium python3-pil
  # peers the benchmark suite compares against, and perf for profiling the profiler
  python3-scalene linux-perf
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}" >&2
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
