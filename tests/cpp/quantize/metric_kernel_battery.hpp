// One fixed battery of inputs for the dense-metric kernels, run through any variant: the
// bits of every output, in order. Two variants agree exactly when their batteries are
// equal. Shared by the GoogleTest (vector against portable, portable against plain loops)
// and the aarch64 check (Advanced SIMD against portable under qemu).
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "quantize/metric_ops_kernels.hpp"

namespace quarvel::testing {

class MetricKernelBattery {
 public:
  // with_special: signed zeros, subnormals and infinities among the inputs, so NaNs arise
  // inside (only variants of one code compare on those). No NaN is an input: which of two
  // NaN operands an operation passes on depends on the operand order the compiler picks,
  // while NaNs made inside are all the processor's one default NaN.
  explicit MetricKernelBattery(bool with_special) : special_(with_special) {}

  std::vector<std::uint64_t> run(const metric_kernels::Kernels& k) {
    x_ = 0x853c49e6748fea9bull;
    bits_.clear();
    given_differs_ = false;
    forms(k);
    products(k);
    sweeps(k);
    normal_sums(k);
    quad_prices(k);
    return bits_;
  }

  // Whether, in the last run, pricing from curvature terms made apart ever gave other bits
  // than the fused pricing.
  bool given_differs() const { return given_differs_; }

 private:
  double uniform() {
    x_ ^= x_ << 13;
    x_ ^= x_ >> 7;
    x_ ^= x_ << 17;
    return static_cast<double>(x_ >> 11) * 0x1.0p-53 * 2.0 - 1.0;
  }

  std::uint64_t pick(std::uint64_t n) { return static_cast<std::uint64_t>((uniform() + 1.0) * 0.5 * n) % n; }

  double value() {
    if (special_ && pick(16) == 0) {
      const double specials[] = {0.0, -0.0, 4.9e-324, -2.2e-308, std::numeric_limits<double>::infinity(),
                                 -std::numeric_limits<double>::infinity()};
      return specials[pick(std::size(specials))];
    }
    return uniform() * (pick(8) == 0 ? 1e3 : 1.0);
  }

  // A symmetric n × n matrix (bit for bit), rows ld apart.
  std::vector<double> symmetric(std::size_t n, std::size_t ld, bool finite = false) {
    std::vector<double> m(n * ld, 0.0);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j <= i; ++j) {
        double v = value();
        if (finite && !std::isfinite(v)) v = 1.0;
        m[i * ld + j] = m[j * ld + i] = v;
      }
    return m;
  }

  void keep(double v) { bits_.push_back(std::bit_cast<std::uint64_t>(v)); }
  void keep(float v) { bits_.push_back(std::bit_cast<std::uint32_t>(v)); }

  void forms(const metric_kernels::Kernels& k) {
    const std::size_t sizes[][3] = {{1, 1, 4}, {3, 5, 8}, {4, 4, 12}, {17, 17, 16}, {32, 40, 20}, {128, 128, 36},
                                    {128, 128, 4}};
    for (const auto& [n, ld, stride] : sizes) {
      const auto M = symmetric(n, ld);
      std::vector<double> e(n * stride);
      for (auto& v : e) v = value();
      std::vector<double> out(stride, 7.0);
      k.forms(M.data(), ld, n, e.data(), stride, out.data());
      for (const double v : out) keep(v);
    }
  }

  void products(const metric_kernels::Kernels& k) {
    const std::size_t sizes[][3] = {{1, 1, 1}, {3, 3, 2}, {8, 9, 8}, {31, 31, 30}, {32, 32, 32}, {33, 40, 33},
                                    {128, 128, 128}, {128, 128, 70}};
    for (const auto& [n, ld, len] : sizes) {
      const auto M = symmetric(n, ld);
      for (const double init : {-0.0, 0.0}) {
        std::vector<double> v(n), out(n, 7.0);
        for (auto& x : v) x = value();
        k.symmetric_product(M.data(), ld, n, v.data(), len, init, out.data());
        for (const double x : out) keep(x);
      }
      for (const std::size_t count : {1, 2, 3, 4, 5, 9}) {
        std::vector<double> v(count * n), out(count * n, 7.0);
        for (auto& x : v) x = value();
        k.symmetric_products(M.data(), ld, n, v.data(), count, len, -0.0, out.data());
        for (const double x : out) keep(x);
      }
    }
  }

  void sweeps(const metric_kernels::Kernels& k) {
    for (const std::size_t n : {1, 5, 64, 128}) {
      for (const std::size_t planes : {1, 2, 3}) {
        for (const bool candidates_only : {true, false}) {
          // Candidate values of the scales' digit combinations, as the assignment makes them;
          // a zero scale makes equal candidates.
          float scales[3];
          for (std::size_t p = 0; p < planes; ++p) scales[p] = static_cast<float>(std::fabs(uniform()));
          if (pick(3) == 0) scales[planes - 1] = 0.0f;
          std::size_t count = 1;
          for (std::size_t p = 0; p < planes; ++p) count *= 3;
          float values[metric_kernels::kMaxCandidates];
          for (auto& v : values) v = std::numeric_limits<float>::quiet_NaN();
          constexpr float digits[3] = {0.0f, -1.0f, 1.0f};
          for (std::size_t c = 0; c < count; ++c) {
            float r = 0.0f;
            std::size_t rest = c;
            for (std::size_t p = 0; p < planes; ++p, rest /= 3) r += scales[p] * digits[rest % 3];
            values[c] = r;
          }
          // A positive diagonal and small couplings, as a curvature metric has.
          auto M = symmetric(n, n, true);
          for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) M[i * n + j] *= 0.05;
            M[i * n + i] = 1.0 + std::fabs(M[i * n + i]);
          }
          std::vector<float> w(n), r(n);
          for (auto& x : w) x = static_cast<float>(uniform() * 2.0);
          for (auto& x : r) {
            x = candidates_only ? values[pick(count)] : static_cast<float>(uniform());
          }
          std::vector<double> scratch(2 * n);
          std::vector<std::uint8_t> moved(n), held(n);
          for (std::size_t i = 0; i < n; ++i) {
            held[i] = static_cast<std::uint8_t>(count);
            for (std::size_t c = 0; c < count; ++c) {
              if (std::bit_cast<std::uint32_t>(values[c]) == std::bit_cast<std::uint32_t>(r[i])) {
                held[i] = static_cast<std::uint8_t>(c);
                break;
              }
            }
          }
          // Told or found, the candidates held give the same sweeps.
          const bool tell = candidates_only && pick(2) == 0;
          std::vector<float> r2 = r;
          k.sweeps(M.data(), n, n, values, count, w.data(), r.data(), tell ? held.data() : nullptr, scratch.data(),
                   moved.data(), 8);
          for (const float x : r) keep(x);
          for (const auto c : moved) bits_.push_back(c);
          if (candidates_only) {
            // The same sweeps from a start made by the caller.
            std::vector<double> e(n), h(n);
            for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<double>(w[i]) - static_cast<double>(r2[i]);
            k.symmetric_product(M.data(), n, n, e.data(), n, 0.0, h.data());
            k.sweeps_from(M.data(), n, n, values, count, r2.data(), held.data(), h.data(), moved.data(), 8);
            for (const float x : r2) keep(x);
            for (const double x : h) keep(x);
          }
        }
      }
    }
  }

  void normal_sums(const metric_kernels::Kernels& k) {
    for (const std::size_t n : {1, 7, 128}) {
      const auto M = symmetric(n, n, true);
      const std::vector<double> zero(n, 0.0);
      for (const std::size_t count : {1, 3, 5, 8, 13}) {
        std::vector<double> positive(count * 4 * n), negated(count * 4 * n), out(count * 4, 7.0);
        std::vector<std::uint16_t> rows(count * n);
        std::vector<std::uint8_t> negative(count * n);
        std::vector<metric_kernels::NormalChain> chains(count);
        for (std::size_t c = 0; c < count; ++c) {
          for (std::size_t j = 0; j < n; ++j) {
            for (std::size_t q = 0; q < 3; ++q) positive[(c * n + j) * 4 + q] = static_cast<double>(pick(3)) - 1.0;
            positive[(c * n + j) * 4 + 3] = uniform();
          }
          for (std::size_t i = 0; i < 4 * n; ++i) negated[c * 4 * n + i] = -positive[c * 4 * n + i];
          std::size_t length = 0;
          for (std::size_t i = 0; i < n; ++i) {
            if (pick(3) == 0) continue;
            rows[c * n + length] = static_cast<std::uint16_t>(i);
            negative[c * n + length] = static_cast<std::uint8_t>(pick(2));
            ++length;
          }
          chains[c] = {rows.data() + c * n, negative.data() + c * n, length, positive.data() + c * 4 * n,
                       negated.data() + c * 4 * n, out.data() + c * 4};
        }
        k.normal_sums(M.data(), n, n, zero.data(), chains.data(), count);
        for (const double v : out) keep(v);
      }
    }
  }

  void quad_prices(const metric_kernels::Kernels& k) {
    double digits[4][32];
    for (std::size_t p = 0; p < 32; ++p)
      for (std::size_t i = 0; i < 4; ++i) digits[i][p] = static_cast<double>(pick(3)) - 1.0;
    for (int trial = 0; trial < 40; ++trial) {
      double block[16], m[4], current[4];
      for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j <= i; ++j) block[4 * i + j] = block[4 * j + i] = value();
      // Now and then an entry beyond the range where the terms are made once.
      if (pick(8) == 0) block[5] = 0x1.8p1021 * (pick(2) == 0 ? 1.0 : -1.0);
      for (auto& v : m) v = value();
      for (auto& v : current) v = static_cast<double>(pick(3)) - 1.0;
      const double E = value(), two_x = 2.0 * std::fabs(uniform()), xx = uniform() * uniform();
      // The fused pricing, then the curvature terms made apart and the pricing from them:
      // the second must repeat the first bit for bit, in every variant.
      double y[32], S[32], y_given[32];
      const auto least = k.quad_prices(digits[0], block, m, current, E, two_x, xx, y);
      k.quad_curvatures(digits[0], block, current, S);
      const auto given = k.quad_prices_given(digits[0], S, m, current, E, two_x, xx, y_given);
      for (const auto* out : {&least, &given}) {
        // The sign of a zero least is left open; its first holder is not.
        bits_.push_back(out->finite);
        if (out->finite) {
          keep(out->least == 0.0 ? 0.0 : out->least);
          bits_.push_back(out->first);
        }
      }
      for (const double v : y) keep(v);
      for (const double v : S) keep(v);
      for (std::size_t p = 0; p < 32; ++p) {
        if (std::bit_cast<std::uint64_t>(y_given[p]) != std::bit_cast<std::uint64_t>(y[p])) given_differs_ = true;
      }
      if (given.finite != least.finite || (least.finite && given.first != least.first)) given_differs_ = true;
    }
    for (const std::size_t n : {1, 6, 128}) {
      const auto M = symmetric(n, n);
      for (const std::size_t len : {1, 3, 4}) {
        if (len > n) continue;
        std::vector<double> mv(n);
        for (auto& v : mv) v = value();
        double d[4];
        for (auto& v : d) v = static_cast<double>(pick(5)) - 2.0;
        k.quad_update(M.data(), n, n, n - len, len, d, uniform(), mv.data());
        for (const double v : mv) keep(v);
      }
    }
  }

  bool special_;
  bool given_differs_ = false;
  std::uint64_t x_ = 0;
  std::vector<std::uint64_t> bits_;
};

}  // namespace quarvel::testing
