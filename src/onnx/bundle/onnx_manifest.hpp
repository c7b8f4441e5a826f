// The ONNX bundle manifest, `quarvel-onnx-manifest.json`: written last into a staging
// directory from the verified bundle's receipt, read first by the ONNX model loader to learn
// the expected digests, the weight file's length and the sequence mode.
//
// The file is UTF-8 JSON, one object with exactly the declared keys at every level, keys
// in bytewise order, two-space indentation and no trailing newline. The reader refuses
// unknown, repeated and missing keys (`sequence_mode` may be absent or null) with the JSON
// layer's texts and positions, and accepts records only as JSON objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/blake3.hpp"
#include "platform/result.hpp"
#include "onnx/bundle/onnx_bundle_files.hpp"

namespace quarvel {

struct [[nodiscard]] OnnxManifestError {
  enum class Kind : std::uint8_t {
    File,                  // the file layer's own text
    Encode,                // "encode ONNX manifest failed: {json}"
    Parse,                 // "parse strict ONNX manifest failed: {json}"
    V1SequenceMode,        // "schema-v1 ONNX manifest must not declare sequence_mode"
    V2SequenceMode,        // "schema-v2 ONNX manifest requires sequence_mode dynamic-cache-v1"
    UnsupportedSchema,     // "unsupported ONNX bundle schema"
    FileNames,             // "ONNX manifest filenames are not canonical"
    WeightsBytes,          // "ONNX manifest weights byte count is outside runtime bounds"
    ConversionMode,        // "unsupported ONNX conversion mode"
    Digest,                // "{label} must be 64 lowercase hexadecimal characters"
    IncompleteAncestry,    // "public Qwen ONNX publication requires complete conversion ancestry"
  };
  Kind kind;
  std::string text;  // the file layer's message, the JSON layer's message or the label

  std::string message() const;
  friend bool operator==(const OnnxManifestError&, const OnnxManifestError&) = default;
};

inline constexpr std::string_view kOnnxManifestFile = "quarvel-onnx-manifest.json";
inline constexpr std::uint64_t kOnnxManifestCeiling = 1048576;
inline constexpr std::uint64_t kOnnxManifestMaxWeightsBytes = 68719476736;  // 2^36
inline constexpr std::string_view kOnnxBundleSchemaV1 = "quarvel-qwen35-onnx-bundle-v1";
inline constexpr std::string_view kOnnxBundleSchemaV2 = "quarvel-qwen35-onnx-bundle-v2";

struct ManifestGraph {
  std::string file;
  std::string blake3;
  friend bool operator==(const ManifestGraph&, const ManifestGraph&) = default;
};

struct ManifestWeights {
  std::string file;
  std::string blake3;
  std::uint64_t bytes = 0;
  friend bool operator==(const ManifestWeights&, const ManifestWeights&) = default;
};

struct ManifestIdentity {
  std::string source_model_id;
  std::string tokenizer_id;
  std::string recipe_id;
  std::string package_id;
  std::string converted_coverage_id;
  std::string deferred_coverage_id;
  friend bool operator==(const ManifestIdentity&, const ManifestIdentity&) = default;
};

struct ManifestConversion {
  std::string mode;
  std::string completion_id;
  std::string campaign_id;
  std::string admission_id;
  std::string selection_id;
  friend bool operator==(const ManifestConversion&, const ManifestConversion&) = default;
};

struct PublishedManifest {
  std::string schema;
  std::optional<std::string> sequence_mode;  // absent (or null) for v1, "dynamic-cache-v1" for v2
  ManifestGraph language;
  ManifestGraph mtp;
  ManifestWeights weights;
  ManifestIdentity identity;
  ManifestConversion conversion;

  // Whether this is a dynamic-cache bundle (v2) rather than a fixed-geometry one (v1); a
  // sequence mode that does not fit the schema, or another schema, is an error.
  Result<bool, OnnxManifestError> sequence_mode_is_dynamic() const;
  friend bool operator==(const PublishedManifest&, const PublishedManifest&) = default;
};

// What the manifest records of a verified bundle's receipt: the three digests as 64
// lowercase hex digits, the weight file's length, the sequence mode, the identity ids and
// the conversion ancestry (absent when the graphs carry none, which a manifest refuses).
struct ManifestReceipt {
  std::string language_blake3;
  std::string mtp_blake3;
  std::string weights_blake3;
  std::uint64_t weights_bytes = 0;
  std::optional<std::string> sequence_mode;
  ManifestIdentity identity;
  std::optional<ManifestConversion> conversion;
};

// Writes `quarvel-onnx-manifest.json` into the staging directory, created new and fully
// synced. A bundle without complete conversion ancestry is refused before anything is
// written.
Result<void, OnnxManifestError> write_manifest(std::string_view staging_dir, const ManifestReceipt& receipt);

// The manifest of a bundle directory, read under a 1 MiB ceiling and checked whole.
Result<PublishedManifest, OnnxManifestError> read_published_manifest(std::string_view bundle_dir);

// The 32 bytes of a manifest digest ("language.blake3", "mtp.blake3", "weights.blake3").
Result<Blake3Digest, OnnxManifestError> parse_manifest_digest(std::string_view text, std::string_view label);

}  // namespace quarvel
