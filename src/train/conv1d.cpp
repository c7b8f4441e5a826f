#include "train/conv1d.hpp"

#include <algorithm>
#include <cstddef>

#include "train/kernels.hpp"
#include "train/matmul.hpp"

namespace quarvel::train::conv1d {
namespace {

using i128 = __int128;

using kernels::kLanes;

// Which output positions tap r reads inside the input, and where the first of them reads.
// The position t·stride + r·dilation - pad_left grows with t, so the taps that land inside
// [0, l_in) form one run t_lo <= t < t_hi; positions are exact in 128 bits, however large
// the padding.
struct TapRun {
  std::size_t t_lo = 0;
  std::size_t t_hi = 0;
  std::size_t p_lo = 0;  // input position read at t_lo
};

std::vector<TapRun> tap_runs(const Conv1dConfig& c) {
  // Taps are read per input channel of a group; with none, k is bounded by no buffer at all
  // (w is empty), so no runs are made for it.
  std::vector<TapRun> runs(c.cin_g() == 0 ? 0 : c.k);
  const i128 stride = static_cast<i128>(c.stride);
  const i128 l_out = static_cast<i128>(c.l_out());
  for (std::uint64_t r = 0; r < runs.size(); ++r) {
    const i128 off = static_cast<i128>(r) * static_cast<i128>(c.dilation) - static_cast<i128>(c.pad_left);
    const i128 lo = off >= 0 ? 0 : (-off + stride - 1) / stride;
    const i128 room = static_cast<i128>(c.l_in) - off;  // t·stride < room
    i128 hi = room <= 0 ? 0 : (room - 1) / stride + 1;
    hi = std::min(hi, l_out);
    const i128 first = std::min(lo, hi);
    runs[r].t_lo = static_cast<std::size_t>(first);
    runs[r].t_hi = static_cast<std::size_t>(hi);
    runs[r].p_lo = first < hi ? static_cast<std::size_t>(first * stride + off) : 0;
  }
  return runs;
}

// The patch of (b, g) in panels of kLanes positions: panel p holds positions
// p·kLanes .. p·kLanes + kLanes - 1 as [K][kLanes], so that the forward reads each panel
// contiguously while a block of outputs accumulates in registers. Positions past l_out in
// the last panel stay zero and are never stored.
void fill_panels(const float* x, const Conv1dConfig& c, const std::vector<TapRun>& runs, std::uint64_t b,
                 std::uint64_t g, float* panels) {
  const std::size_t kw = c.patch_width();
  const std::size_t cin_g = c.cin_g();
  for (std::size_t j = 0; j < cin_g; ++j) {
    const float* xrow = x + ((b * c.c_in) + g * cin_g + j) * c.l_in;
    for (std::size_t r = 0; r < c.k; ++r) {
      const std::size_t q = j * c.k + r;
      const TapRun& run = runs[r];
      std::size_t p = run.p_lo;
      for (std::size_t t = run.t_lo; t < run.t_hi; ++t, p += c.stride)
        panels[((t / kLanes) * kw + q) * kLanes + t % kLanes] = xrow[p];
    }
  }
}

void fill_patch(const float* x, const Conv1dConfig& c, const std::vector<TapRun>& runs, std::uint64_t b,
                std::uint64_t g, float* patch) {
  const std::size_t kw = c.patch_width();
  const std::size_t cin_g = c.cin_g();
  for (std::size_t j = 0; j < cin_g; ++j) {
    const float* xrow = x + ((b * c.c_in) + g * cin_g + j) * c.l_in;
    for (std::size_t r = 0; r < c.k; ++r) {
      const TapRun& run = runs[r];
      std::size_t p = run.p_lo;
      for (std::size_t t = run.t_lo; t < run.t_hi; ++t, p += c.stride) patch[t * kw + j * c.k + r] = xrow[p];
    }
  }
}

bool any_nan(std::span<const float> v) { return kernels::any_nan(v.data(), v.size()); }

}  // namespace

std::vector<float> im2col(std::span<const float> x, const Conv1dConfig& config, std::uint64_t b,
                          std::uint64_t g) {
  std::vector<float> patch(config.l_out() * config.patch_width(), 0.0f);
  fill_patch(x.data(), config, tap_runs(config), b, g, patch.data());
  return patch;
}

std::vector<float> forward(std::span<const float> x, std::span<const float> w, std::span<const float> scale,
                           const Conv1dConfig& c) {
  const std::size_t l_out = c.l_out();
  const std::size_t kw = c.patch_width();
  const std::size_t cout_g = c.cout_g();
  std::vector<float> y(c.batch * c.c_out * l_out, 0.0f);
  if (y.empty()) return y;
  const std::vector<TapRun> runs = tap_runs(c);
  const kernels::Table& table = kernels::for_inputs(any_nan(x) || any_nan(w) || any_nan(scale));
  const std::size_t panels = (l_out + kLanes - 1) / kLanes;
  std::vector<float> patch(panels * kw * kLanes);
  for (std::size_t b = 0; b < c.batch; ++b) {
    for (std::size_t g = 0; g < c.groups; ++g) {
      std::fill(patch.begin(), patch.end(), 0.0f);
      fill_panels(x.data(), c, runs, b, g, patch.data());
      table.conv_panels(patch.data(), panels, kw, w.data() + g * cout_g * kw, scale.data() + g * cout_g,
                                  cout_g, y.data() + (b * c.c_out + g * cout_g) * l_out, l_out);
    }
  }
  return y;
}

std::array<std::vector<float>, 3> vjp(std::span<const float> x, std::span<const float> w,
                                      std::span<const float> scale, const Conv1dConfig& c,
                                      std::span<const float> grad_out) {
  const std::size_t l_out = c.l_out();
  const std::size_t kw = c.patch_width();
  const std::size_t cin_g = c.cin_g();
  const std::size_t cout_g = c.cout_g();
  std::vector<float> gx(c.batch * c.c_in * c.l_in, 0.0f);
  std::vector<float> gw(c.c_out * kw, 0.0f);
  std::vector<float> gscale(c.c_out, 0.0f);
  // Without output channels or positions every gradient is zero: skip the patches.
  if (c.batch == 0 || cout_g == 0 || l_out == 0) return {std::move(gx), std::move(gw), std::move(gscale)};
  const bool vector_ok = !(any_nan(x) || any_nan(w) || any_nan(scale) || any_nan(grad_out));
  const std::vector<TapRun> runs = tap_runs(c);
  std::vector<float> patch(l_out * kw);
  std::vector<float> gp(l_out * kw);
  std::vector<float> gwg(cout_g * kw);
  std::vector<float> gsg(cout_g);
  std::vector<float> scratch(matmul::scratch_len(kw));
  for (std::size_t b = 0; b < c.batch; ++b) {
    for (std::size_t g = 0; g < c.groups; ++g) {
      std::fill(patch.begin(), patch.end(), 0.0f);
      std::fill(gp.begin(), gp.end(), 0.0f);
      std::fill(gwg.begin(), gwg.end(), 0.0f);
      std::fill(gsg.begin(), gsg.end(), 0.0f);
      fill_patch(x.data(), c, runs, b, g, patch.data());
      // The group's output gradient G[t][o] lies transposed in grad_out: o rows of l_out.
      const float* grad = grad_out.data() + (b * c.c_out + g * cout_g) * l_out;
      matmul::vjp_into(patch.data(), w.data() + g * cout_g * kw, scale.data() + g * cout_g, l_out, cout_g, kw,
                       grad, 1, l_out, gp.data(), gwg.data(), gsg.data(), scratch.data(), vector_ok);
      for (std::size_t o = 0; o < cout_g; ++o) {
        const std::size_t oc = g * cout_g + o;
        gscale[oc] = gsg[o] + gscale[oc];
        float* __restrict dst = gw.data() + oc * kw;
        const float* __restrict src = gwg.data() + o * kw;
        for (std::size_t q = 0; q < kw; ++q) dst[q] = src[q] + dst[q];
      }
      // col2im: overlapping taps add in the order t, j, r.
      for (std::size_t t = 0; t < l_out; ++t) {
        const float* gpt = gp.data() + t * kw;
        for (std::size_t j = 0; j < cin_g; ++j) {
          float* gxrow = gx.data() + ((b * c.c_in) + g * cin_g + j) * c.l_in;
          for (std::size_t r = 0; r < c.k; ++r) {
            const TapRun& run = runs[r];
            if (t < run.t_lo || t >= run.t_hi) continue;
            const std::size_t p = run.p_lo + (t - run.t_lo) * c.stride;
            gxrow[p] = gpt[j * c.k + r] + gxrow[p];
          }
        }
      }
    }
  }
  return {std::move(gx), std::move(gw), std::move(gscale)};
}

}  // namespace quarvel::train::conv1d
