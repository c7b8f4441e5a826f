// The package stage and the export of an admitted package: the bytes a writer receives are
// the admitted record's payload and nothing else, proven by the package identity (ours and
// b3sum's) and the strict reader; a second run writes them again; every way a record can
// differ from its admission is caught by the check the order of the export puts first, with
// its own text; a failing writer is the export failure of its profile; the full
// re-verification after the last copy is the admission's.
#include "campaign/qwen36_ptq/qwen36_ptq_package_stage.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocated_campaign_fixture.hpp"
#include "campaign/package_admission/package_record.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "format/contexts.hpp"
#include "format/drav_v2_reader.hpp"
#include "ptq_stage_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::error_text;
using testing::read_file;
using testing::write_file;
using E = Qwen36PtqPackageError;
constexpr DravV2Profile kCompact = DravV2Profile::CompactV1;
constexpr DravV2Profile kNear = DravV2Profile::NearLosslessV1;

const std::string kStorePrefix = "Qwen3.6 package admission failed: package admission failed: Qwen3.6 tensor store failed: ";
const std::string kChangedRecord =
    "Qwen3.6 package admission failed: package admission failed: invalid Qwen3.6 changed admitted package record";

// A writer that keeps what it is given, call by call; it can fail a chosen call with a chosen
// error, and run a hook just before its first call (to change the campaign under the stage).
struct RecordingWriter {
  Bytes bytes;
  std::vector<std::size_t> calls;
  std::optional<std::size_t> fail_at;
  IoError failure = IoError::from_errno(ENOSPC);
  std::function<void()> before_first;

  Result<void, IoError> write_all(std::span<const std::uint8_t> chunk) {
    if (before_first) std::exchange(before_first, nullptr)();
    if (fail_at == calls.size()) return unexpected(failure);
    calls.push_back(chunk.size());
    bytes.insert(bytes.end(), chunk.begin(), chunk.end());
    return {};
  }
};
static_assert(Qwen36PackageWriter<RecordingWriter>);
static_assert(Qwen36PackageWriter<FileSink>);
// The form over an admitted pinned source needs the pinned checkpoint to run; it must at
// least build for the writers the system uses.
[[maybe_unused]] constexpr auto kOverAdmittedSource = &reconcile_qwen36_ptq_packages<FileSink, FileSink>;
[[maybe_unused]] constexpr auto kOverAdmittedSourceRecorded = &reconcile_qwen36_ptq_packages<RecordingWriter, FileSink>;

// The payload of the record file at `path`: the bytes between its prefix and its footer.
Bytes record_payload(const std::string& path, const TensorRecordReceipt& record) {
  const Bytes file = read_file(path);
  if (file.size() != record.record_length) return {};
  const auto end = file.end() - 32;
  return Bytes(end - static_cast<std::ptrdiff_t>(record.info.payload_length), end);
}

PackageId package_id_of(const Bytes& bytes) { return PackageHasher().update(bytes).finalize(); }

// The strict reader over `bytes` put in a file of their own.
Result<DravV2PackageReader, DravV2PackageReadError> strict_reader(const testing::TempDir& dir, const Bytes& bytes,
                                                                  const std::string& name) {
  const std::string path = dir.write(name, bytes);
  return DravV2PackageReader::new_strict(open_read(path, Follow::NoLinks).value());
}

// Chunks of the copy buffer's size, the last one shorter, none empty.
void expect_chunked(const RecordingWriter& w, std::uint64_t total) {
  std::vector<std::size_t> expected(total / 65536, 65536);
  if (total % 65536 != 0) expected.push_back(total % 65536);
  EXPECT_EQ(w.calls, expected);
}

void flip_byte(const std::string& path, std::size_t at) {
  Bytes b = read_file(path);
  b[at] ^= 0x10;
  write_file(path, b);
}

// ---- the export over an admitted pair of a sealed synthetic campaign ----

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    campaign_.emplace(dir_.file("work"));
    reopen();
  }
  void TearDown() override { fs_testing::reset(); }

  // Materialised and admitted the first time, reopened from the durable records after.
  void reopen() {
    admitted_.reset();
    auto admitted = campaign_->allocated().reopen_or_materialize_packages();
    ASSERT_TRUE(admitted) << admitted.error().message();
    admitted_.emplace(std::move(*admitted));
  }
  const Qwen36PackageAdmittedCampaignStore& admitted() const { return *admitted_; }
  const TensorRecordReceipt& record(DravV2Profile p) const {
    return p == kCompact ? admitted().receipt().compact.record : admitted().receipt().near_lossless.record;
  }
  std::string record_path(DravV2Profile p) const {
    return admitted().selection_store().store.record_path(record(p).content_id);
  }
  // The admitted store over the records as they are now: pins taken afresh, so bytes that
  // changed under unchanged metadata reach the export's own checks.
  Qwen36PackageAdmittedCampaignStore repinned() const {
    auto fresh = admitted().selection().campaign().open_selection_store();
    EXPECT_TRUE(fresh) << fresh.error().message();
    auto pins = pin_package_records(fresh->store, admitted().receipt());
    EXPECT_TRUE(pins) << pins.error().message();
    return Qwen36PackageAdmittedCampaignStore(admitted().receipt(), std::move(*fresh), pins->first, pins->second,
                                              admitted().selection());
  }

  testing::TempDir dir_;
  std::optional<testing::AllocatedCampaign> campaign_;
  std::optional<Qwen36PackageAdmittedCampaignStore> admitted_;
};

TEST_F(ExportTest, TheWriterReceivesExactlyTheAdmittedPackage) {
  for (const DravV2Profile profile : {kCompact, kNear}) {
    const Qwen36PackageProfileReceipt& admitted_profile =
        profile == kCompact ? admitted().receipt().compact : admitted().receipt().near_lossless;
    const Bytes payload = record_payload(record_path(profile), record(profile));
    ASSERT_FALSE(payload.empty());
    for (const bool verify_after : {false, true}) {
      RecordingWriter w;
      ASSERT_EQ(error_text(export_admitted_package(admitted(), profile, w, verify_after)), "<ok>");
      EXPECT_EQ(w.bytes, payload);
      expect_chunked(w, payload.size());
      EXPECT_EQ(package_id_of(w.bytes), admitted_profile.package_id);
      EXPECT_EQ(w.bytes.size(), admitted_profile.package_ledger.total_bytes);
    }
    RecordingWriter w;
    ASSERT_TRUE(export_admitted_package(admitted(), profile, w, false));
    auto reader = strict_reader(dir_, w.bytes, std::string(drav_v2_profile_text(profile)));
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->package_id(), admitted_profile.package_id);
    EXPECT_EQ(reader->file_length(), w.bytes.size());
    EXPECT_EQ(reader->indexed_runtime_ledger().value(), admitted_profile.runtime_ledger);
    if (testing::have_b3sum()) {
      EXPECT_EQ(*testing::b3sum_derive_key(contexts::kPackageId, w.bytes),
                hex_lower(admitted_profile.package_id.bytes().data(), 32));
    }
  }
  // Into a real file through FileSink: the same bytes, from offset 0.
  const std::string out = dir_.file("compact.out");
  {
    File file = create_new(out, 0666).value();
    FileSink sink(file);
    ASSERT_EQ(error_text(export_admitted_package(admitted(), kCompact, sink, true)), "<ok>");
  }
  EXPECT_EQ(read_file(out), record_payload(record_path(kCompact), record(kCompact)));
}

// Modified in place (even with its own bytes), cut short, or replaced by an identical copy:
// the record's pinned metadata moved, and the cheap check refuses before the first byte.
TEST_F(ExportTest, ARecordChangedSinceAdmissionFailsTheCheapCheckBeforeAnyByte) {
  struct Case {
    const char* what;
    DravV2Profile profile;
    std::function<void(const std::string&)> change;
  };
  const Case cases[] = {
      {"flipped byte", kCompact, [](const std::string& p) { flip_byte(p, 200); }},
      {"own bytes rewritten", kNear, [](const std::string& p) { write_file(p, read_file(p)); }},
      {"truncated", kCompact, [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 1); }},
      {"replaced by a copy", kNear,
       [](const std::string& p) {
         fs::copy_file(p, p + ".copy");
         fs::rename(p + ".copy", p);
       }},
  };
  for (const Case& c : cases) {
    const std::string path = record_path(c.profile);
    const Bytes good = read_file(path);
    c.change(path);
    RecordingWriter w;
    EXPECT_EQ(error_text(export_admitted_package(admitted(), c.profile, w, false)), kChangedRecord) << c.what;
    EXPECT_TRUE(w.calls.empty()) << c.what;
    // The other profile's record is untouched, and its pin holds.
    RecordingWriter other;
    EXPECT_EQ(error_text(export_admitted_package(admitted(), c.profile == kCompact ? kNear : kCompact, other, false)),
              kChangedRecord)
        << c.what << ": the cheap check covers both records";
    write_file(path, good);
    reopen();
  }
}

// Bytes that differ while everything the pins compare still matches: the first check that
// sees the difference names it.
TEST_F(ExportTest, BytesChangedUnderMatchingMetadataFailAtTheCheckThatSeesThem) {
  const std::string path = record_path(kNear);
  const Bytes good = read_file(path);
  const std::uint64_t payload_at = good.size() - 32 - record(kNear).info.payload_length;
  struct Case {
    const char* what;
    std::size_t offset;
    std::string expected;
    bool writer_holds_payload;
  };
  const Case cases[] = {
      {"record name", 137, kStorePrefix + "tensor record receipt mismatch", false},
      {"schema metadata", payload_at - 3, kStorePrefix + "tensor record receipt mismatch", false},
      {"package byte", payload_at + 40, kStorePrefix + "tensor payload digest mismatch", true},
      {"footer", good.size() - 5, kStorePrefix + "tensor payload digest mismatch", true},
  };
  for (const Case& c : cases) {
    write_file(path, good);
    flip_byte(path, c.offset);
    const auto store = repinned();
    RecordingWriter w;
    EXPECT_EQ(error_text(export_admitted_package(store, kNear, w, false)), c.expected) << c.what;
    if (c.writer_holds_payload) {
      const Bytes now = read_file(path);
      const Bytes expected(now.begin() + static_cast<std::ptrdiff_t>(payload_at), now.end() - 32);
      EXPECT_EQ(w.bytes, expected) << c.what << ": copied before the footer is read";
    } else {
      EXPECT_TRUE(w.calls.empty()) << c.what;
    }
  }
  write_file(path, good);
  RecordingWriter w;
  EXPECT_EQ(error_text(export_admitted_package(repinned(), kNear, w, true)), "<ok>");
}

TEST_F(ExportTest, AFailingWriterIsTheExportFailureOfItsProfile) {
  struct Case {
    DravV2Profile profile;
    IoError failure;
    const char* expected;
  };
  const Case cases[] = {
      {kCompact, IoError::from_errno(ENOSPC), "Qwen3.6 CompactV1 package write failed: StorageFull"},
      {kCompact, IoError::write_zero(), "Qwen3.6 CompactV1 package write failed: WriteZero"},
      {kNear, IoError::from_errno(ENOSPC), "Qwen3.6 NearLosslessV1 package write failed: StorageFull"},
      {kNear, IoError::write_zero(), "Qwen3.6 NearLosslessV1 package write failed: WriteZero"},
      {kNear, IoError::from_errno(EDQUOT), "Qwen3.6 NearLosslessV1 package write failed: QuotaExceeded"},
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    w.fail_at = 0;
    w.failure = c.failure;
    const auto r = export_admitted_package(admitted(), c.profile, w, true);
    EXPECT_EQ(error_text(r), c.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, E::Kind::Export);
    EXPECT_TRUE(w.calls.empty());
  }
  // A failed export changed nothing: the next one succeeds.
  RecordingWriter w;
  EXPECT_EQ(error_text(export_admitted_package(admitted(), kNear, w, true)), "<ok>");
}

// The full re-verification re-reads both records after the copy: damage to the other record
// made while this one was copied is found only there, and reported as the admission's.
TEST_F(ExportTest, TheFullReverificationAfterTheCopyIsTheAdmissions) {
  const std::string compact = record_path(kCompact);
  const Bytes good = read_file(compact);
  for (const bool verify_after : {false, true}) {
    write_file(compact, good);
    reopen();
    RecordingWriter w;
    w.before_first = [&] {
      Bytes b = good;
      b[b.size() - 40] ^= 1;  // a package byte: same length
      write_file(compact, b);
    };
    const auto r = export_admitted_package(admitted(), kNear, w, verify_after);
    EXPECT_EQ(w.bytes, record_payload(record_path(kNear), record(kNear)));
    if (!verify_after) {
      EXPECT_EQ(error_text(r), "<ok>");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, E::Kind::Admission);
    EXPECT_EQ(r.error().message(), kStorePrefix + "tensor payload digest mismatch");
  }
}

// ---- the whole stage on a tiny workspace ----

class PackageStageTest : public testing::PtqStageFixture {
 protected:
  PackageStageTest() : PtqStageFixture(testing::full_tile_stage_tensors()) {}
  void SetUp() override { install_all(); }

  // Compact ceilings that hold one plane per tile, near-lossless ones with room for all.
  Qwen36PackageCeilings ceilings() {
    auto sealed = reconcile_qwen36_ptq_campaign(*workspace_, model(), source_.reader(), *evidence_, config());
    EXPECT_TRUE(sealed) << sealed.error().message();
    auto rated = uniform_rate_model(DravV2Codec::B3, sealed->store.spec().masters());
    EXPECT_TRUE(rated) << rated.error().message();
    const auto rates = std::move(*rated);
    const PhysicalBytes one = *rates.physical_bytes(rates.total_tiles());
    return {one.serialized + 8, one.resident, 1 << 20, 1 << 20};
  }
  static TensorMasterFitConfig config() { return testing::stage_fit_config(); }
  Result<Qwen36PtqPackagesReceipt, E> run(const Qwen36PackageCeilings& c, RecordingWriter& compact,
                                          RecordingWriter& near_lossless, DravV2Codec packing = DravV2Codec::B3) {
    return reconcile_qwen36_ptq_packages_in_workspace(*workspace_, model(), source_.reader(), *evidence_, config(),
                                                      packing, c, compact, near_lossless);
  }
  // The one file of this name under the workspace.
  std::string find(const std::string& name) const {
    for (const auto& e : fs::recursive_directory_iterator(workspace_->root())) {
      if (e.path().filename() == name) return e.path().string();
    }
    return {};
  }
  std::string record_file(const Qwen36PtqPackagesReceipt& r, DravV2Profile p) const {
    return find(r.profile(p).record.content_id.to_string() + ".twr");
  }
};

TEST_F(PackageStageTest, BothAdmittedPackagesAreExportedAndASecondRunWritesTheSameBytes) {
  const auto limits = ceilings();
  RecordingWriter compact, near_lossless;
  auto first = run(limits, compact, near_lossless);
  ASSERT_TRUE(first) << first.error().message();

  {
    // The sealed campaign is the master stage's (reused, and released again at once).
    const auto sealed = reconcile_qwen36_ptq_campaign(*workspace_, model(), source_.reader(), *evidence_, config());
    ASSERT_TRUE(sealed);
    EXPECT_EQ(first->completion(), sealed->receipt);
    EXPECT_EQ(first->completion_id(), sealed->receipt.completion_id);
    EXPECT_EQ(first->campaign_id(), sealed->receipt.campaign_id);
  }
  EXPECT_EQ(first->source_model_id(), model());
  EXPECT_EQ(first->admission_id(), ContentId::from_path(find("package-admission.qv36p")).value());
  EXPECT_EQ(first->selection_id(), ContentId::from_path(find("selected-allocation.qv36a")).value());

  for (const auto& [profile, w] : {std::pair{kCompact, &compact}, std::pair{kNear, &near_lossless}}) {
    const Bytes payload = record_payload(record_file(*first, profile), first->profile(profile).record);
    ASSERT_FALSE(payload.empty());
    EXPECT_EQ(w->bytes, payload);
    expect_chunked(*w, payload.size());
    EXPECT_EQ(package_id_of(w->bytes), first->package_id(profile));
    EXPECT_EQ(first->serialized_bytes(profile), w->bytes.size());
    auto reader = strict_reader(dir_, w->bytes, std::string(drav_v2_profile_text(profile)));
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->package_id(), first->package_id(profile));
    EXPECT_EQ(reader->codec(), DravV2Codec::B3);
    EXPECT_EQ(reader->indexed_runtime_ledger().value().resident_bytes, first->resident_bytes(profile));
    if (testing::have_b3sum()) {
      EXPECT_EQ("qvp1_" + *testing::b3sum_derive_key(contexts::kPackageId, w->bytes),
                first->package_id(profile).to_string());
    }
  }
  // Nested under their ceilings.
  EXPECT_LE(first->serialized_bytes(kCompact), limits.compact_max_bytes);
  EXPECT_LE(first->resident_bytes(kCompact), limits.compact_max_resident_bytes);
  EXPECT_LT(first->serialized_bytes(kCompact), first->serialized_bytes(kNear));
  EXPECT_LE(first->resident_bytes(kNear), limits.near_lossless_max_resident_bytes);

  // Again, into files: selection and admission reused, the same bytes, no source read.
  source_.reads = 0;
  const std::string compact_out = dir_.file("compact.qdrav2"), near_out = dir_.file("near-lossless.qdrav2");
  Result<Qwen36PtqPackagesReceipt, E> second = unexpected(E(Qwen36PtqDriverError::allocation()));
  {
    File c = create_new(compact_out, 0666).value(), n = create_new(near_out, 0666).value();
    FileSink compact_sink(c), near_sink(n);
    second = reconcile_qwen36_ptq_packages_in_workspace(*workspace_, model(), source_.reader(), *evidence_, config(),
                                                        DravV2Codec::B3, limits, compact_sink, near_sink);
  }
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(source_.reads, 0U);
  EXPECT_EQ(read_file(compact_out), compact.bytes);
  EXPECT_EQ(read_file(near_out), near_lossless.bytes);
}

// The near-lossless record rewritten in place (with its own bytes) while the compact one is
// exported: the cheap check before the second export refuses before its first byte.
TEST_F(PackageStageTest, ARecordRewrittenDuringTheStageIsRefusedBeforeItsExport) {
  const auto limits = ceilings();
  RecordingWriter compact, near_lossless;
  const auto receipt = run(limits, compact, near_lossless).value();
  const std::string near_record = record_file(receipt, kNear);
  compact = {};
  near_lossless = {};
  compact.before_first = [&] { write_file(near_record, read_file(near_record)); };
  EXPECT_EQ(error_text(run(limits, compact, near_lossless)), kChangedRecord);
  EXPECT_EQ(compact.bytes.size(), receipt.serialized_bytes(kCompact));
  EXPECT_TRUE(near_lossless.calls.empty());
}

TEST_F(PackageStageTest, EachFailureIsReportedAsItsStepsVariant) {
  const auto limits = ceilings();
  {
    RecordingWriter compact, near_lossless;
    compact.fail_at = 0;
    EXPECT_EQ(error_text(run(limits, compact, near_lossless)), "Qwen3.6 CompactV1 package write failed: StorageFull");
    EXPECT_TRUE(near_lossless.calls.empty());
  }
  {
    RecordingWriter compact, near_lossless;
    near_lossless.fail_at = 0;
    near_lossless.failure = IoError::write_zero();
    EXPECT_EQ(error_text(run(limits, compact, near_lossless)), "Qwen3.6 NearLosslessV1 package write failed: WriteZero");
    EXPECT_FALSE(compact.calls.empty());
  }
  {
    // Damage the full check finds after both copies: the admission's, both outputs whole.
    RecordingWriter compact, near_lossless;
    const auto receipt = run(limits, compact, near_lossless).value();
    const std::string compact_record = record_file(receipt, kCompact);
    const Bytes good = read_file(compact_record);
    compact = {};
    near_lossless = {};
    near_lossless.before_first = [&] { flip_byte(compact_record, good.size() - 40); };
    const auto r = run(limits, compact, near_lossless);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, E::Kind::Admission);
    EXPECT_EQ(r.error().message(), kStorePrefix + "tensor payload digest mismatch");
    EXPECT_EQ(compact.bytes.size(), receipt.serialized_bytes(kCompact));
    EXPECT_EQ(near_lossless.bytes.size(), receipt.serialized_bytes(kNear));
    write_file(compact_record, good);
  }
  struct Case {
    const char* what;
    Qwen36PackageCeilings ceilings;
    DravV2Codec packing;
    std::string expected;
  };
  const Case cases[] = {
      {"ceilings below one plane a tile", {1, 1, 1, 1}, DravV2Codec::B3, "Qwen3.6 PTQ allocation failed: CompactV1 requires"},
      {"S34 over dense masters", limits, DravV2Codec::S34,
       "Qwen3.6 PTQ allocation failed: physical allocation campaign failed: Qwen3.6 workspace mismatches selected "
       "allocation codec and fit constraint"},
  };
  for (const Case& c : cases) {
    RecordingWriter compact, near_lossless;
    EXPECT_TRUE(error_text(run(c.ceilings, compact, near_lossless, c.packing)).starts_with(c.expected)) << c.what;
    EXPECT_TRUE(compact.calls.empty() && near_lossless.calls.empty()) << c.what;
  }
  // The master stage's own failure: the campaign already held.
  auto held = reconcile_qwen36_ptq_campaign(*workspace_, model(), source_.reader(), *evidence_, config());
  ASSERT_TRUE(held);
  RecordingWriter compact, near_lossless;
  EXPECT_EQ(error_text(run(limits, compact, near_lossless)),
            "Qwen3.6 PTQ reconciliation failed: Qwen3.6 PTQ workspace failed: Qwen3.6 additive campaign is already "
            "locked or mutating");
}

}  // namespace
}  // namespace quarvel
