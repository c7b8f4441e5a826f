/*
 * Checks a planned list of masters and turns it into the byte strings that define a campaign. Both
 * ways of building a spec end in create, which validates the list and encodes the catalog, so a
 * spec rebuilt from receipts compares equal to the planned one when the masters are equal. The
 * masters are then matched against a base workspace by validate_spec_against_base, and the
 * coefficient total it returns goes into campaign_descriptor_bytes together with the spec. Nothing
 * here keeps state between calls, and failures come back as error values.
 */
#include "campaign/additive_master/qwen36_additive_campaign_definition.hpp"

#include <algorithm>

#include "store/qwen36_workspace/qwen36_record_cursor.hpp"
#include "format/contexts.hpp"
#include "format/identity.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// One past the largest u32. Counts and lengths are tested with >= against it before they are cast,
// so the casts to u32 cannot truncate.
constexpr std::uint64_t kU32Limit = std::uint64_t{1} << 32;
// Magic 8, version 2, reserved 2 and count 4 make 16.
constexpr std::uint64_t kCatalogHeaderBytes = 16;
// The sum of the fields is 12 + 160 + 1 + 32 + 32 + 8 + 64 + 4 = 313. The size limit and the
// reservation both rest on it, so it must change with the fields that campaign_descriptor_bytes
// writes.
constexpr std::uint64_t kDescriptorFixedBytes = 313;  // everything before the catalog
constexpr std::uint64_t kChecksumBytes = 32;

// Appends to a buffer, growing it by doubling; a failed growth is Allocation.
Result<void, E> append(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
  const auto wanted = checked_add(out.size(), bytes.size());
  if (!wanted) return unexpected(E::allocation());
  // Doubling keeps repeated small appends from copying the buffer each time. A full 16-byte buffer
  // that takes 4 more bytes asks for max(20, 32) = 32; taking 500 more after that asks for 520,
  // since doubling would not be enough.
  if (*wanted > out.capacity()) {
    QV_TRY_MAP(try_reserve_exact(out, std::max<std::uint64_t>(*wanted, 2 * out.capacity())), E::from_alloc);
  }
  out.insert(out.end(), bytes.begin(), bytes.end());
  return {};
}

// Writes 12 bytes with plain inserts, so callers reserve room first to have a failed allocation
// reported as an error value.
void put_header(std::vector<std::uint8_t>& out, const std::array<std::uint8_t, 8>& magic) {
  out.insert(out.end(), magic.begin(), magic.end());
  append_le<std::uint16_t>(out, kQwen36CampaignRecordVersion);
  append_le<std::uint16_t>(out, 0);
}

// Every identity a master carries: the seven digests and the optional ones that are present.
bool has_zero_identity(const DravV2MasterTensorSpec& m) {
  const DravV2MasterEvidence& e = m.evidence();
  for (const Digest32* d : {&m.source_model_id(), &m.semantic_source_digest(), &m.source_tensor_digest(),
                            &e.recipe_digest, &e.reference_solver_id, &e.activation_cache_digest,
                            &e.curvature_evidence_digest}) {
    if (digest_is_zero(*d)) return true;
  }
  // An absent optional digest is accepted; one that is present but all zero is not.
  return (e.extra_evidence_digest && digest_is_zero(*e.extra_evidence_digest)) ||
         (e.parent_lineage_digest && digest_is_zero(*e.parent_lineage_digest));
}

// What every master of a campaign shares with the first: model identity, recipe, solver, the
// sixth digest, fit constraint, track count, and the campaign's track.
bool shares_recipe(const DravV2MasterTensorSpec& m, const DravV2MasterTensorSpec& first, std::uint8_t track) {
  // The semantic source, source tensor and curvature digests are not compared, so they may differ
  // from master to master.
  return m.source_model_id() == first.source_model_id() &&
         m.evidence().recipe_digest == first.evidence().recipe_digest &&
         m.evidence().reference_solver_id == first.evidence().reference_solver_id &&
         m.evidence().activation_cache_digest == first.evidence().activation_cache_digest &&
         m.constraint() == first.constraint() && m.pmax() == first.pmax() && m.evidence().track == track;
}

// The identity and encoding checks every master passes, the first included.
Result<void, E> check_identities_and_encoding(const DravV2MasterTensorSpec& m) {
  if (has_zero_identity(m)) return unexpected(E::malformed("zero additive campaign identity"));
  // The bytes are dropped here; encoding is tried only to learn whether it succeeds.
  // encode_master_catalog encodes each master again.
  auto bytes = m.canonical_bytes();
  if (!bytes) return unexpected(E::master(std::move(bytes).error()));
  return {};
}

}  // namespace

ContentId qwen36_master_codec_id() {
  // The identity depends on the tag's characters alone, so a changed tag changes the descriptor of
  // every campaign.
  const std::string_view tag = contexts::kTensorMasterRadix3Tag;
  return ContentId::of_bytes(std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size()));
}

Result<Qwen36AdditiveCampaignSpec, Qwen36TensorWorkError> Qwen36AdditiveCampaignSpec::create(
    std::vector<DravV2MasterTensorSpec> masters) {
  if (masters.empty() || masters.size() > kQwen36PinnedWorkTotals.active_tensors) {
    return unexpected(E::malformed("additive campaign tensor count"));
  }
  // Tested ahead of the general validation so that a first master on another track is reported as
  // refined, not as a mismatch. A later master on track 1 behind a first on track 0 fails as a
  // common recipe mismatch instead.
  if (masters.front().evidence().track != 0) return unexpected(E::refined_campaign_unverified());
  QV_TRY(validate_expected_master_track(masters, 0));
  // Encoded while the list is in its validated order. The move below keeps that order, so the
  // catalog still describes the masters it is stored with.
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> catalog, encode_master_catalog(masters));
  // Exactly sized: the list is kept as long as the campaign, never grown again.
  if (masters.capacity() != masters.size()) {
    std::vector<DravV2MasterTensorSpec> exact;
    QV_TRY_MAP(try_reserve_exact(exact, masters.size()), E::from_alloc);
    std::ranges::move(masters, std::back_inserter(exact));
    masters = std::move(exact);
  }
  return Qwen36AdditiveCampaignSpec(std::move(masters), std::move(catalog));
}

Result<Qwen36AdditiveCampaignSpec, Qwen36TensorWorkError> Qwen36AdditiveCampaignSpec::from_complete_manifest(
    std::span<const Qwen36AdditiveMasterReceipt> receipts) {
  std::vector<DravV2MasterTensorSpec> masters;
  // With room for every receipt reserved here, the push_back calls below do not allocate. No
  // receipts at all leaves the list empty, which create refuses.
  QV_TRY_MAP(try_reserve_exact(masters, receipts.size()), E::from_alloc);
  for (const Qwen36AdditiveMasterReceipt& receipt : receipts) {
    auto master = DravV2MasterTensorSpec::from_canonical_bytes(receipt.record().info.schema_metadata);
    if (!master) return unexpected(E::master(std::move(master).error()));
    // Checked for every master, because create looks at the first master's track only for this
    // error and does not look at parent lineage.
    if (master->evidence().track != 0 || master->evidence().parent_lineage_digest) {
      return unexpected(E::refined_campaign_unverified());
    }
    masters.push_back(std::move(*master));
  }
  return create(std::move(masters));
}

Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> encode_master_catalog(
    std::span<const DravV2MasterTensorSpec> masters) {
  // An empty list is accepted here and gives the bare 16-byte header with count 0; the refusal of
  // empty campaigns lies in create and validate_expected_master_track.
  if (masters.size() >= kU32Limit) return unexpected(E::overflow("master catalog count"));
  std::vector<std::uint8_t> out;
  QV_TRY_MAP(try_reserve_exact(out, kCatalogHeaderBytes), E::from_alloc);
  put_header(out, kQwen36MasterCatalogMagic);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(masters.size()));
  for (const DravV2MasterTensorSpec& master : masters) {
    auto record = master.canonical_bytes();
    if (!record) return unexpected(E::master(std::move(record).error()));
    if (record->size() >= kU32Limit) return unexpected(E::overflow("master metadata"));
    // A record is at most 128 KiB and the catalog at most 32 MiB: no sum here overflows.
    if (out.size() + 4 + record->size() > kQwen36CampaignRecordLimit) {
      // The 4 stands for the length prefix. A catalog of exactly 33,554,432 bytes still passes,
      // and one byte more is refused before the entry is written.
      return unexpected(E::malformed("master catalog too large"));
    }
    // The prefix is built on the side so that it too goes through append, which reports a failed
    // growth as an error.
    std::array<std::uint8_t, 4> length{};
    store_le<std::uint32_t>(length.data(), static_cast<std::uint32_t>(record->size()));
    QV_TRY(append(out, length));
    QV_TRY(append(out, *record));
  }
  return out;
}

Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> campaign_descriptor_bytes(
    const Qwen36WorkspaceReceipt& base, const Qwen36AdditiveCampaignSpec& spec, std::uint64_t total_coefficients) {
  const std::span<const std::uint8_t> catalog = spec.catalog();
  if (catalog.size() >= kU32Limit) return unexpected(E::overflow("master catalog"));
  // The catalog is at most 32 MiB, so the sum fits; the limit is judged before the checksum.
  const std::uint64_t body = kDescriptorFixedBytes + catalog.size();
  // This leaves 33,554,432 - 32 - 313 = 33,554,087 bytes for the catalog, so a catalog that passed
  // its own limit can still be too large for a descriptor.
  if (body > kQwen36CampaignRecordLimit - kChecksumBytes) {
    return unexpected(E::malformed("additive campaign descriptor too large"));
  }
  std::vector<std::uint8_t> out;
  // Reserves the final length at once, which lets the fields below be added with plain inserts.
  QV_TRY_MAP(try_reserve_exact(out, body + kChecksumBytes), E::from_alloc);
  put_header(out, kQwen36CampaignDescriptorMagic);
  // This order is part of the format and feeds the campaign identity, so it must not change within
  // a version.
  for (const Digest32* d : {&base.workspace_id.bytes(), &base.proof_id.bytes(), &base.manifest_id.bytes(),
                            &base.model_id, &base.policy_digest}) {
    out.insert(out.end(), d->begin(), d->end());
  }
  out.push_back(kQwen36MeasuredStatus);
  // Copied by value because the ContentId it comes from is a temporary; the catalog identity below
  // can be a reference since the spec owns it.
  const Digest32 codec = qwen36_master_codec_id().bytes();
  out.insert(out.end(), codec.begin(), codec.end());
  const Digest32& catalog_id = spec.catalog_id().bytes();
  out.insert(out.end(), catalog_id.begin(), catalog_id.end());
  // Written as passed in, without being recomputed from the masters.
  append_le<std::uint64_t>(out, total_coefficients);
  append_work_summary(out, base.summary);
  append_le<std::uint32_t>(out, static_cast<std::uint32_t>(catalog.size()));
  out.insert(out.end(), catalog.begin(), catalog.end());
  // Must come after the last field: the hash covers what the buffer holds at this point, and the
  // checksum itself is appended afterwards.
  const Digest32 sum = domain_hash(contexts::kQwen36CampaignChecksum, out);
  out.insert(out.end(), sum.begin(), sum.end());
  return out;
}

Result<std::uint64_t, Qwen36TensorWorkError> validate_spec_against_base(
    std::span<const DravV2MasterTensorSpec> masters, std::span<const Qwen36AdditiveWorkSlot> slots,
    const Qwen36WorkspaceReceipt& base) {
  if (masters.size() != slots.size() || base.summary.deferred_mtp_tensors != 0) {
    return unexpected(E::mismatch("additive campaign tensor count"));
  }
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < masters.size(); ++i) {
    const DravV2MasterTensorSpec& m = masters[i];
    const Qwen36AdditiveWorkSlot& slot = slots[i];
    // The index serves as the expected ordinal, so master i can only pair with slot i; the same
    // set of tensors in another order is refused.
    if (m.tensor_ordinal() != i || m.source_model_id() != base.model_id || m.name() != slot.name ||
        !std::ranges::equal(m.shape(), slot.shape) || m.semantic_source_digest() != slot.semantic_digest ||
        m.coefficient_count() != slot.coefficients) {
      return unexpected(E::mismatch("additive campaign source slot"));
    }
    if (!checked_add_into(total, m.coefficient_count())) return unexpected(E::overflow("additive coefficients"));
  }
  return total;
}

Result<void, Qwen36TensorWorkError> validate_expected_master_track(std::span<const DravV2MasterTensorSpec> masters,
                                                                   std::uint8_t expected_track) {
  if (masters.empty()) return unexpected(E::malformed("additive campaign tensor count"));
  const DravV2MasterTensorSpec& first = masters.front();
  if (first.evidence().track != expected_track) return unexpected(E::mismatch("additive campaign track"));
  if (first.tensor_ordinal() != 0) return unexpected(E::mismatch("additive campaign tensor order"));
  if (!shares_recipe(first, first, expected_track)) return unexpected(E::mismatch("additive campaign common recipe"));
  // The first master is checked outside the loop because it has no predecessor to compare names
  // with.
  QV_TRY(check_identities_and_encoding(first));
  for (std::size_t i = 1; i < masters.size(); ++i) {
    const DravV2MasterTensorSpec& m = masters[i];
    // std::string compares its bytes as unsigned, a proper prefix first.
    if (m.tensor_ordinal() != i || !(masters[i - 1].name() < m.name())) {
      // The strict comparison refuses duplicates as well: "a", "a.b", "b" passes, while "a", "a"
      // and "a.b", "a" both fail.
      return unexpected(E::mismatch("additive campaign tensor order"));
    }
    if (!shares_recipe(m, first, expected_track)) return unexpected(E::mismatch("additive campaign common recipe"));
    QV_TRY(check_identities_and_encoding(m));
  }
  return {};
}

}  // namespace quarvel
