/*
 * Turns each tile and its losses into one frame, sends the frame to the sink and keeps two running
 * digests: the identity takes the frame's bytes, the lineage takes the tile itself. The create
 * step primes both from the spec, write_tile puts the poison flag around write_checked, and finish
 * compares the totals with the spec before it gives out the digests. The index of a tile comes
 * from tiles_ alone, so callers must pass tiles in order.
 */
#include "format/drav_v2_master_writer.hpp"

#include <bit>

#include "format/drav_v2_tile.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using Error = DravV2MasterError;

}  // namespace

Result<DravV2MasterFrameWriter, DravV2MasterError> DravV2MasterFrameWriter::create(
    const DravV2MasterTensorSpec& spec) {
  QV_ASSIGN_OR_RETURN(Blake3Hasher identity, master_identity_hasher(spec));
  QV_ASSIGN_OR_RETURN(auto lineage,
                      DravV2ParentTensorLineageHasher::create(spec.shape(), 128, spec.constraint(), spec.pmax()));
  DravV2MasterFrameWriter w(spec, std::move(identity), std::move(lineage));
  // Tile 0 has the largest frame: it is full, or it is the only tile.
  if (spec.tile_count() > 0) {
    // Reserving the largest frame up front reports a lack of memory before any byte is written,
    // and the frames that follow reuse the same buffer.
    QV_ASSIGN_OR_RETURN(const std::uint64_t frame0, spec.tile_frame_bytes(0));
    if (!try_reserve_exact(w.frame_, frame0)) return unexpected(Error::allocation_failed());
  }
  return w;
}

Result<void, DravV2MasterError> DravV2MasterFrameWriter::write_tile(const DravV2Tile& tile,
                                                                    std::span<const DravV2PrefixLoss> losses,
                                                                    std::uint8_t admissible_prefix,
                                                                    TensorPayloadWriter& sink) {
  if (poisoned_) return unexpected(Error::stream_poisoned());
  auto result = write_checked(tile, losses, admissible_prefix, sink);
  // Even a failure found before any output poisons, since write_checked may already have fed the
  // tile to the lineage or bytes to the sink, and neither can be taken back.
  if (!result) poisoned_ = true;
  return result;
}

Result<void, DravV2MasterError> DravV2MasterFrameWriter::write_checked(const DravV2Tile& tile,
                                                                       std::span<const DravV2PrefixLoss> losses,
                                                                       std::uint8_t admissible_prefix,
                                                                       TensorPayloadWriter& sink) {
  const std::uint64_t t = tiles_;
  QV_ASSIGN_OR_RETURN(const std::uint64_t size, spec_->tile_frame_bytes(t));
  const std::uint8_t pmax = spec_->pmax();
  if (tile.planes().size() != pmax)
    return unexpected(Error::wrong_plane_count(pmax, static_cast<std::uint8_t>(tile.planes().size())));
  if (losses.size() != pmax)
    return unexpected(Error::wrong_plane_count(pmax, static_cast<std::uint8_t>(losses.size())));
  if (admissible_prefix < 1 || admissible_prefix > pmax)
    return unexpected(Error::invalid_admissible_prefix(admissible_prefix));
  QV_TRY(validate_prefix_curve(losses, admissible_prefix));
  // From here a failure leaves the lineage one tile ahead of the identity, which is why a failed
  // tile cannot be retried.
  QV_TRY(lineage_.push_tile(tile));

  const std::uint64_t n = spec_->tile_length(t);
  frame_.clear();
  frame_.push_back(admissible_prefix);
  // Each prefix takes 16 bytes as raw bit patterns, which keep the doubles exact. With three
  // prefixes the planes start at byte 1 + 48 = 49.
  for (const DravV2PrefixLoss& l : losses) {
    append_le(frame_, std::bit_cast<std::uint64_t>(l.curvature_loss));
    append_le(frame_, std::bit_cast<std::uint64_t>(l.plain_loss));
  }
  for (const DravV2Plane& plane : tile.planes()) {
    if (plane.len() != n) return unexpected(Error::wrong_tile_length(t, n, plane.len()));
    if (spec_->constraint() == DravV2FitConstraint::S34) {
      // Only the check matters: the frame always stores B3.
      s34_.clear();
      QV_TRY_MAP(pack_drav_v2_plane_append(DravV2Codec::S34, plane.trits(), s34_), Error::plane_failed);
    }
    QV_TRY_MAP(pack_drav_v2_plane_append(DravV2Codec::B3, plane.trits(), frame_), Error::plane_failed);
    // Low byte first: a scale of 0x3C01 goes out as 01, then 3C.
    for (const std::uint16_t s : plane.scales()) {
      frame_.push_back(static_cast<std::uint8_t>(s));
      frame_.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  // A frame that differs from the size the spec gives is stopped here, before the sink sees it.
  if (frame_.size() != size) return unexpected(Error::length_overflow());

  if (auto written = sink.write_all(frame_); !written)
    return unexpected(master_io("write tensor-master tile", written.error()));
  identity_.update(frame_);
  if (!checked_add_into(payload_bytes_, frame_.size())) return unexpected(Error::length_overflow());
  tiles_ = t + 1;
  return {};
}

Result<DravV2MasterWritten, DravV2MasterError> DravV2MasterFrameWriter::finish() && {
  if (poisoned_) return unexpected(Error::stream_poisoned());
  if (tiles_ != spec_->tile_count() || payload_bytes_ != spec_->payload_length())
    return unexpected(Error::wrong_payload_length(spec_->payload_length(), payload_bytes_));
  const Digest32 identity = identity_.finalize();
  QV_ASSIGN_OR_RETURN(const Digest32 lineage, std::move(lineage_).finish());
  return DravV2MasterWritten{identity, lineage, tiles_, payload_bytes_};
}

}  // namespace quarvel
