// Re-verification of a published bundle's files against the values its manifest records,
// without loading a model: one package reopened strictly, and the preserved BF16 companion
// reopened in the one exact form the program writes. Both measure what they check and
// return it; nothing is written and nothing is kept.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "publish/bundle_verify/bundle_verify_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct VerifiedPackageFile {
  std::string package_id;   // printed form
  std::string codec;        // "d2", "b3" or "s34"
  std::uint64_t serialized_bytes = 0;
  std::uint64_t resident_bytes = 0;
};

// The package at `path` (not a link, a regular file of the expected length) read by the
// strict reader; its printed identity compared as text, then its tensor count when one is
// expected, then its serialized and resident byte counts. The caller has checked that the
// two texts are not empty.
Result<VerifiedPackageFile, BundleVerifyError> verify_drav_v2_package_file(
    std::string_view path, std::string_view expected_package_id, std::uint64_t expected_serialized_bytes,
    std::uint64_t expected_resident_bytes, std::optional<std::uint64_t> expected_tensors);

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
