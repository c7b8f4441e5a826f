// AVX2 decoding. D2, 32 trits per step. Each of 8 payload bytes is spread to its four
// slots, every slot keeps only its own two bits, and the two nibbles fold into one value
// w that is c for slots 0 and 2 and 4c for slots 1 and 3; one table lookup maps w to the
// trit c - 1 (w = 0 is code 0 in every slot, so the folds never collide). Code 3 maps to 2,
// which no trit can be, and is flagged for the caller's in-order error scan.
#include <immintrin.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "format/drav_v2_codec_kernels.hpp"
#include "format/drav_v2_codec_tables.hpp"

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

// B3, 80 trits per step of 16 bytes. Every output trit is a 16-bit lane holding its byte b;
// digit j of b is the top third of the fraction b / 3^(j + 1), read as the high half of
// 3 x (the low 16 bits of b x ceil(2^16 / 3^(j + 1))): exact for every b below 243. The lanes
// of each output position take their byte and multiplier from fixed tables, so a step is
// five groups of a shuffle and two multiplications. A byte above 242 is flagged for the
// caller's in-order error scan.
namespace {

struct B3Group {
  alignas(32) std::int8_t spread[32];
  alignas(32) std::uint16_t multiplier[16];
};

constexpr std::array<B3Group, 5> make_b3_groups() {
  constexpr std::uint16_t kFraction[5] = {21846, 7282, 2428, 810, 270};  // ceil(2^16 / 3^(j + 1))
  std::array<B3Group, 5> groups{};
  for (unsigned g = 0; g < 5; ++g) {
    for (unsigned i = 0; i < 16; ++i) {
      const unsigned position = 16 * g + i;
      groups[g].spread[2 * i] = static_cast<std::int8_t>(position / 5);
      groups[g].spread[2 * i + 1] = -1;  // the high byte of the lane is zero
      groups[g].multiplier[i] = kFraction[position % 5];
    }
  }
  return groups;
}
constexpr std::array<B3Group, 5> kB3Groups = make_b3_groups();

}  // namespace

std::size_t decode_b3_bytes_avx2(const std::uint8_t* payload, std::size_t bytes, Trit* out, bool& invalid) {
  __m256i spread[5], multiplier[5];
  for (unsigned g = 0; g < 5; ++g) {
    spread[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kB3Groups[g].spread));
    multiplier[g] = _mm256_load_si256(reinterpret_cast<const __m256i*>(kB3Groups[g].multiplier));
  }
  const __m256i three = _mm256_set1_epi16(3);
  const __m256i one = _mm256_set1_epi16(1);
  __m128i largest = _mm_setzero_si128();
  const auto trits_of = [&](__m256i both, unsigned g) {
    const __m256i b = _mm256_shuffle_epi8(both, spread[g]);
    const __m256i digit = _mm256_mulhi_epu16(_mm256_mullo_epi16(b, multiplier[g]), three);
    return _mm256_sub_epi16(digit, one);
  };
  std::size_t k = 0;
  for (; k + 16 <= bytes; k += 16) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(payload + k));
    largest = _mm_max_epu8(largest, in);
    const __m256i both = _mm256_broadcastsi128_si256(in);
    // packs interleaves the 128-bit halves of its operands; the permutation puts them in order.
    const __m256i t01 = _mm256_permute4x64_epi64(_mm256_packs_epi16(trits_of(both, 0), trits_of(both, 1)), 0xd8);
    const __m256i t23 = _mm256_permute4x64_epi64(_mm256_packs_epi16(trits_of(both, 2), trits_of(both, 3)), 0xd8);
    const __m256i t4 = trits_of(both, 4);
    const __m256i t44 = _mm256_permute4x64_epi64(_mm256_packs_epi16(t4, t4), 0xd8);
    Trit* o = out + 5 * k;
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o), t01);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 32), t23);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 64), _mm256_castsi256_si128(t44));
  }
  const __m128i limit = _mm_set1_epi8(static_cast<char>(drav_v2_tables::kB3MaxByte));
  if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(largest, limit), limit)) != 0xffff) invalid = true;
  return k;
}

}  // namespace quarvel::detail
