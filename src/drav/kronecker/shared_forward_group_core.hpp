// The native half of the shared-forward group: several tensors that read the same input
// activations in one forward pass, each with its own dense-output evidence builder, fed by
// one batch that holds one activation buffer per input stream and, for the Fisher kinds,
// one output-factor buffer per member.
//
// A batch is validated whole (buffer counts, lengths, finiteness of every buffer, weights,
// mask) before the first member accumulates, so a bad batch changes no member; the streams'
// finiteness is checked as their values are staged, before any member takes the batch. Members then
// take the batch as if one after another in member order; member 0's batch is atomic, so its
// failure still changes nothing (a rejection), while a later member's failure leaves the
// members before it advanced (a partial failure): the group can no longer be used.
//
// The members that read one stream and whose input accumulators are in the same state get
// the same input nodes from a batch, so the stream's first such member (its leader) stages
// them once and the others take copies; the leaders' 128-column groups and the members'
// output accumulators are staged side by side on the process-wide pool. Finishing shares the
// leader's finished inputs the same way. Neither changes a bit of any member's record.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <type_traits>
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
  // The member whose input side member i shares: i itself, or an earlier member of its stream.
  std::size_t input_leader(std::size_t i) const { return leaders_[i]; }

  // Every member's record, made side by side on the pool, each builder's finish in its own
  // order of checks. take(m, record) -> bool, which must not throw, gets them in member order
  // as they are made (one at a time, on any thread of the pool, while later records are still
  // being made), up to the first member whose record fails or that take refuses: the failure
  // of that record, if one failed.
  template <class Take>
  std::optional<Error> finish_each(Take&& take) const {
    return finish_walk(&take, [](void* t, std::size_t m, DravV2KroneckerEvidence&& record) noexcept {
      return (*static_cast<std::remove_reference_t<Take>*>(t))(m, std::move(record));
    });
  }
  // The records in member order, up to the first member that fails, and its error.
  struct Finished {
    std::vector<DravV2KroneckerEvidence> records;
    std::optional<Error> error;
  };
  Finished finish() const;

 private:
  SharedForwardGroupCore(std::vector<SharedForwardMember> members, std::vector<std::uint64_t> stream_columns)
      : members_(std::move(members)), stream_columns_(std::move(stream_columns)) {}
  // Each member's input leader, from the states of their input accumulators.
  Result<void, Error> find_leaders();
  using TakeFn = bool (*)(void* take, std::size_t member, DravV2KroneckerEvidence&& record) noexcept;
  std::optional<Error> finish_walk(void* take, TakeFn fn) const;
  // The whole batch's checks; the streams' values are scanned only with scan_streams.
  Result<void, Error> validate(std::span<const std::span<const float>> streams,
                               std::optional<std::span<const std::span<const float>>> output_factors,
                               std::uint64_t n, TokenWeights weights, TokenMask mask, bool scan_streams) const;

  std::vector<SharedForwardMember> members_;
  std::vector<std::uint64_t> stream_columns_;
  std::vector<std::size_t> leaders_;
};

}  // namespace quarvel
