// Writing both profile packages of a bound selection in one pass over the sealed masters,
// admitting them, and reopening the admitted pair: every failure against its text, the
// mutation guard and the temporaries on every way out, and the written packages checked
// against b3sum and against the masters' own decoded tiles.
#include "campaign/package_admission/package_materialization.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "allocated_campaign_fixture.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/package_admission/package_record.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "format/contexts.hpp"
#include "package_pair_fixture.hpp"
#include "platform/fs.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using E = Qwen36PackageAdmissionError;
using testing::Bytes;
using testing::error_text;
using Counts = std::vector<std::uint8_t>;
constexpr auto kCompact = DravV2Profile::CompactV1;
constexpr auto kNear = DravV2Profile::NearLosslessV1;

// Puts the admission prefix in front of a workspace error's text. The two helpers below build on
// it, so a change of the outer wording has to be made here alone.
std::string workspace_text(std::string_view inner) { return "package admission failed: " + std::string(inner); }
std::string mismatch(std::string_view subject) {
  return workspace_text("Qwen3.6 workspace mismatches " + std::string(subject));
}
std::string invalid(std::string_view subject) { return workspace_text("invalid Qwen3.6 " + std::string(subject)); }

// Lists regular files by path relative to `dir`, sorted because directory iteration has no fixed
// order. A directory that does not exist gives the same empty list as an empty one, so callers
// cannot tell the two apart.
std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The package file a record holds: its payload, between the prefix and the 32-byte footer.
Bytes package_of_record(const std::string& record_path, std::uint64_t payload_length) {
  const Bytes record = testing::read_file(record_path);
  EXPECT_GE(record.size(), payload_length + 32);
  // The payload is found by counting back from the end, so the length of the prefix need not be
  // known. For a 1500-byte record with a 1000-byte payload it covers bytes 468 to 1467.
  const auto end = record.end() - 32;
  return Bytes(end - static_cast<std::ptrdiff_t>(payload_length), end);
}

// Every plane of a package, by tensor name and tile, as trits and scales.
struct PlaneCopy {
  // Holds its own copies of the trits and scales, so planes can be compared after the reader or
  // the master tile they came from is gone. Two planes are equal when both vectors are.
  std::vector<Trit> trits;
  std::vector<std::uint16_t> scales;
  friend bool operator==(const PlaneCopy&, const PlaneCopy&) = default;
};
using PackagePlanes = std::map<std::string, std::vector<std::vector<PlaneCopy>>>;

// Appends each visited plane to the list of its tile, so planes stay in the order of the visit. It
// writes through a reference, and the target must outlive the visit.
class CollectPlanes final : public DravV2PlaneVisitor {
 public:
  explicit CollectPlanes(std::vector<std::vector<PlaneCopy>>& tiles) : tiles_(tiles) {}
  void visit_plane(const DravV2PlaneView& plane) override {
    // The list grows up to the tile index being visited. A tile skipped before it is left with an
    // empty list of planes, which the later count comparison would report.
    if (tiles_.size() <= plane.tile_index) tiles_.resize(plane.tile_index + 1);
    tiles_[plane.tile_index].push_back({{plane.trits.begin(), plane.trits.end()}, {plane.scales.begin(), plane.scales.end()}});
  }

 private:
  std::vector<std::vector<PlaneCopy>>& tiles_;
};

// Writes the extracted package to a scratch file and opens it with the strict reader, so the
// package must be valid by itself, outside its record.
PackagePlanes planes_of_package(const testing::TempDir& scratch, const Bytes& package, std::string_view name) {
  const std::string path = scratch.write(name, package);
  auto file = open_read(path, Follow::NoLinks);
  EXPECT_TRUE(file);
  auto reader = DravV2PackageReader::new_strict(std::move(*file));
  EXPECT_TRUE(reader) << error_text(reader);
  PackagePlanes out;
  for (const IndexedTensor& t : reader->tensors()) {
    // The subscript creates the tensor's entry before the visit, so a tensor without any visited
    // plane still counts towards the number of tensors compared later.
    CollectPlanes visit(out[t.name]);
    auto r = reader->visit_packed_tensor(t.name, visit);
    EXPECT_TRUE(r) << error_text(r);
  }
  return out;
}

// Each master's decoded tiles, the reference the package planes must be prefixes of.
std::vector<std::vector<std::vector<PlaneCopy>>> master_planes(const Qwen36AdditiveCampaignStore& campaign,
                                                               std::span<const Qwen36AdditiveMasterReceipt> slots) {
  // Indexed as [master][tile][plane]. Masters and slots are walked with the same index, so the
  // slots must be in the order of the campaign's masters.
  std::vector<std::vector<std::vector<PlaneCopy>>> out;
  const auto masters = campaign.spec().masters();
  for (std::size_t i = 0; i < masters.size(); ++i) {
    auto& tiles = out.emplace_back();
    // Tiles arrive through the callback one after another and are appended in that order, so the
    // position in the list is the tile index. The empty return value signals success and lets the
    // reading go on.
    auto decoded = read_sealed_master(campaign.store(), masters[i], slots[i].record(),
                                      [&](const DravV2MasterTile& tile) -> Result<void, Qwen36TensorWorkError> {
                                        auto& planes = tiles.emplace_back();
                                        for (const DravV2Plane& p : tile.tile.planes()) {
                                          planes.push_back({{p.trits().begin(), p.trits().end()},
                                                            {p.scales().begin(), p.scales().end()}});
                                        }
                                        return {};
                                      });
    EXPECT_TRUE(decoded) << error_text(decoded);
  }
  return out;
}

// The admitted package of `profile` checked from outside: its record's payload hashes (by
// b3sum) to the admitted package id, and tile by tile it holds exactly the first `counts`
// planes of each master.
void expect_package_matches(const Qwen36PackageAdmittedCampaignStore& admitted,
                            std::span<const Qwen36AdditiveMasterReceipt> slots, DravV2Profile profile,
                            const Counts& counts) {
  // Three independent views are compared: the admitted receipt, the package bytes cut out of the
  // pinned record, and the decoded masters. Some checks are fatal, so a wrong size stops this
  // function before it indexes further, though the calling test carries on.
  const Qwen36AdditiveCampaignStore& campaign = admitted.selection().campaign();
  SCOPED_TRACE(std::string(drav_v2_profile_debug(profile)));
  const Qwen36PackageProfileReceipt& receipt =
      profile == kCompact ? admitted.receipt().compact : admitted.receipt().near_lossless;
  const PinnedPackageRecord& pin = profile == kCompact ? admitted.compact_pin() : admitted.near_lossless_pin();
  const Bytes package = package_of_record(pin.path(), receipt.record.info.payload_length);
  // The digest is the evidence that does not come from this code base's own hashing, so a missing
  // b3sum fails the check here and is not skipped.
  if (const auto hex = testing::b3sum_derive_key(contexts::kPackageId, package)) {
    EXPECT_EQ("qvp1_" + *hex, fmt::format("{}", receipt.package_id));
  } else {
    ADD_FAILURE() << "b3sum is missing";
  }
  EXPECT_EQ(package.size(), receipt.package_ledger.total_bytes);
  testing::TempDir scratch;
  const PackagePlanes planes = planes_of_package(scratch, package, "package.qdrav");
  const auto masters = master_planes(campaign, slots);
  ASSERT_EQ(planes.size(), masters.size());
  // Counts are one flat list over all masters, while tiles are numbered from zero in each tensor.
  // With masters of 2 and 6 tiles, tile 0 of the second has global index 2.
  std::size_t global = 0;
  for (std::size_t i = 0; i < masters.size(); ++i) {
    const auto& tiles = planes.at(campaign.spec().masters()[i].name());
    ASSERT_EQ(tiles.size(), masters[i].size());
    for (std::size_t t = 0; t < tiles.size(); ++t, ++global) {
      const auto& master = masters[i][t];
      ASSERT_EQ(tiles[t].size(), counts[global]) << "tile " << global;
      // This form of std::equal reads as many master planes as the package tile has, so a count
      // must not exceed the planes in the master. Extra master planes are ignored, which is what
      // makes it a prefix test.
      EXPECT_TRUE(std::equal(tiles[t].begin(), tiles[t].end(), master.begin())) << "tile " << global;
    }
  }
  // The loops must use up every count. A leftover would mean that the counts cover more tiles than
  // the masters have.
  EXPECT_EQ(global, counts.size());
}

// SetUp builds one default campaign, and make() replaces it whenever a test needs other options or
// a fresh directory. References taken from the accessors before a call of make() are no longer
// valid after it.
class PackageMaterialization : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  // Clears injected failures and read hooks even when an assertion ended the test early, so none
  // of them reaches the next test.
  void TearDown() override { fs_testing::reset(); }

  void make(testing::AllocatedCampaignOptions options = {}) {
    // The old campaign is destroyed while its directory still exists; the directory is replaced
    // after that. The other order would remove the files under an open campaign.
    allocated_.reset();
    dir_.emplace();
    // Counts within what each tile admits, the compact ones at most the near-lossless ones.
    if (options.compact_counts.empty()) options.compact_counts = kCompactCounts;
    allocated_.emplace(dir_->file("work"), std::move(options));
  }

  const Qwen36AllocatedCampaignStore& selection() { return allocated_->allocated(); }
  Qwen36AdditiveCampaignStore& campaign() { return allocated_->campaign(); }
  testing::SealedCampaign& sealed() { return allocated_->sealed(); }
  std::string tmp() const { return allocated_->selection_dir() + "/.tmp"; }
  std::string objects() const { return allocated_->selection_dir() + "/objects"; }

  Qwen36SelectionStore open_store() {
    auto store = campaign().open_selection_store();
    EXPECT_TRUE(store) << error_text(store);
    return std::move(*store);
  }

  // After a failure: no temporaries, no admission receipt, only the two map records, and
  // the guard down.
  void expect_nothing_left() {
    // Meant for runs that failed before anything was published. A run that fails later may leave
    // package records behind, so tests of such runs check the temporaries and the guard by
    // themselves.
    EXPECT_EQ(files_in(tmp()), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(allocated_->admission_path()));
    EXPECT_EQ(files_in(objects()).size(), 2u);
    EXPECT_FALSE(campaign().mutating());
  }

  // One count per tile over the masters of 2 and 6 tiles, 10 planes in all. The seven and nine
  // count variants further down are made from this list.
  const Counts kCompactCounts = {2, 1, 1, 1, 1, 2, 1, 1};
  // Optional so that make() can build a new directory, and declared before the campaign so that it
  // is destroyed after it.
  std::optional<testing::TempDir> dir_;
  std::optional<testing::AllocatedCampaign> allocated_;
};

TEST_F(PackageMaterialization, WritesBothPackagesAsPrefixesOfTheMastersAndAdmitsThem) {
  for (const DravV2Codec codec : {DravV2Codec::D2, DravV2Codec::B3}) {
    SCOPED_TRACE(static_cast<int>(codec));
    testing::AllocatedCampaignOptions options;
    options.codec = codec;
    // Replaces the campaign that SetUp made, so each codec starts without an admission and has to
    // materialise.
    make(std::move(options));
    auto admitted = selection().reopen_or_materialize_packages();
    ASSERT_TRUE(admitted) << error_text(admitted);
    EXPECT_FALSE(campaign().mutating());
    EXPECT_EQ(files_in(tmp()), std::vector<std::string>{});
    // Two map records and two package records, the receipt beside them.
    EXPECT_EQ(files_in(objects()).size(), 4u);
    // The receipt must name the selection it was made from. The plane checks below would not
    // notice a receipt tied to another selection with the same counts.
    EXPECT_EQ(admitted->receipt().selection_id, selection().receipt().selection_id.bytes());
    expect_package_matches(*admitted, sealed().slots(), kCompact, allocated_->counts(kCompact));
    expect_package_matches(*admitted, sealed().slots(), kNear, allocated_->counts(kNear));
    EXPECT_TRUE(admitted->verify_current()) << error_text(admitted->verify_current());
    EXPECT_TRUE(admitted->verify_cheap_current()) << error_text(admitted->verify_cheap_current());
  }
}

TEST_F(PackageMaterialization, PackagesEqualThoseTheStreamingWriterMakesFromPlainCounts) {
  auto admitted = selection().reopen_or_materialize_packages();
  ASSERT_TRUE(admitted) << error_text(admitted);
  Qwen36SelectionStore store = open_store();
  for (const DravV2Profile profile : {kCompact, kNear}) {
    // The reference goes through the streaming writer with counts from memory, where the admitted
    // package took its counts from the map records. It is written with B3, so the fixture's
    // default codec must be B3 for the bytes to agree.
    StagedPackage reference = testing::write_profile_package(sealed(), store.store, profile, DravV2Codec::B3,
                                                             allocated_->counts(profile));
    const auto& receipt = profile == kCompact ? admitted->receipt().compact : admitted->receipt().near_lossless;
    const auto& pin = profile == kCompact ? admitted->compact_pin() : admitted->near_lossless_pin();
    // The comparison covers the whole file, so header, maps and padding have to agree as well as
    // the planes.
    EXPECT_EQ(package_of_record(pin.path(), receipt.record.info.payload_length), testing::read_file(reference.path()));
  }
}

TEST_F(PackageMaterialization, TwoRunsWriteByteIdenticalPackages) {
  auto first = selection().reopen_or_materialize_packages();
  ASSERT_TRUE(first) << error_text(first);
  const Bytes receipt = testing::read_file(allocated_->admission_path());
  const Bytes compact = testing::read_file(first->compact_pin().path());
  const Bytes near_lossless = testing::read_file(first->near_lossless_pin().path());
  // Materialising again over the same seal and selection republishes the same records and
  // meets a receipt of the very bytes it would write, which it accepts.
  auto again = selection().materialize_and_admit_packages();
  ASSERT_TRUE(again) << error_text(again);
  EXPECT_EQ(again->receipt(), first->receipt());
  EXPECT_EQ(testing::read_file(allocated_->admission_path()), receipt);
  EXPECT_EQ(testing::read_file(again->compact_pin().path()), compact);
  EXPECT_EQ(testing::read_file(again->near_lossless_pin().path()), near_lossless);
  EXPECT_EQ(files_in(tmp()), std::vector<std::string>{});

  // And a second campaign directory built the same way gets the same packages.
  testing::TempDir other;
  testing::AllocatedCampaignOptions options;
  options.compact_counts = kCompactCounts;
  testing::AllocatedCampaign twin(other.file("work"), options);
  auto twin_admitted = twin.allocated().reopen_or_materialize_packages();
  ASSERT_TRUE(twin_admitted) << error_text(twin_admitted);
  // A package id is derived from the package bytes, so equal ids in two separate directories stand
  // for equal packages.
  EXPECT_EQ(twin_admitted->receipt().compact.package_id, first->receipt().compact.package_id);
  EXPECT_EQ(twin_admitted->receipt().near_lossless.package_id, first->receipt().near_lossless.package_id);
}

TEST_F(PackageMaterialization, ASecondRunReopensTheAdmittedPairWithoutMaterialising) {
  auto first = selection().reopen_or_materialize_packages();
  ASSERT_TRUE(first) << error_text(first);
  const auto compact_status = first->compact_pin().status();
  const Bytes receipt = testing::read_file(allocated_->admission_path());
  // Materialising would need the mutation guard; the reopen takes none, so holding it here
  // proves the reopen path was taken.
  auto guard = campaign().begin_mutation();
  ASSERT_TRUE(guard);
  auto reopened = selection().reopen_or_materialize_packages();
  ASSERT_TRUE(reopened) << error_text(reopened);
  EXPECT_TRUE(campaign().mutating());
  EXPECT_EQ(reopened->receipt(), first->receipt());
  // The status contains the inode and the times, so equality means the record file is the same
  // one, not an equal file written again.
  EXPECT_EQ(reopened->compact_pin().status(), compact_status);
  EXPECT_EQ(testing::read_file(allocated_->admission_path()), receipt);
  EXPECT_EQ(files_in(tmp()), std::vector<std::string>{});
}

TEST_F(PackageMaterialization, AnAdmissionPathThatIsNoRegularFileIsRefusedAndNothingIsWritten) {
  // A valid receipt elsewhere, for the link to point at.
  testing::TempDir other;
  testing::AllocatedCampaignOptions options;
  options.compact_counts = kCompactCounts;
  testing::AllocatedCampaign twin(other.file("work"), options);
  // The twin is admitted first so that the link target is a genuine receipt. The refusal then
  // rests on the path being a link, not on what it leads to.
  ASSERT_TRUE(twin.allocated().reopen_or_materialize_packages());
  const std::string target = twin.admission_path();

  const std::vector<std::pair<std::string, std::function<void(const std::string&)>>> cases = {
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
      {"link to a regular receipt", [&](const std::string& p) { fs::create_symlink(target, p); }},
      {"dangling link", [](const std::string& p) { fs::create_symlink("/nonexistent/receipt", p); }},
  };
  for (const auto& [name, place] : cases) {
    SCOPED_TRACE(name);
    make();
    ASSERT_TRUE(campaign().open_selection_store());
    // Placed after the rebuild, so each case meets just one odd entry at the admission path.
    place(allocated_->admission_path());
    // A dangling link would look absent to a check that follows links, and the call would go on to
    // materialise. The expected refusal shows that the entry itself is inspected.
    auto r = selection().reopen_or_materialize_packages();
    EXPECT_EQ(error_text(r), invalid("package admission manifest"));
    // expect_nothing_left() cannot be used here: it wants no admission path at all, and the
    // directory and the good link are still there. Its other three checks are repeated instead.
    EXPECT_EQ(files_in(tmp()), std::vector<std::string>{});
    EXPECT_EQ(files_in(objects()).size(), 2u);
    EXPECT_FALSE(campaign().mutating());
  }
}

TEST_F(PackageMaterialization, AnAdmissionPathThatCannotBeInspectedIsIo) {
  ASSERT_TRUE(campaign().open_selection_store());
  // Skipping zero calls makes the very next stat fail. It is armed after the store was opened
  // above, so that opening is not affected.
  fs_testing::fail_after(FsOp::Stat, 0, EACCES);
  auto r = selection().reopen_or_materialize_packages();
  // Injection is switched off before the results are checked, so the checks' own file access
  // cannot meet it.
  fs_testing::reset();
  EXPECT_EQ(error_text(r), workspace_text("Qwen3.6 tensor work inspect package admission manifest failed: permission denied"));
  expect_nothing_left();
}

TEST_F(PackageMaterialization, APresentReceiptThatNoLongerVerifiesFailsWithoutRebuilding) {
  auto first = selection().reopen_or_materialize_packages();
  ASSERT_TRUE(first) << error_text(first);
  const std::string record = first->compact_pin().path();
  const Bytes receipt = testing::read_file(allocated_->admission_path());
  // One payload byte of the admitted compact record.
  ASSERT_TRUE(testing::flip_byte_in_place(record, fs::file_size(record) - 40));
  const Bytes damaged = testing::read_file(record);
  auto r = selection().reopen_or_materialize_packages();
  ASSERT_FALSE(r);
  // workspace() gives a null pointer when the error is not a workspace error, so this has to stop
  // the test before the next line reads through it.
  ASSERT_NE(r.error().workspace(), nullptr) << error_text(r);
  EXPECT_EQ(r.error().workspace()->kind, Qwen36TensorWorkError::Kind::Store) << error_text(r);
  // Nothing was rebuilt or repaired.
  EXPECT_EQ(testing::read_file(record), damaged);
  // An unchanged receipt and an unchanged number of records rule out a silent second
  // materialisation, which could have hidden the damage.
  EXPECT_EQ(testing::read_file(allocated_->admission_path()), receipt);
  EXPECT_EQ(files_in(tmp()), std::vector<std::string>{});
  EXPECT_EQ(files_in(objects()).size(), 4u);

  // A damaged receipt itself is refused as well, and stays.
  make();
  ASSERT_TRUE(selection().reopen_or_materialize_packages());
  Bytes bytes = testing::read_file(allocated_->admission_path());
  // One bit in the middle of the receipt is flipped and the length kept. The test asks for a
  // failure without fixing its text, and for the damaged bytes to stay as they are.
  bytes[bytes.size() / 2] ^= 1;
  testing::write_file(allocated_->admission_path(), bytes);
  auto corrupt = selection().reopen_or_materialize_packages();
  EXPECT_FALSE(corrupt);
  EXPECT_EQ(testing::read_file(allocated_->admission_path()), bytes);
}

TEST_F(PackageMaterialization, ReopenWithoutAReceiptFailsInReadingItAndNeverMaterialises) {
  // Unlike the combined call, this entry point has no fallback. Without a receipt it must fail
  // while reading it, and the count of two objects shows that no package was written.
  auto r = selection().reopen_package_admission();
  ASSERT_FALSE(r);
  const std::string text = error_text(r);
  EXPECT_NE(text.find("entity not found"), std::string::npos) << text;
  EXPECT_EQ(files_in(objects()).size(), 2u);
  EXPECT_FALSE(fs::exists(allocated_->admission_path()));
}

TEST_F(PackageMaterialization, ACeilingOneByteUnderThePlannedPackageFailsBeforeAnyStagedFile) {
  // The planned lengths, from the writer's own plan over the same counts.
  const auto total = [&](const Counts& counts) {
    // The plan alone yields the exact package length, with nothing written. That gives ceilings to
    // the byte before any package exists.
    std::vector<DravV2StreamTensorSpec> specs;
    for (const auto& m : sealed().masters()) specs.push_back({DravV2Transform::none(), m.name(), {m.shape().begin(), m.shape().end()}, 128});
    auto plan = DravV2PackageStreamPlan::create(DravV2Codec::B3, std::move(specs), counts);
    EXPECT_TRUE(plan);
    return plan->ledger().total_bytes;
  };
  const std::uint64_t compact = total(kCompactCounts);
  const std::uint64_t near_lossless = total(allocated_->counts(kNear));
  struct Case {
    std::string name;
    std::uint64_t compact, near_lossless;
    bool fails;
  };
  // Each failing case lowers one profile by a single byte and leaves the other at its exact size.
  // The last case shows that a length equal to its ceiling passes.
  const std::vector<Case> cases = {
      {"CompactV1 one byte over", compact - 1, near_lossless, true},
      {"NearLosslessV1 one byte over", compact, near_lossless - 1, true},
      {"both exactly at their ceilings", compact, near_lossless, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::AllocatedCampaignOptions options;
    // Only the serialized ceilings are tight. The resident ones are 2 MiB and 4 MiB, far enough
    // away that the serialized limit is the one under test.
    options.compact_ceiling = {c.compact, 1 << 21};
    options.near_ceiling = {c.near_lossless, 1 << 22};
    options.metadata_cost = {64, 32};
    make(std::move(options));
    auto r = selection().reopen_or_materialize_packages();
    if (c.fails) {
      // Both profiles report the same text, so the message alone does not tell which one was too
      // large.
      EXPECT_EQ(error_text(r), mismatch("materialized package serialized ceiling"));
      expect_nothing_left();
    } else {
      EXPECT_TRUE(r) << error_text(r);
    }
  }
}

TEST_F(PackageMaterialization, FailuresLeaveNoTemporariesAndClearTheGuard) {
  // A master record changed after its slot receipt: found before anything is staged.
  const std::string master = sealed().campaign().store().record_path(sealed().slots()[1].record().content_id);
  ASSERT_TRUE(testing::flip_byte_in_place(master, fs::file_size(master) - 40));
  auto r = selection().reopen_or_materialize_packages();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().workspace(), nullptr) << error_text(r);
  EXPECT_EQ(r.error().workspace()->kind, Qwen36TensorWorkError::Kind::Store) << error_text(r);
  expect_nothing_left();
}

TEST_F(PackageMaterialization, AnyInjectedFailureLeavesNoTemporaryAndTheGuardDown) {
  // Each kind of system call failed once at every k-th call of a run, k in steps: whatever
  // fails, the call reports it, removes its four staged files and drops the guard. A receipt
  // that made it to disk is taken away again so that the next run materialises afresh (and
  // reclaims the records the earlier one left).
  int failures = 0;
  // Each kind of call gets its own sweep. A sweep ends at its first successful run, which is taken
  // to mean that the run made no more than `skip` calls of that kind.
  for (const FsOp op : {FsOp::Open, FsOp::Read, FsOp::Write, FsOp::Sync, FsOp::Stat, FsOp::Link}) {
    // With 20 calls of one kind in a run, skips of 0, 7 and 14 would fail and 21 would succeed,
    // giving three failures. The step of seven keeps the number of full runs low while still
    // reaching early, middle and late calls.
    for (unsigned skip = 0;; skip += 7) {
      SCOPED_TRACE(::testing::Message() << "op " << static_cast<int>(op) << " skip " << skip);
      fs_testing::fail_after(op, skip, EIO);
      auto r = selection().reopen_or_materialize_packages();
      // Reset comes before the checks and the clean-up, which use the file system themselves.
      fs_testing::reset();
      EXPECT_EQ(files_in(tmp()), std::vector<std::string>{});
      EXPECT_FALSE(campaign().mutating());
      // Removing a path that is not there is no error, so this serves failed and successful runs
      // alike. After a success it also makes the next kind of call start without an admission.
      fs::remove(allocated_->admission_path());
      if (r) break;
      ++failures;
    }
  }
  // Guards against a sweep that proves nothing: if injection did not work, each loop would end at
  // its first run and no failure would be counted.
  EXPECT_GT(failures, 20);
  // Records left by the failed runs are still in the store, so this shows that they do not disturb
  // a later run, and the packages are compared with the masters once more.
  auto clean = selection().reopen_or_materialize_packages();
  ASSERT_TRUE(clean) << error_text(clean);
  expect_package_matches(*clean, sealed().slots(), kCompact, allocated_->counts(kCompact));
  expect_package_matches(*clean, sealed().slots(), kNear, allocated_->counts(kNear));
}

TEST_F(PackageMaterialization, ANestedMutationFailsWithoutClearingTheRunningGuard) {
  auto held = campaign().begin_mutation();
  ASSERT_TRUE(held);
  auto r = selection().materialize_and_admit_packages();
  EXPECT_EQ(error_text(r), workspace_text("Qwen3.6 additive campaign is already locked or mutating"));
  EXPECT_TRUE(campaign().mutating());
  // Assigning an error over the result destroys the guard it held, and that is what releases the
  // mutation. The next line confirms it.
  held = unexpected(Qwen36TensorWorkError::allocation());
  EXPECT_FALSE(campaign().mutating());

  // A mutating call made from inside a running materialisation (at its first read).
  struct Nested {
    Qwen36AdditiveCampaignStore* campaign;
    std::optional<std::string> seen;
    bool guard_kept = false;
    // The hook interface takes a plain function and a context pointer, so the function is static
    // and finds its state through `self`.
    static void hook(void* self) {
      auto& n = *static_cast<Nested*>(self);
      // Sealing is a mutating call and needs the guard that the running materialisation already
      // holds. The answer is stored and checked after the outer call, and the guard is looked at
      // straight away, while that call is still running.
      n.seen = error_text(n.campaign->seal_complete());
      n.guard_kept = n.campaign->mutating();
    }
  } nested{&campaign()};
  fs_testing::before_next_read(&Nested::hook, &nested);
  auto running = selection().materialize_and_admit_packages();
  fs_testing::reset();
  // The refused inner call must not spoil the outer one, which still has to finish. The check on
  // `seen` after it proves that the hook did run.
  ASSERT_TRUE(running) << error_text(running);
  ASSERT_TRUE(nested.seen);
  // seal_complete() returns the workspace error itself, so the admission prefix expected from the
  // materialising call above is absent here.
  EXPECT_EQ(*nested.seen, "Qwen3.6 additive campaign is already locked or mutating");
  EXPECT_TRUE(nested.guard_kept);
  EXPECT_FALSE(campaign().mutating());
}

// --- the plan of one profile from a staged map ---

class StreamedProfilePlan : public PackageMaterialization {
 protected:
  // Builds new tensor specs for each call because the plan takes them by move. `tiles` is the
  // number of counts to read from the map, which may differ from the number of tiles in the
  // masters.
  Result<DravV2PackageStreamPlan, E> plan_of(const StagedPackedMap& map, std::uint64_t tiles, DravV2Profile profile) {
    auto specs = package_tensor_specs(sealed().masters());
    EXPECT_TRUE(specs);
    return streamed_profile_plan(DravV2Codec::B3, std::move(*specs), map, tiles, profile);
  }
};

TEST_F(StreamedProfilePlan, CountsComeFromTheMapAndAWrongTileCountIsTheFormatsError) {
  Qwen36SelectionStore store = open_store();
  const Counts eight = kCompactCounts;
  // The masters have eight tiles, so these lists are one short and one long. Both are well formed
  // as maps, and the fault appears only when they meet the tensors.
  Counts seven(eight.begin(), eight.end() - 1);
  Counts nine = eight;
  nine.push_back(1);
  {
    const StagedPackedMap map = testing::staged_counts(store.store, eight);
    auto plan = plan_of(map, 8, kCompact);
    ASSERT_TRUE(plan) << error_text(plan);
    auto reference = DravV2PackageStreamPlan::create(DravV2Codec::B3, *package_tensor_specs(sealed().masters()), eight);
    ASSERT_TRUE(reference);
    // A plan made from the staged map must equal one made from the same counts in memory, both in
    // its ledger and in its presence map.
    EXPECT_EQ(plan->ledger(), reference->ledger());
    EXPECT_TRUE(std::ranges::equal(plan->presence_map(), reference->presence_map()));
  }
  struct Case {
    std::string name;
    Counts counts;
    DravV2Profile profile;
    std::string text;
  };
  // The expected text is composed from the format's own tile count error, with 8 wanted against 7
  // or 9 given, behind the name of the profile. The two cases use different profiles so that both
  // names are covered.
  const std::vector<Case> cases = {
      {"a map that ends a tile early", seven, kCompact,
       "CompactV1 package materialization failed: streamed DRAV V2 package: " +
           DravV2PackageError::tile_count(8, 7).message()},
      {"a map with a tile too many", nine, kNear,
       "NearLosslessV1 package materialization failed: streamed DRAV V2 package: " +
           DravV2PackageError::tile_count(8, 9).message()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const StagedPackedMap map = testing::staged_counts(store.store, c.counts);
    // The tile count passed is that of the map, so the cursor itself is satisfied and the
    // disagreement is left for the plan to report.
    auto plan = plan_of(map, c.counts.size(), c.profile);
    EXPECT_EQ(error_text(plan), c.text);
  }
}

TEST_F(StreamedProfilePlan, ACursorFailureOutranksTheTileCount) {
  Qwen36SelectionStore store = open_store();
  // Tile 5 holds code 3, which no count has.
  auto map = StagedPackedMap::create(store.store, "bad.map");
  ASSERT_TRUE(map);
  // Each byte holds four 2-bit codes, lowest bits first, so tile 5 is the second code of the
  // second byte. 0x0c is binary 00001100, which gives tile 4 code 0 and tile 5 code 3.
  ASSERT_TRUE(map->append_bytes(Bytes{0x00, 0x0c}));
  ASSERT_TRUE(map->seal(2));
  // The count passed is the right one, eight, yet reading stops at tile 5 with five counts
  // delivered. The plan would then be short of tiles too, but the malformed code is the cause and
  // has to be the error returned.
  auto plan = plan_of(*map, 8, kCompact);
  EXPECT_EQ(error_text(plan), workspace_text("malformed Qwen3.6 selected allocation map code"));
}

// --- one master through the visitor ---

class MasterTiles : public PackageMaterialization {
 protected:
  // The first master (2 tiles, admitting 3 then 1) with maps and plans of the given counts.
  std::string run(const Counts& compact_map, const Counts& near_map, const Counts& compact_plan,
                  const Counts& near_plan) {
    // Maps and writer plans are given separately so that they can disagree. The result is the
    // error text of the tile visit, or "<ok>" once both packages have also been finished.
    Qwen36SelectionStore store = open_store();
    const StagedPackedMap cmap = testing::staged_counts(store.store, compact_map, "c.map");
    const StagedPackedMap nmap = testing::staged_counts(store.store, near_map, "n.map");
    // The cursors are as long as their maps, which in some cases is shorter than the master. That
    // is how a map that ends early is produced.
    auto ccur = cmap.cursor(compact_map.size());
    auto ncur = nmap.cursor(near_map.size());
    EXPECT_TRUE(ccur && ncur);
    const DravV2MasterTensorSpec& master = sealed().masters()[0];
    const auto writer = [&](const Counts& counts, DravV2Profile profile) {
      std::vector<DravV2StreamTensorSpec> specs{
          {DravV2Transform::none(), master.name(), {master.shape().begin(), master.shape().end()}, 128}};
      auto plan = DravV2PackageStreamPlan::create(DravV2Codec::B3, std::move(specs), counts);
      EXPECT_TRUE(plan) << error_text(plan);
      // The staged package is kept in a member so that its file outlives this lambda. The writer
      // works on a cloned descriptor, so it does not matter that the vector may move its elements
      // when it grows.
      staged_.push_back(*StagedPackage::empty(store.store.temporary(), "w", profile));
      auto w = DravV2PackageStreamWriter::create(FileWriter(staged_.back().clone_file()->release()), std::move(*plan));
      EXPECT_TRUE(w);
      return std::move(*w);
    };
    DravV2PackageStreamWriter cw = writer(compact_plan, kCompact);
    DravV2PackageStreamWriter nw = writer(near_plan, kNear);
    // Reading is expected to succeed even for the maps that are too short. The shortage is kept
    // and reported when the visit reaches the tile without a count.
    auto maps = ProfileCountsAhead::read(*ccur, *ncur, master.tile_count());
    EXPECT_TRUE(maps);
    DravV2PackageTensorWriter ct = cw.tensor_writer(0);
    DravV2PackageTensorWriter nt = nw.tensor_writer(0);
    auto r = materialize_master_tiles(campaign().store(), master, sealed().slots()[0], *maps, ct, nt);
    // After an error the tensor writers do not hold all their tiles, so they are handed over to
    // the package writers only on success.
    if (r) {
      // The tensors' writers hold every tile, so the package writers take them and finish.
      EXPECT_TRUE(cw.accept(ct) && nw.accept(nt));
      EXPECT_TRUE(std::move(cw).finish() && std::move(nw).finish());
    }
    return error_text(r);
  }
  // Owns the staged files of the current case; the test clears it between cases.
  std::vector<StagedPackage> staged_;
};

TEST_F(MasterTiles, EachTileIsCheckedAgainstBothMapsAndItsPlanes) {
  struct Case {
    std::string name;
    Counts cmap, nmap, cplan, nplan;
    std::string text;
  };
  const std::string prefix = mismatch("materialized selected plane prefix");
  // The master admits 3 planes, then 1. A near-lossless map of {3, 2} therefore asks for one plane
  // too many on tile 1, and a compact map of {3, 1} over {2, 1} breaks the nesting on tile 0. For
  // short maps the plans stay complete, so the writers cannot be what fails. In the last two cases
  // the maps are valid and the plan differs: the map gives tile 0 one compact plane where the plan
  // wants 2.
  const std::vector<Case> cases = {
      {"nested within what each tile admits", {2, 1}, {3, 1}, {2, 1}, {3, 1}, "<ok>"},
      {"compact above near-lossless", {3, 1}, {2, 1}, {3, 1}, {2, 1}, prefix},
      {"near-lossless above the admitted prefix", {1, 1}, {3, 2}, {1, 1}, {3, 2}, prefix},
      {"compact map ends early", {1}, {3, 1}, {1, 1}, {3, 1}, mismatch("CompactV1 materialization map is short")},
      {"near-lossless map ends early", {1, 1}, {3}, {1, 1}, {3, 1},
       mismatch("NearLosslessV1 materialization map is short")},
      {"a writer planned otherwise", {1, 1}, {3, 1}, {2, 1}, {3, 1},
       "CompactV1 package materialization failed: streamed DRAV V2 tile 0 has 1 planes, selected map requires 2"},
      {"near-lossless writer planned otherwise", {1, 1}, {3, 1}, {1, 1}, {2, 1},
       "NearLosslessV1 package materialization failed: streamed DRAV V2 tile 0 has 3 planes, selected map requires 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.cmap, c.nmap, c.cplan, c.nplan), c.text);
    staged_.clear();
  }
}

// --- admission of staged packages ---

class StagedAdmission : public PackageMaterialization {
 protected:
  // Writes the package a correct materialisation would produce, so that admission can be tested
  // without the step before it.
  StagedPackage stage(const Qwen36SelectionStore& store, DravV2Profile profile) {
    return testing::write_profile_package(sealed(), store.store, profile, DravV2Codec::B3, allocated_->counts(profile));
  }
  Result<Qwen36PackageAdmittedCampaignStore, E> admit() {
    Qwen36SelectionStore store = open_store();
    StagedPackage compact = stage(store, kCompact);
    StagedPackage near_lossless = stage(store, kNear);
    // Both packages are staged before the store is moved into the call. After it, the admission
    // owns the store and the two staged files.
    return selection().admit_staged_packages(std::move(store), std::move(compact), std::move(near_lossless));
  }
};

TEST_F(StagedAdmission, AReceiptOfTheSameBytesIsAcceptedAndOtherBytesFailAndStay) {
  auto first = admit();
  ASSERT_TRUE(first) << error_text(first);
  const Bytes receipt = testing::read_file(allocated_->admission_path());
  // The second call stages both packages again and arrives at the same receipt bytes, so the
  // receipt already on disk is accepted and left untouched.
  auto same = admit();
  ASSERT_TRUE(same) << error_text(same);
  EXPECT_EQ(testing::read_file(allocated_->admission_path()), receipt);

  make();
  // These bytes are not a receipt at all. The admission must compare what is there and refuse,
  // neither replacing the file nor leaving staged files behind.
  const Bytes other = {'n', 'o', 't', ' ', 'a', ' ', 'r', 'e', 'c', 'e', 'i', 'p', 't'};
  ASSERT_TRUE(campaign().open_selection_store());
  testing::write_file(allocated_->admission_path(), other);
  auto refused = admit();
  ASSERT_FALSE(refused);
  // Only the subject is looked for, so the rest of the message may change without breaking this
  // test.
  EXPECT_NE(error_text(refused).find("selected package admission"), std::string::npos) << error_text(refused);
  EXPECT_EQ(testing::read_file(allocated_->admission_path()), other);
  EXPECT_EQ(files_in(tmp()), std::vector<std::string>{});
}

TEST_F(StagedAdmission, AStagedPackageChangedAfterItsStrictReopenIsRefusedBeforePublication) {
  // How many reads the two strict reopens make.
  struct Reads {
    int count = 0;
    // The value -1 is one the counter cannot reach, since it starts at zero and goes up, so a hook
    // with this default only counts.
    int fire_at = -1;
    std::string path;
    static void hook(void* self) {
      auto& r = *static_cast<Reads*>(self);
      // The comparison uses the count before this read is added. With fire_at equal to the number
      // of reads in both reopens, say 12, reads 0 to 11 pass and the thirteenth fires.
      if (r.count++ == r.fire_at) {
        ASSERT_TRUE(testing::flip_byte_in_place(r.path, fs::file_size(r.path) - 1));
        // Returning without arming the hook again makes the change happen once.
        return;
      }
      // A hook serves one read, so it has to arm itself again in order to see the next.
      fs_testing::before_next_read(&Reads::hook, self);
    }
  };
  Qwen36SelectionStore store = open_store();
  StagedPackage compact = stage(store, kCompact);
  StagedPackage near_lossless = stage(store, kNear);
  Reads counting;
  fs_testing::before_next_read(&Reads::hook, &counting);
  // The reopens are counted in the order and number that admission is expected to use. If
  // admission came to read more before publishing, the change would land earlier and the expected
  // text would no longer fit.
  ASSERT_TRUE(compact.strict_reader());
  ASSERT_TRUE(near_lossless.strict_reader());
  fs_testing::reset();
  ASSERT_GT(counting.count, 0);

  // The first read after both reopens changes the compact staged file in place.
  Reads change;
  change.fire_at = counting.count;
  change.path = compact.path();
  fs_testing::before_next_read(&Reads::hook, &change);
  // The paths are saved now because the packages are moved into the call below, and the test still
  // has to check that both files are gone.
  const std::string compact_path = compact.path();
  const std::string near_path = near_lossless.path();
  auto r = selection().admit_staged_packages(std::move(store), std::move(compact), std::move(near_lossless));
  fs_testing::reset();
  // The text names the compact profile, whose file was changed. That the near-lossless file is
  // removed as well shows that the failure cleans up the whole pair.
  EXPECT_EQ(error_text(r), "CompactV1 package admission failed: DRAV V2 package bytes changed after validation");
  EXPECT_FALSE(fs::exists(compact_path));
  EXPECT_FALSE(fs::exists(near_path));
  EXPECT_EQ(files_in(objects()).size(), 2u);
  EXPECT_FALSE(fs::exists(allocated_->admission_path()));
}

TEST_F(StagedAdmission, ReopenFailsWhenASelectionDirectoryIsReplacedAfterItWasPinned) {
  ASSERT_TRUE(selection().reopen_or_materialize_packages());
  // Opening the store records which directories it stands on. The swap comes afterwards, so the
  // path is the same and the directory behind it is another one.
  Qwen36SelectionStore store = open_store();
  fs::rename(tmp(), tmp() + ".old");
  fs::create_directory(tmp());
  // The store is handed over already open. Going through the selection's own call would open a new
  // one, which would accept the replacement directory as its own.
  auto r = reopen_admitted_pair(selection(), std::move(store));
  EXPECT_EQ(error_text(r), invalid("replaced additive campaign directory"));
  fs::remove_all(tmp() + ".old");
}

// --- the whole road through the workspace seam, twice ---

// Three additive tensors (2, 6 and 1 whole tiles, three planes each) and a preserved norm.
std::vector<testing::TinyTensor> road_tensors() {
  using D = Qwen35CoverageDisposition;
  // A tile covers 256 columns of one row, so the shapes give 2, then 3 * 2 = 6, then 1 tile, nine
  // in all.
  std::vector<testing::TinyTensor> out;
  for (const auto& [name, shape] : std::vector<std::pair<std::string, std::vector<std::uint64_t>>>{
           {"model.layers.0.mlp.down_proj.weight", {2, 256}},
           {"model.layers.0.mlp.gate_proj.weight", {3, 512}},
           {"model.layers.0.mlp.up_proj.weight", {1, 256}}}) {
    out.push_back({name, shape, D::AdditiveTernary, Qwen35TensorScope::Language, Qwen35TensorRole::MlpProjection});
  }
  // The norm is preserved from the source and gets no master, which is why the first run writes
  // three masters for four tensors.
  out.push_back({"model.norm.weight", {4}, D::PreserveSource, Qwen35TensorScope::Language, Qwen35TensorRole::Normalization});
  return out;
}

// What one run of the road leaves, and what it did.
struct RoadRun {
  // Stays empty when every step succeeded; otherwise it names the step that failed and the error.
  // Fields filled before the failure keep their values.
  std::string error;
  int masters_written = 0;
  std::optional<Qwen36PackageAdmissionReceipt> admission;
  std::vector<FileIdentity> records;  // CompactV1, NearLosslessV1
  std::string seal;
};

// Workspace, campaign, one install per master, seal, selection, packages; `before_packages`
// runs just before the packages are asked for, `check` with the admitted store.
RoadRun run_road(const std::string& root, testing::TinyWorkspace& tiny,
                 const std::function<void(Qwen36AdditiveCampaignStore&)>& before_packages,
                 const std::function<void(const Qwen36PackageAdmittedCampaignStore&,
                                          std::span<const Qwen36AdditiveMasterReceipt>)>& check) {
  RoadRun run;
  // Notes the step in `run` and returns a copy of it, so each early exit in this function fits on
  // one line and still carries what was done so far.
  const auto fail = [&run](std::string_view step, const auto& r) {
    run.error = std::string(step) + ": " + error_text(r);
    return run;
  };
  auto plan = tiny.plan();
  if (!plan) return fail("plan", plan);
  auto workspace = Qwen36TensorWorkStore::open(root, std::move(*plan), tiny.source);
  if (!workspace) return fail("open workspace", workspace);
  if (auto r = workspace->reconcile_preserved(); !r) return fail("preserved", r);
  testing::SyntheticRecipe recipe;
  recipe.pmax = 3;
  // The recipe must carry the model id of the workspace's plan, so that the masters belong to the
  // model the workspace was opened for.
  recipe.model_id = workspace->plan().model_id();
  std::vector<DravV2MasterTensorSpec> masters;
  const auto& slots = workspace->plan().additive_slots();
  // Masters are made in slot order with the same index, and that index also selects the tile
  // choices and the synthetic data when the master is written.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    masters.push_back(testing::synthetic_master(slots[i].name, slots[i].shape, i, slots[i].semantic_digest, recipe));
  }
  auto spec = Qwen36AdditiveCampaignSpec::create(masters);
  if (!spec) return fail("campaign definition", spec);
  auto campaign = workspace->open_master_campaign(*spec);
  if (!campaign) return fail("open campaign", campaign);
  const testing::TileChooser choose = testing::default_tile_chooser(3);
  for (std::size_t i = 0; i < masters.size(); ++i) {
    // Sets the admitted count and the losses of each tile from the chooser. Both depend only on
    // the master and tile index, so a second run describes the same campaign.
    const testing::TileEdit edit = [&](std::uint64_t t, testing::SyntheticTile& tile) {
      const testing::TileChoice c = choose(i, t);
      tile.admissible = c.admitted;
      tile.losses = c.losses;
    };
    auto installed = campaign->install_master(masters[i], [&](TensorPayloadWriter& sink) -> Result<void, Qwen36TensorWorkError> {
      // The counter sits inside the callback, which runs only when the master is really written. A
      // master found in place leaves it alone, and the second run must end at zero.
      ++run.masters_written;
      auto written = testing::write_synthetic_master(masters[i], sink, static_cast<std::uint32_t>(i), edit);
      if (!written) return unexpected(Qwen36TensorWorkError::master(written.error()));
      return {};
    });
    if (!installed) return fail("install", installed);
  }
  auto sealed = campaign->seal_complete();
  if (!sealed) return fail("seal", sealed);
  run.seal = campaign->completion_path();
  auto rates = uniform_rate_model(DravV2Codec::B3, campaign->spec().masters());
  if (!rates) return fail("rate model", rates);
  const std::uint64_t tiles = rates->total_tiles();
  // With nine tiles the two ceilings are taken at 12 and 18 of the model's units. The compact
  // limit is clearly the lower, which forces the allocator to choose different counts for the two
  // profiles.
  auto selection_spec = Qwen36SelectedAllocationSpec::for_uniform_full_tiles(
      DravV2Codec::B3, testing::digest_of(0xa1), testing::digest_of(0xa2), campaign->spec().masters(),
      *rates->physical_bytes(tiles + 3), *rates->physical_bytes(2 * tiles));
  if (!selection_spec) return fail("selection definition", selection_spec);
  auto selection = campaign->reopen_or_allocate_selected_allocation(*selection_spec);
  if (!selection) return fail("selection", selection);
  // The verified seal supplies the receipts that `check` uses to decode the masters.
  auto verified = campaign->require_complete_verified(FixedCampaignMode{});
  if (!verified) return fail("verified seal", verified);
  // Placed after the last step that may need the mutation guard. A guard taken in this callback
  // therefore affects nothing but the call for the packages.
  before_packages(*campaign);
  auto admitted = selection->reopen_or_materialize_packages();
  if (!admitted) return fail("packages", admitted);
  // Runs while the admitted store and the verified seal are both alive. Afterwards only the copied
  // receipt and the file identities leave the function.
  check(*admitted, verified->manifest.receipts);
  run.admission = admitted->receipt();
  run.records.push_back(admitted->compact_pin().status());
  run.records.push_back(admitted->near_lossless_pin().status());
  return run;
}

// Each profile's counts, read back from its map record.
Counts map_counts(const Qwen36PackageAdmittedCampaignStore& admitted, DravV2Profile profile) {
  const Qwen36SelectedAllocationReceipt& selection = admitted.selection().receipt();
  // Staging the map verifies its record on the way, so the counts come from the admitted selection
  // on disk. The allocator chose them, so the test has no fixed list to compare with.
  auto map = stage_verified_map(admitted.selection_store().store, selection.profile(profile).record, "check.map");
  EXPECT_TRUE(map) << error_text(map);
  auto cursor = map->cursor(selection.tile_count);
  EXPECT_TRUE(cursor) << error_text(cursor);
  // Filled until the cursor returns no count. The outer dereference takes the value out of the
  // result and the inner one out of the optional.
  Counts out;
  while (auto c = *cursor->next_count()) out.push_back(*c);
  return out;
}

TEST(PackageRoad, AFirstRunWritesEverythingAndASecondRunReopensEveryStep) {
  testing::TempDir dir;
  testing::TinyWorkspace tiny = testing::tiny_workspace(road_tensors());
  const auto check = [](const Qwen36PackageAdmittedCampaignStore& admitted,
                        std::span<const Qwen36AdditiveMasterReceipt> slots) {
    const Counts compact = map_counts(admitted, kCompact);
    const Counts near_lossless = map_counts(admitted, kNear);
    ASSERT_EQ(compact.size(), 9u);
    ASSERT_EQ(near_lossless.size(), 9u);
    // The compact profile may not exceed the near-lossless one on any tile. The comparison of sums
    // that follows adds that the two are not simply equal.
    for (std::size_t t = 0; t < compact.size(); ++t) EXPECT_LE(compact[t], near_lossless[t]) << t;
    // The ceilings leave the two profiles apart.
    EXPECT_LT(std::accumulate(compact.begin(), compact.end(), 0), std::accumulate(near_lossless.begin(), near_lossless.end(), 0));
    expect_package_matches(admitted, slots, kCompact, compact);
    expect_package_matches(admitted, slots, kNear, near_lossless);
    EXPECT_TRUE(admitted.verify_cheap_current()) << error_text(admitted.verify_cheap_current());
  };
  const RoadRun first = run_road(dir.file("work"), tiny, [](Qwen36AdditiveCampaignStore&) {}, check);
  ASSERT_EQ(first.error, "");
  EXPECT_EQ(first.masters_written, 3);
  // Taken between the two runs, so that the last check can show that the second run did not write
  // the seal again.
  const auto seal_time = fs::last_write_time(first.seal);

  // Everything again in a fresh workspace value: no master is written, and the packages are
  // reopened (the mutation guard held meanwhile would stop any materialisation).
  std::optional<Result<Qwen36AdditiveCampaignStore::MutationGuard, Qwen36TensorWorkError>> guard;
  // Same directory and same source as the first run, but a workspace opened anew, so whatever the
  // second run knows it has read from disk.
  const RoadRun second = run_road(
      dir.file("work"), tiny,
      [&guard](Qwen36AdditiveCampaignStore& campaign) { guard.emplace(campaign.begin_mutation()); }, check);
  ASSERT_EQ(second.error, "");
  // Both levels must hold: the callback ran, and it really obtained the guard. Otherwise the
  // second run would not show that the packages were reopened.
  ASSERT_TRUE(guard && *guard);
  EXPECT_EQ(second.masters_written, 0);
  EXPECT_EQ(second.admission, first.admission);
  // File identities are compared, inode and times included, so the records must be the same files
  // and not equal copies.
  EXPECT_EQ(second.records, first.records);
  EXPECT_EQ(fs::last_write_time(first.seal), seal_time);
}

}  // namespace
}  // namespace quarvel
