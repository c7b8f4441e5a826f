// The curvature evidence of one converted weight matrix ("D2KF"): one 128 × 128 input Gram
// metric per 128 input columns, one output curvature value per row, a damping, the curvature
// kind, the tensor's name, ordinal and geometry, and four provenance digests.
//
// The value is immutable and corresponds byte for byte to its canonical little-endian form,
// which the strict parser alone accepts: exactly the bytes the encoder writes for the value it
// parsed. The evidence builder makes records; everything else reads them through the parser.
//
// Layout (little-endian; f64 as IEEE-754 bit patterns):
//   0 "D2KF" | 4 u16 version 1 | 6 u8 0 | 7 u8 kind 1..3 | 8 u64 ordinal | 16 u64 rows C
//   24 u64 columns D | 32 u32 name length E | 36 u32 groups F = D / 128 | 40 u64 C again
//   48 f64 damping | 56 source-model | 88 activation-cache | 120 token-stream | 152 upstream
//   digests (32 bytes each) | 184 name | F × (u32 128, 16384 f64 row-major) | C f64 | checksum
// The length is exactly 184 + E + 131076 F + 8 C + 32; the checksum (BLAKE3 derive-key over
// everything before it) is also the record's digest.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "format/identity.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "quantize/curvature_accumulator.hpp"
#include "quantize/joint_config.hpp"
#include "quantize/kronecker_evidence_error.hpp"
#include "quantize/tensor_fit.hpp"

namespace quarvel {

inline constexpr std::uint64_t kKroneckerGroupColumns = 128;
inline constexpr std::uint64_t kKroneckerMaxNameBytes = 1048576;
inline constexpr std::uint64_t kKroneckerHeaderBytes = 184;
inline constexpr std::uint64_t kKroneckerGroupBytes = 4 + 8 * kKroneckerGroupColumns * kKroneckerGroupColumns;

// What the evidence directory keeps of an installed record.
struct DravV2EvidenceReceipt {
  Digest32 record_digest{};  // the checksum
  std::uint64_t record_bytes = 0;
  friend bool operator==(const DravV2EvidenceReceipt&, const DravV2EvidenceReceipt&) = default;
};

// What a master plan binds of a record. It borrows the record's factors and lives no longer
// than the record.
struct DravV2CurvatureArtifact {
  DravV2Curvature curvature = DravV2Curvature::InputHessian;
  Digest32 source_model_digest{};
  Digest32 activation_cache_digest{};
  Digest32 token_stream_digest{};
  Digest32 evidence_digest{};  // the record checksum
  DravV2CurvatureGeometry::Kronecker factors;
  Digest32 bound_digest{};  // bound_curvature_digest over all of the above

  // The master fit's input over this artifact and `weights` (rows × columns, row-major) of
  // tensor `name`. It borrows the factors (so the record), the name and the weights.
  DravV2TensorFitInput fit_input(std::string_view name, std::span<const float> weights, std::uint64_t rows,
                                 std::uint64_t columns) const;
};

namespace drav_v2_evidence {

// BLAKE3 derive-key under the evidence-checksum context: the checksum of a record's payload.
Digest32 checksum(std::span<const std::uint8_t> payload);

// 184 + name bytes + 131076 × groups + 8 × rows + 32, or empty when it does not fit in 64 bits.
std::optional<std::uint64_t> record_length(std::uint64_t name_bytes, std::uint64_t groups, std::uint64_t rows);

}  // namespace drav_v2_evidence

class DravV2KroneckerEvidence {
 public:
  using Error = DravV2KroneckerEvidenceError;

  // Checks every field in the record's order, normalises negative zeros to +0.0 and stores
  // the checksum of the encoding.
  static Result<DravV2KroneckerEvidence, Error> create(DravV2Curvature curvature, const CurvatureSourceId& source_id,
                                                       const Digest32& upstream_evidence_digest,
                                                       std::uint64_t tensor_ordinal, std::string tensor_name,
                                                       std::uint64_t rows, std::uint64_t columns, double damping,
                                                       std::vector<DensePsdMetric> groups,
                                                       std::vector<double> output_curvature);

  // The strict parser.
  static Result<DravV2KroneckerEvidence, Error> from_canonical_bytes(std::span<const std::uint8_t> bytes);
  // Reads at most `limit` bytes from the file's position to its end and parses them; a limit
  // of 0 or 2^64 - 1 fails before reading.
  static Result<DravV2KroneckerEvidence, Error> read_from(const File& file, std::uint64_t limit);

  // Everything but the checksum; and the complete record.
  Result<std::vector<std::uint8_t>, Error> encode_payload() const;
  Result<std::vector<std::uint8_t>, Error> canonical_bytes() const;

  // Writes the record at the file's position; does not sync.
  Result<DravV2EvidenceReceipt, Error> write_to(const File& file) const;
  // Reads from the file's position to its end, in 8 KiB pieces, and proves that it holds
  // exactly this record.
  Result<DravV2EvidenceReceipt, Error> verify_written(const File& file) const;

  Result<DravV2EvidenceReceipt, Error> receipt() const;
  DravV2CurvatureArtifact artifact() const;
  // The master fit's input over `weights` (rows × columns, row-major). It borrows the record
  // and the weights. Its upstream_evidence_digest is the record checksum, so that its
  // curvature_digest is bound_curvature_digest over the fit input's own fields.
  Result<DravV2TensorFitInput, Error> tensor_fit_input(std::span<const float> weights) const;
  // `weights` holds rows × columns values: Malformed "tensor geometry" when that count does
  // not fit in 64 bits, WeightCount otherwise.
  Result<void, Error> check_weight_count(std::span<const float> weights) const;

  const std::string& tensor_name() const { return tensor_name_; }
  std::span<const DensePsdMetric> groups() const { return groups_; }
  std::span<const double> output_curvature() const { return output_curvature_; }
  const CurvatureSourceId& source_id() const { return source_id_; }
  const Digest32& source_model_digest() const { return source_id_.source_model_digest(); }
  const Digest32& activation_cache_digest() const { return source_id_.activation_cache_digest(); }
  const Digest32& token_stream_digest() const { return source_id_.token_stream_digest(); }
  const Digest32& upstream_evidence_digest() const { return upstream_evidence_digest_; }
  std::uint64_t tensor_ordinal() const { return tensor_ordinal_; }
  std::uint64_t rows() const { return rows_; }
  std::uint64_t columns() const { return columns_; }
  double damping() const { return damping_; }
  const Digest32& checksum() const { return checksum_; }
  DravV2Curvature curvature() const { return curvature_; }

 private:
  explicit DravV2KroneckerEvidence(const CurvatureSourceId& source_id) : source_id_(source_id) {}
  // create, handing back the encoding its checksum was made of when `payload` is given.
  static Result<DravV2KroneckerEvidence, Error> build(DravV2Curvature curvature, const CurvatureSourceId& source_id,
                                                      const Digest32& upstream_evidence_digest,
                                                      std::uint64_t tensor_ordinal, std::string tensor_name,
                                                      std::uint64_t rows, std::uint64_t columns, double damping,
                                                      std::vector<DensePsdMetric> groups,
                                                      std::vector<double> output_curvature,
                                                      std::vector<std::uint8_t>* payload);
  Result<std::uint64_t, Error> total_length() const;
  Result<void, Error> encode_into(std::vector<std::uint8_t>& out, std::uint64_t extra) const;

  std::string tensor_name_;
  std::vector<DensePsdMetric> groups_;
  std::vector<double> output_curvature_;
  CurvatureSourceId source_id_;
  Digest32 upstream_evidence_digest_{};
  std::uint64_t tensor_ordinal_ = 0;
  std::uint64_t rows_ = 0;
  std::uint64_t columns_ = 0;
  double damping_ = 0.0;
  Digest32 checksum_{};
  DravV2Curvature curvature_ = DravV2Curvature::InputHessian;
};

}  // namespace quarvel
