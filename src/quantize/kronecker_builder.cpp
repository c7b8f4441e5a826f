/*
 * Gathers curvature statistics for one tensor batch by batch and turns them into an evidence
 * record. The columns are cut into 128-wide groups with one input Gram accumulator each, beside at
 * most one output accumulator, dense or indexed. A batch is checked, staged against each
 * accumulator it feeds, and applied by commit_batch once all stages exist and fit the node limit.
 * The accumulators share a source identity and start ordinal and must advance together, since one
 * selection, taken from the first group's position, serves them all. Finishing derives a digest
 * and metric per group, checks that all factors saw the same selection, and binds the digests into
 * the record.
 */
#include "quantize/kronecker_builder.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "format/contexts.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/float_order.hpp"
#include "platform/parallel.hpp"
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
  // The error type changes here because the accumulators report CurvatureError while the builder's
  // methods return its own error; QV_ASSIGN_OR_RETURN can then pass the failure straight up.
  if (!r) return unexpected(Error::curvature(r.error()));
  return std::move(*r);
}

// Step 2 of the batches: n × width must fit and the slice must hold exactly that many values.
Result<void, Error> check_length(std::string_view label, std::size_t values, std::uint64_t n, std::uint64_t width) {
  // The product is checked so that a wrapped total cannot happen to equal the slice size. With n =
  // 3 and width 256 the slice must hold 768 values; an overflowing product is reported as an
  // allocation failure.
  const auto total = checked_mul(n, width);
  if (!total) return unexpected(Error::allocation());
  if (values != *total) return unexpected(Error::length_mismatch(label, *total, values));
  return {};
}

// The feature is the column of the whole row, not of its 128-column slice.
Result<void, Error> check_finite_activations(std::span<const float> activations, std::uint64_t columns) {
  // The flat index is split by the row width: with 256 columns, a bad value at index 700 is sample
  // 2, feature 188. The spec refuses zero columns, so the division is defined.
  if (const auto bad = first_non_finite(activations))
    return unexpected(
        curvature(CurvatureError::of(CurvatureError::Kind::NonFiniteActivation, *bad / columns, *bad % columns)));
  return {};
}

Result<void, Error> check_limit(std::uint64_t largest) {
  // The limit is inclusive: a count equal to kSegmentLimit passes, and one more is refused with
  // both numbers in the error.
  if (largest > DravV2KroneckerEvidenceBuilder::kSegmentLimit)
    return unexpected(Error::of(Kind::NodeLimit, largest, DravV2KroneckerEvidenceBuilder::kSegmentLimit));
  return {};
}

// Folds the stages into a running maximum that begins at the caller's value, so the output stage's
// count can be passed in as the start. With no stages the start value comes back unchanged.
template <class Stages>
std::uint64_t largest_stage(const Stages& stages, std::uint64_t largest) {
  for (const auto& s : stages) largest = std::max<std::uint64_t>(largest, s.node_count());
  return largest;
}

// Two factors may share a record only if they were built from the same tokens under the same
// weights. The total weight is compared by its bits, so this is exact equality with no tolerance,
// and +0.0 and -0.0 count as different.
bool same_selection(const CurvatureStatistics& a, const CurvatureStatistics& b) {
  return a.source_id == b.source_id && a.samples == b.samples && a.selected == b.selected &&
         std::bit_cast<std::uint64_t>(a.weight) == std::bit_cast<std::uint64_t>(b.weight) &&
         a.selection_digest == b.selection_digest;
}

void hash_u64(Blake3Hasher& h, std::uint64_t v) { update_le(h, v); }

// call(k) for every k < count on the pool: the values in order, or the lowest k's failure.
template <class T, class Call>
Result<std::vector<T>, Error> on_pool(std::size_t count, Call&& call) {
  // The text given to the last callback is dropped: what the pool reports through it surfaces as
  // an allocation error, while a failure returned by call keeps its own error.
  return parallel_map_until_failure<T, Error>(count, call, [](std::string_view) { return Error::allocation(); });
}

// The metric of a finished input Gram.
Result<DensePsdMetric, Error> group_metric(const InputGram& gram) {
  // There are two layers of result. The outer one fails when memory runs out, the inner one when
  // create refuses the values, and the two are reported as different errors. Hence the double
  // dereference on success.
  auto metric = try_allocate([&] { return DensePsdMetric::create(kGroup, gram.values); });
  if (!metric) return unexpected(Error::allocation());
  if (!*metric) return unexpected(Error::malformed("input group metric"));
  return std::move(**metric);
}

// An InputStage comes from the dense output accumulator and a FisherStage from the indexed one. A
// builder without an output factor has neither, and its 0 cannot raise the maximum taken over the
// input stages.
std::uint64_t output_stage_nodes(const OutputStage& stage) {
  if (const auto* s = std::get_if<InputStage>(&stage)) return s->node_count();
  if (const auto* s = std::get_if<FisherStage>(&stage)) return s->node_count();
  return 0;
}

}  // namespace

// The sole gate for the geometry the builder relies on: at least one row, at least one whole
// group, and a record size known to fit. The checks run in a fixed order, so a spec with several
// faults reports the first.
Result<DravV2KroneckerEvidenceSpec, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceSpec::new_bounded(
    DravV2Curvature curvature, const CurvatureSourceId& source_id, std::uint64_t tensor_ordinal,
    std::string tensor_name, std::uint64_t rows, std::uint64_t columns, double damping,
    std::uint64_t record_byte_limit) {
  // An enum class variable can hold a byte that names no enumerator, so the value is passed
  // through the byte decoder before it is stored and later hashed.
  if (!drav_v2_evidence_curvature_from_byte(static_cast<std::uint8_t>(curvature)))
    return unexpected(Error::malformed("curvature kind"));
  // A name the record would refuse is refused before any data is accepted.
  if (tensor_name.empty() || tensor_name.size() > kKroneckerMaxNameBytes || !is_valid_utf8(tensor_name))
    return unexpected(Error::malformed("tensor name"));
  // Columns must fill whole groups: 384 gives three, 300 is refused. Refusing zero also guarantees
  // that the builder has a first group, which selection_for reads without testing.
  if (rows == 0 || columns == 0 || columns % kGroup != 0) return unexpected(Error::malformed("tensor geometry"));
  // NaN compares false with 0.0, so the finiteness test is what catches it. A damping of -0.0
  // passes both tests and is normalised below.
  if (!std::isfinite(damping) || damping < 0.0) return unexpected(Error::malformed("damping"));
  if (record_byte_limit == 0) return unexpected(Error::malformed("record byte limit"));
  // The record's length follows from the name length, group count and row count alone, so a limit
  // that is too small is found before any batch is accumulated. A limit equal to the length is
  // accepted.
  const auto expected = drav_v2_evidence::record_length(tensor_name.size(), columns / kGroup, rows);
  if (!expected) return unexpected(Error::malformed("canonical record length"));
  if (record_byte_limit < *expected) return unexpected(Error::of(Kind::RecordTooLarge, *expected, record_byte_limit));
  DravV2KroneckerEvidenceSpec spec(source_id);
  spec.tensor_name_ = std::move(tensor_name);
  spec.tensor_ordinal_ = tensor_ordinal;
  spec.rows_ = rows;
  spec.columns_ = columns;
  // Turns -0.0 into +0.0. The builder digest hashes the bits of this value, so without this two
  // equal dampings would give different digests.
  spec.damping_ = positive_zero(damping);
  spec.expected_record_bytes_ = *expected;
  spec.curvature_ = curvature;
  return spec;
}

Result<DravV2KroneckerEvidenceBuilder, DravV2KroneckerEvidenceBuildError>
DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(DravV2KroneckerEvidenceSpec spec, std::uint64_t start,
                                                            bool indexed_output) {
  // The identity and the other locals are read out here because spec is moved into the builder a
  // few lines below.
  const std::optional<CurvatureSourceId> source_id = spec.source_id();
  const std::uint64_t rows = spec.rows();
  const std::uint64_t groups = spec.columns() / kGroup;
  const DravV2Curvature kind = spec.curvature();
  DravV2KroneckerEvidenceBuilder b(std::move(spec));
  QV_TRY_MAP(try_reserve_exact(b.inputs_, groups), Error::allocation);
  for (std::uint64_t g = 0; g < groups; ++g) {
    // Each group starts at the same ordinal with the same source identity. Sharing one selection
    // among the groups, and the comparison at finish, depend on that.
    QV_ASSIGN_OR_RETURN(auto accumulator, curved(InputGramAccumulator::create(kGroup, start, source_id)));
    b.inputs_.push_back(std::move(accumulator));
  }
  // The indexed choice takes precedence over the curvature kind. An input Hessian therefore gets
  // an output accumulator only when it is indexed, the form accumulate_indexed_identity_batch
  // needs; otherwise output_ stays empty.
  if (indexed_output) {
    QV_ASSIGN_OR_RETURN(auto out, curved(IndexedOutputFisherAccumulator::create(rows, start, source_id)));
    b.output_ = std::move(out);
  } else if (kind != DravV2Curvature::InputHessian) {
    QV_ASSIGN_OR_RETURN(auto out, curved(OutputFisherAccumulator::create(rows, start, source_id)));
    b.output_ = std::move(out);
  }
  return b;
}

// Steps 7 and 8: each 128-column slice staged into its accumulator, the groups side by side
// on the pool; the failure of the lowest group that fails is the batch's.
Result<std::vector<InputStage>, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::stage_inputs(
    std::span<const float> activations, std::uint64_t n, TokenWeights weights, TokenMask mask,
    const CurvatureSelection& selection) {
  // Stage g of the result belongs to group g, the order commit_batch relies on when it pairs
  // stages with accumulators.
  return on_pool<InputStage>(
      inputs_.size(), [&](std::size_t g) { return stage_input(g, activations, n, weights, mask, selection); });
}

Result<InputStage, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::stage_input(
    std::size_t group, std::span<const float> activations, std::uint64_t n, TokenWeights weights, TokenMask mask,
    const CurvatureSelection& selection) {
  // Sample s of the group is the 128 values at column group × 128 of row s, read in place.
  if (n > kGatherSampleLimit) return unexpected(Error::allocation());
  // The first argument is the group's first value and the second is the distance between samples.
  // With 384 columns, sample 2 of group 1 starts at 128 + 2 × 384 = 896. Passing the group width
  // as the stride would read other groups' columns.
  return curved(inputs_[group].stage_checked_rows(activations.data() + group * kGroup,
                                                  static_cast<std::size_t>(spec_.columns()), n, weights, mask,
                                                  &selection));
}

Result<InputStage, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::copy_input_stage(
    std::size_t group, const InputStage& stage) {
  // The group index is not checked here; it must be below the group count.
  return curved(inputs_[group].stage_copy(stage));
}

bool DravV2KroneckerEvidenceBuilder::same_inputs(const DravV2KroneckerEvidenceBuilder& other) const {
  // Comparing the counts first keeps the indexing below within both vectors. The spec and the
  // output accumulator take no part in this comparison.
  if (inputs_.size() != other.inputs_.size()) return false;
  for (std::size_t g = 0; g < inputs_.size(); ++g)
    if (!inputs_[g].same_state(other.inputs_[g])) return false;
  return true;
}

// Changes nothing and fixes which error a bad batch reports. Passing scanned as true skips only
// the two searches for non-finite values, so the caller must already have done them; lengths,
// weights and mask are still checked.
Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::check_batch(
    std::span<const float> activations, std::optional<std::span<const float>> output_factors, std::uint64_t n,
    TokenWeights weights, TokenMask mask, bool scanned) const {
  // The encoding is judged against the curvature before any count.
  if (std::holds_alternative<std::monostate>(output_) && output_factors)
    return unexpected(Error::of(Kind::InputHessianWithOutput));
  // An indexed output has its own entry points, which take row indices as well. A dense batch is
  // refused even if its factors are absent.
  if (std::holds_alternative<IndexedOutputFisherAccumulator>(output_))
    return unexpected(Error::of(Kind::EncodingMismatch));
  if (std::holds_alternative<OutputFisherAccumulator>(output_) && !output_factors)
    return unexpected(Error::of(Kind::FisherWithoutOutput));

  const std::uint64_t columns = spec_.columns();
  const std::uint64_t rows = spec_.rows();
  // Length comes before emptiness: n = 0 with leftover activations is a length mismatch, while n =
  // 0 with an empty slice is an empty batch.
  QV_TRY(check_length("activations", activations.size(), n, columns));
  if (n == 0) return unexpected(curvature(CurvatureError::of(CurvatureError::Kind::EmptyBatch)));
  QV_TRY_MAP(validate_token_fields(n, weights, mask), curvature);
  // The feature is the column of the whole row, not of the 128-column slice.
  if (!scanned) QV_TRY(check_finite_activations(activations, columns));
  if (output_factors) {
    QV_TRY(check_length("output factors", output_factors->size(), n, rows));
    // Output factors are laid out as n rows of one value per tensor row, so this index is split by
    // rows and not by columns.
    if (const auto bad = scanned ? std::nullopt : first_non_finite(*output_factors))
      return unexpected(
          curvature(CurvatureError::of(CurvatureError::Kind::NonFiniteGradient, *bad / rows, *bad % rows)));
  }
  return {};
}

Result<OutputStage, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::stage_output(
    std::optional<std::span<const float>> output_factors, std::uint64_t n, TokenWeights weights, TokenMask mask,
    const CurvatureSelection& selection) {
  OutputStage out;
  // Only the dense accumulator is staged here; any other builder gets an empty stage. The factors
  // are dereferenced without a test, which relies on check_batch having refused a dense builder
  // without them.
  if (auto* dense = std::get_if<OutputFisherAccumulator>(&output_)) {
    QV_ASSIGN_OR_RETURN(out, curved(dense->stage_batch(*output_factors, n, weights, mask, &selection)));
  }
  return out;
}

Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::accumulate_batch(
    std::span<const float> activations, std::optional<std::span<const float>> output_factors, std::uint64_t n,
    TokenWeights weights, TokenMask mask) {
  QV_TRY(check_batch(activations, output_factors, n, weights, mask, false));
  QV_ASSIGN_OR_RETURN(const CurvatureSelection selection, selection_for(n, weights, mask));
  // The output is staged before the inputs, so its error is the one returned when both would fail.
  // An early return from either skips the commit.
  QV_ASSIGN_OR_RETURN(OutputStage out, stage_output(output_factors, n, weights, mask, selection));
  QV_ASSIGN_OR_RETURN(std::vector<InputStage> stages, stage_inputs(activations, n, weights, mask, selection));
  return commit_batch(std::move(out), std::move(stages));
}

Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::accumulate_indexed_output_batch(
    std::span<const float> activations, std::span<const std::uint64_t> output_indices,
    std::span<const float> output_factors, std::uint64_t n, TokenWeights weights, TokenMask mask) {
  // The pointer doubles as the encoding test: it is null for a dense output and for none. This
  // path does not go through check_batch, so length, emptiness and finiteness are checked here.
  auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_);
  if (!indexed) return unexpected(Error::of(Kind::EncodingMismatch));
  const std::uint64_t columns = spec_.columns();
  QV_TRY(check_length("activations", activations.size(), n, columns));
  if (n == 0) return unexpected(curvature(CurvatureError::of(CurvatureError::Kind::EmptyBatch)));
  QV_TRY(check_finite_activations(activations, columns));
  // The output accumulator checks the indices, weights, mask and factors in its own order.
  QV_ASSIGN_OR_RETURN(OutputStage out,
                      curved(indexed->stage_batch(output_indices, output_factors, n, weights, mask)));
  // Made after the output stage so that a bad index, weight or mask is reported by the output
  // accumulator first.
  QV_ASSIGN_OR_RETURN(const CurvatureSelection selection, selection_for(n, weights, mask));
  QV_ASSIGN_OR_RETURN(std::vector<InputStage> stages, stage_inputs(activations, n, weights, mask, selection));
  return commit_batch(std::move(out), std::move(stages));
}

Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::accumulate_indexed_identity_batch(
    std::span<const std::uint64_t> output_indices, std::uint64_t n, TokenWeights weights, TokenMask mask) {
  auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_);
  // Both conditions are needed, because an indexed output can also be paired with another
  // curvature kind, whose batches carry real factors.
  if (spec_.curvature() != DravV2Curvature::InputHessian || !indexed)
    return unexpected(Error::of(Kind::EncodingMismatch));
  if (output_indices.size() != n) return unexpected(Error::length_mismatch("output indices", n, output_indices.size()));
  if (n == 0) return unexpected(curvature(CurvatureError::of(CurvatureError::Kind::EmptyBatch)));
  // Each selected token adds its weight to the row it names: an embedding row's output
  // curvature is the weighted share of tokens that selected it.
  std::vector<float> ones;
  // A factor of 1 per token lets the indexed accumulator be reused as it is, with the token weight
  // alone deciding what each token adds.
  QV_TRY_MAP(try_resize(ones, n), Error::allocation);
  std::fill(ones.begin(), ones.end(), 1.0f);
  QV_ASSIGN_OR_RETURN(OutputStage out, curved(indexed->stage_batch(output_indices, ones, n, weights, mask)));
  QV_ASSIGN_OR_RETURN(const CurvatureSelection selection, selection_for(n, weights, mask));
  QV_ASSIGN_OR_RETURN(std::vector<InputStage> stages,
                      on_pool<InputStage>(inputs_.size(), [&](std::size_t g) {
                        // No activations are passed: the input side is staged from the count,
                        // weights and mask alone, so this path has no activation length or
                        // finiteness to check.
                        return curved(inputs_[g].stage_identity_batch(n, weights, mask, &selection));
                      }));
  return commit_batch(std::move(out), std::move(stages));
}

// Step 1 of finish over every group, side by side, and what the record makes of each: the
// digest bound into the upstream digest and the metric.
Result<KroneckerFinishedInputs, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::finish_inputs()
    const {
  // The metric is kept as a result inside a successful entry. If its failure were returned to the
  // pool it would end the whole step, and finish_with could not report an output or selection
  // error ahead of it.
  struct Finished {
    InputGram gram;
    Digest32 digest;
    Result<DensePsdMetric, Error> metric;
  };
  QV_ASSIGN_OR_RETURN(std::vector<Finished> finished,
                      on_pool<Finished>(inputs_.size(), [&](std::size_t g) -> Result<Finished, Error> {
                        QV_ASSIGN_OR_RETURN(InputGram gram, curved(inputs_[g].finish()));
                        // The digest and the metric both read the Gram, so they must be made
                        // before it is moved into the entry.
                        const Digest32 digest = gram_digest(gram);
                        Result<DensePsdMetric, Error> metric = group_metric(gram);
                        return Finished{std::move(gram), digest, std::move(metric)};
                      }));
  KroneckerFinishedInputs out;
  QV_TRY_MAP(try_reserve_exact(out.grams, finished.size()), Error::allocation);
  QV_TRY_MAP(try_reserve_exact(out.gram_digests, finished.size()), Error::allocation);
  QV_TRY_MAP(try_reserve_exact(out.metrics, finished.size()), Error::allocation);
  for (Finished& f : finished) {
    out.grams.push_back(std::move(f.gram));
    out.gram_digests.push_back(f.digest);
    // Entries are visited in group order, so the error kept is that of the lowest failing group.
    // From then on metrics are no longer collected, and that list is shorter than the Grams and
    // digests; check metric_error before using it.
    if (out.metric_error) continue;
    if (f.metric) {
      out.metrics.push_back(std::move(*f.metric));
    } else {
      out.metric_error = std::move(f.metric).error();
    }
  }
  return out;
}

// Split in two so that finished inputs can be handed to finish_with directly. The method is const
// and leaves the accumulators in the builder.
Result<DravV2KroneckerEvidence, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::finish() const {
  QV_ASSIGN_OR_RETURN(const KroneckerFinishedInputs inputs, finish_inputs());
  return finish_with(inputs);
}

// The inputs must describe the same batches as this builder. They are compared with one another
// and with the output factor, but a builder without an output has nothing of its own to hold them
// against.
Result<DravV2KroneckerEvidence, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::finish_with(
    const KroneckerFinishedInputs& inputs) const {
  const std::vector<InputGram>& grams = inputs.grams;
  std::optional<OutputFisher> fisher;
  if (const auto* dense = std::get_if<OutputFisherAccumulator>(&output_)) {
    // Output failures come first, ahead of the group count, the selection comparison and a stored
    // metric error.
    QV_ASSIGN_OR_RETURN(fisher, curved(dense->finish()));
  } else if (const auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_)) {
    QV_ASSIGN_OR_RETURN(fisher, curved(indexed->finish()));
  }
  // Must precede the comparisons below, which read the first Gram.
  if (grams.empty()) return unexpected(Error::malformed("input group count"));
  for (std::size_t g = 1; g < grams.size(); ++g)
    if (!same_selection(grams.front(), grams[g])) return unexpected(Error::of(Kind::SelectionMismatch));
  // Comparing with the first Gram is enough, since the loop has shown the others equal to it.
  if (fisher && !same_selection(grams.front(), *fisher)) return unexpected(Error::of(Kind::SelectionMismatch));

  if (inputs.metric_error) return unexpected(*inputs.metric_error);
  std::vector<DensePsdMetric> metrics;
  // Copied because the inputs are borrowed as const, while the record takes ownership of its
  // metrics.
  QV_TRY_MAP(try_allocate([&] { metrics = inputs.metrics; }), Error::allocation);
  std::vector<double> output_curvature;
  if (fisher) {
    // The values are copied and not moved out, because the digest below still hashes the whole
    // output factor.
    QV_TRY_MAP(try_allocate([&] { output_curvature = fisher->values; }), Error::allocation);
  } else {
    // Without an output factor every row weighs alike.
    QV_TRY_MAP(try_resize(output_curvature, spec_.rows()), Error::allocation);
    std::fill(output_curvature.begin(), output_curvature.end(), 1.0);
  }
  const Digest32 upstream = builder_digest_of(spec_, inputs.gram_digests, fisher ? &*fisher : nullptr);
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
  // The first group's next ordinal stands for all of them, so the selection must be made before
  // the commit advances the accumulators.
  return curved(CurvatureSelection::create(spec_.source_id(), inputs_.front().next(), n, weights, mask));
}

Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::check_stage_limits(
    const OutputStage& out, std::span<const InputStage> stages) {
  return check_limit(largest_stage(stages, output_stage_nodes(out)));
}

// Steps 9 and 10: the node limit over every stage, then all of them applied.
Result<void, DravV2KroneckerEvidenceBuildError> DravV2KroneckerEvidenceBuilder::commit_batch(
    OutputStage out, std::vector<InputStage> stages) {
  // The limit is tested over all stages before the first commit. Testing each one as it is applied
  // could leave some groups a batch ahead of the others.
  QV_TRY(check_stage_limits(out, stages));
  // The stage type says which accumulator made it, so the matching std::get holds for stages this
  // builder produced; a stage from a different encoding would throw. An empty stage matches
  // neither line.
  if (auto* s = std::get_if<InputStage>(&out)) std::get<OutputFisherAccumulator>(output_).commit(std::move(*s));
  if (auto* s = std::get_if<FisherStage>(&out)) std::get<IndexedOutputFisherAccumulator>(output_).commit(std::move(*s));
  for (std::size_t g = 0; g < inputs_.size(); ++g) inputs_[g].commit(std::move(stages[g]));
  return {};
}

KroneckerResidency DravV2KroneckerEvidenceBuilder::residency() const {
  KroneckerResidency r;
  // Input nodes are summed over the groups: three groups holding 5, 9 and 7 segments give 21. The
  // output count stays separate.
  for (const InputGramAccumulator& input : inputs_) r.input_nodes += input.segments().size();
  if (const auto* dense = std::get_if<OutputFisherAccumulator>(&output_)) r.output_nodes = dense->segments().size();
  if (const auto* indexed = std::get_if<IndexedOutputFisherAccumulator>(&output_))
    r.output_nodes = indexed->segments().size();
  return r;
}

Digest32 DravV2KroneckerEvidenceBuilder::gram_digest(const InputGram& gram) {
  // Grams, output factors and the builder digest each use their own derivation context, so equal
  // bytes hashed in different roles do not give interchangeable digests.
  Blake3Hasher g = Blake3Hasher::derive_key(contexts::kKroneckerInputGram);
  gram.hash_canonical(g);
  return g.finalize();
}

Digest32 DravV2KroneckerEvidenceBuilder::builder_digest(const DravV2KroneckerEvidenceSpec& spec,
                                                        std::span<const InputGram> inputs,
                                                        const OutputFisher* output) {
  std::vector<Digest32> digests;
  digests.reserve(inputs.size());
  // Hashes each Gram in group order and delegates, so the digest equals the one finish_with
  // computes from digests it already has.
  for (const InputGram& gram : inputs) digests.push_back(gram_digest(gram));
  return builder_digest_of(spec, digests, output);
}

Digest32 DravV2KroneckerEvidenceBuilder::builder_digest_of(const DravV2KroneckerEvidenceSpec& spec,
                                                           std::span<const Digest32> gram_digests,
                                                           const OutputFisher* output) {
  // The order and width of these fields define the digest. Adding, dropping or reordering one
  // changes the upstream digest of each record built afterwards.
  Blake3Hasher h = Blake3Hasher::derive_key(contexts::kKroneckerEvidenceBuilder);
  const std::uint8_t code = static_cast<std::uint8_t>(spec.curvature());
  h.update(&code, 1);
  h.update(spec.source_id().digest());
  hash_u64(h, spec.tensor_ordinal());
  // The length goes before the name so that the name's end is fixed; otherwise its last bytes
  // could be read as part of the row count.
  hash_u64(h, spec.tensor_name().size());
  h.update(spec.tensor_name());
  hash_u64(h, spec.rows());
  hash_u64(h, spec.columns());
  hash_u64(h, std::bit_cast<std::uint64_t>(spec.damping()));
  // The count marks where the list of group digests ends and the presence byte begins.
  hash_u64(h, gram_digests.size());
  for (const Digest32& d : gram_digests) h.update(d);
  // Written in both cases, so a record without an output factor is told apart explicitly from one
  // with it.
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
  // Takes the largest count and not the sum, because the limit applies to each accumulator by
  // itself. Groups of 5, 9 and 7 segments with an output of 4 are judged as 9.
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
    // If one copy fails, the copies made so far are released with the local vector and the builder
    // is unchanged.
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
  // No output factor is a valid state, so it is returned as an empty value and not as an error.
  return OutputFisherBuilder{};
}

}  // namespace quarvel
