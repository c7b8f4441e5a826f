/*
 * Formats a byte-cost pair for messages; the doubled braces print as single ones.
 */
#include "format/physical_bytes.hpp"

#include "platform/text.hpp"

namespace quarvel {

std::string physical_bytes_debug(const PhysicalBytes& bytes) {
  return format_message("PhysicalBytes {{ serialized: {}, resident: {} }}", bytes.serialized, bytes.resident);
}

}  // namespace quarvel
