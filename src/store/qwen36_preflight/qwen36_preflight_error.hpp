// The one error of the campaign preflight. The checkpoint's and the coverage policy's own
// failures are kept as values and shown through their messages after the stage's prefix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "nn/nn_error.hpp"
#include "format/qwen35_coverage/qwen35_coverage_error.hpp"

namespace quarvel {

struct [[nodiscard]] Qwen36CampaignPreflightError {
  enum class Kind : std::uint8_t {
    RevisionNotPinned,
    Open,           // source: the checkpoint error
    PinConfig,      // source
    Coverage,       // coverage: the policy error
    VerifyContent,  // source
    CountMismatch,  // label, expected, got
    TensorMismatch, // label, index (in `expected`)
  };

  Kind kind = Kind::RevisionNotPinned;
  std::variant<std::monostate, NnError, Qwen35CoverageError> cause{};
  std::string_view label{};  // always a fixed text
  std::uint64_t expected = 0;
  std::uint64_t got = 0;

  static Qwen36CampaignPreflightError revision_not_pinned() { return {Kind::RevisionNotPinned}; }
  static Qwen36CampaignPreflightError source(Kind kind, NnError error) { return {kind, std::move(error)}; }
  static Qwen36CampaignPreflightError coverage(Qwen35CoverageError error) { return {Kind::Coverage, std::move(error)}; }
  static Qwen36CampaignPreflightError count_mismatch(std::string_view label, std::uint64_t expected, std::uint64_t got) {
    return {Kind::CountMismatch, {}, label, expected, got};
  }
  static Qwen36CampaignPreflightError tensor_mismatch(std::uint64_t index, std::string_view label) {
    return {Kind::TensorMismatch, {}, label, index};
  }

  std::string message() const;
  friend bool operator==(const Qwen36CampaignPreflightError&, const Qwen36CampaignPreflightError&) = default;
};

}  // namespace quarvel
