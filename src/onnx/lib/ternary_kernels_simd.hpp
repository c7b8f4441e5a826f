// The vector copies of the trit-row scaling, each built only for its instruction set.
#pragma once

#include <cstddef>

#include "core/trit.hpp"

namespace quarvel::ternary_simd {

void scale_trit_row_avx2(const Trit* trits, float scale, float* out, std::size_t n);
void scale_trit_row_neon(const Trit* trits, float scale, float* out, std::size_t n);

}  // namespace quarvel::ternary_simd
