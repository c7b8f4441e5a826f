#include "campaign/package_admission/package_admission_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the wrapped error's message or the I/O kind's description, {1} the profile's debug name.
constexpr std::string_view kMessages[] = {
    "package admission failed: {0}",
    "{1} package admission failed: {0}",
    "{1} package source failed: {0}",
    "{1} package materialization failed: {0}",
};
static_assert(message_table_covers<Qwen36PackageAdmissionError::Kind>(kMessages));

}  // namespace

std::string Qwen36PackageAdmissionError::message() const {
  const std::string inner =
      kind == Kind::Source ? std::string(io_error_kind_description(io_kind)) : cause_message(cause);
  return message_text(kMessages, kind, inner, drav_v2_profile_debug(profile));
}

}  // namespace quarvel
