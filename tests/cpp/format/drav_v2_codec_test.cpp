/*
 * Exercises three ways of storing trits, the values -1, 0 and +1, in bytes. D2 gives each trit two
 * bits, B3 packs five trits as base-3 digits of one byte, and S34 packs four trits with exactly
 * one zero into five bits that may straddle bytes. The tests start from the size arithmetic in the
 * ledger, then pack planes, decode them again and compare both trits and exact bytes. Most
 * decoding goes through two helpers that call the semantic decoder, one returning the result and
 * one turning it into text. The error tests place several defects in one payload where needed,
 * because which defect is reported first is part of the checked behaviour.
 */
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

// Loops over this array feed the same trits to every codec, so those trits have to meet the
// strictest shape rule, the one-zero groups of S34.
constexpr DravV2Codec kCodecs[] = {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34};

// Trits whose every complete group of four holds exactly one zero, so all codecs accept them.
Trits s34_shaped(std::mt19937_64& rng, std::size_t n) {
  Trits t(n);
  for (std::size_t g = 0; g * 4 < n; ++g) {
    const std::size_t zero = rng() % 4;
    // The bound on 4 * g + j cuts the last group short. With n = 5 the second group has just j =
    // 0, so it gets a zero if the draw was 0 and otherwise a sign, which leaves a tail with no
    // zero at all. Both kinds of tail must pack.
    for (std::size_t j = 0; j < 4 && 4 * g + j < n; ++j) t[4 * g + j] = j == zero ? 0 : (rng() & 1 ? 1 : -1);
  }
  // A short tail may hold at most one zero; the draw above guarantees that.
  return t;
}

TEST(DravV2Codec, NamesAndHeaderTags) {
  EXPECT_EQ(DravV2Codec(DravV2Codec::D2).debug_name(), "D2");
  EXPECT_EQ(DravV2Codec(DravV2Codec::B3).debug_name(), "B3");
  EXPECT_EQ(DravV2Codec(DravV2Codec::S34).debug_name(), "S34");
  for (DravV2Codec c : kCodecs) {
    // The stored tag is the enumerator value plus one, so reordering the enumerators would change
    // the tags. The values just outside the range, 0 and 4, must not convert.
    EXPECT_EQ(c.tag(), static_cast<int>(c) + 1);
    EXPECT_EQ(DravV2Codec::from_tag(c.tag()), c);
  }
  EXPECT_FALSE(DravV2Codec::from_tag(0));
  EXPECT_FALSE(DravV2Codec::from_tag(4));
}

TEST(DravV2Codec, LedgerFieldsPerCodec) {
  struct Case {
    DravV2Codec codec;
    // Padding counts unused trit slots and terminal counts unused bits after the last code. For D2
    // and B3 code_bits covers the whole payload, padding included: 255 D2 trits need 64 bytes, so
    // 512 bits with one spare slot. For S34 it covers the codes alone: 8 trits are 2 groups, 10
    // bits in 2 bytes, which leaves 6 terminal bits.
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
  // The limit comes from counting bits in 64 bits: 2^61 bytes would be 2^64 bits. At d2_limit - 4
  // the payload is 2^61 - 1 bytes and still fits, while one more trit rounds up to 2^61 bytes and
  // fails.
  EXPECT_TRUE(DravV2Codec(DravV2Codec::D2).ledger(d2_limit - 4));
  EXPECT_EQ(DravV2Codec(DravV2Codec::D2).ledger(d2_limit - 3).error(),
            DravV2CodecError::payload_length_overflow(DravV2Codec::D2, d2_limit - 3));
  EXPECT_EQ(DravV2Codec(DravV2Codec::B3).ledger(UINT64_MAX).error().message(),
            "B3 payload length overflows for 18446744073709551615 logical trits");
  EXPECT_EQ(DravV2Codec(DravV2Codec::S34).ledger(6).error().message(), "S34 requires a multiple of four trits, got 6");
  // UINT64_MAX - 3 is a multiple of four, so it passes the shape check that rejects 6 and reaches
  // the size arithmetic, where 2^62 - 1 groups of 5 bits no longer fit in 64 bits.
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
  // A D2 code is printed with two binary digits even when it is zero, whereas the terminal bits in
  // the table above are printed with eight.
  EXPECT_EQ(DravV2CodecError::invalid_d2_code(0, 0).message(), "invalid D2 code 0b00 at physical trit slot 0");
}

TEST(PlaneCodecs, PayloadSizesOfFullShortAndSingleTritPlanes) {
  std::mt19937_64 rng(7);
  struct Case {
    std::size_t n;
    std::size_t d2, b3, s34;
  };
  // At 255 trits the codecs part ways: D2 still needs 64 bytes, B3 fills exactly 51, and S34
  // completes the last group of three to reach 64 groups, 320 bits or 40 bytes. A single trit
  // costs one byte everywhere.
  for (const Case& c : {Case{256, 64, 52, 40}, Case{1, 1, 1, 1}, Case{255, 64, 51, 40}}) {
    const Trits t = s34_shaped(rng, c.n);
    EXPECT_EQ(pack_drav_v2_plane(DravV2Codec::D2, t).value().size(), c.d2);
    EXPECT_EQ(pack_drav_v2_plane(DravV2Codec::B3, t).value().size(), c.b3);
    EXPECT_EQ(pack_drav_v2_plane(DravV2Codec::S34, t).value().size(), c.s34);
  }
}

TEST(PlaneCodecs, AppendingKeepsEarlierBytesAndRestoresThemOnFailure) {
  std::vector<std::uint8_t> out{7, 8};
  ASSERT_TRUE(pack_drav_v2_plane_append(DravV2Codec::S34, Trits{1, 0, -1, 1, 1}, out));
  // Group 0 is code 0b10101; the tail completes to (+1, 0, -1, -1), code 0b00101 at bit 5.
  EXPECT_EQ(out, (std::vector<std::uint8_t>{7, 8, 0b10110101, 0}));
  // The copy is taken after a successful append, so the failing call below must leave both the
  // first two bytes and the earlier packed bytes as they were.
  const auto before = out;
  EXPECT_EQ(pack_drav_v2_plane_append(DravV2Codec::S34, Trits{1, 0, 0, 1}, out).error(),
            DravV2PackageError::s34_group_zeros(0, 4, 2));
  EXPECT_EQ(out, before);
  ASSERT_TRUE(pack_drav_v2_plane_append(DravV2Codec::D2, Trits{-1, 0, 1, -1, 1}, out));
  ASSERT_TRUE(pack_drav_v2_plane_append(DravV2Codec::B3, Trits{1, 1, 1, 1, 1, -1}, out));
  // The first four bytes are skipped because they were checked above. D2 codes 0, 1, 2, 0 give 4 +
  // 32 = 0b00100100, and the fifth trit, code 2, is followed by three padding codes of 1. In B3,
  // five +1 trits give 242, and the lone -1 is digit 0 followed by four padding digits of 1, which
  // makes 120.
  EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 4, out.end()), (std::vector<std::uint8_t>{0b00100100, 0b01010110, 242, 0 + 3 + 9 + 27 + 81}));
}

TEST(PlaneCodecs, RoundTripRandomPlanesOfEveryLength) {
  std::mt19937_64 rng(11);
  std::vector<Trit> out;
  for (std::size_t n = 1; n <= 256; ++n) {
    const Trits t = s34_shaped(rng, n);
    for (DravV2Codec c : kCodecs) {
      auto packed = pack_drav_v2_plane(c, t);
      ASSERT_TRUE(packed) << c.debug_name() << " " << n;
      // The ledger refuses an S34 count that is not a multiple of four, so the expected size uses
      // the completed count: n = 5 becomes 8 trits, 10 bits, 2 bytes. The decoder still gets the
      // logical n and has to drop the completion.
      EXPECT_EQ(packed->size(), c.ledger(c == DravV2Codec::S34 ? (n + 3) / 4 * 4 : n)->payload_bytes);
      ASSERT_TRUE(unpack_drav_v2_plane_into(c, *packed, n, out)) << c.debug_name() << " " << n;
      // The same vector serves all lengths and codecs, so equality also shows that each decode
      // leaves exactly n trits and nothing from the round before.
      EXPECT_EQ(out, t) << c.debug_name() << " " << n;
    }
  }
}


Result<void, DravV2PackageError> decode(DravV2Codec c, const Bytes& payload, std::size_t n, Trits& out) {
  return unpack_semantic_plane_into(c, payload, n, out);
}

std::string decode_error(DravV2Codec c, const Bytes& payload, std::size_t n) {
  Trits out;
  auto r = decode(c, payload, n, out);
  // Success maps to a word no error message uses, so one string comparison covers both outcomes
  // and a failed expectation prints the actual error.
  return r ? std::string("ok") : r.error().message();
}

TEST(D2Codec, EveryCodeInEverySlot) {
  // Each slot of a full byte decodes its code; code 3 fails at exactly that slot.
  for (unsigned slot = 0; slot < 4; ++slot) {
    for (unsigned code = 0; code < 4; ++code) {
      // 0x55 holds code 1, trit 0, in all four slots; the mask clears one slot and the shift puts
      // the tested code there. For slot 2 and code 2, 0x55 becomes 0x45 and then 0x65.
      const Bytes payload{static_cast<std::uint8_t>((0x55u & ~(3u << (2 * slot))) | (code << (2 * slot)))};
      Trits out;
      auto r = decode(DravV2Codec::D2, payload, 4, out);
      if (code == 3) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), DravV2PackageError::codec(DravV2CodecError::invalid_d2_code(3, slot)));
      } else {
        ASSERT_TRUE(r);
        Trits want(4, 0);
        // A D2 code is the trit plus one, so codes 0, 1 and 2 stand for -1, 0 and +1, and code 3
        // has no trit.
        want[slot] = static_cast<Trit>(static_cast<int>(code) - 1);
        EXPECT_EQ(out, want);
        EXPECT_EQ(*pack_drav_v2_plane(DravV2Codec::D2, want), payload);
      }
    }
  }
}

TEST(D2Codec, PaddingSlotsHoldCodeOneAndCodeThreeIsCheckedFirst) {
  // n = 5: slots 5, 6, 7 of the second byte are padding.
  const Trits t{1, -1, 0, 1, -1};
  const Bytes packed = *pack_drav_v2_plane(DravV2Codec::D2, t);
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[1], 0x54);  // -1 in slot 4, code 1 in the three padding slots
  for (unsigned slot = 1; slot < 4; ++slot) {
    for (unsigned code : {0u, 2u, 3u}) {
      Bytes bad = packed;
      // Code 1 is left out of the loop because it is the valid padding. For slot 2, clearing 0x54
      // gives 0x44, and code 2 then makes it 0x64. The reported slot is counted over the whole
      // plane, hence the 4 added for the first byte.
      bad[1] = static_cast<std::uint8_t>((bad[1] & ~(3u << (2 * slot))) | (code << (2 * slot)));
      const std::string want = code == 3 ? "DRAV V2 codec error: invalid D2 code 0b11 at physical trit slot " +
                                               std::to_string(4 + slot)
                                         : "DRAV V2 codec error: noncanonical D2 padding code " + std::to_string(code) +
                                               " at physical trit slot " + std::to_string(4 + slot);
      EXPECT_EQ(decode_error(DravV2Codec::D2, bad, 5), want);
    }
  }
  // A code 3 in a later padding slot still loses to a bad padding code in an earlier one.
  Bytes both = packed;
  // 0xC0 puts code 0 in slots 4, 5 and 6 and code 3 in slot 7. Slot 4 is a legal -1, so slot 5 is
  // the first bad one. Code 3 beats the padding rule within one slot, but does not jump ahead of
  // earlier slots.
  both[1] = static_cast<std::uint8_t>(0x00 | (3u << 6));
  EXPECT_EQ(decode_error(DravV2Codec::D2, both, 5), "DRAV V2 codec error: noncanonical D2 padding code 0 at physical trit slot 5");
}

TEST(D2Codec, FirstBadSlotWinsInsideFullBytes) {
  Bytes payload(64, 0x55);
  payload[40] = 0xff;  // code 3 at slots 160..163
  payload[9] = 0x7f;   // code 3 at slots 36, 37, 38; slot 39 holds code 1
  // Byte 9 starts at slot 4 * 9 = 36. A decoder that merely learns that some code in a block was
  // bad must still go back and find the lowest slot, not the one in byte 40.
  EXPECT_EQ(decode_error(DravV2Codec::D2, payload, 256), "DRAV V2 codec error: invalid D2 code 0b11 at physical trit slot 36");
}

TEST(B3Codec, AllByteValues) {
  for (unsigned b = 0; b < 256; ++b) {
    const Bytes payload{static_cast<std::uint8_t>(b)};
    Trits out;
    auto r = decode(DravV2Codec::B3, payload, 5, out);
    // Five base-3 digits have 3^5 = 243 combinations, so 242 is the largest valid byte and the
    // remaining 13 values must be refused.
    if (b > 242) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "DRAV V2 codec error: invalid B3 code " + std::to_string(b) + " at byte 0");
      continue;
    }
    ASSERT_TRUE(r) << b;
    unsigned v = b;
    // The first trit is the lowest digit. Byte 5 is 2 + 1 * 3, so it decodes to (+1, 0, -1, -1,
    // -1).
    for (int j = 0; j < 5; ++j, v /= 3) EXPECT_EQ(out[j], static_cast<int>(v % 3) - 1);
    EXPECT_EQ(pack_b3(out), payload);
  }
  Trits out;
  ASSERT_TRUE(decode(DravV2Codec::B3, Bytes{242}, 5, out));
  EXPECT_EQ(out, Trits(5, 1));
}

// Whole planes decode many bytes at a time: every valid byte value at every position of
// planes of several lengths gives its base-3 digits, and the first byte above 242 anywhere
// is the one reported, whatever follows it.
TEST(B3Codec, EveryByteValueAtEveryPositionOfAPlane) {
  std::mt19937_64 rng(29);
  // The lengths sit around whole and partial last bytes and around blocks of 16 bytes. 80 trits
  // fill exactly 16 bytes, 81 add a partial seventeenth byte, and 79 make the sixteenth byte
  // partial.
  for (const std::size_t n : {256u, 255u, 241u, 160u, 81u, 80u, 79u, 16u}) {
    SCOPED_TRACE(n);
    const std::size_t whole = n / 5, bytes = (n + 4) / 5;
    for (unsigned shift = 0; shift < 243; shift += 7) {
      Bytes payload(bytes);
      Trits want;
      for (std::size_t k = 0; k < bytes; ++k) {
        // 37 shares no factor with 243, so the whole bytes within one plane all differ and a
        // decoder that mixes up positions is noticed.
        unsigned v = static_cast<unsigned>((k * 37 + shift) % 243);
        if (k == whole) {
          // The last byte's padding digits are 1 (trit 0).
          v = 0;
          // Digits are added from the highest slot down, so slot 0 ends up as the lowest digit.
          // With n = 256 one logical trit is left: four padding ones build up to 40, and the last
          // step gives 120 plus the random digit.
          for (std::size_t j = 5; j-- > 0;) v = 3 * v + (j < n - 5 * whole ? static_cast<unsigned>(rng() % 3) : 1);
        }
        payload[k] = static_cast<std::uint8_t>(v);
        for (std::size_t j = 0; j < 5 && 5 * k + j < n; ++j, v /= 3) want.push_back(static_cast<Trit>(static_cast<int>(v % 3) - 1));
      }
      Trits out;
      ASSERT_TRUE(decode(DravV2Codec::B3, payload, n, out)) << shift;
      ASSERT_EQ(out, want) << shift;
      Bytes bad = payload;
      const std::size_t at = rng() % bytes;
      bad[at] = static_cast<std::uint8_t>(243 + rng() % 13);
      // Sometimes a second bad byte is placed after the first, to show that the earlier one is
      // reported. The test on at + 1 also keeps the remainder from dividing by zero when the bad
      // byte is the last.
      if (at + 1 < bytes && rng() % 2 == 0) bad[at + 1 + rng() % (bytes - at - 1)] = 255;
      EXPECT_EQ(decode_error(DravV2Codec::B3, bad, n),
                "DRAV V2 codec error: invalid B3 code " + std::to_string(bad[at]) + " at byte " + std::to_string(at));
    }
  }
}

TEST(B3Codec, PaddingDigitsMustBeOneAndByteRangeIsCheckedFirst) {
  // n = 7: the second byte holds slots 5, 6 and padding slots 7, 8, 9.
  const Trits t{1, 1, -1, 0, 1, -1, 1};
  Bytes packed = pack_b3(t);
  ASSERT_EQ(packed.size(), 2u);
  EXPECT_EQ(packed[1], 0 + 3 * 2 + 9 + 27 + 81);
  Bytes bad = packed;
  // Slots 5 to 9 have weights 1, 3, 9, 27 and 81 in this byte. Taking 27 from 123 turns slot 8
  // from digit 1 to 0 and leaves the others alone; adding 9 further down turns slot 7 to 2 in the
  // same way.
  bad[1] = static_cast<std::uint8_t>(bad[1] - 27);  // slot 8 digit 0
  EXPECT_EQ(decode_error(DravV2Codec::B3, bad, 7), "DRAV V2 codec error: noncanonical B3 padding code 0 at physical trit slot 8");
  bad[1] = static_cast<std::uint8_t>(packed[1] + 9);  // slot 7 digit 2
  EXPECT_EQ(decode_error(DravV2Codec::B3, bad, 7), "DRAV V2 codec error: noncanonical B3 padding code 2 at physical trit slot 7");
  // Read as digits, 250 would also have a wrong padding digit in slot 7, so this shows that the
  // range check on the byte comes before the padding check.
  bad[1] = 250;
  EXPECT_EQ(decode_error(DravV2Codec::B3, bad, 7), "DRAV V2 codec error: invalid B3 code 250 at byte 1");
  bad = packed;
  bad[0] = 243;
  bad[1] = 0;
  EXPECT_EQ(decode_error(DravV2Codec::B3, bad, 7), "DRAV V2 codec error: invalid B3 code 243 at byte 0");
  Trits out{9, 9};
  ASSERT_TRUE(unpack_b3_into(packed, 7, out));
  EXPECT_EQ(out, (Trits{9, 9, 1, 1, -1, 0, 1, -1, 1}));  // the kernel appends
  // Eleven trits need three bytes, so the two given are refused by length.
  EXPECT_EQ(unpack_b3_into(packed, 11, out).error(), DravV2CodecError::wrong_payload_length(DravV2Codec::B3, 3, 2));
}

TEST(S34Codec, TheWorkedCode) {
  const Bytes packed = *pack_s34(Trits{1, 0, -1, 1});
  // The two low bits give the position of the zero, here 1. The next three bits give the signs of
  // the other trits in order, 1 for +1, so (+1, -1, +1) is 1, 0, 1 from bit 2 upwards.
  EXPECT_EQ(packed, Bytes{0b10101});
}

TEST(S34Codec, AllCodesAtEveryGroupPosition) {
  // Eight groups cover every bit offset modulo 8, spanning byte boundaries.
  for (unsigned pos = 0; pos < 9; ++pos) {
    for (unsigned code = 0; code < 32; ++code) {
      Bytes payload(((pos + 1) * 5 + 7) / 8, 0);
      // Fill the other groups with code 0 = (0, -1, -1, -1) and place `code` at `pos`.
      const std::size_t bit = 5 * pos;
      payload[bit / 8] = static_cast<std::uint8_t>(payload[bit / 8] | ((code << (bit % 8)) & 0xff));
      // A five-bit code crosses into the next byte when it starts past bit 3. At pos = 1 it starts
      // at bit 5, so its low three bits stay in byte 0 and code >> 3 lands in byte 1.
      if (bit % 8 > 3) payload[bit / 8 + 1] = static_cast<std::uint8_t>(payload[bit / 8 + 1] | (code >> (8 - bit % 8)));
      Trits out;
      const std::size_t n = 4 * (pos + 1);
      ASSERT_TRUE(decode(DravV2Codec::S34, payload, n, out)) << pos << " " << code;
      const unsigned z = code & 3;
      unsigned k = 0;
      for (unsigned j = 0; j < 4; ++j) {
        // k advances just on slots that do not hold the zero, so the three sign bits are handed
        // out in order around it. This works because the conditional skips the increment at j ==
        // z.
        const Trit want = j == z ? 0 : (((code >> (2 + k++)) & 1) ? 1 : -1);
        EXPECT_EQ(out[4 * pos + j], want) << pos << " " << code << " " << j;
      }
      for (unsigned g = 0; g < pos; ++g) EXPECT_EQ((Trits(out.begin() + 4 * g, out.begin() + 4 * g + 4)), (Trits{0, -1, -1, -1}));
      EXPECT_EQ(*pack_drav_v2_plane(DravV2Codec::S34, out), payload);
    }
  }
}

// Whole blocks of eight groups decode two codes at a time: every pair of codes, at every
// even group of a 64-group plane, gives the trits the codes give one by one.
TEST(S34Codec, EveryPairOfCodesInWholeBlocks) {
  const auto trits_of = [](unsigned code) {
    Trits t(4);
    unsigned k = 0;
    for (unsigned j = 0; j < 4; ++j) t[j] = j == (code & 3) ? 0 : (((code >> (2 + k++)) & 1) ? 1 : -1);
    return t;
  };
  for (unsigned pair = 0; pair < 1024; ++pair) {
    Bytes payload(40, 0);
    std::vector<unsigned> codes(64);
    for (std::size_t g = 0; g < 64; ++g) {
      // The pair at groups 2i, 2i + 1 of every block, shifted by the block so each position sees it.
      const std::size_t at = g % 8 / 2, block = g / 8;
      // Blocks 0 to 3 put the tested pair in each of the four pair positions, and blocks 4 to 7
      // repeat that. The other positions get different pairs, so a decoder that swaps lanes gives
      // wrong trits.
      const unsigned p = at == block % 4 ? pair : (pair * 7 + at + block) % 1024;
      codes[g] = g % 2 == 0 ? p & 31 : p >> 5;
      const std::size_t bit = 5 * g;
      payload[bit / 8] = static_cast<std::uint8_t>(payload[bit / 8] | ((codes[g] << (bit % 8)) & 0xff));
      // Group 63 starts at bit 315, offset 3 in byte 39, and ends with that byte, so this write
      // stays within the 40 bytes.
      if (bit % 8 > 3) payload[bit / 8 + 1] = static_cast<std::uint8_t>(payload[bit / 8 + 1] | (codes[g] >> (8 - bit % 8)));
    }
    Trits out;
    ASSERT_TRUE(decode(DravV2Codec::S34, payload, 256, out)) << pair;
    for (std::size_t g = 0; g < 64; ++g) {
      ASSERT_EQ(Trits(out.begin() + 4 * static_cast<std::ptrdiff_t>(g), out.begin() + 4 * static_cast<std::ptrdiff_t>(g) + 4),
                trits_of(codes[g]))
          << pair << " group " << g;
    }
  }
}

TEST(S34Codec, ShortTailIsCompletedCanonically) {
  struct Case {
    Trits logical;
    Trits physical_tail;
  };
  // A tail without a zero gets one in its first padding slot, and further padding is -1. A tail
  // that already has its zero is filled with -1 alone. This choice makes the bytes for a given
  // plane unique.
  const Case cases[] = {
      {{1, 0, -1, 1, 1, -1}, {1, -1, 0, -1}},
      {{1, 0, -1, 1, 0, 1}, {0, 1, -1, -1}},
      {{1, 0, -1, 1, 1}, {1, 0, -1, -1}},
      {{1, 0, -1, 1, 1, 0, -1}, {1, 0, -1, -1}},
      {{-1, 1, 1}, {-1, 1, 1, 0}},
  };
  for (const Case& c : cases) {
    // Integer division keeps the complete groups: 6 trits keep 4, and the last case with 3 keeps
    // none, so its physical plane is the tail alone.
    Trits physical(c.logical.begin(), c.logical.begin() + c.logical.size() / 4 * 4);
    physical.insert(physical.end(), c.physical_tail.begin(), c.physical_tail.end());
    EXPECT_EQ(*pack_drav_v2_plane(DravV2Codec::S34, c.logical), *pack_s34(physical));
    Trits out;
    ASSERT_TRUE(decode(DravV2Codec::S34, *pack_s34(physical), c.logical.size(), out));
    EXPECT_EQ(out, c.logical);
  }
}

TEST(S34Codec, GroupZeroCountsArePackageErrors) {
  struct Case {
    Trits trits;
    const char* text;
  };
  // A complete group needs exactly one zero, while a tail may have none or one. The second case
  // breaks both groups, and the lower group is the one reported.
  const Case cases[] = {
      {{1, 0, -1, 1, 0, 0}, "S34 group 1 has 2 zeros in 2 logical trits"},
      {{1, 1, -1, 1, 0, 0}, "S34 group 0 has 0 zeros in 4 logical trits"},
      {{1, 0, -1, 0}, "S34 group 0 has 2 zeros in 4 logical trits"},
      {{0, 0, 0}, "S34 group 0 has 3 zeros in 3 logical trits"},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_drav_v2_plane(DravV2Codec::S34, c.trits).error().message(), c.text);
  EXPECT_EQ(pack_drav_v2_plane(DravV2Codec::S34, Trits{1, 0, -1, 1, 0, 0}).error(),
            DravV2PackageError::s34_group_zeros(1, 2, 2));
  EXPECT_EQ(pack_s34(Trits{1, 0, 0, 1}).error(), DravV2CodecError::s34_group(0, 2));
  // These three trits would be a legal tail for the plane packer, but pack_s34 takes complete
  // groups and does no completion, so it reports the length.
  EXPECT_EQ(pack_s34(Trits{1, 0, 1}).error(), DravV2CodecError::s34_length(3));
}

TEST(S34Codec, TerminalBitsAreCheckedBeforeAnyGroup) {
  // Two groups: 10 bits in two bytes, bits 2-7 of the second byte are terminal padding.
  const Bytes good = *pack_s34(Trits{1, 0, -1, 1, 0, 1, 1, 1});
  for (unsigned b = 2; b < 8; ++b) {
    Bytes bad = good;
    bad[1] = static_cast<std::uint8_t>(bad[1] | (1u << b));
    Trits out;
    auto r = decode(DravV2Codec::S34, bad, 8, out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), DravV2PackageError::codec(DravV2CodecError::noncanonical_terminal_bits(
                             static_cast<std::uint8_t>(1u << b), DravV2Codec::S34, 1)));
  }
  Bytes bad = good;
  bad[1] = 0xff;
  // The reported value is masked to the padding: bits 0 and 1 of the byte belong to the second
  // group's code and are dropped from 0xff.
  EXPECT_EQ(decode_error(DravV2Codec::S34, bad, 8),
            "DRAV V2 codec error: noncanonical S34 terminal padding bits 0b11111100 at byte 1");
}

TEST(S34Codec, NoncanonicalTailPadding) {
  // n = 6: the second group's logical trits are (+1, -1), its padding must be (0, -1).
  auto payload_of = [](Trits physical) { return *pack_s34(physical); };
  const Trits head{1, 0, -1, 1};
  auto with_tail = [&](Trits tail) {
    Trits t = head;
    t.insert(t.end(), tail.begin(), tail.end());
    return payload_of(t);
  };
  EXPECT_EQ(decode_error(DravV2Codec::S34, with_tail({1, -1, 0, -1}), 6), "ok");
  EXPECT_EQ(decode_error(DravV2Codec::S34, with_tail({1, -1, 0, 1}), 6), "S34 shape padding is not canonical");
  // Each tail here is a well-formed group with one zero, so it packs and unpacks. What fails is
  // the comparison with the canonical completion, which is why these messages lack the codec error
  // prefix.
  EXPECT_EQ(decode_error(DravV2Codec::S34, with_tail({1, -1, -1, 0}), 6), "S34 shape padding is not canonical");
  EXPECT_EQ(decode_error(DravV2Codec::S34, with_tail({0, 1, -1, -1}), 6), "ok");
  EXPECT_EQ(decode_error(DravV2Codec::S34, with_tail({0, 1, 1, -1}), 6), "S34 shape padding is not canonical");
  EXPECT_EQ(decode_error(DravV2Codec::S34, with_tail({0, 1, -1, 1}), 6), "S34 shape padding is not canonical");
}

TEST(PlaneDecoding, WrongPayloadLengths) {
  EXPECT_EQ(decode_error(DravV2Codec::D2, Bytes(63), 256), "DRAV V2 codec error: wrong D2 payload length: expected 64 bytes, got 63");
  EXPECT_EQ(decode_error(DravV2Codec::B3, Bytes(53), 256), "DRAV V2 codec error: wrong B3 payload length: expected 52 bytes, got 53");
  EXPECT_EQ(decode_error(DravV2Codec::S34, Bytes(41), 255), "DRAV V2 codec error: wrong S34 payload length: expected 40 bytes, got 41");
}

TEST(PlaneDecoding, OverflowingCountsFailBeforeTouchingThePayload) {
  // The expected texts assume a 64-bit size_t, where this is 2^64 - 1.
  const std::size_t max = SIZE_MAX;
  EXPECT_EQ(decode_error(DravV2Codec::D2, {}, max),
            "DRAV V2 codec error: D2 payload length overflows for 18446744073709551615 logical trits");
  EXPECT_EQ(decode_error(DravV2Codec::B3, {}, max),
            "DRAV V2 codec error: B3 payload length overflows for 18446744073709551615 logical trits");
  // Half the range still fits: the 1844674407370955162 bytes are about 1.48 * 10^19 bits, below
  // 2^64. The call therefore gets as far as comparing lengths.
  EXPECT_EQ(decode_error(DravV2Codec::B3, {}, max / 2),
            "DRAV V2 codec error: wrong B3 payload length: expected 1844674407370955162 bytes, got 0");
  // S34: 2^62 groups is an arithmetic overflow; fewer groups whose 5 bits each overflow
  // report the physical trit count.
  EXPECT_EQ(decode_error(DravV2Codec::S34, {}, max), "DRAV V2 package length arithmetic overflow");
  const std::size_t groups = (std::size_t{1} << 62) - 1;
  // Adding up to three trits to complete the last group gives 4 * groups = 2^64 - 4, which fits,
  // so the failure moves on to the multiplication by 5 bits.
  EXPECT_EQ(decode_error(DravV2Codec::S34, {}, 4 * groups - 3),
            "DRAV V2 codec error: S34 payload length overflows for " + std::to_string(4 * groups) + " logical trits");
}

TEST(PlaneDecoding, BoundedEntryPointsCheckTheLength) {
  Trits out{1, 1, 1};
  for (DravV2Codec c : kCodecs) {
    EXPECT_EQ(unpack_drav_v2_plane_into(c, {}, 0, out).error(), DravV2PackageError::plane_length(0));
    // 70 bytes is the wrong size for 257 trits in all three codecs, so the plane length check must
    // run before the payload size check.
    EXPECT_EQ(unpack_drav_v2_plane(c, Bytes(70), 257).error().message(), "plane length must be in 1..=256, got 257");
  }
}

TEST(PlaneDecoding, SemanticDecoderTakesAnyLengthAndReplacesTheOutput) {
  std::mt19937_64 rng(3);
  for (std::size_t n : {std::size_t{0}, std::size_t{1000}, std::size_t{4097}}) {
    const Trits t = s34_shaped(rng, n);
    for (DravV2Codec c : kCodecs) {
      // The vector starts longer than each plane and full of 7, which is no trit, so leftover
      // elements would show. This differs from unpack_b3_into, which keeps what is there and
      // appends.
      Trits out(5000, 7);
      ASSERT_TRUE(decode(c, *pack_drav_v2_plane(c, t), n, out)) << c.debug_name() << " " << n;
      EXPECT_EQ(out, t);
    }
  }
}

}  // namespace
}  // namespace quarvel
