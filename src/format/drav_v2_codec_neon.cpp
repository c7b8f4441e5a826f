// Advanced SIMD D2 decoding on AArch64, 64 trits per step. Each of 16 payload bytes is
// spread to its four slots by a table lookup, a per-slot right shift brings the slot's two
// bits down, and code c becomes the trit c - 1. Code 3 becomes 2, which no trit can be, and
// is flagged for the caller's in-order error scan.
#include <arm_neon.h>

#include "format/drav_v2_codec_kernels.hpp"

namespace quarvel::detail {

std::size_t decode_d2_bytes_neon(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& code3) {
  // Quarter q of a 16-byte step takes bytes 4q .. 4q + 3, four slots each.
  const uint8x16_t spread[4] = {
      {0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3},
      {4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7},
      {8, 8, 8, 8, 9, 9, 9, 9, 10, 10, 10, 10, 11, 11, 11, 11},
      {12, 12, 12, 12, 13, 13, 13, 13, 14, 14, 14, 14, 15, 15, 15, 15},
  };
  const int8x16_t slot_shift = {0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6, 0, -2, -4, -6};
  const uint8x16_t three = vdupq_n_u8(3);
  const uint8x16_t one = vdupq_n_u8(1);
  uint8x16_t seen = vdupq_n_u8(0);
  std::size_t k = 0;
  for (; k + 16 <= bytes; k += 16) {
    const uint8x16_t in = vld1q_u8(payload + k);
    for (int q = 0; q < 4; ++q) {
      const uint8x16_t codes = vandq_u8(vshlq_u8(vqtbl1q_u8(in, spread[q]), slot_shift), three);
      seen = vorrq_u8(seen, vceqq_u8(codes, three));
      vst1q_s8(out + 4 * k + 16 * q, vreinterpretq_s8_u8(vsubq_u8(codes, one)));
    }
  }
  if (vmaxvq_u8(seen) != 0) code3 = true;
  return k;
}

}  // namespace quarvel::detail
