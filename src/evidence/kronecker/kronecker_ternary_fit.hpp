// The direct ternary fit of one curvature evidence record's rows: every (row, group) block of
// 128 weights fitted by the joint solver under its own dense metric, the record's input Gram
// of the group scaled by the row's output curvature plus the damping on the diagonal.
//
// Two halves, so that the Python face can hold the interpreter lock for the first and release
// it for the second: `prepare` checks the arguments, decodes the weights and parses the record
// into owned values (nothing of the caller's bytes is kept); `run` fits the blocks one after
// another on the calling thread. Both return failures as values; every failure is a contract
// violation but the allocation of the decoded weights.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/trit.hpp"
#include "evidence/kronecker/kronecker_decode.hpp"
#include "quantize/joint_config.hpp"
#include "quantize/kronecker_evidence.hpp"

namespace quarvel::kronecker {

// A checked window of one record with everything the fit reads.
struct TernaryFitRequest {
  std::vector<float> weights;  // rows × the record's columns, row-major
  DravV2KroneckerEvidence record;
  std::uint64_t row_start = 0;
  std::uint64_t rows = 0;  // n, at least 1
  JointTernaryConfig config;
  std::string record_digest;  // the checksum, 64 lowercase hex digits
};

struct TernaryFitResult {
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::vector<std::vector<float>> scales;  // per plane, rows × groups, block order
  std::vector<std::vector<Trit>> trits;    // per plane, rows × columns, row-major
  std::vector<float> reconstruction;       // rows × columns, row-major
  double objective = 0.0;                  // block objectives summed in block order from 0.0
  std::string record_digest;
};

// `config` is taken whole but for its scale precision, which `scale_precision` ("f32" or
// "f16") decides. `row_count` absent: every row from `row_start` on.
Decoded<TernaryFitRequest> prepare_ternary_fit(std::span<const std::uint8_t> weights_f32le,
                                               std::span<const std::uint8_t> evidence_d2kf,
                                               std::string_view scale_precision, JointTernaryConfig config,
                                               std::uint64_t row_start, std::optional<std::uint64_t> row_count);

// The fit of every block of the window, or the first failure.
Decoded<TernaryFitResult> run_ternary_fit(const TernaryFitRequest& request);

}  // namespace quarvel::kronecker
