// The fast product over matrices whose rows are whole tiles (cols a multiple of 256), the
// shape of every projection of the Qwen models. It computes, lane by lane, exactly the sums
// of the reference walk: each output row keeps its own order of additions, and lanes only
// put several output rows side by side.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "format/drav_v2_codec.hpp"
#include "platform/kernel_choice.hpp"

namespace quarvel::host_kernel {

// The most output rows processed side by side (scratch is sized for it).
inline constexpr int kLanes = 64;

// From this many activation rows on, every copy decodes each block of output rows' planes
// to floats once and runs all the activation rows over them, several at a time; below it
// the copies keep their one-row kernels. The decoding costs about as much as eight to ten
// rows of the AVX-512 register kernel (fewer for the other copies), so ten is where the
// many-row kernel starts to gain everywhere.
inline constexpr std::uint64_t kManyRowsFrom = 10;

struct WholeTileJob {
  const std::uint8_t* payload = nullptr;
  std::uint64_t payload_len = 0;
  const std::uint16_t* scales = nullptr;
  std::uint64_t scales_len = 0;
  const std::uint8_t* allocation_map = nullptr;
  std::uint64_t map_bytes = 0;
  std::uint32_t terminal_map_value = 0;
  DravV2Codec codec = DravV2Codec::D2;
  std::uint64_t group = 0;  // scale-group size, 64 or 128
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;   // a multiple of 256
  std::uint64_t tiles = 0;
  const float* input = nullptr;  // n × cols
  std::uint64_t n = 0;
  float* output = nullptr;  // n × rows
  float* accumulators = nullptr;  // n × kLanes scratch
  float* planes = nullptr;        // kPlaneScratch scratch: decoded trits and scales of 3 planes
};

// Floats of decoded trits (3 planes × 256 × kLanes) and scales (3 planes × 4 groups × kLanes),
// and room to start them on a 64-byte boundary.
inline constexpr std::size_t kPlaneScratch = 3 * 256 * kLanes + 3 * 4 * kLanes + 16;

// False when the walk met anything but valid codes and finite results; the caller then
// re-runs the reference walk, which reports the first failure in its own order. Every
// copy gives the same bits and the same verdict.
using WholeTileFn = bool (*)(const WholeTileJob& job);
bool run_whole_tile_rows_portable(const WholeTileJob& job);
// Built only where the instruction set exists (x86-64 and AArch64 respectively) and the
// build keeps its vector kernels. Below kManyRowsFrom activation rows the x86-64 copies run
// D2 matrices through a kernel that decodes the codes in registers and keeps four groups
// of rows in flight; from it on, the vector copies add each trit's term with a fused
// multiply-add (exact: the trit is -1, 0 or +1), the AVX2 copy only where the processor
// has FMA.
bool run_whole_tile_rows_avx2(const WholeTileJob& job);
bool run_whole_tile_rows_avx512(const WholeTileJob& job);
bool run_whole_tile_rows_neon(const WholeTileJob& job);

// One copy of the kernel and its name ("portable", "avx2", "avx512", "neon").
struct NamedWholeTileFn {
  std::string_view name;
  WholeTileFn fn;
};

// The copies this build and processor run, portable first, widest last. The widest is the
// one every product through the host linear or the operators runs, unless a test or a
// benchmark forces another through ScopedKernelChoice<Family>.
KernelList<NamedWholeTileFn> detect_whole_tile_rows();
using Family = KernelFamily<NamedWholeTileFn, &detect_whole_tile_rows>;

// The copy in use.
inline WholeTileFn active_whole_tile_rows() { return Family::active().fn; }
// Every copy available here (for tests and benchmarks).
inline std::span<const NamedWholeTileFn* const> available_whole_tile_rows() { return Family::available(); }

}  // namespace quarvel::host_kernel
