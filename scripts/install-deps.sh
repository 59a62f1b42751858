#!/usr/bin/env bash
# Installs every Debian package the build, the tests, the benchmarks and the
# demo need; with --fuzz, also clang for the libFuzzer build of
# scripts/fuzz.sh. Idempotent and non-interactive; skips apt when all are
# present.
set -euo pipefail
PKGS=(
  build-essential cmake ninja-build g++ pkg-config git
  librocksdb-dev libsnappy-dev libzmq3-dev cppzmq-dev
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libspdlog-dev libfmt-dev libtbb-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-bitcoinlib python3-zmq python3-pytest python3-pytest-xdist
  electrum
  prometheus procps
  chromium wrk
)
if [ "${1:-}" = "--fuzz" ]; then PKGS+=(clang libclang-rt-14-dev); fi
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
