#include "campaign/qwen36_ptq/qwen36_ptq_package_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// {0} the wrapped error's text or the I/O kind's name, {1} the profile's variant name,
// {2} the action.
constexpr std::string_view kMessages[] = {
    "Qwen3.6 PTQ reconciliation failed: {0}",
    "Qwen3.6 PTQ allocation failed: {0}",
    "Qwen3.6 package admission failed: {0}",
    "Qwen3.6 {1} package {2} failed: {0}",
};
static_assert(message_table_covers<Qwen36PtqPackageError::Kind>(kMessages));

}  // namespace

std::string Qwen36PtqPackageError::message() const {
  const std::string inner = kind == Kind::Export ? std::string(io_error_kind_name(io_kind)) : cause_message(cause);
  return message_text(kMessages, kind, inner, drav_v2_profile_debug(profile), action);
}

}  // namespace quarvel
