/*
 * Turns a profile into a fixed spelling held in a string literal, so the returned view stays
 * valid; a value outside the enumerators yields "?".
 */
#include "quantize/drav_profile.hpp"

namespace quarvel {

std::string_view drav_v2_profile_debug(DravV2Profile profile) {
  switch (profile) {
    case DravV2Profile::CompactV1: return "CompactV1";
    case DravV2Profile::NearLosslessV1: return "NearLosslessV1";
  }
  return "?";
}

std::string_view drav_v2_profile_text(DravV2Profile profile) {
  switch (profile) {
    case DravV2Profile::CompactV1: return "compact-v1";
    case DravV2Profile::NearLosslessV1: return "near-lossless-v1";
  }
  return "?";
}

}  // namespace quarvel
