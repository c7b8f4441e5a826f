#include "onnx/lib/qwen_deltanet_step.hpp"

#include <cmath>

namespace quarvel {
namespace {

// Exactly 1 / (exp(-x) + 1), in f32.
float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

// x above 20 stands for itself; everything else, NaN included, takes log1p(exp(x)).
float softplus(float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); }

// Σ v[j]^2 in ascending j from -0.0, the start that leaves an all-zero head's sum -0.0.
float sum_of_squares(const float* v, std::uint64_t n) {
  float s = -0.0f;
  for (std::uint64_t j = 0; j < n; ++j) {
    const float sq = v[j] * v[j];
    s = s + sq;
  }
  return s;
}

}  // namespace

Result<QwenDeltaNetOutput, AllocFailure> qwen_deltanet_step(const QwenDeltaNetGeometry& geometry,
                                                            const QwenDeltaNetDimensions& dims,
                                                            const QwenDeltaNetStepInputs& in) {
  const std::uint64_t K = geometry.conv_kernel_dim, nv = geometry.num_value_heads, nk = geometry.num_key_heads;
  const std::uint64_t dk = geometry.key_head_dim, dv = geometry.value_head_dim;
  const std::uint64_t width = dims.conv_width, key_width = dims.key_width, value_width = dims.value_width;
  const std::uint64_t T = in.tokens, per_key = nv / nk;

  QwenDeltaNetOutput out;
  std::vector<float> convolved, y, kk, qq, kv, delta;
  QV_TRY(try_allocate([&] {
    out.next_conv.assign(in.conv_state.begin(), in.conv_state.end());
    out.next_recurrent.assign(in.recurrent_state.begin(), in.recurrent_state.end());
    out.normalized_core.assign(T * value_width, 0.0f);
    convolved.assign(T * width, 0.0f);
    y.assign(value_width, 0.0f);
    kk.assign(dk, 0.0f);
    qq.assign(dk, 0.0f);
    kv.assign(dv, 0.0f);
    delta.assign(dv, 0.0f);
  }));

  // The convolution: each channel's state row shifts one place toward the front and takes
  // the new input last; the taps multiply oldest first.
  for (std::uint64_t t = 0; t < T; ++t) {
    for (std::uint64_t c = 0; c < width; ++c) {
      float* row = out.next_conv.data() + c * K;
      for (std::uint64_t j = 0; j + 1 < K; ++j) row[j] = row[j + 1];
      row[K - 1] = in.raw_qkv[t * width + c];
      const float* w = in.conv_weight.data() + c * K;
      float p = -0.0f;
      for (std::uint64_t j = 0; j < K; ++j) {
        const float term = row[j] * w[j];
        p = p + term;
      }
      convolved[t * width + c] = p * sigmoid(p);
    }
  }

  const float inv_sqrt_dk = 1.0f / std::sqrt(static_cast<float>(dk));
  for (std::uint64_t t = 0; t < T; ++t) {
    const float* token = convolved.data() + t * width;
    for (std::uint64_t h = 0; h < nv; ++h) {
      const std::uint64_t kh = h / per_key;
      const float* q = token + kh * dk;
      const float* k = token + key_width + kh * dk;
      const float* v = token + 2 * key_width + h * dv;
      const float Q = sum_of_squares(q, dk), R = sum_of_squares(k, dk);
      const float beta = sigmoid(in.beta_logits[t * nv + h]);
      const float A = std::exp(in.a_log[h]);
      const float x = in.decay_logits[t * nv + h] + in.dt_bias[h];
      const float g = std::exp(softplus(x) * -A);
      const float q_scale = inv_sqrt_dk * (1.0f / std::sqrt(Q + 1e-6f));
      const float k_scale = 1.0f / std::sqrt(R + 1e-6f);
      for (std::uint64_t j = 0; j < dk; ++j) {
        kk[j] = k_scale * k[j];
        qq[j] = q_scale * q[j];
      }
      // S[j][i] is row-major over the value index i, and the columns i are independent:
      // each sum over j runs in ascending j, one row of S at a time, for every column at once.
      float* S = out.next_recurrent.data() + h * dk * dv;
      for (std::uint64_t e = 0; e < dk * dv; ++e) S[e] = S[e] * g;
      for (std::uint64_t i = 0; i < dv; ++i) kv[i] = 0.0f;
      for (std::uint64_t j = 0; j < dk; ++j) {
        const float* Sj = S + j * dv;
        for (std::uint64_t i = 0; i < dv; ++i) {
          const float term = kk[j] * Sj[i];
          kv[i] = kv[i] + term;
        }
      }
      for (std::uint64_t i = 0; i < dv; ++i) {
        const float diff = v[i] - kv[i];
        delta[i] = beta * diff;
      }
      float* o = y.data() + h * dv;
      for (std::uint64_t i = 0; i < dv; ++i) o[i] = 0.0f;
      for (std::uint64_t j = 0; j < dk; ++j) {
        float* Sj = S + j * dv;
        for (std::uint64_t i = 0; i < dv; ++i) {
          const float step = delta[i] * kk[j];
          Sj[i] = Sj[i] + step;
        }
      }
      for (std::uint64_t j = 0; j < dk; ++j) {
        const float* Sj = S + j * dv;
        for (std::uint64_t i = 0; i < dv; ++i) {
          const float term = qq[j] * Sj[i];
          o[i] = o[i] + term;
        }
      }
    }
    // The gated RMS norm of each head, after every head of the token; its weight is used as
    // given, without an added 1.
    for (std::uint64_t h = 0; h < nv; ++h) {
      const float* yh = y.data() + h * dv;
      const float ss = sum_of_squares(yh, dv);
      const float r = 1.0f / std::sqrt(in.epsilon + ss / static_cast<float>(dv));
      const float* zh = in.z.data() + t * value_width + h * dv;
      float* dst = out.normalized_core.data() + t * value_width + h * dv;
      for (std::uint64_t i = 0; i < dv; ++i) {
        const float normed = in.norm_weight[i] * (r * yh[i]);
        const float gate = zh[i] * sigmoid(zh[i]);
        dst[i] = normed * gate;
      }
    }
  }
  return out;
}

}  // namespace quarvel
