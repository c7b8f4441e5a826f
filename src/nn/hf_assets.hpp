// The Hugging Face files a bundle carries besides the weights: an allow-list of eight names
// with byte caps, content checks by name, and reads that detect a file swapped or resized
// while it is read. Failures are single lines of text; the Python callers raise them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "format/identity.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct HfAssetEntry {
  std::string_view name;
  std::uint64_t cap;
};

// In byte order of the names, which is also the staging order.
inline constexpr HfAssetEntry kHfAssetAllowList[] = {
    {"chat_template.jinja", 1048576},   {"config.json", 1048576},     {"configuration.json", 65536},
    {"generation_config.json", 1048576}, {"merges.txt", 8388608},      {"tokenizer.json", 33554432},
    {"tokenizer_config.json", 1048576}, {"vocab.json", 16777216},
};

struct StagedHfAsset {
  std::string name;
  PackageId package_id;
  std::uint64_t bytes = 0;
};

struct VerifiedHfAsset {
  std::string package_id;  // printed form
  std::uint64_t bytes = 0;
};

// The allow-list entry named exactly `name`, or null.
const HfAssetEntry* find_hf_asset(std::string_view name);

// `path` must be a directory itself (a link to one does not count).
Result<void, std::string> require_directory(std::string_view path, std::string_view label);

// JSON files must parse, other files must be UTF-8, and config.json must be the pinned
// Qwen3.6-27B configuration (the configuration of `pin`, where one is given).
Result<void, std::string> validate_asset(std::string_view name, std::span<const std::uint8_t> bytes,
                                         const Qwen35Pin& pin = Qwen35Pin::shipped());

// Copies one allow-listed asset from `source_dir` into a new file in `staging_dir`.
Result<StagedHfAsset, std::string> stage_asset(std::string_view source_dir, std::string_view staging_dir,
                                               const HfAssetEntry& entry,
                                               const Qwen35Pin& pin = Qwen35Pin::shipped());

// Re-reads one asset of a bundle and proves it against its manifest entry.
Result<VerifiedHfAsset, std::string> verify_language_asset(std::string_view path, std::string_view expected_identity,
                                                           std::uint64_t expected_bytes,
                                                           const Qwen35Pin& pin = Qwen35Pin::shipped());

}  // namespace quarvel
