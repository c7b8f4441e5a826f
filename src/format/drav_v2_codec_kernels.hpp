// The decoding kernels behind the plane codecs, one per instruction set. Every kernel
// produces exactly the scalar kernel's trits; the codec picks one at run time, and tests
// call each directly to prove they agree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/trit.hpp"
#include "platform/kernel_choice.hpp"

namespace quarvel::detail {

// Decodes the first whole D2 bytes of `payload` (four trits each) into out[0 .. 4·done)
// and returns done (the scalar kernel takes all `bytes`, a vector kernel a multiple of its
// width). `code3` is set when any decoded slot held the invalid code 3; the trits written
// for such a byte are then unspecified.
std::size_t decode_d2_bytes_scalar(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& code3);
std::size_t decode_d2_bytes_avx2(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& code3);
std::size_t decode_d2_bytes_neon(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& code3);

// Decodes the first whole B3 bytes of `payload` (five trits each) into out[0 .. 5·done) and
// returns done, a multiple of 16; where the build has no such kernel, 0. `invalid` is set when
// any of those bytes is above kB3MaxByte; the trits written are then unspecified.
std::size_t decode_b3_bytes_avx2(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& invalid);

// One instruction set's kernels, named "portable", "avx2" or "neon"; `b3` is null where the
// set has no B3 kernel (the codec then decodes every byte from the table). Where a build has
// no kernel of a set, the set's functions above take no bytes.
struct PlaneDecodeKernels {
  std::string_view name;
  std::size_t (*d2)(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& code3);
  std::size_t (*b3)(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& invalid);
};

// The sets this build and processor run, portable first, widest last. The codecs run the
// widest, unless a test forces another through ScopedKernelChoice<PlaneDecodeFamily>.
KernelList<PlaneDecodeKernels> detect_plane_decoders();
using PlaneDecodeFamily = KernelFamily<PlaneDecodeKernels, &detect_plane_decoders>;

}  // namespace quarvel::detail
