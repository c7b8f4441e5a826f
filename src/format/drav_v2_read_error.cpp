#include "format/drav_v2_read_error.hpp"

#include "platform/message_table.hpp"

namespace quarvel {
namespace {

// {0} the package error's message, {1} the text (label, what or name), {2} the I/O text,
// {3} and {4} the numbers in the variant's order (limit, value).
constexpr std::string_view kReadMessages[DravV2PackageReadError::kVariantCount] = {
    "DRAV V2 package: {0}",
    "DRAV V2 package {1}: {2}",
    "DRAV V2 package allocation of {3} bytes failed",
    "DRAV V2 package {1} {4} exceeds limit {3}",
    "DRAV V2 tensor `{1}` not found",
    "DRAV V2 tensor `{1}` changed after validation",
    "DRAV V2 package bytes changed after validation",
};
static_assert(message_table_covers<DravV2PackageReadError::Kind>(kReadMessages));

}  // namespace

std::string DravV2PackageReadError::message() const {
  const std::string inner = kind == Kind::Package ? package.message() : std::string();
  return message_text(kReadMessages, kind, inner, text, io_text, values[0], values[1]);
}

}  // namespace quarvel
