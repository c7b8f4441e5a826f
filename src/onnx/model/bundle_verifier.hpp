// Whether a language graph, an MTP graph and one shared weights file form a bundle this
// system wrote and its custom operators can run.
//
// Nothing is trusted by name. A verification starts from the bytes of both graph files and
// a reader over `weights.bin`, compares them with digests the caller admitted on its own
// (arguments or the bundle manifest) before anything is decoded, then decodes both graphs
// and checks their metadata, operators, input and output contract, every initializer, the
// byte layout of the weights file (every byte in exactly one range or in the zero padding
// before one; a range shared only by the two graphs' halves of the embedding and head) and
// what the two graphs must agree on. It writes nothing and keeps nothing.
//
// Two modes: fixed-geometry graphs (metadata schema "2", model version 2, frozen token
// counts) and dynamic-cache graphs (schema "3", model version 3, "dynamic-cache-v1", a
// dynamic input and output contract). The caller chooses.
//
// The first failing check ends a verification; lower layers' errors (the reader, the
// descriptor rules, the ancestry rules, the decoder) come back unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "onnx/model/external_weights.hpp"
#include "onnx/model/graph_metadata.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/blake3.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The digests a caller admitted independently, in the order language graph, MTP graph,
// weights file.
struct ExpectedBundleDigests {
  Blake3Digest language{};
  Blake3Digest mtp{};
  Blake3Digest weights{};
  friend bool operator==(const ExpectedBundleDigests&, const ExpectedBundleDigests&) = default;
};

// The digests one graph is verified against: its own, then the weights file's.
struct ExpectedGraphDigests {
  Blake3Digest model{};
  Blake3Digest weights{};
};

// One external initializer of one graph.
struct VerifiedExternalInitializer {
  std::string name;
  std::vector<std::int64_t> dims;  // as stored
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::int32_t data_type = 0;
  friend bool operator==(const VerifiedExternalInitializer&, const VerifiedExternalInitializer&) = default;
};

// What a verification keeps of one graph.
struct VerifiedExternalCausalLmModel {
  VerifiedOnnxArtifactIdentityV2 identity;
  std::optional<std::string> sequence_mode;  // "dynamic-cache-v1" in dynamic-cache mode
  Blake3Digest model_blake3{};
  Blake3Digest weights_blake3{};
  std::uint64_t weights_bytes = 0;
  std::uint64_t tokens = 0;       // frozen counts in fixed-geometry mode, 0 in dynamic-cache mode
  std::uint64_t past_tokens = 0;
  std::uint64_t layers = 0;
  friend bool operator==(const VerifiedExternalCausalLmModel&, const VerifiedExternalCausalLmModel&) = default;
};

// One verified graph as the bundle verification uses it.
struct VerifiedExternalDecoderGraph {
  VerifiedExternalCausalLmModel model;
  std::vector<VerifiedExternalInitializer> initializers;  // the external ones, in graph order
  OnnxMetadataMap metadata;
};

// The result of a bundle verification.
struct VerifiedExternalQwen35Bundle {
  VerifiedExternalCausalLmModel language;
  VerifiedExternalCausalLmModel mtp;
  std::optional<VerifiedQwen35OnnxAncestryV1> ancestry;
  // Each graph's external initializers in graph order, as verified: what a runtime that
  // hands the verified weight bytes to its sessions places where.
  std::vector<VerifiedExternalInitializer> language_initializers;
  std::vector<VerifiedExternalInitializer> mtp_initializers;
  friend bool operator==(const VerifiedExternalQwen35Bundle&, const VerifiedExternalQwen35Bundle&) = default;
};

// The dynamic-cache verification of a freshly written bundle: a reader over `weights`
// (its failure returned unchanged), the bundle verification, then the reader released.
Result<VerifiedExternalQwen35Bundle, OnnxModelError> verify_dynamic_external_qwen35_bundle_from_file(
    std::span<const std::uint8_t> language, std::span<const std::uint8_t> mtp, File weights,
    const ExpectedBundleDigests& expected);

// The bundle verification in the mode the caller asks for (`dynamic` true: dynamic-cache,
// false: fixed-geometry), over a reader the caller owns.
Result<VerifiedExternalQwen35Bundle, OnnxModelError> verify_external_qwen35_bundle_with_reader(
    std::span<const std::uint8_t> language, std::span<const std::uint8_t> mtp, ExternalDataReader& weights,
    const ExpectedBundleDigests& expected, bool dynamic);

// One graph of the kind `graph_kind`: onnx_metadata::kLanguageGraphKind ("qwen-causal-lm")
// or kMtpGraphKind ("qwen35-mtp").
Result<VerifiedExternalDecoderGraph, OnnxModelError> verify_external_decoder_graph(
    std::span<const std::uint8_t> graph, const ExternalDataReader& weights, const ExpectedGraphDigests& expected,
    std::string_view graph_kind, bool dynamic);

// The dynamic input and output contract of one decoded graph.
Result<void, OnnxModelError> verify_dynamic_decoder_io(const GraphProto& graph, std::string_view graph_kind);

// A declared dimension: a number (dim_value) or a name (dim_param).
using DeclaredDimension = std::variant<std::int64_t, std::string>;

// The readers of a graph's metadata and declared shapes, with the verifier's texts. A
// missing metadata key is "missing metadata key {key}".
struct OnnxGraphFacts {
  static Result<std::string_view, OnnxModelError> metadata_value(const OnnxMetadataMap& metadata,
                                                                 std::string_view key);
  // The value must be `expected` byte for byte; the message quotes both texts.
  static Result<void, OnnxModelError> require_metadata(const OnnxMetadataMap& metadata, std::string_view key,
                                                       std::string_view expected);
  // Unsigned decimal in its one canonical form ("+" and leading zeros refused).
  static Result<std::uint64_t, OnnxModelError> parse_usize(const OnnxMetadataMap& metadata, std::string_view key);
  // A finite positive single-precision value in its one canonical text.
  static Result<float, OnnxModelError> parse_positive_f32(const OnnxMetadataMap& metadata, std::string_view key);
  // The dimensions a graph input or output declares; dimensions with neither a number nor
  // a name are left out. A value without a tensor type with a shape is refused.
  static Result<std::vector<DeclaredDimension>, OnnxModelError> declared_dimensions(const ValueInfoProto& value);
  // The first input of that exact name.
  static Result<const ValueInfoProto*, OnnxModelError> find_declared_value(std::span<const ValueInfoProto> inputs,
                                                                           std::string_view name);
};

}  // namespace quarvel
