// Curvature accumulators: an ordered stream of calibration samples (one per token position)
// reduced to the two Kronecker factors of one tensor's curvature, the weighted mean input Gram
// block of a 128-column slice and the weighted mean squared output factor of every row.
//
// Every sample becomes one node; nodes merge in a fixed binary tree over sample ordinals and
// `finish` sums the tree's nodes in a fixed order, so the same samples in the same order give
// the same bits however the stream is cut into batches. Every sample also adds a selection
// digest (which token, its weight, selected or not, under which source identity) and a
// content digest (its data); both combine by XOR into order-independent fingerprints of
// exactly which samples went in. A batch either applies whole or leaves the accumulator as
// it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "format/identity.hpp"
#include "platform/blake3.hpp"
#include "platform/result.hpp"
#include "quantize/curvature_error.hpp"

namespace quarvel {

// Where the curvature was measured: the source model, the activation cache and the token
// stream, none of them all zero.
class CurvatureSourceId {
 public:
  // Fails on the first all-zero digest, in the order of the parameters.
  static Result<CurvatureSourceId, CurvatureError> create(const Digest32& source_model_digest,
                                                          const Digest32& activation_cache_digest,
                                                          const Digest32& token_stream_digest);

  const Digest32& source_model_digest() const { return source_model_digest_; }
  const Digest32& activation_cache_digest() const { return activation_cache_digest_; }
  const Digest32& token_stream_digest() const { return token_stream_digest_; }

  // BLAKE3 derive-key over the three digests in the order above.
  Digest32 digest() const { return digest_of(source_model_digest_, activation_cache_digest_, token_stream_digest_); }
  // The same digest of any three digests, for callers that bind provenance they have not
  // made into an identity (the master plan's bound curvature digest).
  static Digest32 digest_of(const Digest32& source_model_digest, const Digest32& activation_cache_digest,
                            const Digest32& token_stream_digest);

  friend bool operator==(const CurvatureSourceId&, const CurvatureSourceId&) = default;

 private:
  CurvatureSourceId() = default;
  Digest32 source_model_digest_{};
  Digest32 activation_cache_digest_{};
  Digest32 token_stream_digest_{};
};

// The selection digest of one sample: the source identity (or its absence), the ordinal, the
// weight as given (selected or not; -0.0 as +0.0) and the selected flag.
Digest32 selection_sample_digest(const std::optional<CurvatureSourceId>& source_id, std::uint64_t ordinal,
                                 bool selected, double weight);

// The optional per-sample fields of a batch: no weights means every weight is 1.0, no mask
// means every sample is selected (bit 0 of a mask byte selects).
using TokenWeights = std::optional<std::span<const double>>;
using TokenMask = std::optional<std::span<const std::uint8_t>>;

// The flat index of the first NaN or infinity of `values`, if any. A long span is scanned in
// pieces side by side on the process-wide pool; the answer is the same.
std::optional<std::uint64_t> first_non_finite(std::span<const float> values);

// The checks every batch makes of its weights and mask, in order: the weight count, each
// weight (NaN, infinite or negative is invalid; -0.0 passes), the mask count.
Result<void, CurvatureError> validate_token_fields(std::uint64_t n, TokenWeights weights, TokenMask mask);

// The selection digests of samples next .. next + n - 1, made once for every accumulator of
// a builder (they all hold the same source identity and ordinals). An accumulator uses them
// only when they are for its own next ordinal and batch size, else it makes its own.
struct CurvatureSelection {
  std::uint64_t first = 0;
  std::vector<Digest32> digests;

  static Result<CurvatureSelection, CurvatureError> create(const std::optional<CurvatureSourceId>& source_id,
                                                           std::uint64_t first, std::uint64_t n, TokenWeights weights,
                                                           TokenMask mask);
};

// One sparse output value: a row and its sum.
struct FisherEntry {
  std::uint64_t row = 0;
  double value = 0.0;
  friend bool operator==(const FisherEntry&, const FisherEntry&) = default;
};

// One node: the sum of the samples of ordinals [start, end).
template <class Value>
struct CurvatureSegment {
  // Dense: one f64 per value of the accumulator (an input Gram accumulator keeps the upper
  // triangle of its symmetric block in the layout of quantize/curvature_kernels.hpp, row by
  // row from a multiple of 8 columns: (i, j) for j >= i, entries left of the diagonal +0.0).
  // Sparse: entries ascending by row, no row twice.
  std::vector<Value> values;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  double weight = 0.0;  // sum of the weights of the selected samples covered
  std::uint64_t selected = 0;
  Digest32 selection_digest{};  // XOR of the covered samples' selection digests
  Digest32 content_digest{};    // XOR of their content digests
};
using InputSegment = CurvatureSegment<double>;
using FisherSegment = CurvatureSegment<FisherEntry>;

// Append `node` and merge: while the last two nodes P, L are neighbours of one length and P
// starts on a multiple of twice that length, they become one node of their sums. On failure
// the list is no longer a valid sum; callers work on a copy they discard.
Result<void, CurvatureError> push_input_segment(std::vector<InputSegment>& list, InputSegment node);
Result<void, CurvatureError> push_indexed_fisher_segment(std::vector<FisherSegment>& list, FisherSegment node);

// Copies of a node list; a failed allocation is the dimension-overflow error.
Result<std::vector<InputSegment>, CurvatureError> try_clone_input_segments(std::span<const InputSegment> list);
Result<std::vector<FisherSegment>, CurvatureError> try_clone_indexed_fisher_segments(
    std::span<const FisherSegment> list);

// The finished statistics of one accumulator: values / weight over every covered sample.
struct CurvatureStatistics {
  std::vector<double> values;  // d × d row-major for an input Gram, one per row for an output Fisher
  std::uint64_t dimension = 0;
  double weight = 0.0;  // total selected weight
  std::uint64_t samples = 0;
  std::uint64_t selected = 0;
  Digest32 selection_digest{};
  Digest32 content_digest{};
  std::optional<CurvatureSourceId> source_id;
};

// The hash inputs that bind finished statistics ("DIG2" and "DOF2", version 2): never files.
struct InputGram : CurvatureStatistics {
  Result<std::vector<std::uint8_t>, CurvatureError> canonical_bytes() const;
  void hash_canonical(Blake3Hasher& hasher) const;
};
struct OutputFisher : CurvatureStatistics {
  Result<std::vector<std::uint8_t>, CurvatureError> canonical_bytes() const;
  void hash_canonical(Blake3Hasher& hasher) const;
};

// Every sum divided by the total weight, -0.0 turned into +0.0; a non-finite quotient is the
// accumulation overflow.
Result<std::vector<double>, CurvatureError> normalized_values(std::span<const double> sums, double total_weight);

// Byte 0 for no identity; byte 1 and the three digests for one.
void write_source_id(std::vector<std::uint8_t>& out, const std::optional<CurvatureSourceId>& source_id);

// A batch accumulated but not applied yet: the accumulator keeps its first `keep` nodes and
// takes `tail` after them. Nodes the batch merges away are read, never written, so staging
// copies nothing and a stage that is dropped leaves no trace in the accumulator's values.
template <class Value>
struct CurvatureStage {
  std::size_t keep = 0;
  std::vector<CurvatureSegment<Value>> tail;
  std::uint64_t samples = 0;
  // Value buffers of the accumulator's that the batch did not use: committing hands them back,
  // with those of the nodes it merged away, for the next batch's nodes.
  std::vector<std::vector<Value>> spares;
  std::size_t node_count() const { return keep + tail.size(); }
};
using InputStage = CurvatureStage<double>;
using FisherStage = CurvatureStage<FisherEntry>;

// What the three accumulators share: the node list, the dimension, the first and the next
// sample ordinal and the optional source identity.
template <class Value>
class CurvatureNodes {
 public:
  std::span<const CurvatureSegment<Value>> segments() const { return nodes_; }
  std::uint64_t dimension() const { return dimension_; }
  std::uint64_t start() const { return start_; }
  std::uint64_t next() const { return next_; }
  const std::optional<CurvatureSourceId>& source_id() const { return source_id_; }

  // Applies a stage made from this accumulator's current state; cannot fail.
  void commit(CurvatureStage<Value>&& stage) noexcept;

  CurvatureNodes(const CurvatureNodes&) = default;
  CurvatureNodes(CurvatureNodes&&) noexcept = default;
  CurvatureNodes& operator=(const CurvatureNodes&) = default;
  CurvatureNodes& operator=(CurvatureNodes&&) noexcept = default;
  // Hands its dense value buffers to the process-wide spares, for other accumulators' nodes.
  ~CurvatureNodes();

 protected:
  CurvatureNodes(std::uint64_t dimension, std::uint64_t start, std::optional<CurvatureSourceId> source_id)
      : dimension_(dimension), start_(start), next_(start), source_id_(source_id) {}

  // A staged batch committed, or its failure.
  Result<void, CurvatureError> apply(Result<CurvatureStage<Value>, CurvatureError> staged);
  // The nodes checked, summed over `width` values and divided by the total weight.
  Result<CurvatureStatistics, CurvatureError> reduce(std::uint64_t width) const;
  // The same accumulator with its own copy of the nodes.
  Result<void, CurvatureError> copy_nodes_into(CurvatureNodes& copy) const;

  std::vector<CurvatureSegment<Value>> nodes_;
  // Dense value buffers no node holds, reused by later batches instead of new ones.
  std::vector<std::vector<Value>> spares_;
  std::uint64_t dimension_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t next_ = 0;
  std::optional<CurvatureSourceId> source_id_;
};

// The weighted mean Gram block of `dimension` input columns.
class InputGramAccumulator : public CurvatureNodes<double> {
 public:
  // A dimension of 0 is refused.
  static Result<InputGramAccumulator, CurvatureError> create(std::uint64_t dimension, std::uint64_t start,
                                                             std::optional<CurvatureSourceId> source_id);

  // n samples of `dimension` activations each, row-major.
  Result<void, CurvatureError> accumulate_batch(std::span<const float> activations, std::uint64_t n,
                                                TokenWeights weights, TokenMask mask);
  // n samples that each add their weight times the identity (embedding rows under the
  // input Hessian).
  Result<void, CurvatureError> accumulate_identity_batch(std::uint64_t n, TokenWeights weights, TokenMask mask);

  // The two batches without applying them; `selection` may carry the batch's selection
  // digests, made once for many accumulators.
  Result<InputStage, CurvatureError> stage_batch(std::span<const float> activations, std::uint64_t n,
                                                 TokenWeights weights, TokenMask mask,
                                                 const CurvatureSelection* selection = nullptr);
  Result<InputStage, CurvatureError> stage_identity_batch(std::uint64_t n, TokenWeights weights, TokenMask mask,
                                                          const CurvatureSelection* selection = nullptr);
  // stage_batch of samples whose counts, weights and mask the caller has checked already:
  // sample s is the `dimension` values at rows + s × stride. Their finiteness is checked on
  // the way: the first NaN or infinity (in sample order, then column order) fails the stage
  // as NonFiniteActivation at (its sample, its column among the `dimension`).
  Result<InputStage, CurvatureError> stage_checked_rows(const float* rows, std::size_t stride, std::uint64_t n,
                                                        TokenWeights weights, TokenMask mask,
                                                        const CurvatureSelection* selection = nullptr);
  // The stage `stage` of an accumulator in the same state as this one (same_state) is this
  // accumulator's stage of the same batch: its nodes are copied.
  Result<InputStage, CurvatureError> stage_copy(const InputStage& stage);
  // Whether `other` holds the same dimension, ordinals, source identity and nodes, bit for bit.
  bool same_state(const InputGramAccumulator& other) const;

  // Reads the accumulator without changing it.
  Result<InputGram, CurvatureError> finish() const;
  Result<InputGramAccumulator, CurvatureError> try_clone() const;

 private:
  using CurvatureNodes::CurvatureNodes;
};

// The weighted mean squared output factor of every row, from dense per-row factors.
class OutputFisherAccumulator : public CurvatureNodes<double> {
 public:
  static Result<OutputFisherAccumulator, CurvatureError> create(std::uint64_t rows, std::uint64_t start,
                                                                std::optional<CurvatureSourceId> source_id);

  // n samples of `rows` factors each, row-major.
  Result<void, CurvatureError> accumulate_batch(std::span<const float> gradients, std::uint64_t n,
                                                TokenWeights weights, TokenMask mask);
  Result<InputStage, CurvatureError> stage_batch(std::span<const float> gradients, std::uint64_t n,
                                                 TokenWeights weights, TokenMask mask,
                                                 const CurvatureSelection* selection = nullptr);

  Result<OutputFisher, CurvatureError> finish() const;
  Result<OutputFisherAccumulator, CurvatureError> try_clone() const;

 private:
  using CurvatureNodes::CurvatureNodes;
};

// The same statistic from one (row, factor) pair per sample, kept sparse.
class IndexedOutputFisherAccumulator : public CurvatureNodes<FisherEntry> {
 public:
  static Result<IndexedOutputFisherAccumulator, CurvatureError> create(std::uint64_t rows, std::uint64_t start,
                                                                       std::optional<CurvatureSourceId> source_id);

  Result<void, CurvatureError> accumulate_batch(std::span<const std::uint64_t> row_indices,
                                                std::span<const float> factors, std::uint64_t n,
                                                TokenWeights weights, TokenMask mask);
  Result<FisherStage, CurvatureError> stage_batch(std::span<const std::uint64_t> row_indices,
                                                  std::span<const float> factors, std::uint64_t n,
                                                  TokenWeights weights, TokenMask mask,
                                                  const CurvatureSelection* selection = nullptr);

  Result<OutputFisher, CurvatureError> finish() const;
  Result<IndexedOutputFisherAccumulator, CurvatureError> try_clone() const;

 private:
  using CurvatureNodes::CurvatureNodes;
};

}  // namespace quarvel
