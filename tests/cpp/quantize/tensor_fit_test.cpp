/*
 * Pins the small rules that a tensor fit is built on: enum names, default settings, the loss
 * tolerance, the ordering of trit vectors and the wording of errors. The second half covers
 * apply_metric and reconstruction_objective, which must agree with their expected values down to
 * the last bit. Floating-point addition is not associative, so those cases fix the order of terms,
 * the grouping of products and even the sign of a zero sum. A rewrite that is algebraically equal
 * can therefore still fail here.
 */
#include "quantize/tensor_fit.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quantize/metric_ops.hpp"
#include "quantize/tensor_fit_error.hpp"

namespace quarvel {
namespace {

// Compares doubles by representation. Ordinary equality treats -0.0 and +0.0 as the same value,
// and several cases below must tell them apart.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

TEST(TensorFitNames, DebugNamesOfTheKinds) {
  EXPECT_EQ(drav_v2_external_stage_name(DravV2ExternalStage::SignedRht), "SignedRht");
  EXPECT_EQ(drav_v2_external_stage_name(DravV2ExternalStage::BlockOutputReconstruction), "BlockOutputReconstruction");
  EXPECT_EQ(drav_v2_external_stage_name(DravV2ExternalStage::ScaleOnlyRefinement), "ScaleOnlyRefinement");
  EXPECT_EQ(drav_v2_external_stage_name(DravV2ExternalStage::PvKlRefinement), "PvKlRefinement");
  EXPECT_EQ(drav_v2_curvature_name(DravV2Curvature::DiagonalFisher), "DiagonalFisher");
  EXPECT_EQ(drav_v2_curvature_name(DravV2Curvature::InputHessian), "InputHessian");
  EXPECT_EQ(drav_v2_curvature_name(DravV2Curvature::GuidedFisher), "GuidedFisher");
  EXPECT_EQ(drav_v2_curvature_name(DravV2Curvature::ForwardKlKronecker), "ForwardKlKronecker");
  // The numeric values matter as well as the names, because drav_v2_curvature_from_byte maps a
  // byte back to a kind: 2 gives GuidedFisher, and 4, one past the last kind, gives nullopt.
  // Reordering the enumerators would change what a given byte means.
  EXPECT_EQ(static_cast<int>(DravV2Curvature::ForwardKlKronecker), 3);
  EXPECT_EQ(drav_v2_curvature_from_byte(2), DravV2Curvature::GuidedFisher);
  EXPECT_EQ(drav_v2_curvature_from_byte(4), std::nullopt);
  static_assert(sizeof(DravV2Curvature) == 1);
}

TEST(TensorFitConfig, MasterStageSettings) {
  // Only the codec and the curvature are chosen by the caller; the checks below fix the remaining
  // settings.
  const auto c = TensorMasterFitConfig::master_stage(DravV2Codec::S34, DravV2Curvature::InputHessian);
  EXPECT_EQ(c.group_size, 128u);
  EXPECT_EQ(c.min_planes, 1u);
  EXPECT_EQ(c.max_planes, 3u);
  EXPECT_EQ(c.em_restarts, 4u);
  EXPECT_EQ(c.coordinate_sweeps, 10u);
  EXPECT_EQ(c.ridge_condition_limit, 1e6);
  EXPECT_FALSE(c.softened_relay || c.modulated_relay);
  EXPECT_FALSE(c.signed_rht || c.rate_target);
  // The largest 64-bit value makes a ceiling that no byte count can exceed.
  EXPECT_EQ(c.package_ceiling, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.resident_ceiling, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(c.refinement, RefinementSchedule::none());
  EXPECT_EQ(c.codec, DravV2Codec::S34);
  EXPECT_EQ(c.curvature, DravV2Curvature::InputHessian);
  EXPECT_NE(RefinementSchedule::pv_kl(8, 2), RefinementSchedule::pv_kl(8, 3));
  // A copy compares equal until one field changes, which shows that the codec takes part in
  // equality.
  auto other = c;
  EXPECT_EQ(other, c);
  other.codec = DravV2Codec::B3;
  EXPECT_NE(other, c);
}

TEST(TensorFitRules, ToleranceAndTritOrder) {
  // The tolerance is 1e-12 times the loss magnitude, with the magnitude taken as at least 1. A
  // loss of 0 therefore still allows 1e-12, and -5 allows 5e-12.
  EXPECT_EQ(fit_tolerance(0.0), 1e-12);
  EXPECT_EQ(fit_tolerance(-5.0), 5.0 * 1e-12);
  // At zero loss, 1e-12 is no increase and 1.1e-12 is.
  EXPECT_TRUE(loss_not_increased(0.0, 1e-12));
  EXPECT_FALSE(loss_not_increased(0.0, 1.1e-12));
  // At a loss of 1e6 the allowance is 1e6 × 1e-12 = 1e-6, so an increase of 1e-6 passes and 2e-6
  // does not.
  EXPECT_TRUE(loss_not_increased(1e6, 1e6 + 1e-6));
  EXPECT_FALSE(loss_not_increased(1e6, 1e6 + 2e-6));
  // A NaN loss counts as an increase, so it cannot be accepted as progress.
  EXPECT_FALSE(loss_not_increased(1.0, std::nan("")));

  // The first difference decides: a and b part at index 1, where 0 < 1, and the smaller last trit
  // of b no longer matters.
  const std::vector<Trit> a{-1, 0, 1}, b{-1, 1, -1}, prefix{-1, 0};
  EXPECT_TRUE(trit_vector_less(a, b));
  EXPECT_FALSE(trit_vector_less(b, a));
  EXPECT_TRUE(trit_vector_less(prefix, a));  // a proper prefix comes first
  // A vector is not less than itself, as a strict ordering used for sorting requires.
  EXPECT_FALSE(trit_vector_less(a, a));
}

// Every row of the table, in order, with its payload in the order the constructor takes it.
TEST(DravV2Error, EveryRowRendersItsMessage) {
  // Errors from lower layers are built first because several rows wrap one of them and append its
  // text to their own message.
  const auto joint = JointFitError::non_finite_objective();
  const auto codec = DravV2CodecError::s34_group(3, 2);
  const auto physical = PhysicalAllocError::no_groups();
  const auto package = DravV2PackageError::zero_scale_for_nonzero_group(1);
  const auto master = DravV2MasterError::invalid_prefix_loss();
  struct Case {
    DravV2Error error;
    std::string message;
  };
  // Position matters: entry k must be the error whose row number is k + 1. A new row belongs at
  // its place in this list, not simply at the end.
  const std::vector<Case> cases = {
      {DravV2Error::group_size(64), "reference DRAV V2 package requires group128, got 64"},
      {DravV2Error::min_planes(2), "reference DRAV V2 requires min_planes=1, got 2"},
      {DravV2Error::max_planes(4), "DRAV V2 max_planes must be 2 or 3, got 4"},
      {DravV2Error::coordinate_sweeps(), "coordinate_sweeps must be nonzero"},
      {DravV2Error::em_restarts(), "em_restarts must be nonzero"},
      {DravV2Error::ridge_condition_limit(), "ridge_condition_limit must be finite and strictly greater than one"},
      {DravV2Error::physical_rate_target(), "physical rate target is zero or inconsistent"},
      {DravV2Error::refinement_schedule(), "refinement schedule is empty or violates the hard-tail rule"},
      {DravV2Error::empty_model(), "DRAV V2 model input is empty"},
      {DravV2Error::empty_name(7), "tensor 7 has an empty name"},
      {DravV2Error::duplicate_name("a \"b\""), "duplicate tensor name `a \"b\"`"},
      {DravV2Error::invalid_shape(3), "tensor 3 has an invalid shape"},
      {DravV2Error::weight_count(1, 12, 11), "tensor 1 shape needs 12 weights, received 11"},
      {DravV2Error::non_finite_weight(2, 99), "tensor 2 weight 99 is not finite"},
      {DravV2Error::missing_semantic_source_digest(4), "tensor 4 semantic source digest is missing"},
      {DravV2Error::curvature_kind(5, DravV2Curvature::InputHessian, DravV2Curvature::GuidedFisher),
       "tensor 5 curvature is GuidedFisher, expected InputHessian"},
      {DravV2Error::curvature_source_model(6), "tensor 6 curvature source model does not match the fit input"},
      {DravV2Error::curvature_activation_cache(6),
       "tensor 6 curvature activation cache does not match the fit input"},
      {DravV2Error::curvature_token_stream(6),
       "tensor 6 curvature token stream does not match the activation cache provenance"},
      {DravV2Error::curvature_geometry(8), "tensor 8 curvature geometry is incompatible"},
      {DravV2Error::feedback_artifact_count(3, 2), "feedback needs 3 tensor artifacts, received 2"},
      {DravV2Error::feedback_source_model(9), "tensor 9 feedback source model does not match the fit input"},
      {DravV2Error::feedback_activation_cache(9), "tensor 9 feedback activation cache does not match the fit input"},
      {DravV2Error::feedback_token_stream(9),
       "tensor 9 feedback token stream does not match the activation cache provenance"},
      {DravV2Error::feedback_groups(9), "tensor 9 feedback groups do not preserve row-local group128 scales"},
      {DravV2Error::feedback(9, "boom"), "tensor 9 feedback failed: boom"},
      {DravV2Error::parameters_below_coefficients(),
       "total model parameters are below the quantized coefficient count"},
      {DravV2Error::accounting_overflow(), "DRAV V2 accounting overflow"},
      {DravV2Error::production_stage(DravV2ExternalStage::PvKlRefinement),
       "production stage PvKlRefinement is required"},
      {DravV2Error::tile_fit(1, 2, 3, 3, joint),
       "tensor 1 tile 2 group 3 P=3 fit failed: reconstruction objective is not finite"},
      {DravV2Error::curvature_objective_increased(1, 2, 3), "tensor 1 tile 2 P=3 increased the curvature objective"},
      {DravV2Error::codec_pricing(codec), "codec pricing failed: " + codec.message()},
      {DravV2Error::exact_allocation(physical),
       "exact allocation failed: DRAV V2 allocation requires at least one group"},
      {DravV2Error::no_allocation_fits(10, 20), "no allocation fits package ceiling 10 and resident ceiling 20"},
      {DravV2Error::package(package), "DRAV V2 package failed: " + package.message()},
      {DravV2Error::constraint_cannot_deploy(DravV2FitConstraint::S34, DravV2FitConstraint::Dense),
       "DRAV V2 master constraint S34 cannot deploy as Dense"},
      {DravV2Error::master(master), "DRAV V2 tensor master failed: invalid tensor-master prefix loss"},
      {DravV2Error::missing_master_tensor(12), "DRAV V2 master tensor 12 does not exist"},
      {DravV2Error::not_prefix_family(1, 5), "DRAV V2 tensor 1 tile 5 is not one Pmax prefix family"},
      {DravV2Error::ledgers_differ(), "predicted and canonical package byte ledgers differ"},
  };
  // Stops the test if a row is added to the table without a case here, or a case without a row.
  ASSERT_EQ(cases.size(), DravV2Error::kRowCount);
  for (std::size_t k = 0; k < cases.size(); ++k) {
    EXPECT_EQ(cases[k].error.row(), k + 1);
    EXPECT_EQ(cases[k].error.message(), cases[k].message) << "row " << k + 1;
  }
  // Equality reaches into the wrapped error: two tile_fit errors with the same indices differ once
  // their inner causes differ.
  EXPECT_EQ(DravV2Error::tile_fit(1, 2, 3, 3, joint), DravV2Error::tile_fit(1, 2, 3, 3, joint));
  EXPECT_NE(DravV2Error::tile_fit(1, 2, 3, 3, joint),
            DravV2Error::tile_fit(1, 2, 3, 3, JointFitError::ridge_scale_solve()));
}

// ---- metric operations: edge cases and exact term order ----

TEST(ApplyMetric, LengthsOfEachForm) {
  const std::vector<double> v{1.5, -2.0, 3.0};
  EXPECT_EQ(apply_metric(JointTernaryMetric::identity(), v), v);
  const std::vector<float> d32{2.0f, 0.5f};
  // The result has the shorter of the two lengths. Two weights over three values give 2 × 1.5 = 3
  // and 0.5 × -2 = -1, and the third value is dropped.
  EXPECT_EQ(apply_metric(JointTernaryMetric::diagonal_f32(d32), v), (std::vector<double>{3.0, -1.0}));
  const std::vector<double> d64{1.0, 2.0, 3.0, 4.0};
  // Here the vector is the shorter one, so the fourth weight goes unused.
  EXPECT_EQ(apply_metric(JointTernaryMetric::diagonal_f64(d64), v), (std::vector<double>{1.5, -4.0, 9.0}));
  const std::vector<double> kd{1.0, 2.0};
  // Weight damping + output_curvature × diagonal[i]: 0.5 + 2 × [1, 2] = [2.5, 4.5].
  EXPECT_EQ(apply_metric(JointTernaryMetric::kfac(2.0, 0.5, kd), v), (std::vector<double>{3.75, -9.0}));

  const std::vector<double> m{2.0, 1.0, 0.0, 1.0, 2.0, 1.0, 0.0, 1.0, 2.0};
  const auto dense = *DensePsdMetric::create(3, m);
  const auto metric = JointTernaryMetric::dense(dense);
  // Row by row: 2 × 1.5 - 2 = 1, then 1.5 - 4 + 3 = 0.5, then -2 + 6 = 4.
  EXPECT_EQ(apply_metric(metric, v), (std::vector<double>{1.0, 0.5, 4.0}));
  // A shorter vector: every row, over the entries present.
  const std::vector<double> two{1.0, 1.0};
  // Unlike the separable forms, the dense form returns n entries whatever the input length. With
  // two ones, each entry is the sum of the first two columns of its row.
  EXPECT_EQ(apply_metric(metric, two), (std::vector<double>{3.0, 3.0, 1.0}));
  // An empty vector gives n sums that never left -0.0.
  const auto empty = apply_metric(metric, {});
  ASSERT_EQ(empty.size(), 3u);
  // The bit comparison is needed because -0.0 == 0.0 would hold for either sign.
  for (double x : empty) EXPECT_EQ(bits(x), bits(-0.0));
  EXPECT_TRUE(apply_metric(JointTernaryMetric::diagonal_f32(d32), {}).empty());
}

TEST(ApplyMetric, DenseRowSumsRunInAscendingColumnOrder) {
  // Row 0 is (1, 1, 1, 1, 1) over v = (1e16, 1, -1e16, 1, 1): ascending order loses the first
  // 1 to rounding and keeps the last two.
  const std::size_t n = 5;
  std::vector<double> m(n * n, 0.0);
  // Builds a matrix with ones on the diagonal, in the first row and in the first column.
  for (std::size_t i = 0; i < n; ++i) {
    m[i * n + i] = 1.0;
    m[i] = 1.0;
    m[i * n] = 1.0;
  }
  // Eliminating the other four unit pivots leaves 5 - 4 = 1 in the corner, which is positive. A
  // corner of 1 would leave -3, and the matrix would not be positive semidefinite.
  m[0] = 5.0;  // keeps the matrix positive definite
  const auto dense = *DensePsdMetric::create(n, m);
  const std::vector<double> v{1e16, 1.0, -1e16, 1.0, 1.0};
  const auto out = apply_metric(JointTernaryMetric::dense(dense), v);
  // The brackets spell out the sequence: start at -0.0, then add one column at a time from the
  // left. The first product is 5 × 1e16.
  EXPECT_EQ(out[0], ((((-0.0 + 5e16) + 1.0) + -1e16) + 1.0) + 1.0);
  // Row 1 has ones in columns 0 and 1 and zeros elsewhere. Writing the sum as an expression gives
  // the expected value the same rounding as the code.
  EXPECT_EQ(out[1], 1e16 + 1.0);
}

TEST(ReconstructionObjective, TermsAndOrderPerForm) {
  const std::vector<float> w{1.0f, 2.0f, 3.0f};
  const std::vector<float> r{0.5f, 2.0f};
  // Only the first min(len(w), len(r)) = 2 coefficients count.
  EXPECT_EQ(reconstruction_objective(w, r, JointTernaryMetric::identity()), 0.25);
  const std::vector<float> d{4.0f};
  // One weight limits the sum to one coefficient: 0.5 × (0.5 × 4) = 1.
  EXPECT_EQ(reconstruction_objective(w, r, JointTernaryMetric::diagonal_f32(d)), 1.0);
  const std::vector<double> kd{1.0, 1.0};
  // The weight is 1 + 3 × 1 = 4. The first residual, 0.5, contributes 1 and the second is zero.
  EXPECT_EQ(reconstruction_objective(w, r, JointTernaryMetric::kfac(3.0, 1.0, kd)), 1.0);

  // All residuals zero: the separable sums stay at -0.0 only when every term is -0.0, the
  // dense sum starts from +0.0.
  const std::vector<float> same{1.0f, 2.0f};
  const std::vector<double> negzero{-0.0, -0.0};
  // A zero residual gives the term 0 × 0 = +0.0, and adding that to a sum that starts at -0.0
  // turns it into +0.0.
  EXPECT_EQ(bits(reconstruction_objective(same, same, JointTernaryMetric::identity())), bits(0.0));
  // With no coefficients nothing is added, so the starting -0.0 is returned as it is.
  EXPECT_EQ(bits(reconstruction_objective({}, {}, JointTernaryMetric::identity())), bits(-0.0));
  // Weights of -0.0 make both terms -0.0, even for the non-zero residual 0.5, and the sum keeps
  // its sign.
  EXPECT_EQ(bits(reconstruction_objective(w, r, JointTernaryMetric::diagonal_f64(negzero))), bits(-0.0));
  const std::vector<double> m{1.0, 0.5, 0.5, 1.0};
  const auto dense = *DensePsdMetric::create(2, m);
  EXPECT_EQ(bits(reconstruction_objective(same, same, JointTernaryMetric::dense(dense))), bits(0.0));
  // Dense: e = (0.5, 0): only (e0·M00)·e0.
  EXPECT_EQ(reconstruction_objective(w, r, JointTernaryMetric::dense(dense)), 0.25);
}

TEST(ReconstructionObjective, DenseTermsRunRowsThenColumns) {
  // e = (1e8, 1, -1e8) with M = I + a small coupling. Row-major order adds the cross terms
  // in a fixed sequence whose rounding the reference below repeats exactly.
  const std::vector<double> m{1.0, 0.25, 0.0, 0.25, 1.0, 0.25, 0.0, 0.25, 1.0};
  const auto dense = *DensePsdMetric::create(3, m);
  // 1e8 is exactly representable in float, so widening these weights gives the same residuals as
  // the double array e below.
  const std::vector<float> w{1e8f, 1.0f, -1e8f};
  const std::vector<float> r{0.0f, 0.0f, 0.0f};
  // Starts at +0.0, as the dense form does. The row index runs outermost, and each term is grouped
  // as (e[k] × M[k][i]) × e[i]; another grouping or loop order may round differently.
  double expected = 0.0;
  const double e[3] = {1e8, 1.0, -1e8};
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 3; ++i) expected += (e[k] * m[k * 3 + i]) * e[i];
  EXPECT_EQ(bits(reconstruction_objective(w, r, JointTernaryMetric::dense(dense))), bits(expected));
}

TEST(ReconstructionObjective, SeparableProductOrderIsEThenEWeight) {
  // e·(e·d) and (e·e)·d differ by rounding for these values; the tile objective uses the first.
  const std::vector<float> w{1.1f};
  const std::vector<float> r{0.0f};
  // The float constant is widened, not written as the double 1.1, because the residual is computed
  // from float inputs and the two values differ.
  const double e = static_cast<double>(1.1f);
  double d = 0.0;
  // A weight for which the two products round differently.
  for (double c = 1.0; c < 2.0; c += 1.0 / 7.0) {
    if (e * (e * c) != (e * e) * c) {
      d = c;
      break;
    }
  }
  // Without such a weight the comparisons below could not tell the two product orders apart, so
  // the test stops here.
  ASSERT_NE(d, 0.0);
  const std::vector<double> diag{d};
  EXPECT_EQ(bits(reconstruction_objective(w, r, JointTernaryMetric::diagonal_f64(diag))), bits(e * (e * d)));
  const std::vector<double> ones{1.0};
  // With damping 0 and a unit diagonal the kfac weight is exactly d, so this form must give the
  // same bits as the plain diagonal.
  EXPECT_EQ(bits(reconstruction_objective(w, r, JointTernaryMetric::kfac(d, 0.0, ones))), bits(e * (e * d)));
}

}  // namespace
}  // namespace quarvel
