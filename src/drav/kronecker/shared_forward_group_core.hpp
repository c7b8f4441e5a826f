// The native half of the shared-forward group: several tensors that read the same input
// activations in one forward pass, each with its own dense-output evidence builder, fed by
// one batch that holds one activation buffer per input stream and, for the Fisher kinds,
// one output-factor buffer per member.
//
// A batch is validated whole (buffer counts, lengths, finiteness of every buffer, weights,
// mask) before the first member accumulates, so a bad batch changes no member. Members then
// accumulate in member order; member 0's batch is atomic, so its failure still changes
// nothing (a rejection), while a later member's failure leaves the members before it
// advanced (a partial failure): the group can no longer be used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/result.hpp"
#include "quantize/kronecker_builder.hpp"

namespace quarvel {

// One member: its builder (dense output factors) and the input stream it reads.
struct SharedForwardMember {
  DravV2KroneckerEvidenceBuilder builder;
  std::uint64_t stream_index = 0;
};

// A failed shared append: the builder error, and whether some member already took the batch.
struct [[nodiscard]] SharedForwardAppendError {
  DravV2KroneckerEvidenceBuildError error;
  bool partial = false;
};

class SharedForwardGroupCore {
 public:
  using Error = DravV2KroneckerEvidenceBuildError;

  // Members in member order. Every stream index must lie below the member count (checked
  // for all members first), the members of one stream must share their column count, every
  // stream up to the largest index must have a member, and either all or none of the members
  // are input-Hessian. Failures are the builder's malformed kind.
  static Result<SharedForwardGroupCore, Error> create(std::vector<SharedForwardMember> members);

  // n samples: streams[k] holds n × (columns of stream k) activations; output_factors, when
  // given, holds one n × rows buffer per member. Returns each member's residency after the
  // batch, in member order.
  Result<std::vector<KroneckerResidency>, SharedForwardAppendError> append(
      std::span<const std::span<const float>> streams,
      std::optional<std::span<const std::span<const float>>> output_factors, std::uint64_t n, TokenWeights weights,
      TokenMask mask);

  std::size_t member_count() const { return members_.size(); }
  std::size_t stream_count() const { return stream_columns_.size(); }
  std::uint64_t stream_columns(std::size_t stream) const { return stream_columns_[stream]; }
  const SharedForwardMember& member(std::size_t i) const { return members_[i]; }
  // The curvature every member shares (member 0's).
  DravV2Curvature curvature() const { return members_.front().builder.spec().curvature(); }

 private:
  SharedForwardGroupCore(std::vector<SharedForwardMember> members, std::vector<std::uint64_t> stream_columns)
      : members_(std::move(members)), stream_columns_(std::move(stream_columns)) {}
  Result<void, Error> validate(std::span<const std::span<const float>> streams,
                               std::optional<std::span<const std::span<const float>>> output_factors,
                               std::uint64_t n, TokenWeights weights, TokenMask mask) const;

  std::vector<SharedForwardMember> members_;
  std::vector<std::uint64_t> stream_columns_;
};

}  // namespace quarvel
