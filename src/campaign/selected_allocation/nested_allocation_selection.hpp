// Choosing the nested allocation of a sealed campaign: the byte model of its masters, the
// plane budgets of both profiles' exact ceilings, one Hessian curve per tile spooled from the
// sealed masters, and the exact profile planner run twice over the spool, CompactV1 from one
// plane per tile and NearLosslessV1 from the compact choice; the two maps go to the binding.
// The package stage's one entry is Qwen36AdditiveCampaignStore::
// reopen_or_allocate_selected_allocation, which reuses a selection bound earlier.
#pragma once

#include <cstdint>

#include "campaign/selected_allocation/physical_allocation_error.hpp"
#include "format/drav_v2_rate.hpp"
#include "format/physical_bytes.hpp"
#include "platform/result.hpp"

namespace quarvel {

// D = min((R - m) div h, (C8 - l) div h, 3B), C8 the serialized ceiling rounded down to a
// multiple of 8: the most planes whose package fits both ceilings. Without such a D of at
// least B planes (C8 < l, R < m, h = 0 or D < B): CeilingExceeded for NearLosslessV1 with
// one plane per tile's bytes and the ceiling as given.
Result<std::uint64_t, Qwen36PhysicalAllocationError> maximum_present_planes(const DravV2UniformRateModel& model,
                                                                            PhysicalBytes ceiling);

}  // namespace quarvel
