/*
 * Exercises the admission of a Qwen3.6 source proof from the outside: real files in a temporary
 * directory, injected faults, and the exact error texts. It climbs from `persist_exact`, which
 * publishes proof bytes, through `AdmissionLock`, which keeps a second admitter out, to
 * `admit_proof`, which uses both and returns a receipt. The last group streams tensors of a small
 * verified checkpoint through `visit_verified_tensor`. Fault and allocator hooks are shared state
 * outside the fixture, so they are armed just before the call under test and reset afterwards.
 * Many expectations compare directory listings or modification times, because what is left on disk
 * matters as much as the returned result.
 */
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversion/qwen36_proof_fixture.hpp"
#include "nn/model/qwen35_tensor_schema.hpp"
#include "nn/qwen35_tiny_config.hpp"
#include "platform/alloc.hpp"
#include "platform/interrupt.hpp"
#include "support/error_text.hpp"
#include "support/file_contents.hpp"
#include "support/fs_faults.hpp"
#include "support/pinned_checkpoint.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::error_text;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using Bytes = std::vector<std::uint8_t>;
using E = Qwen36AdmissionError;

// One text covers a file of the right size with wrong bytes, a file of another size, and one too
// large to be a proof.
const std::string kCorrupt = "existing Qwen3.6 source proof changed or is corrupt";


// Sorted, because directory order is unspecified and callers compare against a fixed list. A
// directory that cannot be listed gives a name that matches no expected list, so the comparison
// fails with a readable value.
std::vector<std::string> entries(const std::string& dir) {
  auto names = list_directory(dir);
  if (!names) return {"<unlisted>"};
  std::ranges::sort(*names);
  return *names;
}

// The directory's modification time: any entry created or removed in it moves it.
std::pair<std::int64_t, std::int64_t> mtime(const std::string& dir) {
  // The directory must exist: the identity is dereferenced without a check.
  const auto id = lstat_identity(dir);
  return {id->mtime_sec, id->mtime_nsec};
}

const Qwen36SourceProof& proof() { return testing::shared_pinned_proof(); }
const Bytes& proof_bytes() { return testing::shared_pinned_proof_bytes(); }

// Gives each test its own directory with the proof one level down, so that creation of the parent
// is covered too. `TearDown` clears the hooks even when a failed `ASSERT` leaves a test early; a
// fault still armed would otherwise strike in the next test.
class Qwen36AdmissionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    fs_testing::reset();
    alloc_testing::reset();
  }
  std::string target() const { return dir_.file("proof/ingest.qv36"); }
  std::string proof_dir() const { return dir_.file("proof"); }
  // Without an argument this persists the pinned proof. Tests vary what already lies at the target
  // rather than the bytes being written.
  Result<void, E> persist(const Bytes& bytes = proof_bytes()) const { return E::persist_exact(target(), bytes); }

  TempDir dir_;
};

// --- exact persistence ----------------------------------------------------------------

TEST_F(Qwen36AdmissionTest, PersistsOnceAndFindsTheSameBytesAgain) {
  ASSERT_EQ(error_text(persist()), "<ok>");  // the parent is created
  EXPECT_EQ(read_file(target()), proof_bytes());
  EXPECT_EQ(entries(proof_dir()), std::vector<std::string>{"ingest.qv36"});
  // Taken between the two calls: the second must leave both the file's identity and the
  // directory's modification time as they are here.
  const auto before = lstat_identity(target());
  const auto dir_before = mtime(proof_dir());
  ASSERT_EQ(error_text(persist()), "<ok>");
  EXPECT_EQ(*lstat_identity(target()), *before);  // not rewritten
  EXPECT_EQ(mtime(proof_dir()), dir_before);      // no temporary was even created
}

// An admitter that died leaves its temporary; the next persistence into the directory removes
// it, whether it writes the proof or finds it written. A live admitter's temporary (its lock
// held) and look-alikes stay.
TEST_F(Qwen36AdmissionTest, TheTemporariesOfDeadAdmittersAreSwept) {
  dir_.mkdir("proof");
  // The three names differ in the last number alone. `03` has a leading zero, so that name is not
  // one an admitter would produce and must survive the sweep even though nobody holds a lock on
  // it.
  const std::string dead = "ingest.qv36.tmp.1.2.3", live = "ingest.qv36.tmp.1.2.4", alike = "ingest.qv36.tmp.1.2.03";
  for (const std::string& name : {dead, live, alike}) write_file(dir_.file("proof/" + name), Bytes{1, 2, 3});
  // `writer` stays open to the end of the test, and its lock with it. That lock is the one thing
  // that tells the live temporary from the dead one, since names and contents are otherwise alike.
  auto writer = open_read(dir_.file("proof/" + live), Follow::NoLinks);
  ASSERT_TRUE(writer && lock_exclusive_nonblocking(*writer));
  std::vector<std::string> kept = {alike, "ingest.qv36", live};
  std::ranges::sort(kept);
  // The first round writes the proof, the second finds it written. The first round has already
  // swept the dead temporary, so the second has to plant it again to prove that the path which
  // writes nothing sweeps as well.
  for (const bool existing : {false, true}) {
    if (existing) write_file(dir_.file("proof/" + dead), Bytes{1, 2, 3});
    ASSERT_EQ(error_text(persist()), "<ok>") << existing;
    EXPECT_EQ(entries(proof_dir()), kept) << existing;
  }
}

TEST_F(Qwen36AdmissionTest, AnotherFileAtTheTargetIsReportedAndLeftAlone) {
  // Four kinds of wrong file: one flipped bit at the same length, a complete proof of another
  // manifest, the right bytes with one more at the end, and an empty file. The longer one would
  // pass a comparison that stopped at the expected length.
  Bytes changed = proof_bytes();
  changed[200] ^= 1;
  const Bytes other = *testing::pinned_proof(9).canonical_bytes();
  Bytes longer = proof_bytes();
  longer.push_back(0);
  for (const Bytes& planted : {changed, other, longer, Bytes{}}) {
    // Each round starts from an empty directory, so the listing below speaks for this round alone.
    ASSERT_TRUE(dir_.clear());
    dir_.mkdir("proof");
    write_file(target(), planted);
    EXPECT_EQ(error_text(persist()), kCorrupt);
    // A mismatch is reported but never repaired: the planted bytes must still be there, with no
    // temporary beside them.
    EXPECT_EQ(read_file(target()), planted);
    EXPECT_EQ(entries(proof_dir()), std::vector<std::string>{"ingest.qv36"});
  }
  // Larger than any proof may be: refused from its size, never read.
  ASSERT_TRUE(dir_.clear());
  dir_.mkdir("proof");
  write_file(target(), {});
  // Growing the file by resizing sets its size to one byte over the limit without writing that
  // many bytes.
  std::filesystem::resize_file(target(), kQwen36SourceProofLimit + 1);
  fs_testing::fail_after(FsOp::Open, 0, EIO);  // an open would fail the call differently
  EXPECT_EQ(error_text(persist()), kCorrupt);
  fs_testing::reset();

  // The unary plus turns each lambda into a plain function pointer, which gives the two one common
  // type for the braced list. The link is refused for being a link, whatever it points to.
  for (const auto& plant : {+[](const std::string& p) { std::filesystem::create_directory(p); },
                            +[](const std::string& p) { std::filesystem::create_symlink("/etc/hostname", p); }}) {
    ASSERT_TRUE(dir_.clear());
    dir_.mkdir("proof");
    plant(target());
    EXPECT_EQ(error_text(persist()), "Qwen3.6 admission has invalid proof file");
  }
}

// Covers a target that is absent at the first look and present by the time of the link. The loser
// must judge the winner's file by its bytes: equal bytes count as success, others as corruption,
// and in both cases the winner's file stays.
TEST_F(Qwen36AdmissionTest, ARacingWinnersFileIsVerifiedInstead) {
  struct Race {
    std::string target;
    Bytes bytes;
  };
  dir_.mkdir("proof");
  // The temporary's creation is the open after the first look and before the link.
  const auto plant = +[](void* c) {
    // The hook receives an untyped pointer, so the `Race` it points to has to outlive the
    // `persist` call that fires it.
    const auto* race = static_cast<Race*>(c);
    write_file(race->target, race->bytes);
  };
  Race same{target(), proof_bytes()};
  fs_testing::before_next_open(plant, &same);
  EXPECT_EQ(error_text(persist()), "<ok>");
  EXPECT_EQ(read_file(target()), proof_bytes());
  EXPECT_EQ(entries(proof_dir()), std::vector<std::string>{"ingest.qv36"});

  ASSERT_TRUE(dir_.clear());
  dir_.mkdir("proof");
  // The winner here is a well-formed proof of another manifest, so validity alone does not make it
  // acceptable.
  Race other{target(), *testing::pinned_proof(3).canonical_bytes()};
  fs_testing::before_next_open(plant, &other);
  EXPECT_EQ(error_text(persist()), kCorrupt);
  EXPECT_EQ(read_file(target()), other.bytes);
  EXPECT_EQ(entries(proof_dir()), std::vector<std::string>{"ingest.qv36"});  // the temporary is gone
}

// Walks the steps of a first write in order: look, create the temporary, write it, sync it, link
// it to the target, sync the directory, remove the temporary, sync the directory again.
TEST_F(Qwen36AdmissionTest, EveryFailingStepOfANewProofNamesItsAction) {
  const std::string io = "Qwen3.6 admission ";
  // The second field says how many calls of that kind succeed before the failing one. `Sync`
  // therefore appears three times: 0 is the temporary's data, 1 the directory after the link, 2
  // the directory after the removal. Adding or reordering a sync in `persist_exact` shifts these
  // numbers.
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "Qwen3.6 admission inspect source proof failed: permission denied"},
      {FsOp::Open, 0, EACCES, "Qwen3.6 admission create temporary record failed: permission denied"},
      {FsOp::Write, 0, ENOSPC, "Qwen3.6 admission write temporary source proof failed: no storage space"},
      {FsOp::Sync, 0, EIO, "Qwen3.6 admission write temporary source proof failed: uncategorized error"},
      {FsOp::Link, 0, EPERM, "Qwen3.6 admission publish source proof failed: permission denied"},
      {FsOp::Sync, 1, EIO, "Qwen3.6 admission sync source proof directory failed: uncategorized error"},
      {FsOp::Remove, 0, EBUSY, "Qwen3.6 admission remove temporary source proof failed: resource busy"},
      {FsOp::Sync, 2, EIO, "Qwen3.6 admission resync source proof directory failed: uncategorized error"},
  };
  for (const auto& f : faults) {
    // Needed in every round: the faults after the link leave a published target, and the next
    // round would then take the path for an existing proof and never reach its own step.
    ASSERT_TRUE(dir_.clear());
    dir_.mkdir("proof");
    fs_testing::fail_after(f.op, f.skip, f.errnum);
    EXPECT_EQ(error_text(persist()), f.expected);
    // Disarmed before the listing, so that the check of what remains does not run under the fault.
    fs_testing::reset();
    // No temporary survives any of them.
    for (const auto& name : entries(proof_dir())) EXPECT_EQ(name, "ingest.qv36") << f.expected;
  }
}

// The same idea for a proof that is already there. The path is looked at, opened, inspected
// through the open file, looked at again, read, and its directory synced, so a success means the
// entry was synced even if an earlier admitter stopped short of that.
TEST_F(Qwen36AdmissionTest, EveryFailingStepOfAnExistingProofNamesItsAction) {
  dir_.mkdir("proof");
  write_file(target(), proof_bytes());
  const std::string io = "Qwen3.6 admission ";
  // `Stat` starts at 1 here because call 0 is the first look at the path, which the test for a new
  // proof covers. Call 1 inspects the opened file and call 2 looks at the path again.
  const testing::FsFault faults[] = {
      {FsOp::Open, 0, EACCES, "Qwen3.6 admission open existing source proof failed: permission denied"},
      {FsOp::Stat, 1, EIO, "Qwen3.6 admission inspect opened source proof failed: uncategorized error"},
      {FsOp::Stat, 2, ENOENT, "Qwen3.6 admission reinspect source proof failed: entity not found"},
      {FsOp::Read, 0, EIO, "Qwen3.6 admission read existing source proof failed: uncategorized error"},
      {FsOp::Sync, 0, EIO, "Qwen3.6 admission sync existing source proof directory failed: uncategorized error"},
  };
  testing::expect_each_fault(faults, [&] { return persist(); });
  // A buffer that cannot be had is an I/O failure, not a verdict on a good proof.
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(persist()), io + "read existing source proof failed: out of memory");
  alloc_testing::reset();
  EXPECT_EQ(read_file(target()), proof_bytes());
  // With the allocator working again the same file is accepted: the failed attempts neither
  // changed it nor left a lasting verdict.
  EXPECT_EQ(error_text(persist()), "<ok>");
}

TEST_F(Qwen36AdmissionTest, DirectoryServiceFailuresMapToAdmissionErrors) {
  // An I/O failure keeps its action and its kind under the admission prefix, while the
  // invalid-work error below loses its own label and becomes the general work directory error.
  EXPECT_EQ(E::from_directory_service(TensorWorkError::io("create tensor work directory", IoErrorKind::ReadOnlyFilesystem))
                .message(),
            "Qwen3.6 admission create tensor work directory failed: read-only filesystem or storage medium");
  EXPECT_EQ(E::from_directory_service(TensorWorkError::invalid_work("directory ancestor")).message(),
            "Qwen3.6 admission has invalid work directory");
  // A regular file stands where a parent directory is needed, so `file/sub` can never be made.
  dir_.write("file", std::string_view("x"));
  EXPECT_EQ(error_text(E::ensure_directory(dir_.file("file/sub"))), "Qwen3.6 admission has invalid work directory");
  // A bare file name has no directory part, and persistence needs one to create, sweep and sync.
  EXPECT_EQ(error_text(E::persist_exact("ingest.qv36", proof_bytes())), "Qwen3.6 admission has invalid proof parent");
  // The action given by the caller appears in the message as it stands, so callers choose wording
  // that reads well before "failed".
  EXPECT_EQ(error_text(E::sync_directory(dir_.file("absent"), "sync x")),
            "Qwen3.6 admission sync x failed: entity not found");
  EXPECT_EQ(E::preflight(Qwen36CampaignPreflightError::revision_not_pinned()).message(),
            "Qwen3.6 preflight failed: Qwen3.6 campaign revision is not pinned");
  EXPECT_EQ(E::proof(Qwen36SourceProofError::too_large()).message(),
            "Qwen3.6 source proof failed: Qwen3.6 source proof exceeds 64 MiB");
}

// --- the per-proof lock --------------------------------------------------------------------

TEST_F(Qwen36AdmissionTest, TheLockIsExclusiveAndItsFileStays) {
  // The inner scope bounds the life of `held`: the busy result is expected inside it and a fresh
  // acquisition after it.
  const std::string path = dir_.file("p.lock");
  {
    auto held = AdmissionLock::acquire(path);
    ASSERT_TRUE(held) << held.error().message();
    EXPECT_EQ(held->owner(), process_id());
    // This second attempt comes from the same process, so the lock must exclude per opening of the
    // file and not merely per process.
    EXPECT_EQ(error_text(AdmissionLock::acquire(path)), "Qwen3.6 source proof is already being admitted");
    const auto id = lstat_identity(path);
    EXPECT_TRUE(id->is_regular());
    // The lock file carries no data; being locked is its whole meaning, and a leftover empty file
    // says nothing about a holder.
    EXPECT_EQ(id->size, 0u);
  }
  // If the file were removed on release, one admitter could hold the old file while another locked
  // a new one at the same path, and both would believe they were alone.
  EXPECT_TRUE(lstat_identity(path));  // never removed
  EXPECT_EQ(error_text(AdmissionLock::acquire(path)), "<ok>");

  // What already stands at the path is judged before it is opened: a directory and a link are
  // refused alike, even though this link leads to a good lock file.
  std::filesystem::create_directory(dir_.file("dir.lock"));
  EXPECT_EQ(error_text(AdmissionLock::acquire(dir_.file("dir.lock"))), "Qwen3.6 admission has invalid proof lock");
  std::filesystem::create_symlink(path, dir_.file("link.lock"));
  EXPECT_EQ(error_text(AdmissionLock::acquire(dir_.file("link.lock"))), "Qwen3.6 admission has invalid proof lock");

  const std::string io = "Qwen3.6 admission ";
  // The two `Stat` rows share a text: call 0 looks at the path and call 1 at the file that was
  // opened.
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "Qwen3.6 admission inspect source proof lock failed: permission denied"},
      {FsOp::Open, 0, EACCES, "Qwen3.6 admission open source proof lock failed: permission denied"},
      {FsOp::Stat, 1, EIO, "Qwen3.6 admission inspect source proof lock failed: uncategorized error"},
      {FsOp::Lock, 0, ENOLCK, "Qwen3.6 admission lock source proof failed: uncategorized error"},
  };
  testing::expect_each_fault(faults, [&] { return AdmissionLock::acquire(dir_.file("q.lock")); });
}

// The path is absent at the first look and the hook fills it just before the open, so that look
// cannot help. The refusal has to come from the open itself or from the inspection of what was
// opened.
TEST_F(Qwen36AdmissionTest, ALockPathSwappedBeforeTheOpenIsNeverFollowed) {
  struct Swap {
    std::string path;
    std::string outside;
    int kind;  // 0 a link to a file outside, 1 a FIFO, 2 a directory
  };
  const auto swap = +[](void* c) {
    // The link and the directory make the open fail, each with its own system error. The FIFO can
    // be opened, so it is caught afterwards by its type; the open must also not wait for a peer,
    // or the test would hang.
    const auto* s = static_cast<Swap*>(c);
    if (s->kind == 0) std::filesystem::create_symlink(s->outside, s->path);
    if (s->kind == 1) ::mkfifo(s->path.c_str(), 0600);
    if (s->kind == 2) std::filesystem::create_directory(s->path);
  };
  // Nothing is ever created under this name, so the link dangles. An open that followed it while
  // creating would leave a file here, which is what the check in the loop looks for.
  const std::string outside = dir_.file("outside");
  const std::pair<int, std::string> cases[] = {
      {0, "Qwen3.6 admission open source proof lock failed: filesystem loop or indirection limit (e.g. symlink loop)"},
      {1, "Qwen3.6 admission has invalid proof lock"},
      {2, "Qwen3.6 admission open source proof lock failed: is a directory"},
  };
  for (const auto& [kind, expected] : cases) {
    Swap s{dir_.file("swapped" + std::to_string(kind) + ".lock"), outside, kind};
    fs_testing::before_next_open(swap, &s);
    EXPECT_EQ(error_text(AdmissionLock::acquire(s.path)), expected);
    EXPECT_FALSE(lstat_identity(outside));  // nothing created behind the link
  }
}

// Parent and child share one open file after a fork, and with it the lock. An explicit unlock in
// the child would free it for the parent as well, so dropping the child's copy must not unlock.
TEST_F(Qwen36AdmissionTest, AForkedChildsDropLeavesTheParentsLockHeld) {
  const std::string path = dir_.file("fork.lock");
  auto held = AdmissionLock::acquire(path);
  ASSERT_TRUE(held);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through `_exit`, which runs no destructors of the test and no test framework
  // code, so the parent's temporary directory is not removed under it.
  if (child == 0) {
    { const AdmissionLock dropped = std::move(*held); }  // the child's copy goes
    ::_exit(0);
  }
  int status = 0;
  // Waiting first makes sure that the child's drop has happened before the lock is tried again.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(error_text(AdmissionLock::acquire(path)), "Qwen3.6 source proof is already being admitted");
  held = unexpected(E::lock_busy());  // the parent's drop releases it
  EXPECT_EQ(error_text(AdmissionLock::acquire(path)), "<ok>");
}

// --- admission of a proof ---------------------------------------------------------------

TEST_F(Qwen36AdmissionTest, AdmitsAProofIntoItsLayoutAndAgainWithoutWriting) {
  const std::string work = dir_.file("work");
  auto first = Qwen36AdmittedSource::admit_proof(proof(), work);
  ASSERT_TRUE(first) << first.error().message();
  // Both identities are computed here from the canonical bytes, so the receipt and the paths are
  // compared with values that did not come from the admission.
  const ContentId proof_id = ContentId::of_bytes(proof_bytes());
  const ContentId manifest_id = ContentId::of_bytes(proof().manifest().canonical_bytes());
  EXPECT_EQ(first->receipt, (Qwen36AdmissionReceipt{proof_id, manifest_id, proof_bytes().size(),
                                                    proof().manifest().model_id(),
                                                    Qwen36SourceIdentityStatus::MeasuredAwaitingOfficialRegistration}));
  EXPECT_EQ(first->work_dir, work);
  const std::string file = Qwen36AdmittedSource::proof_path(work, manifest_id, proof_id);
  // The proof lies under its manifest's identity and then its own, so two proofs of one manifest
  // get separate directories. The lock path below uses the proof identity alone.
  EXPECT_EQ(file, work + "/qwen36-source/" + manifest_id.to_string() + "/" + proof_id.to_string() + "/ingest.qv36");
  EXPECT_EQ(read_file(file), proof_bytes());
  const std::string lock = Qwen36AdmittedSource::lock_path(work, proof_id);
  EXPECT_EQ(lock, work + "/.qwen36-source-locks/" + proof_id.to_string() + ".lock");
  EXPECT_TRUE(lstat_identity(lock)->is_regular());
  EXPECT_EQ(error_text(AdmissionLock::acquire(lock)), "<ok>");  // released before admit_proof returned

  // Creating even a short-lived temporary in this directory would move its modification time, so
  // an equal time shows that the second admission found the file and wrote nothing beside it.
  const auto proof_dir = std::filesystem::path(file).parent_path().string();
  const auto before = mtime(proof_dir);
  auto second = Qwen36AdmittedSource::admit_proof(proof(), work);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->receipt, first->receipt);
  EXPECT_EQ(mtime(proof_dir), before);
  EXPECT_TRUE(first->receipt.debug().starts_with("Qwen36AdmissionReceipt { proof_id: qdc1_"));
}

TEST_F(Qwen36AdmissionTest, ARelativeWorkDirectoryIsRecordedAbsolute) {
  const auto cwd = std::filesystem::current_path();
  // The current directory belongs to the whole process. It is restored before the first assertion,
  // since a failing `ASSERT` would return and leave later tests inside a directory that is about
  // to vanish.
  std::filesystem::current_path(dir_.path());
  auto admitted = Qwen36AdmittedSource::admit_proof(proof(), "rel/work");
  std::filesystem::current_path(cwd);
  ASSERT_TRUE(admitted) << admitted.error().message();
  // The temporary directory may itself be reached through a link, and the current directory is
  // reported resolved, so the expected path is resolved as well.
  EXPECT_EQ(admitted->work_dir, (std::filesystem::canonical(dir_.path()) / "rel/work").string());
}

TEST_F(Qwen36AdmissionTest, AdmissionRefusesWhatItCannotTrust) {
  const ContentId proof_id = ContentId::of_bytes(proof_bytes());
  const ContentId manifest_id = ContentId::of_bytes(proof().manifest().canonical_bytes());
  // Every case admits the same good proof; what differs is the state of the work directory.
  const auto admit = [&](const std::string& work) { return error_text(Qwen36AdmittedSource::admit_proof(proof(), work)); };

  dir_.write("plain", std::string_view("x"));
  EXPECT_EQ(admit(dir_.file("plain")), "Qwen3.6 admission has invalid work directory");
  // Neither `a` nor `b` exists. The path is refused for its `..` component, whose meaning could
  // depend on links along the way.
  EXPECT_EQ(admit(dir_.file("a/../b")), "Qwen3.6 admission has invalid work directory");

  const std::string locked = dir_.file("dir-lock");
  // Creates the lock path itself as a directory, so admission meets something that is not a
  // regular file where its lock belongs.
  std::filesystem::create_directories(Qwen36AdmittedSource::lock_path(locked, proof_id));
  EXPECT_EQ(admit(locked), "Qwen3.6 admission has invalid proof lock");

  // A different proof at the path stays as it is, and the lock is released after the failure.
  const std::string differs = dir_.file("differs");
  // The path is built from the identities of the proof being admitted, yet the file holds another
  // proof. A path that names the right identity is no evidence of the content.
  const std::string file = Qwen36AdmittedSource::proof_path(differs, manifest_id, proof_id);
  std::filesystem::create_directories(std::filesystem::path(file).parent_path());
  const Bytes other = *testing::pinned_proof(5).canonical_bytes();
  write_file(file, other);
  EXPECT_EQ(admit(differs), kCorrupt);
  EXPECT_EQ(read_file(file), other);
  EXPECT_EQ(error_text(AdmissionLock::acquire(Qwen36AdmittedSource::lock_path(differs, proof_id))), "<ok>");

  // While another holder has the lock: refused at once, nothing new behind.
  const std::string busy = dir_.file("busy");
  // Made by hand because the lock is taken here directly, without the admission that would
  // otherwise prepare its directory.
  std::filesystem::create_directories(busy + "/.qwen36-source-locks");
  auto holder = AdmissionLock::acquire(Qwen36AdmittedSource::lock_path(busy, proof_id));
  ASSERT_TRUE(holder);
  EXPECT_EQ(admit(busy), "Qwen3.6 source proof is already being admitted");
  // No `qwen36-source` directory has appeared, which shows that the lock is taken before any place
  // for the proof is made.
  EXPECT_EQ(entries(busy), std::vector<std::string>{".qwen36-source-locks"});
}

TEST_F(Qwen36AdmissionTest, OpenReportsThePreflightsFailure) {
  // The directory holds no checkpoint at all, yet the error is about the revision: `main` is a
  // moving name and is refused before the missing files matter.
  EXPECT_EQ(error_text(Qwen36AdmittedSource::open(dir_.path(), "main", dir_.file("work"))),
            "Qwen3.6 preflight failed: Qwen3.6 campaign revision is not pinned");
  EXPECT_FALSE(lstat_identity(dir_.file("work")));  // nothing written
}

// --- streamed visits of a verified checkpoint ---------------------------------------------

// A tiny checkpoint of the Qwen 3.5 family (BF16, sparse) with patterned bytes in some tensors.
struct TinyCheckpoint {
  // Declared first and so destroyed last: the files outlive `verified`, which reads from them.
  TempDir dir;
  std::map<std::string, testing::SparseTensorPlace> places;
  std::optional<Qwen35ContentVerifiedHfSource> verified;
  // Valid once `tiny_checkpoint` has filled `verified`; the optional is not checked here.
  Qwen35ContentVerifiedHfSource& source() { return *verified; }
};

std::unique_ptr<TinyCheckpoint> tiny_checkpoint() {
  auto tiny = std::make_unique<TinyCheckpoint>();
  const auto config = testing::tiny_config();
  std::vector<testing::SparseTensor> tensors;
  // Language and MTP tensors go in together, with names and shapes taken from the schemas, so that
  // the checkpoint fits the config it is opened with.
  for (const auto& schema : {*language_schema(config.text), *mtp_schema(config.text)}) {
    for (const auto& [name, spec] : schema) tensors.push_back({name, "BF16", spec.shape});
  }
  tiny->places = testing::write_sparse_checkpoint(tiny->dir.path(), tensors, 2, testing::tiny_config_json());
  for (const auto& [name, place] : tiny->places) {
    Bytes pattern(place.length);
    // Byte i is (7 * i + name length) mod 256. For `lm_head.weight`, 14 characters long, byte 0 is
    // 14, byte 1 is 21, and byte 35 is 259 - 256 = 3. Neighbouring bytes differ, so a shifted or
    // repeated chunk shows up.
    for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<std::uint8_t>(i * 7 + name.size());
    // Opened for reading as well as writing, because writing alone would truncate the shard and
    // lose its header and the other tensors.
    std::fstream f(place.file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(place.offset));
    f.write(reinterpret_cast<const char*>(pattern.data()), static_cast<std::streamsize>(pattern.size()));
  }
  // The pattern has to be on disk before this point: verification fixes the content that later
  // visits are held to.
  auto source = Qwen35HfSource::open(tiny->dir.path());
  EXPECT_TRUE(source) << source.error().message();
  auto verified = std::move(*source).verify_semantic_identity();
  EXPECT_TRUE(verified) << verified.error().message();
  tiny->verified.emplace(std::move(*verified));
  return tiny;
}

// Cuts the expected bytes straight out of the shard file, independent of the tensor reader being
// tested.
Bytes slice(const testing::SparseTensorPlace& place) {
  Bytes all = read_file(place.file);
  return Bytes(all.begin() + static_cast<std::ptrdiff_t>(place.offset),
               all.begin() + static_cast<std::ptrdiff_t>(place.offset + place.length));
}

// Alternative 0 is the source's own failure and alternative 1 the visitor's error. The added
// prefix keeps the two apart in one string.
std::string stream_error_text(const Qwen35TensorStreamError& e) {
  return e.index() == 0 ? std::get<0>(e).message() : "visitor: " + std::string(std::get<1>(e).kind_name());
}

TEST(Qwen36AdmittedVisit, StreamsTheExactBytesInBoundedChunks) {
  auto tiny = tiny_checkpoint();
  const std::string name = "model.language_model.embed_tokens.weight";
  // One byte at a time, an odd size in between, and 1048576, which is above the 65536 bytes that a
  // chunk may reach. For the last the bound below is therefore 65536, not the requested size.
  for (const std::size_t chunk : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
    Bytes got;
    std::size_t largest = 0;
    auto handed = Qwen36AdmittedSource::visit_verified_tensor(tiny->source(), name, chunk, [&](std::span<const std::uint8_t> c) {
      got.insert(got.end(), c.begin(), c.end());
      largest = std::max(largest, c.size());
      return Result<void, IoError>();
    });
    ASSERT_TRUE(handed) << stream_error_text(handed.error());
    EXPECT_EQ(*handed, tiny->places.at(name).length);
    EXPECT_EQ(got, slice(tiny->places.at(name)));
    EXPECT_LE(largest, std::min<std::size_t>(chunk, 65536));
  }
}

TEST(Qwen36AdmittedVisit, FailuresComeInTheirOwnForm) {
  auto tiny = tiny_checkpoint();
  const std::string name = "model.language_model.norm.weight";
  // Counts across the whole test: it must still be 0 after the two refusals, which come before any
  // byte is handed over, and 1 after the visitor that fails.
  int calls = 0;
  const PreservedTensorSource::ByteVisitor counting = [&](std::span<const std::uint8_t>) {
    ++calls;
    return Result<void, IoError>();
  };
  const auto visit = [&](std::string_view tensor, std::size_t chunk, const PreservedTensorSource::ByteVisitor& v) {
    auto r = Qwen36AdmittedSource::visit_verified_tensor(tiny->source(), tensor, chunk, v);
    return r ? std::string("<ok>") : stream_error_text(r.error());
  };
  EXPECT_EQ(visit("not.a.tensor", 64, counting), "backend error: verified Qwen3.5 manifest omits source tensor `not.a.tensor`");
  EXPECT_EQ(calls, 0);
  const std::string shard = tiny->places.at(name).file;
  // A chunk of zero bytes could never make progress, so it is an error of the read, with tensor
  // and shard named.
  EXPECT_EQ(visit(name, 0, counting),
            "backend error: read Qwen3.5 tensor `" + name + "` from " + shard +
                ": safetensors: raw tensor visitor chunk size must be positive, got 0");
  EXPECT_EQ(calls, 0);
  // The visitor's own failure comes back unchanged, after the first chunk.
  EXPECT_EQ(visit(name, 16, [&](std::span<const std::uint8_t>) -> Result<void, IoError> {
              ++calls;
              return unexpected(IoError::of_kind(IoErrorKind::StorageFull));
            }),
            "visitor: StorageFull");
  EXPECT_EQ(calls, 1);
  // A nested visit of the same shard fails at once; the shard is free again afterwards.
  std::string nested;
  EXPECT_EQ(visit(name, 16,
                  [&](std::span<const std::uint8_t>) -> Result<void, IoError> {
                    // Tried on the first chunk alone. The nested failure is recorded rather than
                    // returned, so the outer visit can run to its end and show that it was not
                    // disturbed.
                    if (nested.empty()) nested = visit(name, 16, counting);
                    return {};
                  }),
            "<ok>");
  EXPECT_EQ(nested, "backend error: reentrant read of Qwen3.5 safetensors shard " + shard);
  EXPECT_EQ(visit(name, 16, counting), "<ok>");
}

// The digest is known only once the last byte has passed, so a visitor has seen all the bytes by
// the time the refusal comes. Whoever consumes a visit must treat the data as provisional until it
// returns success.
TEST(Qwen36AdmittedVisit, ChangedBytesAreDeliveredThenRefused) {
  auto tiny = tiny_checkpoint();
  const std::string name = "model.language_model.layers.0.mlp.down_proj.weight";
  const auto& place = tiny->places.at(name);
  {
    std::fstream f(place.file, std::ios::in | std::ios::out | std::ios::binary);
    // The last byte of the tensor is changed, so a check that covered less than the full length
    // would miss it.
    f.seekp(static_cast<std::streamoff>(place.offset + place.length - 1));
    f.put('\x5a');
  }
  std::uint64_t delivered = 0;
  auto r = Qwen36AdmittedSource::visit_verified_tensor(tiny->source(), name, 100, [&](std::span<const std::uint8_t> c) {
    delivered += c.size();
    return Result<void, IoError>();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(stream_error_text(r.error()),
            "missing tensor: verified Qwen3.5 source tensor `" + name + "` changed after semantic identity verification");
  EXPECT_EQ(delivered, place.length);
}

// A poll that says stop at its `stop_at`-th call (counted from 1), or never.
struct StopAtPoll {
  // The count starts at 0 and goes up, so it does not meet -1 and the default never stops.
  int stop_at = -1;
  int polls = 0;
  static bool poll(void* self) {
    auto* s = static_cast<StopAtPoll*>(self);
    // True at one call and false again afterwards. A step that swallowed the stop would simply run
    // on to `<ok>`, which the test would notice.
    return ++s->polls == s->stop_at;
  }
};

// Stopped at every read of opening, verifying and streaming a checkpoint: each failure says
// the call stopped and names the step, under none of the prefixes that blame the input.
TEST(Qwen36AdmittedVisit, AStoppedReadSaysItStoppedAndBlamesNoInput) {
  auto tiny = tiny_checkpoint();
  const std::string dir = tiny->dir.path();
  // One complete run: open, verify, then visit every tensor. It returns the text of the first
  // failure and opens the source anew each time, so one stopped run leaves nothing for the next.
  const auto whole = [&]() -> std::string {
    auto source = Qwen35HfSource::open(dir);
    if (!source) return source.error().message();
    auto verified = std::move(*source).verify_semantic_identity();
    if (!verified) return verified.error().message();
    for (const auto& [name, place] : tiny->places) {
      auto r = Qwen36AdmittedSource::visit_verified_tensor(
          *verified, name, 4096, [](std::span<const std::uint8_t>) { return Result<void, IoError>(); });
      if (!r) return stream_error_text(r.error());
    }
    return "<ok>";
  };
  // An undisturbed run first counts its polls, and the loop then stops at each of them in turn.
  // This relies on the run polling the same way every time.
  int polls = 0;
  {
    StopAtPoll never;
    InterruptScope scope(&StopAtPoll::poll, &never, std::chrono::nanoseconds(0));
    ASSERT_EQ(whole(), "<ok>");
    polls = never.polls;
  }
  // Guards the loop against becoming empty of meaning: if the reads stopped polling, there would
  // be few or no stops to test.
  ASSERT_GT(polls, 2 * static_cast<int>(tiny->places.size()));
  std::set<std::string> texts;
  for (int k = 1; k <= polls; ++k) {
    StopAtPoll s{.stop_at = k};
    InterruptScope scope(&StopAtPoll::poll, &s, std::chrono::nanoseconds(0));
    const std::string text = whole();
    EXPECT_TRUE(text.ends_with(": stopped at the caller's request")) << k << ": " << text;
    for (const std::string_view blame : {"missing or mistyped HF config key: ", "missing tensor: ", "backend error: "}) {
      EXPECT_FALSE(text.starts_with(blame)) << k << ": " << text;
    }
    texts.insert(text);
  }
  // Samples from different stages, the config, a shard's index and a tensor's payload, show that
  // the stops really reached each of them.
  const std::string shard = tiny->places.at("lm_head.weight").file;
  EXPECT_TRUE(texts.contains("read " + dir + "/config.json: stopped at the caller's request"));
  EXPECT_TRUE(texts.contains("index safetensors shard " + shard +
                             ": safetensors: read length prefix failed (Interrupted): stopped at the caller's request"));
  EXPECT_TRUE(texts.contains("read Qwen3.5 tensor `lm_head.weight` from " + shard +
                             ": safetensors: read tensor payload failed (Interrupted): stopped at the caller's request"));
  // Not stopped, the same steps' real failures keep their texts.
  std::filesystem::remove(dir + "/config.json");
  // No interrupt scope is active any more, so the missing file is a true fault of the input and
  // keeps the prefix that says so.
  EXPECT_TRUE(whole().starts_with("missing or mistyped HF config key: open " + dir + "/config.json: "));
}

}  // namespace
}  // namespace quarvel
