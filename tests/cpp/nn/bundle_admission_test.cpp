/*
 * Runs bundle admission against small bundles written to a temporary directory and checks what it
 * accepts, what it refuses and with which message. A test builds a TinyBundle, changes it in
 * memory, in its manifest or on disk, writes it and calls admit() with the matching small pin.
 * Admission ties a manifest to its asset files, a preserved tensor file and the package of the
 * chosen profile, so a fault is often made by changing one side alone. Later tests call the
 * schema, coverage and asset steps directly.
 */
#include "nn/model/bundle_admission.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "format/drav_v2_reader.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "support/temp_dir.hpp"
#include "tiny_bundle.hpp"

namespace quarvel {
namespace {

using testing::TinyBundle;

class BundleAdmissionTest : public ::testing::Test {
 protected:
  // Runs even when an ASSERT ends a test early, so a read hook that points to a dead local object
  // cannot fire in the next test.
  void TearDown() override { fs_testing::reset(); }
  std::string path(std::string_view name) const { return join_path(dir_, name); }
  testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  std::string dir_ = tmp_.path();
};

// The key must exist and hold an object, since neither lookup is checked. The returned reference
// lets callers edit the manifest in place.
json::Object& object_at(json::Object& m, std::string_view key) { return *m.find(key)->as_object(); }
json::Array& assets_of(json::Object& m) { return *m.find("hf_assets")->as_array(); }

// Walks both codecs and both profiles, with one bundle on disk per codec. The expected identities
// are computed from the files and the bundle, not from the admission's own results.
TEST_F(BundleAdmissionTest, AdmitsEitherProfileOfAValidBundleWithItsIdentitiesAndLedgers) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::S34}) {
    TinyBundle bundle = TinyBundle::make(4, 2, codec);
    bundle.write(dir_);
    std::uint64_t fp32 = 0;
    // Preserved tensors are counted at 4 bytes per element, their size as f32 and not as stored: a
    // tensor of shape {2, 3} adds 24.
    for (const auto& [name, t] : bundle.preserved) fp32 += 4 * *checked_product(t.shape);
    const auto manifest = *read_regular(path("quarvel.json"), kBundleManifestLimit);
    for (const auto& [profile, file] : {std::pair{"compact-v1", "compact.qdrav2"},
                                        std::pair{"near-lossless-v1", "near-lossless.qdrav2"}}) {
      auto admission = Qwen35DravV2BundleAdmission::admit(dir_, profile, TinyBundle::pin(4, 2));
      ASSERT_TRUE(admission) << admission.error().message();
      const auto package = *read_regular(path(file), 1 << 30);
      // A second, independent open of the same package gives an id and a resident size to compare
      // with.
      auto reader = DravV2PackageReader::new_strict(*open_regular(path(file), "DRAV V2 profile"));
      ASSERT_TRUE(reader);
      EXPECT_EQ(admission->config, bundle.config);
      EXPECT_EQ(admission->identity.profile, profile);
      EXPECT_EQ(admission->package_file, file);
      EXPECT_EQ(admission->preserved_file, "preserved.safetensors");
      // The id of a file is the hash of its whole contents, so the bytes read from disk are hashed
      // again here.
      EXPECT_EQ(admission->identity.manifest_package_id, hash_bytes(manifest));
      EXPECT_EQ(admission->identity.config_package_id, hash_bytes(bundle.assets.at("config.json")));
      EXPECT_EQ(admission->identity.package_id, hash_bytes(package));
      EXPECT_EQ(admission->identity.package_id, reader->package_id().to_string());
      EXPECT_EQ(admission->identity.preserved_package_id,
                hash_bytes(*read_regular(path("preserved.safetensors"), 1 << 26)));
      EXPECT_EQ(admission->identity.source_revision, kQwen36PinnedRevision);
      EXPECT_EQ(admission->identity.completion_id, "completion");
      EXPECT_EQ(admission->identity.campaign_id, "campaign");
      EXPECT_EQ(admission->identity.admission_id, "admission");
      EXPECT_EQ(admission->identity.selection_id, "selection");
      EXPECT_EQ(admission->identity.source_model_id, "Qwen/Qwen3.6-27B");
      EXPECT_EQ(admission->identity.matrix_tensors, bundle.compact_tensors.size());
      EXPECT_EQ(admission->identity.preserved_tensors, bundle.preserved.size());
      // The serialized size is the length of the file; the resident size below comes from the
      // reader's runtime ledger and is a separate figure.
      EXPECT_EQ(admission->identity.serialized_bytes, package.size());
      EXPECT_EQ(admission->identity.preserved_serialized_bytes, testing::safetensors_image(bundle.preserved).size());
      EXPECT_EQ(admission->identity.drav_resident_bytes, reader->indexed_runtime_ledger()->resident_bytes);
      EXPECT_EQ(admission->identity.preserved_fp32_bytes, fp32);
      EXPECT_EQ(admission->identity.codec, codec);
    }
  }
}

TEST_F(BundleAdmissionTest, TheShippedPinRefusesTheSmallGeometry) {
  TinyBundle::make().write(dir_);
  // No pin is passed, so the default one applies, and a bundle that fits TinyBundle::pin() must
  // fail on its geometry.
  auto admission = Qwen35DravV2BundleAdmission::admit(dir_, "compact-v1");
  ASSERT_FALSE(admission);
  // The expected error comes from the validator itself, so this test checks that admission passes
  // it on, not how it is worded.
  EXPECT_EQ(admission.error(), validate_pinned_qwen36_27b(TinyBundle::make().config, kQwen36PinnedRevision).error());
  EXPECT_EQ(admission.error().kind, NnError::Kind::HfConfigKey);
}

// The name has to match exactly: a missing version, another case, an empty name and a trailing
// space are refused alike.
TEST_F(BundleAdmissionTest, RefusesABadProfileNameBeforeAnyFileIsOpened) {
  // The directory does not exist: a profile check that came later would fail on the manifest.
  for (const std::string_view profile : {"compact", "Compact-v1", "near-lossless", "", "compact-v1 "}) {
    auto admission = Qwen35DravV2BundleAdmission::admit(path("missing"), profile, TinyBundle::pin());
    ASSERT_FALSE(admission);
    EXPECT_EQ(admission.error().message(), "invalid model artifact: profile must be `compact-v1` or `near-lossless-v1`");
  }
}

TEST_F(BundleAdmissionTest, RefusesAPathWithANulByteBeforeAnySystemCall) {
  using namespace std::string_literals;
  TinyBundle::make().write(dir_);
  // The `s` suffix keeps the NUL and what follows it; a plain literal would end there and leave
  // the valid bundle directory. A system call would stop at the NUL too and see another path than
  // the one given.
  const std::string dir = dir_ + "\0/x"s;
  auto admission = Qwen35DravV2BundleAdmission::admit(dir, "compact-v1", TinyBundle::pin());
  ASSERT_FALSE(admission);
  EXPECT_EQ(admission.error().message(), "invalid model artifact: open bundle file " + join_path(dir, "quarvel.json") +
                                             ": file name contained an unexpected NUL byte");
}

// One false claim: setup changes a good bundle, and admission under the given profile must then
// fail with this kind and text.
struct FailureCase {
  std::string label;
  // Runs before write(). Changes to the bundle's own tensors and assets reach the manifest as
  // well, so the two agree; the edit_manifest, after_manifest and after_write members are there to
  // make them differ.
  std::function<void(TinyBundle&)> setup;
  std::string profile;
  NnError::Kind kind;
  std::string message;  // with "{dir}" for the bundle directory
};

// 5 is the length of the placeholder. The search starts over after each replacement, so dir must
// not contain the placeholder itself.
std::string replace_dir(std::string text, const std::string& dir) {
  for (std::size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// Changes the content but not the length, so a size check cannot notice it. The vector must not be
// empty.
void flip_last_byte(std::vector<std::uint8_t>& bytes) { bytes.back() ^= 1; }

// The kinds separate two sorts of refusal. Provenance means that a file differs from what the
// manifest claims. InvalidArtifact means that a manifest entry is not canonical, that a file does
// not open as its format, or that the tensors do not fit the schema.
TEST_F(BundleAdmissionTest, RefusesEachFalseClaimWithItsOwnMessage) {
  using K = NnError::Kind;
  const std::vector<FailureCase> cases = {
      {"assets in another order",
       [](TinyBundle& b) {
         // Both entries remain correct in themselves, so it is their order that gets refused.
         b.edit_manifest = [](json::Object& m) { std::swap(assets_of(m)[0], assets_of(m)[1]); };
       },
       "compact-v1", K::InvalidArtifact, "manifest HF asset `chat_template.jinja` is not canonical"},
      {"seven assets",
       [](TinyBundle& b) { b.edit_manifest = [](json::Object& m) { assets_of(m).pop_back(); }; },
       "compact-v1", K::InvalidArtifact, "manifest HF asset catalog is incomplete"},
      {"nine assets",
       [](TinyBundle& b) {
         // The ninth entry is a copy of the last one and well formed, so the number of entries is
         // what is wrong.
         b.edit_manifest = [](json::Object& m) { assets_of(m).push_back(assets_of(m).back()); };
       },
       "compact-v1", K::InvalidArtifact, "manifest HF asset catalog is incomplete"},
      {"an asset claimed over its cap is refused unread",
       [](TinyBundle& b) {
         b.edit_manifest = [](json::Object& m) {
           assets_of(m)[2].as_object()->set("bytes", json::Value(65537));
         };
         // Were the file read, its absence would be the failure.
         b.after_write = [](const std::string& dir) { ::unlink(join_path(dir, "configuration.json").c_str()); };
       },
       "compact-v1", K::InvalidArtifact, "manifest HF asset `configuration.json` is not canonical"},
      {"an asset with an empty identity",
       [](TinyBundle& b) {
         // An empty id is refused as a malformed entry, not as a hash that differs.
         b.edit_manifest = [](json::Object& m) { assets_of(m)[5].as_object()->set("package_id", json::Value("")); };
       },
       "compact-v1", K::InvalidArtifact, "manifest HF asset `tokenizer.json` is not canonical"},
      {"one changed byte of the last asset",
       [](TinyBundle& b) {
         // Works on a copy and hands it over through after_manifest, so the manifest still holds
         // the identity of the unchanged bytes.
         auto changed = b.assets.at("vocab.json");
         flip_last_byte(changed);
         b.after_manifest["vocab.json"] = changed;
       },
       "compact-v1", K::Provenance, "HF asset `vocab.json` differs from manifest"},
      {"an asset longer than its claim",
       [](TinyBundle& b) {
         // The claimed bytes are still there in front; the one added byte must be enough for a
         // refusal.
         auto longer = b.assets.at("merges.txt");
         longer.push_back('\n');
         b.after_manifest["merges.txt"] = longer;
       },
       "compact-v1", K::Provenance, "HF asset `merges.txt` differs from manifest"},
      {"a config.json that is not UTF-8 but matches its claim",
       [](TinyBundle& b) { b.assets["config.json"].push_back(0xff); },
       "compact-v1", K::HfConfigKey, "config.json is not UTF-8"},
      {"a preserved file longer than its claim",
       [](TinyBundle& b) {
         // The message is that of the manifest comparison and not of the reader, although the
         // extra byte would break the tensor layout as well.
         auto image = testing::safetensors_image(b.preserved);
         image.push_back(0);
         b.after_manifest["preserved.safetensors"] = image;
       },
       "compact-v1", K::Provenance, "preserved tensor identity or physical ledger differs from manifest"},
      {"a preserved file with one changed byte",
       [](TinyBundle& b) {
         // The last byte is tensor data, so the header, the layout and the size all stay valid and
         // the identity has to catch the change.
         auto image = testing::safetensors_image(b.preserved);
         flip_last_byte(image);
         b.after_manifest["preserved.safetensors"] = image;
       },
       "compact-v1", K::Provenance, "preserved tensor identity or physical ledger differs from manifest"},
      {"a preserved payload claim off by one",
       [](TinyBundle& b) {
         // Here the file is right and the claim wrong, by one byte too few.
         b.edit_manifest = [](json::Object& m) {
           auto& p = object_at(m, "preserved");
           p.set("payload_bytes", json::Value(*p.find("payload_bytes")->as_u64() - 1));
         };
       },
       "compact-v1", K::Provenance, "preserved tensor identity or physical ledger differs from manifest"},
      {"the near-lossless package replaced by the compact one",
       [](TinyBundle& b) { b.after_write = [](const std::string& dir) {
         // The replacement is a valid package of the other profile, so it opens and the comparison
         // with the manifest has to refuse it. The target already exists, and without
         // overwrite_existing the copy would fail.
         std::filesystem::copy_file(join_path(dir, "compact.qdrav2"), join_path(dir, "near-lossless.qdrav2"),
                                    std::filesystem::copy_options::overwrite_existing);
       }; },
       "near-lossless-v1", K::Provenance, "DRAV V2 profile identity, codec, or physical ledger differs from manifest"},
      {"a packing that is not the package's codec",
       [](TinyBundle& b) { b.edit_manifest = [](json::Object& m) { m.set("packing", json::Value("b3")); }; },
       "compact-v1", K::Provenance, "DRAV V2 profile identity, codec, or physical ledger differs from manifest"},
      {"a resident claim off by one",
       [](TinyBundle& b) {
         // The claim is one byte too high and still refused: the resident size is compared for
         // equality, not used as an upper limit.
         b.edit_manifest = [](json::Object& m) {
           auto& p = object_at(object_at(m, "profiles"), "compact-v1");
           p.set("resident_bytes", json::Value(*p.find("resident_bytes")->as_u64() + 1));
         };
       },
       "compact-v1", K::Provenance, "DRAV V2 profile identity, codec, or physical ledger differs from manifest"},
      {"a package that is not a package",
       [](TinyBundle& b) {
         // Replaces the file after the manifest is written. The refusal carries the reader's own
         // text, so the package is opened before its ledger is compared.
         b.after_write = [](const std::string& dir) {
           std::ofstream(join_path(dir, "compact.qdrav2"), std::ios::binary | std::ios::trunc) << "not a package";
         };
       },
       "compact-v1", K::InvalidArtifact, "open DRAV V2 profile: {reader}"},
      {"a preserved tensor count claim off by one",
       [](TinyBundle& b) {
         // The identity and the sizes still hold, so this reaches the separate check of the tensor
         // count, with its own message.
         b.edit_manifest = [](json::Object& m) {
           auto& p = object_at(m, "preserved");
           p.set("tensors", json::Value(*p.find("tensors")->as_u64() + 1));
         };
       },
       "compact-v1", K::Provenance, "preserved tensor count differs from bundle manifest"},
      {"a preserved image whose header is not JSON",
       [](TinyBundle& b) {
         // The prefix says 8, which is the length of `not json`, and one data byte follows. The
         // framing is right, so the JSON parse has to fail.
         std::vector<std::uint8_t> image = {8, 0, 0, 0, 0, 0, 0, 0};
         for (char c : std::string_view("not json")) image.push_back(static_cast<std::uint8_t>(c));
         image.push_back(0);
         b.preserved_image = image;
       },
       "compact-v1", K::InvalidArtifact, "open preserved safetensors: {preserved}"},
      {"a transposed matrix",
       [](TinyBundle& b) {
         // Swapping the two dimensions keeps the number of elements, so no size check would show
         // it.
         auto& t = b.compact_tensors[0];
         std::swap(t.dims[0], t.dims[1]);
       },
       "compact-v1", K::InvalidArtifact, "matrix `lm_head.weight` shape or transform differs from Qwen schema"},
      {"a matrix with a signed transform",
       [](TinyBundle& b) { b.compact_tensors[1].transform = DravV2Transform::signed_rht(1, 2); },
       "compact-v1", K::InvalidArtifact, "matrix `{second}` shape or transform differs from Qwen schema"},
      {"a matrix missing from the package",
       [](TinyBundle& b) { b.compact_tensors.erase(b.compact_tensors.begin()); },
       "compact-v1", K::InvalidArtifact, "matrix `lm_head.weight` must occur exactly once in the DRAV V2 profile"},
      {"a matrix also in the preserved file",
       [](TinyBundle& b) {
         // The tensor is valid in itself, with 96 * 32 elements of BF16; the fault is that its
         // name now occurs in both files.
         b.preserved["lm_head.weight"] = testing::PreservedTensor{"BF16", {96, 32}, testing::bf16_bytes(96 * 32, 1)};
       },
       "compact-v1", K::InvalidArtifact, "matrix `lm_head.weight` must occur exactly once in the DRAV V2 profile"},
      {"a preserved tensor stored as F32",
       [](TinyBundle& b) {
         // F32 takes 4 bytes where BF16 takes 2, so the data is doubled. Otherwise the file would
         // fail its own layout check before the dtype is held against the schema.
         auto& t = b.preserved.at("model.language_model.norm.weight");
         t.dtype = "F32";
         t.data.resize(2 * t.data.size());
       },
       "compact-v1", K::InvalidArtifact,
       "preserved tensor `model.language_model.norm.weight` must occur exactly once as exact BF16"},
      {"a preserved tensor stored as F16",
       [](TinyBundle& b) { b.preserved.at("model.language_model.norm.weight").dtype = "F16"; },
       "compact-v1", K::InvalidArtifact,
       "preserved tensor `model.language_model.norm.weight` must occur exactly once as exact BF16"},
      {"a preserved tensor of another shape",
       [](TinyBundle& b) { b.preserved.at("model.language_model.norm.weight").shape = {1, 32}; },
       "compact-v1", K::InvalidArtifact,
       "preserved tensor `model.language_model.norm.weight` must occur exactly once as exact BF16"},
      {"a preserved tensor also in the package",
       [](TinyBundle& b) {
         // A 1 by 32 matrix under a name that belongs in the preserved file, where it stays as
         // well.
         b.compact_tensors.push_back(testing::random_tensor("model.language_model.norm.weight", 1, 32, 128,
                                                            DravV2Codec::D2, 1, 3));
         // Appending put the name out of place, so the list is brought back into name order.
         std::sort(b.compact_tensors.begin(), b.compact_tensors.end(),
                   [](const auto& x, const auto& y) { return x.name < y.name; });
       },
       "compact-v1", K::InvalidArtifact,
       "preserved tensor `model.language_model.norm.weight` must occur exactly once as exact BF16"},
      {"an extra package matrix",
       [](TinyBundle& b) {
         // The name sorts behind the others, so appending it keeps the list in name order without
         // a sort.
         b.compact_tensors.push_back(testing::random_tensor("zz.extra.weight", 4, 4, 128, DravV2Codec::D2, 1, 3));
       },
       "compact-v1", K::InvalidArtifact, "unexpected DRAV V2 matrix `zz.extra.weight`"},
      {"an extra preserved tensor",
       [](TinyBundle& b) { b.preserved["zz.extra"] = testing::PreservedTensor{"BF16", {2}, {0, 0, 0, 0}}; },
       "compact-v1", K::InvalidArtifact, "unexpected preserved tensor `zz.extra`"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from an empty directory, so a file left by the one before cannot stand in
    // for a file that should be missing.
    ASSERT_TRUE(tmp_.clear());
    TinyBundle bundle = TinyBundle::make();
    c.setup(bundle);
    bundle.write(dir_);
    auto admission = Qwen35DravV2BundleAdmission::admit(dir_, c.profile, TinyBundle::pin());
    ASSERT_FALSE(admission);
    EXPECT_EQ(admission.error().kind, c.kind) << admission.error().message();
    std::string expected = replace_dir(c.message, dir_);
    // Texts that depend on the bundle are filled in here: {second} is the name of the matrix at
    // index 1, which the table does not know beforehand.
    if (const auto at = expected.find("{second}"); at != std::string::npos) {
      expected.replace(at, 8, bundle.compact_tensors[1].name);
    }
    if (const auto at = expected.find("{preserved}"); at != std::string::npos) {
      // The inner message is taken from the reader on the same broken image, so the case pins the
      // words around it and not the reader's own wording.
      auto reader = SafeTensorsReader::from_image(*bundle.preserved_image);
      ASSERT_FALSE(reader);
      expected.replace(at, 11, reader.error().message());
    }
    if (const auto at = expected.find("{reader}"); at != std::string::npos) {
      // The same for the package, but read from disk, because the case damaged the file there and
      // not the bundle in memory.
      auto reader = DravV2PackageReader::new_strict(*open_regular(path("compact.qdrav2"), "DRAV V2 profile"));
      ASSERT_FALSE(reader);
      expected.replace(at, 8, reader.error().message());
    }
    // `text` leaves out what message() puts in front for the kind, such as `invalid model
    // artifact: `.
    EXPECT_EQ(admission.error().text, expected);
  }
}

// A failure found by one of the inner steps has to come out of admission whole, with nothing put
// in front. Where it can, a case gets its expected error by calling that step directly.
TEST_F(BundleAdmissionTest, PassesTheManifestAndConfigurationFailuresThroughUnchanged) {
  // Forty characters, the length of a full commit hash, but not the pinned revision.
  const std::string other_revision(40, 'a');
  struct Case {
    std::function<void(TinyBundle&)> setup;
    // Takes the directory because some expectations come from reading the files that were written.
    std::function<NnError(const std::string& dir)> expected;
  };
  const Case cases[] = {
      {[&](TinyBundle& b) {
         b.edit_manifest = [&](json::Object& m) { m.set("source_revision", json::Value(other_revision)); };
       },
       [](const std::string&) {
         return NnError::invalid_artifact("manifest is not the pinned schema-v3 Qwen3.6 language/MTP bundle");
       }},
      {[](TinyBundle& b) { b.edit_manifest = [](json::Object& m) { m.set("campaign_id", json::Value("")); }; },
       [](const std::string&) { return NnError::invalid_artifact("manifest `campaign_id` must be non-empty"); }},
      {[](TinyBundle& b) { b.edit_manifest = [](json::Object& m) { m.set("extra", json::Value(1)); }; },
       [](const std::string& dir) {
         // Parses the same edited manifest from disk, so the unknown key yields the parser's own
         // error.
         return parse_bundle_manifest(*read_regular(join_path(dir, "quarvel.json"), kBundleManifestLimit)).error();
       }},
      {[](TinyBundle& b) { b.after_write = [](const std::string& dir) { ::unlink(join_path(dir, "quarvel.json").c_str()); }; },
       [](const std::string& dir) { return read_regular(join_path(dir, "quarvel.json"), kBundleManifestLimit).error(); }},
      {[](TinyBundle& b) { b.assets["config.json"] = testing::bytes_of(testing::tiny_config_json(4, 2)); },
       [](const std::string&) {
         // This configuration is valid in itself but has another geometry than the default pin
         // that admission is given below.
         return validate_pinned_qwen36_27b(testing::tiny_config(4, 2), kQwen36PinnedRevision, TinyBundle::pin()).error();
       }},
      {[](TinyBundle& b) { b.assets["config.json"] = testing::bytes_of("{}"); },
       [](const std::string&) { return Qwen35CheckpointConfig::from_hf_config("{}").error(); }},
      {[](TinyBundle& b) { b.after_write = [](const std::string& dir) { ::unlink(join_path(dir, "compact.qdrav2").c_str()); }; },
       [](const std::string& dir) { return open_regular(join_path(dir, "compact.qdrav2"), "DRAV V2 profile").error(); }},
      {[](TinyBundle& b) {
         // The length prefix is 2^64 - 1, so adding the 8 bytes of the prefix itself would wrap.
         b.preserved_image = std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0};
       },
       [](const std::string&) { return NnError::invalid_artifact("safetensors header length overflows"); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(tmp_.clear());
    TinyBundle bundle = TinyBundle::make();
    c.setup(bundle);
    bundle.write(dir_);
    // Has to come after write(), since some cases read the files, and before admit(), so that both
    // see the same state.
    const NnError expected = c.expected(dir_);
    auto admission = Qwen35DravV2BundleAdmission::admit(dir_, "compact-v1", TinyBundle::pin());
    ASSERT_FALSE(admission) << expected.message();
    EXPECT_EQ(admission.error(), expected) << admission.error().message();
  }
}

// The package is rewritten in place between the strict open and the final re-read: only
// the re-read can notice, and it must.
TEST_F(BundleAdmissionTest, NoticesAPackageRewrittenBeforeAdmissionEnds) {
  TinyBundle::make().write(dir_);
  // How many reads the whole admission and the final re-read alone make.
  struct Counter {
    int reads = 0;
    // reads counts up from 1, so -1 is never reached and the hook just counts.
    int trigger = -1;
    std::string file;
    // Called ahead of a read. When the count reaches the trigger, it flips the lowest bit of the
    // file's last byte, which leaves the length as it was.
    static void hook(void* p) {
      auto* c = static_cast<Counter*>(p);
      if (++c->reads == c->trigger) {
        // Opened for reading and writing so that the contents are kept and changed in place; `out`
        // alone would empty the file.
        std::fstream f(c->file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(-1, std::ios::end);
        const char last = static_cast<char>(f.peek());
        // peek does not move the position, but a file stream needs a seek between reading and
        // writing.
        f.seekp(-1, std::ios::end);
        f.put(static_cast<char>(last ^ 1));
      }
      // A hook serves one read, so it sets itself again for the next; otherwise the count would
      // stop at 1.
      fs_testing::before_next_read(&hook, p);
    }
  };
  Counter all;
  fs_testing::before_next_read(&Counter::hook, &all);
  ASSERT_TRUE(Qwen35DravV2BundleAdmission::admit(dir_, "compact-v1", TinyBundle::pin()));
  fs_testing::reset();
  // Opened after the reset, so its own reads are not counted and the second counter covers
  // verify_unchanged() alone.
  auto reader = DravV2PackageReader::new_strict(*open_regular(path("compact.qdrav2"), "DRAV V2 profile"));
  ASSERT_TRUE(reader);
  Counter last;
  fs_testing::before_next_read(&Counter::hook, &last);
  ASSERT_TRUE(reader->verify_unchanged());
  fs_testing::reset();
  // With no read here, the trigger below would lie behind the last read of the admission and the
  // file would never be changed.
  ASSERT_GT(last.reads, 0);

  // The final re-read comes last in admission. With, say, 20 reads in all and 5 in the re-read,
  // the trigger is 16, the first read of the re-read. This needs admission to make the same number
  // of reads on each run.
  Counter change{0, all.reads - last.reads + 1, path("compact.qdrav2")};
  fs_testing::before_next_read(&Counter::hook, &change);
  auto admission = Qwen35DravV2BundleAdmission::admit(dir_, "compact-v1", TinyBundle::pin());
  // Comes before the assertions because the hook points to the local `change`.
  fs_testing::reset();
  ASSERT_FALSE(admission);
  EXPECT_EQ(admission.error().kind, NnError::Kind::Provenance);
  EXPECT_EQ(admission.error().text, "DRAV V2 profile changed: DRAV V2 package bytes changed after validation");
}

TEST(BundleCombinedSchema, ThePinnedModelHas506MatricesAnd360PreservedTensors) {
  auto schema = combined_schema(pinned_qwen36_27b());
  ASSERT_TRUE(schema) << schema.error().message();
  // 506 matrices and 360 preserved tensors; the two roles share one table, keyed by name.
  EXPECT_EQ(schema->size(), 866u);
  std::uint64_t matrices = 0, mtp = 0;
  for (const auto& [name, spec] : *schema) {
    matrices += spec.role == TensorRole::Matrix;
    mtp += name.starts_with("mtp.");
  }
  EXPECT_EQ(matrices, 506u);
  EXPECT_EQ(mtp, 15u);
  EXPECT_EQ(schema->at("mtp.fc.weight"), (TensorSpec{{5120, 10240}, TensorRole::Matrix}));
  // A weight with three dimensions is kept as it is and not treated as a matrix.
  EXPECT_EQ(schema->at("model.language_model.layers.0.linear_attn.conv1d.weight"),
            (TensorSpec{{10240, 1, 4}, TensorRole::Preserve}));
}

TEST(BundleCoverage, CountsTheMatricesThePreservedTensorsAndTheirF32Bytes) {
  TinyBundle bundle = TinyBundle::make();
  const auto schema = *combined_schema(bundle.config);
  // Coverage looks at the index of the package alone, so a source in memory is enough and no file
  // is written.
  testing::FakePackedSource package(DravV2Codec::D2);
  for (const auto& t : bundle.compact_tensors) package.add(t);
  auto preserved = SafeTensorsReader::from_image(testing::safetensors_image(bundle.preserved));
  ASSERT_TRUE(preserved);
  std::uint64_t fp32 = 0;
  for (const auto& [name, t] : bundle.preserved) fp32 += 4 * *checked_product(t.shape);
  auto coverage = validate_coverage_readers(package.indexed_tensors(), *preserved, schema);
  ASSERT_TRUE(coverage) << coverage.error().message();
  // The order is matrices, preserved tensors, and the bytes of the latter at 4 per element.
  EXPECT_EQ(*coverage, (Qwen35BundleCoverage{bundle.compact_tensors.size(), bundle.preserved.size(), fp32}));

  // The schema walk comes first: a missing matrix is named before an unexpected one.
  testing::FakePackedSource both_faults(DravV2Codec::D2);
  // Starting at 1 leaves out `lm_head.weight`. `a.extra.weight` sorts ahead of it, so a walk over
  // the package names would report the extra one first.
  for (std::size_t i = 1; i < bundle.compact_tensors.size(); ++i) both_faults.add(bundle.compact_tensors[i]);
  both_faults.add(testing::random_tensor("a.extra.weight", 2, 2, 128, DravV2Codec::D2, 1, 1));
  EXPECT_EQ(validate_coverage_readers(both_faults.indexed_tensors(), *preserved, schema).error().text,
            "matrix `lm_head.weight` must occur exactly once in the DRAV V2 profile");
  // Extra package names are reported before extra preserved names.
  testing::FakePackedSource extra(DravV2Codec::D2);
  for (const auto& t : bundle.compact_tensors) extra.add(t);
  extra.add(testing::random_tensor("zz.extra.weight", 2, 2, 128, DravV2Codec::D2, 1, 1));
  auto kept = bundle.preserved;
  // One BF16 element in 2 bytes keeps the file valid, so both extras reach the coverage check and
  // their order can be seen.
  kept["zz.extra"] = testing::PreservedTensor{"BF16", {1}, {0, 0}};
  auto with_extra = SafeTensorsReader::from_image(testing::safetensors_image(kept));
  EXPECT_EQ(validate_coverage_readers(extra.indexed_tensors(), *with_extra, schema).error().text,
            "unexpected DRAV V2 matrix `zz.extra.weight`");
}

TEST_F(BundleAdmissionTest, VerifiedAssetsKeepThreeFilesAndCountAllEight) {
  TinyBundle bundle = TinyBundle::make();
  bundle.write(dir_);
  const auto manifest = *parse_bundle_manifest(*read_regular(path("quarvel.json"), kBundleManifestLimit));
  auto assets = verify_hf_assets(dir_, manifest.hf_assets);
  ASSERT_TRUE(assets) << assets.error().message();
  // Summed over the whole set of assets, although the result keeps the contents of just three of
  // them.
  std::uint64_t total = 0;
  for (const auto& [name, bytes] : bundle.assets) total += bytes.size();
  EXPECT_EQ(assets->total_bytes, total);
  EXPECT_EQ(assets->config_json, bundle.assets.at("config.json"));
  EXPECT_EQ(assets->config_package_id, hash_bytes(bundle.assets.at("config.json")));
  EXPECT_EQ(assets->tokenizer_json, bundle.assets.at("tokenizer.json"));
  EXPECT_EQ(assets->tokenizer_config_json, bundle.assets.at("tokenizer_config.json"));
  // A missing file fails as its read does, under the bundle-file label.
  ::unlink(path("merges.txt").c_str());
  // The expected error comes from the same read with a limit of 8388608 bytes, or 8 MiB; equality
  // shows that its kind and text pass through unchanged.
  EXPECT_EQ(verify_hf_assets(dir_, manifest.hf_assets).error(), read_regular(path("merges.txt"), 8388608).error());
}

}  // namespace
}  // namespace quarvel
