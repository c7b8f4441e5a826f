// Writes the tile frames of one tensor master, in tile order, to a record's payload sink,
// hashing the master identity and the parent lineage as the frames go out so the payload is
// never read back. A failure poisons the writer: a half-written master is never finished.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "format/drav_v2_master.hpp"
#include "format/drav_v2_master_frames.hpp"
#include "format/tensor_payload.hpp"
#include "platform/blake3.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct DravV2MasterWritten {
  Digest32 identity{};
  Digest32 lineage{};
  std::uint64_t tiles = 0;
  std::uint64_t payload_bytes = 0;
};

// The record is borrowed and must outlive the writer.
class DravV2MasterFrameWriter {
 public:
  // Starts the identity exactly as the streaming decoder does (identity context, schema tag,
  // record length, record) and the lineage over the record's shape, group128, constraint and
  // pmax.
  static Result<DravV2MasterFrameWriter, DravV2MasterError> create(const DravV2MasterTensorSpec& spec);

  // The frame of the next tile: `admissible_prefix`, the pmax loss pairs, then every plane's
  // B3 trits and f16 scales; written with one call. The tile must hold pmax planes of the
  // tile's length, and for an S34 master each plane must encode as S34.
  Result<void, DravV2MasterError> write_tile(const DravV2Tile& tile, std::span<const DravV2PrefixLoss> losses,
                                             std::uint8_t admissible_prefix, TensorPayloadWriter& sink);

  // Every tile written and the payload length met; then the two digests.
  Result<DravV2MasterWritten, DravV2MasterError> finish() &&;

  std::uint64_t tiles() const { return tiles_; }
  std::uint64_t payload_bytes() const { return payload_bytes_; }

 private:
  DravV2MasterFrameWriter(const DravV2MasterTensorSpec& spec, Blake3Hasher identity,
                          DravV2ParentTensorLineageHasher lineage)
      : spec_(&spec),
        identity_(staged_for_stream(std::move(identity), spec.payload_length())),
        lineage_(std::move(lineage)) {}
  Result<void, DravV2MasterError> write_checked(const DravV2Tile& tile, std::span<const DravV2PrefixLoss> losses,
                                                std::uint8_t admissible_prefix, TensorPayloadWriter& sink);

  const DravV2MasterTensorSpec* spec_;
  Blake3StagedHasher identity_;
  DravV2ParentTensorLineageHasher lineage_;
  std::vector<std::uint8_t> frame_;  // one frame, reused
  std::vector<std::uint8_t> s34_;    // scratch of the S34 encodability check
  std::uint64_t tiles_ = 0;
  std::uint64_t payload_bytes_ = 0;
  bool poisoned_ = false;
};

}  // namespace quarvel
