/*
 * Checks how an ordered list of tensor masters becomes a campaign catalog and then a campaign
 * descriptor, and which lists are refused with which message. The helpers build valid lists and a
 * workspace receipt; a test then changes one thing and compares the error text or the encoded
 * bytes. The catalog bytes feed both the catalog's identity and the descriptor, which ends in a
 * checksum over all that precedes it. The byte layouts are checked against a separate Python
 * encoder, the size limits at the last accepted byte and the first refused one, and the masters
 * against the slots of a tiny workspace plan. The last test covers the bounds of the cursor over
 * canonical bytes.
 */
#include "campaign/additive_master/qwen36_additive_campaign_definition.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qwen36_workspace_fixture.hpp"
#include "synthetic_master.hpp"
#include "format/contexts.hpp"
#include "platform/text.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::Bytes;
using testing::error_text;
using testing::named_digest;
using testing::synthetic_master;
using testing::SyntheticRecipe;
using testing::TempDir;

// `count` masters named "t0000", "t0001", … (ascending), ordinals 0.., one recipe.
std::vector<DravV2MasterTensorSpec> masters(std::size_t count, const SyntheticRecipe& recipe = {}) {
  std::vector<DravV2MasterTensorSpec> out;
  for (std::size_t i = 0; i < count; ++i) {
    // The zero padding keeps name order equal to ordinal order, so "t0009" sorts before "t0010".
    // The padding carries this up to 10,000 masters. Each master has 4 x 64 = 256 coefficients,
    // and its semantic digest is derived from its index.
    out.push_back(synthetic_master(fmt::format("t{:04}", i), {4, 64}, i, named_digest("semantic", i), recipe));
  }
  return out;
}

// The receipt that the descriptor tests bind. Its eight summary numbers appear again as literals
// in the Python script below, so a change here needs the same change there. The manifest length
// has no field in the layout that script writes.
Qwen36WorkspaceReceipt sample_base() {
  Qwen36WorkspaceReceipt r;
  r.summary = {7, 3, 0, 4, 2, 1000, 40, 80};
  r.workspace_id = ContentId(named_digest("workspace"));
  r.proof_id = ContentId(named_digest("proof"));
  r.manifest_id = ContentId(named_digest("manifest"));
  r.model_id = named_digest("model");
  r.policy_digest = named_digest("policy");
  r.manifest_bytes = 1234;
  return r;
}

// Masters whose catalog is exactly `catalog_bytes` long: as few as possible, names padded
// (ascending by their leading number) to reach the length.
std::vector<DravV2MasterTensorSpec> masters_with_catalog_bytes(std::uint64_t catalog_bytes) {
  // Each entry costs this many bytes besides its name, which holds only while the masters below
  // have a single dimension.
  constexpr std::uint64_t kEntryFixed = 4 + kDravV2MasterFixedBytes + 8;  // length, record, one dimension
  constexpr std::uint64_t kMaxName = kDravV2MasterMaxNameBytes;
  // The catalog starts with 16 bytes: an 8-byte magic, two 16-bit version numbers and a 32-bit
  // entry count. The caller must ask for enough beyond them to hold one entry and its numbered
  // name, because the subtractions below are unsigned.
  std::uint64_t left = catalog_bytes - 16;
  std::vector<DravV2MasterTensorSpec> out;
  for (std::size_t i = 0; left > 0; ++i) {
    // Takes the longest name that still fits. If that would leave a tail of r bytes, with r from 1
    // to kEntryFixed + 7, the name is cut by kEntryFixed + 8. The next entry then has r + 8 bytes
    // for its name, at least 9, which is more than the six characters of the number.
    std::uint64_t name = std::min(kMaxName, left - kEntryFixed);
    // Never leave a remainder too short for one more entry.
    if (left - kEntryFixed - name != 0 && left - kEntryFixed - name < kEntryFixed + 8) name -= kEntryFixed + 8;
    std::string text = fmt::format("n{:05}", i);
    // Padding after the number leaves the order to the number alone: "n00000xx" sorts before
    // "n00001x" whatever their lengths.
    text.resize(name, 'x');
    out.push_back(synthetic_master(std::move(text), {256}, i, named_digest("semantic", i)));
    left -= kEntryFixed + name;
  }
  return out;
}

// --- the definition ----------------------------------------------------------------------

TEST(CampaignSpec, CountsOneToThePinnedActiveTotal) {
  EXPECT_EQ(error_text(Qwen36AdditiveCampaignSpec::create({})),
            "malformed Qwen3.6 additive campaign tensor count");
  EXPECT_EQ(error_text(Qwen36AdditiveCampaignSpec::create(masters(1))), "<ok>");
  const std::size_t pinned = kQwen36PinnedWorkTotals.active_tensors;
  EXPECT_EQ(error_text(Qwen36AdditiveCampaignSpec::create(masters(pinned))), "<ok>");
  // One master above the pinned total gives the same count error as the empty list, so both ends
  // of the range are closed.
  EXPECT_EQ(error_text(Qwen36AdditiveCampaignSpec::create(masters(pinned + 1))),
            "malformed Qwen3.6 additive campaign tensor count");

  auto spec = Qwen36AdditiveCampaignSpec::create(masters(3));
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->masters().size(), 3u);
  EXPECT_EQ(spec->catalog_id(), ContentId::of_bytes(spec->catalog()));
  EXPECT_EQ(Bytes(spec->catalog().begin(), spec->catalog().end()), *encode_master_catalog(masters(3)));
}

TEST(CampaignSpec, RefusesBrokenCampaignInvariantsByName) {
  SyntheticRecipe refined;
  refined.track = 1;
  // A refined first master is refused before anything else, even a broken order.
  auto first_refined = masters(2, refined);
  // The name "a" sorts before "t0000" and ordinal 5 is not 1, so this list breaks the order too.
  // The expected message shows that the refined track is reported first.
  first_refined[1] = synthetic_master("a", {4}, 5, named_digest("x"), refined);
  EXPECT_EQ(error_text(Qwen36AdditiveCampaignSpec::create(std::move(first_refined))),
            "Qwen3.6 refined campaign requires parent-bound fixed-trit verification");

  // Puts one altered master into an otherwise valid list of three, so the replaced entry is the
  // only source of the expected error.
  const auto with = [](std::size_t at, DravV2MasterTensorSpec m) {
    auto list = masters(3);
    list[at] = std::move(m);
    return list;
  };
  SyntheticRecipe other_recipe;
  other_recipe.recipe = named_digest("another recipe");
  SyntheticRecipe other_model;
  other_model.model_id = named_digest("another model");
  SyntheticRecipe s34;
  s34.constraint = DravV2FitConstraint::S34;
  SyntheticRecipe three;
  three.pmax = 3;
  SyntheticRecipe zero;
  zero.solver = Digest32{};
  // Starts from the evidence of a valid master and clears one digest. The spec built from it keeps
  // the name, ordinal and semantic digest that masters(3) has at index 1, so it fits that position
  // and fails for the zero digest.
  DravV2MasterEvidence own_zero = masters(1)[0].evidence();
  own_zero.curvature_evidence_digest = Digest32{};
  const DravV2MasterTensorSpec zero_seventh = *DravV2MasterTensorSpec::create(
      "t0001", {4, 64}, SyntheticRecipe{}.model_id, named_digest("semantic", 1), named_digest("tensor"), 1, own_zero,
      DravV2FitConstraint::Dense, 2);
  DravV2MasterEvidence extra_zero = masters(1)[0].evidence();
  extra_zero.extra_evidence_digest = Digest32{};
  const DravV2MasterTensorSpec zero_extra = *DravV2MasterTensorSpec::create(
      "t0002", {4, 64}, SyntheticRecipe{}.model_id, named_digest("semantic", 2), named_digest("tensor"), 2, extra_zero,
      DravV2FitConstraint::Dense, 2);

  // The order cases cover a skipped ordinal, a first ordinal that is not 0, a repeated name and a
  // name that sorts too early ("t" after "t0001"). The recipe cases each change one shared
  // property of a later master. The zero solver stands in a list of one, where there is no other
  // master whose recipe it could contradict.
  const struct {
    std::vector<DravV2MasterTensorSpec> list;
    std::string expected;
  } cases[] = {
      {with(1, synthetic_master("t0001", {4, 64}, 2, named_digest("s"))), "Qwen3.6 workspace mismatches additive campaign tensor order"},
      {with(0, synthetic_master("t0000", {4, 64}, 1, named_digest("s"))), "Qwen3.6 workspace mismatches additive campaign tensor order"},
      {with(2, synthetic_master("t0001", {4, 64}, 2, named_digest("s"))), "Qwen3.6 workspace mismatches additive campaign tensor order"},
      {with(2, synthetic_master("t", {4, 64}, 2, named_digest("s"))), "Qwen3.6 workspace mismatches additive campaign tensor order"},
      {with(1, synthetic_master("t0001", {4, 64}, 1, named_digest("s"), refined)), "Qwen3.6 workspace mismatches additive campaign common recipe"},
      {with(2, synthetic_master("t0002", {4, 64}, 2, named_digest("s"), other_recipe)), "Qwen3.6 workspace mismatches additive campaign common recipe"},
      {with(2, synthetic_master("t0002", {4, 64}, 2, named_digest("s"), other_model)), "Qwen3.6 workspace mismatches additive campaign common recipe"},
      {with(2, synthetic_master("t0002", {4, 64}, 2, named_digest("s"), s34)), "Qwen3.6 workspace mismatches additive campaign common recipe"},
      {with(2, synthetic_master("t0002", {4, 64}, 2, named_digest("s"), three)), "Qwen3.6 workspace mismatches additive campaign common recipe"},
      {{synthetic_master("t0000", {4, 64}, 0, named_digest("s"), zero)}, "malformed Qwen3.6 zero additive campaign identity"},
      {with(0, synthetic_master("t0000", {4, 64}, 0, Digest32{})), "malformed Qwen3.6 zero additive campaign identity"},
      {with(1, zero_seventh), "malformed Qwen3.6 zero additive campaign identity"},
      {with(2, zero_extra), "malformed Qwen3.6 zero additive campaign identity"},
  };
  for (const auto& c : cases) {
    // The track check on its own and the full construction must give the same message, so a caller
    // sees one error whichever it runs first.
    EXPECT_EQ(error_text(validate_expected_master_track(c.list, 0)), c.expected);
    EXPECT_EQ(error_text(Qwen36AdditiveCampaignSpec::create(c.list)), c.expected);
  }
  // The track the caller expects.
  EXPECT_EQ(error_text(validate_expected_master_track(masters(2), 1)),
            "Qwen3.6 workspace mismatches additive campaign track");
  // A refined list passes when the caller expects track 1, although creating a campaign spec from
  // such a list is refused above.
  EXPECT_EQ(error_text(validate_expected_master_track(masters(2, refined), 1)), "<ok>");
  // A proper prefix sorts first.
  auto prefixed = masters(1);
  // "t0000" is a proper prefix of "t00001" and must count as smaller. The shape differs from the
  // first master's as well, which the common recipe check allows.
  prefixed.push_back(synthetic_master("t00001", {4}, 1, named_digest("s")));
  EXPECT_EQ(error_text(validate_expected_master_track(prefixed, 0)), "<ok>");
}

TEST(CampaignSpec, EqualMastersGiveEqualRecordsAndAnyChangeANewIdentity) {
  const auto a = *Qwen36AdditiveCampaignSpec::create(masters(3));
  const auto b = *Qwen36AdditiveCampaignSpec::create(masters(3));
  EXPECT_EQ(a, b);
  const Qwen36WorkspaceReceipt base = sample_base();
  // The total of 768 is the three masters' coefficients, 3 x 256.
  EXPECT_EQ(*campaign_descriptor_bytes(base, a, 768), *campaign_descriptor_bytes(base, b, 768));

  auto changed = masters(3);
  // Name, shape, ordinal and recipe stay as they were, so only the semantic digest can account for
  // the new catalog identity.
  changed[1] = synthetic_master("t0001", {4, 64}, 1, named_digest("semantic", 99));
  const auto c = *Qwen36AdditiveCampaignSpec::create(changed);
  EXPECT_NE(c.catalog_id(), a.catalog_id());
  EXPECT_NE(*campaign_descriptor_bytes(base, c, 768), *campaign_descriptor_bytes(base, a, 768));
  // The base and the total are bound too.
  Qwen36WorkspaceReceipt other = base;
  other.summary.preserved_payload_bytes += 1;
  EXPECT_NE(*campaign_descriptor_bytes(other, a, 768), *campaign_descriptor_bytes(base, a, 768));
  EXPECT_NE(*campaign_descriptor_bytes(base, a, 769), *campaign_descriptor_bytes(base, a, 768));
}

// The catalog and the descriptor against encoders written in Python from the layouts, and
// b3sum for the identities.
TEST(CampaignSpec, PythonEncodesTheSameCatalogAndDescriptor) {
  const auto spec = *Qwen36AdditiveCampaignSpec::create(masters(3));
  const Qwen36WorkspaceReceipt base = sample_base();
  const Bytes descriptor = *campaign_descriptor_bytes(base, spec, 768);
  std::string records;
  for (const auto& m : spec.masters()) {
    const Bytes r = *m.canonical_bytes();
    records += (records.empty() ? "" : ",") + fmt::format("'{}'", hex_lower(r.data(), r.size()));
  }
  const std::string codec = hex_lower(qwen36_master_codec_id().bytes().data(), 32);
  // Builds both records little-endian and without padding, from the raw master records and the
  // five digests. The summary numbers, the total 768 and the codec tag are literals here, so they
  // do not come from the C++ encoder under test. The interpreter needs the blake3 module.
  const std::string script = fmt::format(
      "import struct,sys\n"
      "recs=[bytes.fromhex(h) for h in [{}]]\n"
      "cat=b'QDQ36SC\\0'+struct.pack('<HHI',1,0,len(recs))+b''.join(struct.pack('<I',len(r))+r for r in recs)\n"
      "ids=b''.join(bytes.fromhex(h) for h in sys.argv[1:6])\n"
      "import blake3\n"
      "cid=blake3.blake3(cat,derive_key_context='{}').digest()\n"
      "codec=blake3.blake3(b'quarvel drav v2 tensor master radix3 v1',derive_key_context='{}').digest()\n"
      "d=b'QDQ36CP\\0'+struct.pack('<HH',1,0)+ids+b'\\x01'+codec+cid+struct.pack('<Q',768)"
      "+struct.pack('<8Q',7,3,0,4,2,1000,40,80)+struct.pack('<I',len(cat))+cat\n"
      "d+=blake3.blake3(d,derive_key_context='{}').digest()\n"
      "print(cat.hex());print(d.hex());print(codec.hex())\n",
      records, contexts::kContentId, contexts::kContentId, contexts::kQwen36CampaignChecksum);
  std::vector<std::string> argv = {testing::test_python(), "-c", script};
  // With -c, sys.argv[0] is "-c" itself, so these five land in sys.argv[1:6]. Their order is the
  // order of the digests in the descriptor.
  for (const Digest32* d : {&base.workspace_id.bytes(), &base.proof_id.bytes(), &base.manifest_id.bytes(),
                            &base.model_id, &base.policy_digest}) {
    argv.push_back(hex_lower(d->data(), 32));
  }
  const auto out = testing::run_command(argv);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, hex_lower(spec.catalog().data(), spec.catalog().size()) + "\n" +
                      hex_lower(descriptor.data(), descriptor.size()) + "\n" + codec + "\n");
  const Digest32 codec_id = qwen36_master_codec_id().bytes();
  // The codec identity starts at byte 173: 8 of magic, 4 of version, 5 x 32 = 160 of digests and 1
  // single byte. It ends at 173 + 32 = 205.
  EXPECT_EQ(Bytes(descriptor.begin() + 173, descriptor.begin() + 205), Bytes(codec_id.begin(), codec_id.end()));

  // Without the b3sum tool these two identity checks are skipped; the comparison with Python above
  // has already run.
  if (testing::have_b3sum()) {
    const std::string_view tag = contexts::kTensorMasterRadix3Tag;
    EXPECT_EQ(*testing::b3sum_derive_key(contexts::kContentId, Bytes(tag.begin(), tag.end())), codec);
    EXPECT_EQ(*testing::b3sum_derive_key(contexts::kContentId, descriptor),
              hex_lower(ContentId::of_bytes(descriptor).bytes().data(), 32));
  }
}

// Both records stop at 32 MiB: the catalog counts every entry before it is appended, the
// descriptor its length before the checksum.
TEST(CampaignSpec, CatalogAndDescriptorStopAtThirtyTwoMebibytes) {
  constexpr std::uint64_t kLimit = 33'554'432;
  auto exact = masters_with_catalog_bytes(kLimit);
  auto catalog = encode_master_catalog(exact);
  ASSERT_TRUE(catalog) << catalog.error().message();
  EXPECT_EQ(catalog->size(), kLimit);
  // One more byte in the last name.
  auto over = exact;
  const DravV2MasterTensorSpec& last = over.back();
  // The old entry's name and ordinal are read through the reference before the assignment replaces
  // it. The digest is derived from the same ordinal as before, so the catalog grows by exactly one
  // byte.
  over.back() = synthetic_master(last.name() + "x", {256}, last.tensor_ordinal(),
                                 named_digest("semantic", last.tensor_ordinal()));
  EXPECT_EQ(error_text(encode_master_catalog(over)), "malformed Qwen3.6 master catalog too large");

  // The whole descriptor may be 32 MiB: 313 bytes, the catalog and the checksum.
  const Qwen36WorkspaceReceipt base = sample_base();
  // The 313 bytes are the 173 before the codec, 32 each for the codec and catalog identities, 8
  // for the total, 64 for the summary and 4 for the catalog length. With the 32-byte checksum this
  // leaves 33,554,087 bytes for the catalog.
  const auto fits = *Qwen36AdditiveCampaignSpec::create(masters_with_catalog_bytes(kLimit - 313 - 32));
  auto descriptor = campaign_descriptor_bytes(base, fits, 1);
  ASSERT_TRUE(descriptor) << descriptor.error().message();
  EXPECT_EQ(descriptor->size(), kLimit);
  // The catalog is one byte longer but still below its own limit, so the spec is created and only
  // the descriptor, at 33,554,433 bytes, is refused.
  const auto too_large = *Qwen36AdditiveCampaignSpec::create(masters_with_catalog_bytes(kLimit - 313 - 31));
  EXPECT_EQ(error_text(campaign_descriptor_bytes(base, too_large, 1)),
            "malformed Qwen3.6 additive campaign descriptor too large");
}

TEST(CampaignSpec, MastersMustBeTheWorkspacesSlotsInOrder) {
  testing::TinyWorkspace w = testing::tiny_workspace();
  const WorkspacePlan plan = *w.plan();
  const auto list = testing::masters_of_plan(plan);
  Qwen36WorkspaceReceipt base = sample_base();
  // The sample receipt names another model, which would be refused as a source slot mismatch
  // before the total could be checked.
  base.model_id = plan.model_id();
  const auto slots = plan.additive_slots();
  std::uint64_t total = 0;
  for (const auto& s : slots) total += s.coefficients;
  // On success the validation returns the sum of the slots' coefficients.
  EXPECT_EQ(*validate_spec_against_base(list, slots, base), total);

  std::vector<Qwen36AdditiveWorkSlot> reversed(slots.rbegin(), slots.rend());
  EXPECT_EQ(error_text(validate_spec_against_base(list, reversed, base)),
            "Qwen3.6 workspace mismatches additive campaign source slot");
  EXPECT_EQ(error_text(validate_spec_against_base(std::span(list).first(2), slots, base)),
            "Qwen3.6 workspace mismatches additive campaign tensor count");
  Qwen36WorkspaceReceipt mtp = base;
  mtp.summary.deferred_mtp_tensors = 1;
  // Masters and slots still agree here; a single deferred tensor in the receipt is enough for the
  // count error.
  EXPECT_EQ(error_text(validate_spec_against_base(list, slots, mtp)),
            "Qwen3.6 workspace mismatches additive campaign tensor count");
  Qwen36WorkspaceReceipt other_model = base;
  other_model.model_id = named_digest("elsewhere");
  EXPECT_EQ(error_text(validate_spec_against_base(list, slots, other_model)),
            "Qwen3.6 workspace mismatches additive campaign source slot");
  // Each field of a slot, changed alone.
  for (int field = 0; field < 4; ++field) {
    // A fresh copy on each pass keeps the changes from adding up.
    std::vector<Qwen36AdditiveWorkSlot> changed(slots.begin(), slots.end());
    Qwen36AdditiveWorkSlot& s = changed[1];
    if (field == 0) s.name += "x";
    // Flattening keeps the number of coefficients, so the refusal shows that the dimensions
    // themselves are compared and not just their product.
    if (field == 1) s.shape = {s.coefficients};
    if (field == 2) s.semantic_digest[0] ^= 1;
    if (field == 3) s.coefficients += 1;
    EXPECT_EQ(error_text(validate_spec_against_base(list, changed, base)),
              "Qwen3.6 workspace mismatches additive campaign source slot")
        << field;
  }
}

TEST(CampaignSpec, CanonicalCursorBoundsEveryRead) {
  const Bytes body = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0x34, 0x12};
  // Reading starts at offset 10, where the bytes 0x34 0x12 give 0x1234 in little-endian order and
  // bring the cursor to the end of the 12 bytes.
  CanonicalCursor c(body, 10);
  EXPECT_EQ(*c.u16(), 0x1234);
  EXPECT_TRUE(c.at_end());
  const std::string truncated = "malformed Qwen3.6 truncated additive campaign artifact";
  EXPECT_EQ(error_text(c.u8()), truncated);
  EXPECT_EQ(error_text(c.u32()), truncated);
  EXPECT_EQ(error_text(c.u64()), truncated);
  EXPECT_EQ(error_text(c.digest()), truncated);
  EXPECT_EQ(error_text(c.take(1)), truncated);
  // Taking nothing at the very end is within bounds and yields an empty span, while taking one
  // byte is refused.
  EXPECT_TRUE(c.take(0)->empty());
  CanonicalCursor far(body, 2);
  // 2 + UINT64_MAX wraps around to 1, which would look like a position inside the body, so the sum
  // must be checked for overflow before it is compared with the length.
  EXPECT_EQ(error_text(far.take(UINT64_MAX)), "Qwen3.6 additive campaign cursor overflow");
  EXPECT_EQ(far.offset(), 2u);
  // The failed take left the offset at 2, so this reads the bytes 3 to 10, lowest first.
  EXPECT_EQ(*far.u64(), 0x0a09080706050403u);
}

}  // namespace
}  // namespace quarvel
