// The tensor-master record and the streaming decoder of the tile frames behind it. The
// input frames both: a u32 record length, the record, then the payload. An accepted record
// re-encodes to itself and is what `create` makes of its fields; the payload decodes to the
// same outcome whole and in small pieces, and an accepted payload re-encodes through the
// frame writer to the same bytes, identity and lineage.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "format/contexts.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_master_frames.hpp"
#include "format/drav_v2_master_writer.hpp"
#include "format/package_builder.hpp"
#include "format/tensor_payload.hpp"
#include "platform/blake3.hpp"
#include "platform/checked.hpp"
#include "support/error_text.hpp"
#include "support/le_bytes.hpp"
#include "target.hpp"

namespace quarvel::fuzz {
namespace {

using testing::error_text;

// Where the record's name length sits: magic, version, flags, ordinal, seven digests, two
// optional digests, then constraint, track, pmax and a reserved byte.
constexpr std::size_t kNameLengthOffset = 8 + 2 + 2 + 8 + 7 * 32 + 2 * 33 + 4;
// The three derived fields and the checksum close the record.
constexpr std::size_t kTailBytes = 3 * 8 + 32;

// Feeds the payload in steps of `piece` bytes, which must be above zero or the loop would not
// advance. With `tiles` null the tiles are dropped; otherwise they are appended in stream order,
// and after a failure the vector keeps those that arrived before it.
Result<DravV2MasterDecoded, DravV2MasterError> decode(const DravV2MasterTensorSpec& spec,
                                                      std::span<const std::uint8_t> payload, std::size_t piece,
                                                      std::vector<DravV2MasterTile>* tiles) {
  QV_ASSIGN_OR_RETURN(auto decoder, DravV2MasterTensorDecoder::create(spec));
  const auto keep = [tiles](DravV2MasterTile&& tile) -> Result<void, DravV2MasterError> {
    if (tiles != nullptr) tiles->push_back(std::move(tile));
    return {};
  };
  // The last piece is cut to what remains: 20 bytes in steps of 7 go in as 7, 7 and 6. An empty
  // payload skips the loop and leaves the verdict to `finish`.
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    QV_TRY(decoder.push_bytes(payload.subspan(at, std::min(piece, payload.size() - at)), keep));
  }
  return std::move(decoder).finish();
}

// The decoder's in-place path over the same pieces, each view compared with the tile the
// tile-by-tile path made (when `tiles` holds them).
Result<DravV2MasterDecoded, DravV2MasterError> decode_viewed(const DravV2MasterTensorSpec& spec,
                                                             std::span<const std::uint8_t> payload, std::size_t piece,
                                                             const std::vector<DravV2MasterTile>* tiles) {
  // Matching goes by arrival order, with `seen` as the index into `tiles`, so the vector must come
  // from the same spec and payload.
  QV_ASSIGN_OR_RETURN(auto decoder, DravV2MasterTensorDecoder::create(spec));
  std::size_t seen = 0;
  const auto compare = [&](const DravV2MasterTileView& view) -> Result<void, DravV2MasterError> {
    // The bound is needed because `tiles` may be shorter than this run: a payload refused at once
    // as a whole may still yield tiles when it comes in pieces.
    if (tiles != nullptr && seen < tiles->size()) {
      const DravV2MasterTile& t = (*tiles)[seen];
      // The plane counts are compared first, and the loop below runs only while `same` holds, so
      // it does not index past the planes of the stored tile.
      bool same = view.admissible_prefix == t.admissible_prefix && view.planes == t.tile.planes().size() &&
                  std::ranges::equal(view.prefix_losses, t.prefix_losses);
      for (std::size_t k = 0; same && k < view.planes; ++k) {
        same = std::ranges::equal(view.trits[k], t.tile.planes()[k].trits()) &&
               std::ranges::equal(view.scales[k], t.tile.planes()[k].scales());
      }
      require(same, "a tile seen in place is the tile decoded whole");
    }
    // The index moves on even when nothing was compared.
    ++seen;
    return {};
  };
  for (std::size_t at = 0; at < payload.size(); at += piece) {
    QV_TRY(decoder.push_bytes_viewed(payload.subspan(at, std::min(piece, payload.size() - at)), compare));
  }
  return std::move(decoder).finish();
}

// Ties the record to its fields in two ways, through its own encoding and through `create`, which
// is given no derived values such as the payload length. A record whose derived fields disagreed
// with its shape would differ from what `create` makes.
void check_record(const DravV2MasterTensorSpec& spec, std::span<const std::uint8_t> record) {
  const auto again = spec.canonical_bytes();
  require(again && std::ranges::equal(*again, record), "an accepted record re-encodes to itself");
  const auto made = DravV2MasterTensorSpec::create(
      spec.name(), {spec.shape().begin(), spec.shape().end()}, spec.source_model_id(), spec.semantic_source_digest(),
      spec.source_tensor_digest(), spec.tensor_ordinal(), spec.evidence(), spec.constraint(), spec.pmax());
  require(made && *made == spec, "an accepted record is what create makes of its fields");
  const auto length = payload_bytes(spec.coefficient_count(), spec.pmax());
  require(length && *length == spec.payload_length(), "the payload length follows from the shape");
}

// Expects the tiles of a complete, accepted decode in stream order. `run` therefore calls it after
// a successful whole decode, since a partial list could not reproduce the payload.
void check_reencoding(const DravV2MasterTensorSpec& spec, std::span<const std::uint8_t> payload,
                      const std::vector<DravV2MasterTile>& tiles, const DravV2MasterDecoded& decoded) {
  auto writer = DravV2MasterFrameWriter::create(spec);
  require(writer.has_value(), "a frame writer for an accepted record");
  MemoryPayloadWriter sink(spec.payload_length());
  for (const DravV2MasterTile& t : tiles) {
    require(writer->write_tile(t.tile, t.prefix_losses, t.admissible_prefix, sink).has_value(),
            "a decoded tile writes again");
  }
  const auto written = std::move(*writer).finish();
  require(written.has_value(), "the writer finishes on every decoded tile");
  require(std::ranges::equal(sink.bytes(), payload), "decoded tiles re-encode to the payload");
  // The writer works out its identity and lineage from the tiles it was given, so this compares
  // two separate computations.
  require(written->identity == decoded.identity && written->lineage == decoded.parent_lineage &&
              written->tiles == decoded.tiles && written->payload_bytes == decoded.payload_length,
          "writer and decoder agree on identity, lineage and counts");
}

std::string run(std::span<const std::uint8_t> input) {
  if (input.size() < 4) return "framing: no record length";
  // Little-endian: bytes 2C 01 00 00 give 300. The top byte is widened first because, as an int, a
  // value of 128 or more shifted by 24 would reach the sign bit.
  const std::uint64_t length = input[0] | input[1] << 8 | input[2] << 16 | std::uint64_t{input[3]} << 24;
  // The size is at least 4 here, so the subtraction cannot wrap; the payload may turn out empty.
  if (length > input.size() - 4) return "framing: the record runs past the input";
  const auto record = input.subspan(4, static_cast<std::size_t>(length));
  const auto payload = input.subspan(4 + static_cast<std::size_t>(length));
  const auto spec = DravV2MasterTensorSpec::from_canonical_bytes(record);
  if (!spec) return error_text(spec);
  check_record(*spec, record);
  std::vector<DravV2MasterTile> tiles;
  // The floor of 1 keeps the step above zero for an empty payload. This run fills `tiles`, which
  // the later comparisons and the re-encoding use.
  const auto whole = decode(*spec, payload, std::max<std::size_t>(payload.size(), 1), &tiles);
  // Multiples of 7 pass through every remainder modulo 8, so over a long enough payload the cuts
  // fall at all positions within an 8-byte field.
  const auto pieces = decode(*spec, payload, 7, nullptr);
  // A stream fails at its first fault in arrival order (a whole payload too long fails at
  // once, its pieces perhaps first on a bad frame), so only acceptance must agree.
  require(whole.has_value() == pieces.has_value(), "acceptance does not depend on the chunking");
  // The in-place path reports exactly what the tile-by-tile path reports, for any chunking.
  require(error_text(decode_viewed(*spec, payload, std::max<std::size_t>(payload.size(), 1), &tiles)) ==
              error_text(whole),
          "the in-place decode reaches the tile-by-tile outcome");
  // Both sides use the same step here, so they meet the same first fault and even the messages
  // must match.
  require(error_text(decode_viewed(*spec, payload, 7, &tiles)) == error_text(pieces),
          "the in-place decode of pieces reaches the tile-by-tile outcome");
  if (whole) {
    // Without tiles to compare, this run checks just the final result.
    const auto viewed = decode_viewed(*spec, payload, 7, nullptr);
    require(viewed && *viewed == *whole, "the in-place decode derives the same identity and lineage");
  }
  if (whole) {
    // `pieces` holds a value here, because acceptance was shown above to be the same for both.
    require(*whole == *pieces, "chunked and whole decodes agree");
    check_reencoding(*spec, payload, tiles, *whole);
  }
  return error_text(whole);
}

Digest32 digest_of(std::uint8_t b) {
  Digest32 d;
  d.fill(b);
  return d;
}

// Builds one input in the layout `run` takes apart: a 4-byte length, the record, then the frames
// made by the real writer.
Bytes framed(const DravV2MasterTensorSpec& spec, std::mt19937_64& rng) {
  const auto record = spec.canonical_bytes();
  Bytes out;
  testing::append_le(out, record->size(), 4);
  out.insert(out.end(), record->begin(), record->end());
  auto writer = DravV2MasterFrameWriter::create(spec);
  MemoryPayloadWriter sink(spec.payload_length());
  for (std::uint64_t t = 0; t < spec.tile_count(); ++t) {
    std::vector<DravV2Plane> planes;
    std::vector<DravV2PrefixLoss> losses;
    for (std::uint8_t k = 0; k < spec.pmax(); ++k) {
      planes.push_back(testing::random_plane(spec.tile_length(t), 128, rng));
      // The losses fall as planes are added: with a pmax of 3 the first values are 3, 2, 1 and the
      // second ones 0.5, 0.25 and about 0.17.
      losses.push_back({static_cast<double>(spec.pmax() - k), 0.5 / (k + 1)});
    }
    auto tile = DravV2Tile::create(std::move(planes));
    // The admissible prefix cycles from 1 to pmax, so with a pmax of 3 the tiles get 1, 2, 3, 1
    // and so on.
    require(tile && writer->write_tile(*tile, losses, static_cast<std::uint8_t>(1 + t % spec.pmax()), sink),
            "a seed tile writes");
  }
  require(std::move(*writer).finish().has_value(), "a seed master finishes");
  out.insert(out.end(), sink.bytes().begin(), sink.bytes().end());
  return out;
}

std::vector<Bytes> seeds() {
  // A fixed start value gives the same sequence on each run. The generator is shared by all the
  // seeds, so a new one placed earlier changes the planes of those after it.
  std::mt19937_64 rng(63);
  DravV2MasterEvidence dense{digest_of(1), digest_of(2), digest_of(3), digest_of(4), std::nullopt, std::nullopt, 0};
  DravV2MasterEvidence s34{digest_of(5), digest_of(6), digest_of(7), digest_of(8), digest_of(9), digest_of(10), 2};
  std::vector<Bytes> out;
  const auto add = [&](std::string name, std::vector<std::uint64_t> shape, const DravV2MasterEvidence& e,
                       DravV2FitConstraint c, std::uint8_t pmax) {
    auto spec = DravV2MasterTensorSpec::create(std::move(name), std::move(shape), digest_of(11), digest_of(12),
                                               digest_of(13), 4, e, c, pmax);
    require(spec.has_value(), "a seed record");
    out.push_back(framed(*spec, rng));
  };
  // The shapes give 300, 256 and 520 coefficients, which is 2, 1 and 3 tiles of up to 256: a short
  // last tile, an exactly full one, and a longer run.
  add("model.layers.0.mlp.up_proj.weight", {3, 100}, dense, DravV2FitConstraint::Dense, 3);
  add("w", {256}, s34, DravV2FitConstraint::S34, 2);
  add("lm_head.weight", {2, 2, 130}, dense, DravV2FitConstraint::Dense, 2);
  return out;
}

// The framing length, the magic, the derived fields and the checksum follow from the
// record's own name length and rank, as far as the input holds them.
void fix(Bytes& input) {
  // The name length sits at byte 318 of the input, 4 for the framing and 314 into the record, so
  // 322 bytes are needed to read it.
  if (input.size() < 4 + kNameLengthOffset + 4) return;
  const std::uint64_t name_len = testing::get_le(input, 4 + kNameLengthOffset, 4);
  const std::uint64_t rank_at = 4 + kNameLengthOffset + 4 + name_len;
  if (rank_at + 4 > input.size()) return;
  const std::uint64_t rank = testing::get_le(input, static_cast<std::size_t>(rank_at), 4);
  if (rank > kDravV2MasterMaxRank) return;
  const std::uint64_t dims_at = rank_at + 4, tail_at = dims_at + 8 * rank;
  if (tail_at + kTailBytes > input.size()) return;
  // Offsets count from the start of the input, the record length from behind the framing. For a
  // 1-byte name and rank 1, the tail starts at 335 and ends at 391, so the record is 387 bytes;
  // what follows is the payload.
  const std::size_t record = static_cast<std::size_t>(tail_at + kTailBytes - 4);
  testing::put_le(input, 0, record, 4);
  std::copy_n(kDravV2MasterMagic, 8, input.begin() + 4);
  std::uint64_t coefficients = 1;
  for (std::uint64_t i = 0; i < rank; ++i) {
    // A product that overflows ends the repair here, with the length and magic already written but
    // the derived fields and checksum as they were.
    if (!checked_mul_into(coefficients, testing::get_le(input, static_cast<std::size_t>(dims_at + 8 * i), 8))) return;
  }
  // pmax is the third of the four bytes before the name length, hence two back.
  const std::uint8_t pmax = input[4 + kNameLengthOffset - 2];
  const auto payload = payload_bytes(coefficients, pmax);
  if (!payload) return;
  const auto tail = static_cast<std::size_t>(tail_at);
  testing::put_le(input, tail, coefficients, 8);
  testing::put_le(input, tail + 8, ceil_div(coefficients, std::uint64_t{256}), 8);
  testing::put_le(input, tail + 16, *payload, 8);
  // The checksum has to come last: it covers the record up to its own 32 bytes, including the
  // magic and the derived fields just written.
  const Digest32 sum =
      blake3_derive_key(contexts::kTensorMasterMetadata, std::span(input).subspan(4, record - 32));
  std::ranges::copy(sum, input.begin() + 4 + static_cast<std::ptrdiff_t>(record) - 32);
}

}  // namespace

const Target& the_target() {
  static const Target target{.name = "drav_master", .run = run, .seeds = seeds, .fix = fix};
  return target;
}

}  // namespace quarvel::fuzz
