// The pinned source end to end, on a sparse checkpoint of the pinned geometry: one content
// pass (about a minute of reading holes), so everything that needs a verified pinned source
// (preflight, admission, the tensor workspace) shares it in this one test.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/qwen36_preflight/qwen36_preflight.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "store/qwen36_workspace/preserved_safetensors_header.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "format/contexts.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"
#include "support/file_contents.hpp"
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

// Streams a tensor out of the admitted source; the largest chunk seen goes to `largest`.
Result<Bytes, Qwen35TensorStreamError> visit_all(PreservedTensorSource& source, std::string_view name,
                                                 std::size_t chunk, std::size_t* largest = nullptr) {
  Bytes got;
  auto handed = source.try_visit_tensor_bytes(name, chunk, [&](std::span<const std::uint8_t> c) {
    got.insert(got.end(), c.begin(), c.end());
    if (largest) *largest = std::max(*largest, c.size());
    return Result<void, IoError>();
  });
  if (!handed) return unexpected(std::move(handed).error());
  EXPECT_EQ(*handed, got.size());
  return got;
}

TEST(Qwen36PinnedSource, PreflightsAndAdmitsTheSparsePinnedCheckpoint) {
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

  // Admission writes the proof of this very checkpoint under the work directory.
  const std::string work = dir.file("work");
  const Qwen36CampaignPreflightReceipt preflight_receipt = receipt;
  auto admitted = Qwen36AdmittedSource::admit(std::move(*preflight), work);
  ASSERT_TRUE(admitted) << admitted.error().message();
  const Qwen36AdmissionReceipt& admission = admitted->receipt();
  EXPECT_EQ(admitted->work_dir(), work);
  EXPECT_EQ(admitted->preflight().receipt(), preflight_receipt);
  EXPECT_EQ(admission.source_model_id, preflight_receipt.source_model_id);
  EXPECT_EQ(admitted->proof().payload_bytes(), preflight_receipt.payload_bytes);
  EXPECT_EQ(admitted->proof().language(), (Qwen36LanguageCoverage{851, 498, 353, 15, 333}));
  EXPECT_EQ(admitted->proof().coverage(), admitted->preflight().coverage());
  const std::string proof_file =
      Qwen36AdmittedSource::proof_path(work, admission.manifest_content_id, admission.proof_id);
  const Bytes proof_bytes = testing::read_file(proof_file);
  EXPECT_EQ(proof_bytes.size(), admission.proof_bytes);
  EXPECT_EQ(*Qwen36SourceProof::from_canonical_bytes(proof_bytes), admitted->proof());
  EXPECT_EQ(admission.manifest_content_id,
            ContentId::of_bytes(admitted->preflight().source().identity().manifest.canonical_bytes()));
  // The identity and the checksum as b3sum computes them from the file.
  const std::string id_hex = testing::b3sum_derive_key(contexts::kContentId, proof_bytes).value_or("");
  if (!id_hex.empty()) {
    EXPECT_EQ(id_hex, hex_lower(admission.proof_id.bytes().data(), 32));
    const Bytes body(proof_bytes.begin(), proof_bytes.end() - 32);
    EXPECT_EQ(testing::b3sum_derive_key(contexts::kQwen36SourceProof, body),
              hex_lower(proof_bytes.data() + body.size(), 32));
  }
  EXPECT_TRUE(admitted->debug().starts_with("Qwen36AdmittedSource { preflight: Qwen36CampaignPreflight { "));
  EXPECT_NE(admitted->debug().find("work_dir: \"" + work + "\" }"), std::string::npos);
  // Admitting the same proof again finds it and writes nothing.
  const auto proof_id_before = lstat_identity(proof_file);
  auto again = Qwen36AdmittedSource::admit_proof(admitted->proof(), work);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->receipt, admission);
  EXPECT_EQ(*lstat_identity(proof_file), *proof_id_before);

  // The tensor workspace of the admitted source at full pinned scale: the plan from its proof,
  // every preserved tensor stored and verified, and a second reconcile that only reads.
  auto workspace = Qwen36TensorWorkStore::open(*admitted);
  ASSERT_TRUE(workspace) << workspace.error().message();
  EXPECT_EQ(workspace->root(), work + "/tensor-work/v1");
  EXPECT_EQ(workspace->plan().summary(), kQwen36PinnedWorkTotals);
  const auto reconciled = workspace->reconcile_preserved();
  ASSERT_TRUE(reconciled) << reconciled.error().message();
  EXPECT_EQ(reconciled->summary, kQwen36PinnedWorkTotals);
  EXPECT_EQ(reconciled->proof_id, admission.proof_id);
  EXPECT_EQ(reconciled->manifest_id, admission.manifest_content_id);
  EXPECT_EQ(reconciled->model_id, admission.source_model_id.bytes);
  EXPECT_EQ(reconciled->policy_digest, admitted->proof().coverage().policy_digest());
  std::size_t slots = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(workspace->preserved_slots_dir())) ++slots;
  EXPECT_EQ(slots, 360u);
  const auto workspace_file = workspace->read_workspace_manifest();
  ASSERT_TRUE(workspace_file);
  const auto& preserved = workspace->plan().preserved();
  const auto norm_entry = std::ranges::find(preserved, norm, &PreservedPlanEntry::name);
  ASSERT_NE(norm_entry, preserved.end());
  Bytes stored;
  ASSERT_TRUE(workspace->store().try_visit_verified(
      workspace_file->manifest.preserved_receipts[static_cast<std::size_t>(norm_entry - preserved.begin())],
      [&](std::span<const std::uint8_t> c) -> Result<void, Qwen36TensorWorkError> {
        stored.insert(stored.end(), c.begin(), c.end());
        return {};
      }));
  EXPECT_EQ(stored, norm_bytes);
  EXPECT_EQ(*workspace->reconcile_preserved(), *reconciled);
  const auto header = preserved_safetensors_header(preserved);
  ASSERT_TRUE(header);
  EXPECT_EQ(header->size() % 8, 0u);

  // Verified reads through the preserved-tensor interface: exact bytes in chunks of at most
  // 64 KiB, digests that match the manifest, and a change on disk refused after delivery.
  PreservedTensorSource& source = *admitted;
  const std::string in_proj = "model.language_model.layers.0.linear_attn.in_proj_a.weight";
  std::size_t largest = 0;
  const auto zeros = visit_all(source, in_proj, std::size_t{1} << 20, &largest);
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, Bytes(places.at(in_proj).length, 0));
  EXPECT_EQ(largest, 65536u);
  const auto norm_read = visit_all(source, norm, 4096);
  ASSERT_TRUE(norm_read);
  EXPECT_EQ(*norm_read, norm_bytes);
  auto hasher = source.source_tensor_semantic_hasher(norm);
  ASSERT_TRUE(hasher);
  hasher->hasher.update(norm_bytes);
  EXPECT_EQ(*std::move(*hasher).finalize(), **find_semantic_tensor(admitted->proof().manifest(), norm));
  Bytes changed = norm_bytes;
  changed[100] ^= 0x40;
  overwrite(places.at(norm), changed);
  const auto refused = visit_all(source, norm, 4096);
  ASSERT_FALSE(refused);
  ASSERT_EQ(refused.error().index(), 0u);
  EXPECT_EQ(std::get<0>(refused.error()).message(),
            "missing tensor: verified Qwen3.5 source tensor `" + norm + "` changed after semantic identity verification");
}

}  // namespace
}  // namespace quarvel
