/*
 * Checks the byte-level rules of additive masters in three groups: the record descriptor of a
 * master, the streaming validator with its fixed digest, and the slot receipt with its file name.
 * Synthetic masters and payloads feed the validator through one helper that cuts the payload into
 * chunks, so the same bytes can arrive in different pieces. Python scripts compute digests,
 * receipt bytes and slot names a second time from the layout, which makes them a second
 * description of the format that must change along with it. Damaged receipts are usually resealed
 * with a fresh checksum, since otherwise the checksum would hide the later checks.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "campaign/additive_master/canonical_master_validator.hpp"
#include "campaign/additive_master/qwen36_additive_campaign_definition.hpp"
#include "campaign/additive_master/qwen36_additive_master_receipt.hpp"
#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "platform/text.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"
#include "synthetic_master.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::error_text;
using testing::named_digest;
using testing::synthetic_master;
using testing::synthetic_payload;
using testing::SyntheticRecipe;
using testing::SyntheticTile;
using testing::TempDir;

// A master of `tiles` tiles, the last one ragged unless `coefficients` is a multiple of 256.
DravV2MasterTensorSpec sample_master(std::uint64_t coefficients = 700, std::uint8_t pmax = 3,
                                     DravV2FitConstraint constraint = DravV2FitConstraint::Dense) {
  // The default 700 coefficients give (700 + 255) / 256 = 3 tiles of 256, 256 and 188, so full and
  // ragged tiles are both covered.
  SyntheticRecipe r;
  r.pmax = pmax;
  r.constraint = constraint;
  // The name and the ordinal 4 are written out again in the Python script for the fixed digest,
  // and both places must agree.
  return synthetic_master("model.layers.0.mlp.up_proj.weight", {coefficients}, 4, named_digest("semantic"), r);
}

// Runs a validator over `payload` cut into chunks of `chunk` bytes.
Result<CanonicalMasterValidation, Qwen36TensorWorkError> validate(const DravV2MasterTensorSpec& master,
                                                                  std::span<const std::uint8_t> payload,
                                                                  FixedMasterMode mode, std::size_t chunk) {
  QV_ASSIGN_OR_RETURN(CanonicalMasterValidator v, CanonicalMasterValidator::create(master, mode));
  // `chunk` must not be zero, or the loop would not advance. An empty payload skips the loop and
  // leaves the verdict to finish().
  for (std::size_t at = 0; at < payload.size(); at += chunk) {
    // Returns at the first refused chunk, so callers see the error of the push that failed and
    // finish() is not reached.
    QV_TRY(v.try_push(payload.subspan(at, std::min(chunk, payload.size() - at))));
  }
  // finish() consumes the validator, hence the move.
  return std::move(v).finish();
}

// --- the record of a master -----------------------------------------------------------------

TEST(MasterRecord, DescribesTheMasterAndRefusesAnyOtherReceipt) {
  const DravV2MasterTensorSpec master = sample_master();
  const TensorRecordSpec spec = *master_record_spec(master);
  const TensorRecordInfo& info = spec.info();
  EXPECT_EQ(info.kind_id, qwen36_master_codec_id().bytes());
  EXPECT_EQ(info.provenance_ids[0], master.source_model_id());
  EXPECT_EQ(info.provenance_ids[1], master.semantic_source_digest());
  EXPECT_EQ(info.name, master.name());
  EXPECT_EQ(info.shape, std::vector<std::uint64_t>(master.shape().begin(), master.shape().end()));
  EXPECT_EQ(info.schema_metadata, *master.canonical_bytes());
  EXPECT_EQ(info.payload_length, master.payload_length());

  // The content id and payload digest are made-up values and the receipt is still accepted: this
  // check compares the description and the length, not the stored bytes.
  TensorRecordReceipt receipt{info, ContentId(named_digest("record")), spec.record_length(), named_digest("payload")};
  EXPECT_EQ(error_text(validate_record_descriptor(receipt, master)), "<ok>");
  const std::string mismatch = "Qwen3.6 workspace mismatches additive master record descriptor";
  // Each case below changes one thing in a copy of the good receipt, so the mismatch can have no
  // other cause.
  auto longer = receipt;
  longer.record_length += 1;
  EXPECT_EQ(error_text(validate_record_descriptor(longer, master)), mismatch);
  auto renamed = receipt;
  renamed.info.name += "x";
  EXPECT_EQ(error_text(validate_record_descriptor(renamed, master)), mismatch);
  auto other_kind = receipt;
  other_kind.info.kind_id[0] ^= 1;
  EXPECT_EQ(error_text(validate_record_descriptor(other_kind, master)), mismatch);
  // Metadata of another master (canonical, so it decodes) is not this master.
  auto other_master = receipt;
  // One coefficient more makes a different master whose metadata is itself valid.
  other_master.info.schema_metadata = *sample_master(701).canonical_bytes();
  EXPECT_EQ(error_text(validate_record_descriptor(other_master, master)), mismatch);
  auto damaged = receipt;
  // A flipped bit makes the metadata undecodable, so the master format's own error is reported
  // instead of a mismatch.
  damaged.info.schema_metadata[20] ^= 1;
  EXPECT_TRUE(error_text(validate_record_descriptor(damaged, master)).starts_with("Qwen3.6 tensor master failed: "));
}

// --- the validator --------------------------------------------------------------------------

TEST(CanonicalMasterValidator, AnyChunkingGivesTheWritersIdentityAndLineage) {
  for (const std::uint8_t pmax : {2, 3}) {
    for (const auto constraint : {DravV2FitConstraint::Dense, DravV2FitConstraint::S34}) {
      const DravV2MasterTensorSpec master = sample_master(700, pmax, constraint);
      MemoryPayloadWriter sink(master.payload_length());
      // The writer returns the identity and lineage it computed while writing. They are the
      // reference values for the validator, which sees nothing but the bytes.
      const DravV2MasterWritten written = *testing::write_synthetic_master(master, sink);
      const Bytes payload(sink.bytes().begin(), sink.bytes().end());
      // The payload in one piece sets the result that the chunked runs must reproduce field for
      // field.
      const auto whole = validate(master, payload, FixedMasterMode::computed(), payload.size());
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->master_identity, written.identity);
      EXPECT_EQ(whole->parent_lineage, written.lineage);
      EXPECT_EQ(whole->payload_bytes, master.payload_length());
      EXPECT_EQ(whole->tiles, 3u);
      ASSERT_TRUE(whole->fixed_digest);
      // One byte at a time, a size that cuts frames, a whole frame plus one.
      for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{97},
                                      static_cast<std::size_t>(*master.tile_frame_bytes(0) + 1)}) {
        EXPECT_EQ(*validate(master, payload, FixedMasterMode::computed(), chunk), *whole) << chunk;
      }
      auto disabled = *validate(master, payload, FixedMasterMode::disabled(), 64);
      EXPECT_FALSE(disabled.fixed_digest);
      // Fills in the one field that disabled mode leaves empty, so the equality below covers all
      // the others.
      disabled.fixed_digest = whole->fixed_digest;
      EXPECT_EQ(disabled, *whole);
      // A digest taken from one run is accepted as the expectation of another with a different
      // chunk size.
      EXPECT_EQ(error_text(validate(master, payload, FixedMasterMode::expecting(*whole->fixed_digest), 50)), "<ok>");
    }
  }
}

TEST(CanonicalMasterValidator, WrongLengthsAndDamagedFramesPoisonIt) {
  const DravV2MasterTensorSpec master = sample_master();
  const Bytes payload = synthetic_payload(master);
  ASSERT_EQ(payload.size(), master.payload_length());
  for (const auto mode : {FixedMasterMode::disabled(), FixedMasterMode::computed()}) {
    // One byte more fails as it arrives.
    auto v = *CanonicalMasterValidator::create(master, mode);
    // The full payload is accepted first, so the byte that follows is what goes wrong.
    ASSERT_TRUE(v.try_push(payload));
    const Bytes extra = {0};
    EXPECT_TRUE(error_text(v.try_push(extra)).starts_with("Qwen3.6 tensor master failed: tensor-master payload length"));
    // After a failure the validator stays poisoned: the same push now reports the poisoning, not
    // the length.
    EXPECT_EQ(error_text(v.try_push(extra)), "Qwen3.6 tensor master failed: tensor-master stream is poisoned");
    // One byte fewer fails at the end.
    EXPECT_TRUE(error_text(validate(master, std::span(payload).first(payload.size() - 1), mode, 4096))
                    .starts_with("Qwen3.6 tensor master failed: tensor-master payload length"));
    // A frame whose admissible prefix is out of range.
    Bytes damaged = payload;
    // The payload was written for three tracks, so prefixes run from 1 to 3 and 4 is the first
    // value too high. Byte 0 is the prefix of tile 0.
    damaged[0] = 4;
    auto d = *CanonicalMasterValidator::create(master, mode);
    EXPECT_EQ(error_text(d.try_push(damaged)), "Qwen3.6 tensor master failed: invalid admissible tensor-master prefix 4");
    // Neither another push nor finish() can bring a poisoned stream back, whatever bytes follow.
    EXPECT_EQ(error_text(d.try_push(Bytes{1})), "Qwen3.6 tensor master failed: tensor-master stream is poisoned");
    EXPECT_EQ(error_text(std::move(d).finish()), "Qwen3.6 tensor master failed: tensor-master stream is poisoned");
  }
  // A master of two tracks reading frames written for three tracks is refused frame by frame.
  EXPECT_TRUE(error_text(validate(sample_master(700, 2), payload, FixedMasterMode::disabled(), 4096))
                  .starts_with("Qwen3.6 tensor master failed: "));
}

// The fixed digest covers structure, trits and admissible prefixes, never scales or losses.
TEST(CanonicalMasterValidator, TheFixedDigestIgnoresScalesAndLossesOnly) {
  const DravV2MasterTensorSpec master = sample_master();
  // Rebuilds the payload with one edit applied while the tiles are generated, then returns its
  // fixed digest. The edited payload has to stay valid, because a refused one has no digest to
  // take.
  const auto fixed_of = [&](const testing::TileEdit& edit) {
    const Bytes payload = synthetic_payload(master, 0, edit);
    return validate(master, payload, FixedMasterMode::computed(), 4096)->fixed_digest.value();
  };
  // An empty edit leaves the tiles as generated.
  const Digest32 base = fixed_of({});
  EXPECT_EQ(fixed_of([](std::uint64_t t, SyntheticTile& s) {
              if (t == 1) s.scales[2][0] ^= 1;
            }),
            base);
  EXPECT_EQ(fixed_of([](std::uint64_t t, SyntheticTile& s) {
              if (t == 2) s.losses[0].curvature_loss += 10, s.losses[1].plain_loss *= 0.5;
            }),
            base);
  // The new trit is chosen to differ from the old one: 1 becomes -1, while 0 and -1 become 1.
  EXPECT_NE(fixed_of([](std::uint64_t t, SyntheticTile& s) {
              if (t == 2) s.trits[1][5] = static_cast<Trit>(s.trits[1][5] == 1 ? -1 : 1);
            }),
            base);
  // Cycles 1 to 2, 2 to 3 and 3 to 1, so the prefix changes and still lies within the three
  // tracks.
  EXPECT_NE(fixed_of([](std::uint64_t t, SyntheticTile& s) {
              if (t == 0) s.admissible = static_cast<std::uint8_t>(s.admissible % 3 + 1);
            }),
            base);
  // Another master with the same payload bytes has its own digest.
  SyntheticRecipe r;
  r.pmax = 3;
  const DravV2MasterTensorSpec renamed = synthetic_master("other", {700}, 4, named_digest("semantic"), r);
  EXPECT_NE(*validate(renamed, synthetic_payload(renamed), FixedMasterMode::computed(), 4096)->fixed_digest, base);

  // A digest that is off by one bit stands for the expectation of some other master.
  Digest32 wrong = base;
  wrong[31] ^= 1;
  EXPECT_EQ(error_text(validate(master, synthetic_payload(master), FixedMasterMode::expecting(wrong), 4096)),
            "Qwen3.6 workspace mismatches scale-only fixed trits and prefixes");
  // In expected mode the list is indexed by the master's ordinal: ordinal 1 gets the second
  // digest, and ordinal 2 is past the two entries and is an error, not an unchecked master.
  const FixedCampaignMode expected{FixedCampaignMode::Kind::Expected, {base, wrong}};
  EXPECT_EQ(*expected.master_mode(1), FixedMasterMode::expecting(wrong));
  EXPECT_EQ(error_text(expected.master_mode(2)), "Qwen3.6 workspace mismatches scale-only fixed master count");
  // Computed and disabled modes consult no list, so an ordinal as high as 99 is fine with an empty
  // one.
  const FixedCampaignMode computed{FixedCampaignMode::Kind::Computed, {}};
  EXPECT_EQ(*computed.master_mode(99), FixedMasterMode::computed());
  EXPECT_EQ(*FixedCampaignMode{}.master_mode(99), FixedMasterMode::disabled());
}

// The fixed digest against a decoder of the frames written in Python (B3 digits, struct)
// and Python's blake3 under the fixed-master context.
TEST(CanonicalMasterValidator, PythonReproducesTheFixedDigest) {
  const DravV2MasterTensorSpec master = sample_master(700, 3, DravV2FitConstraint::S34);
  const Bytes payload = synthetic_payload(master);
  const Digest32 fixed = *validate(master, payload, FixedMasterMode::computed(), 4096)->fixed_digest;
  TempDir dir;
  const std::string file = dir.write("payload", payload);
  // The script walks the same frames: a prefix byte, 16 bytes of losses per track, then for each
  // track the packed trits and two bytes per 128 coefficients of scales. With three tracks a full
  // tile takes 1 + 48 + 3 × (52 + 4) = 217 bytes and the last one, of 188, takes 1 + 48 + 3 × (38
  // + 4) = 175, so the payload is 217 + 217 + 175 = 609. The last byte of a trit run may hold
  // padding (52 × 5 = 260 for 256), which trits[:n] drops before hashing.
  const std::string script = fmt::format(
      "import struct,sys,blake3\n"
      "p=open(sys.argv[1],'rb').read()\n"
      "C,P,ordinal=700,3,4\n"
      "name=b'model.layers.0.mlp.up_proj.weight'\n"
      "d=[bytes.fromhex(h) for h in sys.argv[2:5]]\n"
      "h=blake3.blake3(derive_key_context='{}')\n"
      "tiles=(C+255)//256\n"
      "h.update(struct.pack('<Q',ordinal)+b''.join(d)+struct.pack('<Q',len(name))+name)\n"
      "h.update(struct.pack('<QQQQ',1,C,C,tiles)+bytes([1,P]))\n"
      "pos=0\n"
      "for t in range(tiles):\n"
      "  n=min(256,C-256*t)\n"
      "  a=p[pos];pos+=1+16*P\n"
      "  h.update(struct.pack('<Q',t)+bytes([a,P]))\n"
      "  for k in range(P):\n"
      "    trits=[]\n"
      "    for b in p[pos:pos+(n+4)//5]:\n"
      "      for i in range(5):\n"
      "        trits.append(b%3-1);b//=3\n"
      "    pos+=(n+4)//5+2*((n+127)//128)\n"
      "    h.update(bytes([k])+struct.pack('<Q',n)+struct.pack('<%db'%n,*trits[:n]))\n"
      "assert pos==len(p)\n"
      "print(h.hexdigest())\n",
      contexts::kQwen36ScaleOnlyFixedMaster);
  // The three digests must be passed in this order, because the script hashes them in the order of
  // its arguments.
  const auto out = testing::run_command({testing::test_python(), "-c", script, file,
                                         hex_lower(master.source_model_id().data(), 32),
                                         hex_lower(master.semantic_source_digest().data(), 32),
                                         hex_lower(master.source_tensor_digest().data(), 32)});
  // A missing Python or blake3 module fails the test here; it is not skipped.
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, hex_lower(fixed.data(), 32) + "\n");
}

// --- slot receipts ----------------------------------------------------------------------------

Qwen36AdditiveMasterReceipt sample_receipt() {
  // Ordinal and the named digests are fixed here and repeated by the layout test, which rebuilds
  // the same receipt in Python.
  const DravV2MasterTensorSpec master = sample_master();
  const TensorRecordSpec spec = *master_record_spec(master);
  TensorRecordReceipt record{spec.info(), ContentId(named_digest("record")), spec.record_length(),
                             named_digest("payload")};
  return *Qwen36AdditiveMasterReceipt::create(ContentId(named_digest("campaign")), 4, named_digest("identity"),
                                              std::move(record));
}

TEST(MasterSlotReceipt, EncodesItsLayoutAndDecodesOnlyItsOwnBytes) {
  const Qwen36AdditiveMasterReceipt receipt = sample_receipt();
  const Bytes bytes = *receipt.canonical_bytes();
  const Bytes record = *receipt.record().canonical_bytes();
  // The fixed part is 8 magic + 4 version + 32 campaign + 8 ordinal + 32 identity + 4 length = 88
  // bytes, then the record, then a 32-byte checksum: 88 + 32 = 120 around the record.
  ASSERT_EQ(bytes.size(), 120 + record.size());
  EXPECT_EQ(receipt.receipt_id(), ContentId::of_bytes(bytes));
  EXPECT_EQ(*Qwen36AdditiveMasterReceipt::from_canonical_bytes(bytes), receipt);

  // Python's struct and blake3 from the layout.
  const std::string script = fmt::format(
      "import struct,sys,blake3\n"
      "r=bytes.fromhex(sys.argv[1])\n"
      "b=b'QDQ36AR\\0'+struct.pack('<HH',1,0)+bytes.fromhex(sys.argv[2])+struct.pack('<Q',4)"
      "+bytes.fromhex(sys.argv[3])+struct.pack('<I',len(r))+r\n"
      "print((b+blake3.blake3(b,derive_key_context='{}').digest()).hex())\n",
      contexts::kQwen36MasterSlotReceipt);
  const auto out = testing::run_command({testing::test_python(), "-c", script, hex_lower(record.data(), record.size()),
                                         hex_lower(named_digest("campaign").data(), 32),
                                         hex_lower(named_digest("identity").data(), 32)});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, hex_lower(bytes.data(), bytes.size()) + "\n");

  // Every single flipped byte is refused (checksum first, so by the checksum).
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    Bytes damaged = bytes;
    // Flipping a bit is sure to change the byte, so no position is tested with unchanged data.
    damaged[i] ^= 0x40;
    EXPECT_FALSE(Qwen36AdditiveMasterReceipt::from_canonical_bytes(damaged)) << i;
  }
}

TEST(MasterSlotReceipt, TheReaderRefusesEachDefectByName) {
  const Bytes good = *sample_receipt().canonical_bytes();
  // Recomputes the checksum after an edit, so the reader gets past it and reaches the defect meant
  // for it.
  const auto sealed = [](Bytes b) { return testing::resealed(std::move(b), contexts::kQwen36MasterSlotReceipt); };
  const auto at = [&](std::size_t offset, std::uint8_t value) {
    Bytes b = good;
    b[offset] = value;
    return sealed(b);
  };
  Bytes trailing = good;
  // Goes in before the 32-byte checksum, so the body grows by one byte while the length field
  // still describes the old record.
  trailing.insert(trailing.end() - 32, 0);
  Bytes zero_length = good;
  // Offset 84 is the record length field (8 + 4 + 32 + 8 + 32), and the record itself starts at
  // 88.
  store_le<std::uint32_t>(zero_length.data() + 84, 0);
  Bytes long_length = good;
  store_le<std::uint32_t>(long_length.data() + 84, 524'289);
  Bytes past_end = good;
  // Claims one byte more than the body holds once the checksum is set aside, so reading the record
  // runs out of input.
  store_le<std::uint32_t>(past_end.data() + 84, load_le<std::uint32_t>(good.data() + 84) + 1);
  Bytes bad_record = good;
  // First byte of the embedded record. The envelope is intact, so the error comes from the
  // record's own reader.
  bad_record[88] ^= 1;
  // The first three rows test the size limits: 119 is one below the smallest envelope, 524,289 is
  // one above 512 KiB, and 120 zero bytes have an acceptable size and fail at the checksum.
  const struct {
    Bytes bytes;
    std::string expected;
  } cases[] = {
      {Bytes(119, 0), "malformed Qwen3.6 additive master receipt"},
      {Bytes(524'289, 0), "malformed Qwen3.6 additive master receipt"},
      {Bytes(120, 0), "malformed Qwen3.6 additive master receipt checksum"},
      {at(0, 'X'), "malformed Qwen3.6 additive master receipt header"},
      {at(8, 2), "malformed Qwen3.6 additive master receipt header"},
      {at(10, 1), "malformed Qwen3.6 additive master receipt header"},
      {sealed(trailing), "malformed Qwen3.6 additive master receipt trailing bytes"},
      {sealed(zero_length), "malformed Qwen3.6 additive master record receipt length"},
      {sealed(long_length), "malformed Qwen3.6 additive master record receipt length"},
      {sealed(past_end), "malformed Qwen3.6 truncated additive campaign artifact"},
      {sealed(bad_record), "Qwen3.6 tensor store failed: "},
  };
  for (const auto& c : cases) {
    const std::string got = error_text(Qwen36AdditiveMasterReceipt::from_canonical_bytes(c.bytes));
    // An expectation ending in ": " is a prefix, used where the rest of the message belongs to
    // another component.
    if (c.expected.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.expected)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

// A fixed-seed damage loop: whatever the reader accepts is canonical.
TEST(MasterSlotReceipt, RandomDamageOnlyEverFailsOrStaysCanonical) {
  const Bytes good = *sample_receipt().canonical_bytes();
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 rng(20261216);
  for (int round = 0; round < 2000; ++round) {
    Bytes b = good;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // One to four edits per round, each of which overwrites a byte, cuts 1 to 16 bytes off the
      // end or inserts a byte.
      switch (rng() % 3) {
        case 0: b[rng() % b.size()] = static_cast<std::uint8_t>(rng()); break;
        // The floor of 33 leaves at least one byte ahead of the 32-byte checksum for resealing,
        // and keeps the later `% b.size()` from dividing by zero.
        case 1: b.resize(std::max<std::size_t>(33, b.size() - 1 - rng() % 16)); break;
        default: b.insert(b.begin() + static_cast<std::ptrdiff_t>(rng() % b.size()), static_cast<std::uint8_t>(rng()));
      }
    }
    // About half of the rounds get a valid checksum, so their damage reaches the parser behind it;
    // the others test the checksum itself.
    if (rng() % 2 == 0) b = testing::resealed(b, contexts::kQwen36MasterSlotReceipt);
    auto r = Qwen36AdditiveMasterReceipt::from_canonical_bytes(b);
    if (r) {
      // An accepted input must encode back to the same bytes, so no two byte strings can stand for
      // one receipt.
      EXPECT_EQ(*r->canonical_bytes(), b);
    }
  }
}

TEST(MasterSlotReceipt, SlotNamesCarryOrdinalAndKey) {
  const std::string zero = qwen36_master_slot_file_name(0, "a.weight");
  EXPECT_TRUE(zero.starts_with("0000-")) << zero;
  EXPECT_TRUE(zero.ends_with(".qv36mref"));
  // Four digits and a dash, 64 hex digits of key, and nine characters of suffix.
  EXPECT_EQ(zero.size(), 5 + 64 + 9);
  // The names differ past the number too, because the ordinal is hashed into the key together with
  // the tensor name.
  EXPECT_NE(qwen36_master_slot_file_name(1, "a.weight").substr(5), zero.substr(5));
  EXPECT_TRUE(qwen36_master_slot_file_name(7, "a.weight").starts_with("0007-"));
  // Four digits are a minimum width: 7 is padded to 0007, while 12345 keeps all five.
  EXPECT_TRUE(qwen36_master_slot_file_name(12345, "a.weight").starts_with("12345-"));

  // The key hashes the ordinal as eight little-endian bytes followed by the name's UTF-8 bytes.
  // The accented name checks that those bytes go in unchanged.
  const std::string script = fmt::format(
      "import struct,sys,blake3\n"
      "for o,n in ((0,b'a.weight'),(12345,'w\\u00e9ight'.encode())):\n"
      "  k=blake3.blake3(struct.pack('<Q',o)+n,derive_key_context='{}').hexdigest()\n"
      "  print('%04d-%s.qv36mref'%(o,k))\n",
      contexts::kQwen36MasterSlotKey);
  const auto out = testing::run_command({testing::test_python(), "-c", script});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, zero + "\n" + qwen36_master_slot_file_name(12345, "w\xc3\xa9ight") + "\n");
}

}  // namespace
}  // namespace quarvel
