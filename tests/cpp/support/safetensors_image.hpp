// A safetensors image built in memory, for the test bundles and the benchmarks that publish
// one: the tensors' header written with the project's JSON writer, padded with spaces to a
// multiple of 8, then the tensors' bytes in name order. No test framework is needed.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/half.hpp"
#include "platform/json.hpp"

namespace quarvel::testing {

inline std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct PreservedTensor {
  std::string dtype = "BF16";
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> data;
};

// A safetensors image: the header padded with spaces to a multiple of 8, tensors laid out
// in name order.
inline std::vector<std::uint8_t> safetensors_image(const std::map<std::string, PreservedTensor>& tensors) {
  json::Object header;
  std::uint64_t offset = 0;
  for (const auto& [name, t] : tensors) {
    json::Object entry;
    entry.set("dtype", json::Value(t.dtype));
    json::Array shape;
    for (auto d : t.shape) shape.emplace_back(d);
    entry.set("shape", json::Value(std::move(shape)));
    json::Array offsets;
    offsets.emplace_back(offset);
    offsets.emplace_back(offset + t.data.size());
    entry.set("data_offsets", json::Value(std::move(offsets)));
    header.set(name, json::Value(std::move(entry)));
    offset += t.data.size();
  }
  std::string text = *json::write(json::Value(std::move(header)));
  while (text.size() % 8 != 0) text.push_back(' ');
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text.size() >> (8 * i));
  out.insert(out.end(), text.begin(), text.end());
  for (const auto& [name, t] : tensors) out.insert(out.end(), t.data.begin(), t.data.end());
  return out;
}

// BF16 bits of small values whose widening is exact.
inline std::vector<std::uint8_t> bf16_bytes(std::uint64_t count, std::uint32_t seed, float lo = -0.5f, float hi = 0.5f) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> value(lo, hi);
  std::vector<std::uint8_t> out;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint16_t bits = f32_to_bf16_bits(value(rng));
    out.push_back(static_cast<std::uint8_t>(bits));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

}  // namespace quarvel::testing
