// Re-verification of a published bundle's preserved BF16 companion against the values its
// manifest records, without loading a model: the file reopened in the one exact form the
// program writes (the packages are package_verify.hpp's). It measures what it checks and
// returns it; nothing is written and nothing is kept.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "publish/bundle_verify/bundle_verify_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct VerifiedPreservedFile {
  std::string package_id;  // printed form
  std::uint64_t tensors = 0;
  std::uint64_t payload_bytes = 0;
  std::uint64_t total_bytes = 0;
};

// The header that bounds a preserved companion before it is allocated.
inline constexpr std::uint64_t kPreservedHeaderLimit = 1048576;

// The preserved companion at `path`: an 8-byte header length, a JSON header holding only
// {"format": "pt"} metadata and BF16 tensors that tile the payload in name order, and the
// payload, with the identity of every byte. Empty texts fail here.
Result<VerifiedPreservedFile, BundleVerifyError> verify_preserved_safetensors_file(
    std::string_view path, std::string_view expected_package_id, std::uint64_t expected_tensor_count,
    std::uint64_t expected_payload_bytes, std::uint64_t expected_total_bytes);

}  // namespace quarvel
