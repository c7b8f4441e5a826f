#include "drav/kronecker/shared_forward_group_core.hpp"

#include <algorithm>
#include <cmath>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"

namespace quarvel {
namespace {

using Error = DravV2KroneckerEvidenceBuildError;
using CKind = CurvatureError::Kind;

Error curvature_failure(CKind kind, std::uint64_t a = 0, std::uint64_t b = 0) {
  return Error::curvature(CurvatureError::of(kind, a, b));
}

// The count of a buffer of n rows of `width`, the flat index of its first NaN or infinity
// reported as (row, column) by `non_finite`.
Result<void, Error> check_buffer(std::string_view label, std::span<const float> values, std::uint64_t n,
                                 std::uint64_t width, CKind non_finite) {
  const auto expected = checked_mul(n, width);
  if (!expected) return unexpected(Error::allocation());
  if (values.size() != *expected) return unexpected(Error::length_mismatch(label, *expected, values.size()));
  const auto bad = std::find_if(values.begin(), values.end(), [](float v) { return !std::isfinite(v); });
  if (bad != values.end()) {
    const auto i = static_cast<std::uint64_t>(bad - values.begin());
    return unexpected(curvature_failure(non_finite, i / width, i % width));
  }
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
  return SharedForwardGroupCore(std::move(members), std::move(columns));
}

Result<void, Error> SharedForwardGroupCore::validate(std::span<const std::span<const float>> streams,
                                                     std::optional<std::span<const std::span<const float>>> output_factors,
                                                     std::uint64_t n, TokenWeights weights, TokenMask mask) const {
  if (streams.size() != stream_columns_.size()) return unexpected(Error::malformed("shared-forward stream count"));
  if (n == 0) return unexpected(curvature_failure(CKind::EmptyBatch));
  for (std::size_t k = 0; k < streams.size(); ++k) {
    QV_TRY(check_buffer("activations", streams[k], n, stream_columns_[k], CKind::NonFiniteActivation));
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

Result<std::vector<KroneckerResidency>, SharedForwardAppendError> SharedForwardGroupCore::append(
    std::span<const std::span<const float>> streams,
    std::optional<std::span<const std::span<const float>>> output_factors, std::uint64_t n, TokenWeights weights,
    TokenMask mask) {
  if (auto valid = validate(streams, output_factors, n, weights, mask); !valid) {
    return unexpected(SharedForwardAppendError{std::move(valid).error(), false});
  }
  std::vector<KroneckerResidency> residency;
  if (!try_reserve_exact(residency, members_.size())) {
    return unexpected(SharedForwardAppendError{Error::allocation(), false});
  }
  for (std::size_t m = 0; m < members_.size(); ++m) {
    DravV2KroneckerEvidenceBuilder& builder = members_[m].builder;
    std::optional<std::span<const float>> factors;
    if (output_factors) factors = (*output_factors)[m];
    auto taken = builder.accumulate_batch(streams[members_[m].stream_index], factors, n, weights, mask);
    // Member 0's batch is atomic; any later failure finds the members before it advanced.
    if (!taken) return unexpected(SharedForwardAppendError{std::move(taken).error(), m > 0});
    residency.push_back(builder.residency());
  }
  return residency;
}

}  // namespace quarvel
