// The quarvel.ops custom operator domain: six CPU operators, five of which count their
// successful runs into one OperatorCounterSet. Build one domain per session, register it
// with that session's options, and the session keeps it alive:
//
//   auto counters = OperatorCounterSet::create();
//   QV_ASSIGN_OR_RETURN(auto domain, quarvel_operator_domain_with_counters(runtime, counters));
//   QV_TRY(register_quarvel_operator_domain(options, domain));
//
// Failures are the runtime's own errors (an OrtAccessError whose message is the status
// text). Kernel failures reach the runtime as statuses with code 1 (ORT_FAIL) and the
// kernel's text; no C++ exception leaves a callback.
#pragma once

#include <onnxruntime_c_api.h>

#include <memory>
#include <vector>

#include "onnx/onnx_op/operator_counters.hpp"
#include "onnx/onnx_op/operator_names.hpp"
#include "onnx/onnx_op/ort_access.hpp"
#include "onnx/onnx_op/quarvel_operator.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The structure version of every operator description handed to the runtime.
inline constexpr std::uint32_t kOperatorDescriptionVersion = 22;

// One operator as the runtime sees it: the C description, filled with this file's
// callbacks, in front of the operator that answers them.
struct OperatorDescription : OrtCustomOp {
  std::unique_ptr<QuarvelOperator> op;
};

class QuarvelOperatorDomain {
 public:
  ~QuarvelOperatorDomain();
  QuarvelOperatorDomain(const QuarvelOperatorDomain&) = delete;
  QuarvelOperatorDomain& operator=(const QuarvelOperatorDomain&) = delete;

  OrtCustomOpDomain* handle() const { return domain_; }
  // The descriptions in the order they were added.
  const std::vector<std::unique_ptr<OperatorDescription>>& descriptions() const { return descriptions_; }

 private:
  friend Result<std::shared_ptr<const QuarvelOperatorDomain>, ort::OrtAccessError>
  quarvel_operator_domain_with_counters(const OrtApi& api, const std::shared_ptr<OperatorCounterSet>& counters);
  explicit QuarvelOperatorDomain(const OrtApi& api) : api_(&api) {}

  const OrtApi* api_;
  OrtCustomOpDomain* domain_ = nullptr;
  std::vector<std::unique_ptr<OperatorDescription>> descriptions_;
};

// Creates "quarvel.ops" and adds, in order: QuarvelTernaryMpGemm (counting ternary_mpgemm),
// QuarvelTernaryEmbedding (not counted), QuarvelDravV2MpGemm, QuarvelDravV2Embedding,
// QuarvelKvAttention and QuarvelQwenDeltaNet (each counting its own cell). On the first
// failure the runtime domain and every description made so far are released.
Result<std::shared_ptr<const QuarvelOperatorDomain>, ort::OrtAccessError> quarvel_operator_domain_with_counters(
    const OrtApi& api, const std::shared_ptr<OperatorCounterSet>& counters);
Result<std::shared_ptr<const QuarvelOperatorDomain>, ort::OrtAccessError> quarvel_operator_domain_with_counters(
    const ort::Runtime& runtime, const std::shared_ptr<OperatorCounterSet>& counters);

// Adds the domain to the options; every session made from them holds the domain.
Result<void, ort::OrtAccessError> register_quarvel_operator_domain(ort::SessionOptions& options,
                                                                   std::shared_ptr<const QuarvelOperatorDomain> domain);

}  // namespace quarvel
