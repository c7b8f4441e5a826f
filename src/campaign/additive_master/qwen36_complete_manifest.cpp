/*
 * Builds, encodes and reads back the seal that records a campaign's masters. A manifest comes
 * either from live receipts through from_masters or from stored bytes through
 * from_canonical_bytes. The reader encodes its result again with canonical_bytes, so writer and
 * reader must change together, field for field. The limits on receipt count and total size hold on
 * both sides. receipt then condenses a manifest and its bytes into the smaller value that leaves
 * the campaign.
 */
#include "campaign/additive_master/qwen36_complete_manifest.hpp"

#include <algorithm>

#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// The count field sits at offset 309 and takes 4 bytes, so the receipts start at 313. Adding the
// 32 checksum bytes gives 345, the smallest seal the reader takes; a new field before the receipts
// has to move this value and that minimum together.
constexpr std::uint64_t kFixedBytes = 313;  // everything before the receipts
constexpr std::uint64_t kChecksumBytes = 32;
constexpr std::uint16_t kVersion = 1;

Digest32 checksum_of(std::span<const std::uint8_t> body) {
  return domain_hash(contexts::kQwen36CompletionChecksum, body);
}

// Fixed width and little-endian, so the digest does not depend on the byte order of the host.
void put_u64(Blake3Hasher& h, std::uint64_t v) {
  std::uint8_t b[8];
  store_le<std::uint64_t>(b, v);
  h.update(b, sizeof b);
}

}  // namespace

// The receipts are hashed in sequence, so the same set in another order gives another identity.
// The length ahead of each name keeps the name's bytes from running into the fields beside it;
// without it, two different lists could feed the hash the same input.
Digest32 derive_master_set_id(std::span<const Qwen36AdditiveMasterReceipt> receipts) {
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kQwen36MasterSet);
  put_u64(h, receipts.size());
  for (const Qwen36AdditiveMasterReceipt& r : receipts) {
    put_u64(h, r.ordinal());
    put_u64(h, r.record().info.name.size());
    h.update(r.record().info.name);
    h.update(r.master_identity().data(), r.master_identity().size());
  }
  return h.finalize();
}

// Only an excess of receipts is refused here. A shorter list builds a manifest with a smaller
// count, so coverage of every additive tensor is for the caller to establish.
Result<CompleteManifest, Qwen36TensorWorkError> CompleteManifest::from_masters(
    const Qwen36WorkspaceReceipt& base, const ContentId& campaign_id, std::uint64_t additive_coefficients,
    std::vector<Qwen36AdditiveMasterReceipt> receipts) {
  if (receipts.size() > base.summary.additive_tensors) return unexpected(E::mismatch("additive master count"));
  CompleteManifest m;
  // The identity, and the count below, are taken while receipts still holds its elements; the move
  // after them ends that.
  m.master_set_id = derive_master_set_id(receipts);
  m.summary = base.summary;
  m.summary.deferred_mtp_tensors = receipts.size();
  m.receipts = std::move(receipts);
  m.workspace_id = base.workspace_id;
  m.proof_id = base.proof_id;
  m.manifest_id = base.manifest_id;
  m.model_id = base.model_id;
  m.policy_digest = base.policy_digest;
  m.campaign_id = campaign_id;
  m.additive_coefficients = additive_coefficients;
  return m;
}

// Receipts are encoded first, so the final size is known and checked before the output is reserved
// in one piece. Two receipts of 1000 bytes give a body of 313 + 2 * 1004 = 2321 bytes and a seal
// of 2353.
Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> CompleteManifest::canonical_bytes() const {
  if (receipts.size() > kQwen36PinnedWorkTotals.active_tensors) return unexpected(E::malformed("complete master count"));
  std::vector<std::vector<std::uint8_t>> encoded;
  QV_TRY_MAP(try_reserve_exact(encoded, receipts.size()), E::from_alloc);
  std::uint64_t body = kFixedBytes;
  for (const Qwen36AdditiveMasterReceipt& r : receipts) {
    QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, r.canonical_bytes());
    // The length has to fit the u32 prefix written below, where the cast would otherwise drop its
    // high bits.
    if (bytes.size() >= (std::uint64_t{1} << 32)) return unexpected(E::overflow("complete master receipt"));
    // At most 866 receipts of at most 512 KiB: the sum cannot overflow.
    body += 4 + bytes.size();
    encoded.push_back(std::move(bytes));
  }
  if (body > kQwen36CompletionLimit - kChecksumBytes) return unexpected(E::malformed("completion seal too large"));

  std::vector<std::uint8_t> out;
  QV_TRY_MAP(try_reserve_exact(out, body + kChecksumBytes), E::from_alloc);
  out.insert(out.end(), kQwen36CompletionMagic.begin(), kQwen36CompletionMagic.end());
  append_le<std::uint16_t>(out, kVersion);
  append_le<std::uint16_t>(out, 0);
  // The reader takes these five digests by position and nothing in the bytes tells one from
  // another, so their order here is part of the format.
  for (const Digest32* d : {&workspace_id.bytes(), &proof_id.bytes(), &manifest_id.bytes(), &model_id, &policy_digest}) {
    out.insert(out.end(), d->begin(), d->end());
  }
  out.push_back(kQwen36MeasuredStatus);
  out.insert(out.end(), campaign_id.bytes().begin(), campaign_id.bytes().end());
  out.insert(out.end(), master_set_id.begin(), master_set_id.end());
  append_le<std::uint64_t>(out, additive_coefficients);
  append_work_summary(out, summary);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(encoded.size()));
  for (const auto& bytes : encoded) {
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(bytes.size()));
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  // Computed while out holds the body alone, which is the same range the reader hashes.
  const Digest32 sum = checksum_of(out);
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

Result<CompleteManifest, Qwen36TensorWorkError> CompleteManifest::from_canonical_bytes(
    std::span<const std::uint8_t> bytes) {
  // The lower bound also keeps the subtraction below from wrapping and the header reads at offsets
  // 8 and 10 inside the span.
  if (bytes.size() < kQwen36CompletionMinBytes || bytes.size() > kQwen36CompletionLimit) {
    return unexpected(E::malformed("completion seal"));
  }
  const auto body = bytes.first(bytes.size() - kChecksumBytes);
  // Compared before any field is parsed, so damage is reported as a checksum failure and not as
  // whichever field it hit.
  if (!std::ranges::equal(checksum_of(body), bytes.last(kChecksumBytes))) {
    return unexpected(E::malformed("completion seal checksum"));
  }
  if (!std::ranges::equal(bytes.first(8), kQwen36CompletionMagic) || load_le<std::uint16_t>(bytes.data() + 8) != kVersion ||
      load_le<std::uint16_t>(bytes.data() + 10) != 0) {
    return unexpected(E::malformed("completion seal header"));
  }
  // Starts after the magic, version and reserved word (8 + 2 + 2 bytes) and stops before the
  // checksum, so at_end below means that the receipts filled the body exactly.
  CanonicalCursor cursor(body, 12);
  CompleteManifest m;
  QV_ASSIGN_OR_RETURN(m.workspace_id, cursor.content_id());
  QV_ASSIGN_OR_RETURN(m.proof_id, cursor.content_id());
  QV_ASSIGN_OR_RETURN(m.manifest_id, cursor.content_id());
  QV_ASSIGN_OR_RETURN(m.model_id, cursor.digest());
  QV_ASSIGN_OR_RETURN(m.policy_digest, cursor.digest());
  QV_TRY(cursor.measured_status());
  QV_ASSIGN_OR_RETURN(m.campaign_id, cursor.content_id());
  QV_ASSIGN_OR_RETURN(m.master_set_id, cursor.digest());
  QV_ASSIGN_OR_RETURN(m.additive_coefficients, cursor.u64());
  QV_ASSIGN_OR_RETURN(m.summary, cursor.summary());
  QV_ASSIGN_OR_RETURN(const std::uint32_t count, cursor.u32());
  // Bounded before the reservation, so a wrong count cannot ask for a huge allocation.
  if (count > kQwen36PinnedWorkTotals.active_tensors) return unexpected(E::malformed("complete master count"));
  QV_TRY_MAP(try_reserve_exact(m.receipts, count), E::from_alloc);
  for (std::uint32_t i = 0; i < count; ++i) {
    QV_ASSIGN_OR_RETURN(const std::uint32_t length, cursor.u32());
    if (length == 0 || length > kQwen36MasterReceiptLimit) {
      return unexpected(E::malformed("complete master receipt length"));
    }
    QV_ASSIGN_OR_RETURN(const auto receipt_bytes, cursor.take(length));
    QV_ASSIGN_OR_RETURN(Qwen36AdditiveMasterReceipt receipt,
                        Qwen36AdditiveMasterReceipt::from_canonical_bytes(receipt_bytes));
    m.receipts.push_back(std::move(receipt));
  }
  if (!cursor.at_end()) return unexpected(E::malformed("completion seal trailing bytes"));
  // Catches input whose fields all parse but which the writer would have laid out differently.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> again, m.canonical_bytes());
  if (!std::ranges::equal(again, bytes)) return unexpected(E::malformed("noncanonical completion seal"));
  return m;
}

// The identity covers all of bytes, trailing checksum included. Nothing here compares bytes with
// the manifest, so the caller must pass this manifest's own encoding.
Qwen36CompleteWorkspaceReceipt CompleteManifest::receipt(std::span<const std::uint8_t> bytes) const {
  return Qwen36CompleteWorkspaceReceipt{
      .summary = summary,
      .completion_id = ContentId::of_bytes(bytes),
      .base_workspace_id = workspace_id,
      .campaign_id = campaign_id,
      .master_set_id = master_set_id,
      .source_model_id = model_id,
      .additive_coefficients = additive_coefficients,
      .completion_bytes = bytes.size(),
  };
}

}  // namespace quarvel
