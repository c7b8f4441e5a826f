// The one way into ONNX Runtime: its C API, opened from the runtime's shared library on
// first use and held through the owning handles below, so every release happens exactly
// once and every failure arrives as an OrtAccessError value.
//
// The runtime is asked for C API version 22 (kApiVersion), never the headers' own
// ORT_API_VERSION: the function table only grows at its end, so a newer header with any
// runtime that serves version 22 works, and an older runtime is refused in one message at
// its first use. Only entries that exist at version 22 are called (checked at build time).
//
// Typical use, one session over a model file with the quarvel.ops domain registered:
//
//   QV_ASSIGN_OR_RETURN(const ort::Runtime* rt, ort::Runtime::shared());
//   QV_ASSIGN_OR_RETURN(auto options, ort::SessionOptions::create(*rt));
//   (void)options.set_ep_selection_policy(OrtExecutionProviderDevicePolicy_MAX_EFFICIENCY);
//   QV_ASSIGN_OR_RETURN(auto domain, quarvel_operator_domain_with_counters(*rt, counters));
//   QV_TRY(register_quarvel_operator_domain(options, domain));
//   QV_ASSIGN_OR_RETURN(auto session, ort::Session::create(*rt, "model.onnx", options));
//   QV_ASSIGN_OR_RETURN(auto x, ort::Value::tensor_over(*rt, shape, std::span<float>(data)));
//   QV_ASSIGN_OR_RETURN(auto outputs, session.run({{"x", &x}}, {"y"}));
//
// or over graph bytes already in memory, its external initializers handed over as values:
//
//   QV_TRY(options.add_initializer("w", std::move(value_over_weights), owner));
//   QV_ASSIGN_OR_RETURN(auto session, ort::Session::create_from_bytes(*rt, graph_bytes, options));
//
// A session keeps alive everything its options were given (the operator domain, buffers and
// values above), so the options may go once the session exists. Handles are movable, not
// copyable.
#pragma once

#include <onnxruntime_c_api.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

static_assert(ORT_API_VERSION >= 22, "the ONNX Runtime headers must declare C API version 22 or later");

namespace quarvel::ort {

inline constexpr std::uint32_t kApiVersion = 22;

struct [[nodiscard]] OrtAccessError {
  enum class Kind : std::uint8_t {
    Status,         // the runtime's own error status: text = its message
    LibraryOpen,    // text = library, detail = the loader's message
    NoEntryPoint,   // text = library
    ApiVersion,     // text = library, detail = its version text, expected = the version asked
    NulInPath,      // text = the path, cut at the NUL
    NulInName,      // text = the name, cut at the NUL
    ElementType,    // got, expected: ONNX element type codes
    NullResult,     // text = what the runtime returned no handle for
  };
  Kind kind;
  OrtErrorCode code = ORT_FAIL;  // Status
  std::string text{};
  std::string detail{};
  std::uint64_t got = 0;
  std::uint64_t expected = 0;

  std::string message() const;
};

class Runtime {
 public:
  // The runtime of this build (the library the build found, else whatever the loader finds
  // as "libonnxruntime.so.1"), opened on the first call; a failure is kept and returned by
  // every later call.
  static Result<const Runtime*, OrtAccessError> shared();
  // Another runtime library, asked for C API `api_version`. Libraries are never unloaded:
  // ONNX Runtime keeps threads and static state for the life of the process.
  static Result<std::unique_ptr<Runtime>, OrtAccessError> open(const std::string& library,
                                                              std::uint32_t api_version = kApiVersion);

  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  const OrtApi& api() const { return *api_; }
  const std::string& library() const { return library_; }
  // The runtime's own version text, such as "1.24.4".
  std::string_view version() const { return version_; }

  // The process-wide default environment, created on first use and shared by every session
  // made from this runtime.
  Result<OrtEnv*, OrtAccessError> environment() const;

  // Nothing for a null status; otherwise its error (the status is released either way).
  Result<void, OrtAccessError> check(OrtStatus* status) const;

 private:
  Runtime(std::string library, const OrtApi* api, std::string version)
      : library_(std::move(library)), api_(api), version_(std::move(version)) {}

  std::string library_;
  const OrtApi* api_ = nullptr;
  std::string version_;
  mutable std::once_flag env_once_;
  mutable OrtEnv* env_ = nullptr;
  mutable std::optional<OrtAccessError> env_error_;
};

// The error of a status from any OrtApi table (a kernel's, say); the status is released.
// Nothing for a null status.
Result<void, OrtAccessError> check_status(const OrtApi& api, OrtStatus* status);

// Owns one runtime object and releases it exactly once with the table's `Release` entry.
template <class T, auto Release>
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(const OrtApi* api, T* handle) : api_(api), handle_(handle) {}
  OwnedHandle(OwnedHandle&& other) noexcept : api_(other.api_), handle_(std::exchange(other.handle_, nullptr)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = other.api_;
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }

  T* get() const { return handle_; }
  const OrtApi* api() const { return api_; }
  void reset() {
    if (handle_ != nullptr) (api_->*Release)(handle_);
    handle_ = nullptr;
  }

 private:
  const OrtApi* api_ = nullptr;
  T* handle_ = nullptr;
};

class Value;

class SessionOptions {
 public:
  static Result<SessionOptions, OrtAccessError> create(const Runtime& runtime);

  // The execution-provider device selection policy; the caller decides whether its error
  // matters.
  Result<void, OrtAccessError> set_ep_selection_policy(OrtExecutionProviderDevicePolicy policy);
  // Registers a custom operator domain; `owner` keeps the domain and its operator
  // descriptions alive for as long as any session made from these options exists.
  Result<void, OrtAccessError> add_custom_op_domain(OrtCustomOpDomain* domain, std::shared_ptr<const void> owner);
  // The folder a graph opened from bytes names its external-data files relative to (by
  // default the working directory).
  Result<void, OrtAccessError> set_external_data_folder(const std::string& folder);
  // The external initializer `name` of a graph opened with these options is `value` itself,
  // used in place at run time (so one buffer can serve several sessions); the value, and
  // through `owner` the memory it lies over, live as long as any session made from these
  // options. The runtime's graph optimizers still see the graph's own description of it.
  Result<void, OrtAccessError> add_initializer(const std::string& name, Value value, std::shared_ptr<const void> owner);
  // The external initializers of a graph opened with these options named here are replaced,
  // before any optimisation, by copies of their values (same shapes and types), which the
  // runtime's optimizers then read as the graph's own data.
  Result<void, OrtAccessError> add_external_initializers(std::vector<std::pair<std::string, Value>> initializers);

  OrtSessionOptions* get() const { return handle_.get(); }

 private:
  friend class Session;
  SessionOptions(const Runtime* runtime, OrtSessionOptions* handle) : runtime_(runtime), handle_(&runtime->api(), handle) {}

  const Runtime* runtime_ = nullptr;
  std::vector<std::shared_ptr<const void>> keep_alive_;
  OwnedHandle<OrtSessionOptions, &OrtApi::ReleaseSessionOptions> handle_;
};

struct TensorInfo {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::vector<std::int64_t> shape;
  std::uint64_t elements = 0;
};

// The element type code of the C++ types tensors are read and written as; f16 travels as
// its bit pattern and is named explicitly.
template <class T>
constexpr ONNXTensorElementDataType element_type_of();
template <>
constexpr ONNXTensorElementDataType element_type_of<float>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT; }
template <>
constexpr ONNXTensorElementDataType element_type_of<std::uint8_t>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT8; }
template <>
constexpr ONNXTensorElementDataType element_type_of<std::int64_t>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64; }
template <>
constexpr ONNXTensorElementDataType element_type_of<std::uint32_t>() { return ONNX_TENSOR_ELEMENT_DATA_TYPE_UINT32; }

class Value {
 public:
  // A tensor over caller-owned memory of `bytes` bytes, which must outlive the value and
  // every run that reads it.
  static Result<Value, OrtAccessError> tensor_over(const Runtime& runtime, ONNXTensorElementDataType type,
                                                   std::span<const std::int64_t> shape, void* data, std::size_t bytes);
  template <class T>
  static Result<Value, OrtAccessError> tensor_over(const Runtime& runtime, std::span<const std::int64_t> shape,
                                                   std::span<T> data) {
    return tensor_over(runtime, element_type_of<std::remove_const_t<T>>(), shape,
                       const_cast<std::remove_const_t<T>*>(data.data()), data.size_bytes());
  }

  Result<TensorInfo, OrtAccessError> info() const;
  // The tensor's elements as T, after its element type is checked against `type`.
  template <class T>
  Result<std::span<const T>, OrtAccessError> data(ONNXTensorElementDataType type = element_type_of<T>()) const {
    QV_ASSIGN_OR_RETURN(const auto raw, typed_data(type));
    return std::span<const T>(static_cast<const T*>(raw.first), raw.second);
  }

  const OrtValue* get() const { return handle_.get(); }

 private:
  friend class Session;
  Value(const OrtApi* api, OrtValue* handle) : handle_(api, handle) {}
  Result<std::pair<const void*, std::size_t>, OrtAccessError> typed_data(ONNXTensorElementDataType type) const;

  OwnedHandle<OrtValue, &OrtApi::ReleaseValue> handle_;
};

class Session {
 public:
  // A session over a model file; a path holding a NUL byte is refused before the runtime
  // sees it.
  static Result<Session, OrtAccessError> create(const Runtime& runtime, const std::string& model_path,
                                                const SessionOptions& options);
  // A session over a model's serialised bytes, which the runtime parses during the call and
  // does not keep.
  static Result<Session, OrtAccessError> create_from_bytes(const Runtime& runtime, std::span<const std::uint8_t> model,
                                                           const SessionOptions& options);

  // The names in the order the runtime reports them.
  Result<std::vector<std::string>, OrtAccessError> input_names() const;
  Result<std::vector<std::string>, OrtAccessError> output_names() const;
  // What the graph declares of each input, in the same order: its element type (UNDEFINED
  // for an input that is not a tensor) and its dimensions, a dynamic one as a negative
  // number; `elements` is left 0.
  Result<std::vector<TensorInfo>, OrtAccessError> input_types() const;

  // One run with the named inputs; the outputs, allocated by the runtime, in the order asked.
  struct NamedInput {
    std::string name;
    const Value* value = nullptr;
  };
  Result<std::vector<Value>, OrtAccessError> run(std::span<const NamedInput> inputs,
                                                 std::span<const std::string> output_names);
  Result<std::vector<Value>, OrtAccessError> run(std::initializer_list<NamedInput> inputs,
                                                 std::initializer_list<std::string> output_names) {
    return run(std::span(inputs.begin(), inputs.size()), std::span(output_names.begin(), output_names.size()));
  }

 private:
  Session(const Runtime* runtime, OrtSession* handle, std::vector<std::shared_ptr<const void>> keep_alive)
      : runtime_(runtime), keep_alive_(std::move(keep_alive)), handle_(&runtime->api(), handle) {}
  Result<std::vector<std::string>, OrtAccessError> names(bool inputs) const;

  const Runtime* runtime_ = nullptr;
  // What its kernels call back into; declared first, so released after the session.
  std::vector<std::shared_ptr<const void>> keep_alive_;
  OwnedHandle<OrtSession, &OrtApi::ReleaseSession> handle_;
};

// Inside a custom kernel: the node's attributes at creation, its inputs and outputs when it
// runs, through the function table the runtime handed the kernel.

// An integer attribute, or nothing when it is absent or not an integer.
std::optional<std::int64_t> kernel_attribute_i64(const OrtApi& api, const OrtKernelInfo* info, const char* name);

// What kernel creation knows of an input the graph binds to a constant initializer: its
// element type, element count and data, the same on every run of the session.
struct ConstantInput {
  ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::uint64_t elements = 0;
  const void* data = nullptr;
};

// Input `index` of the node being created, when the graph binds it to a constant
// initializer with elements; nothing otherwise, or when the runtime cannot tell.
std::optional<ConstantInput> kernel_constant_input(const OrtApi& api, const OrtKernelInfo* info, std::size_t index);

struct InputTensor {
  std::vector<std::int64_t> shape;
  const void* data = nullptr;  // null when the tensor is empty
  std::uint64_t elements = 0;
};

class KernelContext {
 public:
  KernelContext(const OrtApi& api, OrtKernelContext* context) : api_(&api), context_(context) {}

  // Input `index`, or null when the node does not supply it.
  Result<const OrtValue*, OrtAccessError> input(std::size_t index) const;
  // A supplied input's shape and data, its element type checked against `type`.
  Result<InputTensor, OrtAccessError> tensor(const OrtValue* value, ONNXTensorElementDataType type) const;
  // The same for an input read as a flat run of elements, whose dimensions the kernel does
  // not look at: they are neither fetched nor kept (`shape` stays empty).
  Result<InputTensor, OrtAccessError> flat_tensor(const OrtValue* value, ONNXTensorElementDataType type) const;
  // flat_tensor, with the element type and count taken from `known` when the input's data is
  // the constant initializer kernel creation saw (asking the runtime to describe a tensor
  // costs more than many a kernel's arithmetic); any other input is described as usual.
  Result<InputTensor, OrtAccessError> flat_tensor(const OrtValue* value, ONNXTensorElementDataType type,
                                                  const std::optional<ConstantInput>& known) const;
  // Output `index` with `shape` and its writable data (null for no elements), or a null
  // value when the runtime gives none.
  struct Output {
    OrtValue* value = nullptr;
    void* data = nullptr;
  };
  Result<Output, OrtAccessError> output(std::size_t index, std::span<const std::int64_t> shape) const;

  const OrtApi& api() const { return *api_; }

 private:
  const OrtApi* api_;
  OrtKernelContext* context_;
};

}  // namespace quarvel::ort
