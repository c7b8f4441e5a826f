// The inspection of a finished evidence directory on its own, with neither the source
// checkpoint nor a work directory: the complete namespace of `expected_count` records, each
// reopened strictly and required to carry its own position as ordinal, the provenance of
// record 0 and a tensor name of its own; then the content identity of the whole tree. Only
// reads; one record is held at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "store/content_id/content_id.hpp"
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_driver_error.hpp"
#include "platform/result.hpp"
#include "quantize/kronecker_evidence.hpp"

namespace quarvel {

// The record count of the pinned catalog's evidence set.
inline constexpr std::uint64_t kPinnedEvidenceRecords = 506;

struct [[nodiscard]] EvidenceInspectionError {
  enum class Kind : std::uint8_t {
    Directory,           // the directory, its namespace or a record failed: the driver's text
    DeclaredOrdinal,     // position, declared ordinal
    ChangedProvenance,   // position
    DuplicateName,       // position
    ContentIdentity,     // the tree could not be identified: the content identity's text
  };
  Kind kind = Kind::Directory;
  std::uint64_t position = 0;
  std::uint64_t declared = 0;
  std::variant<std::monostate, Qwen36PtqDriverError, DravError> cause;

  std::string message() const;
};

struct EvidenceInspection {
  ContentId content_id;
  DravV2Curvature curvature = DravV2Curvature::InputHessian;
  std::uint64_t records = 0;
  Digest32 source_model_digest{};
  Digest32 activation_cache_digest{};
  Digest32 token_stream_digest{};
};

Result<EvidenceInspection, EvidenceInspectionError> inspect_evidence_directory(std::string_view path,
                                                                               std::uint64_t record_limit,
                                                                               std::uint64_t expected_count);

}  // namespace quarvel
