// The export's in-memory source of one admitted bundle profile: the profile's DRAV V2
// package staged as one host linear per matrix, and the preserved BF16 companion widened
// to f32, both read from handles the caller opened.
//
// Nothing the admission stated is taken on trust when it can be measured again: both files
// must have the admitted lengths and identities, the package must hold exactly the admitted
// matrices (shape, no transform), the companion exactly the admitted BF16 tensors, and the
// resident and widened byte totals must equal the admitted ledgers within the caller's
// ceilings. Every bound is tested before the memory it guards is committed.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nn/layers/host_drav_v2_linear.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/qwen_package/qwen35_packed_tensor_provider.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// One packed matrix the admission expects.
struct Qwen35PackageMatrixSpec {
  std::string name;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
};

// One preserved tensor the admission expects; it must be stored as BF16.
struct Qwen35PackagePreservedSpec {
  std::string name;
  std::vector<std::uint64_t> shape;
};

// What the caller admitted, with its ceilings; every number must be nonzero.
struct Qwen35PackageSourceAdmission {
  std::vector<Qwen35PackageMatrixSpec> matrices;
  std::vector<Qwen35PackagePreservedSpec> preserved;
  std::uint64_t package_bytes = 0;
  std::uint64_t max_package_bytes = 0;
  std::uint64_t preserved_bytes = 0;
  std::uint64_t max_preserved_bytes = 0;
  std::uint64_t drav_resident_bytes = 0;
  std::uint64_t max_drav_resident_bytes = 0;
  std::uint64_t preserved_fp32_bytes = 0;
  std::uint64_t max_preserved_fp32_bytes = 0;
};

class Qwen35DravV2PackageSource final : public Qwen35PackedTensorProvider {
 public:
  // Takes both handles over and closes both before returning, whatever the outcome. The
  // expected identities are printed package identities ("qvp1_" and 64 lowercase hex),
  // compared byte for byte.
  static Result<Qwen35DravV2PackageSource, OnnxModelError> from_files(File package, File preserved,
                                                                     std::string_view expected_package_id,
                                                                     std::string_view expected_preserved_id,
                                                                     const Qwen35PackageSourceAdmission& admission);

  std::span<const std::string> tensor_names() const override { return tensor_names_; }
  // A view over the named host linear's arenas.
  Result<DravV2PackedMatrix, OnnxModelError> matrix(std::string_view name) const override;
  Result<std::span<const float>, OnnxModelError> vector(std::string_view name) const override;

  const std::string& package_id() const { return package_id_; }
  const std::string& preserved_id() const { return preserved_id_; }
  std::size_t matrix_count() const { return matrices_.size(); }
  std::size_t vector_count() const { return vectors_.size(); }

  // The steps of `from_files`, each with the texts it reports.

  // The handle names a regular file of exactly `expected` bytes.
  static Result<void, OnnxModelError> require_regular_size(const File& handle, std::string_view label,
                                                           std::uint64_t expected);
  // Exactly `expected` bytes read from offset 0; a file that grew shows up as one byte too
  // many. The handle is closed on every path.
  static Result<std::vector<std::uint8_t>, OnnxModelError> read_exact_snapshot(File handle, std::uint64_t expected);
  // The set of names found (repeats collapse) equals the set of the specs' names; the error
  // names no tensor.
  static Result<void, OnnxModelError> require_exact_names(std::string_view label,
                                                          std::span<const std::string_view> found,
                                                          std::span<const Qwen35PackageMatrixSpec> specs);
  static Result<void, OnnxModelError> require_exact_names(std::string_view label,
                                                          std::span<const std::string_view> found,
                                                          std::span<const Qwen35PackagePreservedSpec> specs);

 private:
  Qwen35DravV2PackageSource() = default;

  std::vector<std::string> tensor_names_;
  std::string package_id_;
  std::string preserved_id_;
  std::map<std::string, HostDravV2Linear, std::less<>> matrices_;
  std::map<std::string, std::vector<float>, std::less<>> vectors_;
};

}  // namespace quarvel
