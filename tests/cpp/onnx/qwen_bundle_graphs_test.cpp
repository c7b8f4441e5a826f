// The language and MTP graphs of a bundle over one weight file: the pair check in its order,
// the shared-alias map and its faults, both graphs' interfaces and metadata, the shared
// embedding and head stored once, and byte-identical output from two builds. The numbers
// are checked in ONNX Runtime by tests/python/test_qwen_bundle_graphs.py.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx/mapped_pair.hpp"
#include "onnx/model/qwen35_bundle_encoding.hpp"
#include "onnx/model/qwen35_mtp_graph.hpp"
#include "onnx/model/qwen35_packed_causal_lm.hpp"
#include "onnx/model/qwen_causal_lm_graph.hpp"
#include "onnx/model/shared_external_aliases.hpp"
#include "onnx/model/shared_external_families.hpp"
#include "support/error_text.hpp"
#include "platform/text.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;

// The text a table expects from error_text when the call succeeds, so success and failure cases
// can share one comparison.
const char* const kOk = "<ok>";
// Expected messages that carry the common model prefix go through here; messages written bare in
// the tables, such as the int64/usize ones, are raised without that prefix.
std::string invalid(std::string_view text) { return "invalid Quarvel ONNX model: " + std::string(text); }

const auto& kIdentity = testing::kPairIdentity;
const auto& kAncestry = testing::kPairAncestry;
using Pair = testing::MappedQwenPair;

// Creates the weight file inside DIR and hands it to the builder, which then owns it. A caller
// that needs a second builder in the same directory passes another name, as the untouched-storage
// check does with second.bin. The checks are EXPECT because a function that returns a value cannot
// use ASSERT.
CausalGraphBuilder new_builder(const testing::TempDir& dir, const std::string& name = "weights.bin") {
  auto f = create_new(dir.file(name), 0644);
  EXPECT_TRUE(f);
  auto b = CausalGraphBuilder::external_file(std::move(*f));
  EXPECT_TRUE(b) << b.error().message();
  return std::move(*b);
}

std::vector<std::string> names(const std::vector<ValueInfoProto>& values) {
  std::vector<std::string> out;
  for (const ValueInfoProto& v : values) out.push_back(v.name);
  return out;
}

// Keeps the metadata in stored order, so a comparison of the result also fixes the order of the
// keys and would show a repeated one.
std::vector<std::pair<std::string, std::string>> entries(const ModelProto& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& e : m.metadata_props) out.emplace_back(e.key, e.value);
  return out;
}

// Returns the first initializer of that name, or null when there is none. The pointer refers into
// `m`, so the model must outlive it and its initializer list must not change meanwhile.
const TensorProto* initializer(const ModelProto& m, std::string_view name) {
  for (const TensorProto& t : m.graph->initializer) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// ---- the pair check ----

const std::vector<float> kLongVector(33, 0.125f);
// One element more than the hidden size of 32, for the over-long norm case. This is a view, so the
// vector behind it has file scope and is defined first.
const F32View kLong(kLongVector);

// Compares the full error text for one edit at a time on a freshly mapped pair. Where a case
// leaves two faults in place, the expected text shows which check comes first.
TEST(QwenBundlePair, ChecksInOrder) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    std::function<void(Pair&, Qwen35OnnxAncestryV1&)> edit;
    std::string want;
  };
  // Two cases share this text: the first three layers hold no full attention, and layer 3 alone
  // holds no DeltaNet. Either lack is refused before an interval is considered.
  const std::string mixed = invalid("Qwen heterogeneous schedule requires DeltaNet and full-attention layers");
  // Length faults are tried on both sides of 32, with 33 and 31 elements. The one-ulp edits move
  // theta and epsilon to the neighbouring float, so the geometry comparison has to be exact: a
  // tolerance would let them pass. In the interval case the slice starts with a full-attention
  // layer, which gives the interval of 1 named in the message, and the DeltaNet layer after it
  // breaks that schedule.
  const std::vector<Case> cases = {
      {"as mapped", [](Pair&, auto&) {}, kOk},
      {"no layers", [](Pair& p, auto&) { p.language.layers = {}; },
       invalid("Qwen causal LM requires at least one layer")},
      {"only DeltaNet", [](Pair& p, auto&) { p.language.layers = p.language.layers.first(3); }, mixed},
      {"only full attention", [](Pair& p, auto&) { p.language.layers = p.language.layers.subspan(3, 1); }, mixed},
      // Layers 3..6: full attention first, so not every k-th from the start.
      {"interval", [](Pair& p, auto&) { p.language.layers = p.language.layers.subspan(3, 4); },
       invalid("Qwen layer schedule differs from canonical full-attention interval 1")},
      {"a DeltaNet layer fails as its own model",
       [](Pair& p, auto&) {
         // The view exposes its layers as read-only, so changing one in place needs the cast.
         auto* layers = const_cast<QwenCausalLmDecoderLayer*>(p.language.layers.data());
         // The edited layer is number 1 of the pair, yet the message says layer.0: each layer is
         // checked as a model of one layer, where numbering starts again at 0.
         std::get<QwenDeltaNetDecoderLayer>(layers[1]).dt_bias = {};
       },
       invalid("layer.0.dt_bias has 0 elements, expected 4")},
      {"the MTP layer fails", [](Pair& p, auto&) { p.mtp.layer.key_norm = p.mtp.layer.key_norm.first(15); },
       invalid("layer.0.key_norm has 15 elements, expected 16")},
      {"pre_fc_norm_embedding long", [](Pair& p, auto&) { p.mtp.pre_fc_norm_embedding = kLong; },
       invalid("Qwen MTP pre_fc_norm_embedding has 33 elements, expected 32")},
      {"pre_fc_norm_embedding NaN at 7",
       [nan](Pair& p, auto&) { p.provider->values("mtp.pre_fc_norm_embedding.weight")[7] = nan; },
       invalid("Qwen MTP pre_fc_norm_embedding[7] must be finite")},
      {"pre_fc_norm_hidden short", [](Pair& p, auto&) { p.mtp.pre_fc_norm_hidden = p.mtp.pre_fc_norm_hidden.first(31); },
       invalid("Qwen MTP pre_fc_norm_hidden has 31 elements, expected 32")},
      {"identity", [](Pair& p, auto&) { p.mtp.identity.deferred_coverage_id = "qvp1_m#vision2"; },
       invalid("Qwen language and MTP artifact identities differ")},
      {"theta one ulp", [](Pair& p, auto&) { p.mtp.rope_theta = std::nextafter(p.mtp.rope_theta, 0.0f); },
       invalid("Qwen language and MTP execution geometry differs")},
      {"epsilon one ulp", [](Pair& p, auto&) { p.mtp.rms_epsilon = std::nextafter(p.mtp.rms_epsilon, 1.0f); },
       invalid("Qwen language and MTP execution geometry differs")},
      {"embedding", [](Pair& p, auto&) { p.mtp.embedding = p.mtp.lm_head; },
       invalid("Qwen language and MTP shared embeddings differ")},
      // A tied language head (the MTP keeps the head it was given) fails after the
      // embeddings compared equal.
      {"tied head", [](Pair& p, auto&) { p.language.lm_head.reset(); },
       invalid("Qwen language-plus-MTP bundle requires an untied language head")},
      {"head", [](Pair& p, auto&) { p.mtp.lm_head = p.mtp.embedding; },
       invalid("Qwen language and MTP language heads differ")},
      {"ancestry mode", [](Pair&, auto& a) { a.mode = "PTQ"; },
       invalid("Qwen ONNX conversion_mode must be `qat-hard`, `ptq`, or `refined`")},
      {"ancestry admission", [](Pair&, auto& a) { a.admission_id = ""; }, "ONNX admission_id must be non-empty"},
      {"identity before geometry",
       [](Pair& p, auto&) {
         // Both the identity and theta are made to differ here. Expecting the identity message
         // alone proves that identity is compared before geometry.
         p.mtp.identity.recipe_id = "other";
         p.mtp.rope_theta = 1.0f;
       },
       invalid("Qwen language and MTP artifact identities differ")},
  };
  for (const Case& c : cases) {
    // Some edits write into the mapped values themselves, such as the NaN at index 7, so the pair
    // is built anew for each case and no fault carries over to the next.
    Pair p;
    Qwen35OnnxAncestryV1 ancestry = kAncestry;
    c.edit(p, ancestry);
    EXPECT_EQ(error_text(validate_qwen35_bundle_pair(p.language, p.mtp, ancestry)), c.want) << c.what;
  }
}

// The fusion matrix maps the joined embedding and target states back to the hidden size, so it
// needs 32 rows and 2 * 32 = 64 columns. A square [32, 32] matrix has the right rows and fails on
// its width.
TEST(QwenBundlePair, MtpFusionShapeAndWidth) {
  Pair p;
  // A fusion of [hidden, hidden] (the attention output matrix is [32, 64]; the DeltaNet
  // output projection of the first layer is [32, 32]).
  p.mtp.fusion = std::get<QwenDeltaNetDecoderLayer>(p.language.layers[0]).output;
  EXPECT_EQ(error_text(validate_qwen35_bundle_pair(p.language, p.mtp, kAncestry)),
            invalid("Qwen MTP fusion shape [32, 32] must be [32, 64]"));
}

// ---- the alias map ----

TEST(QwenSharedAliases, OneWholeFamilyNeverAMix) {
  // Builds a model that has nothing but external initializers with the given names. No weight file
  // is needed, because the alias map is made from the tensor records alone.
  const auto model_with = [](std::vector<std::string_view> names) {
    ModelProto m;
    GraphProto& g = m.graph.emplace();
    std::uint64_t offset = 0;
    for (std::string_view name : names) {
      g.initializer.push_back(external_tensor(std::string(name), onnx_dtype::kUint8, {8}, offset, 8));
      // The 64-byte step over 8-byte tensors gives each entry a range of its own, so two entries
      // with the same name are still different records.
      offset += 64;
    }
    return m;
  };
  // The family tables are copied into vectors so that the cases below can add and remove names
  // without touching the tables.
  std::vector<std::string_view> ternary(std::begin(kTernarySharedFamily), std::end(kTernarySharedFamily));
  std::vector<std::string_view> drav(std::begin(kDravV2SharedFamily), std::end(kDravV2SharedFamily));
  // One message covers both an incomplete family and a mix of formats, so the cases tell the two
  // apart by their inputs and not by the text.
  const std::string mix = invalid("Qwen shared embedding/head initializers are incomplete or mix physical formats");
  struct Case {
    const char* what;
    std::vector<std::string_view> names;
    std::string want;
    // Read for successful cases alone; the loop moves on before it when an error was expected, so
    // the zeros in the failing rows are placeholders.
    std::size_t aliases;
  };
  std::vector<std::string_view> drav_and_packed = drav;
  // The DRAV V2 family is complete here, and one packed tensor beside it is still enough for a
  // refusal.
  drav_and_packed.push_back("tok_embeddings.packed");
  std::vector<std::string_view> drav_missing = drav;
  std::erase(drav_missing, "lm_head.drav_rank_prefixes");
  std::vector<std::string_view> ternary_missing = ternary;
  std::erase(ternary_missing, "lm_head.scales");
  std::vector<std::string_view> drav_extra = drav;
  // With the unrelated name and the repeat in front, the model has ten initializers but must still
  // give eight aliases. The repeat comes first, at offset 64, ahead of the family's own entry of
  // that name.
  drav_extra.insert(drav_extra.begin(), {"layer.0.other", "tok_embeddings.drav_payload"});  // a repeated name
  const std::vector<Case> cases = {
      {"DRAV V2", drav, kOk, 8},
      {"ternary", ternary, kOk, 4},
      {"with other initializers and a repeat", drav_extra, kOk, 8},
      {"mixed", drav_and_packed, mix, 0},
      {"embedding payload and packed rows only", {"tok_embeddings.packed", "tok_embeddings.drav_payload"}, mix, 0},
      {"DRAV V2 member missing", drav_missing, mix, 0},
      {"ternary member missing", ternary_missing, mix, 0},
      {"none", {}, mix, 0},
  };
  for (const Case& c : cases) {
    const ModelProto m = model_with(c.names);
    auto got = qwen_shared_external_aliases(m);
    EXPECT_EQ(error_text(got), c.want) << c.what;
    if (!got) continue;
    EXPECT_EQ(got->size(), c.aliases) << c.what;
    // The first initializer of each name is the alias.
    EXPECT_EQ(got->begin()->second, *initializer(m, got->begin()->first)) << c.what;
  }
  // A model without a graph has its own message. The "none" case above differs from it: there the
  // graph exists but holds no initializers, and the family message results.
  EXPECT_EQ(error_text(qwen_shared_external_aliases(ModelProto{})), invalid("Qwen language graph is absent"));
}

// The language graph of `p` built into DIR/weights.bin, its arena and its aliases.
struct LanguageSide {
  ModelProto model;
  // Kept apart from the model so that a test can move the arena into the next graph's storage and
  // still read the language model for comparison.
  std::optional<ExternalWeightArena> arena;
  ExternalAliasMap aliases;
};
// Runs the first half of a bundle build: the language graph is written, its storage is closed into
// an arena, and the shared tensors are looked up by name in the finished model.
LanguageSide language_side(const Pair& p, const testing::TempDir& dir) {
  auto lm = build_dynamic_qwen_causal_lm_graph(p.language, new_builder(dir));
  EXPECT_TRUE(lm) << lm.error().message();
  auto arena = external_storage_result(std::move(lm->storage));
  EXPECT_TRUE(arena);
  // The aliases are collected while the model is still in `lm`; the return statement then moves it
  // out.
  auto aliases = qwen_shared_external_aliases(lm->model);
  EXPECT_TRUE(aliases);
  return {std::move(lm->model), std::move(*arena), std::move(*aliases)};
}

TEST(QwenSharedAliases, AStorageEndsOnlyWhenEveryAliasWasTaken) {
  testing::TempDir dir;
  Pair p;
  LanguageSide lm = language_side(p, dir);
  // Access through a pointer to const keeps the map intact when it is passed on. The loop looks
  // records up in it, and the second storage is built from it again.
  const ExternalAliasMap* aliases = &lm.aliases;
  CausalInitializerStorage storage(std::move(*lm.arena), *aliases);
  // Every store but that of "lm_head.drav_scales".
  for (const std::string_view name : kDravV2SharedFamily) {
    if (name == "lm_head.drav_scales") continue;
    const TensorProto& alias = aliases->at(std::string(name));
    // Type and dimensions come from the alias itself, so the request matches and the alias counts
    // as taken. This isolates the check at the end from the mismatch errors tested further down.
    ASSERT_TRUE(storage.take_external_alias(name, alias.data_type, alias.dims)) << name;
  }
  EXPECT_EQ(error_text(external_storage_result(std::move(storage))),
            invalid("shared external initializers were not consumed: lm_head.drav_scales"));

  // Nothing taken: all eight, in byte order.
  auto again = build_dynamic_qwen_causal_lm_graph(p.language, new_builder(dir, "second.bin"));
  ASSERT_TRUE(again);
  CausalInitializerStorage untouched(std::move(again->storage).release_arena(), *aliases);
  EXPECT_EQ(error_text(external_storage_result(std::move(untouched))),
            invalid("shared external initializers were not consumed: lm_head.drav_allocation_map, "
                    "lm_head.drav_payload, lm_head.drav_rank_prefixes, lm_head.drav_scales, "
                    "tok_embeddings.drav_allocation_map, tok_embeddings.drav_payload, "
                    "tok_embeddings.drav_rank_prefixes, tok_embeddings.drav_scales"));
}

// The MTP graph over the language graph's storage, with the shared matrices replaced.
TEST(QwenSharedAliases, TheMtpGraphReusesTheLanguageRangesOrFails) {
  struct Case {
    const char* what;
    std::function<void(Pair&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"the same matrices", [](Pair&) {}, kOk},
      // Another matrix of the embedding's shape: the payload lengths differ, which is a
      // difference of the payload's one dimension.
      {"another embedding",
       [](Pair& p) {
         // The new matrix keeps the 96 by 32 shape, so the difference shows up in the encoded
         // payload and not in the matrix dimensions.
         p.provider->put_matrix("model.language_model.embed_tokens.weight", 96, 32, 99);
         // The MTP source holds its own view of the matrix and has to be pointed at the
         // replacement.
         p.mtp.embedding = *p.provider->matrix("model.language_model.embed_tokens.weight");
       },
       invalid("shared external initializer tok_embeddings.drav_payload dtype or shape differs")},
      {"one head scale",
       [](Pair& p) {
         // Changing a single scale leaves type and shape equal, so this case gets past the shape
         // comparison and fails on the stored values.
         p.provider->corrupt_scale("lm_head.weight", 3, 0x3c01);
         p.mtp.lm_head = *p.provider->matrix("lm_head.weight");
       },
       invalid("shared external initializer lm_head.drav_scales values differ")},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    Pair p;
    LanguageSide lm = language_side(p, dir);
    // Must be read before the arena is moved into the MTP builder. It marks the boundary between
    // the language graph's bytes and those the MTP graph adds.
    const std::uint64_t language_len = lm.arena->written_len();
    c.edit(p);
    auto mtp = build_dynamic_qwen35_mtp_graph(
        p.mtp, CausalGraphBuilder(CausalInitializerStorage(std::move(*lm.arena), std::move(lm.aliases))));
    EXPECT_EQ(error_text(mtp), c.want) << c.what;
    if (!mtp) continue;
    // The eight shared records are the language graph's, byte for byte; everything else
    // of the MTP graph lies after the language graph's bytes.
    std::uint64_t mtp_end = language_len;
    for (const TensorProto& t : mtp->model.graph->initializer) {
      const bool shared = std::ranges::find(kDravV2SharedFamily, t.name) != std::end(kDravV2SharedFamily);
      if (shared) {
        // Comparing whole records includes the external location, so an equal tensor copied to a
        // new offset would fail here.
        EXPECT_EQ(t, *initializer(lm.model, t.name)) << t.name;
        continue;
      }
      // Tensors stored inside the model have no range in the weight file.
      if (t.data_location != onnx_data_location::kExternal) continue;
      auto range = encoded_external_range(t);
      ASSERT_TRUE(range);
      EXPECT_GE(range->offset, language_len) << t.name;
      mtp_end = std::max(mtp_end, range->offset + range->length);
    }
    // The file must end exactly where the last of the MTP graph's own tensors ends, so nothing may
    // be written that no initializer refers to after that point.
    EXPECT_EQ(mtp->arena.written_len(), mtp_end);
    // Guards against a pass without content: `mtp_end` starts at the language length and would
    // stay there if the MTP graph had added no weights.
    EXPECT_GT(mtp_end, language_len);
  }
}

// ---- both graphs ----

TEST(QwenBundleGraphs, InterfacesMetadataAndTwoIdenticalBuilds) {
  Pair p;
  testing::TempDir dir;
  std::vector<EncodedQwen35Bundle> builds;
  // The files have different names on disk, yet the results must be identical and the metadata
  // below names weights.bin. The name on disk must therefore not reach the encoded graphs.
  for (const char* name : {"a.bin", "b.bin"}) {
    auto f = create_new(dir.file(name), 0644);
    ASSERT_TRUE(f);
    auto encoded = encode_dynamic_external_qwen35_bundle_to_file_with_ancestry(p.language, p.mtp, std::move(*f),
                                                                              kAncestry);
    ASSERT_TRUE(encoded) << encoded.error().message();
    builds.push_back(std::move(*encoded));
  }
  EXPECT_EQ(builds[0].language, builds[1].language);
  EXPECT_EQ(builds[0].mtp, builds[1].mtp);
  EXPECT_EQ(dir.read("a.bin"), dir.read("b.bin"));
  EXPECT_EQ(builds[0].weights.length, dir.read("a.bin").size());

  // The checks below work on the decoded bytes, so they cover what a reader of the encoded graphs
  // would get.
  auto lm = decode(builds[0].language);
  auto mtp = decode(builds[0].mtp);
  ASSERT_TRUE(lm && mtp);
  for (const ModelProto* m : {&*lm, &*mtp}) {
    EXPECT_EQ(m->ir_version, 10);
    EXPECT_EQ(m->producer_name, "quarvel-onnx");
    EXPECT_EQ(m->producer_version, "1.1.0-rc.2");
    EXPECT_EQ(m->domain, "quarvel.ops");
    EXPECT_EQ(m->model_version, 3);
    EXPECT_EQ(m->opset_import, (std::vector<OperatorSetIdProto>{{"", 21}, {"quarvel.ops", 2}}));
    EXPECT_TRUE(m->graph->value_info.empty());
  }
  EXPECT_EQ(lm->graph->name, "quarvel.qwen_causal_lm.dynamic");
  EXPECT_EQ(mtp->graph->name, "quarvel.qwen35_mtp.dynamic");

  // The expected interface is built by layer: two fixed inputs and one output, then a pair of
  // state tensors for each layer in layer order.
  std::vector<std::string> inputs = {"tokens", "past_tokens"}, outputs = {"logits"};
  for (int i = 0; i < 8; ++i) {
    // With eight layers this makes 3 and 7 full attention, with past_k.3 and past_v.3 as inputs
    // for the first of them. The other six carry convolution and recurrent states.
    const bool full = i % 4 == 3;
    const std::string n = std::to_string(i);
    for (const char* role : full ? std::array{"past_k.", "past_v."} : std::array{"conv_state.", "recurrent_state."}) {
      inputs.push_back(role + n);
    }
    for (const char* role : full ? std::array{"present_k.", "present_v."} : std::array{"next_conv.", "next_recurrent."}) {
      outputs.push_back(role + n);
    }
  }
  EXPECT_EQ(names(lm->graph->input), inputs);
  EXPECT_EQ(names(lm->graph->output), outputs);
  // The MTP graph has a single layer and numbers it from 0, whatever the number of language
  // layers.
  EXPECT_EQ(names(mtp->graph->input),
            (std::vector<std::string>{"shifted_tokens", "target_hidden", "past_tokens", "past_k.0", "past_v.0"}));
  EXPECT_EQ(names(mtp->graph->output),
            (std::vector<std::string>{"mtp.logits", "mtp.final_hidden", "present_k.0", "present_v.0"}));
  const auto dims = [](const ValueInfoProto& v) { return v.type->value->shape->dim; };
  using D = TensorDimensionProto;
  EXPECT_EQ(dims(lm->graph->output[0]), (std::vector<D>{D::dim_param("query_tokens"), D::dim_value(96)}));
  // past_tokens is a scalar, so its shape is present but has no dimensions.
  EXPECT_TRUE(dims(lm->graph->input[1]).empty());
  // Input 8 is past_k.3: two fixed inputs plus two states for each of layers 0 to 2. Its length is
  // the cache capacity, while the present tensors below are sized by total tokens; 2 and 16 are
  // the KV heads and head dimension.
  EXPECT_EQ(dims(lm->graph->input[8]),
            (std::vector<D>{D::dim_param("cache_capacity"), D::dim_value(2), D::dim_value(16)}));
  EXPECT_EQ(dims(mtp->graph->input[1]), (std::vector<D>{D::dim_param("query_tokens"), D::dim_value(32)}));
  EXPECT_EQ(dims(mtp->graph->output[3]),
            (std::vector<D>{D::dim_param("total_tokens"), D::dim_value(2), D::dim_value(16)}));

  // The node names the Part fixes, in emission order where it matters.
  const auto node_names = [](const ModelProto& m) {
    std::vector<std::string> out;
    for (const NodeProto& n : m.graph->node) out.push_back(n.name);
    return out;
  };
  const auto lm_nodes = node_names(*lm);
  EXPECT_EQ(lm_nodes.back(), "lm_head");
  EXPECT_NE(std::ranges::find(lm_nodes, "tok_embeddings"), lm_nodes.end());
  const auto mtp_nodes = node_names(*mtp);
  EXPECT_EQ(mtp_nodes.back(), "mtp.lm_head");
  const auto concat = std::ranges::find(mtp->graph->node, std::string("mtp.fusion_concat"), &NodeProto::name);
  ASSERT_NE(concat, mtp->graph->node.end());
  // The order matters: on axis 1 the embedding fills the first 32 columns and the target state the
  // last 32. Swapped inputs would give the same shape, so no shape check would notice.
  EXPECT_EQ(concat->input, (std::vector<std::string>{"mtp.embedding_norm.output", "mtp.target_norm.output"}));
  EXPECT_EQ(concat->output, (std::vector<std::string>{"mtp.fusion_input"}));
  EXPECT_EQ(concat->attribute, (std::vector<AttributeProto>{attribute_int("axis", 1)}));

  const std::string digest = hex_lower(builds[0].weights.blake3.data(), builds[0].weights.blake3.size());
  const std::string bytes = std::to_string(builds[0].weights.length);
  // Both graphs end with the same entries because they refer to one file. Length and digest
  // describe the finished file, so even the language graph's metadata cannot be completed until
  // the MTP weights are written.
  const std::vector<std::pair<std::string, std::string>> common_tail = {
      {"quarvel.conversion.mode", "ptq"},
      {"quarvel.conversion.completion_id", "completion"},
      {"quarvel.conversion.campaign_id", "campaign"},
      {"quarvel.conversion.admission_id", "admission"},
      {"quarvel.conversion.selection_id", "selection"},
      {"quarvel.external_data.file", "weights.bin"},
      {"quarvel.external_data.bytes", bytes},
      {"quarvel.external_data.blake3", digest},
  };
  // The identity is the same in both graphs, which the pair check has already required.
  std::vector<std::pair<std::string, std::string>> head = {
      {"quarvel.source_model_id", kIdentity[0]},     {"quarvel.tokenizer_id", kIdentity[1]},
      {"quarvel.recipe_id", kIdentity[2]},           {"quarvel.build_id", kIdentity[3]},
      {"quarvel.package_id", kIdentity[4]},          {"quarvel.coverage.converted_id", kIdentity[5]},
      {"quarvel.coverage.deferred_id", kIdentity[6]},
  };
  std::vector<std::pair<std::string, std::string>> want_lm = {{"quarvel.schema_version", "3"},
                                                              {"quarvel.graph_kind", "qwen-causal-lm"},
                                                              {"quarvel.sequence_mode", "dynamic-cache-v1"}};
  want_lm.insert(want_lm.end(), head.begin(), head.end());
  // Four heads of dimension 16 give a query width of 64, twice the hidden size, so n_head *
  // head_dim must not be assumed equal to hidden. Epsilon is expected in plain decimal form,
  // without an exponent.
  const std::vector<std::pair<std::string, std::string>> sizes = {
      {"quarvel.hidden", "32"},  {"quarvel.vocab", "96"},     {"quarvel.n_head", "4"},
      {"quarvel.n_kv_head", "2"}, {"quarvel.head_dim", "16"}, {"quarvel.rotary_dim", "4"},
      {"quarvel.rms_epsilon", "0.000001"}};
  want_lm.emplace_back("quarvel.layers", "8");
  want_lm.insert(want_lm.end(), sizes.begin(), sizes.end());
  want_lm.emplace_back("quarvel.full_attention_interval", "4");
  want_lm.emplace_back("quarvel.layer_schedule",
                       "linear_attention,linear_attention,linear_attention,full_attention,"
                       "linear_attention,linear_attention,linear_attention,full_attention");
  want_lm.emplace_back("quarvel.rms_norm_weight_semantics", "zero-centered-offset");
  want_lm.emplace_back("quarvel.tied_embedding_head", "false");
  want_lm.emplace_back("quarvel.rope_theta", "10000000");
  want_lm.insert(want_lm.end(), common_tail.begin(), common_tail.end());
  // Vector equality also checks the order of the entries and refuses additional ones.
  EXPECT_EQ(entries(*lm), want_lm);

  std::vector<std::pair<std::string, std::string>> want_mtp = {{"quarvel.schema_version", "3"},
                                                               {"quarvel.graph_kind", "qwen35-mtp"},
                                                               {"quarvel.sequence_mode", "dynamic-cache-v1"}};
  want_mtp.insert(want_mtp.end(), head.begin(), head.end());
  want_mtp.emplace_back("quarvel.layers", "1");
  want_mtp.insert(want_mtp.end(), sizes.begin(), sizes.end());
  want_mtp.emplace_back("quarvel.input_alignment", "caller-shifted-target-aligned");
  want_mtp.emplace_back("quarvel.rms_norm_weight_semantics", "zero-centered-offset");
  want_mtp.emplace_back("quarvel.tied_embedding_head", "false");
  want_mtp.emplace_back("quarvel.rope_theta", "10000000");
  want_mtp.insert(want_mtp.end(), common_tail.begin(), common_tail.end());
  EXPECT_EQ(entries(*mtp), want_mtp);
  // The keys follow the one table the verifier reads them by.
  for (std::size_t i = 0; i < onnx_metadata::kLanguageKeys.size(); ++i) {
    EXPECT_EQ(want_lm[i].first, onnx_metadata::kLanguageKeys[i]);
  }
  for (std::size_t i = 0; i < onnx_metadata::kMtpKeys.size(); ++i) {
    EXPECT_EQ(want_mtp[i].first, onnx_metadata::kMtpKeys[i]);
  }

  // Names are unique within each graph; the shared records are the language graph's in
  // the MTP graph, and no other range is used twice across the two.
  std::set<std::pair<std::uint64_t, std::uint64_t>> ranges;
  for (const ModelProto* m : {&*lm, &*mtp}) {
    std::set<std::string> seen;
    for (const TensorProto& t : m->graph->initializer) {
      EXPECT_TRUE(seen.insert(t.name).second) << t.name;
      if (t.data_location != onnx_data_location::kExternal) continue;
      auto r = encoded_external_range(t);
      ASSERT_TRUE(r);
      if (m == &*mtp && std::ranges::find(kDravV2SharedFamily, t.name) != std::end(kDravV2SharedFamily)) {
        EXPECT_EQ(t, *initializer(*lm, t.name));
        continue;
      }
      // Empty tensors are exempt, since several of them can have the same offset with a length of
      // 0.
      EXPECT_TRUE(ranges.insert({r->offset, r->length}).second || r->length == 0) << t.name;
    }
  }
}

TEST(QwenBundleGraphs, FailuresEndTheBuild) {
  Pair p;
  testing::TempDir dir;
  // The pair check runs before the file is touched: the descriptor is closed unused.
  {
    auto f = create_new(dir.file("refused.bin"), 0644);
    ASSERT_TRUE(f);
    // Edits a copy, because `p` serves as the valid starting point for the cases further down.
    Qwen35MtpGraphSource mtp = p.mtp;
    mtp.embedding = mtp.lm_head;
    EXPECT_EQ(error_text(encode_dynamic_external_qwen35_bundle_to_file_with_ancestry(p.language, mtp, std::move(*f),
                                                                                    kAncestry)),
              invalid("Qwen language and MTP shared embeddings differ"));
    // The file was created before the call and remains, so being empty is the sign that the
    // refusal came before any write.
    EXPECT_TRUE(dir.read("refused.bin").empty());
  }
  struct Case {
    const char* what;
    std::function<void(QwenLanguageModelView&)> edit;
    std::string want;
  };
  // One more than the largest int64, 2^63 - 1, though it still fits the unsigned 64-bit fields.
  const std::uint64_t huge = std::uint64_t{1} << 63;
  // In the query width case each factor fits an int64, but 2^40 * 2^30 = 2^70 does not. A plain
  // unsigned product would wrap to 0 and look small, so the multiplication itself has to be
  // checked. The last case has two oversized values and expects the vocabulary message, which
  // fixes the order.
  const std::vector<Case> lm_cases = {
      {"vocabulary", [=](auto& m) { m.vocab = huge; }, "ONNX vocabulary exceeds int64/usize"},
      {"heads", [=](auto& m) { m.n_head = huge; }, "ONNX attention head count exceeds int64/usize"},
      {"kv heads", [=](auto& m) { m.n_kv_head = huge; }, "ONNX KV head count exceeds int64/usize"},
      {"head dim", [=](auto& m) { m.head_dim = huge; }, "ONNX head dimension exceeds int64/usize"},
      {"query width", [](auto& m) { m.n_head = std::uint64_t{1} << 40; m.head_dim = std::uint64_t{1} << 30; },
       "ONNX query width exceeds int64/usize"},
      {"vocabulary first", [=](auto& m) { m.vocab = huge; m.head_dim = huge; }, "ONNX vocabulary exceeds int64/usize"},
  };
  for (const Case& c : lm_cases) {
    QwenLanguageModelView m = p.language;
    c.edit(m);
    testing::TempDir d;
    EXPECT_EQ(error_text(build_dynamic_qwen_causal_lm_graph(m, new_builder(d))), c.want) << c.what;
    // The sizes are checked before any tensor is stored, so a refused model leaves its weight file
    // empty.
    EXPECT_TRUE(d.read("weights.bin").empty()) << c.what;
  }
  struct MtpCase {
    const char* what;
    std::function<void(Qwen35MtpGraphSource&)> edit;
    std::string want;
  };
  // The MTP source has no separate size fields for these two: hidden size and vocabulary come from
  // the embedding's columns and rows, so the first two cases edit the matrix view.
  const std::vector<MtpCase> mtp_cases = {
      {"hidden", [=](auto& s) { s.embedding.columns = huge; }, "ONNX MTP hidden size exceeds int64/usize"},
      {"vocabulary", [=](auto& s) { s.embedding.rows = huge; }, "ONNX MTP vocabulary exceeds int64/usize"},
      {"heads", [=](auto& s) { s.n_head = huge; }, "ONNX MTP attention head count exceeds int64/usize"},
      {"kv heads", [=](auto& s) { s.n_kv_head = huge; }, "ONNX MTP KV head count exceeds int64/usize"},
      {"head dim", [=](auto& s) { s.head_dim = huge; }, "ONNX MTP head dimension exceeds int64/usize"},
      {"query width", [](auto& s) { s.n_head = std::uint64_t{1} << 40; s.head_dim = std::uint64_t{1} << 30; },
       "ONNX MTP query width exceeds int64/usize"},
      {"theta", [](auto& s) { s.rope_theta = -1.0f; },
       invalid("dynamic RoPE theta must be finite and positive")},
  };
  for (const MtpCase& c : mtp_cases) {
    Qwen35MtpGraphSource s = p.mtp;
    c.edit(s);
    // Each builder creates weights.bin, so every case gets a directory of its own.
    testing::TempDir d;
    EXPECT_EQ(error_text(build_dynamic_qwen35_mtp_graph(s, new_builder(d))), c.want) << c.what;
  }
  // Without the language graph's storage the MTP graph stands alone: no alias is pending,
  // so it writes its own embedding and head.
  testing::TempDir alone;
  auto solo = build_dynamic_qwen35_mtp_graph(p.mtp, new_builder(alone));
  ASSERT_TRUE(solo) << solo.error().message();
  EXPECT_NE(initializer(solo->model, "lm_head.drav_payload"), nullptr);
}

}  // namespace
}  // namespace quarvel
