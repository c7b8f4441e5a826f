// The panel sums and the packed-row sums built with -mavx2 on x86-64 only; reached only when
// the CPU reports AVX2.
//
// The packed-row sums transpose the codes of eight weight rows into dword lanes (lane l =
// row l), so that a shift brings one position's code to the bottom of every lane and a
// permutation picks that lane's term from the position's vector of the terms a code names,
// -x, +0.0 or +x: one shift, one permutation and one addition per position and eight rows,
// each lane adding exactly the reference's terms in ascending order. TQ1_0 blocks are first
// rewritten in registers into the TQ2_0 code layout, so both formats share the walk.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "format/row_panels.hpp"
#include "platform/simd_transpose.hpp"

namespace quarvel::row_panels {
namespace {

template <std::size_t G, RowValues Values>
void panel_block(const float* x, const Trit* panels, std::size_t stride, std::size_t k, float* sums) {
  __m256 acc[G];
  for (std::size_t g = 0; g < G; ++g) acc[g] = _mm256_loadu_ps(sums + g * kWidth);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i sign_bit = _mm256_set1_epi32(static_cast<int>(0x80000000u));
  for (std::size_t t = 0; t < k; ++t) {
    const __m256 v = _mm256_set1_ps(x[t]);
    for (std::size_t g = 0; g < G; ++g) {
      const Trit* w = panels + g * stride + t * kWidth;
      const __m256i trits = _mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w)));
      if constexpr (Values == RowValues::WithNaN) {
        // The scalar path's own operations, sum first: acc + x, acc - x, or acc unchanged,
        // and a NaN sum stays as it is.
        const __m256 pos = _mm256_castsi256_ps(_mm256_cmpgt_epi32(trits, zero));
        const __m256 neg = _mm256_castsi256_ps(_mm256_cmpgt_epi32(zero, trits));
        const __m256 next = _mm256_blendv_ps(_mm256_blendv_ps(acc[g], _mm256_add_ps(acc[g], v), pos),
                                             _mm256_sub_ps(acc[g], v), neg);
        acc[g] = _mm256_blendv_ps(next, acc[g], _mm256_cmp_ps(acc[g], acc[g], _CMP_UNORD_Q));
      } else if constexpr (Values == RowValues::Finite) {
        acc[g] = _mm256_add_ps(acc[g], _mm256_mul_ps(v, _mm256_cvtepi32_ps(trits)));
      } else {
        // Select x, -x (the trit's sign bit flips x's) or +0.0 and add it.
        const __m256 flip = _mm256_castsi256_ps(_mm256_and_si256(trits, sign_bit));
        const __m256 is_zero = _mm256_castsi256_ps(_mm256_cmpeq_epi32(trits, zero));
        acc[g] = _mm256_add_ps(acc[g], _mm256_andnot_ps(is_zero, _mm256_xor_ps(v, flip)));
      }
    }
  }
  for (std::size_t g = 0; g < G; ++g) _mm256_storeu_ps(sums + g * kWidth, acc[g]);
}

template <RowValues Values>
void sums_as(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups, float* sums) {
  std::size_t g = 0;
  for (; g + 4 <= groups; g += 4) panel_block<4, Values>(x, panels + g * stride, stride, k, sums + g * kWidth);
  for (; g < groups; ++g) panel_block<1, Values>(x, panels + g * stride, stride, k, sums + g * kWidth);
}

// ---- Packed-row sums ----

constexpr std::size_t kLanesPerGroup = 8;
constexpr std::size_t kBlockTrits = 256;
constexpr std::size_t kTq1BlockBytes = 54, kTq2BlockBytes = 66;
// Groups of eight rows in flight: four independent sums cover the additions' latency, and
// the sums, one group's codes and the terms fit the sixteen registers.
constexpr std::size_t kGroups = 4;
// Activation rows whose sums stay in memory between blocks; the caller sends fewer than the
// table path's threshold, so this bounds nothing in practice.
constexpr std::size_t kMaxRows = 8;

// Term vectors of one activation row: position t's eight floats hold, at lane i, the term of
// code i mod 4 (-x, +0.0, +x, and +0.0 for the reserved code, which is ruled out first);
// the permutation reads three index bits, the third of which belongs to the next position.
// Positions past k hold +0.0 for every code, so a ragged last block adds nothing there.
void build_terms(const float* x, std::size_t k, std::size_t positions, float* out) {
  const __m256 keep = _mm256_castsi256_ps(_mm256_setr_epi32(-1, 0, -1, 0, -1, 0, -1, 0));
  const __m256 flip = _mm256_castsi256_ps(_mm256_setr_epi32(static_cast<int>(0x80000000u), 0, 0, 0,
                                                            static_cast<int>(0x80000000u), 0, 0, 0));
  for (std::size_t t = 0; t < positions; ++t) {
    const __m256 v = t < k ? _mm256_xor_ps(_mm256_and_ps(_mm256_set1_ps(x[t]), keep), flip) : _mm256_setzero_ps();
    _mm256_store_ps(out + 8 * t, v);
  }
}

// The code (trit + 1) of TQ1_0 bytes q already multiplied by 3^d: (q · 3) >> 8, which is 0
// below 86, 1 below 171 and 2 from there.
inline __m256i tq1_digit(__m256i q) {
  const __m256i ge86 = _mm256_cmpeq_epi8(_mm256_max_epu8(q, _mm256_set1_epi8(86)), q);
  const __m256i ge171 = _mm256_cmpeq_epi8(_mm256_max_epu8(q, _mm256_set1_epi8(static_cast<char>(171))), q);
  return _mm256_sub_epi8(_mm256_setzero_si256(), _mm256_add_epi8(ge86, ge171));
}

inline __m256i triple(__m256i q) { return _mm256_add_epi8(_mm256_add_epi8(q, q), q); }

// Four code vectors (values 0 .. 2) into the bit fields 0, 2, 4 and 6 of each byte.
inline __m256i pack_fields(__m256i a, __m256i b, __m256i c, __m256i d) {
  return _mm256_or_si256(_mm256_or_si256(a, _mm256_slli_epi16(b, 2)),
                         _mm256_or_si256(_mm256_slli_epi16(c, 4), _mm256_slli_epi16(d, 6)));
}

// One TQ1_0 block in the TQ2_0 code layout: byte m of half h holds trit 128h + 32f + m in
// bits 2f. TQ1_0 byte m < 32 holds trits 32d + m (digits d = 0 .. 4), byte 32 + m (m < 16)
// trits 160 + 16d + m, and byte 48 + j trits 240 + 4d + j (d < 4). Reads the 52 code bytes.
inline void tq1_as_tq2(const std::uint8_t* src, __m256i& lo, __m256i& hi) {
  __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
  __m256i x = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 32)));
  std::uint32_t tail;
  std::memcpy(&tail, src + 48, sizeof tail);
  __m256i d[5], e[5];
  for (int i = 0; i < 5; ++i) {
    if (i > 0) {
      q = triple(q);
      x = triple(x);
    }
    d[i] = tq1_digit(q);
    if (i < 4) e[i] = tq1_digit(x);
  }
  // Trits 240 .. 255 sit in dwords 4 .. 7 of the upper half, dword 4 + d holding digit d of
  // the four tail bytes: the tail bytes times 3^d there.
  const __m256i y0 = _mm256_set1_epi32(static_cast<int>(tail));
  const __m256i y1 = triple(y0), y2 = triple(y1), y3 = triple(y2);
  const __m256i ys = _mm256_blend_epi32(_mm256_blend_epi32(y0, y1, 0x20), _mm256_blend_epi32(y2, y3, 0x80), 0xC0);
  // Trits 128 + m, 160 + m, 192 + m and 224 + m: the fields of the upper half.
  const __m256i f1 = _mm256_blend_epi32(e[0], e[1], 0xF0);
  const __m256i f2 = _mm256_blend_epi32(e[2], e[3], 0xF0);
  const __m256i f3 = tq1_digit(_mm256_blend_epi32(x, ys, 0xF0));
  lo = pack_fields(d[0], d[1], d[2], d[3]);
  hi = pack_fields(d[4], f1, f2, f3);
}

// Position 128h + 32F + 4q' + p of a block sits in dword 8h + q' at bit 8p + 2F. The four
// groups' sums are named variables, not an array: GCC keeps an array of vectors indexed by
// an unrolled counter in memory.
struct Sums4 {
  __m256 a0, a1, a2, a3;
};

template <int Shift>
[[gnu::always_inline]] inline void tq2_step(const __m256i* d, std::size_t q, const float* term, Sums4& s) {
  const __m256 table = _mm256_load_ps(term);
  s.a0 = _mm256_add_ps(s.a0, _mm256_permutevar8x32_ps(table, _mm256_srli_epi32(_mm256_load_si256(d + q), Shift)));
  s.a1 = _mm256_add_ps(s.a1, _mm256_permutevar8x32_ps(table, _mm256_srli_epi32(_mm256_load_si256(d + 16 + q), Shift)));
  s.a2 = _mm256_add_ps(s.a2, _mm256_permutevar8x32_ps(table, _mm256_srli_epi32(_mm256_load_si256(d + 32 + q), Shift)));
  s.a3 = _mm256_add_ps(s.a3, _mm256_permutevar8x32_ps(table, _mm256_srli_epi32(_mm256_load_si256(d + 48 + q), Shift)));
}

// Field F of half h (32 positions) for one activation row, out of line: one field at a time
// keeps every sum and code in registers, where a whole block inlined would keep the codes
// of all four fields alive and spill them. Without temporary expression replacement, which
// would move every permutation ahead of the additions and spill the terms, GCC emits the
// steps in the order written. (No floating-point option is involved.)
template <int F>
[[gnu::noinline, gnu::optimize("no-tree-ter")]] void tq2_field(const __m256i* d, std::size_t h, const float* terms, __m256* sums) {
  static_assert(kGroups == 4);
  Sums4 s{sums[0], sums[1], sums[2], sums[3]};
#pragma GCC unroll 8
  for (std::size_t qq = 0; qq < 8; ++qq) {
    const std::size_t q = 8 * h + qq;
    const float* term = terms + 8 * (128 * h + 32 * F + 4 * qq);
    tq2_step<2 * F>(d, q, term, s);
    tq2_step<8 + 2 * F>(d, q, term + 8, s);
    tq2_step<16 + 2 * F>(d, q, term + 16, s);
    tq2_step<24 + 2 * F>(d, q, term + 24, s);
  }
  sums[0] = s.a0;
  sums[1] = s.a1;
  sums[2] = s.a2;
  sums[3] = s.a3;
}

// One block's 256 positions for one activation row.
void walk_block(const __m256i* d, const float* terms, __m256* sums) {
  for (std::size_t h = 0; h < 2; ++h) {
    tq2_field<0>(d, h, terms, sums);
    tq2_field<1>(d, h, terms, sums);
    tq2_field<2>(d, h, terms, sums);
    tq2_field<3>(d, h, terms, sums);
  }
}

// kGroups groups of eight rows from first_row on, lanes past the last row reading row 0
// again and dropped at the end. False when a TQ2_0 code 3 turned up.
bool row_groups(const PackedRows& pr, std::size_t first_row, const float* const* terms, std::size_t nx, float* sums,
                __m256i* d, __m256* acc) {
  const std::size_t block_bytes = pr.tq1 ? kTq1BlockBytes : kTq2BlockBytes;
  const std::size_t blocks = (pr.k + kBlockTrits - 1) / kBlockTrits;
  for (std::size_t i = 0; i < nx * kGroups; ++i) acc[i] = _mm256_setzero_ps();
  __m256i bad = _mm256_setzero_si256();
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      __m256i lo[8], hi[8];
      for (std::size_t l = 0; l < kLanesPerGroup; ++l) {
        const std::size_t row = first_row + g * kLanesPerGroup + l;
        const std::uint8_t* src = pr.first + (row < pr.count ? row : 0) * pr.row_bytes + b * block_bytes;
        // Thirty-two rows are too many streams for the hardware prefetcher: ask for each
        // row's block after next while this one is summed. (A prefetch never faults.)
        _mm_prefetch(reinterpret_cast<const char*>(src + 2 * block_bytes), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(src + 2 * block_bytes + 64), _MM_HINT_T0);
        if (pr.tq1) {
          tq1_as_tq2(src, lo[l], hi[l]);
        } else {
          lo[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src));
          hi[l] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32));
          // bad | (v & v >> 1): a code 3 sets both bits of its field.
          bad = _mm256_or_si256(bad, _mm256_and_si256(lo[l], _mm256_srli_epi16(lo[l], 1)));
          bad = _mm256_or_si256(bad, _mm256_and_si256(hi[l], _mm256_srli_epi16(hi[l], 1)));
        }
      }
      simd::transpose8_epi32(lo);
      simd::transpose8_epi32(hi);
      for (std::size_t q = 0; q < 8; ++q) {
        d[g * 16 + q] = lo[q];
        d[g * 16 + 8 + q] = hi[q];
      }
    }
    for (std::size_t i = 0; i < nx; ++i) walk_block(d, terms[i] + b * kBlockTrits * 8, acc + i * kGroups);
  }
  bad = _mm256_and_si256(bad, _mm256_set1_epi8(0x55));
  if (!_mm256_testz_si256(bad, bad)) return false;
  for (std::size_t i = 0; i < nx; ++i) {
    for (std::size_t g = 0; g < kGroups; ++g) {
      const std::size_t row = first_row + g * kLanesPerGroup;
      if (row >= pr.count) break;
      alignas(32) float lanes[kLanesPerGroup];
      _mm256_store_ps(lanes, acc[i * kGroups + g]);
      const std::size_t live = std::min(kLanesPerGroup, pr.count - row);
      std::memcpy(sums + i * pr.count + row, lanes, live * sizeof(float));
    }
  }
  return true;
}

}  // namespace

void sums_avx2(const float* x, const Trit* panels, std::size_t stride, std::size_t k, std::size_t groups,
               float* sums, RowValues values) {
  switch (values) {
    case RowValues::Finite: return sums_as<RowValues::Finite>(x, panels, stride, k, groups, sums);
    case RowValues::NoNaN: return sums_as<RowValues::NoNaN>(x, panels, stride, k, groups, sums);
    case RowValues::WithNaN: return sums_as<RowValues::WithNaN>(x, panels, stride, k, groups, sums);
  }
}

bool packed_sums_avx2(const PackedRows& pr, const float* const* xs, std::size_t nx, float* sums) {
  const std::size_t positions = (pr.k + kBlockTrits - 1) / kBlockTrits * kBlockTrits;
  if (nx == 0 || pr.count == 0) return true;
  float* storage = static_cast<float*>(
      ::operator new[](std::max<std::size_t>(1, nx * positions * 8) * sizeof(float), std::align_val_t{64}));
  std::vector<const float*> terms(nx);
  for (std::size_t i = 0; i < nx; ++i) {
    build_terms(xs[i], pr.k, positions, storage + i * positions * 8);
    terms[i] = storage + i * positions * 8;
  }
  alignas(64) __m256i d[kGroups * 16];
  alignas(64) __m256 acc[kMaxRows * kGroups];
  bool ok = true;
  for (std::size_t x0 = 0; x0 < nx && ok; x0 += kMaxRows) {
    const std::size_t xn = std::min(kMaxRows, nx - x0);
    for (std::size_t r = 0; r < pr.count && ok; r += kGroups * kLanesPerGroup) {
      ok = row_groups(pr, r, terms.data() + x0, xn, sums + x0 * pr.count, d, acc);
    }
  }
  ::operator delete[](storage, std::align_val_t{64});
  return ok;
}


}  // namespace quarvel::row_panels
