// AVX2 D2 decoding, 32 trits per step. Each of 8 payload bytes is spread to its four
// slots, every slot keeps only its own two bits, and the two nibbles fold into one value
// w that is c for slots 0 and 2 and 4c for slots 1 and 3; one table lookup maps w to the
// trit c - 1 (w = 0 is code 0 in every slot, so the folds never collide). Code 3 maps to 2,
// which no trit can be, and is flagged for the caller's in-order error scan.
#include <immintrin.h>

#include <cstring>

#include "format/drav_v2_codec_kernels.hpp"

namespace quarvel::detail {

std::size_t decode_d2_bytes_avx2(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& code3) {
  const __m256i spread = _mm256_setr_epi8(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3,  //
                                          4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 6, 6, 7, 7, 7, 7);
  const __m256i slot_bits = _mm256_set1_epi32(static_cast<int>(0xc0300c03u));
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i table = _mm256_setr_epi8(-1, 0, 1, 2, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,  //
                                         -1, 0, 1, 2, 0, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0);
  const __m256i invalid = _mm256_set1_epi8(2);
  __m256i seen = _mm256_setzero_si256();
  std::size_t k = 0;
  for (; k + 8 <= bytes; k += 8) {
    long long word;
    std::memcpy(&word, payload + k, 8);
    const __m256i v = _mm256_and_si256(_mm256_shuffle_epi8(_mm256_set1_epi64x(word), spread), slot_bits);
    const __m256i w = _mm256_or_si256(_mm256_and_si256(v, nibble), _mm256_and_si256(_mm256_srli_epi16(v, 4), nibble));
    const __m256i trits = _mm256_shuffle_epi8(table, w);
    seen = _mm256_or_si256(seen, _mm256_cmpeq_epi8(trits, invalid));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * k), trits);
  }
  if (!_mm256_testz_si256(seen, seen)) code3 = true;
  return k;
}

}  // namespace quarvel::detail
