// The four-lane kernel on AArch64, where the generic 128-bit vectors are Advanced SIMD
// registers.
#include "platform/blake3_lanes4.hpp"

namespace quarvel::blake3_detail {

void hash4_neon(const LaneJob& job) { lanes4::hash4(job); }

}  // namespace quarvel::blake3_detail
