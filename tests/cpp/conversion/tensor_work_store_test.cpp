/*
 * Exercises an on-disk store that files each record under a name derived from its content. Cases
 * put a payload into a store inside a temporary directory, then check the returned receipt, the
 * files under objects and what is left in .tmp. A put writes a temporary, lets the validator see
 * the payload, links the record into place and removes the temporary, with syncs between. Injected
 * file system faults stop that sequence at a chosen call, and the error text tells which step
 * reported it. Armed faults, the pinned clock and the name counter live outside the store, so the
 * order of arming and calling matters.
 */
#include "store/tensor_work_store/tensor_work_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "platform/text.hpp"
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
using testing::RecordingValidator;
using testing::record_spec;
using testing::write_in_pieces;

using StoreTest = testing::StoreFixture;
using testing::read_file;

// open makes both directories of the layout, objects for records and .tmp for unfinished ones. A
// relative root is joined to the current directory, while a root with a .. component is refused
// before anything is created.
TEST_F(StoreTest, OpenMakesTheLayoutAndResolvesRelativeRoots) {
  EXPECT_EQ(store().root(), dir_.file("store"));
  EXPECT_TRUE(fs::is_directory(store().objects()));
  EXPECT_TRUE(fs::is_directory(store().temporary()));
  EXPECT_EQ(store().objects(), dir_.file("store/objects"));
  EXPECT_EQ(store().temporary(), dir_.file("store/.tmp"));

  const fs::path before = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the assertion
  // below, which can leave the test early.
  fs::current_path(dir_.path());
  const auto relative = TensorWorkStore::open("rel/./root");
  fs::current_path(before);
  ASSERT_TRUE(relative) << relative.error().message();
  EXPECT_EQ(relative->root(), dir_.file("rel/./root"));  // "." kept, nothing resolved
  EXPECT_TRUE(fs::is_directory(dir_.file("rel/root/objects")));

  for (const char* bad : {"../x", "a/../b", "a/..", ".."}) {
    EXPECT_EQ(error_text(TensorWorkStore::open(dir_.file(bad))), "invalid tensor work store root traversal") << bad;
  }
  // Making levels while walking a/../b would have left a behind, so its absence shows that the
  // whole path is checked first.
  EXPECT_FALSE(fs::exists(dir_.file("a")));
  EXPECT_EQ(error_text(TensorWorkStore::absolute_path("x/../y")), "invalid tensor work store root traversal");
  EXPECT_EQ(TensorWorkStore::absolute_path("/a/b/.").value(), "/a/b/.");
}

// A link or a regular file is refused both as an ancestor and as the target itself, and the text
// tells the two apart: only the message for the target carries the label, such as workspace root.
TEST_F(StoreTest, DurableDirectoriesRefuseLinksAndNonDirectories) {
  dir_.mkdir("real");
  ASSERT_EQ(::symlink(dir_.file("real").c_str(), dir_.file("linked").c_str()), 0);
  dir_.write("file", "x");
  EXPECT_EQ(error_text(TensorWorkStore::open(dir_.file("linked/store"))), "invalid tensor work directory ancestor");
  EXPECT_EQ(error_text(TensorWorkStore::open(dir_.file("linked"))), "invalid tensor work store root");
  // POSIX lookup follows a final link when the path ends in a slash, so a plain lstat of this
  // string would see the real directory. The link has to be refused all the same.
  EXPECT_EQ(error_text(TensorWorkStore::open(dir_.file("linked/"))), "invalid tensor work store root");
  EXPECT_EQ(error_text(TensorWorkStore::open(dir_.file("file"))), "invalid tensor work store root");
  EXPECT_EQ(error_text(TensorWorkStore::ensure_durable_directory(dir_.file("file/x/y"), "workspace root")),
            "invalid tensor work directory ancestor");
  EXPECT_EQ(error_text(TensorWorkStore::ensure_durable_directory("", "workspace root")),
            "invalid tensor work workspace root");
  EXPECT_FALSE(fs::exists(dir_.file("real/store")));
  // Deep and repeated separators: every missing level is made.
  EXPECT_TRUE(TensorWorkStore::ensure_durable_directory(dir_.file("n1//n2/n3/"), "x"));
  EXPECT_TRUE(fs::is_directory(dir_.file("n1/n2/n3")));
  EXPECT_TRUE(TensorWorkStore::ensure_durable_directory("/", "x"));
}

// Each fault gives an operation, how many of its calls pass first, the error number and the
// expected text. The counts rest on this order: inspect the ancestors, inspect the target, make
// it, inspect it again, sync its parent.
TEST_F(StoreTest, DurableDirectoryFailuresNameTheirStep) {
  const std::string target = dir_.file("new");
  // The ancestors of `target` are inspected first: one stat per level down to the temp dir.
  unsigned ancestors = 0;
  // For a target /tmp/t/new the loop counts /tmp/t and /tmp, and the increment after it adds the
  // root, giving 3. Stats 0 to 2 then cover the ancestors, stat 3 the target and stat 4 the
  // directory just made.
  for (fs::path p = fs::path(target).parent_path(); p != p.root_path(); p = p.parent_path()) ++ancestors;
  ++ancestors;  // the root itself
  const testing::FsFault faults[] = {
      {FsOp::Stat, 0, EACCES, "inspect tensor work directory failed: permission denied"},
      {FsOp::Stat, ancestors, EIO, "inspect tensor work directory failed: uncategorized error"},
      {FsOp::Mkdir, 0, ENOSPC, "create tensor work directory failed: no storage space"},
      // A creator that lost the race is fine; what matters is what stands there afterwards.
      {FsOp::Mkdir, 0, EEXIST, "inspect created tensor work directory failed: entity not found"},
      {FsOp::Stat, ancestors + 1, EIO, "inspect created tensor work directory failed: uncategorized error"},
      {FsOp::Sync, 0, EIO, "sync tensor work parent directory failed: uncategorized error"},
  };
  testing::expect_each_fault(faults, [&] {
    // A sync fault strikes after the directory was made. Without this removal the next run would
    // find the target in place and skip the steps under test.
    fs::remove(target);
    return TensorWorkStore::ensure_durable_directory(target, "label");
  });
  fs::remove(target);
  // An existing directory is not synced again.
  fs::create_directory(target);
  // The first sync is set to fail, so success here means that none was attempted.
  fs_testing::fail_after(FsOp::Sync, 0, EIO);
  EXPECT_TRUE(TensorWorkStore::ensure_durable_directory(target, "label"));
}

// The payload is two chunks of 65536 bytes and a tail of 7, so the validator must also be handed a
// short last chunk. Receipt, path and file bytes are then checked against each other.
TEST_F(StoreTest, APutPublishesOneVerifiedRecordAndLeavesNothingElse) {
  const Bytes payload = pattern(2 * 65536 + 7, 1);
  const TensorRecordSpec spec = record_spec(payload.size());
  std::vector<std::size_t> chunks;
  Bytes seen;
  auto put = store().put_validated_checked(spec, RecordingValidator{&chunks, &seen}, write_in_pieces(payload));
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->output, 3u);
  EXPECT_EQ(chunks, (std::vector<std::size_t>{65536, 65536, 7}));
  EXPECT_EQ(seen, payload);
  const TensorRecordReceipt& receipt = put->receipt;
  EXPECT_TRUE(receipt.matches_spec(spec));
  EXPECT_EQ(receipt.record_length, spec.record_length());

  const std::string path = store().record_path(receipt.content_id);
  // The name is qdc1_, the digest digits and .twr. substr(5, 2) skips the five-character tag and
  // takes the first two digits as the directory, so a name starting qdc1_ab lies in objects/ab.
  const std::string name = receipt.content_id.to_string() + ".twr";
  EXPECT_EQ(path, store().objects() + "/" + name.substr(5, 2) + "/" + name);
  EXPECT_EQ(records(), std::vector<std::string>{name.substr(5, 2) + "/" + name});
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  const Bytes file = read_file(path);
  // The id covers the whole file, prefix and footer included, not just the payload.
  EXPECT_EQ(ContentId::of_bytes(file), receipt.content_id);
  EXPECT_EQ(Bytes(file.end() - 32 - static_cast<std::ptrdiff_t>(payload.size()), file.end() - 32), payload);

  // With the b3sum tool installed, a separate program computes both digests again. Without it this
  // block is skipped and the test can still pass.
  if (testing::run_command({"b3sum", "--version"})) {
    const auto name_digits = testing::first_word(
        testing::run_command({"b3sum", "--no-names", "--derive-key", std::string(contexts::kContentId), path}).value());
    EXPECT_EQ("qdc1_" + name_digits + ".twr", name);
    // The 32-byte footer is a digest of the payload alone under its own context string, so the
    // payload goes into a file without prefix or footer.
    const std::string payload_path = dir_.write("payload", payload);
    const auto footer = testing::first_word(testing::run_command(
        {"b3sum", "--no-names", "--derive-key", std::string(contexts::kTensorWorkPayload), payload_path}).value());
    EXPECT_EQ(hex_lower(file.data() + file.size() - 32, 32), footer);
  }

  // The same content again: the same receipt, one record, no temporary.
  const auto again = testing::put(store(), spec, payload);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, receipt);
  EXPECT_EQ(records().size(), 1u);
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// An overflow or failed write recorded by the writer decides the error, whatever the step returns,
// success included. The step's own error comes through when the writer has no failure to report.
// In each case the validator sees no chunk and nothing is published.
TEST_F(StoreTest, TheWritersStateTakesPrecedenceOverThePayloadStep) {
  const Bytes payload = pattern(1000, 2);
  const Bytes longer = pattern(1001, 2);
  const Bytes shorter(payload.begin(), payload.end() - 1);
  const TensorRecordSpec spec = record_spec(payload.size());
  using Step = std::function<Result<void, CallerError>(TensorPayloadWriter&)>;
  struct Case {
    const char* what;
    Step step;
    std::optional<FsOp> fail;
    const char* expected;
  };
  // Drops the result of each write and reports success. The bytes are captured by reference, so
  // the vector must outlive the step. 1001 bytes go out as ten pieces of 100 and one of 1, and
  // that last piece exceeds the declaration.
  const auto ignore_errors = [](const Bytes& bytes) {
    return [&bytes](TensorPayloadWriter& w) -> Result<void, CallerError> {
      for (std::size_t at = 0; at < bytes.size(); at += 100) {
        (void)w.write_all(std::span(bytes).subspan(at, std::min<std::size_t>(100, bytes.size() - at)));
      }
      return {};
    };
  };
  // Runs the inner step for its effect on the writer, then returns a different error, so the text
  // shows which of the two was chosen.
  const auto then_fail = [](Step inner) {
    return [inner](TensorPayloadWriter& w) -> Result<void, CallerError> {
      (void)inner(w);
      return unexpected(CallerError("the step's own failure"));
    };
  };
  const Case cases[] = {
      {"one byte short", write_in_pieces(shorter), std::nullopt, "tensor payload length mismatch: expected 1000, got 999"},
      {"one byte over", ignore_errors(longer), std::nullopt, "tensor payload exceeded declared 1000 bytes"},
      {"over, then its own error", then_fail(write_in_pieces(longer)), std::nullopt,
       "tensor payload exceeded declared 1000 bytes"},
      {"a write failure ignored", ignore_errors(payload), FsOp::Write, "write record payload failed: no storage space"},
      {"a write failure, then its own error", then_fail(ignore_errors(payload)), FsOp::Write,
       "write record payload failed: no storage space"},
      {"its own error", then_fail(write_in_pieces(payload)), std::nullopt, "the step's own failure"},
  };
  for (const Case& c : cases) {
    // A fault armed for an earlier case must not reach one that expects none. When a write fault
    // is armed, three prefix writes and three payload pieces of 100 bytes pass, and the write of
    // bytes 300 to 399 fails.
    fs_testing::reset();
    // The prefix takes three writes; the payload's fourth piece fails.
    if (c.fail) fs_testing::fail_after(*c.fail, 3 + 3, ENOSPC);
    std::vector<std::size_t> chunks;
    const auto r = store().put_validated_checked(spec, RecordingValidator{&chunks}, c.step);
    EXPECT_EQ(error_text(r), c.expected) << c.what;
    EXPECT_TRUE(chunks.empty()) << c.what;
    EXPECT_EQ(records(), std::vector<std::string>{}) << c.what;
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << c.what;
  }
}

// After one failure the writer refuses later writes, even those that would fit. With 10 bytes
// declared, 5 are accepted, 6 more would make 11 and are refused, and the next 5 are refused too,
// although 5 + 5 is exactly 10. Both steps return success, yet the puts fail from the writer's
// state.
TEST_F(StoreTest, ThePayloadWriterRefusesAfterAFailure) {
  const TensorRecordSpec spec = record_spec(10);
  std::vector<std::string> seen;
  const auto note = [&seen](const Result<void, IoError>& r) {
    seen.push_back(r ? "<ok>" : std::string(io_error_kind_name(r.error().kind)) + ": " + r.error().message());
  };
  const Bytes five(5, 1), six(6, 1);
  std::vector<std::size_t> chunks;
  const auto r1 = store().put_validated_checked(spec, RecordingValidator{&chunks},
                                                [&](TensorPayloadWriter& w) -> Result<void, CallerError> {
                                                  note(w.write_all(five));
                                                  note(w.write_all(six));
                                                  note(w.write_all(five));
                                                  return {};
                                                });
  EXPECT_EQ(error_text(r1), "tensor payload exceeded declared 10 bytes");
  EXPECT_EQ(seen, (std::vector<std::string>{"<ok>", "InvalidData: tensor work payload exceeds declared length",
                                            "InvalidData: tensor work payload already exceeded its declaration"}));
  seen.clear();
  const auto r2 = store().put_validated_checked(spec, RecordingValidator{&chunks},
                                                [&](TensorPayloadWriter& w) -> Result<void, CallerError> {
                                                  // Armed inside the step, when the prefix is already
                                                  // written, so the first payload write takes the
                                                  // fault. The second is turned away as poisoned and
                                                  // reports no I/O error of its own.
                                                  fs_testing::fail_after(FsOp::Write, 0, EIO);
                                                  note(w.write_all(five));
                                                  note(w.write_all(five));
                                                  return {};
                                                });
  EXPECT_EQ(error_text(r2), "write record payload failed: uncategorized error");
  EXPECT_EQ(seen, (std::vector<std::string>{"Uncategorized: Input/output error (os error 5)",
                                            "Other: tensor work payload writer is poisoned"}));
}

TEST_F(StoreTest, AValidatorThatRefusesPreventsPublication) {
  const Bytes payload = pattern(65537, 3);
  const TensorRecordSpec spec = record_spec(payload.size());
  std::vector<std::size_t> chunks;
  const auto last = store().put_validated_checked(spec, RecordingValidator{&chunks, nullptr, 1}, write_in_pieces(payload));
  EXPECT_EQ(error_text(last), "validator refused a chunk");
  // The refused run recorded into the same vector, so it is emptied to let the check below see the
  // second run alone.
  chunks.clear();
  const auto finish =
      store().put_validated_checked(spec, RecordingValidator{&chunks, nullptr, std::nullopt, true}, write_in_pieces(payload));
  EXPECT_EQ(error_text(finish), "validator refused the record");
  EXPECT_EQ(chunks, (std::vector<std::size_t>{65536, 1}));
  EXPECT_EQ(records(), std::vector<std::string>{});
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  // Store failures reach the caller converted into its own error type.
  fs_testing::fail_after(FsOp::Open, 0, EMFILE);
  const auto create = testing::put(store(), spec, payload);
  EXPECT_EQ(error_text(create), "create temporary record failed: too many open files");
}

// A put that finds a file at its record's path checks the contents and does not rely on the name.
// A damaged file makes the put fail and stays as it was; an identical one is accepted.
TEST_F(StoreTest, AnExistingRecordIsVerifiedNeverReplaced) {
  const Bytes payload = pattern(5000, 4);
  const TensorRecordSpec spec = record_spec(payload.size());
  // A second store supplies the content id and the good bytes, so files can be planted in the
  // store under test before its first put.
  testing::TempDir other;
  auto scratch = TensorWorkStore::open(other.file("s"));
  const auto receipt = testing::put(*scratch, spec, payload);
  ASSERT_TRUE(receipt);
  const std::string path = store().record_path(receipt->content_id);
  const Bytes good = read_file(scratch->record_path(receipt->content_id));

  struct Case {
    const char* what;
    Bytes bytes;
    const char* expected;
  };
  Bytes payload_flip = good;
  // The record is a 156-byte prefix, 5000 payload bytes and a 32-byte footer, 5188 in all. Offset
  // 5088 lies in the payload, which spans 156 to 5155, so the footer stays intact and no longer
  // agrees with the payload.
  payload_flip[good.size() - 100] ^= 1;
  Bytes magic = good;
  magic[0] = 'X';
  const Case cases[] = {
      {"another payload", payload_flip, "tensor payload digest mismatch"},
      {"another magic", magic, "invalid tensor record magic"},
      {"another length", Bytes(good.begin(), good.end() - 1), "tensor record length mismatch: expected 5188, got 5187"},
  };
  ASSERT_EQ(good.size(), 5188u);
  for (const Case& c : cases) {
    fs::remove_all(store().objects());
    fs::create_directories(fs::path(path).parent_path());
    dir_.write(fs::relative(path, dir_.path()).string(), c.bytes);
    EXPECT_EQ(error_text(testing::put(store(), spec, payload)), c.expected) << c.what;
    EXPECT_EQ(read_file(path), c.bytes) << c.what;
    EXPECT_EQ(temporaries(), std::vector<std::string>{}) << c.what;
  }
  // The identical record placed by another writer is accepted as it stands.
  fs::remove(path);
  dir_.write(fs::relative(path, dir_.path()).string(), good);
  // Equal bytes could not reveal a replacement, but a new file linked or renamed into place would
  // have another inode.
  const auto inode = lstat_identity(path)->inode;
  const auto accepted = testing::put(store(), spec, payload);
  ASSERT_TRUE(accepted) << accepted.error().message();
  EXPECT_EQ(*accepted, *receipt);
  EXPECT_EQ(lstat_identity(path)->inode, inode);
}

// Temporary names hold the process id, the clock and a counter. With the clock pinned only the
// counter varies, so taken names can be planted exactly. Counters 1000 to 1127 are 128 names, and
// the put spends its attempts on them and fails.
TEST_F(StoreTest, TemporaryNamesAreUniqueAndRetriedUpTo128Times) {
  // Above 2^70, so a name built from a clock narrowed to 64 bits would not match.
  const unsigned __int128 nanos = (static_cast<unsigned __int128>(1) << 70) + 12345;
  fs_testing::pin_wall_clock(nanos);
  const auto name = [&](std::uint64_t counter) {
    return fmt::format("record.tmp.{}.{}.{}", process_id(), nanos, counter);
  };
  const Bytes payload = pattern(10, 5);
  const TensorRecordSpec spec = record_spec(payload.size());
  // Taken by live writers, each holding its temporary's lock, so the put's sweep keeps them.
  std::vector<File> writers;
  for (std::uint64_t c = 1000; c < 1128; ++c) {
    // The open file stays in the vector because closing it would release the lock that marks the
    // temporary as in use.
    writers.push_back(*open_read(dir_.write("store/.tmp/" + name(c), "taken"), Follow::NoLinks));
    ASSERT_TRUE(lock_exclusive_nonblocking(writers.back()));
  }
  tensor_work_testing::set_temp_counter(1000);
  EXPECT_EQ(error_text(testing::put(store(), spec, payload)),
            "create unique temporary record failed: entity already exists");
  // The counter moved on every attempt: the next name starts past the taken ones.
  auto created = TensorWorkStore::create_temporary_file(store().temporary(), "x.tmp");
  ASSERT_TRUE(created);
  EXPECT_EQ(fs::path(created->guard.path()).filename().string(), fmt::format("x.tmp.{}.{}.1128", process_id(), nanos));
  // 127 taken names in a row: the 128th attempt succeeds.
  for (std::uint64_t c = 2000; c < 2127; ++c) dir_.write(fmt::format("store/.tmp/y.tmp.{}.{}.{}", process_id(), nanos, c), "");
  // Counters 2000 to 2126 are taken, so attempts 1 to 127 collide and attempt 128 gets 2127. These
  // files hold no lock, and the direct call leaves them in place.
  tensor_work_testing::set_temp_counter(2000);
  const auto last = TensorWorkStore::create_temporary_file(store().temporary(), "y.tmp");
  ASSERT_TRUE(last);
  EXPECT_EQ(fs::path(last->guard.path()).filename().string(), fmt::format("y.tmp.{}.{}.2127", process_id(), nanos));
  // The expected mode is 0666 less the umask, for example 0644 under a umask of 022.
  EXPECT_EQ(fs::status(created->guard.path()).permissions() & fs::perms::all,
            fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec & ~fs::perms::others_exec &
                ~static_cast<fs::perms>([] {
                  // umask returns the old mask only while setting a new one, so it is set to 0 and
                  // restored at once.
                  const mode_t m = ::umask(0);
                  ::umask(m);
                  return m;
                }()));
  const std::string kept = created->guard.path();
  { TemporaryFile gone = std::move(*created); }
  EXPECT_FALSE(fs::exists(kept));  // the guard removed it
  fs_testing::fail_after(FsOp::Open, 0, EROFS);
  EXPECT_EQ(error_text(TensorWorkStore::create_temporary_file(store().temporary(), "x")),
            "create temporary record failed: read-only filesystem or storage medium");
}

// Walks the stages of a put by hand: begin, payload writes, a look at the writer's state, finish,
// commit. The guard still belongs to the writer during the commit, and the temporary is gone
// afterwards.
TEST_F(StoreTest, AStagedRecordIsCommittedWithoutBeingReread) {
  const Bytes payload = pattern(300, 6);
  const TensorRecordSpec spec = record_spec(payload.size());
  auto writer = TensorRecordWriter::begin(store(), spec);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->payload().write_all(payload));
  ASSERT_TRUE(writer->writer_state());
  auto staged = writer->finish();
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->prefix_length, 136u + 10 + 8 + 2);
  // Reading starts at the record's first byte: commit must not depend on the position.
  const auto receipt = store().commit_staged(writer->guard(), std::move(*staged));
  ASSERT_TRUE(receipt) << receipt.error().message();
  EXPECT_TRUE(store().open_verified(*receipt));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// The record directory is synced after the link, so a fault from sync 3 on is reported although
// the record already stands in objects.
TEST_F(StoreTest, PublicationFailuresNameTheirStep) {
  const Bytes payload = pattern(100, 7);
  const TensorRecordSpec spec = record_spec(payload.size());
  // Syncs of one put: the temporary, the new prefix directory's parent (objects), objects,
  // the prefix directory, .tmp.
  const testing::FsFault faults[] = {
      {FsOp::Sync, 0, EIO, "sync temporary record failed: uncategorized error"},
      {FsOp::Sync, 1, EIO, "sync tensor work parent directory failed: uncategorized error"},
      {FsOp::Sync, 2, EIO, "sync object directory failed: uncategorized error"},
      {FsOp::Link, 0, EXDEV, "publish tensor record failed: cross-device link or rename"},
      {FsOp::Sync, 3, EIO, "sync record directory failed: uncategorized error"},
      {FsOp::Remove, 0, EBUSY, "remove temporary record failed: resource busy"},
      {FsOp::Sync, 4, EIO, "sync temporary directory failed: uncategorized error"},
      {FsOp::Seek, 0, ESPIPE, "seek tensor record failed: seek on unseekable file"},
  };
  testing::expect_each_fault(faults, [&] {
    // A fresh objects directory makes the prefix directory new in each run. If it already existed,
    // the sync of its parent would drop out and the later sync counts would shift by one.
    fs::remove_all(store().objects());
    fs::create_directory(store().objects());
    auto r = testing::put(store(), spec, payload);
    // Holds for the Remove fault too: the failed removal is reported, yet the temporary is gone
    // when put returns.
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    return r;
  });
}

// Two processes put the same record at once: both succeed and one file remains.
TEST_F(StoreTest, ConcurrentWritersOfOneRecordBothSucceed) {
  const Bytes payload = pattern(200000, 8);
  const TensorRecordSpec spec = record_spec(payload.size());
  for (int round = 0; round < 5; ++round) {
    fs::remove_all(store().objects());
    fs::create_directory(store().objects());
    // The pipe is a starting gate: the child blocks in read until the parent sends a byte, which
    // brings the two puts close together.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      char c;
      ::close(go[1]);
      // Exit code 3 means the gate failed, 1 that the put failed. _exit leaves without the
      // fixture's teardown, which would touch the directory the parent still uses.
      if (::read(go[0], &c, 1) != 1) ::_exit(3);
      ::_exit(testing::put(store(), spec, payload) ? 0 : 1);
    }
    ::close(go[0]);
    ASSERT_EQ(::write(go[1], "g", 1), 1);  // release the child, then race it
    ::close(go[1]);
    const auto ours = testing::put(store(), spec, payload);
    int status = 0;
    // The child is waited for before files are counted, so its temporary cannot be seen half way,
    // and before the assertion on our own result, so it is reaped in either case.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(ours) << ours.error().message();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(temporaries(), std::vector<std::string>{});
    ASSERT_TRUE(ours);
    EXPECT_TRUE(store().open_verified(*ours));
  }
}

}  // namespace
}  // namespace quarvel
