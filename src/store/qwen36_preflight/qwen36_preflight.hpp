// The campaign preflight: whether a checkpoint directory is the one pinned source,
// Qwen/Qwen3.6-27B at its pinned revision, decided before anything is written anywhere.
//
// The cheap checks run first (the declared revision, the typed configuration, the whole
// coverage contract with its frozen metadata digest), and only then the expensive one: the
// content verification that reads and hashes every tensor byte (tens of gigabytes for the
// pinned model). What the coverage policy expects is then cross-checked against what the
// verification measured, and the verified source, the coverage manifest and a receipt are
// kept together in one value. The preflight takes no lock and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "store/qwen36_preflight/qwen36_preflight_error.hpp"
#include "format/identity.hpp"
#include "nn/model/qwen35_hf_source.hpp"
#include "nn/qwen35_config.hpp"
#include "platform/result.hpp"
#include "format/qwen35_coverage/qwen35_coverage.hpp"

namespace quarvel {

// How the source's identity is known: measured from its bytes; no registered official
// identity exists to compare with. The source proof stores it as the byte 1.
enum class Qwen36SourceIdentityStatus : std::uint8_t { MeasuredAwaitingOfficialRegistration };

// "MeasuredAwaitingOfficialRegistration"
std::string_view qwen36_identity_status_name(Qwen36SourceIdentityStatus status);

struct Qwen36CampaignPreflightReceipt {
  ModelId source_model_id;         // of the verified semantic manifest
  std::uint64_t payload_bytes = 0;  // twice the coverage coefficients: the BF16 bytes
  Digest32 metadata_digest{};
  std::uint64_t metadata_record_bytes = 0;
  Qwen35CoverageSummary coverage;
  Qwen35HfLanguageReceipt language;
  Qwen36SourceIdentityStatus identity_status = Qwen36SourceIdentityStatus::MeasuredAwaitingOfficialRegistration;

  std::string debug() const;
  friend bool operator==(const Qwen36CampaignPreflightReceipt&, const Qwen36CampaignPreflightReceipt&) = default;
};

class Qwen36CampaignPreflight {
 public:
  // The whole preflight of `model_dir` against `pin` (the shipped pin when none is given);
  // the first failure ends it and drops what was opened.
  static Result<Qwen36CampaignPreflight, Qwen36CampaignPreflightError> open(std::string_view model_dir,
                                                                           std::string_view declared_revision,
                                                                           const Qwen35Pin& pin);
  static Result<Qwen36CampaignPreflight, Qwen36CampaignPreflightError> open(std::string_view model_dir,
                                                                           std::string_view declared_revision);
  // The cross-check and the receipt, consuming both inputs (open's last step); the coverage
  // was built under `pin`, which the preflight keeps for every later reader of its proof.
  static Result<Qwen36CampaignPreflight, Qwen36CampaignPreflightError> finish(Qwen35ContentVerifiedHfSource source,
                                                                             Qwen35CoverageManifest coverage,
                                                                             Qwen35Pin pin = Qwen35Pin::shipped());
  // finish's checks over what the verification measured: the tensor count, then per index
  // the name and the shape, the payload bytes, then the five language counts.
  static Result<void, Qwen36CampaignPreflightError> cross_check(const SemanticModelManifest& manifest,
                                                                std::uint64_t payload_bytes,
                                                                const Qwen35HfLanguageReceipt& language,
                                                                const Qwen35CoverageManifest& coverage);

  // Shard reads of the verified source take its shards' in-use marks, hence the mutable form.
  Qwen35ContentVerifiedHfSource& source() { return source_; }
  const Qwen35ContentVerifiedHfSource& source() const { return source_; }
  const Qwen35CoverageManifest& coverage() const { return coverage_; }
  // What the checkpoint was checked against: the shipped pin on the shipped path.
  const Qwen35Pin& pin() const { return pin_; }
  const Qwen36CampaignPreflightReceipt& receipt() const { return receipt_; }

  // Qwen36CampaignPreflight { receipt: .. } (the source and the coverage are too large to print)
  std::string debug() const;

  Qwen36CampaignPreflight(Qwen36CampaignPreflight&&) noexcept = default;
  Qwen36CampaignPreflight& operator=(Qwen36CampaignPreflight&&) noexcept = default;

 private:
  Qwen36CampaignPreflight(Qwen35ContentVerifiedHfSource source, Qwen35CoverageManifest coverage, Qwen35Pin pin,
                          Qwen36CampaignPreflightReceipt receipt)
      : source_(std::move(source)), coverage_(std::move(coverage)), pin_(std::move(pin)), receipt_(receipt) {}

  Qwen35ContentVerifiedHfSource source_;
  Qwen35CoverageManifest coverage_;
  Qwen35Pin pin_;
  Qwen36CampaignPreflightReceipt receipt_;
};

}  // namespace quarvel
