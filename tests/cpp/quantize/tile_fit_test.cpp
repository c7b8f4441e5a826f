/*
 * Checks the tile fitter by rebuilding its results independently, then checks its metric lookup,
 * final assembly and plane ordering on small inputs. In the frontier tests, fit cuts a tile of up
 * to 256 weights from a FitTensor and runs the fitter, and expect_consistent replays the returned
 * planes through recompute, comparing losses bit for bit. The metric tests look up single groups
 * of up to 128 weights, mostly under Kronecker curvature. The assembly and ordering tests skip
 * fitting: slots and order_of hand in made-up losses or one-weight problems whose answers can be
 * worked out by hand.
 */
#include "quantize/tile_fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "master_fixture.hpp"
#include "platform/half.hpp"
#include "quantize/joint_fit.hpp"
#include "quantize/metric_ops.hpp"

namespace quarvel {
namespace {

using testing::cheap_config;
using testing::FitTensor;

// Comparing bit patterns is stricter than comparing doubles: -0.0 and 0.0 compare equal as doubles
// but differ here, and a change in summation order shows up even in the last bit.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// The default tensor number 5 is the one expect_consistent looks for in the candidates, so a test
// that passes another number cannot use that helper.
Result<TileFitWork, DravV2Error> fit(const FitTensor& t, std::uint64_t tile, const TensorMasterFitConfig& c,
                                     std::uint64_t tensor = 5) {
  const std::uint64_t start = tile * 256;
  // The last tile may be short: with 300 weights, tile 1 runs from 256 to 300 and holds 44
  // coefficients.
  const std::uint64_t end = std::min<std::uint64_t>(t.weights.size(), start + 256);
  return fit_tile_frontier(tensor, tile, start, end, t.input(), c);
}

// The tile's losses for P = 1..planes, recomputed group by group from the returned planes
// alone: the reconstruction adds the f16 scales times trits in plane order.
struct Losses {
  // Entry p holds the loss after planes 0 to p have been added, summed over the groups of the
  // tile.
  std::vector<double> curvature, plain;
};
// Repeats the float and double steps in a fixed order, because the caller compares bits: the
// reconstruction accumulates in float, and each error is widened to double before it is squared.
// Summing over the whole tile at once instead of group by group could round differently and fail
// the comparison.
Losses recompute(const FitTensor& t, std::uint64_t tile, std::span<const DravV2Plane> planes) {
  const DravV2TensorFitInput in = t.input();
  const std::uint64_t start = tile * 256;
  const std::size_t n = planes[0].len();
  // Sums start at -0.0 because adding it changes no value, not even the sign of a zero; starting
  // at 0.0 would turn a sum of negative zeros into +0.0.
  Losses out{std::vector<double>(planes.size(), -0.0), std::vector<double>(planes.size(), -0.0)};
  for (std::size_t g0 = 0; g0 < n; g0 += 128) {
    const std::size_t len = std::min<std::size_t>(128, n - g0);
    const auto w = in.weights.subspan(start + g0, len);
    std::optional<DensePsdMetric> scratch;
    // The metric is looked up by the group's number within the tensor, while scales below are
    // indexed within the tile. For tile 1 and g0 = 128 that is group 3 here but scale 1 there.
    const auto metric = *tile_group_metric(5, in, (start + g0) / 128, scratch);
    // The reconstruction carries over from plane to plane and restarts with each group, so pass p
    // measures the prefix of p + 1 planes and not plane p alone.
    std::vector<float> r(len, 0.0f);
    for (std::size_t p = 0; p < planes.size(); ++p) {
      const float s = f16_bits_to_f32(planes[p].scales()[g0 / 128]);
      double plain = -0.0;
      for (std::size_t i = 0; i < len; ++i) {
        r[i] = r[i] + s * static_cast<float>(planes[p].trits()[g0 + i]);
        const double e = static_cast<double>(w[i]) - static_cast<double>(r[i]);
        plain += e * e;
      }
      out.curvature[p] += reconstruction_objective(w, r, metric);
      out.plain[p] += plain;
    }
  }
  return out;
}

// Takes pmax apart from the number of candidates, since an S34 tile may offer fewer candidates
// than it has planes. A failed ASSERT here leaves this helper but not the calling test.
void expect_consistent(const FitTensor& t, std::uint64_t tile, const TileFitWork& work, std::size_t pmax) {
  ASSERT_EQ(work.planes.size(), pmax);
  ASSERT_EQ(work.prefix_losses.size(), pmax);
  const Losses l = recompute(t, tile, work.planes);
  for (std::size_t p = 0; p < pmax; ++p) {
    EXPECT_EQ(bits(work.prefix_losses[p].curvature_loss), bits(l.curvature[p])) << p;
    EXPECT_EQ(bits(work.prefix_losses[p].plain_loss), bits(l.plain[p])) << p;
  }
  // Candidate k must be the prefix of k + 1 planes: the same leading planes as the work itself and
  // the loss recorded at index k.
  for (std::size_t k = 0; k < work.candidates.size(); ++k) {
    const TileFitCandidate& c = work.candidates[k];
    EXPECT_EQ(c.prefix, k + 1);
    EXPECT_EQ(c.tensor, 5u);
    EXPECT_EQ(c.tile, tile);
    ASSERT_EQ(c.planes.size(), k + 1);
    for (std::size_t p = 0; p <= k; ++p) EXPECT_EQ(c.planes[p], work.planes[p]);
    EXPECT_EQ(bits(c.curvature_loss), bits(work.prefix_losses[k].curvature_loss));
    EXPECT_EQ(bits(c.plain_loss), bits(work.prefix_losses[k].plain_loss));
  }
}

TEST(TileFitFrontier, DenseTilesUnderEveryGeometryHaveConsistentLosses) {
  const FitTensor tensors[] = {
      FitTensor(3, 100, FitTensor::Kind::Diagonal),
      FitTensor(3, 100, FitTensor::Kind::DenseGroups),
      FitTensor(2, 256, FitTensor::Kind::Kronecker),
      FitTensor(2, 256, FitTensor::Kind::Kronecker, 9, /*diagonal_blocks=*/true),
  };
  for (const auto& t : tensors) {
    for (std::uint64_t tile = 0; tile < 2; ++tile) {
      SCOPED_TRACE(::testing::Message() << static_cast<int>(t.kind) << " tile " << tile);
      auto work = fit(t, tile, cheap_config(DravV2Codec::B3, t.curvature));
      ASSERT_TRUE(work) << work.error().message();
      // The 3 by 100 tensors give tile 1 only 44 coefficients, a single short group, while the 2
      // by 256 ones fill both tiles.
      EXPECT_EQ(work->coefficients, tile == 0 ? 256u : t.weights.size() - 256);
      ASSERT_EQ(work->candidates.size(), 3u);
      expect_consistent(t, tile, *work, 3);
      for (std::size_t p = 1; p < 3; ++p)
        EXPECT_TRUE(
            loss_not_increased(work->prefix_losses[p - 1].curvature_loss, work->prefix_losses[p].curvature_loss));
    }
  }
}

// Each group's planes are the joint fit's, added in the order choose_plane_ordering picks
// (its hand-worked cases are below).
TEST(TileFitFrontier, DenseGroupTakesTheBestAdmissibleOrdering) {
  // With 128 weights the tile is exactly one group, so its planes can be compared directly with
  // one joint fit.
  const FitTensor t(1, 128);
  const auto c = cheap_config();
  auto work = fit(t, 0, c);
  ASSERT_TRUE(work) << work.error().message();
  const auto metric = JointTernaryMetric::diagonal_f32(t.diagonal);
  // These settings have to give the same fit as cheap_config does inside the tile fitter; a change
  // on one side alone would alter the trits or scales and fail the exact comparison below.
  const JointTernaryConfig jc{.planes = 3,
                              .max_iterations = 3,
                              .ridge = kMasterFitRidge,
                              .em_restarts = 2,
                              .ridge_condition_limit = 1e6,
                              .softened_relay = false,
                              .modulated_relay = false,
                              .scale_precision = ScalePrecision::F16};
  const auto joint = *fit_joint_ternary(t.weights, metric, jc);
  const auto best = choose_plane_ordering(5, 0, t.weights, metric, joint.scales, joint.trits);
  ASSERT_TRUE(best) << best.error().message();
  for (std::size_t s = 0; s < 3; ++s) {
    // An ordering maps a position in the tile to a joint plane. Under the order (1, 2, 0),
    // position 0 takes joint plane 1 and position 2 takes joint plane 0. The joint scale is turned
    // into half-precision bits before comparing, as the tile stores it in that form.
    const auto p = kPlaneOrderings[*best][s];
    EXPECT_EQ(std::vector<Trit>(work->planes[s].trits().begin(), work->planes[s].trits().end()), joint.trits[p]);
    EXPECT_EQ(work->planes[s].scales()[0], f32_to_f16_bits(joint.scales[p]));
  }
}

// Fitting two planes directly could give other trits and scales than cutting a three-plane fit
// short. Equal leading planes and an equal second loss show that max_planes only drops the tail.
TEST(TileFitFrontier, TwoPlaneMastersStillFitThreePlanesPerGroup) {
  const FitTensor t(2, 128);
  auto c = cheap_config();
  auto three = fit(t, 0, c);
  c.max_planes = 2;
  auto two = fit(t, 0, c);
  ASSERT_TRUE(three && two);
  expect_consistent(t, 0, *two, 2);
  EXPECT_EQ(two->candidates.size(), 2u);
  EXPECT_EQ(two->planes[0], three->planes[0]);
  EXPECT_EQ(two->planes[1], three->planes[1]);
  EXPECT_EQ(two->prefix_losses[1], three->prefix_losses[1]);
}

TEST(TileFitFrontier, S34TilesHoldOneZeroPerQuad) {
  // The 131-weight tensor leaves a second group of three coefficients, fewer than one quad, so the
  // short tail is covered as well.
  for (const auto& t : {FitTensor(1, 256), FitTensor(1, 131, FitTensor::Kind::Diagonal, 3),
                        FitTensor(2, 128, FitTensor::Kind::Kronecker)}) {
    auto work = fit(t, 0, cheap_config(DravV2Codec::S34, t.curvature));
    ASSERT_TRUE(work) << work.error().message();
    expect_consistent(t, 0, *work, 3);
    ASSERT_GE(work->candidates.size(), 1u);
    // Candidates of this codec must improve strictly, so the list may stop before three, though
    // three planes and three losses are still returned.
    for (std::size_t k = 1; k < work->candidates.size(); ++k)
      EXPECT_LT(work->candidates[k].curvature_loss, work->candidates[k - 1].curvature_loss);
    for (const auto& p : work->planes) EXPECT_TRUE(pack_drav_v2_plane(DravV2Codec::S34, p.trits())) << t.weights.size();
  }
}

TEST(TileFitFrontier, GroupFitFailureNamesTensorTileGroupAndP) {
  FitTensor t(1, 300);
  // Half precision ends at 65504, so three planes together reach at most 196512, far below 1e30.
  for (std::size_t i = 256; i < 300; ++i) t.weights[i] = 1e30f;  // no half-precision scale reaches it
  auto work = fit(t, 1, cheap_config(), 9);
  ASSERT_FALSE(work);
  EXPECT_EQ(work.error().row(), 30u);
  // The group number counts through the tensor: weight 256 starts group 256 / 128 = 2, though it
  // is the first group of tile 1. Searching backwards from position 0 for the text makes this a
  // starts-with test, which leaves the underlying reason free to vary.
  EXPECT_EQ(work.error().message().rfind("tensor 9 tile 1 group 2 P=3 fit failed: ", 0), 0u) << work.error().message();
  auto s34 = fit(t, 1, cheap_config(DravV2Codec::S34), 9);
  ASSERT_FALSE(s34);
  EXPECT_EQ(s34.error().message().rfind("tensor 9 tile 1 group 2 P=", 0), 0u) << s34.error().message();
}

// --- Kronecker group metrics --------------------------------------------------------------

TEST(TileGroupMetric, KroneckerAddressesRowAndBlock) {
  // With 256 columns each row has two blocks of 128, so group 5 splits into row 5 / 2 = 2 and
  // block 5 % 2 = 1. The row picks the output curvature and the block picks the metric.
  FitTensor t(3, 256, FitTensor::Kind::Kronecker, 11, true);
  const auto in = t.input();
  std::optional<DensePsdMetric> scratch;
  // Group 5 is row 2, column block 1.
  const auto m = *tile_group_metric(0, in, 5, scratch);
  const auto* k = std::get_if<JointTernaryMetric::KFac>(&m.value);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->output_curvature, t.output_curvature[2]);
  EXPECT_EQ(k->damping, t.damping);
  // Comparing addresses shows that the diagonal is borrowed from the tensor and not copied, so the
  // tensor has to outlive the metric. The empty scratch confirms that no dense matrix was built.
  EXPECT_EQ(k->diagonal.data(), t.metrics[1].diagonal()->data());
  EXPECT_FALSE(scratch);
}

// With 128 columns there is one block per row, so group 1 uses metrics[0] with the output
// curvature of row 1. Damping is added on the diagonal alone, and the product is formed before the
// addition because the entries are compared by bits.
TEST(TileGroupMetric, NonDiagonalKroneckerBlockBuildsItsDenseMetric) {
  FitTensor t(2, 128, FitTensor::Kind::Kronecker, 12);
  const auto in = t.input();
  std::optional<DensePsdMetric> scratch;
  const auto m = *tile_group_metric(0, in, 1, scratch);
  ASSERT_NE(m.dense_metric(), nullptr);
  EXPECT_FALSE(m.dense_metric()->diagonal());
  const auto g = t.metrics[0].values();
  const auto v = m.dense_metric()->values();
  for (std::size_t i = 0; i < 128; ++i)
    for (std::size_t j = 0; j < 128; ++j)
      ASSERT_EQ(bits(v[i * 128 + j]), bits(g[i * 128 + j] * t.output_curvature[1] + (i == j ? t.damping : 0.0)));
}

// Both forms weigh the same quadratic: oc × G + damping × I.
TEST(TileGroupMetric, DiagonalAndDenseKroneckerFormsAgree) {
  FitTensor t(1, 128, FitTensor::Kind::Kronecker, 13, true);
  const auto in = t.input();
  std::optional<DensePsdMetric> none;
  const auto kfac = *tile_group_metric(0, in, 0, none);
  std::vector<double> dense(128 * 128, 0.0);
  // Index i * 129 equals i * 128 + i, the diagonal entry of row i in a 128 by 128 matrix.
  for (std::size_t i = 0; i < 128; ++i)
    dense[i * 129] = t.metrics[0].values()[i * 129] * t.output_curvature[0] + t.damping;
  const auto full = DensePsdMetric::from_trusted_values(128, dense);
  std::vector<float> r(128, 0.01f);
  const double a = reconstruction_objective(t.weights, r, kfac);
  const double b = reconstruction_objective(t.weights, r, JointTernaryMetric::dense(full));
  // The two forms round at different points, so agreement is asked for to one part in 10^12 and
  // not to the bit.
  EXPECT_NEAR(a, b, 1e-12 * std::fabs(a));
}

TEST(TileGroupMetric, UnbuildableDenseKroneckerMetricIsIncompatible) {
  // Covers a negative or NaN curvature, a negative or infinite damping, a metric of nothing but
  // zeros, and finite factors that overflow when combined: two terms of 1.7e308 would add up to
  // 3.4e308, past the largest double of about 1.8e308.
  struct Case {
    double oc, damping;
  } cases[] = {{-1.0, 1e-3}, {NAN, 1e-3}, {1.0, -1e-3}, {1.0, INFINITY}, {0.0, 0.0}, {1.7e308, 1.7e308}};
  for (const auto& c : cases) {
    FitTensor t(1, 128, FitTensor::Kind::Kronecker, 14);
    t.output_curvature[0] = c.oc;
    t.damping = c.damping;
    const auto in = t.input();
    std::optional<DensePsdMetric> scratch;
    auto m = tile_group_metric(4, in, 0, scratch);
    ASSERT_FALSE(m) << c.oc << " " << c.damping;
    EXPECT_EQ(m.error().message(), "tensor 4 curvature geometry is incompatible");
  }
  FitTensor ok(1, 128, FitTensor::Kind::Kronecker, 14);
  ok.output_curvature[0] = -0.0;  // accepted, with damping on the diagonal
  std::optional<DensePsdMetric> scratch;
  EXPECT_TRUE(tile_group_metric(4, ok.input(), 0, scratch));
}

// --- Final assembly -------------------------------------------------------------------------

TilePlaneSlots slots(std::array<double, 3> curvature, std::size_t n = 4) {
  TilePlaneSlots s;
  for (std::size_t k = 0; k < 3; ++k) {
    s.trits[k].assign(n, Trit{1});
    s.scales[k].assign((n + 127) / 128, f32_to_f16_bits(1.0f));
  }
  s.curvature_sums = curvature;
  s.plain_sums = {3.0, 2.0, 1.0};
  return s;
}

// The tolerance does not vanish when the earlier loss is 0.0: a rise to 1e-12 passes and 1.1e-12
// fails. The error names the first prefix that rose, so a climb from 4.0 to 4.5 after a drop from
// 5.0 is reported as P=3.
TEST(FinishTileFitWork, ToleranceAtZeroLoss) {
  auto ok = finish_tile_fit_work(1, 2, slots({0.0, 1e-12, 1e-12}), 3, false, 4);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->candidates.size(), 3u);
  auto bad = finish_tile_fit_work(1, 2, slots({0.0, 1.1e-12, 1.1e-12}), 3, false, 4);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "tensor 1 tile 2 P=2 increased the curvature objective");
  auto third = finish_tile_fit_work(1, 2, slots({5.0, 4.0, 4.5}), 3, false, 4);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "tensor 1 tile 2 P=3 increased the curvature objective");
  // Only the first max_planes prefixes are compared.
  EXPECT_TRUE(finish_tile_fit_work(1, 2, slots({5.0, 4.0, 4.5}), 2, false, 4));
}

// With the S34 flag set, a loss that fails to fall ends the candidate list instead of raising an
// error, and the general tolerance gives no leeway: a rise of 1e-13 stops the list at two. In {5,
// 5, 4} the list ends at one, even though the third prefix would be better.
TEST(FinishTileFitWork, S34FamilyEndsAtTheFirstPrefixThatDoesNotImprove) {
  struct Case {
    std::array<double, 3> curvature;
    std::size_t candidates;
  } cases[] = {{{5.0, 4.0, 3.0}, 3}, {{5.0, 4.0, 4.0}, 2}, {{5.0, 5.0, 4.0}, 1}, {{5.0, 4.0, 4.0 + 1e-13}, 2}};
  for (const auto& c : cases) {
    auto w = finish_tile_fit_work(1, 2, slots(c.curvature), 3, true, 4);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->candidates.size(), c.candidates);
    EXPECT_EQ(w->planes.size(), 3u);
    EXPECT_EQ(w->prefix_losses.size(), 3u);
    EXPECT_EQ(w->prefix_losses[2].curvature_loss, c.curvature[2]);
  }
}

TEST(FinishTileFitWork, InvalidPlanesAndLossesAreReported) {
  // A loss of 0.0 is accepted in the tolerance test above while -0.0 is refused here, so the check
  // looks at the sign bit and not just at whether the value is below zero.
  for (const double v : {-0.0, -1.0, double(NAN), double(INFINITY)}) {
    auto w = finish_tile_fit_work(1, 2, slots({5.0, 4.0, v}), 3, false, 4);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "DRAV V2 tensor master failed: invalid tensor-master prefix loss");
  }
  // A loss beyond max_planes is not part of the master.
  EXPECT_TRUE(finish_tile_fit_work(1, 2, slots({5.0, 4.0, NAN}), 2, false, 4));
  auto s = slots({5.0, 4.0, 3.0});
  s.plain_sums[1] = -0.0;
  EXPECT_FALSE(finish_tile_fit_work(1, 2, s, 3, false, 4));

  // A zero scale over nonzero trits is no plane, even in the slot a two-plane master drops.
  auto zero = slots({5.0, 4.0, 3.0});
  zero.scales[2][0] = 0;
  // Loss checks stop at max_planes, but plane checks cover the three slots, which is why this call
  // fails with max_planes at 2 while the NaN loss above passed.
  auto w = finish_tile_fit_work(1, 2, zero, 2, false, 4);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().row(), 35u);
  EXPECT_EQ(w.error().message().rfind("DRAV V2 package failed: ", 0), 0u);
}

// --- Plane order of a dense group ---------------------------------------------------------

// One coefficient under the identity metric: plane p contributes values[p], and the objective
// of a reconstruction r is (w - r)^2.
Result<std::size_t, DravV2Error> order_of(float w, std::array<float, 3> values) {
  const std::vector<float> weights{w};
  const std::vector<std::vector<Trit>> trits{{1}, {1}, {1}};
  return choose_plane_ordering(1, 2, weights, JointTernaryMetric::identity(), values, trits);
}

// In the first case plane 1 gives (3 - 2)^2 = 1. Adding plane 0 reaches 0 but ends at 3.5 with
// 0.25, a rise, whereas adding plane 2 gives 0.25 and ends at 0.25, which is allowed. In the last
// case plane 1 leaves 2.25; plane 0 next gives 0.25 against 1 for plane 2, and both orders end at
// 0.
TEST(ChoosePlaneOrdering, SmallestFirstThenSecondObjectiveAmongAdmissibleOrders) {
  // Plane 1 first gives the least o1; (1, 0, 2) would reach 0 after two planes but its third
  // overshoots, so the admissible (1, 2, 0) is taken.
  EXPECT_EQ(*order_of(3.0f, {1.0f, 2.0f, 0.5f}), 3u);
  // All orders tie on (o1, o2): the first in the fixed list.
  EXPECT_EQ(*order_of(3.0f, {1.0f, 1.0f, 1.0f}), 0u);
  // (0, 1, 2) and (2, 1, 0) tie on (o1, o2) while (0, 2, 1) and (2, 0, 1) lose their third
  // plane: the earlier of the two admissible ones.
  EXPECT_EQ(*order_of(2.0f, {1.0f, 0.5f, 1.0f}), 0u);
  // (1, 0, 2) and (1, 2, 0) share o1; the second objective decides.
  EXPECT_EQ(*order_of(3.0f, {1.0f, 1.5f, 0.5f}), 2u);
}

// For {1, -1, 1} and weight 0, planes 0 and 1 take the loss from 1 to 0, but the third brings it
// back to 1, so P=3 is named. For {1, 1, 1} the second plane lifts it from 1 to 4 in whichever
// order, so P=2 is named.
TEST(ChoosePlaneOrdering, NoAdmissibleOrderNamesTheFirstPlaneThatRaisesTheLoss) {
  // Some order keeps the second plane within the tolerance, none the third.
  auto third = order_of(0.0f, {1.0f, -1.0f, 1.0f});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "tensor 1 tile 2 P=3 increased the curvature objective");
  // Every second plane raises the loss.
  auto second = order_of(0.0f, {1.0f, 1.0f, 1.0f});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "tensor 1 tile 2 P=2 increased the curvature objective");
}

}  // namespace
}  // namespace quarvel
