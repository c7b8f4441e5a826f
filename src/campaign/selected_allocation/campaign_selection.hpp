// What the selection of a sealed campaign adds to the campaign's store. The selection members
// of Qwen36AdditiveCampaignStore take and return these types, and their bodies live beside
// them in this folder:
//   selection_store.cpp              open_selection_store, reopen_selected_allocation,
//                                    verify_selected_allocation_receipt
//   nested_allocation_binding.cpp    stage_nested_allocation, bind_selected_allocation
//   nested_allocation_selection.cpp  reopen_or_allocate_selected_allocation,
//                                    allocate_selected_allocation, spool_verified_hessian_curves
// The store's header includes this one, so the tie between the masters and their selection
// shows as an include; each type is defined by the header named beside it.
#pragma once

namespace quarvel {

struct Qwen36SelectionStore;             // selection_store.hpp
class Qwen36AllocatedCampaignStore;      // selection_store.hpp
class Qwen36SelectedAllocationSpec;      // selected_allocation_definition.hpp
struct Qwen36SelectedAllocationReceipt;  // selected_allocation_receipt.hpp
struct Qwen36NestedAllocationStaging;    // allocation_identity.hpp
class NestedPairSource;                  // nested_allocation_binding.hpp
class StagedPackedMap;                   // allocation_map.hpp
class HessianCurveSpool;                 // hessian_curve_spool.hpp
struct Qwen36PhysicalAllocationError;    // physical_allocation_error.hpp

}  // namespace quarvel
