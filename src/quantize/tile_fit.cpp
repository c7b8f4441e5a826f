/*
 * Fits one tile of a tensor in groups of 128 coefficients and turns the result into candidates
 * that use the first one, two or three planes. For each group, fit_tile_frontier builds the
 * curvature metric, fits three planes jointly or by the S34 search, and adds the objective and
 * squared error after each plane to the tile's sums. finish_tile_fit_work then packs the planes,
 * checks the sums and cuts the prefixes. Plane order matters throughout, because a smaller
 * candidate is just the first planes of the larger one. Buffers are thread-local and reused, so a
 * group's metric must be used up before the next one is built.
 */
#include "quantize/tile_fit.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/checked.hpp"
#include "platform/float_order.hpp"
#include "platform/half.hpp"
#include "quantize/joint_fit.hpp"
#include "quantize/metric_ops.hpp"
#include "quantize/s34_search.hpp"

namespace quarvel {
namespace {

constexpr std::uint64_t kGroup = kMasterScaleGroup;

// Negative zero passes, as it compares equal to zero; NaN and the infinities do not.
bool finite_not_negative(double x) { return std::isfinite(x) && x >= 0.0; }

// r += scale × trits, the product and the sum each rounded to f32.
void add_plane(std::span<float> r, float scale, std::span<const Trit> trits) {
  for (std::size_t i = 0; i < r.size(); ++i) r[i] = r[i] + scale * static_cast<float>(trits[i]);
}

double plain_loss(std::span<const float> w, std::span<const float> r) {
  // Negative zero is the exact identity of IEEE addition. A square is never negative zero, so the
  // first term of 0.0 already makes the sum +0.0, and just an empty group would return -0.0.
  double sum = -0.0;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // Widening before the subtraction keeps the difference from being rounded to f32.
    const double e = static_cast<double>(w[i]) - static_cast<double>(r[i]);
    sum += e * e;
  }
  return sum;
}

// The three planes of one group in the order they are added. Entry k of trits and of scales belong
// together, and the first p entries form the p-plane fit.
struct GroupPlanes {
  std::array<std::vector<Trit>, 3> trits;
  std::array<float, 3> scales{};
  // The objective after each plane in this order, when the fit already measured it.
  std::optional<std::array<double, 3>> objectives;
};

// reconstruction_objective of each reconstruction. Equal reconstructions (bit for bit) have
// equal objectives, so each distinct one is measured once; under a dense metric the distinct
// ones are measured side by side.
void objectives_of(std::span<const float> w, std::span<const std::span<const float>> rs,
                   const JointTernaryMetric& metric, std::span<double> out) {
  // A separable objective costs less than finding its reconstruction among the others.
  if (metric.dense_metric() == nullptr) {
    for (std::size_t k = 0; k < rs.size(); ++k) out[k] = reconstruction_objective(w, rs[k], metric);
    return;
  }
  // The callers here pass 3 or 18 reconstructions. The arrays below have this fixed size, so a
  // larger batch needs a larger kMax.
  constexpr std::size_t kMax = 32;
  std::span<const float> unique[kMax];
  std::size_t unique_count = 0;
  std::size_t slot[kMax];
  // The six orderings give 18 reconstructions but at most nine distinct ones: three after one
  // plane, three after two, since a + b equals b + a, and up to three after all planes, where
  // rounding may depend on which plane came last. slot[k] remembers which measured one serves
  // reconstruction k.
  for (std::size_t k = 0; k < rs.size(); ++k) {
    std::size_t u = 0;
    for (; u < unique_count; ++u) {
      const auto& a = unique[u];
      if (a.size() == rs[k].size() && std::memcmp(a.data(), rs[k].data(), a.size_bytes()) == 0) break;
    }
    if (u == unique_count) unique[unique_count++] = rs[k];
    slot[k] = u;
  }
  double values[kMax];
  dense_objectives(w, std::span(unique, unique_count), *metric.dense_metric(), std::span(values, unique_count));
  for (std::size_t k = 0; k < rs.size(); ++k) out[k] = values[slot[k]];
}

// The objective after each plane of every ordering: o[k][step].
std::array<std::array<double, 3>, 6> ordering_objectives(std::span<const float> w, const JointTernaryMetric& metric,
                                                         std::span<const float> scales,
                                                         std::span<const std::vector<Trit>> trits) {
  const std::size_t n = w.size();
  thread_local std::vector<float> r;
  // The first step of each ordering adds onto its slice, so values left from the previous call
  // must be cleared. Growing the vector can move its storage, which is why the spans are taken
  // after this.
  r.assign(18 * n, 0.0f);
  std::span<const float> rs[18];
  for (std::size_t k = 0; k < kPlaneOrderings.size(); ++k) {
    for (std::size_t step = 0; step < 3; ++step) {
      // Ordering k after step s lies in slice 3k + s. With n = 128, ordering 2 at step 1 is slice
      // 7 and starts at element 896.
      const std::span<float> here(r.data() + (3 * k + step) * n, n);
      // Starting from the previous step's slice makes each slice a running sum instead of a single
      // plane.
      if (step > 0) std::copy_n(r.data() + (3 * k + step - 1) * n, n, here.begin());
      const std::size_t p = kPlaneOrderings[k][step];
      add_plane(here, scales[p], trits[p]);
      rs[3 * k + step] = here;
    }
  }
  double flat[18];
  objectives_of(w, rs, metric, flat);
  std::array<std::array<double, 3>, 6> o{};
  for (std::size_t k = 0; k < 6; ++k)
    for (std::size_t step = 0; step < 3; ++step) o[k][step] = flat[3 * k + step];
  return o;
}

// The ordering chosen among the measured ones (see choose_plane_ordering).
Result<std::size_t, DravV2Error> choose_among(std::uint64_t tensor, std::uint64_t tile,
                                             const std::array<std::array<double, 3>, 6>& objectives) {
  std::optional<std::size_t> best;
  std::array<double, 2> best_key{};
  // Tells the two failures apart. If no ordering gets past its second plane the error names P=2;
  // if some did but all of those failed at the third, it names P=3.
  bool second_ok_somewhere = false;
  for (std::size_t k = 0; k < kPlaneOrderings.size(); ++k) {
    const std::array<double, 3>& o = objectives[k];
    const bool second_ok = loss_not_increased(o[0], o[1]);
    second_ok_somewhere = second_ok_somewhere || second_ok;
    // An ordering qualifies when neither later plane raises the objective beyond the tolerance. A
    // NaN objective fails these comparisons too, so it cannot be chosen.
    if (!second_ok || !loss_not_increased(o[1], o[2])) continue;
    // The third objective takes no part in the choice.
    const bool better = !best || f64_total_less(o[0], best_key[0]) ||
                        (f64_total_key(o[0]) == f64_total_key(best_key[0]) && f64_total_less(o[1], best_key[1]));
    // The lower first objective wins, and the second decides between equal first ones: (4, 3.5)
    // beats (5, 3). A full tie keeps the earlier ordering, which makes the result repeatable.
    if (better) {
      best = k;
      best_key = {o[0], o[1]};
    }
  }
  if (!best) return unexpected(DravV2Error::curvature_objective_increased(tensor, tile, second_ok_somewhere ? 3 : 2));
  return *best;
}

// One three-plane joint fit, then the best of the six orders in which its planes may be added.
Result<GroupPlanes, DravV2Error> fit_dense_group(std::uint64_t tensor, std::uint64_t tile, std::uint64_t group,
                                                 std::span<const float> w, const JointTernaryMetric& metric,
                                                 const TensorMasterFitConfig& config) {
  // Three planes are fitted whatever max_planes says; the cut comes in finish_tile_fit_work. F16
  // matches the half-precision bits in which fit_tile_frontier stores the scales.
  const JointTernaryConfig joint{.planes = 3,
                                 .max_iterations = static_cast<std::size_t>(config.coordinate_sweeps),
                                 .ridge = kMasterFitRidge,
                                 .em_restarts = static_cast<std::size_t>(config.em_restarts),
                                 .ridge_condition_limit = config.ridge_condition_limit,
                                 .softened_relay = config.softened_relay,
                                 .modulated_relay = config.modulated_relay,
                                 .scale_precision = ScalePrecision::F16};
  auto fit = fit_joint_ternary(w, metric, joint);
  if (!fit) return unexpected(DravV2Error::tile_fit(tensor, tile, group, 3, fit.error()));

  const auto objectives = ordering_objectives(w, metric, fit->scales, fit->trits);
  QV_ASSIGN_OR_RETURN(const std::size_t best, choose_among(tensor, tile, objectives));
  GroupPlanes out;
  // Adding the planes in the chosen order again gives the reconstructions just measured.
  out.objectives = objectives[best];
  // An ordering visits each plane once, so no step reads trits that an earlier step moved away.
  // The objectives were measured before this and do not need them any more.
  for (std::size_t step = 0; step < 3; ++step) {
    const std::size_t p = kPlaneOrderings[best][step];
    out.trits[step] = std::move(fit->trits[p]);
    out.scales[step] = fit->scales[p];
  }
  return out;
}

// The planes keep the order in which the search returns them, with no choice among orderings. The
// objectives are left unset, which makes fit_tile_frontier measure them.
Result<GroupPlanes, DravV2Error> fit_s34(std::uint64_t tensor, std::uint64_t tile, std::uint64_t group,
                                         std::span<const float> w, const JointTernaryMetric& metric,
                                         const TensorMasterFitConfig& config) {
  const S34SearchSettings settings{.em_restarts = static_cast<std::size_t>(config.em_restarts),
                                   .coordinate_sweeps = static_cast<std::size_t>(config.coordinate_sweeps),
                                   .ridge_condition_limit = config.ridge_condition_limit,
                                   .softened_relay = config.softened_relay,
                                   .modulated_relay = config.modulated_relay};
  auto fit = fit_s34_group(w, metric, settings);
  if (!fit) return unexpected(DravV2Error::tile_fit(tensor, tile, group, 3, fit.error()));
  GroupPlanes out;
  for (std::size_t k = 0; k < 3; ++k) {
    out.trits[k] = std::move((*fit)[k].trits);
    out.scales[k] = (*fit)[k].scale;
  }
  return out;
}

}  // namespace

// Applies the same choice as the dense fit to planes the caller already has. It needs three planes
// with one trit per coefficient of w, and returns an index into kPlaneOrderings.
Result<std::size_t, DravV2Error> choose_plane_ordering(std::uint64_t tensor, std::uint64_t tile,
                                                       std::span<const float> w, const JointTernaryMetric& metric,
                                                       std::span<const float> scales,
                                                       std::span<const std::vector<Trit>> trits) {
  return choose_among(tensor, tile, ordering_objectives(w, metric, scales, trits));
}

// Selects or builds the metric of one group, numbered across the whole tensor. For a Kronecker
// group with a dense block the metric is made from the scratch, which the next such call empties
// and refills, so finish with one metric before asking for another.
Result<JointTernaryMetric, DravV2Error> tile_group_metric(std::uint64_t tensor, const DravV2TensorFitInput& input,
                                                          std::uint64_t group, std::optional<DensePsdMetric>& scratch) {
  const std::uint64_t count = input.rows * input.columns;
  const std::uint64_t g0 = group * kGroup;
  // The tensor's last group may be short: 300 coefficients give groups of 128, 128 and 44.
  const std::uint64_t g1 = std::min(g0 + kGroup, count);
  if (const auto* d = std::get_if<DravV2CurvatureGeometry::Diagonal>(&input.geometry.value)) {
    return JointTernaryMetric::diagonal_f32(d->diagonal.subspan(g0, g1 - g0));
  }
  if (const auto* d = std::get_if<DravV2CurvatureGeometry::DenseGroups>(&input.geometry.value)) {
    return JointTernaryMetric::dense(d->metrics[group]);
  }
  const auto& k = std::get<DravV2CurvatureGeometry::Kronecker>(input.geometry.value);
  // Groups are numbered row by row, which requires the column count to be a nonzero multiple of
  // 128. With 512 columns there are four blocks per row, so group 9 is row 2, block 1.
  const std::uint64_t blocks_per_row = input.columns / kGroup;
  const std::uint64_t row = group / blocks_per_row;
  const DensePsdMetric& block = k.blocks[group % blocks_per_row];
  const double oc = k.output_curvature[row];
  // A diagonal block stays in factored form and does not touch the scratch; the checks below
  // concern the dense form alone.
  if (block.diagonal()) return JointTernaryMetric::kfac(oc, k.damping, *block.diagonal());

  if (!finite_not_negative(oc) || !finite_not_negative(k.damping))
    return unexpected(DravV2Error::curvature_geometry(tensor));
  const std::size_t n = block.dimension();
  // The previous group's storage, when the scratch holds one.
  std::vector<double> values = scratch ? std::move(*scratch).take_values() : std::vector<double>{};
  // From here until the new metric is complete the scratch is empty, so an error return does not
  // leave behind a metric whose storage was taken.
  scratch.reset();
  values.resize(n * n);
  // Every entry is made, then all are checked: the failure is the same whichever entry
  // is not finite, and the loops stay free of early exits. An entry is not finite exactly
  // when its exponent bits are all ones, that is when adding one to the exponent field
  // carries into the sign bit; integer sums and ors let the check run in vector code.
  constexpr std::uint64_t kExponent = 0x7ff0000000000000ull;
  constexpr std::uint64_t kExponentOne = 0x0010000000000000ull;
  bool positive_diagonal = false;
  std::uint64_t carries = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double* g = block.row(i);
    double* row = values.data() + i * n;
    for (std::size_t j = 0; j < n; ++j) row[j] = g[j] * oc;
    // Replaces the plain product just written on the diagonal, which lets the loop above treat all
    // columns alike.
    row[i] = damped_curvature(k.damping, oc, g[i]);
    // Masking drops the sign, so a negative entry does not set bit 63 by itself. The largest
    // finite exponent, 0x7fe, becomes 0x7ff and leaves the bit clear; the 0x7ff of an infinity or
    // NaN becomes 0x800 and sets it.
    for (std::size_t j = 0; j < n; ++j) carries |= (std::bit_cast<std::uint64_t>(row[j]) & kExponent) + kExponentOne;
    positive_diagonal = positive_diagonal || row[i] > 0.0;
  }
  // A positive semidefinite matrix with a zero diagonal is zero everywhere and would weigh no
  // error at all, so it is refused like a non-finite one. This happens when both oc and the
  // damping are zero.
  if ((carries >> 63) != 0 || !positive_diagonal) return unexpected(DravV2Error::curvature_geometry(tensor));
  // oc × G + damping × I of a checked G: positive semidefinite and symmetric as built.
  scratch.emplace(DensePsdMetric::from_trusted_values(n, std::move(values)));
  return JointTernaryMetric::dense(*scratch);
}

// Packs the tile's planes, checks the tile and its loss sums, then builds the candidates. Entry p
// - 1 of each sum is the loss with p planes.
Result<TileFitWork, DravV2Error> finish_tile_fit_work(std::uint64_t tensor, std::uint64_t tile, TilePlaneSlots slots,
                                                      std::size_t max_planes, bool s34, std::uint64_t coefficients) {
  std::vector<DravV2Plane> all;
  all.reserve(3);
  for (std::size_t k = 0; k < 3; ++k) {
    // All three planes are packed before the cut to max_planes, so a plane that fails to pack
    // fails the tile even if it would have been dropped.
    auto plane = DravV2Plane::new_with_scale_group_size(std::move(slots.trits[k]), std::move(slots.scales[k]), kGroup);
    if (!plane) return unexpected(DravV2Error::package(std::move(plane).error()));
    all.push_back(std::move(*plane));
  }
  // The plan allows only 2 and 3; never index past the three slots whatever the caller passes.
  max_planes = std::min<std::size_t>(max_planes, 3);
  all.erase(all.begin() + static_cast<std::ptrdiff_t>(max_planes), all.end());
  // Builds a tile just to run its validation and discards it. The planes come in by value, so the
  // caller's vector is still intact for the steps that follow.
  auto as_tile = [](std::vector<DravV2Plane> planes) -> Result<void, DravV2Error> {
    auto t = DravV2Tile::create(std::move(planes));
    if (!t) return unexpected(DravV2Error::package(std::move(t).error()));
    return {};
  };
  QV_TRY(as_tile(all));

  TileFitWork work;
  work.coefficients = coefficients;
  for (std::size_t p = 0; p < max_planes; ++p) {
    const DravV2PrefixLoss l{slots.curvature_sums[p], slots.plain_sums[p]};
    // The sign test refuses negative zero as well as negative sums, while NaN and infinity fail
    // the finiteness test.
    for (const double v : {l.curvature_loss, l.plain_loss})
      if (!std::isfinite(v) || std::signbit(v))
        return unexpected(DravV2Error::master(DravV2MasterError::invalid_prefix_loss()));
    work.prefix_losses.push_back(l);
  }
  for (std::size_t p = 1; p <= max_planes; ++p) {
    if (p >= 2) {
      const double before = slots.curvature_sums[p - 2];
      const double now = slots.curvature_sums[p - 1];
      if (s34) {
        // S34 candidates must improve strictly, so sums of 10, 7 and 7 give candidates for one and
        // two planes. The loss list and the plane list still hold max_planes entries. Dense planes
        // may tie within the tolerance and still form a candidate, but real growth is an error.
        if (!(now < before)) break;
      } else if (!loss_not_increased(before, now)) {
        return unexpected(DravV2Error::curvature_objective_increased(tensor, tile, p));
      }
    }
    std::vector<DravV2Plane> prefix(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(p));
    QV_TRY(as_tile(prefix));
    work.candidates.push_back(TileFitCandidate{std::move(prefix), tensor, tile, slots.curvature_sums[p - 1],
                                               slots.plain_sums[p - 1], static_cast<std::uint8_t>(p)});
  }
  // Moved last, because the prefixes above are copied out of this vector.
  work.planes = std::move(all);
  return work;
}

// Fits coefficients start to end of the flattened tensor. The start must be a multiple of 128,
// since g0 / 128 is used as the tensor-wide group number: 256 to 600 covers groups 2, 3 and 4, the
// last with 88 coefficients.
Result<TileFitWork, DravV2Error> fit_tile_frontier(std::uint64_t tensor, std::uint64_t tile, std::uint64_t start,
                                                   std::uint64_t end, const DravV2TensorFitInput& input,
                                                   const TensorMasterFitConfig& config) {
  const std::uint64_t n = end - start;
  const bool s34 = config.codec == DravV2Codec::S34;
  TilePlaneSlots slots;
  for (std::size_t k = 0; k < 3; ++k) {
    slots.trits[k].reserve(n);
    // Rounded up because a short last group has a scale too: 344 coefficients need three.
    slots.scales[k].reserve(ceil_div(n, kGroup));
  }
  thread_local std::vector<float> r;  // the worker's, reused from tile to tile
  for (std::uint64_t g0 = start; g0 < end; g0 += kGroup) {
    const std::uint64_t g1 = std::min(g0 + kGroup, end);
    const std::uint64_t group = g0 / kGroup;
    const std::span<const float> w = input.weights.subspan(g0, g1 - g0);
    // Being thread-local, it outlives the iteration and the tile, so its storage can serve one
    // group after another.
    thread_local std::optional<DensePsdMetric> scratch;  // one dense group metric at a time
    QV_ASSIGN_OR_RETURN(const JointTernaryMetric metric, tile_group_metric(tensor, input, group, scratch));
    QV_ASSIGN_OR_RETURN(GroupPlanes planes, s34 ? fit_s34(tensor, tile, group, w, metric, config)
                                                : fit_dense_group(tensor, tile, group, w, metric, config));

    // The reconstruction after each plane and its objective, measured side by side unless
    // the plane order was chosen on exactly these objectives.
    r.assign(3 * w.size(), 0.0f);
    std::span<const float> prefixes[3];
    for (std::size_t p = 0; p < 3; ++p) {
      const std::span<float> here(r.data() + p * w.size(), w.size());
      // Slice p continues from slice p - 1, as in ordering_objectives, but for the final plane
      // order alone.
      if (p > 0) std::copy_n(r.data() + (p - 1) * w.size(), w.size(), here.begin());
      add_plane(here, planes.scales[p], planes.trits[p]);
      prefixes[p] = here;
    }
    std::array<double, 3> ys{};
    if (planes.objectives) {
      // The same additions in the same order give the same reconstructions, so measuring again
      // would repeat the work of the ordering choice.
      ys = *planes.objectives;
    } else {
      objectives_of(w, prefixes, metric, ys);
    }
    for (std::size_t p = 0; p < 3; ++p) {
      double y = ys[p];
      if (s34) {
        // Reported here, while the group and plane are still known; after summing, the failure
        // could be traced no further than the tile.
        if (!std::isfinite(y))
          return unexpected(DravV2Error::tile_fit(tensor, tile, group, p + 1, JointFitError::non_finite_objective()));
        // Turns a negative result or negative zero into +0.0, so that one group cannot lower the
        // tile's sum or give it a sign that the final check refuses.
        if (!(y > 0.0)) y = 0.0;
      }
      slots.curvature_sums[p] += y;
      slots.plain_sums[p] += plain_loss(w, prefixes[p]);
      // Groups are appended in ascending order, which keeps scale g of a plane lined up with its
      // g-th run of 128 trits.
      slots.trits[p].insert(slots.trits[p].end(), planes.trits[p].begin(), planes.trits[p].end());
      slots.scales[p].push_back(f32_to_f16_bits(planes.scales[p]));
    }
  }
  // The limit on planes takes effect here for the first time; up to this point all three slots are
  // filled.
  return finish_tile_fit_work(tensor, tile, std::move(slots), static_cast<std::size_t>(config.max_planes), s34, n);
}

}  // namespace quarvel
