/*
 * Gives a failure its text: the system's when an error number is set, else the detail or the
 * kind's description.
 */
#include "platform/io_error.hpp"

namespace quarvel {

std::string IoError::message() const {
  if (os_code != 0) return os_error_text(os_code);
  if (!detail.empty()) return std::string(detail);
  return std::string(io_error_kind_description(kind));
}

}  // namespace quarvel
