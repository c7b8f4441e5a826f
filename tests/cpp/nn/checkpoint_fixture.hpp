// Safetensors images for the scratch checkpoint directories of the shard tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/checked.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::testing {

// Nothing checks that `bytes` matches `dtype` and `shape`, so a test can describe an inconsistent
// tensor. `name` and `dtype` go into the JSON unescaped and must not need escaping.
struct TensorSpec {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> bytes;
};

// A safetensors image of the given tensors, laid out in the given order.
inline std::vector<std::uint8_t> safetensors_image(const std::vector<TensorSpec>& tensors) {
  std::string header = "{";
  // Counts from the start of the data after the header, not from the start of the file. Payloads
  // of 8 and 4 bytes get offsets [0,8] and [8,12].
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < tensors.size(); ++i) {
    const auto& t = tensors[i];
    if (i > 0) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (std::size_t d = 0; d < t.shape.size(); ++d) {
      if (d > 0) header += ',';
      header += std::to_string(t.shape[d]);
    }
    header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(offset + t.bytes.size()) + "]}";
    offset += t.bytes.size();
  }
  header += "}";
  std::vector<std::uint8_t> out;
  out.reserve(8 + header.size() + offset);
  // Writes the header length as eight little-endian bytes. Widening to 64 bits first keeps shifts
  // of up to 56 defined where `size_t` is narrower.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(header.size()) >> (8 * i)));
  for (char c : header) out.push_back(static_cast<std::uint8_t>(c));
  for (const auto& t : tensors) {
    for (std::uint8_t b : t.bytes) out.push_back(b);
  }
  return out;
}

// An F32 tensor of the given shape holding 0, 1, 2, ...
inline TensorSpec f32_tensor(std::string name, std::vector<std::uint64_t> shape) {
  // Must run before `shape` is moved into the spec below. The result is dereferenced unchecked, so
  // the product has to fit.
  const std::uint64_t n = *checked_product(shape);
  TensorSpec t{std::move(name), "F32", std::move(shape), {}};
  for (std::uint64_t i = 0; i < n; ++i) {
    const float f = static_cast<float>(i);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&f);
    t.bytes.insert(t.bytes.end(), p, p + 4);
  }
  return t;
}

}  // namespace quarvel::testing
