// DLPack tensor exchange with PyTorch and other producers: import of consumed capsules, the
// checks that let a tensor be read in place as a flat float32 array, and export of owned
// float32 buffers as single-use capsules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <dlpack/dlpack.h>

#include "platform/result.hpp"
#include "py/boundary.hpp"

namespace quarvel::py {

// An imported tensor; its producer's deleter runs when this is destroyed, which happens
// with the interpreter lock held (a producer's deleter may touch Python objects).
class ImportedTensor {
 public:
  ImportedTensor() = default;
  explicit ImportedTensor(DLManagedTensor* managed) : managed_(managed) {}
  ImportedTensor(ImportedTensor&& other) noexcept : managed_(std::exchange(other.managed_, nullptr)) {}
  ImportedTensor& operator=(ImportedTensor&& other) noexcept;
  ImportedTensor(const ImportedTensor&) = delete;
  ImportedTensor& operator=(const ImportedTensor&) = delete;
  ~ImportedTensor();

  const DLTensor& tensor() const { return managed_->dl_tensor; }

 private:
  DLManagedTensor* managed_ = nullptr;
};

// Takes a "dltensor" capsule (renaming it "used_dltensor") or asks any other object for one
// through `__dlpack__()`. Null with a Python error set on failure.
bool import_dlpack(PyObject* object, ImportedTensor& out);

// The dimensions as u64, or the ValueError text.
Result<std::vector<std::uint64_t>, std::string> tensor_shape(const DLTensor& tensor, std::string_view name);

// The tensor read in place as a flat float32 array, or the ValueError text.
Result<std::span<const float>, std::string> cpu_f32(const DLTensor& tensor, std::string_view name);

// A new "dltensor" capsule owning `values` with the given row-major shape. Null with a
// Python error set on failure; `label` names the array in those errors.
PyObject* export_array(const std::vector<std::uint64_t>& shape, std::vector<float> values, std::string_view label);

}  // namespace quarvel::py
