// A tiny mapped Qwen model (hidden 32, vocab 96, 4 heads of 16 over 2 KV heads, rotary 4)
// over an in-memory package, and the two records the language and MTP graph functions take,
// for tests of those graphs and of what reads them.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "nn/qwen35_tiny_config.hpp"
#include "onnx/memory_packed_provider.hpp"
#include "onnx/model/qwen35_mtp_graph.hpp"
#include "onnx/model/qwen35_packed_causal_lm.hpp"
#include "onnx/model/qwen_causal_lm_graph.hpp"

namespace quarvel::testing {

inline const std::array<std::string, 7> kPairIdentity = {
    "Qwen/Qwen3.6-27B@rev", "qvp1_m#hf-tokenizer-assets", "quarvel.d2kf-additive-ptq@1/compact-v1",
    "source-git:abc",       "qvp1_package",               "qvp1_m#language-mtp",
    "qvp1_m#vision"};
inline const Qwen35OnnxAncestryV1 kPairAncestry{"ptq", "completion", "campaign", "admission", "selection"};

struct MappedQwenPair {
  explicit MappedQwenPair(std::uint32_t layers = 8, std::uint32_t interval = 4)
      : provider(MemoryPackedProvider::of_schema(tiny_config(layers, interval))) {
    auto config = Qwen35ExportConfig::from_checkpoint(tiny_config(layers, interval));
    EXPECT_TRUE(config);
    const auto& k = kPairIdentity;
    const OnnxArtifactIdentityV2 id{k[0], k[1], k[2], k[3], k[4], k[5], k[6]};
    auto mapped = map_qwen36_27b_packed_causal_lm(provider, *config, id, *config);
    EXPECT_TRUE(mapped) << mapped.error().message();
    model = std::make_unique<Qwen35PackedCausalLm>(std::move(*mapped));
    language = qwen_language_model_view(*model);
    mtp = qwen35_mtp_graph_source(*model);
  }

  std::shared_ptr<MemoryPackedProvider> provider;
  std::unique_ptr<Qwen35PackedCausalLm> model;
  QwenLanguageModelView language;
  Qwen35MtpGraphSource mtp;
};

}  // namespace quarvel::testing
