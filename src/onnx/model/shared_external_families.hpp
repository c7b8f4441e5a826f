// The initializers both graphs of a bundle share: the token embedding and the language
// head, stored once in the weights file. A bundle uses one family, never a mix, and each
// family lists its names in table order.
#pragma once

#include <string_view>

namespace quarvel {

// Packed ternary rows with one f32 scale per row.
inline constexpr std::string_view kTernarySharedFamily[] = {"tok_embeddings.packed", "tok_embeddings.scales",
                                                            "lm_head.packed", "lm_head.scales"};
// DRAV V2 packed matrices: payload, group scales, allocation map, rank prefixes.
inline constexpr std::string_view kDravV2SharedFamily[] = {
    "tok_embeddings.drav_payload",       "tok_embeddings.drav_scales", "tok_embeddings.drav_allocation_map",
    "tok_embeddings.drav_rank_prefixes", "lm_head.drav_payload",       "lm_head.drav_scales",
    "lm_head.drav_allocation_map",       "lm_head.drav_rank_prefixes"};

}  // namespace quarvel
