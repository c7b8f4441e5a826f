/*
 * Builds, encodes and decodes the metadata record of a tensor master, and works out the sizes of
 * its tile frames. A spec is made by create, which checks its inputs and derives the coefficient
 * count, tile count and payload length; from_canonical_bytes parses a record and then goes through
 * create as well. canonical_bytes writes the fields in one fixed order that the decoder reads back
 * in step, so a change to one needs the same change in the other. A checksum over the body closes
 * the record.
 */
#include "format/drav_v2_master.hpp"

#include <algorithm>
#include <cstring>

#include "format/contexts.hpp"
#include "format/drav_v2_tile.hpp"
#include "platform/alloc.hpp"
#include "platform/blake3.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

using Error = DravV2MasterError;

// A u64 coefficient count gives at most 2^56 tiles of 256, and 256 times an index below this limit
// still fits in 64 bits.
constexpr std::uint64_t kTileIndexLimit = std::uint64_t{1} << 56;

// Fills a buffer that was sized beforehand: neither method checks bounds or grows the vector, so
// the caller must first resize it to the full record length. The vector is held by reference and
// has to outlive the writer.
class Writer {
 public:
  explicit Writer(std::vector<std::uint8_t>& out) : out_(out) {}
  void bytes(const void* p, std::size_t n) {
    if (n) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }
  // Writes the low n bytes of v, lowest first: le(378, 2) stores 0x7a, then 0x01. Higher bits are
  // dropped, and n may be at most 8, as a wider shift would be undefined.
  void le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_[pos_++] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  std::size_t pos() const { return pos_; }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t pos_ = 0;
};

}  // namespace

std::string_view drav_v2_fit_constraint_name(DravV2FitConstraint constraint) {
  return constraint == DravV2FitConstraint::S34 ? "S34" : "Dense";
}

// The result is 33 bytes either way, so the fields behind it keep their offsets. The leading tag
// tells a present digest from an absent one even if all its bytes are zero.
std::array<std::uint8_t, 33> encode_optional_digest(const std::optional<Digest32>& digest) {
  std::array<std::uint8_t, 33> out{};
  if (digest) {
    out[0] = 1;
    std::copy(digest->begin(), digest->end(), out.begin() + 1);
  }
  return out;
}

// For 1000 coefficients and pmax 3 there are 3 full tiles of 217 bytes and a tail of 232
// coefficients taking 202, so the payload is 3 × 217 + 202 = 853 bytes.
Result<std::uint64_t, DravV2MasterError> payload_bytes(std::uint64_t coefficient_count, std::uint8_t pmax) {
  // Every tile but the last is full; sum in closed form with overflow checks.
  const std::uint64_t full = coefficient_count / 256;
  const std::uint64_t tail = coefficient_count % 256;
  std::uint64_t total = full;
  if (!checked_mul_into(total, master_frame_bytes(256, pmax))) return unexpected(Error::length_overflow());
  // The tail is added only when there is one, because master_frame_bytes(0, pmax) is not zero: it
  // still counts the leading byte and the losses.
  if (tail != 0 && !checked_add_into(total, master_frame_bytes(tail, pmax))) {
    return unexpected(Error::length_overflow());
  }
  return total;
}

Result<DravV2MasterTensorSpec, DravV2MasterError> DravV2MasterTensorSpec::create(
    std::string name, std::vector<std::uint64_t> shape, const Digest32& source_model_id,
    const Digest32& semantic_source_digest, const Digest32& source_tensor_digest, std::uint64_t tensor_ordinal,
    DravV2MasterEvidence evidence, DravV2FitConstraint constraint, std::uint8_t pmax) {
  if (name.empty() || name.size() > kDravV2MasterMaxNameBytes) return unexpected(Error::invalid_name());
  // Refusing a zero dimension keeps the coefficient count at 1 or more, which in turn gives the
  // spec at least one tile.
  if (shape.empty() || shape.size() > kDravV2MasterMaxRank ||
      std::find(shape.begin(), shape.end(), std::uint64_t{0}) != shape.end())
    return unexpected(Error::invalid_shape());
  if (pmax != 2 && pmax != 3) return unexpected(Error::invalid_pmax(pmax));
  // Track 0 must come without a parent digest, and tracks 1 and 2 must have one; a track above 2
  // fails whatever the digest.
  const bool lineage_ok = evidence.track == 0 ? !evidence.parent_lineage_digest.has_value()
                                              : (evidence.track <= 2 && evidence.parent_lineage_digest.has_value());
  if (!lineage_ok) return unexpected(Error::invalid_refinement_lineage());
  // The product is checked at each step: a shape of {2^32, 2^32} is refused at the second factor
  // instead of wrapping to 0.
  std::uint64_t coefficients = 1;
  for (const std::uint64_t d : shape)
    if (!checked_mul_into(coefficients, d)) return unexpected(Error::length_overflow());
  QV_ASSIGN_OR_RETURN(const std::uint64_t payload, payload_bytes(coefficients, pmax));

  DravV2MasterTensorSpec s;
  s.tensor_ordinal_ = tensor_ordinal;
  s.source_model_id_ = source_model_id;
  s.semantic_source_digest_ = semantic_source_digest;
  s.source_tensor_digest_ = source_tensor_digest;
  s.evidence_ = std::move(evidence);
  s.constraint_ = constraint;
  s.pmax_ = pmax;
  s.name_ = std::move(name);
  s.shape_ = std::move(shape);
  s.coefficient_count_ = coefficients;
  s.tile_count_ = ceil_div(coefficients, 256);
  s.payload_length_ = payload;
  return s;
}

// Computes the exact length first, allocates once and then writes in order. Within the name and
// rank limits of create, the length is at most 378 + 65536 + 8 × 32 = 66170 bytes, well under the
// record limit.
Result<std::vector<std::uint8_t>, DravV2MasterError> DravV2MasterTensorSpec::canonical_bytes() const {
  constexpr std::uint64_t u32_limit = std::uint64_t{1} << 32;
  if (name_.size() >= u32_limit || shape_.size() >= u32_limit) return unexpected(Error::length_overflow());
  const std::uint64_t len = kDravV2MasterFixedBytes + name_.size() + 8 * static_cast<std::uint64_t>(shape_.size());
  if (len > kDravV2MasterRecordMaxBytes) return unexpected(Error::length_overflow());
  std::vector<std::uint8_t> out;
  if (!try_resize(out, len)) return unexpected(Error::allocation_failed());
  Writer w(out);
  w.bytes(kDravV2MasterMagic, 8);
  w.le(kDravV2MasterVersion, 2);
  w.le(0, 2);
  w.le(tensor_ordinal_, 8);
  for (const Digest32* d : {&source_model_id_, &semantic_source_digest_, &source_tensor_digest_,
                            &evidence_.recipe_digest, &evidence_.reference_solver_id,
                            &evidence_.activation_cache_digest, &evidence_.curvature_evidence_digest})
    w.bytes(d->data(), 32);
  w.bytes(encode_optional_digest(evidence_.extra_evidence_digest).data(), 33);
  w.bytes(encode_optional_digest(evidence_.parent_lineage_digest).data(), 33);
  // Constraint and track are stored one higher than in memory, so Dense is 1, S34 is 2 and tracks
  // 0 to 2 become 1 to 3. A zero byte is thus no valid code for either.
  w.le(static_cast<std::uint8_t>(constraint_) + 1, 1);
  w.le(evidence_.track + 1u, 1);
  w.le(pmax_, 1);
  w.le(0, 1);
  w.le(name_.size(), 4);
  w.bytes(name_.data(), name_.size());
  w.le(shape_.size(), 4);
  for (const std::uint64_t d : shape_) w.le(d, 8);
  w.le(coefficient_count_, 8);
  w.le(tile_count_, 8);
  w.le(payload_length_, 8);
  // Here pos is the length less 32, so the checksum covers all bytes before itself. A new field
  // has to be written above this line and counted in kDravV2MasterFixedBytes.
  const Digest32 sum = blake3_derive_key(contexts::kTensorMasterMetadata, std::span(out).first(w.pos()));
  w.bytes(sum.data(), 32);
  return out;
}

Result<DravV2MasterTensorSpec, DravV2MasterError> DravV2MasterTensorSpec::from_canonical_bytes(
    std::span<const std::uint8_t> bytes) {
  using M = DravV2MasterError;
  // The upper limit comes before the hash, so an oversized input costs no hashing; the lower one
  // keeps the subtraction of 32 from wrapping.
  if (bytes.size() > kDravV2MasterRecordMaxBytes) return unexpected(M::malformed_metadata("too large"));
  if (bytes.size() < 32) return unexpected(M::malformed_metadata("truncated checksum"));
  const auto body = bytes.first(bytes.size() - 32);
  const Digest32 sum = blake3_derive_key(contexts::kTensorMasterMetadata, body);
  if (!std::equal(sum.begin(), sum.end(), bytes.end() - 32)) return unexpected(M::malformed_metadata("checksum"));

  // The cursor sees only the body, so no field can be read out of the checksum.
  DravV2MasterCursor c(body);
  QV_ASSIGN_OR_RETURN(const auto magic, c.bytes(8));
  if (std::memcmp(magic.data(), kDravV2MasterMagic, 8) != 0) return unexpected(M::malformed_metadata("magic"));
  QV_ASSIGN_OR_RETURN(const std::uint16_t version, c.u16());
  if (version != kDravV2MasterVersion) return unexpected(M::malformed_metadata("version"));
  QV_ASSIGN_OR_RETURN(const std::uint16_t flags, c.u16());
  if (flags != 0) return unexpected(M::malformed_metadata("flags"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t ordinal, c.u64());
  QV_ASSIGN_OR_RETURN(const Digest32 source_model_id, c.digest());
  QV_ASSIGN_OR_RETURN(const Digest32 semantic_source_digest, c.digest());
  QV_ASSIGN_OR_RETURN(const Digest32 source_tensor_digest, c.digest());
  DravV2MasterEvidence ev;
  QV_ASSIGN_OR_RETURN(ev.recipe_digest, c.digest());
  QV_ASSIGN_OR_RETURN(ev.reference_solver_id, c.digest());
  QV_ASSIGN_OR_RETURN(ev.activation_cache_digest, c.digest());
  QV_ASSIGN_OR_RETURN(ev.curvature_evidence_digest, c.digest());
  QV_ASSIGN_OR_RETURN(ev.extra_evidence_digest, c.optional_digest());
  QV_ASSIGN_OR_RETURN(ev.parent_lineage_digest, c.optional_digest());
  QV_ASSIGN_OR_RETURN(const std::uint8_t constraint_code, c.u8());
  if (constraint_code != 1 && constraint_code != 2) return unexpected(M::malformed_metadata("constraint"));
  QV_ASSIGN_OR_RETURN(const std::uint8_t track_code, c.u8());
  if (track_code < 1 || track_code > 3) return unexpected(M::malformed_metadata("track"));
  ev.track = static_cast<std::uint8_t>(track_code - 1);
  QV_ASSIGN_OR_RETURN(const std::uint8_t pmax, c.u8());
  QV_ASSIGN_OR_RETURN(const std::uint8_t reserved, c.u8());
  if (reserved != 0) return unexpected(M::malformed_metadata("reserved byte"));
  QV_ASSIGN_OR_RETURN(const std::uint32_t name_len, c.u32());
  if (name_len < 1 || name_len > kDravV2MasterMaxNameBytes) return unexpected(M::invalid_name());
  QV_ASSIGN_OR_RETURN(const auto name_bytes, c.bytes(name_len));
  if (!is_valid_utf8(name_bytes)) return unexpected(M::invalid_name());
  QV_ASSIGN_OR_RETURN(const std::uint32_t rank, c.u32());
  if (rank < 1 || rank > kDravV2MasterMaxRank) return unexpected(M::invalid_shape());
  std::vector<std::uint64_t> shape;
  if (!try_reserve_exact(shape, rank)) return unexpected(M::allocation_failed());
  for (std::uint32_t i = 0; i < rank; ++i) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t d, c.u64());
    shape.push_back(d);
  }
  // Exactly three u64 values must be left, which is why the results below can be dereferenced
  // without a test. The two errors tell a short body from a long one.
  if (c.remaining() < 24) return unexpected(M::malformed_metadata("truncated bytes"));
  if (c.remaining() > 24) return unexpected(M::malformed_metadata("trailing bytes"));
  const std::uint64_t stored_coefficients = *c.u64();
  const std::uint64_t stored_tiles = *c.u64();
  const std::uint64_t stored_payload = *c.u64();

  // create repeats its own checks, and these are what catch a bad pmax, a zero dimension or a
  // track that does not fit its parent digest.
  QV_ASSIGN_OR_RETURN(
      DravV2MasterTensorSpec spec,
      create(std::string(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size()), std::move(shape),
             source_model_id, semantic_source_digest, source_tensor_digest, ordinal, std::move(ev),
             static_cast<DravV2FitConstraint>(constraint_code - 1), pmax));
  // The sizes in the record are only compared with the derived ones; the spec keeps its own.
  if (spec.coefficient_count_ != stored_coefficients || spec.tile_count_ != stored_tiles ||
      spec.payload_length_ != stored_payload)
    return unexpected(M::malformed_metadata("derived fields"));
  // Encoding the spec again and comparing whole records leaves each spec with a single accepted
  // byte form.
  QV_ASSIGN_OR_RETURN(const auto again, spec.canonical_bytes());
  if (again.size() != bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin()))
    return unexpected(M::malformed_metadata("derived fields"));
  return spec;
}

Result<std::uint64_t, DravV2MasterError> DravV2MasterTensorSpec::tile_frame_bytes(std::uint64_t tile_index) const {
  // This test must come before tile_length, which has no check of its own.
  if (tile_index >= tile_count_) return unexpected(Error::too_many_tiles());
  // Unreachable while tile counts stay at most 2^56, kept so the offset below cannot wrap.
  if (tile_index >= kTileIndexLimit) return unexpected(Error::length_overflow());
  return master_frame_bytes(tile_length(tile_index), pmax_);
}

std::uint64_t DravV2MasterTensorSpec::tile_length(std::uint64_t tile_index) const {
  // With 1000 coefficients, tile 3 has 1000 - 768 = 232. For an index past the last tile the
  // subtraction could wrap and give a false 256.
  return std::min<std::uint64_t>(256, coefficient_count_ - 256 * tile_index);
}

// Returns a view into the input, not a copy, so the record bytes must outlive it. Comparing n with
// what remains, not adding it to pos_, avoids overflow; on failure pos_ stays put.
Result<std::span<const std::uint8_t>, DravV2MasterError> DravV2MasterCursor::bytes(std::size_t n) {
  if (n > remaining()) return unexpected(DravV2MasterError::malformed_metadata("truncated bytes"));
  const auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<std::uint8_t, DravV2MasterError> DravV2MasterCursor::u8() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(1));
  return b[0];
}

Result<std::uint16_t, DravV2MasterError> DravV2MasterCursor::u16() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(2));
  return load_le<std::uint16_t>(b.data());
}

Result<std::uint32_t, DravV2MasterError> DravV2MasterCursor::u32() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(4));
  return load_le<std::uint32_t>(b.data());
}

Result<std::uint64_t, DravV2MasterError> DravV2MasterCursor::u64() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(8));
  return load_le<std::uint64_t>(b.data());
}

Result<Digest32, DravV2MasterError> DravV2MasterCursor::digest() {
  QV_ASSIGN_OR_RETURN(const auto b, bytes(32));
  Digest32 d;
  std::copy(b.begin(), b.end(), d.begin());
  return d;
}

// Takes 33 bytes whatever the tag says, matching encode_optional_digest. Requiring zeros behind
// tag 0 leaves absence only one encoding.
Result<std::optional<Digest32>, DravV2MasterError> DravV2MasterCursor::optional_digest() {
  QV_ASSIGN_OR_RETURN(const std::uint8_t tag, u8());
  QV_ASSIGN_OR_RETURN(const Digest32 d, digest());
  if (tag == 1) return std::optional<Digest32>(d);
  if (tag == 0 && std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; }))
    return std::optional<Digest32>();
  return unexpected(DravV2MasterError::malformed_metadata("optional digest"));
}

}  // namespace quarvel
