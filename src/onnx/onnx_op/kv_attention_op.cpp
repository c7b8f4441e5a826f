/*
 * Runs grouped-query attention as a custom operator: the operator checks the attributes once and
 * builds a kernel, and each compute fetches and reads the three inputs, passes them to run and
 * writes the result. The run method holds the shape rules and works on plain spans, so it needs no
 * runtime context. The number of past tokens is worked out from the shapes, and a declared number
 * serves only as a cross-check.
 */
#include "onnx/onnx_op/kv_attention_op.hpp"

#include <algorithm>

#include "onnx/lib/kv_attention.hpp"
#include "onnx/onnx_op/kernel_io.hpp"
#include "onnx/onnx_op/operator_names.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

// Listed in input order q, k_cache, v_cache; the length of this array is also the input count
// reported to the runtime.
constexpr ONNXTensorElementDataType kInputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                                 ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
constexpr ONNXTensorElementDataType kOutputs[] = {ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
const OperatorContract kContract{kKvAttentionOp, 2, 3, kInputs, kOutputs};

// Needs a shape of rank 3, which run establishes before its first call. The leading token count is
// left out because it differs between queries and cache.
bool tail_is(std::span<const std::int64_t> shape, std::uint64_t a, std::uint64_t b) {
  return shape[1] >= 0 && shape[2] >= 0 && static_cast<std::uint64_t>(shape[1]) == a &&
         static_cast<std::uint64_t>(shape[2]) == b;
}

}  // namespace

Result<std::vector<float>, OnnxKernelError> QuarvelKvAttentionKernel::run(
    std::span<const std::int64_t> q_shape, std::span<const float> q, std::span<const std::int64_t> k_shape,
    std::span<const float> k, std::span<const std::int64_t> v_shape, std::span<const float> v) const {
  // Has to come first, since the checks below index and slice all three shapes without looking at
  // their rank.
  if (q_shape.size() != 3 || k_shape.size() != 3 || v_shape.size() != 3) {
    return unexpected(OnnxKernelError::of(Kind::KvRank, OnnxKernelError::shape_text(q_shape),
                                          OnnxKernelError::shape_text(k_shape), OnnxKernelError::shape_text(v_shape)));
  }
  if (!tail_is(q_shape, config_.n_head, config_.head_dim)) {
    const std::uint64_t expected[] = {config_.n_head, config_.head_dim};
    return unexpected(OnnxKernelError::of(Kind::KvQueryTail, OnnxKernelError::shape_text(q_shape.subspan(1)),
                                          OnnxKernelError::shape_text(expected)));
  }
  // Only k is compared with the configuration; v must equal k in every dimension, so v needs no
  // tail, sign or length check of its own.
  if (!tail_is(k_shape, config_.n_kv_head, config_.head_dim) ||
      !std::equal(k_shape.begin(), k_shape.end(), v_shape.begin())) {
    const std::uint64_t expected[] = {config_.n_kv_head, config_.head_dim};
    return unexpected(OnnxKernelError::of(Kind::KvCacheTail, OnnxKernelError::shape_text(k_shape),
                                          OnnxKernelError::shape_text(v_shape), OnnxKernelError::shape_text(expected)));
  }
  // The signs are tested before the casts below, which would turn a negative count into a huge
  // one.
  if (q_shape[0] < 0) return unexpected(OnnxKernelError::of(Kind::KvNegativeQuery));
  if (k_shape[0] < 0) return unexpected(OnnxKernelError::of(Kind::KvNegativeCache));
  const auto nq = static_cast<std::uint64_t>(q_shape[0]);
  const auto nk = static_cast<std::uint64_t>(k_shape[0]);
  // Keeps the unsigned subtraction below from wrapping; equal counts are fine and mean that
  // nothing came before the queries.
  if (nk < nq) return unexpected(OnnxKernelError::of(Kind::KvCacheShort, nk, nq));
  // With q [2, 8, 64] and k [5, 2, 64], 5 cached tokens less 2 new ones leave a past of 3. A
  // declared past of 4 would then be refused, while an undeclared one accepts any result.
  const std::uint64_t past = nk - nq;
  if (config_.past_tokens && *config_.past_tokens != past) {
    return unexpected(OnnxKernelError::of(Kind::KvPast, past, *config_.past_tokens));
  }
  auto out = kv_attention_kernel(q, k, v, nq, config_.n_head, config_.n_kv_head, config_.head_dim, past);
  if (!out) return unexpected(OnnxKernelError::from(out.error()));
  return std::move(*out);
}

Result<void, OnnxKernelError> QuarvelKvAttentionKernel::compute(const ort::KernelContext& context) {
  // All three inputs are fetched before any is read, so a missing v_cache is reported ahead of a
  // read failure on q.
  QV_ASSIGN_OR_RETURN(const OrtValue* q_value, fetch_input(context, 0, {Kind::MissingInput, 0, "q"}));
  QV_ASSIGN_OR_RETURN(const OrtValue* k_value,
                      fetch_input(context, 1, {Kind::MissingInput, 1, "k_cache"}));
  QV_ASSIGN_OR_RETURN(const OrtValue* v_value,
                      fetch_input(context, 2, {Kind::MissingInput, 2, "v_cache"}));
  QV_ASSIGN_OR_RETURN(const auto q, read_input<float>(context, q_value));
  QV_ASSIGN_OR_RETURN(const auto k, read_input<float>(context, k_value));
  QV_ASSIGN_OR_RETURN(const auto v, read_input<float>(context, v_value));
  QV_ASSIGN_OR_RETURN(const std::vector<float> out, run(q.shape, q.data, k.shape, k.data, v.shape, v.data));
  // The result has one value per element of q, so q's shape serves as the output shape. A failed
  // run has already returned, leaving the output unrequested.
  return write_output(context, 0, q.shape, out, {Kind::MissingOutput0});
}

const OperatorContract& QuarvelKvAttentionOp::contract() const { return kContract; }

Result<std::unique_ptr<QuarvelKernel>, OnnxKernelError> QuarvelKvAttentionOp::create_kernel(
    const AttributeSource& attributes) const {
  // Bad attributes stop the kernel from being made, so run can rely on head counts and a head
  // dimension of at least 1.
  QV_ASSIGN_OR_RETURN(const KvAttentionConfig config, kv_attention_config(attributes));
  return std::unique_ptr<QuarvelKernel>(std::make_unique<QuarvelKvAttentionKernel>(config));
}

}  // namespace quarvel
