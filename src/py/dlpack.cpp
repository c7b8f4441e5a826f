/*
 * Moves float32 tensors across the DLPack boundary in both directions. On import, a capsule is
 * taken directly or fetched through `__dlpack__()`, renamed to mark the transfer, and its tensor
 * handed to an ImportedTensor that later calls the producer's deleter; the shape and data checks
 * then work on that header without copying values. On export, one heap object holds header, shape,
 * strides and values, and is freed by the consumer's call to the deleter or by the capsule's
 * destructor. The capsule name says who owns the tensor, so the rename and the change of owner
 * must stay together.
 */
#include "py/dlpack.hpp"

#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel::py {
namespace {

// A capsule stores the name pointer rather than a copy of the text, so both names need static
// storage.
constexpr char kCapsuleName[] = "dltensor";
constexpr char kUsedCapsuleName[] = "used_dltensor";

std::string dtype_text(const DLDataType& dtype) {
  const char* kind = nullptr;
  switch (dtype.code) {
    case kDLInt: kind = "int"; break;
    case kDLUInt: kind = "uint"; break;
    case kDLFloat: kind = "float"; break;
    case kDLBfloat: kind = "bfloat"; break;
    case kDLComplex: kind = "complex"; break;
    default: break;
  }
  // A code outside the five cases leaves `kind` null and is shown by its number; 16-bit floats in
  // 4 lanes read "float16x4".
  std::string text = kind ? format_message("{}{}", kind, dtype.bits) : format_message("code{}_{}", dtype.code, dtype.bits);
  if (dtype.lanes != 1) text += format_message("x{}", dtype.lanes);
  return text;
}


// The capsule's own pointer, renamed so nobody else consumes it.
DLManagedTensor* consume(PyObject* capsule) {
  const char* name = PyCapsule_GetName(capsule);
  // A capsule may legitimately have a null name, so only a pending Python error marks this as a
  // failed call; a plain null name falls through to the TypeError below.
  if (name == nullptr && PyErr_Occurred()) return nullptr;
  if (name != nullptr && std::strcmp(name, kUsedCapsuleName) == 0) {
    raise_value_error("DLPack capsule has already been consumed");
    return nullptr;
  }
  if (name == nullptr || std::strcmp(name, kCapsuleName) != 0) {
    PyErr_SetString(PyExc_TypeError, "expected a DLPack capsule named \"dltensor\"");
    return nullptr;
  }
  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (managed == nullptr) {
    // The failed lookup has left its own Python error pending, which is dropped in favour of the
    // ValueError.
    PyErr_Clear();
    raise_value_error("DLPack capsule contains a null pointer");
    return nullptr;
  }
  // Ownership passes to the caller only once the rename succeeds; on failure the capsule keeps its
  // name and still owns the tensor.
  if (PyCapsule_SetName(capsule, kUsedCapsuleName) != 0) return nullptr;
  return managed;
}

// What an exported capsule owns: the tensor header, its shape and strides, and the values.
struct ExportedArray {
  DLManagedTensor managed{};
  std::vector<std::int64_t> shape;
  std::vector<std::int64_t> strides;
  std::vector<float> values;
};

// `manager_ctx` points back to the ExportedArray that contains `managed`, so this one delete frees
// the header, shape, strides and values together.
void delete_exported(DLManagedTensor* managed) { delete static_cast<ExportedArray*>(managed->manager_ctx); }

// Frees an exported tensor nobody consumed.
void capsule_destructor(PyObject* capsule) {
  // A consumed capsule carries the other name and fails this test, which prevents a second free of
  // a tensor that now belongs to its consumer.
  if (!PyCapsule_IsValid(capsule, kCapsuleName)) return;
  auto* managed = static_cast<DLManagedTensor*>(PyCapsule_GetPointer(capsule, kCapsuleName));
  if (managed != nullptr && managed->deleter != nullptr) managed->deleter(managed);
}

}  // namespace

ImportedTensor& ImportedTensor::operator=(ImportedTensor&& other) noexcept {
  if (this != &other) {
    // `old` takes the current tensor and runs its deleter at the end of this block, after
    // `managed_` already holds the new one.
    ImportedTensor old(std::move(*this));
    managed_ = std::exchange(other.managed_, nullptr);
  }
  return *this;
}

ImportedTensor::~ImportedTensor() {
  if (managed_ != nullptr && managed_->deleter != nullptr) managed_->deleter(managed_);
}

bool import_dlpack(PyObject* object, ImportedTensor& out) {
  if (PyCapsule_CheckExact(object)) {
    DLManagedTensor* managed = consume(object);
    if (managed == nullptr) return false;
    out = ImportedTensor(managed);
    return true;
  }
  // The capsule reference is dropped on return, but the tensor lives on because `consume` has
  // detached it by renaming the capsule.
  Ref capsule(PyObject_CallMethod(object, "__dlpack__", nullptr));
  if (!capsule) return false;
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_SetString(PyExc_TypeError, "__dlpack__() did not return a DLPack capsule");
    return false;
  }
  DLManagedTensor* managed = consume(capsule.get());
  if (managed == nullptr) return false;
  out = ImportedTensor(managed);
  return true;
}

Result<std::vector<std::uint64_t>, std::string> tensor_shape(const DLTensor& tensor, std::string_view name) {
  if (tensor.ndim < 0) {
    return unexpected(format_message("{} DLPack shape is invalid: ndim is negative: {}", name, tensor.ndim));
  }
  if (tensor.ndim > 0 && tensor.shape == nullptr) {
    return unexpected(
        format_message("{} DLPack shape is invalid: shape pointer is null but ndim is {}", name, tensor.ndim));
  }
  // A scalar has ndim 0 and gives an empty vector; its shape pointer may be null.
  std::vector<std::uint64_t> shape(static_cast<std::size_t>(tensor.ndim));
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (tensor.shape[i] < 0) {
      return unexpected(format_message("{} dimension {} does not fit the host address space", name, i));
    }
    shape[i] = static_cast<std::uint64_t>(tensor.shape[i]);
  }
  return shape;
}

Result<std::span<const float>, std::string> cpu_f32(const DLTensor& tensor, std::string_view name) {
  const auto fail = [&](const std::string& reason) {
    return unexpected(format_message("{} must be a compact CPU float32 DLPack tensor: {}", name, reason));
  };
  if (tensor.device.device_type != kDLCPU) {
    return fail(format_message("device mismatch: expected CPU, got device type {}",
                               static_cast<int>(tensor.device.device_type)));
  }
  if (tensor.dtype.code != kDLFloat || tensor.dtype.bits != 32 || tensor.dtype.lanes != 1) {
    return fail(format_message("dtype mismatch: expected float32, got {}", dtype_text(tensor.dtype)));
  }
  if (tensor.ndim < 0 || (tensor.ndim > 0 && tensor.shape == nullptr)) return fail("shape is invalid");
  const std::size_t ndim = static_cast<std::size_t>(tensor.ndim);
  std::uint64_t count = 1;
  bool empty = false;
  for (std::size_t i = 0; i < ndim; ++i) {
    if (tensor.shape[i] < 0) return fail(format_message("dimension {} is negative", i));
    empty |= tensor.shape[i] == 0;
  }
  // A zero dimension skips the product: (2^40, 2^40, 0) has no elements, yet multiplying from the
  // left would overflow 64 bits before reaching the zero.
  if (!empty) {
    for (std::size_t i = 0; i < ndim; ++i) {
      if (!checked_mul_into(count, static_cast<std::uint64_t>(tensor.shape[i]))) {
        return fail("element count overflows the host address space");
      }
    }
    // With a 64-bit ptrdiff_t, 2^61 elements take 2^63 bytes, one more than the maximum, and are
    // refused.
    const auto bytes = checked_mul(count, 4u);
    if (!bytes || *bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
      return fail("byte count overflows the host address space");
    }
  } else {
    count = 0;
  }
  if (tensor.strides != nullptr && !empty) {
    // DLPack strides count elements, not bytes. Walking from the last dimension, shape (2, 3, 4)
    // must have strides (12, 4, 1); the running product cannot overflow because the byte count was
    // bounded above.
    std::int64_t expected = 1;
    for (std::size_t i = ndim; i-- > 0;) {
      if (tensor.strides[i] != expected) {
        return fail(format_message("strides are not row-major: dimension {} has stride {}, expected {}", i,
                                   tensor.strides[i], expected));
      }
      expected *= tensor.shape[i];
    }
  }
  if (tensor.data == nullptr) {
    if (count != 0) return fail("tensor data pointer is null for a non-empty tensor");
    return std::span<const float>();
  }
  // The address is computed as an integer so that a wrap can be detected before any pointer is
  // formed from it.
  const auto base = reinterpret_cast<std::uintptr_t>(tensor.data);
  const auto address = checked_add<std::uintptr_t>(base, tensor.byte_offset);
  if (!address) return fail("data pointer plus byte_offset overflows address space");
  if (*address % alignof(float) != 0) return fail("data pointer plus byte_offset is not aligned to 4 bytes");
  if (!checked_add<std::uintptr_t>(*address, count * 4)) return fail("tensor data end overflows address space");
  return std::span<const float>(reinterpret_cast<const float*>(*address), count);
}

PyObject* export_array(const std::vector<std::uint64_t>& shape, std::vector<float> values, std::string_view label) {
  auto array = std::make_unique<ExportedArray>();
  array->shape.resize(shape.size());
  array->strides.resize(shape.size());
  std::int64_t stride = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    if (shape[i] > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return raise_runtime_error(format_message("cannot shape {}: dimension {} does not fit int64", label, i));
    }
    array->shape[i] = static_cast<std::int64_t>(shape[i]);
    array->strides[i] = stride;
    // A zero dimension leaves the stride unchanged, so (2, 0, 3) gets strides (3, 3, 1). The
    // outermost dimension is multiplied in too, so the product of the nonzero dimensions must fit
    // int64.
    if (array->shape[i] != 0 && !checked_mul_into(stride, array->shape[i])) {
      return raise_runtime_error(format_message("cannot shape {}: strides overflow int64", label));
    }
  }
  // The move comes before `data()` is read, so the header points into the buffer the ExportedArray
  // keeps.
  array->values = std::move(values);
  DLTensor& t = array->managed.dl_tensor;
  t.data = array->values.empty() ? nullptr : array->values.data();
  t.device = {kDLCPU, 0};
  t.ndim = static_cast<std::int32_t>(shape.size());
  t.dtype = {kDLFloat, 32, 1};
  t.shape = array->shape.data();
  t.strides = array->strides.data();
  t.byte_offset = 0;
  array->managed.manager_ctx = array.get();
  array->managed.deleter = delete_exported;
  PyObject* capsule = PyCapsule_New(&array->managed, kCapsuleName, capsule_destructor);
  if (capsule == nullptr) {
    // Keep the interpreter's error but name the array.
    PyErr_Clear();
    return raise_runtime_error(format_message("cannot export {}: capsule creation failed", label));
  }
  // The capsule owns the array from here; on the earlier returns the unique_ptr still frees it.
  array.release();
  return capsule;
}

}  // namespace quarvel::py
