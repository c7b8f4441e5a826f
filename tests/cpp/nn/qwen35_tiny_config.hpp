// Small Qwen 3.5 configurations for the schema and source tests: the pinned config.json
// fixture with its axes shrunk, so that every check of the validator still applies.
#pragma once

#include <string>
#include <vector>

#include "nn/qwen35_config.hpp"
#include "platform/json.hpp"
#include "support/file_contents.hpp"

namespace quarvel::testing {

// H 32, F 64, V 96; full attention A 4, G 2, D 16; DeltaNet K 4, nk 2, nv 4, dk 8, dv 8.
// Layer i is full attention when i + 1 is a multiple of `interval`.
inline std::string tiny_config_json(std::uint32_t layers = 2, std::uint32_t interval = 2) {
  json::Value root = *json::parse(pinned_config_text());
  json::Object& text = *root.as_object()->find("text_config")->as_object();
  const auto set = [&](std::string_view key, json::Value v) { *text.find(key) = std::move(v); };
  set("hidden_size", json::Value(32));
  set("intermediate_size", json::Value(64));
  set("vocab_size", json::Value(96));
  set("num_hidden_layers", json::Value(static_cast<std::int64_t>(layers)));
  set("full_attention_interval", json::Value(static_cast<std::int64_t>(interval)));
  set("num_attention_heads", json::Value(4));
  set("num_key_value_heads", json::Value(2));
  set("head_dim", json::Value(16));
  set("linear_conv_kernel_dim", json::Value(4));
  set("linear_key_head_dim", json::Value(8));
  set("linear_num_key_heads", json::Value(2));
  set("linear_num_value_heads", json::Value(4));
  set("linear_value_head_dim", json::Value(8));
  set("max_position_embeddings", json::Value(128));
  json::Array types;
  for (std::uint32_t i = 0; i < layers; ++i) {
    types.emplace_back((i + 1) % interval == 0 ? "full_attention" : "linear_attention");
  }
  set("layer_types", json::Value(std::move(types)));
  json::Array section;
  for (int v : {1, 1, 0}) section.emplace_back(static_cast<std::int64_t>(v));
  *text.find("rope_parameters")->as_object()->find("mrope_section") = json::Value(std::move(section));
  return *json::write(root);
}

inline Qwen35CheckpointConfig tiny_config(std::uint32_t layers = 2, std::uint32_t interval = 2) {
  return *Qwen35CheckpointConfig::from_hf_config(tiny_config_json(layers, interval));
}

}  // namespace quarvel::testing
