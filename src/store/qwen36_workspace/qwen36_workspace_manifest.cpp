/*
 * Converts the workspace manifest between its in-memory form and one fixed byte layout, and checks
 * it against a plan. The layout is a header, the counted additive slots, the counted and
 * length-prefixed receipts, and a checksum over all that precedes it. Writing measures everything
 * first and then fills one buffer; reading checks each field and finally encodes the result again,
 * accepting only the bytes the writer would produce. Decoding says nothing about which workspace
 * the manifest belongs to, so validate has to follow it. The slot functions use the same slot
 * layout on their own, so writer and reader must change together.
 */
#include "store/qwen36_workspace/qwen36_workspace_manifest.hpp"

#include <algorithm>

#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

constexpr std::uint8_t kBf16Tag = 1;
constexpr std::uint8_t kSlotState = 0;
constexpr std::uint64_t kNameLimit = 65536;
constexpr std::uint64_t kRankLimit = 32;
// These counts bound the tags accepted on reading: roles 1 to 15, scopes 1 to 3. An enum value
// added at the end needs its count raised here, or the writer would emit a tag that the reader
// refuses.
constexpr std::size_t kRoleCount = 15;
constexpr std::size_t kScopeCount = 3;
// magic, version, four digests, status, summary
constexpr std::uint64_t kHeaderBytes = 8 + 1 + 4 * 32 + 1 + 8 * 8;
constexpr std::uint64_t kChecksumBytes = 32;
// Name length 4, four one-byte tags, coefficients 8, digest 32 and rank 4 make 52; the name and
// the dimensions come on top.
constexpr std::uint64_t kSlotFixedBytes = 52;

// Stored tags are the enum value plus one, so value 0 is written as 1 and a zero byte is no valid
// scope or role; the decoders subtract the one again.
std::uint8_t tag_of(auto value) { return static_cast<std::uint8_t>(static_cast<unsigned>(value) + 1); }

Digest32 checksum_of(std::span<const std::uint8_t> body) { return domain_hash(contexts::kQwen36WorkspaceChecksum, body); }

// The writer's checks of one slot; its record length.
Result<std::uint64_t, E> checked_slot_length(const Qwen36AdditiveWorkSlot& slot) {
  const std::string_view name = slot.name;
  if (name.empty() || name.size() > kNameLimit || !is_valid_utf8(name)) {
    return unexpected(E::malformed("additive tensor name"));
  }
  // Zero dimensions are refused here because the product test below would accept a shape
  // containing 0 together with 0 coefficients.
  if (slot.shape.empty() || slot.shape.size() > kRankLimit || std::ranges::find(slot.shape, 0u) != slot.shape.end()) {
    return unexpected(E::malformed("additive tensor shape"));
  }
  QV_ASSIGN_OR_RETURN(const std::uint64_t product, checked_coefficients(slot.shape));
  // The stored count must agree with the shape: {4096, 1024} goes only with 4194304 coefficients.
  if (product != slot.coefficients) return unexpected(E::malformed("additive tensor shape"));
  // A 12-byte name with two dimensions takes 52 + 12 + 16 = 80 bytes. This must equal what
  // put_slot appends, since buffers are reserved from it.
  return kSlotFixedBytes + name.size() + 8 * slot.shape.size();
}

// Appends to a vector whose capacity the caller reserved.
void put_bytes(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Checks nothing itself: callers run checked_slot_length first, which keeps the name within 65536
// bytes and the rank within 32, so the casts to 32 bits lose nothing. The field order is the one
// decode_additive_slot reads.
void put_slot(std::vector<std::uint8_t>& out, const Qwen36AdditiveWorkSlot& slot) {
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(slot.name.size()));
  put_bytes(out, std::span(reinterpret_cast<const std::uint8_t*>(slot.name.data()), slot.name.size()));
  out.push_back(kBf16Tag);
  out.push_back(tag_of(slot.scope));
  out.push_back(tag_of(slot.role));
  out.push_back(kSlotState);
  append_le<std::uint64_t>(out, slot.coefficients);
  put_bytes(out, slot.semantic_digest);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(slot.shape.size()));
  for (const std::uint64_t d : slot.shape) append_le<std::uint64_t>(out, d);
}

}  // namespace

// --- slot records -----------------------------------------------------------------------------

Result<Qwen35TensorRole, Qwen36TensorWorkError> role_from_tag(std::uint8_t tag) {
  // Tag 1 becomes role value 0 and tag 15 becomes 14; 0 and 16 are refused before the cast.
  if (tag < 1 || tag > kRoleCount) return unexpected(E::malformed("additive tensor role"));
  return static_cast<Qwen35TensorRole>(tag - 1);
}

// An empty shape gives 1 and a zero dimension gives 0, so callers that need a real tensor shape
// must refuse both themselves, as the two in this file do. Two dimensions of 2^32 overflow at the
// second factor and return an error instead of wrapping.
Result<std::uint64_t, Qwen36TensorWorkError> checked_coefficients(std::span<const std::uint64_t> shape) {
  std::uint64_t product = 1;
  for (const std::uint64_t d : shape) {
    if (!checked_mul_into(product, d)) return unexpected(E::overflow("additive tensor coefficients"));
  }
  return product;
}

Result<void, Qwen36TensorWorkError> append_additive_slot(std::vector<std::uint8_t>& out,
                                                         const Qwen36AdditiveWorkSlot& slot) {
  // An invalid slot fails here, before out is touched.
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, checked_slot_length(slot));
  const auto wanted = checked_add(out.size(), length);
  if (!wanted) return unexpected(E::allocation());
  if (*wanted > out.capacity()) {
    // At least doubling the capacity keeps repeated appends from reallocating each time: with 90
    // bytes used of 100 and an 80-byte slot, 170 are needed and 200 are asked for.
    QV_TRY_MAP(try_reserve_exact(out, std::max<std::uint64_t>(*wanted, 2 * out.capacity())), E::from_alloc);
  }
  put_slot(out, slot);
  return {};
}

Result<Qwen36AdditiveWorkSlot, Qwen36TensorWorkError> decode_additive_slot(WorkspaceCursor& cursor) {
  Qwen36AdditiveWorkSlot slot;
  QV_ASSIGN_OR_RETURN(const std::uint32_t name_length, cursor.u32());
  // The length is checked before any bytes are taken or copied, so a damaged 32-bit value cannot
  // ask for a huge name.
  if (name_length == 0 || name_length > kNameLimit) return unexpected(E::malformed("additive tensor name"));
  QV_ASSIGN_OR_RETURN(const auto name, cursor.take(name_length));
  const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
  if (!is_valid_utf8(text)) return unexpected(E::malformed("additive tensor name"));
  // text only views the cursor's input, so the name is copied for the slot to outlive that buffer.
  QV_TRY_MAP(try_allocate([&] { slot.name.assign(text); }), E::from_alloc);
  QV_ASSIGN_OR_RETURN(const std::uint8_t dtype, cursor.u8());
  if (dtype != kBf16Tag) return unexpected(E::malformed("additive tensor dtype"));
  QV_ASSIGN_OR_RETURN(const std::uint8_t scope, cursor.u8());
  if (scope < 1 || scope > kScopeCount) return unexpected(E::malformed("additive tensor scope"));
  slot.scope = static_cast<Qwen35TensorScope>(scope - 1);
  QV_ASSIGN_OR_RETURN(const std::uint8_t role, cursor.u8());
  QV_ASSIGN_OR_RETURN(slot.role, role_from_tag(role));
  QV_ASSIGN_OR_RETURN(const std::uint8_t state, cursor.u8());
  if (state != kSlotState) return unexpected(E::malformed("additive tensor state"));
  QV_ASSIGN_OR_RETURN(slot.coefficients, cursor.u64());
  QV_ASSIGN_OR_RETURN(slot.semantic_digest, cursor.digest());
  QV_ASSIGN_OR_RETURN(const std::uint32_t rank, cursor.u32());
  // The limit comes before the reservation, which therefore holds at most 32 dimensions, or 256
  // bytes.
  if (rank == 0 || rank > kRankLimit) return unexpected(E::malformed("additive tensor rank"));
  QV_TRY_MAP(try_reserve_exact(slot.shape, rank), E::from_alloc);
  for (std::uint32_t i = 0; i < rank; ++i) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t d, cursor.u64());
    slot.shape.push_back(d);
  }
  if (std::ranges::find(slot.shape, 0u) != slot.shape.end()) return unexpected(E::malformed("additive tensor shape"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t product, checked_coefficients(slot.shape));
  // The count is stored although the shape implies it, so a disagreement between the two exposes a
  // malformed slot.
  if (product != slot.coefficients) return unexpected(E::malformed("additive tensor coefficients"));
  return slot;
}

// --- the manifest -----------------------------------------------------------------------------

Result<WorkspaceManifest, Qwen36TensorWorkError> WorkspaceManifest::of_plan(const WorkspacePlan& plan,
                                                                            std::vector<TensorRecordReceipt> receipts) {
  WorkspaceManifest m;
  // The slots are copied because the plan is only borrowed, while the receipts are taken over.
  // Nothing is compared here; the caller runs validate on the result.
  QV_TRY_MAP(try_allocate([&] { m.additive_slots.assign(plan.additive_slots().begin(), plan.additive_slots().end()); }),
             E::from_alloc);
  m.preserved_receipts = std::move(receipts);
  m.proof_id = plan.proof_id();
  m.manifest_id = plan.manifest_id();
  m.model_id = plan.model_id();
  m.policy_digest = plan.policy_digest();
  m.summary = plan.summary();
  return m;
}

Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> WorkspaceManifest::canonical_bytes(
    std::uint64_t count_limit) const {
  // The reader applies the same limit to both counts, so it has to be given a limit no smaller
  // than the one used for writing.
  if (additive_slots.size() > count_limit) return unexpected(E::malformed("additive tensor count"));
  if (preserved_receipts.size() > count_limit) return unexpected(E::malformed("preserved tensor count"));

  // Every length is known before the one buffer is reserved, and nothing grows past the
  // manifest limit on the way there.
  const auto too_large = [] { return unexpected(E::malformed("workspace too large")); };
  // The 4 is the slot count field. With no slots and no receipts the sum ends at 202 + 4 + 4 + 32
  // = 242 bytes.
  std::uint64_t total = kHeaderBytes + 4;
  for (const Qwen36AdditiveWorkSlot& slot : additive_slots) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t length, checked_slot_length(slot));
    total += length;  // at most 866 slots of at most 65,844 bytes each in practice; bounded below
    if (total > kQwen36WorkspaceManifestLimit) return too_large();
  }
  total += 4;
  // A receipt's length is known only once it is encoded, so the encodings are kept from this
  // measuring pass and copied out in the writing pass.
  std::vector<std::vector<std::uint8_t>> receipts;
  QV_TRY_MAP(try_reserve_exact(receipts, preserved_receipts.size()), E::from_alloc);
  for (const TensorRecordReceipt& receipt : preserved_receipts) {
    auto bytes = receipt.canonical_bytes();
    if (!bytes) return unexpected(E::store(std::move(bytes).error()));
    // The length prefix has 32 bits; a longer receipt would be cut off by the cast below.
    if (bytes->size() > UINT32_MAX) return unexpected(E::overflow("tensor receipt"));
    total += 4 + bytes->size();
    if (total > kQwen36WorkspaceManifestLimit) return too_large();
    receipts.push_back(std::move(*bytes));
  }
  total += kChecksumBytes;
  if (total > kQwen36WorkspaceManifestLimit) return too_large();

  std::vector<std::uint8_t> out;
  // The appends below rely on this one reservation, so a field added to them must also be counted
  // in total.
  QV_TRY_MAP(try_reserve_exact(out, total), E::from_alloc);
  put_bytes(out, kQwen36WorkspaceMagic);
  out.push_back(kQwen36WorkspaceVersion);
  put_bytes(out, proof_id.bytes());
  put_bytes(out, manifest_id.bytes());
  put_bytes(out, model_id);
  put_bytes(out, policy_digest);
  out.push_back(kQwen36MeasuredStatus);
  append_work_summary(out, summary);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(additive_slots.size()));
  for (const Qwen36AdditiveWorkSlot& slot : additive_slots) put_slot(out, slot);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(receipts.size()));
  for (const auto& receipt : receipts) {
    append_le<std::uint32_t>(out, static_cast<std::uint32_t>(receipt.size()));
    put_bytes(out, receipt);
  }
  // The digest is complete before put_bytes appends it, so it covers every byte before it and not
  // itself. It has to stay the last thing written.
  put_bytes(out, checksum_of(out));
  return out;
}

Result<WorkspaceManifest, Qwen36TensorWorkError> WorkspaceManifest::from_canonical_bytes(
    std::span<const std::uint8_t> bytes, std::uint64_t count_limit) {
  // Magic and checksum alone take 8 + 32 = 40 bytes. Beyond that, taking the last 32 and the first
  // 8 bytes stays in range, and 41 bytes leave a body of magic plus one version byte.
  if (bytes.size() <= 40) return unexpected(E::malformed("truncated workspace"));
  const auto body = bytes.first(bytes.size() - kChecksumBytes);
  // Tested before any field is read, so accidental damage anywhere in the file shows up as a
  // checksum error rather than as some odd field value.
  if (!std::ranges::equal(checksum_of(body), bytes.last(kChecksumBytes))) {
    return unexpected(E::malformed("workspace checksum"));
  }
  if (!std::ranges::equal(bytes.first(8), kQwen36WorkspaceMagic)) return unexpected(E::malformed("workspace magic"));

  // The cursor runs over the body only, so no field can reach into the checksum, and the end it
  // tests for is where the checksum begins. It starts at 8, behind the magic already compared.
  WorkspaceCursor cursor(body, 8);
  WorkspaceManifest m;
  QV_ASSIGN_OR_RETURN(const std::uint8_t version, cursor.u8());
  if (version != kQwen36WorkspaceVersion) return unexpected(E::malformed("workspace version"));
  QV_ASSIGN_OR_RETURN(m.proof_id, cursor.content_id());
  QV_ASSIGN_OR_RETURN(m.manifest_id, cursor.content_id());
  QV_ASSIGN_OR_RETURN(m.model_id, cursor.digest());
  QV_ASSIGN_OR_RETURN(m.policy_digest, cursor.digest());
  QV_TRY(cursor.measured_status());
  QV_ASSIGN_OR_RETURN(m.summary, cursor.summary());

  QV_ASSIGN_OR_RETURN(const std::uint32_t slot_count, cursor.u32());
  // Bounded before the reservation, since a damaged count could otherwise ask for room for about
  // four billion slots.
  if (slot_count > count_limit) return unexpected(E::malformed("additive tensor count"));
  QV_TRY_MAP(try_reserve_exact(m.additive_slots, slot_count), E::from_alloc);
  for (std::uint32_t i = 0; i < slot_count; ++i) {
    QV_ASSIGN_OR_RETURN(Qwen36AdditiveWorkSlot slot, decode_additive_slot(cursor));
    m.additive_slots.push_back(std::move(slot));
  }

  QV_ASSIGN_OR_RETURN(const std::uint32_t receipt_count, cursor.u32());
  if (receipt_count > count_limit) return unexpected(E::malformed("preserved tensor count"));
  QV_TRY_MAP(try_reserve_exact(m.preserved_receipts, receipt_count), E::from_alloc);
  for (std::uint32_t i = 0; i < receipt_count; ++i) {
    QV_ASSIGN_OR_RETURN(const std::uint32_t length, cursor.u32());
    // An empty receipt is refused, and the cap is applied before the bytes are taken and decoded.
    if (length == 0 || length > kQwen36WorkspaceReceiptLimit) return unexpected(E::malformed("tensor receipt length"));
    QV_ASSIGN_OR_RETURN(const auto receipt_bytes, cursor.take(length));
    auto receipt = TensorRecordReceipt::from_canonical_bytes(receipt_bytes);
    if (!receipt) return unexpected(E::store(std::move(receipt).error()));
    m.preserved_receipts.push_back(std::move(*receipt));
  }
  if (!cursor.at_end()) return unexpected(E::malformed("workspace trailing bytes"));

  // Encoding again and comparing with the whole input, checksum included, leaves one accepted byte
  // form for each manifest. The workspace identity is computed from the bytes, so two spellings of
  // the same content would otherwise get different identities.
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> again, m.canonical_bytes(count_limit));
  if (!std::ranges::equal(again, bytes)) return unexpected(E::malformed("noncanonical workspace"));
  return m;
}

// Compares descriptions only and opens no record; the stored bytes are proven separately by
// verify_preserved_receipt.
Result<void, Qwen36TensorWorkError> WorkspaceManifest::validate(const WorkspacePlan& plan) const {
  // The size comparison at the end of this condition is what keeps the plan index in the loop
  // below within range.
  if (proof_id != plan.proof_id() || manifest_id != plan.manifest_id() || model_id != plan.model_id() ||
      policy_digest != plan.policy_digest() || summary != plan.summary() ||
      !std::ranges::equal(additive_slots, plan.additive_slots()) ||
      preserved_receipts.size() != plan.preserved().size()) {
    return unexpected(E::mismatch("workspace source or policy binding"));
  }
  for (std::size_t i = 0; i < preserved_receipts.size(); ++i) {
    // Matching goes by position: receipt i must describe plan entry i, so order counts and not
    // just membership. reopen_workspace pairs the two lists by the same index.
    if (!preserved_receipts[i].matches_spec(plan.preserved()[i].spec)) {
      return unexpected(E::mismatch("workspace preserved tensor"));
    }
  }
  return {};
}

}  // namespace quarvel
