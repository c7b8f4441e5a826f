/*
 * Tests how a checkpoint directory, a config.json with safetensors shards, is opened, hashed and
 * read back. Checkpoint writes a tiny one to a temporary directory, opening it takes in the config
 * and the shard headers, and verify_semantic_identity consumes the opened source and returns a
 * verified one whose manifest holds a digest per tensor. Later reads go to the shard files again
 * and are checked against those digests, so the tests damage a file before or after verification
 * and see which calls notice. Expected digests come from frame_digest, which hashes a tensor's
 * in-memory bytes in one go.
 */
#include "nn/model/qwen35_hf_source.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "nn/checkpoint_fixture.hpp"
#include "nn/qwen35_canonical_config.hpp"
#include "nn/qwen35_tiny_config.hpp"
#include "platform/alloc.hpp"
#include "platform/blake3.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/half.hpp"
#include "platform/parallel.hpp"
#include "support/file_contents.hpp"
#include "support/pinned_checkpoint.hpp"

namespace quarvel {
namespace {

using Shape = std::vector<std::uint64_t>;
using testing::TempDir;
using Tensor = testing::TensorSpec;

// Any name not listed counts as one byte per element, which fits the I8 and F8_E4M3 tensors used
// in the fault cases.
std::uint32_t dtype_bytes(std::string_view dtype) {
  return dtype == "F32" ? 4 : (dtype == "F16" || dtype == "BF16") ? 2 : 1;
}

// A tensor holding a pattern that differs from tensor to tensor (`seed`).
Tensor make_tensor(std::string name, std::string dtype, Shape shape, std::uint32_t seed) {
  Tensor t{std::move(name), std::move(dtype), std::move(shape), {}};
  const std::uint64_t n = *checked_product(t.shape);
  for (std::uint64_t j = 0; j < n; ++j) {
    // Values run from -15 to 16.25 in steps of 1/8, so each is at most 130 eighths and fits the 8
    // significant bits of BF16: all three float types store them without rounding. Seed 1 starts
    // at 3 * 0.125 - 15 = -14.625. Since 251 is prime, two seeds less than 251 apart start at
    // different values.
    const float v = static_cast<float>((j * 7 + seed * 3) % 251) * 0.125f - 15.0f;
    if (t.dtype == "F32") {
      const auto bits = std::bit_cast<std::uint32_t>(v);
      // Low byte first, the order in which safetensors stores its values.
      for (int i = 0; i < 4; ++i) t.bytes.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    } else if (t.dtype == "F16" || t.dtype == "BF16") {
      const std::uint16_t bits = t.dtype == "F16" ? f32_to_f16_bits(v) : f32_to_bf16_bits(v);
      t.bytes.push_back(static_cast<std::uint8_t>(bits));
      t.bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
    } else {
      for (std::uint32_t i = 0; i < dtype_bytes(t.dtype); ++i) t.bytes.push_back(static_cast<std::uint8_t>(j + seed));
    }
  }
  return t;
}

// The reference for verified reads: it rebuilds each stored value from its little-endian bytes and
// widens it to f32. It handles F32, F16 and BF16; a one-byte type would be misread as BF16.
std::vector<float> widened(const Tensor& t) {
  std::vector<float> out;
  for (std::size_t at = 0; at < t.bytes.size(); at += dtype_bytes(t.dtype)) {
    if (t.dtype == "F32") {
      std::uint32_t bits = 0;
      // Starts at the highest byte, so each shift makes room for the next lower one.
      for (int i = 3; i >= 0; --i) bits = bits << 8 | t.bytes[at + static_cast<std::size_t>(i)];
      out.push_back(std::bit_cast<float>(bits));
    } else {
      const auto bits = static_cast<std::uint16_t>(t.bytes[at] | t.bytes[at + 1] << 8);
      out.push_back(t.dtype == "F16" ? f16_bits_to_f32(bits) : bf16_bits_to_f32(bits));
    }
  }
  return out;
}

// Norms in F32, up projections in F16, everything else BF16, as mixed checkpoints store them.
std::string dtype_for(std::string_view name) {
  if (name.find("norm") != std::string_view::npos) return "F32";
  if (name.find("up_proj") != std::string_view::npos) return "F16";
  return "BF16";
}

// Every language and MTP tensor of the tiny geometry, and two vision tensors.
std::vector<Tensor> tiny_tensors() {
  const auto config = testing::tiny_config();
  std::vector<Tensor> out;
  std::uint32_t seed = 0;
  // Language tensors come first, then MTP, then the two vision tensors, 45 in all with seeds 0 to
  // 44. Tests pick tensors by index and depend on this count being odd or even, because the index
  // decides the shard.
  for (const auto& schema : {*language_schema(config.text), *mtp_schema(config.text)}) {
    for (const auto& [name, spec] : schema) out.push_back(make_tensor(name, dtype_for(name), spec.shape, seed++));
  }
  out.push_back(make_tensor("model.visual.patch_embed.proj.weight", "BF16", {16, 3, 2, 2}, seed++));
  out.push_back(make_tensor("model.visual.merger.norm.weight", "F32", {16}, seed++));
  return out;
}

struct Checkpoint {
  TempDir dir;
  std::vector<Tensor> tensors;
  std::vector<std::string> shard_of;  // per tensor

  // Alternates the tensors over two shard files (found by the directory scan).
  explicit Checkpoint(std::vector<Tensor> list = tiny_tensors(), std::string config = testing::tiny_config_json())
      : tensors(std::move(list)) {
    dir.write("config.json", config);
    std::vector<Tensor> shards[2];
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      // Even indices go to the first shard and odd ones to the second, so tensors 0 and 2 share a
      // file and tensor 1 lies in the other.
      shards[i % 2].push_back(tensors[i]);
      shard_of.push_back(dir.file(i % 2 == 0 ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors"));
    }
    dir.write("model-00001-of-00002.safetensors", testing::safetensors_image(shards[0]));
    dir.write("model-00002-of-00002.safetensors", testing::safetensors_image(shards[1]));
  }

  // An unknown name throws here, so a misspelt test name stops the test, while shard() answers it
  // with an empty string.
  const Tensor& tensor(std::string_view name) const {
    for (const auto& t : tensors) {
      if (t.name == name) return t;
    }
    throw std::runtime_error("no tensor " + std::string(name));
  }
  std::string shard(std::string_view name) const {
    for (std::size_t i = 0; i < tensors.size(); ++i) {
      if (tensors[i].name == name) return shard_of[i];
    }
    return {};
  }

  // Where the tensor's first payload byte lies in its shard file.
  std::uint64_t payload_offset(std::string_view name) const {
    // Opens the directory afresh and adds the tensor's offset, which counts from the end of the
    // header, to the start of the data. The config and headers must still be intact, so tests ask
    // for the offset before they cut a file.
    auto source = Qwen35HfSource::open(dir.path());
    const auto* record = source->shards().tensor_record(name);
    const auto& reader = source->shards().shards()[record->shard_id].reader();
    return reader.data_start() + reader.tensors().find(name)->second.data_offsets[0];
  }
};

// Verification is called on an rvalue: it uses up the opened source, and the verified source takes
// its place.
Result<Qwen35ContentVerifiedHfSource, NnError> open_verified(const std::string& dir) {
  auto source = Qwen35HfSource::open(dir);
  if (!source) return unexpected(source.error());
  return std::move(*source).verify_semantic_identity();
}

std::string verify_outcome(const Checkpoint& c) {
  auto verified = open_verified(c.dir.path());
  return verified ? "ok" : verified.error().message();
}

// The digest covers a ten-byte frame ending in the dtype tag, then the stored bytes. With the tag
// in front, equal bytes under different dtypes hash differently; name and shape are not part of
// the stream. Tag 2 is the fallback, so this holds for BF16, F16 and F32 tensors alone.
Digest32 frame_digest(const Tensor& t) {
  const std::uint8_t tag = t.dtype == "BF16" ? 0 : t.dtype == "F16" ? 1 : 2;
  std::vector<std::uint8_t> stream = {'Q', 'V', 'Q', '3', '5', 'H', 'F', 0, 1, tag};
  stream.insert(stream.end(), t.bytes.begin(), t.bytes.end());
  return blake3_derive_key(contexts::kSemanticTensorContent, stream);
}

// Opens for update, because a write mode would empty the file. Reading moves the position on, so
// the second seek goes back to the same byte; C also requires a seek between a read and a write on
// one stream. Flipping one bit makes sure the byte changes, and the file keeps its length.
void rewrite_byte(const std::string& path, std::uint64_t offset) {
  FILE* f = std::fopen(path.c_str(), "r+b");
  ASSERT_NE(f, nullptr);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  const int old = std::fgetc(f);
  std::fseek(f, static_cast<long>(offset), SEEK_SET);
  std::fputc(old ^ 0x01, f);
  std::fclose(f);
}

// A tensor of `bytes` stored bytes of noise, one axis: large tensors whose batches, swapped
// or lost, would show in the digest.
Tensor noise_tensor(std::string name, std::string dtype, std::uint64_t bytes, std::uint32_t seed) {
  // bytes must be a multiple of the element width, since the single dimension is their quotient
  // and the buffer gets exactly bytes entries.
  const std::uint32_t width = dtype_bytes(dtype);
  Tensor t{std::move(name), std::move(dtype), {bytes / width}, {}};
  t.bytes.resize(static_cast<std::size_t>(bytes));
  std::mt19937 rng(seed);
  for (auto& b : t.bytes) b = static_cast<std::uint8_t>(rng());
  return t;
}

constexpr std::uint64_t kBatch = Blake3BackgroundHasher::kDefaultBatch;
constexpr std::uint64_t kChunk = kQwen35IdentityChunk;

// The tiny checkpoint with deferred tensors below, at and past a batch of the hashing that
// follows the reads, ending on a batch, on a read chunk or inside one. The ragged one comes
// last, so it is the last tensor of the first shard.
std::vector<Tensor> tensors_around_the_batch() {
  // The 45 tiny tensors take indices 0 to 44 and these six take 45 to 50, so the ragged one at 50
  // is even and closes the first shard. Adding or removing one tensor would move it to the other
  // file. The names begin with mtp. or model.visual., which keeps them out of the language schema
  // check.
  std::vector<Tensor> out = tiny_tensors();
  out.push_back(noise_tensor("mtp.batch.below", "BF16", kBatch - 2, 1));
  out.push_back(noise_tensor("mtp.batch.at", "BF16", kBatch, 2));
  out.push_back(noise_tensor("mtp.batch.above", "F32", kBatch + 4, 3));
  out.push_back(noise_tensor("model.visual.batch.three", "F32", 3 * kBatch, 4));
  out.push_back(noise_tensor("model.visual.batch.chunks", "BF16", kBatch - kChunk, 5));
  out.push_back(noise_tensor("mtp.batch.ragged", "BF16", 2 * kBatch + kChunk + 2 * 12345, 6));
  return out;
}

// Every tensor's digest is its frame and bytes hashed at once, and the payload their sum.
void expect_identity_of(const Qwen35HfSourceIdentity& identity, const std::vector<Tensor>& tensors) {
  // Counts stored bytes, not widened ones: a BF16 element adds 2.
  std::uint64_t payload = 0;
  for (const auto& t : tensors) {
    payload += t.bytes.size();
    auto entry = find_semantic_tensor(identity.manifest, t.name);
    ASSERT_TRUE(entry) << t.name;
    EXPECT_EQ((*entry)->content_digest(), frame_digest(t)) << t.name;
  }
  EXPECT_EQ(identity.payload_bytes, payload);
}

struct SinkError {
  int chunk;
  friend bool operator==(const SinkError&, const SinkError&) = default;
};

TEST(Qwen35HfSource, OpenListsTheCheckpoint) {
  Checkpoint c;
  auto source = Qwen35HfSource::open(c.dir.path());
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_EQ(source->config(), testing::tiny_config());
  const auto canonical = canonical_source_config(source->config());
  EXPECT_TRUE(std::ranges::equal(source->canonical_config(), *canonical));
  ASSERT_EQ(source->metadata().size(), c.tensors.size());
  const auto& records = source->shards().tensors();
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Metadata and shard records share one order, so the same index names the same tensor in both.
    // The order is by name, which the halving search in find_metadata relies on.
    const auto& m = source->metadata()[i];
    EXPECT_EQ(m, (Qwen35HfTensorMetadata{records[i].name, records[i].dtype, records[i].shape}));
    const Tensor& t = c.tensor(m.name);
    EXPECT_EQ(m.dtype, t.dtype);
    EXPECT_EQ(m.shape, t.shape);
  }
  EXPECT_TRUE(std::ranges::is_sorted(source->metadata(), std::less<>{}, &Qwen35HfTensorMetadata::name));
  // No tensor of the tiny set sorts before this one, as the other names begin with model. or mtp.
  EXPECT_EQ(source->metadata().front().name, "lm_head.weight");
}

TEST(Qwen35HfSource, VerificationBindsEveryTensorAndTheConfiguration) {
  Checkpoint c;
  auto verified = open_verified(c.dir.path());
  // The five counts fit together: 17 matrices and 11 other tensors make the 28 language tensors,
  // and with 15 and 2 deferred ones they reach the 45 written.
  ASSERT_TRUE(verified) << verified.error().message();
  // 28 language tensors of which 17 matrices; 15 MTP and 2 vision tensors deferred.
  EXPECT_EQ(verified->language_receipt(), (Qwen35HfLanguageReceipt{28, 17, 11, 15, 2}));

  const auto& manifest = verified->identity().manifest;
  EXPECT_EQ(manifest.architecture(), "qwen3_5::content_bound_language_with_deferred_mtp_vision_v1");
  EXPECT_EQ(manifest.architecture().size(), 59u);
  EXPECT_EQ(manifest.config_digest(), domain_hash(contexts::kModelConfig, verified->source().canonical_config()));
  EXPECT_TRUE(manifest.matches_canonical_config(verified->source().canonical_config()));
  // The counterpart of the line above: a valid config of another geometry must not match, or the
  // comparison would prove nothing.
  EXPECT_FALSE(manifest.matches_canonical_config(*qwen36_27b_canonical_source_config()));
  ASSERT_EQ(manifest.tensors().size(), c.tensors.size());
  std::uint64_t payload = 0;
  // Deferred tensors are included: MTP and vision tensors skip the shape check against the
  // language schema, yet they are hashed and listed like the rest.
  for (const auto& t : c.tensors) {
    payload += t.bytes.size();
    auto entry = find_semantic_tensor(manifest, t.name);
    ASSERT_TRUE(entry) << t.name;
    EXPECT_TRUE(std::ranges::equal((*entry)->shape(), t.shape)) << t.name;
    EXPECT_EQ((*entry)->content_digest(), frame_digest(t)) << t.name;
  }
  EXPECT_EQ(verified->identity().payload_bytes, payload);
}

TEST(Qwen35HfSource, IdentityIgnoresNamesAndShardLayoutButNotBytes) {
  Checkpoint a;
  std::vector<Tensor> reversed = a.tensors;
  std::ranges::reverse(reversed);  // other shard assignment and file order
  Checkpoint b(reversed);
  auto va = open_verified(a.dir.path());
  auto vb = open_verified(b.dir.path());
  ASSERT_TRUE(va && vb);
  // Both the full manifest and the id drawn from it are compared, so the order in which tensors
  // lie in the files leaves no trace in either.
  EXPECT_EQ(va->identity().manifest, vb->identity().manifest);
  EXPECT_EQ(va->identity().manifest.model_id(), vb->identity().manifest.model_id());

  std::vector<Tensor> changed = a.tensors;
  // The last tensor is a vision norm, which is deferred. One flipped bit in it still has to give
  // another model id, so the tensors that are merely counted are bound too.
  changed.back().bytes[0] ^= 0x80;
  Checkpoint d(changed);
  auto vd = open_verified(d.dir.path());
  ASSERT_TRUE(vd);
  EXPECT_NE(va->identity().manifest.model_id(), vd->identity().manifest.model_id());
}

TEST(Qwen35HfSource, VerifiedReadsWidenExactly) {
  Checkpoint c;
  auto verified = open_verified(c.dir.path());
  ASSERT_TRUE(verified);
  // One name for each stored type, an F32 norm, an F16 up projection and a BF16 embedding, and
  // then an MTP tensor, to show that deferred tensors can be read as well.
  for (const char* name : {"model.language_model.norm.weight", "model.language_model.layers.0.mlp.up_proj.weight",
                           "model.language_model.embed_tokens.weight", "mtp.fc.weight"}) {
    const Tensor& t = c.tensor(name);
    auto values = verified->tensor_f32(name);
    ASSERT_TRUE(values) << values.error().message();
    const auto want = widened(t);
    ASSERT_EQ(values->size(), want.size()) << name;
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Compared as bits, since float equality would take -0 for +0.
      ASSERT_EQ(std::bit_cast<std::uint32_t>((*values)[i]), std::bit_cast<std::uint32_t>(want[i])) << name << i;
    }
    auto exact = verified->tensor_f32_exact(name, t.shape);
    ASSERT_TRUE(exact);
    EXPECT_EQ(*exact, *values);
  }
  auto unknown = verified->tensor_f32("nope");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, NnError::Kind::MissingTensor);
  EXPECT_EQ(unknown.error().message(), "missing tensor: nope");
}

TEST(Qwen35HfSource, WrongShapeFailsBeforeAnyPayloadByteIsRead) {
  Checkpoint c;
  auto verified = open_verified(c.dir.path());
  ASSERT_TRUE(verified);
  const std::string name = "model.language_model.layers.0.linear_attn.in_proj_qkv.weight";  // [64, 32]
  const std::string prefix = "missing tensor: tensor `" + name + "` in " + c.shard(name) + " has shape [64, 32], expected ";
  // The first three shapes all hold 2048 elements, as [64, 32] does, so a check of the element
  // count alone would accept them. The empty shape stands for a scalar.
  const std::pair<Shape, std::string> cases[] = {
      {{32, 64}, "[32, 64]"}, {{64, 32, 1}, "[64, 32, 1]"}, {{2048}, "[2048]"}, {{}, "[]"}};
  for (const auto& [shape, printed] : cases) {
    fs_testing::fail_after(FsOp::Read, 0, EIO);  // any read would fail with an I/O error instead
    auto r = verified->tensor_f32_exact(name, shape);
    // Reset before the assertions, because a failed ASSERT leaves the test at once and would
    // otherwise leave the fault armed for later tests.
    fs_testing::reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, NnError::Kind::MissingTensor);
    EXPECT_EQ(r.error().message(), prefix + printed);
  }
  EXPECT_TRUE(verified->tensor_f32_exact(name, Shape{64, 32}));
}

TEST(Qwen35HfSource, ByteVisitsStreamTheStoredBytes) {
  Checkpoint c;
  auto verified = open_verified(c.dir.path());
  ASSERT_TRUE(verified);
  const std::string name = "model.language_model.embed_tokens.weight";  // 96 x 32 BF16: 6144 bytes
  const Tensor& t = c.tensor(name);
  // The largest piece seen is the chunk size or the whole tensor, whichever is smaller. With 1000
  // the 6144 bytes arrive as six full pieces and one of 144; with 2^40 they arrive in one piece,
  // so the buffer must be sized by the tensor and not by the request.
  for (std::size_t chunk : {std::size_t{1}, std::size_t{1000}, std::size_t{65536}, std::size_t{1} << 40}) {
    std::vector<std::uint8_t> got;
    std::size_t largest = 0;
    auto r = verified->try_visit_tensor_bytes<SinkError>(name, chunk, [&](std::span<const std::uint8_t> bytes) {
      got.insert(got.end(), bytes.begin(), bytes.end());
      largest = std::max(largest, bytes.size());
      return Result<void, SinkError>{};
    });
    ASSERT_TRUE(r) << chunk;
    EXPECT_EQ(got, t.bytes) << chunk;
    EXPECT_EQ(largest, std::min(chunk, t.bytes.size())) << chunk;
  }

  // A caller streaming the bytes itself reaches the manifest's digest.
  auto hasher = verified->source_tensor_semantic_hasher(name);
  ASSERT_TRUE(hasher);
  EXPECT_EQ(hasher->name, name);
  EXPECT_EQ(hasher->shape, t.shape);
  // The hasher already contains the frame for the tensor's dtype, so the caller adds the stored
  // bytes alone. Finalizing uses it up and gives a complete manifest entry with name, shape and
  // digest.
  hasher->hasher.update(std::span<const std::uint8_t>(t.bytes));
  auto tensor = std::move(*hasher).finalize();
  ASSERT_TRUE(tensor);
  EXPECT_EQ(*tensor, **find_semantic_tensor(verified->identity().manifest, name));

  int calls = 0;
  auto failed = verified->try_visit_tensor_bytes<SinkError>(name, 1000, [&](std::span<const std::uint8_t>) {
    ++calls;
    // The second call fails and there is no third: a sink error ends the visit at once. It comes
    // back as alternative 1 of the error, while alternative 0 holds errors from the source itself.
    return calls == 2 ? Result<void, SinkError>(unexpected(SinkError{calls})) : Result<void, SinkError>{};
  });
  ASSERT_FALSE(failed);
  ASSERT_EQ(failed.error().index(), 1u);
  EXPECT_EQ(std::get<1>(failed.error()), SinkError{2});
  EXPECT_EQ(calls, 2);

  const auto source_error = [&](std::string_view n, std::size_t chunk) {
    auto r = verified->try_visit_tensor_bytes<SinkError>(n, chunk, [](auto) { return Result<void, SinkError>{}; });
    EXPECT_FALSE(r);
    EXPECT_EQ(r.error().index(), 0u);
    return std::get<0>(r.error());
  };
  // A chunk size of zero could make no progress, so it is refused with an error and the sink's
  // result plays no part.
  const NnError zero = source_error(name, 0);
  EXPECT_EQ(zero.kind, NnError::Kind::Backend);
  EXPECT_EQ(zero.message(), "backend error: read Qwen3.5 tensor `" + name + "` from " + c.shard(name) + ": " +
                                SafeTensorsError::chunk_size_zero(0).message());
  // The same unknown name gives different kinds by route: the visit looks in the manifest first
  // and reports a backend error, while the hasher, like tensor_f32, reports a missing tensor.
  const NnError unknown = source_error("nope", 10);
  EXPECT_EQ(unknown.kind, NnError::Kind::Backend);
  EXPECT_EQ(unknown.message(), "backend error: verified Qwen3.5 manifest omits source tensor `nope`");
  EXPECT_EQ(verified->source_tensor_semantic_hasher("nope").error().message(), "missing tensor: nope");
}

TEST(Qwen35HfSource, ChangedBytesAreCaughtOnEveryRead) {
  Checkpoint c;
  auto verified = open_verified(c.dir.path());
  ASSERT_TRUE(verified);
  const std::string name = "model.language_model.layers.1.self_attn.q_proj.weight";
  const std::string neighbour = "model.language_model.layers.1.self_attn.o_proj.weight";
  // Both tensors must lie in one file for the neighbour's successful read below to show that the
  // damage is judged per tensor.
  ASSERT_EQ(c.shard(name), c.shard(neighbour));
  // The change comes after verification, so the manifest keeps the old digest. The header is
  // untouched and the length is the same, which leaves the digest comparison to notice it.
  rewrite_byte(c.shard(name), c.payload_offset(name) + 100);

  const std::string changed =
      "missing tensor: verified Qwen3.5 source tensor `" + name + "` changed after semantic identity verification";
  auto values = verified->tensor_f32(name);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().message(), changed);

  std::size_t streamed = 0;
  auto visited = verified->try_visit_tensor_bytes<SinkError>(name, 4096, [&](std::span<const std::uint8_t> b) {
    streamed += b.size();
    return Result<void, SinkError>{};
  });
  ASSERT_FALSE(visited);
  EXPECT_EQ(std::get<0>(visited.error()).message(), changed);
  // The digest is known once the last byte has been hashed, so a caller must not rely on streamed
  // bytes until the visit has returned success.
  EXPECT_EQ(streamed, c.tensor(name).bytes.size());  // the sink saw every byte first

  EXPECT_TRUE(verified->tensor_f32(neighbour));
  EXPECT_TRUE(verified->tensor_f32("lm_head.weight"));
}

TEST(Qwen35HfSource, TruncatedShardFailsItsReadsOnly) {
  Checkpoint c;
  auto verified = open_verified(c.dir.path());
  ASSERT_TRUE(verified);
  // The last tensor written to the first shard: even indices go there.
  const std::size_t last_even = (c.tensors.size() - 1) & ~std::size_t{1};
  const std::string victim = c.tensors[last_even].name;
  const std::string path = c.shard(victim);
  ASSERT_EQ(path, c.shard(c.tensors[0].name));
  ASSERT_NE(path, c.shard(c.tensors[1].name));
  // Three bytes of the payload remain, so the read starts inside the file and runs out. Tensors
  // placed earlier in the shard keep all their bytes.
  std::filesystem::resize_file(path, c.payload_offset(victim) + 3);

  auto values = verified->tensor_f32(victim);
  ASSERT_FALSE(values);
  EXPECT_EQ(values.error().kind, NnError::Kind::MissingTensor);
  EXPECT_TRUE(values.error().message().starts_with("missing tensor: read Qwen3.5 tensor `" + victim + "` from " + path +
                                                   ": safetensors: "))
      << values.error().message();
  auto visited = verified->try_visit_tensor_bytes<SinkError>(victim, 10, [](auto) { return Result<void, SinkError>{}; });
  ASSERT_FALSE(visited);
  // Ten-byte pieces and a whole-tensor read have to report the same error, whatever the piece in
  // which the file ends.
  EXPECT_EQ(std::get<0>(visited.error()), values.error());

  EXPECT_TRUE(verified->tensor_f32(c.tensors[0].name));  // same shard, before the cut
  EXPECT_TRUE(verified->tensor_f32(c.tensors[1].name));  // the other shard
}

TEST(Qwen35HfSource, ReadFromInsideASinkOnTheSameShardFailsAtOnce) {
  Checkpoint c;
  auto verified = open_verified(c.dir.path());
  ASSERT_TRUE(verified);
  const std::string outer = c.tensors[0].name, same = c.tensors[2].name, other = c.tensors[1].name;
  ASSERT_EQ(c.shard(outer), c.shard(same));
  ASSERT_NE(c.shard(outer), c.shard(other));
  std::optional<NnError> inner_same;
  bool inner_other_ok = false;
  auto r = verified->try_visit_tensor_bytes<SinkError>(outer, 64, [&](std::span<const std::uint8_t>) {
    // Runs on the first 64-byte piece alone, as inner_same is set from then on. A success is
    // recorded as an error with its own text, so the message check below would show it.
    if (!inner_same) {
      auto v = verified->tensor_f32(same);
      inner_same = v ? NnError::backend("read succeeded") : v.error();
      inner_other_ok = verified->tensor_f32(other).has_value();
    }
    return Result<void, SinkError>{};
  });
  // The failed inner read must not spoil the outer one, which goes on to its end and passes its
  // digest check.
  ASSERT_TRUE(r) << std::get<0>(r.error()).message();
  ASSERT_TRUE(inner_same);
  EXPECT_EQ(inner_same->kind, NnError::Kind::Backend);
  // The shard is marked busy for the length of a visit. An immediate error lets the sink carry on,
  // where waiting for the shard would block forever, since the outer read is on the same call
  // stack.
  EXPECT_EQ(inner_same->message(), "backend error: reentrant read of Qwen3.5 safetensors shard " + c.shard(same));
  EXPECT_TRUE(inner_other_ok);
  EXPECT_TRUE(verified->tensor_f32(same));  // the flag went back with the outer read
}

// The hashing that follows the reads on two or eight workers gives the identity one worker
// gives, which hashes every chunk as it reads it, for tensors on either side of a batch.
TEST(Qwen35HfSource, IdentityHashedBehindTheReadsIsThePlainOne) {
  const Checkpoint c(tensors_around_the_batch());
  // Filled by the first round, which has one worker, so the order of the worker counts matters:
  // the later rounds are compared with it.
  std::optional<Qwen35ContentVerifiedHfSource> plain;
  for (const std::size_t workers : {1, 2, 8}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    const ScopedParallelWorkers pool(workers);
    auto verified = open_verified(c.dir.path());
    ASSERT_TRUE(verified) << verified.error().message();
    // A check against digests computed here, so an error shared by all worker counts would show as
    // well.
    expect_identity_of(verified->identity(), c.tensors);
    if (!plain) {
      plain.emplace(std::move(*verified));
      continue;
    }
    EXPECT_EQ(verified->identity().manifest, plain->identity().manifest);
    EXPECT_EQ(verified->identity().payload_bytes, plain->identity().payload_bytes);
  }
}

// Bytes that change or go between the open and the verification, in a later batch of a tensor:
// a changed byte changes that tensor's digest alone, and a shard cut short fails with the read
// error of the plain path, on any number of workers.
TEST(Qwen35HfSource, DamageAfterTheOpenIsSeenAsByThePlainPath) {
  const std::vector<Tensor> tensors = tensors_around_the_batch();
  const std::string victim = "mtp.batch.ragged";
  for (const std::size_t workers : {1, 2, 8}) {
    SCOPED_TRACE(::testing::Message() << workers << " workers");
    const ScopedParallelWorkers pool(workers);
    {
      Checkpoint c(tensors);
      // Lies in the second batch and in the fourth read chunk of that batch, past the point where
      // the first batch can be handed over for hashing.
      const std::uint64_t at = kBatch + 3 * kChunk + 17;
      const std::uint64_t offset = c.payload_offset(victim);
      auto source = Qwen35HfSource::open(c.dir.path());
      ASSERT_TRUE(source);
      ASSERT_TRUE(testing::flip_byte_in_place(c.shard(victim), offset + at));
      auto verified = std::move(*source).verify_semantic_identity();
      // Verification succeeds on the changed file because no digest existed before it: the
      // identity describes the bytes found while hashing. The same flip is then made in memory, so
      // the victim must match its new bytes and the other tensors their old ones.
      ASSERT_TRUE(verified) << verified.error().message();
      for (auto& t : c.tensors) {
        if (t.name == victim) t.bytes[at] ^= 1;
      }
      expect_identity_of(verified->identity(), c.tensors);
    }
    {
      const Checkpoint c(tensors);
      const std::uint64_t offset = c.payload_offset(victim);
      auto source = Qwen35HfSource::open(c.dir.path());
      ASSERT_TRUE(source);
      ASSERT_EQ(c.shard(victim), c.shard(c.tensors.front().name));
      // Cuts inside the second batch, three bytes into a chunk, so at least one full batch has
      // been read when the end of the file is met. The error must still name the tensor and shard,
      // as it does with one worker.
      std::filesystem::resize_file(c.shard(victim), offset + kBatch + 5 * kChunk + 3);
      auto verified = std::move(*source).verify_semantic_identity();
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error().kind, NnError::Kind::MissingTensor);
      EXPECT_EQ(verified.error().message(),
                "missing tensor: read Qwen3.5 tensor `" + victim + "` from " + c.shard(victim) +
                    ": safetensors: read tensor payload failed (UnexpectedEof): failed to fill whole buffer");
    }
  }
}

// The batches serve only to hash behind the reads: when their memory cannot be had the
// verification hashes each chunk as it reads it, to the same identity. Every other failed
// reservation still fails it.
TEST(Qwen35HfSource, IdentityWithoutBatchesIsHashedAsRead) {
  const Checkpoint c;
  // With one worker the chunks are hashed as they are read and no batches are wanted, so more than
  // one worker is needed to reach their reservation.
  const ScopedParallelWorkers pool(8);
  auto want = open_verified(c.dir.path());
  ASSERT_TRUE(want) << want.error().message();
  std::size_t absorbed = 0;
  // Moves the failing allocation one further each round until a run finishes without reaching it,
  // which shows that every allocation has had its turn. The source is opened before the failure is
  // armed, so the count covers verification alone.
  for (unsigned skip = 0;; ++skip) {
    auto source = Qwen35HfSource::open(c.dir.path());
    ASSERT_TRUE(source);
    alloc_testing::fail_after(skip, AllocFailure::AllocatorError);
    auto verified = std::move(*source).verify_semantic_identity();
    // Has to be read before the reset: a failure still pending means that the run made too few
    // allocations to trigger it.
    const bool fired = !alloc_testing::pending();
    alloc_testing::reset();
    if (!fired) {
      EXPECT_TRUE(verified) << verified.error().message();
      break;
    }
    if (!verified) continue;
    ++absorbed;
    EXPECT_EQ(verified->identity().manifest, want->identity().manifest) << skip;
    EXPECT_EQ(verified->identity().payload_bytes, want->identity().payload_bytes) << skip;
  }
  // Exactly one reservation may fail without failing the verification. A higher count would mean
  // that some other failure was swallowed, and zero that the fallback was not taken.
  EXPECT_EQ(absorbed, 1u);
}

TEST(Qwen35HfSource, PreflightAndIdentityFaults) {
  using Edit = std::function<void(std::vector<Tensor>&)>;
  // These helpers return edits that run later, on a fresh tensor list per case. They capture their
  // arguments by value because the arguments are gone by then.
  const auto erase = [](std::string name) {
    return [name](std::vector<Tensor>& ts) { std::erase_if(ts, [&](const Tensor& t) { return t.name == name; }); };
  };
  const auto replace = [](std::string name, std::string dtype, Shape shape) {
    return [=](std::vector<Tensor>& ts) {
      for (auto& t : ts) {
        if (t.name == name) t = make_tensor(name, dtype, shape, 99);
      }
    };
  };
  const auto add = [](std::string name, std::string dtype, Shape shape) {
    return [=](std::vector<Tensor>& ts) { ts.push_back(make_tensor(name, dtype, shape, 5)); };
  };
  const std::string qkv = "model.language_model.layers.0.linear_attn.in_proj_qkv.weight";
  const std::string conv = "model.language_model.layers.0.linear_attn.conv1d.weight";
  struct Case {
    const char* what;
    Edit edit;
    std::string want;  // "" when the message names a shard: checked by prefix below
  };
  // The cases follow the stages of verification. Names outside the schema and the deferred
  // prefixes come first, then missing names, then dtype and shape of the language tensors.
  // Deferred tensors skip all that and fail later, when the identity is built: for a dtype without
  // a tag, for having no dimensions, or for a zero dimension, as in [3, 0], where dimension 1 is
  // named.
  const Case cases[] = {
      {"extra language-like tensor", add("model.language_model.layers.0.extra.weight", "F32", {2}),
       "missing tensor: unexpected Qwen3.5 source tensor `model.language_model.layers.0.extra.weight`"},
      {"tensor of a third layer", add("model.language_model.layers.2.input_layernorm.weight", "F32", {32}),
       "missing tensor: unexpected Qwen3.5 source tensor `model.language_model.layers.2.input_layernorm.weight`"},
      {"unrelated name", add("visual.blocks.0.weight", "F32", {2}),
       "missing tensor: unexpected Qwen3.5 source tensor `visual.blocks.0.weight`"},
      {"no output head", erase("lm_head.weight"), "missing tensor: lm_head.weight"},
      {"no conv1d: the first missing name in order", [&](auto& ts) {
         // The conv1d name begins with model.language_model.layers and so sorts before
         // model.language_model.norm, which makes it the one reported although both are gone.
         erase(conv)(ts);
         erase("model.language_model.norm.weight")(ts);
       },
       "missing tensor: " + conv},
      {"language tensor stored as I8", replace(qkv, "I8", {64, 32}),
       "missing tensor: tensor `" + qkv + "` has unsupported dtype I8, expected F32, F16, or BF16"},
      {"dtype is checked before shape", replace(qkv, "I8", {32, 64}),
       "missing tensor: tensor `" + qkv + "` has unsupported dtype I8, expected F32, F16, or BF16"},
      {"records are checked in name order",
       [&](auto& ts) {
         // A shape fault in the first tensor by name beats a dtype fault in a later one. So each
         // tensor gets both checks before the next is looked at, and dtype before shape holds
         // within one tensor.
         replace("lm_head.weight", "F32", {1})(ts);
         replace(qkv, "I8", {64, 32})(ts);
       },
       ""},
      {"MTP tensor of another shape is only counted", replace("mtp.fc.weight", "BF16", {3, 3}), "ok"},
      {"extra MTP tensor is only counted", add("mtp.layers.1.input_layernorm.weight", "BF16", {32}), "ok"},
      {"vision tensor without a digest tag", add("model.visual.blocks.0.attn.qkv.weight", "F8_E4M3", {4, 4}),
       "missing tensor: tensor `model.visual.blocks.0.attn.qkv.weight` has unsupported semantic source dtype "
       "`F8_E4M3`"},
      {"MTP tensor without a digest tag", add("mtp.extra", "I8", {4}),
       "missing tensor: tensor `mtp.extra` has unsupported semantic source dtype `I8`"},
      {"scalar vision tensor", add("model.visual.scale", "F32", {}),
       "missing tensor: build semantic identity for tensor `model.visual.scale`: semantic tensor "
       "`model.visual.scale` has no dimensions"},
      {"zero-sized MTP tensor", add("mtp.empty", "BF16", {3, 0}),
       "missing tensor: build semantic identity for tensor `mtp.empty`: semantic tensor `mtp.empty` has "
       "zero-sized dimension 1"},
  };
  for (const auto& c : cases) {
    std::vector<Tensor> tensors = tiny_tensors();
    c.edit(tensors);
    Checkpoint ckpt(tensors);
    const std::string got = verify_outcome(ckpt);
    if (c.want.empty()) {
      EXPECT_EQ(got, "missing tensor: tensor `lm_head.weight` in " + ckpt.shard("lm_head.weight") +
                         " has shape [1], expected [96, 32]")
          << c.what;
    } else {
      EXPECT_EQ(got, c.want) << c.what;
    }
  }

  std::vector<Tensor> tensors = tiny_tensors();
  // Both shapes hold 256 elements on three axes, so this is refused for the order of the axes
  // alone.
  replace(conv, "BF16", {64, 4, 1})(tensors);
  Checkpoint transposed(tensors);
  EXPECT_EQ(verify_outcome(transposed),
            "missing tensor: tensor `" + conv + "` in " + transposed.shard(conv) + " has shape [64, 4, 1], expected [64, 1, 4]");

  // The counted tensors still enter the manifest.
  add("mtp.layers.1.input_layernorm.weight", "BF16", {32})(tensors = tiny_tensors());
  Checkpoint extra(tensors);
  auto verified = open_verified(extra.dir.path());
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->language_receipt().deferred_mtp_tensors, 16u);
  EXPECT_TRUE(find_semantic_tensor(verified->identity().manifest, "mtp.layers.1.input_layernorm.weight"));
}

TEST(Qwen35HfSource, ConfigFileFaults) {
  // Every fault of the config file must come back as a config key error, whether it lies in the
  // system call, the size or the contents, so the kind is checked in one place.
  const auto open_error = [](const std::string& dir) {
    auto r = Qwen35HfSource::open(dir);
    if (r) return std::string("ok");
    EXPECT_EQ(r.error().kind, NnError::Kind::HfConfigKey) << r.error().message();
    return r.error().message();
  };
  const std::string key = "missing or mistyped HF config key: ";
  {
    TempDir dir;
    EXPECT_EQ(open_error(dir.path()),
              key + "open " + dir.file("config.json") + ": No such file or directory (os error 2)");
    // A directory can be opened for reading on Linux, so the file type has to be checked after the
    // open succeeds.
    dir.mkdir("config.json");
    EXPECT_EQ(open_error(dir.path()),
              key + dir.file("config.json") + " must be a regular config.json no larger than 16777216 bytes");
  }
  {
    TempDir dir;
    dir.write("config.json", std::string("{}"));
    // One byte over 16 MiB. Resizing fills the file with zeros, and the contents do not matter
    // because the size is refused before parsing.
    std::filesystem::resize_file(dir.file("config.json"), 16'777'217);
    EXPECT_EQ(open_error(dir.path()),
              key + dir.file("config.json") + " must be a regular config.json no larger than 16777216 bytes");
    // Up to 16 MiB is read; the validator's own 1 MiB limit then applies.
    std::filesystem::resize_file(dir.file("config.json"), 16'777'216);
    EXPECT_EQ(open_error(dir.path()), key + "config.json exceeds 1 MiB safety limit");
  }
  {
    TempDir dir;
    dir.write("config.json", std::string("{\"model_type\": "));
    EXPECT_TRUE(open_error(dir.path()).starts_with(key + "invalid config.json: ")) << open_error(dir.path());
  }
  {
    // A file that grows past the limit while it is read.
    TempDir dir;
    dir.write("config.json", std::string("{}"));
    // The hook is a plain function pointer and cannot capture, so the path has to be reachable
    // from outside the lambda.
    static std::string grow_path;
    grow_path = dir.file("config.json");
    // Grows the file from 2 bytes just before the first read, after its size was found acceptable.
    // The reader therefore has to count what it really receives and cannot rely on the size it saw
    // earlier.
    fs_testing::before_next_read([](void*) { std::filesystem::resize_file(grow_path, 16'777'300); }, nullptr);
    const std::string got = open_error(dir.path());
    fs_testing::reset();
    EXPECT_EQ(got, key + dir.file("config.json") + " grew beyond 16777216 bytes while reading");
  }
  {
    TempDir dir;
    dir.write("config.json", testing::tiny_config_json());
    fs_testing::fail_after(FsOp::Read, 0, EIO);
    const std::string got = open_error(dir.path());
    fs_testing::reset();
    EXPECT_EQ(got, key + "read " + dir.file("config.json") + ": Input/output error (os error 5)");
  }
  {
    // The directory path is checked for NUL before any system call.
    const std::string dir = std::string("/tmp/a\0b", 8);
    // The length of 8 is given explicitly because a C string would end at the NUL, after six
    // characters. The system would stop there as well and open another path than the one asked
    // for.
    EXPECT_EQ(open_error(dir), key + "open " + dir + "/config.json: file name contained an unexpected NUL byte");
  }
}

TEST(Qwen35HfSource, OpenFollowsLinksAndPassesLowerFailuresThrough) {
  Checkpoint c;
  TempDir other;
  other.write("real-config.json", testing::tiny_config_json());
  std::filesystem::remove(c.dir.file("config.json"));
  // The link leads out of the checkpoint directory, and the check for a regular file has to apply
  // to its target and not to the link.
  std::filesystem::create_symlink(other.file("real-config.json"), c.dir.file("config.json"));
  EXPECT_EQ(verify_outcome(c), "ok");

  TempDir empty;
  empty.write("config.json", testing::tiny_config_json());
  auto r = Qwen35HfSource::open(empty.path());
  ASSERT_FALSE(r);
  // The config here is valid, so opening gets as far as the shards, and their error must come
  // through unchanged.
  EXPECT_EQ(r.error(), HfShardSet::open(empty.path()).error());

  TempDir tied;
  tied.write("config.json", std::string(R"({"model_type": "llama"})"));
  auto bad = Qwen35HfSource::open(tied.path());
  ASSERT_FALSE(bad);
  // This directory has no shards either, so getting the config error shows that the config is
  // judged before the shards are looked for.
  EXPECT_EQ(bad.error(), Qwen35CheckpointConfig::from_hf_config(R"({"model_type": "llama"})").error());
}

TEST(Qwen35HfSource, MapsEveryShardReadFailure) {
  using E = HfShardReadError<NnError>;
  // All fields are filled for every kind, so a mapping that used the wrong one would show in the
  // text: the index 7 belongs to the out-of-range message and the shapes to the shape message.
  const auto make = [](E::Kind kind) {
    E e{kind, "t.weight", "/ckpt/a.safetensors"};
    e.shard_index = 7;
    e.record_shape = {2, 3};
    e.expected_shape = {3, 2};
    return e;
  };
  const auto with_read = [&](SafeTensorsError read) {
    E e = make(E::Kind::Read);
    e.read = std::move(read);
    return e;
  };
  E visitor = make(E::Kind::Visitor);
  // An error from the visitor is already in the caller's type and passes through without a prefix.
  visitor.visitor = NnError::backend("own");
  const SafeTensorsError eof = SafeTensorsError::io_error("read tensor payload", IoError::unexpected_eof());
  // Read failures split in two. A failed reservation or a zero chunk size says nothing about the
  // checkpoint and becomes a backend error; a short file or an absent tensor means that the data
  // cannot be had and becomes a missing tensor.
  const std::pair<E, NnError> cases[] = {
      {make(E::Kind::AbsentTensor), NnError::missing_tensor("t.weight")},
      {make(E::Kind::ShardBusy), NnError::backend("reentrant read of Qwen3.5 safetensors shard /ckpt/a.safetensors")},
      {make(E::Kind::ShardOutOfRange), NnError::backend("Qwen3.5 tensor `t.weight` references absent retained shard 7")},
      {make(E::Kind::MetadataDisagrees),
       NnError::backend("Qwen3.5 tensor `t.weight` metadata disagrees with retained shard /ckpt/a.safetensors")},
      {make(E::Kind::ShapeDisagrees),
       NnError::missing_tensor("tensor `t.weight` in /ckpt/a.safetensors has shape [2, 3], expected [3, 2]")},
      {with_read(SafeTensorsError::could_not_reserve(12)),
       NnError::backend("read Qwen3.5 tensor `t.weight` from /ckpt/a.safetensors: safetensors: could not reserve 12 bytes")},
      {with_read(SafeTensorsError::chunk_size_zero(0)),
       NnError::backend("read Qwen3.5 tensor `t.weight` from /ckpt/a.safetensors: " +
                        SafeTensorsError::chunk_size_zero(0).message())},
      {with_read(eof),
       NnError::missing_tensor("read Qwen3.5 tensor `t.weight` from /ckpt/a.safetensors: " + eof.message())},
      {with_read(SafeTensorsError::tensor_not_found("t.weight")),
       NnError::missing_tensor("read Qwen3.5 tensor `t.weight` from /ckpt/a.safetensors: safetensors: tensor "
                               "`t.weight` not found")},
      {visitor, NnError::backend("own")},
  };
  for (const auto& [error, want] : cases) EXPECT_EQ(map_hf_error(error), want) << want.message();
}

TEST(Qwen35HfSource, SearchesByHalving) {
  // The list is in ascending byte order, which the search needs. The last name starts with byte
  // 0xC3, which is above ASCII when unsigned but negative as a signed char, and a signed
  // comparison would look for it on the wrong side.
  const std::vector<Qwen35HfTensorMetadata> metadata = {
      {"a", "F32", {1}}, {"a.b", "F32", {2}}, {"b", "F32", {3}}, {"\xc3\xa9", "F32", {4}}};
  EXPECT_EQ((*find_metadata(metadata, "a.b"))->shape, Shape{2});
  EXPECT_EQ((*find_metadata(metadata, "\xc3\xa9"))->shape, Shape{4});  // above ASCII as unsigned bytes
  // Falls between a and a.b and is a prefix of the latter, so the match must be on the whole name.
  EXPECT_EQ(find_metadata(metadata, "a.").error(), NnError::missing_tensor("a."));
  EXPECT_EQ(find_metadata({}, "a").error(), NnError::missing_tensor("a"));

  std::vector<SemanticTensor> tensors;
  // The lookup goes by name, so every entry can carry the same digest.
  for (const auto& m : metadata) tensors.push_back(*SemanticTensor::from_digest(m.name, m.shape, Digest32{}));
  const auto manifest = *SemanticModelManifest::from_parts("x", Digest32{}, tensors);
  EXPECT_EQ((*find_semantic_tensor(manifest, "b"))->name(), "b");
  // Absence from a manifest is a backend error, whereas absence from the metadata above is a
  // missing tensor.
  EXPECT_EQ(find_semantic_tensor(manifest, "c").error(),
            NnError::backend("verified Qwen3.5 manifest omits source tensor `c`"));
}

TEST(Qwen35HfSource, DtypeTagsAndFrame) {
  EXPECT_EQ(*semantic_source_dtype_tag("t", "BF16"), 0);
  EXPECT_EQ(*semantic_source_dtype_tag("t", "F16"), 1);
  EXPECT_EQ(*semantic_source_dtype_tag("t", "F32"), 2);
  // The match is exact: lower case and the empty name are refused, just like real types that have
  // no tag.
  for (const char* other : {"bf16", "F64", "F8_E4M3", "I8", ""}) {
    EXPECT_EQ(semantic_source_dtype_tag("t", other).error(),
              NnError::missing_tensor(fmt::format("tensor `t` has unsupported semantic source dtype `{}`", other)));
  }
  // With no tensor bytes added, the digest is that of the ten-byte frame alone. This ties the
  // frame written by update_tensor_frame to the one that frame_digest spells out.
  Blake3Hasher framed = semantic_content_hasher();
  update_tensor_frame(framed, 2);
  const std::uint8_t stream[] = {'Q', 'V', 'Q', '3', '5', 'H', 'F', 0, 1, 2};
  EXPECT_EQ(framed.finalize(), blake3_derive_key(contexts::kSemanticTensorContent, stream));
}

// The pinned geometry on sparse shard files: every tensor has its real shape and byte
// length, the content is holes. Only headers are read.
TEST(Qwen35HfSource, PinnedGeometryPreflight) {
  TempDir dir;
  testing::write_sparse_checkpoint(dir.path(), testing::pinned_sparse_tensors());

  auto source = Qwen35HfSource::open(dir.path());
  ASSERT_TRUE(source) << source.error().message();
  EXPECT_TRUE(validate_pinned_qwen36_27b(source->config(), kQwen36PinnedRevision));
  EXPECT_TRUE(std::ranges::equal(source->canonical_config(), *qwen36_27b_canonical_source_config()));
  // Language, MTP and vision tensors in turn, 1199 together. The receipt below splits the 851
  // language tensors into 498 matrices and 353 others.
  EXPECT_EQ(source->metadata().size(), 851u + 15u + 333u);
  // Calls the preflight directly, since full verification would read and hash every payload byte
  // at its real length.
  auto receipt = qwen35_language_preflight(*language_schema(source->config().text), source->shards());
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_EQ(*receipt, (Qwen35HfLanguageReceipt{851, 498, 353, 15, 333}));
}

}  // namespace
}  // namespace quarvel
