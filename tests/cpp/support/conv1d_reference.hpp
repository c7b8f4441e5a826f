// The training convolution as plain loops, term for term: what the conv1d kernels must
// reproduce bit for bit (the tests) and what their restructuring is timed against (the
// benchmark).
#pragma once

#include <cstdint>
#include <vector>

#include "train/conv1d.hpp"

namespace quarvel::testing {

// The patch matrix of batch b and group g: l_out rows of cin_g × k taps, zero where a tap
// falls into the padding.
inline std::vector<float> literal_im2col(const std::vector<float>& x, const train::Conv1dConfig& c, std::uint64_t b,
                                         std::uint64_t g) {
  const std::uint64_t kw = c.patch_width();
  std::vector<float> p(c.l_out() * kw, 0.0f);
  for (std::uint64_t t = 0; t < c.l_out(); ++t)
    for (std::uint64_t j = 0; j < c.cin_g(); ++j)
      for (std::uint64_t r = 0; r < c.k; ++r) {
        const std::int64_t pos = static_cast<std::int64_t>(t * c.stride + r * c.dilation) -
                                 static_cast<std::int64_t>(c.pad_left);
        if (pos >= 0 && pos < static_cast<std::int64_t>(c.l_in))
          p[t * kw + j * c.k + r] = x[(b * c.c_in + g * c.cin_g() + j) * c.l_in + pos];
      }
  return p;
}

// y (batch × c_out × l_out): each output the patch row times the weight row, summed in tap
// order, then scaled by its channel's scale.
inline std::vector<float> literal_conv1d_forward(const std::vector<float>& x, const std::vector<float>& w,
                                                 const std::vector<float>& scale, const train::Conv1dConfig& c) {
  const std::uint64_t kw = c.patch_width(), l_out = c.l_out(), cout_g = c.cout_g();
  std::vector<float> y(c.batch * c.c_out * l_out, 0.0f);
  for (std::uint64_t b = 0; b < c.batch; ++b)
    for (std::uint64_t g = 0; g < c.groups; ++g) {
      const auto p = literal_im2col(x, c, b, g);
      for (std::uint64_t t = 0; t < l_out; ++t)
        for (std::uint64_t o = 0; o < cout_g; ++o) {
          float acc = 0.0f;
          for (std::uint64_t q = 0; q < kw; ++q) acc = p[t * kw + q] * w[(g * cout_g + o) * kw + q] + acc;
          y[(b * c.c_out + g * cout_g + o) * l_out + t] = acc * scale[g * cout_g + o];
        }
    }
  return y;
}

}  // namespace quarvel::testing
