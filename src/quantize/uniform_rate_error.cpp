/*
 * Turns the two allocation error structs into readable text. Each error type has a table with one
 * pattern per kind; message() picks the row for its kind and fills the placeholders from the
 * fields that kind uses. An error of the uniform planner that wraps an exact-allocation error asks
 * the inner one for its message and puts the result after its own prefix, so the detail survives.
 */
#include "quantize/uniform_rate_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Rows stand in the order of Kind, and their placeholders are filled in the order of the arguments
// in message(), so reordering either means changing the other.
constexpr std::string_view kPhysicalMessages[] = {
    "DRAV V2 allocation requires at least one group",
    "group {} supplied {} candidates; DRAV V2 requires P=1..=3",
    "group {} candidate ordinal {}; expected consecutive P={}",
    "group {} P={} has invalid distortion {}",
    "group {} P={} increases cumulative distortion",
    "{} mandatory prefix needs {}, above {}",
    "{} physical-byte or distortion ledger overflowed",
    "{} exact allocation frontier would require {} states",
    "{} exact allocation workspace is unavailable",
};
static_assert(message_table_covers<PhysicalAllocError::Kind>(kPhysicalMessages));

constexpr std::string_view kUniformMessages[] = {
    "uniform allocation failed: {}",
    "uniform floor has {} groups, expected {}",
    "uniform curve source ended at {}, expected {}",
    "uniform curve source contains records after declared count {}",
    "uniform compact allocator cannot index {} groups",
};
static_assert(message_table_covers<UniformProfileAllocError::Kind>(kUniformMessages));

}  // namespace

std::string PhysicalAllocError::message() const {
  const auto pattern = message_row(kPhysicalMessages, kind);
  // Only the last four kinds print this name; the factories of the others leave the profile at its
  // default.
  const auto name = drav_v2_profile_debug(profile);
  switch (kind) {
    case Kind::NoGroups: return std::string(pattern);
    case Kind::CandidateCount: return format_message(pattern, group, count);
    case Kind::CandidateOrdinal: return format_message(pattern, group, count, expected);
    case Kind::InvalidDistortion: return format_message(pattern, group, planes, display_f64(value));
    case Kind::IncreasingDistortion: return format_message(pattern, group, planes);
    case Kind::MandatoryPrefixExceeded:
      return format_message(pattern, name, physical_bytes_debug(needed), physical_bytes_debug(ceiling));
    case Kind::LedgerOverflow: return format_message(pattern, name);
    case Kind::FrontierTooLarge: return format_message(pattern, name, count);
    case Kind::WorkspaceUnavailable: return format_message(pattern, name);
  }
  return {};
}

std::string UniformProfileAllocError::message() const {
  const auto pattern = message_row(kUniformMessages, kind);
  switch (kind) {
    case Kind::Physical: return format_message(pattern, physical.message());
    // The actual number prints first although the factory takes the declared one first:
    // floor_groups(10, 8) gives "uniform floor has 8 groups, expected 10".
    case Kind::FloorGroups: return format_message(pattern, actual, declared);
    case Kind::SourceEnded: return format_message(pattern, actual, declared);
    case Kind::SourceOverrun: return format_message(pattern, declared);
    case Kind::TooManyGroups: return format_message(pattern, actual);
  }
  return {};
}

}  // namespace quarvel
