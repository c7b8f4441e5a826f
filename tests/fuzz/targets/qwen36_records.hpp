// Valid records of the Qwen3.6 workspace and its campaigns for the fuzz targets' seeds, made
// with the project's own writers from synthetic values, and the repair that re-establishes a
// trailing derive-key checksum after a mutation.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "campaign/additive_master/canonical_master_validator.hpp"
#include "campaign/additive_master/qwen36_additive_master_receipt.hpp"
#include "campaign/additive_master/qwen36_complete_manifest.hpp"
#include "store/qwen36_workspace/qwen36_workspace_manifest.hpp"
#include "conversion/synthetic_master.hpp"
#include "format/identity.hpp"
#include "target.hpp"

namespace quarvel::fuzz {

// The last 32 bytes become the checksum of the rest under `context` (inputs shorter than a
// checksum are left as they are).
inline void reseal(Bytes& input, std::string_view context) {
  if (input.size() < 32) return;
  const Digest32 sum = domain_hash(context, std::span(input).first(input.size() - 32));
  std::copy(sum.begin(), sum.end(), input.end() - 32);
}

// The slot receipt of a synthetic master at `ordinal`.
inline Qwen36AdditiveMasterReceipt synthetic_slot_receipt(std::uint64_t ordinal, std::string name) {
  const DravV2MasterTensorSpec master =
      testing::synthetic_master(std::move(name), {3, 100}, ordinal, testing::named_digest("semantic", ordinal));
  const TensorRecordSpec spec = *master_record_spec(master);
  TensorRecordReceipt record{spec.info(), ContentId(testing::named_digest("record", ordinal)), spec.record_length(),
                             testing::named_digest("payload", ordinal)};
  return *Qwen36AdditiveMasterReceipt::create(ContentId(testing::named_digest("campaign")), ordinal,
                                              testing::named_digest("identity", ordinal), std::move(record));
}

inline Qwen36WorkspaceReceipt synthetic_base() {
  Qwen36WorkspaceReceipt r;
  r.summary = {5, 2, 0, 3, 1, 700, 100, 200};
  r.workspace_id = ContentId(testing::named_digest("workspace"));
  r.proof_id = ContentId(testing::named_digest("proof"));
  r.manifest_id = ContentId(testing::named_digest("manifest"));
  r.model_id = testing::named_digest("model");
  r.policy_digest = testing::named_digest("policy");
  r.manifest_bytes = 1000;
  return r;
}

}  // namespace quarvel::fuzz
