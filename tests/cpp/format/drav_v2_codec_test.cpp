#include "format/drav_v2_codec.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/drav_v2_tile.hpp"

namespace quarvel {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Trits = std::vector<Trit>;

constexpr DravV2Codec kCodecs[] = {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34};

// Trits whose every complete group of four holds exactly one zero, so all codecs accept them.
Trits s34_shaped(std::mt19937_64& rng, std::size_t n) {
  Trits t(n);
  for (std::size_t g = 0; g * 4 < n; ++g) {
    const std::size_t zero = rng() % 4;
    for (std::size_t j = 0; j < 4 && 4 * g + j < n; ++j) t[4 * g + j] = j == zero ? 0 : (rng() & 1 ? 1 : -1);
  }
  // A short tail may hold at most one zero; the draw above guarantees that.
  return t;
}

std::string codec_message(const Result<std::vector<Trit>, DravV2PackageError>& r) {
  return r ? std::string("ok") : r.error().message();
}

TEST(DravV2Codec, NamesAndHeaderTags) {
  EXPECT_EQ(DravV2Codec(DravV2Codec::D2).debug_name(), "D2");
  EXPECT_EQ(DravV2Codec(DravV2Codec::B3).debug_name(), "B3");
  EXPECT_EQ(DravV2Codec(DravV2Codec::S34).debug_name(), "S34");
  for (DravV2Codec c : kCodecs) {
    EXPECT_EQ(c.tag(), static_cast<int>(c) + 1);
    EXPECT_EQ(DravV2Codec::from_tag(c.tag()), c);
  }
  EXPECT_FALSE(DravV2Codec::from_tag(0));
  EXPECT_FALSE(DravV2Codec::from_tag(4));
}

TEST(DravV2Codec, LedgerFieldsPerCodec) {
  struct Case {
    DravV2Codec codec;
    std::uint64_t n, code_bits, payload, padding;
    std::uint8_t terminal;
  };
  const Case cases[] = {
      {DravV2Codec::D2, 256, 512, 64, 0, 0}, {DravV2Codec::D2, 255, 512, 64, 1, 0},
      {DravV2Codec::D2, 1, 8, 1, 3, 0},      {DravV2Codec::B3, 256, 416, 52, 4, 0},
      {DravV2Codec::B3, 255, 408, 51, 0, 0}, {DravV2Codec::B3, 1, 8, 1, 4, 0},
      {DravV2Codec::S34, 256, 320, 40, 0, 0}, {DravV2Codec::S34, 8, 10, 2, 0, 6},
      {DravV2Codec::S34, 4, 5, 1, 0, 3},     {DravV2Codec::S34, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    auto l = c.codec.ledger(c.n);
    ASSERT_TRUE(l) << c.codec.debug_name() << " " << c.n;
    EXPECT_EQ(*l, (DravV2CodecLedger{c.n, c.code_bits, c.payload, c.padding, c.terminal, c.codec}))
        << c.codec.debug_name() << " " << c.n;
  }
}

TEST(DravV2Codec, LedgerOverflowAndS34Shape) {
  const std::uint64_t d2_limit = (std::uint64_t{1} << 61) * 4;  // first n with 2^61 payload bytes
  EXPECT_TRUE(DravV2Codec(DravV2Codec::D2).ledger(d2_limit - 4));
  EXPECT_EQ(DravV2Codec(DravV2Codec::D2).ledger(d2_limit - 3).error(),
            DravV2CodecError::payload_length_overflow(DravV2Codec::D2, d2_limit - 3));
  EXPECT_EQ(DravV2Codec(DravV2Codec::B3).ledger(UINT64_MAX).error().message(),
            "B3 payload length overflows for 18446744073709551615 logical trits");
  EXPECT_EQ(DravV2Codec(DravV2Codec::S34).ledger(6).error().message(), "S34 requires a multiple of four trits, got 6");
  EXPECT_EQ(DravV2Codec(DravV2Codec::S34).ledger(UINT64_MAX - 3).error(),
            DravV2CodecError::payload_length_overflow(DravV2Codec::S34, UINT64_MAX - 3));
}

TEST(DravV2Codec, CodecErrorMessages) {
  struct Case {
    DravV2CodecError error;
    const char* text;
  };
  const Case cases[] = {
      {DravV2CodecError::payload_length_overflow(DravV2Codec::D2, 9), "D2 payload length overflows for 9 logical trits"},
      {DravV2CodecError::wrong_payload_length(DravV2Codec::S34, 40, 39), "wrong S34 payload length: expected 40 bytes, got 39"},
      {DravV2CodecError::invalid_d2_code(3, 7), "invalid D2 code 0b11 at physical trit slot 7"},
      {DravV2CodecError::invalid_b3_code(243, 2), "invalid B3 code 243 at byte 2"},
      {DravV2CodecError::noncanonical_padding(0, DravV2Codec::D2, 255), "noncanonical D2 padding code 0 at physical trit slot 255"},
      {DravV2CodecError::s34_length(5), "S34 requires a multiple of four trits, got 5"},
      {DravV2CodecError::s34_group(3, 2), "S34 group 3 requires exactly one zero, got 2"},
      {DravV2CodecError::noncanonical_terminal_bits(0x04, DravV2Codec::S34, 1),
       "noncanonical S34 terminal padding bits 0b00000100 at byte 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
  EXPECT_EQ(DravV2CodecError::invalid_d2_code(0, 0).message(), "invalid D2 code 0b00 at physical trit slot 0");
}

TEST(PlaneCodecs, PayloadSizesOfFullShortAndSingleTritPlanes) {
  std::mt19937_64 rng(7);
  struct Case {
    std::size_t n;
    std::size_t d2, b3, s34;
  };
  for (const Case& c : {Case{256, 64, 52, 40}, Case{1, 1, 1, 1}, Case{255, 64, 51, 40}}) {
    const Trits t = s34_shaped(rng, c.n);
    EXPECT_EQ(pack_drav_v2_plane(DravV2Codec::D2, t)->size(), c.d2);
    EXPECT_EQ(pack_drav_v2_plane(DravV2Codec::B3, t)->size(), c.b3);
    EXPECT_EQ(pack_drav_v2_plane(DravV2Codec::S34, t)->size(), c.s34);
  }
}

TEST(PlaneCodecs, RoundTripRandomPlanesOfEveryLength) {
  std::mt19937_64 rng(11);
  std::vector<Trit> out;
  for (std::size_t n = 1; n <= 256; ++n) {
    const Trits t = s34_shaped(rng, n);
    for (DravV2Codec c : kCodecs) {
      auto packed = pack_drav_v2_plane(c, t);
      ASSERT_TRUE(packed) << c.debug_name() << " " << n;
      EXPECT_EQ(packed->size(), c.ledger(c == DravV2Codec::S34 ? (n + 3) / 4 * 4 : n)->payload_bytes);
      ASSERT_TRUE(unpack_drav_v2_plane_into(c, *packed, n, out)) << c.debug_name() << " " << n;
      EXPECT_EQ(out, t) << c.debug_name() << " " << n;
    }
  }
}

}  // namespace
}  // namespace quarvel
