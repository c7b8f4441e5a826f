// The package stage's error: one sentence per kind around the complete text of what it
// wraps, so a failure deep in the store reaches Python as one chain; a writer's failure keeps
// only its kind, printed by name, and the profile by its variant name.
#include "campaign/qwen36_ptq/qwen36_ptq_package_error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

using E = Qwen36PtqPackageError;
// The two profiles whose names the texts below must carry: kCompact prints as CompactV1 and kNear
// as NearLosslessV1.
constexpr DravV2Profile kCompact = DravV2Profile::CompactV1;
constexpr DravV2Profile kNear = DravV2Profile::NearLosslessV1;

// Each row builds an error through a constructor or factory and compares the whole text, so a
// changed word or prefix at any layer of the chain fails its row. Nothing is matched by substring.
TEST(Qwen36PtqPackageError, EachKindPrintsItsSentenceAroundWhatItWraps) {
  struct Case {
    E error;
    std::string expected;
  };
  // Rows differ in how many layers they cross. A physical allocation error gets just the "PTQ
  // allocation failed" prefix, while a tensor work error given to the same factory first gains
  // "physical allocation campaign failed". The first two rows show that the plain constructor and
  // E::driver add the same prefix to a driver error.
  const Case cases[] = {
      {E(Qwen36PtqDriverError::workspace(Qwen36TensorWorkError::campaign_locked())),
       "Qwen3.6 PTQ reconciliation failed: Qwen3.6 PTQ workspace failed: Qwen3.6 additive campaign is already "
       "locked or mutating"},
      {E::driver(Qwen36PtqDriverError::mismatch(5, "campaign activation cache")),
       "Qwen3.6 PTQ reconciliation failed: Qwen3.6 PTQ tensor 5 evidence mismatches campaign activation cache"},
      {E::allocation(Qwen36PhysicalAllocationError::ceiling_exceeded(kNear, {4096, 8192}, {100, 200})),
       "Qwen3.6 PTQ allocation failed: NearLosslessV1 requires PhysicalBytes { serialized: 4096, resident: 8192 }, "
       "exceeding exact ceilings PhysicalBytes { serialized: 100, resident: 200 }"},
      {E::allocation(Qwen36TensorWorkError::mismatch("selected allocation policy")),
       "Qwen3.6 PTQ allocation failed: physical allocation campaign failed: Qwen3.6 workspace mismatches selected "
       "allocation policy"},
      {E::admission(Qwen36PackageAdmissionError::source(kCompact, IoErrorKind::NotFound)),
       "Qwen3.6 package admission failed: CompactV1 package source failed: entity not found"},
      // Every check of an export: three prefixes, then the store's own text.
      {E::admission_store(TensorWorkError::payload_digest_mismatch()),
       "Qwen3.6 package admission failed: package admission failed: Qwen3.6 tensor store failed: tensor payload "
       "digest mismatch"},
      {E::admission_store(TensorWorkError::record_length_mismatch(1188, 1192)),
       "Qwen3.6 package admission failed: package admission failed: Qwen3.6 tensor store failed: tensor record "
       "length mismatch: expected 1188, got 1192"},
      {E::admission_store(TensorWorkError::io("inspect tensor record", IoErrorKind::NotFound)),
       "Qwen3.6 package admission failed: package admission failed: Qwen3.6 tensor store failed: inspect tensor "
       "record failed: entity not found"},
      {E::admission_store(TensorWorkError::allocation_failed()),
       "Qwen3.6 package admission failed: package admission failed: Qwen3.6 tensor store failed: tensor work "
       "allocation failed"},
      // The writer's kind by name, never its code or message.
      {E::export_write(kCompact, IoError::from_errno(ENOSPC)), "Qwen3.6 CompactV1 package write failed: StorageFull"},
      {E::export_write(kNear, IoError::from_errno(ENOSPC)), "Qwen3.6 NearLosslessV1 package write failed: StorageFull"},
      {E::export_write(kNear, IoError::write_zero()), "Qwen3.6 NearLosslessV1 package write failed: WriteZero"},
      {E::export_write(kCompact, IoError::from_errno(EIO)), "Qwen3.6 CompactV1 package write failed: Uncategorized"},
  };
  for (const Case& c : cases) {
    // Both ways of getting the text must agree. EXPECT rather than ASSERT lets the loop go on, so
    // one run reports every row that differs.
    EXPECT_EQ(c.error.message(), c.expected);
    EXPECT_EQ(c.error.to_string(), c.expected);
  }
}

// Callers can branch on a failure without parsing its text: the kind and the wrapped error stay
// readable, and an accessor for a different kind gives null.
TEST(Qwen36PtqPackageError, TheWrappedErrorsStayValues) {
  const E driver(Qwen36PtqDriverError::allocation());
  EXPECT_EQ(driver.kind, E::Kind::Driver);
  // ASSERT ends the test here on null, before the next line dereferences the pointer.
  ASSERT_NE(driver.driver_error(), nullptr);
  EXPECT_EQ(driver.driver_error()->kind, Qwen36PtqDriverError::Kind::Allocation);
  EXPECT_EQ(driver.admission_error(), nullptr);

  // The store error is wrapped twice on its way in, first as a workspace error of kind Store, then
  // as an admission error. The checks unwrap it in the reverse order, testing each pointer before
  // going through it.
  const E store = E::admission_store(TensorWorkError::content_id_mismatch());
  ASSERT_NE(store.admission_error(), nullptr);
  ASSERT_NE(store.admission_error()->workspace(), nullptr);
  EXPECT_EQ(store.admission_error()->workspace()->kind, Qwen36TensorWorkError::Kind::Store);

  // An export failure is read from plain fields instead of a nested error: profile, action and
  // io_kind are the parts seen in "NearLosslessV1 package write failed: WriteZero".
  const E write = E::export_write(kNear, IoError::write_zero());
  EXPECT_EQ(write.kind, E::Kind::Export);
  EXPECT_EQ(write.profile, kNear);
  EXPECT_EQ(write.action, "write");
  EXPECT_EQ(write.io_kind, IoErrorKind::WriteZero);
  // No wrapped allocation error may appear on an export failure.
  EXPECT_EQ(write.allocation_error(), nullptr);
}

}  // namespace
}  // namespace quarvel
