/*
 * Builds a sample package admission receipt, encodes it, and checks the byte layout, the decoder's
 * refusals, the file reader and the size limit. The sample is filled with values that differ from
 * field to field, so a swapped or shifted field shows up. Most refusal tests damage the encoded
 * bytes and then recompute the checksum, because the checksum is judged first and would otherwise
 * hide the check being tested. The offsets of the compact block are shared by the layout test and
 * the damage cases, so a change of format has to be made in both.
 */
#include "campaign/package_admission/package_admission_receipt.hpp"

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::digest_of;
using testing::error_text;

// Numbers the fields consecutively from seed * 1000 + 1, so for seed 0x10 they run from 16001 to
// 16015 and no two agree. The two profiles use seeds far enough apart that their ranges do not
// meet. The one-byte field is set separately because the loop works through 64-bit pointers.
DravV2PackageLedger package_ledger(std::uint64_t seed) {
  DravV2PackageLedger l;
  std::uint64_t v = seed * 1000;
  for (std::uint64_t* f : {&l.metadata_bytes, &l.layout_bytes, &l.presence_map_bytes, &l.allocation_map_bits,
                           &l.outside_map_presence_bits, &l.ragged_presence_bits, &l.tiles, &l.tile_capacity,
                           &l.payload_bytes, &l.scale_bytes, &l.alignment_bytes, &l.unpadded_bytes, &l.total_bytes,
                           &l.padding_trits, &l.terminal_padding_bits}) {
    *f = ++v;
  }
  l.header_tail_bits = static_cast<std::uint8_t>(seed + 3);
  return l;
}

// Unlike the package ledger, these numbers must agree with each other, since the decoder adds up
// the parts. For seed 0x10 the resident total is 65536 + 8192 + 64 + 4 = 73796. The 512 map bits
// fill the 64 map bytes exactly, so no terminal bits remain.
Qwen36PackageRuntimeLedger runtime_ledger(std::uint64_t seed) {
  Qwen36PackageRuntimeLedger r;
  r.payload_bytes = 4096 * seed;
  r.scale_bytes = 512 * seed;
  r.allocation_map_bytes = 64;
  r.rank_prefix_bytes = 4;
  r.allocation_map_bits = 512;
  r.terminal_map_bits = 0;
  r.tiles = 256;
  r.planes = 300 + seed;
  r.resident_bytes = r.payload_bytes + r.scale_bytes + r.allocation_map_bytes + r.rank_prefix_bytes;
  return r;
}

// Takes six consecutive digests starting at fill, so fills must lie at least six apart to keep
// profiles distinct. The package id uses fill + 5, which is where the 0x15 expected at the start
// of the compact block comes from.
Qwen36PackageProfileReceipt profile(std::uint8_t fill, std::string name) {
  auto spec = TensorRecordSpec::create(digest_of(fill), digest_of(fill + 1), digest_of(fill + 2), std::move(name),
                                       {std::uint64_t{1000} + fill}, Bytes(348, fill), 1000 + fill);
  EXPECT_TRUE(spec) << spec.error().message();
  return {TensorRecordReceipt{spec->info(), ContentId(digest_of(fill + 3)), spec->record_length(), digest_of(fill + 4)},
          PackageId(digest_of(fill + 5)), package_ledger(fill), runtime_ledger(fill)};
}

Qwen36PackageAdmissionReceipt sample() {
  Qwen36PackageAdmissionReceipt r;
  r.compact = profile(0x10, "drav-v2-compact.package");
  r.near_lossless = profile(0x20, "drav-v2-near-lossless.package");
  std::uint8_t fill = 0x50;
  for (Digest32* d : {&r.selection_id, &r.completion_id, &r.spec_id, &r.pair_id, &r.compact_map_id,
                      &r.compact_loss_digest, &r.near_lossless_map_id, &r.near_lossless_loss_digest}) {
    *d = digest_of(fill++);
  }
  // The id is the content hash of the encoding, so it can only be set after every other field. It
  // is not part of the encoded bytes; the decoder derives it again from what it reads.
  const auto bytes = r.canonical_bytes();
  EXPECT_TRUE(bytes) << bytes.error().message();
  r.admission_id = ContentId::of_bytes(*bytes);
  return r;
}

Bytes sample_bytes() { return *sample().canonical_bytes(); }

// Puts a valid checksum back in the last 32 bytes, so that damage gets past the checksum and
// reaches the field checks behind it.
Bytes resealed(Bytes b) { return testing::resealed(std::move(b), contexts::kQwen36PackageAdmissionChecksum); }

// Offsets of the first (compact) block.
constexpr std::size_t kBlock = 268;
// The block starts after a 12-byte header and eight 32-byte digests, 12 + 256 = 268. A 32-byte
// package id and five 64-bit fields come before this byte, which puts it at 340; seven reserved
// bytes follow it.
constexpr std::size_t kLedgerByte = kBlock + 32 + 40;  // the one-byte field
// The package ledger takes 128 bytes: fifteen 64-bit fields plus the single byte padded to eight.
// The runtime ledger therefore starts at 428, and the length of the record receipt follows its 80
// bytes at 508.
constexpr std::size_t kRuntime = kBlock + 32 + 128;

TEST(PackageAdmissionReceipt, RoundTripsWithTheLayoutOfItsFields) {
  const Qwen36PackageAdmissionReceipt r = sample();
  const Bytes bytes = sample_bytes();
  const auto decoded = decode_admission(bytes);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, r);
  EXPECT_EQ(decoded->admission_id, ContentId::of_bytes(bytes));

  // The header, the eight digests in their order, then the compact block field by field.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 8), (Bytes{'Q', 'D', 'Q', '3', '6', 'P', 'K', 0}));
  EXPECT_EQ(load_le<std::uint16_t>(bytes.data() + 8), 1u);
  EXPECT_EQ(load_le<std::uint16_t>(bytes.data() + 10), 0u);
  // The digests were filled with 0x50 to 0x57 in order, so the first byte of each is enough to
  // detect two that changed places.
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(bytes[12 + 32 * i], 0x50 + i) << i;
  EXPECT_EQ(bytes[kBlock], 0x15);  // package id
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + kBlock + 32), r.compact.package_ledger.metadata_bytes);
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + kBlock + 32 + 32), r.compact.package_ledger.outside_map_presence_bits);
  EXPECT_EQ(bytes[kLedgerByte], r.compact.package_ledger.header_tail_bits);
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + kLedgerByte + 8), r.compact.package_ledger.ragged_presence_bits);
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + kLedgerByte + 8 + 7 * 8), r.compact.package_ledger.total_bytes);
  EXPECT_EQ(load_le<std::uint64_t>(bytes.data() + kRuntime + 72), r.compact.runtime_ledger.resident_bytes);
  const Bytes record = *r.compact.record.canonical_bytes();
  EXPECT_EQ(load_le<std::uint32_t>(bytes.data() + kRuntime + 80), record.size());
  EXPECT_EQ(Bytes(bytes.begin() + kRuntime + 84, bytes.begin() + kRuntime + 84 + record.size()), record);
  // The checksum covers everything before itself under its own hash context, so a plain hash of
  // the same bytes would not match.
  EXPECT_EQ(domain_hash(contexts::kQwen36PackageAdmissionChecksum,
                        std::span<const std::uint8_t>(bytes).first(bytes.size() - 32)),
            [&] {
              Digest32 d;
              std::copy(bytes.end() - 32, bytes.end(), d.begin());
              return d;
            }());
}

namespace {

// The magic, a version and, when given, a reserved field, padded with zeros to `length`.
Bytes header_of(std::uint16_t version, std::optional<std::uint16_t> reserved, std::size_t length) {
  Bytes b{'Q', 'D', 'Q', '3', '6', 'P', 'K', 0};
  append_le<std::uint16_t>(b, version);
  // Leaving out the reserved field gives input that ends right after the version, which shows
  // whether the version is judged before more is read.
  if (reserved) append_le<std::uint16_t>(b, *reserved);
  b.resize(length, 0);
  return b;
}

}  // namespace

TEST(PackageAdmissionReceipt, RefusesEachDefect) {
  const Bytes good = sample_bytes();
  // Takes its bytes by value, so each case starts from the good encoding and carries exactly one
  // change.
  const auto set_u64 = [](Bytes b, std::size_t at, std::uint64_t v) {
    store_le<std::uint64_t>(b.data() + at, v);
    return b;
  };
  Bytes flipped = good;
  flipped[100] ^= 1;
  Bytes reserved = good;
  // One of the seven padding bytes behind the one-byte ledger field. They must be zero, or two
  // different encodings would stand for the same receipt.
  reserved[kLedgerByte + 3] = 1;
  Bytes trailing = good;
  // Inserted before the checksum, so that after resealing the extra byte is covered by the
  // checksum and only the check for leftover content can refuse it.
  trailing.insert(trailing.end() - 32, 0);
  Bytes header = good;
  header[8] = 2;
  Bytes magic = good;
  magic[6] = 'Q';
  Bytes record_byte = good;
  record_byte[kRuntime + 84 + 20] ^= 1;
  struct Case {
    const char* what;
    Bytes bytes;
    std::string expected;
  };
  // The shortest input to get past the length check is 40 bytes, a magic and a checksum. In the
  // resealed cases the last 32 bytes are the checksum, so an input of 41 bytes leaves just one
  // byte for the two-byte version and counts as truncated. The oversized record length must be
  // refused against the bytes that remain, and the overflow case needs a checked sum, since a
  // wrapped one would look like a plain mismatch.
  const Case cases[] = {
      {"39 bytes", Bytes(39, 0), "malformed Qwen3.6 package admission length"},
      {"one flipped byte", flipped, "malformed Qwen3.6 package admission checksum"},
      {"another magic", resealed(magic), "malformed Qwen3.6 package admission header"},
      {"another version", resealed(header), "malformed Qwen3.6 package admission header"},
      {"nothing but a checksum", resealed(Bytes(40, 0)), "malformed Qwen3.6 package admission header"},
      {"a magic and a checksum", resealed([] {
         Bytes b{'Q', 'D', 'Q', '3', '6', 'P', 'K', 0, 1};
         b.resize(41, 0);
         return b;
       }()),
       "malformed Qwen3.6 truncated additive campaign artifact"},
      // The version is judged as soon as it is read, before the reserved field is.
      {"a magic, version 2 and a checksum", resealed(header_of(2, {}, 42)),
       "malformed Qwen3.6 package admission header"},
      {"a magic, version 1 and a checksum", resealed(header_of(1, {}, 42)),
       "malformed Qwen3.6 truncated additive campaign artifact"},
      {"reserved header field", resealed(header_of(1, 1, 44)), "malformed Qwen3.6 package admission header"},
      {"reserved ledger byte", resealed(reserved), "malformed Qwen3.6 package ledger reserved bytes"},
      {"runtime reserved field", resealed(set_u64(good, kRuntime + 48, 1)), "malformed Qwen3.6 package runtime ledger"},
      {"resident total", resealed(set_u64(good, kRuntime + 72, runtime_ledger(0x10).resident_bytes + 1)),
       "malformed Qwen3.6 package runtime ledger"},
      {"resident sum overflows", resealed(set_u64(good, kRuntime, ~std::uint64_t{0})),
       "Qwen3.6 package runtime ledger overflow"},
      {"trailing byte", resealed(trailing), "malformed Qwen3.6 package admission trailing bytes"},
      {"cut before the second block", resealed(Bytes(good.begin(), good.begin() + kRuntime + 84 + 40)),
       "malformed Qwen3.6 truncated additive campaign artifact"},
      {"record receipt length", resealed(set_u64(good, kRuntime + 80, 0xffffffffu)),
       "malformed Qwen3.6 truncated additive campaign artifact"},
  };
  for (const Case& k : cases) EXPECT_EQ(error_text(decode_admission(k.bytes)), k.expected) << k.what;
  // A damaged record receipt inside is the store's own refusal.
  EXPECT_EQ(error_text(decode_admission(resealed(record_byte))).rfind("Qwen3.6 tensor store failed: ", 0), 0u);
}

TEST(PackageAdmissionReceipt, ReadsOnlyABoundedRegularFile) {
  testing::TempDir dir;
  const std::string path = dir.file("package-admission.qv36p");
  EXPECT_EQ(error_text(read_admission(path)).rfind("Qwen3.6 tensor work inspect artifact failed: entity not found", 0),
            0u)
      << error_text(read_admission(path));
  // One byte above the limit of 524288. The content is not valid either, but the error is the one
  // for an unsuitable file, so the size is judged before the bytes are decoded.
  testing::write_file(path, Bytes(524289, 0));
  EXPECT_EQ(error_text(read_admission(path)), "invalid Qwen3.6 selected package admission");
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_EQ(error_text(read_admission(path)), "invalid Qwen3.6 selected package admission");
  std::filesystem::remove(path);
  const Bytes good = sample_bytes();
  testing::write_file(dir.file("real"), good);
  // The link points to a perfectly good receipt and is still refused. The same bytes are accepted
  // below once they are a regular file at this path.
  std::filesystem::create_symlink(dir.file("real"), path);
  EXPECT_EQ(error_text(read_admission(path)), "invalid Qwen3.6 selected package admission");
  std::filesystem::remove(path);
  testing::write_file(path, good);
  const auto read = read_admission(path);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(*read, sample());
}

TEST(PackageAdmissionReceipt, TheSizeLimitHoldsWhenEncoding) {
  Qwen36PackageAdmissionReceipt r = sample();
  // The 524288 bytes inside this record already equal the whole size limit, so the fields around
  // them push the encoding over it. Refusing here keeps the encoder from producing a receipt that
  // the reader would turn down.
  auto spec = TensorRecordSpec::create(digest_of(1), digest_of(2), digest_of(3), "drav-v2-compact.package", {10},
                                       Bytes(524288, 1), 10);
  ASSERT_TRUE(spec) << spec.error().message();
  r.compact.record.info = spec->info();
  r.compact.record.record_length = spec->record_length();
  EXPECT_EQ(error_text(r.canonical_bytes()), "malformed Qwen3.6 package admission size");
}

// Random damage never crashes the reader; whatever it accepts is canonical.
TEST(PackageAdmissionReceipt, DamageLoop) {
  const Bytes good = sample_bytes();
  // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
  std::mt19937 rng(7111);
  int accepted = 0;
  for (int round = 0; round < 4000; ++round) {
    Bytes damaged = good;
    // Either flips one to four bits, cuts the input to a shorter length, possibly zero, or inserts
    // one byte. Two flips may hit the same bit and cancel out, so an undamaged input can occur and
    // may rightly be accepted.
    switch (rng() % 3) {
      case 0:
        for (int k = 0, n = 1 + static_cast<int>(rng() % 4); k < n; ++k) damaged[rng() % damaged.size()] ^= 1u << (rng() % 8);
        break;
      case 1:
        damaged.resize(rng() % damaged.size());
        break;
      default:
        damaged.insert(damaged.begin() + static_cast<std::ptrdiff_t>(rng() % damaged.size()), static_cast<std::uint8_t>(rng()));
        break;
    }
    // About half the inputs get a fresh checksum, to exercise the field checks as well as the
    // checksum. Below 40 bytes an input is too short to be a receipt and is passed on as it is.
    if (rng() % 2 && damaged.size() >= 40) damaged = resealed(damaged);
    const auto decoded = decode_admission(damaged);
    if (decoded) {
      ++accepted;
      // Encoding an accepted receipt must give back the very bytes that were read. A decoder that
      // ignored a damaged reserved byte would fail here, because the encoder writes it as zero.
      EXPECT_EQ(*decoded->canonical_bytes(), damaged);
    }
  }
  EXPECT_LT(accepted, 4000);
}

}  // namespace
}  // namespace quarvel
