// A tiny bundle written through our own graph builder, for the verifier's tests: a
// one-layer language graph (ternary embedding, head, one KV cache) and an MTP graph that
// reuses the embedding and head ranges, over one weights.bin in a test directory.
//
// Built in two steps so tests can change things in between: `build_parts` writes
// weights.bin and returns both models without their weight-file metadata; `bind` reads
// weights.bin as it is then, appends the length and digest to both models and encodes
// them, and gives the digests a caller would have admitted.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "onnx/model/bundle_verifier.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/model/graph_metadata.hpp"
#include "onnx/model/shared_external_families.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::testing {

// The hidden width equals kTinyKvHeads times kTinyHeadDim (2 x 8 = 16), so add_cache can reshape a
// hidden row into one cache row without gaining or losing elements. Change the three together.
inline constexpr std::int64_t kTinyHidden = 16;
inline constexpr std::int64_t kTinyVocab = 8;
inline constexpr std::int64_t kTinyKvHeads = 2;
inline constexpr std::int64_t kTinyHeadDim = 8;
// A row is 64 bytes of 2-bit codes (256 columns) plus a 2-byte scale. Both widths used here, 16
// and 32, fit in that one block, so the row size is the same for all packed tensors.
inline constexpr std::int64_t kTinyRowBytes = 66;  // one TQ2_0 block per row (K <= 256)

struct TinyOnnxBundleOptions {
  // Picks symbolic dimensions, a past_tokens input and a sliced cache. When false, the dimensions
  // are numbers and the cache input is appended to whole.
  bool dynamic = true;
  // Read only when dynamic is false. The defaults give a cache output of 3 + 2 = 5 rows.
  std::uint64_t tokens = 3;       // fixed-geometry counts
  std::uint64_t past_tokens = 2;
  bool ancestry = true;
  // The MTP graph ends with an empty initializer, so the file's last range has length 0.
  bool empty_last_range = false;
};

struct TinyOnnxBundleParts {
  ModelProto language;
  ModelProto mtp;
};

// The encoded models with the digests to check them against. The digests are taken once in bind,
// so a test that edits the bytes afterwards leaves them describing the earlier bytes.
struct TinyOnnxBundle {
  std::vector<std::uint8_t> language;
  std::vector<std::uint8_t> mtp;
  ExpectedBundleDigests digests;
  std::uint64_t weights_length = 0;
};

namespace tiny_onnx_detail {

// Returns rows x 66 bytes of packed codes. The seed shifts the 0, 1, 2 cycle, so the embedding
// (0), head (1) and fusion (2) tables differ from each other.
inline std::vector<std::uint8_t> ternary_rows(std::int64_t rows, std::uint8_t seed) {
  std::vector<std::uint8_t> out;
  for (std::int64_t r = 0; r < rows; ++r) {
    for (int b = 0; b < 64; ++b) {
      // Four 2-bit codes in 0..2 per byte, then the f16 block scale 1.0.
      const auto c = static_cast<std::uint8_t>((r + b + seed) % 3);
      // The codes c, c+1, c+2 (mod 3) and c again fill the byte from the low bits up. For c = 0
      // that is 0 | 1<<2 | 2<<4 | 0<<6 = 0x24; c = 1 gives 0x49 and c = 2 gives 0x92, so code 3
      // does not occur.
      out.push_back(static_cast<std::uint8_t>(c | (((c + 1) % 3) << 2) | (((c + 2) % 3) << 4) | (c << 6)));
    }
    // The scale is stored low byte first: 0x00, 0x3c is 0x3c00, which is 1.0 in half precision.
    out.push_back(0x00);
    out.push_back(0x3c);
  }
  return out;
}

// Repeats base times 1, 2, 3, 4. With n = 8 and base 0.5 the result is 0.5, 1, 1.5, 2, 0.5, 1,
// 1.5, 2.
inline std::vector<float> values(std::int64_t n, float base) {
  std::vector<float> out(static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = base * static_cast<float>(i % 4 + 1);
  return out;
}

// Empty dims still produce a shape, one with no dimensions, which declares a scalar; past_tokens
// is declared that way.
inline ValueInfoProto tensor_value(std::string name, std::int32_t elem, std::vector<TensorDimensionProto> dims) {
  return ValueInfoProto{std::move(name), TypeProto{TensorTypeProto{elem, TensorShapeProto{std::move(dims)}}}};
}

inline TensorDimensionProto num(std::int64_t v) { return TensorDimensionProto::dim_value(v); }
inline TensorDimensionProto sym(std::string s) { return TensorDimensionProto::dim_param(std::move(s)); }

// Builds a single-output node in the quarvel.ops domain, the second opset that model() imports.
// The k argument is the width of a packed row in codes: 16 for the embedding and head, 32 for
// mtp.fc.
inline NodeProto custom(std::string name, std::string op, std::vector<std::string> inputs, std::string output,
                        std::int64_t k) {
  NodeProto n;
  n.name = std::move(name);
  n.op_type = std::move(op);
  n.domain = "quarvel.ops";
  n.input = std::move(inputs);
  n.output = {std::move(output)};
  n.attribute = {attribute_int("K", k), attribute_int("format", 0)};
  return n;
}

// The cache of one layer: the new rows reshaped to [tokens, kv heads, head dim], after the
// first past_tokens rows of the cache input (all of them in fixed-geometry graphs).
inline void add_cache(CausalGraphBuilder& b, const std::string& source, bool dynamic) {
  // In an ONNX Reshape, 0 copies the input's extent at that position, so the token count passes
  // through: [3, 16] becomes [3, 2, 8].
  const std::int64_t shape[] = {0, kTinyKvHeads, kTinyHeadDim};
  // Added once, ahead of the loop, because the k and v reshapes both read it.
  b.add_i64("layer.0.kv_shape", {3}, shape);
  for (const char* kv : {"k", "v"}) {
    const std::string past = std::string("past_") + kv + ".0";
    // In fixed geometry this stays the graph input itself, so the Concat below takes the whole
    // cache.
    std::string head = past;
    if (dynamic) {
      // The same [0] serves as the slice start and as the axis, since rows are dimension 0.
      const std::int64_t zero[] = {0};
      b.add_i64(std::string("layer.0.") + kv + "_cache_starts", {1}, zero);
      b.add_i64(std::string("layer.0.") + kv + "_cache_axes", {1}, zero);
      // past_tokens is a scalar, while Slice needs its ends as a 1-D tensor; unsqueezing on axis 0
      // makes it [past_tokens].
      b.standard(std::string("layer.0.") + kv + "_cache_end", "Unsqueeze", {"past_tokens", std::string("layer.0.") + kv + "_cache_axes"},
                 std::string("layer.0.") + kv + "_end");
      head = std::string("layer.0.") + kv + "_kept";
      // Drops unused capacity behind the valid rows. With a capacity of 10 and past_tokens = 2,
      // rows 0 and 1 are kept.
      b.standard(std::string("layer.0.") + kv + "_cache_keep", "Slice",
                 {past, std::string("layer.0.") + kv + "_cache_starts", std::string("layer.0.") + kv + "_end",
                  std::string("layer.0.") + kv + "_cache_axes"},
                 head);
    }
    b.standard(std::string("layer.0.") + kv + "_reshape", "Reshape", {source, "layer.0.kv_shape"},
               std::string("layer.0.") + kv + "_new");
    // Old rows go first, so the cache stays in token order: 2 kept rows and 3 new ones give 5.
    b.standard(std::string("layer.0.") + kv + "_append", "Concat", {head, std::string("layer.0.") + kv + "_new"},
               std::string("present_") + kv + ".0", {attribute_int("axis", 0)});
  }
}

// Declares the cache inputs and outputs that the nodes from add_cache read and write; the names
// and row layout in both functions must agree.
inline void add_cache_io(GraphProto& g, const TinyOnnxBundleOptions& o) {
  // The dynamic input has its own symbol because its extent is the capacity, which may exceed the
  // past_tokens rows that are in use.
  const auto rows_in = o.dynamic ? sym("cache_capacity") : num(static_cast<std::int64_t>(o.past_tokens));
  const auto rows_out = o.dynamic ? sym("total_tokens") : num(static_cast<std::int64_t>(o.tokens + o.past_tokens));
  for (const char* kv : {"k", "v"}) {
    g.input.push_back(tensor_value(std::string("past_") + kv + ".0", onnx_dtype::kFloat,
                                   {rows_in, num(kTinyKvHeads), num(kTinyHeadDim)}));
    g.output.push_back(tensor_value(std::string("present_") + kv + ".0", onnx_dtype::kFloat,
                                    {rows_out, num(kTinyKvHeads), num(kTinyHeadDim)}));
  }
}

// Builds the metadata that model() attaches, with keys that depend on the graph kind and on the
// options. Weight length and digest are absent here because bind adds them.
inline std::vector<StringStringEntryProto> model_metadata(bool language, const TinyOnnxBundleOptions& o) {
  namespace key = onnx_metadata;
  std::vector<StringStringEntryProto> m;
  const auto add = [&](std::string_view k, std::string_view v) { m.push_back(metadata(k, v)); };
  // Follows the same choice as model_version in model(): 3 for dynamic, 2 for fixed. Keep the two
  // in step.
  add(key::kSchemaVersion, o.dynamic ? "3" : "2");
  add(key::kGraphKind, language ? key::kLanguageGraphKind : key::kMtpGraphKind);
  if (o.dynamic) add(key::kSequenceMode, key::kDynamicCacheMode);
  add(key::kSourceModelId, "Qwen/Qwen3.6-27B@0123");
  add(key::kTokenizerId, "qvp1_aa#hf-tokenizer-assets");
  add(key::kRecipeId, "quarvel.d2kf-additive-ptq@1/compact-v1");
  add(key::kBuildId, "source-git:0000000000000000000000000000000000000000");
  add(key::kPackageId, "qvp1_bb");
  add(key::kConvertedCoverageId, "qvp1_aa#language-mtp");
  add(key::kDeferredCoverageId, "qvp1_aa#vision");
  add(key::kLayers, "1");
  add(key::kHidden, std::to_string(kTinyHidden));
  add(key::kVocab, std::to_string(kTinyVocab));
  add(key::kNHead, "2");
  add(key::kNKvHead, std::to_string(kTinyKvHeads));
  add(key::kHeadDim, std::to_string(kTinyHeadDim));
  add(key::kRotaryDim, "8");
  add(key::kRmsEpsilon, "0.000001");
  if (language) {
    add(key::kFullAttentionInterval, "1");
    add(key::kLayerSchedule, "full_attention");
  } else {
    add(key::kInputAlignment, key::kCallerShiftedTargetAligned);
  }
  add(key::kRmsNormWeightSemantics, key::kZeroCenteredOffset);
  add(key::kTiedEmbeddingHead, "false");
  add(key::kRopeTheta, "10000000");
  // Dynamic graphs take these counts at run time, so only fixed geometry records them.
  if (!o.dynamic) {
    add(key::kTokens, std::to_string(o.tokens));
    add(key::kPastTokens, std::to_string(o.past_tokens));
  }
  if (o.ancestry) {
    for (auto& e : qwen35_onnx_ancestry_metadata({"ptq", "completion", "campaign", "admission", "selection"})) {
      m.push_back(std::move(e));
    }
  }
  return m;
}

inline ModelProto model(bool language, const TinyOnnxBundleOptions& o, GraphProto graph) {
  ModelProto m;
  m.ir_version = 10;
  m.producer_name = "quarvel-onnx";
  m.producer_version = "1.1.0-rc.2";
  m.domain = "quarvel.ops";
  m.model_version = o.dynamic ? 3 : 2;
  m.opset_import = {{"", 21}, {"quarvel.ops", 2}};
  graph.name = language ? "quarvel.qwen_causal_lm.dynamic" : "quarvel.qwen35_mtp.dynamic";
  m.graph = std::move(graph);
  m.metadata_props = model_metadata(language, o);
  return m;
}

// Moves out only the nodes and initializers. parts.storage stays in place because build_parts
// still needs its arena afterwards.
inline GraphProto take_graph(CausalGraphBuilder::Parts& parts) {
  GraphProto g;
  g.node = std::move(parts.nodes);
  g.initializer = std::move(parts.initializers);
  return g;
}

}  // namespace tiny_onnx_detail

// Writes `dir`/weights.bin (which must not exist) and returns both models unbound.
inline TinyOnnxBundleParts build_parts(const TempDir& dir, const TinyOnnxBundleOptions& o = {}) {
  using namespace tiny_onnx_detail;
  auto file = create_new(dir.file("weights.bin"), 0644);
  EXPECT_TRUE(file);
  auto built = CausalGraphBuilder::external_file(std::move(*file));
  EXPECT_TRUE(built);
  // Refers to the builder inside `built`, so it must not be used once into_parts has moved that
  // builder out.
  CausalGraphBuilder& lb = *built;
  const auto embedding = ternary_rows(kTinyVocab, 0);
  const auto head = ternary_rows(kTinyVocab, 1);
  const auto embedding_scales = values(kTinyVocab, 0.5f);
  const auto head_scales = values(kTinyVocab, 0.25f);
  // Runs once for each builder with identical names, shapes and data. The first run writes the
  // tensors; the second is matched to the aliases taken from the language graph.
  const auto store_shared = [&](CausalGraphBuilder& b) {
    b.store_bytes("tok_embeddings.packed", {kTinyVocab, kTinyRowBytes}, onnx_dtype::kUint8, embedding);
    b.add_f32("tok_embeddings.scales", {kTinyVocab}, embedding_scales);
    b.store_bytes("lm_head.packed", {kTinyVocab, kTinyRowBytes}, onnx_dtype::kUint8, head);
    b.add_f32("lm_head.scales", {kTinyVocab}, head_scales);
  };

  store_shared(lb);
  lb.add_f32("final_norm.weight", {kTinyHidden}, values(kTinyHidden, 1.0f));
  lb.add_node(custom("embed", "QuarvelTernaryEmbedding", {"tokens", "tok_embeddings.packed", "tok_embeddings.scales"},
                     "embedded", kTinyHidden));
  lb.standard("final_norm.scale", "Mul", {"embedded", "final_norm.weight"}, "hidden_final");
  lb.add_node(custom("lm_head", "QuarvelTernaryMpGemm", {"hidden_final", "lm_head.packed", "lm_head.scales"}, "logits",
                     kTinyHidden));
  // There is no attention here, so the 16-wide embedding rows stand in as both keys and values.
  add_cache(lb, "embedded", o.dynamic);
  EXPECT_EQ(lb.storage_result(), (Result<void, OnnxModelError>{}));
  auto lparts = std::move(*built).into_parts();
  GraphProto lg = take_graph(lparts);

  // Maps each shared name found in the language graph to a copy of its initializer, so the MTP
  // graph can refer to the same ranges of weights.bin while lg keeps its own entries.
  ExternalAliasMap aliases;
  for (const auto name : kTernarySharedFamily) {
    for (const auto& t : lg.initializer) {
      if (t.name == name) aliases.emplace(std::string(name), t);
    }
  }
  // Hands the language graph's arena to the second builder, so both graphs share one weight file.
  // This has to come after lg is taken and before finish_file.
  CausalGraphBuilder mb(CausalInitializerStorage(std::move(lparts.storage).release_arena(), std::move(aliases)));
  store_shared(mb);
  mb.add_f32("mtp.pre_fc_norm_embedding.weight", {kTinyHidden}, values(kTinyHidden, 2.0f));
  mb.add_f32("mtp.pre_fc_norm_hidden.weight", {kTinyHidden}, values(kTinyHidden, 4.0f));
  // The packed rows last: 16 x 66 bytes end off a 64-byte boundary.
  mb.add_f32("mtp.fc.scales", {kTinyHidden}, values(kTinyHidden, 0.125f));
  // These 16 rows are the fusion layer's outputs. Each holds 32 input codes, which still fit in
  // one block.
  mb.store_bytes("mtp.fc.packed", {kTinyHidden, kTinyRowBytes}, onnx_dtype::kUint8, ternary_rows(kTinyHidden, 2));
  mb.add_node(custom("mtp.embed", "QuarvelTernaryEmbedding",
                     {"shifted_tokens", "tok_embeddings.packed", "tok_embeddings.scales"}, "mtp.embedded", kTinyHidden));
  mb.standard("mtp.embedding_norm", "Mul", {"mtp.embedded", "mtp.pre_fc_norm_embedding.weight"}, "mtp.embedding_normed");
  mb.standard("mtp.hidden_norm", "Mul", {"target_hidden", "mtp.pre_fc_norm_hidden.weight"}, "mtp.hidden_normed");
  // Joins along the feature axis: 16 + 16 = 32 columns, which is why mtp.fc uses twice kTinyHidden
  // as its K.
  mb.standard("mtp.fusion", "Concat", {"mtp.embedding_normed", "mtp.hidden_normed"}, "mtp.fused",
              {attribute_int("axis", 1)});
  mb.add_node(custom("mtp.fc", "QuarvelTernaryMpGemm", {"mtp.fused", "mtp.fc.packed", "mtp.fc.scales"},
                     "mtp.final_hidden", 2 * kTinyHidden));
  mb.add_node(custom("mtp.lm_head", "QuarvelTernaryMpGemm", {"mtp.final_hidden", "lm_head.packed", "lm_head.scales"},
                     "mtp.logits", kTinyHidden));
  add_cache(mb, "mtp.final_hidden", o.dynamic);
  // Must stay the last tensor added, or the empty range would not be at the end of the file.
  if (o.empty_last_range) mb.add_f32("mtp.empty.weight", {0}, {});
  EXPECT_EQ(mb.storage_result(), (Result<void, OnnxModelError>{}));
  // An empty map shows that all the shared tensors were claimed by store_shared and none was left
  // over.
  EXPECT_TRUE(mb.storage().aliases().empty());
  auto mparts = std::move(mb).into_parts();
  GraphProto mg = take_graph(mparts);
  // The file is finished only now, since both graphs put tensors into it.
  auto finished = std::move(mparts.storage).release_arena().finish_file();
  EXPECT_TRUE(finished);

  const auto tokens_dim = o.dynamic ? sym("query_tokens") : num(static_cast<std::int64_t>(o.tokens));
  lg.input.push_back(tensor_value("tokens", onnx_dtype::kInt64, {tokens_dim}));
  mg.input.push_back(tensor_value("shifted_tokens", onnx_dtype::kInt64, {tokens_dim}));
  mg.input.push_back(tensor_value("target_hidden", onnx_dtype::kFloat, {tokens_dim, num(kTinyHidden)}));
  // Only the dynamic cache nodes read past_tokens, so fixed graphs do not declare it.
  if (o.dynamic) {
    lg.input.push_back(tensor_value("past_tokens", onnx_dtype::kInt64, {}));
    mg.input.push_back(tensor_value("past_tokens", onnx_dtype::kInt64, {}));
  }
  lg.output.push_back(tensor_value("logits", onnx_dtype::kFloat, {tokens_dim, num(kTinyVocab)}));
  mg.output.push_back(tensor_value("mtp.logits", onnx_dtype::kFloat, {tokens_dim, num(kTinyVocab)}));
  mg.output.push_back(tensor_value("mtp.final_hidden", onnx_dtype::kFloat, {tokens_dim, num(kTinyHidden)}));
  // Called after the other inputs and outputs are pushed, so the cache tensors come last in both
  // lists.
  add_cache_io(lg, o);
  add_cache_io(mg, o);
  return {model(true, o, std::move(lg)), model(false, o, std::move(mg))};
}

// Binds both models to `dir`/weights.bin as it is now.
inline TinyOnnxBundle bind(const TempDir& dir, TinyOnnxBundleParts parts) {
  // One read supplies the length and the digest for both models, so they agree even if a test
  // changed the file after build_parts.
  const auto weights = dir.read("weights.bin");
  const Blake3Digest digest = blake3_hash(weights);
  TinyOnnxBundle out;
  out.weights_length = weights.size();
  auto language = bind_external_metadata_parts(std::move(parts.language), weights.size(), digest);
  auto mtp = bind_external_metadata_parts(std::move(parts.mtp), weights.size(), digest);
  EXPECT_TRUE(language && mtp);
  if (language && mtp) {
    out.language = std::move(*language);
    out.mtp = std::move(*mtp);
  }
  // Hashes the encoded bytes, so it has to follow the binding, which changes them. The order is
  // language, MTP, weights. If binding failed, the model vectors are empty and their hashes are
  // those of empty input.
  out.digests = {blake3_hash(out.language), blake3_hash(out.mtp), digest};
  return out;
}

// For tests that need no change between the two steps.
inline TinyOnnxBundle tiny_bundle(const TempDir& dir, const TinyOnnxBundleOptions& o = {}) {
  return bind(dir, build_parts(dir, o));
}

// Opens the file anew on each call, so changes made to weights.bin after bind reach the verifier.
inline Result<ExternalDataReader, OnnxModelError> weights_reader(const TempDir& dir) {
  auto file = open_read(dir.file("weights.bin"), Follow::NoLinks);
  EXPECT_TRUE(file);
  return ExternalDataReader::from_file(std::move(*file));
}

// The bundle does not record its geometry, so the caller passes the same dynamic value it built
// with, or the other one to test a mismatch. A reader error is returned before verification
// starts.
inline Result<VerifiedExternalQwen35Bundle, OnnxModelError> verify(const TempDir& dir, const TinyOnnxBundle& b,
                                                                   bool dynamic) {
  QV_ASSIGN_OR_RETURN(auto reader, weights_reader(dir));
  return verify_external_qwen35_bundle_with_reader(b.language, b.mtp, reader, b.digests, dynamic);
}

}  // namespace quarvel::testing
