/*
 * Builds the two errors that carry byte pairs and renders an error of any kind through one message
 * table, whose entries pick what they need from a shared set of arguments.
 */
#include "campaign/selected_allocation/physical_allocation_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the wrapped error's message, {1} the profile's debug name, {2} {3} the two byte pairs
// in their debug form.
constexpr std::string_view kMessages[] = {
    "physical allocation campaign failed: {0}",
    "physical allocation rate model failed: {0}",
    "physical allocation solver failed: {0}",
    "allocation metadata {2} differs from canonical package/runtime metadata {3}",
    "{1} requires {2}, exceeding exact ceilings {3}",
};
// The message is looked up by kind, so the entries must keep the order of the enumerators, and a
// new kind needs its text at the matching position.
static_assert(message_table_covers<Qwen36PhysicalAllocationError::Kind>(kMessages));

}  // namespace

// The cause stays empty and the profile keeps its default; the message of this kind uses neither.
Qwen36PhysicalAllocationError Qwen36PhysicalAllocationError::metadata_mismatch(PhysicalBytes computed,
                                                                               PhysicalBytes expected) {
  Qwen36PhysicalAllocationError e;
  e.kind = Kind::MetadataMismatch;
  e.first = computed;
  e.second = expected;
  return e;
}

Qwen36PhysicalAllocationError Qwen36PhysicalAllocationError::ceiling_exceeded(DravV2Profile profile,
                                                                              PhysicalBytes required,
                                                                              PhysicalBytes ceiling) {
  Qwen36PhysicalAllocationError e;
  e.kind = Kind::CeilingExceeded;
  e.profile = profile;
  e.first = required;
  e.second = ceiling;
  return e;
}

// The same four arguments are prepared whatever the kind, and those the chosen text does not
// mention are left out.
std::string Qwen36PhysicalAllocationError::message() const {
  const std::string inner = cause_message(cause);
  return message_text(kMessages, kind, inner, drav_v2_profile_debug(profile),
                        physical_bytes_debug(first), physical_bytes_debug(second));
}

}  // namespace quarvel
