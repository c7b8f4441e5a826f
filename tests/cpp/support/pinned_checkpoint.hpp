// Checkpoints of the pinned Qwen3.6-27B geometry that cost nothing to write: every tensor has
// its real name, dtype, shape and byte length in the shard headers, and the data sections
// are holes (the shard files are extended with resize_file), so only headers take space.
// A content pass over one reads the whole ~55 GB of holes, which takes about a minute:
// tests that verify content build one such checkpoint and verify it once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "file_contents.hpp"  // by its own folder: the tools build without tests/cpp on the path
#include "format/qwen35_coverage/qwen35_coverage.hpp"

namespace quarvel::testing {

struct SparseTensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
};

// Where a tensor's bytes sit: its shard file and the absolute byte range in it.
struct SparseTensorPlace {
  std::string file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// The pinned checkpoint's 1199 tensors, BF16, in the coverage contract's table order.
inline std::vector<SparseTensor> pinned_sparse_tensors() {
  std::vector<SparseTensor> out;
  for (auto& e : qwen36_contract_entries()) out.push_back({std::move(e.name), "BF16", std::move(e.shape)});
  return out;
}

inline std::uint64_t sparse_dtype_bytes(const std::string& dtype) {
  return dtype == "F32" ? 4 : dtype == "F16" || dtype == "BF16" ? 2 : 1;
}

// Writes config.json and `shards` shard files "model-0000k-of-0000n.safetensors" into `dir`,
// tensor i going to shard i mod `shards`; returns where each tensor's bytes are.
inline std::map<std::string, SparseTensorPlace> write_sparse_checkpoint(const std::string& dir,
                                                                        const std::vector<SparseTensor>& tensors,
                                                                        unsigned shards = 4,
                                                                        const std::string& config = pinned_config_text()) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/config.json", std::ios::binary) << config;
  std::map<std::string, SparseTensorPlace> places;
  for (unsigned s = 0; s < shards; ++s) {
    const std::string file = dir + fmt::format("/model-{:05}-of-{:05}.safetensors", s + 1, shards);
    std::string header = "{";
    std::uint64_t offset = 0;
    std::vector<std::pair<std::string, SparseTensorPlace>> here;
    for (std::size_t i = s; i < tensors.size(); i += shards) {
      const SparseTensor& t = tensors[i];
      std::uint64_t length = sparse_dtype_bytes(t.dtype);
      for (const auto d : t.shape) length *= d;
      if (header.size() > 1) header += ',';
      header += fmt::format("\"{}\":{{\"dtype\":\"{}\",\"shape\":[{}],\"data_offsets\":[{},{}]}}", t.name, t.dtype,
                            fmt::join(t.shape, ","), offset, offset + length);
      here.emplace_back(t.name, SparseTensorPlace{file, offset, length});
      offset += length;
    }
    header += "}";
    std::string prefix(8, '\0');
    for (int i = 0; i < 8; ++i) prefix[static_cast<std::size_t>(i)] = static_cast<char>(header.size() >> (8 * i));
    std::ofstream(file, std::ios::binary) << prefix << header;
    std::filesystem::resize_file(file, 8 + header.size() + offset);
    for (auto& [name, place] : here) {
      place.offset += 8 + header.size();
      places.emplace(name, place);
    }
  }
  return places;
}

}  // namespace quarvel::testing
