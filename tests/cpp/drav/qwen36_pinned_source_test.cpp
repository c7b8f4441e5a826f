// The pinned source end to end, on a sparse checkpoint of the pinned geometry: one content
// pass (about a minute of reading holes), so everything that needs a verified pinned source
// shares it in this one test.
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "drav/qwen36_preflight/qwen36_preflight.hpp"
#include "format/contexts.hpp"
#include "support/pinned_checkpoint.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Writes `bytes` over the start of a tensor's data in its shard.
void overwrite(const testing::SparseTensorPlace& place, const Bytes& bytes, std::uint64_t at = 0) {
  std::fstream f(place.file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(place.offset + at));
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The content digest of a BF16 checkpoint tensor: the frame "QVQ35HF\0", version 1, dtype
// tag 0, then the stored bytes, under the semantic tensor content context.
Digest32 bf16_content_digest(const Bytes& stored) {
  Bytes framed = {'Q', 'V', 'Q', '3', '5', 'H', 'F', 0, 1, 0};
  framed.insert(framed.end(), stored.begin(), stored.end());
  return blake3_derive_key(contexts::kSemanticTensorContent, framed);
}

TEST(Qwen36PinnedSource, PreflightsTheSparsePinnedCheckpoint) {
  TempDir dir;
  const std::string model = dir.file("model");
  const auto places = testing::write_sparse_checkpoint(model, testing::pinned_sparse_tensors());
  // Real bytes in one small tensor, so its digest is not that of zeros.
  const std::string norm = "model.language_model.norm.weight";
  Bytes norm_bytes(places.at(norm).length);
  for (std::size_t i = 0; i < norm_bytes.size(); ++i) norm_bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
  overwrite(places.at(norm), norm_bytes);

  auto preflight = Qwen36CampaignPreflight::open(model, kQwen36PinnedRevision);
  ASSERT_TRUE(preflight) << preflight.error().message();

  const auto& receipt = preflight->receipt();
  const auto& manifest = preflight->source().identity().manifest;
  EXPECT_EQ(receipt.source_model_id, manifest.model_id());
  EXPECT_EQ(receipt.payload_bytes, 2 * kQwen36FrozenSummary.total.coefficients);
  EXPECT_EQ(receipt.payload_bytes, preflight->source().identity().payload_bytes);
  EXPECT_EQ(receipt.metadata_digest, kQwen36FrozenMetadataDigest);
  EXPECT_EQ(receipt.metadata_record_bytes, kQwen36FrozenMetadataBytes);
  EXPECT_EQ(receipt.coverage, kQwen36FrozenSummary);
  EXPECT_EQ(receipt.language, (Qwen35HfLanguageReceipt{851, 498, 353, 15, 333}));
  EXPECT_EQ(receipt.identity_status, Qwen36SourceIdentityStatus::MeasuredAwaitingOfficialRegistration);
  EXPECT_EQ(preflight->coverage().entries().size(), 1199u);
  EXPECT_EQ(manifest.architecture(), kQwen35SourceArchitecture);
  const auto found = find_semantic_tensor(manifest, norm);
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)->content_digest(), bf16_content_digest(norm_bytes));
  EXPECT_TRUE(preflight->debug().starts_with("Qwen36CampaignPreflight { receipt: Qwen36CampaignPreflightReceipt { "
                                             "source_model_id: ModelId(["));
}

}  // namespace
}  // namespace quarvel
