// What a selected allocation reads of the sealed campaign it belongs to: the fields of the
// parent completion receipt, each sealed master's slot (its record receipt and the master
// identity derived when it was sealed), and the campaign itself (its identity, the work
// store that holds the masters, and the cheap re-check that a completion receipt still
// describes the seal on disk).
//
// The campaign store and its seal live elsewhere; they meet the selection here. The field
// names are those of the completion receipt and the slot receipt.
#pragma once

#include <array>
#include <cstdint>

#include "drav/lib/content_id.hpp"
#include "drav/qwen36_tensor_work/qwen36_tensor_work_error.hpp"
#include "drav/tensor_work_store/tensor_record.hpp"
#include "drav/tensor_work_store/tensor_work_store.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The parent completion receipt: the seal's identities and totals.
struct Qwen36CompletionParent {
  std::array<std::uint64_t, 8> summary{};  // the seal's eight totals
  ContentId completion_id;                 // of the exact seal bytes
  Digest32 base_workspace_id{};
  Digest32 campaign_id{};
  Digest32 master_set_id{};
  Digest32 source_model_id{};
  std::uint64_t additive_coefficients = 0;
  std::uint64_t completion_bytes = 0;

  friend bool operator==(const Qwen36CompletionParent&, const Qwen36CompletionParent&) = default;
};

// One sealed master slot, in catalog order. The record receipt is borrowed from the seal.
struct Qwen36SealedSlot {
  const TensorRecordReceipt* record = nullptr;
  Digest32 master_identity{};
};

// The open campaign a selection belongs to, for as long as a call runs.
class Qwen36AllocationCampaign {
 public:
  virtual ~Qwen36AllocationCampaign() = default;
  // The campaign's identity (the content identity of its descriptor).
  virtual Digest32 campaign_identity() const = 0;
  // The campaign's work store, which holds the master records.
  virtual const TensorWorkStore& master_store() const = 0;
  // Success when the seal on disk still yields exactly `receipt`.
  virtual Result<void, Qwen36TensorWorkError> verify_completion_receipt(
      const Qwen36CompletionParent& receipt) const = 0;
};

}  // namespace quarvel
