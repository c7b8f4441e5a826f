/*
 * Decodes the tile frames that make up the payload of a tensor master and computes two digests
 * along the way. Bytes pushed in chunks are hashed into the identity and cut into frames; each
 * frame is decoded and checked, fed to the lineage hasher and handed to a callback, in tile order.
 * The lineage hasher can also be driven on its own with tiles. Both streams stay failed after an
 * error while pushing, and finish gives digests only once the whole tensor has gone through.
 */
#include "format/drav_v2_master_frames.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "format/contexts.hpp"
#include "format/drav_v2_codec.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using Error = DravV2MasterError;

// Testing the sign bit, not x < 0, also refuses -0.0, so zero has a single accepted bit pattern.
bool valid_loss(double x) { return std::isfinite(x) && !std::signbit(x); }

// Relative slack with a floor: 1e-9 for a loss of 1000, but 1e-12 for a loss of 0.5, where the
// relative part would be only 5e-13.
double tolerance(double x) { return std::max(std::fabs(x) * 1e-12, 1e-12); }

// Prefixes 1..A only; plain losses are never compared.
Result<void, DravV2MasterError> check_monotone(std::span<const DravV2PrefixLoss> losses, std::uint8_t a) {
  // Compares each prefix with the one before it: with a = 3 the pairs are 1-2 and 2-3, with a = 1
  // there are none. The caller must have made sure that a is no larger than losses.size().
  for (std::size_t p = 1; p < a; ++p) {
    const double prev = losses[p - 1].curvature_loss;
    if (losses[p].curvature_loss > prev + tolerance(prev)) return unexpected(Error::non_monotone_curvature_loss());
  }
  return {};
}

}  // namespace

Result<void, DravV2MasterError> validate_prefix_curve(std::span<const DravV2PrefixLoss> losses,
                                                      std::uint8_t admissible_prefix) {
  // All losses are validated, even those beyond the admissible prefix. The range test has to come
  // before check_monotone, which indexes by that prefix.
  for (const auto& l : losses)
    if (!valid_loss(l.curvature_loss) || !valid_loss(l.plain_loss)) return unexpected(Error::invalid_prefix_loss());
  if (admissible_prefix < 1 || admissible_prefix > losses.size())
    return unexpected(Error::invalid_admissible_prefix(admissible_prefix));
  return check_monotone(losses, admissible_prefix);
}

// A frame holds the admissible prefix in one byte, 16 bytes of losses per plane, then for each
// plane its trits, packed five to a byte, and a 2-byte scale per 128 trits. For 232 coefficients
// and pmax 3 that is 1 + 48 + 3 × (47 + 4) = 202 bytes.
Result<DravV2MasterTile, DravV2MasterError> decode_tile(const DravV2MasterTensorSpec& spec, std::uint64_t tile_index,
                                                        std::span<const std::uint8_t> frame) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t size, spec.tile_frame_bytes(tile_index));
  // This exact size test keeps the raw loads below inside the frame, since they have no bounds
  // checks of their own.
  if (frame.size() != size) return unexpected(Error::wrong_payload_length(size, frame.size()));
  const std::size_t n = spec.tile_length(tile_index);
  const std::size_t pmax = spec.pmax();
  const std::uint8_t a = frame[0];
  std::size_t pos = 1;

  std::vector<DravV2PrefixLoss> losses;
  if (!try_reserve_exact(losses, pmax)) return unexpected(Error::allocation_failed());
  for (std::size_t p = 0; p < pmax; ++p, pos += 16) {
    const DravV2PrefixLoss l{std::bit_cast<double>(load_le<std::uint64_t>(frame.data() + pos)),
                             std::bit_cast<double>(load_le<std::uint64_t>(frame.data() + pos + 8))};
    if (!valid_loss(l.curvature_loss) || !valid_loss(l.plain_loss)) return unexpected(Error::invalid_prefix_loss());
    losses.push_back(l);
  }
  // Tested after the losses, so a frame with both faults reports the loss, and before
  // check_monotone, which needs a in range.
  if (a < 1 || a > pmax) return unexpected(Error::invalid_admissible_prefix(a));
  QV_TRY(check_monotone(losses, a));

  const std::size_t b3_bytes = (n + 4) / 5;
  const std::size_t scales = (n + 127) / 128;
  std::vector<DravV2Plane> planes;
  if (!try_reserve_exact(planes, pmax)) return unexpected(Error::allocation_failed());
  for (std::size_t k = 0; k < pmax; ++k) {
    std::vector<Trit> trits;
    if (!try_reserve_exact(trits, n)) return unexpected(Error::allocation_failed());
    QV_TRY_MAP(unpack_b3_into(frame.subspan(pos, b3_bytes), n, trits), Error::codec_failed);
    pos += b3_bytes;
    std::vector<std::uint16_t> sc(scales);
    for (auto& s : sc) {
      s = load_le<std::uint16_t>(frame.data() + pos);
      pos += 2;
    }
    auto plane = DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(sc), 128);
    if (!plane) return unexpected(Error::plane_failed(std::move(plane).error()));
    if (spec.constraint() == DravV2FitConstraint::S34) {
      // Encodable as S34: every group of four holds exactly one zero (ragged tail included).
      QV_TRY_MAP(pack_drav_v2_plane(DravV2Codec::S34, plane->trits()), Error::plane_failed);
    }
    planes.push_back(std::move(*plane));
  }
  if (pos != frame.size()) return unexpected(Error::wrong_payload_length(pos, frame.size()));
  auto tile = DravV2Tile::create(std::move(planes));
  if (!tile) return unexpected(Error::plane_failed(std::move(tile).error()));
  return DravV2MasterTile{std::move(losses), std::move(*tile), a};
}

// --- Parent lineage ----------------------------------------------------------------------

void DravV2ParentTensorLineageHasher::put_u64(std::uint64_t v) { update_le(hasher_, v); }

// Hashes a prelude before any tile: the number of dimensions, the dimensions, the group size, the
// constraint code plus one and pmax. The count in front marks where the dimensions end.
Result<DravV2ParentTensorLineageHasher, DravV2MasterError> DravV2ParentTensorLineageHasher::create(
    std::span<const std::uint64_t> dims, std::uint64_t scale_group_size, DravV2FitConstraint constraint,
    std::uint8_t pmax) {
  if (dims.empty() || std::find(dims.begin(), dims.end(), std::uint64_t{0}) != dims.end() || scale_group_size == 0)
    return unexpected(Error::invalid_shape());
  if (pmax < 1 || pmax > 3) return unexpected(Error::invalid_pmax(pmax));
  // The group size must divide 256, so that no group spans two tiles: 128 gives two per full tile,
  // while 96 is refused.
  if (scale_group_size > 256 || 256 % scale_group_size != 0)
    return unexpected(Error::plane_failed(DravV2PackageError::scale_group_size(scale_group_size)));
  std::uint64_t coefficients = 1;
  for (const std::uint64_t d : dims)
    if (!checked_mul_into(coefficients, d)) return unexpected(Error::length_overflow());

  // About a byte a trit of every plane: large tensors hash their lineage on the pool.
  std::uint64_t streamed = coefficients;
  // An overflow here is no error: the product is only a size estimate, so it is capped at the
  // largest value.
  if (!checked_mul_into(streamed, pmax)) streamed = UINT64_MAX;
  DravV2ParentTensorLineageHasher h(staged_for_stream(Blake3Hasher::derive_key(contexts::kParentTensorLineage), streamed));
  h.coefficient_count_ = coefficients;
  h.tile_count_ = ceil_div(coefficients, 256);
  h.scale_group_size_ = scale_group_size;
  h.pmax_ = pmax;
  h.put_u64(dims.size());
  for (const std::uint64_t d : dims) h.put_u64(d);
  h.put_u64(scale_group_size);
  const std::uint8_t tail[2] = {static_cast<std::uint8_t>(static_cast<std::uint8_t>(constraint) + 1), pmax};
  h.hasher_.update(tail, 2);
  return h;
}

// Gives the length the next tile must have. Asking for one beyond the last tile poisons the
// hasher, so finish then fails too, although all expected tiles went in.
Result<std::uint64_t, DravV2MasterError> DravV2ParentTensorLineageHasher::next_tile_length() {
  if (poisoned_) return unexpected(Error::stream_poisoned());
  if (tiles_pushed_ >= tile_count_) {
    poisoned_ = true;
    return unexpected(Error::too_many_tiles());
  }
  return std::min<std::uint64_t>(256, coefficient_count_ - 256 * tiles_pushed_);
}

// Hashes as it checks, so a tile refused halfway has already put bytes into the hasher. That
// cannot be undone, which is why each failure from here on poisons the stream.
Result<void, DravV2MasterError> DravV2ParentTensorLineageHasher::push_tile(const DravV2Tile& tile) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t len, next_tile_length());
  const std::uint64_t t = tiles_pushed_;
  auto fail = [this](DravV2MasterError e) {
    poisoned_ = true;
    return unexpected(std::move(e));
  };
  put_u64(t);
  put_u64(len);
  const std::uint64_t scales = ceil_div(len, scale_group_size_);
  for (const DravV2Plane& p : tile.planes()) {
    if (p.len() != len) return fail(Error::wrong_tile_length(t, len, p.len()));
    if (p.scales().size() != scales)
      return fail(Error::plane_failed(DravV2PackageError::scale_count(scales, p.scales().size())));
    // Raw two's-complement trits: -1 is 0xff, 0 is 0x00, +1 is 0x01.
    hasher_.update(p.trits().data(), p.trits().size());
    for (const std::uint16_t s : p.scales()) {
      const std::uint8_t b[2] = {static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8)};
      hasher_.update(b, 2);
    }
  }
  if (tile.planes().size() != pmax_)
    return fail(Error::wrong_plane_count(pmax_, static_cast<std::uint8_t>(tile.planes().size())));
  tiles_pushed_ = t + 1;
  return {};
}

// Must give the same digest as push_tile for the same tile, so the order of bytes and checks has
// to stay in step with it.
Result<void, DravV2MasterError> DravV2ParentTensorLineageHasher::push_view(const DravV2MasterTileView& tile) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t len, next_tile_length());
  const std::uint64_t t = tiles_pushed_;
  auto fail = [this](DravV2MasterError e) {
    poisoned_ = true;
    return unexpected(std::move(e));
  };
  const std::uint64_t scales = ceil_div(len, scale_group_size_);
  // The bytes push_tile hashes, gathered into one update: the counter and length, then per
  // plane its trits and its scales (little-endian).
  std::uint8_t bytes[16 + kDravV2MaxTilePlanes * (kDravV2TileCoefficients + 2 * kDravV2TileCoefficients)];
  std::size_t at = 0;
  store_le(bytes, t);
  store_le(bytes + 8, len);
  at = 16;
  // tile.planes must not exceed kDravV2MaxTilePlanes, for which bytes is sized; decode_in_place
  // and complete_frame both keep to that.
  for (std::size_t p = 0; p < tile.planes; ++p) {
    if (tile.trits[p].size() != len) return fail(Error::wrong_tile_length(t, len, tile.trits[p].size()));
    if (tile.scales[p].size() != scales)
      return fail(Error::plane_failed(DravV2PackageError::scale_count(scales, tile.scales[p].size())));
    std::memcpy(bytes + at, tile.trits[p].data(), tile.trits[p].size());
    at += tile.trits[p].size();
    for (const std::uint16_t s : tile.scales[p]) {
      bytes[at++] = static_cast<std::uint8_t>(s);
      bytes[at++] = static_cast<std::uint8_t>(s >> 8);
    }
  }
  hasher_.update(bytes, at);
  if (tile.planes != pmax_) return fail(Error::wrong_plane_count(pmax_, static_cast<std::uint8_t>(tile.planes)));
  tiles_pushed_ = t + 1;
  return {};
}

Result<Digest32, DravV2MasterError> DravV2ParentTensorLineageHasher::finish() && {
  if (poisoned_) return unexpected(Error::stream_poisoned());
  // The two numbers in this error are tile counts, not bytes.
  if (tiles_pushed_ < tile_count_) return unexpected(Error::wrong_payload_length(tile_count_, tiles_pushed_));
  return hasher_.finalize();
}

// --- Streaming decoder ---------------------------------------------------------------------

Result<Blake3Hasher, DravV2MasterError> master_identity_hasher(const DravV2MasterTensorSpec& spec) {
  // The record goes in with its length in front, so the hash marks where the record ends and the
  // payload begins. push_bytes_impl adds the payload to the same hasher.
  Blake3Hasher identity = Blake3Hasher::derive_key(contexts::kTensorMasterIdentity);
  identity.update(contexts::kTensorMasterRadix3Tag);
  QV_ASSIGN_OR_RETURN(const auto record, spec.canonical_bytes());
  update_le(identity, static_cast<std::uint64_t>(record.size()));
  identity.update(record);
  return identity;
}

Result<DravV2MasterTensorDecoder, DravV2MasterError> DravV2MasterTensorDecoder::create(
    const DravV2MasterTensorSpec& spec) {
  QV_ASSIGN_OR_RETURN(Blake3Hasher identity, master_identity_hasher(spec));
  if (spec.tile_count() == 0) return unexpected(Error::too_many_tiles());
  // Tile 0 has the largest frame: it is full, or it is the only tile.
  QV_ASSIGN_OR_RETURN(const std::uint64_t frame0, spec.tile_frame_bytes(0));
  // Reserved once for the largest frame, so that collecting a partial frame later needs no further
  // allocation.
  std::vector<std::uint8_t> frame;
  if (!try_reserve_exact(frame, frame0)) return unexpected(Error::allocation_failed());
  // The group size of 128 is the one both decode_tile and decode_in_place use; with another, the
  // lineage hasher could refuse their scale counts.
  QV_ASSIGN_OR_RETURN(auto lineage,
                      DravV2ParentTensorLineageHasher::create(spec.shape(), 128, spec.constraint(), spec.pmax()));
  DravV2MasterTensorDecoder d(spec, std::move(identity), std::move(lineage));
  d.frame_ = std::move(frame);
  return d;
}

Result<void, DravV2MasterError> DravV2MasterTensorDecoder::push_bytes(std::span<const std::uint8_t> chunk) {
  return push_bytes(chunk, [](DravV2MasterTile&&) -> Result<void, DravV2MasterError> { return {}; });
}

// The fast path: decodes into member buffers that are reused from frame to frame, without building
// plane objects. The spans in view point into those buffers, so they hold only until the next
// frame is decoded. On false, view is not to be used.
bool DravV2MasterTensorDecoder::decode_in_place(std::span<const std::uint8_t> frame, DravV2MasterTileView& view) {
  // The checks of decode_tile, DravV2Plane and DravV2Tile, in any order: only whether one
  // fails matters here, since a failing frame is decoded again by decode_tile.
  const auto size = spec_->tile_frame_bytes(tile_index_);
  if (!size || frame.size() != *size) return false;
  const std::size_t n = spec_->tile_length(tile_index_);
  const std::size_t pmax = spec_->pmax();
  if (n == 0 || n > kDravV2TileCoefficients || pmax == 0 || pmax > kDravV2MaxTilePlanes) return false;
  const std::uint8_t a = frame[0];
  if (a < 1 || a > pmax) return false;
  std::size_t pos = 1;
  losses_.clear();
  for (std::size_t p = 0; p < pmax; ++p, pos += 16) {
    const DravV2PrefixLoss l{std::bit_cast<double>(load_le<std::uint64_t>(frame.data() + pos)),
                             std::bit_cast<double>(load_le<std::uint64_t>(frame.data() + pos + 8))};
    if (!valid_loss(l.curvature_loss) || !valid_loss(l.plain_loss)) return false;
    losses_.push_back(l);
  }
  if (!check_monotone(losses_, a)) return false;

  const std::size_t b3_bytes = (n + 4) / 5;
  const std::size_t groups = (n + 127) / 128;
  trits_.clear();
  scales_.clear();
  for (std::size_t k = 0; k < pmax; ++k) {
    if (!unpack_b3_into(frame.subspan(pos, b3_bytes), n, trits_)) return false;
    pos += b3_bytes;
    // Taken afresh after each unpack, because appending to trits_ may move the buffer. Plane k
    // starts at k × n.
    const Trit* trits = trits_.data() + k * n;
    std::uint8_t outside = 0;
    // Adding 1 maps -1, 0 and 1 to 0, 1 and 2; other values land above 2, such as 2 at 3 or -2 at
    // 255. Collecting with OR avoids an early exit per trit.
    for (std::size_t i = 0; i < n; ++i) outside |= static_cast<std::uint8_t>(static_cast<std::uint8_t>(trits[i] + 1) > 2);
    if (outside != 0) return false;
    for (std::size_t j = 0; j < groups; ++j, pos += 2) {
      // Scales are half-precision bits: 0x3c00 (1.0) passes, while 0x7c00 (infinity) and 0x8000
      // (-0.0) do not.
      const auto bits = load_le<std::uint16_t>(frame.data() + pos);
      // Finite, sign bit clear, and +0.0 only over a group of zeros.
      if ((bits & 0x7c00) == 0x7c00 || (bits & 0x8000) != 0) return false;
      if (bits == 0) {
        // The last group may be short: with n = 232, group 1 runs from 128 to 231.
        for (std::size_t i = j * 128; i < std::min(n, j * 128 + 128); ++i)
          if (trits[i] != 0) return false;
      }
      scales_.push_back(bits);
    }
    if (spec_->constraint() == DravV2FitConstraint::S34) {
      packed_.clear();
      if (!pack_drav_v2_plane_append(DravV2Codec::S34, std::span<const Trit>(trits, n), packed_)) return false;
    }
  }
  if (pos != frame.size()) return false;
  view.prefix_losses = losses_;
  // The spans are set only now that trits_ and scales_ have stopped growing; set earlier, a
  // reallocation could leave them dangling.
  for (std::size_t k = 0; k < pmax; ++k) {
    view.trits[k] = std::span<const Trit>(trits_.data() + k * n, n);
    view.scales[k] = std::span<const std::uint16_t>(scales_.data() + k * groups, groups);
  }
  view.planes = pmax;
  view.len = n;
  view.admissible_prefix = a;
  return true;
}

// The order is the same on each path: decode, lineage, callback, then the tile index. tile_index_
// moves on only after all of them succeed, so it counts finished tiles. With a view_thunk, thunk
// is not used.
Result<void, DravV2MasterError> DravV2MasterTensorDecoder::complete_frame(std::span<const std::uint8_t> frame,
                                                                          Thunk thunk, ViewThunk view_thunk,
                                                                          void* ctx) {
  if (view_thunk != nullptr) {
    DravV2MasterTileView view;
    if (decode_in_place(frame, view)) {
      QV_TRY(lineage_.push_view(view));
      QV_TRY(view_thunk(ctx, view));
      ++tile_index_;
      return {};
    }
    // The frame fails somewhere: decode_tile names the failure as it always has. (Should it
    // accept the frame after all, the tile it made goes on as a view of its own planes.)
    QV_ASSIGN_OR_RETURN(const DravV2MasterTile tile, decode_tile(*spec_, tile_index_, frame));
    QV_TRY(lineage_.push_tile(tile.tile));
    // own borrows from the local tile, so the callback must not keep the spans after it returns.
    DravV2MasterTileView own;
    const auto planes = tile.tile.planes();
    own.prefix_losses = tile.prefix_losses;
    own.planes = std::min(planes.size(), kDravV2MaxTilePlanes);
    for (std::size_t k = 0; k < own.planes; ++k) {
      own.trits[k] = planes[k].trits();
      own.scales[k] = planes[k].scales();
    }
    own.len = tile.tile.len();
    own.admissible_prefix = tile.admissible_prefix;
    QV_TRY(view_thunk(ctx, own));
    ++tile_index_;
    return {};
  }
  QV_ASSIGN_OR_RETURN(DravV2MasterTile tile, decode_tile(*spec_, tile_index_, frame));
  QV_TRY(lineage_.push_tile(tile.tile));
  QV_TRY(thunk(ctx, std::move(tile)));
  ++tile_index_;
  return {};
}

// Splits the stream into frames. With full frames of 217 bytes, a first chunk of 500 gives two
// decoded in place and leaves 66 bytes in frame_, which the next chunk completes with 151.
Result<void, DravV2MasterError> DravV2MasterTensorDecoder::push_bytes_impl(std::span<const std::uint8_t> chunk,
                                                                           Thunk thunk, ViewThunk view,
                                                                           void* ctx) {
  if (poisoned_) return unexpected(Error::stream_poisoned());
  // The lambda gathers its exits in one place, so that no error returned inside it can skip
  // setting poisoned_ below.
  auto result = [&]() -> Result<void, DravV2MasterError> {
    const auto sum = checked_add(accepted_, chunk.size());
    if (!sum) return unexpected(Error::length_overflow());
    const std::uint64_t total = *sum;
    // Tested before hashing, so a chunk that runs past the payload changes neither the identity
    // nor the tiles.
    if (total > spec_->payload_length()) return unexpected(Error::wrong_payload_length(spec_->payload_length(), total));
    identity_.update(chunk);
    accepted_ = total;
    while (!chunk.empty()) {
      if (tile_index_ >= spec_->tile_count()) return unexpected(Error::too_many_tiles());
      QV_ASSIGN_OR_RETURN(const std::uint64_t size, spec_->tile_frame_bytes(tile_index_));
      if (frame_.empty() && chunk.size() >= size) {
        // A whole frame in the caller's bytes: decode it in place.
        QV_TRY(complete_frame(chunk.first(size), thunk, view, ctx));
        chunk = chunk.subspan(size);
        continue;
      }
      const std::size_t take = std::min<std::size_t>(size - frame_.size(), chunk.size());
      frame_.insert(frame_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(take));
      chunk = chunk.subspan(take);
      if (frame_.size() < size) return {};
      QV_TRY(complete_frame(frame_, thunk, view, ctx));
      // Cleared only now, because complete_frame reads the frame through a span of this buffer. An
      // empty frame_ marks a frame boundary.
      frame_.clear();
    }
    return {};
  }();
  if (!result) poisoned_ = true;
  return result;
}

Result<DravV2MasterDecoded, DravV2MasterError> DravV2MasterTensorDecoder::finish() && {
  if (poisoned_) return unexpected(Error::stream_poisoned());
  // All three must agree: every payload byte taken, every tile decoded and no partial frame left
  // over.
  if (accepted_ != spec_->payload_length() || tile_index_ != spec_->tile_count() || !frame_.empty())
    return unexpected(Error::wrong_payload_length(spec_->payload_length(), accepted_));
  QV_ASSIGN_OR_RETURN(const Digest32 lineage, std::move(lineage_).finish());
  return DravV2MasterDecoded{identity_.finalize(), lineage, accepted_, tile_index_};
}

}  // namespace quarvel
