/*
 * Opens the ONNX Runtime library at run time, fetches its C function table and turns the statuses
 * its calls return into Result errors. Control runs from Runtime, which makes one environment on
 * first need, to SessionOptions and then to Session. Domains and initializers go into the options
 * before a session is created, because the session copies the options' keep-alive list at that
 * moment. Value holds tensors made over caller memory and the outputs of a run, while
 * KernelContext reaches the tensors of a running kernel through the same describing and checking
 * helpers.
 */
#include "onnx/onnx_op/ort_access.hpp"

#include <dlfcn.h>
#include <onnxruntime_session_options_config_keys.h>

#include <cstddef>
#include <utility>

#include "platform/message_table.hpp"
#include "platform/text.hpp"

#ifndef QUARVEL_ORT_DEFAULT_LIBRARY
// The guard lets a build define its own library name or path; Runtime::shared() reads it and falls
// back to a plain library name when it is empty.
#define QUARVEL_ORT_DEFAULT_LIBRARY ""
#endif

namespace quarvel::ort {
namespace {

// message() picks one row by kind and fills its placeholders from left to right, so each row must
// have as many placeholders as its case passes arguments. ApiVersion, for example, passes the
// library, the runtime's version text and the wanted API version, in that order. A new kind needs
// both a row here and a case there.
constexpr std::string_view kAccessMessages[] = {
    "{}",
    "ORT runtime library `{}` cannot be loaded: {}",
    "ORT runtime library `{}` has no OrtGetApiBase entry point",
    "ORT runtime library `{}` (version {}) does not provide C API version {}",
    "ORT model path `{}` contains a NUL byte",
    "ORT name `{}` contains a NUL byte",
    "ORT tensor has element type {}, expected {}",
    "ORT returned no {}",
};
static_assert(message_table_covers<OrtAccessError::Kind>(kAccessMessages));

// Every entry called here exists in the version-22 table: a runtime that serves version 22
// may end its table right before the first later entry.
#if ORT_API_VERSION >= 23
#define QV_ORT_V22_ENTRY(name) \
  static_assert(offsetof(OrtApi, name) < offsetof(OrtApi, GetTensorSizeInBytes), #name " is newer than C API 22")
#else
// Headers older than version 23 have no later entry to compare with, so the condition holds for
// any offset; the line then only makes the build fail if the table has no entry of that name.
#define QV_ORT_V22_ENTRY(name) static_assert(offsetof(OrtApi, name) >= 0)
#endif
// When a new API call is added to the code, add its entry here too. The table is reached through a
// pointer to memory the loaded library owns, so calling an entry past the end of a version-22
// table would compile and then read beyond that table at run time.
QV_ORT_V22_ENTRY(CreateStatus);
QV_ORT_V22_ENTRY(GetErrorCode);
QV_ORT_V22_ENTRY(GetErrorMessage);
QV_ORT_V22_ENTRY(ReleaseStatus);
QV_ORT_V22_ENTRY(CreateEnv);
QV_ORT_V22_ENTRY(ReleaseEnv);
QV_ORT_V22_ENTRY(CreateSessionOptions);
QV_ORT_V22_ENTRY(ReleaseSessionOptions);
QV_ORT_V22_ENTRY(SessionOptionsSetEpSelectionPolicy);
QV_ORT_V22_ENTRY(AddCustomOpDomain);
QV_ORT_V22_ENTRY(AddSessionConfigEntry);
QV_ORT_V22_ENTRY(AddExternalInitializers);
QV_ORT_V22_ENTRY(AddInitializer);
QV_ORT_V22_ENTRY(CreateSessionFromArray);
QV_ORT_V22_ENTRY(CreateCustomOpDomain);
QV_ORT_V22_ENTRY(CustomOpDomain_Add);
QV_ORT_V22_ENTRY(ReleaseCustomOpDomain);
QV_ORT_V22_ENTRY(CreateSession);
QV_ORT_V22_ENTRY(ReleaseSession);
QV_ORT_V22_ENTRY(SessionGetInputCount);
QV_ORT_V22_ENTRY(SessionGetOutputCount);
QV_ORT_V22_ENTRY(SessionGetInputName);
QV_ORT_V22_ENTRY(SessionGetOutputName);
QV_ORT_V22_ENTRY(SessionGetInputTypeInfo);
QV_ORT_V22_ENTRY(CastTypeInfoToTensorInfo);
QV_ORT_V22_ENTRY(ReleaseTypeInfo);
QV_ORT_V22_ENTRY(GetAllocatorWithDefaultOptions);
QV_ORT_V22_ENTRY(AllocatorFree);
QV_ORT_V22_ENTRY(Run);
QV_ORT_V22_ENTRY(CreateCpuMemoryInfo);
QV_ORT_V22_ENTRY(ReleaseMemoryInfo);
QV_ORT_V22_ENTRY(CreateTensorWithDataAsOrtValue);
QV_ORT_V22_ENTRY(ReleaseValue);
QV_ORT_V22_ENTRY(GetTensorMutableData);
QV_ORT_V22_ENTRY(GetTensorTypeAndShape);
QV_ORT_V22_ENTRY(GetTensorElementType);
QV_ORT_V22_ENTRY(GetDimensionsCount);
QV_ORT_V22_ENTRY(GetDimensions);
QV_ORT_V22_ENTRY(GetTensorShapeElementCount);
QV_ORT_V22_ENTRY(ReleaseTensorTypeAndShapeInfo);
QV_ORT_V22_ENTRY(KernelInfoGetAttribute_int64);
QV_ORT_V22_ENTRY(KernelInfoGetConstantInput_tensor);
QV_ORT_V22_ENTRY(KernelContext_GetInput);
QV_ORT_V22_ENTRY(KernelContext_GetOutput);
#undef QV_ORT_V22_ENTRY

using Kind = OrtAccessError::Kind;

// Fills only the two text fields, whose meaning depends on the kind: text is a library, path, name
// or missing object, and detail is a loader message or version. Callers that need the numeric
// fields set them afterwards, as Runtime::open() does with expected.
OrtAccessError error(Kind kind, std::string text, std::string detail = {}) {
  OrtAccessError e{kind};
  e.text = std::move(text);
  e.detail = std::move(detail);
  return e;
}

OrtAccessError null_result(std::string_view what) { return error(Kind::NullResult, std::string(what)); }

// dlerror() hands out the latest loader message and clears it, so this has to run straight after
// the failed call and only once. It may return null, which must not reach the std::string
// constructor.
std::string loader_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown loader error");
}

// The shape and element count of a tensor value.
Result<TensorInfo, OrtAccessError> describe(const OrtApi& api, const OrtValue* value) {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  QV_TRY(check_status(api, api.GetTensorTypeAndShape(value, &info)));
  if (info == nullptr) return unexpected(null_result("tensor type and shape"));
  TensorInfo out;
  std::size_t rank = 0, elements = 0;
  // The queries run inside a lambda because QV_TRY returns early: here it leaves only the lambda,
  // so the release below is reached whether or not a query failed. The outcome is looked at after
  // that release.
  auto filled = [&]() -> Result<void, OrtAccessError> {
    QV_TRY(check_status(api, api.GetTensorElementType(info, &out.type)));
    QV_TRY(check_status(api, api.GetDimensionsCount(info, &rank)));
    // GetDimensions writes rank values into this buffer, so it must have its full size first. A
    // scalar has rank 0 and keeps an empty shape, yet its element count is 1.
    out.shape.assign(rank, 0);
    QV_TRY(check_status(api, api.GetDimensions(info, out.shape.data(), rank)));
    QV_TRY(check_status(api, api.GetTensorShapeElementCount(info, &elements)));
    return {};
  }();
  api.ReleaseTensorTypeAndShapeInfo(info);
  QV_TRY(filled);
  out.elements = elements;
  return out;
}

// The data of a tensor value that holds at least one element.
Result<void*, OrtAccessError> tensor_data(const OrtApi& api, const OrtValue* value) {
  void* data = nullptr;
  QV_TRY(check_status(api, api.GetTensorMutableData(const_cast<OrtValue*>(value), &data)));
  if (data == nullptr) return unexpected(null_result("tensor data"));
  return data;
}

// Types must match exactly; nothing is converted. They are stored as their ONNX enum numbers, so
// an int64 tensor (7) where float (1) was expected reads "element type 7, expected 1".
Result<void, OrtAccessError> check_type(ONNXTensorElementDataType got, ONNXTensorElementDataType expected) {
  if (got == expected) return {};
  OrtAccessError e{Kind::ElementType};
  e.got = static_cast<std::uint64_t>(got);
  e.expected = static_cast<std::uint64_t>(expected);
  return unexpected(std::move(e));
}

}  // namespace

std::string OrtAccessError::message() const {
  const auto pattern = message_row(kAccessMessages, kind);
  switch (kind) {
    case Kind::Status:
    case Kind::NoEntryPoint:
    case Kind::NulInPath:
    case Kind::NulInName:
    case Kind::NullResult: return format_message(pattern, text);
    case Kind::LibraryOpen: return format_message(pattern, text, detail);
    case Kind::ApiVersion: return format_message(pattern, text, detail, expected);
    case Kind::ElementType: return format_message(pattern, got, expected);
  }
  return {};
}

// Takes over the status: a null one means success, and any other is released here, so callers must
// not touch it afterwards. This keeps a call and its check in one expression.
Result<void, OrtAccessError> check_status(const OrtApi& api, OrtStatus* status) {
  if (status == nullptr) return {};
  OrtAccessError e{Kind::Status};
  e.code = api.GetErrorCode(status);
  const char* message = api.GetErrorMessage(status);
  // The message text belongs to the status, so it is copied into the error before the release
  // below would leave the pointer dangling.
  e.text = message != nullptr ? message : "";
  api.ReleaseStatus(status);
  return unexpected(std::move(e));
}

// The first call opens the library and later calls get the same outcome, a failure included: an
// error is stored and returned again without another attempt to load. The initialization of a
// function-local static is thread-safe, so concurrent first callers wait for one attempt.
Result<const Runtime*, OrtAccessError> Runtime::shared() {
  // Never destroyed: sessions may outlive static destruction, and the library stays loaded.
  static const Result<Runtime*, OrtAccessError>* const opened = [] {
    const std::string configured = QUARVEL_ORT_DEFAULT_LIBRARY;
    auto r = open(configured.empty() ? std::string("libonnxruntime.so.1") : configured);
    if (!r) return new Result<Runtime*, OrtAccessError>(unexpected(std::move(r).error()));
    return new Result<Runtime*, OrtAccessError>(r->release());
  }();
  if (!*opened) return unexpected(opened->error());
  return **opened;
}

Result<std::unique_ptr<Runtime>, OrtAccessError> Runtime::open(const std::string& library,
                                                                std::uint32_t api_version) {
  // dlopen() would stop at the NUL and load whatever the shortened path names, so such a path is
  // refused and only the part before the NUL is reported.
  if (library.find('\0') != std::string::npos) {
    return unexpected(error(Kind::LibraryOpen, library.substr(0, library.find('\0')), "path contains a NUL byte"));
  }
  // RTLD_NOW resolves undefined symbols during this call, so a missing dependency shows up as a
  // LibraryOpen error here and not in the middle of a later API call. RTLD_LOCAL keeps the
  // runtime's symbols from resolving references in libraries loaded afterwards.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return unexpected(error(Kind::LibraryOpen, library, loader_error()));
  using GetApiBase = const OrtApiBase* (*)();
  auto get_base = reinterpret_cast<GetApiBase>(dlsym(handle, "OrtGetApiBase"));
  const OrtApiBase* base = get_base != nullptr ? get_base() : nullptr;
  if (base == nullptr || base->GetApi == nullptr) return unexpected(error(Kind::NoEntryPoint, library));
  const char* version = base->GetVersionString != nullptr ? base->GetVersionString() : nullptr;
  std::string version_text = version != nullptr ? version : "unknown";
  // GetApi returns null when the library does not serve the requested version. The version text is
  // read before this so that the error can name both the runtime found and the API version wanted.
  const OrtApi* api = base->GetApi(api_version);
  if (api == nullptr) {
    OrtAccessError e = error(Kind::ApiVersion, library, version_text);
    e.expected = api_version;
    return unexpected(std::move(e));
  }
  return std::unique_ptr<Runtime>(new Runtime(library, api, std::move(version_text)));
}

// Session and SessionOptions keep a plain pointer to their Runtime, so they must be gone before it
// is destroyed. The environment is null if nobody asked for it or its creation failed.
Runtime::~Runtime() {
  if (env_ != nullptr) api_->ReleaseEnv(env_);
}

Result<OrtEnv*, OrtAccessError> Runtime::environment() const {
  // One attempt is made per Runtime, and concurrent callers wait until it ends. A failure is
  // stored in env_error_ and given to each later caller, so a failed environment is not retried on
  // the same Runtime.
  std::call_once(env_once_, [this] {
    // The program writes no log of its own; failures come back as values, so the runtime's
    // logger is kept to the messages it emits just before it aborts.
    OrtEnv* env = nullptr;
    if (auto r = check(api_->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "quarvel", &env)); !r) {
      env_error_ = std::move(r).error();
    } else if (env == nullptr) {
      env_error_ = null_result("environment");
    } else {
      env_ = env;
    }
  });
  if (env_error_) return unexpected(*env_error_);
  return env_;
}

Result<void, OrtAccessError> Runtime::check(OrtStatus* status) const { return check_status(*api_, status); }

Result<SessionOptions, OrtAccessError> SessionOptions::create(const Runtime& runtime) {
  // The handle is not used here; asking for it makes sure the environment exists before the
  // options do, and reports its failure at this point, not later at session creation.
  QV_TRY(runtime.environment());
  OrtSessionOptions* handle = nullptr;
  QV_TRY(runtime.check(runtime.api().CreateSessionOptions(&handle)));
  if (handle == nullptr) return unexpected(null_result("session options"));
  return SessionOptions(&runtime, handle);
}

Result<void, OrtAccessError> SessionOptions::set_ep_selection_policy(OrtExecutionProviderDevicePolicy policy) {
  return runtime_->check(runtime_->api().SessionOptionsSetEpSelectionPolicy(handle_.get(), policy));
}

Result<void, OrtAccessError> SessionOptions::add_custom_op_domain(OrtCustomOpDomain* domain,
                                                                  std::shared_ptr<const void> owner) {
  // Held first, so that the domain is kept even when the runtime took it and then failed.
  keep_alive_.push_back(std::move(owner));
  return runtime_->check(runtime_->api().AddCustomOpDomain(handle_.get(), domain));
}

// Tells the runtime where to look for a model's external data files, which matters for a model
// loaded from bytes, as it has no path of its own. The setting must be made before the session is
// created.
Result<void, OrtAccessError> SessionOptions::set_external_data_folder(const std::string& folder) {
  if (const auto nul = folder.find('\0'); nul != std::string::npos) {
    return unexpected(error(Kind::NulInPath, folder.substr(0, nul)));
  }
  return runtime_->check(runtime_->api().AddSessionConfigEntry(
      handle_.get(), kOrtSessionOptionsModelExternalInitializersFileFolderPath, folder.c_str()));
}

Result<void, OrtAccessError> SessionOptions::add_initializer(const std::string& name, Value value,
                                                             std::shared_ptr<const void> owner) {
  if (const auto nul = name.find('\0'); nul != std::string::npos) {
    return unexpected(error(Kind::NulInName, name.substr(0, nul)));
  }
  // Both held first: the runtime keeps the value's address in the options and its sessions.
  keep_alive_.push_back(std::move(owner));
  auto held = std::make_shared<const Value>(std::move(value));
  // The raw pointer is taken before held is moved into the list. It stays valid afterwards because
  // the move transfers ownership and leaves the Value where it is.
  const OrtValue* raw = held->get();
  keep_alive_.push_back(std::move(held));
  return runtime_->check(runtime_->api().AddInitializer(handle_.get(), name.c_str(), raw));
}

Result<void, OrtAccessError> SessionOptions::add_external_initializers(
    std::vector<std::pair<std::string, Value>> initializers) {
  // These arrays point into the caller's vector, which is moved below. Moving a vector hands over
  // its buffer without relocating the elements, so even short strings stored inside their own
  // objects keep their addresses. Copying it instead would leave the names pointing into the
  // parameter and not into the held copy.
  std::vector<const char*> names;
  std::vector<const OrtValue*> values;
  for (const auto& [name, value] : initializers) {
    if (const auto nul = name.find('\0'); nul != std::string::npos) {
      return unexpected(error(Kind::NulInName, name.substr(0, nul)));
    }
    names.push_back(name.c_str());
    values.push_back(value.get());
  }
  // Held as long as the options and their sessions, though the runtime copies the data.
  auto held = std::make_shared<const std::vector<std::pair<std::string, Value>>>(std::move(initializers));
  keep_alive_.push_back(held);
  return runtime_->check(
      runtime_->api().AddExternalInitializers(handle_.get(), names.data(), values.data(), names.size()));
}

// The tensor refers to the caller's memory and does not copy it, so data must outlive the Value
// and whatever still uses it. The bytes argument must cover the whole shape: a float tensor of
// shape {2, 3} has 6 elements and needs 24 bytes.
Result<Value, OrtAccessError> Value::tensor_over(const Runtime& runtime, ONNXTensorElementDataType type,
                                                 std::span<const std::int64_t> shape, void* data, std::size_t bytes) {
  const OrtApi& api = runtime.api();
  OrtMemoryInfo* memory = nullptr;
  QV_TRY(runtime.check(api.CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory)));
  if (memory == nullptr) return unexpected(null_result("CPU memory info"));
  OrtValue* value = nullptr;
  auto created = runtime.check(
      api.CreateTensorWithDataAsOrtValue(memory, data, bytes, shape.data(), shape.size(), type, &value));
  // Released before the status is examined, since QV_TRY would otherwise return past it. The
  // memory description is only needed while the tensor is being created.
  api.ReleaseMemoryInfo(memory);
  QV_TRY(created);
  if (value == nullptr) return unexpected(null_result("tensor"));
  return Value(&api, value);
}

Result<TensorInfo, OrtAccessError> Value::info() const { return describe(*handle_.api(), handle_.get()); }

Result<std::pair<const void*, std::size_t>, OrtAccessError> Value::typed_data(ONNXTensorElementDataType type) const {
  const OrtApi& api = *handle_.api();
  QV_ASSIGN_OR_RETURN(const TensorInfo info, describe(api, handle_.get()));
  QV_TRY(check_type(info.type, type));
  // An empty tensor is a valid result with a null pointer and a count of 0. Returning early
  // matters because tensor_data() treats a null pointer as an error.
  if (info.elements == 0) return std::pair<const void*, std::size_t>{nullptr, 0};
  QV_ASSIGN_OR_RETURN(const void* data, tensor_data(api, handle_.get()));
  return std::pair<const void*, std::size_t>{data, static_cast<std::size_t>(info.elements)};
}

Result<Session, OrtAccessError> Session::create(const Runtime& runtime, const std::string& model_path,
                                                const SessionOptions& options) {
  if (const auto nul = model_path.find('\0'); nul != std::string::npos) {
    return unexpected(error(Kind::NulInPath, model_path.substr(0, nul)));
  }
  QV_ASSIGN_OR_RETURN(OrtEnv* env, runtime.environment());
  OrtSession* handle = nullptr;
  QV_TRY(runtime.check(runtime.api().CreateSession(env, model_path.c_str(), options.get(), &handle)));
  if (handle == nullptr) return unexpected(null_result("session"));
  // The session gets its own copy of the shared owners, so the options may be destroyed while it
  // lives on. Anything added to the options later is not held by this session.
  return Session(&runtime, handle, options.keep_alive_);
}

Result<Session, OrtAccessError> Session::create_from_bytes(const Runtime& runtime, std::span<const std::uint8_t> model,
                                                           const SessionOptions& options) {
  QV_ASSIGN_OR_RETURN(OrtEnv* env, runtime.environment());
  OrtSession* handle = nullptr;
  QV_TRY(runtime.check(runtime.api().CreateSessionFromArray(env, model.data(), model.size(), options.get(), &handle)));
  if (handle == nullptr) return unexpected(null_result("session"));
  return Session(&runtime, handle, options.keep_alive_);
}

Result<std::vector<std::string>, OrtAccessError> Session::input_names() const { return names(true); }
Result<std::vector<std::string>, OrtAccessError> Session::output_names() const { return names(false); }

// The runtime allocates each name with its default allocator. The text is copied into the result
// first and the original is then given back to that same allocator, never to free() or delete. The
// allocator itself belongs to the runtime and is not released.
Result<std::vector<std::string>, OrtAccessError> Session::names(bool inputs) const {
  const OrtApi& api = runtime_->api();
  OrtAllocator* allocator = nullptr;
  QV_TRY(runtime_->check(api.GetAllocatorWithDefaultOptions(&allocator)));
  if (allocator == nullptr) return unexpected(null_result("default allocator"));
  std::size_t count = 0;
  QV_TRY(runtime_->check(inputs ? api.SessionGetInputCount(handle_.get(), &count)
                                : api.SessionGetOutputCount(handle_.get(), &count)));
  std::vector<std::string> out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    char* name = nullptr;
    QV_TRY(runtime_->check(inputs ? api.SessionGetInputName(handle_.get(), i, allocator, &name)
                                  : api.SessionGetOutputName(handle_.get(), i, allocator, &name)));
    if (name == nullptr) return unexpected(null_result("name"));
    out.emplace_back(name);
    QV_TRY(runtime_->check(api.AllocatorFree(allocator, name)));
  }
  return out;
}

// Keeps one entry per input, in input order. An input that is not a tensor keeps a default
// TensorInfo, so positions still match input_names(). These are declared shapes: a dimension the
// model leaves open is reported as -1, and the elements field is not filled in.
Result<std::vector<TensorInfo>, OrtAccessError> Session::input_types() const {
  const OrtApi& api = runtime_->api();
  std::size_t count = 0;
  QV_TRY(runtime_->check(api.SessionGetInputCount(handle_.get(), &count)));
  std::vector<TensorInfo> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    OrtTypeInfo* type = nullptr;
    QV_TRY(runtime_->check(api.SessionGetInputTypeInfo(handle_.get(), i, &type)));
    if (type == nullptr) return unexpected(null_result("input type"));
    auto filled = [&]() -> Result<void, OrtAccessError> {
      const OrtTensorTypeAndShapeInfo* tensor = nullptr;  // owned by `type`; null for a non-tensor
      QV_TRY(runtime_->check(api.CastTypeInfoToTensorInfo(type, &tensor)));
      if (tensor == nullptr) return {};
      std::size_t rank = 0;
      QV_TRY(runtime_->check(api.GetTensorElementType(tensor, &out[i].type)));
      QV_TRY(runtime_->check(api.GetDimensionsCount(tensor, &rank)));
      out[i].shape.assign(rank, 0);
      return runtime_->check(api.GetDimensions(tensor, out[i].shape.data(), rank));
    }();
    api.ReleaseTypeInfo(type);
    QV_TRY(filled);
  }
  return out;
}

Result<std::vector<Value>, OrtAccessError> Session::run(std::span<const NamedInput> inputs,
                                                        std::span<const std::string> output_names) {
  const OrtApi& api = runtime_->api();
  std::vector<const char*> in_names, out_names;
  std::vector<const OrtValue*> in_values;
  for (const NamedInput& in : inputs) {
    // The name arrays borrow the strings in inputs and output_names, so both spans must stay alive
    // and unchanged until Run returns. Results come back in the order of output_names.
    in_names.push_back(in.name.c_str());
    in_values.push_back(in.value != nullptr ? in.value->get() : nullptr);
  }
  for (const auto& n : output_names) out_names.push_back(n.c_str());
  std::vector<OrtValue*> raw(out_names.size(), nullptr);
  auto ran = runtime_->check(api.Run(handle_.get(), nullptr, in_names.data(), in_values.data(), in_values.size(),
                                     out_names.data(), out_names.size(), raw.data()));
  // Owned before the status is looked at, so nothing the runtime made is left behind.
  std::vector<Value> out;
  out.reserve(raw.size());
  for (OrtValue* v : raw) out.push_back(Value(&api, v));
  QV_TRY(ran);
  // Checked only after the run's own status, so a failed run reports the runtime's message and not
  // a missing output.
  for (const Value& v : out) {
    if (v.get() == nullptr) return unexpected(null_result("output value"));
  }
  return out;
}

// The optional separates an attribute that is set to 0 from one that is missing, so callers can
// apply their own default.
std::optional<std::int64_t> kernel_attribute_i64(const OrtApi& api, const OrtKernelInfo* info, const char* name) {
  std::int64_t value = 0;
  OrtStatus* status = api.KernelInfoGetAttribute_int64(info, name, &value);
  if (status != nullptr) {
    // Absent, or present with another type: both count as missing.
    api.ReleaseStatus(status);
    return std::nullopt;
  }
  return value;
}

// Looks up, when a kernel is built, an input whose value is fixed in the model. Each failure gives
// nullopt and releases its status, so a caller simply treats the input as not constant. Empty
// tensors count as unknown too, which means a returned data pointer is never null.
std::optional<ConstantInput> kernel_constant_input(const OrtApi& api, const OrtKernelInfo* info, std::size_t index) {
  int is_constant = 0;
  const OrtValue* value = nullptr;
  if (OrtStatus* status = api.KernelInfoGetConstantInput_tensor(info, index, &is_constant, &value); status != nullptr) {
    api.ReleaseStatus(status);
    return std::nullopt;
  }
  if (is_constant == 0 || value == nullptr) return std::nullopt;
  auto info_of = describe(api, value);
  if (!info_of || info_of->elements == 0) return std::nullopt;
  void* data = nullptr;
  if (OrtStatus* status = api.GetTensorMutableData(const_cast<OrtValue*>(value), &data); status != nullptr) {
    api.ReleaseStatus(status);
    return std::nullopt;
  }
  if (data == nullptr) return std::nullopt;
  return ConstantInput{info_of->type, info_of->elements, data};
}

// A null value is passed on as success and not as a NullResult error, so the caller has to test
// for it before handing it to tensor() or flat_tensor().
Result<const OrtValue*, OrtAccessError> KernelContext::input(std::size_t index) const {
  const OrtValue* value = nullptr;
  QV_TRY(check_status(*api_, api_->KernelContext_GetInput(context_, index, &value)));
  return value;
}

Result<InputTensor, OrtAccessError> KernelContext::tensor(const OrtValue* value, ONNXTensorElementDataType type) const {
  QV_ASSIGN_OR_RETURN(TensorInfo info, describe(*api_, value));
  QV_TRY(check_type(info.type, type));
  InputTensor out;
  out.shape = std::move(info.shape);
  out.elements = info.elements;
  if (out.elements != 0) {
    QV_ASSIGN_OR_RETURN(out.data, tensor_data(*api_, value));
  }
  return out;
}

// Like tensor(), but the dimensions are not queried: shape stays empty and no vector is allocated
// for it. Use tensor() where a kernel needs the dimensions and not just the element count.
Result<InputTensor, OrtAccessError> KernelContext::flat_tensor(const OrtValue* value,
                                                              ONNXTensorElementDataType type) const {
  OrtTensorTypeAndShapeInfo* info = nullptr;
  QV_TRY(check_status(*api_, api_->GetTensorTypeAndShape(value, &info)));
  if (info == nullptr) return unexpected(null_result("tensor type and shape"));
  ONNXTensorElementDataType got = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
  std::size_t elements = 0;
  auto filled = [&]() -> Result<void, OrtAccessError> {
    QV_TRY(check_status(*api_, api_->GetTensorElementType(info, &got)));
    QV_TRY(check_status(*api_, api_->GetTensorShapeElementCount(info, &elements)));
    return {};
  }();
  api_->ReleaseTensorTypeAndShapeInfo(info);
  QV_TRY(filled);
  QV_TRY(check_type(got, type));
  InputTensor out;
  out.elements = elements;
  if (out.elements != 0) {
    QV_ASSIGN_OR_RETURN(out.data, tensor_data(*api_, value));
  }
  return out;
}

// A shortcut for inputs that kernel_constant_input() described earlier. If the value's data
// address equals the remembered one, the stored type and count are reused and no shape object is
// created. Otherwise, or with nothing remembered, the full query runs.
Result<InputTensor, OrtAccessError> KernelContext::flat_tensor(const OrtValue* value, ONNXTensorElementDataType type,
                                                              const std::optional<ConstantInput>& known) const {
  if (known) {
    void* data = nullptr;
    if (OrtStatus* status = api_->GetTensorMutableData(const_cast<OrtValue*>(value), &data); status != nullptr) {
      api_->ReleaseStatus(status);  // described below, which reports the fault as ever
    } else if (data == known->data) {
      // The stored type is still compared with the wanted one, so the shortcut reports the same
      // ElementType error as the full query.
      QV_TRY(check_type(known->type, type));
      InputTensor out;
      out.elements = known->elements;
      out.data = data;
      return out;
    }
  }
  return flat_tensor(value, type);
}

// The kernel states the output's shape and the runtime provides the tensor. When the runtime gives
// no value, the result is a success with null value and data, so callers must check before
// writing.
Result<KernelContext::Output, OrtAccessError> KernelContext::output(std::size_t index,
                                                                    std::span<const std::int64_t> shape) const {
  Output out;
  QV_TRY(check_status(*api_, api_->KernelContext_GetOutput(context_, index, shape.data(), shape.size(), &out.value)));
  if (out.value == nullptr) return out;
  // Starting from 1 makes an empty shape, a scalar, count as one element. Shape {2, 3, 4} gives
  // 24, so a data pointer is required, while {2, 0, 4} gives 0 and data stays null without being
  // an error.
  std::uint64_t elements = 1;
  for (const std::int64_t d : shape) elements *= static_cast<std::uint64_t>(d);
  if (elements != 0) {
    QV_TRY(check_status(*api_, api_->GetTensorMutableData(out.value, &out.data)));
    if (out.data == nullptr) return unexpected(null_result("output data"));
  }
  return out;
}

}  // namespace quarvel::ort
