// The bundle manifest as the publisher writes it, read back by the bundle reader, Python's
// json module and b3sum; and the exclusive publication of a staged directory, with every
// failing system call leaving the staged directory where it was and nothing at the target.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "publish/bundle_publication/directory_publication.hpp"
#include "publish/bundle_publication/qwen36_bundle_manifest.hpp"
#include "format/contexts.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;

// The result only points into the text, so the string must outlive its use.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A closing newline ends the last line without adding an empty one. Where no newline follows, end
// is npos and the oversized length makes substr stop at the end of the text.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    out.emplace_back(text.substr(at, end - at));
    at = end == std::string_view::npos ? text.size() : end + 1;
  }
  return out;
}

// Distinct values everywhere, so a field written under another's key cannot pass.
struct ManifestFixture {
  std::vector<std::string> asset_bytes;
  std::vector<StagedHfAsset> assets;
  Qwen36BundleManifestInput input;

  explicit ManifestFixture(std::string_view packing = "b3") {
    for (const auto& entry : kHfAssetAllowList) {
      asset_bytes.push_back("contents of " + std::string(entry.name) + "\n");
      // The id and the length are taken from these bytes at once; the reference holds just until
      // the next push_back, which may move the strings.
      const auto& b = asset_bytes.back();
      assets.push_back(StagedHfAsset{std::string(entry.name), PackageId::from_package_bytes(bytes_of(b)), b.size()});
    }
    input.completion_id = ContentId::of_bytes(bytes_of("completion"));
    input.campaign_id = ContentId::of_bytes(bytes_of("campaign"));
    input.admission_id = ContentId::of_bytes(bytes_of("admission"));
    input.selection_id = ContentId::of_bytes(bytes_of("selection"));
    // Bytes a0 to bf over the 32 positions give a hex text in which a swapped or dropped byte
    // shows.
    for (std::size_t i = 0; i < input.source_model_id.size(); ++i) {
      input.source_model_id[i] = static_cast<std::uint8_t>(0xa0 + i);
    }
    input.compact_v1 = {PackageId::from_package_bytes(bytes_of("compact")), 1000, 900};
    // 2^40 + 3 does not fit a 32-bit field, and 2^64 - 1 is rounded by a reader that goes through
    // doubles.
    input.near_lossless_v1 = {PackageId::from_package_bytes(bytes_of("near")), (1ull << 40) + 3, ~0ull};
    // Tensor count, payload bytes and serialized bytes. The last is 8 + 256 + 4096 = 4360, as in a
    // safetensors file with its 8-byte length, a 256-byte header and the payload.
    input.preserved = {PackageId::from_package_bytes(bytes_of("preserved")), 7, 4096, 8 + 256 + 4096};
    input.hf_assets = assets;
    input.packing = packing;
    input.source_revision = kQwen36PinnedRevision;
  }
};

TEST(BundleManifestWriter, TheReaderAcceptsAndReturnsEveryValue) {
  for (const std::string_view packing : {"d2", "b3", "s34"}) {
    const ManifestFixture f(packing);
    auto text = write_qwen36_bundle_manifest(f.input);
    ASSERT_TRUE(text) << text.error().message();
    auto parsed = parse_bundle_manifest(bytes_of(*text));
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(error_text(validate_manifest(*parsed)), "<ok>");
    const BundleManifest& m = *parsed;
    EXPECT_EQ(m.schema_version, 3);
    EXPECT_EQ(m.artifact_kind, "qwen3.6-language-mtp-drav-v2-hf-bundle");
    EXPECT_FALSE(m.complete_model);
    EXPECT_FALSE(m.official_payload_authenticated);
    EXPECT_EQ(m.source_identity_status, "measured-awaiting-official-registration");
    EXPECT_EQ(m.packing, packing);
    EXPECT_EQ(m.completion_id, f.input.completion_id.to_string());
    EXPECT_EQ(m.campaign_id, f.input.campaign_id.to_string());
    EXPECT_EQ(m.admission_id, f.input.admission_id.to_string());
    EXPECT_EQ(m.selection_id, f.input.selection_id.to_string());
    EXPECT_EQ(m.source_model_id, "a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3b4b5b6b7b8b9babbbcbdbebf");
    EXPECT_EQ(m.source_revision, kQwen36PinnedRevision);
    EXPECT_EQ(m.preserved.file, "preserved.safetensors");
    EXPECT_EQ(m.preserved.package_id, f.input.preserved.package_id.to_string());
    EXPECT_EQ(m.preserved.tensors, 7u);
    EXPECT_EQ(m.preserved.payload_bytes, 4096u);
    EXPECT_EQ(m.preserved.serialized_bytes, 8u + 256u + 4096u);
    ASSERT_EQ(m.hf_assets.size(), 8u);
    EXPECT_EQ(m.hf_assets[0].file, "chat_template.jinja");
    for (std::size_t i = 0; i < 8; ++i) {
      EXPECT_EQ(m.hf_assets[i].file, kHfAssetAllowList[i].name);
      EXPECT_EQ(m.hf_assets[i].package_id, f.assets[i].package_id.to_string());
      EXPECT_EQ(m.hf_assets[i].bytes, f.asset_bytes[i].size());
    }
    const std::pair<const ProfileManifest*, std::pair<std::string_view, const Qwen36BundleProfileInput*>> profiles[] = {
        {&m.profiles.compact_v1, {"compact.qdrav2", &f.input.compact_v1}},
        {&m.profiles.near_lossless_v1, {"near-lossless.qdrav2", &f.input.near_lossless_v1}},
    };
    for (const auto& [got, want] : profiles) {
      EXPECT_EQ(got->file, want.first);
      EXPECT_EQ(got->package_id, want.second->package_id.to_string());
      EXPECT_EQ(got->serialized_bytes, want.second->serialized_bytes);
      EXPECT_EQ(got->resident_bytes, want.second->resident_bytes);
    }
    // What the reader returns, written again, is the same file byte for byte.
    auto again = write_bundle_manifest(m);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *text);
  }
}

TEST(BundleManifestWriter, MembersStandInKeyOrderOnePerLine) {
  const ManifestFixture f;
  const std::string text = *write_qwen36_bundle_manifest(f.input);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text[text.size() - 2], '\n');
  const auto lines = lines_of(text);
  EXPECT_EQ(lines.front(), "{");
  EXPECT_EQ(lines[1], "  \"admission_id\": \"" + f.input.admission_id.to_string() + "\",");
  EXPECT_EQ(lines.back(), "}");
  // The keys at each depth, in file order.
  std::vector<std::string> top, preserved, first_asset, profiles, first_profile;
  std::string section;
  // The keys are picked out by indentation, two spaces a level, so order and layout are checked on
  // the raw text. Lines that hold just a bracket have no quote after the indent and are skipped.
  for (const auto& line : lines) {
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos || line[indent] != '"') continue;
    const std::string key = line.substr(indent + 1, line.find('"', indent + 1) - indent - 1);
    if (indent == 2) {
      top.push_back(key);
      // An indent of 2 starts a new section; deeper keys are filed under the last top-level key
      // seen, so this has to be set before they come.
      section = key;
    } else if (section == "preserved" && indent == 4) {
      preserved.push_back(key);
    } else if (section == "hf_assets" && indent == 6 && first_asset.size() < 3) {
      // hf_assets is an array: its objects open at indent 4, their keys stand at 6. An asset has
      // three keys, so the limit keeps those of the first.
      first_asset.push_back(key);
    } else if (section == "profiles" && indent == 4) {
      profiles.push_back(key);
    } else if (section == "profiles" && indent == 6 && first_profile.size() < 4) {
      first_profile.push_back(key);
    }
  }
  EXPECT_EQ(top, (std::vector<std::string>{"admission_id", "artifact_kind", "campaign_id", "complete_model",
                                           "completion_id", "hf_assets", "official_payload_authenticated", "packing",
                                           "preserved", "profiles", "schema_version", "selection_id",
                                           "source_identity_status", "source_model_id", "source_revision"}));
  EXPECT_EQ(preserved, (std::vector<std::string>{"file", "package_id", "payload_bytes", "serialized_bytes", "tensors"}));
  EXPECT_EQ(first_asset, (std::vector<std::string>{"bytes", "file", "package_id"}));
  EXPECT_EQ(profiles, (std::vector<std::string>{"compact-v1", "near-lossless-v1"}));
  EXPECT_EQ(first_profile, (std::vector<std::string>{"file", "package_id", "resident_bytes", "serialized_bytes"}));
  EXPECT_NE(text.find("\n  \"complete_model\": false,\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"schema_version\": 3,\n"), std::string::npos);
  // The greatest 64-bit value must appear digit for digit; going through a double would give
  // 18446744073709551616.
  EXPECT_NE(text.find("\"resident_bytes\": 18446744073709551615,"), std::string::npos);
}

TEST(BundleManifestWriter, PythonJsonReadsItAndWritesTheSameBytes) {
  const ManifestFixture f;
  testing::TempDir dir;
  const std::string path = dir.write("quarvel.json", *write_qwen36_bundle_manifest(f.input));
  // Python writes the parsed manifest again with sorted keys and an indent of two, so spacing,
  // order and escapes all have to match json.dumps plus one newline. Its integers are unbounded,
  // so the printed 2^64 - 1 is exact. A failed assert leaves the expected line unprinted.
  const std::string script =
      "import json, sys\n"
      "raw = open(sys.argv[1], 'rb').read()\n"
      "m = json.loads(raw.decode('utf-8'))\n"
      "assert raw == (json.dumps(m, indent=2, sort_keys=True) + '\\n').encode(), 'layout differs'\n"
      "assert len(m) == 15 and m['hf_assets'][0]['file'] == 'chat_template.jinja'\n"
      "print(m['profiles']['near-lossless-v1']['resident_bytes'], m['selection_id'])\n";
  const auto out = testing::run_command({testing::test_python(), "-c", script, path});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "18446744073709551615 " + f.input.selection_id.to_string() + "\n");
}

TEST(BundleManifestWriter, AssetIdentitiesAreWhatB3sumMeasures) {
  if (!testing::have_b3sum()) GTEST_SKIP() << "b3sum is not installed";
  const ManifestFixture f;
  const auto parsed = parse_bundle_manifest(bytes_of(*write_qwen36_bundle_manifest(f.input)));
  ASSERT_TRUE(parsed);
  for (std::size_t i = 0; i < f.asset_bytes.size(); ++i) {
    // A package id is BLAKE3 in key-derivation mode under the package context, so a plain hash of
    // the same bytes would not match. The id is the hex digest behind a fixed prefix.
    const auto measured = testing::b3sum_derive_key(contexts::kPackageId, bytes_of(f.asset_bytes[i]));
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(parsed->hf_assets[i].package_id, "qvp1_" + *measured);
  }
}

// ---- publication ----

TEST(DirectoryPublication, TheParentIsThePathWithoutItsLastComponent) {
  // The split is textual: links and ".." are not resolved. Repeated and trailing slashes and inner
  // dots are dropped before the last component is taken, so a/./b and a//b both give a. A lone
  // name gives an empty parent, while a path with no component to remove, the root or the empty
  // string, gives a dot.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a/b", "a"},   {"/a/b", "/a"}, {"/a", "/"},   {"a", ""},     {"./a", "."},    {"a/b/", "a"},
      {"a//b", "a"},  {"a/./b", "a"}, {"a/..", "a"}, {"..", ""},    {"../a", ".."},  {"/", "."},
      {"", "."},      {".", ""},      {"a/.", ""},   {"//a//", "/"}, {"x/y/z", "x/y"},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(staging_parent_of(path), parent) << path;
}

class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_.write("stage/file.bin", "payload");
    tmp_.write("stage/nested/inner.txt", "inner");
  }
  // A fault left armed by a test that stopped early would hit the next test.
  void TearDown() override { fs_testing::reset(); }
  // symlink_status does not follow links, so a dangling link counts as present.
  bool exists(std::string_view name) const { return std::filesystem::symlink_status(tmp_.file(name)).type() != std::filesystem::file_type::not_found; }
  std::string stage() const { return tmp_.file("stage"); }
  std::string out() const { return tmp_.file("out"); }
  testing::TempDir tmp_;
};

TEST_F(PublishTest, MovesTheTreeUnchanged) {
  ASSERT_EQ(error_text(publish_staged_directory(stage(), out())), "<ok>");
  EXPECT_FALSE(exists("stage"));
  const auto text = [&](std::string_view name) {
    const auto b = tmp_.read(name);
    return std::string(b.begin(), b.end());
  };
  EXPECT_EQ(text("out/file.bin"), "payload");
  EXPECT_EQ(text("out/nested/inner.txt"), "inner");
}

TEST_F(PublishTest, RefusalsLeaveTheStagedDirectoryInPlace) {
  tmp_.mkdir("existing");
  tmp_.write("a-file", "x");
  tmp_.mkdir("other");
  ASSERT_EQ(::symlink("stage", tmp_.file("link-to-stage").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", tmp_.file("dangling").c_str()), 0);
  // This link leads to the temporary directory itself and serves at the end as another spelling of
  // the shared parent.
  ASSERT_EQ(::symlink(".", tmp_.file("here").c_str()), 0);
  const std::string t = tmp_.path();
  struct Case {
    std::string source, target, expected;
  };
  // The staging path is not followed through a link, even to a real directory, and a dangling link
  // at the target counts as taken. The explicit lengths 7 and 5 keep the NUL inside the strings; a
  // C string would end at it and name a different path. A NUL in the target's last component is
  // reported by the publishing step, after its parent has been found.
  const Case cases[] = {
      {stage(), t + "/existing", "output directory already exists"},
      {stage(), t + "/a-file", "output directory already exists"},
      {stage(), t + "/dangling", "output directory already exists"},
      {stage(), t + "/other/out", "staging and target directories must share one parent"},
      {stage(), "/tmp-nonexistent-parent/out", "inspect target parent failed: NotFound"},
      {t + "/link-to-stage", t + "/out", "staging path must be an ordinary directory"},
      {t + "/a-file", t + "/out", "staging path must be an ordinary directory"},
      {t + "/absent", t + "/out", "inspect staging directory failed: NotFound"},
      {t + std::string("/st\0age", 7), t + "/out", "inspect staging directory failed: InvalidInput"},
      {stage(), t + std::string("/o\0ut", 5), "publish output directory failed: InvalidInput"},
      {stage(), t + "/a-file/sub/out", "inspect target parent failed: NotADirectory"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_text(publish_staged_directory(c.source, c.target)), c.expected) << c.target;
    EXPECT_TRUE(exists("stage/nested/inner.txt"));
    EXPECT_FALSE(exists("out"));
    // A plain rename may replace an empty directory, so the tree must not turn up under this name
    // either.
    EXPECT_FALSE(exists("existing/file.bin"));
  }
  // A parent written another way (through "..", through a link) is the same directory.
  ASSERT_EQ(error_text(publish_staged_directory(stage(), t + "/other/../here/out")), "<ok>");
  EXPECT_TRUE(exists("out/nested/inner.txt"));
}

TEST_F(PublishTest, EveryFailingCallLeavesNothingHalfPublished) {
  // Each row gives the call, how many such calls pass first, the errno and the expected text. The
  // staging parent is resolved before the target's, so Resolve 0 and 1 fail at different stages.
  // EEXIST from the rename becomes the ordinary refusal of a taken target.
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "inspect staging directory failed: PermissionDenied"},
      {FsOp::Resolve, 0, ELOOP, "inspect staging parent failed: FilesystemLoop"},
      {FsOp::Resolve, 1, ENAMETOOLONG, "inspect target parent failed: InvalidFilename"},
      {FsOp::Rename, 0, EEXIST, "output directory already exists"},
      // No exclusive rename on this system or file system: refused, never a plain rename.
      {FsOp::Rename, 0, ENOSYS, "publish output directory failed: Unsupported"},
      {FsOp::Rename, 0, EINVAL, "publish output directory failed: InvalidInput"},
      {FsOp::Rename, 0, EXDEV, "publish output directory failed: CrossesDevices"},
      {FsOp::Rename, 0, ENOSPC, "publish output directory failed: StorageFull"},
  };
  testing::expect_each_fault(faults, [&] {
    auto r = publish_staged_directory(stage(), out());
    EXPECT_TRUE(exists("stage/nested/inner.txt"));
    EXPECT_FALSE(exists("out"));
    return r;
  });
  // The same tree still publishes after eight failures, so none of them consumed or moved it.
  EXPECT_EQ(error_text(publish_staged_directory(stage(), out())), "<ok>");
}

TEST_F(PublishTest, BareRelativeNamesHaveAnEmptyParent) {
  const auto cwd = current_directory();
  ASSERT_TRUE(cwd);
  ASSERT_EQ(::chdir(tmp_.path().c_str()), 0);
  // Messages are kept as text and compared after changing back, since the working directory
  // belongs to the whole process and a failed assertion in between would leave it changed. A bare
  // name has an empty parent, which cannot be resolved: the first call fails on the source, the
  // second on the target. Both leave the stage in place for the third.
  const std::string source_first = error_text(publish_staged_directory("stage", "out"));
  const std::string target_first = error_text(publish_staged_directory("./stage", "out"));
  const std::string dotted = error_text(publish_staged_directory("./stage", "./out"));
  ASSERT_EQ(::chdir(cwd->c_str()), 0);
  EXPECT_EQ(source_first, "inspect staging parent failed: NotFound");
  EXPECT_EQ(target_first, "inspect target parent failed: NotFound");
  EXPECT_EQ(dotted, "<ok>");
  EXPECT_TRUE(exists("out/file.bin"));
}

TEST_F(PublishTest, OfProcessesRacingOntoOneTargetExactlyOneWins) {
  constexpr int kRacers = 6;
  // Each racer has its own tree, and the file inside names it, so the target shows later who won.
  for (int i = 0; i < kRacers; ++i) tmp_.write("stage" + std::to_string(i) + "/who", std::to_string(i));
  // The pipe is a starting gate that carries no data. Each child closes its write end and blocks
  // in read; the parent's close of the last write end releases all the reads together. A child
  // that kept its copy would hold the gate shut for itself and the others.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kRacers; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // all start when the gate closes
      auto r = publish_staged_directory(tmp_.file("stage" + std::to_string(i)), out());
      // _exit ends the child without running destructors or exit handlers, which are left to the
      // parent. Code 0 is a win, 1 a target already taken, 2 another error; code 2 is counted on
      // neither side, so it makes the sums below fail.
      if (r) ::_exit(0);
      ::_exit(r.error().kind == DirectoryPublicationError::Kind::TargetExists ? 1 : 2);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  int winners = 0, losers = 0;
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    winners += WEXITSTATUS(status) == 0;
    losers += WEXITSTATUS(status) == 1;
  }
  EXPECT_EQ(winners, 1);
  EXPECT_EQ(losers, kRacers - 1);
  const auto who = tmp_.read("out/who");
  ASSERT_EQ(who.size(), 1u);
  // One digit is enough while kRacers is at most ten. The winner's stage has moved away and the
  // losers' stages must remain.
  const int winner = who[0] - '0';
  for (int i = 0; i < kRacers; ++i) EXPECT_EQ(exists("stage" + std::to_string(i)), i != winner) << i;
}

}  // namespace
}  // namespace quarvel
