#include "evidence/kronecker/kronecker_ternary_fit.hpp"

#include <utility>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"
#include "quantize/joint_fit.hpp"

namespace quarvel::kronecker {
namespace {

using Raised = KroneckerRaisedError;
using Text = KroneckerRaisedError::Text;

constexpr std::size_t kBlock = kKroneckerGroupColumns;
constexpr std::size_t kMaxPlanes = 3;

Raised solver_error(const JointFitError& error) { return contract_error(error.message()); }

// Entry (a, b) is the damped curvature of G[a][b]: λ on the diagonal, 0.0 elsewhere.
void block_metric(std::span<const double> gram, double curvature, double damping, std::vector<double>& out) {
  for (std::size_t a = 0; a < kBlock; ++a) {
    for (std::size_t b = 0; b < kBlock; ++b) {
      out[a * kBlock + b] = damped_curvature(a == b ? damping : 0.0, curvature, gram[a * kBlock + b]);
    }
  }
}

}  // namespace

Decoded<TernaryFitRequest> prepare_ternary_fit(std::span<const std::uint8_t> weights_f32le,
                                               std::span<const std::uint8_t> evidence_d2kf,
                                               std::string_view scale_precision, JointTernaryConfig config,
                                               std::uint64_t row_start, std::optional<std::uint64_t> row_count) {
  if (scale_precision == "f16") {
    config.scale_precision = ScalePrecision::F16;
  } else if (scale_precision == "f32") {
    config.scale_precision = ScalePrecision::F32;
  } else {
    return unexpected(Raised::of(Text::ScalePrecision));
  }
  // A length that is no multiple of 4 fails here, reporting the length rounded down.
  QV_ASSIGN_OR_RETURN(std::vector<float> weights,
                      decode_f32le("weights", weights_f32le, weights_f32le.size() / sizeof(float)));
  auto record = DravV2KroneckerEvidence::from_canonical_bytes(evidence_d2kf);
  if (!record) return unexpected(contract_error(record.error().message()));
  const std::uint64_t rows = record->rows();
  if (row_start > rows) return unexpected(Raised::of(Text::RowStart));
  const std::uint64_t available = rows - row_start;
  const std::uint64_t n = row_count.value_or(available);
  if (n == 0 || n > available) return unexpected(Raised::of(Text::RowCount));
  const auto values = checked_mul(n, record->columns());
  if (!values) return unexpected(Raised::of(Text::WeightGeometry));
  if (*values != weights.size()) return unexpected(Raised::of(Text::WeightValues, {}, *values, weights.size()));
  std::string digest = hex_lower(record->checksum().data(), record->checksum().size());
  return TernaryFitRequest{std::move(weights), std::move(*record), row_start, n, config, std::move(digest)};
}

Decoded<TernaryFitResult> run_ternary_fit(const TernaryFitRequest& request) {
  const JointTernaryConfig& config = request.config;
  if (config.planes < 1 || config.planes > kMaxPlanes) {
    return unexpected(solver_error(JointFitError::plane_count(config.planes)));
  }
  const DravV2KroneckerEvidence& record = request.record;
  const std::uint64_t n = request.rows;
  const std::uint64_t columns = record.columns();
  const std::size_t groups = record.groups().size();
  // Both products fit: n × columns was checked against the decoded weights.
  const std::uint64_t blocks = n * groups;
  const std::uint64_t values = n * columns;

  TernaryFitResult out;
  out.rows = n;
  out.columns = columns;
  out.scales.resize(config.planes);
  out.trits.resize(config.planes);
  for (std::size_t p = 0; p < config.planes; ++p) {
    if (!try_reserve_exact(out.scales[p], blocks)) return unexpected(Raised::of(Text::ScaleOutputAllocation));
    if (!try_reserve_exact(out.trits[p], values)) return unexpected(Raised::of(Text::TritOutputAllocation));
  }
  if (!try_reserve_exact(out.reconstruction, values)) {
    return unexpected(Raised::of(Text::ReconstructionAllocation));
  }

  std::vector<double> metric_values(kBlock * kBlock);
  for (std::uint64_t r = 0; r < n; ++r) {
    const double curvature = record.output_curvature()[request.row_start + r];
    for (std::size_t g = 0; g < groups; ++g) {
      // A fresh metric per block, checked like any caller's: the product of a valid Gram
      // and a valid curvature is not assumed to pass the solver's own tests.
      block_metric(record.groups()[g].values(), curvature, record.damping(), metric_values);
      const std::span<const float> block(request.weights.data() + r * columns + g * kBlock, kBlock);
      // The solver reserves its starts (em_restarts of them per plane) through the standard
      // allocator; a count no memory can hold is a failure of this fit like any other.
      auto fit = try_allocate([&]() -> Result<JointTernaryFit, JointFitError> {
        QV_ASSIGN_OR_RETURN(const DensePsdMetric metric, DensePsdMetric::create(kBlock, metric_values));
        return fit_joint_ternary(block, JointTernaryMetric::dense(metric), config);
      });
      if (!fit) return unexpected(contract_error(std::string(alloc_failure_text(fit.error()))));
      if (!*fit) return unexpected(solver_error(fit->error()));
      const JointTernaryFit& solved = **fit;
      // Within the capacities reserved above.
      out.reconstruction.insert(out.reconstruction.end(), solved.reconstruction.begin(), solved.reconstruction.end());
      for (std::size_t p = 0; p < config.planes; ++p) {
        out.scales[p].push_back(solved.scales[p]);
        out.trits[p].insert(out.trits[p].end(), solved.trits[p].begin(), solved.trits[p].end());
      }
      out.objective += solved.objective;
    }
  }
  out.record_digest = request.record_digest;
  return out;
}

}  // namespace quarvel::kronecker
