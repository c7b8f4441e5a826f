/*
 * Tests activation quantization to int8 levels, the provided product that quantizes its
 * activations first, and the texts of backend errors. The product runs on a small backend that
 * keeps its weights as dense trits and multiplies with reference_mpgemm, so the expected values
 * can be worked out by hand.
 */
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "backend/backend.hpp"

namespace quarvel {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(QuantizeActInt8, RowsFromThePublishedCases) {
  // The scale is the row's largest magnitude over 127, with NaN left out: {NaN, 2} gives 2/127. In
  // the first row 0.25 · 127 = 31.75 becomes 32; in the second the scale is 1, and 2.5 to 2 beside
  // 3.5 to 4 shows ties going to even.
  struct Case {
    std::vector<float> row;
    std::vector<float> q;
    float scale;
  } cases[] = {
      {{0.5f, -1.0f, 0.25f}, {64, -127, 32}, 1.0f / 127.0f},
      {{127.0f, 2.5f, 3.5f, -2.5f}, {127, 2, 4, -2}, 1.0f},
      {{0.0f, -0.0f, 0.0f}, {0, 0, 0}, 0.0f},
      {{kNaN, 0.0f}, {0, 0}, 0.0f},
      {{kNaN, 2.0f}, {kNaN, 127}, 2.0f / 127.0f},
  };
  for (const auto& c : cases) {
    // Prefilling with -5, which no case expects, exposes an output that was left unwritten.
    std::vector<float> q(c.row.size(), -5.0f), s(1, -5.0f);
    quantize_act_int8(c.row, 1, c.row.size(), q, s);
    for (std::size_t t = 0; t < q.size(); ++t) {
      // NaN compares unequal to itself, so an expected NaN needs its own check.
      if (std::isnan(c.q[t])) {
        EXPECT_TRUE(std::isnan(q[t]));
      } else {
        EXPECT_EQ(q[t], c.q[t]) << t;
      }
    }
    // Comparing bits also tells 0 from -0, which a float comparison would not.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(s[0]), std::bit_cast<std::uint32_t>(c.scale));
  }
  // Rows without columns still get a scale: all three must be overwritten with 0.
  std::vector<float> s(3, 9.0f);
  quantize_act_int8({}, 3, 0, {}, s);
  EXPECT_EQ(s, std::vector<float>(3, 0.0f));
}

// A backend whose buffers carry dense trits, to exercise the interface's provided product.
struct DenseBuffer final : DeviceBuffer {
  std::vector<Trit> trits;
  std::uint64_t len_bytes() const override { return trits.size(); }
  const std::type_info& concrete_type() const override { return typeid(DenseBuffer); }
};

struct DenseBackend final : TernaryBackend {
  std::string_view name() const override { return "dense"; }
  std::string_view device_id() const override { return "dense"; }
  BackendCapabilities capabilities() const override { return {}; }
  Result<std::unique_ptr<DeviceBuffer>, BackendError> upload_weights(std::span<const std::uint8_t> packed,
                                                                     const GemmShape&,
                                                                     TernaryFormat) const override {
    auto b = std::make_unique<DenseBuffer>();
    // Codes 0, 1 and 2 become the trits -1, 0 and +1. The shape and format arguments are ignored,
    // so a test may pass any shape here.
    for (auto v : packed) b->trits.push_back(static_cast<Trit>(static_cast<int>(v) - 1));
    return b;
  }
  Result<void, BackendError> mpgemm(std::span<const float> x, const DeviceBuffer& w, std::span<const float> s,
                                    std::span<float> y, const GemmShape& shape, TernaryFormat) const override {
    const auto* dense = w.as_any<DenseBuffer>();
    if (dense == nullptr) return unexpected(BackendError::invalid_input("buffer is not a DenseBuffer"));
    QV_TRY_MAP(reference_mpgemm(x, dense->trits, s, shape, y), BackendError::from_core);
    return {};
  }
  Result<void, BackendError> mpgemm_projected_vjp(std::span<const float>, const DeviceBuffer&, std::span<const float>,
                                                  std::span<const float>, std::span<float>, std::span<float>,
                                                  const GemmShape&, std::optional<std::span<float>>,
                                                  TernaryFormat) const override {
    // No test here asks for gradients, so the call is refused outright.
    return unexpected(BackendError::backend("not supported"));
  }
};

TEST(MpgemmWithActQuant, ScalesEachRowBackAfterTheProduct) {
  DenseBackend backend;
  std::vector<std::uint8_t> codes{2, 1, 0};  // +1, 0, -1
  auto buffer = backend.upload_weights(codes, {0, 1, 3}, TernaryFormat::Tq2_0);
  ASSERT_TRUE(buffer);
  std::vector<float> x{0.5f, -1.0f, 0.25f};
  std::vector<float> s{2.0f}, y(1);
  ASSERT_TRUE(backend.mpgemm_with_act_quant(x, **buffer, s, y, {1, 1, 3}, TernaryFormat::Tq2_0));
  // The activations quantize to 64, -127 and 32, and the trits +1, 0, -1 leave 64 - 32 = 32. The
  // weight scale makes that 64 and the row scale 1/127 comes last; the grouping matters because
  // the comparison is exact.
  const float expected = (1.0f / 127.0f) * ((64.0f - 32.0f) * 2.0f);
  EXPECT_EQ(y[0], expected);
  EXPECT_EQ(backend.as_concrete(), nullptr);
}

TEST(MpgemmWithActQuant, ChecksXThenYThenScales) {
  DenseBackend backend;
  auto buffer = backend.upload_weights({}, {0, 0, 3}, TernaryFormat::Tq2_0);
  std::vector<float> x2(2), x3(3), y0, y5(5), s0, s1(1);
  // x, y and the scales all have wrong lengths here, so the message shows which is checked first.
  // The next calls correct one argument at a time.
  auto r = backend.mpgemm_with_act_quant(x2, **buffer, s0, y5, {1, 2, 3}, TernaryFormat::Tq2_0);
  EXPECT_EQ(r.error().message(), "shape mismatch: expected 3, got 2");
  r = backend.mpgemm_with_act_quant(x3, **buffer, s0, y5, {1, 2, 3}, TernaryFormat::Tq2_0);
  EXPECT_EQ(r.error().message(), "shape mismatch: expected 2, got 5");
  // With n = 0 an empty y is right, which leaves the single scale as the only wrong length.
  r = backend.mpgemm_with_act_quant(x3, **buffer, s1, y0, {1, 0, 3}, TernaryFormat::Tq2_0);
  EXPECT_EQ(r.error().message(), "shape mismatch: expected 0, got 1");
  ASSERT_TRUE(backend.mpgemm_with_act_quant(x3, **buffer, s0, y0, {1, 0, 3}, TernaryFormat::Tq2_0));
}

TEST(BackendError, Messages) {
  EXPECT_EQ(BackendError::shape_mismatch(3, 2).message(), "shape mismatch: expected 3, got 2");
  EXPECT_EQ(BackendError::unsupported_format(TernaryFormat::I2sInt8).message(), "unsupported ternary format: I2sInt8");
  EXPECT_EQ(BackendError::out_of_device_memory(64).message(), "out of device memory: requested 64 bytes");
  EXPECT_EQ(BackendError::invalid_input("x").message(), "invalid input: x");
  EXPECT_EQ(BackendError::backend("y").message(), "backend error: y");
  // The core error keeps its own text behind a "core error: " prefix.
  EXPECT_EQ(BackendError::from_core(TritError::length_mismatch(6, 5)).message(),
            "core error: buffer length mismatch: expected 6, got 5");
}

}  // namespace
}  // namespace quarvel
