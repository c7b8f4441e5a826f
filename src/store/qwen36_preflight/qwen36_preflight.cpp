/*
 * Decides whether a checkpoint directory is the pinned model and, if so, bundles the evidence in
 * one movable value. The public open runs the stages in order of cost, each wrapping its failure
 * in an error that names the stage. It then hands the verified source and the coverage manifest to
 * finish, which calls cross_check and builds the receipt. The debug helpers at the top just print
 * that receipt.
 */
#include "store/qwen36_preflight/qwen36_preflight.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "platform/alloc.hpp"

namespace quarvel {
namespace {

using E = Qwen36CampaignPreflightError;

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

// The argument is ignored because the enum has a single enumerator; adding another means choosing
// the name by value here.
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
  return "Qwen36CampaignPreflight { receipt: " + receipt_.debug() + " }";
}

Result<Qwen36CampaignPreflight, Qwen36CampaignPreflightError> Qwen36CampaignPreflight::open(
    std::string_view model_dir, std::string_view declared_revision) {
  return open(model_dir, declared_revision, Qwen35Pin::shipped());
}

Result<Qwen36CampaignPreflight, Qwen36CampaignPreflightError> Qwen36CampaignPreflight::open(
    std::string_view model_dir, std::string_view declared_revision, const Qwen35Pin& pin) {
  // Compared first, before the directory is touched. From here on the declared revision equals the
  // constant, which is why the later stages are given the constant.
  if (declared_revision != kQwen36PinnedRevision) return unexpected(E::revision_not_pinned());
  auto source = Qwen35HfSource::open(model_dir);
  if (!source) return unexpected(E::source(E::Kind::Open, std::move(source).error()));
  if (auto pinned = validate_pinned_qwen36_27b(source->config(), kQwen36PinnedRevision, pin); !pinned) {
    return unexpected(E::source(E::Kind::PinConfig, std::move(pinned).error()));
  }
  // The policy stops at the first tensor past the frozen count, so no more are handed over.
  const Qwen35CoverageContract& contract = pin.coverage;
  const auto metadata = source->metadata();
  // The one extra tensor lets the policy see that there are too many: with a frozen count of 3, a
  // checkpoint of 5 hands over 4, while one of 2 hands over both and shows up as short.
  const std::size_t handed = std::min<std::size_t>(metadata.size(), contract.tensor_count + 1);
  std::vector<Qwen35TensorMetadataRef> tensors;
  // Reserving up front turns an allocation failure into an ordinary coverage error, and the pushes
  // below then stay within the reserved capacity.
  if (!try_reserve_exact(tensors, handed)) return unexpected(E::coverage(Qwen35CoverageError::allocation()));
  for (const Qwen35HfTensorMetadata& m : metadata.first(handed)) tensors.push_back({m.name, m.dtype, m.shape});
  auto coverage = Qwen35CoverageManifest::from_metadata(kQwen36PinnedRevision, tensors, contract);
  if (!coverage) return unexpected(E::coverage(std::move(coverage).error()));
  // This consumes source, so everything read from it, metadata included, has to be finished with
  // by now. It is also the expensive stage, hence its place after the coverage check.
  auto verified = std::move(*source).verify_semantic_identity();
  if (!verified) return unexpected(E::source(E::Kind::VerifyContent, std::move(verified).error()));
  return finish(std::move(*verified), std::move(*coverage), pin);
}

Result<void, Qwen36CampaignPreflightError> Qwen36CampaignPreflight::cross_check(
    const SemanticModelManifest& manifest, std::uint64_t payload_bytes, const Qwen35HfLanguageReceipt& language,
    const Qwen35CoverageManifest& coverage) {
  using F = Qwen35ManifestDisagreement::Field;
  if (const auto d = coverage.first_disagreement(manifest)) {
    // A count disagreement has no single tensor to point at, so it reports both sizes, with the
    // coverage's as the expected one. Other disagreements carry the tensor's index, and whatever
    // is not the name is reported as the shape.
    if (d->field == F::TensorCount) {
      return unexpected(E::count_mismatch("semantic tensor count", coverage.entries().size(), manifest.tensors().size()));
    }
    return unexpected(E::tensor_mismatch(d->index, d->field == F::Name ? "name" : "shape"));
  }
  if (coverage.payload_bytes() != payload_bytes) {
    return unexpected(E::count_mismatch("source payload bytes", coverage.payload_bytes(), payload_bytes));
  }
  static constexpr std::string_view kLabels[] = {"language tensors", "language matrices", "language preserved tensors",
                                                 "deferred MTP tensors", "deferred vision tensors"};
  const std::uint64_t measured[] = {language.language_tensors, language.language_matrices,
                                    language.language_preserved_tensors, language.deferred_mtp_tensors,
                                    language.deferred_vision_tensors};
  const auto expected = coverage.language_counts();
  // The labels, the measured values and language_counts are matched by position, so all three must
  // keep the same order and length. If the coverage expects 10 and 4 but 10 and 5 were measured,
  // the loop stops at i = 1 with "language matrices", expected 4, got 5.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] != measured[i]) return unexpected(E::count_mismatch(kLabels[i], expected[i], measured[i]));
  }
  return {};
}

Result<Qwen36CampaignPreflight, Qwen36CampaignPreflightError> Qwen36CampaignPreflight::finish(
    Qwen35ContentVerifiedHfSource source, Qwen35CoverageManifest coverage, Qwen35Pin pin) {
  const Qwen35HfSourceIdentity& identity = source.identity();
  QV_TRY(cross_check(identity.manifest, identity.payload_bytes, source.language_receipt(), coverage));
  // Filled in before the return, because the return moves away the source and the coverage that
  // these fields are read from. The payload size can be taken from either side, since cross_check
  // has just found them equal.
  const Qwen36CampaignPreflightReceipt receipt{
      .source_model_id = identity.manifest.model_id(),
      .payload_bytes = identity.payload_bytes,
      .metadata_digest = coverage.metadata_digest(),
      .metadata_record_bytes = coverage.metadata_record_bytes(),
      .coverage = coverage.summary(),
      .language = source.language_receipt(),
      .identity_status = Qwen36SourceIdentityStatus::MeasuredAwaitingOfficialRegistration,
  };
  return Qwen36CampaignPreflight(std::move(source), std::move(coverage), std::move(pin), receipt);
}

}  // namespace quarvel
