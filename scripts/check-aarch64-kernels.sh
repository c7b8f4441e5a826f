#!/bin/sh
# Builds the kernel checks of tests/cross/aarch64_kernels.cpp for aarch64 and runs them under
# qemu, so the NEON path is exercised on an x86-64 machine. Needs Debian's
# g++-aarch64-linux-gnu, qemu-user-static and libfmt-dev (its headers only).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/include"
ln -s /usr/include/fmt "$work/include/fmt"
aarch64-linux-gnu-g++ -std=c++23 -O3 -ffp-contract=off -fno-fast-math -DFMT_HEADER_ONLY \
  -I"$root/src" -I"$work/include" -static \
  "$root/tests/cross/aarch64_kernels.cpp" "$root/src/core/trit.cpp" "$root/src/platform/text.cpp" \
  "$root/src/cpu/kernels.cpp" "$root/src/cpu/kernels_neon.cpp" -o "$work/aarch64_kernels"
qemu-aarch64-static "$work/aarch64_kernels"
