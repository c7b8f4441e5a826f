// Grouped, strided, dilated, zero-padded conv1d whose output channels carry one scale each:
// Y = scale ⊙ conv1d(X, W), forward and backward, by im2col over (batch item, group) pairs.
//
// x is [batch, c_in, l_in], w is [c_out, c_in / groups, k], scale is [c_out], y and its
// gradient are [batch, c_out, l_out], all flat row-major f32. The callers check the
// geometry and every length before calling.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace quarvel::train {

using u128 = unsigned __int128;

struct Conv1dConfig {
  std::uint64_t batch = 0;
  std::uint64_t c_in = 0;
  std::uint64_t c_out = 0;
  std::uint64_t l_in = 0;
  std::uint64_t k = 0;  // kernel width
  std::uint64_t stride = 0;
  std::uint64_t dilation = 0;
  std::uint64_t pad_left = 0;
  std::uint64_t pad_right = 0;
  std::uint64_t groups = 0;

  std::uint64_t cin_g() const { return groups == 0 ? 0 : c_in / groups; }
  std::uint64_t cout_g() const { return groups == 0 ? 0 : c_out / groups; }
  // K, the width of one patch row (channels of a group times taps). Fits whenever w's
  // length c_out · K does.
  std::uint64_t patch_width() const { return cin_g() * k; }
  // The padded length and the kernel's span are exact: the padding may be as large as any
  // count, so they are held in 128 bits rather than wrapped.
  u128 padded() const { return u128{pad_left} + l_in + pad_right; }
  u128 span() const { return k == 0 ? 0 : u128{dilation} * (k - 1) + 1; }
  // (padded - span) / stride + 1, or 0 when k or stride is 0 or the span exceeds the padded
  // length. At most about 3 · 2^64; it fits 64 bits whenever a non-empty output exists.
  u128 l_out_exact() const {
    if (k == 0 || stride == 0 || padded() < span()) return 0;
    return (padded() - span()) / stride + 1;
  }
  std::uint64_t l_out() const { return static_cast<std::uint64_t>(l_out_exact()); }
};

namespace conv1d {

// The patch matrix of batch item b and group g: [l_out][K], entry (t, j·k + r) reading
// x at t·stride + r·dilation - pad_left of the group's channel j, or 0 in the border.
std::vector<float> im2col(std::span<const float> x, const Conv1dConfig& config, std::uint64_t b,
                          std::uint64_t g);

// y [batch·c_out·l_out].
std::vector<float> forward(std::span<const float> x, std::span<const float> w, std::span<const float> scale,
                           const Conv1dConfig& config);

// [gX [batch·c_in·l_in], gW [c_out·K], gScale [c_out]].
std::array<std::vector<float>, 3> vjp(std::span<const float> x, std::span<const float> w,
                                      std::span<const float> scale, const Conv1dConfig& config,
                                      std::span<const float> grad_out);

}  // namespace conv1d
}  // namespace quarvel::train
