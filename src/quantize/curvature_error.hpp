// The error of the curvature accumulators and of the source identity they carry. The kinds
// stand in the order of the message table; callers above (the evidence builder, the Python
// mapping) tell them apart by kind and pass the message on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/alloc.hpp"

namespace quarvel {

struct [[nodiscard]] CurvatureError {
  enum class Kind : std::uint8_t {
    MissingSourceModelDigest,
    MissingActivationCacheDigest,
    MissingTokenStreamDigest,
    ZeroDimension,
    EmptyBatch,
    DimensionOverflow,     // sizes, counters and failed allocations
    ShapeMismatch,         // label, expected, got
    TokenWeightLength,     // expected, got
    TokenMaskLength,       // expected, got
    InvalidTokenWeight,    // sample
    NonFiniteActivation,   // sample, feature
    NonFiniteGradient,     // sample, output row
    AccumulationOverflow,
    ZeroTotalWeight,
    OrdinalOverflow,
    OverlappingRanges,
    CoverageGap,           // expected ordinal, got
    MisalignedNode,        // start, end
    OutputRowOutOfRange,   // row, rows
  };

  Kind kind;
  std::string_view label;  // static text: what a shape mismatch is about
  std::uint64_t a = 0;
  std::uint64_t b = 0;

  std::string message() const;
  friend bool operator==(const CurvatureError&, const CurvatureError&) = default;

  static CurvatureError of(Kind kind, std::uint64_t a = 0, std::uint64_t b = 0) { return {kind, {}, a, b}; }
  static CurvatureError dimension_overflow() { return of(Kind::DimensionOverflow); }
  // An allocation that cannot be made counts as storage the dimensions cannot address.
  static CurvatureError allocation(AllocFailure) { return dimension_overflow(); }
  static CurvatureError shape_mismatch(std::string_view label, std::uint64_t expected, std::uint64_t got) {
    return {Kind::ShapeMismatch, label, expected, got};
  }
  static CurvatureError accumulation_overflow() { return of(Kind::AccumulationOverflow); }
};

}  // namespace quarvel
