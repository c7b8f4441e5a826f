// The workspace's error texts, its durable-file helpers (exact persistence, bounded reads)
// under injected failures and races, and the workspace manifest codec: every reader check
// in order, the writer's own wording, the count bound, Python's view of the header, and a
// fixed-seed damage loop.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/qwen36_workspace/qwen36_workspace_manifest.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/endian.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::error_text;
using testing::TempDir;
using testing::Bytes;
using E = Qwen36TensorWorkError;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// How an injected EIO reads in a message.
std::string eio_text() { return std::string(io_error_kind_description(io_error_kind_from_errno(EIO))); }

// Directory iteration has no defined order, so the names are sorted to let tests compare whole
// listings with a literal vector.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// --- the error type -------------------------------------------------------------------------

TEST(Qwen36TensorWorkError, EveryKindHasItsText) {
  // Each entry pairs a factory with its full message, so a changed prefix or word order in any
  // listed kind shows up as a text difference. Wrapped errors keep their own text after the
  // Qwen3.6 prefix: the store's truncated() reads "Qwen3.6 tensor store failed: truncated tensor
  // record".
  const struct {
    E error;
    std::string_view text;
  } cases[] = {
      {E::source_proof(Qwen36SourceProofError::malformed("component")),
       "Qwen3.6 source proof failed: malformed Qwen3.6 source proof component"},
      {E::store(TensorWorkError::truncated()), "Qwen3.6 tensor store failed: truncated tensor record"},
      {E::master(DravV2MasterError::invalid_name()), "Qwen3.6 tensor master failed: " +
                                                         DravV2MasterError::invalid_name().message()},
      {E::source_stream(NnError::missing_tensor("w")), "Qwen3.6 source stream failed: missing tensor: w"},
      {E::io("inspect artifact", IoErrorKind::NotFound), "Qwen3.6 tensor work inspect artifact failed: entity not found"},
      {E::invalid("preserved slot"), "invalid Qwen3.6 preserved slot"},
      {E::overflow("active tensors"), "Qwen3.6 active tensors overflow"},
      {E::allocation(), "Qwen3.6 tensor work allocation failed"},
      {E::malformed("workspace magic"), "malformed Qwen3.6 workspace magic"},
      {E::mismatch("selected allocation parent binding"),
       "Qwen3.6 workspace mismatches selected allocation parent binding"},
      {E::corrupt("workspace manifest"), "existing Qwen3.6 workspace manifest changed or is corrupt"},
      {E::campaign_locked(), "Qwen3.6 additive campaign is already locked or mutating"},
      {E::refined_campaign_unverified(), "Qwen3.6 refined campaign requires parent-bound fixed-trit verification"},
      {E::missing_master("model.layers.0.mlp.up_proj.weight"),
       "Qwen3.6 additive master is missing for model.layers.0.mlp.up_proj.weight"},
      {E::missing_masters(506, 12), "Qwen3.6 workspace lacks additive master artifacts: expected 506, present 12"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    // Formatting goes through a const reference, so the fmt formatter must accept a const error
    // and print the same text as message().
    const E& ref = c.error;
    EXPECT_EQ(fmt::format("{}", ref), c.text);
  }
  // The store's generic paths build it from their own error.
  EXPECT_EQ(E(TensorWorkError::bad_magic()), E::store(TensorWorkError::bad_magic()));
  EXPECT_EQ(E::work_io("read artifact", IoError::from_errno(EIO)).message(),
            "Qwen3.6 tensor work read artifact failed: " + eio_text());
  EXPECT_EQ(E::from_alloc(AllocFailure::AllocatorError), E::allocation());
}

// --- read_regular_bounded -----------------------------------------------------------------

class WorkspaceFilesTest : public ::testing::Test {
 protected:
  // Injected faults and hooks live outside the fixture object, so one that was armed but never
  // fired would otherwise hit the next test.
  void TearDown() override {
    fs_testing::reset();
    alloc_testing::reset();
  }
  // GoogleTest builds a new fixture object for each test, so each test starts with its own
  // directory.
  TempDir dir_;
};

TEST_F(WorkspaceFilesTest, BoundedReadsTakeTheLimitAndNothingPastIt) {
  const std::string file = dir_.write("a", bytes_of("0123456789"));
  // The limit is inclusive: ten bytes pass under a limit of 10 and are refused under 9, and an
  // empty file passes under a limit of 0.
  EXPECT_EQ(*E::read_regular_bounded(file, 10, "label"), bytes_of("0123456789"));
  EXPECT_EQ(error_text(E::read_regular_bounded(file, 9, "label")), "invalid Qwen3.6 label");
  EXPECT_EQ(*E::read_regular_bounded(dir_.write("empty", Bytes{}), 0, "label"), Bytes{});

  // The link points to a readable ten-byte file under a limit of 100, so the refusal can only come
  // from the link itself and not from size or content.
  fs::create_symlink(file, dir_.file("link"));
  EXPECT_EQ(error_text(E::read_regular_bounded(dir_.file("link"), 100, "label")), "invalid Qwen3.6 label");
  // The generous limit of 1 MiB keeps the directory's reported size from being the reason for the
  // refusal.
  EXPECT_EQ(error_text(E::read_regular_bounded(dir_.path(), 1 << 20, "label")), "invalid Qwen3.6 label");
  EXPECT_EQ(error_text(E::read_regular_bounded(dir_.file("missing"), 100, "label")),
            "Qwen3.6 tensor work inspect artifact failed: entity not found");
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // reader that opened it in the ordinary blocking way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
  EXPECT_EQ(error_text(E::read_regular_bounded(dir_.file("fifo"), 100, "label")), "invalid Qwen3.6 label");

  const std::string inspect_opened = "Qwen3.6 tensor work inspect opened artifact failed: " + eio_text();
  const std::string read = "Qwen3.6 tensor work read artifact failed: " + eio_text();
  // The second field is how many operations of that kind succeed before the fault. Stat 0 is the
  // check by path, Stat 1 the check of the opened file and Stat 2 the reinspection, so adding or
  // reordering a stat in read_regular_bounded shifts these rows.
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "Qwen3.6 tensor work inspect artifact failed: permission denied"},
      {FsOp::Open, 0, EACCES, "Qwen3.6 tensor work open artifact failed: permission denied"},
      {FsOp::Stat, 1, EIO, inspect_opened},
      {FsOp::Stat, 2, EACCES, "Qwen3.6 tensor work reinspect artifact failed: permission denied"},
      {FsOp::Read, 0, EIO, read},
  };
  testing::expect_each_fault(faults, [&] { return E::read_regular_bounded(file, 100, "label"); });
  // A skip count of 0 fails the first allocation that goes through the hook, and the failure must
  // come back as an error value with the allocation wording.
  alloc_testing::fail_after(0, AllocFailure::AllocatorError);
  EXPECT_EQ(error_text(E::read_regular_bounded(file, 100, "label")), "Qwen3.6 tensor work allocation failed");
}

// A file swapped for another before the open, or one that grows while it is read, is not
// taken for the file that was inspected.
TEST_F(WorkspaceFilesTest, BoundedReadsRefuseFilesThatChangeUnderThem) {
  // Both files hold five bytes, so their sizes match and only the identity of the opened file can
  // reveal the swap.
  struct Swap {
    std::string path, other;
  } swap{dir_.write("a", bytes_of("first")), dir_.write("b", bytes_of("other"))};
  // The hook runs after the path was inspected and just before it is opened, which is the window
  // the rename has to hit. It gets its context as a plain pointer, so the struct must outlive the
  // read below.
  fs_testing::before_next_open([](void* c) {
    auto* s = static_cast<Swap*>(c);
    fs::rename(s->other, s->path);
  }, &swap);
  EXPECT_EQ(error_text(E::read_regular_bounded(swap.path, 100, "label")), "invalid Qwen3.6 label");

  // The file grows from three bytes to six just before the first read. Six is still far below the
  // limit of 100, so the refusal is for the change, and it carries the "changed or is corrupt"
  // wording where the swap above gives "invalid".
  const std::string grows = dir_.write("grows", bytes_of("abc"));
  fs_testing::before_next_read([](void* c) {
    std::ofstream(*static_cast<const std::string*>(c), std::ios::app) << "def";
  }, const_cast<std::string*>(&grows));
  EXPECT_EQ(error_text(E::read_regular_bounded(grows, 100, "label")), "existing Qwen3.6 label changed or is corrupt");
}

// --- persist_exact --------------------------------------------------------------------------

TEST_F(WorkspaceFilesTest, PersistExactWritesOnceAndNeverReplaces) {
  // Neither sub nor sub/dir exists yet, so this first call also has to create the missing parents.
  const std::string target = dir_.file("sub/dir/workspace.qv36w");
  const Bytes bytes = bytes_of("manifest bytes");
  ASSERT_EQ(error_text(E::persist_exact(target, bytes, "workspace manifest")), "<ok>");
  EXPECT_EQ(dir_.read("sub/dir/workspace.qv36w"), bytes);
  // The artifact must be the only name left, which shows that the temporary it was written through
  // has been removed.
  EXPECT_EQ(names_in(dir_.file("sub/dir")), std::vector<std::string>{"workspace.qv36w"});

  // The same bytes again: nothing is written, linked or created, the directory is synced.
  const auto before = *lstat_identity(target);
  const std::uint64_t syncs = fs_testing::full_sync_count();
  // Both faults are armed to hit the first write and the first link, so the "<ok>" below is the
  // proof that neither was attempted.
  fs_testing::fail_after(FsOp::Write, 0, EIO);
  fs_testing::fail_after(FsOp::Link, 0, EIO);
  ASSERT_EQ(error_text(E::persist_exact(target, bytes, "workspace manifest")), "<ok>");
  EXPECT_EQ(fs_testing::full_sync_count() - syncs, 1u);
  EXPECT_EQ(*lstat_identity(target), before);
  // The two faults did not fire and are still armed, so they are cleared before the calls below,
  // whose outcome must depend on the stored bytes alone.
  fs_testing::reset();

  // Other bytes: Corrupt, and the file and its directory stay as they were.
  EXPECT_EQ(error_text(E::persist_exact(target, bytes_of("other bytes...."), "workspace manifest")),
            "existing Qwen3.6 workspace manifest changed or is corrupt");
  // These eight bytes are a prefix of the fourteen stored ones, so a comparison that stopped at
  // the shorter length would wrongly accept them.
  EXPECT_EQ(error_text(E::persist_exact(target, bytes_of("manifest"), "workspace manifest")),
            "existing Qwen3.6 workspace manifest changed or is corrupt");
  EXPECT_EQ(dir_.read("sub/dir/workspace.qv36w"), bytes);
  EXPECT_EQ(*lstat_identity(target), before);
  EXPECT_EQ(names_in(dir_.file("sub/dir")), std::vector<std::string>{"workspace.qv36w"});

  // Not a regular file at the path, or no parent at all.
  dir_.mkdir("adir");
  EXPECT_EQ(error_text(E::persist_exact(dir_.file("adir"), bytes, "preserved slot")), "invalid Qwen3.6 preserved slot");
  // The link leads to a file with exactly the wanted bytes, and it is still refused: the path
  // itself has to be a regular file.
  fs::create_symlink(target, dir_.file("link"));
  EXPECT_EQ(error_text(E::persist_exact(dir_.file("link"), bytes, "preserved slot")), "invalid Qwen3.6 preserved slot");
  // None of these paths names a parent directory, and the error speaks of the artifact parent
  // instead of the caller's label.
  for (const char* bad : {"", "/", "bare-name"}) {
    EXPECT_EQ(error_text(E::persist_exact(bad, bytes, "preserved slot")), "invalid Qwen3.6 artifact parent") << bad;
  }
  // A parent that is a file cannot be made a directory.
  dir_.write("plain", bytes);
  // The destination's own inspection reports this error. A missing path is the normal case for a
  // first write, whereas "not a directory" ends the call there.
  EXPECT_EQ(error_text(E::persist_exact(dir_.file("plain/x"), bytes, "preserved slot")),
            "Qwen3.6 tensor work inspect artifact destination failed: not a directory");
}

TEST_F(WorkspaceFilesTest, PersistExactNamesEveryFailingStepAndLeavesNoTemporary) {
  const std::string target = dir_.file("out/workspace.qv36w");
  dir_.mkdir("out");
  const Bytes bytes = bytes_of("the manifest");
  const std::string other = eio_text();
  const std::string sync_temporary = "Qwen3.6 tensor work write temporary artifact failed: " + other;
  const std::string sync_directory = "Qwen3.6 tensor work sync artifact directory failed: " + other;
  const std::string resync = "Qwen3.6 tensor work resync artifact directory failed: " + other;
  // Read with their skip counts, the rows trace the steps of a first write: inspect the path,
  // create, write and sync the temporary, link it into place, open and sync the directory, remove
  // the temporary, sync the directory again. Open 0 and Sync 0 concern the temporary, Open 1 and
  // Sync 1 the directory, and Sync 2 the directory after the removal. Failure to create the
  // temporary comes back in the store's wording.
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "Qwen3.6 tensor work inspect artifact destination failed: permission denied"},
      {FsOp::Open, 0, EACCES,
       "Qwen3.6 tensor store failed: create temporary record failed: permission denied"},
      {FsOp::Write, 0, ENOSPC, "Qwen3.6 tensor work write temporary artifact failed: no storage space"},
      {FsOp::Sync, 0, EIO, sync_temporary},
      {FsOp::Link, 0, EPERM, "Qwen3.6 tensor work publish artifact failed: permission denied"},
      {FsOp::Open, 1, EMFILE, "Qwen3.6 tensor work sync artifact directory failed: too many open files"},
      {FsOp::Sync, 1, EIO, sync_directory},
      {FsOp::Remove, 0, EACCES, "Qwen3.6 tensor work remove temporary artifact failed: permission denied"},
      {FsOp::Sync, 2, EIO, resync},
  };
  // Faults that strike after the link leave a published artifact behind. The directory is rebuilt
  // each round, since the next call would otherwise find that artifact and take the shorter path
  // for existing files, never reaching the step under test.
  for (const auto& f : faults) {
    fs::remove_all(dir_.file("out"));
    dir_.mkdir("out");
    fs_testing::reset();
    fs_testing::fail_after(f.op, f.skip, f.errnum);
    EXPECT_EQ(error_text(E::persist_exact(target, bytes, "workspace manifest")), f.expected);
    fs_testing::reset();
    // Only the failed removal leaves its temporary; every other failure cleans up.
    for (const std::string& name : names_in(dir_.file("out"))) {
      // The artifact may rightly be present, because a fault in the directory sync or in the
      // removal strikes after the link.
      if (name == "workspace.qv36w") continue;
      EXPECT_EQ(f.op, FsOp::Remove) << f.expected << ": " << name;
      // The temporary's name comes from the label with its space turned into a hyphen, followed by
      // the writer's process id: "workspace manifest" gives ".workspace-manifest.tmp.<pid>.".
      EXPECT_TRUE(name.starts_with(fmt::format(".workspace-manifest.tmp.{}.", process_id()))) << name;
    }
  }
  // Syncs of a directory that already holds the artifact.
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  // The last round failed at its third sync, after the link, so the artifact is still in place.
  // This call therefore takes the path for existing files, where the first sync is the directory's
  // and has its own wording.
  EXPECT_EQ(error_text(E::persist_exact(target, bytes, "workspace manifest")),
            "Qwen3.6 tensor work sync existing artifact directory failed: " + other);
}

// A writer that loses the race to the link finds the winner's file: the same bytes are
// accepted, other bytes are Corrupt, and its own temporary goes either way.
TEST_F(WorkspaceFilesTest, PersistExactChecksARacingWinnersFile) {
  // The two possible winners are "slot receipt" and "another one!", both twelve bytes long, so the
  // loser has to compare contents and not just lengths.
  const Bytes bytes = bytes_of("slot receipt");
  for (const bool same : {true, false}) {
    ASSERT_TRUE(dir_.clear());
    struct Race {
      TempDir* dir;
      Bytes winner;
    } race{&dir_, same ? bytes : bytes_of("another one!")};
    // The next open is the temporary's creation, after the path was found empty.
    fs_testing::before_next_open([](void* c) {
      auto* r = static_cast<Race*>(c);
      r->dir->write("slot.twrref", r->winner);
    }, &race);
    EXPECT_EQ(error_text(E::persist_exact(dir_.file("slot.twrref"), bytes, "preserved slot")),
              same ? "<ok>" : "existing Qwen3.6 preserved slot changed or is corrupt");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"slot.twrref"});
    // The winner's bytes stand in both rounds: the loser never replaces them, even when they
    // differ from its own.
    EXPECT_EQ(dir_.read("slot.twrref"), race.winner);
  }
}

// A writer that died leaves its temporary; the next persist_exact of that artifact into the
// same directory removes it, whether it writes the artifact or finds it written. A live
// writer's temporary (its lock held), another artifact's, and look-alikes stay.
TEST_F(WorkspaceFilesTest, PersistExactRemovesTheTemporariesOfDeadWritersOnly) {
  for (const std::string_view label : {"workspace manifest", "preserved slot", "additive campaign descriptor"}) {
    ASSERT_TRUE(dir_.clear());
    const std::string prefix = E::temporary_prefix(label);
    // The three names differ only in their last part. The leading zero in ".1.2.03" keeps that one
    // from being taken for a writer's temporary, so it must survive although nobody holds a lock
    // on it.
    const std::string dead = prefix + ".1.2.3", live = prefix + ".1.2.4", alike = prefix + ".1.2.03";
    // The suffix equals the dead writer's, so the label's prefix alone is what protects this file.
    const std::string other = E::temporary_prefix("selected allocation manifest") + ".1.2.3";
    for (const std::string& name : {dead, live, alike, other}) dir_.write(name, bytes_of("partial"));
    // The descriptor stays open for both rounds below, and the lock with it. Closing it earlier
    // would make this temporary look like a dead writer's and get it removed.
    auto writer = open_read(dir_.file(live), Follow::NoLinks);
    ASSERT_TRUE(writer && lock_exclusive_nonblocking(*writer));
    // The first round writes the artifact and the second finds it already written. The first call
    // removed the dead temporary, so it is put back before the second.
    for (const bool existing : {false, true}) {
      if (existing) dir_.write(dead, bytes_of("partial"));
      EXPECT_EQ(error_text(E::persist_exact(dir_.file("artifact"), bytes_of("bytes"), label)), "<ok>") << label;
      std::vector<std::string> kept = {"artifact", live, alike, other};
      std::ranges::sort(kept);
      EXPECT_EQ(names_in(dir_.path()), kept) << label << existing;
    }
  }
}

TEST_F(WorkspaceFilesTest, DirectorySyncNamesItsLabel) {
  EXPECT_EQ(error_text(E::sync_directory(dir_.path(), "sync artifact directory")), "<ok>");
  EXPECT_EQ(error_text(E::sync_directory(dir_.file("missing"), "sync artifact directory")),
            "Qwen3.6 tensor work sync artifact directory failed: entity not found");
}

// --- the manifest codec ---------------------------------------------------------------------

Digest32 filled(std::uint8_t v) {
  Digest32 d;
  d.fill(v);
  return d;
}

Qwen36AdditiveWorkSlot slot_of(std::string name, std::vector<std::uint64_t> shape, std::uint8_t digest = 9) {
  // The count is the product of the dimensions: {4, 8} gives 32 and {3, 5, 7} gives 105. An empty
  // shape gives 1. The multiplication is unchecked, so cases that need an overflow or a wrong
  // count build the slot by hand.
  std::uint64_t c = 1;
  for (const auto d : shape) c *= d;
  return {std::move(name), std::move(shape), c, filled(digest), Qwen35TensorScope::MtpDrafter,
          Qwen35TensorRole::MlpProjection};
}

TensorRecordReceipt receipt_of(std::string name, std::uint64_t payload) {
  TensorRecordReceipt r;
  // The single dimension is half the payload, so 8 payload bytes give the shape {4}. The info must
  // be complete before record_length is derived from it below, since the encoder refuses a receipt
  // whose stated length does not match.
  r.info = {std::move(name), {payload / 2}, Bytes(117, 3), filled(4), {filled(5), filled(6)}, payload};
  r.content_id = ContentId(filled(7));
  r.record_length = *record_length(r.info);
  r.payload_digest = filled(8);
  return r;
}

WorkspaceManifest sample_manifest() {
  WorkspaceManifest m;
  m.additive_slots = {slot_of("a.weight", {4, 8}), slot_of("b.weight", {3, 5, 7}, 10)};
  m.preserved_receipts = {receipt_of("c.norm", 8), receipt_of("d.norm", 24)};
  // Each identity is filled with a different byte, so a codec that swapped two of them would be
  // caught by the Python check, which prints them in file order.
  m.proof_id = ContentId(filled(0x11));
  m.manifest_id = ContentId(filled(0x22));
  m.model_id = filled(0x33);
  m.policy_digest = filled(0x44);
  // The first 4 is two slots plus two receipts. The total of 153 coefficients is 4*8 + 3*5*7 from
  // the slots plus 4 + 12 from the receipts; the 16 after it is the receipts' share, and the final
  // 32 their payload bytes, 8 + 24.
  m.summary = {4, 2, 0, 2, 1, 32 + 105 + 16, 16, 32};
  return m;
}

// The limit applies to the slot count and the receipt count separately: 866 slots next to two
// receipts are still accepted.
constexpr std::uint64_t kLimit = 866;

// Reseals bytes under the workspace checksum, so that only the structure can refuse them.
Bytes seal(Bytes bytes) { return testing::resealed(std::move(bytes), contexts::kQwen36WorkspaceChecksum); }

std::string read_text(std::span<const std::uint8_t> bytes) {
  return error_text(WorkspaceManifest::from_canonical_bytes(bytes, kLimit));
}

TEST(WorkspaceManifest, RoundTripsAndPythonReadsTheHeader) {
  const WorkspaceManifest m = sample_manifest();
  const Bytes bytes = *m.canonical_bytes(kLimit);
  EXPECT_EQ(*WorkspaceManifest::from_canonical_bytes(bytes, kLimit), m);
  // 202-byte header, two slots (52 + 8 + 16, 52 + 8 + 24), two receipts, the checksum.
  const std::uint64_t receipts = 4 + m.preserved_receipts[0].canonical_bytes()->size() + 4 +
                                 m.preserved_receipts[1].canonical_bytes()->size();
  // The 202 bytes are 8 of magic, 1 of version, four 32-byte identities, 1 of status and eight
  // 8-byte summary values. The 52 fixed bytes of a slot are a 4-byte name length, 4 tags, an
  // 8-byte coefficient count, a 32-byte digest and a 4-byte rank.
  EXPECT_EQ(bytes.size(), 202 + 4 + 76 + 84 + 4 + receipts + 32);

  TempDir dir;
  const std::string file = dir.write("workspace.qv36w", bytes);
  // The script uses fixed offsets and unpadded little-endian fields, independently of the C++
  // reader, so a layout change made alike in writer and reader still fails here. It stops after
  // the first slot, skipping that slot's digest between 222+n and 254+n.
  const std::string script =
      "import struct,sys\n"
      "b=open(sys.argv[1],'rb').read()\n"
      "magic,version=b[:8],b[8]\n"
      "ids=[b[9+32*i:41+32*i].hex() for i in range(4)]\n"
      "status=b[137]\n"
      "summary=struct.unpack('<8Q',b[138:202])\n"
      "a,=struct.unpack('<I',b[202:206])\n"
      "n,=struct.unpack('<I',b[206:210])\n"
      "name=b[210:210+n].decode()\n"
      "dt,sc,ro,st,c=struct.unpack('<4BQ',b[210+n:222+n])\n"
      "r,=struct.unpack('<I',b[254+n:258+n])\n"
      "dims=struct.unpack('<%dQ'%r,b[258+n:258+n+8*r])\n"
      "print(magic.hex(),version,' '.join(ids),status,*summary,a,name,dt,sc,ro,st,c,*dims)\n";
  const auto out = testing::run_command({testing::test_python(), "-c", script, file});
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, fmt::format("5144513336575300 1 {} {} {} {} 1 4 2 0 2 1 153 16 32 2 a.weight 1 2 4 0 32 4 8\n",
                              std::string(64, '1'), std::string(64, '2'), std::string(64, '3'),
                              std::string(64, '4')));
  // Where the b3sum tool is present, it recomputes the checksum over everything but the last 32
  // bytes, using the same derive-key context. Without the tool this check is skipped.
  if (testing::have_b3sum()) {
    const Bytes body(bytes.begin(), bytes.end() - 32);
    EXPECT_EQ(*testing::b3sum_derive_key(contexts::kQwen36WorkspaceChecksum, body),
              hex_lower(bytes.data() + body.size(), 32));
  }
}

// Each reader check, in the order the reader makes them.
TEST(WorkspaceManifest, TheReaderRefusesEachDefectByName) {
  const Bytes good = *sample_manifest().canonical_bytes(kLimit);
  const std::size_t slot0 = 206;  // the first slot record: u32 n, then the name (8 bytes)
  // With an eight-byte name the tags start at 218, the coefficient count at 222, the digest at 230
  // and the rank at 262, with the dimensions at 266 and 274. The receipt count sits at 366. These
  // offsets hold only for the sample manifest, so changing its first two slots means changing
  // them.
  const std::size_t tags = slot0 + 4 + 8;
  const std::size_t rank = tags + 4 + 8 + 32;
  const std::size_t receipts = slot0 + 76 + 84;  // the receipt count
  // Both helpers damage a copy and reseal it, so the checksum passes and the damaged field itself
  // has to be noticed.
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return seal(b);
  };
  const auto with_u32 = [&](std::size_t at, std::uint32_t value) {
    Bytes b = good;
    store_le<std::uint32_t>(b.data() + at, value);
    return seal(b);
  };
  Bytes flipped = good;
  // Byte 100 lies inside the third identity, which can hold any value, and the bytes are not
  // resealed. The checksum is thus the only thing that can refuse them.
  flipped[100] ^= 1;
  // Forty bytes leave eight for the body once the checksum is taken off: room for the magic but
  // not for the version.
  Bytes forty(good.begin(), good.begin() + 40);
  Bytes trailing = good;
  // The extra byte goes in front of the checksum, so after resealing it belongs to the body and
  // follows the last receipt.
  trailing.insert(trailing.end() - 32, 0);
  // The body ends at byte 226, halfway through the first slot's coefficient count. The 32 bytes
  // added next only make room for the checksum that sealing writes.
  Bytes inside_slot(good.begin(), good.begin() + slot0 + 20);
  inside_slot.resize(inside_slot.size() + 32);
  Bytes bad_utf8 = good;
  // The byte 0xff never occurs in valid UTF-8.
  bad_utf8[slot0 + 4] = 0xff;
  Bytes zero_dim = good;
  store_le<std::uint64_t>(zero_dim.data() + rank + 4, 0);
  Bytes overflow = good;
  // 2^62 times 8 is 2^65, which wraps to 0 in 64 bits. It must be reported as an overflow and not
  // as a mere difference from the stored count of 32.
  store_le<std::uint64_t>(overflow.data() + rank + 4, std::uint64_t{1} << 62);
  store_le<std::uint64_t>(overflow.data() + rank + 12, 8);
  Bytes bad_receipt = good;
  bad_receipt[receipts + 8] ^= 1;  // inside the first receipt's magic

  // Apart from the checksum entry, all of these are resealed. Where a field has a range, the
  // values sit just outside it: roles 0 and 16 around 1 to 15, or a count of 867 against the limit
  // of 866. A receipt length of exactly 20 MiB passes the length check and fails only because the
  // data ends first.
  const struct {
    std::string_view what;
    Bytes bytes;
    std::string_view text;
  } cases[] = {
      {"40 bytes", seal(forty), "malformed Qwen3.6 truncated workspace"},
      {"checksum", flipped, "malformed Qwen3.6 workspace checksum"},
      {"magic", changed(3, 'X'), "malformed Qwen3.6 workspace magic"},
      {"version", changed(8, 2), "malformed Qwen3.6 workspace version"},
      {"status", changed(137, 2), "malformed Qwen3.6 source identity status"},
      {"slot count", with_u32(202, 867), "malformed Qwen3.6 additive tensor count"},
      {"inside a slot", seal(inside_slot), "malformed Qwen3.6 truncated workspace"},
      {"name length 0", with_u32(slot0, 0), "malformed Qwen3.6 additive tensor name"},
      {"name length 65537", with_u32(slot0, 65537), "malformed Qwen3.6 additive tensor name"},
      {"name not UTF-8", seal(bad_utf8), "malformed Qwen3.6 additive tensor name"},
      {"dtype", changed(tags, 2), "malformed Qwen3.6 additive tensor dtype"},
      {"scope 0", changed(tags + 1, 0), "malformed Qwen3.6 additive tensor scope"},
      {"scope 4", changed(tags + 1, 4), "malformed Qwen3.6 additive tensor scope"},
      {"role 0", changed(tags + 2, 0), "malformed Qwen3.6 additive tensor role"},
      {"role 16", changed(tags + 2, 16), "malformed Qwen3.6 additive tensor role"},
      {"state 1", changed(tags + 3, 1), "malformed Qwen3.6 additive tensor state"},
      {"rank 0", with_u32(rank, 0), "malformed Qwen3.6 additive tensor rank"},
      {"rank 33", with_u32(rank, 33), "malformed Qwen3.6 additive tensor rank"},
      {"zero dimension", seal(zero_dim), "malformed Qwen3.6 additive tensor shape"},
      {"coefficient overflow", seal(overflow), "Qwen3.6 additive tensor coefficients overflow"},
      {"coefficients", changed(tags + 4, 33), "malformed Qwen3.6 additive tensor coefficients"},
      {"receipt count", with_u32(receipts, 867), "malformed Qwen3.6 preserved tensor count"},
      {"receipt length 0", with_u32(receipts + 4, 0), "malformed Qwen3.6 tensor receipt length"},
      {"receipt length 20 MiB + 1", with_u32(receipts + 4, 20'971'521), "malformed Qwen3.6 tensor receipt length"},
      {"receipt length past the end", with_u32(receipts + 4, 20'971'520), "malformed Qwen3.6 truncated workspace"},
      {"receipt", seal(bad_receipt), "Qwen3.6 tensor store failed: invalid tensor receipt checksum mismatch"},
      {"trailing byte", seal(trailing), "malformed Qwen3.6 workspace trailing bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_text(c.bytes), c.text) << c.what;
  // These prefixes carry no valid checksum, yet they are called truncated, so the length has to be
  // checked before the checksum.
  for (std::size_t n : {0, 1, 8, 39}) {
    EXPECT_EQ(read_text(std::span(good).first(n)), "malformed Qwen3.6 truncated workspace") << n;
  }
}

TEST(WorkspaceManifest, TheWriterWordsItsDefectsItsOwnWay) {
  // A rank of 0 or 33, or a wrong coefficient count, is called a bad shape here, while the reader
  // names the rank or the coefficients. The last two slots are written out by hand because slot_of
  // would compute a matching count. 2^40 times 2^40 wraps to 0, the very count given, so comparing
  // wrapped products would accept it.
  const struct {
    std::string_view what;
    Qwen36AdditiveWorkSlot slot;
    std::string_view text;
  } cases[] = {
      {"empty name", slot_of("", {2}), "malformed Qwen3.6 additive tensor name"},
      {"long name", slot_of(std::string(65537, 'n'), {2}), "malformed Qwen3.6 additive tensor name"},
      {"name not UTF-8", slot_of("\xc3(", {2}), "malformed Qwen3.6 additive tensor name"},
      {"rank 0", slot_of("w", {}), "malformed Qwen3.6 additive tensor shape"},
      {"rank 33", slot_of("w", std::vector<std::uint64_t>(33, 1)), "malformed Qwen3.6 additive tensor shape"},
      {"zero dimension", slot_of("w", {2, 0}), "malformed Qwen3.6 additive tensor shape"},
      {"coefficients", {"w", {2, 3}, 7, {}, {}, {}}, "malformed Qwen3.6 additive tensor shape"},
      {"overflow", {"w", {std::uint64_t{1} << 40, std::uint64_t{1} << 40}, 0, {}, {}, {}},
       "Qwen3.6 additive tensor coefficients overflow"},
  };
  for (const auto& c : cases) {
    WorkspaceManifest m = sample_manifest();
    // The bad slot comes second, so the writer has already encoded a good one when it fails.
    // Below, append_additive_slot must give the same text when called directly.
    m.additive_slots[1] = c.slot;
    EXPECT_EQ(error_text(m.canonical_bytes(kLimit)), c.text) << c.what;
    Bytes out;
    EXPECT_EQ(error_text(append_additive_slot(out, c.slot)), c.text) << c.what;
  }
  // A receipt that cannot be encoded comes back as the store's failure.
  WorkspaceManifest bad_receipt = sample_manifest();
  // One byte too many in the stated record length no longer agrees with the receipt's info.
  bad_receipt.preserved_receipts[0].record_length += 1;
  EXPECT_EQ(error_text(bad_receipt.canonical_bytes(kLimit)), "Qwen3.6 tensor store failed: tensor record receipt mismatch");
  // Two receipts of 16 MiB descriptions each make more than 32 MiB.
  WorkspaceManifest large = sample_manifest();
  // The record length is derived again after the metadata grows. Otherwise the receipt mismatch
  // tested above would be reported before the size of the whole manifest is considered.
  for (auto& r : large.preserved_receipts) {
    r.info.schema_metadata.assign(16'777'216, 1);
    r.record_length = *record_length(r.info);
  }
  EXPECT_EQ(error_text(large.canonical_bytes(kLimit)), "malformed Qwen3.6 workspace too large");
}

// Exactly the pinned active-tensor total of slots (or receipts) is accepted; one more is
// refused by the writer and by the reader.
TEST(WorkspaceManifest, SlotAndReceiptCountsStopAtTheLimit) {
  WorkspaceManifest m = sample_manifest();
  // The summary keeps its old numbers and the round trip still succeeds, so the codec does not
  // compare the summary with the slots it carries.
  m.additive_slots.clear();
  for (std::uint64_t i = 0; i < kLimit; ++i) m.additive_slots.push_back(slot_of(fmt::format("t{:04}", i), {2}));
  const auto at_limit = m.canonical_bytes(kLimit);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(*WorkspaceManifest::from_canonical_bytes(*at_limit, kLimit), m);
  m.additive_slots.push_back(slot_of("t9999", {2}));
  EXPECT_EQ(error_text(m.canonical_bytes(kLimit)), "malformed Qwen3.6 additive tensor count");
  // The writer is given a limit of 867 to produce bytes that the reader, held to 866, must refuse
  // by itself.
  EXPECT_EQ(error_text(WorkspaceManifest::from_canonical_bytes(*m.canonical_bytes(kLimit + 1), kLimit)),
            "malformed Qwen3.6 additive tensor count");

  WorkspaceManifest r = sample_manifest();
  // Three identical receipts are used, and the last line of this test reads them back, so the
  // codec does not reject duplicate names.
  r.preserved_receipts.assign(3, receipt_of("x", 4));
  EXPECT_EQ(error_text(r.canonical_bytes(2)), "malformed Qwen3.6 preserved tensor count");
  EXPECT_EQ(error_text(WorkspaceManifest::from_canonical_bytes(*r.canonical_bytes(3), 2)),
            "malformed Qwen3.6 preserved tensor count");
  EXPECT_TRUE(WorkspaceManifest::from_canonical_bytes(*r.canonical_bytes(3), 3));
}

TEST(WorkspaceManifest, CursorAndTagHelpers) {
  const Bytes body = {1, 2, 3, 4, 5};
  WorkspaceCursor c(body, 0);
  // The bytes 1, 2, 3, 4 are read with the lowest first, giving 0x04030201 and leaving one byte.
  // The next u32 fails without moving the cursor, which is why u8 can still take the 5.
  EXPECT_EQ(*c.u32(), 0x04030201u);
  EXPECT_EQ(error_text(c.u32()), "malformed Qwen3.6 truncated workspace");
  EXPECT_EQ(*c.u8(), 5);
  EXPECT_TRUE(c.at_end());
  EXPECT_EQ(error_text(c.take(1)), "malformed Qwen3.6 truncated workspace");
  // Starting at 2, an advance of UINT64_MAX wraps to position 1, which would pass a simple test
  // against the five-byte body. The addition therefore has to be checked first.
  WorkspaceCursor far(body, 2);
  EXPECT_EQ(error_text(far.take(UINT64_MAX)), "Qwen3.6 workspace cursor overflow");
  EXPECT_EQ(*role_from_tag(1), Qwen35TensorRole::TokenEmbedding);
  EXPECT_EQ(*role_from_tag(15), Qwen35TensorRole::Bias);
  EXPECT_EQ(error_text(role_from_tag(16)), "malformed Qwen3.6 additive tensor role");
  // 2^32 times 2^32 is 2^64, one more than 64 bits can hold, so an unchecked product would come
  // out as 0.
  const std::uint64_t big[] = {std::uint64_t{1} << 32, std::uint64_t{1} << 32};
  EXPECT_EQ(error_text(checked_coefficients(big)), "Qwen3.6 additive tensor coefficients overflow");
}

// Random damage: truncation and bit flips are always refused; damage under a recomputed
// checksum is refused or reads back as a manifest that re-encodes to exactly those bytes.
TEST(WorkspaceManifest, RandomDamageOnlyEverFails) {
  const Bytes good = *sample_manifest().canonical_bytes(kLimit);
  // The seed is fixed so that a failing trial number can be reproduced. Adding or removing a draw
  // from the generator changes all the damage that follows it.
  std::mt19937_64 rng(33);
  int read_back = 0;
  for (int trial = 0; trial < 2000; ++trial) {
    Bytes bytes = good;
    // Each kind of damage gets 500 of the 2000 trials. Kinds 0 and 1 keep the old checksum bytes
    // or lose part of them, while kinds 2 and 3 are resealed and so reach the structural checks.
    switch (trial % 4) {
      // The new size is at most one less than the old, so this always cuts something off and may
      // leave nothing at all.
      case 0: bytes.resize(rng() % bytes.size()); break;
      case 1: bytes[rng() % bytes.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8)); break;
      case 2:
        // The bound is drawn again at each pass but stays between 1 and 3, so one to three flips
        // are made. They stay out of the last 32 bytes, which sealing overwrites anyway.
        for (int k = 0; k < 1 + static_cast<int>(rng() % 3); ++k) {
          bytes[rng() % (bytes.size() - 32)] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        }
        bytes = seal(bytes);
        break;
      default:
        // Adding or dropping one body byte shifts the fields after it, so lengths and counts are
        // read from the wrong places.
        if (rng() % 2 == 0) {
          bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() - 32)),
                       static_cast<std::uint8_t>(rng()));
        } else {
          bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(rng() % (bytes.size() - 32)));
        }
        bytes = seal(bytes);
    }
    if (trial % 4 >= 2 && bytes == good) continue;  // two flips of one bit undo each other
    const auto read = WorkspaceManifest::from_canonical_bytes(bytes, kLimit);
    if (trial % 4 < 2) {
      EXPECT_FALSE(read) << "trial " << trial;
    } else if (read) {
      ++read_back;
      // Encoding again must give back the very bytes that were read, so the reader may not accept
      // a second spelling of a manifest or quietly drop what it did not understand.
      EXPECT_EQ(*read->canonical_bytes(kLimit), bytes) << "trial " << trial;
      EXPECT_NE(bytes, good) << "trial " << trial;
    }
  }
  // Flips of free fields (digests, counts of the summary) read back; the loop reaches them.
  EXPECT_GT(read_back, 0);
}

}  // namespace
}  // namespace quarvel
