#include "store/qwen36_workspace/preserved_safetensors_header.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/json.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// The worst case of everything but the names and dimensions: the opening text, the closing
// brace and seven blanks of padding.
constexpr std::uint64_t kFixedBound = 64;
// Per entry: a comma, the quotes, the dtype and key texts, two 20-digit offsets.
constexpr std::uint64_t kEntryBound = 128;
constexpr std::uint64_t kEscapedByteBound = 6;   // "\u00xx"
constexpr std::uint64_t kDimensionBound = 24;    // 20 digits and a comma, rounded up

Result<std::uint64_t, E> capacity_bound(std::span<const PreservedPlanEntry> entries) {
  std::uint64_t bound = kFixedBound;
  for (const PreservedPlanEntry& entry : entries) {
    const auto name = checked_mul(entry.name().size(), kEscapedByteBound);
    const auto dims = checked_mul(entry.shape().size(), kDimensionBound);
    if (!name || !dims || !checked_add_into(bound, *name) || !checked_add_into(bound, *dims) ||
        !checked_add_into(bound, kEntryBound)) {
      return unexpected(E::overflow("preserved safetensors header"));
    }
  }
  return bound;
}

}  // namespace

Result<std::string, Qwen36TensorWorkError> preserved_safetensors_header(std::span<const PreservedPlanEntry> entries) {
  QV_ASSIGN_OR_RETURN(const std::uint64_t bound, capacity_bound(entries));
  if (bound > kPreservedSafetensorsHeaderLimit) return unexpected(E::malformed("preserved safetensors header size"));
  std::string out;
  QV_TRY_MAP(try_reserve_exact(out, bound), E::from_alloc);

  // Everything below stays within the reserved capacity, so nothing allocates.
  out += R"({"__metadata__":{"format":"pt"})";
  std::uint64_t offset = 0;
  for (const PreservedPlanEntry& entry : entries) {
    const auto end = checked_add(offset, entry.payload_length());
    if (!end) return unexpected(E::overflow("preserved safetensors offset"));
    out += ',';
    json::write_string(out, entry.name());
    out += R"(:{"dtype":"BF16","shape":[)";
    bool first = true;
    for (const std::uint64_t d : entry.shape()) {
      if (!first) out += ',';
      first = false;
      fmt::format_to(std::back_inserter(out), "{}", d);
    }
    fmt::format_to(std::back_inserter(out), R"(],"data_offsets":[{},{}]}})", offset, *end);
    offset = *end;
  }
  out += '}';
  out.append((8 - out.size() % 8) % 8, ' ');
  if (out.size() > bound) return unexpected(E::malformed("preserved safetensors header size"));
  return out;
}

}  // namespace quarvel
