// Exporting, staging and verifying Qwen ONNX bundles: the native half of the three Python
// functions, free of Python.
//
// Export admits one profile of a published PTQ bundle, maps it onto decoder layers, builds
// the language and MTP graphs over one weight file in a staging directory, verifies what
// it wrote in dynamic-cache mode, writes the manifest and publishes the directory under a
// name that must not exist. Stage copies three existing files into a staging directory,
// verifies the copies in fixed-geometry mode against digests the caller admitted on its
// own, and publishes the same way. Verify reads three files and verifies them. Every
// failure after a staging directory exists removes it with everything in it.
//
// Argument faults (`Kind::Argument`) are found before any file is touched and raised as
// ValueError; every other failure is the failing layer's own error, kept as its type until
// the Python boundary renders its display text unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nn/nn_error.hpp"
#include "nn/qwen35_config.hpp"
#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/bundle_verifier.hpp"
#include "onnx/model/graph_metadata.hpp"
#include "platform/alloc.hpp"
#include "platform/result.hpp"
#include "onnx/bundle/onnx_bundle_files.hpp"
#include "onnx/bundle/onnx_manifest.hpp"

namespace quarvel {

struct Qwen35DravV2BundleAdmission;
struct Qwen35PackedCausalLm;

struct [[nodiscard]] OnnxBundleExportError {
  enum class Kind : std::uint8_t {
    Argument,  // a fixed argument text or digest fault (ValueError before the interpreter lock is released)
    Failure,   // the failing layer's error, or one of this module's texts
  };
  // One of this module's texts, or the error of the layer that failed, as that layer gave it.
  using Cause = std::variant<std::string, OnnxBundleFileError, OnnxManifestError, OnnxModelError, NnError,
                             QwenDeltaNetGeometryError>;
  Kind kind;
  Cause cause;

  // The cause's display text.
  std::string message() const;
  friend bool operator==(const OnnxBundleExportError&, const OnnxBundleExportError&) = default;
};

// What a verified bundle proves: the three digests, the weight file's length, the verified
// facts of both graphs and the conversion ancestry (five absent values without one). The
// build identity is verified but not carried.
struct QwenOnnxBundleReceipt {
  std::string language_blake3;  // 64 lowercase hex digits
  std::string mtp_blake3;
  std::string weights_blake3;
  std::uint64_t weights_bytes = 0;
  std::uint64_t language_tokens = 0;
  std::uint64_t language_past_tokens = 0;
  std::uint64_t language_layers = 0;
  std::uint64_t mtp_tokens = 0;
  std::uint64_t mtp_past_tokens = 0;
  std::optional<std::string> sequence_mode;
  std::uint64_t mtp_layers = 0;
  std::string source_model_id;
  std::string tokenizer_id;
  std::string recipe_id;
  std::string package_id;
  std::string converted_coverage_id;
  std::string deferred_coverage_id;
  std::optional<std::string> conversion_mode;
  std::optional<std::string> completion_id;
  std::optional<std::string> campaign_id;
  std::optional<std::string> admission_id;
  std::optional<std::string> selection_id;

  // What the bundle manifest records of it.
  ManifestReceipt manifest() const;
  friend bool operator==(const QwenOnnxBundleReceipt&, const QwenOnnxBundleReceipt&) = default;
};

namespace onnx_bundle {

inline constexpr std::uint64_t kDefaultMaxGraphBytes = 268435456;        // 256 MiB
inline constexpr std::uint64_t kDefaultMaxWeightsBytes = 68719476736;    // 64 GiB
inline constexpr std::uint64_t kDefaultMaxPackageBytes = 34359738368;    // 32 GiB
inline constexpr std::uint64_t kDefaultMaxPreservedBytes = 8589934592;   // 8 GiB

// The parsed arguments of stage and verify.
struct Inputs {
  std::string language_path;
  std::string mtp_path;
  std::string weights_path;
  ExpectedBundleDigests digests;
  std::uint64_t max_graph_bytes = 0;
  std::uint64_t max_weights_bytes = 0;

  // Paths non-empty, then ceilings positive, then the three digests (language, MTP,
  // weights), each named by its argument; every failure is an argument fault.
  static Result<Inputs, OnnxBundleExportError> parse(std::string language_path, std::string mtp_path,
                                                     std::string weights_path, std::string_view language_blake3,
                                                     std::string_view mtp_blake3, std::string_view weights_blake3,
                                                     std::uint64_t max_graph_bytes, std::uint64_t max_weights_bytes);
};

// The receipt of a verification over files with these digests; it cannot fail.
QwenOnnxBundleReceipt receipt(const VerifiedExternalQwen35Bundle& verified, const ExpectedBundleDigests& digests);

// Reads both graphs whole and the weight file once under the ceilings and verifies the
// bundle in dynamic-cache mode (`dynamic`) or fixed-geometry mode. The weight file is
// streamed, never held.
Result<QwenOnnxBundleReceipt, OnnxBundleExportError> verify_paths_with_mode(const Inputs& inputs, bool dynamic);

// A bundle verified over bytes held in memory, kept for what runs them: nothing written to
// the files afterwards reaches these bytes.
struct VerifiedBundleBytes {
  QwenOnnxBundleReceipt receipt;
  VerifiedExternalQwen35Bundle verified;
  std::vector<std::uint8_t> language;
  std::vector<std::uint8_t> mtp;
  AlignedBytes weights;  // the whole weight file, 64-byte aligned
};

// `verify_paths_with_mode` with the same steps, except that the weight file is read whole
// into memory through its checked handle (`read_weights_bounded`: the bounded open's texts,
// then the bounded read's for a failed read or a file that changes while read) and verified
// there; every byte is read from the files once.
Result<VerifiedBundleBytes, OnnxBundleExportError> verify_paths_in_memory(const Inputs& inputs, bool dynamic);

// Stage after the arguments are parsed: `output_dir` empty is an argument fault; then the
// copies, the fixed-geometry verification, the ancestry requirement, the manifest and the
// publication.
Result<QwenOnnxBundleReceipt, OnnxBundleExportError> stage(const Inputs& inputs, std::string_view output_dir);

struct ExportRequest {
  std::string bundle_dir;
  std::string output_dir;
  std::string profile = "compact-v1";
  std::uint64_t tokens = 1;
  std::uint64_t past_tokens = 0;
  std::uint64_t max_package_bytes = kDefaultMaxPackageBytes;
  std::uint64_t max_preserved_bytes = kDefaultMaxPreservedBytes;
  std::uint64_t max_drav_resident_bytes = kDefaultMaxPackageBytes;
  std::uint64_t max_preserved_fp32_bytes = kDefaultMaxPreservedBytes;
};

// The three argument checks of export, in order: paths, token counts, ceilings.
Result<void, OnnxBundleExportError> check_export_arguments(const ExportRequest& request);

// The export after its argument checks, admitting against `pin` (the shipped pin for the
// Python function; a small geometry in tests) and naming the build `build_id`
// ("source-git:" and the source commit).
Result<QwenOnnxBundleReceipt, OnnxBundleExportError> export_bundle(const ExportRequest& request, const Qwen35Pin& pin,
                                                                   std::string_view build_id);

// The part of export that runs once the staging directory exists: the weight file, both
// graphs, their files, the dynamic-cache verification, the manifest and the publication.
// The caller removes the staging directory when it fails.
Result<QwenOnnxBundleReceipt, OnnxBundleExportError> export_paths(const Qwen35PackedCausalLm& mapped,
                                                                  const Qwen35DravV2BundleAdmission& admission,
                                                                  std::string_view staging,
                                                                  const CanonicalOutput& output);

// The seven identity texts of an export and its conversion ancestry, from the admission.
using ExportIdentity = OnnxArtifactIdentityTextsV2;
ExportIdentity export_identity(const Qwen35DravV2BundleAdmission& admission, std::string_view build_id);
Qwen35OnnxAncestryV1 export_ancestry(const Qwen35DravV2BundleAdmission& admission);

}  // namespace onnx_bundle
}  // namespace quarvel
