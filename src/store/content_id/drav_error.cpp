/*
 * Renders a DravError as text from the row for its kind, filled with the detail, or for Io with
 * the action and the I/O kind's name.
 */
#include "store/content_id/drav_error.hpp"

#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kMessages[] = {
    "invalid {}",
    "{} failed: {}",
};
static_assert(message_table_covers<DravError::Kind>(kMessages));

}  // namespace

std::string DravError::message() const {
  const std::string_view pattern = message_row(kMessages, kind);
  if (kind == Kind::Io) return format_message(pattern, text, io_error_kind_name(io_kind));
  return format_message(pattern, text);
}

}  // namespace quarvel
