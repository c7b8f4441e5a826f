// Built with AVX-512 F, BW, VL and DQ on x86-64 only; reached only when the CPU reports them.
//
// The packed-row sums decode sixteen weight rows at a time straight from their packed bytes
// into two 16-bit masks per trit position (lanes whose trit is +1, lanes whose trit is -1),
// and then run each lane's sum with masked additions and subtractions: lane l adds or
// subtracts x[t] exactly where row l's trit asks for it, t ascending, which is the
// reference's own sequence of operations.
#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "cpu/kernels.hpp"
#include "platform/cpu_features.hpp"
#include "platform/simd_transpose.hpp"

#define QV_CPU_VEC 16
#define QV_CPU_ENTRY 4
#define QV_CPU_NS avx512
#include "cpu/forward_kernels.inc"

namespace quarvel::cpu {
namespace {

constexpr std::size_t kRowsPerGroup = 16;
constexpr std::size_t kBlockTrits = 256;
constexpr std::size_t kTq1BlockBytes = 54, kTq2BlockBytes = 66;

// From dword lanes (lane l = 4 bytes of row l) to byte planes: byte 16p + l of the result is
// byte p of lane l, so a byte test gives four 16-bit row masks, one per byte position p.
inline __m512i bytes_by_position(__m512i d) {
  const __m512i within = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15));
  const __m512i across = _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  return _mm512_permutexvar_epi32(across, _mm512_shuffle_epi8(d, within));
}

struct Masks {
  alignas(64) std::uint16_t pos[kBlockTrits];
  alignas(64) std::uint16_t neg[kBlockTrits];
};

inline void store4(std::uint16_t* dst, __mmask64 m) { std::memcpy(dst, &m, sizeof m); }

// A mask straight from memory into a mask register. Compilers route a 16-bit load through a
// general register and a second move, which costs the vector port the additions need.
inline __mmask16 load_mask(const std::uint16_t* p) {
  __mmask16 k;
  __asm__("kmovw %1, %0" : "=k"(k) : "m"(*p));
  return k;
}

// The masks of block b of sixteen rows; rows[l] points at row l's block. Returns the lanes'
// reserved-code witness (nonzero when some code is 3).
inline __m512i tq2_masks(const std::uint8_t* const rows[16], Masks& out) {
  __m512i r[16];
  for (int l = 0; l < 16; ++l) r[l] = _mm512_loadu_si512(rows[l]);
  simd::transpose16_epi32(r);
  __m512i bad = _mm512_setzero_si512();
  for (int q = 0; q < 16; ++q) {
    const __m512i v = bytes_by_position(r[q]);
    // Bytes 4q .. 4q + 3: half h, byte m = 4q - 32h; field f holds trit 128h + 32f + m.
    bad = _mm512_ternarylogic_epi32(bad, v, _mm512_srli_epi16(v, 1), 0xF8);  // bad | (v & v >> 1)
    const std::size_t h = q / 8, m0 = 4 * (q % 8);
    for (int f = 0; f < 4; ++f) {
      const std::size_t t = 128 * h + 32 * f + m0;
      store4(out.pos + t, _mm512_test_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(2 << (2 * f)))));
      store4(out.neg + t, _mm512_testn_epi8_mask(v, _mm512_set1_epi8(static_cast<char>(3 << (2 * f)))));
    }
  }
  return _mm512_and_si512(bad, _mm512_set1_epi8(0x55));
}

// Digit d of a TQ1_0 byte b is (q · 3) >> 8 with q = b · 3^d in 8-bit wrap: 0 (trit -1) for
// q <= 85, 2 (trit +1) for q >= 171.
inline void tq1_digit_masks(__m512i v, int digits, std::uint16_t* pos, std::uint16_t* neg, std::size_t first,
                            std::size_t step) {
  __m512i q = v;
  for (int d = 0; d < digits; ++d) {
    if (d > 0) q = _mm512_add_epi8(_mm512_add_epi8(q, q), q);
    store4(pos + first + d * step, _mm512_cmpge_epu8_mask(q, _mm512_set1_epi8(static_cast<char>(171))));
    store4(neg + first + d * step, _mm512_cmple_epu8_mask(q, _mm512_set1_epi8(85)));
  }
}

inline void tq1_masks(const std::uint8_t* const rows[16], Masks& out) {
  __m512i r[16];
  // The 52 code bytes; the masked load never touches the bytes past them.
  for (int l = 0; l < 16; ++l) r[l] = _mm512_maskz_loadu_epi8(0x000FFFFFFFFFFFFFull, rows[l]);
  simd::transpose16_epi32(r);
  for (int q = 0; q < 13; ++q) {
    const __m512i v = bytes_by_position(r[q]);
    if (q < 8) {
      // Byte m < 32 holds trits m, 32 + m, 64 + m, 96 + m, 128 + m.
      tq1_digit_masks(v, 5, out.pos, out.neg, 4 * q, 32);
    } else if (q < 12) {
      // Byte 32 + m (m < 16) holds trits 160 + m, 176 + m, ..., 224 + m.
      tq1_digit_masks(v, 5, out.pos, out.neg, 160 + 4 * (q - 8), 16);
    } else {
      // Byte 48 + j holds trits 240 + j, 244 + j, 248 + j, 252 + j.
      tq1_digit_masks(v, 4, out.pos, out.neg, 240, 4);
    }
  }
}

// The G sums of sixteen rows of each activation row into `sums`, lanes past the last row
// dropped.
template <std::size_t G>
void store_group_sums(const PackedRows& pr, std::size_t first_row, std::size_t nx, const __m512* acc, float* sums) {
  for (std::size_t i = 0; i < nx; ++i) {
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t row = first_row + g * kRowsPerGroup;
      if (row >= pr.count) break;
      const std::size_t live = std::min(kRowsPerGroup, pr.count - row);
      _mm512_mask_storeu_ps(sums + i * pr.count + row, static_cast<__mmask16>((1u << live) - 1u), acc[i * G + g]);
    }
  }
}

// G groups of sixteen rows side by side: 2G masked operations per trit, G independent sums.
template <std::size_t G>
bool row_groups(const PackedRows& pr, std::size_t first_row, const float* const* xs, std::size_t nx, float* sums,
                Masks* masks, __m512* acc) {
  const std::size_t block_bytes = pr.tq1 ? kTq1BlockBytes : kTq2BlockBytes;
  const std::size_t blocks = (pr.k + kBlockTrits - 1) / kBlockTrits;
  for (std::size_t i = 0; i < nx * G; ++i) acc[i] = _mm512_setzero_ps();
  __m512i bad = _mm512_setzero_si512();
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t len = std::min(kBlockTrits, pr.k - b * kBlockTrits);
    for (std::size_t g = 0; g < G; ++g) {
      const std::uint8_t* rows[16];
      for (std::size_t l = 0; l < 16; ++l) {
        // Lanes past the last row read row 0 again; their sums are dropped.
        const std::size_t row = first_row + g * kRowsPerGroup + l;
        rows[l] = pr.first + (row < pr.count ? row : 0) * pr.row_bytes + b * block_bytes;
        // 128 rows are too many streams for the hardware prefetcher: ask for the next
        // block of each row while this one is summed. (A prefetch never faults.)
        _mm_prefetch(reinterpret_cast<const char*>(rows[l] + 2 * block_bytes), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(rows[l] + 2 * block_bytes + 64), _MM_HINT_T0);
      }
      if (pr.tq1) {
        tq1_masks(rows, masks[g]);
      } else {
        bad = _mm512_or_si512(bad, tq2_masks(rows, masks[g]));
      }
    }
    for (std::size_t i = 0; i < nx; ++i) {
      const float* x = xs[i] + b * kBlockTrits;
      __m512 a[G];
      for (std::size_t g = 0; g < G; ++g) a[g] = acc[i * G + g];
      for (std::size_t t = 0; t < len; ++t) {
        const __m512 v = _mm512_set1_ps(x[t]);
        for (std::size_t g = 0; g < G; ++g) {
          a[g] = _mm512_mask_add_ps(a[g], load_mask(masks[g].pos + t), a[g], v);
          a[g] = _mm512_mask_sub_ps(a[g], load_mask(masks[g].neg + t), a[g], v);
        }
      }
      for (std::size_t g = 0; g < G; ++g) acc[i * G + g] = a[g];
    }
  }
  if (_mm512_test_epi8_mask(bad, bad) != 0) return false;
  store_group_sums<G>(pr, first_row, nx, acc, sums);
  return true;
}

// TQ2_0 rows take a shorter road than the masks: with the codes of sixteen rows transposed
// into dword lanes, a shift brings each trit's code to the bottom of its lane and a
// permutation picks that lane's term from a vector of the four terms a code can name, -x,
// +0.0, +x (codes 0, 1, 2; code 3 is ruled out first), so a position costs one shift, one
// permutation and one addition per sixteen rows.

// Term vectors of one activation row: for position t, lane 4i + c holds the term of code c.
// Positions past k hold +0.0 for every code, so a ragged last block adds nothing there.
void build_terms(const float* x, std::size_t k, std::size_t positions, float* out) {
  const __m512 zero = _mm512_setzero_ps();
  const __m512 sign = _mm512_castsi512_ps(_mm512_set1_epi32(static_cast<int>(0x80000000u)));
  for (std::size_t t = 0; t < positions; ++t) {
    __m512 v = zero;
    if (t < k) {
      const __m512 xb = _mm512_set1_ps(x[t]);
      v = _mm512_mask_mov_ps(zero, 0x4444, xb);       // code 2: +x
      v = _mm512_mask_xor_ps(v, 0x1111, xb, sign);    // code 0: -x
    }
    _mm512_store_ps(out + 16 * t, v);
  }
}

// Position t = 128h + 32F + 4q' + p of a block sits in dword 8h + q' at bit 8p + 2F.
template <int Shift, std::size_t G>
inline void tq2_step(const __m512i* d, std::size_t q, const float* term, __m512* acc) {
  const __m512 table = _mm512_load_ps(term);
  for (std::size_t g = 0; g < G; ++g) {
    acc[g] = _mm512_add_ps(acc[g], _mm512_permutexvar_ps(_mm512_srli_epi32(d[g * 16 + q], Shift), table));
  }
}

template <int F, std::size_t G>
inline void tq2_field(const __m512i* d, std::size_t h, const float* terms, __m512* acc) {
  for (std::size_t qq = 0; qq < 8; ++qq) {
    const std::size_t q = 8 * h + qq;
    const float* term = terms + 16 * (128 * h + 32 * F + 4 * qq);
    tq2_step<2 * F, G>(d, q, term, acc);
    tq2_step<8 + 2 * F, G>(d, q, term + 16, acc);
    tq2_step<16 + 2 * F, G>(d, q, term + 32, acc);
    tq2_step<24 + 2 * F, G>(d, q, term + 48, acc);
  }
}

template <std::size_t G>
bool tq2_groups(const PackedRows& pr, std::size_t first_row, const float* const* terms, std::size_t nx, float* sums,
                __m512i* d, __m512* acc) {
  const std::size_t blocks = (pr.k + kBlockTrits - 1) / kBlockTrits;
  for (std::size_t i = 0; i < nx * G; ++i) acc[i] = _mm512_setzero_ps();
  __m512i bad = _mm512_setzero_si512();
  for (std::size_t b = 0; b < blocks; ++b) {
    for (std::size_t g = 0; g < G; ++g) {
      __m512i* r = d + g * 16;
      for (std::size_t l = 0; l < 16; ++l) {
        const std::size_t row = first_row + g * kRowsPerGroup + l;
        const std::uint8_t* src = pr.first + (row < pr.count ? row : 0) * pr.row_bytes + b * kTq2BlockBytes;
        _mm_prefetch(reinterpret_cast<const char*>(src + 2 * kTq2BlockBytes), _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(src + 2 * kTq2BlockBytes + 64), _MM_HINT_T0);
        r[l] = _mm512_loadu_si512(src);
        bad = _mm512_ternarylogic_epi32(bad, r[l], _mm512_srli_epi16(r[l], 1), 0xF8);  // bad | (v & v >> 1)
      }
      simd::transpose16_epi32(r);
    }
    for (std::size_t i = 0; i < nx; ++i) {
      const float* t = terms[i] + b * kBlockTrits * 16;
      __m512 a[G];
      for (std::size_t g = 0; g < G; ++g) a[g] = acc[i * G + g];
      for (std::size_t h = 0; h < 2; ++h) {
        tq2_field<0, G>(d, h, t, a);
        tq2_field<1, G>(d, h, t, a);
        tq2_field<2, G>(d, h, t, a);
        tq2_field<3, G>(d, h, t, a);
      }
      for (std::size_t g = 0; g < G; ++g) acc[i * G + g] = a[g];
    }
  }
  bad = _mm512_and_si512(bad, _mm512_set1_epi8(0x55));
  if (_mm512_test_epi8_mask(bad, bad) != 0) return false;
  store_group_sums<G>(pr, first_row, nx, acc, sums);
  return true;
}

bool tq2_row_sums(const PackedRows& pr, const float* const* xs, std::size_t nx, float* sums) {
  constexpr std::size_t kGroups = 8, kMaxRows = 8;
  const std::size_t positions = (pr.k + kBlockTrits - 1) / kBlockTrits * kBlockTrits;
  std::vector<float*> terms(nx);
  float* storage = static_cast<float*>(::operator new[](nx * positions * 16 * sizeof(float), std::align_val_t{64}));
  for (std::size_t i = 0; i < nx; ++i) {
    terms[i] = storage + i * positions * 16;
    build_terms(xs[i], pr.k, positions, terms[i]);
  }
  alignas(64) __m512i d[kGroups * 16];
  __m512 acc[kMaxRows * kGroups];
  bool ok = true;
  for (std::size_t x0 = 0; x0 < nx && ok; x0 += kMaxRows) {
    const std::size_t xn = std::min(kMaxRows, nx - x0);
    for (std::size_t r = 0; r < pr.count && ok; r += kGroups * kRowsPerGroup) {
      const std::size_t groups = (pr.count - r + kRowsPerGroup - 1) / kRowsPerGroup;
      float* out = sums + x0 * pr.count;
      if (groups > 4) {
        ok = tq2_groups<8>(pr, r, terms.data() + x0, xn, out, d, acc);
      } else if (groups > 2) {
        ok = tq2_groups<4>(pr, r, terms.data() + x0, xn, out, d, acc);
      } else if (groups == 2) {
        ok = tq2_groups<2>(pr, r, terms.data() + x0, xn, out, d, acc);
      } else {
        ok = tq2_groups<1>(pr, r, terms.data() + x0, xn, out, d, acc);
      }
    }
  }
  ::operator delete[](storage, std::align_val_t{64});
  return ok;
}

// Eight groups (128 rows) keep the two dependent masked operations of every sum hidden
// behind the other groups' work.
bool packed_row_sums_avx512(const PackedRows& pr, const float* const* xs, std::size_t nx, float* sums) {
  if (!pr.tq1) return tq2_row_sums(pr, xs, nx, sums);
  constexpr std::size_t kGroups = 8;
  Masks masks[kGroups];
  // Sums live in registers while a block is walked, in memory between blocks.
  constexpr std::size_t kMaxRows = 8;
  __m512 acc[kMaxRows * kGroups];
  for (std::size_t x0 = 0; x0 < nx; x0 += kMaxRows) {
    const std::size_t xn = std::min(kMaxRows, nx - x0);
    for (std::size_t r = 0; r < pr.count; r += kGroups * kRowsPerGroup) {
      const std::size_t groups = std::min(kGroups, (pr.count - r + kRowsPerGroup - 1) / kRowsPerGroup);
      float* out = sums + x0 * pr.count;
      bool ok;
      if (groups > 4) {
        ok = row_groups<8>(pr, r, xs + x0, xn, out, masks, acc);
      } else if (groups > 2) {
        ok = row_groups<4>(pr, r, xs + x0, xn, out, masks, acc);
      } else if (groups == 2) {
        ok = row_groups<2>(pr, r, xs + x0, xn, out, masks, acc);
      } else {
        ok = row_groups<1>(pr, r, xs + x0, xn, out, masks, acc);
      }
      if (!ok) return false;
    }
  }
  return true;
}

// The 8-bit dot products: each step adds four code · x products to a 32-bit lane, exactly.
__attribute__((target("avx512vnni"))) void code_dots_vnni(const std::uint8_t* codes, std::size_t stride,
                                                          std::size_t rows, const std::int8_t* x, std::size_t len,
                                                          std::int32_t* out) {
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (std::size_t t = 0; t < len; t += 64) {
      const __m512i xv = _mm512_loadu_si512(x + t);
      for (std::size_t q = 0; q < 4; ++q) {
        acc[q] = _mm512_dpbusd_epi32(acc[q], _mm512_loadu_si512(codes + (r + q) * stride + t), xv);
      }
    }
    for (std::size_t q = 0; q < 4; ++q) out[r + q] = _mm512_reduce_add_epi32(acc[q]);
  }
  if (r < rows) avx512::code_dots(codes + r * stride, stride, rows - r, x, len, out + r);
}

// Without them: pairs of code · x (at most 256 in magnitude) in 16 bits, then 32-bit sums.
void code_dots_bw(const std::uint8_t* codes, std::size_t stride, std::size_t rows, const std::int8_t* x,
                  std::size_t len, std::int32_t* out) {
  const __m512i ones = _mm512_set1_epi16(1);
  std::size_t r = 0;
  for (; r + 4 <= rows; r += 4) {
    __m512i acc[4] = {_mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512(), _mm512_setzero_si512()};
    for (std::size_t t = 0; t < len; t += 64) {
      const __m512i xv = _mm512_loadu_si512(x + t);
      for (std::size_t q = 0; q < 4; ++q) {
        const __m512i c = _mm512_loadu_si512(codes + (r + q) * stride + t);
        acc[q] = _mm512_add_epi32(acc[q], _mm512_madd_epi16(_mm512_maddubs_epi16(c, xv), ones));
      }
    }
    for (std::size_t q = 0; q < 4; ++q) out[r + q] = _mm512_reduce_add_epi32(acc[q]);
  }
  if (r < rows) avx512::code_dots(codes + r * stride, stride, rows - r, x, len, out + r);
}

Kernels make_avx512() {
  // The panel and backward kernels gain nothing from wider registers here: they are the AVX2
  // ones, which every AVX-512 processor runs.
  const Kernels& a = avx2_kernels();
  return {"avx512",
          a.panel_sums,
          a.scale_trits,
          a.mac_rows_right,
          a.mac_rows_left,
          packed_row_sums_avx512,
          avx512::table_sums,
          QV_CPU_ENTRY * QV_CPU_VEC,
          cpu_features().avx512vnni ? code_dots_vnni : code_dots_bw};
}

}  // namespace

const Kernels& avx512_kernels() {
  static const Kernels k = make_avx512();
  return k;
}

}  // namespace quarvel::cpu
