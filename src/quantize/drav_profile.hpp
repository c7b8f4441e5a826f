// The two nested package profiles a conversion publishes.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarvel {

enum class DravV2Profile : std::uint8_t { CompactV1 = 0, NearLosslessV1 = 1 };

// "CompactV1", "NearLosslessV1": the name error messages print.
std::string_view drav_v2_profile_debug(DravV2Profile profile);
// "compact-v1", "near-lossless-v1": the name manifests and directories use.
std::string_view drav_v2_profile_text(DravV2Profile profile);

}  // namespace quarvel
