// The workspace plan (against the pinned proof and on tiny checkpoints), opening, and the
// preserved tensors: written once as verified records with slot receipts, reused, reported
// when damaged, and checked against the source; the preserved.safetensors header against
// Python's json and safetensors.
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "store/qwen36_workspace/preserved_safetensors_header.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/endian.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/parallel.hpp"
#include "platform/text.hpp"
#include "qwen36_proof_fixture.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::error_text;
using testing::read_file;
using testing::TempDir;
using testing::TinyTensor;
using testing::TinyWorkspace;
using testing::write_file;
using D = Qwen35CoverageDisposition;
using E = Qwen36TensorWorkError;

// Collects the non-directory entries as paths relative to `dir`. Directory iteration order is
// unspecified, so the result is sorted to let tests compare listings with ==. Empty directories do
// not show up, which is why a freshly opened store lists as empty.
std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(fs::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// --- the plan -------------------------------------------------------------------------------

TEST(WorkspacePlan, ThePinnedProofGivesThePinnedPlan) {
  const Qwen36SourceProof& proof = testing::shared_pinned_proof();
  const auto plan = WorkspacePlan::from_proof(proof);
  ASSERT_TRUE(plan) << plan.error().message();
  // The derived summary has to equal the shipped totals field by field, and the plan has to report
  // those same totals as its pin.
  EXPECT_EQ(plan->summary(), kQwen36PinnedWorkTotals);
  EXPECT_EQ(plan->pinned(), kQwen36PinnedWorkTotals);
  EXPECT_EQ(plan->additive_slots().size(), 506u);
  EXPECT_EQ(plan->preserved().size(), 360u);
  EXPECT_EQ(plan->proof_id(), *proof.proof_id());
  EXPECT_EQ(plan->manifest_id(), ContentId::of_bytes(proof.manifest().canonical_bytes()));
  EXPECT_EQ(plan->model_id(), proof.manifest().model_id().bytes);
  EXPECT_EQ(plan->policy_digest(), proof.coverage().policy_digest());
  // Sums the entries independently of the plan's own counter, so a total that drifted from the
  // entries it describes would show here.
  std::uint64_t payload = 0;
  for (const PreservedPlanEntry& e : plan->preserved()) {
    payload += e.payload_length();
    // 117 is the fixed descriptor size: 9 bytes of tag, three 32-byte digests, four one-byte codes
    // and an 8-byte count, 9 + 96 + 4 + 8.
    EXPECT_EQ(e.spec.info().schema_metadata.size(), 117u);
    EXPECT_EQ(e.spec.info().provenance_ids[0], plan->model_id());
    EXPECT_EQ(e.semantic_digest(), (*find_semantic_tensor(proof.manifest(), e.name()))->content_digest());
  }
  EXPECT_EQ(payload, kQwen36PinnedWorkTotals.preserved_payload_bytes);
  for (const Qwen36AdditiveWorkSlot& s : plan->additive_slots()) {
    EXPECT_EQ(s.semantic_digest, (*find_semantic_tensor(proof.manifest(), s.name))->content_digest());
  }
  // The header of the pinned preserved set stays far below its bound.
  const auto header = preserved_safetensors_header(plan->preserved());
  ASSERT_TRUE(header);
  EXPECT_EQ(header->size() % 8, 0u);
}

TEST(WorkspacePlan, DerivesSlotsEntriesAndTotalsAndRefusesTheShippedPinForATinyOne) {
  const TinyWorkspace w = testing::tiny_workspace();
  const auto plan = w.plan();
  ASSERT_TRUE(plan) << plan.error().message();
  // The additive tensors hold 32 + 24 + 32 = 88 coefficients and the preserved ones 4 + 3 + 70000
  // = 70007, together 70095. A preserved coefficient is two bytes of BF16, so 70007 of them make a
  // payload of 140014 bytes.
  EXPECT_EQ(plan->summary(), (Qwen36TensorWorkSummary{6, 3, 0, 3, 1, 32 + 24 + 32 + 4 + 3 + 70000, 70007, 140014}));
  ASSERT_EQ(plan->additive_slots().size(), 3u);
  const Qwen36AdditiveWorkSlot& mtp = plan->additive_slots()[2];
  EXPECT_EQ(mtp.name, "mtp.fc.weight");
  EXPECT_EQ(mtp.shape, (std::vector<std::uint64_t>{4, 8}));
  EXPECT_EQ(mtp.coefficients, 32u);
  EXPECT_EQ(mtp.scope, Qwen35TensorScope::MtpDrafter);
  EXPECT_EQ(mtp.role, Qwen35TensorRole::MtpFusionProjection);
  EXPECT_EQ(mtp.semantic_digest, (*find_semantic_tensor(w.manifest, "mtp.fc.weight"))->content_digest());
  ASSERT_EQ(plan->preserved().size(), 3u);
  EXPECT_EQ(plan->preserved()[0].name(), "model.layers.0.input_layernorm.weight");
  EXPECT_EQ(plan->preserved()[1].name(), "model.layers.0.linear_attn.A_log");

  // The record spec of a preserved tensor and its 117-byte descriptor, field by field.
  const TensorRecordInfo& info = plan->preserved()[1].spec.info();
  // The kind id is the content id of a 47-character label. The explicit length leaves out the
  // literal's terminating NUL, which would otherwise change the id.
  EXPECT_EQ(info.kind_id, ContentId::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(
                                                            "quarvel qwen3.6 preserved bf16 tensor record v1"),
                                                        47))
                              .bytes());
  EXPECT_EQ(info.provenance_ids[0], plan->model_id());
  EXPECT_EQ(info.provenance_ids[1], (*find_semantic_tensor(w.manifest, info.name))->content_digest());
  // Three BF16 coefficients at two bytes each.
  EXPECT_EQ(info.payload_length, 6u);
  // The descriptor is checked at fixed offsets: tag at 0, proof id at 9, manifest id at 41, policy
  // digest at 73, one-byte codes from 105 to 108, coefficient count at 109. Because it carries the
  // proof, manifest and policy digests, a tensor with unchanged bytes still gets a different
  // descriptor under another plan.
  const Bytes& d = info.schema_metadata;
  ASSERT_EQ(d.size(), 117u);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 9), (Bytes{'Q', 'D', 'Q', '3', '6', 'P', 'B', 0, 1}));
  EXPECT_EQ(Bytes(d.begin() + 9, d.begin() + 41), Bytes(plan->proof_id().bytes().begin(), plan->proof_id().bytes().end()));
  EXPECT_EQ(Bytes(d.begin() + 41, d.begin() + 73),
            Bytes(plan->manifest_id().bytes().begin(), plan->manifest_id().bytes().end()));
  EXPECT_EQ(Bytes(d.begin() + 73, d.begin() + 105), Bytes(w.policy_digest.begin(), w.policy_digest.end()));
  EXPECT_EQ(d[105], 1);  // BF16
  EXPECT_EQ(d[106], 1);  // Language
  EXPECT_EQ(d[107], 7);  // DeltaNetState
  EXPECT_EQ(d[108], 2);  // PreserveSource
  // The count is stored little-endian in the last eight bytes, 109 to 116, and counts
  // coefficients, not bytes: 3 here against a payload length of 6.
  EXPECT_EQ(load_le<std::uint64_t>(d.data() + 109), 3u);
  // An independent check of the hash, made only where the b3sum tool is present; without it the
  // test still passes on the comparisons above.
  if (testing::have_b3sum()) {
    const std::string kind = "quarvel qwen3.6 preserved bf16 tensor record v1";
    EXPECT_EQ(*testing::b3sum_derive_key(contexts::kContentId, Bytes(kind.begin(), kind.end())),
              hex_lower(info.kind_id.data(), 32));
  }

  EXPECT_EQ(error_text(w.plan_against(kQwen36PinnedWorkTotals)), "Qwen3.6 workspace mismatches pinned language/MTP totals");
  // One deferred vision tensor too many in the pin is enough for refusal, although such a tensor
  // gets neither a slot nor a preserved entry.
  Qwen36TensorWorkSummary other = w.totals;
  other.deferred_vision_tensors += 1;
  EXPECT_EQ(error_text(w.plan_against(other)), "Qwen3.6 workspace mismatches pinned language/MTP totals");
  // Deferred MTP tensors are never counted, so the pin's value there does not matter.
  other = w.totals;
  other.deferred_mtp_tensors = 5;
  EXPECT_EQ(plan->summary(), w.plan_against(other)->summary());
}

TEST(WorkspacePlan, RefusesJoinsThatDoNotPairAndCountersThatOverflow) {
  const TinyWorkspace w = testing::tiny_workspace();
  // Derives a plan from altered parts while the proof id, policy digest and expected totals stay
  // those of the tiny workspace, so the error text can only come from the coverage or manifest
  // passed in. Coverage is taken by value and the callers' copies stay usable.
  const auto derive = [&](std::vector<Qwen35CoverageEntry> coverage, const SemanticModelManifest& manifest) {
    return error_text(WorkspacePlan::from_parts(w.proof_id, manifest, coverage, w.policy_digest, w.totals));
  };
  auto renamed = w.coverage;
  renamed[2].name = "model.layers.0.mlp.up_proj.weighz";
  EXPECT_EQ(derive(renamed, w.manifest), "Qwen3.6 workspace mismatches proof coverage/manifest join");
  auto reshaped = w.coverage;
  // Only the shape is altered and the entry's coefficient count is left alone, so the join must
  // compare shapes itself and cannot rely on the counts.
  reshaped[0].shape = {4, 8};
  EXPECT_EQ(derive(reshaped, w.manifest), "Qwen3.6 workspace mismatches proof coverage/manifest join");
  // With no coverage there is no pair that could disagree. The join passes trivially, and it is
  // the comparison with the totals that refuses the plan.
  EXPECT_EQ(derive({}, w.manifest), "Qwen3.6 workspace mismatches pinned language/MTP totals");
  // The same from the other side: a manifest without tensors leaves full coverage nothing to pair
  // with, and again the totals refuse it, not the join.
  const auto empty = *SemanticModelManifest::from_parts("tiny-qwen36", Digest32{}, {});
  EXPECT_EQ(derive(w.coverage, empty), "Qwen3.6 workspace mismatches pinned language/MTP totals");
  // A shorter coverage pairs what it has; the totals then tell.
  EXPECT_EQ(derive(std::vector(w.coverage.begin(), w.coverage.end() - 1), w.manifest),
            "Qwen3.6 workspace mismatches pinned language/MTP totals");

  // Two counts of 2^63 add up to 2^64, one more than a 64-bit counter can hold. A wrapped sum
  // would come out small, so the addition has to be checked and reported before the totals are
  // compared.
  const std::uint64_t half = std::uint64_t{1} << 63;
  auto huge_additive = w.coverage;
  huge_additive[0].coefficients = half;  // model.embed_tokens.weight
  huge_additive[2].coefficients = half;  // model.layers.0.mlp.up_proj.weight
  EXPECT_EQ(derive(huge_additive, w.manifest), "Qwen3.6 active coefficients overflow");
  auto huge_preserved = w.coverage;
  // A single 2^63 still fits the sum of active coefficients, so that check passes; doubling it to
  // bytes gives 2^64 and trips the payload counter instead.
  huge_preserved[1].coefficients = half;  // 2c does not fit
  EXPECT_EQ(derive(huge_preserved, w.manifest), "Qwen3.6 preserved payload bytes overflow");

  // Makes the first allocation the hook sees fail, and the plan must hand that back as an error
  // value. These plain tests have no TearDown, so the hook has to be reset by hand before the next
  // test runs.
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(w.plan()), "Qwen3.6 tensor work allocation failed");
  alloc_testing::reset();
}

// --- the store ------------------------------------------------------------------------------

class WorkspaceTest : public ::testing::Test {
 protected:
  // The injected failures are set through free functions and outlive the test body. Resetting them
  // here also covers a test that leaves early through a failed ASSERT, which would otherwise break
  // whichever test runs next.
  void TearDown() override {
    fs_testing::reset();
    alloc_testing::reset();
  }

  // Opens the store on the shared work directory. The store keeps using the caller's `w.source`:
  // tests change that source after opening and expect the store to notice, so `w` has to outlive
  // the returned store. EXPECT is used because gtest's ASSERT cannot appear in a function that
  // returns a value.
  Qwen36TensorWorkStore open(TinyWorkspace& w) {
    auto store = Qwen36TensorWorkStore::open(work_, *w.plan(), w.source);
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }

  // The order of these members matters: `work_` is built from `dir_` and `root_` from `work_`, and
  // members are initialised in order of declaration.
  TempDir dir_;
  std::string work_ = dir_.file("work");
  std::string root_ = work_ + "/tensor-work/v1";
};

TEST_F(WorkspaceTest, OpenMakesTheDirectoriesAndWritesNoFile) {
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  EXPECT_EQ(store.root(), root_);
  EXPECT_EQ(store.preserved_slots_dir(), root_ + "/preserved-slots");
  EXPECT_EQ(store.store().root(), root_);
  EXPECT_EQ(store.manifest_path(), root_ + "/workspace.qv36w");
  // The empty string stands for the root itself. Opening makes all four directories up front, and
  // the next check shows that it leaves no file in them.
  for (const char* d : {"", "/objects", "/.tmp", "/preserved-slots"}) EXPECT_TRUE(fs::is_directory(root_ + d)) << d;
  EXPECT_TRUE(files_under(work_).empty());
  // Before the first reconcile there is no manifest, and both reading calls report that as an
  // error from the inspect step; neither treats it as an empty workspace.
  EXPECT_EQ(error_text(store.read_workspace_manifest()), "Qwen3.6 tensor work inspect artifact failed: entity not found");
  EXPECT_EQ(error_text(store.reopen_workspace()), "Qwen3.6 tensor work inspect artifact failed: entity not found");

  // A relative work directory is made absolute.
  const fs::path before = fs::current_path();
  // The current directory belongs to the whole process, so it is put back right after the call and
  // before the ASSERT. A failure there would otherwise leave later tests running in the wrong
  // place.
  fs::current_path(dir_.path());
  auto relative = Qwen36TensorWorkStore::open("rel", *w.plan(), w.source);
  fs::current_path(before);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->root(), dir_.file("rel/tensor-work/v1"));

  // A regular file sits where a directory is needed. The text depends on the level: an ancestor of
  // the store root here, the slot directory itself in the next case.
  dir_.write("blocked/tensor-work", Bytes{1});
  EXPECT_EQ(error_text(Qwen36TensorWorkStore::open(dir_.file("blocked"), *w.plan(), w.source)),
            "Qwen3.6 tensor store failed: invalid tensor work directory ancestor");
  dir_.write("slots/tensor-work/v1/preserved-slots", Bytes{1});
  EXPECT_EQ(error_text(Qwen36TensorWorkStore::open(dir_.file("slots"), *w.plan(), w.source)),
            "Qwen3.6 tensor store failed: invalid tensor work preserved slot directory");
  // A path with `..` in it is refused for its form. Neither `a` nor `b` exists here, yet the error
  // speaks of traversal and not of a missing entry.
  EXPECT_EQ(error_text(Qwen36TensorWorkStore::open(dir_.file("a/../b"), *w.plan(), w.source)),
            "Qwen3.6 tensor store failed: invalid tensor work store root traversal");
}

TEST_F(WorkspaceTest, ReconcileStoresEveryPreservedTensorAndReopensIt) {
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  const auto receipt = store.reconcile_preserved();
  ASSERT_TRUE(receipt) << receipt.error().message();

  const WorkspacePlan& plan = store.plan();
  EXPECT_EQ(receipt->summary, plan.summary());
  EXPECT_EQ(receipt->proof_id, plan.proof_id());
  EXPECT_EQ(receipt->manifest_id, plan.manifest_id());
  EXPECT_EQ(receipt->model_id, plan.model_id());
  EXPECT_EQ(receipt->policy_digest, plan.policy_digest());
  const Bytes manifest = read_file(store.manifest_path());
  EXPECT_EQ(receipt->manifest_bytes, manifest.size());
  // The workspace id is the content id of the manifest file's exact bytes, so it can be recomputed
  // from the file alone.
  EXPECT_EQ(receipt->workspace_id, ContentId::of_bytes(manifest));

  // One record and one slot receipt per preserved tensor, the manifest, nothing else.
  const auto file = store.read_workspace_manifest();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->bytes, manifest);
  // Collects every path the store is expected to hold: the manifest, then a slot and a record per
  // preserved tensor. Comparing the full listing later also proves that no temporary was left
  // behind.
  std::vector<std::string> expected = {"workspace.qv36w"};
  for (std::size_t i = 0; i < plan.preserved().size(); ++i) {
    const PreservedPlanEntry& entry = plan.preserved()[i];
    // The manifest keeps its receipts in the plan's order, so one index serves both lists; the
    // assembly of the safetensors file relies on this too.
    const TensorRecordReceipt& r = file->manifest.preserved_receipts[i];
    EXPECT_TRUE(r.matches_spec(entry.spec));
    // The slot's file name is the hex of a digest taken over the tensor name alone. Quotes,
    // backslashes or great length in a name therefore never reach the file system, and two plans
    // that share a tensor name also share its slot path.
    const Digest32 key = Qwen36TensorWorkStore::preserved_slot_key(entry.name());
    const std::string slot = "preserved-slots/" + hex_lower(key.data(), 32) + ".twrref";
    EXPECT_EQ(store.preserved_slot_path(entry.name()), root_ + "/" + slot);
    // A slot file is the receipt's canonical bytes with nothing around them, which is how a slot
    // can lead back to its record.
    EXPECT_EQ(read_file(root_ + "/" + slot), *r.canonical_bytes());
    expected.push_back(slot);
    expected.push_back(fs::relative(store.store().record_path(r.content_id), root_).string());
    // The record's payload is the source tensor, byte for byte.
    Bytes payload;
    // The visitor may be called more than once for a long payload, so the chunks are appended in
    // the order they arrive. Returning an empty result tells the store to go on.
    ASSERT_TRUE(store.store().try_visit_verified(r, [&](std::span<const std::uint8_t> c) -> Result<void, E> {
      payload.insert(payload.end(), c.begin(), c.end());
      return {};
    }));
    EXPECT_EQ(payload, w.source.tensors.at(entry.name()).bytes);
    if (testing::have_b3sum()) {
      EXPECT_EQ(*testing::b3sum_derive_key(contexts::kQwen36WorkspaceSlotKey,
                                           Bytes(entry.name().begin(), entry.name().end())),
                hex_lower(key.data(), 32));
    }
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files_under(root_), expected);
  EXPECT_EQ(file->manifest.additive_slots, std::vector(plan.additive_slots().begin(), plan.additive_slots().end()));
  if (testing::have_b3sum()) {
    EXPECT_EQ(*testing::b3sum_derive_key(contexts::kContentId, manifest), hex_lower(receipt->workspace_id.bytes().data(), 32));
  }

  // Reopening re-reads every record twice and asks the source for each hasher.
  EXPECT_EQ(*store.reopen_workspace(), *receipt);

  // The manifest against the plan: its bindings first, then each receipt against its spec.
  WorkspaceManifest m = file->manifest;
  // Byte 108 is the disposition code, 2 for PreserveSource. Changing it breaks only this receipt's
  // match with its spec, while all the bindings still hold.
  m.preserved_receipts[1].info.schema_metadata[108] = 1;
  EXPECT_EQ(error_text(m.validate(plan)), "Qwen3.6 workspace mismatches workspace preserved tensor");
  // Receipt 1 is still altered at this point, but the list is now one short and the binding error
  // is what comes back. That proves the bindings are compared before the single receipts.
  m.preserved_receipts.pop_back();
  EXPECT_EQ(error_text(m.validate(plan)), "Qwen3.6 workspace mismatches workspace source or policy binding");
  m = file->manifest;
  m.additive_slots[0].role = Qwen35TensorRole::Bias;
  EXPECT_EQ(error_text(m.validate(plan)), "Qwen3.6 workspace mismatches workspace source or policy binding");
  m = file->manifest;
  m.policy_digest[0] ^= 1;
  EXPECT_EQ(error_text(m.validate(plan)), "Qwen3.6 workspace mismatches workspace source or policy binding");
}

TEST_F(WorkspaceTest, ASecondReconcileWritesNothingAndAMissingSlotIsWrittenAlone) {
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  const auto first = store.reconcile_preserved();
  ASSERT_TRUE(first) << first.error().message();
  const auto files = files_under(root_);
  // Remembers the identity of each file as well as its name, so that a file replaced by another
  // with the same contents would be noticed.
  std::vector<FileIdentity> identities;
  for (const auto& f : files) identities.push_back(*lstat_identity(root_ + "/" + f));

  // Nothing may be written, created or linked the second time.
  const std::size_t visits = w.source.visits;
  // With the first write and the first link both set to fail, a successful reconcile proves that
  // it attempted neither.
  fs_testing::fail_after(FsOp::Write, 0, EIO);
  fs_testing::fail_after(FsOp::Link, 0, EIO);
  const auto second = store.reconcile_preserved();
  ASSERT_TRUE(second) << second.error().message();
  fs_testing::reset();
  EXPECT_EQ(*second, *first);
  // The unchanged visit count shows that the payloads were not streamed from the source again.
  EXPECT_EQ(w.source.visits, visits);
  EXPECT_EQ(files_under(root_), files);
  for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(*lstat_identity(root_ + "/" + files[i]), identities[i]);

  // A slot lost after its record was published (a crash between the two): the record is
  // written again, the store accepts the identical one, and only the slot file is new.
  const std::string name = "mtp.norm.weight";
  const std::string slot = store.preserved_slot_path(name);
  const Bytes slot_bytes = read_file(slot);
  // Removes only the slot and leaves the record in place. Reconcile decides by the slot whether a
  // tensor is done, so it streams this one tensor again, which is the single extra visit expected
  // below.
  fs::remove(slot);
  const auto third = store.reconcile_preserved();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(*third, *first);
  EXPECT_EQ(w.source.visits, visits + 1);
  EXPECT_EQ(read_file(slot), slot_bytes);
  EXPECT_EQ(files_under(root_), files);
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The slot is a new file and its identity may differ; its bytes were compared above. The
    // records, the manifest and the other slots must be the very same files.
    if (root_ + "/" + files[i] == slot) continue;
    EXPECT_EQ(*lstat_identity(root_ + "/" + files[i]), identities[i]) << files[i];
  }
}

// A writer killed after it linked the last slot and before it removed that slot's temporary
// leaves the temporary behind, and a later reconcile finds every slot present, so it writes
// no slot at all: it still takes the dead writer's temporary. A live writer's temporary (its
// lock held) and look-alikes stay.
TEST_F(WorkspaceTest, AReconcileWithEverySlotPresentSweepsDeadSlotTemporaries) {
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  const auto first = store.reconcile_preserved();
  ASSERT_TRUE(first) << first.error().message();
  const auto files = files_under(root_);
  const std::string prefix = "preserved-slots/" + E::temporary_prefix("preserved slot");
  // The names differ only in the last number. `.1.2.03` has a leading zero, so it does not have
  // the exact form of a temporary's name and must be left alone even though no one holds a lock on
  // it.
  const std::string dead = prefix + ".1.2.3", live = prefix + ".1.2.4", alike = prefix + ".1.2.03";
  for (const std::string& name : {dead, live, alike}) write_file(root_ + "/" + name, Bytes{1, 2, 3});
  // The handle has to stay open across the reconcile, because the lock on it is the only thing
  // that marks this temporary as belonging to a living writer.
  auto writer = open_read(root_ + "/" + live, Follow::NoLinks);
  ASSERT_TRUE(writer && lock_exclusive_nonblocking(*writer));

  fs_testing::fail_after(FsOp::Link, 0, EIO);  // no slot is written
  const auto second = store.reconcile_preserved();
  fs_testing::reset();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, *first);
  // The expected listing is the earlier one plus the locked file and the look-alike; the dead
  // temporary is the one file that must be gone.
  std::vector<std::string> kept = files;
  kept.insert(kept.end(), {live, alike});
  std::ranges::sort(kept);
  EXPECT_EQ(files_under(root_), kept);
}

// A second reconcile of another plan in the same work directory never replaces the first
// workspace: a changed preserved descriptor is caught at its slot, and a plan without
// preserved tensors reaches the manifest, which stays as it was.
TEST_F(WorkspaceTest, AnotherPlanInTheSameWorkDirectoryIsRefused) {
  TinyWorkspace first = testing::tiny_workspace();
  ASSERT_TRUE(open(first).reconcile_preserved());
  // The tensor names are unchanged, so this plan looks in the same slot files. The receipts there
  // carry the first plan's descriptor, and the mismatch is found before anything is written.
  TinyWorkspace other = testing::tiny_workspace(testing::default_tiny_tensors(), 0, 2);
  EXPECT_EQ(error_text(open(other).reconcile_preserved()), "Qwen3.6 workspace mismatches preserved slot descriptor");

  // Without preserved tensors there is no slot that could catch the difference, so reconcile gets
  // as far as the manifest, which is the case this half of the test needs.
  std::vector<TinyTensor> additive_only;
  for (const TinyTensor& t : testing::default_tiny_tensors()) {
    if (t.disposition != D::PreserveSource) additive_only.push_back(t);
  }
  const std::string work = dir_.file("additive");
  TinyWorkspace a = testing::tiny_workspace(additive_only, 0);
  TinyWorkspace b = testing::tiny_workspace(additive_only, 1);
  ASSERT_TRUE(Qwen36TensorWorkStore::open(work, *a.plan(), a.source)->reconcile_preserved());
  const Bytes manifest = read_file(work + "/tensor-work/v1/workspace.qv36w");
  auto store_b = Qwen36TensorWorkStore::open(work, *b.plan(), b.source);
  // The two calls word the same conflict differently. Reconcile finds an existing manifest that is
  // not the one it would write, while reopening validates the manifest it read and names the
  // binding that fails.
  EXPECT_EQ(error_text(store_b->reconcile_preserved()), "existing Qwen3.6 workspace manifest changed or is corrupt");
  EXPECT_EQ(error_text(store_b->reopen_workspace()), "Qwen3.6 workspace mismatches workspace source or policy binding");
  EXPECT_EQ(read_file(work + "/tensor-work/v1/workspace.qv36w"), manifest);
}

// The preserved records are checked apart from one another on the pool: with two of them
// damaged, the one the plan lists first is the one reported, however many workers check them.
TEST_F(WorkspaceTest, TheFirstDamagedPreservedRecordIsReportedOnAnyPool) {
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  ASSERT_TRUE(store.reconcile_preserved());
  const auto& entries = store.plan().preserved();
  ASSERT_GE(entries.size(), 3u);
  // Finds the record of entry `i` as the store would: the slot file gives the receipt, and the
  // receipt's content id gives the path.
  const auto record_of = [&](std::size_t i) {
    const auto receipt = TensorRecordReceipt::from_canonical_bytes(read_file(store.preserved_slot_path(entries[i].name())));
    return store.store().record_path(receipt->content_id);
  };
  const std::string flipped = "Qwen3.6 tensor store failed: tensor payload digest mismatch";
  const std::string missing = "Qwen3.6 tensor store failed: inspect tensor record failed: entity not found";
  const std::size_t last = entries.size() - 1;
  // Names one record to corrupt and one to delete. `expected` is a reference to one of the two
  // strings above, which live until the end of the test.
  struct Case {
    std::size_t flip_at, remove_at;
    const std::string& expected;
  };
  // The two kinds of damage have different texts, so the message tells which record was reported.
  // In each case it belongs to the lower index: {1, last} expects the flipped byte, {last, 1} the
  // missing file. Swapping the kinds rules out that one kind simply wins over the other.
  for (const Case& c : {Case{1, last, flipped}, Case{last, 1, missing}, Case{0, 2, flipped}, Case{2, 0, missing}}) {
    const std::string flip = record_of(c.flip_at), gone = record_of(c.remove_at);
    const Bytes flip_bytes = read_file(flip), gone_bytes = read_file(gone);
    // Adds write permission for the owner, since the record is about to be damaged in place.
    fs::permissions(flip, fs::perms::owner_write, fs::perm_options::add);
    // A record ends with 32 bytes that follow the payload, so the byte at size - 33 is the
    // payload's last one. Damage there shows up only after the whole payload has been read, which
    // gives a missing file elsewhere time to be noticed first.
    ASSERT_TRUE(testing::flip_byte_in_place(flip, flip_bytes.size() - 33));
    fs::remove(gone);
    for (const std::size_t workers : {1u, 2u, 4u, 8u}) {
      // Sets the number of workers for this scope only, so the next round starts from the previous
      // setting.
      ScopedParallelWorkers pool(workers);
      EXPECT_EQ(error_text(store.reopen_workspace()), c.expected) << c.flip_at << "/" << c.remove_at << " on " << workers;
    }
    // Puts both records back byte for byte. The reopen that follows proves the workspace is whole
    // again, so no case inherits damage from the one before.
    write_file(flip, flip_bytes);
    write_file(gone, gone_bytes);
    ASSERT_TRUE(store.reopen_workspace());
  }
}

TEST_F(WorkspaceTest, DamageIsReportedAndNeverRepaired) {
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  ASSERT_TRUE(store.reconcile_preserved());
  const auto& entries = store.plan().preserved();
  const std::string slot0 = store.preserved_slot_path(entries[0].name());
  const std::string slot1 = store.preserved_slot_path(entries[1].name());
  const Bytes slot0_bytes = read_file(slot0);
  const Bytes slot1_bytes = read_file(slot1);
  const auto receipt0 = *TensorRecordReceipt::from_canonical_bytes(slot0_bytes);
  const std::string record0 = store.store().record_path(receipt0.content_id);

  // A valid receipt of another tensor in a slot file.
  write_file(slot0, slot1_bytes);
  EXPECT_EQ(error_text(store.reconcile_preserved()), "Qwen3.6 workspace mismatches preserved slot descriptor");
  EXPECT_EQ(read_file(slot0), slot1_bytes);
  write_file(slot0, slot0_bytes);
  // Bytes that are no receipt, and a slot file beyond its bound.
  write_file(slot0, Bytes(300, 1));
  EXPECT_EQ(error_text(store.reconcile_preserved()), "Qwen3.6 tensor store failed: invalid tensor receipt checksum mismatch");
  // 20,971,521 is 20 MiB plus one byte. The error is about the slot and not about a checksum, so
  // the size is judged before the contents are parsed.
  fs::resize_file(slot0, 20'971'521);
  EXPECT_EQ(error_text(store.reconcile_preserved()), "invalid Qwen3.6 preserved slot");
  write_file(slot0, slot0_bytes);
  fs::remove(slot0);
  // A directory under the slot's name counts as an invalid slot, not as a missing one. Otherwise
  // reconcile would try to write the tensor again.
  fs::create_directory(slot0);
  EXPECT_EQ(error_text(store.reconcile_preserved()), "invalid Qwen3.6 preserved slot");
  fs::remove(slot0);
  write_file(slot0, slot0_bytes);
  ASSERT_TRUE(store.reopen_workspace());

  // One flipped payload byte fails the record's own verification, before any semantic check.
  Bytes record = read_file(record0);
  // Counts back from the end of the record: 32 trailing bytes, then the payload. For this 8-byte
  // payload the first payload byte lies at size - 40.
  const std::uint64_t payload_at = record.size() - 32 - entries[0].payload_length();
  record[payload_at] ^= 1;
  fs::permissions(record0, fs::perms::owner_write, fs::perm_options::add);
  write_file(record0, record);
  EXPECT_EQ(error_text(store.reopen_workspace()), "Qwen3.6 tensor store failed: tensor payload digest mismatch");
  EXPECT_EQ(error_text(store.reconcile_preserved()), "Qwen3.6 tensor store failed: tensor payload digest mismatch");
  // Reconcile reported the damage and left the record exactly as it found it, although the source
  // could have supplied the right bytes.
  EXPECT_EQ(read_file(record0), record);
  fs::remove(record0);
  EXPECT_EQ(error_text(store.reopen_workspace()), "Qwen3.6 tensor store failed: inspect tensor record failed: entity not found");

  // A manifest changed under a valid checksum of its own is refused.
  fs::remove(slot0);
  ASSERT_TRUE(store.reconcile_preserved());  // rewrites the record and the slot
  Bytes manifest = read_file(store.manifest_path());
  manifest[150] ^= 1;  // inside the summary
  // The checksum is recomputed over the changed bytes, so the file passes as intact and only the
  // comparison with the plan can refuse it.
  write_file(store.manifest_path(), testing::resealed(manifest, contexts::kQwen36WorkspaceChecksum));
  EXPECT_EQ(error_text(store.reopen_workspace()), "Qwen3.6 workspace mismatches workspace source or policy binding");
  EXPECT_EQ(error_text(store.reconcile_preserved()), "existing Qwen3.6 workspace manifest changed or is corrupt");
}

// Random damage to a slot receipt file, with or without a recomputed receipt checksum: the
// slot is refused every time (a resealed receipt describes some other record), and the
// workspace itself is untouched.
TEST_F(WorkspaceTest, DamagedSlotReceiptsAreAlwaysRefused) {
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  ASSERT_TRUE(store.reconcile_preserved());
  const PreservedPlanEntry& entry = store.plan().preserved()[2];
  const std::string slot = store.preserved_slot_path(entry.name());
  const Bytes good = read_file(slot);
  const auto seal = [](Bytes b) { return testing::resealed(std::move(b), contexts::kTensorRecordReceipt); };
  // The fixed seed gives the same damage on every run, so the trial number in a failure message is
  // enough to reproduce it.
  std::mt19937_64 rng(110);
  for (int trial = 0; trial < 400; ++trial) {
    Bytes bytes = good;
    switch (trial % 4) {
      // The new length is between 0 and size - 1, so the file is always shorter than the good one
      // and may be empty. No checksum is recomputed here.
      case 0: bytes.resize(rng() % bytes.size()); break;
      // Flips exactly one bit, which cannot leave the byte as it was. It may fall in the receipt's
      // body or in its checksum.
      case 1: bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      // Keeps the flip out of the last 32 bytes, because resealing would overwrite damage there
      // and give back the good receipt. With the checksum valid again, the refusal has to come
      // from the contents.
      case 2: bytes[rng() % (bytes.size() - 32)] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); bytes = seal(bytes); break;
      default:
        // Inserts one byte ahead of the checksum, at an offset from 0 to size - 33, and reseals.
        // The longer body shifts the fields behind it while the checksum still holds.
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() - 32)),
                     static_cast<std::uint8_t>(rng()));
        bytes = seal(bytes);
    }
    write_file(slot, bytes);
    // Checks this slot directly against its entry, so a refusal cannot stem from the manifest or
    // from another tensor.
    EXPECT_FALSE(store.reopen_slot(slot, entry)) << "trial " << trial;
  }
  write_file(slot, good);
  EXPECT_TRUE(store.reopen_workspace());
}

// Each way a stream can fail, and which failure wins: nothing is published, no temporary or
// slot file is left, and the next call starts over.
TEST_F(WorkspaceTest, StreamFailuresPublishNothing) {
  using Source = testing::MemoryPreservedSource;
  // Each case changes the source through `arm` and gives the exact error expected. The first
  // preserved tensor has 4 coefficients, so 8 bytes are declared: a reported total of 6 is a
  // length mismatch, and a ninth byte exceeds the declaration. The lambdas capture nothing, which
  // lets them convert to plain function pointers.
  const struct {
    std::string_view what;
    void (*arm)(Source&);
    std::string_view text;
  } cases[] = {
      {"source failure", [](Source& s) { s.fail_after_chunks = 0; },
       "Qwen3.6 source stream failed: backend error: memory source refused `model.layers.0.input_layernorm.weight`"},
      {"visitor failure", [](Source& s) { s.fake_visitor_failure = true; },
       "Qwen3.6 tensor work write preserved tensor failed: no storage space"},
      {"short total", [](Source& s) { s.reported_total = 6; },
       "Qwen3.6 tensor store failed: tensor payload length mismatch: expected 8, got 6"},
      {"extra bytes", [](Source& s) { s.tensors.begin()->second.bytes.push_back(0); },
       "Qwen3.6 tensor store failed: tensor payload exceeded declared 8 bytes"},
      {"missing tensor", [](Source& s) { s.tensors.erase(s.tensors.begin()); },
       "Qwen3.6 source stream failed: missing tensor: model.layers.0.input_layernorm.weight"},
  };
  for (const auto& c : cases) {
    // The cases share one work directory, so it is emptied first; a record left by an earlier case
    // would hide what this one leaves.
    ASSERT_TRUE(dir_.clear());
    TinyWorkspace w = testing::tiny_workspace();
    const Qwen36TensorWorkStore store = open(w);
    // Armed only after opening, so the plan and the directories come from an undamaged source and
    // the failure falls within the stream.
    c.arm(w.source);
    EXPECT_EQ(error_text(store.reconcile_preserved()), c.text) << c.what;
    EXPECT_TRUE(files_under(root_).empty()) << c.what;
  }
  // A later tensor's failure keeps what the earlier ones made, for the next call to reuse.
  ASSERT_TRUE(dir_.clear());
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  // The two small tensors arrive in a single chunk and are stored. `mtp.norm.weight` needs 140000
  // bytes, and the source refuses after its first chunk.
  w.source.fail_after_chunks = 1;  // only the 70000-coefficient tensor has a second chunk
  EXPECT_EQ(error_text(store.reconcile_preserved()),
            "Qwen3.6 source stream failed: backend error: memory source refused `mtp.norm.weight`");
  EXPECT_EQ(files_under(root_).size(), 4u);  // two records, two slots
  w.source.fail_after_chunks.reset();
  // The retry can start from the stored pair, since the failed tensor left no slot that would pass
  // for a finished one.
  EXPECT_TRUE(store.reconcile_preserved());

  // A failed write of the payload outranks what the source then reports about it.
  ASSERT_TRUE(dir_.clear());
  TinyWorkspace v = testing::tiny_workspace();
  const Qwen36TensorWorkStore s2 = open(v);
  // Lets three writes pass and fails the fourth, the first one that carries payload. The source
  // sees its visitor fail as well, but the caller has to learn the cause, which is the full disk.
  fs_testing::fail_after(FsOp::Write, 3, ENOSPC);  // the first three write the record prefix
  EXPECT_EQ(error_text(s2.reconcile_preserved()),
            "Qwen3.6 tensor store failed: write record payload failed: no storage space");
  fs_testing::reset();
  EXPECT_TRUE(files_under(root_).empty());
  // A slot that cannot be inspected is reported as an error. Taking it for a missing one would
  // start writing over a state that is unknown.
  fs_testing::fail_after(FsOp::Stat, 0, EACCES);
  EXPECT_EQ(error_text(s2.reconcile_preserved()), "Qwen3.6 tensor work inspect preserved slot failed: permission denied");
  fs_testing::reset();
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(s2.reconcile_preserved()), "Qwen3.6 tensor work allocation failed");
}

// The stored bytes must be the tensor the plan names: a source whose bytes are not the
// manifest's (its digest) is caught when the record is verified against the source.
TEST_F(WorkspaceTest, RecordsMustCarryThePlansSemanticDigest) {
  TinyWorkspace w = testing::tiny_workspace();
  const Qwen36TensorWorkStore store = open(w);
  // Flips one bit after the plan has been built. The length is unchanged and the record's own
  // digest is taken over the altered bytes, so the record is consistent in itself and only the
  // digest from the manifest reveals the change.
  w.source.tensors.at("model.layers.0.linear_attn.A_log").bytes[0] ^= 0x80;
  EXPECT_EQ(error_text(store.reconcile_preserved()), "Qwen3.6 workspace mismatches preserved source semantic digest");
  // The record and its slot were made before the check; the next call reports the same.
  EXPECT_EQ(error_text(store.reconcile_preserved()), "Qwen3.6 workspace mismatches preserved source semantic digest");

  // verify_preserved_receipt on its own: the declaration first, then the source's hasher.
  ASSERT_TRUE(dir_.clear());
  TinyWorkspace v = testing::tiny_workspace();
  const Qwen36TensorWorkStore s = open(v);
  ASSERT_TRUE(s.reconcile_preserved());
  const auto file = *s.read_workspace_manifest();
  const auto& entries = s.plan().preserved();
  // Receipt 0 is genuine but is held against entry 1, so the declaration already fails and the
  // source does not matter.
  EXPECT_EQ(error_text(s.verify_preserved_receipt(file.manifest.preserved_receipts[0], entries[1])),
            "Qwen3.6 workspace mismatches preserved receipt descriptor");
  // The record on disk is intact, yet verification fails: the semantic digest needs a hasher from
  // the source, and the source no longer knows this tensor.
  v.source.tensors.erase(entries[0].name());
  EXPECT_EQ(error_text(s.verify_preserved_receipt(file.manifest.preserved_receipts[0], entries[0])),
            "Qwen3.6 source stream failed: missing tensor: model.layers.0.input_layernorm.weight");
  // Slot 1 is a valid file at its proper path. Reading it on behalf of entry 0 must still fail,
  // because the entry decides what the slot has to contain.
  EXPECT_EQ(error_text(s.reopen_slot(s.preserved_slot_path(entries[1].name()), entries[0])),
            "Qwen3.6 workspace mismatches preserved slot descriptor");
}

// --- the preserved.safetensors header ---------------------------------------------------------

PreservedPlanEntry entry_of(std::string name, std::vector<std::uint64_t> shape, std::uint64_t payload = 0) {
  std::uint64_t c = 1;
  for (const auto d : shape) c *= d;
  return {*TensorRecordSpec::create(Digest32{}, Digest32{}, Digest32{}, std::move(name), std::move(shape), {},
                                    payload ? payload : 2 * c)};
}

TEST(PreservedSafetensorsHeader, ListsTheEntriesWithCumulativeOffsetsPaddedToEight) {
  const PreservedPlanEntry entries[] = {entry_of("a", {3}), entry_of("b", {5})};
  const auto header = preserved_safetensors_header(entries);
  ASSERT_TRUE(header);
  // `a` has 3 coefficients and takes bytes 0 to 6; `b` has 5 and goes on from 6 to 16. The JSON
  // itself is 141 bytes long, so three spaces bring it to 144, the next multiple of 8.
  EXPECT_EQ(*header,
            R"({"__metadata__":{"format":"pt"},"a":{"dtype":"BF16","shape":[3],"data_offsets":[0,6]},)"
            R"("b":{"dtype":"BF16","shape":[5],"data_offsets":[6,16]}})"
            "   ");
  EXPECT_EQ(header->size() % 8, 0u);
  // Without entries the header is exactly 32 bytes and needs no padding.
  EXPECT_EQ(*preserved_safetensors_header({}), R"({"__metadata__":{"format":"pt"}})");

  const PreservedPlanEntry quoted[] = {entry_of("q\"b\\t\x01\x1f\b\f\n\r\t\xc3\xa9", {2, 3})};
  EXPECT_EQ(preserved_safetensors_header(quoted)->substr(31, 35),
            R"(,"q\"b\\t\u0001\u001f\b\f\n\r\t)" "\xc3\xa9\":");

  const std::uint64_t half = std::uint64_t{1} << 63;
  // The first entry ends at 2^63, which still fits. The second would end at 2^64, so its end
  // offset cannot be represented and the header is refused.
  const PreservedPlanEntry huge[] = {entry_of("a", {half / 2}, half), entry_of("b", {half / 2}, half)};
  EXPECT_EQ(error_text(preserved_safetensors_header(huge)), "Qwen3.6 preserved safetensors offset overflow");
  std::vector<PreservedPlanEntry> long_names;
  // Each name is 65536 bytes long, so the 86 names alone take 5,636,096 bytes and push the header
  // past its size bound while the offsets stay tiny.
  for (int i = 0; i < 86; ++i) long_names.push_back(entry_of(std::string(65535, 'a') + char('A' + i % 26), {1}));
  EXPECT_EQ(error_text(preserved_safetensors_header(long_names)), "malformed Qwen3.6 preserved safetensors header size");
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(preserved_safetensors_header(entries)), "Qwen3.6 tensor work allocation failed");
  alloc_testing::reset();
}

// Names escaped exactly as Python's json.dumps(name, ensure_ascii=False) writes them.
TEST(PreservedSafetensorsHeader, EscapesNamesAsPythonsJson) {
  // The names cover quotes, backslashes, short escapes and other control characters. They also
  // include 0x7f and a multi-byte character, which Python writes unescaped when ensure_ascii is
  // off.
  const std::string names[] = {"plain.weight", "quote\"d", "back\\slash", "tab\tnl\ncr\r", "ctl\x01\x1f\x7f",
                               "\xe2\x82\xac uro", "bs\b ff\f"};
  // The names travel as hex, because tabs, newlines and quotes would not survive being split on
  // whitespace inside one argument. The trailing space is harmless to Python's split().
  std::string hex_names;
  for (const auto& n : names) hex_names += hex_lower(reinterpret_cast<const std::uint8_t*>(n.data()), n.size()) + " ";
  const std::string script =
      "import json,sys\n"
      "for h in sys.argv[1].split():\n"
      "    print(json.dumps(bytes.fromhex(h).decode(), ensure_ascii=False).encode().hex())\n";
  const auto out = testing::run_command({testing::test_python(), "-c", script, hex_names});
  ASSERT_TRUE(out);
  std::string ours;
  for (const auto& n : names) {
    std::string s;
    json::write_string(s, n);
    // One line of hex per name, matching what print() emits in the script, so the two outputs can
    // be compared as whole strings.
    ours += hex_lower(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()) + "\n";
    const PreservedPlanEntry one[] = {entry_of(n, {1})};
    // The header must use the same escaping for its keys. Searching for the escaped name followed
    // by `:{` ties the match to a key and its object.
    EXPECT_NE(preserved_safetensors_header(one)->find(s + ":{"), std::string::npos) << n;
  }
  EXPECT_EQ(*out, ours);
}

// The header, its length before it and the stored payloads after it make a file that
// Python's safetensors loads with every tensor's dtype, shape and bytes.
TEST_F(WorkspaceTest, PythonSafetensorsLoadsTheAssembledFile) {
  std::vector<TinyTensor> tensors = testing::default_tiny_tensors();
  // A name that needs JSON escaping, together with a three-dimensional shape, checks that the
  // Python reader gets both back from the header unchanged.
  tensors.push_back({"odd \"name\"\\with\ttab", {2, 3, 2}});
  TinyWorkspace w = testing::tiny_workspace(tensors);
  const Qwen36TensorWorkStore store = open(w);
  ASSERT_TRUE(store.reconcile_preserved());
  const auto file = *store.read_workspace_manifest();
  const std::string header = *preserved_safetensors_header(store.plan().preserved());
  // A safetensors file starts with the header's length as eight little-endian bytes. The offsets
  // in the header count from the end of the header, so neither the length field nor the padding
  // shifts them.
  Bytes out(8);
  store_le<std::uint64_t>(out.data(), header.size());
  out.insert(out.end(), header.begin(), header.end());
  // The payloads are appended in the order of the receipts, which is the plan's order and
  // therefore the order in which the header assigned its offsets. Any other order would give
  // tensors each other's bytes.
  for (const TensorRecordReceipt& r : file.manifest.preserved_receipts) {
    ASSERT_TRUE(store.store().try_visit_verified(r, [&](std::span<const std::uint8_t> c) -> Result<void, E> {
      out.insert(out.end(), c.begin(), c.end());
      return {};
    }));
  }
  const std::string path = dir_.write("preserved.safetensors", out);

  // Loads the file in two ways and compares them as int16, because NaN values compare unequal as
  // floats even when their bits agree. The keys are sorted by their UTF-8 bytes so that the lines
  // come out in the order of the plan's entries.
  const std::string script =
      "import sys,torch\n"
      "from safetensors import safe_open\n"
      "from safetensors.torch import load_file\n"
      "ts=load_file(sys.argv[1])\n"
      "with safe_open(sys.argv[1],'pt') as f:\n"
      "    assert sorted(f.keys())==sorted(ts)\n"
      "    for k in sorted(ts, key=lambda k: k.encode()):\n"
      "        t=f.get_tensor(k)\n"
      "        assert torch.equal(t.view(torch.int16), ts[k].view(torch.int16))\n"
      "        print(k.encode().hex(), t.dtype, list(t.shape), t.contiguous().view(torch.uint8).numpy().tobytes().hex())\n";
  const auto printed = testing::run_command({testing::test_python(), "-c", script, path});
  ASSERT_TRUE(printed);
  std::string expected;
  for (const PreservedPlanEntry& e : store.plan().preserved()) {
    const Bytes& b = w.source.tensors.at(e.name()).bytes;
    // Follows the script's output format: the name in hex, the dtype as torch prints it, the shape
    // as a Python list such as [2, 3, 2], and the raw bytes in hex. The bytes come from the source
    // and not from the store, so the comparison covers the whole path.
    expected += fmt::format("{} torch.bfloat16 [{}] {}\n",
                            hex_lower(reinterpret_cast<const std::uint8_t*>(e.name().data()), e.name().size()),
                            fmt::join(e.shape(), ", "), hex_lower(b.data(), b.size()));
  }
  EXPECT_EQ(*printed, expected);
}

}  // namespace
}  // namespace quarvel
