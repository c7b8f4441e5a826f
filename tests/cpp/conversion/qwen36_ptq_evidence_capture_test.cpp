// The evidence capture session over small catalogs: scanning, acceptance, look-ahead,
// resumption, the checks of present records, and the sealed evidence-set digest.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_capture.hpp"
#include "evidence_fixture.hpp"
#include "format/contexts.hpp"
#include "platform/blake3.hpp"
#include "platform/endian.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using Session = Qwen36PtqEvidenceCaptureSession;
using Task = Qwen36PtqEvidenceCaptureTask;

// The coefficient count is derived from the shape, so the two always agree; a.down gives 4 * 128 =
// 512.
Qwen36AdditiveWorkSlot entry(std::string name, std::uint64_t rows, std::uint64_t columns) {
  Qwen36AdditiveWorkSlot e;
  e.name = std::move(name);
  e.shape = {rows, columns};
  e.coefficients = rows * columns;
  e.role = Qwen35TensorRole::MlpProjection;
  return e;
}

// A slot's position is its tensor ordinal, so the tests refer to these as 0 to 3. The shapes and
// names all differ, which lets a record built for one slot be told from another's.
const std::vector<Qwen36AdditiveWorkSlot>& catalog() {
  static const std::vector<Qwen36AdditiveWorkSlot> c = {entry("a.down", 4, 128), entry("a.up", 8, 256),
                                                     entry("b.gate", 3, 128), entry("c.proj", 5, 128)};
  return c;
}

// Three separate identities, so that swapping two of them would change the source digest
// recomputed below.
const Digest32 kModel = testing::evidence_digest(1), kCache = testing::evidence_digest(2),
               kStream = testing::evidence_digest(3);

// The record of `task`, from samples decided by `seed`.
DravV2KroneckerEvidence record_for(const Task& task, std::uint32_t seed = 0) {
  // The same bound of 1 << 24 bytes that the fixture gives its directory.
  auto spec = task.spec(1 << 24);
  EXPECT_TRUE(spec);
  auto record = testing::built_record(*spec, seed);
  EXPECT_TRUE(record);
  return std::move(*record);
}

// Each test gets its own temporary directory with the records under "ev". Sessions and installs
// each open that directory anew, so they share state only through the files on disk, as separate
// processes would.
class CaptureTest : public ::testing::Test {
 protected:
  // Called many times in one test, so creation must also accept a directory that already exists
  // and keep its records.
  Qwen36PtqEvidenceDirectory directory() { return *Qwen36PtqEvidenceDirectory::create_bounded(tmp.file("ev"), 1 << 24); }
  // The damping 0.125 is a power of two and exact in binary, so receipts and digests can be
  // compared without tolerance.
  Result<Session, Qwen36PtqDriverError> open(double damping = 0.125,
                                             DravV2Curvature curvature = DravV2Curvature::GuidedFisher,
                                             const Digest32& cache = kCache) {
    return Session::open_slots(catalog(), kModel, directory(), curvature, cache, kStream, damping);
  }
  // Plays the part of the worker that builds evidence. The session is not told: it finds the
  // record when it accepts the current task or scans on.
  void install(const Task& task, std::uint32_t seed = 0) { ASSERT_TRUE(directory().install(record_for(task, seed))); }
  std::string record_path(std::uint64_t i) { return tmp.file("ev/" + Qwen36PtqEvidenceDirectory::record_name(i)); }

  testing::TempDir tmp;
};

TEST_F(CaptureTest, ScanAcceptLookAheadAndSeal) {
  auto session = *open();
  // The first star unwraps the result and leaves an optional task, empty once nothing is missing.
  // The same holds for finish, while accept_current yields a bool, so a false there means "not
  // yet" and not an error.
  const auto first = *session.next_request();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->tensor_index, 0u);
  EXPECT_EQ(first->tensor_name, "a.down");
  // The inner parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ((std::pair{first->rows, first->columns}), (std::pair{std::uint64_t{4}, std::uint64_t{128}}));
  EXPECT_EQ(first->role, Qwen35TensorRole::MlpProjection);
  EXPECT_EQ(*session.next_request(), first);  // idempotent while pending
  EXPECT_FALSE(*session.accept_current());    // nothing installed yet: still pending
  EXPECT_EQ(*session.next_request(), first);

  // Look-ahead: the pending task, then the missing ones after it, present ones skipped.
  install(session.tasks()[2]);
  auto window = *session.next_requests(10);
  // Ten is a limit, not a demand: with record 2 installed only 0, 1 and 3 are missing.
  ASSERT_EQ(window.size(), 3u);
  EXPECT_EQ(window[0].tensor_index, 0u);
  EXPECT_EQ(window[1].tensor_index, 1u);
  EXPECT_EQ(window[2].tensor_index, 3u);
  EXPECT_EQ((*session.next_requests(1)).size(), 1u);
  EXPECT_TRUE((*session.next_requests(0)).empty());
  EXPECT_EQ(session.reused(), 0u);  // the look-ahead counts nothing

  install(session.tasks()[0]);
  EXPECT_TRUE(*session.accept_current());
  EXPECT_FALSE(*session.accept_current());  // nothing pending now
  // A record counts as produced only when it is accepted as the pending task. Record 2 was
  // installed ahead of the cursor, so it will count as reused.
  EXPECT_EQ(session.produced(), 1u);
  EXPECT_EQ((*session.next_request())->tensor_index, 1u);
  install(session.tasks()[1]);
  // Pending even though installed: finish waits for the acceptance.
  EXPECT_FALSE(*session.finish());
  EXPECT_TRUE(*session.accept_current());
  EXPECT_EQ((*session.next_request())->tensor_index, 3u);  // 2 passed as reused
  EXPECT_EQ(session.reused(), 1u);
  install(session.tasks()[3]);
  EXPECT_TRUE(*session.accept_current());
  EXPECT_FALSE(*session.next_request());
  // The scan has run out and nothing is pending, so the set can be sealed: 3 produced + 1 reused =
  // 4 records.
  const auto receipt = *session.finish();
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->records, 4u);
  EXPECT_EQ(receipt->produced, 3u);
  EXPECT_EQ(receipt->reused, 1u);
  EXPECT_EQ(receipt->damping, 0.125);

  // The digest over exactly the inputs, recomputed here.
  std::vector<std::uint8_t> input;
  const Digest32 source = CurvatureSourceId::digest_of(kModel, kCache, kStream);
  input.insert(input.end(), source.begin(), source.end());
  input.push_back(2);
  // The damping goes in as its raw 64 bits, so even the smallest change in value alters the
  // digest.
  append_le(input, std::bit_cast<std::uint64_t>(0.125));
  append_le(input, std::uint64_t{4});
  for (std::uint64_t i = 0; i < 4; ++i) {
    // Each record adds its 8-byte ordinal and its 32-byte checksum, 40 bytes in all, in catalog
    // order. The total is 49 + 4 * 40 = 209 bytes.
    append_le(input, i);
    const auto checksum = directory().reopen(i)->checksum();
    input.insert(input.end(), checksum.begin(), checksum.end());
  }
  EXPECT_EQ(input.size(), 32u + 1 + 8 + 8 + 4 * 40);
  EXPECT_EQ(receipt->evidence_set_digest, Blake3Hasher::derive_key(contexts::kQwen36PtqEvidenceSet).update(input).finalize());

  // Finished: the stored receipt, without revalidation.
  std::filesystem::remove(record_path(2));
  EXPECT_EQ(*session.finish(), receipt);
  EXPECT_FALSE(*session.next_request());
  EXPECT_TRUE((*session.next_requests(5)).empty());
  EXPECT_FALSE(*session.accept_current());

  // A new session over the full set: everything reused, the same digest.
  install(session.tasks()[2]);
  // The record deleted above was rebuilt from the same task and seed, so its checksum is unchanged
  // and the digests can match.
  auto resumed = *open();
  EXPECT_FALSE(*resumed.next_request());
  EXPECT_EQ(resumed.reused(), 4u);
  const auto again = *resumed.finish();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->produced, 0u);
  // How many records were produced or reused is not part of the digest; only what they contain
  // counts.
  EXPECT_EQ(again->evidence_set_digest, receipt->evidence_set_digest);
}

TEST_F(CaptureTest, TheDigestBindsItsInputs) {
  const auto seal = [&](const char* dir, double damping, DravV2Curvature curvature, const Digest32& cache,
                        std::uint32_t seed) {
    // Every variant needs its own directory, since records left by another setting would be
    // refused as mismatches.
    auto d = *Qwen36PtqEvidenceDirectory::create_bounded(tmp.file(dir), 1 << 24);
    auto s = *Session::open_slots(catalog(), kModel, d, curvature, cache, kStream, damping);
    // Only tensor 2 takes the caller's seed, so a changed seed changes a single record of the set.
    for (const Task& t : s.tasks()) EXPECT_TRUE(d.install(record_for(t, t.tensor_index == 2 ? seed : 0)));
    // No request was made first: with every record present and nothing pending, finish gets
    // through the catalog by itself.
    return (*s.finish())->evidence_set_digest;
  };
  const auto base = seal("base", 0.0, DravV2Curvature::GuidedFisher, kCache, 0);
  // The two zeros differ in their sign bit, so they can only agree if the sign is dropped before
  // the bits are hashed.
  EXPECT_EQ(seal("neg", -0.0, DravV2Curvature::GuidedFisher, kCache, 0), base);  // -0.0 is +0.0
  // This is the smallest positive double, so damping is neither rounded nor compared with a
  // tolerance.
  EXPECT_NE(seal("damp", 5e-324, DravV2Curvature::GuidedFisher, kCache, 0), base);
  EXPECT_NE(seal("kind", 0.0, DravV2Curvature::ForwardKlKronecker, kCache, 0), base);
  EXPECT_NE(seal("cache", 0.0, DravV2Curvature::GuidedFisher, testing::evidence_digest(7), 0), base);
  EXPECT_NE(seal("record", 0.0, DravV2Curvature::GuidedFisher, kCache, 9), base);
}

TEST_F(CaptureTest, PresentRecordsMustFitTheirTensorAndTheSession) {
  auto reference = *open();
  // The tasks are copied out so that the cases can alter them freely.
  const std::vector<Task> tasks(reference.tasks().begin(), reference.tasks().end());
  struct Case {
    Task task;  // what the present record under ordinal 1 was built for
    const char* label;
  };
  std::vector<Case> cases;
  auto with = [&](auto change, const char* label) {
    // The ordinal stays 1, so the altered record is still installed under tensor 1's name and is
    // judged against tensor 1.
    Task t = tasks[1];
    change(t);
    cases.push_back({t, label});
  };
  with([](Task& t) { t.rows = 9; }, "tensor geometry");
  with([](Task& t) { t.tensor_name = "a.upx"; }, "tensor name");
  with([](Task& t) { t.source_model_digest = testing::evidence_digest(8); }, "source model identity");
  with([](Task& t) { t.activation_cache_digest = testing::evidence_digest(8); }, "capture source identity");
  // The activation cache and the token stream are reported under one label, so the message does
  // not tell which of them differs.
  with([](Task& t) { t.token_stream_digest = testing::evidence_digest(8); }, "capture source identity");
  with([](Task& t) { t.curvature = DravV2Curvature::ForwardKlKronecker; }, "curvature estimator");
  with([](Task& t) { t.damping = 0.0; }, "curvature damping");
  for (const Case& c : cases) {
    // The previous case left its record behind, and it would be met in place of this one.
    std::filesystem::remove_all(tmp.file("ev"));
    install(c.task);
    // Opening already checks the records that are present, before any request is made.
    auto session = open();
    ASSERT_FALSE(session) << c.label;
    EXPECT_EQ(session.error().message(), std::string("Qwen3.6 PTQ tensor 1 evidence mismatches ") + c.label);
    // The same record fails a running session's scan at that task, every time, and the
    // progress before it stays.
    std::filesystem::remove_all(tmp.file("ev"));
    // Opened while the directory is empty, so the bad record escapes the check at opening and is
    // met by the scan instead.
    auto running = *open();
    install(tasks[0]);
    install(c.task);
    // On the second round the scan must resume at tensor 1: starting over would count tensor 0
    // again and make reused 2.
    for (int k = 0; k < 2; ++k) {
      auto next = running.next_request();
      ASSERT_FALSE(next);
      EXPECT_EQ(next.error().message(), std::string("Qwen3.6 PTQ tensor 1 evidence mismatches ") + c.label);
      EXPECT_EQ(running.reused(), 1u);
    }
  }
  // A record of tensor 2's geometry and name, but of ordinal 0, under tensor 2's name.
  std::filesystem::remove_all(tmp.file("ev"));
  Task moved = tasks[2];
  moved.tensor_index = 0;
  install(moved);
  // Installing names the file after the record's own ordinal, so a record under the wrong name can
  // only be made by renaming it.
  std::filesystem::rename(record_path(0), record_path(2));
  auto session = open();
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message(), "Qwen3.6 PTQ tensor 2 evidence mismatches global tensor ordinal");
}

TEST_F(CaptureTest, OpeningFailures) {
  const Digest32 zero{};
  const auto zero_cache = Session::open_slots(catalog(), kModel, directory(), DravV2Curvature::GuidedFisher, zero,
                                              kStream, 0.0);
  // No record exists yet: the identities are checked when the session opens, and the error names
  // the first tensor.
  ASSERT_FALSE(zero_cache);
  EXPECT_EQ(zero_cache.error().kind, Qwen36PtqDriverError::Kind::EvidenceBuild);
  EXPECT_EQ(zero_cache.error().message(), "Qwen3.6 PTQ tensor 0 evidence build failed: Kronecker curvature failed: "
                                          "curvature activation-cache digest must be present");
  const auto zero_model = Session::open_slots(catalog(), zero, directory(), DravV2Curvature::GuidedFisher, kCache,
                                              kStream, 0.0);
  ASSERT_FALSE(zero_model);
  // The inner error is the bare cause, without the tensor ordinal that the full message puts in
  // front.
  EXPECT_EQ(zero_model.error().build_error()->message(),
            "Kronecker curvature failed: curvature source-model digest must be present");

  // The directory is there because the openings above created it. One file that is not named like
  // a record is enough to refuse the whole directory.
  std::ofstream(tmp.file("ev/notes.txt")) << "x";
  auto foreign = open();
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(), "invalid PTQ evidence record filename");
  std::filesystem::remove(tmp.file("ev/notes.txt"));

  struct Case {
    std::vector<Qwen36AdditiveWorkSlot> catalog;
    std::uint64_t limit;
    const char* text;
  };
  Qwen36AdditiveWorkSlot three_d = entry("z", 4, 128);
  // The extra dimension of 1 leaves the coefficient count at 512, so it is the number of
  // dimensions that is refused.
  three_d.shape = {4, 128, 1};
  // The bad slot stands second in the first two cases, hence "tensor 1". In the third the limit is
  // 131076 + 184 = 131260, which is 65 bytes short of the 131325 needed.
  const Case cases[] = {
      {{entry("a", 4, 128), entry("b", 4, 100)}, 1 << 24,
       "Qwen3.6 PTQ tensor 1 evidence build failed: malformed Kronecker builder tensor geometry"},
      {{entry("a", 4, 128), three_d}, 1 << 24, "Qwen3.6 PTQ tensor 1 evidence mismatches tensor geometry"},
      {{entry("a", 4, 128)}, 131076 + 184, "Qwen3.6 PTQ tensor 0 evidence build failed: Kronecker evidence requires "
                                           "131325 bytes, limit is 131260"},
      {{}, 1 << 24, "invalid PTQ evidence record count"},
  };
  for (const Case& c : cases) {
    auto d = *Qwen36PtqEvidenceDirectory::create_bounded(tmp.file("ev"), c.limit);
    auto s = Session::open_slots(c.catalog, kModel, d, DravV2Curvature::GuidedFisher, kCache, kStream, 0.0);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.text);
  }
}

// Records installed by another process ahead of the cursor count as reused.
TEST_F(CaptureTest, AnotherProcessInstallingAhead) {
  // Opened before the child writes anything, so the session can learn of the new records only
  // through its later scan.
  auto session = *open();
  const std::vector<Task> tasks(session.tasks().begin(), session.tasks().end());
  const pid_t child = ::fork();
  if (child == 0) {
    // The parent's session has already created the directory, so the child just opens it.
    auto d = *Qwen36PtqEvidenceDirectory::open_bounded(tmp.file("ev"), 1 << 24);
    bool ok = true;
    for (std::size_t i = 1; i < tasks.size(); ++i) ok = ok && d.install(record_for(tasks[i])).has_value();
    // Leaves at once without running destructors, so the child does not tear down the fixture it
    // shares with the parent or go on into the remaining tests.
    std::_Exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child puts all three records in place before the scan, so the counts below do
  // not depend on timing.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ((*session.next_request())->tensor_index, 0u);
  install(tasks[0]);
  EXPECT_TRUE(*session.accept_current());
  // A single call passes 1, 2 and 3, finds each present and reaches the end of the catalog.
  EXPECT_FALSE(*session.next_request());
  const auto receipt = *session.finish();
  ASSERT_TRUE(receipt);
  EXPECT_EQ((std::pair{receipt->produced, receipt->reused}), (std::pair{std::uint64_t{1}, std::uint64_t{3}}));
}

}  // namespace
}  // namespace quarvel
