// The inspection of a finished evidence directory over small namespaces: the reference taken
// from record 0, each record's own checks in their order, the directory's failures passed
// through with the driver's text, and the content identity of the whole tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "../conversion/evidence_fixture.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "evidence/kronecker/evidence_inspection.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using quarvel::EvidenceInspectionError;
using quarvel::inspect_evidence_directory;

// Records 0 to 4: enough to change one in the middle and still have others on both sides.
constexpr std::uint64_t kCount = 5;
// By the size formula in the fixture, a record here with a 19-character name, one group and two
// rows takes 184 + 19 + 131076 + 16 + 32 = 131327 bytes, well under this limit of 1048576.
constexpr std::uint64_t kLimit = std::uint64_t{1} << 20;

// Distinct for each index, as the inspection refuses a repeated name.
std::string name_of(std::uint64_t i) { return "blk." + std::to_string(i) + ".attn_q.weight"; }

// Record `i` of a campaign, or one that differs as asked.
DravV2KroneckerEvidence record(std::uint64_t i, std::uint64_t ordinal, std::string name,
                               DravV2Curvature curvature = DravV2Curvature::GuidedFisher,
                               std::uint8_t stream_seed = 3) {
  // Upstream digest, shape and the first two source digests are the same for every record built
  // here, so a case differs only in what its arguments change.
  const Digest32 upstream = testing::evidence_digest(9);
  std::vector<DensePsdMetric> metrics;
  std::vector<double> values(128 * 128, 0.0);
  // The diagonal depends on i and not on the declared ordinal, so a record can carry the content
  // of position 3 and still declare ordinal 4. All diagonal values are positive, which keeps the
  // metric positive definite.
  for (std::size_t k = 0; k < 128; ++k) values[k * 128 + k] = 1.0 + static_cast<double>(k + i);
  metrics.push_back(*DensePsdMetric::create(128, values));
  const auto source = *CurvatureSourceId::create(testing::evidence_digest(1), testing::evidence_digest(2),
                                                 testing::evidence_digest(stream_seed));
  return *DravV2KroneckerEvidence::create(curvature, source, upstream, ordinal, std::move(name), 2, 128, 0.25,
                                          std::move(metrics), std::vector<double>(2, 0.5));
}

class EvidenceInspectionTest : public ::testing::Test {
 protected:
  // Also called by hand between the cases of one test; emplace then replaces the earlier directory
  // object.
  void SetUp() override {
    auto created = Qwen36PtqEvidenceDirectory::create_bounded(root(), kLimit);
    ASSERT_TRUE(created);
    directory_.emplace(std::move(*created));
  }
  std::string root() const { return temp_.file("evidence"); }
  std::string path(std::uint64_t i) const { return root() + "/" + Qwen36PtqEvidenceDirectory::record_name(i); }

  // Installs through the directory in ascending order with matching ordinals. A smaller count
  // leaves the set incomplete at its end.
  void install_all(std::uint64_t count = kCount) {
    for (std::uint64_t i = 0; i < count; ++i) ASSERT_TRUE(directory_->install(record(i, i, name_of(i))));
  }
  // Puts a record's bytes at position `i`, whatever ordinal it declares.
  void place(std::uint64_t i, const DravV2KroneckerEvidence& r) {
    // Writes the file directly instead of calling install, so the inspection is what meets the
    // mismatch.
    std::filesystem::remove(path(i));
    temp_.write("evidence/" + Qwen36PtqEvidenceDirectory::record_name(i), *r.canonical_bytes());
  }
  // Folds success into the text "passed", so a test can compare one string whichever way the
  // inspection ends.
  std::string failure() const {
    auto out = inspect_evidence_directory(root(), kLimit, kCount);
    return out ? std::string("passed") : out.error().message();
  }

  // Declared before the directory object and therefore destroyed after it: the files still exist
  // while the directory is torn down.
  testing::TempDir temp_;
  std::optional<Qwen36PtqEvidenceDirectory> directory_;
};

TEST_F(EvidenceInspectionTest, ACompleteSetIsBoundToItsTree) {
  install_all();
  auto out = inspect_evidence_directory(root(), kLimit, kCount);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->records, kCount);
  EXPECT_EQ(out->curvature, DravV2Curvature::GuidedFisher);
  EXPECT_EQ(out->source_model_digest, testing::evidence_digest(1));
  EXPECT_EQ(out->activation_cache_digest, testing::evidence_digest(2));
  EXPECT_EQ(out->token_stream_digest, testing::evidence_digest(3));
  // The reported identity is the plain content identity of the root, so it can be worked out again
  // from the directory alone.
  EXPECT_EQ(out->content_id, *ContentId::from_path(root()));
  auto again = inspect_evidence_directory(root(), kLimit, kCount);
  ASSERT_TRUE(again);
  // Equal identities also show that the first inspection left nothing behind in the tree it
  // hashed.
  EXPECT_EQ(again->content_id, out->content_id);

  // `.staging` belongs to the tree: a stale temporary there changes the identity only.
  temp_.write("evidence/.staging/leftover", std::string_view("x"));
  auto staged = inspect_evidence_directory(root(), kLimit, kCount);
  ASSERT_TRUE(staged);
  // The leftover is hashed like other regular files, although the namespace check accepts it and
  // the records are unchanged.
  EXPECT_NE(staged->content_id, out->content_id);
  EXPECT_EQ(staged->content_id, *ContentId::from_path(root()));
}

TEST_F(EvidenceInspectionTest, RecordChecksInTheirOrder) {
  struct Case {
    const char* what;
    std::uint64_t position;
    DravV2KroneckerEvidence replacement;
    std::string message;
  };
  // Several cases break two rules at once to fix the order of the checks: ordinal first, then
  // provenance, then the repeated name. A record with a wrong ordinal and a foreign stream must be
  // reported for its ordinal.
  const Case cases[] = {
      {"another ordinal", 3, record(3, 4, name_of(3)), "evidence record 3 declares tensor ordinal 4"},
      {"another ordinal and stream", 3, record(3, 4, name_of(3), DravV2Curvature::GuidedFisher, 7),
       "evidence record 3 declares tensor ordinal 4"},
      {"another token stream", 2, record(2, 2, name_of(2), DravV2Curvature::GuidedFisher, 7),
       "evidence record 2 changes campaign curvature provenance"},
      {"another kind", 4, record(4, 4, name_of(4), DravV2Curvature::InputHessian),
       "evidence record 4 changes campaign curvature provenance"},
      {"another kind and a repeated name", 4, record(4, 4, name_of(1), DravV2Curvature::InputHessian),
       "evidence record 4 changes campaign curvature provenance"},
      {"a repeated name", 3, record(3, 3, name_of(1)), "evidence record 3 duplicates a tensor name"},
      // The reference is record 0 itself: a changed record 0 makes the next one the odd one out.
      {"record 0 changed", 0, record(0, 0, name_of(0), DravV2Curvature::GuidedFisher, 7),
       "evidence record 1 changes campaign curvature provenance"},
  };
  for (const Case& c : cases) {
    // The previous case left a replaced record behind, so the tree is emptied and a full valid set
    // is installed before the next replacement.
    ASSERT_TRUE(temp_.clear());
    SetUp();
    install_all();
    place(c.position, c.replacement);
    EXPECT_EQ(failure(), c.message) << c.what;
  }
}

TEST_F(EvidenceInspectionTest, DirectoryFailuresCarryTheDriverText) {
  // Records 0 to 3 are there and 4 is missing. The expected text is asked of the directory itself,
  // so the test holds the inspection to passing it on unchanged, not to a wording.
  install_all(kCount - 1);
  EXPECT_EQ(failure(), directory_->validate_namespace(kCount, true).error().message());

  ASSERT_TRUE(directory_->install(record(kCount - 1, kCount - 1, name_of(kCount - 1))));
  // A passing set in between ties the next failure to the foreign file and not to the gap just
  // filled.
  ASSERT_EQ(failure(), "passed");
  temp_.write("evidence/notes.txt", std::string_view("foreign"));
  EXPECT_EQ(failure(), directory_->validate_namespace(kCount, true).error().message());
  std::filesystem::remove(temp_.file("evidence/notes.txt"));

  // A damaged record: the strict reopen's text, naming its ordinal.
  std::vector<std::uint8_t> bytes = temp_.read("evidence/000002.d2kf");
  // Flips one bit halfway through the file. At about 131 thousand bytes per record, that falls
  // inside the matrix values and leaves the header fields as they were.
  bytes[bytes.size() / 2] ^= 0x40;
  std::filesystem::remove(path(2));
  temp_.write("evidence/000002.d2kf", bytes);
  const std::string damaged = directory_->reopen(2).error().message();
  // Checks that the ordinal is in the text; the comparison below alone would also accept a message
  // that names no tensor.
  EXPECT_NE(damaged.find("tensor 2"), std::string::npos) << damaged;
  EXPECT_EQ(failure(), damaged);

  auto missing = inspect_evidence_directory(temp_.file("absent"), kLimit, kCount);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            Qwen36PtqEvidenceDirectory::open_bounded(temp_.file("absent"), kLimit).error().message());
  // A limit below one record's length fails on the first reopen.
  auto small = inspect_evidence_directory(root(), 1000, kCount);
  // 1000 bytes is far less than the 131327 of a record. Record 2 is still damaged at this point,
  // but record 0 is reopened first and its error is the one returned.
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message(),
            Qwen36PtqEvidenceDirectory::open_bounded(root(), 1000)->reopen(0).error().message());
}

TEST_F(EvidenceInspectionTest, TheTreeMustBeIdentifiable) {
  install_all();
  // A symbolic link inside `.staging` passes the namespace but not the tree walk.
  ASSERT_EQ(::symlink("../000000.d2kf", temp_.file("evidence/.staging/link").c_str()), 0);
  // The link leads to record 0 in the same directory, a perfectly readable file, and is still
  // refused because it is a link.
  auto out = inspect_evidence_directory(root(), kLimit, kCount);
  ASSERT_FALSE(out);
  // The kind tells that the records and the namespace had passed and that only hashing the tree
  // failed; the message is the one from ContentId, unchanged.
  EXPECT_EQ(out.error().kind, EvidenceInspectionError::Kind::ContentIdentity);
  EXPECT_EQ(out.error().message(), ContentId::from_path(root()).error().message());
}

}  // namespace
}  // namespace quarvel
