/*
 * Checks the CPU backend against simple definitions of the same products. Random trits are packed
 * into TQ1_0 or TQ2_0 rows, uploaded as a buffer and multiplied under several worker counts and
 * kernel sets; the results must equal the reference product, or a sequential gradient loop, bit
 * for bit. Further cases fix the order and text of the argument checks and the handling of
 * reserved codes, empty shapes and overflowing sizes. Worker count and kernel choice are held by
 * scoped objects, so each setting applies to the calls made within its scope.
 */
#include "cpu/cpu_backend.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/forward.hpp"
#include "cpu/kernels.hpp"
#include "format/row_codecs.hpp"
#include "format/row_panels.hpp"
#include "platform/parallel.hpp"
#include "runtime/registry.hpp"

namespace quarvel {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

std::unique_ptr<TernaryBackend> backend() {
  auto b = init_cpu();
  EXPECT_TRUE(b);
  return std::move(*b);
}

std::vector<Trit> random_trits(std::size_t count, std::mt19937& rng) {
  std::vector<Trit> out(count);
  // The cast to int comes before the subtraction, because 0 - 1 in the generator's unsigned type
  // would wrap to a huge value.
  for (auto& t : out) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
  return out;
}

// Activations with the values that test the order and signs of every sum: NaNs of both
// signs, infinities, signed zeros, subnormals and values whose sums round.
std::vector<float> awkward_floats(std::size_t count, std::mt19937& rng, bool specials) {
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> out(count);
  for (auto& v : out) {
    // Each special value turns up in about one element of 64. Without specials, picks 0 to 3 fall
    // through to the normal distribution, while negative zero, the subnormal and the large value
    // stay in.
    const unsigned pick = rng() % 64;
    if (specials && pick == 0) {
      v = kNaN;
    } else if (specials && pick == 1) {
      v = -kNaN;
    } else if (specials && pick == 2) {
      v = kInf;
    } else if (specials && pick == 3) {
      v = -kInf;
    } else if (pick == 4) {
      v = -0.0f;
    } else if (pick == 5) {
      v = 1e-41f;
    } else if (pick == 6) {
      // Beyond 2^24, about 1.68e7, an f32 cannot hold every integer, so adding small terms to this
      // value rounds and the order of the sum becomes visible.
      v = 3.0e7f;
    } else {
      v = normal(rng);
    }
  }
  return out;
}

// Packs n rows of k trits one after another, each padded to whole blocks of 54 bytes for TQ1_0 or
// 66 for TQ2_0. For example, k = 300 takes two blocks, so a row is 108 or 132 bytes. The scale
// stored in each block is the same throughout; the products here take their row scales as a
// separate argument.
std::vector<std::uint8_t> pack_rows(std::span<const Trit> trits, std::uint64_t n, std::uint64_t k,
                                    TernaryFormat format) {
  const std::uint64_t blocks = ternary_row_blocks(k);
  const std::uint64_t row_bytes = blocks * (format == TernaryFormat::Tq1_0 ? 54 : 66);
  std::vector<std::uint8_t> out(n * row_bytes);
  std::vector<std::uint16_t> scales(blocks, 0x3C00);
  for (std::uint64_t j = 0; j < n; ++j) {
    auto row = trits.subspan(j * k, k);
    std::span<std::uint8_t> dst(out.data() + j * row_bytes, row_bytes);
    auto r = format == TernaryFormat::Tq1_0 ? pack_tq1_0_row(row, scales, dst) : pack_tq2_0_row(row, scales, dst);
    EXPECT_TRUE(r);
  }
  return out;
}

// Comparing bit patterns tells -0 from +0 and one NaN from another, and lets equal NaNs match,
// which == on floats would not.
std::vector<std::uint32_t> bits(std::span<const float> v) {
  std::vector<std::uint32_t> out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::bit_cast<std::uint32_t>(v[i]);
  return out;
}

// A buffer whose concrete type is its own, so the backend has to turn it down before treating it
// as a CpuBuffer.
struct ForeignBuffer final : DeviceBuffer {
  std::uint64_t len_bytes() const override { return 0; }
  const std::type_info& concrete_type() const override { return typeid(ForeignBuffer); }
};

TEST(CpuBackend, RegisteredAsCpuAndDescribesItself) {
  auto found = cpu_backend();
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ((*found)->name(), "cpu");
  EXPECT_EQ((*found)->device_id(), "cpu");
  EXPECT_EQ((*found)->as_concrete(), nullptr);
  const auto caps = (*found)->capabilities();
  EXPECT_EQ(caps.device, "cpu");
  // Stays empty when no SIMD kernels are built or the processor has none of the sets asked for;
  // the active feature must then be empty as well.
  std::vector<std::string> simd;
#if defined(__aarch64__)
  EXPECT_EQ(caps.architecture, "aarch64");
  if (cpu::simd_kernels_built()) simd = {"neon"};
#elif defined(__x86_64__)
  EXPECT_EQ(caps.architecture, "x86_64");
  __builtin_cpu_init();
  if (cpu::simd_kernels_built() && __builtin_cpu_supports("avx2")) simd = {"avx2"};
  // Replaces avx2 rather than joining it, since the backend reports just the set it runs. All four
  // AVX-512 subsets must be present.
  if (cpu::simd_kernels_built() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
    simd = {"avx512"};
  }
#endif
  EXPECT_EQ(caps.features, simd);
  EXPECT_EQ(cpu::active_kernels().feature, simd.empty() ? "" : simd[0]);
  EXPECT_LE(caps.features.size(), 1u);
  EXPECT_EQ(caps.max_workgroup, 0u);
  EXPECT_FALSE(caps.unified_memory);
  EXPECT_FALSE(caps.int8_dot);
}

TEST(CpuUpload, FormatOverflowAndLengthMessages) {
  auto cpu = backend();
  // One byte short of the 132 that two rows of one 66-byte TQ2_0 block need, which the length case
  // below relies on.
  std::vector<std::uint8_t> bytes(131);
  auto i2s = cpu->upload_weights(bytes, {1, 1, 128}, TernaryFormat::I2sInt8);
  ASSERT_FALSE(i2s);
  EXPECT_EQ(i2s.error().message(), "unsupported ternary format: I2sInt8");
  // 2^62 rows of 54 bytes do not fit in 64 bits. The overflow must be caught before the length
  // check, which would otherwise compare against a wrapped size.
  auto overflow = cpu->upload_weights(bytes, {1, std::uint64_t{1} << 62, 256}, TernaryFormat::Tq1_0);
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error().message(), "invalid input: packed weight byte count overflows");
  auto wrong = cpu->upload_weights(bytes, {3, 2, 256}, TernaryFormat::Tq2_0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind, BackendError::Kind::InvalidInput);
  EXPECT_EQ(wrong.error().message(),
            "invalid input: packed len 131 != expected 132 for shape GemmShape { m: 3, n: 2, k: 256 } format Tq2_0");
  // Two rows of k = 300 at two blocks of 54 bytes each, 216 in all. The m of 0 in the shape does
  // not matter to the upload, because weights depend on n and k alone.
  std::vector<std::uint8_t> tq1(2 * 54 * 2);
  auto ok = cpu->upload_weights(tq1, {0, 2, 300}, TernaryFormat::Tq1_0);
  ASSERT_TRUE(ok);
  EXPECT_EQ((*ok)->len_bytes(), tq1.size());
  EXPECT_FALSE((*ok)->is_empty());
  auto empty = cpu->upload_weights({}, {0, 0, 300}, TernaryFormat::Tq2_0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->is_empty());
}

// The upload itself succeeds with a reserved code in the data and records the first row that holds
// one. Forward product, gradient and unpacking then fail with the same text, whatever the number
// of workers.
TEST(CpuUpload, ReservedCodeFailsEveryLaterProductWithOneText) {
  auto cpu = backend();
  const std::uint64_t n = 8, k = 300;
  // k = 300 takes two TQ2_0 blocks, 132 bytes a row. The byte 0x55 is four 2-bit codes of 1, so
  // the fill holds no reserved code, which is 3.
  std::vector<std::uint8_t> packed(n * 132, 0x55);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Scale bytes are not codes: 0xFF there is no reserved code.
    packed[j * 132 + 64] = packed[j * 132 + 65] = 0xFF;
    packed[j * 132 + 130] = packed[j * 132 + 131] = 0xFF;
  }
  // 0xD5 has code 3 in its top two bits, which is position 63 * 4 + 3 = 255 of the block. Only 300
  // - 256 = 44 trits of block 1 are used, so the code sits in padding and still counts.
  packed[5 * 132 + 66 + 63] = 0xC0 | 0x15;  // row 5, block 1, padding trit 255
  packed[7 * 132 + 3] = 0x03;                // and a later row
  auto uploaded = cpu->upload_weights(packed, {0, n, k}, TernaryFormat::Tq2_0);
  ASSERT_TRUE(uploaded);
  const auto* buffer = (*uploaded)->as_any<CpuBuffer>();
  ASSERT_NE(buffer, nullptr);
  EXPECT_TRUE(buffer->has_reserved_code);
  EXPECT_EQ(buffer->reserved_row, 5u);

  const std::string want = "backend error: unpack row 5: decoded value 2 outside ternary range";
  const GemmShape shape{2, n, k};
  std::vector<float> x(2 * k, 1.0f), scales(n, 1.0f), y(2 * n), grad_out(2 * n, 1.0f), gi(2 * k), gw(n * k);
  // With eight workers row 7 may be reached before row 5, yet the error must still name row 5.
  for (std::size_t workers : {1, 8}) {
    ScopedParallelWorkers pool(workers);
    auto fwd = cpu->mpgemm(x, **uploaded, scales, y, shape, TernaryFormat::Tq2_0);
    ASSERT_FALSE(fwd);
    EXPECT_EQ(fwd.error().message(), want);
    auto bwd = cpu->mpgemm_projected_vjp(x, **uploaded, scales, grad_out, gi, gw, shape, std::nullopt,
                                         TernaryFormat::Tq2_0);
    ASSERT_FALSE(bwd);
    EXPECT_EQ(bwd.error().message(), want);
    auto unpacked = unpack_weights(**uploaded, shape, TernaryFormat::Tq2_0);
    ASSERT_FALSE(unpacked);
    EXPECT_EQ(unpacked.error().message(), want);
  }

  // The plain fill, scale bytes included, shows that the flag comes from the planted codes and not
  // from the fill itself.
  std::vector<std::uint8_t> clean(n * 132, 0x55);
  auto ok = cpu->upload_weights(clean, {0, n, k}, TernaryFormat::Tq2_0);
  ASSERT_TRUE(ok);
  EXPECT_FALSE((*ok)->as_any<CpuBuffer>()->has_reserved_code);
}

// A buffer built by hand, whose reserved-code record is missing, still reports the first
// failing row the way the row-order unpack does, on the single-row and the batched path.
TEST(CpuUpload, UnrecordedReservedCodeStillFailsAtItsRow) {
  auto cpu = backend();
  CpuBuffer buffer;
  // 19 rows are two groups of eight and three over, which puts row 9 in the second group and row
  // 17 in the tail.
  buffer.n = 19;
  buffer.k = 300;
  buffer.format = TernaryFormat::Tq2_0;
  buffer.packed.assign(19 * 132, 0x55);
  buffer.packed[17 * 132 + 5] = 0x57;
  // Planted after row 17 but lower in row order, so row 9 is the one to report. Byte 40 of block 1
  // holds trits 160 to 163, past the 44 in use, so this code is padding as well.
  buffer.packed[9 * 132 + 66 + 40] = 0xD5;
  for (const std::uint64_t m : {1, 3}) {
    std::vector<float> x(m * 300, 1.0f), s(19, 1.0f), y(m * 19);
    auto r = cpu->mpgemm(x, buffer, s, y, {m, 19, 300}, TernaryFormat::Tq2_0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "backend error: unpack row 9: decoded value 2 outside ternary range") << m;
  }
}

// Checks run in a fixed order: the buffer's type, then its N, K and format against the call, then
// the lengths of activations, scales and output. A caller with several mistakes therefore gets the
// same message each time.
TEST(CpuChecks, ForeignBufferIdentityAndLengthsInOrder) {
  auto cpu = backend();
  std::vector<std::uint8_t> packed(8 * 66, 0x55);
  auto w = cpu->upload_weights(packed, {0, 8, 256}, TernaryFormat::Tq2_0);
  ASSERT_TRUE(w);
  ForeignBuffer foreign;
  std::vector<float> x(2 * 256), s(8), y(16), g(16), gi(2 * 256), gw(8 * 256), gb(8);
  const GemmShape shape{2, 8, 256};

  auto f = cpu->mpgemm(x, foreign, s, y, shape, TernaryFormat::Tq2_0);
  EXPECT_EQ(f.error().message(), "invalid input: buffer is not a CpuBuffer");
  f = cpu->mpgemm_projected_vjp(x, foreign, s, g, gi, gw, shape, std::nullopt, TernaryFormat::Tq2_0);
  EXPECT_EQ(f.error().message(), "invalid input: buffer is not a CpuBuffer");
  EXPECT_EQ(unpack_weights(foreign, shape, TernaryFormat::Tq2_0).error().message(),
            "invalid input: buffer is not a CpuBuffer");

  // N = 4 would also make the lengths wrong, but the identity check comes first and is the one
  // that speaks.
  f = cpu->mpgemm(x, **w, s, y, {2, 4, 256}, TernaryFormat::Tq2_0);
  EXPECT_EQ(f.error().message(),
            "invalid input: buffer identity N=8 K=256 format=Tq2_0 does not match N=4 K=256 format=Tq2_0");
  f = cpu->mpgemm_projected_vjp(x, **w, s, g, gi, gw, shape, std::nullopt, TernaryFormat::Tq1_0);
  EXPECT_EQ(f.error().message(),
            "invalid input: buffer identity N=8 K=256 format=Tq2_0 does not match N=8 K=256 format=Tq1_0");
  // I2sInt8 is reported as a mismatch with the buffer here, not as an unsupported format, because
  // the identity is compared earlier.
  f = cpu->mpgemm(x, **w, s, y, shape, TernaryFormat::I2sInt8);
  EXPECT_EQ(f.error().message(),
            "invalid input: buffer identity N=8 K=256 format=Tq2_0 does not match N=8 K=256 format=I2sInt8");

  // Each length is wrong in its own way, and the cases correct them one at a time from the left,
  // so the number in the text shows which check fired.
  std::vector<float> x_bad(5), s_bad(7), y_bad(15);
  struct Case {
    std::span<const float> x, s;
    std::span<float> y;
    std::string want;
  };
  const Case forward[] = {
      {x_bad, s_bad, y_bad, "shape mismatch: expected 512, got 5"},
      {x, s_bad, y_bad, "shape mismatch: expected 8, got 7"},
      {x, s, y_bad, "shape mismatch: expected 16, got 15"},
  };
  for (const auto& c : forward) EXPECT_EQ(cpu->mpgemm(c.x, **w, c.s, c.y, shape, TernaryFormat::Tq2_0).error().message(), c.want);
}

// The gradient call checks its spans in argument order: activations, scales, output gradient,
// input gradient, weight gradient and, if given, bias. Products that overflow must be named as
// such, while large ones that still fit go on to the length check.
TEST(CpuChecks, BackwardLengthsAndOverflowsInOrder) {
  auto cpu = backend();
  std::mt19937 rng(3);
  const std::uint64_t n = 8, k = 256, m = 2;
  const auto trits = random_trits(n * k, rng);
  std::vector<float> x(m * k), s(n), g(m * n), gi(m * k), gw(n * k), gb(n), bad(1);
  for (const auto format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
    auto w = cpu->upload_weights(pack_rows(trits, n, k, format), {0, n, k}, format);
    ASSERT_TRUE(w);
    const GemmShape shape{m, n, k};
    // Shape, buffer and format stay fixed, so the calls below differ only in which spans have the
    // wrong length of 1.
    auto run = [&](std::span<const float> xa, std::span<const float> sa, std::span<const float> ga,
                   std::span<float> gia, std::span<float> gwa, std::optional<std::span<float>> gba) {
      return cpu->mpgemm_projected_vjp(xa, **w, sa, ga, gia, gwa, shape, gba, format).error().message();
    };
    EXPECT_EQ(run(bad, bad, bad, bad, bad, bad), "shape mismatch: expected 512, got 1");
    EXPECT_EQ(run(x, bad, bad, bad, bad, bad), "shape mismatch: expected 8, got 1");
    EXPECT_EQ(run(x, s, bad, bad, bad, bad), "shape mismatch: expected 16, got 1");
    EXPECT_EQ(run(x, s, g, bad, bad, bad), "shape mismatch: expected 512, got 1");
    EXPECT_EQ(run(x, s, g, gi, bad, bad), "shape mismatch: expected 2048, got 1");
    EXPECT_EQ(run(x, s, g, gi, gw, bad), "shape mismatch: expected 8, got 1");
    EXPECT_TRUE(cpu->mpgemm_projected_vjp(x, **w, s, g, gi, gw, shape, std::span<float>(gb), format));
  }
  // Element counts that overflow, each named by its own message, for both paths.
  for (const auto format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
    const std::size_t block = format == TernaryFormat::Tq1_0 ? 54 : 66;
    auto w1 = cpu->upload_weights(std::vector<std::uint8_t>(block, 0x55), {0, 1, 256}, format);
    ASSERT_TRUE(w1);
    // 2^60 * 256 is 2^68 and overflows M*K, while M*N with a single row still fits.
    auto e = cpu->mpgemm_projected_vjp(x, **w1, s, g, gi, gw, {std::uint64_t{1} << 60, 1, 256}, std::nullopt, format);
    EXPECT_EQ(e.error().message(), "invalid input: M*K element count overflows");
    // With k = 1 the order turns round: M*K is 2^62 and passes, and M*N is 2^62 * 8 = 2^65, so the
    // second message can be reached.
    auto w8 = cpu->upload_weights(std::vector<std::uint8_t>(8 * block, 0x55), {0, 8, 1}, format);
    ASSERT_TRUE(w8);
    e = cpu->mpgemm_projected_vjp(x, **w8, s, g, gi, gw, {std::uint64_t{1} << 62, 8, 1}, std::nullopt, format);
    EXPECT_EQ(e.error().message(), "invalid input: M*N element count overflows");
    // Counts that fit are checked as lengths.
    e = cpu->mpgemm_projected_vjp(x, **w1, s, g, gi, gw, {std::uint64_t{1} << 55, 1, 256}, std::nullopt, format);
    // 2^55 * 256 is 2^63, the case where the count still fits in 64 unsigned bits and is reported
    // exactly.
    EXPECT_EQ(e.error().message(), "shape mismatch: expected " + std::to_string(std::uint64_t{1} << 63) + ", got 512");
  }
  // A buffer no upload could make: its byte count overflows.
  CpuBuffer big;
  // 1024 rows of 2^60 trits are 2^52 blocks a row, and 1024 * 2^52 * 66 bytes exceed 64 bits. M*K
  // is only 2^60, so the earlier activation count does not overflow.
  big.n = 1024;
  big.k = std::uint64_t{1} << 60;
  big.format = TernaryFormat::Tq2_0;
  const GemmShape huge{1, 1024, std::uint64_t{1} << 60};
  auto e = cpu->mpgemm_projected_vjp(x, big, s, g, gi, gw, huge, std::nullopt, TernaryFormat::Tq2_0);
  EXPECT_EQ(e.error().message(), "invalid input: TQ2_0 packed weight byte count overflows");
  big.format = TernaryFormat::Tq1_0;
  e = cpu->mpgemm_projected_vjp(x, big, s, g, gi, gw, huge, std::nullopt, TernaryFormat::Tq1_0);
  // For TQ1_0 the overflowing byte count appears as the largest 64-bit value and is compared with
  // the buffer's empty byte array, so the error is a length mismatch, unlike the TQ2_0 text above.
  EXPECT_EQ(e.error().message(),
            "shape mismatch: expected " + std::to_string(std::numeric_limits<std::uint64_t>::max()) + ", got 0");
  // Buffer and call agree on the format here, so the identity check passes and the unsupported
  // format is finally reported.
  big.format = TernaryFormat::I2sInt8;
  e = cpu->mpgemm_projected_vjp(x, big, s, g, gi, gw, huge, std::nullopt, TernaryFormat::I2sInt8);
  EXPECT_EQ(e.error().message(), "unsupported ternary format: I2sInt8");
}

// Five trits where 2 * 3 = 6 are needed. The reference's error comes back wrapped as a Core error
// with its own text kept after the prefix.
TEST(DispatchMpgemm, LengthFailuresComeFromTheReference) {
  std::vector<float> x(6), s(2), y(4);
  std::vector<Trit> w(5);
  auto r = dispatch_mpgemm(x, w, s, {2, 2, 3}, y);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BackendError::Kind::Core);
  EXPECT_EQ(r.error().message(), "core error: buffer length mismatch: expected 6, got 5");
}

TEST(DispatchMpgemm, RowsPerTask) {
  // A task holds 65536 / (n * k) rows, at least 1 and at most m. Here 65536 / 100 gives 655.
  EXPECT_EQ(forward_rows_per_task({1000, 10, 10}), 655u);
  EXPECT_EQ(forward_rows_per_task({3, 10, 10}), 3u);
  // 65537 products in one row exceed the budget, so the quotient of 0 is raised to one row.
  EXPECT_EQ(forward_rows_per_task({1000, 1, 65537}), 1u);
  EXPECT_EQ(forward_rows_per_task({1000, 256, 256}), 1u);
  // With k = 0 the product n * k is 0 and must not be divided by; counting it as 1 gives 65536
  // rows.
  EXPECT_EQ(forward_rows_per_task({100000, 7, 0}), 65536u);
  // n * k is 2^80, and a wrapped product of 0 would ask for a huge task instead of the single row
  // expected.
  EXPECT_EQ(forward_rows_per_task({4, std::uint64_t{1} << 40, std::uint64_t{1} << 40}), 1u);
}

// The forward product equals the reference bit for bit, NaN signs included, for every
// format, worker count and shape that exercises the panels, their tails and the task split.
TEST(CpuMpgemm, BitIdenticalToTheReference) {
  struct Shape {
    std::uint64_t m, n, k;
  };
  // The shapes put n and k on and beside multiples of 8 and 256. 1000x10x10 splits into tasks of
  // 655 and 345 rows, and 2x1x65537 gives each row its own task.
  const Shape shapes[] = {{1, 1, 1},   {3, 5, 3},    {2, 9, 4},     {4, 17, 5},     {2, 8, 7},    {3, 16, 8},
                          {5, 33, 256}, {7, 13, 300}, {1000, 10, 10}, {3, 257, 255}, {2, 1, 65537}, {6, 41, 1000},
                          {1, 75, 700},  {1, 7, 300},   {1, 300, 256},  {1, 1, 65537}};
  auto cpu = backend();
  std::mt19937 rng(11);
  for (const auto& sh : shapes) {
    const GemmShape shape{sh.m, sh.n, sh.k};
    const auto trits = random_trits(sh.n * sh.k, rng);
    const auto x = awkward_floats(sh.m * sh.k, rng, true);
    auto scales = awkward_floats(sh.n, rng, false);
    // Ensures one negative scale regardless of the random draw, so the sign it gives to zeros is
    // covered.
    if (sh.n > 2) scales[1] = -0.5f;
    std::vector<float> want(sh.m * sh.n);
    ASSERT_TRUE(reference_mpgemm(x, trits, scales, shape, want));
    for (const auto format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
      auto w = cpu->upload_weights(pack_rows(trits, sh.n, sh.k, format), shape, format);
      ASSERT_TRUE(w);
      for (std::size_t workers : {1, 2, 8}) {
        ScopedParallelWorkers pool(workers);
        // The fill value makes an output element that no task wrote stand out.
        std::vector<float> y(sh.m * sh.n, 12345.0f);
        ASSERT_TRUE(cpu->mpgemm(x, **w, scales, y, shape, format));
        EXPECT_EQ(bits(y), bits(want)) << sh.m << "x" << sh.n << "x" << sh.k << " workers " << workers;
      }
    }
  }
}

// Activation rows of every kind the forward planner sorts by: integers in the int8 range
// (the exact integer path), finite values, infinities without NaN, and NaNs of both signs.
std::vector<float> rows_of_every_kind(std::size_t m, std::size_t k, std::mt19937& rng) {
  std::vector<float> x(m * k);
  for (std::size_t i = 0; i < m; ++i) {
    float* row = x.data() + i * k;
    const auto finite = awkward_floats(k, rng, false);
    std::copy(finite.begin(), finite.end(), row);
    // Kinds repeat every five rows, so rows of different kinds lie side by side and a batch has to
    // be sorted before it is summed. Kind 1 keeps the finite values copied above.
    switch (i % 5) {
      case 0:
      case 3:
        // Yields the integers -128 to 127, both ends of the int8 range included.
        for (std::size_t t = 0; t < k; ++t) row[t] = static_cast<float>(static_cast<int>(rng() % 256) - 128);
        // An integer has no negative zero, so its sign is lost on conversion. A sum that starts at
        // +0 does not change by it, which is why the integer path can still match.
        if (k > 1) row[1] = -0.0f;
        break;
      case 1: break;
      case 2:
        if (k > 2) {
          // Two infinities of opposite sign can meet in one sum and produce a NaN from a row that
          // held none. k > 2 keeps the two positions apart.
          row[k / 2] = kInf;
          row[k - 1] = -kInf;
        }
        break;
      case 4:
        // Row 4 gets the negative NaN and row 9 the positive one, since the sign follows whether i
        // is odd.
        row[k / 3] = (i % 2) ? kNaN : -kNaN;
        break;
    }
  }
  return x;
}

// Every kernel set this machine runs, through the whole product: the activation-lane table
// (many float rows), the packed-row kernels (few float rows), the exact integer path and the
// NaN path, with ragged blocks, odd widths, partial panels and 1, 2 and 8 workers.
TEST(CpuMpgemm, EveryKernelSetAndPathEqualsTheReference) {
  struct Shape {
    std::uint64_t m, n, k;
  };
  const Shape shapes[] = {{1, 300, 700}, {1, 2000, 300}, {1, 129, 256}, {2, 37, 5},    {5, 77, 513},
                          {9, 40, 64},   {40, 45, 300},  {33, 17, 63},  {64, 300, 1000}, {70, 130, 257}};
  auto cpu = backend();
  std::mt19937 rng(23);
  for (const auto& sh : shapes) {
    const GemmShape shape{sh.m, sh.n, sh.k};
    const auto trits = random_trits(sh.n * sh.k, rng);
    const auto x = rows_of_every_kind(sh.m, sh.k, rng);
    auto scales = awkward_floats(sh.n, rng, false);
    std::vector<float> want(sh.m * sh.n);
    ASSERT_TRUE(reference_mpgemm(x, trits, scales, shape, want));
    // All rows of one kind as well, so each path also runs whole tables and panels.
    std::vector<float> finite(x.size());
    // Draws without the awkward values, so the whole batch is finite and goes down one path.
    for (auto& v : finite) v = std::normal_distribution<float>()(rng);
    std::vector<float> want_finite(sh.m * sh.n);
    ASSERT_TRUE(reference_mpgemm(finite, trits, scales, shape, want_finite));
    for (const auto format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
      auto w = cpu->upload_weights(pack_rows(trits, sh.n, sh.k, format), shape, format);
      ASSERT_TRUE(w);
      for (const cpu::Kernels* kernels : cpu::available_kernels()) {
        // Forces this kernel set for both products below and gives the former choice back at the
        // end of the iteration.
        const ScopedKernelChoice<cpu::Family> use(*kernels);
        for (std::size_t workers : {1, 2, 8}) {
          ScopedParallelWorkers pool(workers);
          std::vector<float> y(sh.m * sh.n, 12345.0f);
          ASSERT_TRUE(cpu->mpgemm(x, **w, scales, y, shape, format));
          EXPECT_EQ(bits(y), bits(want)) << sh.m << "x" << sh.n << "x" << sh.k << " " << kernels->feature << " workers "
                                         << workers << " " << ternary_format_debug(format);
          ASSERT_TRUE(cpu->mpgemm(finite, **w, scales, y, shape, format));
          EXPECT_EQ(bits(y), bits(want_finite)) << sh.m << "x" << sh.n << "x" << sh.k << " " << kernels->feature;
        }
      }
    }
  }
}

// The exact integer path holds only while k · 128 <= 2^24. Just past the bound a sum of
// int8 values can leave the range where f32 holds every integer: there the ordered float sum
// rounds, and the product must round with it.
TEST(CpuMpgemm, IntegerPathStopsAtItsBound) {
  // 2^17 terms of size 128 reach exactly 2^24, the end of the range in which f32 holds each
  // integer. One more term may pass it.
  constexpr std::uint64_t kBound = std::uint64_t{1} << 17;  // 2^24 / 128
  EXPECT_TRUE(cpu::exact_integer_width(kBound));
  EXPECT_FALSE(cpu::exact_integer_width(kBound + 1));
  auto cpu = backend();
  for (const std::uint64_t k : {kBound, kBound + 1}) {
    // At the bound, row 0 sums to -(131071 * 128) - 1 = -16777089, which f32 holds exactly. One
    // column more gives -16777217, which it does not.
    std::vector<float> x(2 * k, -128.0f);
    x[k - 1] = -1.0f;  // row 0: 2^24 - 128 + ... then an odd last term
    for (std::uint64_t t = k; t < 2 * k; ++t) x[t] = static_cast<float>((t * 7) % 255) - 127.0f;
    // The same int8 values are classed as Int8 at the bound and as Finite past it, so the width
    // decides along with the values.
    EXPECT_EQ(cpu::classify_forward_row(x.data(), k, true), k == kBound ? cpu::RowKind::Int8 : cpu::RowKind::Finite);
    const std::uint64_t n = 3;
    std::vector<Trit> trits(n * k, 1);
    // Weight row 2 mixes signs, so its running sum stays small, while rows 0 and 1 add in one
    // direction only.
    for (std::uint64_t t = 0; t < k; t += 3) trits[2 * k + t] = -1;
    std::vector<float> scales{1.0f, 0.5f, -3.0f}, want(2 * n);
    const GemmShape shape{2, n, k};
    ASSERT_TRUE(reference_mpgemm(x, trits, scales, shape, want));
    if (k == kBound + 1) {
      // Row 0's exact sum is -2^24 - 1, which f32 does not hold: the reference rounded.
      EXPECT_EQ(want[0], -16777216.0f);
    }
    for (const auto format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
      auto w = cpu->upload_weights(pack_rows(trits, n, k, format), shape, format);
      ASSERT_TRUE(w);
      for (const cpu::Kernels* kernels : cpu::available_kernels()) {
        const ScopedKernelChoice<cpu::Family> use(*kernels);
        std::vector<float> y(2 * n);
        ASSERT_TRUE(cpu->mpgemm(x, **w, scales, y, shape, format));
        EXPECT_EQ(bits(y), bits(want)) << k << " " << kernels->feature;
        // The interface's quantized product runs its levels through the same product.
        std::vector<float> yq(2 * n), q(2 * k), act(2);
        ASSERT_TRUE(cpu->mpgemm_with_act_quant(x, **w, scales, yq, shape, format));
        quantize_act_int8(x, 2, k, q, act);
        std::vector<float> wantq(2 * n);
        ASSERT_TRUE(reference_mpgemm(q, trits, scales, shape, wantq));
        // The quantizer gives one scale per activation row, and i / n finds it: with n = 3, output
        // 4 belongs to row 1. The activation scale multiplies the already scaled sum, an order
        // that matters for the last bit.
        for (std::size_t i = 0; i < wantq.size(); ++i) wantq[i] = act[i / n] * wantq[i];
        EXPECT_EQ(bits(yq), bits(wantq)) << k << " " << kernels->feature;
      }
    }
  }
}

TEST(CpuMpgemm, EmptyInnerWidthAndEmptyOutputs) {
  auto cpu = backend();
  // k = 0 needs no packed bytes at all, so an empty upload is valid even with three rows.
  auto w = cpu->upload_weights({}, {2, 3, 0}, TernaryFormat::Tq2_0);
  ASSERT_TRUE(w);
  std::vector<float> scales{-2.0f, kInf, 3.0f}, y(6, 7.0f);
  ASSERT_TRUE(cpu->mpgemm({}, **w, scales, y, {2, 3, 0}, TernaryFormat::Tq2_0));
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(y[i * 3]), 0x80000000u);
    EXPECT_TRUE(std::isnan(y[i * 3 + 1]));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(y[i * 3 + 2]), 0u);
  }
  // No weight rows give an empty buffer and an empty output, though the activations below still
  // have their full 3 * 256 length.
  auto none = cpu->upload_weights({}, {0, 0, 256}, TernaryFormat::Tq1_0);
  ASSERT_TRUE(none);
  std::vector<float> x(3 * 256, 1.0f);
  EXPECT_TRUE(cpu->mpgemm(x, **none, {}, {}, {3, 0, 256}, TernaryFormat::Tq1_0));
  auto some = cpu->upload_weights(std::vector<std::uint8_t>(4 * 54), {0, 4, 256}, TernaryFormat::Tq1_0);
  ASSERT_TRUE(some);
  std::vector<float> four(4, 1.0f);
  // The opposite case: four weight rows are present but the batch is empty, so the scales are
  // checked and nothing is written.
  EXPECT_TRUE(cpu->mpgemm({}, **some, four, {}, {0, 4, 256}, TernaryFormat::Tq1_0));
  // The interface's int8 path runs on this backend unchanged.
  EXPECT_TRUE(cpu->mpgemm_with_act_quant({}, **none, {}, {}, {0, 0, 256}, TernaryFormat::Tq1_0));
  std::vector<float> q(4);
  std::vector<float> xr(256, 0.5f);
  ASSERT_TRUE(cpu->mpgemm_with_act_quant(xr, **some, four, q, {1, 4, 256}, TernaryFormat::Tq1_0));
}

// Every kernel set's own packed-row sums against the portable panel sums, straight from the
// packed bytes: ragged last blocks, row counts that leave partial groups, more activation
// rows than one pass holds, rows with infinities, and a reserved TQ2_0 code anywhere in a
// row (padding included) refused.
TEST(Kernels, PackedRowSumsOfEveryKernelSetEqualThePanelSums) {
  struct Case {
    std::size_t count, k, nx;
  };
  // Row counts such as 31, 33 and 129 leave partial groups, k of 5, 300, 513 and 1000 ends inside
  // a block, and 17 activation rows exceed what one pass takes.
  const Case cases[] = {{1, 256, 1}, {8, 5, 2}, {31, 300, 1}, {33, 513, 3}, {70, 1000, 9}, {129, 256, 1}, {40, 64, 17}};
  std::mt19937 rng(31);
  for (const auto& c : cases) {
    const auto trits = random_trits(c.count * c.k, rng);
    std::vector<std::vector<float>> rows(c.nx);
    std::vector<const float*> xs(c.nx);
    std::vector<cpu::RowValues> values(c.nx);
    for (std::size_t i = 0; i < c.nx; ++i) {
      rows[i] = awkward_floats(c.k, rng, false);
      if (i % 3 == 1 && c.k > 2) {
        rows[i][c.k / 2] = kInf;
        rows[i][c.k - 1] = -kInf;
      }
      xs[i] = rows[i].data();
      values[i] = cpu::classify_row(xs[i], c.k);
    }
    for (const auto format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
      const bool tq1 = format == TernaryFormat::Tq1_0;
      auto packed = pack_rows(trits, c.count, c.k, format);
      const std::size_t row_bytes = packed.size() / c.count;
      const cpu::PackedRows pr{packed.data(), row_bytes, c.count, c.k, tq1};
      std::vector<float> want(c.nx * c.count);
      ASSERT_TRUE(row_panels::signed_sums(pr, 0, c.count, xs, values, row_panels::sums_scalar, std::nullopt,
                                          want.data()));
      for (const cpu::Kernels* kernels : cpu::available_kernels()) {
        // A set without packed-row kernels has nothing to compare here; the portable set is such a
        // one.
        if (kernels->packed_row_sums == nullptr) continue;
        std::vector<float> got(c.nx * c.count, 12345.0f);
        ASSERT_TRUE(kernels->packed_row_sums(pr, xs.data(), c.nx, got.data())) << kernels->feature;
        EXPECT_EQ(bits(got), bits(want)) << kernels->feature << " " << c.count << "x" << c.k << " nx " << c.nx << " "
                                         << ternary_format_debug(format);
        if (tq1) continue;
        // A code 3 in the last row's last byte of codes, which holds padding when k is ragged.
        const std::size_t at = (c.count - 1) * row_bytes + row_bytes - 3;
        const std::uint8_t kept = packed[at];
        packed[at] = static_cast<std::uint8_t>(kept | 0xC0);
        EXPECT_FALSE(kernels->packed_row_sums(pr, xs.data(), c.nx, got.data())) << kernels->feature;
        // The packed bytes are shared by the kernel sets in this loop, so the reserved code is
        // taken out again before the next set runs.
        packed[at] = kept;
      }
    }
  }
}

// The format layer's forms: every set the ONNX ternary operator may run is the CPU backend's
// kernel set of the same instruction set (the same panel sums and packed-row sums), and the
// hook that forces a set holds it for its lifetime, nests, and gives back the choice.
TEST(Kernels, FormatLayerSumsAndTheirHook) {
  const row_panels::SumsFn sums = row_panels::active_sums();
  const row_panels::PackedSumsFn packed = row_panels::active_packed_sums();
  const auto sets = row_panels::Family::available();
  // The choice made without a hook is the last entry of the list of available sets.
  EXPECT_EQ(&row_panels::Family::active(), sets.back());
  for (const row_panels::SumKernels* set : sets) {
    const cpu::Kernels* same = nullptr;
    for (const cpu::Kernels* kernels : cpu::available_kernels()) {
      // The two families name their common fallback differently, so an unnamed CPU set is matched
      // with the one called portable.
      if ((kernels->feature.empty() ? "portable" : kernels->feature) == set->name) same = kernels;
    }
    ASSERT_NE(same, nullptr) << set->name;
    EXPECT_EQ(set->sums, same->panel_sums) << set->name;
    EXPECT_EQ(set->packed_sums, same->packed_row_sums) << set->name;
  }
  {
    const ScopedKernelChoice<row_panels::Family> portable(row_panels::Family::portable());
    EXPECT_EQ(row_panels::active_sums(), &row_panels::sums_scalar);
    EXPECT_EQ(row_panels::active_packed_sums(), nullptr);
    {
      const ScopedKernelChoice<row_panels::Family> nested(*sets.back());
      EXPECT_EQ(row_panels::active_sums(), sums);
    }
    // Leaving the inner scope restores the portable choice that was in force when it began, not
    // the original one. The original returns only after the outer scope ends.
    EXPECT_EQ(row_panels::active_sums(), &row_panels::sums_scalar);
  }
  EXPECT_EQ(row_panels::active_sums(), sums);
  EXPECT_EQ(row_panels::active_packed_sums(), packed);
}

TEST(Kernels, ActivePathEqualsScalarPath) {
  const auto& scalar = cpu::scalar_kernels();
  const auto& active = cpu::active_kernels();
  std::mt19937 rng(5);
  for (std::size_t groups : {1, 2, 3, 4, 5, 9}) {
    for (std::size_t k : {0, 1, 2, 3, 7, 8, 9, 31, 64, 1000}) {
      // Trits are laid out as panels of eight rows: for each t, eight trits lie next to each
      // other, and one panel takes k * 8 entries.
      const auto panels = random_trits(groups * 8 * k, rng);
      // Each row kind on rows of that kind: finite, with infinities, with NaNs of both signs.
      auto finite = awkward_floats(k, rng, false);
      auto infinite = finite;
      auto with_nan = awkward_floats(k, rng, true);
      // Positions 1 and k - 1 coincide or do not exist for smaller k. Narrow rows then keep their
      // drawn values, and their class is not asserted.
      if (k > 2) {
        infinite[1] = kInf;
        infinite[k - 1] = -kInf;
        with_nan[1] = -kNaN;
      }
      const std::pair<cpu::RowValues, const std::vector<float>*> rows_of_kind[] = {
          {cpu::RowValues::Finite, &finite}, {cpu::RowValues::NoNaN, &infinite}, {cpu::RowValues::WithNaN, &with_nan}};
      for (const auto& [values, row] : rows_of_kind) {
        const auto& x = *row;
        if (k > 2) {
          EXPECT_EQ(cpu::classify_row(x.data(), k), values);
        }
        // panel_sums adds to what the output already holds, so the arrays must start at zero.
        std::vector<float> a(groups * 8, 0.0f), b(groups * 8, 0.0f), c(groups * 8, 0.0f);
        scalar.panel_sums(x.data(), panels.data(), k * 8, k, groups, a.data(), values);
        active.panel_sums(x.data(), panels.data(), k * 8, k, groups, b.data(), values);
        EXPECT_EQ(bits(a), bits(b)) << groups << " " << k << " " << static_cast<int>(values);
        // A sum continued over two ranges of t is the same sum.
        const std::size_t half = k / 2;
        active.panel_sums(x.data(), panels.data(), k * 8, half, groups, c.data(), values);
        // For k = 7 the first call covers t = 0 to 2 and this one t = 3 to 6. The start moves by
        // eight trits per t, while the distance between panels stays k * 8.
        active.panel_sums(x.data() + half, panels.data() + half * 8, k * 8, k - half, groups, c.data(), values);
        EXPECT_EQ(bits(c), bits(b)) << groups << " " << k << " " << static_cast<int>(values);
      }
      std::vector<float> sa(k), sb(k);
      scalar.scale_trits(panels.data(), -0.75f, k, sa.data());
      active.scale_trits(panels.data(), -0.75f, k, sb.data());
      EXPECT_EQ(bits(sa), bits(sb));
      const auto rows = awkward_floats(5 * k, rng, false);
      const std::vector<float> coefs{1.5f, -0.25f, 3.0f, 1e-30f, -7.0f};
      for (std::size_t count : {0, 1, 5}) {
        auto ga = awkward_floats(k, rng, false);
        auto gb = ga;
        scalar.mac_rows_right(ga.data(), k, rows.data(), k, coefs.data(), count);
        active.mac_rows_right(gb.data(), k, rows.data(), k, coefs.data(), count);
        EXPECT_EQ(bits(ga), bits(gb));
        // The left variant continues from the results of the right one, which were just found
        // equal, so both kernels still start from the same values.
        scalar.mac_rows_left(ga.data(), k, rows.data(), k, coefs.data(), count);
        active.mac_rows_left(gb.data(), k, rows.data(), k, coefs.data(), count);
        EXPECT_EQ(bits(ga), bits(gb));
      }
    }
  }
}

struct Grads {
  std::vector<float> input, weight, bias;
};

// The plain sequential definition, in f32 with one rounding per operation.
Grads sequential_vjp(std::span<const float> x, std::span<const Trit> w, std::span<const float> s,
                     std::span<const float> g, std::uint64_t m, std::uint64_t n, std::uint64_t k) {
  // Input gradients are m by k, weight gradients n by k, and the bias has one value per weight
  // row. The loops below define the exact order of the additions that the backend has to
  // reproduce.
  Grads out{std::vector<float>(m * k, 0.0f), std::vector<float>(n * k, 0.0f), std::vector<float>(n, 0.0f)};
  for (std::uint64_t i = 0; i < m; ++i) {
    for (std::uint64_t j = 0; j < n; ++j) {
      for (std::uint64_t t = 0; t < k; ++t) {
        // Trit times scale is rounded before it meets the output gradient. Multiplying scale and
        // gradient first could change the last bit.
        const float ws = static_cast<float>(w[j * k + t]) * s[j];
        out.input[i * k + t] = out.input[i * k + t] + ws * g[i * n + j];
      }
    }
  }
  for (std::uint64_t j = 0; j < n; ++j) {
    for (std::uint64_t i = 0; i < m; ++i) {
      // The weight gradient is g times x summed over the batch in ascending order. Neither the
      // trit nor the row scale enters it.
      for (std::uint64_t t = 0; t < k; ++t) out.weight[j * k + t] = out.weight[j * k + t] + g[i * n + j] * x[i * k + t];
      out.bias[j] = out.bias[j] + g[i * n + j];
    }
  }
  return out;
}

TEST(CpuVjp, EqualsTheSequentialLoopForBothFormatsAndEveryWorkerCount) {
  struct Shape {
    std::uint64_t m, n, k;
  };
  // 20x40x0 leaves input and weight gradients empty, while the bias still has to be summed over 20
  // batch rows.
  const Shape shapes[] = {{1, 1, 1}, {3, 5, 7}, {9, 17, 256}, {33, 12, 300}, {4, 3, 1000}, {20, 40, 0}, {40, 70, 77}};
  auto cpu = backend();
  std::mt19937 rng(17);
  for (const auto& sh : shapes) {
    const GemmShape shape{sh.m, sh.n, sh.k};
    const auto trits = random_trits(sh.n * sh.k, rng);
    const auto x = awkward_floats(sh.m * sh.k, rng, false);
    const auto g = awkward_floats(sh.m * sh.n, rng, false);
    auto s = awkward_floats(sh.n, rng, false);
    const Grads want = sequential_vjp(x, trits, s, g, sh.m, sh.n, sh.k);
    for (const auto format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
      auto w = cpu->upload_weights(pack_rows(trits, sh.n, sh.k, format), shape, format);
      ASSERT_TRUE(w);
      for (std::size_t workers : {1, 2, 8}) {
        ScopedParallelWorkers pool(workers);
        // Filled with 9 to show that the call overwrites its outputs; adding to them would shift
        // the results.
        Grads got{std::vector<float>(sh.m * sh.k, 9.0f), std::vector<float>(sh.n * sh.k, 9.0f),
                  std::vector<float>(sh.n, 9.0f)};
        ASSERT_TRUE(cpu->mpgemm_projected_vjp(x, **w, s, g, got.input, got.weight, shape, std::span<float>(got.bias),
                                              format));
        EXPECT_EQ(bits(got.input), bits(want.input)) << sh.m << "x" << sh.n << "x" << sh.k;
        EXPECT_EQ(bits(got.weight), bits(want.weight)) << sh.m << "x" << sh.n << "x" << sh.k;
        EXPECT_EQ(bits(got.bias), bits(want.bias)) << sh.m << "x" << sh.n << "x" << sh.k;
      }
    }
  }
}

// A sum over no batch rows is zero, so weight gradient and bias must be cleared although no input
// row is processed.
TEST(CpuVjp, EmptyBatchZeroesWeightGradAndBias) {
  auto cpu = backend();
  std::mt19937 rng(1);
  const auto trits = random_trits(4 * 10, rng);
  for (const auto format : {TernaryFormat::Tq1_0, TernaryFormat::Tq2_0}) {
    auto w = cpu->upload_weights(pack_rows(trits, 4, 10, format), {0, 4, 10}, format);
    ASSERT_TRUE(w);
    std::vector<float> s(4, 1.0f), gw(40, 5.0f), gb(4, 5.0f);
    ASSERT_TRUE(cpu->mpgemm_projected_vjp({}, **w, s, {}, {}, gw, {0, 4, 10}, std::span<float>(gb), format));
    EXPECT_EQ(gw, std::vector<float>(40, 0.0f));
    EXPECT_EQ(gb, std::vector<float>(4, 0.0f));
    // The first call left zeros behind, so the array is filled again to prove that the call
    // without a bias clears it too.
    std::fill(gw.begin(), gw.end(), 5.0f);
    ASSERT_TRUE(cpu->mpgemm_projected_vjp({}, **w, s, {}, {}, gw, {0, 4, 10}, std::nullopt, format));
    EXPECT_EQ(gw, std::vector<float>(40, 0.0f));
  }
}

std::vector<std::uint8_t> read_data(const std::string& name) {
  std::ifstream in(std::string(QUARVEL_TEST_DATA_DIR) + "/row_codecs/" + name, std::ios::binary);
  // A file that cannot be opened yields an empty vector, which the size assertions in the caller
  // then catch.
  return {std::istreambuf_iterator<char>(in), {}};
}

template <class T>
std::vector<T> read_array(const std::string& name) {
  const auto raw = read_data(name);
  // Bytes that do not fill a whole element are dropped. The copy keeps the file's byte order, so
  // the little-endian vectors are read correctly on a little-endian host.
  std::vector<T> out(raw.size() / sizeof(T));
  std::memcpy(out.data(), raw.data(), out.size() * sizeof(T));
  return out;
}

// float64 numpy (scripts/gen_row_codec_vectors.py) agrees within f32 accumulation error.
TEST(CpuVjp, AgreesWithFloat64Numpy) {
  const std::uint64_t m = 5, n = 9, k = 300;
  const auto x = read_array<float>("vjp_x.f32le");
  const auto w = read_array<Trit>("vjp_w.i8");
  const auto s = read_array<float>("vjp_scales.f32le");
  const auto g = read_array<float>("vjp_grad_out.f32le");
  ASSERT_EQ(x.size(), m * k);
  ASSERT_EQ(w.size(), n * k);
  auto cpu = backend();
  auto buffer = cpu->upload_weights(pack_rows(w, n, k, TernaryFormat::Tq2_0), {m, n, k}, TernaryFormat::Tq2_0);
  ASSERT_TRUE(buffer);
  Grads got{std::vector<float>(m * k), std::vector<float>(n * k), std::vector<float>(n)};
  ASSERT_TRUE(cpu->mpgemm_projected_vjp(x, **buffer, s, g, got.input, got.weight, {m, n, k},
                                        std::span<float>(got.bias), TernaryFormat::Tq2_0));
  const std::pair<const char*, const std::vector<float>*> outputs[] = {
      {"vjp_grad_input.f64le", &got.input}, {"vjp_grad_weight.f64le", &got.weight}, {"vjp_grad_bias.f64le", &got.bias}};
  for (const auto& [name, values] : outputs) {
    const auto want = read_array<double>(name);
    ASSERT_EQ(want.size(), values->size()) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // The margin works out at 1e-4 * (1 + |want|): 1e-4 around zero and 1e-3 for a value of 9,
      // so small gradients are not held to a purely relative bound.
      EXPECT_NEAR((*values)[i], want[i], 1e-5 * (1.0 + std::fabs(want[i])) * 10) << name << " " << i;
    }
  }
}

}  // namespace
}  // namespace quarvel
