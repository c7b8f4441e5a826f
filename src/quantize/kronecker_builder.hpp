// The evidence builder: exactly one curvature evidence record for one tensor. A bounded
// definition fixes the tensor's identity, geometry, curvature kind, damping and provenance
// before any data arrives and proves that the finished record fits the caller's byte limit.
// The builder owns one input Gram accumulator per 128 input columns and at most one output
// accumulator, applies every batch to all of them or to none, and reduces them into the
// record, binding the exact statistics into its upstream-evidence digest.
//
// Batches are row-major, one row per sample: activations n × columns f32, dense output factors
// n × rows f32, or one output row (u64) and, for the indexed output encoding, one f32 factor
// per sample; optional f64 token weights (absent: 1.0) and u8 token mask (bit 0 selects;
// absent: all selected). One call at a time; a call spreads its accumulators over the
// process-wide pool, and what it computes never depends on how many workers there are.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"
#include "quantize/curvature_accumulator.hpp"
#include "quantize/kronecker_builder_error.hpp"
#include "quantize/kronecker_evidence.hpp"
#include "quantize/tensor_fit.hpp"

namespace quarvel {

// What a finished record will be, checked before any data arrives.
class DravV2KroneckerEvidenceSpec {
 public:
  using Error = DravV2KroneckerEvidenceBuildError;

  // Fails unless the record this spec describes is at most `record_byte_limit` bytes.
  static Result<DravV2KroneckerEvidenceSpec, Error> new_bounded(DravV2Curvature curvature,
                                                                const CurvatureSourceId& source_id,
                                                                std::uint64_t tensor_ordinal, std::string tensor_name,
                                                                std::uint64_t rows, std::uint64_t columns,
                                                                double damping, std::uint64_t record_byte_limit);

  const std::string& tensor_name() const { return tensor_name_; }
  const CurvatureSourceId& source_id() const { return source_id_; }
  std::uint64_t tensor_ordinal() const { return tensor_ordinal_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t columns() const { return columns_; }
  double damping() const { return damping_; }
  // The exact length of the finished record.
  std::uint64_t expected_record_bytes() const { return expected_record_bytes_; }
  DravV2Curvature curvature() const { return curvature_; }

 private:
  explicit DravV2KroneckerEvidenceSpec(const CurvatureSourceId& source_id) : source_id_(source_id) {}
  std::string tensor_name_;
  CurvatureSourceId source_id_;
  std::uint64_t tensor_ordinal_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t columns_ = 0;
  double damping_ = 0.0;
  std::uint64_t expected_record_bytes_ = 0;
  DravV2Curvature curvature_ = DravV2Curvature::InputHessian;
};

// The builder's output factor: none (input Hessian), dense, or indexed (embedding tables).
using OutputFisherBuilder = std::variant<std::monostate, OutputFisherAccumulator, IndexedOutputFisherAccumulator>;

// A staged batch of the output accumulator, if the builder has one.
using OutputStage = std::variant<std::monostate, InputStage, FisherStage>;

// How many nodes the accumulators hold: all input accumulators together, and the output one.
struct KroneckerResidency {
  std::uint64_t input_nodes = 0;
  std::uint64_t output_nodes = 0;
  friend bool operator==(const KroneckerResidency&, const KroneckerResidency&) = default;
};

// The finished input side of a builder: one input Gram per 128 columns, the digest each
// binds into the upstream-evidence digest, and the metrics made of them (or the first
// failure in group order). Builders whose input accumulators are in the same state share it.
struct KroneckerFinishedInputs {
  std::vector<InputGram> grams;
  std::vector<Digest32> gram_digests;
  std::vector<DensePsdMetric> metrics;
  std::optional<DravV2KroneckerEvidenceBuildError> metric_error;
};

class DravV2KroneckerEvidenceBuilder {
 public:
  using Error = DravV2KroneckerEvidenceBuildError;
  // The most nodes one accumulator may keep; ordinary streams keep one per set bit of their
  // sample count, far below it.
  static constexpr std::uint64_t kSegmentLimit = 64;

  // Every accumulator starts at `start`; `indexed_output` selects the indexed output
  // encoding, otherwise input-Hessian builders have no output accumulator and the Fisher
  // kinds a dense one.
  static Result<DravV2KroneckerEvidenceBuilder, Error> new_at_with_output_encoding(DravV2KroneckerEvidenceSpec spec,
                                                                                  std::uint64_t start,
                                                                                  bool indexed_output);

  // The dense encoding: output factors for the Fisher kinds, none for the input Hessian.
  Result<void, Error> accumulate_batch(std::span<const float> activations,
                                       std::optional<std::span<const float>> output_factors, std::uint64_t n,
                                       TokenWeights weights, TokenMask mask);
  // The indexed output encoding: one output row and its factor per sample.
  Result<void, Error> accumulate_indexed_output_batch(std::span<const float> activations,
                                                      std::span<const std::uint64_t> output_indices,
                                                      std::span<const float> output_factors, std::uint64_t n,
                                                      TokenWeights weights, TokenMask mask);
  // The indexed identity encoding (embedding tables under the input Hessian): each sample adds
  // its weight times the identity to every input block and a factor of 1.0 to its row.
  Result<void, Error> accumulate_indexed_identity_batch(std::span<const std::uint64_t> output_indices,
                                                        std::uint64_t n, TokenWeights weights, TokenMask mask);

  // Reads the builder without changing it: a failed finish can be repeated.
  Result<DravV2KroneckerEvidence, Error> finish() const;
  // finish in two steps, for builders that share their input side: the finished inputs,
  // then the record from them (those of this builder, or of one with the same input state).
  Result<KroneckerFinishedInputs, Error> finish_inputs() const;
  Result<DravV2KroneckerEvidence, Error> finish_with(const KroneckerFinishedInputs& inputs) const;

  // accumulate_batch in steps, for a caller that stages many builders' accumulators at once
  // (the shared-forward group): the checks before any accumulator stages, in their order
  // (`scanned`: the caller found every value finite already); the output accumulator's
  // stage; input group g's stage; and the commit. Committing checks the node limit first.
  Result<void, Error> check_batch(std::span<const float> activations,
                                  std::optional<std::span<const float>> output_factors, std::uint64_t n,
                                  TokenWeights weights, TokenMask mask, bool scanned) const;
  Result<CurvatureSelection, Error> selection_for(std::uint64_t n, TokenWeights weights, TokenMask mask) const;
  Result<OutputStage, Error> stage_output(std::optional<std::span<const float>> output_factors, std::uint64_t n,
                                          TokenWeights weights, TokenMask mask, const CurvatureSelection& selection);
  Result<InputStage, Error> stage_input(std::size_t group, std::span<const float> activations, std::uint64_t n,
                                        TokenWeights weights, TokenMask mask, const CurvatureSelection& selection);
  // Group g's stage made by a builder whose input accumulators are in the same state.
  Result<InputStage, Error> copy_input_stage(std::size_t group, const InputStage& stage);
  Result<void, Error> commit_batch(OutputStage out, std::vector<InputStage> stages);
  // The node limit over a batch's stages.
  static Result<void, Error> check_stage_limits(const OutputStage& out, std::span<const InputStage> stages);
  // Whether `other`'s input accumulators are in the same state as this builder's, bit for bit.
  bool same_inputs(const DravV2KroneckerEvidenceBuilder& other) const;
  KroneckerResidency residency() const;

  const DravV2KroneckerEvidenceSpec& spec() const { return spec_; }
  std::span<const InputGramAccumulator> input_accumulators() const { return inputs_; }
  const OutputFisherBuilder& output_accumulator() const { return output_; }

  // The record's upstream-evidence digest: the tensor identity and every finished statistic.
  static Digest32 builder_digest(const DravV2KroneckerEvidenceSpec& spec, std::span<const InputGram> inputs,
                                 const OutputFisher* output);
  // The same from each input Gram's own digest (gram_digest).
  static Digest32 builder_digest_of(const DravV2KroneckerEvidenceSpec& spec, std::span<const Digest32> gram_digests,
                                    const OutputFisher* output);
  static Digest32 gram_digest(const InputGram& gram);
  // No accumulator may hold more than kSegmentLimit nodes.
  static Result<void, Error> ensure_segment_limits(std::span<const InputGramAccumulator> inputs,
                                                   const OutputFisherBuilder& output);
  Result<std::vector<InputGramAccumulator>, Error> try_clone_input_accumulators() const;
  Result<OutputFisherBuilder, Error> try_clone_output_accumulator() const;

 private:
  explicit DravV2KroneckerEvidenceBuilder(DravV2KroneckerEvidenceSpec spec) : spec_(std::move(spec)) {}
  Result<std::vector<InputStage>, Error> stage_inputs(std::span<const float> activations, std::uint64_t n,
                                                      TokenWeights weights, TokenMask mask,
                                                      const CurvatureSelection& selection);

  OutputFisherBuilder output_;
  DravV2KroneckerEvidenceSpec spec_;
  std::vector<InputGramAccumulator> inputs_;
};

}  // namespace quarvel
