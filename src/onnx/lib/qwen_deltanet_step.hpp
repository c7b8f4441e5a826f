// One Gated DeltaNet mixer step of the Qwen 3.5 text architecture over a block of tokens,
// computed in f32 in one fixed order: the causal depthwise convolution with its rolling
// state and SiLU, L2-normalised queries and keys, the gated delta rule on each value
// head's state, then the gated RMS normalisation of every head.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "onnx/lib/qwen_deltanet_geometry.hpp"
#include "platform/alloc.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The inputs of one step, already checked against the geometry: raw_qkv [T, conv_width],
// z [T, value_width], beta_logits and decay_logits [T, nv], conv_weight and conv_state
// [conv_width, K], norm_weight [dv], dt_bias and a_log [nv], recurrent_state [nv, dk, dv].
struct QwenDeltaNetStepInputs {
  std::uint64_t tokens = 0;
  std::span<const float> raw_qkv, z, beta_logits, decay_logits, conv_weight, norm_weight, dt_bias, a_log;
  std::span<const float> conv_state, recurrent_state;
  float epsilon = 0.0f;
};

struct QwenDeltaNetOutput {
  std::vector<float> normalized_core;  // [T, value_width]
  std::vector<float> next_conv;        // [conv_width, K]
  std::vector<float> next_recurrent;   // [nv, dk, dv]
};

// The inputs are never written; the states are copied first. Only allocation can fail.
Result<QwenDeltaNetOutput, AllocFailure> qwen_deltanet_step(const QwenDeltaNetGeometry& geometry,
                                                            const QwenDeltaNetDimensions& dims,
                                                            const QwenDeltaNetStepInputs& in);

}  // namespace quarvel
