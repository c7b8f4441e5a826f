/*
 * Checks a directory of evidence records for consistency and sums it up in one result. The
 * namespace is checked first, then record 0 supplies the provenance that each record in the loop
 * is compared with, and the tree is identified last, once the records have passed. The first
 * failure ends the inspection, and the error keeps the position or the wrapped cause from which
 * message() later builds its text.
 */
#include "evidence/kronecker/evidence_inspection.hpp"

#include <set>
#include <utility>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using Error = EvidenceInspectionError;

// {0} the wrapped error's text or the position, {1} the declared ordinal.
constexpr std::string_view kMessages[] = {
    "{0}",
    "evidence record {0} declares tensor ordinal {1}",
    "evidence record {0} changes campaign curvature provenance",
    "evidence record {0} duplicates a tensor name",
    "{0}",
};
// The rows are looked up by kind, so a new Kind needs its row at the same place in the table.
static_assert(message_table_covers<Error::Kind>(kMessages));

Error directory_failure(Qwen36PtqDriverError error) { return {Error::Kind::Directory, 0, 0, std::move(error)}; }

}  // namespace

std::string EvidenceInspectionError::message() const {
  const std::string_view row = message_row(kMessages, kind);
  // There is no default case, so a compiler can warn about an unhandled kind; the return below
  // serves only values outside the enumerators.
  switch (kind) {
    case Kind::Directory:
    case Kind::ContentIdentity: return format_message(row, cause_message(cause));
    case Kind::DeclaredOrdinal: return format_message(row, position, declared);
    case Kind::ChangedProvenance:
    case Kind::DuplicateName: return format_message(row, position);
  }
  return std::string(row);
}

Result<EvidenceInspection, EvidenceInspectionError> inspect_evidence_directory(std::string_view path,
                                                                               std::uint64_t record_limit,
                                                                               std::uint64_t expected_count) {
  auto directory = Qwen36PtqEvidenceDirectory::open_bounded(path, record_limit);
  if (!directory) return unexpected(directory_failure(std::move(directory.error())));
  if (auto counted = directory->validate_namespace(expected_count, true); !counted) {
    return unexpected(directory_failure(std::move(counted.error())));
  }
  // Record 0 is read in a scope of its own, so it is released before the loop reopens it. This
  // read happens even when expected_count is 0.
  EvidenceInspection out;
  {
    auto reference = directory->reopen(0);
    if (!reference) return unexpected(directory_failure(std::move(reference.error())));
    out.curvature = reference->curvature();
    out.source_model_digest = reference->source_model_digest();
    out.activation_cache_digest = reference->activation_cache_digest();
    out.token_stream_digest = reference->token_stream_digest();
  }
  std::set<std::string> names;
  for (std::uint64_t i = 0; i < expected_count; ++i) {
    auto record = directory->reopen(i);
    if (!record) return unexpected(directory_failure(std::move(record.error())));
    // A record at position 3 that declares ordinal 5 is reported as "evidence record 3 declares
    // tensor ordinal 5".
    if (record->tensor_ordinal() != i) {
      return unexpected(Error{Error::Kind::DeclaredOrdinal, i, record->tensor_ordinal(), {}});
    }
    if (record->curvature() != out.curvature || record->source_model_digest() != out.source_model_digest ||
        record->activation_cache_digest() != out.activation_cache_digest ||
        record->token_stream_digest() != out.token_stream_digest) {
      return unexpected(Error{Error::Kind::ChangedProvenance, i, 0, {}});
    }
    // insert reports false for a name already present, so the error carries the position of the
    // later of the two records.
    if (!names.insert(record->tensor_name()).second) return unexpected(Error{Error::Kind::DuplicateName, i, 0, {}});
  }
  auto id = ContentId::from_path(directory->root());
  if (!id) return unexpected(Error{Error::Kind::ContentIdentity, 0, 0, id.error()});
  out.content_id = *id;
  // The loop returns on any failure, so reaching this point means exactly expected_count records
  // passed.
  out.records = expected_count;
  return out;
}

}  // namespace quarvel
