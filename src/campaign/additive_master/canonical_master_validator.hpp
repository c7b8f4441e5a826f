// What makes a stored additive master acceptable: the work record that holds it (its kind is
// the master codec, its provenance the master's model identity and semantic digest, its
// metadata the canonical master record, its payload the tile frames), the check of a record
// receipt against the master it should hold, and the campaign's payload validator, which
// decodes every tile frame while the store re-reads a payload and yields the master identity
// and parent lineage digest.
//
// The validator can also compute the scale-only fixed master digest: the master's structure,
// trits and admissible prefixes without its scales or prefix losses, so two fits that differ
// only in scales agree on it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_master_frames.hpp"
#include "format/identity.hpp"
#include "platform/blake3.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The work record of one master; a master that does not encode is Master, a refused spec Store.
Result<TensorRecordSpec, Qwen36TensorWorkError> master_record_spec(const DravV2MasterTensorSpec& master);

// Whether `receipt` is the record of `master`: its metadata decodes to this very master, its
// description is the declaration's and its record length the one the description implies (else
// Mismatch "additive master record descriptor").
Result<void, Qwen36TensorWorkError> validate_record_descriptor(const TensorRecordReceipt& receipt,
                                                               const DravV2MasterTensorSpec& master);

// How one master's fixed digest is treated: not computed, computed, or computed and required
// to equal `expected`.
struct FixedMasterMode {
  enum class Kind : std::uint8_t { Disabled, Computed, Expected };
  Kind kind = Kind::Disabled;
  Digest32 expected{};  // in Expected only

  static FixedMasterMode disabled() { return {}; }
  static FixedMasterMode computed() { return {Kind::Computed, {}}; }
  static FixedMasterMode expecting(const Digest32& digest) { return {Kind::Expected, digest}; }
  friend bool operator==(const FixedMasterMode&, const FixedMasterMode&) = default;
};

// How a campaign asks for fixed digests: Expected carries one per master, by ordinal.
struct FixedCampaignMode {
  using Kind = FixedMasterMode::Kind;
  Kind kind = Kind::Disabled;
  std::vector<Digest32> expected;  // in Expected only

  static FixedCampaignMode disabled() { return {}; }
  static FixedCampaignMode computed() { return {Kind::Computed, {}}; }

  // The mode of the master at `ordinal`; past the end of the expected list it is Mismatch
  // "scale-only fixed master count".
  Result<FixedMasterMode, Qwen36TensorWorkError> master_mode(std::uint64_t ordinal) const;
};

// BLAKE3 derive-key under the scale-only-fixed-master context over, little-endian: ordinal,
// the first three digests, u64 name length and name, u64 rank and dimensions, coefficients,
// tile count, the fit constraint (0 dense, 1 S34) and the track count; then per tile its
// counter (u64), admissible prefix and plane count, and per plane its index, its trit count
// (u64) and its trits as signed bytes.
class FixedMasterHasher {
 public:
  static FixedMasterHasher create(const DravV2MasterTensorSpec& master);

  Result<void, Qwen36TensorWorkError> push_tile(const DravV2MasterTile& tile);
  // As push_tile, for a tile the decoder hands out in place; the same bytes.
  Result<void, Qwen36TensorWorkError> push_view(const DravV2MasterTileView& tile);
  std::uint64_t tiles() const { return tiles_; }
  Digest32 finalize() const { return hasher_.finalize(); }

 private:
  explicit FixedMasterHasher(Blake3StagedHasher hasher) : hasher_(std::move(hasher)) {}

  Blake3StagedHasher hasher_;
  std::uint64_t tiles_ = 0;
};

// What a validated master payload is.
struct CanonicalMasterValidation {
  Digest32 master_identity{};
  Digest32 parent_lineage{};
  std::uint64_t payload_bytes = 0;
  std::uint64_t tiles = 0;
  std::optional<Digest32> fixed_digest;  // unless the mode was Disabled

  friend bool operator==(const CanonicalMasterValidation&, const CanonicalMasterValidation&) = default;
};

// The campaign's payload validator (a TensorPayloadValidator): chunks of any size, in order,
// a chunk may end inside a frame; every tile must hold exactly the track count of planes.
// Any failure poisons it ("tensor-master stream is poisoned" afterwards). The master is
// borrowed and must outlive the validator; it keeps one frame, never the payload.
class CanonicalMasterValidator {
 public:
  static Result<CanonicalMasterValidator, Qwen36TensorWorkError> create(const DravV2MasterTensorSpec& master,
                                                                        FixedMasterMode mode);

  Result<void, Qwen36TensorWorkError> try_push(std::span<const std::uint8_t> chunk);
  Result<CanonicalMasterValidation, Qwen36TensorWorkError> finish() &&;

 private:
  CanonicalMasterValidator(const DravV2MasterTensorSpec& master, DravV2MasterTensorDecoder decoder,
                           std::optional<FixedMasterHasher> fixed, FixedMasterMode mode)
      : master_(&master), decoder_(std::move(decoder)), fixed_(std::move(fixed)), mode_(mode) {}

  const DravV2MasterTensorSpec* master_;
  DravV2MasterTensorDecoder decoder_;
  std::optional<FixedMasterHasher> fixed_;
  FixedMasterMode mode_;
};

}  // namespace quarvel
