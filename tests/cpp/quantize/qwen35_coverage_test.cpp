/*
 * Tests the coverage manifest of a pinned checkpoint: which tensors belong to it, the scope, role
 * and disposition each one gets, and the binary policy that encodes the whole. Tensor lists made
 * from the contract tables go through a helper that turns them into metadata references and builds
 * the manifest. Many tests then damage such a list, or the encoded bytes, and compare the exact
 * error text, which fixes the order of the checks as well as their wording. Frozen counts, byte
 * lengths and digests tie the tables to the constants. One undamaged manifest is built on first
 * use and shared by the tests.
 */
#include "format/qwen35_coverage/qwen35_coverage.hpp"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/text.hpp"
#include "support/error_text.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using Shape = std::vector<std::uint64_t>;

// Owns its name, dtype and shape, so a test can edit a tensor in place before the references are
// made from it.
struct Tensor {
  std::string name;
  std::string dtype;
  Shape shape;
};

// The pinned checkpoint's metadata as a checkpoint would list it.
std::vector<Tensor> pinned_tensors() {
  std::vector<Tensor> out;
  // The loop keeps the returned list alive until it ends, so names and shapes can be moved out of
  // it instead of copied.
  for (auto& e : qwen36_contract_entries()) out.push_back({std::move(e.name), "BF16", std::move(e.shape)});
  return out;
}

// Builds a manifest from the tensors in the order given. Nothing is sorted or checked here, so
// what a test sees is the manifest code's own order of checks.
Result<Qwen35CoverageManifest, Qwen35CoverageError> cover(const std::vector<Tensor>& tensors,
                                                          std::string_view revision = kQwen36PinnedRevision) {
  std::vector<Qwen35TensorMetadataRef> refs;
  for (const auto& t : tensors) refs.push_back({t.name, t.dtype, t.shape});
  return Qwen35CoverageManifest::from_metadata(revision, refs);
}

const Qwen35CoverageManifest& pinned_manifest() {
  // Copied or moved out of the temporary result into a static, so the returned reference stays
  // valid for the rest of the run. Tests that need damaged data start from fresh tensors or bytes
  // and leave this object alone.
  static const Qwen35CoverageManifest manifest = *cover(pinned_tensors());
  return manifest;
}

// Gives the refusal's text, or a fixed marker for an accepted entry, so that one table can hold
// both kinds of case.
std::string entry_outcome(std::string_view name, std::string_view dtype, const Shape& shape) {
  return error_text(validate_entry(name, dtype, shape));
}

TEST(Qwen35Coverage, ContractTablesYieldTheFrozenConstants) {
  auto entries = qwen36_contract_entries();
  ASSERT_EQ(entries.size(), kQwen36FrozenTensorCount);
  // The hash covers the entries line by line in the order given, so they must be in name order,
  // the order a manifest keeps.
  std::ranges::sort(entries, {}, &Qwen35CoverageEntry::name);
  const auto identity = hash_metadata(entries);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->bytes, kQwen36FrozenMetadataBytes);
  EXPECT_EQ(identity->digest, kQwen36FrozenMetadataDigest);
  Qwen35CoverageSummary summary;
  // include can refuse on overflow, so its result is checked for each entry.
  for (const auto& e : entries) ASSERT_TRUE(summary.include(e));
  EXPECT_EQ(summary, kQwen36FrozenSummary);
  EXPECT_TRUE(summary_is_expected(summary));
  // Every table entry is what validate_entry makes of its own name and shape.
  for (const auto& e : entries) {
    auto v = validate_entry(e.name, "BF16", e.shape);
    ASSERT_TRUE(v) << e.name << ": " << v.error().message();
    // Equality of whole entries shows that scope, role, disposition and coefficient count can be
    // derived again from name and shape alone.
    EXPECT_EQ(*v, e);
  }
}

TEST(Qwen35Coverage, ContractOfAGeometryFreezesWhatItsTablesYield) {
  // The pinned geometry yields the frozen contract: the constants and the tables agree.
  const auto pinned = Qwen35CoverageContract::of_geometry(Qwen35CoverageContract::pinned().geometry);
  // ASSERT guards the dereference on the next line.
  ASSERT_TRUE(pinned);
  EXPECT_EQ(*pinned, Qwen35CoverageContract::pinned());

  // A small geometry covers its own tensors and nothing of the pinned checkpoint's, and the
  // pinned contract refuses it.
  Qwen35CoverageGeometry g = Qwen35CoverageContract::pinned().geometry;
  // The sizes agree with each other: 2 attention heads of 64 and 4 linear value heads of 32 both
  // give the hidden size 128, which vision_out repeats. Two language layers with an interval of 2
  // give one layer of each kind.
  g.hidden = 128, g.intermediate = 256, g.vocab = 256, g.language_layers = 2, g.full_attention_interval = 2;
  g.attention_heads = 2, g.key_value_heads = 1, g.head_dim = 64, g.linear_key_heads = 2, g.linear_key_head_dim = 32;
  g.linear_value_heads = 4, g.linear_value_head_dim = 32, g.vision_blocks = 1, g.vision_width = 16;
  g.vision_intermediate = 32, g.vision_patch = 4, g.vision_positions = 16, g.vision_out = 128;
  const auto small = Qwen35CoverageContract::of_geometry(g);
  ASSERT_TRUE(small);
  // 16 top-level tensors, a DeltaNet layer (14), a full-attention layer (11), the MTP layer
  // (11) and one vision block (12).
  EXPECT_EQ(small->tensor_count, 64u);
  // The DeltaNet layer gives 8, the full-attention and MTP layers 7 each, and the output head, the
  // token embedding and the MTP fusion projection one each: 8 + 7 + 7 + 3 = 25.
  EXPECT_EQ(small->summary.additive_ternary.tensors, 25u);
  std::vector<Tensor> tensors;
  for (auto& e : qwen36_contract_entries(g)) tensors.push_back({std::move(e.name), "BF16", std::move(e.shape)});
  std::vector<Qwen35TensorMetadataRef> refs;
  for (const auto& t : tensors) refs.push_back({t.name, t.dtype, t.shape});
  // Only the contract differs from the pinned case; the revision passed is still the pinned one.
  const auto covered = Qwen35CoverageManifest::from_metadata(kQwen36PinnedRevision, refs, *small);
  ASSERT_TRUE(covered);
  EXPECT_EQ(covered->summary(), small->summary);
  // The bytes are read back under the contract that produced them. Without that argument, as in
  // the refusal below, the same bytes are not accepted.
  const auto policy = Qwen35CoverageManifest::from_canonical_policy_bytes(covered->canonical_policy_bytes(), *small);
  ASSERT_TRUE(policy);
  EXPECT_EQ(*policy, *covered);
  EXPECT_FALSE(Qwen35CoverageManifest::from_canonical_policy_bytes(covered->canonical_policy_bytes()));
  // Leaving the contract out must give the same refusal as naming the pinned one, which shows what
  // the default is.
  EXPECT_EQ(error_text(cover(tensors)), error_text(Qwen35CoverageManifest::from_metadata(
                                            kQwen36PinnedRevision, refs, Qwen35CoverageContract::pinned())));
  EXPECT_FALSE(cover(tensors));

  // Pointers to members let the loop zero one field at a time in a fresh copy, so each zero is
  // refused by itself and not because of the other.
  for (auto broken : {&Qwen35CoverageGeometry::full_attention_interval, &Qwen35CoverageGeometry::language_layers}) {
    Qwen35CoverageGeometry bad = g;
    bad.*broken = 0;
    EXPECT_EQ(error_text(Qwen35CoverageContract::of_geometry(bad)),
              "malformed canonical Qwen3.6 coverage policy geometry");
  }
  Qwen35CoverageGeometry wide = g;
  // 1u << 20 is 1048576; every other size stays as in the accepted small geometry, so the width
  // alone causes the refusal.
  wide.vision_width = 1u << 20;
  EXPECT_FALSE(Qwen35CoverageContract::of_geometry(wide));
  Qwen35CoverageGeometry empty = g;
  // A vocabulary of zero must give an error, not a contract with empty tensors.
  empty.vocab = 0;
  EXPECT_FALSE(Qwen35CoverageContract::of_geometry(empty));
}

TEST(Qwen35Coverage, AnyInputOrderGivesTheSortedManifest) {
  auto tensors = pinned_tensors();
  // The fixed seed gives the same shuffle on each run with a given standard library, so a failure
  // can be repeated.
  std::mt19937_64 rng(11);
  std::ranges::shuffle(tensors, rng);
  const auto manifest = cover(tensors);
  ASSERT_TRUE(manifest) << manifest.error().message();
  // Equality with the manifest made from the tables' own order shows that input order leaves no
  // trace.
  EXPECT_EQ(*manifest, pinned_manifest());
  const auto entries = manifest->entries();
  EXPECT_EQ(entries[0].name, "lm_head.weight");
  EXPECT_EQ(entries[1].name, "model.language_model.embed_tokens.weight");
  EXPECT_TRUE(std::ranges::is_sorted(entries, {}, &Qwen35CoverageEntry::name));
  // Gives the position of a name among the entries; a missing name gives the number of entries,
  // one past the last position.
  const auto at = [&](std::string_view name) {
    return std::ranges::find(entries, name, &Qwen35CoverageEntry::name) - entries.begin();
  };
  // Names are ordered as text, not by layer number: "10" comes before "2" because the character 1
  // sorts before 2.
  EXPECT_LT(at("model.language_model.layers.10.input_layernorm.weight"),
            at("model.language_model.layers.2.input_layernorm.weight"));
  EXPECT_EQ(manifest->metadata_digest(), kQwen36FrozenMetadataDigest);
  EXPECT_EQ(manifest->metadata_record_bytes(), kQwen36FrozenMetadataBytes);
  EXPECT_EQ(manifest->summary(), kQwen36FrozenSummary);
  // Of the 64 language layers 48 are DeltaNet and 16 full-attention. Ternary: 48·8 + 16·7, plus
  // the output head and the embedding, is 384 + 112 + 2 = 498. Preserved: 48·6 + 16·4, plus the
  // final norm, is 288 + 64 + 1 = 353.
  EXPECT_EQ(manifest->count(Qwen35TensorScope::Language, Qwen35CoverageDisposition::AdditiveTernary), 498u);
  EXPECT_EQ(manifest->count(Qwen35TensorScope::Language, Qwen35CoverageDisposition::PreserveSource), 353u);
}

TEST(Qwen35Coverage, RolesScopesAndDispositions) {
  using R = Qwen35TensorRole;
  using S = Qwen35TensorScope;
  using D = Qwen35CoverageDisposition;
  struct Case {
    std::string_view name;
    S scope;
    R role;
    D disposition;
  };
  // The rows set like names against each other across prefixes. A norm is preserved in the
  // language and MTP parts but excluded in vision; a norm's bias still counts as normalization,
  // while the bias of attn.qkv has the bias role; and the MTP layer's projections share their
  // roles with the language layers.
  const Case cases[] = {
      {"lm_head.weight", S::Language, R::OutputHead, D::AdditiveTernary},
      {"model.language_model.embed_tokens.weight", S::Language, R::TokenEmbedding, D::AdditiveTernary},
      {"model.language_model.norm.weight", S::Language, R::Normalization, D::PreserveSource},
      {"model.language_model.layers.0.linear_attn.conv1d.weight", S::Language, R::DeltaNetConvolution,
       D::PreserveSource},
      {"model.language_model.layers.0.linear_attn.A_log", S::Language, R::DeltaNetState, D::PreserveSource},
      {"model.language_model.layers.0.linear_attn.in_proj_a.weight", S::Language, R::DeltaNetProjection,
       D::AdditiveTernary},
      {"model.language_model.layers.3.self_attn.k_norm.weight", S::Language, R::Normalization, D::PreserveSource},
      {"model.language_model.layers.63.self_attn.o_proj.weight", S::Language, R::FullAttentionProjection,
       D::AdditiveTernary},
      {"mtp.fc.weight", S::MtpDrafter, R::MtpFusionProjection, D::AdditiveTernary},
      {"mtp.layers.0.self_attn.q_proj.weight", S::MtpDrafter, R::FullAttentionProjection, D::AdditiveTernary},
      {"mtp.layers.0.mlp.down_proj.weight", S::MtpDrafter, R::MlpProjection, D::AdditiveTernary},
      {"mtp.pre_fc_norm_hidden.weight", S::MtpDrafter, R::Normalization, D::PreserveSource},
      {"model.visual.blocks.0.norm1.bias", S::DeferredVision, R::Normalization, D::ExcludedFutureVision},
      {"model.visual.blocks.26.attn.qkv.bias", S::DeferredVision, R::Bias, D::ExcludedFutureVision},
      {"model.visual.blocks.5.mlp.linear_fc2.weight", S::DeferredVision, R::VisionMlpProjection,
       D::ExcludedFutureVision},
      {"model.visual.merger.norm.bias", S::DeferredVision, R::Normalization, D::ExcludedFutureVision},
      {"model.visual.patch_embed.proj.weight", S::DeferredVision, R::VisionPatchEmbedding, D::ExcludedFutureVision},
      {"model.visual.pos_embed.weight", S::DeferredVision, R::VisionPositionalEmbedding, D::ExcludedFutureVision},
  };
  for (const Case& c : cases) {
    const auto found = std::ranges::find(pinned_manifest().entries(), c.name, &Qwen35CoverageEntry::name);
    // Stops the test before a missing entry would be dereferenced below.
    ASSERT_NE(found, pinned_manifest().entries().end()) << c.name;
    EXPECT_EQ(found->scope, c.scope) << c.name;
    EXPECT_EQ(found->role, c.role) << c.name;
    EXPECT_EQ(found->disposition, c.disposition) << c.name;
  }
}

// Fixes which refusal is reported when an entry breaks several rules at once.
TEST(Qwen35Coverage, ValidateEntryRefusesInItsOrder) {
  const std::string up = "model.language_model.layers.0.mlp.up_proj.weight";
  // One character over the limit of 128.
  const std::string long_name(129, 'a');
  struct Case {
    std::string name;
    std::string dtype;
    Shape shape;
    std::string expected;
  };
  // The rows follow the order of the checks: name length, dtype length, exact dtype, layer kind,
  // membership in the contract, rank, zero dimension, overflow, shape. Several break a later rule
  // too. The empty name also has the wrong dtype; layers.4.self_attn.anything is no known tensor,
  // yet the conflict with the layer's kind is reported first; and 2^63 · 4 = 2^65 is a wrong shape
  // as well, but the overflow is named.
  const Case cases[] = {
      {"", "F16", {1}, "tensor name is empty"},
      {long_name, "BF16", {1}, "tensor name exceeds maximum length 128"},
      {"x", std::string(17, 'B'), {1}, "tensor dtype exceeds maximum length 16"},
      {up, "F16", {17408, 5120}, "tensor `" + up + "` does not use exact BF16 source dtype; pre-quantized exports "
                                               "are not admissible"},
      {up, "BF16 ", {17408, 5120}, "tensor `" + up + "` does not use exact BF16 source dtype; pre-quantized "
                                                 "exports are not admissible"},
      {up, "bf16", {17408, 5120}, "tensor `" + up + "` does not use exact BF16 source dtype; pre-quantized exports "
                                                "are not admissible"},
      {"model.language_model.layers.3.linear_attn.A_log", "BF16", {48},
       "tensor `model.language_model.layers.3.linear_attn.A_log` conflicts with layer 3 kind FullAttention"},
      {"model.language_model.layers.0.self_attn.q_proj.weight", "BF16", {12288, 5120},
       "tensor `model.language_model.layers.0.self_attn.q_proj.weight` conflicts with layer 0 kind DeltaNet"},
      {"model.language_model.layers.4.self_attn.anything", "BF16", {1},
       "tensor `model.language_model.layers.4.self_attn.anything` conflicts with layer 4 kind DeltaNet"},
      {"model.language_model.layers.7.linear_attn.", "BF16", {1},
       "tensor `model.language_model.layers.7.linear_attn.` conflicts with layer 7 kind FullAttention"},
      {"model.language_model.layers.64.input_layernorm.weight", "BF16", {5120},
       "tensor `model.language_model.layers.64.input_layernorm.weight` is not in the pinned checkpoint contract"},
      {"model.language_model.layers.256.input_layernorm.weight", "BF16", {5120},
       "tensor `model.language_model.layers.256.input_layernorm.weight` is not in the pinned checkpoint contract"},
      {"model.language_model.layers.-0.input_layernorm.weight", "BF16", {5120},
       "tensor `model.language_model.layers.-0.input_layernorm.weight` is not in the pinned checkpoint contract"},
      {"model.language_model.layers.+.input_layernorm.weight", "BF16", {5120},
       "tensor `model.language_model.layers.+.input_layernorm.weight` is not in the pinned checkpoint contract"},
      {"model.language_model.layers..input_layernorm.weight", "BF16", {5120},
       "tensor `model.language_model.layers..input_layernorm.weight` is not in the pinned checkpoint contract"},
      {"model.language_model.layers.1", "BF16", {5120},
       "tensor `model.language_model.layers.1` is not in the pinned checkpoint contract"},
      {"model.visual.blocks.27.norm1.weight", "BF16", {1152},
       "tensor `model.visual.blocks.27.norm1.weight` is not in the pinned checkpoint contract"},
      {"mtp.layers.0.linear_attn.A_log", "BF16", {48},
       "tensor `mtp.layers.0.linear_attn.A_log` is not in the pinned checkpoint contract"},
      {"mtp.layers.1.input_layernorm.weight", "BF16", {5120},
       "tensor `mtp.layers.1.input_layernorm.weight` is not in the pinned checkpoint contract"},
      {"model.visual.blocks.0.attn.qkv.weight.extra", "BF16", {1},
       "tensor `model.visual.blocks.0.attn.qkv.weight.extra` is not in the pinned checkpoint contract"},
      {"model.norm.weight", "BF16", {5120}, "tensor `model.norm.weight` is not in the pinned checkpoint contract"},
      {up, "BF16", {17408, 5120, 1}, "tensor `" + up + "` has rank 3, expected rank 2"},
      {up, "BF16", {0, 5120}, "tensor `" + up + "` has zero-sized dimension 0"},
      {up, "BF16", {17408, 0}, "tensor `" + up + "` has zero-sized dimension 1"},
      {up, "BF16", {std::uint64_t{1} << 63, 4}, "tensor `" + up + "` coefficient count overflows u64"},
      {up, "BF16", {5120, 17408}, "tensor `" + up + "` shape differs from pinned metadata"},
      {"model.visual.patch_embed.proj.weight", "BF16", {1152, 3, 2, 16, 15},
       "tensor `model.visual.patch_embed.proj.weight` shape differs from pinned metadata"},
      // Signs and leading zeros pass the number parse; the frozen digest refuses them later.
      {"model.language_model.layers.+3.self_attn.q_proj.weight", "BF16", {12288, 5120}, "<ok>"},
      {"model.language_model.layers.003.self_attn.q_proj.weight", "BF16", {12288, 5120}, "<ok>"},
      {"model.visual.blocks.+026.mlp.linear_fc1.bias", "BF16", {4304}, "<ok>"},
  };
  for (const Case& c : cases) EXPECT_EQ(entry_outcome(c.name, c.dtype, c.shape), c.expected) << c.name;
}

// Fixes the order for a whole list: revision first, then the tensors one by one in input order,
// then the total count, then the identity of the metadata text.
TEST(Qwen35Coverage, FromMetadataChecksInItsOrder) {
  const auto pinned = pinned_tensors();
  const std::string not_pinned =
      "revision is not pinned Qwen3.6-27B revision " + std::string(kQwen36PinnedRevision);
  std::string near = std::string(kQwen36PinnedRevision);
  // Changes just the last character, so the length stays right and a comparison by length or
  // prefix alone would not notice.
  near.back() = near.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(error_text(cover(pinned, near)), not_pinned);
  // The revision must match exactly; a trailing newline is not trimmed.
  EXPECT_EQ(error_text(cover(pinned, std::string(kQwen36PinnedRevision) + "\n")), not_pinned);
  EXPECT_EQ(error_text(cover({}, near)), not_pinned);  // before anything else

  EXPECT_EQ(error_text(cover({})), "incomplete tensor metadata: expected 1199, got 0");
  EXPECT_EQ(error_text(cover({pinned[0]})), "incomplete tensor metadata: expected 1199, got 1");
  // Two tensors are also far too few, yet the duplicate is reported, so names are compared before
  // the count is judged.
  EXPECT_EQ(error_text(cover({pinned[0], pinned[0]})), "tensor `" + pinned[0].name + "` appears more than once");

  auto missing = pinned;
  // Taken from inside the list, so the loss shows up in the count alone.
  missing.erase(missing.begin() + 100);
  EXPECT_EQ(error_text(cover(missing)), "incomplete tensor metadata: expected 1199, got 1198");

  // A surplus tensor is refused before it is validated, whatever it holds.
  auto surplus = pinned;
  surplus.push_back({"", "F64", {0}});
  EXPECT_EQ(error_text(cover(surplus)), "tensor metadata exceeds maximum count 1199");

  // The first failure in input order wins.
  auto two_bad = pinned;
  // Index 5 fails the dtype check, which comes before the shape check within one entry, yet index
  // 3 is reported because it comes earlier in the input. The checks run tensor by tensor, not rule
  // by rule across the list.
  two_bad[5].dtype = "F16";
  two_bad[3].shape = {1};
  EXPECT_EQ(error_text(cover(two_bad)), error_text(validate_entry(two_bad[3].name, "BF16", two_bad[3].shape)));

  // A duplicate among 1199 tensors is named before the count is judged.
  auto duplicated = pinned;
  // Overwrites one tensor with a copy of another, so the count stays at 1199 while one name is
  // doubled and another is gone.
  duplicated[7] = duplicated[900];
  EXPECT_EQ(error_text(cover(duplicated)), "tensor `" + pinned[900].name + "` appears more than once");

  // A layer number with a leading zero is a valid entry but changes the metadata text.
  auto zero = pinned;
  // Finds the tensor in the copy and renames it in place; its position in the input doesn't
  // matter, as the manifest sorts by name.
  const auto target = std::ranges::find(zero, "model.language_model.layers.2.input_layernorm.weight", &Tensor::name);
  ASSERT_NE(target, zero.end());
  target->name = "model.language_model.layers.02.input_layernorm.weight";
  std::vector<Qwen35CoverageEntry> sorted;
  for (const auto& t : zero) sorted.push_back(*validate_entry(t.name, t.dtype, t.shape));
  // The expected digest needs the entries in the manifest's order, and the renamed entry no longer
  // sorts where layers.2 did.
  std::ranges::sort(sorted, {}, &Qwen35CoverageEntry::name);
  const auto changed = *hash_metadata(sorted);
  // "02" is one character longer than "2", so the metadata text grows from 75705 to 75706 bytes.
  EXPECT_EQ(changed.bytes, kQwen36FrozenMetadataBytes + 1);
  EXPECT_EQ(error_text(cover(zero)),
            "canonical metadata identity mismatch: expected 75705 bytes and digest "
            "[ad, d3, 32, d2, 3a, 10, 12, aa, 1d, 77, 33, 9e, 04, 61, 30, 42, aa, 56, fb, 7c, ab, 49, 08, f7, 72, 6a, "
            "c7, 8b, 78, ef, 2d, 8e], got 75706 bytes and digest " +
                hex_byte_list(changed.digest.data(), 32));
}

// Pins the text behind the metadata identity: one line per entry, in the order given, with name,
// dtype and comma-separated dimensions parted by tabs and closed by a newline.
TEST(Qwen35Coverage, MetadataTextIsStreamedLineByLine) {
  const std::vector<Qwen35CoverageEntry> entries = {
      *validate_entry("lm_head.weight", "BF16", Shape{248320, 5120}),
      *validate_entry("model.visual.patch_embed.proj.weight", "BF16", Shape{1152, 3, 2, 16, 16}),
  };
  const std::string text =
      "lm_head.weight\tBF16\t248320,5120\nmodel.visual.patch_embed.proj.weight\tBF16\t1152,3,2,16,16\n";
  const auto identity = hash_metadata(entries);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->bytes, text.size());
  // Hashing the whole text in one call must give the digest that the entries give.
  EXPECT_EQ(identity->digest, Blake3Hasher().update(text).finalize());
  // No entries make an empty text, with no header or closing line.
  EXPECT_EQ(hash_metadata({})->bytes, 0u);
}

TEST(Qwen35Coverage, SummaryCountsEveryBucketAndRefusesOverflow) {
  Qwen35CoverageSummary summary;
  EXPECT_EQ(summary, Qwen35CoverageSummary{});
  // An empty summary is a valid value but not the expected one, so forgetting to fill it can't
  // pass for full coverage.
  EXPECT_FALSE(summary_is_expected(summary));
  const auto norm = *validate_entry("mtp.norm.weight", "BF16", Shape{5120});
  const auto vision = *validate_entry("model.visual.pos_embed.weight", "BF16", Shape{2304, 1152});
  ASSERT_TRUE(summary.include(norm));
  ASSERT_TRUE(summary.include(vision));
  // 2304 · 1152 = 2654208 coefficients and the norm's 5120 make 2659328 in two tensors.
  EXPECT_EQ(summary.total, (Qwen35CoverageTotals{2, 5120 + 2304 * 1152}));
  EXPECT_EQ(summary.mtp, (Qwen35CoverageTotals{1, 5120}));
  // The vision tensor counts towards the total and its own buckets but not towards included, so
  // included equals the MTP norm alone.
  EXPECT_EQ(summary.included, (Qwen35CoverageTotals{1, 5120}));
  EXPECT_EQ(summary.preserve_source, (Qwen35CoverageTotals{1, 5120}));
  EXPECT_EQ(summary.vision, (Qwen35CoverageTotals{1, 2304 * 1152}));
  EXPECT_EQ(summary.excluded_future_vision, summary.vision);
  EXPECT_EQ(summary.language, Qwen35CoverageTotals{});
  auto huge = norm;
  // Set by hand after validation: the total already holds coefficients, so adding the largest u64
  // must overflow.
  huge.coefficients = kU64Max;
  const auto before = summary;
  EXPECT_EQ(error_text(summary.include(huge)), "coverage aggregate overflows u64");
  // A refused entry must leave every bucket as it was, so the sums have to be checked before any
  // of them is stored.
  EXPECT_EQ(summary, before);
}

// --- the canonical policy encoding ------------------------------------------------------

using Bytes = std::vector<std::uint8_t>;

// Decodes under the default contract, the pinned one, and gives the refusal's text.
std::string decode_outcome(const Bytes& bytes) {
  return error_text(Qwen35CoverageManifest::from_canonical_policy_bytes(bytes));
}

// Offsets of the first entry: name length at 57, the name, then tag, rank, dims, ...
constexpr std::size_t kFirstEntry = 57;

TEST(Qwen35CoveragePolicy, RoundTripsWithItsDigest) {
  // The bytes open with 8 of magic, 1 of version, a 4-byte length, the 40-character revision and a
  // 4-byte tensor count: 8 + 1 + 4 + 40 + 4 = 57, where the first entry starts.
  const Bytes bytes = pinned_manifest().canonical_policy_bytes();
  EXPECT_TRUE(std::ranges::equal(std::span(bytes).first(8), kQwen36CoveragePolicyMagic));
  EXPECT_EQ(bytes[8], 1);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[9]), 40u);
  EXPECT_EQ(std::string(bytes.begin() + 13, bytes.begin() + 53), kQwen36PinnedRevision);
  EXPECT_EQ(load_le<std::uint32_t>(&bytes[53]), 1199u);
  const auto back = Qwen35CoverageManifest::from_canonical_policy_bytes(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, pinned_manifest());
  EXPECT_EQ(back->policy_digest(), pinned_manifest().policy_digest());
  // The policy digest is a hash of these same bytes under a context of its own, so changing the
  // encoding changes the digest too.
  EXPECT_EQ(pinned_manifest().policy_digest(), domain_hash(contexts::kQwen36CoveragePolicy, bytes));
}

TEST(Qwen35CoveragePolicy, ReaderRefusesInItsOrder) {
  const Bytes good = pinned_manifest().canonical_policy_bytes();
  const std::size_t name_len = load_le<std::uint32_t>(&good[kFirstEntry]);
  // For the first entry, lm_head.weight with 14 characters, the tag is at 57 + 4 + 14 = 75 and the
  // rank at 76. The two 8-byte dimensions start at 80, the coefficient count at 96 and the code
  // bytes at 104.
  const std::size_t tag = kFirstEntry + 4 + name_len;
  const std::size_t rank = tag + 1;
  const std::size_t codes = rank + 4 + 8 * load_le<std::uint32_t>(&good[rank]) + 8;
  // Each case changes its own copy, so the good bytes stay intact for the next one.
  const auto edit = [&good](auto&& change) {
    Bytes b = good;
    change(b);
    return b;
  };
  const auto set_u32 = [](Bytes& b, std::size_t at, std::uint32_t v) { store_le(&b[at], v); };
  const std::string malformed = "malformed canonical Qwen3.6 coverage policy ";
  const std::string not_canonical = "Qwen3.6 coverage policy is not canonically encoded";
  struct Case {
    Bytes bytes;
    std::string expected;
  };
  // The rows follow the order of reading. The truncations end inside or just before different
  // fields: 7 bytes in the magic, 8 before the version, 12 in the revision's length, 40 in the
  // revision, 55 in the tensor count. Fields that can be derived from the rest, the coefficient
  // count and the code bytes, are reported as not canonical when wrong, and so is a surplus byte
  // at the end.
  const Case cases[] = {
      {Bytes(good.begin(), good.begin() + 7), malformed + "truncated"},
      {Bytes{'Q', 'V', '3', '6', 'C', 'O', 'V', 1, 1, 0, 0, 0, 0}, malformed + "magic"},
      {Bytes(good.begin(), good.begin() + 8), malformed + "truncated"},
      {edit([](Bytes& b) { b[8] = 2; }), "unsupported canonical Qwen3.6 coverage policy version 2"},
      {Bytes(good.begin(), good.begin() + 12), malformed + "truncated"},
      {edit([&](Bytes& b) { set_u32(b, 9, 0); }), malformed + "revision"},
      {edit([&](Bytes& b) { set_u32(b, 9, 129); }), malformed + "revision"},
      {Bytes(good.begin(), good.begin() + 40), malformed + "truncated"},
      {edit([](Bytes& b) { b[13] = 0xff; }), malformed + "revision"},
      {edit([](Bytes& b) { b[52] = b[52] == '0' ? '1' : '0'; }),
       "revision is not pinned Qwen3.6-27B revision " + std::string(kQwen36PinnedRevision)},
      {Bytes(good.begin(), good.begin() + 55), malformed + "truncated"},
      {edit([&](Bytes& b) { set_u32(b, 53, 1198); }), malformed + "tensor count"},
      {edit([&](Bytes& b) { set_u32(b, kFirstEntry, 0); }), malformed + "tensor name"},
      {edit([&](Bytes& b) { set_u32(b, kFirstEntry, 129); }), malformed + "tensor name"},
      {edit([&](Bytes& b) { b[kFirstEntry + 4] = 0xc0; }), malformed + "tensor name"},
      {edit([&](Bytes& b) { b[tag] = 2; }), malformed + "dtype tag"},
      {edit([&](Bytes& b) { set_u32(b, rank, 6); }), malformed + "rank"},
      {edit([&](Bytes& b) { set_u32(b, rank, 0); }), malformed + "rank"},
      {Bytes(good.begin(), good.end() - 1), malformed + "truncated"},
      {edit([](Bytes& b) { b.push_back(0); }), not_canonical},
      {edit([&](Bytes& b) { b[codes] ^= 3; }), not_canonical},
      {edit([&](Bytes& b) { ++b[codes + 1]; }), not_canonical},
      {edit([&](Bytes& b) { ++b[codes + 2]; }), not_canonical},
      {edit([&](Bytes& b) { ++b[codes - 8]; }), not_canonical},  // the stored coefficient count
      // A dimension changed: the revalidation's own failure.
      {edit([&](Bytes& b) { ++b[rank + 4]; }), "tensor `lm_head.weight` shape differs from pinned metadata"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_outcome(c.bytes), c.expected);

  // Two entries swapped: every entry still valid, but not in canonical order.
  const std::size_t second = codes + 3;
  // Steps over the whole second entry: name length, name, tag, rank, dimensions, coefficient count
  // and codes. The rank is read from the bytes, as it sets how many dimensions follow.
  const std::size_t third = second + 4 + load_le<std::uint32_t>(&good[second]) + 1 + 4 +
                            8 * load_le<std::uint32_t>(&good[second + 4 + load_le<std::uint32_t>(&good[second]) + 1]) +
                            8 + 3;
  // The pieces are put together as header, second entry, first entry, rest.
  Bytes swapped(good.begin(), good.begin() + kFirstEntry);
  swapped.insert(swapped.end(), good.begin() + static_cast<std::ptrdiff_t>(second),
                 good.begin() + static_cast<std::ptrdiff_t>(third));
  swapped.insert(swapped.end(), good.begin() + kFirstEntry, good.begin() + static_cast<std::ptrdiff_t>(second));
  swapped.insert(swapped.end(), good.begin() + static_cast<std::ptrdiff_t>(third), good.end());
  // An equal size shows that no byte was lost or doubled in the swap, so the refusal below comes
  // from the order alone.
  ASSERT_EQ(swapped.size(), good.size());
  EXPECT_EQ(decode_outcome(swapped), not_canonical);
}

TEST(Qwen35CoveragePolicy, RandomDamageOnlyEverFails) {
  const Bytes good = pinned_manifest().canonical_policy_bytes();
  // A fixed seed makes each trial's damage repeatable, and the trial number in the failure message
  // tells which one it was.
  std::mt19937_64 rng(29);
  for (int trial = 0; trial < 3000; ++trial) {
    Bytes bytes = good;
    // The trials take turns among three kinds of damage, a thousand of each: cutting the end off,
    // flipping bits and inserting a byte.
    switch (trial % 3) {
      // The remainder is below the present size, so the result is shorter by at least one byte and
      // may be empty.
      case 0: bytes.resize(rng() % bytes.size()); break;
      case 1:
        // Flips one to four single bits at random places; trial 7, for example, makes 1 + 7 % 4 =
        // 4 flips.
        for (int k = 0; k < 1 + trial % 4; ++k) bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      // One random byte goes in before an existing one, which shifts all that follows, so lengths
      // and counts further on are read from the wrong places.
      default: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % bytes.size()), static_cast<std::uint8_t>(rng()));
    }
    // Canonical means unique: any change must fail, never crash or be accepted.
    EXPECT_FALSE(Qwen35CoverageManifest::from_canonical_policy_bytes(bytes)) << "trial " << trial;
  }
}

}  // namespace
}  // namespace quarvel
