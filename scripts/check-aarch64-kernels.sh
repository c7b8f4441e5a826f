#!/bin/sh
# Builds the kernel checks of tests/cross/aarch64_kernels.cpp for aarch64 and runs them under
# qemu, so every NEON kernel is exercised against the portable path on an x86-64 machine.
# Needs Debian's g++-aarch64-linux-gnu, qemu-user-static and libfmt-dev (its headers only).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/include"
ln -s /usr/include/fmt "$work/include/fmt"

# Each NEON kernel with the portable code it is checked against and what that code needs.
sources="
  tests/cross/aarch64_kernels.cpp
  src/platform/cpu_features.cpp src/platform/text.cpp
  src/platform/blake3.cpp src/platform/blake3_neon.cpp
  src/core/trit.cpp
  src/cpu/kernels.cpp src/cpu/kernels_neon.cpp
  src/format/drav_v2_codec.cpp src/format/drav_v2_codec_neon.cpp src/format/drav_v2_error.cpp
  src/nn/layers/host_drav_v2_kernel.cpp src/nn/layers/host_drav_v2_linear_neon.cpp
  src/backend/backend.cpp src/nn/nn_error.cpp src/nn/ops/attention.cpp src/nn/ops/attention_kernels.cpp src/nn/ops/attention_neon.cpp
  src/quantize/assign_scan.cpp src/quantize/assign_scan_neon.cpp
  src/quantize/metric_ops_kernels.cpp src/quantize/metric_ops_kernels_neon.cpp
  src/quantize/curvature_kernels.cpp src/quantize/curvature_kernels_neon.cpp
  src/train/kernels.cpp src/train/kernels_neon.cpp
  src/onnx/lib/ternary_kernels.cpp src/onnx/lib/ternary_kernels_neon.cpp src/onnx/lib/onnx_ternary_error.cpp
  src/onnx/lib/drav_v2_packed_matrix.cpp
  src/format/row_codecs.cpp src/format/format_error.cpp src/format/row_panels.cpp src/format/row_panels_neon.cpp
"

# One object per source, $jobs at a time.
objects=""
running=0
for src in $sources; do
  obj="$work/$(echo "$src" | tr / _).o"
  objects="$objects $obj"
  aarch64-linux-gnu-g++ -std=c++23 -O3 -Wall -Wextra -Wno-missing-field-initializers \
    -ffp-contract=off -fno-fast-math -DFMT_HEADER_ONLY -I"$root/src" -I"$work/include" \
    -c "$root/$src" -o "$obj" &
  running=$((running + 1))
  if [ "$running" -ge "$jobs" ]; then
    wait
    running=0
  fi
done
wait
for obj in $objects; do
  [ -f "$obj" ] || { echo "aarch64 kernel check: compiling failed" >&2; exit 1; }
done
aarch64-linux-gnu-g++ -static $objects -o "$work/aarch64_kernels"
qemu-aarch64-static "$work/aarch64_kernels"
