/*
 * Exercises loading a small on-disk model bundle into a runner with its MTP head, and the tensor
 * source that feeds the load. The load tests write a TinyBundle into a temporary directory, some
 * after bending one of its claims, then load a profile and compare identities, byte ledgers or the
 * exact error with values computed from the files. A hook that runs before the next read call lets
 * a test rewrite the package mid-load or issue a read inside another read. That hook is shared
 * state outside the fixture, so it has to be cleared before its context object dies.
 */
#include "nn/model/qwen35_bundle_model.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "format/drav_v2_reader.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "runtime/registry.hpp"
#include "support/temp_dir.hpp"
#include "tiny_bundle.hpp"

namespace quarvel {
namespace {

using testing::TinyBundle;

// Asks the file system rather than the loader, so ledger expectations do not depend on the code
// under test. EXPECT records a failed stat with its path, and the function still returns.
std::uint64_t file_size(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::uint64_t>(st.st_size);
}

// Hands out a separate owning pointer on each call: a load is given the backend itself, so the
// loops below need a new one per load.
std::unique_ptr<TernaryBackend> backend() { return std::move(*cpu_backend()); }

class BundleModelTest : public ::testing::Test {
 protected:
  // An ASSERT that returns early skips the reset in the test body, which would leave the hook
  // holding a pointer to a local counter that no longer exists. Clearing it here covers that path.
  void TearDown() override { fs_testing::reset(); }
  std::string path(std::string_view name) const { return join_path(dir_, name); }
  // The default of four layers goes with bundles made by make(4, 2). A test that writes another
  // geometry has to pass the matching layer count, since the pin is compared with the bundle's
  // configuration.
  Result<Qwen35DravV2LanguageMtpModel, NnError> load(std::string_view profile, std::uint32_t layers = 4) const {
    return Qwen35DravV2LanguageMtpModel::load_bundle_profile(dir_, profile, backend(), TinyBundle::pin(layers, 2));
  }
  // Has to stay declared before dir_, whose initializer calls path() on it.
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(BundleModelTest, LoadsEitherProfileWithTheIdentitiesAndLedgersOfItsFiles) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::S34}) {
    TinyBundle bundle = TinyBundle::make(4, 2, codec);
    // Sets the claim in the manifest so that the check below can see it carried through to
    // declared_official_payload_authenticated.
    bundle.edit_manifest = [](json::Object& m) { m.set("official_payload_authenticated", json::Value(true)); };
    bundle.write(dir_);
    std::uint64_t fp32 = 0;
    // Preserved tensors are stored as BF16 but held as 32-bit floats, hence 4 bytes an element: a
    // vector of 32 takes 64 bytes in the file and adds 128 to the resident total.
    for (const auto& [name, t] : bundle.preserved) fp32 += 4 * *checked_product(t.shape);
    std::uint64_t asset_bytes = 0;
    for (const auto& [name, bytes] : bundle.assets) asset_bytes += file_size(path(name));
    const auto preserved_image = *read_regular(path("preserved.safetensors"), kPreservedFileLimit);

    // Keeps both models of one codec alive so that they can be compared with each other after the
    // inner loop; index 0 is compact and 1 near-lossless, following the order of the pairs.
    std::vector<Qwen35DravV2LanguageMtpModel> loaded;
    for (const auto& [profile, file] : {std::pair{"compact-v1", "compact.qdrav2"},
                                        std::pair{"near-lossless-v1", "near-lossless.qdrav2"}}) {
      auto model = load(profile);
      ASSERT_TRUE(model) << model.error().message();
      // A second reader over the same file gives the package id and resident ledger without going
      // through the model load.
      auto reader = DravV2PackageReader::new_strict(*open_regular(path(file), "DRAV V2 profile"));
      ASSERT_TRUE(reader);
      const auto package = *read_regular(path(file), 1 << 30);
      // The host load finds the very identity the admission finds (whose test checks each
      // field against the files); a few of them against the files here too.
      auto admitted = Qwen35DravV2BundleAdmission::admit(dir_, profile, TinyBundle::pin(4, 2));
      ASSERT_TRUE(admitted) << admitted.error().message();
      EXPECT_EQ(model->identity, admitted->identity);
      EXPECT_EQ(model->identity.profile, profile);
      EXPECT_EQ(model->config, bundle.config);
      EXPECT_EQ(model->identity.package_id, hash_bytes(package));
      EXPECT_EQ(model->identity.package_id, reader->package_id().to_string());
      EXPECT_EQ(model->identity.preserved_package_id, hash_bytes(preserved_image));
      EXPECT_EQ(model->source_identity_status, "verified");
      EXPECT_EQ(model->identity.serialized_bytes, file_size(path(file)));
      EXPECT_EQ(model->identity.preserved_serialized_bytes, file_size(path("preserved.safetensors")));
      EXPECT_EQ(model->manifest_bytes, file_size(path("quarvel.json")));
      EXPECT_EQ(model->hf_asset_bytes, asset_bytes);
      // The total covers the manifest, the assets, the preserved file and the one package that was
      // asked for. The other profile's package lies in the same directory and must not be counted.
      EXPECT_EQ(model->loaded_bundle_bytes, file_size(path("quarvel.json")) + asset_bytes + file_size(path(file)) +
                                                file_size(path("preserved.safetensors")));
      EXPECT_EQ(model->identity.drav_resident_bytes, reader->indexed_runtime_ledger()->resident_bytes);
      EXPECT_EQ(model->resident_bytes, model->identity.drav_resident_bytes + fp32);
      EXPECT_TRUE(model->declared_official_payload_authenticated);
      EXPECT_FALSE(model->device_resident_drav);
      EXPECT_EQ(model->tokenizer_json, bundle.assets.at("tokenizer.json"));
      EXPECT_EQ(model->tokenizer_config_json, bundle.assets.at("tokenizer_config.json"));
      EXPECT_EQ(model->runner.vocab_size(), 96u);
      EXPECT_EQ(model->runner.layers().size(), 4u);
      // The head is bound to the runner it was validated against.
      EXPECT_EQ(model->mtp.core().runner_identity, model->runner.identity());
      loaded.push_back(std::move(*model));
    }
    const auto& compact = loaded[0];
    const auto& near = loaded[1];
    // The profiles are two packages under one manifest, so whatever comes from the manifest,
    // config or preserved file must agree, while the package's own id and sizes must differ.
    EXPECT_EQ(compact.identity.manifest_package_id, near.identity.manifest_package_id);
    EXPECT_EQ(compact.identity.config_package_id, near.identity.config_package_id);
    EXPECT_EQ(compact.identity.preserved_package_id, near.identity.preserved_package_id);
    EXPECT_EQ(compact.identity.preserved_fp32_bytes, near.identity.preserved_fp32_bytes);
    EXPECT_NE(compact.identity.package_id, near.identity.package_id);
    EXPECT_NE(compact.identity.serialized_bytes, near.identity.serialized_bytes);
    EXPECT_NE(compact.identity.drav_resident_bytes, near.identity.drav_resident_bytes);
  }
}

TEST_F(BundleModelTest, TheLoadedRunnerRunsAPromptAndADecodeStep) {
  TinyBundle::make(4, 2).write(dir_);
  auto model = load("compact-v1");
  ASSERT_TRUE(model) << model.error().message();
  auto cache = model->runner.new_cache(8);
  ASSERT_TRUE(cache);
  // Token 95 is the last valid id of the 96-entry vocabulary, so the prompt also touches the upper
  // edge of the embedding table.
  const std::vector<std::uint32_t> prompt = {1, 2, 95};
  auto first = model->runner.forward(prompt, *cache);
  ASSERT_TRUE(first) << first.error().message();
  // Hidden states come back for all three prompt positions, 32 values each, but logits only for
  // the last position. Both sizes happen to be 96, so they are written out differently to keep
  // them apart.
  EXPECT_EQ(first->final_hidden_states.size(), 3u * 32u);
  EXPECT_EQ(first->last_logits.size(), 96u);
  const std::vector<std::uint32_t> next = {4};
  auto second = model->runner.forward(next, *cache);
  ASSERT_TRUE(second) << second.error().message();
  // The cache carries the position between calls: three prompt tokens fill positions 0 to 2, so
  // the decode step starts at 3.
  EXPECT_EQ(second->position_start, 3u);
}

TEST_F(BundleModelTest, TheShippedPinRefusesTheSmallGeometry) {
  TinyBundle::make().write(dir_);
  // With no pin argument the load falls back to the built-in one. The expected error is taken from
  // the validator itself, so the test holds the load to that same refusal instead of repeating its
  // text.
  auto model = Qwen35DravV2LanguageMtpModel::load_bundle_profile(dir_, "compact-v1", backend());
  ASSERT_FALSE(model);
  EXPECT_EQ(model.error(), validate_pinned_qwen36_27b(TinyBundle::make().config, kQwen36PinnedRevision).error());
}

TEST_F(BundleModelTest, RefusesABadProfileNameBeforeAnyFileIsOpened) {
  for (const std::string_view profile : {"compact", "Compact-v1", "near-lossless", ""}) {
    // The directory does not exist, so a load that touched the disk before judging the profile
    // name would report a file error instead of the one expected here.
    auto model = Qwen35DravV2LanguageMtpModel::load_bundle_profile(path("missing"), profile, backend(),
                                                                    TinyBundle::pin());
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().message(), "invalid model artifact: profile must be `compact-v1` or `near-lossless-v1`");
  }
}

// One altered bundle and the error it must give. `setup` runs before the bundle is written, and
// `message` is compared with NnError::text, which lacks the prefix that message() puts in front
// for the kind.
struct FailureCase {
  std::string label;
  std::function<void(TinyBundle&)> setup;
  NnError::Kind kind;
  std::string message;
};

// Returns a reference into the manifest, so a set() on it edits the manifest in place. The key
// must exist and hold an object, because both lookups are dereferenced directly.
json::Object& object_at(json::Object& m, std::string_view key) { return *m.find(key)->as_object(); }

TEST_F(BundleModelTest, ReportsEachPreservedAndPackageClaimApart) {
  using K = NnError::Kind;
  // Lowers the claim by one and leaves the preserved file alone, so only the comparison of claim
  // and payload can fail.
  const auto nudge_payload = [](json::Object& m) {
    auto& p = object_at(m, "preserved");
    p.set("payload_bytes", json::Value(*p.find("payload_bytes")->as_u64() - 1));
  };
  const std::vector<FailureCase> cases = {
      {"a preserved file one byte longer than claimed",
       [](TinyBundle& b) {
         // The altered image goes in through after_manifest, so the manifest keeps the claims of
         // the original image and the two disagree by one byte.
         auto image = testing::safetensors_image(b.preserved);
         image.push_back(' ');
         b.after_manifest["preserved.safetensors"] = image;
       },
       K::Provenance, "preserved serialized-byte ledger differs from bundle manifest"},
      {"a preserved file with one flipped byte",
       [](TinyBundle& b) {
         auto image = testing::safetensors_image(b.preserved);
         // Changes a single bit and no length, so the serialized-size check passes and the
         // identity has to catch it.
         image.back() ^= 1;
         b.after_manifest["preserved.safetensors"] = image;
       },
       K::Provenance, "preserved tensor identity differs from bundle manifest"},
      {"a preserved payload claim off by one",
       [&](TinyBundle& b) { b.edit_manifest = nudge_payload; },
       K::Provenance, "preserved payload ledger differs from bundle manifest"},
      {"the package is checked before the preserved payload",
       [&](TinyBundle& b) {
         // Breaks two claims at once; getting the package error shows which comparison comes
         // first. This lambda runs during write(), after `setup` has returned, and still refers to
         // nudge_payload, which therefore has to live in the test body.
         b.edit_manifest = [&](json::Object& m) {
           nudge_payload(m);
           auto& compact = object_at(object_at(m, "profiles"), "compact-v1");
           compact.set("resident_bytes", json::Value(*compact.find("resident_bytes")->as_u64() + 1));
         };
       },
       K::Provenance, "DRAV V2 profile identity, codec, or physical ledger differs from manifest"},
      {"a preserved tensor count claim off by one",
       [](TinyBundle& b) {
         b.edit_manifest = [](json::Object& m) {
           auto& p = object_at(m, "preserved");
           p.set("tensors", json::Value(*p.find("tensors")->as_u64() + 1));
         };
       },
       K::Provenance, "preserved tensor count differs from bundle manifest"},
      {"a package without one matrix fails in coverage, not in the loader",
       [](TinyBundle& b) {
         // Drops the matrix before writing, so the manifest describes the reduced package
         // consistently. The refusal then comes from the coverage check, as InvalidArtifact,
         // rather than from a provenance mismatch.
         std::erase_if(b.compact_tensors, [](const auto& t) { return t.name == "lm_head.weight"; });
       },
       K::InvalidArtifact, "matrix `lm_head.weight` must occur exactly once in the DRAV V2 profile"},
      {"a preserved tensor stored as F32 fails in coverage",
       [](TinyBundle& b) {
         // F32 needs twice the bytes of BF16, so the data is doubled along with the type: 32
         // elements go from 64 to 128 bytes. The file stays well formed and only the type is
         // wrong.
         auto& t = b.preserved.at("model.language_model.norm.weight");
         t.dtype = "F32";
         t.data.resize(t.data.size() * 2, 0);
       },
       K::InvalidArtifact, "preserved tensor `model.language_model.norm.weight` must occur exactly once as exact BF16"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    // A new bundle per case keeps one case's edits out of the next; its files replace those of the
    // case before in the same directory.
    TinyBundle bundle = TinyBundle::make(4, 2);
    c.setup(bundle);
    bundle.write(dir_);
    auto model = load("compact-v1");
    ASSERT_FALSE(model);
    EXPECT_EQ(model.error().kind, c.kind);
    EXPECT_EQ(model.error().text, c.message);
  }
}

// Counts the read calls of the process from now on and, at the one numbered `fire_at`
// (from 1), runs `action` just before it.
struct ReadCounter {
  std::uint64_t seen = 0;
  // Zero means the action does not run, because `seen` is already 1 at the first comparison.
  std::uint64_t fire_at = 0;
  std::function<void()> action;

  // The hook serves one read and keeps a raw pointer to this counter, so the counter must stay in
  // place until fs_testing::reset().
  void arm() { fs_testing::before_next_read(&ReadCounter::hook, this); }
  static void hook(void* context) {
    auto* self = static_cast<ReadCounter*>(context);
    // Counting before comparing makes the numbering start at 1. Setting the hook again afterwards
    // is what keeps the count going past the first read.
    if (++self->seen == self->fire_at && self->action) self->action();
    self->arm();
  }
};

// Writes the last byte back, with its top bit toggled if `flip` is set. The size stays the same
// either way, so only the content tells the two cases apart for a check by bytes.
void rewrite_last_byte(const std::string& path, bool flip) {
  const int fd = ::open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  const off_t end = ::lseek(fd, 0, SEEK_END);
  std::uint8_t byte = 0;
  ASSERT_EQ(::pread(fd, &byte, 1, end - 1), 1);
  if (flip) byte ^= 0x80;
  ASSERT_EQ(::pwrite(fd, &byte, 1, end - 1), 1);
  ::close(fd);
}

// Two counting runs locate the final check within a load, then two more loads rewrite the package
// at just that point. It relies on a load making the same number of reads each time and on the
// check making the last of them.
TEST_F(BundleModelTest, TheUnchangedCheckAfterTheWeightsSeesAPackageRewrittenMeanwhile) {
  TinyBundle::make(4, 2).write(dir_);
  // Every read call of a load, and how many of them the final unchanged check makes.
  ReadCounter all;
  all.arm();
  ASSERT_TRUE(load("compact-v1"));
  fs_testing::reset();
  auto reader = DravV2PackageReader::new_strict(*open_regular(path("compact.qdrav2"), "DRAV V2 profile"));
  ASSERT_TRUE(reader);
  ReadCounter verify;
  verify.arm();
  ASSERT_TRUE(reader->verify_unchanged());
  fs_testing::reset();
  ASSERT_GT(all.seen, verify.seen);
  // If a load made 100 reads and the check 12 of them, the check would cover reads 89 to 100, and
  // 100 - 12 + 1 = 89 is its first.
  const std::uint64_t first_verify_read = all.seen - verify.seen + 1;

  // The harmless rewrite has to come first: both rounds use one file, and the flipped byte stays
  // in it.
  for (const bool flip : {false, true}) {
    SCOPED_TRACE(flip ? "other bytes" : "the same bytes");
    ReadCounter counter;
    counter.fire_at = first_verify_read;
    counter.action = [&] { rewrite_last_byte(path("compact.qdrav2"), flip); };
    counter.arm();
    auto model = load("compact-v1");
    fs_testing::reset();
    // Holds for the refused load as well, so the check reads as much as in the counting run before
    // it reports the change. A different count would mean the action fired at the wrong read.
    EXPECT_EQ(counter.seen, all.seen);
    if (!flip) {
      EXPECT_TRUE(model) << model.error().message();
    } else {
      ASSERT_FALSE(model);
      EXPECT_EQ(model.error().kind, NnError::Kind::Provenance);
      EXPECT_TRUE(model.error().text.starts_with("DRAV V2 profile changed: ")) << model.error().text;
    }
  }
}

// Pairs a real package on disk with a preserved image built in memory, so a test can choose
// arbitrary preserved tensors without making a whole bundle agree with them.
class BundleSourceTest : public BundleModelTest {
 protected:
  // The source over the compact package of a tiny bundle and `preserved`.
  std::unique_ptr<DravV2QwenSource> source(const std::map<std::string, testing::PreservedTensor>& preserved) {
    TinyBundle::make(2, 2).write(dir_);
    auto reader = DravV2PackageReader::new_strict(*open_regular(path("compact.qdrav2"), "DRAV V2 profile"));
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(reader);
    auto image = SafeTensorsReader::from_image(testing::safetensors_image(preserved));
    EXPECT_TRUE(image) << image.error().message();
    return std::make_unique<DravV2QwenSource>(std::move(*reader), std::move(*image));
  }
};

TEST_F(BundleSourceTest, TensorsMustHaveExactlyTheAskedShapeAndBeExactBf16) {
  const auto values = testing::bf16_bytes(32, 3);
  auto src = source({{"row", {"BF16", {1, 32}, values}},
                     {"vec", {"BF16", {32}, values}},
                     {"wide", {"F32", {16}, std::vector<std::uint8_t>(64, 0)}}});
  const std::vector<std::uint64_t> flat = {32};
  auto shaped = src->tensor_f32_exact("row", flat);
  ASSERT_FALSE(shaped);
  // Both shapes hold 32 elements, which is why the error carries 32 twice: [1, 32] is refused for
  // [32] even though the data would fit.
  EXPECT_EQ(shaped.error(), NnError::shape_mismatch(32, 32));
  // Sixteen F32 values fill the 64 bytes and match the asked shape, leaving the type as the only
  // reason to refuse.
  const std::vector<std::uint64_t> sixteen = {16};
  auto wide = src->tensor_f32_exact("wide", sixteen);
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error(), NnError::invalid_artifact("preserved tensor `wide` is not exact BF16"));
  auto missing = src->tensor_f32_exact("absent", flat);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), NnError::missing_tensor("absent"));
  auto vec = src->tensor_f32_exact("vec", flat);
  ASSERT_TRUE(vec) << vec.error().message();
  ASSERT_EQ(vec->size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    // BF16 is the upper half of a 32-bit float, stored low byte first. Bytes 0x80 0x3F give
    // 0x3F80, which widens to 0x3F800000, or 1.0. Comparing bits rather than values makes the
    // check exact.
    const std::uint16_t bits = static_cast<std::uint16_t>(values[2 * i] | (values[2 * i + 1] << 8));
    EXPECT_EQ(std::bit_cast<std::uint32_t>((*vec)[i]), std::uint32_t{bits} << 16) << i;
  }
}

TEST_F(BundleSourceTest, MatricesMustHaveExactlyTheAskedGeometry) {
  auto src = source({});
  auto head = src->projection_exact("lm_head.weight", 96, 32);
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->rows(), 96u);
  EXPECT_EQ(head->activation_arithmetic(), ActivationArithmetic::Exact);
  // The transposed request has the same number of elements, so it shows that rows and columns are
  // compared separately.
  auto wrong = src->projection_exact("lm_head.weight", 32, 96);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(),
            NnError::invalid_artifact("DRAV V2 matrix `lm_head.weight` has geometry 96x32, expected 32x96"));
  auto table = src->token_embedding_exact("model.language_model.embed_tokens.weight", 96, 32);
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->vocab(), 96u);
  EXPECT_NE(table->packaged_matrix(), nullptr);
  // One row fewer than stored is an error, not a request for a prefix of the table.
  auto short_table = src->token_embedding_exact("model.language_model.embed_tokens.weight", 95, 32);
  ASSERT_FALSE(short_table);
  EXPECT_EQ(short_table.error().kind, NnError::Kind::InvalidArtifact);
  // Neither the successful reads nor the refused ones may leave the package marked as in use.
  EXPECT_FALSE(src->package().in_use());
}

// Issues a second read from inside the first. The hook does not set itself again, so it fires
// once, and it stores the error for the test to examine after the outer read has returned.
struct NestedRead {
  DravV2QwenSource* source = nullptr;
  bool table = false;
  std::optional<NnError> error;
  static void hook(void* context) {
    auto* self = static_cast<NestedRead*>(context);
    if (self->table) {
      auto t = self->source->token_embedding_exact("model.language_model.embed_tokens.weight", 96, 32);
      if (!t) self->error = t.error();
    } else {
      auto p = self->source->projection_exact("lm_head.weight", 96, 32);
      if (!p) self->error = p.error();
    }
  }
};

TEST_F(BundleSourceTest, AReadIssuedDuringAnotherFailsAtOnceAndLeavesTheOuterReadWhole) {
  auto src = source({{"vec", {"BF16", {32}, testing::bf16_bytes(32, 3)}}});
  for (const bool table : {false, true}) {
    NestedRead nested{src.get(), table, std::nullopt};
    // Fires at the first read call of the outer projection, at which point the outer read already
    // holds the package.
    fs_testing::before_next_read(&NestedRead::hook, &nested);
    auto outer = src->projection_exact("lm_head.weight", 96, 32);
    ASSERT_TRUE(outer) << outer.error().message();
    ASSERT_TRUE(nested.error.has_value());
    EXPECT_EQ(*nested.error, NnError::backend(table ? "reentrant DRAV V2 token-table read"
                                                    : "reentrant DRAV V2 matrix read"));
  }
  {
    // The guard is held only to the end of its block, so the next block starts with the source
    // free.
    auto held = src->preserved().exclusive();
    const std::vector<std::uint64_t> shape = {32};
    auto busy = src->tensor_f32_exact("vec", shape);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), NnError::backend("reentrant preserved tensor read"));
  }
  {
    // A busy package must surface as a Backend error. If coverage reported InvalidArtifact here, a
    // passing conflict would look like a matrix missing from the package.
    auto held = src->package().exclusive();
    auto schema = combined_schema(testing::tiny_config(2, 2));
    ASSERT_TRUE(schema);
    auto coverage = validate_coverage(*src, *schema);
    ASSERT_FALSE(coverage);
    EXPECT_EQ(coverage.error().kind, NnError::Kind::Backend);
  }
  // Shared users may overlap; an exclusive one then waits for none of them and fails.
  auto a = src->package().shared();
  auto b = src->package().shared();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(src->package().exclusive().has_value());
}

}  // namespace
}  // namespace quarvel
