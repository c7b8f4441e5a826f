// Re-verification of a published bundle's files against the values its manifest records,
// without loading a model: one package reopened strictly (the preserved BF16 companion is
// preserved_verify.hpp's). It measures what it checks and returns it; nothing is written
// and nothing is kept.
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

}  // namespace quarvel
