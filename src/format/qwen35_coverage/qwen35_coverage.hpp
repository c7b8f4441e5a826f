// The coverage policy: the frozen, per-tensor contract of the one admitted checkpoint,
// Qwen/Qwen3.6-27B at its pinned revision.
//
// Every tensor of the checkpoint must be one the contract names, stored as exact BF16 in its
// pinned shape; each gets a scope (language model, MTP drafter, vision tower), a role and a
// disposition (converted to additive ternary planes, preserved as source BF16, or excluded
// as deferred vision). The whole set must then reproduce the frozen digest of its canonical
// metadata text and the frozen totals, so no checkpoint but the pinned one is ever covered.
//
// Canonical metadata text, per tensor in ascending byte order of names:
//   name TAB "BF16" TAB dimensions in decimal joined by "," LF
// hashed with plain (unkeyed) BLAKE3 as it is produced; the text is never assembled.
//
// Canonical policy encoding (little-endian, no checksum; the source proof embeds it):
//   "QV36COV\0", u8 version 1, u32 revision length 40, the revision, u32 entry count,
//   then per entry: u32 name length (1..128), name, u8 dtype tag 1, u32 rank (1..5),
//   rank x u64 dimensions, u64 coefficients, u8 scope, u8 role, u8 disposition codes
//   (each the enumerator's position plus 1).
// The reader rebuilds the manifest through `from_metadata` and demands that the stored
// codes are the contract's and that the bytes re-encode exactly, so a decoded policy is
// always the frozen one.
//
// Pure computation: no file access, no threads, no state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/identity.hpp"
#include "platform/result.hpp"
#include "format/qwen35_coverage/qwen35_coverage_error.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"

namespace quarvel {

enum class Qwen35SourceDtype : std::uint8_t { Bfloat16 };
enum class Qwen35TensorScope : std::uint8_t { Language, MtpDrafter, DeferredVision };
enum class Qwen35TensorRole : std::uint8_t {
  TokenEmbedding,
  OutputHead,
  Normalization,
  MlpProjection,
  FullAttentionProjection,
  DeltaNetProjection,
  DeltaNetState,
  DeltaNetConvolution,
  MtpFusionProjection,
  VisionAttentionProjection,
  VisionMlpProjection,
  VisionPatchEmbedding,
  VisionPositionalEmbedding,
  VisionMergerProjection,
  Bias,
};
enum class Qwen35CoverageDisposition : std::uint8_t { AdditiveTernary, PreserveSource, ExcludedFutureVision };

struct Qwen35CoverageEntry {
  std::string name;  // 1 to 128 bytes
  Qwen35SourceDtype dtype = Qwen35SourceDtype::Bfloat16;
  std::vector<std::uint64_t> shape;  // rank 1 to 5
  std::uint64_t coefficients = 0;    // the product of the dimensions
  Qwen35TensorScope scope = Qwen35TensorScope::Language;
  Qwen35TensorRole role = Qwen35TensorRole::TokenEmbedding;
  Qwen35CoverageDisposition disposition = Qwen35CoverageDisposition::AdditiveTernary;
  friend bool operator==(const Qwen35CoverageEntry&, const Qwen35CoverageEntry&) = default;
};

struct Qwen35CoverageTotals {
  std::uint64_t tensors = 0;
  std::uint64_t coefficients = 0;
  friend bool operator==(const Qwen35CoverageTotals&, const Qwen35CoverageTotals&) = default;
};

struct Qwen35CoverageSummary {
  Qwen35CoverageTotals total, language, mtp, vision, included, additive_ternary, preserve_source,
      excluded_future_vision;

  // Counts one entry into `total`, its scope's bucket (`language` and `mtp` also into
  // `included`) and its disposition's bucket; any overflow fails and leaves the summary as
  // it was.
  Result<void, Qwen35CoverageError> include(const Qwen35CoverageEntry& entry);
  friend bool operator==(const Qwen35CoverageSummary&, const Qwen35CoverageSummary&) = default;
};

// What the contract yields when each of its tensors occurs once.
inline constexpr std::uint64_t kQwen36FrozenTensorCount = 1199;
inline constexpr std::uint64_t kQwen36FrozenMetadataBytes = 75705;
inline constexpr Digest32 kQwen36FrozenMetadataDigest = {
    0xad, 0xd3, 0x32, 0xd2, 0x3a, 0x10, 0x12, 0xaa, 0x1d, 0x77, 0x33, 0x9e, 0x04, 0x61, 0x30, 0x42,
    0xaa, 0x56, 0xfb, 0x7c, 0xab, 0x49, 0x08, 0xf7, 0x72, 0x6a, 0xc7, 0x8b, 0x78, 0xef, 0x2d, 0x8e};
inline constexpr Qwen35CoverageSummary kQwen36FrozenSummary = {
    .total = {1199, 27'781'427'952},
    .language = {851, 26'895'998'464},
    .mtp = {15, 424'699'392},
    .vision = {333, 460'730'096},
    .included = {866, 27'320'697'856},
    .additive_ternary = {506, 27'318'026'240},
    .preserve_source = {360, 2'671'616},
    .excluded_future_vision = {333, 460'730'096},
};

// Whether all sixteen numbers equal the frozen summary.
bool summary_is_expected(const Qwen35CoverageSummary& summary);

struct Qwen35MetadataIdentity {
  Digest32 digest{};
  std::uint64_t bytes = 0;
  friend bool operator==(const Qwen35MetadataIdentity&, const Qwen35MetadataIdentity&) = default;
};

// The axes every shape of the contract follows: the text model's (its decoder layers and
// the MTP layers repeat one table of suffixes) and the vision tower's.
struct Qwen35CoverageGeometry {
  std::uint64_t hidden = 0;
  std::uint64_t intermediate = 0;
  std::uint64_t vocab = 0;
  std::uint32_t language_layers = 0;
  std::uint32_t full_attention_interval = 0;  // layer i is full attention when (i + 1) is a multiple
  std::uint32_t mtp_layers = 0;
  std::uint64_t attention_heads = 0;  // the query projection holds a gate beside each head
  std::uint64_t key_value_heads = 0;
  std::uint64_t head_dim = 0;
  std::uint64_t linear_key_heads = 0;
  std::uint64_t linear_key_head_dim = 0;
  std::uint64_t linear_value_heads = 0;
  std::uint64_t linear_value_head_dim = 0;
  std::uint64_t conv_kernel = 0;
  std::uint32_t vision_blocks = 0;
  std::uint64_t vision_width = 0;
  std::uint64_t vision_intermediate = 0;
  std::uint64_t vision_in_channels = 0;
  std::uint64_t vision_temporal_patch = 0;
  std::uint64_t vision_patch = 0;
  std::uint64_t vision_positions = 0;
  std::uint64_t vision_merge = 0;  // spatial merge: the merger sees merge^2 patches at once
  std::uint64_t vision_out = 0;
  friend bool operator==(const Qwen35CoverageGeometry&, const Qwen35CoverageGeometry&) = default;
};

// The whole contract: the geometry of its shapes and the frozen values its tensor set must
// reproduce (count, canonical metadata identity, the sixteen totals).
struct Qwen35CoverageContract {
  Qwen35CoverageGeometry geometry;
  std::uint64_t tensor_count = 0;
  Qwen35MetadataIdentity metadata;
  Qwen35CoverageSummary summary;

  // The frozen contract of Qwen/Qwen3.6-27B, the only one the shipped path admits.
  static const Qwen35CoverageContract& pinned();
  // The contract of another geometry, frozen at what its own tensors yield when each occurs
  // once: the seam through which tests run the admission chain over small models.
  static Result<Qwen35CoverageContract, Qwen35CoverageError> of_geometry(const Qwen35CoverageGeometry& geometry);
  friend bool operator==(const Qwen35CoverageContract&, const Qwen35CoverageContract&) = default;
};

// Classifies one tensor of checkpoint metadata against the contract (the pinned one when
// none is given).
Result<Qwen35CoverageEntry, Qwen35CoverageError> validate_entry(std::string_view name, std::string_view dtype,
                                                                std::span<const std::uint64_t> shape,
                                                                const Qwen35CoverageContract& contract);
Result<Qwen35CoverageEntry, Qwen35CoverageError> validate_entry(std::string_view name, std::string_view dtype,
                                                                std::span<const std::uint64_t> shape);

// The plain BLAKE3 digest and the byte length of the canonical metadata text of `sorted`.
Result<Qwen35MetadataIdentity, Qwen35CoverageError> hash_metadata(std::span<const Qwen35CoverageEntry> sorted);

// One tensor of a checkpoint's metadata, borrowed: its name, its dtype text as the shard
// header writes it, and its shape.
struct Qwen35TensorMetadataRef {
  std::string_view name;
  std::string_view dtype;
  std::span<const std::uint64_t> shape;
};

// One policy entry as the reader decodes it, before revalidation; the name is borrowed
// from the input.
struct DecodedPolicyEntry {
  std::string_view name;
  std::array<std::uint64_t, 5> dims{};
  std::uint32_t rank = 0;
  std::uint64_t coefficients = 0;
  std::uint8_t scope_code = 0;
  std::uint8_t role_code = 0;
  std::uint8_t disposition_code = 0;

  std::span<const std::uint64_t> shape() const { return std::span(dims).first(rank); }
};

// A read position over policy bytes; every read fails as a malformed policy rather than run
// past the end.
class PolicyCursor {
 public:
  explicit PolicyCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The next n bytes, borrowed.
  Result<std::span<const std::uint8_t>, Qwen35CoverageError> bytes(std::size_t n);
  Result<std::uint8_t, Qwen35CoverageError> u8();
  Result<std::uint32_t, Qwen35CoverageError> u32();
  Result<std::uint64_t, Qwen35CoverageError> u64();
  // A u32 length of 1 to 128 (else `label`), that many bytes ("truncated"), valid UTF-8
  // (else `label`); borrowed from the input.
  Result<std::string_view, Qwen35CoverageError> string(std::string_view label);
  std::size_t offset() const { return offset_; }
  std::size_t remaining() const { return bytes_.size() - offset_; }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

struct Qwen35ManifestDisagreement {
  enum class Field : std::uint8_t { TensorCount, Name, Shape };
  Field field = Field::TensorCount;
  std::uint64_t index = 0;  // Name and Shape
};

inline constexpr std::array<std::uint8_t, 8> kQwen36CoveragePolicyMagic = {'Q', 'V', '3', '6', 'C', 'O', 'V', 0};
inline constexpr std::uint8_t kQwen36CoveragePolicyVersion = 1;

class Qwen35CoverageManifest {
 public:
  // Builds the manifest of a checkpoint's tensors, given in any order. Fails unless the
  // revision is the pinned one and the tensors are exactly the contract's (the pinned
  // contract when none is given).
  static Result<Qwen35CoverageManifest, Qwen35CoverageError> from_metadata(
      std::string_view revision, std::span<const Qwen35TensorMetadataRef> tensors,
      const Qwen35CoverageContract& contract);
  static Result<Qwen35CoverageManifest, Qwen35CoverageError> from_metadata(
      std::string_view revision, std::span<const Qwen35TensorMetadataRef> tensors);
  // The strict inverse of canonical_policy_bytes.
  static Result<Qwen35CoverageManifest, Qwen35CoverageError> from_canonical_policy_bytes(
      std::span<const std::uint8_t> bytes, const Qwen35CoverageContract& contract);
  static Result<Qwen35CoverageManifest, Qwen35CoverageError> from_canonical_policy_bytes(
      std::span<const std::uint8_t> bytes);

  std::vector<std::uint8_t> canonical_policy_bytes() const;
  // BLAKE3 derive-key over canonical_policy_bytes under the coverage policy context.
  Digest32 policy_digest() const;

  // Sorted by name bytes, names unique.
  std::span<const Qwen35CoverageEntry> entries() const { return entries_; }
  const Qwen35CoverageSummary& summary() const { return summary_; }
  const Digest32& metadata_digest() const { return metadata_digest_; }
  std::uint64_t metadata_record_bytes() const { return metadata_record_bytes_; }

  // How many entries have this scope and this disposition.
  std::uint64_t count(Qwen35TensorScope scope, Qwen35CoverageDisposition disposition) const;
  // The source payload the coverage implies: two bytes per BF16 coefficient (the frozen
  // total is far below 2^63 coefficients).
  std::uint64_t payload_bytes() const { return 2 * summary_.total.coefficients; }
  // What a checkpoint's language receipt must count, in this order: language tensors,
  // language matrices (converted), language tensors preserved, MTP tensors, vision tensors.
  std::array<std::uint64_t, 5> language_counts() const;
  // Where a semantic model manifest first departs from the entries: its tensor count, then
  // index by index the name and then the shape. Nothing when it lists exactly the entries.
  std::optional<Qwen35ManifestDisagreement> first_disagreement(const SemanticModelManifest& manifest) const;

  friend bool operator==(const Qwen35CoverageManifest&, const Qwen35CoverageManifest&) = default;

 private:
  Qwen35CoverageManifest(std::vector<Qwen35CoverageEntry> entries, const Qwen35CoverageSummary& summary,
                         const Qwen35MetadataIdentity& identity)
      : entries_(std::move(entries)),
        summary_(summary),
        metadata_digest_(identity.digest),
        metadata_record_bytes_(identity.bytes) {}

  std::vector<Qwen35CoverageEntry> entries_;
  Qwen35CoverageSummary summary_;
  Digest32 metadata_digest_{};
  std::uint64_t metadata_record_bytes_ = 0;
};

// Every tensor the contract names, each once, in the order of its tables (top-level names,
// the decoder layers, the MTP layers, the vision blocks): the metadata of the checkpoint,
// for tests and fixtures that stand in for it (the pinned one when no contract is given).
std::vector<Qwen35CoverageEntry> qwen36_contract_entries(const Qwen35CoverageGeometry& geometry);
std::vector<Qwen35CoverageEntry> qwen36_contract_entries();

}  // namespace quarvel
