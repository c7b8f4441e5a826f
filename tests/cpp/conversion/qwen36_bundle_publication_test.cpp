// Publishing a PTQ bundle over stand-in stages: packages from the streaming writer, the
// preserved companion from a tiny workspace, the assets of a model directory. The bundle is
// read back by the bundle reader and by Python's safetensors; the checks before anything
// is read, the asset caps, the staging names, the strict reopen, and every failure after
// the staging directory exists leaving nothing behind (or, after the rename, the bundle).
#include "publish/bundle_publication/qwen36_bundle_publication.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bundle_publication_fixture.hpp"
#include "nn/model/bundle_files.hpp"
#include "platform/alloc.hpp"
#include "platform/fs.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fsys = std::filesystem;
using Kind = Qwen36BundlePublicationError::Kind;
using testing::FakeStages;
using testing::id_of;

// A path that cannot be opened gives an empty vector, not an error, so comparing two missing files
// would succeed; the tests that compare bytes establish separately that the files exist.
std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The members are public because the damage callbacks in the asset test reach model_ and put()
// through a BundlePublicationTest reference, and a TEST_F body may not use protected members of
// its base that way. Each test gets a new instance, so the directory, the workspace and the
// stages' counters start afresh.
class BundlePublicationTest : public ::testing::Test {
 public:
  // The order matters: the plan must be in place before the store opens, and the preserved tensors
  // are reconciled into the work directory before a publication can draw its companion from there.
  // EXPECT is used because ASSERT expands to a return, which a constructor cannot contain.
  BundlePublicationTest() : tiny_(testing::tiny_workspace()) {
    plan_.emplace(*tiny_.plan());
    model_ = dir_.file("model");
    fsys::create_directories(model_);
    write_assets();
    auto ws = Qwen36TensorWorkStore::open(dir_.file("work"), *plan_, tiny_.source);
    EXPECT_TRUE(ws) << ws.error().message();
    auto receipt = ws->reconcile_preserved();
    EXPECT_TRUE(receipt) << receipt.error().message();
    stages_.emplace(dir_.file("work"), *plan_, tiny_.source, DravV2Codec::D2);
  }
  // Injected faults outlive the call that armed them. Some tests end with one still armed, such as
  // the Mkdir fault of the staging-name test, and without these resets it would reach the next
  // test in the process.
  void TearDown() override {
    fs_testing::reset();
    alloc_testing::reset();
  }

  void write_assets() const { testing::write_model_assets(model_); }
  void put(const std::string& name, std::string_view text) const { testing::put_model_file(model_, name, text); }
  // Repeated calls in one test share the same stages_, so its call count, its before hook and its
  // failure text carry over from one publication to the next.
  Result<Qwen36PtqBundleReceipt, Qwen36BundlePublicationError> publish(const std::string& output_dir,
                                                                       std::string_view packing = "d2") {
    return publish_qwen36_bundle({.output_dir = output_dir,
                                  .model_dir = model_,
                                  .packing = packing,
                                  .codec = DravV2Codec::D2},
                                 *stages_);
  }
  // The entries of the temporary directory other than the inputs: published bundles and
  // whatever staging directories were left.
  std::vector<std::string> outputs() const {
    // Directory order is unspecified, hence the sort. Files a test adds beside the inputs are
    // listed too, so a test must remove them or expect them by name.
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_.path())) {
      const std::string name = e.path().filename().string();
      if (name != "model" && name != "work" && name != "evidence") out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Members are destroyed in reverse order: the stages go before the plan and the source they were
  // built from, and the temporary directory goes last.
  testing::TempDir dir_;
  testing::TinyWorkspace tiny_;
  std::optional<WorkspacePlan> plan_;
  std::string model_;
  std::optional<FakeStages> stages_;
};

TEST_F(BundlePublicationTest, PublishesEveryFileAndTheManifestReadsBack) {
  const std::string out = dir_.file("bundle");
  auto r = publish(out);
  ASSERT_TRUE(r) << r.error().message();
  // One entry means that the staging directory became the bundle by its rename and no second
  // directory stayed beside it.
  EXPECT_EQ(outputs(), std::vector<std::string>{"bundle"});
  std::vector<std::string> files;
  for (const auto& e : fsys::directory_iterator(out)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // Twelve names: the eight assets, two packages, the companion and the manifest. Comparing the
  // whole list also catches a stray extra file, which looking up expected names would miss.
  EXPECT_EQ(files, (std::vector<std::string>{"chat_template.jinja", "compact.qdrav2", "config.json",
                                             "configuration.json", "generation_config.json", "merges.txt",
                                             "near-lossless.qdrav2", "preserved.safetensors", "quarvel.json",
                                             "tokenizer.json", "tokenizer_config.json", "vocab.json"}));
  EXPECT_EQ(read_all(out + "/compact.qdrav2"), stages_->compact);
  EXPECT_EQ(read_all(out + "/near-lossless.qdrav2"), stages_->near_lossless);
  for (const HfAssetEntry& e : kHfAssetAllowList) {
    EXPECT_EQ(read_all(out + "/" + std::string(e.name)), read_all(model_ + "/" + std::string(e.name))) << e.name;
  }

  // Parsing and validation are separate steps, and a manifest has to pass both. The fields are
  // then compared with values held outside the manifest: the stages' ids, the receipt and the
  // files themselves.
  const auto manifest = parse_bundle_manifest(read_all(out + "/quarvel.json"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_TRUE(validate_manifest(*manifest));
  EXPECT_EQ(manifest->packing, "d2");
  EXPECT_EQ(manifest->admission_id, id_of(3).to_string());
  EXPECT_EQ(manifest->selection_id, id_of(4).to_string());
  EXPECT_EQ(manifest->source_revision, kQwen36PinnedRevision);
  EXPECT_EQ(manifest->profiles.compact_v1.package_id, r->packages.compact_v1.package_id.to_string());
  EXPECT_EQ(manifest->profiles.near_lossless_v1.resident_bytes, r->packages.near_lossless_v1.resident_bytes);
  // This must be fatal, since the loop below indexes eight entries. Manifest entry i is expected
  // to be allow-list entry i, so the order is part of what is checked.
  ASSERT_EQ(manifest->hf_assets.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(manifest->hf_assets[i].file, kHfAssetAllowList[i].name);
    EXPECT_EQ(manifest->hf_assets[i].bytes, fsys::file_size(model_ + "/" + std::string(kHfAssetAllowList[i].name)));
    // The identity is recomputed from the published copy, not from the model directory, so the
    // manifest is held to the bytes a reader of the bundle will see.
    EXPECT_EQ(manifest->hf_assets[i].package_id,
              PackageHasher().update(read_all(out + "/" + manifest->hf_assets[i].file)).finalize().to_string());
  }

  // The companion: what the receipt says, and what safetensors reads is the source's bytes.
  const auto preserved = read_all(out + "/preserved.safetensors");
  EXPECT_EQ(r->preserved.tensors, tiny_.source.tensors.size());
  EXPECT_EQ(r->preserved.total_bytes, preserved.size());
  EXPECT_EQ(r->preserved.total_bytes, r->preserved.header_bytes + r->preserved.payload_bytes);
  EXPECT_EQ(r->preserved.package_id, PackageHasher().update(preserved).finalize());
  EXPECT_EQ(manifest->preserved.package_id, r->preserved.package_id.to_string());
  EXPECT_EQ(manifest->preserved.serialized_bytes, preserved.size());
  // The arguments after the file are name and raw-path pairs, so names are at 2, 4, 6 and raw
  // files at 3, 5, 7. The values are compared through an int16 view because a floating-point
  // comparison would treat equal NaN patterns as different and the two signed zeros as equal.
  // Flattening drops the shape, as the raw file has none.
  std::string script =
      "import sys, torch\n"
      "from safetensors.torch import load_file\n"
      "t = load_file(sys.argv[1])\n"
      "names = sys.argv[2::2]\n"
      "assert sorted(t) == sorted(names), sorted(t)\n"
      "for name, raw in zip(sys.argv[2::2], sys.argv[3::2]):\n"
      "    want = torch.frombuffer(bytearray(open(raw, 'rb').read()), dtype=torch.bfloat16)\n"
      "    assert t[name].dtype == torch.bfloat16\n"
      "    assert torch.equal(t[name].flatten().view(torch.int16), want.view(torch.int16)), name\n"
      "print(len(t))\n";
  // With -c, Python puts "-c" itself in sys.argv[0], so the safetensors path becomes sys.argv[1].
  std::vector<std::string> argv = {testing::test_python(), "-c", script, out + "/preserved.safetensors"};
  std::uint64_t payload = 0;
  for (const auto& [name, tensor] : tiny_.source.tensors) {
    argv.push_back(name);
    argv.push_back(dir_.write("raw-" + name, tensor.bytes));
    payload += tensor.bytes.size();
  }
  EXPECT_EQ(r->preserved.payload_bytes, payload);
  const auto checked = testing::run_command(argv);
  ASSERT_TRUE(checked.has_value());
  // The script prints the count as its last step, so a failed assertion inside it cannot produce
  // this output.
  EXPECT_EQ(*checked, std::to_string(tiny_.source.tensors.size()) + "\n");
}

TEST_F(BundlePublicationTest, TheOutputPathIsCheckedBeforeAnythingIsRead) {
  fsys::create_directories(dir_.file("evidence"));
  std::ofstream(dir_.file("file")) << "x";
  fsys::create_directories(dir_.file("dir"));
  // The link's target does not exist, so an existence check that followed links would call the
  // name free. The table expects it to be refused as taken.
  fsys::create_symlink(dir_.file("absent"), dir_.file("dangling"));
  // The expected texts also fix the order of the checks. "x/.." is refused for having no final
  // name although x does not exist. "file/x" fails on inspection, before its parent is resolved,
  // while "absent/x" passes inspection as missing and fails on the parent. "model/sub/../bundle"
  // is not shortened to "model/bundle": sub does not exist, so resolving the parent fails first.
  const std::pair<std::string, std::string> cases[] = {
      {".", "output_dir must name a new directory"},
      {"/", "output_dir must name a new directory"},
      {"", "output_dir must name a new directory"},
      {dir_.file("x/.."), "output_dir must name a new directory"},
      {"bare-name", "canonicalize output parent failed: NotFound"},
      {dir_.file("absent/x"), "canonicalize output parent failed: NotFound"},
      {dir_.file("file"), "output_dir already exists"},
      {dir_.file("dir"), "output_dir already exists"},
      {dir_.file("dir/."), "output_dir already exists"},  // names dir itself
      {dir_.file("dangling"), "output_dir already exists"},
      {dir_.file("file/x"), "inspect output_dir failed: NotADirectory"},
      {dir_.file("work/bundle"), "output_dir must be outside source, work, and evidence trees"},
      {dir_.file("model/sub/../bundle"), "canonicalize output parent failed: NotFound"},
      {dir_.file("model/bundle"), "output_dir must be outside source, work, and evidence trees"},
      {dir_.file("evidence/bundle"), "output_dir must be outside source, work, and evidence trees"},
  };
  for (const auto& [output, text] : cases) {
    auto r = check_qwen36_bundle_paths(output, model_, dir_.file("work"), dir_.file("evidence"));
    ASSERT_FALSE(r) << output;
    EXPECT_EQ(r.error().message(), text) << output;
  }
  // A sibling whose name only starts like a tree is outside it; a missing tree is skipped.
  auto ok = check_qwen36_bundle_paths(dir_.file("workshop"), model_, dir_.file("work"), dir_.file("nothing"));
  ASSERT_TRUE(ok) << ok.error().message();
  // The target is the canonical parent plus the final name, so the expectation has to be
  // canonicalized too; a temporary directory reached through a symlink would otherwise differ.
  EXPECT_EQ(ok->target.path, fsys::canonical(dir_.path()).string() + "/workshop");
  EXPECT_EQ(ok->model_dir, fsys::canonical(model_).string());
  // A trailing "/." is dropped when the name is taken, so "new/." names "new", both directly under
  // the temporary directory and one level down.
  auto dotted = check_qwen36_bundle_paths(dir_.file("new/."), model_, dir_.file("work"), dir_.file("evidence"));
  ASSERT_TRUE(dotted);
  EXPECT_EQ(dotted->target.name, "new");
  fsys::create_directories(dir_.file("parent"));
  auto trailing = check_qwen36_bundle_paths(dir_.file("parent/new/."), model_, dir_.file("work"), dir_.file("e"));
  ASSERT_TRUE(trailing);
  EXPECT_EQ(trailing->target.name, "new");
  // A missing evidence tree is skipped, but the model directory has to exist, because its
  // canonical path is part of the result.
  auto model = check_qwen36_bundle_paths(dir_.file("b"), dir_.file("no-model"), dir_.file("work"), dir_.file("e"));
  EXPECT_EQ(model.error().message(), "canonicalize model_dir failed: NotFound");
  // These four entries were made by the test itself, which shows that the checks create nothing,
  // on success or on refusal.
  EXPECT_EQ(outputs(), (std::vector<std::string>{"dangling", "dir", "file", "parent"}));
}

// Damage is put into one asset at a time and undone by write_assets(), so each case meets seven
// good assets.
TEST_F(BundlePublicationTest, AssetFaultsStopBeforeTheStagesAndLeaveNoStagingDirectory) {
  struct Case {
    std::function<void(BundlePublicationTest&)> damage;
    std::string text;
  };
  // The cap is 33554432 bytes. A quote and 33554431 letters fill it exactly, so that file passes
  // the size check and fails as an unterminated JSON string. Adding the closing quote makes
  // 33554433 bytes, one over, and the size text comes instead. "{}" is valid JSON, so the config
  // case gets as far as the comparison with the pinned model.
  const Case cases[] = {
      {[](BundlePublicationTest& t) { fsys::remove(t.model_ + "/configuration.json"); },
       "inspect HF asset configuration.json failed: NotFound"},
      {[](BundlePublicationTest& t) { t.put("tokenizer.json", "\"" + std::string(33554432 - 1, 'a')); },
       "HF asset tokenizer.json is invalid JSON: "},
      {[](BundlePublicationTest& t) { t.put("tokenizer.json", "\"" + std::string(33554432 - 1, 'a') + "\""); },
       "HF asset tokenizer.json must be an ordinary file no larger than 33554432 bytes"},
      {[](BundlePublicationTest& t) { t.put("merges.txt", ""); }, "HF asset merges.txt changed while reading"},
      {[](BundlePublicationTest& t) { t.put("config.json", "{}"); }, "HF asset config.json differs from pinned model: "},
  };
  for (const Case& c : cases) {
    c.damage(*this);
    auto r = publish(dir_.file("bundle"));
    ASSERT_FALSE(r) << c.text;
    EXPECT_TRUE(r.error().message().starts_with(c.text)) << r.error().message();
    // The count is cumulative over the loop, so zero after each case means that no earlier case
    // reached the stages either.
    EXPECT_EQ(stages_->calls, 0);
    EXPECT_TRUE(outputs().empty());
    write_assets();
  }
  // Exactly the cap is accepted.
  put("tokenizer.json", "\"" + std::string(33554432 - 2, 'a') + "\"");
  // One quote, 33554430 letters and one quote make 33554432 bytes. Index 5 below is the place of
  // tokenizer.json in the allow-list order, counting from chat_template.jinja at 0.
  auto r = publish(dir_.file("bundle"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->hf_assets[5].name, "tokenizer.json");
  EXPECT_EQ(r->hf_assets[5].bytes, 33554432u);
}

TEST_F(BundlePublicationTest, StagingNamesCountUpAndSixtyFourTakenNamesEndTheCall) {
  // Staging directories are made beside the target under its canonical parent, so the names to
  // block have to be created there.
  const std::string parent = fsys::canonical(dir_.path()).string();
  const auto name = [](std::uint64_t counter) {
    return ".quarvel-stage-" + std::to_string(process_id()) + "-" + std::to_string(counter);
  };
  // 63 taken names: the 64th attempt succeeds.
  std::uint64_t next = qwen36_bundle_testing::next_staging_counter();
  // This blocks counters next to next + 62. The call uses up 63 attempts on them and gets next +
  // 63 with its last one.
  for (std::uint64_t i = 0; i < 63; ++i) fsys::create_directory(parent + "/" + name(next + i));
  std::string seen;
  // The hook runs inside the stage call, while the staging directory still has its own name; after
  // publish() returns, the rename has taken that name away.
  stages_->before = [&] {
    for (const auto& e : fsys::directory_iterator(parent)) {
      const std::string n = e.path().filename().string();
      if (n == name(next + 63)) seen = n;
    }
  };
  ASSERT_TRUE(publish(dir_.file("first")));
  EXPECT_EQ(seen, name(next + 63));
  // 64 taken names: no attempt is left.
  next = qwen36_bundle_testing::next_staging_counter();
  for (std::uint64_t i = 0; i < 64; ++i) fsys::create_directory(parent + "/" + name(next + i));
  auto r = publish(dir_.file("second"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not allocate a unique staging directory");
  EXPECT_FALSE(fsys::exists(dir_.file("second")));
  // The total is 128: the bundle "first", the 63 directories of the first block and the 64 of the
  // second. The first call's own staging directory is not counted again, because it is now the
  // bundle.
  EXPECT_EQ(outputs().size(), 1u + 63u + 64u);  // nothing of another's was removed
  // Only a name that is already taken leads to another attempt. A refused mkdir ends the call at
  // once with its own error, even though the next counter would be free.
  fs_testing::fail_after(FsOp::Mkdir, 0, EACCES);
  EXPECT_EQ(publish(dir_.file("third")).error().message(), "create staging directory failed: PermissionDenied");
}

TEST_F(BundlePublicationTest, FailuresAfterTheStagingDirectoryRemoveItAndARetrySucceeds) {
  // Full syncs in order: 8 assets, 3 outputs, the manifest, the staging directory, the parent.
  struct Case {
    FsOp op;
    unsigned skip;
    int errnum;
    std::string text;
  };
  // The skip value is the number of syncs allowed to succeed first. The assets use 0 to 7, so 8
  // hits the compact package, 11 the manifest and 12 the staging directory. The rename comes after
  // those and before the parent sync. Its EXDEV and ENOSYS cases end the call, so there is no
  // fallback to copying.
  const Case cases[] = {
      {FsOp::Sync, 8, ENOSPC, "sync compact output failed: StorageFull"},
      {FsOp::Sync, 9, EIO, "sync near-lossless output failed: Uncategorized"},
      {FsOp::Sync, 10, ENOSPC, "sync preserved output failed: StorageFull"},
      {FsOp::Sync, 11, EDQUOT, "sync bundle manifest failed: QuotaExceeded"},
      {FsOp::Sync, 12, EIO, "sync staging directory failed: Uncategorized"},
      {FsOp::Rename, 0, EXDEV, "publish output directory failed: CrossesDevices"},
      {FsOp::Rename, 0, ENOSYS, "publish output directory failed: Unsupported"},
  };
  for (const Case& c : cases) {
    fs_testing::fail_after(c.op, c.skip, c.errnum);
    auto r = publish(dir_.file("bundle"));
    // The fault is disarmed before the assertions, so neither the next case nor the final retry
    // under the same name can run into it.
    fs_testing::reset();
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.text);
    EXPECT_TRUE(outputs().empty()) << c.text;
  }
  ASSERT_TRUE(publish(dir_.file("bundle")));
  EXPECT_EQ(outputs(), std::vector<std::string>{"bundle"});
}

TEST_F(BundlePublicationTest, AFailedParentSyncIsReportedAfterPublication) {
  // Thirteen syncs succeed and the fourteenth, of the parent, fails. The rename has already
  // happened, so the caller gets an error while the complete bundle stands at the target: an error
  // from this call does not prove that the target is absent.
  fs_testing::fail_after(FsOp::Sync, 13, EIO);
  auto r = publish(dir_.file("bundle"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sync output parent failed: Uncategorized");
  EXPECT_EQ(outputs(), std::vector<std::string>{"bundle"});
  EXPECT_TRUE(fsys::exists(dir_.file("bundle/quarvel.json")));
}

TEST_F(BundlePublicationTest, AssetReceiptsAndAssetBytesAreReservedFallibly) {
  // The receipts are the first reservation of the call, the first asset's bytes the second.
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  auto receipts = publish(dir_.file("bundle"));
  alloc_testing::reset();
  ASSERT_FALSE(receipts);
  EXPECT_EQ(receipts.error().message(), "allocate HF asset receipts failed");
  alloc_testing::fail_after(1, AllocFailure::AllocatorError);
  auto asset = publish(dir_.file("bundle"));
  alloc_testing::reset();
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error().message(), "allocate HF asset chat_template.jinja failed");
  EXPECT_TRUE(outputs().empty());
  EXPECT_EQ(stages_->calls, 0);
}

TEST_F(BundlePublicationTest, AStageFailureIsItsTextAndRemovesTheStagingDirectory) {
  // The stage's text has to come back unchanged, with no prefix from the publication.
  stages_->failure = "Qwen3.6 PTQ allocation failed: something";
  auto r = publish(dir_.file("bundle"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Qwen3.6 PTQ allocation failed: something");
  EXPECT_TRUE(outputs().empty());
}

TEST_F(BundlePublicationTest, TwoCallsRacingForOneTargetPublishOnce) {
  FakeStages other(dir_.file("work"), *plan_, tiny_.source, DravV2Codec::D2);
  // The hooks hold both calls inside their stages until the other arrives. By then each has its
  // own staging directory and neither has renamed, so the contest is decided by the rename.
  // Without the barrier one call could finish before the other began.
  std::barrier both(2);
  stages_->before = [&] { both.arrive_and_wait(); };
  other.before = [&] { both.arrive_and_wait(); };
  std::optional<Result<Qwen36PtqBundleReceipt, Qwen36BundlePublicationError>> a, b;
  const std::string target = dir_.file("bundle");
  std::thread t([&] {
    b.emplace(publish_qwen36_bundle({.output_dir = target,
                                     .model_dir = model_,
                                     .packing = "d2",
                                     .codec = DravV2Codec::D2},
                                    other));
  });
  a.emplace(publish(target));
  t.join();
  // The results must differ: the rename refuses an existing target instead of replacing it, so one
  // call wins and the other reports AlreadyExists. The thread was joined first, because it writes
  // b.
  ASSERT_NE(a->has_value(), b->has_value());
  const auto& loser = a->has_value() ? *b : *a;
  EXPECT_EQ(loser.error().message(), "publish output directory failed: AlreadyExists");
  EXPECT_EQ(outputs(), std::vector<std::string>{"bundle"});
}

TEST_F(BundlePublicationTest, TheStrictReopenFindsEveryChangedFile) {
  const std::string out = dir_.file("bundle");
  auto published = publish(out);
  ASSERT_TRUE(published) << published.error().message();
  const Qwen36PtqBundleReceipt good = *published;
  EXPECT_TRUE(verify_staged_bundle(out, good, DravV2Codec::D2));
  struct Case {
    std::function<void(Qwen36PtqBundleReceipt&)> edit;
    std::string text;
  };
  // Here the files stay intact and one receipt field is changed at a time, which shows that each
  // field is compared. The swapped package id is a real id from the same bundle, so it can be
  // refused only for belonging to the other file. Index 7 is vocab.json, the last asset.
  const Case cases[] = {
      {[](auto& r) { ++r.packages.compact_v1.resident_bytes; }, "staged compact.qdrav2 identity or physical ledger changed"},
      {[](auto& r) { ++r.packages.near_lossless_v1.serialized_bytes; },
       "staged near-lossless.qdrav2 identity or physical ledger changed"},
      {[](auto& r) { r.packages.compact_v1.package_id = r.packages.near_lossless_v1.package_id; },
       "staged compact.qdrav2 identity or physical ledger changed"},
      {[](auto& r) { ++r.preserved.total_bytes; }, "staged preserved output length changed"},
      {[](auto& r) { r.preserved.package_id = r.packages.compact_v1.package_id; },
       "staged preserved output identity changed"},
      {[](auto& r) { --r.hf_assets[7].bytes; }, "HF asset vocab.json "},
  };
  for (const Case& c : cases) {
    Qwen36PtqBundleReceipt r = good;
    c.edit(r);
    auto v = verify_staged_bundle(out, r, DravV2Codec::D2);
    ASSERT_FALSE(v) << c.text;
    EXPECT_TRUE(v.error().message().starts_with(c.text)) << v.error().message();
  }
  // Fixed-seed damage: one byte of any staged file changed is always found.
  std::vector<std::string> files = {"compact.qdrav2", "near-lossless.qdrav2", "preserved.safetensors"};
  for (const HfAssetEntry& e : kHfAssetAllowList) files.emplace_back(e.name);
  std::mt19937 rng(47);
  for (int round = 0; round < 60; ++round) {
    const std::string path = out + "/" + files[rng() % files.size()];
    std::vector<std::uint8_t> bytes = read_all(path);
    const std::size_t at = rng() % bytes.size();
    const std::uint8_t was = bytes[at];
    // The remainder is 0 to 254, so the mask is 1 to 255 and the byte is sure to change. A mask of
    // 0 would leave the file intact and fail the check below.
    bytes[at] = static_cast<std::uint8_t>(was ^ (1u + rng() % 255u));
    ::chmod(path.c_str(), 0644);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is verified.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
    EXPECT_FALSE(verify_staged_bundle(out, good, DravV2Codec::D2)) << path << " at " << at;
    // The old byte is put back so that each round tests a single changed byte and the bundle
    // verifies again after the loop.
    bytes[at] = was;
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(bytes.data()),
                                                                  static_cast<std::streamsize>(bytes.size()));
  }
  ASSERT_TRUE(verify_staged_bundle(out, good, DravV2Codec::D2));
  // The files are intact and only the expected codec differs. The compact package is named because
  // it is reopened first.
  auto codec = verify_staged_bundle(out, good, DravV2Codec::B3);
  EXPECT_EQ(codec.error().message(), "staged compact.qdrav2 identity or physical ledger changed");
  fsys::remove(out + "/preserved.safetensors");
  fsys::create_directory(out + "/preserved.safetensors");
  EXPECT_EQ(verify_staged_bundle(out, good, DravV2Codec::D2).error().message(),
            "staged preserved output must be an ordinary file");
  // The companion is still a directory here, yet the error is about the package: packages are
  // reopened before the companion is looked at.
  fsys::remove(out + "/compact.qdrav2");
  EXPECT_EQ(verify_staged_bundle(out, good, DravV2Codec::D2).error().message(),
            "reopen staged package failed: NotFound");
}

TEST_F(BundlePublicationTest, TheCompanionWriterKeepsSinkAndStoreFailuresApart) {
  auto ws = Qwen36TensorWorkStore::open(dir_.file("work"), *plan_, tiny_.source);
  ASSERT_TRUE(ws);
  const std::string path = dir_.file("companion");
  // Each round starts with a new file and lets 0, 1 or 2 writes through, so the sink text is shown
  // to be the same whether the first write fails or a later one.
  for (const unsigned skip : {0u, 1u, 2u}) {
    fsys::remove(path);
    auto file = create_new(path, 0666);
    fs_testing::fail_after(FsOp::Write, skip, ENOSPC);
    auto r = write_preserved_companion(*ws, *file);
    fs_testing::reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "preserved safetensors sink failed: " + os_error_text(ENOSPC)) << skip;
  }
  // A record damaged in place is the store's failure, behind the workspace's text.
  auto manifest = ws->read_workspace_manifest();
  ASSERT_TRUE(manifest);
  // The record is found through the content id of the first preserved receipt, the same record the
  // companion writer has to read.
  const std::string record = ws->store().record_path(manifest->manifest.preserved_receipts[0].content_id);
  ::chmod(record.c_str(), 0644);
  {
    // Opening for both input and output keeps the contents, so one byte is overwritten and the
    // length stays as it was. Only a check of the contents can notice the damage.
    std::fstream f(record, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(-40, std::ios::end);
    f.put('\x5a');
  }
  fsys::remove(path);
  auto file = create_new(path, 0666);
  // The store was opened before the damage, so the record has to be checked when it is read, not
  // just on opening.
  auto r = write_preserved_companion(*ws, *file);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("preserved safetensors failed: Qwen3.6 tensor store failed: "))
      << r.error().message();
  // The companion file lies directly in the temporary directory, where outputs() would list it and
  // spoil the last check.
  fsys::remove(path);
  auto bundle = publish(dir_.file("bundle"));
  ASSERT_FALSE(bundle);
  EXPECT_TRUE(bundle.error().message().starts_with("preserved safetensors failed: ")) << bundle.error().message();
  EXPECT_TRUE(outputs().empty());
}

}  // namespace
}  // namespace quarvel
