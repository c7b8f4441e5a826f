// The whole publication over the real master and package stages on the tiny workspace: the
// bundle published with the packages byte for byte the admitted records, the manifest what
// the bundle reader accepts and equal across calls, and a failure after the assembly leaving
// the campaign's records to a retry that fits nothing again.
#include "publish/bundle_publication/qwen36_bundle_stages.hpp"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/tensor_work_store/record_reader.hpp"
#include "nn/model/bundle_files.hpp"
#include "platform/fs.hpp"
#include "ptq_stage_fixture.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"
#include "support/file_contents.hpp"

namespace quarvel {
namespace {

namespace fsys = std::filesystem;

std::vector<std::uint8_t> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class BundleStagesTest : public testing::PtqStageFixture {
 protected:
  BundleStagesTest() : PtqStageFixture(testing::full_tile_stage_tensors()) {
    model_ = dir_.file("model");
    fsys::create_directories(model_);
    // The contents have to satisfy the asset checks: config.json must match the pinned model, the
    // other JSON files must parse and merges.txt must not be empty.
    const std::pair<const char*, std::string> assets[] = {
        {"chat_template.jinja", "{{ messages }}\n"},
        {"config.json", testing::pinned_config_text()},
        {"configuration.json", "{\"framework\": \"pytorch\"}"},
        {"generation_config.json", "{\"do_sample\": false}"},
        {"merges.txt", "#version: 0.2\na b\n"},
        {"tokenizer.json", "{\"version\": \"1.0\"}"},
        {"tokenizer_config.json", "{\"model_max_length\": 128}"},
        {"vocab.json", "{\"a\": 0, \"b\": 1}"},
    };
    for (const auto& [name, text] : assets) std::ofstream(model_ + "/" + name, std::ios::binary) << text;
    install_all();
  }

  // The returned object is given pointers to the source and the evidence, so it must not outlive
  // the fixture. The ceilings, 1048576 twice and 2097152 twice, are wide enough for a selection to
  // exist; the last test passes its own to get the opposite.
  Qwen36WorkspaceBundleStages stages(DravV2Codec codec) {
    return Qwen36WorkspaceBundleStages({.work_dir = dir_.file("work"),
                                        .plan = workspace_->plan(),
                                        .source = &tiny_.source,
                                        .source_model_id = model(),
                                        .read = source_.reader(),
                                        .evidence = &*evidence_,
                                        .config = testing::stage_fit_config(codec),
                                        .packing = codec,
                                        .ceilings = {1 << 20, 1 << 20, 1 << 21, 1 << 21}});
  }
  // Each call builds new stages, so reuse between calls can come only through the work directory.
  // The packing text and the codec are separate arguments and have to be changed together, as the
  // "b3" retry does.
  Result<Qwen36PtqBundleReceipt, Qwen36BundlePublicationError> publish(const std::string& out,
                                                                       std::string_view packing = "s34",
                                                                       DravV2Codec codec = DravV2Codec::S34) {
    auto s = stages(codec);
    return publish_qwen36_bundle({.output_dir = out,
                                  .model_dir = model_,
                                  .packing = packing,
                                  .codec = codec},
                                 s);
  }
  // The payload of the admitted record named `id`, found under the work directory.
  std::vector<std::uint8_t> record_payload(const TensorRecordReceipt& receipt) const {
    const std::string file = receipt.content_id.to_string() + ".twr";
    for (const auto& e : fsys::recursive_directory_iterator(dir_.file("work"))) {
      if (e.path().filename() != file) continue;
      // The record is verified against its receipt before its bytes serve as the reference. The
      // payload starts after the prefix: with a prefix of 100 bytes and a payload of 4096, the
      // slice would be bytes 100 to 4195.
      auto verified = open_and_verify(e.path().string(), receipt);
      EXPECT_TRUE(verified);
      const auto bytes = read_all(e.path().string());
      const auto at = bytes.begin() + static_cast<std::ptrdiff_t>(verified->prefix_length);
      return {at, at + static_cast<std::ptrdiff_t>(receipt.info.payload_length)};
    }
    ADD_FAILURE() << "no record " << file;
    return {};
  }
  std::vector<std::string> staged() const {
    std::vector<std::string> out;
    for (const auto& e : fsys::directory_iterator(dir_.path())) {
      // Other entries of the directory are ignored, since the base fixture and the tests keep
      // their own files here.
      if (e.path().filename().string().starts_with(".quarvel-stage-")) out.push_back(e.path().string());
    }
    return out;
  }

  std::string model_;
};

TEST_F(BundleStagesTest, PublishesTheAdmittedPackagesAndTheSameManifestTwice) {
  const std::string first = dir_.file("first");
  auto r = publish(first);
  ASSERT_TRUE(r) << r.error().message();
  // This count is the baseline. The first publication had to read the source, and the later steps
  // are expected to leave the number where it is.
  const std::size_t reads = source_.reads;
  EXPECT_GT(reads, 0u);

  // The admission receipt of the campaign names the same packages.
  auto s = stages(DravV2Codec::S34);
  std::optional<Qwen36PtqPackagesReceipt> admitted;
  {
    auto ws = s.open_workspace();
    ASSERT_TRUE(ws);
    testing::TempDir sink_dir;
    auto c = create_new(sink_dir.file("c"), 0666);
    auto n = create_new(sink_dir.file("n"), 0666);
    FileSink cs(*c), ns(*n);
    auto again = reconcile_qwen36_ptq_packages_in_workspace(*ws, model(), source_.reader(), *evidence_,
                                                            testing::stage_fit_config(DravV2Codec::S34),
                                                            DravV2Codec::S34, {1 << 20, 1 << 20, 1 << 21, 1 << 21},
                                                            cs, ns);
    ASSERT_TRUE(again) << again.error().to_string();
    admitted.emplace(*again);
  }
  EXPECT_EQ(source_.reads, reads);  // the sealed campaign was reused
  EXPECT_EQ(read_all(first + "/compact.qdrav2"), record_payload(admitted->admission().compact.record));
  EXPECT_EQ(read_all(first + "/near-lossless.qdrav2"), record_payload(admitted->admission().near_lossless.record));
  EXPECT_EQ(r->packages.admission_id, admitted->admission_id());
  EXPECT_EQ(r->packages.completion_id, admitted->completion_id());
  EXPECT_EQ(r->packages.source_model_id, model());

  const auto manifest = parse_bundle_manifest(read_all(first + "/quarvel.json"));
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_TRUE(validate_manifest(*manifest));
  EXPECT_EQ(manifest->packing, "s34");
  EXPECT_EQ(manifest->admission_id, admitted->admission_id().to_string());
  EXPECT_EQ(manifest->campaign_id, admitted->campaign_id().to_string());
  EXPECT_EQ(manifest->selection_id, admitted->selection_id().to_string());
  EXPECT_EQ(manifest->profiles.compact_v1.resident_bytes, admitted->resident_bytes(DravV2Profile::CompactV1));
  EXPECT_EQ(manifest->profiles.near_lossless_v1.serialized_bytes,
            fsys::file_size(first + "/near-lossless.qdrav2"));
  // These are fixed numbers for the fixture's source, not values copied from the receipt, so a
  // writer and a receipt that were wrong together would still be caught.
  EXPECT_EQ(manifest->preserved.tensors, 1u);
  EXPECT_EQ(manifest->preserved.payload_bytes, 256u);

  // A second call with a new name: the same bytes everywhere, nothing fitted again.
  const std::string second = dir_.file("second");
  ASSERT_TRUE(publish(second));
  EXPECT_EQ(source_.reads, reads);
  // Equal manifests under two output names show that neither the target path nor the time of the
  // call goes into them.
  for (const char* name : {"quarvel.json", "compact.qdrav2", "near-lossless.qdrav2", "preserved.safetensors"}) {
    EXPECT_EQ(read_all(first + "/" + name), read_all(second + "/" + name)) << name;
  }
  EXPECT_TRUE(staged().empty());
}

TEST_F(BundleStagesTest, AFailedSyncLeavesTheCampaignToARetryThatFitsNothing) {
  const std::string out = dir_.file("bundle");
  std::size_t reads = 0;
  {
    // The stages run (and seal the campaign) before the sync fails.
    auto s = stages(DravV2Codec::B3);
    // The wrapper arms the fault after the inner stage has returned, so syncs made while the
    // campaign is sealed still succeed. The asset syncs are over by then too, which is why a skip
    // of 0 hits the compact output.
    struct FailingSync final : Qwen36BundleStages {
      Qwen36BundleStages* inner;
      Result<Qwen36BundleStageResult, std::string> reconcile_packages(const File& c, const File& n) override {
        auto r = inner->reconcile_packages(c, n);
        fs_testing::fail_after(FsOp::Sync, 0, ENOSPC);
        return r;
      }
      Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> open_workspace() override {
        return inner->open_workspace();
      }
    } failing;
    // The wrapper does not own the inner stages; they are declared before it and so live longer.
    failing.inner = &s;
    auto r = publish_qwen36_bundle({.output_dir = out,
                                    .model_dir = model_,
                                    .packing = "b3",
                                    .codec = DravV2Codec::B3},
                                   failing);
    fs_testing::reset();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "sync compact output failed: StorageFull");
    // The count is taken after the failed call. The retry uses new stages under the same output
    // name, and an unchanged count shows that it worked from the sealed campaign.
    reads = source_.reads;
    EXPECT_GT(reads, 0u);
  }
  EXPECT_FALSE(fsys::exists(out));
  EXPECT_TRUE(staged().empty());
  auto retry = publish(out, "b3", DravV2Codec::B3);
  ASSERT_TRUE(retry) << retry.error().message();
  EXPECT_EQ(source_.reads, reads);
  EXPECT_TRUE(fsys::exists(out + "/quarvel.json"));
}

TEST_F(BundleStagesTest, StageFailuresAreTheirDisplayAndLeaveNothing) {
  // Reads of the first catalog tensor are made to fail before a campaign exists, so the error has
  // to come from the reconciliation. Only the prefix is compared, as the rest depends on the
  // reader.
  source_.failing = std::string(catalog()[0].name);
  auto r = publish(dir_.file("bundle"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("Qwen3.6 PTQ reconciliation failed: ")) << r.error().message();
  EXPECT_TRUE(staged().empty());
  EXPECT_FALSE(fsys::exists(dir_.file("bundle")));
  // Left in place, this read failure would end the next call with the reconciliation text before
  // it got to the allocation.
  source_.failing.reset();
  // Ceilings no selection can meet are the allocation's failure.
  auto s = Qwen36WorkspaceBundleStages({.work_dir = dir_.file("work"),
                                        .plan = workspace_->plan(),
                                        .source = &tiny_.source,
                                        .source_model_id = model(),
                                        .read = source_.reader(),
                                        .evidence = &*evidence_,
                                        .config = testing::stage_fit_config(DravV2Codec::B3),
                                        .packing = DravV2Codec::B3,
                                        .ceilings = {1, 1, 1, 1}});
  auto tight = publish_qwen36_bundle({.output_dir = dir_.file("bundle"),
                                      .model_dir = model_,
                                      .packing = "b3",
                                      .codec = DravV2Codec::B3},
                                     s);
  ASSERT_FALSE(tight);
  EXPECT_TRUE(tight.error().message().starts_with("Qwen3.6 PTQ allocation failed: ")) << tight.error().message();
  EXPECT_TRUE(staged().empty());
}

}  // namespace
}  // namespace quarvel
