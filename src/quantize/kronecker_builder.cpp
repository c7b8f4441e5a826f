#include "quantize/kronecker_builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/float_order.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

using Error = DravV2KroneckerEvidenceBuildError;
using Kind = Error::Kind;

constexpr std::uint64_t kGroup = kKroneckerGroupColumns;
// The gather buffer holds n × 128 f32; beyond this n its byte size leaves 64 bits.
constexpr std::uint64_t kGatherSampleLimit = (std::uint64_t{1} << 57) - 1;

Error curvature(CurvatureError e) { return Error::curvature(e); }

// An accumulator's result with its error wrapped as the builder's curvature failure.
template <class T>
Result<T, Error> curved(Result<T, CurvatureError> r) {
  if (!r) return unexpected(Error::curvature(r.error()));
  return std::move(*r);
}

// The first NaN or infinity of a row-major batch, split by its row width.
std::optional<std::uint64_t> first_non_finite(std::span<const float> values) {
  const auto it = std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
  if (it == values.end()) return std::nullopt;
  return static_cast<std::uint64_t>(it - values.begin());
}

// Step 2 of the batches: n × width must fit and the slice must hold exactly that many values.
Result<void, Error> check_length(std::string_view label, std::size_t values, std::uint64_t n, std::uint64_t width) {
  const auto total = checked_mul(n, width);
  if (!total) return unexpected(Error::allocation());
  if (values != *total) return unexpected(Error::length_mismatch(label, *total, values));
  return {};
}

// The feature is the column of the whole row, not of its 128-column slice.
Result<void, Error> check_finite_activations(std::span<const float> activations, std::uint64_t columns) {
  if (const auto bad = first_non_finite(activations))
    return unexpected(
        curvature(CurvatureError::of(CurvatureError::Kind::NonFiniteActivation, *bad / columns, *bad % columns)));
  return {};
}

Result<void, Error> check_limit(std::uint64_t largest) {
  if (largest > DravV2KroneckerEvidenceBuilder::kSegmentLimit)
    return unexpected(Error::of(Kind::NodeLimit, largest, DravV2KroneckerEvidenceBuilder::kSegmentLimit));
  return {};
}

template <class Stages>
std::uint64_t largest_stage(const Stages& stages, std::uint64_t largest) {
  for (const auto& s : stages) largest = std::max<std::uint64_t>(largest, s.node_count());
  return largest;
}

bool same_selection(const CurvatureStatistics& a, const CurvatureStatistics& b) {
  return a.source_id == b.source_id && a.samples == b.samples && a.selected == b.selected &&
         std::bit_cast<std::uint64_t>(a.weight) == std::bit_cast<std::uint64_t>(b.weight) &&
         a.selection_digest == b.selection_digest;
}

void hash_u64(Blake3Hasher& h, std::uint64_t v) { update_le(h, v); }

std::uint64_t output_stage_nodes(const OutputStage& stage) {
  if (const auto* s = std::get_if<InputStage>(&stage)) return s->node_count();
  if (const auto* s = std::get_if<FisherStage>(&stage)) return s->node_count();
  return 0;
}

}  // namespace

Result<DravV2KroneckerEvidenceSpec, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceSpec::new_bounded(
    DravV2Curvature curvature, const CurvatureSourceId& source_id, std::uint64_t tensor_ordinal,
    std::string tensor_name, std::uint64_t rows, std::uint64_t columns, double damping,
    std::uint64_t record_byte_limit) {
  if (curvature == DravV2Curvature::DiagonalFisher || static_cast<std::uint8_t>(curvature) > 3)
    return unexpected(Error::malformed("curvature kind"));
  // A name the record would refuse is refused before any data is accepted.
  if (tensor_name.empty() || tensor_name.size() > kKroneckerMaxNameBytes || !is_valid_utf8(tensor_name))
    return unexpected(Error::malformed("tensor name"));
  if (rows == 0 || columns == 0 || columns % kGroup != 0) return unexpected(Error::malformed("tensor geometry"));
  if (!std::isfinite(damping) || damping < 0.0) return unexpected(Error::malformed("damping"));
  if (record_byte_limit == 0) return unexpected(Error::malformed("record byte limit"));
  const auto expected = drav_v2_evidence::record_length(tensor_name.size(), columns / kGroup, rows);
  if (!expected) return unexpected(Error::malformed("canonical record length"));
  if (record_byte_limit < *expected) return unexpected(Error::of(Kind::RecordTooLarge, *expected, record_byte_limit));
  DravV2KroneckerEvidenceSpec spec(source_id);
  spec.tensor_name_ = std::move(tensor_name);
  spec.tensor_ordinal_ = tensor_ordinal;
  spec.rows_ = rows;
  spec.columns_ = columns;
  spec.damping_ = positive_zero(damping);
  spec.expected_record_bytes_ = *expected;
  spec.curvature_ = curvature;
  return spec;
}

Result<DravV2KroneckerEvidenceBuilder, DravV2KroneckerEvidenceBuildError>
DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(DravV2KroneckerEvidenceSpec spec, std::uint64_t start,
                                                            bool indexed_output) {
  const std::optional<CurvatureSourceId> source_id = spec.source_id();
  const std::uint64_t rows = spec.rows();
  const std::uint64_t groups = spec.columns() / kGroup;
  const DravV2Curvature kind = spec.curvature();
  DravV2KroneckerEvidenceBuilder b(std::move(spec));
  QV_TRY_MAP(try_reserve_exact(b.inputs_, groups), Error::allocation);
  for (std::uint64_t g = 0; g < groups; ++g) {
    QV_ASSIGN_OR_RETURN(auto accumulator, curved(InputGramAccumulator::create(kGroup, start, source_id)));
    b.inputs_.push_back(std::move(accumulator));
  }
  if (indexed_output) {
    QV_ASSIGN_OR_RETURN(auto out, curved(IndexedOutputFisherAccumulator::create(rows, start, source_id)));
    b.output_ = std::move(out);
  } else if (kind != DravV2Curvature::InputHessian) {
    QV_ASSIGN_OR_RETURN(auto out, curved(OutputFisherAccumulator::create(rows, start, source_id)));
    b.output_ = std::move(out);
  }
  return b;
}

// Steps 7 and 8: each 128-column slice gathered into one buffer and staged into its accumulator.
Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::stage_inputs(
    std::span<const float> activations, std::uint64_t n, TokenWeights weights, TokenMask mask,
    const CurvatureSelection& selection, std::vector<InputStage>& stages) {
  if (n > kGatherSampleLimit) return unexpected(Error::allocation());
  std::vector<float> slice;
  QV_TRY_MAP(try_resize(slice, n * kGroup), Error::allocation);
  QV_TRY_MAP(try_reserve_exact(stages, inputs_.size()), Error::allocation);
  const std::uint64_t columns = spec_.columns();
  for (std::size_t g = 0; g < inputs_.size(); ++g) {
    for (std::uint64_t s = 0; s < n; ++s) {
      const float* from = activations.data() + s * columns + g * kGroup;
      std::copy(from, from + kGroup, slice.data() + s * kGroup);
    }
    QV_ASSIGN_OR_RETURN(InputStage stage, curved(inputs_[g].stage_batch(slice, n, weights, mask, &selection)));
    stages.push_back(std::move(stage));
  }
  return {};
}

Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::accumulate_batch(
    std::span<const float> activations, std::optional<std::span<const float>> output_factors, std::uint64_t n,
    TokenWeights weights, TokenMask mask) {
  // The encoding is judged against the curvature before any count.
  if (std::holds_alternative<std::monostate>(output_) && output_factors)
    return unexpected(Error::of(Kind::InputHessianWithOutput));
  if (std::holds_alternative<IndexedOutputFisherAccumulator>(output_))
    return unexpected(Error::of(Kind::EncodingMismatch));
  if (std::holds_alternative<OutputFisherAccumulator>(output_) && !output_factors)
    return unexpected(Error::of(Kind::FisherWithoutOutput));

  const std::uint64_t columns = spec_.columns();
  const std::uint64_t rows = spec_.rows();
  QV_TRY(check_length("activations", activations.size(), n, columns));
  if (n == 0) return unexpected(curvature(CurvatureError::of(CurvatureError::Kind::EmptyBatch)));
  QV_TRY_MAP(validate_token_fields(n, weights, mask), curvature);
  // The feature is the column of the whole row, not of the 128-column slice.
  QV_TRY(check_finite_activations(activations, columns));
  if (output_factors) {
    QV_TRY(check_length("output factors", output_factors->size(), n, rows));
    if (const auto bad = first_non_finite(*output_factors))
      return unexpected(
          curvature(CurvatureError::of(CurvatureError::Kind::NonFiniteGradient, *bad / rows, *bad % rows)));
  }

  QV_ASSIGN_OR_RETURN(const CurvatureSelection selection,
                      selection_for(n, weights, mask));
  OutputStage out;
  if (auto* dense = std::get_if<OutputFisherAccumulator>(&output_)) {
    QV_ASSIGN_OR_RETURN(out, curved(dense->stage_batch(*output_factors, n, weights, mask, &selection)));
  }
  std::vector<InputStage> stages;
  QV_TRY(stage_inputs(activations, n, weights, mask, selection, stages));
  return commit_batch(std::move(out), std::move(stages));
}

Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::accumulate_indexed_output_batch(
    std::span<const float> activations, std::span<const std::uint64_t> output_indices,
    std::span<const float> output_factors, std::uint64_t n, TokenWeights weights, TokenMask mask) {
  auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_);
  if (!indexed) return unexpected(Error::of(Kind::EncodingMismatch));
  const std::uint64_t columns = spec_.columns();
  QV_TRY(check_length("activations", activations.size(), n, columns));
  if (n == 0) return unexpected(curvature(CurvatureError::of(CurvatureError::Kind::EmptyBatch)));
  QV_TRY(check_finite_activations(activations, columns));
  // The output accumulator checks the indices, weights, mask and factors in its own order.
  QV_ASSIGN_OR_RETURN(OutputStage out,
                      curved(indexed->stage_batch(output_indices, output_factors, n, weights, mask)));
  QV_ASSIGN_OR_RETURN(const CurvatureSelection selection,
                      selection_for(n, weights, mask));
  std::vector<InputStage> stages;
  QV_TRY(stage_inputs(activations, n, weights, mask, selection, stages));
  return commit_batch(std::move(out), std::move(stages));
}

Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::accumulate_indexed_identity_batch(
    std::span<const std::uint64_t> output_indices, std::uint64_t n, TokenWeights weights, TokenMask mask) {
  auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_);
  if (spec_.curvature() != DravV2Curvature::InputHessian || !indexed)
    return unexpected(Error::of(Kind::EncodingMismatch));
  if (output_indices.size() != n) return unexpected(Error::length_mismatch("output indices", n, output_indices.size()));
  if (n == 0) return unexpected(curvature(CurvatureError::of(CurvatureError::Kind::EmptyBatch)));
  // Each selected token adds its weight to the row it names: an embedding row's output
  // curvature is the weighted share of tokens that selected it.
  std::vector<float> ones;
  QV_TRY_MAP(try_resize(ones, n), Error::allocation);
  std::fill(ones.begin(), ones.end(), 1.0f);
  QV_ASSIGN_OR_RETURN(OutputStage out, curved(indexed->stage_batch(output_indices, ones, n, weights, mask)));
  QV_ASSIGN_OR_RETURN(const CurvatureSelection selection,
                      selection_for(n, weights, mask));
  std::vector<InputStage> stages;
  QV_TRY_MAP(try_reserve_exact(stages, inputs_.size()), Error::allocation);
  for (InputGramAccumulator& input : inputs_) {
    QV_ASSIGN_OR_RETURN(InputStage stage, curved(input.stage_identity_batch(n, weights, mask, &selection)));
    stages.push_back(std::move(stage));
  }
  return commit_batch(std::move(out), std::move(stages));
}

Result<DravV2KroneckerEvidence, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::finish() const {
  std::vector<InputGram> grams;
  QV_TRY_MAP(try_reserve_exact(grams, inputs_.size()), Error::allocation);
  for (const InputGramAccumulator& input : inputs_) {
    QV_ASSIGN_OR_RETURN(InputGram gram, curved(input.finish()));
    grams.push_back(std::move(gram));
  }
  std::optional<OutputFisher> fisher;
  if (const auto* dense = std::get_if<OutputFisherAccumulator>(&output_)) {
    QV_ASSIGN_OR_RETURN(fisher, curved(dense->finish()));
  } else if (const auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_)) {
    QV_ASSIGN_OR_RETURN(fisher, curved(indexed->finish()));
  }
  if (grams.empty()) return unexpected(Error::malformed("input group count"));
  for (std::size_t g = 1; g < grams.size(); ++g)
    if (!same_selection(grams.front(), grams[g])) return unexpected(Error::of(Kind::SelectionMismatch));
  if (fisher && !same_selection(grams.front(), *fisher)) return unexpected(Error::of(Kind::SelectionMismatch));

  std::vector<DensePsdMetric> metrics;
  QV_TRY_MAP(try_reserve_exact(metrics, grams.size()), Error::allocation);
  for (const InputGram& gram : grams) {
    auto metric = try_allocate([&] { return DensePsdMetric::create(kGroup, gram.values); });
    if (!metric) return unexpected(Error::allocation());
    if (!*metric) return unexpected(Error::malformed("input group metric"));
    metrics.push_back(std::move(**metric));
  }
  std::vector<double> output_curvature;
  if (fisher) {
    QV_TRY_MAP(try_allocate([&] { output_curvature = fisher->values; }), Error::allocation);
  } else {
    // Without an output factor every row weighs alike.
    QV_TRY_MAP(try_resize(output_curvature, spec_.rows()), Error::allocation);
    std::fill(output_curvature.begin(), output_curvature.end(), 1.0);
  }
  const Digest32 upstream = builder_digest(spec_, grams, fisher ? &*fisher : nullptr);
  std::string name;
  QV_TRY_MAP(try_allocate([&] { name = spec_.tensor_name(); }), Error::allocation);
  auto record = DravV2KroneckerEvidence::create(spec_.curvature(), spec_.source_id(), upstream,
                                                spec_.tensor_ordinal(), std::move(name), spec_.rows(),
                                                spec_.columns(), spec_.damping(), std::move(metrics),
                                                std::move(output_curvature));
  if (!record) return unexpected(Error::evidence(record.error()));
  return std::move(*record);
}

// Every accumulator holds the same source identity and ordinals: one set of selection
// digests serves them all.
Result<CurvatureSelection, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::selection_for(
    std::uint64_t n, TokenWeights weights, TokenMask mask) const {
  return curved(CurvatureSelection::create(spec_.source_id(), inputs_.front().next(), n, weights, mask));
}

// Steps 9 and 10: the node limit over every stage, then all of them applied.
Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::commit_batch(
    OutputStage out, std::vector<InputStage> stages) {
  QV_TRY(check_limit(largest_stage(stages, output_stage_nodes(out))));
  if (auto* s = std::get_if<InputStage>(&out)) std::get<OutputFisherAccumulator>(output_).commit(std::move(*s));
  if (auto* s = std::get_if<FisherStage>(&out)) std::get<IndexedOutputFisherAccumulator>(output_).commit(std::move(*s));
  for (std::size_t g = 0; g < inputs_.size(); ++g) inputs_[g].commit(std::move(stages[g]));
  return {};
}

KroneckerResidency DravV2KroneckerEvidenceBuilder::residency() const {
  KroneckerResidency r;
  for (const InputGramAccumulator& input : inputs_) r.input_nodes += input.segments().size();
  if (const auto* dense = std::get_if<OutputFisherAccumulator>(&output_)) r.output_nodes = dense->segments().size();
  if (const auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_))
    r.output_nodes = indexed->segments().size();
  return r;
}

Digest32 DravV2KroneckerEvidenceBuilder::builder_digest(const DravV2KroneckerEvidenceSpec& spec,
                                                        std::span<const InputGram> inputs,
                                                        const OutputFisher* output) {
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kKroneckerEvidenceBuilder);
  const std::uint8_t code = static_cast<std::uint8_t>(spec.curvature());
  h.update(&code, 1);
  h.update(spec.source_id().digest());
  hash_u64(h, spec.tensor_ordinal());
  hash_u64(h, spec.tensor_name().size());
  h.update(spec.tensor_name());
  hash_u64(h, spec.rows());
  hash_u64(h, spec.columns());
  hash_u64(h, std::bit_cast<std::uint64_t>(spec.damping()));
  hash_u64(h, inputs.size());
  for (const InputGram& gram : inputs) {
    Blake3Hasher g = Blake3Hasher::derive_key(contexts::kKroneckerInputGram);
    gram.hash_canonical(g);
    h.update(g.finalize());
  }
  const std::uint8_t present = output ? 1 : 0;
  h.update(&present, 1);
  if (output) {
    Blake3Hasher o = Blake3Hasher::derive_key(contexts::kKroneckerOutputFisher);
    output->hash_canonical(o);
    h.update(o.finalize());
  }
  return h.finalize();
}

Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::ensure_segment_limits(
    std::span<const InputGramAccumulator> inputs, const OutputFisherBuilder& output) {
  std::uint64_t largest = 0;
  for (const InputGramAccumulator& input : inputs) largest = std::max<std::uint64_t>(largest, input.segments().size());
  if (const auto* dense = std::get_if<OutputFisherAccumulator>(&output))
    largest = std::max<std::uint64_t>(largest, dense->segments().size());
  if (const auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output))
    largest = std::max<std::uint64_t>(largest, indexed->segments().size());
  return check_limit(largest);
}

Result<std::vector<InputGramAccumulator>, DravV2KroneckerEvidenceBuildError>
DravV2KroneckerEvidenceBuilder::try_clone_input_accumulators() const {
  std::vector<InputGramAccumulator> out;
  QV_TRY_MAP(try_reserve_exact(out, inputs_.size()), Error::allocation);
  for (const InputGramAccumulator& input : inputs_) {
    QV_ASSIGN_OR_RETURN(auto copy, curved(input.try_clone()));
    out.push_back(std::move(copy));
  }
  return out;
}

Result<OutputFisherBuilder, DravV2KroneckerEvidenceBuildError>
DravV2KroneckerEvidenceBuilder::try_clone_output_accumulator() const {
  if (const auto* dense = std::get_if<OutputFisherAccumulator>(&output_)) {
    QV_ASSIGN_OR_RETURN(auto copy, curved(dense->try_clone()));
    return OutputFisherBuilder(std::move(copy));
  }
  if (const auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_)) {
    QV_ASSIGN_OR_RETURN(auto copy, curved(indexed->try_clone()));
    return OutputFisherBuilder(std::move(copy));
  }
  return OutputFisherBuilder{};
}

}  // namespace quarvel
