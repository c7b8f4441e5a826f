/*
 * Checks that the semantic digest of a tensor follows its shape, transform, scale-group size,
 * trits and scales, and ignores its name and the codec its trits went through. A stream takes
 * tiles in order and finish() consumes it to give a named tensor with its digest; the content-only
 * hasher is fed the same content as explicit headers and planes. Expected digests come from byte
 * strings built by hand, from b3sum or from a Python script. The stream tests pin layout errors,
 * rejected tiles and early finishes. Generators have fixed seeds, so a failure can be repeated.
 */
#include "format/drav_v2_semantic.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::hex;
using testing::first_word;
using testing::run_command;
using testing::TempDir;

// Builds a plane that the test expects to be valid. The streamed message is evaluated when the
// expectation fails, so error() is not asked of a good plane.
DravV2Plane plane(std::vector<Trit> trits, std::vector<std::uint16_t> scales, std::size_t group = 128) {
  auto p = DravV2Plane::new_with_scale_group_size(std::move(trits), std::move(scales), group);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return *p;
}

// A plane of n trits whose groups of four each hold exactly one zero, so every codec,
// S34 included, can store it.
DravV2Plane s34_plane(std::size_t n, std::mt19937& rng, std::size_t group = 128) {
  std::vector<Trit> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = (rng() & 1) ? 1 : -1;
  // The last group may be short, so the random offset is bounded by what remains. With n = 45 the
  // group at 44 holds one trit, the modulus is 1, and that trit becomes the zero.
  for (std::size_t g = 0; g < n; g += 4) t[g + rng() % std::min<std::size_t>(4, n - g)] = 0;
  // One scale per started group, rounded up: 256 trits give 2 scales at group 128 and 4 at group
  // 64, while 44 trits give 1.
  std::vector<std::uint16_t> scales((n + group - 1) / group);
  // The bits run from 0x3000 to 0x3bff, which as f16 is 0.125 to just under 1.0. Each scale is
  // thus positive, finite and nonzero, as a group with nonzero trits requires.
  for (auto& s : scales) s = static_cast<std::uint16_t>(0x3000 + rng() % 0x0c00);
  return plane(std::move(t), std::move(scales), group);
}

// Encodes a count or index as eight bytes, lowest byte first, whatever the host's byte order. For
// example, 300 becomes 2c 01 followed by six zero bytes.
std::vector<std::uint8_t> le(std::uint64_t v) {
  std::vector<std::uint8_t> b(8);
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& b) { out.insert(out.end(), b.begin(), b.end()); }

// Hashes a hand-built layout independently of the stream and the hasher. The tag is put in front
// here, so callers pass just the bytes that follow it, starting at the transform marker.
Digest32 content_digest_of(std::span<const std::uint8_t> after_tag) {
  std::vector<std::uint8_t> all(contexts::kDravV2SemanticTensorTag.begin(), contexts::kDravV2SemanticTensorTag.end());
  all.insert(all.end(), after_tag.begin(), after_tag.end());
  return blake3_derive_key(contexts::kSemanticTensorContent, all);
}

TEST(DravV2SemanticDigest, WorkedExampleMatchesTheByteLayout) {
  // Shape [1, 3], no transform, group 128, one tile of one plane (+1, 0, -1), scale 1.0.
  std::vector<std::uint8_t> expected = {0x00};
  // In order: rank 2, dimensions 1 and 3, 3 coefficients, 1 tile; then tile index 0, length 3, 1
  // plane; then plane index 0 and its 3 trits. The leading 0x00 stands for no transform, and group
  // 128 adds no bytes of its own.
  for (const std::uint64_t v : {2, 1, 3, 3, 1, 0, 3, 1, 0, 3}) append(expected, le(v));
  // Trits are stored as value plus one, one byte each, so +1, 0, -1 become 2, 1, 0. The scale
  // count and the little-endian f16 bits follow.
  append(expected, {0x02, 0x01, 0x00});
  append(expected, le(1));
  append(expected, {0x00, 0x3c});

  auto stream = DravV2SemanticTensorStream::new_with_layout("w", {1, 3}, DravV2Transform::none());
  ASSERT_TRUE(stream.has_value());
  const DravV2Plane p = plane({1, 0, -1}, {0x3c00});
  ASSERT_TRUE(stream->push_tile(std::span(&p, 1)).has_value());
  // finish() is called on an rvalue because it uses the stream up; nothing may be pushed
  // afterwards.
  const SemanticTensor t = *std::move(*stream).finish();
  EXPECT_EQ(t.name(), "w");
  EXPECT_EQ(std::vector<std::uint64_t>(t.shape().begin(), t.shape().end()), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(hex(t.content_digest()), hex(content_digest_of(expected)));

  // b3sum over the tag and the same bytes, as an independent hash of the layout.
  if (run_command({"b3sum", "--version"})) {
    TempDir dir;
    std::vector<std::uint8_t> all(contexts::kDravV2SemanticTensorTag.begin(), contexts::kDravV2SemanticTensorTag.end());
    all.insert(all.end(), expected.begin(), expected.end());
    const auto b3 = run_command({"b3sum", "--no-names", "--derive-key", std::string(contexts::kSemanticTensorContent),
                                 dir.write("digest-input", all)});
    ASSERT_TRUE(b3);
    EXPECT_EQ(first_word(*b3), hex(t.content_digest()));
  }
}

// Python rebuilds the digest input with struct from the tiles we print, per the layout,
// and hashes it with the blake3 package.
TEST(DravV2SemanticDigest, AgreesWithPythonOnARaggedMultiPlaneTensor) {
  const std::string py = testing::test_python();
  if (!run_command({py, "-c", "import blake3"})) GTEST_SKIP() << "Python blake3 not installed";
  std::mt19937 rng(5);
  const std::vector<std::uint64_t> shape = {3, 100};  // 300 coefficients: tiles of 256 and 44
  const DravV2Transform rht = DravV2Transform::signed_rht(0x0123456789abcdefull, 42);
  auto stream = *DravV2SemanticTensorStream::new_with_layout("blk.0.w", shape, rht);
  // The text handed to Python starts with the tile count. Each tile then gives a line with its
  // length and plane count, followed by two lines per plane, trits first and scales second. The
  // script steps through lines by position, so both sides must change together.
  std::string desc = std::to_string(stream.tile_count()) + "\n";
  for (std::uint64_t i = 0; i < stream.tile_count(); ++i) {
    const std::size_t len = i == 0 ? 256 : 44;
    std::vector<DravV2Plane> planes;
    // Three planes in the first tile and two in the second, so the plane count has to be written
    // per tile and not once per tensor.
    for (std::size_t k = 0; k < (i == 0 ? 3u : 2u); ++k) planes.push_back(s34_plane(len, rng));
    ASSERT_TRUE(stream.push_tile(planes).has_value());
    desc += std::to_string(len) + " " + std::to_string(planes.size()) + "\n";
    for (const auto& p : planes) {
      for (const Trit t : p.trits()) desc += std::to_string(t) + " ";
      desc += "\n";
      for (const auto s : p.scales()) desc += std::to_string(s) + " ";
      desc += "\n";
    }
  }
  const SemanticTensor t = *std::move(stream).finish();
  // Seed, domain, dimensions and coefficient count are written out again in the script and must
  // match the values used above. The '<' formats pack little-endian without padding, and adding
  // one to each trit keeps -1 within the range bytes() accepts.
  const std::string script =
      "import struct, sys, blake3\n"
      "tag, ctx = sys.argv[1].encode(), sys.argv[2]\n"
      "lines = sys.stdin.read().split('\\n')\n"
      "seed, domain, dims = 0x0123456789abcdef, 42, [3, 100]\n"
      "coeffs = 300\n"
      "tiles = int(lines[0])\n"
      "out = tag + b'\\x01' + struct.pack('<QQ', seed, domain) + struct.pack('<Q', len(dims))\n"
      "out += b''.join(struct.pack('<Q', d) for d in dims) + struct.pack('<QQ', coeffs, tiles)\n"
      "pos = 1\n"
      "for i in range(tiles):\n"
      "    length, planes = map(int, lines[pos].split()); pos += 1\n"
      "    out += struct.pack('<QQQ', i, length, planes)\n"
      "    for k in range(planes):\n"
      "        trits = [int(x) for x in lines[pos].split()]; scales = [int(x) for x in lines[pos + 1].split()]\n"
      "        pos += 2\n"
      "        out += struct.pack('<QQ', k, len(trits)) + bytes(x + 1 for x in trits)\n"
      "        out += struct.pack('<Q', len(scales)) + b''.join(struct.pack('<H', s) for s in scales)\n"
      "print(blake3.blake3(out, derive_key_context=ctx).hexdigest())\n";
  // With -c, Python puts "-c" in argv[0], so the tag arrives as argv[1] and the derive-key context
  // as argv[2]. The tile text goes in on standard input.
  const auto out = run_command({py, "-c", script, std::string(contexts::kDravV2SemanticTensorTag),
                                std::string(contexts::kSemanticTensorContent)},
                               desc);
  ASSERT_TRUE(out);
  EXPECT_EQ(first_word(*out), hex(t.content_digest()));
}

TEST(DravV2SemanticDigest, IndependentOfCodecAndName) {
  std::mt19937 rng(9);
  std::vector<DravV2Plane> planes;
  for (int k = 0; k < 3; ++k) planes.push_back(s34_plane(200, rng));
  std::vector<std::string> digests;
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    // Through the codec's bytes and back: the digest sees decoded trits only.
    std::vector<DravV2Plane> decoded;
    for (const auto& p : planes) {
      const auto bytes = pack_drav_v2_plane(codec, p.trits());
      ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
      // The plane length is passed in next to the packed bytes, and the trits that come back are
      // what gets hashed.
      const auto trits = unpack_drav_v2_plane(codec, *bytes, p.len());
      ASSERT_TRUE(trits.has_value()) << trits.error().message();
      // The codecs carry trits alone, so the original scales are attached again to the decoded
      // plane.
      decoded.push_back(plane(*trits, std::vector<std::uint16_t>(p.scales().begin(), p.scales().end())));
    }
    // Each codec also gets its own tensor name, so equal digests below show that neither the codec
    // nor the name takes part.
    auto s = *DravV2SemanticTensorStream::new_with_layout(std::string("t.") + std::string(codec.debug_name()), {200},
                                                          DravV2Transform::none());
    ASSERT_TRUE(s.push_tile(decoded).has_value());
    digests.push_back(hex(std::move(s).finish()->content_digest()));
  }
  EXPECT_EQ(digests[0], digests[1]);
  EXPECT_EQ(digests[0], digests[2]);

  // The content-only form feeds the same bytes.
  const std::uint64_t dims[] = {200};
  auto h = DravV2SemanticTensorHasher::new_content_only(dims, 200, DravV2Transform::none(), 128, 1);
  // Here the caller supplies the framing: tile index 0, length 200, 3 planes, then the planes by
  // ascending index. The original planes are used, so this also ties the decoded digests back to
  // the input.
  h.write_tile_header(0, 200, 3);
  for (std::size_t k = 0; k < 3; ++k) h.update_plane(k, planes[k].trits(), planes[k].scales());
  EXPECT_EQ(hex(std::move(h).finalize_content_digest()), digests[0]);
}

// The preamble of otherwise identical content under different transforms and groups.
Digest32 single_plane_digest(const DravV2Transform& transform, std::uint64_t group, std::size_t planes = 1) {
  // Four coefficients in one tile. The plane count goes into the tile header and also repeats the
  // same plane, so asking for 2 changes both the header and the data after it.
  const std::uint64_t dims[] = {4};
  auto h = DravV2SemanticTensorHasher::new_content_only(dims, 4, transform, group, 1);
  h.write_tile_header(0, 4, planes);
  const Trit trits[] = {1, 0, -1, 1};
  // Four trits fit into one group at size 64 as well as 128, so one scale suffices for both and a
  // change of group size shows up in the preamble alone.
  const std::uint16_t scale[] = {0x3c00};
  for (std::size_t k = 0; k < planes; ++k) h.update_plane(k, trits, scale);
  return std::move(h).finalize_content_digest();
}

TEST(DravV2SemanticDigest, TransformGroupAndPlaneCountArePartOfTheContent) {
  const Digest32 base = single_plane_digest(DravV2Transform::none(), 128);
  // A transform with zero seed and zero domain must still differ from no transform, which is why
  // the marker byte is needed.
  EXPECT_NE(single_plane_digest(DravV2Transform::signed_rht(0, 0), 128), base);
  EXPECT_NE(single_plane_digest(DravV2Transform::none(), 64), base);
  EXPECT_NE(single_plane_digest(DravV2Transform::none(), 128, 2), base);

  // The exact markers: 0x01 and sixteen zero bytes for SignedRht(0, 0); 0x02 and the size
  // for group 64.
  auto tail = [](std::vector<std::uint8_t> head) {
    // After the head come rank 1, dimension 4, 4 coefficients, 1 tile, tile index 0, length 4, 1
    // plane, plane index 0 and 4 trits. The trits 1, 0, -1, 1 then follow as 2, 1, 0, 2.
    for (const std::uint64_t v : {1, 4, 4, 1, 0, 4, 1, 0, 4}) append(head, le(v));
    append(head, {2, 1, 0, 2});
    append(head, le(1));
    append(head, {0x00, 0x3c});
    return head;
  };
  std::vector<std::uint8_t> rht = {0x01};
  append(rht, le(0));
  append(rht, le(0));
  EXPECT_EQ(single_plane_digest(DravV2Transform::signed_rht(0, 0), 128), content_digest_of(tail(rht)));
  // The group marker sits between the transform byte and the rank. The default size of 128 writes
  // no marker, so the base digest below has a bare 0x00 as its head.
  std::vector<std::uint8_t> g64 = {0x00, 0x02};
  append(g64, le(64));
  EXPECT_EQ(single_plane_digest(DravV2Transform::none(), 64), content_digest_of(tail(g64)));
  EXPECT_EQ(base, content_digest_of(tail({0x00})));
}

// The name is checked before the shape, and the dimensions are walked from the left, so the first
// problem met is the one reported. 2^32 times 2^32 is 2^64, one more than a u64 can hold.
TEST(DravV2SemanticStream, LayoutChecksInOrder) {
  struct Case {
    std::string name;
    std::vector<std::uint64_t> shape;
    const char* message;
  } cases[] = {
      {"", {}, "tensor name is empty"},
      {"w", {}, "tensor shape is empty"},
      {"w", {0, 5}, "tensor dimension 0 is zero"},
      {"w", {3, 0}, "tensor dimension 1 is zero"},
      {"w", {std::uint64_t{1} << 32, std::uint64_t{1} << 32}, "tensor dimension product overflows u64"},
      // The walk meets the overflow before the later zero.
      {"w", {std::uint64_t{1} << 40, std::uint64_t{1} << 40, 0}, "tensor dimension product overflows u64"},
  };
  for (const auto& c : cases) {
    const auto r = DravV2SemanticTensorStream::new_with_layout(c.name, c.shape, DravV2Transform::none());
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  // 2^32 times 2^31 is 2^63, which still fits. Divided into tiles of 256 = 2^8 coefficients, that
  // makes 2^55 tiles.
  const auto big = DravV2SemanticTensorStream::new_with_layout("w", {std::uint64_t{1} << 32, 1u << 31},
                                                               DravV2Transform::none());
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->tile_count(), std::uint64_t{1} << 55);
}

TEST(DravV2SemanticStream, PushTileChecksAndARejectedTileChangesNothing) {
  std::mt19937 rng(1);
  // 300 coefficients: tile 0 of 256, tile 1 of 44.
  auto s = *DravV2SemanticTensorStream::new_with_layout("w", {300}, DravV2Transform::none());
  // The reference stream receives just the accepted tiles, while s also sees the rejected ones;
  // equal digests at the end prove that a failed push fed nothing to the hash.
  auto reference = *DravV2SemanticTensorStream::new_with_layout("w", {300}, DravV2Transform::none());
  const DravV2Plane full = s34_plane(256, rng);
  const DravV2Plane ragged = s34_plane(44, rng);
  const DravV2Plane ragged45 = s34_plane(45, rng);
  // Group 64 is valid for a plane by itself, but these streams refuse it, so the error has to come
  // from push_tile and not from building the plane.
  const DravV2Plane g64_256 = s34_plane(256, rng, 64);
  const DravV2Plane g64_45 = s34_plane(45, rng, 64);

  struct Case {
    std::vector<DravV2Plane> planes;
    const char* message;
  } tile0[] = {
      {{}, "tile plane count must be in 1..=3, got 0"},
      {{full, full, full, full}, "tile plane count must be in 1..=3, got 4"},
      {{ragged}, "tile 0 has length 44, expected 256"},
      {{g64_256}, "unsupported DRAV V2 scale-group size 64"},
      // Each plane is checked fully (length, then group) before the next.
      {{full, g64_256, ragged}, "unsupported DRAV V2 scale-group size 64"},
      {{full, g64_45}, "tile 0 has length 45, expected 256"},
  };
  for (const auto& c : tile0) {
    const auto r = s.push_tile(c.planes);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  ASSERT_TRUE(s.push_tile(std::vector{full, full}).has_value());
  ASSERT_TRUE(reference.push_tile(std::vector{full, full}).has_value());
  EXPECT_EQ(s.push_tile(std::vector{ragged45}).error().message(), "tile 1 has length 45, expected 44");
  // The rejected tile did not advance the count, so index 1 is still open for the correct tile of
  // 300 - 256 = 44 trits.
  EXPECT_EQ(s.tiles_pushed(), 1u);
  ASSERT_TRUE(s.push_tile(std::vector{ragged}).has_value());
  ASSERT_TRUE(reference.push_tile(std::vector{ragged}).has_value());
  // The length 44 would be right for tile 1, but both tiles are in. The message counts the
  // attempted tile, while the stream itself stays at two and can still finish.
  EXPECT_EQ(s.push_tile(std::vector{ragged}).error().message(), "wrong tile count: expected 2, got 3");
  // The rejected tiles left no trace in the digest.
  EXPECT_EQ(std::move(s).finish()->content_digest(), std::move(reference).finish()->content_digest());
}

TEST(DravV2SemanticStream, FinishBeforeTheLastTileReportsTheCountPushed) {
  std::mt19937 rng(2);
  // Tiles cut the flattened tensor, not its rows: 4 * 256 = 1024 coefficients give four full
  // tiles.
  auto s = *DravV2SemanticTensorStream::new_with_layout("w", {4, 256}, DravV2Transform::none());
  EXPECT_EQ(s.tile_count(), 4u);
  const DravV2Plane full = s34_plane(256, rng);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.push_tile(std::span(&full, 1)).has_value());
  EXPECT_EQ(std::move(s).finish().error().message(), "wrong tile count: expected 4, got 3");
  auto empty = *DravV2SemanticTensorStream::new_with_layout("w", {4, 256}, DravV2Transform::none());
  EXPECT_EQ(std::move(empty).finish().error().message(), "wrong tile count: expected 4, got 0");
}

TEST(DravV2SemanticStream, ANameDoesNotChangeTheDigest) {
  std::mt19937 rng(4);
  const DravV2Plane p = s34_plane(64, rng);
  // All three shapes hold 64 coefficients and take the same single short tile. The first two
  // differ in name alone, the third in shape.
  auto a = *DravV2SemanticTensorStream::new_with_layout("first", {8, 8}, DravV2Transform::none());
  auto b = *DravV2SemanticTensorStream::new_with_layout("second.name", {8, 8}, DravV2Transform::none());
  auto c = *DravV2SemanticTensorStream::new_with_layout("first", {64}, DravV2Transform::none());
  ASSERT_TRUE(a.push_tile(std::span(&p, 1)) && b.push_tile(std::span(&p, 1)) && c.push_tile(std::span(&p, 1)));
  const auto ta = *std::move(a).finish(), tb = *std::move(b).finish(), tc = *std::move(c).finish();
  EXPECT_EQ(ta.content_digest(), tb.content_digest());
  // Comparing whole tensors includes the name, so these two differ although their content digests
  // are equal.
  EXPECT_NE(ta, tb);
  EXPECT_NE(ta.content_digest(), tc.content_digest());  // the shape is content
}

}  // namespace
}  // namespace quarvel
