/*
 * Checks the dense-metric kernels bit for bit. Plain versions that make one sum at a time are
 * gathered in a table the shared battery can run like a real variant, so the portable code is
 * compared with the plain loops, and the vector code, where there is one, with the portable code.
 * As bit patterns are compared, the order of additions and the grouping of products in the plain
 * loops are part of what is tested. A last test runs sweeps over two coupled positions, small
 * enough to follow by hand.
 */
#include "quantize/metric_ops_kernels.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "metric_kernel_battery.hpp"

namespace quarvel {
namespace {

namespace mk = metric_kernels;

// Every kernel written as the plain loops its contract describes, one sum at a time.
void plain_forms(const double* M, std::size_t ld, std::size_t n, const double* e, std::size_t stride, double* out) {
  for (std::size_t l = 0; l < stride; ++l) {
    double s = 0.0;
    // The product e[i] * M is rounded before e[j] is applied; another grouping or loop order
    // rounds differently and changes the bits.
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < n; ++j) s += (e[i * stride + l] * M[i * ld + j]) * e[j * stride + l];
    out[l] = s;
  }
}

// Row k read as a row: the kernels read it as a column, which only a symmetric M allows.
void plain_product(const double* M, std::size_t ld, std::size_t n, const double* v, std::size_t len, double init,
                   double* out) {
  for (std::size_t k = 0; k < n; ++k) {
    // Starting from init instead of from the first term matters for signed zeros: a sum of
    // negative zeros stays -0.0 from -0.0 but becomes 0.0 from 0.0.
    double s = init;
    for (std::size_t j = 0; j < len; ++j) s += M[k * ld + j] * v[j];
    out[k] = s;
  }
}

void plain_products(const double* M, std::size_t ld, std::size_t n, const double* v, std::size_t count,
                    std::size_t len, double init, double* out) {
  for (std::size_t l = 0; l < count; ++l) plain_product(M, ld, n, v + l * n, len, init, out + l * n);
}

// Coordinate descent over the positions of r. Each position in turn takes the candidate that
// lowers the quadratic form of the residual most, and h, which must enter as M times the residual
// w - r, is updated at once so that the next position sees the move. The unnamed argument goes
// unused, as each price here is made from the values themselves.
void plain_sweeps_from(const double* M, std::size_t ld, std::size_t n, const float* values, std::size_t count,
                       float* r, const std::uint8_t*, double* h, std::uint8_t* moved, int max_sweeps) {
  for (std::size_t i = 0; i < n; ++i) moved[i] = mk::kUnmoved;
  for (int sweep = 0; sweep < max_sweeps; ++sweep) {
    bool changed = false;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = r[i];
      double best = 0.0;
      // count is no candidate's index, so it stands for "no move found".
      std::size_t at = count;
      for (std::size_t c = 0; c < count; ++c) {
        // The subtraction is done in float and only then widened; widening first could give other
        // bits.
        const double d = static_cast<double>(v - values[c]);
        // Moving r[i] from v to values[c] adds d to the residual there, which changes the
        // quadratic form by 2·d·h[i] + d²·M[i][i].
        const double delta = (d + d) * h[i] + (d * d) * M[i * ld + i];
        // best starts at zero and the comparison is strict, so only a real decrease moves a
        // position, the first of equal candidates wins and a NaN price is never taken.
        if (delta < best) {
          best = delta;
          at = c;
        }
      }
      if (at == count) continue;
      const double d = static_cast<double>(v - values[at]);
      r[i] = values[at];
      for (std::size_t k = 0; k < n; ++k) h[k] = h[k] + M[k * ld + i] * d;
      moved[i] = static_cast<std::uint8_t>(at);
      changed = true;
    }
    if (!changed) break;
  }
}

void plain_sweeps(const double* M, std::size_t ld, std::size_t n, const float* values, std::size_t count,
                  const float* w, float* r, const std::uint8_t* held, double* scratch, std::uint8_t* moved,
                  int max_sweeps) {
  double* h = scratch;
  double* e = scratch + n;
  // Both terms are widened before the subtraction here, unlike the differences inside the sweeps.
  for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<double>(w[i]) - static_cast<double>(r[i]);
  plain_product(M, ld, n, e, n, 0.0, h);
  plain_sweeps_from(M, ld, n, values, count, r, held, h, moved, max_sweeps);
}

void plain_normal_sums(const double* M, std::size_t ld, std::size_t n, const double*, const mk::NormalChain* chains,
                       std::size_t count) {
  for (std::size_t c = 0; c < count; ++c) {
    const mk::NormalChain& chain = chains[c];
    for (std::size_t q = 0; q < 4; ++q) {
      double s = 0.0;
      for (std::size_t r = 0; r < chain.length; ++r) {
        const std::size_t i = chain.rows[r];
        // The sign goes onto the entry of M, so the chain's negated table is not read; negation is
        // exact, so either placement gives the same product.
        const double tp = chain.negative[r] ? -1.0 : 1.0;
        for (std::size_t j = 0; j < n; ++j) s += (M[i * ld + j] * tp) * chain.positive[4 * j + q];
      }
      chain.out[q] = s;
    }
  }
}

void plain_quad_curvatures(const double* digits, const double* block, const double* current, double* S) {
  for (std::size_t p = 0; p < 32; ++p) {
    double d[4];
    for (std::size_t i = 0; i < 4; ++i) d[i] = digits[i * 32 + p] - current[i];
    // -0.0 leaves whatever is added to it unchanged, even a negative zero, so the first term
    // enters with its own sign.
    S[p] = -0.0;
    for (std::size_t i = 0; i < 4; ++i)
      for (std::size_t j = 0; j < 4; ++j) S[p] += (block[4 * i + j] * d[i]) * d[j];
  }
}

mk::QuadLeast plain_quad_prices_given(const double* digits, const double* S, const double* m, const double* current,
                                      double E, double two_x, double xx, double* y) {
  for (std::size_t p = 0; p < 32; ++p) {
    double d[4];
    for (std::size_t i = 0; i < 4; ++i) d[i] = digits[i * 32 + p] - current[i];
    double J = -0.0;
    for (std::size_t i = 0; i < 4; ++i) J += m[i] * d[i];
    y[p] = (E - two_x * J) + xx * S[p];
  }
  mk::QuadLeast out;
  out.least = std::numeric_limits<double>::infinity();
  for (std::size_t p = 0; p < 32; ++p) {
    out.finite = out.finite && std::isfinite(y[p]);
    if (y[p] < out.least) out.least = y[p];
  }
  // With all prices finite, least is one of them and the search ends within the 32. If all were
  // NaN, least would stay infinite and nothing would match.
  if (out.finite) {
    while (y[out.first] != out.least) ++out.first;
  }
  return out;
}

mk::QuadLeast plain_quad_prices(const double* digits, const double* block, const double* m, const double* current,
                                double E, double two_x, double xx, double* y) {
  double S[32];
  plain_quad_curvatures(digits, block, current, S);
  return plain_quad_prices_given(digits, S, m, current, E, two_x, xx, y);
}

// Subtracts from m the columns start to start + len - 1 of M, weighted by d and scaled by x; start
// + len must not exceed n.
void plain_quad_update(const double* M, std::size_t ld, std::size_t n, std::size_t start, std::size_t len,
                       const double* d, double x, double* m) {
  for (std::size_t k = 0; k < n; ++k) {
    double acc = -0.0;
    for (std::size_t i = 0; i < len; ++i) acc += M[k * ld + start + i] * d[i];
    m[k] -= x * acc;
  }
}

// The entries are matched to the table's fields by position, so their order must follow the
// struct.
constexpr mk::Kernels kPlain{"plain",             &plain_forms,       &plain_product,     &plain_products,
                             &plain_sweeps,       &plain_sweeps_from, &plain_normal_sums,
                             &plain_quad_prices,  &plain_quad_curvatures, &plain_quad_prices_given,
                             &plain_quad_update};

TEST(MetricKernels, PortableGivesThePlainLoopsBits) {
  testing::MetricKernelBattery battery(false);
  EXPECT_EQ(battery.run(mk::portable()), battery.run(kPlain));
  EXPECT_FALSE(battery.given_differs());
}

TEST(MetricKernels, VectorVariantGivesThePortableBits) {
  const mk::Kernels* vector = mk::vector();
  if (vector == nullptr) GTEST_SKIP() << "no vector variant on this build or CPU";
  EXPECT_EQ(&mk::best(), vector);
  for (const bool special : {false, true}) {
    testing::MetricKernelBattery battery(special);
    const auto bits = battery.run(*vector);
    // Read before the portable run below, because each run resets the flag.
    EXPECT_FALSE(battery.given_differs()) << special;
    EXPECT_EQ(bits, battery.run(mk::portable())) << special;
  }
}

// The sweeps price a value that is not one of the candidates from the values themselves,
// and a move changes h along the moved position's column.
TEST(MetricKernels, SweepsMoveToTheFirstLeastChange) {
  // Two coupled positions; candidates 0, -1, 1 (one plane of scale 1).
  const double M[4] = {2.0, 0.5, 0.5, 2.0};
  float values[mk::kMaxCandidates];
  // Slots past the three in use hold NaN, whose prices never compare below the best.
  for (auto& v : values) v = std::nanf("");
  values[0] = 0.0f, values[1] = -1.0f, values[2] = 1.0f;
  for (const mk::Kernels* k : {&mk::portable(), mk::vector()}) {
    if (k == nullptr) continue;
    const float w[2] = {0.9f, -0.2f};
    float r[2] = {0.0f, 0.25f};  // the second is no candidate
    double scratch[4];
    std::uint8_t moved[2];
    // At the start h[0] = 2·0.9 + 0.5·(-0.45) = 1.575. Moving position 0 to candidate 1 has d = -1
    // and changes the form by -3.15 + 2 = -1.15, while candidate -1 gives +5.15, so index 2 is
    // taken.
    k->sweeps(M, 2, 2, values, 3, w, r, nullptr, scratch, moved, 8);
    float pr[2] = {0.0f, 0.25f};
    std::uint8_t pmoved[2];
    plain_sweeps(M, 2, 2, values, 3, w, pr, nullptr, scratch, pmoved, 8);
    EXPECT_EQ(r[0], 1.0f);
    EXPECT_EQ(moved[0], 2);
    EXPECT_EQ(r[1], pr[1]);
    EXPECT_EQ(moved[1], pmoved[1]);
  }
}

}  // namespace
}  // namespace quarvel
