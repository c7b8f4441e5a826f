/*
 * Creates the five success counters and copies out their values. The cells start as null pointers,
 * so create must fill each one before read or a counting operator can use the set.
 */
#include "onnx/onnx_op/operator_counters.hpp"

namespace quarvel {

std::shared_ptr<OperatorCounterSet> OperatorCounterSet::create() {
  // Uses new because the constructor is private and std::make_shared could not reach it.
  std::shared_ptr<OperatorCounterSet> set(new OperatorCounterSet());
  for (Cell* cell : {&set->ternary_mpgemm_, &set->drav_v2_mpgemm_, &set->drav_v2_embedding_, &set->kv_attention_,
                     &set->qwen_deltanet_}) {
    *cell = std::make_shared<std::atomic<std::uint64_t>>(0);
  }
  return set;
}

OperatorCounterSet::Counts OperatorCounterSet::read() const {
  Counts c;
  c.ternary_mpgemm = ternary_mpgemm_->load(std::memory_order_relaxed);
  c.drav_v2_mpgemm = drav_v2_mpgemm_->load(std::memory_order_relaxed);
  c.drav_v2_embedding = drav_v2_embedding_->load(std::memory_order_relaxed);
  c.kv_attention = kv_attention_->load(std::memory_order_relaxed);
  c.qwen_deltanet = qwen_deltanet_->load(std::memory_order_relaxed);
  return c;
}

}  // namespace quarvel
