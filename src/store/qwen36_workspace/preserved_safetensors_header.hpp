// The header of `preserved.safetensors`, the published BF16 companion of a converted model:
// one standard safetensors file holding every preserved tensor's raw bytes in plan order.
// The writer of the file puts the header's length (u64 little-endian) before it and the
// preserved records' payloads after it, in the same order.
#pragma once

#include <span>
#include <string>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The headers this builds never exceed this many bytes.
inline constexpr std::uint64_t kPreservedSafetensorsHeaderLimit = 33'554'432;

// {"__metadata__":{"format":"pt"},"<name>":{"dtype":"BF16","shape":[d0,d1],
// "data_offsets":[start,end]},...} with no blanks inside, names escaped as JSON strings
// (control characters as \u00xx in lowercase hex, everything else as UTF-8), each tensor
// starting where the previous one ended (2 bytes per coefficient), then blanks until the
// length is a multiple of 8. The capacity is bounded (64 + the sum of 6 × name length +
// 24 × rank + 128) before anything is reserved.
Result<std::string, Qwen36TensorWorkError> preserved_safetensors_header(std::span<const PreservedPlanEntry> entries);

}  // namespace quarvel
