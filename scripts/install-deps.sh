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
  # `corvelant export --format pprof`: the format's classes are generated at build time
  protobuf-compiler python3-protobuf
  # independent tools the tests compare against, and the checks of our exports' formats
  python3-jsonschema python3-pytest-xdist
  # allocators programs preload, which the profiled program must survive
  libjemalloc2 libtcmalloc-minimal4
  # the help pages put into every report are built from docs/
  python3-markdown
  zstd tar openssl chromium chromium-driver python3-selenium python3-pil
  # the report service (corvelant-service), and the PostgreSQL server its tests start
  python3-aiohttp python3-psycopg python3-argon2 postgresql-15
  # peers the benchmark suite compares against, and perf for profiling the profiler
  python3-scalene linux-perf
)

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$pkg")
  fi
done

# The speedscope file format's JSON schema, from the viewer's own npm
# package: the export tests validate against it.
SPEEDSCOPE_VERSION=1.25.0
ASSETS=${CORVELANT_TEST_ASSETS:-/var/cache/corvelant}
SPEEDSCOPE_SCHEMA="$ASSETS/speedscope-$SPEEDSCOPE_VERSION-file-format-schema.json"
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [ ! -s "$SPEEDSCOPE_SCHEMA" ]; then
  echo "Fetching the speedscope file format schema (npm speedscope@$SPEEDSCOPE_VERSION)" >&2
  work=$(mktemp -d)
  (cd "$work" && npm pack --silent "speedscope@$SPEEDSCOPE_VERSION" >/dev/null \
     && tar xzf "speedscope-$SPEEDSCOPE_VERSION.tgz" package/dist/release/file-format-schema.json)
  $SUDO mkdir -p "$ASSETS"
  $SUDO cp "$work/package/dist/release/file-format-schema.json" "$SPEEDSCOPE_SCHEMA"
  rm -rf "$work"
fi
