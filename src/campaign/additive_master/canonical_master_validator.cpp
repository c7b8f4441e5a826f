/*
 * Ties a stored tensor record to the additive master it should hold, and checks the master's
 * payload as it streams past. Record checks rebuild the expected spec from the master and compare
 * it with the receipt. Payload checks feed chunks to a frame decoder, whose tiles also go to a
 * FixedMasterHasher unless the mode is Disabled. The hasher takes the master's header in create
 * and then the tiles in stream order, so its digest depends on that order. finish() closes the
 * decoder before it compares tile count and digest.
 */
#include "campaign/additive_master/canonical_master_validator.hpp"

#include <algorithm>
#include <cstring>

#include "campaign/additive_master/qwen36_additive_campaign_definition.hpp"
#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

void put_u64(Blake3StagedHasher& h, std::uint64_t v) { update_le(h, v); }

void put_u8(Blake3StagedHasher& h, std::uint8_t v) { h.update(&v, 1); }

}  // namespace

// Store writes and receipt checks must agree on this description, since validate_record_descriptor
// rebuilds it from the master and matches the receipt against it.
Result<TensorRecordSpec, Qwen36TensorWorkError> master_record_spec(const DravV2MasterTensorSpec& master) {
  auto metadata = master.canonical_bytes();
  if (!metadata) return unexpected(E::master(std::move(metadata).error()));
  // Name and shape are copied inside try_allocate so that a failed allocation comes back as an
  // error value.
  auto parts = try_allocate([&] {
    return std::make_pair(master.name(), std::vector<std::uint64_t>(master.shape().begin(), master.shape().end()));
  });
  if (!parts) return unexpected(E::allocation());
  auto spec = TensorRecordSpec::create(qwen36_master_codec_id().bytes(), master.source_model_id(),
                                       master.semantic_source_digest(), std::move(parts->first),
                                       std::move(parts->second), std::move(*metadata), master.payload_length());
  if (!spec) return unexpected(E::store(std::move(spec).error()));
  return std::move(*spec);
}

// Metadata that does not decode is reported as a Master error; metadata that decodes to a
// different master, or a receipt that differs from the rebuilt spec, is a Mismatch.
Result<void, Qwen36TensorWorkError> validate_record_descriptor(const TensorRecordReceipt& receipt,
                                                               const DravV2MasterTensorSpec& master) {
  auto decoded = DravV2MasterTensorSpec::from_canonical_bytes(receipt.info.schema_metadata);
  if (!decoded) return unexpected(E::master(std::move(decoded).error()));
  QV_ASSIGN_OR_RETURN(const TensorRecordSpec spec, master_record_spec(master));
  if (!(*decoded == master) || !receipt.matches_spec(spec)) {
    return unexpected(E::mismatch("additive master record descriptor"));
  }
  return {};
}

// Ordinals count from 0: with three expected digests, ordinal 2 takes the last one and ordinal 3
// fails. The range check comes before the cast to size_t, so a large ordinal cannot be narrowed
// into a valid index.
Result<FixedMasterMode, Qwen36TensorWorkError> FixedCampaignMode::master_mode(std::uint64_t ordinal) const {
  switch (kind) {
    case Kind::Disabled: return FixedMasterMode::disabled();
    case Kind::Computed: return FixedMasterMode::computed();
    case Kind::Expected:
      if (ordinal >= expected.size()) return unexpected(E::mismatch("scale-only fixed master count"));
      return FixedMasterMode::expecting(expected[static_cast<std::size_t>(ordinal)]);
  }
  return FixedMasterMode::disabled();
}

FixedMasterHasher FixedMasterHasher::create(const DravV2MasterTensorSpec& master) {
  // A byte a trit of every plane: large masters hash on the pool.
  std::uint64_t streamed = master.coefficient_count();
  // The product only sizes the hashing: 1,000,000 coefficients with a pmax of 3 give 3,000,000
  // bytes. One that overflows counts as the largest possible stream.
  if (!checked_mul_into(streamed, master.pmax())) streamed = UINT64_MAX;
  Blake3StagedHasher h = staged_for_stream(Blake3Hasher::derive_key(contexts::kQwen36ScaleOnlyFixedMaster), streamed);
  put_u64(h, master.tensor_ordinal());
  h.update(master.source_model_id().data(), 32);
  h.update(master.semantic_source_digest().data(), 32);
  h.update(master.source_tensor_digest().data(), 32);
  // The name and the shape vary in length, so each is preceded by its size; otherwise bytes could
  // move between neighbouring fields without changing the hashed stream. Reordering or dropping a
  // field here changes every fixed digest.
  put_u64(h, master.name().size());
  h.update(master.name());
  put_u64(h, master.shape().size());
  for (const std::uint64_t d : master.shape()) put_u64(h, d);
  put_u64(h, master.coefficient_count());
  put_u64(h, master.tile_count());
  // The constraint as 0/1, not the record's stored code.
  put_u8(h, static_cast<std::uint8_t>(master.constraint()));
  put_u8(h, master.pmax());
  return FixedMasterHasher(std::move(h));
}

Result<void, Qwen36TensorWorkError> FixedMasterHasher::push_tile(const DravV2MasterTile& tile) {
  const auto planes = tile.tile.planes();
  // The plane count and plane indices are hashed as single bytes, so a larger count would wrap.
  // The check precedes the first update, which leaves the hasher untouched on this failure.
  if (planes.size() > 255) return unexpected(E::overflow("fixed master plane count"));
  // The counter is hashed before it is incremented, so the first tile goes in as 0.
  put_u64(hasher_, tiles_);
  put_u8(hasher_, tile.admissible_prefix);
  put_u8(hasher_, static_cast<std::uint8_t>(planes.size()));
  for (std::size_t p = 0; p < planes.size(); ++p) {
    put_u8(hasher_, static_cast<std::uint8_t>(p));
    const auto trits = planes[p].trits();
    put_u64(hasher_, trits.size());
    // Trits are signed bytes: -1 goes in as 0xff.
    hasher_.update(trits.data(), trits.size());
  }
  if (!checked_add_into(tiles_, 1)) return unexpected(E::overflow("fixed master tile count"));
  return {};
}

Result<void, Qwen36TensorWorkError> FixedMasterHasher::push_view(const DravV2MasterTileView& tile) {
  // This bound also keeps the writes below inside the fixed buffer.
  if (tile.planes > kDravV2MaxTilePlanes) return unexpected(E::overflow("fixed master plane count"));
  // push_tile's bytes gathered into one update (a view never holds more than a tile's trits).
  std::uint8_t bytes[10 + kDravV2MaxTilePlanes * (9 + kDravV2TileCoefficients)];
  // The tile header takes 10 bytes (8 of counter, then prefix and plane count), and each plane
  // adds 9 (index and 8 of trit count) before its trits. Two planes of 4 trits each therefore make
  // 10 + 2 * 13 = 36 bytes. The layout must stay in step with push_tile, or the two would yield
  // different digests for one tile.
  store_le(bytes, tiles_);
  bytes[8] = tile.admissible_prefix;
  bytes[9] = static_cast<std::uint8_t>(tile.planes);
  std::size_t at = 10;
  for (std::size_t p = 0; p < tile.planes; ++p) {
    const auto trits = tile.trits[p].first(std::min(tile.trits[p].size(), kDravV2TileCoefficients));
    bytes[at] = static_cast<std::uint8_t>(p);
    store_le(bytes + at + 1, static_cast<std::uint64_t>(trits.size()));
    at += 9;
    std::memcpy(bytes + at, trits.data(), trits.size());
    at += trits.size();
  }
  hasher_.update(bytes, at);
  if (!checked_add_into(tiles_, 1)) return unexpected(E::overflow("fixed master tile count"));
  return {};
}

// The hasher exists exactly when the mode is not Disabled, so the later methods test fixed_ rather
// than the mode.
Result<CanonicalMasterValidator, Qwen36TensorWorkError> CanonicalMasterValidator::create(
    const DravV2MasterTensorSpec& master, FixedMasterMode mode) {
  auto decoder = DravV2MasterTensorDecoder::create(master);
  if (!decoder) return unexpected(E::master(std::move(decoder).error()));
  std::optional<FixedMasterHasher> fixed;
  if (mode.kind != FixedMasterMode::Kind::Disabled) fixed = FixedMasterHasher::create(master);
  return CanonicalMasterValidator(master, std::move(*decoder), std::move(fixed), mode);
}

Result<void, Qwen36TensorWorkError> CanonicalMasterValidator::try_push(std::span<const std::uint8_t> chunk) {
  if (!fixed_) {
    // With no digest to compute, the tile action does nothing; the decoder still works through the
    // frames.
    auto pushed = decoder_.push_bytes_viewed(
        chunk, [](const DravV2MasterTileView&) -> Result<void, DravV2MasterError> { return {}; });
    if (!pushed) return unexpected(E::master(std::move(pushed).error()));
    return {};
  }
  // A failure of the fixed hasher stops the decoder through its tile action (which poisons
  // it) and is reported in its own form.
  std::optional<E> fixed_failure;
  auto pushed = decoder_.push_bytes_viewed(chunk, [&](const DravV2MasterTileView& tile) -> Result<void, DravV2MasterError> {
    if (auto r = fixed_->push_view(tile); !r) {
      fixed_failure = std::move(r).error();
      return unexpected(DravV2MasterError::stream_poisoned());
    }
    return {};
  });
  // Tested before the decoder's own result, which in this case holds just the stream_poisoned
  // error the tile action returned and would hide the cause.
  if (fixed_failure) return unexpected(std::move(*fixed_failure));
  if (!pushed) return unexpected(E::master(std::move(pushed).error()));
  return {};
}

// The decoder is consumed, so this is called once, after the last chunk.
Result<CanonicalMasterValidation, Qwen36TensorWorkError> CanonicalMasterValidator::finish() && {
  auto decoded = std::move(decoder_).finish();
  if (!decoded) return unexpected(E::master(std::move(decoded).error()));
  CanonicalMasterValidation out{decoded->identity, decoded->parent_lineage, decoded->payload_length, decoded->tiles,
                                std::nullopt};
  if (!fixed_) return out;
  // The digest is taken only once the hashed tiles equal the count the master declares.
  if (fixed_->tiles() != master_->tile_count()) return unexpected(E::mismatch("fixed master tile count"));
  out.fixed_digest = fixed_->finalize();
  // Computed mode returns the digest without a comparison; Expected mode returns it only when it
  // equals the digest supplied at creation.
  if (mode_.kind == FixedMasterMode::Kind::Expected && *out.fixed_digest != mode_.expected) {
    return unexpected(E::mismatch("scale-only fixed trits and prefixes"));
  }
  return out;
}

}  // namespace quarvel
