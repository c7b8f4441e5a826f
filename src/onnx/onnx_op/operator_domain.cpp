/*
 * Presents the operators to ONNX Runtime as a custom operator domain. Each operator is wrapped in
 * a description, a table of C callbacks plus the operator itself, and the callbacks find their
 * operator through the description pointer the runtime passes back. Creating a kernel returns a
 * handle that later compute and destroy calls receive. Errors and exceptions from creation and
 * compute leave as runtime statuses. The domain object owns the descriptions and the runtime's
 * domain handle, and session options are given a shared pointer to it.
 */
#include "onnx/onnx_op/operator_domain.hpp"

#include <exception>
#include <new>
#include <string>

#include "onnx/onnx_op/deltanet_op.hpp"
#include "onnx/onnx_op/drav_v2_ops.hpp"
#include "onnx/onnx_op/kv_attention_op.hpp"
#include "onnx/onnx_op/ternary_ops.hpp"

namespace quarvel {
namespace {

using Kind = OnnxKernelError::Kind;

// What the runtime holds for one kernel: the kernel and the function table it was made
// with, which its runs use.
struct KernelHandle {
  const OrtApi* api;
  // Compute receives only the handle and no operator pointer, so the name for its error texts is
  // kept here.
  const char* op_name;
  std::unique_ptr<QuarvelKernel> kernel;
};

// The downcast holds because the pointers registered with the runtime are the base parts of
// OperatorDescription objects; a bare OrtCustomOp must not reach these callbacks.
const QuarvelOperator& op_of(const OrtCustomOp* op) { return *static_cast<const OperatorDescription*>(op)->op; }

// The runtime copies the text into the status, so callers may pass a string that is about to go
// away.
OrtStatus* failure(const OrtApi* api, const std::string& text) { return api->CreateStatus(ORT_FAIL, text.c_str()); }

// Runs a callback body; anything thrown (an allocation that failed outside the fallible
// paths, say) becomes a failed status naming the operator instead of crossing into the
// runtime.
template <class Body>
OrtStatus* guarded(const OrtApi* api, const char* op_name, Body&& body) noexcept {
  // The function is noexcept, so an exception escaping it would end the process. The bad_alloc
  // handler must stand before the std::exception one, its base class, or it would not be reached.
  try {
    return body();
  } catch (const std::bad_alloc&) {
    // Building the message allocates memory and can fail in turn, most likely right after a failed
    // allocation; the fallback is a literal that needs no formatting.
    try {
      return failure(api, OnnxKernelError::of(Kind::Internal, op_name, "memory allocation failed").text);
    } catch (...) {
      return api->CreateStatus(ORT_FAIL, "quarvel-onnx: memory allocation failed");
    }
  } catch (const std::exception& e) {
    try {
      return failure(api, OnnxKernelError::of(Kind::Internal, op_name, e.what()).text);
    } catch (...) {
      return api->CreateStatus(ORT_FAIL, "quarvel-onnx: kernel failed");
    }
  } catch (...) {
    return api->CreateStatus(ORT_FAIL, "quarvel-onnx: kernel failed");
  }
}

OrtStatusPtr ORT_API_CALL create_kernel(const OrtCustomOp* op, const OrtApi* api, const OrtKernelInfo* info,
                                        void** kernel) {
  // Read outside the guarded body because the guard itself needs the name for its error text.
  const char* name = op_of(op).contract().name;
  return guarded(api, name, [&]() -> OrtStatus* {
    *kernel = nullptr;
    // Lives on the stack for this call only, so a kernel may keep values read from it but no
    // reference to it.
    const OrtAttributeSource attributes(*api, info);
    auto created = op_of(op).create_kernel(attributes);
    // The kernel pointer was cleared above, so a failed creation leaves the runtime with null and
    // no half-made handle.
    if (!created) return failure(api, created.error().text);
    *kernel = new KernelHandle{api, name, std::move(*created)};
    // A null status is how the runtime is told of success.
    return nullptr;
  });
}

// The runtime may run one session from several threads, so this can be entered at the same time
// with the same handle. Data of a single run belongs in locals, as the context wrapper below does,
// not in the kernel.
OrtStatusPtr ORT_API_CALL compute_kernel(void* op_kernel, OrtKernelContext* context) {
  auto* handle = static_cast<KernelHandle*>(op_kernel);
  return guarded(handle->api, handle->op_name, [&]() -> OrtStatus* {
    const ort::KernelContext io(*handle->api, context);
    auto ran = handle->kernel->compute(io);
    if (!ran) return failure(handle->api, ran.error().text);
    return nullptr;
  });
}

// Pairs with the new in create_kernel; deleting the handle also deletes the kernel it owns.
void ORT_API_CALL destroy_kernel(void* op_kernel) { delete static_cast<KernelHandle*>(op_kernel); }

// Shapes come from the graph and the kernels themselves; nothing is inferred.
OrtStatusPtr ORT_API_CALL infer_output_shape(const OrtCustomOp*, OrtShapeInferContext*) { return nullptr; }

const char* ORT_API_CALL name(const OrtCustomOp* op) { return op_of(op).contract().name; }
// Null selects the CPU execution provider.
const char* ORT_API_CALL execution_provider(const OrtCustomOp*) { return nullptr; }

ONNXTensorElementDataType ORT_API_CALL input_type(const OrtCustomOp* op, size_t index) {
  const auto inputs = op_of(op).contract().inputs;
  // An index past the contract's list gives the undefined type instead of reading beyond it.
  return index < inputs.size() ? inputs[index] : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}
size_t ORT_API_CALL input_count(const OrtCustomOp* op) { return op_of(op).contract().inputs.size(); }
ONNXTensorElementDataType ORT_API_CALL output_type(const OrtCustomOp* op, size_t index) {
  const auto outputs = op_of(op).contract().outputs;
  return index < outputs.size() ? outputs[index] : ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
}
size_t ORT_API_CALL output_count(const OrtCustomOp* op) { return op_of(op).contract().outputs.size(); }

// Serves for inputs and outputs alike: an operator here has no optional or variadic ones.
OrtCustomOpInputOutputCharacteristic ORT_API_CALL required(const OrtCustomOp*, size_t) {
  return INPUT_OUTPUT_REQUIRED;
}
OrtMemType ORT_API_CALL default_memory(const OrtCustomOp*, size_t) { return OrtMemTypeDefault; }

int ORT_API_CALL start_version(const OrtCustomOp* op) { return op_of(op).contract().start_version; }
int ORT_API_CALL end_version(const OrtCustomOp* op) { return op_of(op).contract().end_version; }

std::unique_ptr<OperatorDescription> describe(std::unique_ptr<QuarvelOperator> op) {
  auto d = std::make_unique<OperatorDescription>();
  // Every field the version-22 structure has starts null; only the status-returning create
  // and compute entries are filled, never the older ones that return nothing.
  static_cast<OrtCustomOp&>(*d) = OrtCustomOp{};
  d->version = kOperatorDescriptionVersion;
  // The same functions serve each operator, since they take what differs from the contract of the
  // operator they are called with.
  d->GetName = &name;
  d->GetExecutionProviderType = &execution_provider;
  d->GetInputType = &input_type;
  d->GetInputTypeCount = &input_count;
  d->GetOutputType = &output_type;
  d->GetOutputTypeCount = &output_count;
  d->KernelDestroy = &destroy_kernel;
  d->GetInputCharacteristic = &required;
  d->GetOutputCharacteristic = &required;
  d->GetInputMemoryType = &default_memory;
  d->CreateKernelV2 = &create_kernel;
  d->KernelComputeV2 = &compute_kernel;
  d->InferOutputShapeFn = &infer_output_shape;
  d->GetStartVersion = &start_version;
  d->GetEndVersion = &end_version;
  // The callbacks dereference this pointer, so it must be set before the description is
  // registered; the caller registers only after this function returns.
  d->op = std::move(op);
  return d;
}

// Hands the wrapper one cell instead of the whole set, so it is tied to just the counter it needs.
std::unique_ptr<QuarvelOperator> counting(std::unique_ptr<QuarvelOperator> op, const OperatorCounterSet::Cell& cell) {
  return std::make_unique<CountingOperator>(std::move(op), cell);
}

}  // namespace

QuarvelOperatorDomain::~QuarvelOperatorDomain() {
  // The handle is null when creating the domain failed. The destructor body runs before the
  // members are destroyed, so the runtime's domain goes while the descriptions it points to still
  // exist.
  if (domain_ != nullptr) api_->ReleaseCustomOpDomain(domain_);
}

Result<std::shared_ptr<const QuarvelOperatorDomain>, ort::OrtAccessError> quarvel_operator_domain_with_counters(
    const OrtApi& api, const std::shared_ptr<OperatorCounterSet>& counters) {
  // The domain object releases whatever it holds when it goes, so returning early on a
  // failure releases the runtime domain and every description made so far.
  std::shared_ptr<QuarvelOperatorDomain> domain(new QuarvelOperatorDomain(api));
  QV_TRY(ort::check_status(api, api.CreateCustomOpDomain(kQuarvelOperatorDomain, &domain->domain_)));
  // Five of the six operators are wrapped with a counter; the ternary embedding is registered
  // bare, and the counter set has no cell for it.
  std::unique_ptr<QuarvelOperator> ops[] = {
      counting(std::make_unique<QuarvelTernaryMpGemmOp>(), counters->ternary_mpgemm()),
      std::make_unique<QuarvelTernaryEmbeddingOp>(),
      counting(std::make_unique<QuarvelDravV2MpGemmOp>(), counters->drav_v2_mpgemm()),
      counting(std::make_unique<QuarvelDravV2EmbeddingOp>(), counters->drav_v2_embedding()),
      counting(std::make_unique<QuarvelKvAttentionOp>(), counters->kv_attention()),
      counting(std::make_unique<QuarvelQwenDeltaNetOp>(), counters->qwen_deltanet()),
  };
  for (auto& op : ops) {
    // The description is stored before it is registered, so it has an owner even if registration
    // fails. The runtime keeps the raw pointer, which stays valid when the vector grows because
    // each description is a separate heap object.
    domain->descriptions_.push_back(describe(std::move(op)));
    QV_TRY(ort::check_status(api, api.CustomOpDomain_Add(domain->domain_, domain->descriptions_.back().get())));
  }
  return std::shared_ptr<const QuarvelOperatorDomain>(std::move(domain));
}

Result<std::shared_ptr<const QuarvelOperatorDomain>, ort::OrtAccessError> quarvel_operator_domain_with_counters(
    const ort::Runtime& runtime, const std::shared_ptr<OperatorCounterSet>& counters) {
  return quarvel_operator_domain_with_counters(runtime.api(), counters);
}

Result<void, ort::OrtAccessError> register_quarvel_operator_domain(ort::SessionOptions& options,
                                                                   std::shared_ptr<const QuarvelOperatorDomain> domain) {
  // The handle is taken out first because the order in which call arguments are evaluated is not
  // fixed, and domain may be empty once it has been moved from.
  OrtCustomOpDomain* handle = domain->handle();
  return options.add_custom_op_domain(handle, std::move(domain));
}

}  // namespace quarvel
