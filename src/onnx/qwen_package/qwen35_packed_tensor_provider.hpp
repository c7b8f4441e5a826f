// What the model mapping asks of an export source: every tensor by its exact name, a
// weight matrix as a borrowed DRAV V2 packed matrix, a preserved tensor as borrowed f32
// values, and the sorted list of every name the source holds.
//
// Every result borrows from the provider: the mapped model keeps a shared reference to the
// provider it was mapped from, so the views it hands to the graph builders cannot outlive
// the arenas they point into.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "onnx/lib/drav_v2_packed_matrix.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

class Qwen35PackedTensorProvider {
 public:
  virtual ~Qwen35PackedTensorProvider() = default;

  // Every tensor name the source holds (matrices and vectors together), ascending by bytes.
  virtual std::span<const std::string> tensor_names() const = 0;
  // The named packed matrix; a name the source holds only as a vector is missing here.
  virtual Result<DravV2PackedMatrix, OnnxModelError> matrix(std::string_view name) const = 0;
  // The named f32 values in row-major element order; a packed matrix is missing here.
  virtual Result<std::span<const float>, OnnxModelError> vector(std::string_view name) const = 0;
};

}  // namespace quarvel
