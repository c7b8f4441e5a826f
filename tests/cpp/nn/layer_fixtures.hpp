// Small projections and configurations for the layer tests: exact projections over packaged
// planes with random trits and f16 group scales (their dense f32 weights are exact), and
// quantized ternary ones.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "cpu/cpu_backend.hpp"
#include "nn/layers/projection.hpp"
#include "nn/qwen35_config.hpp"
#include "packaged_matrix.hpp"
#include "platform/half.hpp"
#include "support/sample_data.hpp"

namespace quarvel::testing {

// One backend is built on the first call and shared by later callers. It lives until static
// destruction, so a layer may keep a reference to it for the length of a test.
inline const CpuBackend& cpu() {
  static const CpuBackend backend;
  return backend;
}

inline std::shared_ptr<const HostDravV2Linear> packaged_matrix(std::uint64_t rows, std::uint64_t cols,
                                                              const std::vector<Trit>& trits,
                                                              const std::vector<std::uint16_t>& scales) {
  // A build failure is recorded as a non-fatal test failure and turned into a null pointer, so the
  // calling test keeps running and must not dereference the result blindly.
  auto linear = packaged_matrix_from(rows, cols, trits, scales);
  EXPECT_TRUE(linear) << (linear ? "" : linear.error().message());
  return linear ? *linear : nullptr;
}

inline std::shared_ptr<const HostDravV2Linear> random_matrix(std::uint64_t rows, std::uint64_t cols,
                                                            std::uint32_t seed, float max_scale = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> trit(-1, 1);
  std::uniform_real_distribution<float> scale(0.05f, max_scale);
  std::vector<Trit> trits(rows * cols);
  for (auto& t : trits) t = static_cast<Trit>(trit(rng));
  // One scale covers 64 consecutive trits of the flattened matrix, so a group may span two rows: 3
  // × 100 trits need 5 scales, the last for 44 trits. Trits are drawn before scales from the same
  // generator; swapping the loops would change the matrix behind each seed. max_scale must not be
  // below 0.05.
  std::vector<std::uint16_t> scales(ceil_div(rows * cols, 64));
  for (auto& s : scales) s = f32_to_f16_bits(scale(rng));
  return packaged_matrix(rows, cols, trits, scales);
}

inline Projection exact(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed, float max_scale = 0.5f) {
  return Projection(random_matrix(rows, cols, seed, max_scale));
}

inline Projection quantized(std::uint64_t rows, std::uint64_t cols, std::uint32_t seed, float scale = 0.05f) {
  std::mt19937 rng(seed);
  std::vector<Trit> trits(rows * cols);
  // The remainders 0, 1 and 2 become -1, 0 and 1. Unlike the exact matrices, a single scale serves
  // the whole projection.
  for (auto& t : trits) t = static_cast<Trit>(static_cast<int>(rng() % 3) - 1);
  auto l = TernaryLinear::create(cpu(), trits, rows, cols, scale);
  EXPECT_TRUE(l) << (l ? "" : l.error().message());
  return Projection(std::move(*l));
}

// The layer tests build each layer twice, once over exact and once over quantized projections.
inline Projection exact_or_quantized(bool quantized_mode, std::uint64_t rows, std::uint64_t cols, std::uint32_t seed) {
  // Neither call passes a scale, so quantized projections use 0.05 and exact ones draw theirs
  // between 0.05 and 0.5. The same seed does not give the two modes the same weights.
  return quantized_mode ? quantized(rows, cols, seed) : exact(rows, cols, seed);
}

inline std::vector<Trit> random_trits(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(-1, 1);
  std::vector<Trit> t(n);
  for (auto& x : t) x = static_cast<Trit>(d(rng));
  return t;
}

// Comparing bit patterns tells 0.0 from -0.0 and lets a NaN equal an identical NaN, which == on
// floats does not.
inline std::uint32_t f32_bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Stops at the first differing element. The ASSERT macros return from this helper alone, so the
// calling test goes on after a mismatch.
inline void expect_same_bits(std::span<const float> got, std::span<const float> want, const std::string& label) {
  ASSERT_EQ(got.size(), want.size()) << label;
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(f32_bits(got[i]), f32_bits(want[i])) << label << " at " << i << ": " << got[i] << " vs " << want[i];
  }
}

// A small Qwen 3.5 text configuration with both mixers' geometry.
inline Qwen35TextConfig tiny_text_config() {
  Qwen35TextConfig c;
  c.model_type = "qwen3_5_text";
  c.num_hidden_layers = 4;
  c.hidden_size = 32;
  c.intermediate_size = 48;
  c.vocab_size = 64;
  c.max_position_embeddings = 64;
  c.full_attention_interval = 4;
  c.full_attention = {4, 2, 16, false, 0.0, Qwen35OutputGate::Sigmoid,
                      Qwen35NormWeightSemantics::ZeroCenteredOnePlusWeight};
  c.delta_net = {4, 2, 4, 8, 16, Qwen35Dtype::Float32, Qwen35OutputGate::Swish,
                 Qwen35NormWeightSemantics::UnitCenteredDirectWeight};
  c.rope.theta = 10000.0;
  c.rope.partial_rotary_factor = 0.25;
  // Agrees with the factor above: a quarter of the full-attention head width of 16 is 4.
  c.rope.rotary_dim = 4;
  c.rms_norm_eps = 1e-6;
  c.use_cache = true;
  return c;
}

}  // namespace quarvel::testing
