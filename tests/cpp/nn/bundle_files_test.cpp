/*
 * Checks bounded file reading, package hashing, manifest parsing and validation, and the
 * arithmetic on a safetensors length prefix, largely by comparing exact error messages. The file
 * tests write real files into a temporary directory owned by their fixture. The manifest tests
 * share one valid JSON object, which is serialized and parsed. Cases for the parser alter the JSON
 * or its text, while cases for validation alter the parsed struct, so each stage is tested apart
 * from the other.
 */
#include "nn/model/bundle_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/json.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

// The span borrows the characters of `s`, so the string behind it must outlive every use of the
// result.
std::span<const std::uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

class BundleFilesTest : public ::testing::Test {
 protected:
  std::string put(std::string_view name, std::string_view bytes) {
    const std::string path = join_path(dir_, name);
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the caller reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Declared before `dir_` because members initialize in declaration order and `dir_` takes its
  // value from `tmp_.path()`.
  testing::TempDir tmp_;
  std::string dir_ = tmp_.path();
};

TEST_F(BundleFilesTest, ReadRegularBoundsTheLengthAndRefusesNonFiles) {
  const std::string exact = put("exact", std::string(1024, 'a'));
  // The limit is inclusive: 1024 bytes pass under a limit of 1024 and fail under 1023.
  EXPECT_EQ(read_regular(exact, 1024)->size(), 1024u);
  auto over = read_regular(exact, 1023);
  EXPECT_EQ(over.error().message(),
            "invalid model artifact: bundle file " + exact + " has invalid length 1024 (limit 1023)");
  // An empty file fails the same length check as an oversized one, even though 0 is below the
  // limit.
  const std::string empty = put("empty", "");
  EXPECT_EQ(read_regular(empty, kBundleManifestLimit).error().message(),
            "invalid model artifact: bundle file " + empty + " has invalid length 0 (limit 1048576)");
  // The link's target is a readable 1024-byte file well under the 4096 limit, so the refusal can
  // only come from the path being a symlink.
  ASSERT_EQ(::symlink(exact.c_str(), join_path(dir_, "link").c_str()), 0);
  EXPECT_EQ(read_regular(join_path(dir_, "link"), 4096).error().message(),
            "invalid model artifact: bundle file must be an ordinary non-symlink file");
  EXPECT_EQ(read_regular(dir_, 4096).error().message(),
            "invalid model artifact: bundle file must be an ordinary non-symlink file");
  const std::string missing = join_path(dir_, "quarvel.json");
  EXPECT_EQ(read_regular(missing, 4096).error().message(),
            "invalid model artifact: inspect bundle file " + missing + ": No such file or directory (os error 2)");
  using namespace std::string_literals;
  // The `s` suffix builds a three-character string that keeps the NUL. A plain literal would be
  // cut at "a" and name a different path.
  auto nul = open_regular(join_path(dir_, "a\0b"s), "DRAV V2 profile");
  EXPECT_EQ(nul.error().kind, NnError::Kind::InvalidArtifact);
  EXPECT_EQ(nul.error().message(), "invalid model artifact: open DRAV V2 profile " + join_path(dir_, "a\0b"s) +
                                       ": file name contained an unexpected NUL byte");
}

TEST_F(BundleFilesTest, ReadRegularCatchesAFileThatGrewAfterItsSizeWasSeen) {
  // Left non-const because the hook receives its address as `void*` and casts it back to
  // `std::string*`.
  std::string path = put("grow", "0123456789");
  // The append lands after the size check and before the read, where a concurrent writer
  // would: the read of size + 1 bytes notices without reading without bound.
  fs_testing::before_next_read([](void* p) { std::ofstream(*static_cast<std::string*>(p), std::ios::app) << "more"; },
                               &path);
  auto read = read_regular(path, 4096);
  // Reset comes before the assertions because a failing ASSERT returns at once and would leave a
  // hook pointing at the dead local `path`.
  fs_testing::reset();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, NnError::Kind::Provenance);
  EXPECT_EQ(read.error().message(), "model provenance error: bundle file " + path + " changed while it was read");
  // With no append in flight, the grown file reads normally: 10 original bytes plus the 4 of
  // "more".
  EXPECT_EQ(read_regular(path, 4096)->size(), 14u);
}

// The expected digest comes from the external `b3sum` tool rather than from the code under test,
// so that tool must be on the PATH.
TEST_F(BundleFilesTest, HashBytesIsThePackageIdentityUnderItsContext) {
  const std::string path = put("asset", "hello quarvel");
  const std::string cmd = "b3sum --no-names --derive-key '" + std::string(contexts::kPackageId) + "' '" + path + "'";
  FILE* pipe = ::popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[128] = {};
  // When `b3sum` is absent the shell still starts and `popen` succeeds, so it is this read,
  // finding no output, that fails the test.
  ASSERT_NE(std::fgets(buf, sizeof buf, pipe), nullptr);
  ::pclose(pipe);
  // Takes just the 64 hex digits, leaving out the newline that `fgets` keeps. With the 5-character
  // prefix that makes 69.
  const std::string expected = "qvp1_" + std::string(buf, 64);
  EXPECT_EQ(hash_bytes(bytes_of("hello quarvel")), expected);
  EXPECT_EQ(expected.size(), 69u);
}

// Baseline that both parses and validates. Each call builds a new object, so a test can edit its
// copy without affecting others.
json::Object valid_manifest_object() {
  json::Object preserved, compact, near, profiles;
  preserved.set("file", "preserved.safetensors");
  preserved.set("package_id", "qvp1_aa");
  preserved.set("tensors", 3);
  preserved.set("payload_bytes", 100);
  preserved.set("serialized_bytes", 200);
  compact.set("file", "compact.qdrav2");
  compact.set("package_id", "qvp1_bb");
  compact.set("serialized_bytes", 10);
  compact.set("resident_bytes", 20);
  // Copies every field of `compact`, so the two profiles differ in `file` alone and even share a
  // package id.
  near = compact;
  near.set("file", "near-lossless.qdrav2");
  profiles.set("compact-v1", compact);
  profiles.set("near-lossless-v1", near);
  json::Object asset;
  asset.set("file", "config.json");
  asset.set("package_id", "qvp1_cc");
  asset.set("bytes", 5);
  json::Object root;
  root.set("schema_version", 3);
  root.set("artifact_kind", "qwen3.6-language-mtp-drav-v2-hf-bundle");
  root.set("complete_model", false);
  root.set("packing", "b3");
  // Each id gets a distinct non-empty value, such as "id-campaign_id", since validation refuses
  // empty ones.
  for (auto key : {"completion_id", "campaign_id", "admission_id", "selection_id", "source_model_id"}) {
    root.set(key, std::string("id-") + key);
  }
  root.set("source_revision", std::string(kQwen36PinnedRevision));
  root.set("source_identity_status", "verified");
  root.set("official_payload_authenticated", true);
  root.set("preserved", preserved);
  root.set("hf_assets", json::Array{asset});
  root.set("profiles", profiles);
  return root;
}

std::string write_json(const json::Object& o) { return *json::write(json::Value(o), {json::KeyOrder::Sorted, true}); }

Result<BundleManifest, NnError> parse_text(const std::string& text) { return parse_bundle_manifest(bytes_of(text)); }

TEST(BundleManifest, ParsesTheStrictSchemaAndItsArrayForm) {
  auto m = parse_text(write_json(valid_manifest_object()));
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->packing, "b3");
  EXPECT_EQ(m->profiles.near_lossless_v1.file, "near-lossless.qdrav2");
  EXPECT_EQ(m->hf_assets.size(), 1u);
  EXPECT_TRUE(validate_manifest(*m));
  // A preserved descriptor written positionally, in field order.
  auto root = valid_manifest_object();
  // The values stand for file, package_id, tensors, payload_bytes and serialized_bytes, so the 200
  // checked below is the fifth element.
  root.set("preserved", json::Array{"preserved.safetensors", "qvp1_aa", 3, 100, 200});
  auto positional = parse_text(write_json(root));
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(positional->preserved.serialized_bytes, 200u);
}

TEST(BundleManifest, RejectsEveryNonCanonicalForm) {
  struct Case {
    std::string name;
    std::string text;
  };
  std::vector<Case> cases;
  // Starts from a new valid object each time, so a case carries exactly one defect and its
  // rejection can be pinned on that edit.
  auto edit = [&](std::string name, auto change) {
    auto root = valid_manifest_object();
    change(root);
    cases.push_back({std::move(name), write_json(root)});
  };
  edit("extra key", [](json::Object& o) { o.set("extra", 1); });
  edit("missing key", [](json::Object& o) { o.erase("packing"); });
  // 256 does not fit in eight bits; a silent narrowing would turn it into 0 instead of an error.
  edit("schema 256", [](json::Object& o) { o.set("schema_version", 256); });
  // Equal in value to the accepted 3, but refused because it is not written as an integer.
  edit("schema 3.0", [](json::Object& o) { o.set("schema_version", 3.0); });
  edit("negative count", [](json::Object& o) {
    // Edits a copy of the nested object, which then has to be set back into the root.
    auto p = *o.find("preserved")->as_object();
    p.set("tensors", -1);
    o.set("preserved", p);
  });
  const std::string good = write_json(valid_manifest_object());
  // A repeated key is spliced in as text: `substr(1)` drops the opening brace and the new prefix
  // supplies it again. Both entries say "b3", so even an agreeing duplicate is refused.
  cases.push_back({"repeated key", "{\"packing\": \"b3\", " + good.substr(1)});
  cases.push_back({"trailing", good + " x"});
  for (const auto& c : cases) {
    auto r = parse_text(c.text);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("invalid model artifact: parse strict schema-v3 manifest: ")) << c.name;
    // Only the presence of a position is checked, because the line differs from case to case.
    EXPECT_NE(r.error().message().find(" at line "), std::string::npos) << c.name;
  }
}

TEST(BundleManifest, ValidationReportsTheFirstFaultInOrder) {
  const std::string not_pinned = "invalid model artifact: manifest is not the pinned schema-v3 Qwen3.6 language/MTP bundle";
  struct Case {
    std::string name;
    // A plain function pointer is enough because none of the lambdas captures anything.
    void (*change)(BundleManifest&);
    std::string message;
  } cases[] = {
      {"schema 2", [](BundleManifest& m) { m.schema_version = 2; }, not_pinned},
      {"complete", [](BundleManifest& m) { m.complete_model = true; }, not_pinned},
      {"packing case", [](BundleManifest& m) { m.packing = "B3"; }, not_pinned},
      {"kind blank", [](BundleManifest& m) { m.artifact_kind += " "; }, not_pinned},
      {"revision", [](BundleManifest& m) { m.source_revision[0] ^= 1; }, not_pinned},
      {"two empty ids",
       [](BundleManifest& m) {
         // Two ids are emptied at once to fix the order: `campaign_id` is reported and
         // `selection_id` is not.
         m.campaign_id.clear();
         m.selection_id.clear();
       },
       "invalid model artifact: manifest `campaign_id` must be non-empty"},
      {"status empty", [](BundleManifest& m) { m.source_identity_status.clear(); },
       "invalid model artifact: manifest `source_identity_status` must be non-empty"},
      {"preserved too big", [](BundleManifest& m) { m.preserved.serialized_bytes = kPreservedFileLimit + 1; },
       "invalid model artifact: manifest preserved-tensor descriptor is not canonical"},
      {"compact swapped", [](BundleManifest& m) { m.profiles.compact_v1.file = "near-lossless.qdrav2"; },
       "invalid model artifact: manifest profile `compact.qdrav2` is not canonical"},
      {"both profiles wrong",
       [](BundleManifest& m) {
         // Both profiles are broken in different ways, and the compact one must be reported first.
         m.profiles.compact_v1.resident_bytes = 0;
         m.profiles.near_lossless_v1.package_id.clear();
       },
       "invalid model artifact: manifest profile `compact.qdrav2` is not canonical"},
      {"near wrong", [](BundleManifest& m) { m.profiles.near_lossless_v1.serialized_bytes = 0; },
       "invalid model artifact: manifest profile `near-lossless.qdrav2` is not canonical"},
  };
  const auto base = *parse_text(write_json(valid_manifest_object()));
  for (const auto& c : cases) {
    // Each case changes its own copy, so faults do not pile up in `base`.
    auto m = base;
    c.change(m);
    auto r = validate_manifest(m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // The size limit is inclusive, the case above having failed at one byte more. An unauthenticated
  // payload flag is also accepted here.
  auto limit = base;
  limit.preserved.serialized_bytes = kPreservedFileLimit;
  limit.official_payload_authenticated = false;
  EXPECT_TRUE(validate_manifest(limit));
}

TEST(SafetensorsPayloadBytes, ChecksTheLengthPrefix) {
  // Builds `total` zero bytes and writes `n` little-endian over the first eight. The second loop
  // condition lets an image be shorter than the prefix.
  auto image = [](std::uint64_t n, std::size_t total) {
    std::vector<std::uint8_t> out(total, 0);
    for (int i = 0; i < 8 && static_cast<std::size_t>(i) < total; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
  };
  EXPECT_EQ(safetensors_payload_bytes(image(0, 7)).error().message(), "invalid model artifact: preserved safetensors is truncated");
  // This length is 2^64 - 8, so adding the 8 prefix bytes wraps to 0.
  EXPECT_EQ(safetensors_payload_bytes(image(~std::uint64_t{0} - 7, 16)).error().message(),
            "invalid model artifact: safetensors header length overflows");
  // One less gives 2^64 - 9. Adding 8 now fits exactly, so the failure moves on to the comparison
  // with the 16-byte file.
  EXPECT_EQ(safetensors_payload_bytes(image(~std::uint64_t{0} - 8, 16)).error().message(),
            "invalid model artifact: safetensors header exceeds file");
  // 8 prefix bytes plus a 4-byte header use up all 12 bytes, leaving 0; with 20 bytes, 8 remain.
  // The header here is zeros, not JSON, so its content is not examined.
  EXPECT_EQ(*safetensors_payload_bytes(image(4, 12)), 0u);
  EXPECT_EQ(*safetensors_payload_bytes(image(4, 20)), 8u);
}

}  // namespace
}  // namespace quarvel
