/*
 * Exercises file-handling policies: splitting paths, parsing hex, reading files that may change,
 * creating directories durably and staging output under locked names. Most tests work in a
 * temporary directory and compare both the returned error and what is left on disk. Failures come
 * from fs_testing::fail_after, which counts calls of one operation and then fails one, so the
 * expected steps depend on the order in which the tested code makes its system calls. Armed faults
 * outlive the call under test, so the tests reset them before going on.
 */
#include "platform/file_policy.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hex.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fsys = std::filesystem;

// One failed system call and the step a policy must name for it: call `skip` + 1 of `op`
// fails with EIO.
template <class Step>
struct StepFault {
  FsOp op;
  unsigned skip;  // calls of `op` that succeed first
  Step step;
};

// Runs `prepare`, then `run` under each fault; each run must fail at the fault's step with
// the file layer's EIO.
template <class Step, class Prepare, class Run>
void expect_named_steps(std::initializer_list<StepFault<Step>> faults, Prepare prepare, Run run) {
  for (const StepFault<Step>& f : faults) {
    // Preparation runs before the fault is armed, so its own opens and reads are not counted
    // towards `skip`.
    auto prepared = prepare();
    fs_testing::fail_after(f.op, f.skip, EIO);
    auto failed = run(prepared);
    // Reset comes before the assertions, because a failing ASSERT returns at once and would leave
    // the fault armed.
    fs_testing::reset();
    ASSERT_FALSE(failed) << static_cast<int>(f.step);
    EXPECT_EQ(failed.error().step, f.step);
    EXPECT_EQ(failed.error().error.os_code, EIO);
  }
}

TEST(ParentOf, TrailingSeparatorsGoAndTheBareNameIsTheCallersChoice) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> bare;  // what a bare name has
    std::optional<std::string_view> parent;
  };
  constexpr auto none = std::nullopt;
  // An empty view differs from nullopt: the first is a valid parent, the second means there is
  // none.
  constexpr std::string_view here;  // a bare name's parent for callers that take it as ""
  // Trailing and repeated separators collapse, so "a//b//" gives "a". The root and the empty path
  // have no parent even when the caller accepts bare names.
  const Case cases[] = {
      {"a/b", none, "a"},         {"a/b/", none, "a"}, {"a//b//", none, "a"}, {"/a", none, "/"},
      {"//a", none, "/"},         {"/a/b/c", none, "/a/b"}, {"./a", none, "."}, {"a", none, none},
      {"a", here, here},          {"a/", here, here},  {"", here, none},     {"/", here, none},
      {"///", here, none},
  };
  for (const Case& c : cases) EXPECT_EQ(parent_of(c.path, c.bare), c.parent) << c.path;
}

TEST(Hex, DigitsPairsAndLetterCase) {
  EXPECT_EQ(hex_digit_value('7', HexLetters::Lower), 7);
  EXPECT_EQ(hex_digit_value('f', HexLetters::Lower), 15);
  EXPECT_EQ(hex_digit_value('F', HexLetters::Lower), std::nullopt);
  EXPECT_EQ(hex_digit_value('F', HexLetters::EitherCase), 15);
  // These include the direct neighbours of the accepted ranges, such as '/' and ':' around the
  // digits and '@' and '`' before the letters, where an off-by-one comparison would show.
  for (const char c : {'g', 'G', ' ', '+', '\0', '/', ':', '@', '`'}) {
    EXPECT_EQ(hex_digit_value(c, HexLetters::EitherCase), std::nullopt) << int(c);
  }
  // Empty text holds no offending character, so it counts as hex.
  EXPECT_TRUE(is_hex_text("", HexLetters::Lower));
  EXPECT_TRUE(is_hex_text("09af", HexLetters::Lower));
  EXPECT_FALSE(is_hex_text("09aF", HexLetters::Lower));
  EXPECT_TRUE(is_hex_text("09aF", HexLetters::EitherCase));

  std::array<std::uint8_t, 2> out{};
  EXPECT_TRUE(parse_hex_bytes("0aff", out, HexLetters::Lower));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0x0a, 0xff}));
  EXPECT_TRUE(parse_hex_bytes("A0fF", out, HexLetters::EitherCase));
  EXPECT_EQ(out, (std::array<std::uint8_t, 2>{0xa0, 0xff}));
  // The first two have the wrong length for two bytes; the others have four characters, of which
  // one is not a lower-case hex digit.
  for (const std::string_view bad : {"0af", "0aff0", "0aFf", "0a f", "-0af"}) {
    EXPECT_FALSE(parse_hex_bytes(bad, out, HexLetters::Lower)) << bad;
  }
}

TEST(ReadWholeWithProbe, CountsWhatCameSoTheCallerSeesGrowthAndShrinkage) {
  testing::TempDir tmp;
  const std::string path = tmp.write("f", std::string_view("abcdef"));
  struct Case {
    std::size_t inspected;  // the length the caller saw before the read
    std::uint64_t count;
  };
  // Still that length, grown past it (one probe byte at most), shrunk under it.
  for (const Case c : {Case{6, 6}, Case{4, 5}, Case{8, 6}}) {
    auto file = open_read(path, Follow::NoLinks);
    ASSERT_TRUE(file);
    // The buffer has the length seen earlier, not the file's real one. With 4 the read fills it
    // and the probe finds one more byte, giving 5 although the file holds 6; with 8 the file ends
    // at 6.
    std::vector<std::uint8_t> out(c.inspected);
    auto got = read_whole_with_probe(*file, out);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.count) << c.inspected;
  }
  auto file = open_read(path, Follow::NoLinks);
  std::vector<std::uint8_t> out(6);
  // Skipping one call lets the read that fills the six bytes succeed.
  fs_testing::fail_after(FsOp::Read, 1, EIO);  // the probe's read
  EXPECT_EQ(read_whole_with_probe(*file, out).error().os_code, EIO);
  fs_testing::reset();
}

TEST(ReadWholeAndLookAgain, CountsWithTheProbeThenLooksAtPathAndDescriptor) {
  testing::TempDir tmp;
  const std::string path = tmp.write("f", std::string_view("abc"));
  auto before = lstat_identity(path);
  ASSERT_TRUE(before);
  {
    auto file = open_read(path, Follow::NoLinks);
    ASSERT_TRUE(file);
    std::vector<std::uint8_t> out(2);  // a length seen before the file grew by one
    auto looked = read_whole_and_look_again(path, *file, out);
    ASSERT_TRUE(looked);
    // Two bytes fit the buffer and the probe adds one, so a count above the buffer's size tells
    // the caller that the file grew.
    EXPECT_EQ(looked->got, 3u);
    EXPECT_TRUE(looked->path_again.same_node(*before));
    EXPECT_TRUE(looked->file_again.same_node(*before));
  }
  using Step = ReadLookFailure::Step;
  // The probe's read is the second Read call; the path's look is the first Stat call after
  // the read, the descriptor's the next.
  expect_named_steps<Step>(
      {{FsOp::Read, 0, Step::Read}, {FsOp::Read, 1, Step::Read}, {FsOp::Stat, 0, Step::Reinspect},
       {FsOp::Stat, 1, Step::ReinspectOpened}},
      [&] { return *open_read(path, Follow::NoLinks); },
      [&](const File& file) {
        // The buffer matches the file's three bytes, so one read fills it and the second Read call
        // is the probe, as the fault list assumes.
        std::vector<std::uint8_t> out(3);
        return read_whole_and_look_again(path, file, out);
      });
  // The names are looked up by the step's numeric value, so their order must follow the enum's.
  const std::array<std::string_view, 3> names = {"read", "reinspect", "reinspect opened"};
  EXPECT_EQ(named_step(Step::ReinspectOpened, names), "reinspect opened");
}

TEST(OpenAndLookAgain, NamesTheStepThatFailed) {
  testing::TempDir tmp;
  const std::string path = tmp.write("f", std::string_view("abc"));
  auto looked = open_and_look_again(path);
  ASSERT_TRUE(looked);
  // The descriptor and the path must still refer to the same node, which shows that the path was
  // not swapped after the open.
  EXPECT_TRUE(looked->opened.same_node(looked->again));
  EXPECT_EQ(looked->opened.size, 3u);

  using Step = OpenLookFailure::Step;
  const std::array<std::string_view, 3> names = {"open", "inspect opened", "reinspect"};
  struct Case {
    FsOp op;
    unsigned skip;  // calls of `op` that succeed first
    Step step;
  };
  // The descriptor's look is the first Stat call, the path's second one the next.
  for (const Case c : {Case{FsOp::Open, 0, Step::Open}, Case{FsOp::Stat, 0, Step::InspectOpened},
                       Case{FsOp::Stat, 1, Step::Reinspect}}) {
    fs_testing::fail_after(c.op, c.skip, EIO);
    auto failed = open_and_look_again(path);
    fs_testing::reset();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().step, c.step);
    EXPECT_EQ(failed.error().error.os_code, EIO);
    EXPECT_EQ(named_step(failed.error().step, names), names[static_cast<std::size_t>(c.step)]);
  }
  // A real failure, without injection, has to be attributed to its step in the same way.
  auto missing = open_and_look_again(tmp.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().step, Step::Open);
  EXPECT_EQ(missing.error().error.kind, IoErrorKind::NotFound);
}

TEST(AbsoluteLexicalPath, KeepsTheTextAndRefusesAParentStep) {
  // Only the text is made absolute: "./" and the trailing slash stay, nothing is normalized.
  EXPECT_EQ(absolute_lexical_path("/a/./b/").value(), "/a/./b/");
  EXPECT_EQ(absolute_lexical_path("a/b").value(), join_path(*current_directory(), "a/b"));
  // A ".." component is refused wherever it stands, even where folding it would be simple, as
  // folding by text can name another directory when a link is involved.
  for (const std::string_view bad : {"..", "a/..", "/a/../b", "../a", "a/../"}) {
    auto refused = absolute_lexical_path(bad);
    ASSERT_FALSE(refused) << bad;
    // The error itself tests false, which marks a refused path rather than a failed system call.
    EXPECT_FALSE(refused.error()) << bad;
  }
  // Dots inside a longer name are harmless; only a component that is exactly ".." is refused.
  EXPECT_EQ(absolute_lexical_path("a..b/.c").value(), join_path(*current_directory(), "a..b/.c"));
}

TEST(MakeDurableDirectories, MakesTheMissingOnesAndNamesWhereAFailureWas) {
  testing::TempDir tmp;
  ASSERT_TRUE(make_durable_directories(tmp.file("a/b/c/")));
  EXPECT_TRUE(fsys::is_directory(tmp.file("a/b/c")));
  ASSERT_TRUE(make_durable_directories(tmp.file("a/b")));  // already there
  tmp.write("file", std::string_view("x"));
  // The link leads to a real directory, yet the cases below expect it to be rejected both as the
  // path itself and as an ancestor.
  fsys::create_directory_symlink(tmp.file("a"), tmp.file("link"));
  using Step = DurableDirectoryFailure::Step;
  struct Case {
    std::string path;
    Step step;
    bool at_ancestor;
  };
  // at_ancestor separates a bad path from a bad parent: "file" fails at itself, while "file/x/y"
  // fails at "file" above it.
  const Case cases[] = {{"", Step::Empty, false},
                        {tmp.file("file"), Step::NotADirectory, false},
                        {tmp.file("file/x/y"), Step::NotADirectory, true},
                        {tmp.file("link"), Step::NotADirectory, false},
                        {tmp.file("link/b"), Step::NotADirectory, true},
                        {"missing-bare-name", Step::NoParent, false}};
  for (const Case& c : cases) {
    auto failed = make_durable_directories(c.path);
    ASSERT_FALSE(failed) << c.path;
    EXPECT_EQ(failed.error().step, c.step) << c.path;
    EXPECT_EQ(failed.error().at_ancestor, c.at_ancestor) << c.path;
  }
  // The file layer's failures, each at its step: the first look, the creation, the look
  // after it and the parent's sync.
  const std::string fresh = tmp.file("fresh");
  // Every ancestor, the root included, is looked at once before the path itself.
  unsigned ancestors = 1;
  for (const auto& part : fsys::path(tmp.path()).relative_path()) ancestors += !part.empty();
  // `fresh` is removed before each run because the last two faults strike after the directory was
  // made; left in place, it would keep the next run from reaching its creation.
  expect_named_steps<Step>(
      {{FsOp::Stat, ancestors, Step::Inspect}, {FsOp::Mkdir, 0, Step::Create},
       {FsOp::Stat, ancestors + 1, Step::InspectCreated}, {FsOp::Sync, 0, Step::SyncParent}},
      [&] { return fsys::remove_all(fresh); },
      [&](auto) {
        auto made = make_durable_directories(fresh);
        if (!made) {
          // The faults hit the requested path or the steps that follow its creation, never the
          // walk over its ancestors.
          EXPECT_FALSE(made.error().at_ancestor);
        }
        return made;
      });
}

TEST(CreateLockedTemporary, TakesFreshNamesHoldsTheLockAndGoesWithItsGuard) {
  testing::TempDir tmp;
  std::atomic<std::uint64_t> counter{5};
  std::string path;
  {
    auto made = create_locked_temporary(tmp.path(), ".t.tmp", counter, 3);
    ASSERT_TRUE(made);
    // The path is copied out because it is checked again after the guard is gone.
    path = made->guard.path();
    const std::string name = fsys::path(path).filename().string();
    // The name is the prefix, the process id and the counter value, joined by dots: here
    // ".t.tmp.<pid>.5".
    EXPECT_TRUE(name.starts_with(".t.tmp." + std::to_string(process_id()) + ".")) << name;
    EXPECT_TRUE(name.ends_with(".5")) << name;
    const StagingPattern temporaries{StagingPattern::Shape::TemporaryFile, ".t.tmp"};
    EXPECT_TRUE(temporaries.matches(name)) << name;
    // A live writer's temporary is not a sweep's to take.
    EXPECT_EQ(sweep_staging(tmp.path(), temporaries), 0u);
    EXPECT_TRUE(fsys::exists(path));
  }
  EXPECT_FALSE(fsys::exists(path));
  // One name was tried, so the counter moved by exactly one.
  EXPECT_EQ(counter.load(), 6u);

  fs_testing::fail_after(FsOp::Open, 0, EEXIST);  // every name taken, one attempt each
  auto exhausted = create_locked_temporary(tmp.path(), ".t.tmp", counter, 1);
  fs_testing::reset();
  ASSERT_FALSE(exhausted);
  // Running out of names is no system failure, so the error holds nothing; the missing directory
  // below does carry its I/O error.
  EXPECT_FALSE(exhausted.error());
  auto missing = create_locked_temporary(tmp.file("missing"), ".t.tmp", counter, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->kind, IoErrorKind::NotFound);
}

// Shared setup for staging directories. The counter lives as long as one test, so the first
// directory gets the suffix 0, the next 1, and so on; `own_` is the part of the name before that
// number.
class OwnedStagingTest : public ::testing::Test {
 protected:
  std::vector<std::string> names() const {
    std::vector<std::string> out = *list_directory(tmp_.path());
    // Directory order is unspecified, so names are sorted to allow comparison with a fixed list.
    // The leading dot puts staging names before names like "bundle".
    std::ranges::sort(out);
    return out;
  }
  testing::TempDir tmp_;
  std::atomic<std::uint64_t> counter_{0};
  const std::string own_ = ".stage-" + std::to_string(process_id()) + "-";
};

TEST_F(OwnedStagingTest, AnUnpublishedDirectoryGoesWithEverythingInItThenItsLockFile) {
  {
    auto staging = OwnedStagingDirectory::create(tmp_.path(), ".stage-", counter_, 2);
    ASSERT_TRUE(staging);
    EXPECT_EQ(staging->path(), tmp_.file(own_ + "0"));
    tmp_.write(own_ + "0/weights.bin", std::string_view("partial"));
    // A nested file shows that the removal is recursive.
    tmp_.write(own_ + "0/inner/deeper.bin", std::string_view("partial"));
    // The lock is a sibling of the directory, not a file inside it, so publishing the directory
    // does not carry it along.
    EXPECT_EQ(names(), (std::vector<std::string>{own_ + "0", own_ + "0.lock"}));
  }
  EXPECT_EQ(names(), std::vector<std::string>{});
}

TEST_F(OwnedStagingTest, APublishedDirectoryStaysUnderItsNewNameAndNeverReplacesOne) {
  // An empty directory is the telling case: a plain POSIX rename would silently replace it.
  fsys::create_directory(tmp_.file("taken"));
  {
    auto staging = OwnedStagingDirectory::create(tmp_.path(), ".stage-", counter_, 2);
    ASSERT_TRUE(staging);
    tmp_.write(own_ + "0/weights.bin", std::string_view("whole"));
    EXPECT_EQ(staging->publish(tmp_.file("taken")).error().kind, IoErrorKind::AlreadyExists);
    // A refused publication leaves the staging directory intact, so it can still be published
    // under another name.
    ASSERT_TRUE(staging->publish(tmp_.file("bundle")));
  }
  EXPECT_EQ(names(), (std::vector<std::string>{"bundle", "taken"}));
  EXPECT_TRUE(fsys::exists(tmp_.file("bundle/weights.bin")));
}

TEST_F(OwnedStagingTest, ADirectorySwappedInAtTheStagingPathIsLeftAlone) {
  {
    auto staging = OwnedStagingDirectory::create(tmp_.path(), ".stage-", counter_, 2);
    ASSERT_TRUE(staging);
    // Renamed by the caller's own steps, and another directory made at the old name.
    fsys::rename(staging->path(), tmp_.file("bundle"));
    // Tells the guard that the directory has left its staging path, so what stands there
    // afterwards is not its to remove.
    staging->published();
    fsys::create_directory(staging->path());
  }
  EXPECT_EQ(names(), (std::vector<std::string>{own_ + "0", "bundle"}));
  {
    auto staging = OwnedStagingDirectory::create(tmp_.path(), ".stage-", counter_, 2);
    ASSERT_TRUE(staging);
    // Another directory at the path while the one made still exists elsewhere (so it cannot
    // reuse its inode): not the one made, so no removal takes it.
    fsys::rename(staging->path(), tmp_.file("moved"));
    // This time the guard is not told of the move, so only the directory's identity can show that
    // the path holds something else.
    fsys::create_directory(staging->path());
  }
  EXPECT_EQ(names(), (std::vector<std::string>{own_ + "0", own_ + "1", "bundle", "moved"}));
}

TEST_F(OwnedStagingTest, ASyncedPublicationNamesItsFailedStepAndStaysOnceRenamed) {
  using Step = StagingPublishFailure::Step;
  struct Case {
    FsOp op;
    unsigned skip;  // calls of `op` that succeed first
    Step step;
    bool published;
  };
  // The staging directory's sync is the first Sync call, the parent's the second.
  const Case cases[] = {{FsOp::Sync, 0, Step::SyncStaging, false},
                        {FsOp::Rename, 0, Step::Rename, false},
                        {FsOp::Sync, 1, Step::SyncParent, true}};
  // Both ways of treating the directory's close must give the same steps and the same leftovers.
  for (const DirectoryClose close : {DirectoryClose::Report, DirectoryClose::Ignore}) {
    for (const Case& c : cases) {
      {
        auto staging = OwnedStagingDirectory::create(tmp_.path(), ".stage-", counter_, 2);
        ASSERT_TRUE(staging);
        // The counter advances with each case, so the staging name is taken from the object rather
        // than built from `own_`.
        tmp_.write(fsys::path(staging->path()).filename().string() + "/weights.bin", std::string_view("whole"));
        fs_testing::fail_after(c.op, c.skip, EIO);
        auto published = staging->publish_synced(tmp_.file("bundle"), tmp_.path(), close);
        // Resetting inside the block keeps an unspent fault away from the guard's cleanup at its
        // end.
        fs_testing::reset();
        ASSERT_FALSE(published);
        EXPECT_EQ(published.error().step, c.step);
        EXPECT_EQ(published.error().error.os_code, EIO);
      }
      // Unpublished, the directory went with its lock file; renamed, it stays whole.
      EXPECT_EQ(names(), c.published ? std::vector<std::string>{"bundle"} : std::vector<std::string>{});
      EXPECT_EQ(fsys::exists(tmp_.file("bundle/weights.bin")), c.published);
      // A bundle left by the SyncParent case would make the next publication fail with
      // AlreadyExists.
      fsys::remove_all(tmp_.file("bundle"));
    }
    {
      auto staging = OwnedStagingDirectory::create(tmp_.path(), ".stage-", counter_, 2);
      ASSERT_TRUE(staging);
      ASSERT_TRUE(staging->publish_synced(tmp_.file("bundle"), tmp_.path(), close));
      auto again = OwnedStagingDirectory::create(tmp_.path(), ".stage-", counter_, 2);
      ASSERT_TRUE(again);
      // The target now exists, so the sync of the staging directory passes and the refusal comes
      // from the rename.
      auto taken = again->publish_synced(tmp_.file("bundle"), tmp_.path(), close);
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().step, Step::Rename);
      EXPECT_EQ(taken.error().error.kind, IoErrorKind::AlreadyExists);
    }
    EXPECT_EQ(names(), std::vector<std::string>{"bundle"});
    fsys::remove_all(tmp_.file("bundle"));
  }
}

TEST_F(OwnedStagingTest, ExhaustedNamesAndAFailedCreationAreTheLayersOutcomes) {
  // Suffixes 0 and 1 are occupied and two attempts are allowed, so each attempt meets a taken
  // name.
  for (int n = 0; n < 2; ++n) fsys::create_directory(tmp_.file(own_ + std::to_string(n)));
  auto exhausted = OwnedStagingDirectory::create(tmp_.path(), ".stage-", counter_, 2);
  ASSERT_FALSE(exhausted);
  EXPECT_FALSE(exhausted.error());
  auto missing = OwnedStagingDirectory::create(tmp_.file("missing"), ".stage-", counter_, 2);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error()->kind, IoErrorKind::NotFound);
}

}  // namespace
}  // namespace quarvel
