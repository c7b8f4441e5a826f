#!/usr/bin/env bash
# Installs the Debian packages the build needs, only when one is missing.
set -euo pipefail
packages=(cmake ninja-build g++ git libfmt-dev libtbb-dev libssl-dev libgtest-dev libgmock-dev
          libbenchmark-dev libdlpack-dev b3sum debian-archive-keyring)
# protoc --decode_raw shows the field order of the ONNX graphs the tests write.
packages+=(protobuf-compiler)
# The NEON kernels are cross-built and checked under qemu on every test run.
packages+=(g++-aarch64-linux-gnu qemu-user-static)
# The work store's and the evidence directory's system-call tests run their drivers under strace.
packages+=(strace)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
