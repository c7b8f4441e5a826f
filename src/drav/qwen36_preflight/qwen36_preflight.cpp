/*
 * Opens a model directory at one pinned revision and yields a preflight object only if its
 * configuration, tensor coverage and content all pass. Control runs from cheap to strict: revision
 * string, source, pinned configuration, coverage manifest, content verification, then a
 * cross-check of the two independently built descriptions. The first failure ends the run and is
 * wrapped with the stage it came from. On success the source and coverage move into the result
 * beside a receipt copied from them, which the debug methods can render as text.
 */
#include "drav/qwen36_preflight/qwen36_preflight.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/alloc.hpp"

namespace quarvel {
namespace {

using E = Qwen36CampaignPreflightError;

// Doubled braces are the format library's escape for a literal brace, so the output has single
// ones.
std::string totals_debug(const Qwen35CoverageTotals& t) {
  return fmt::format("Qwen35CoverageTotals {{ tensors: {}, coefficients: {} }}", t.tensors, t.coefficients);
}

std::string summary_debug(const Qwen35CoverageSummary& s) {
  return fmt::format(
      "Qwen35CoverageSummary {{ total: {}, language: {}, mtp: {}, vision: {}, included: {}, additive_ternary: {}, "
      "preserve_source: {}, excluded_future_vision: {} }}",
      totals_debug(s.total), totals_debug(s.language), totals_debug(s.mtp), totals_debug(s.vision),
      totals_debug(s.included), totals_debug(s.additive_ternary), totals_debug(s.preserve_source),
      totals_debug(s.excluded_future_vision));
}

}  // namespace

// The argument is ignored: whatever status is passed gives this one name.
std::string_view qwen36_identity_status_name(Qwen36SourceIdentityStatus) {
  return "MeasuredAwaitingOfficialRegistration";
}

std::string Qwen36CampaignPreflightReceipt::debug() const {
  return fmt::format(
      "Qwen36CampaignPreflightReceipt {{ source_model_id: {}, payload_bytes: {}, metadata_digest: {}, "
      "metadata_record_bytes: {}, coverage: {}, language: {}, identity_status: {} }}",
      source_model_id.debug(), payload_bytes, byte_list_debug(metadata_digest), metadata_record_bytes,
      summary_debug(coverage), language.debug(), qwen36_identity_status_name(identity_status));
}

std::string Qwen36CampaignPreflight::debug() const {
  // Built by concatenation, not formatting, so the braces here are single.
  return "Qwen36CampaignPreflight { receipt: " + receipt_.debug() + " }";
}

Result<Qwen36CampaignPreflight, Qwen36CampaignPreflightError> Qwen36CampaignPreflight::open(
    std::string_view model_dir, std::string_view declared_revision) {
  // Compared before the directory is opened, so a wrong revision fails without touching the model
  // files.
  if (declared_revision != kQwen36PinnedRevision) return unexpected(E::revision_not_pinned());
  auto source = Qwen35HfSource::open(model_dir);
  if (!source) return unexpected(E::source(E::Kind::Open, std::move(source).error()));
  if (auto pinned = validate_pinned_qwen36_27b(source->config(), kQwen36PinnedRevision); !pinned) {
    return unexpected(E::source(E::Kind::PinConfig, std::move(pinned).error()));
  }
  // The policy stops at the first tensor past the frozen count, so no more are handed over.
  const auto metadata = source->metadata();
  // The one extra entry keeps an oversized model detectable: cutting at the frozen count itself
  // would make a model with surplus tensors look complete. A shorter list is handed over whole.
  const std::size_t handed = std::min<std::size_t>(metadata.size(), kQwen36FrozenTensorCount + 1);
  std::vector<Qwen35TensorMetadataRef> tensors;
  // Reserving up front turns memory exhaustion into a coverage error, and the pushes below then
  // stay within that capacity.
  if (!try_reserve_exact(tensors, handed)) return unexpected(E::coverage(Qwen35CoverageError::allocation()));
  for (const Qwen35HfTensorMetadata& m : metadata.first(handed)) tensors.push_back({m.name, m.dtype, m.shape});
  auto coverage = Qwen35CoverageManifest::from_metadata(kQwen36PinnedRevision, tensors);
  if (!coverage) return unexpected(E::coverage(std::move(coverage).error()));
  // This consumes the source, so the coverage manifest, which is built from the source's metadata,
  // has to be made first.
  auto verified = std::move(*source).verify_semantic_identity();
  if (!verified) return unexpected(E::source(E::Kind::VerifyContent, std::move(verified).error()));
  return finish(std::move(*verified), std::move(*coverage));
}

// Compares the content-verified side with the coverage side and changes neither. Counts come first
// because the loop below indexes both lists with one index.
Result<void, Qwen36CampaignPreflightError> Qwen36CampaignPreflight::cross_check(
    const SemanticModelManifest& manifest, std::uint64_t payload_bytes, const Qwen35HfLanguageReceipt& language,
    const Qwen35CoverageManifest& coverage) {
  const auto tensors = manifest.tensors();
  const auto entries = coverage.entries();
  if (tensors.size() != entries.size()) {
    return unexpected(E::count_mismatch("semantic tensor count", entries.size(), tensors.size()));
  }
  // Matching is by position, not by lookup, so both lists must be in the same order: the same
  // tensors with two swapped fail at the first swapped index. Name is tested before shape, so a
  // shape error means that the names agreed.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (tensors[i].name() != entries[i].name) return unexpected(E::tensor_mismatch(i, "name"));
    if (!std::ranges::equal(tensors[i].shape(), entries[i].shape)) return unexpected(E::tensor_mismatch(i, "shape"));
  }
  // Both sides are far below 2^63 for any manifest the policy admits.
  const std::uint64_t doubled = 2 * coverage.summary().total.coefficients;
  // Each coefficient must account for exactly two payload bytes, so 1000 coefficients require 2000
  // bytes.
  if (doubled != payload_bytes) return unexpected(E::count_mismatch("source payload bytes", doubled, payload_bytes));
  using S = Qwen35TensorScope;
  using D = Qwen35CoverageDisposition;
  // Each row pairs a coverage count with the count measured by the language receipt. The label
  // goes into the error, so it must describe both values.
  const struct {
    std::string_view label;
    std::uint64_t coverage, measured;
  } counts[] = {
      {"language tensors", coverage.summary().language.tensors, language.language_tensors},
      {"language matrices", coverage.count(S::Language, D::AdditiveTernary), language.language_matrices},
      {"language preserved tensors", coverage.count(S::Language, D::PreserveSource),
       language.language_preserved_tensors},
      {"deferred MTP tensors", coverage.summary().mtp.tensors, language.deferred_mtp_tensors},
      {"deferred vision tensors", coverage.summary().vision.tensors, language.deferred_vision_tensors},
  };
  // Rows are tested in table order and only the first disagreement is reported, with the coverage
  // value as the expected one.
  for (const auto& c : counts) {
    if (c.coverage != c.measured) return unexpected(E::count_mismatch(c.label, c.coverage, c.measured));
  }
  return {};
}

Result<Qwen36CampaignPreflight, Qwen36CampaignPreflightError> Qwen36CampaignPreflight::finish(
    Qwen35ContentVerifiedHfSource source, Qwen35CoverageManifest coverage) {
  // This reference points into the source, so it must not be used after the source is moved in the
  // return statement.
  const Qwen35HfSourceIdentity& identity = source.identity();
  QV_TRY(cross_check(identity.manifest, identity.payload_bytes, source.language_receipt(), coverage));
  // Filled in before the moves below, while the source and coverage still hold their contents.
  const Qwen36CampaignPreflightReceipt receipt{
      .source_model_id = identity.manifest.model_id(),
      .payload_bytes = identity.payload_bytes,
      .metadata_digest = coverage.metadata_digest(),
      .metadata_record_bytes = coverage.metadata_record_bytes(),
      .coverage = coverage.summary(),
      .language = source.language_receipt(),
      .identity_status = Qwen36SourceIdentityStatus::MeasuredAwaitingOfficialRegistration,
  };
  return Qwen36CampaignPreflight(std::move(source), std::move(coverage), receipt);
}

}  // namespace quarvel
