#include "drav/kronecker/shared_forward_group_core.hpp"

#include <algorithm>
#include <cmath>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/parallel.hpp"

namespace quarvel {
namespace {

using Error = DravV2KroneckerEvidenceBuildError;
using CKind = CurvatureError::Kind;

Error curvature_failure(CKind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
  return Error::curvature(CurvatureError::of(kind, a, b));
}

// The count of a buffer of n rows of `width`, the flat index of its first NaN or infinity
// reported as (row, column) by `non_finite` (unless `scan` is false).
Result<void, Error> check_buffer(std::string_view label, std::span<const float> values, std::uint64_t n,
                                 std::uint64_t width, CKind non_finite, bool scan = true) {
  const auto expected = checked_mul(n, width);
  if (!expected) return unexpected(Error::allocation());
  if (values.size() != *expected) return unexpected(Error::length_mismatch(label, *expected, values.size()));
  if (!scan) return {};
  if (const auto i = first_non_finite(values)) return unexpected(curvature_failure(non_finite, *i / width, *i % width));
  return {};
}

}  // namespace

Result<SharedForwardGroupCore, Error> SharedForwardGroupCore::create(std::vector<SharedForwardMember> members) {
  if (members.empty()) return unexpected(Error::malformed("shared-forward member count"));
  const std::uint64_t count = members.size();
  std::uint64_t largest = 0;
  for (const SharedForwardMember& m : members) {
    if (m.stream_index >= count) return unexpected(Error::malformed("shared-forward stream index"));
    largest = std::max(largest, m.stream_index);
  }
  // Below the member count, so the table is no larger than the member list.
  std::vector<std::uint64_t> columns;
  QV_TRY_MAP(try_resize(columns, largest + 1), Error::allocation);
  for (const SharedForwardMember& m : members) {
    std::uint64_t& c = columns[m.stream_index];
    if (c == 0) {
      c = m.builder.spec().columns();  // never 0: a declaration's columns are a positive multiple of 128
    } else if (c != m.builder.spec().columns()) {
      return unexpected(Error::malformed("shared-forward stream columns"));
    }
  }
  if (std::find(columns.begin(), columns.end(), 0) != columns.end()) {
    return unexpected(Error::malformed("shared-forward stream coverage"));
  }
  const auto hessians = std::count_if(members.begin(), members.end(), [](const SharedForwardMember& m) {
    return m.builder.spec().curvature() == DravV2Curvature::InputHessian;
  });
  if (hessians != 0 && static_cast<std::uint64_t>(hessians) != count) {
    return unexpected(Error::malformed("shared-forward curvature mix"));
  }
  SharedForwardGroupCore core(std::move(members), std::move(columns));
  QV_TRY_MAP(try_resize(core.leaders_, count), Error::allocation);
  QV_TRY(core.find_leaders());
  return core;
}

Result<void, Error> SharedForwardGroupCore::find_leaders() {
  for (std::size_t m = 0; m < members_.size(); ++m) {
    leaders_[m] = m;
    for (std::size_t j = 0; j < m; ++j) {
      if (leaders_[j] == j && members_[j].stream_index == members_[m].stream_index &&
          members_[j].builder.same_inputs(members_[m].builder)) {
        leaders_[m] = j;
        break;
      }
    }
  }
  return {};
}

Result<void, Error> SharedForwardGroupCore::validate(std::span<const std::span<const float>> streams,
                                                     std::optional<std::span<const std::span<const float>>> output_factors,
                                                     std::uint64_t n, TokenWeights weights, TokenMask mask,
                                                     bool scan_streams) const {
  if (streams.size() != stream_columns_.size()) return unexpected(Error::malformed("shared-forward stream count"));
  if (n == 0) return unexpected(curvature_failure(CKind::EmptyBatch));
  for (std::size_t k = 0; k < streams.size(); ++k) {
    QV_TRY(check_buffer("activations", streams[k], n, stream_columns_[k], CKind::NonFiniteActivation, scan_streams));
  }
  const bool hessian = curvature() == DravV2Curvature::InputHessian;
  if (hessian && output_factors) return unexpected(Error::of(Error::Kind::InputHessianWithOutput));
  if (!hessian) {
    if (!output_factors) return unexpected(Error::of(Error::Kind::FisherWithoutOutput));
    if (output_factors->size() != members_.size()) {
      return unexpected(Error::malformed("shared-forward output factor count"));
    }
    for (std::size_t m = 0; m < members_.size(); ++m) {
      QV_TRY(check_buffer("output factors", (*output_factors)[m], n, members_[m].builder.spec().rows(),
                          CKind::NonFiniteGradient));
    }
  }
  if (auto fields = validate_token_fields(n, weights, mask); !fields) return unexpected(Error::curvature(fields.error()));
  return {};
}

namespace {

// What one member's batch came to, step by step in its builder's order.
struct MemberBatch {
  std::optional<Error> error;  // of the checks or the selection digests
  const CurvatureSelection* selection = nullptr;
  OutputStage output;
  std::vector<InputStage> inputs;  // a leader's own stages, a follower's copies
};

// One piece of staging on the pool: member m's output accumulator, or its input group g.
struct StageTask {
  std::size_t member = 0;
  std::size_t group = 0;
  bool output = false;
};

using StageOutcome = PoolOutcome<Result<void, Error>>;

// A task's failure, if it has one; a throw is taken for memory exhaustion.
std::optional<Error> failure_of(StageOutcome& o) {
  if (o.thrown) return Error::allocation();
  if (o.result && !*o.result) return o.result->error();
  return std::nullopt;
}

template <class Body>
std::vector<StageOutcome> run_stage_tasks(std::span<const StageTask> tasks, Body&& body) {
  std::vector<StageOutcome> outcomes(tasks.size());
  parallel_outcomes_until_failure(std::span(outcomes), [&](std::size_t k) { return body(tasks[k]); });
  return outcomes;
}

}  // namespace

Result<std::vector<KroneckerResidency>, SharedForwardAppendError> SharedForwardGroupCore::append(
    std::span<const std::span<const float>> streams,
    std::optional<std::span<const std::span<const float>>> output_factors, std::uint64_t n, TokenWeights weights,
    TokenMask mask) {
  // The streams are scanned for NaN and infinity as their leaders stage them, every value
  // once: a batch that fails anywhere, that scan's failure included, is validated again with
  // the full scan first, and fails as that validation fails if it does. A batch that fails
  // nowhere had every value of every stream staged, so the full scan would have passed.
  const auto invalid = [&]() -> std::optional<Error> {
    if (auto valid = validate(streams, output_factors, n, weights, mask, true); !valid) return std::move(valid).error();
    return std::nullopt;
  };
  const auto rejected = [&](Error error) {
    return unexpected(SharedForwardAppendError{invalid().value_or(std::move(error)), false});
  };
  if (auto valid = validate(streams, output_factors, n, weights, mask, false); !valid) {
    return rejected(std::move(valid).error());
  }
  const std::size_t count = members_.size();
  std::vector<KroneckerResidency> residency;
  std::vector<MemberBatch> batches;
  std::vector<std::optional<CurvatureSelection>> selections;
  if (!try_reserve_exact(residency, count) || !try_resize(batches, count) || !try_resize(selections, count)) {
    return rejected(Error::allocation());
  }
  const auto factors_of = [&](std::size_t m) -> std::optional<std::span<const float>> {
    if (!output_factors) return std::nullopt;
    return (*output_factors)[m];
  };
  const auto activations_of = [&](std::size_t m) { return streams[members_[m].stream_index]; };
  const auto groups_of = [&](std::size_t m) { return members_[m].builder.input_accumulators().size(); };

  // The checks each member's builder makes before it stages (validate scanned every value),
  // and the selection digests, made once for the members that agree on source and ordinals.
  for (std::size_t m = 0; m < count; ++m) {
    MemberBatch& b = batches[m];
    const DravV2KroneckerEvidenceBuilder& builder = members_[m].builder;
    if (auto checked = builder.check_batch(activations_of(m), factors_of(m), n, weights, mask, true); !checked) {
      b.error = std::move(checked).error();
      continue;
    }
    for (std::size_t j = 0; j < m && !b.selection; ++j) {
      const DravV2KroneckerEvidenceBuilder& other = members_[j].builder;
      if (selections[j] && other.spec().source_id() == builder.spec().source_id() &&
          other.input_accumulators().front().next() == builder.input_accumulators().front().next())
        b.selection = &*selections[j];
    }
    if (b.selection) continue;
    auto made = builder.selection_for(n, weights, mask);
    if (!made) {
      b.error = std::move(made).error();
      continue;
    }
    selections[m] = std::move(*made);
    b.selection = &*selections[m];
  }

  // Every output accumulator and every leader's input groups, side by side, in member order.
  // A leader's task then copies its stage for the stream's other members while the nodes are
  // still in its cache: copies a member beyond the batch's first failure does not take are
  // dropped, and a copy's failure is that member's, not the leader's.
  std::vector<StageTask> tasks;
  std::vector<std::size_t> first_task(count, 0);
  std::vector<std::size_t> first_copy(count, 0);
  std::vector<std::vector<std::size_t>> followers(count);
  std::size_t copy_slots = 0;
  for (std::size_t m = 0; m < count; ++m) {
    first_task[m] = tasks.size();
    if (batches[m].error) continue;
    if (!try_resize(batches[m].inputs, groups_of(m))) return rejected(Error::allocation());
    if (output_factors) tasks.push_back({m, 0, true});
    if (leaders_[m] == m) {
      for (std::size_t g = 0; g < groups_of(m); ++g) tasks.push_back({m, g, false});
    } else {
      auto added = try_allocate([&] { followers[leaders_[m]].push_back(m); });
      if (!added) return rejected(Error::allocation());
      first_copy[m] = copy_slots;
      copy_slots += groups_of(m);
    }
  }
  std::vector<StageOutcome> copied;
  if (!try_resize(copied, copy_slots)) return rejected(Error::allocation());
  std::vector<StageOutcome> staged = run_stage_tasks(tasks, [&](const StageTask& t) -> Result<void, Error> {
    MemberBatch& b = batches[t.member];
    DravV2KroneckerEvidenceBuilder& builder = members_[t.member].builder;
    if (t.output) {
      QV_ASSIGN_OR_RETURN(b.output, builder.stage_output(factors_of(t.member), n, weights, mask, *b.selection));
      return {};
    }
    QV_ASSIGN_OR_RETURN(b.inputs[t.group],
                        builder.stage_input(t.group, activations_of(t.member), n, weights, mask, *b.selection));
    for (const std::size_t f : followers[t.member]) {
      StageOutcome& o = copied[first_copy[f] + t.group];
      try {
        o.result.emplace([&]() -> Result<void, Error> {
          QV_ASSIGN_OR_RETURN(batches[f].inputs[t.group],
                              members_[f].builder.copy_input_stage(t.group, b.inputs[t.group]));
          return {};
        }());
      } catch (...) {
        o.thrown = std::current_exception();
      }
    }
    return {};
  });
  const auto output_failure = [&](std::size_t m) -> std::optional<Error> {
    if (!output_factors) return std::nullopt;
    return failure_of(staged[first_task[m]]);
  };
  // The first of the leader's input groups that failed, and its failure.
  const auto leader_failure = [&](std::size_t m) -> std::pair<std::size_t, std::optional<Error>> {
    const std::size_t leader = leaders_[m];
    const std::size_t base = first_task[leader] + (output_factors ? 1 : 0);
    for (std::size_t g = 0; g < groups_of(m); ++g)
      if (auto e = failure_of(staged[base + g])) return {g, std::move(e)};
    return {groups_of(m), std::nullopt};
  };
  // Member m's copy of group g, which its leader made once its own stage of g held (every
  // group before the first that failed).
  const auto copy_failure = [&](std::size_t m, std::size_t g) -> std::optional<Error> {
    StageOutcome& o = copied[first_copy[m] + g];
    if (!o.done()) return Error::allocation();  // not reached: the leader's task ran
    return failure_of(o);
  };

  // Each member's failure in its own order: checks, selection, output, then group by group
  // the leader's stage and the copy, then the node limit.
  std::optional<Error> error;
  std::size_t failed = count;
  for (std::size_t m = 0; m < count && !error; ++m) {
    failed = m;
    const MemberBatch& b = batches[m];
    if (b.error) {
      error = *b.error;
      break;
    }
    if ((error = output_failure(m))) break;
    const auto [bad_group, leader_error] = leader_failure(m);
    for (std::size_t g = 0; g < bad_group && !error && leaders_[m] != m; ++g) error = copy_failure(m, g);
    if (error) break;
    if ((error = leader_error)) break;
    if (auto limit = DravV2KroneckerEvidenceBuilder::check_stage_limits(b.output, batches[leaders_[m]].inputs);
        !limit) {
      error = std::move(limit).error();
      break;
    }
    failed = count;
  }

  if (error) {
    if (auto scanned = invalid()) return unexpected(SharedForwardAppendError{std::move(*scanned), false});
  }
  // The members before the failure take their stages (the copies are made): the node limit
  // was checked above, so committing cannot fail.
  for (std::size_t m = 0; m < failed; ++m)
    (void)members_[m].builder.commit_batch(std::move(batches[m].output), std::move(batches[m].inputs));
  if (error) {
    // Only the members before the failure advanced: a stream's members may no longer agree.
    if (failed > 0) (void)find_leaders();
    return unexpected(SharedForwardAppendError{std::move(*error), failed > 0});
  }
  for (std::size_t m = 0; m < count; ++m) residency.push_back(members_[m].builder.residency());
  return residency;
}

std::optional<Error> SharedForwardGroupCore::finish_walk(void* take, TakeFn fn) const {
  const std::size_t count = members_.size();
  // The leaders' finished inputs (each spread over the pool), then every member's record
  // from its leader's, side by side, each handed on in member order once it is made.
  std::vector<std::optional<Result<KroneckerFinishedInputs, Error>>> inputs(count);
  (void)parallel_for_each<Error>(
      count,
      [&](std::size_t m) -> Result<void, Error> {
        if (leaders_[m] == m) inputs[m].emplace(members_[m].builder.finish_inputs());
        return {};
      },
      [&](std::string_view) { return Error::allocation(); });
  // A leader whose finish threw (memory exhaustion) has no inputs: its members fail so.
  for (std::size_t m = 0; m < count; ++m)
    if (leaders_[m] == m && !inputs[m]) inputs[m].emplace(unexpected(Error::allocation()));
  std::vector<PoolOutcome<Result<DravV2KroneckerEvidence, Error>>> records(count);
  std::optional<Error> error;
  parallel_ordered_walk(
      count, count, [](std::size_t) noexcept { return true; },
      [&](std::size_t m) noexcept {
        try {
          const Result<KroneckerFinishedInputs, Error>& in = *inputs[leaders_[m]];
          records[m].result.emplace(in ? members_[m].builder.finish_with(*in)
                                       : Result<DravV2KroneckerEvidence, Error>(unexpected(in.error())));
        } catch (...) {
          records[m].thrown = std::current_exception();
        }
      },
      [&](std::size_t m) noexcept {
        auto& r = records[m];
        if (r.thrown || !*r.result) {
          error = r.thrown ? Error::allocation() : r.result->error();
          return false;
        }
        const bool taken = fn(take, m, std::move(**r.result));
        r.result.reset();  // its memory goes before the next one's is needed
        return taken;
      });
  return error;
}

SharedForwardGroupCore::Finished SharedForwardGroupCore::finish() const {
  Finished out;
  out.error = finish_each([&](std::size_t, DravV2KroneckerEvidence&& record) noexcept {
    return static_cast<bool>(try_allocate([&] { out.records.push_back(std::move(record)); }));
  });
  if (!out.error && out.records.size() < members_.size()) out.error = Error::allocation();
  return out;
}

}  // namespace quarvel
