// A module conversion directory's manifest, "conversion.json": the records it holds, the
// JSON reading rules every record of the directory shares, the SHA-256 digest text, the
// artifact identity over a canonical rewrite of the manifest's raw bytes, and the checks of
// the manifest, of its receipt references and of its coverage.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "publish/module_conversion/module_conversion_error.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"
#include "platform/sha256.hpp"

namespace quarvel::module_conversion {

inline constexpr std::string_view kManifestFile = "conversion.json";
inline constexpr std::string_view kArtifactKind = "quarvel.module-additive-ptq-v2";

struct ReceiptReference {
  std::string file;
  std::string digest;
  std::uint64_t bytes = 0;
};

struct CoverageEntry {
  std::string path;
  std::vector<std::string> aliases;
  std::string disposition;
  std::string reason;
  std::uint64_t numel = 0;
  std::uint64_t logical_bytes = 0;
};

struct CoverageReceipt {
  std::uint64_t schema_version = 0;
  std::vector<CoverageEntry> entries;
};

struct ConversionManifest {
  std::uint64_t schema_version = 0;
  std::string artifact_kind;
  std::string source_model_digest;
  std::string evidence_id;
  std::string algorithm_id;
  std::string recipe_id;
  std::string artifact_id;
  json::Value config;
  CoverageReceipt coverage;
  std::vector<ReceiptReference> weight_receipts;
};

// "conversion.json" under the directory's reading rules: exactly its keys, or its values
// as an array in declaration order; only white space after it.
Result<ConversionManifest, JsonError> parse_conversion_manifest(std::string_view text);

// The field readers that the weight receipts share with the manifest.
namespace reading {
// Stores a field's value, or passes its reading failure on.
template <class T>
Result<void, JsonError> into(T& field, Result<T, JsonError> read) {
  if (!read) return unexpected(std::move(read).error());
  field = std::move(*read);
  return {};
}
Result<std::string, JsonError> string_field(json::Reader& reader);
Result<std::vector<std::string>, JsonError> string_list(json::Reader& reader);
Result<std::vector<std::uint64_t>, JsonError> u64_list(json::Reader& reader);
// Any JSON number as a double (an integer becomes its nearest double).
Result<double, JsonError> f64_field(json::Reader& reader);
}  // namespace reading

// "sha256:" and 64 hexadecimal digits of either case: 71 bytes.
bool is_sha256(std::string_view text);
// "sha256:" and the digest's 64 lower-case hexadecimal digits.
std::string prefixed_digest(const Sha256Digest& digest);
// SHA-256 of an open file from its position to its end, through one 64 KiB buffer; the file
// is not rewound.
Result<std::string, ModuleConversionError> hash_reader(const File& file);
// The form of `expected`, then the length, then the digest of the bytes: the bytes are
// hashed only when the first two hold.
Result<void, ModuleConversionError> verify_bytes(std::span<const std::uint8_t> bytes, std::string_view expected,
                                                 std::uint64_t expected_length);

// The canonical rewrite of the raw manifest bytes that the artifact identity digests: the
// top-level "artifact_id" removed, keys sorted at every depth, no white space, numbers
// written as they were read (integers plainly, every other number as its shortest double).
Result<std::string, ModuleConversionError> canonical_identity_text(std::string_view raw);

// The manifest's own fields, then its artifact identity over `raw`, the exact bytes it was
// read from.
Result<void, ModuleConversionError> validate_manifest(const ConversionManifest& manifest, std::string_view raw);

// "weight-00000.json" for index 0: at least five digits.
std::string weight_receipt_file(std::uint64_t index);

// What the coverage check reads of an admitted weight.
struct CoverageWeight {
  std::string_view path;
  std::span<const std::string> aliases;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

// The selected entries of the coverage, in path order, against the weights, in path order:
// the same paths once each, the same aliases in order, and numel equal to rows × columns.
Result<void, ModuleConversionError> validate_coverage(const CoverageReceipt& coverage,
                                                      std::span<const CoverageWeight> weights);

}  // namespace quarvel::module_conversion
