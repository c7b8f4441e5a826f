/*
 * Checks what the tensor-master plan accepts, the exact message for what it refuses, and the
 * digests that go into the spec. Plan tests start from a valid tensor and configuration, make an
 * edit and compare the message, so both the wording and the order of checks are held fixed.
 * Configuration is checked first, then the semantic digest, then the input, and the tensor name is
 * validated again when the spec is built. The digest tests write out the hashed bytes by hand and
 * give them to the external b3sum tool, which makes the byte layout itself part of what is tested;
 * they are skipped where the tool is not installed.
 */
#include "quantize/master_plan.hpp"

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/contexts.hpp"
#include "master_fixture.hpp"
#include "platform/text.hpp"
#include "support/external.hpp"
#include "support/hex.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

using testing::hex;
using testing::cheap_config;
using testing::digest_of;
using testing::FitTensor;
using testing::kActivationCache;
using testing::kSemanticSource;
using testing::kSourceModel;
using testing::kTokenStream;

// The ordinal and three of the digests are fixed to the values FitTensor stores, so a provenance
// mismatch arises only when a test edits the input. The semantic digest can be replaced because
// the input has no field for it.
Result<DravV2MasterTensorSpec, DravV2Error> plan(const DravV2TensorFitInput& in, const TensorMasterFitConfig& c,
                                                 const Digest32& semantic = kSemanticSource) {
  return plan_drav_v2_tensor_master_with_provenance(in, kSourceModel, 7, semantic, kActivationCache, kTokenStream, c);
}

// Turns success into "ok", so accepted and refused cases can share one table.
std::string plan_message(const DravV2TensorFitInput& in, const TensorMasterFitConfig& c,
                         const Digest32& semantic = kSemanticSource) {
  auto r = plan(in, c, semantic);
  return r ? "ok" : r.error().message();
}

TEST(MasterPlan, ConfigurationChecksInOrder) {
  const FitTensor t(3, 100);
  const auto in = t.input();
  using R = RefinementSchedule;
  // The lambdas below use this without capturing it, which works because it is a constant
  // expression. A capture would stop them from converting to function pointers.
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* what;
    void (*edit)(TensorMasterFitConfig&);
    std::string message;
  };
  // The order of checks shows in the rows with two faults: restarts before sweeps, a malformed
  // schedule before the SignedRht stage, and that before the PvKl stage. The pv_kl rows fit the
  // rule 5 × tail >= steps + tail with both counts nonzero: 8/2 gives 10 >= 10 and passes, 9/2
  // gives 10 < 11. With max/max, wrapped arithmetic would compare 2^64 - 5 with 2^64 - 2 and
  // refuse a valid schedule.
  const Case cases[] = {
      {"group64", [](auto& c) { c.group_size = 64; }, "reference DRAV V2 package requires group128, got 64"},
      {"min2", [](auto& c) { c.min_planes = 2; }, "reference DRAV V2 requires min_planes=1, got 2"},
      {"max1", [](auto& c) { c.max_planes = 1; }, "DRAV V2 max_planes must be 2 or 3, got 1"},
      {"max4", [](auto& c) { c.max_planes = 4; }, "DRAV V2 max_planes must be 2 or 3, got 4"},
      {"both zero", [](auto& c) { c.em_restarts = 0, c.coordinate_sweeps = 0; }, "em_restarts must be nonzero"},
      {"sweeps", [](auto& c) { c.coordinate_sweeps = 0; }, "coordinate_sweeps must be nonzero"},
      {"limit 1", [](auto& c) { c.ridge_condition_limit = 1.0; },
       "ridge_condition_limit must be finite and strictly greater than one"},
      {"limit nan", [](auto& c) { c.ridge_condition_limit = NAN; },
       "ridge_condition_limit must be finite and strictly greater than one"},
      {"limit inf", [](auto& c) { c.ridge_condition_limit = INFINITY; },
       "ridge_condition_limit must be finite and strictly greater than one"},
      {"package", [](auto& c) { c.package_ceiling = 0; }, "physical rate target is zero or inconsistent"},
      {"resident", [](auto& c) { c.resident_ceiling = 0; }, "physical rate target is zero or inconsistent"},
      {"rate 0", [](auto& c) { c.rate_target = 0; }, "physical rate target is zero or inconsistent"},
      {"rate 5", [](auto& c) { c.rate_target = 5; }, "ok"},
      {"scale 0", [](auto& c) { c.refinement = R::scale_only(0); },
       "refinement schedule is empty or violates the hard-tail rule"},
      {"scale 3", [](auto& c) { c.refinement = R::scale_only(3); }, "production stage ScaleOnlyRefinement is required"},
      {"pvkl 8/2", [](auto& c) { c.refinement = R::pv_kl(8, 2); }, "production stage PvKlRefinement is required"},
      {"pvkl 9/2", [](auto& c) { c.refinement = R::pv_kl(9, 2); },
       "refinement schedule is empty or violates the hard-tail rule"},
      {"pvkl 0/2", [](auto& c) { c.refinement = R::pv_kl(0, 2); },
       "refinement schedule is empty or violates the hard-tail rule"},
      {"pvkl 8/0", [](auto& c) { c.refinement = R::pv_kl(8, 0); },
       "refinement schedule is empty or violates the hard-tail rule"},
      // 5 × tail and steps + tail would both wrap in 64 bits.
      {"pvkl max", [](auto& c) { c.refinement = R::pv_kl(max, max); }, "production stage PvKlRefinement is required"},
      {"pvkl max/max5", [](auto& c) { c.refinement = R::pv_kl(max, max / 4); },
       "refinement schedule is empty or violates the hard-tail rule"},
      {"rht", [](auto& c) { c.signed_rht = 1; }, "production stage SignedRht is required"},
      {"rht pvkl", [](auto& c) { c.signed_rht = 1, c.refinement = R::pv_kl(8, 2); },
       "production stage SignedRht is required"},
      {"rht bad", [](auto& c) { c.signed_rht = 1, c.refinement = R::pv_kl(9, 2); },
       "refinement schedule is empty or violates the hard-tail rule"},
  };
  for (const auto& c : cases) {
    // A fresh configuration for each case keeps one edit from hiding the next.
    auto config = cheap_config();
    c.edit(config);
    EXPECT_EQ(plan_message(in, config), c.message) << c.what;
  }
}

TEST(MasterPlan, MissingSemanticDigestComesBeforeInputChecks) {
  FitTensor t(3, 100);
  t.name = "";
  // This input has two faults, the missing digest and the empty name, and the digest is the one
  // reported. The second call supplies the digest, and the name error then appears.
  EXPECT_EQ(plan_message(t.input(), cheap_config(), Digest32{}), "tensor 7 semantic source digest is missing");
  EXPECT_EQ(plan_message(t.input(), cheap_config()), "tensor 7 has an empty name");
}

TEST(MasterPlan, InputChecksInOrder) {
  const FitTensor t(3, 100);
  struct Case {
    const char* what;
    void (*edit)(DravV2TensorFitInput&);
    std::string message;
  };
  // Entries 17 and 18 are both non-finite, and the message must name the first. The array is
  // static so that a lambda without captures can use it; entries not listed are zero.
  static const float nan_weights[300] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, INFINITY, NAN};
  // Zero rows or columns also disagree with the 300 weights, yet the shape is what gets reported,
  // so it is checked before the count. 2^32 × 2^32 is 2^64, which wraps to 0 in 64 bits and has to
  // be caught as an overflow. The digest rows flip a single bit at different positions, so
  // comparing only part of a digest would not be enough.
  const Case cases[] = {
      {"name", [](auto& in) { in.name = ""; }, "tensor 7 has an empty name"},
      {"rows", [](auto& in) { in.rows = 0; }, "tensor 7 has an invalid shape"},
      {"columns", [](auto& in) { in.columns = 0; }, "tensor 7 has an invalid shape"},
      {"overflow", [](auto& in) { in.rows = in.columns = std::uint64_t{1} << 32; }, "tensor 7 has an invalid shape"},
      {"count", [](auto& in) { in.weights = in.weights.first(299); }, "tensor 7 shape needs 300 weights, received 299"},
      {"nonfinite", [](auto& in) { in.weights = nan_weights; }, "tensor 7 weight 17 is not finite"},
      {"model", [](auto& in) { in.source_model_digest[3] ^= 1; },
       "tensor 7 curvature source model does not match the fit input"},
      {"cache", [](auto& in) { in.activation_cache_digest[0] ^= 1; },
       "tensor 7 curvature activation cache does not match the fit input"},
      {"tokens", [](auto& in) { in.token_stream_digest[31] ^= 1; },
       "tensor 7 curvature token stream does not match the activation cache provenance"},
      {"kind", [](auto& in) { in.curvature = DravV2Curvature::GuidedFisher; },
       "tensor 7 curvature is GuidedFisher, expected DiagonalFisher"},
      {"geometry", [](auto& in) { in.geometry = DravV2CurvatureGeometry::diagonal(in.weights.first(3)); },
       "tensor 7 curvature geometry is incompatible"},
  };
  for (const auto& c : cases) {
    auto in = t.input();
    c.edit(in);
    EXPECT_EQ(plan_message(in, cheap_config()), c.message) << c.what;
  }
  // The expected kind in the message comes from the configuration: the same input was measured
  // against DiagonalFisher in the table above.
  auto in = t.input();
  in.curvature = DravV2Curvature::GuidedFisher;
  EXPECT_EQ(plan_message(in, cheap_config(DravV2Codec::B3, DravV2Curvature::InputHessian)),
            "tensor 7 curvature is GuidedFisher, expected InputHessian");
}

TEST(MasterPlan, GeometryChecks) {
  // True only for a refusal with exactly this message. The ordinal 3 is there to be echoed in it.
  auto incompatible = [](const FitTensor& t) {
    auto r = validate_curvature_geometry(3, t.input());
    return !r && r.error().message() == "tensor 3 curvature geometry is incompatible";
  };
  {
    FitTensor t(3, 100);
    EXPECT_FALSE(incompatible(t));
    t.diagonal[5] = -0.0f;  // accepted
    EXPECT_FALSE(incompatible(t));
    // -1e-30 is still an ordinary float, not rounded to zero, so it tests the sign and not a
    // tolerance. The bad value sits in the last entry, which makes the check cover the whole
    // diagonal.
    for (const float bad : {-1e-30f, NAN, INFINITY}) {
      FitTensor u(3, 100);
      u.diagonal[299] = bad;
      EXPECT_TRUE(incompatible(u)) << bad;
    }
    // Now 299 entries for 300 weights; the values are still acceptable, so only the length can be
    // the reason.
    t.diagonal.pop_back();
    EXPECT_TRUE(incompatible(t));
  }
  {
    FitTensor t(3, 100, FitTensor::Kind::DenseGroups);
    EXPECT_FALSE(incompatible(t));
    // The dimensions become 128, 44, 128. They still add up to 300, so checking the total would
    // not notice; each metric has to match its own group.
    std::swap(t.metrics[1], t.metrics[2]);  // the 44-coefficient metric before a full one
    EXPECT_TRUE(incompatible(t));
    t.metrics.pop_back();
    EXPECT_TRUE(incompatible(t));
  }
  {
    FitTensor t(2, 256, FitTensor::Kind::Kronecker);
    EXPECT_FALSE(incompatible(t));
    // What counts here is a row's curvature plus the damping, which must be positive, while
    // neither may be negative. Zero plus 1e-3 passes, zero plus zero does not, zero plus 1e-8
    // passes again, and curvature 1 passes with a damping of negative zero.
    t.output_curvature[1] = -0.0;  // accepted while damping is positive
    EXPECT_FALSE(incompatible(t));
    t.damping = 0.0;
    EXPECT_TRUE(incompatible(t));
    t.damping = 1e-8;
    EXPECT_FALSE(incompatible(t));
    t.damping = -0.0;
    t.output_curvature[1] = 1.0;
    EXPECT_FALSE(incompatible(t));
  }
  struct Case {
    const char* what;
    void (*edit)(FitTensor&);
  };
  std::mt19937 rng(1);
  // Static, so the lambda in the table can use it without a capture. Its dimension of 64 is wrong
  // for a block, which spans 128 columns.
  static DensePsdMetric small = testing::random_psd(64, rng);
  // Each edit starts from a valid 2 × 256 tensor with two blocks of 128 and two output curvatures.
  // With 255 columns the blocks can no longer cover a row exactly.
  const Case kronecker_cases[] = {
      {"blocks", [](FitTensor& t) { t.metrics.pop_back(); }},
      {"block dim", [](FitTensor& t) { t.metrics[0] = small; }},
      {"oc count", [](FitTensor& t) { t.output_curvature.push_back(1.0); }},
      {"oc negative", [](FitTensor& t) { t.output_curvature[0] = -1.0; }},
      {"oc nan", [](FitTensor& t) { t.output_curvature[0] = NAN; }},
      {"damping inf", [](FitTensor& t) { t.damping = INFINITY; }},
      {"damping negative", [](FitTensor& t) { t.damping = -1e-9; }},
      {"columns", [](FitTensor& t) { t.columns = 255, t.rows = 2; }},
  };
  for (const auto& c : kronecker_cases) {
    FitTensor t(2, 256, FitTensor::Kind::Kronecker);
    c.edit(t);
    EXPECT_TRUE(incompatible(t)) << c.what;
  }
  // 4 × 64 = 256 weights would fill a tile exactly, but 64 columns are less than one block, and
  // Kronecker blocks follow the columns and not the tiles.
  FitTensor narrow(4, 64, FitTensor::Kind::Kronecker);
  EXPECT_TRUE(incompatible(narrow));
}

TEST(MasterPlan, SpecCarriesProvenanceAndDigests) {
  const FitTensor t(3, 100);
  // Three codecs give two constraints: D2 and B3 plan as Dense, S34 as its own. The 300 weights
  // need two tiles whichever codec is used.
  for (const auto codec : {DravV2Codec::D2, DravV2Codec::B3, DravV2Codec::S34}) {
    auto c = cheap_config(codec);
    c.max_planes = 2;
    const auto spec = *plan(t.input(), c);
    EXPECT_EQ(spec.name(), t.name);
    EXPECT_EQ(std::vector<std::uint64_t>(spec.shape().begin(), spec.shape().end()),
              (std::vector<std::uint64_t>{3, 100}));
    EXPECT_EQ(spec.tensor_ordinal(), 7u);
    EXPECT_EQ(spec.source_model_id(), kSourceModel);
    EXPECT_EQ(spec.semantic_source_digest(), kSemanticSource);
    EXPECT_EQ(spec.source_tensor_digest(), source_tensor_digest(t.input()));
    EXPECT_EQ(spec.evidence().recipe_digest, master_recipe_digest(c));
    EXPECT_EQ(spec.evidence().reference_solver_id, reference_solver_id());
    EXPECT_EQ(spec.evidence().activation_cache_digest, kActivationCache);
    EXPECT_EQ(spec.evidence().curvature_evidence_digest, t.input().curvature_digest);
    EXPECT_FALSE(spec.evidence().extra_evidence_digest);
    EXPECT_FALSE(spec.evidence().parent_lineage_digest);
    EXPECT_EQ(spec.evidence().track, 0);
    EXPECT_EQ(spec.constraint(), codec == DravV2Codec::S34 ? DravV2FitConstraint::S34 : DravV2FitConstraint::Dense);
    EXPECT_EQ(spec.pmax(), 2);
    EXPECT_EQ(spec.tile_count(), 2u);
  }
  FitTensor long_name(3, 100);
  // One byte more than 2^16. The name is not empty, so it passes the input check, and the refusal
  // is worded as a tensor-master error without the ordinal.
  long_name.name.assign(65537, 'x');
  EXPECT_EQ(plan_message(long_name.input(), cheap_config()),
            "DRAV V2 tensor master failed: invalid tensor-master name");
  FitTensor not_utf8(3, 100);
  // The byte 0xff never occurs in valid UTF-8.
  not_utf8.name = "w\xff";
  EXPECT_EQ(plan_message(not_utf8.input(), cheap_config()),
            "DRAV V2 tensor master failed: invalid tensor-master name");
}

// --- Digests, against b3sum over the bytes each one is defined to hash ------------------------

struct Bytes {
  // Collects the bytes a digest is defined over. Numbers are written least significant byte first
  // on any host and nothing is put between fields, so a layout that needs a length or a tag has to
  // add it itself.
  std::vector<std::uint8_t> b;
  Bytes& u8(std::uint8_t v) { return b.push_back(v), *this; }
  Bytes& u64(std::uint64_t v) {
    for (int i = 0; i < 8; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return *this;
  }
  // Sixteen bytes with the low half first; 100 becomes 0x64 followed by fifteen zero bytes.
  Bytes& u128(std::uint64_t v) { return u64(v).u64(0); }
  // The bit pattern is hashed, not the value, so 0.0 and -0.0 give different bytes.
  Bytes& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
  Bytes& f32(float v) {
    const auto x = std::bit_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& text(std::string_view s) { return b.insert(b.end(), s.begin(), s.end()), *this; }
  Bytes& digest(const Digest32& d) { return b.insert(b.end(), d.begin(), d.end()), *this; }
};

// Uses BLAKE3's key derivation mode, where the context string separates the digests: equal bytes
// under two contexts hash differently.
std::optional<std::string> b3sum(std::string_view context, const Bytes& bytes) {
  return testing::b3sum_derive_key(context, bytes.b);
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, so inside a helper it
// would leave only the helper and the test would go on.
#define SKIP_WITHOUT_B3SUM() \
  if (!testing::run_command({"b3sum", "--version"})) GTEST_SKIP() << "b3sum not installed"

TEST(MasterDigests, ReferenceSolverIdMatchesB3sum) {
  SKIP_WITHOUT_B3SUM();
  const auto out = b3sum(contexts::kReferenceSolverIdentity, Bytes().text("quarvel-drav-v2-reference-model-fit-v2"));
  ASSERT_TRUE(out);
  // b3sum prints the digest followed by the input's name, so only the first word is compared.
  EXPECT_EQ(testing::first_word(*out), hex(reference_solver_id()));
}

TEST(MasterDigests, RecipeMatchesB3sum) {
  SKIP_WITHOUT_B3SUM();
  auto c = cheap_config(DravV2Codec::S34, DravV2Curvature::GuidedFisher);
  // Eight different bytes make the byte order visible: they are hashed as 08, 07 and so on down to
  // 01. The plan would refuse this configuration for its stage, but the recipe digest is defined
  // for it all the same.
  c.signed_rht = 0x0102030405060708;
  c.softened_relay = true;
  c.refinement = RefinementSchedule::pv_kl(8, 2);
  Bytes b;
  // After the tag come group size, minimum and maximum planes, then one byte each for the
  // constraint and the curvature kind.
  b.text("master-v2").u128(128).u128(1).u128(3).u8(2).u8(3);
  // The byte 1 marks signed_rht as present, with its value after it. Then come 2 restarts, the
  // softened and modulated flags, 3 sweeps and the condition limit. The closing byte 2 selects the
  // PvKl schedule, followed by its steps and tail.
  b.u8(1).u64(0x0102030405060708).u128(2).u8(1).u8(0).u128(3).f64(1e6).u8(2).u64(8).u64(2);
  auto out = b3sum(contexts::kTensorMasterFitRecipe, b);
  ASSERT_TRUE(out);
  EXPECT_EQ(testing::first_word(*out), hex(master_recipe_digest(c)));

  const auto plain = cheap_config();
  Bytes p;
  p.text("master-v2").u128(128).u128(1).u128(3).u8(1).u8(1);
  // An absent signed_rht is a single zero byte with no value, and an absent schedule a single zero
  // byte with no counts.
  p.u8(0).u128(2).u8(0).u8(0).u128(3).f64(1e6).u8(0);
  out = b3sum(contexts::kTensorMasterFitRecipe, p);
  ASSERT_TRUE(out);
  EXPECT_EQ(testing::first_word(*out), hex(master_recipe_digest(plain)));
}

TEST(MasterDigests, RecipeFollowsEveryRecipeFieldAndNoOther) {
  const auto base = TensorMasterFitConfig::master_stage(DravV2Codec::B3, DravV2Curvature::DiagonalFisher);
  const Digest32 d = master_recipe_digest(base);
  using Edit = void (*)(TensorMasterFitConfig&);
  // Applied one at a time, so no change can cover for another. A signed_rht of 0 must differ from
  // an absent one, and the condition limit moves by one representable step, which a digest over
  // rounded text could miss.
  const Edit changes[] = {
      [](auto& c) { c.group_size = 64; },
      [](auto& c) { c.min_planes = 2; },
      [](auto& c) { c.max_planes = 2; },
      [](auto& c) { c.codec = DravV2Codec::S34; },
      [](auto& c) { c.curvature = DravV2Curvature::InputHessian; },
      [](auto& c) { c.signed_rht = 0; },
      [](auto& c) { c.em_restarts = 5; },
      [](auto& c) { c.softened_relay = true; },
      [](auto& c) { c.modulated_relay = true; },
      [](auto& c) { c.coordinate_sweeps = 11; },
      [](auto& c) { c.ridge_condition_limit = std::nextafter(1e6, 2e6); },
      [](auto& c) { c.refinement = RefinementSchedule::scale_only(1); },
      [](auto& c) { c.refinement = RefinementSchedule::pv_kl(1, 1); },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    auto c = base;
    changes[i](c);
    EXPECT_NE(master_recipe_digest(c), d) << i;
  }
  // The rate limits decide whether a plan is accepted but not what is fitted, so fits that differ
  // only in them share a recipe.
  const Edit neutral[] = {
      [](auto& c) { c.package_ceiling = 1; },
      [](auto& c) { c.resident_ceiling = 1; },
      [](auto& c) { c.rate_target = 12345; },
      // D2 and B3 both fit dense planes.
      [](auto& c) { c.codec = DravV2Codec::D2; },
  };
  for (std::size_t i = 0; i < std::size(neutral); ++i) {
    auto c = base;
    neutral[i](c);
    EXPECT_EQ(master_recipe_digest(c), d) << i;
  }
}

TEST(MasterDigests, SourceTensorMatchesB3sum) {
  SKIP_WITHOUT_B3SUM();
  const FitTensor t(3, 100);
  Bytes b;
  // The name's length comes first, so the end of the name cannot be confused with the start of the
  // shape. Here that is 16 + 19 bytes for the name, 32 for the shape and 1200 for the weights.
  b.u128(t.name.size()).text(t.name).u128(3).u128(100);
  for (const float w : t.weights) b.f32(w);
  const auto out = b3sum(contexts::kMasterSourceTensor, b);
  ASSERT_TRUE(out);
  EXPECT_EQ(testing::first_word(*out), hex(source_tensor_digest(t.input())));
}

TEST(MasterDigests, BoundCurvatureMatchesB3sumForEveryGeometry) {
  SKIP_WITHOUT_B3SUM();
  const DravV2CurvatureProvenance prov{digest_of(1), digest_of(2), digest_of(3)};
  // The digest has two levels: the three provenance digests are hashed to one source id under
  // their own context, and the artifact digest takes in that id instead of the three.
  const auto source =
      b3sum(contexts::kCurvatureSourceId, Bytes().digest(digest_of(1)).digest(digest_of(2)).digest(digest_of(3)));
  ASSERT_TRUE(source);
  Digest32 source_id{};
  // The id is hashed as 32 raw bytes, so the 64 hex digits are turned back two at a time.
  for (std::size_t i = 0; i < 32; ++i)
    source_id[i] = static_cast<std::uint8_t>(std::stoul(source->substr(2 * i, 2), nullptr, 16));

  for (const auto kind : {FitTensor::Kind::Diagonal, FitTensor::Kind::DenseGroups, FitTensor::Kind::Kronecker}) {
    const FitTensor t(2, 256, kind);
    Bytes b;
    // The curvature kind is written one above its enumerator, and the geometry gets a tag of its
    // own below, so one kind of curvature over two geometries gives two digests.
    b.u8(static_cast<std::uint8_t>(t.curvature) + 1).digest(source_id).digest(digest_of(9));
    auto metric = [&](const DensePsdMetric& m) {
      b.u128(m.dimension());
      for (const double v : m.values()) b.f64(v);
    };
    if (kind == FitTensor::Kind::Diagonal) {
      b.u8(1).u128(t.diagonal.size());
      for (const float v : t.diagonal) b.f32(v);
    } else if (kind == FitTensor::Kind::DenseGroups) {
      b.u8(2).u128(t.metrics.size());
      for (const auto& m : t.metrics) metric(m);
    } else {
      // Both lists carry their count, here two blocks and two row curvatures. The damping is a
      // single value and needs none.
      b.u8(3).u128(t.metrics.size());
      for (const auto& m : t.metrics) metric(m);
      b.u128(t.output_curvature.size());
      for (const double v : t.output_curvature) b.f64(v);
      b.f64(t.damping);
    }
    const auto out = b3sum(contexts::kBoundCurvatureArtifact, b);
    ASSERT_TRUE(out);
    EXPECT_EQ(testing::first_word(*out), hex(bound_curvature_digest(t.curvature, prov, digest_of(9), t.geometry())))
        << static_cast<int>(kind);
  }
}

}  // namespace
}  // namespace quarvel
