/*
 * Checks a hand-kept table of the strings that separate one kind of digest from another, failing
 * on a repeat, a character outside printable ASCII, or a wrong start or ending.
 */
#include "format/contexts.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace quarvel {
namespace {

// Every context and tag: printable ASCII, versioned at its end, and no two alike, so no
// two kinds of digest can ever be confused.
TEST(Contexts, AreDistinctVersionedPrintableAscii) {
  // Nothing gathers these by itself: a context added to the header is covered only once it is
  // listed here too.
  const std::string_view all[] = {
      contexts::kPackageId,           contexts::kSemanticTensorContent, contexts::kModelConfig,
      contexts::kModelId,             contexts::kDravV2SemanticTensorTag, contexts::kTensorMasterMetadata,
      contexts::kTensorMasterIdentity, contexts::kParentTensorLineage,  contexts::kTensorMasterRadix3Tag,
      contexts::kReferenceSolverIdentity, contexts::kTensorMasterFitRecipe, contexts::kMasterSourceTensor,
      contexts::kBoundCurvatureArtifact, contexts::kCurvatureSourceId,
      contexts::kContentId, contexts::kContentTree, contexts::kTensorWorkPayload, contexts::kTensorRecordReceipt,
      contexts::kKroneckerEvidenceChecksum, contexts::kCurvatureSelectionSample,
      contexts::kCurvatureInputSample, contexts::kCurvatureIdentityInputSample,
      contexts::kCurvatureDenseOutputSample, contexts::kCurvatureIndexedOutputSample,
      contexts::kKroneckerInputGram, contexts::kKroneckerOutputFisher, contexts::kKroneckerEvidenceBuilder,
      contexts::kQwen36PtqEvidenceSet, contexts::kQwen36PhysicalAllocator, contexts::kQwen36PhysicalAllocationRecipe,
      contexts::kQwen36CoveragePolicy, contexts::kQwen36SourceProof,
      contexts::kQwen36WorkspaceChecksum, contexts::kQwen36WorkspaceSlotKey,
      contexts::kQwen36CampaignChecksum, contexts::kQwen36ScaleOnlyFixedMaster, contexts::kQwen36MasterSlotReceipt,
      contexts::kQwen36MasterSlotKey, contexts::kQwen36CompletionChecksum, contexts::kQwen36MasterSet,
      contexts::kQwen36PackageRecordKind,
      contexts::kQwen36SelectionChecksum, contexts::kQwen36SelectedAllocationMap,
      contexts::kQwen36SelectedPrefixLoss, contexts::kQwen36NestedAllocationPair, contexts::kQwen36AllocationMapKind,
      contexts::kQwen36PackageAdmissionChecksum,
  };
  std::set<std::string_view> seen;
  for (const auto s : all) {
    // The set compares the text and not the address, so two constants with equal strings collide;
    // insert then returns false and the message names the string.
    EXPECT_TRUE(seen.insert(s).second) << s;
    // Accepts space through tilde. A byte of 0x80 or more fails either way: negative where char is
    // signed, too large where it is not.
    for (const char c : s) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << s;
    // Needs at least two characters: on a shorter string the subtraction wraps and substr throws,
    // which also fails the test.
    EXPECT_EQ(s.substr(s.size() - 2), "v1") << s;
    EXPECT_EQ(s.substr(0, 7), "quarvel") << s;
  }
}

}  // namespace
}  // namespace quarvel
