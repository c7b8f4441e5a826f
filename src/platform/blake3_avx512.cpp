// Sixteen chunks (or parents) at once in AVX-512 registers, one 32-bit word of each input per
// lane. This file is compiled with AVX-512 F, BW, VL and DQ; the caller checks the processor.
//
// The seven rounds of a block are one inline-assembly statement over fixed registers: the
// sixteen state words in zmm0-15 and the sixteen message words in zmm16-31. That is exactly
// the 32 registers there are, and every step is a three-operand add, xor or rotate, so no
// temporary is needed and nothing spills; compiled from intrinsics, the allocator kept
// moving state and message words to the stack inside the rounds. The message order of each
// round is a choice of register names, fixed when this file is compiled. Loading and
// transposing the inputs stays in intrinsics, between blocks. x86-64 System V, GCC and Clang
// syntax.
#include <immintrin.h>

#include "platform/blake3_kernels.hpp"
#include "platform/simd_transpose.hpp"

namespace quarvel::blake3_detail {
namespace {

using V = __m512i;

inline V set1(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }

// Message word w of the block sits in register zmm(16 + w).
#define QV_M0 "%%zmm16"
#define QV_M1 "%%zmm17"
#define QV_M2 "%%zmm18"
#define QV_M3 "%%zmm19"
#define QV_M4 "%%zmm20"
#define QV_M5 "%%zmm21"
#define QV_M6 "%%zmm22"
#define QV_M7 "%%zmm23"
#define QV_M8 "%%zmm24"
#define QV_M9 "%%zmm25"
#define QV_M10 "%%zmm26"
#define QV_M11 "%%zmm27"
#define QV_M12 "%%zmm28"
#define QV_M13 "%%zmm29"
#define QV_M14 "%%zmm30"
#define QV_M15 "%%zmm31"
#define QV_MSG(w) QV_M##w
// State words 0-7 are the chaining value, operands 0-7 of the statement, in whichever
// registers the compiler gives them (the clobbers below leave it zmm0-7); words 8-15 live
// only inside the statement.
#define QV_S0 "%0"
#define QV_S1 "%1"
#define QV_S2 "%2"
#define QV_S3 "%3"
#define QV_S4 "%4"
#define QV_S5 "%5"
#define QV_S6 "%6"
#define QV_S7 "%7"
#define QV_S8 "%%zmm8"
#define QV_S9 "%%zmm9"
#define QV_S10 "%%zmm10"
#define QV_S11 "%%zmm11"
#define QV_S12 "%%zmm12"
#define QV_S13 "%%zmm13"
#define QV_S14 "%%zmm14"
#define QV_S15 "%%zmm15"
#define QV_S(n) QV_S##n

// Four state words x += y, x ^= y, and x = x >>> r, one instruction each; the four are the
// four independent G functions of a half-round, so their steps issue side by side.
#define QV_ADD4(x0, y0, x1, y1, x2, y2, x3, y3)       \
  "vpaddd " y0 ", " x0 ", " x0 "\n\t"                 \
  "vpaddd " y1 ", " x1 ", " x1 "\n\t"                 \
  "vpaddd " y2 ", " x2 ", " x2 "\n\t"                 \
  "vpaddd " y3 ", " x3 ", " x3 "\n\t"
#define QV_XOR4(x0, y0, x1, y1, x2, y2, x3, y3)       \
  "vpxord " y0 ", " x0 ", " x0 "\n\t"                 \
  "vpxord " y1 ", " x1 ", " x1 "\n\t"                 \
  "vpxord " y2 ", " x2 ", " x2 "\n\t"                 \
  "vpxord " y3 ", " x3 ", " x3 "\n\t"
#define QV_ROR4(r, x0, x1, x2, x3)                    \
  "vprord $" #r ", " x0 ", " x0 "\n\t"                \
  "vprord $" #r ", " x1 ", " x1 "\n\t"                \
  "vprord $" #r ", " x2 ", " x2 "\n\t"                \
  "vprord $" #r ", " x3 ", " x3 "\n\t"

// Half of G on the columns (or diagonals) a, b, c, d with message word x, rotating by r then
// q; G is this with the round's first word, 16 and 12, then with its second, 8 and 7. The
// message word is added to a before b is: additions mod 2^32 give the same word in either
// order, and a + m does not wait for the b of the step before.
#define QV_STEP(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3, x0, x1, x2, x3, r, q) \
  QV_ADD4(QV_S(a0), QV_MSG(x0), QV_S(a1), QV_MSG(x1), QV_S(a2), QV_MSG(x2), QV_S(a3), QV_MSG(x3))      \
  QV_ADD4(QV_S(a0), QV_S(b0), QV_S(a1), QV_S(b1), QV_S(a2), QV_S(b2), QV_S(a3), QV_S(b3))              \
  QV_XOR4(QV_S(d0), QV_S(a0), QV_S(d1), QV_S(a1), QV_S(d2), QV_S(a2), QV_S(d3), QV_S(a3))              \
  QV_ROR4(r, QV_S(d0), QV_S(d1), QV_S(d2), QV_S(d3))                                                    \
  QV_ADD4(QV_S(c0), QV_S(d0), QV_S(c1), QV_S(d1), QV_S(c2), QV_S(d2), QV_S(c3), QV_S(d3))              \
  QV_XOR4(QV_S(b0), QV_S(c0), QV_S(b1), QV_S(c1), QV_S(b2), QV_S(c2), QV_S(b3), QV_S(c3))              \
  QV_ROR4(q, QV_S(b0), QV_S(b1), QV_S(b2), QV_S(b3))
#define QV_HALF(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3, x0, y0, x1, y1, x2, y2, x3, y3)    \
  QV_STEP(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3, x0, x1, x2, x3, 16, 12)             \
  QV_STEP(a0, b0, c0, d0, a1, b1, c1, d1, a2, b2, c2, d2, a3, b3, c3, d3, y0, y1, y2, y3, 8, 7)

// One round: the columns take message words s0 .. s7 of the round's order, the diagonals
// s8 .. s15.
#define QV_ROUND_(s0, s1, s2, s3, s4, s5, s6, s7, s8, s9, s10, s11, s12, s13, s14, s15)       \
  QV_HALF(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, s0, s1, s2, s3, s4, s5, s6, s7) \
  QV_HALF(0, 5, 10, 15, 1, 6, 11, 12, 2, 7, 8, 13, 3, 4, 9, 14, s8, s9, s10, s11, s12, s13, s14, s15)
#define QV_ROUND(...) QV_ROUND_(__VA_ARGS__)

// The message order of each round, written out for the assembler; checked against kSchedule.
#define QV_ORDER0 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15
#define QV_ORDER1 2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8
#define QV_ORDER2 3, 4, 10, 12, 13, 2, 7, 14, 6, 5, 9, 0, 11, 15, 8, 1
#define QV_ORDER3 10, 7, 12, 9, 14, 3, 13, 15, 4, 0, 11, 2, 5, 8, 1, 6
#define QV_ORDER4 12, 13, 9, 11, 15, 10, 14, 8, 7, 2, 5, 3, 0, 1, 6, 4
#define QV_ORDER5 9, 14, 11, 5, 8, 12, 15, 1, 13, 3, 0, 10, 2, 6, 4, 7
#define QV_ORDER6 11, 15, 5, 0, 1, 9, 8, 6, 14, 10, 2, 12, 3, 4, 7, 13

constexpr std::uint8_t kAsmOrder[7][16] = {{QV_ORDER0}, {QV_ORDER1}, {QV_ORDER2}, {QV_ORDER3},
                                           {QV_ORDER4}, {QV_ORDER5}, {QV_ORDER6}};
constexpr bool asm_order_matches() {
  for (int r = 0; r < 7; ++r)
    for (int i = 0; i < 16; ++i)
      if (kAsmOrder[r][i] != kSchedule[r][i]) return false;
  return true;
}
static_assert(asm_order_matches(), "the assembler's message order must be the rounds' order");

#define QV_LOAD(w, off) "vmovdqa64 " #off "(%[m]), " QV_MSG(w) "\n\t"

}  // namespace

void hash16_avx512(const LaneJob& job) {
  const std::uint8_t* in[16];
  for (int l = 0; l < 16; ++l) in[l] = lane_input(job, l);
  alignas(64) std::uint32_t lo[16], hi[16];
  for (int l = 0; l < 16; ++l) {
    const std::uint64_t c = job.counter + (job.increment_counter ? static_cast<std::uint64_t>(l) : 0);
    lo[l] = static_cast<std::uint32_t>(c);
    hi[l] = static_cast<std::uint32_t>(c >> 32);
  }
  // Words 8-14 of every block's starting state; word 15, the flags, changes by block.
  alignas(64) V lower[7] = {set1(kIv[0]), set1(kIv[1]), set1(kIv[2]), set1(kIv[3]),
                            _mm512_load_si512(lo), _mm512_load_si512(hi), set1(64)};
  // Block b + 1 is loaded and transposed before the rounds of block b: the transposes are
  // shuffles, which share one port with half the rounds' arithmetic, and issued ahead of the
  // rounds they overlap them instead of holding up the next block's first steps.
  alignas(64) V msg[2][16];
  const auto load_block = [&](std::size_t b, V* m) {
    // The same block of the inputs the next call takes (see the AVX2 kernel); formed as an
    // integer, since the address may lie past the input.
    for (int l = 0; l < 16; ++l)
      _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(in[l]) + 64 * b + 16 * job.stride),
                   _MM_HINT_T0);
    // A transpose of 16 rows by 16 words takes four rounds of 16 two-input shuffles. Here the
    // first round is loads: each half row goes in whole, beside the same half of the row four
    // on, and the insert that joins them is a blend, which either arithmetic port runs, where
    // the shuffles it replaces had only the port that half the rounds' work also needs. Rows
    // are taken in the order that leaves lane l holding input l at the end.
    const auto half = [&](int l, int h) {
      return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[l] + 64 * b + 32 * h));
    };
    for (int h = 0; h < 2; ++h) {
      V x[8];
      for (int l = 0; l < 8; ++l) {
        const int a = l < 4 ? l : l + 4;
        x[l] = _mm512_inserti64x4(_mm512_castsi256_si512(half(a, h)), half(a + 4, h), 1);
      }
      for (int c = 0; c < 2; ++c) {
        V w[4];
        for (int i = 0; i < 4; ++i)
          w[i] = c == 0 ? _mm512_shuffle_i32x4(x[i], x[i + 4], 0x88) : _mm512_shuffle_i32x4(x[i], x[i + 4], 0xDD);
        // Now 128-bit lane k of w[i] holds words 4(2h + c) .. 4(2h + c) + 3 of input 4k + i.
        const V t0 = _mm512_unpacklo_epi32(w[0], w[1]), t1 = _mm512_unpackhi_epi32(w[0], w[1]);
        const V t2 = _mm512_unpacklo_epi32(w[2], w[3]), t3 = _mm512_unpackhi_epi32(w[2], w[3]);
        V* out = m + 4 * (2 * h + c);
        _mm512_store_si512(out + 0, _mm512_unpacklo_epi64(t0, t2));
        _mm512_store_si512(out + 1, _mm512_unpackhi_epi64(t0, t2));
        _mm512_store_si512(out + 2, _mm512_unpacklo_epi64(t1, t3));
        _mm512_store_si512(out + 3, _mm512_unpackhi_epi64(t1, t3));
      }
    }
  };
  // The chaining value stays in registers from block to block; the rounds leave it there.
  V h0 = set1(job.key[0]), h1 = set1(job.key[1]), h2 = set1(job.key[2]), h3 = set1(job.key[3]),
    h4 = set1(job.key[4]), h5 = set1(job.key[5]), h6 = set1(job.key[6]), h7 = set1(job.key[7]);
  load_block(0, msg[0]);
  for (std::size_t b = 0; b < job.blocks; ++b) {
    std::uint32_t flags = job.flags;
    if (b == 0) flags |= job.flags_start;
    if (b + 1 == job.blocks) flags |= job.flags_end;
    const V* m = msg[b & 1];
    if (b + 1 < job.blocks) load_block(b + 1, msg[(b + 1) & 1]);
    if (b + 1 == job.blocks) lower[6] = set1(job.last_block_len);
    __asm__(QV_LOAD(0, 0) QV_LOAD(1, 64) QV_LOAD(2, 128) QV_LOAD(3, 192) QV_LOAD(4, 256) QV_LOAD(5, 320)
                QV_LOAD(6, 384) QV_LOAD(7, 448) QV_LOAD(8, 512) QV_LOAD(9, 576) QV_LOAD(10, 640) QV_LOAD(11, 704)
                    QV_LOAD(12, 768) QV_LOAD(13, 832) QV_LOAD(14, 896) QV_LOAD(15, 960)
            // The other half of the state: the first four IV words, the counters, the block length.
            "vmovdqa64 0(%[k]), %%zmm8\n\t"
            "vmovdqa64 64(%[k]), %%zmm9\n\t"
            "vmovdqa64 128(%[k]), %%zmm10\n\t"
            "vmovdqa64 192(%[k]), %%zmm11\n\t"
            "vmovdqa64 256(%[k]), %%zmm12\n\t"
            "vmovdqa64 320(%[k]), %%zmm13\n\t"
            "vmovdqa64 384(%[k]), %%zmm14\n\t"
            "vpbroadcastd %[flags], %%zmm15\n\t"
                        QV_ROUND(QV_ORDER0) QV_ROUND(QV_ORDER1) QV_ROUND(QV_ORDER2) QV_ROUND(QV_ORDER3)
                            QV_ROUND(QV_ORDER4) QV_ROUND(QV_ORDER5) QV_ROUND(QV_ORDER6)
            // The new chaining value, words 0-7 of the output.
            QV_XOR4(QV_S0, QV_S8, QV_S1, QV_S9, QV_S2, QV_S10, QV_S3, QV_S11)
                QV_XOR4(QV_S4, QV_S12, QV_S5, QV_S13, QV_S6, QV_S14, QV_S7, QV_S15)
            : "+v"(h0), "+v"(h1), "+v"(h2), "+v"(h3), "+v"(h4), "+v"(h5), "+v"(h6), "+v"(h7)
            : [m] "r"(m), [k] "r"(lower), [flags] "r"(flags), "m"(*reinterpret_cast<const V(*)[16]>(m)),
              "m"(lower)
            : "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26",
              "xmm27", "xmm28", "xmm29", "xmm30", "xmm31");
  }
  // Words to lanes, eight lanes at a time: afterwards r[l] holds the eight words of lane l.
  const V h[8] = {h0, h1, h2, h3, h4, h5, h6, h7};
  alignas(64) std::uint32_t words[8][16];
  for (int i = 0; i < 8; ++i) _mm512_store_si512(words[i], h[i]);
  for (int half = 0; half < 2; ++half) {
    __m256i r[8];
    for (int i = 0; i < 8; ++i) r[i] = _mm256_load_si256(reinterpret_cast<const __m256i*>(words[i] + 8 * half));
    simd::transpose8_epi32(r);
    for (int l = 0; l < 8; ++l) _mm256_storeu_si256(reinterpret_cast<__m256i*>(job.out + 32 * (8 * half + l)), r[l]);
  }
}

}  // namespace quarvel::blake3_detail
