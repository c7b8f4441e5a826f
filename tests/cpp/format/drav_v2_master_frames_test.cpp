/*
 * Tests for decoding tensor-master payloads: a stream of tile frames, each holding an admissible
 * prefix byte, loss pairs and trit planes with their scales. Payloads come from a Python reference
 * script or from encode_frame, and decode_all drives the streaming decoder and turns each tile
 * into a text line for comparison. Further tests call the curve check, the single-frame decoder
 * and the parent lineage hasher directly. The stateful objects are fed in order and then consumed
 * by finish, and an error leaves them poisoned. Tests that need the Python script or b3sum are
 * skipped when these cannot run.
 */
#include "format/drav_v2_master_frames.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"
#include "support/hex.hpp"
#include "support/sample_data.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::from_hex;
using testing::hex;
using testing::first_word;
using testing::run_command;
using testing::TempDir;

Digest32 seq_digest(std::uint8_t start) { return testing::ramp_digest(start); }

// The declaration the Python reference encodes for each variant.
DravV2MasterTensorSpec reference_spec(bool s34, Digest32 recipe = seq_digest(100)) {
  // Each digest starts its ramp at a different value, so two swapped digest fields would change
  // the record and fail the comparison with Python.
  DravV2MasterEvidence e;
  e.recipe_digest = recipe;
  e.reference_solver_id = seq_digest(132);
  e.activation_cache_digest = seq_digest(164);
  e.curvature_evidence_digest = seq_digest(196);
  // The S34 variant also sets both optional digests. Track 1 needs a parent lineage, while the
  // dense variant stays on track 0, which must have none.
  if (s34) {
    e.extra_evidence_digest = seq_digest(1);
    e.parent_lineage_digest = seq_digest(33);
    e.track = 1;
  }
  // Both variants have 3 x 100 = 300 coefficients, which makes one full tile of 256 and a last
  // tile of 44. The values must agree with those in the Python script, because its record is
  // compared byte for byte.
  return *DravV2MasterTensorSpec::create("model.layers.0.mlp.up_proj.weight", {3, 100}, seq_digest(0), seq_digest(32),
                                         seq_digest(64), 7, e, s34 ? DravV2FitConstraint::S34 : DravV2FitConstraint::Dense,
                                         s34 ? 2 : 3);
}

// A frame written by the layout table, for tests that need malformed variants.
std::vector<std::uint8_t> encode_frame(std::uint8_t admissible, const std::vector<DravV2PrefixLoss>& losses,
                                       const std::vector<std::vector<Trit>>& planes,
                                       const std::vector<std::vector<std::uint16_t>>& scales) {
  // The layout is one admissible prefix byte, then 16 bytes per loss pair, then each plane's B3
  // bytes followed by its scales. Nothing is validated here, so the counts may disagree with the
  // spec; scales needs at least as many entries as planes.
  std::vector<std::uint8_t> f = {admissible};
  auto put64 = [&](std::uint64_t v) {
    // Writes the low byte first, so the result is little-endian whatever the host's byte order.
    for (int i = 0; i < 8; ++i) f.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  for (const auto& l : losses) {
    // Copies the bit pattern and not the number, so that negative zero and other special values
    // reach the decoder unchanged.
    put64(std::bit_cast<std::uint64_t>(l.curvature_loss));
    put64(std::bit_cast<std::uint64_t>(l.plain_loss));
  }
  for (std::size_t k = 0; k < planes.size(); ++k) {
    // B3 packs five trits into a byte and rounds up: 44 trits take 9 bytes and 256 take 52.
    const auto b3 = pack_b3(planes[k]);
    f.insert(f.end(), b3.begin(), b3.end());
    for (const auto s : scales[k]) {
      f.push_back(static_cast<std::uint8_t>(s));
      f.push_back(static_cast<std::uint8_t>(s >> 8));
    }
  }
  return f;
}

// Builds random trits that satisfy S34, with exactly one zero in each full group of four. If n is
// not a multiple of four, the leftover trits all stay non-zero.
std::vector<Trit> s34_trits(std::size_t n, std::mt19937& rng) {
  std::vector<Trit> t(n);
  for (auto& x : t) x = (rng() & 1) ? 1 : -1;
  // The position is drawn inside the group, and the bound g + 4 <= n keeps the write within the
  // vector.
  for (std::size_t g = 0; g + 4 <= n; g += 4) t[g + rng() % 4] = 0;
  return t;
}

// Holds the script's output: record and payload decoded from hex, the two digests left as hex
// text, and the tile lines in the format that describe produces.
struct Reference {
  std::vector<std::uint8_t> record, payload;
  std::string lineage, identity;
  std::vector<std::string> tiles;  // one description line per tile
};

// Runs the reference script and parses its output by line order: record, payload, lineage,
// identity, then the tiles. Returns nullopt if the blake3 module cannot be imported or the script
// run gives no output, and callers turn that into a skip.
std::optional<Reference> python_reference(const std::string& variant) {
  const std::string py = testing::test_python();
  if (!run_command({py, "-c", "import blake3"})) return std::nullopt;
  // The context strings and the tag are passed as arguments, so the script uses the same values as
  // the C++ code and needs no copy of its own.
  const auto out = run_command({py, std::string(QUARVEL_TEST_DATA_DIR) + "/reference/tensor_master.py", variant,
                                std::string(contexts::kTensorMasterMetadata),
                                std::string(contexts::kTensorMasterIdentity),
                                std::string(contexts::kParentTensorLineage),
                                std::string(contexts::kTensorMasterRadix3Tag)});
  if (!out) return std::nullopt;
  std::istringstream in(*out);
  Reference r;
  std::string line;
  std::getline(in, line);
  r.record = from_hex(line);
  std::getline(in, line);
  r.payload = from_hex(line);
  std::getline(in, r.lineage);
  std::getline(in, r.identity);
  // Blank lines are dropped so that they do not count as tiles.
  while (std::getline(in, line))
    if (!line.empty()) r.tiles.push_back(line);
  return r;
}

// Losses are printed as 16 hex digits of their bit pattern, so comparing two lines is exact and
// tells 0.0 from -0.0. The text must match the Python script's tile lines character for character.
std::string describe(const DravV2MasterTile& t) {
  std::string s = std::to_string(t.admissible_prefix);
  for (const auto& l : t.prefix_losses)
    s += format_message(" {:016x} {:016x}", std::bit_cast<std::uint64_t>(l.curvature_loss),
                        std::bit_cast<std::uint64_t>(l.plain_loss));
  for (const auto& p : t.tile.planes()) {
    s += " ";
    // Adding one maps the trits -1, 0 and 1 to indexes 0, 1 and 2 of the string.
    for (const Trit x : p.trits()) s += "-0+"[x + 1];
    s += " ";
    for (std::size_t i = 0; i < p.scales().size(); ++i) {
      if (i) s += ',';
      s += std::to_string(p.scales()[i]);
    }
  }
  return s;
}

// Feeds the payload in pieces whose sizes cycle through `pattern`; collects the tiles.
Result<DravV2MasterDecoded, DravV2MasterError> decode_all(const DravV2MasterTensorSpec& spec,
                                                          std::span<const std::uint8_t> payload,
                                                          const std::vector<std::size_t>& pattern,
                                                          std::vector<std::string>& tiles) {
  // Any error from create or push_bytes returns from here at once, and the tiles collected before
  // it stay in the caller's vector. That vector is appended to and not cleared first.
  QV_ASSIGN_OR_RETURN(auto d, DravV2MasterTensorDecoder::create(spec));
  std::size_t off = 0, i = 0;
  while (off < payload.size()) {
    // The size is cut to what is left, so SIZE_MAX means the whole payload in one push. The
    // pattern must be non-empty and hold no zero-only cycle, or the loop would not end.
    const std::size_t n = std::min(pattern[i++ % pattern.size()], payload.size() - off);
    QV_TRY(d.push_bytes(payload.subspan(off, n), [&](DravV2MasterTile&& t) -> Result<void, DravV2MasterError> {
      tiles.push_back(describe(t));
      return {};
    }));
    off += n;
  }
  // finish consumes the decoder, hence the move; it is also where a payload that stopped too early
  // is reported.
  return std::move(d).finish();
}

TEST(DravV2MasterFrames, PythonEncodedMastersDecodeUnderAnyChunking) {
  for (const bool s34 : {false, true}) {
    const auto ref = python_reference(s34 ? "s34" : "dense");
    if (!ref) GTEST_SKIP() << "Python blake3 not available";
    const auto spec = reference_spec(s34);
    // The Python encoder of the record table writes exactly our canonical bytes.
    EXPECT_EQ(hex(*spec.canonical_bytes()), hex(ref->record));
    EXPECT_EQ(*DravV2MasterTensorSpec::from_canonical_bytes(ref->record), spec);
    ASSERT_EQ(ref->payload.size(), spec.payload_length());
    // Frame 0 of the dense payload is 217 bytes long. The pattern {216, 2} therefore stops one
    // byte before its end and then crosses into frame 1, while {217} ends exactly on the boundary.
    // {1} makes the decoder carry a partial frame over many pushes.
    for (const auto& pattern : {std::vector<std::size_t>{SIZE_MAX}, {1}, {7, 100, 3}, {216, 2}, {217}}) {
      std::vector<std::string> tiles;
      const auto decoded = decode_all(spec, ref->payload, pattern, tiles);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
      EXPECT_EQ(tiles, ref->tiles);
      EXPECT_EQ(hex(decoded->identity), ref->identity);
      EXPECT_EQ(hex(decoded->parent_lineage), ref->lineage);
      EXPECT_EQ(decoded->payload_length, spec.payload_length());
      EXPECT_EQ(decoded->tiles, 2u);
    }
  }
}

TEST(DravV2MasterFrames, IdentityIsTheDeriveKeyDigestOfTagLengthRecordAndPayload) {
  const auto ref = python_reference("dense");
  if (!ref || !run_command({"b3sum", "--version"})) GTEST_SKIP() << "Python blake3 or b3sum not available";
  const auto spec = reference_spec(false);
  // Rebuilds the hashed input by hand: tag, record length as eight little-endian bytes, record,
  // payload. An external tool then hashes it, so the identity is checked against something other
  // than the project's own BLAKE3 code.
  std::vector<std::uint8_t> all(contexts::kTensorMasterRadix3Tag.begin(), contexts::kTensorMasterRadix3Tag.end());
  for (int i = 0; i < 8; ++i) all.push_back(static_cast<std::uint8_t>(ref->record.size() >> (8 * i)));
  all.insert(all.end(), ref->record.begin(), ref->record.end());
  all.insert(all.end(), ref->payload.begin(), ref->payload.end());
  TempDir dir;
  const auto b3 = run_command({"b3sum", "--no-names", "--derive-key", std::string(contexts::kTensorMasterIdentity),
                               dir.write("identity-input", all)});
  ASSERT_TRUE(b3);
  std::vector<std::string> tiles;
  EXPECT_EQ(hex(decode_all(spec, ref->payload, {SIZE_MAX}, tiles)->identity), first_word(*b3));
}

TEST(DravV2MasterFrames, LossesAndRecordChangeTheIdentityButNotTheLineage) {
  const auto ref = python_reference("dense");
  if (!ref) GTEST_SKIP() << "Python blake3 not available";
  const auto spec = reference_spec(false);
  std::vector<std::string> tiles;
  const auto base = *decode_all(spec, ref->payload, {SIZE_MAX}, tiles);
  auto lossier = ref->payload;
  // Byte 0 is the prefix and bytes 1 to 8 are the curvature loss, so the plain loss occupies bytes
  // 9 to 16. Index 16 is its top byte; flipping the lowest bit there alters the exponent and
  // leaves the sign alone.
  lossier[1 + 8 + 7] ^= 0x01;  // another plain loss for prefix 1 of tile 0, still valid
  auto other_prefix = ref->payload;
  other_prefix[0] = ref->payload[0] == 1 ? 2 : 1;  // the reference curves decrease, so both pass
  // Only the recipe digest differs, which shows that the recipe enters the identity through the
  // record but has no part in the lineage.
  const auto other_record = reference_spec(false, seq_digest(9));
  for (const auto& [s, payload] : {std::pair{&spec, lossier}, std::pair{&spec, other_prefix},
                                   std::pair{&other_record, ref->payload}}) {
    const auto d = decode_all(*s, payload, {SIZE_MAX}, tiles);
    ASSERT_TRUE(d.has_value()) << d.error().message();
    EXPECT_NE(d->identity, base.identity);
    EXPECT_EQ(d->parent_lineage, base.parent_lineage);
  }
}

TEST(DravV2MasterFrames, ValidatePrefixCurve) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The first four rows bracket the permitted rise. From 10 a step of 1e-11 passes and 2e-11
  // fails; from 0 a step of 1e-12 passes and 2e-12 fails. The slack thus grows with the loss yet
  // does not shrink to nothing at zero.
  struct Case {
    std::vector<DravV2PrefixLoss> losses;
    std::uint8_t a;
    const char* message;  // nullptr when accepted
  } cases[] = {
      {{{10.0, 1}, {10.00000000001, 1}}, 2, nullptr},
      {{{10.0, 1}, {10.00000000002, 1}}, 2, "non-monotone tensor-master curvature loss"},
      {{{0.0, 1}, {1e-12, 1}}, 2, nullptr},
      {{{0.0, 1}, {2e-12, 1}}, 2, "non-monotone tensor-master curvature loss"},
      {{{1.0, 1}, {5.0, 1}}, 1, nullptr},                 // prefixes past A are not compared
      {{{1.0, 1}, {0.5, 9}, {0.6, 0}}, 2, nullptr},       // nor are plain losses
      {{{1.0, 1}, {0.5, 9}, {0.6, 0}}, 3, "non-monotone tensor-master curvature loss"},
      {{{-0.0, 1}}, 1, "invalid tensor-master prefix loss"},
      {{{1.0, -0.0}}, 1, "invalid tensor-master prefix loss"},
      {{{1.0, -1.0}}, 1, "invalid tensor-master prefix loss"},
      {{{nan, 1.0}}, 1, "invalid tensor-master prefix loss"},
      {{{1.0, inf}}, 1, "invalid tensor-master prefix loss"},
      {{{1.0, 1.0}, {inf, 1.0}}, 1, "invalid tensor-master prefix loss"},  // checked before A
      {{{1.0, 1.0}}, 0, "invalid admissible tensor-master prefix 0"},
      {{{1.0, 1.0}, {1.0, 1.0}}, 3, "invalid admissible tensor-master prefix 3"},
  };
  for (const auto& c : cases) {
    const auto r = validate_prefix_curve(c.losses, c.a);
    if (c.message == nullptr) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

TEST(DravV2MasterFrames, DecodeTileRejectsEachMalformation) {
  std::mt19937 rng(3);
  const auto dense = reference_spec(false);  // pmax 3; tile 1 has 44 coefficients
  const auto s34 = reference_spec(true);     // pmax 2
  const std::vector<DravV2PrefixLoss> l3 = {{3, 1}, {2, 1}, {1, 1}};
  const std::vector<std::vector<std::uint16_t>> sc3(3, {0x3c00});
  std::vector<std::vector<Trit>> p3;
  // 44 trits form 11 complete groups of four, so these planes have one zero per group and also
  // satisfy S34.
  for (int k = 0; k < 3; ++k) p3.push_back(s34_trits(44, rng));
  const auto good = encode_frame(3, l3, p3, sc3);
  // Confirms that the unchanged frame decodes, so each rejection below comes from the one change
  // made to it.
  ASSERT_TRUE(decode_tile(dense, 1, good).has_value());

  auto with = [&](std::size_t pos, std::uint8_t v) {
    auto f = good;
    f[pos] = v;
    return f;
  };
  // Sets all four trits of the first group in plane 1, which gives exactly two zeros whatever the
  // random generator produced.
  auto two_zero_group = p3;
  two_zero_group[1][0] = 0;
  two_zero_group[1][1] = 0;
  two_zero_group[1][2] = 1;
  two_zero_group[1][3] = 1;
  auto zero_scale = sc3;
  zero_scale[2][0] = 0;
  auto negative = l3;
  negative[2].plain_loss = -0.0;
  // One prefix byte and three 16-byte loss pairs put plane 0 at offset 49. The case below writes
  // to plane0 + 2, and the error reports byte 2 because it counts from the start of the plane.
  const std::size_t plane0 = 1 + 3 * 16;  // first B3 byte of plane 0
  // A good frame is 49 + 3 * (9 + 2) = 82 bytes, so dropping one gives the 81 in the message. The
  // code 243 is the first invalid one, since five trits have 3^5 = 243 combinations, numbered 0 to
  // 242.
  struct Case {
    const char* what;
    const DravV2MasterTensorSpec* spec;
    std::uint64_t tile;
    std::vector<std::uint8_t> frame;
    const char* message;
  } cases[] = {
      {"tile past the end", &dense, 2, good, "too many tensor-master tiles"},
      {"short frame", &dense, 1, std::vector<std::uint8_t>(good.begin(), good.end() - 1),
       "tensor-master payload length 81, expected 82"},
      {"admissible 0", &dense, 1, with(0, 0), "invalid admissible tensor-master prefix 0"},
      {"admissible 4", &dense, 1, with(0, 4), "invalid admissible tensor-master prefix 4"},
      {"negative zero plain loss", &dense, 1, encode_frame(3, negative, p3, sc3), "invalid tensor-master prefix loss"},
      {"rising curvature", &dense, 1, encode_frame(3, {{1, 1}, {2, 1}, {1, 1}}, p3, sc3),
       "non-monotone tensor-master curvature loss"},
      {"B3 byte 243", &dense, 1, with(plane0 + 2, 243), "tensor-master codec failed: invalid B3 code 243 at byte 2"},
      {"zero scale over non-zero trits", &dense, 1, encode_frame(3, l3, p3, zero_scale),
       "tensor-master plane failed: zero scale for nonzero group 0"},
  };
  for (const auto& c : cases) {
    const auto r = decode_tile(*c.spec, c.tile, c.frame);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
  }
  // Two zeros in a group of four: fine for a dense master, refused under S34.
  EXPECT_TRUE(decode_tile(dense, 1, encode_frame(3, l3, two_zero_group, sc3)).has_value());
  // The S34 spec has a Pmax of 2, so its frame carries two planes and two loss pairs. The losses
  // fall from 2 to 1, which lets the frame pass the curve check and reach the plane check.
  const std::vector<std::vector<Trit>> s34_planes = {two_zero_group[0], two_zero_group[1]};
  const auto r = decode_tile(s34, 1, encode_frame(2, {{2, 1}, {1, 1}}, s34_planes, {{0x3c00}, {0x3c00}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DravV2MasterError::Kind::Plane);
  // rfind with position 0 only matches at the start, so this tests the prefix and leaves the rest
  // of the message open.
  EXPECT_EQ(r.error().message().rfind("tensor-master plane failed: ", 0), 0u) << r.error().message();
}

TEST(DravV2MasterFrames, DecoderLengthErrorsAndPoisoning) {
  const auto ref = python_reference("dense");
  if (!ref) GTEST_SKIP() << "Python blake3 not available";
  const auto spec = reference_spec(false);

  auto d = *DravV2MasterTensorDecoder::create(spec);
  auto extra = ref->payload;
  extra.push_back(0);
  // Too many bytes are reported as soon as they are pushed, and the message counts the whole push.
  // From then on every call gives the poisoned error in place of the first one, so a caller must
  // keep the original.
  EXPECT_EQ(d.push_bytes(extra).error().message(), "tensor-master payload length 300, expected 299");
  EXPECT_EQ(d.push_bytes(std::span(ref->payload).first(1)).error().message(), "tensor-master stream is poisoned");
  EXPECT_EQ(std::move(d).finish().error().message(), "tensor-master stream is poisoned");

  auto short_d = *DravV2MasterTensorDecoder::create(spec);
  // A short stream is no error while pushing, because more bytes could follow; only finish can
  // tell that one is missing.
  ASSERT_TRUE(short_d.push_bytes(std::span(ref->payload).first(298)).has_value());
  EXPECT_EQ(std::move(short_d).finish().error().message(), "tensor-master payload length 298, expected 299");

  // The caller's action failing poisons the decoder as well.
  auto act = *DravV2MasterTensorDecoder::create(spec);
  int calls = 0;
  const auto r = act.push_bytes(ref->payload, [&](DravV2MasterTile&&) -> Result<void, DravV2MasterError> {
    ++calls;
    return unexpected(master_io("write tensor-master tile", IoError::from_errno(EIO)));
  });
  // The payload holds two tiles, but the failing action runs once: the decoder stops there and
  // hands the action's own error back to the caller.
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, DravV2MasterError::Kind::Io);
  // Even an empty push reports the poisoned state.
  EXPECT_EQ(act.push_bytes({}).error(), DravV2MasterError::stream_poisoned());

  // A corrupt frame in the middle of a chunk stops the stream at that tile.
  auto corrupt = ref->payload;
  corrupt[217] = 0;  // admissible prefix of tile 1
  auto c = *DravV2MasterTensorDecoder::create(spec);
  int seen = 0;
  EXPECT_EQ(c.push_bytes(corrupt, [&](DravV2MasterTile&&) -> Result<void, DravV2MasterError> {
              ++seen;
              return {};
            }).error().message(),
            "invalid admissible tensor-master prefix 0");
  // Tile 0 was already delivered when tile 1 failed. An action that stores tiles must therefore
  // not take them for a complete tensor before finish succeeds.
  EXPECT_EQ(seen, 1);
}

TEST(DravV2MasterFrames, LineageHasherChecks) {
  using H = DravV2ParentTensorLineageHasher;
  const std::uint64_t d300[] = {300};
  const std::uint64_t zero[] = {3, 0};
  // 2^32 * 2^32 is 2^64, one more than a 64-bit count can hold.
  const std::uint64_t huge[] = {std::uint64_t{1} << 32, std::uint64_t{1} << 32};
  // Rows with two faults fix the order of the checks: an empty shape is reported before Pmax 9,
  // and Pmax 0 before the group size 96.
  struct Case {
    Result<H, DravV2MasterError> r;
    const char* message;
  } cases[] = {
      {H::create({}, 128, DravV2FitConstraint::Dense, 9), "invalid tensor-master shape"},
      {H::create(zero, 128, DravV2FitConstraint::Dense, 2), "invalid tensor-master shape"},
      {H::create(d300, 0, DravV2FitConstraint::Dense, 2), "invalid tensor-master shape"},
      {H::create(d300, 96, DravV2FitConstraint::Dense, 0), "invalid Pmax 0"},
      {H::create(d300, 96, DravV2FitConstraint::Dense, 4), "invalid Pmax 4"},
      {H::create(d300, 96, DravV2FitConstraint::Dense, 3),
       "tensor-master plane failed: unsupported DRAV V2 scale-group size 96"},
      {H::create(d300, 512, DravV2FitConstraint::Dense, 3),
       "tensor-master plane failed: unsupported DRAV V2 scale-group size 512"},
      {H::create(huge, 128, DravV2FitConstraint::Dense, 3), "tensor-master length overflow"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.has_value()) << c.message;
    EXPECT_EQ(c.r.error().message(), c.message);
  }
  // A Pmax of 1 is accepted here, although a tensor spec accepts only 2 or 3.
  EXPECT_TRUE(H::create(d300, 128, DravV2FitConstraint::S34, 1).has_value());

  std::mt19937 rng(8);
  // Builds a valid tile with scale groups of 128, rounding the scale count up: 256 trits get two
  // scales and 44 get one.
  auto tile = [&](std::size_t n, std::size_t planes) {
    std::vector<DravV2Plane> ps;
    for (std::size_t k = 0; k < planes; ++k)
      ps.push_back(*DravV2Plane::new_with_scale_group_size(s34_trits(n, rng),
                                                           std::vector<std::uint16_t>((n + 127) / 128, 0x3c00), 128));
    return *DravV2Tile::create(std::move(ps));
  };
  auto h = *H::create(d300, 128, DravV2FitConstraint::Dense, 2);
  // For 300 coefficients tile 0 must be full, so sending the 44-trit tile first is refused. That
  // error also poisons the hasher, as the next line shows.
  EXPECT_EQ(h.push_tile(tile(44, 2)).error().message(), "tensor-master tile 0 length 44, expected 256");
  EXPECT_EQ(h.push_tile(tile(256, 2)).error().message(), "tensor-master stream is poisoned");

  auto count = *H::create(d300, 128, DravV2FitConstraint::Dense, 2);
  EXPECT_EQ(count.push_tile(tile(256, 3)).error().message(), "wrong tensor-master plane count: expected 2, got 3");

  // Group 64 needs one scale per 64 trits.
  auto group = *H::create(d300, 64, DravV2FitConstraint::Dense, 2);
  EXPECT_EQ(group.push_tile(tile(256, 2)).error().message(),
            "tensor-master plane failed: wrong scale count: expected 4, got 2");

  auto ok = *H::create(d300, 128, DravV2FitConstraint::Dense, 2);
  ASSERT_TRUE(ok.push_tile(tile(256, 2)).has_value());
  // Copying forks the hashing state, so finishing the copy early leaves the original able to go
  // on.
  auto early = ok;
  // The hasher reuses the payload length error with tile counts: one tile pushed, two expected.
  EXPECT_EQ(std::move(early).finish().error().message(), "tensor-master payload length 1, expected 2");
  ASSERT_TRUE(ok.push_tile(tile(44, 2)).has_value());
  auto past = ok;
  EXPECT_EQ(past.push_tile(tile(44, 2)).error().message(), "too many tensor-master tiles");
  EXPECT_EQ(std::move(past).finish().error().message(), "tensor-master stream is poisoned");
  EXPECT_TRUE(std::move(ok).finish().has_value());
}

TEST(DravV2MasterFrames, FrameSizes) {
  DravV2MasterEvidence e;
  // 257 coefficients leave a last tile of one. With two planes the header is 1 + 2 * 16 = 33
  // bytes; the full tile adds 2 * (52 + 4) and gives 145, and the last adds 2 * (1 + 2) and gives
  // 39.
  const auto p2 = *DravV2MasterTensorSpec::create("w", {257}, {}, {}, {}, 0, e, DravV2FitConstraint::Dense, 2);
  EXPECT_EQ(*p2.tile_frame_bytes(0), 145u);
  EXPECT_EQ(*p2.tile_frame_bytes(1), 39u);
  const auto p3 = *DravV2MasterTensorSpec::create("w", {256}, {}, {}, {}, 0, e, DravV2FitConstraint::Dense, 3);
  EXPECT_EQ(*p3.tile_frame_bytes(0), 217u);
}

}  // namespace
}  // namespace quarvel
