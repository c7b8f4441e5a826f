/*
 * Exercises verified reading of stored tensor records and the removal of stale temporaries and
 * unreferenced records. Tests put records through the fixture's store, keep the receipts, then
 * alter files, swap them or inject system call faults, and compare the outcome, often an exact
 * error text. Reading goes through the store or through free functions taking a path and a
 * receipt, which lets a test pair a good file with a receipt that disagrees. Removing unreferenced
 * records takes two calls in order: prepare walks the objects directory and lists orphans, commit
 * rechecks them and then deletes. Injected faults live outside the store, so tests reset them
 * before expecting normal behaviour again.
 */
#include "store/tensor_work_store/record_reader.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/contexts.hpp"
#include "platform/endian.hpp"
#include "store_fixture.hpp"
#include "support/error_text.hpp"
#include "support/external.hpp"
#include "support/fs_faults.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::CallerError;
using testing::error_text;
using testing::pattern;
using testing::record_spec;

using testing::read_file;
using testing::write_file;

// Adds a put helper to the store fixture, which supplies the store and the temporary directory.
// Payloads are kept in the test object so that bytes read back can be compared with the bytes
// stored.
class ReaderTest : public testing::StoreFixture {
 protected:
  // Generates the payload from the seed and appends it to payloads_, so payloads_.back() belongs
  // to the latest receipt. The default name is ten bytes long, and the offsets used in the damage
  // test depend on that length.
  TensorRecordReceipt put(std::size_t payload_bytes, std::uint32_t seed, std::string name = "layers.0.w") {
    payloads_.push_back(pattern(payload_bytes, seed));
    auto r = testing::put(*store_, record_spec(payload_bytes, std::move(name)), payloads_.back());
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return *r;
  }
  std::vector<Bytes> payloads_;
};

TEST_F(ReaderTest, OpenVerifiedChecksTheWholeRecord) {
  const auto receipt = put(1000, 1);
  auto reader = store().open_verified(receipt);
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->receipt, receipt);
  // The payload starts after 136 fixed bytes, the 10-byte name, one 8-byte dimension and 2 bytes
  // of schema metadata, at offset 156. With 1000 payload bytes and a 32-byte footer the whole
  // record is 1188 bytes, the length that later error texts quote.
  EXPECT_EQ(reader->prefix_length, 136u + 10 + 8 + 2);
  std::uint8_t more;
  EXPECT_EQ(*read_up_to(reader->file, std::span(&more, 1)), 0u);  // positioned after the footer
}

// Each damaged copy is written to the record's own path while the receipt stays the same, so the
// message shows which check catches the change. The second half reverses this: the file is intact
// and the receipt is altered.
TEST_F(ReaderTest, DamageIsFoundWhereverItIs) {
  const auto receipt = put(1000, 2);
  const std::string path = store().record_path(receipt.content_id);
  const Bytes good = read_file(path);
  // Takes a fresh copy of the good bytes each time, so one case's damage cannot carry over into
  // the next.
  const auto damaged = [&](auto change) {
    Bytes b = good;
    change(b);
    return b;
  };
  struct Case {
    const char* what;
    Bytes bytes;
    const char* expected;
  };
  // Offsets follow this record's layout: fixed fields in bytes 0 to 135, name 136 to 145,
  // dimension 146 to 153, metadata 154 and 155, payload 156 to 1155, footer 1156 to 1187. A
  // flipped name or provenance byte still parses, so only the comparison with the receipt finds
  // it. Of the metadata lengths, 16777217 is refused as a length, while 16000000 is accepted as
  // one and fails only when the file runs out.
  const Case cases[] = {
      {"payload byte", damaged([](Bytes& b) { b[500] ^= 1; }), "tensor payload digest mismatch"},
      {"footer byte", damaged([](Bytes& b) { b.back() ^= 1; }), "tensor payload digest mismatch"},
      {"magic", damaged([](Bytes& b) { b[3] = 'x'; }), "invalid tensor record magic"},
      {"version", damaged([](Bytes& b) { b[8] = 2; }), "unsupported tensor record version 2"},
      {"reserved", damaged([](Bytes& b) { b[11] = 1; }), "nonzero tensor record reserved bits"},
      {"second reserved", damaged([](Bytes& b) { b[130] = 1; }), "nonzero tensor record reserved bits"},
      {"name byte", damaged([](Bytes& b) { b[137] ^= 1; }), "tensor record receipt mismatch"},
      {"provenance", damaged([](Bytes& b) { b[100] ^= 1; }), "tensor record receipt mismatch"},
      {"stored length", damaged([](Bytes& b) { store_le<std::uint64_t>(&b[12], 1); }),
       "tensor record length mismatch: expected 1188, got 1"},
      {"name length 0", damaged([](Bytes& b) { store_le<std::uint32_t>(&b[124], 0); }),
       "invalid tensor record name length"},
      {"rank 40", damaged([](Bytes& b) { store_le<std::uint16_t>(&b[128], 40); }), "invalid tensor record rank"},
      {"metadata length", damaged([](Bytes& b) { store_le<std::uint32_t>(&b[132], 16777217); }),
       "invalid tensor record schema metadata length"},
      {"name UTF-8", damaged([](Bytes& b) { b[136] = 0xC0; }), "invalid tensor record name UTF-8"},
      {"zero dimension", damaged([](Bytes& b) { store_le<std::uint64_t>(&b[146], 0); }),
       "invalid tensor record zero shape dimension"},
      // A length the file does not back is read, not allocated, up to where the file ends.
      {"name past the end", damaged([](Bytes& b) { store_le<std::uint32_t>(&b[124], 60000); }),
       "truncated tensor record"},
      {"metadata past the end", damaged([](Bytes& b) { store_le<std::uint32_t>(&b[132], 16000000); }),
       "truncated tensor record"},
  };
  for (const Case& c : cases) {
    write_file(path, c.bytes);
    EXPECT_EQ(error_text(store().open_verified(receipt)), c.expected) << c.what;
    // A failed verification never changes the record.
    EXPECT_EQ(read_file(path), c.bytes) << c.what;
  }
  // The undamaged bytes must open again, which ties the failures above to the changed bytes and
  // not to rewriting the file.
  write_file(path, good);
  ASSERT_TRUE(store().open_verified(receipt));

  // Calls open_and_verify directly from here on, because the record's path is derived from the
  // content ID: going through the store with a changed ID would lead to a different path instead
  // of to this file.
  TensorRecordReceipt other = receipt;
  other.content_id = ContentId();
  EXPECT_EQ(error_text(open_and_verify(path, other)), "tensor record content ID mismatch");
  other = receipt;
  other.payload_digest[0] ^= 1;  // the bytes agree with their footer, not with the receipt
  EXPECT_EQ(error_text(open_and_verify(path, other)), "tensor payload digest mismatch");
  other = receipt;
  // Same length as the stored name, so every length still agrees and only the comparison of the
  // names themselves can fail.
  other.info.name = "layers.0.v";
  EXPECT_EQ(error_text(open_and_verify(path, other)), "tensor record receipt mismatch");
  other = receipt;
  // The expected figure comes from the receipt, 1188 + 1 = 1189, and the other from the file. In
  // the stored length case above, the second figure was the value written in the record's header.
  other.record_length += 1;
  EXPECT_EQ(error_text(open_and_verify(path, other)), "tensor record length mismatch: expected 1189, got 1188");
  // An unrelated record still opens after all the failures.
  EXPECT_EQ(error_text(store().open_verified(put(10, 3))), "<ok>");
}

// Checks that the file read is the one inspected at the path, and that the path holds a regular
// file and not a link or a directory.
TEST_F(ReaderTest, ThePathMustNameTheInspectedRegularFile) {
  const auto receipt = put(1000, 4);
  const std::string path = store().record_path(receipt.content_id);
  const Bytes good = read_file(path);
  // Replaced by another file of the same length between the inspection and the open.
  static std::string target, impostor;
  // The hook is a captureless lambda, so it can reach the two paths only through variables with
  // static storage.
  target = path;
  impostor = dir_.write("impostor", Bytes(good.size(), 0));
  // Runs after the path has been inspected and before it is opened. Rename swaps the file in one
  // step, and the impostor has the same length, so a comparison of sizes alone would miss the
  // exchange.
  fs_testing::before_next_open([](void*) { fs::rename(impostor, target); }, nullptr);
  EXPECT_EQ(error_text(open_and_verify(path, receipt)), "invalid tensor work record path changed during open");
  // The impostor now sits at the record path, so the good bytes are put back, again by rename.
  // This gives the path a new file, which is accepted: a record may be replaced between reads, but
  // not during one.
  write_file(path + ".new", good);
  fs::rename(path + ".new", path);
  ASSERT_TRUE(open_and_verify(path, receipt));
  // A link at the record path, even to the very record.
  const std::string moved = dir_.write("moved", good);
  fs::remove(path);
  // The link leads to a byte-for-byte copy of the record, so verifying the contents would succeed.
  // The refusal therefore comes from the kind of file found at the path.
  ASSERT_EQ(::symlink(moved.c_str(), path.c_str()), 0);
  EXPECT_EQ(error_text(open_and_verify(path, receipt)), "invalid tensor work record file");
  fs::remove(path);
  fs::create_directory(path);
  EXPECT_EQ(error_text(open_and_verify(path, receipt)), "invalid tensor work record file");
  fs::remove(path);
  EXPECT_EQ(error_text(open_and_verify(path, receipt)), "inspect tensor record failed: entity not found");
}

// Pins the order of the system calls made during verification as well as their messages. Adding,
// dropping or moving a stat or read in the reader shifts the counts below.
TEST_F(ReaderTest, FailedSystemCallsNameTheirStep) {
  const auto receipt = put(1000, 5);
  const std::string path = store().record_path(receipt.content_id);
  // Each entry gives the operation, how many calls of it succeed first, the errno and the expected
  // text. The five stat calls run in order: the path before opening, the opened file, the path
  // again, an inspection of the record, and a last one after reading. Skipping 15 reads passes the
  // 12 fixed fields, the name, the dimension and the metadata, so the fault lands on the first
  // payload read.
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "inspect tensor record failed: permission denied"},
      {FsOp::Open, 0, EMFILE, "open tensor record failed: too many open files"},
      {FsOp::Stat, 1, EIO, "inspect opened tensor record failed: uncategorized error"},
      {FsOp::Stat, 2, ENOENT, "reinspect tensor record path failed: entity not found"},
      {FsOp::Stat, 3, EIO, "inspect tensor record failed: uncategorized error"},
      {FsOp::Seek, 0, ESPIPE, "seek tensor record failed: seek on unseekable file"},
      {FsOp::Read, 0, EIO, "read tensor record failed: uncategorized error"},
      // Twelve fixed fields, the name, one dimension and the metadata come first.
      {FsOp::Read, 15, EIO, "read tensor record failed: uncategorized error"},
      {FsOp::Stat, 4, EIO, "reinspect tensor record failed: uncategorized error"},
  };
  testing::expect_each_fault(faults, [&] { return open_and_verify(path, receipt); });
  // A file that grows while it is read is caught by the final inspection.
  static std::string grow;
  grow = path;
  // The temporary stream is closed at the end of the statement, so its four bytes are in the file
  // before the read goes on: 1188 + 4 = 1192. The record's own bytes are unchanged, so only the
  // length gives the growth away.
  fs_testing::before_next_read([](void*) { std::ofstream(grow, std::ios::app) << "tail"; }, nullptr);
  EXPECT_EQ(error_text(open_and_verify(path, receipt)), "tensor record length mismatch: expected 1188, got 1192");
}

TEST_F(ReaderTest, VisitsHandOutWholeChunksInOrder) {
  // The sizes sit on both sides of the 65536-byte chunk boundary, with one exact multiple. For
  // example, 65537 bytes arrive as chunks of 65536 and 1.
  for (const std::size_t n : {1, 65535, 65536, 65537, 3 * 65536}) {
    const auto receipt = put(n, static_cast<std::uint32_t>(n), "t" + std::to_string(n));
    std::vector<std::size_t> sizes;
    Bytes seen;
    const auto r = store().try_visit_verified(receipt, [&](std::span<const std::uint8_t> chunk) -> Result<void, CallerError> {
      sizes.push_back(chunk.size());
      seen.insert(seen.end(), chunk.begin(), chunk.end());
      return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(seen, payloads_.back());
    // Starts with n / 65536 full chunks. A remainder adds one shorter chunk, and an exact multiple
    // adds none, so the visitor must not be called with an empty chunk at the end.
    std::vector<std::size_t> expected(n / 65536, 65536);
    if (n % 65536 != 0) expected.push_back(n % 65536);
    EXPECT_EQ(sizes, expected) << n;
  }
}

TEST_F(ReaderTest, AVisitorsFailureComesBackAsItIsAndTheStoresConverted) {
  // 65637 payload bytes make two chunks, 65536 and 101 bytes long, which is where both call counts
  // of 2 come from.
  const auto receipt = put(65537 + 100, 6);
  int calls = 0;
  const auto stop = store().try_visit_verified(receipt, [&](std::span<const std::uint8_t>) -> Result<void, CallerError> {
    // Fails on the second chunk, after the first has been accepted. The visitor's own error must
    // come back in place of any verdict on the record.
    return ++calls == 2 ? Result<void, CallerError>(unexpected(CallerError("visitor stopped"))) : Result<void, CallerError>();
  });
  EXPECT_EQ(error_text(stop), "visitor stopped");
  EXPECT_EQ(calls, 2);
  const std::string path = store().record_path(receipt.content_id);
  Bytes bytes = read_file(path);
  // The payload begins at byte 156, so byte 200 lies in the first chunk. The digest can be judged
  // only after the last chunk, hence two calls before the error: a visitor must not act on the
  // data as verified until the whole visit has succeeded.
  bytes[200] ^= 1;  // in the first payload chunk: the visitor still sees every chunk first
  write_file(path, bytes);
  calls = 0;
  const auto damaged = visit_verified_file(path, receipt, [&](std::span<const std::uint8_t>) -> Result<void, CallerError> {
    ++calls;
    return {};
  });
  EXPECT_EQ(error_text(damaged), "tensor payload digest mismatch");
  EXPECT_EQ(calls, 2);
  // The visitor may keep the store's own error type too.
  const auto plain = visit_verified_file(path, receipt, [](std::span<const std::uint8_t>) -> Result<void, TensorWorkError> {
    return {};
  });
  EXPECT_EQ(error_text(plain), "tensor payload digest mismatch");
}

// Gives the removal tests a suite name of their own while keeping the put helper and the store.
class ScavengeTest : public ReaderTest {};

TEST_F(ScavengeTest, TemporariesAreRemovedWhateverTheirName) {
  const std::string tmp = store().temporary();
  // Arms a failure for the first sync. The sweep still succeeds, which proves that it makes no
  // sync call when there was nothing to remove.
  fs_testing::fail_after(FsOp::Sync, 0, EIO);  // an empty sweep syncs nothing
  EXPECT_EQ(store().scavenge_temporary().value(), 0u);
  fs_testing::reset();
  dir_.write("store/.tmp/record.tmp.1.2.3", "partial");
  dir_.write("store/.tmp/anything", "");
  EXPECT_EQ(store().scavenge_temporary().value(), 2u);
  EXPECT_TRUE(fs::is_empty(tmp));
  dir_.write("store/.tmp/x", "1");
  // With one file to remove, the directory has to be synced afterwards, so the same fault now
  // surfaces.
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_EQ(error_text(store().scavenge_temporary()), "sync scavenged temporary directory failed: uncategorized error");
  fs_testing::reset();
  dir_.mkdir("store/.tmp/sub");
  EXPECT_EQ(error_text(store().scavenge_temporary()), "invalid tensor work temporary record");
  fs::remove(dir_.file("store/.tmp/sub"));
  // The sweep has to refuse the link as an invalid entry and must not follow it. The check below
  // confirms that the target is still there.
  ASSERT_EQ(::symlink("/etc/passwd", dir_.file("store/.tmp/link").c_str()), 0);
  EXPECT_EQ(error_text(store().scavenge_temporary()), "invalid tensor work temporary record");
  EXPECT_TRUE(fs::exists("/etc/passwd"));
  fs::remove(dir_.file("store/.tmp/link"));
  // This one file serves all four cases, since each fault strikes before the file is gone. List
  // with a skip of 0 fails on the directory, with a skip of 1 on an entry.
  dir_.write("store/.tmp/y", "1");
  struct Case {
    FsOp op;
    unsigned skip;
    const char* expected;
  };
  for (const Case& c : {Case{FsOp::List, 0, "read temporary record directory failed: uncategorized error"},
                        Case{FsOp::List, 1, "read temporary record entry failed: uncategorized error"},
                        Case{FsOp::Stat, 0, "inspect temporary record failed: uncategorized error"},
                        Case{FsOp::Remove, 0, "remove stale temporary record failed: uncategorized error"}}) {
    fs_testing::reset();
    fs_testing::fail_after(c.op, c.skip, EIO);
    EXPECT_EQ(error_text(store().scavenge_temporary()), c.expected);
  }
}

TEST_F(ScavengeTest, OnlyUnreferencedRecordsAreRemovedAfterAFinalCheck) {
  const auto a = put(100, 7, "a"), b = put(100, 8, "b"), c = put(100, 9, "c");
  const std::vector<ContentId> all = {a.content_id, b.content_id, c.content_id};
  // With every stored record listed as live, the walk finds no orphan.
  EXPECT_EQ(store().prepare_unreferenced_scavenge(all).value().size(), 0u);
  const std::vector<ContentId> live = {b.content_id};
  auto orphans = store().prepare_unreferenced_scavenge(live);
  ASSERT_TRUE(orphans) << orphans.error().message();
  ASSERT_EQ(orphans->size(), 2u);
  std::vector<std::string> paths;
  for (const auto& o : *orphans) {
    paths.push_back(o.path);
    EXPECT_EQ(o.prefix_directory, fs::path(o.path).parent_path().string());
    // 100 payload bytes, 136 fixed bytes, a one-byte name, 8 for the dimension, 2 of metadata and
    // the 32-byte footer: 279 in all.
    EXPECT_EQ(o.identity.size, 100u + 136 + 1 + 8 + 2 + 32);
  }
  // Directory order is unspecified, so both lists are sorted before they are compared.
  std::sort(paths.begin(), paths.end());
  std::vector<std::string> expected = {store().record_path(a.content_id), store().record_path(c.content_id)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(paths, expected);

  // An orphan changed after the walk: nothing at all is removed.
  const auto held = *orphans;
  // Damages the last orphan on purpose. If commit checked and deleted one record at a time, the
  // first would already be gone when it reached this one; both must still exist.
  std::filesystem::resize_file(held.back().path, 10);
  EXPECT_EQ(error_text(TensorWorkStore::commit_unreferenced_scavenge(held)), "invalid tensor work changed orphan record");
  for (const auto& p : expected) EXPECT_TRUE(fs::exists(p));
  fs::remove(held.back().path);
  EXPECT_EQ(error_text(validate_orphan_records(held)), "reinspect orphan record failed: entity not found");

  // One orphan was deleted by hand above, so a fresh walk finds just the other. The old list
  // cannot be reused, because it still names the missing file.
  orphans = store().prepare_unreferenced_scavenge(live);
  ASSERT_TRUE(orphans);
  ASSERT_EQ(orphans->size(), 1u);
  // Copied before the list is moved into commit.
  const std::string prefix = orphans->front().prefix_directory;
  ASSERT_TRUE(TensorWorkStore::commit_unreferenced_scavenge(std::move(*orphans)));
  EXPECT_TRUE(fs::is_directory(prefix));  // prefix directories stay, even empty
  EXPECT_TRUE(store().open_verified(b));
  EXPECT_EQ(store().prepare_unreferenced_scavenge(live).value().size(), 0u);
}

TEST_F(ScavengeTest, CommitStopsAtTheFirstFailure) {
  const auto a = put(100, 10, "a"), b = put(100, 11, "b");
  // An empty live set makes both records orphans.
  auto orphans = store().prepare_unreferenced_scavenge({});
  ASSERT_TRUE(orphans);
  ASSERT_EQ(orphans->size(), 2u);
  const std::string first = orphans->front().path, second = orphans->back().path;
  // Commit removes a record and syncs its prefix directory before turning to the next. Failing the
  // first sync therefore leaves the first record deleted and the second untouched, and nothing is
  // rolled back.
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_EQ(error_text(TensorWorkStore::commit_unreferenced_scavenge(std::move(*orphans))),
            "sync reclaimed record prefix failed: uncategorized error");
  EXPECT_FALSE(fs::exists(first));  // removed stays removed
  EXPECT_TRUE(fs::exists(second));
  fs_testing::reset();
  // Prepared anew because the earlier list was moved away and named a record that no longer
  // exists. Only the second record is left to find.
  orphans = store().prepare_unreferenced_scavenge({});
  fs_testing::fail_after(FsOp::Remove, 0, EBUSY);
  EXPECT_EQ(error_text(TensorWorkStore::commit_unreferenced_scavenge(std::move(*orphans))),
            "remove orphan record failed: resource busy");
  EXPECT_TRUE(fs::exists(second));
  (void)a;
  (void)b;
}

TEST_F(ScavengeTest, EveryNameUnderObjectsMustBeOneTheStoreWrites) {
  const auto a = put(100, 12, "a");
  const std::string real = store().record_path(a.content_id);
  const std::string id = a.content_id.to_string();
  // The text form is the five characters "qdc1_" followed by 64 hex digits. The first two digits
  // name the prefix directory.
  const std::string ab = id.substr(5, 2);
  // Picks a valid prefix that is certain to differ from the record's own.
  const std::string other_prefix = ab == "cd" ? "ce" : "cd";
  std::string upper = id;
  // Starts at 5 to leave "qdc1_" as it is, so that only the digits differ in case.
  for (std::size_t i = 5; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    const char* what;
    std::string file;  // under objects, made as a copy of the real record
    bool directory;
    const char* expected;
  };
  // File cases are copies of the real record, so only the name or place can be at fault. Cutting
  // the 69-character identity to 68 drops one digit.
  const Case cases[] = {
      {"another prefix", other_prefix + "/" + id + ".twr", false, "invalid tensor work record object name"},
      {"uppercase digits", ab + "/" + upper + ".twr", false, "invalid tensor work record object name"},
      {"no extension", ab + "/" + id, false, "invalid tensor work record object name"},
      {"another extension", ab + "/" + id + ".tmp", false, "invalid tensor work record object name"},
      {"short identity", ab + "/" + id.substr(0, 68) + ".twr", false, "invalid tensor work record object name"},
      {"another text form", ab + "/qdc2_" + id.substr(5) + ".twr", false, "invalid tensor work record object name"},
      {"uppercase prefix", "AB", true, "invalid tensor work record prefix name"},
      {"long prefix", "abc", true, "invalid tensor work record prefix name"},
      {"file under objects", other_prefix, false, "invalid tensor work record prefix directory"},
      {"directory in a prefix", ab + "/sub", true, "invalid tensor work record object"},
  };
  for (const Case& c : cases) {
    const std::string at = store().objects() + "/" + c.file;
    if (c.directory) {
      fs::create_directories(at);
    } else {
      fs::create_directories(fs::path(at).parent_path());
      fs::copy_file(real, at);
    }
    EXPECT_EQ(error_text(store().prepare_unreferenced_scavenge({})), c.expected) << c.what;
    fs::remove_all(at);
    const fs::path parent = fs::path(at).parent_path();
    // Removes the prefix directory that the first case had to create. Left behind, it would occupy
    // the name that a later case needs for a plain file. The objects directory and the real
    // record's prefix are kept.
    if (parent != fs::path(store().objects()) && parent != fs::path(real).parent_path()) fs::remove(parent);
  }
  ASSERT_TRUE(fs::exists(real));
  ASSERT_EQ(::symlink(real.c_str(), (fs::path(real).parent_path() / "link").c_str()), 0);
  EXPECT_EQ(error_text(store().prepare_unreferenced_scavenge({})), "invalid tensor work record object");
  fs::remove(fs::path(real).parent_path() / "link");
  // Only the real record remains and the walk succeeds again, so each bad entry was the sole cause
  // of its failure.
  EXPECT_EQ(store().prepare_unreferenced_scavenge({}).value().size(), 1u);

  // Every published file's name spells the content identity of its bytes.
  if (testing::run_command({"b3sum", "--version"})) {
    // Hashes the complete file, footer included, in BLAKE3's derive-key mode with the content ID
    // context. This checks the name against an independent tool, and is skipped where that tool is
    // not available.
    const auto out = testing::run_command({"b3sum", "--no-names", "--derive-key", std::string(contexts::kContentId), real});
    EXPECT_EQ("qdc1_" + testing::first_word(out.value()) + ".twr", fs::path(real).filename().string());
  }
}

}  // namespace
}  // namespace quarvel
