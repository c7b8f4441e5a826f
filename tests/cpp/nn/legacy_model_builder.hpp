// Whole legacy GGUF models for the runner's tests and the loader's fuzz target: the
// BitNet b1.58 metadata, the token table, the norms and every projection of each layer, with
// random trits in one of the four projection types.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gguf_builder.hpp"
#include "nn/model/legacy_tensors.hpp"
#include "platform/half.hpp"

namespace quarvel::testing {

// The configuration keys of a legacy model, under the architecture's prefix.
struct LegacyConfig {
  std::string arch = "bitnet";
  std::uint32_t embd = 64, heads = 4, kv_heads = 2, layers = 1, ff = 128, ctx = 8;
};

inline GgufBuilder& add_legacy_config(GgufBuilder& b, const LegacyConfig& c) {
  b.meta_str("general.architecture", c.arch);
  const std::string p = c.arch + ".";
  b.u32(p + "embedding_length", c.embd).u32(p + "attention.head_count", c.heads);
  b.u32(p + "attention.head_count_kv", c.kv_heads).u32(p + "block_count", c.layers);
  b.u32(p + "feed_forward_length", c.ff).u32(p + "context_length", c.ctx);
  return b.f32(p + "rope.freq_base", 10000.0f).f32(p + "attention.layer_norm_rms_epsilon", 1e-5f);
}

struct TinyModel {
  std::uint32_t layers = 2;
  std::uint32_t n_ctx = 8;
  std::uint64_t vocab = 32;
  std::optional<std::uint64_t> output_rows;  // an output head of that many rows
  std::string skip;                           // a tensor left out
  std::string wrong_width;                    // a projection given 128 input columns instead
  std::uint32_t projection_type = kGgmlI2s;   // TQ1_0 and TQ2_0 need widths of 256
  std::uint64_t embd = 64;                    // four heads of embd / 4, two of them for keys and values
  std::uint64_t ff = 128;
};

inline std::vector<float> normal_values(std::size_t n, std::mt19937& rng, float sd) {
  std::normal_distribution<float> d(0.0f, sd);
  std::vector<float> v(n);
  for (auto& x : v) x = d(rng);
  return v;
}

// Trits of k × n values in the model's projection type, every block scaled by 0.05.
inline std::vector<std::uint8_t> projection_payload(std::uint32_t type, const std::vector<std::int8_t>& trits,
                                                    std::uint64_t k, std::uint64_t n) {
  const std::uint16_t scale = f32_to_f16_bits(0.05f);
  if (type == kGgmlTq1_0 || type == kGgmlTq2_0) {
    const std::vector<Trit> t(trits.begin(), trits.end());
    return tq_rows(t, k, std::vector<std::vector<float>>(n, std::vector<float>(ternary_row_blocks(k), 0.05f)),
                   type == kGgmlTq1_0);
  }
  if (type == kGgmlQ2_0) {
    std::vector<std::uint8_t> out;
    for (std::uint64_t b = 0; b < k * n / 64; ++b) {
      auto block = q2_block(scale, 0);
      for (std::uint64_t e = 0; e < 64; ++e) {
        block[2 + e / 4] |= static_cast<std::uint8_t>((trits[64 * b + e] + 1) << (2 * (e % 4)));
      }
      out.insert(out.end(), block.begin(), block.end());
    }
    return out;
  }
  return i2s_payload(trits, 0.05f);
}

inline std::vector<std::uint8_t> build_legacy_model(const TinyModel& m) {
  std::mt19937 rng(11);
  const std::uint32_t heads = 4, kv_heads = 2;
  const std::uint64_t head_dim = m.embd / heads;
  GgufBuilder b;
  add_legacy_config(b, {"bitnet-b1.58", static_cast<std::uint32_t>(m.embd), heads, kv_heads, m.layers,
                        static_cast<std::uint32_t>(m.ff), m.n_ctx});
  const auto vec = [&](const std::string& name, std::uint64_t n, float mean) {
    if (name == m.skip) return;
    auto v = normal_values(n, rng, 0.1f);
    for (auto& x : v) x += mean;
    b.f32_tensor(name, {n}, v);
  };
  const auto proj = [&](const std::string& name, std::uint64_t k, std::uint64_t n) {
    if (name == m.skip) return;
    if (name == m.wrong_width) k = 128;
    std::vector<std::int8_t> trits(k * n);
    for (auto& t : trits) t = static_cast<std::int8_t>(static_cast<int>(rng() % 3) - 1);
    b.tensor(name, {k, n}, m.projection_type, projection_payload(m.projection_type, trits, k, n));
  };
  if (m.skip != "token_embd.weight") {
    b.f32_tensor("token_embd.weight", {m.embd, m.vocab}, normal_values(m.embd * m.vocab, rng, 1.0f));
  }
  vec("output_norm.weight", m.embd, 1.0f);
  for (std::uint32_t i = 0; i < m.layers; ++i) {
    const auto name = [i](LayerSlot s) { return NameSchema::layer(i, s); };
    vec(name(LayerSlot::AttnNorm), m.embd, 1.0f);
    vec(name(LayerSlot::AttnSubNorm), heads * head_dim, 1.0f);
    vec(name(LayerSlot::FfnNorm), m.embd, 1.0f);
    vec(name(LayerSlot::FfnSubNorm), m.ff, 1.0f);
    proj(name(LayerSlot::Q), m.embd, heads * head_dim);
    proj(name(LayerSlot::K), m.embd, kv_heads * head_dim);
    proj(name(LayerSlot::V), m.embd, kv_heads * head_dim);
    proj(name(LayerSlot::O), heads * head_dim, m.embd);
    proj(name(LayerSlot::Gate), m.embd, m.ff);
    proj(name(LayerSlot::Up), m.embd, m.ff);
    proj(name(LayerSlot::Down), m.ff, m.embd);
  }
  if (m.output_rows) proj("output.weight", m.embd, *m.output_rows);
  return b.build();
}

}  // namespace quarvel::testing
