// Building curvature evidence from Python: `KroneckerEvidenceBuilder` (one tensor),
// `KroneckerSharedForwardGroup` (many tensors fed by one forward pass), the receipt of a
// published record, `KroneckerEvidenceReceipt`, and the curvature kinds these take,
// `_evidence_curvature_kinds`.
//
// Every argument is converted, checked and decoded into owned arrays with the interpreter
// lock held; the lock is released only around the native work, which reads nothing but
// those copies. An object serves one call at a time (BorrowCell): a method holds it for its
// whole run, also while the lock is released. Failures are values of evidence/kronecker/ until
// they are raised as one of the five Kronecker exceptions.
#include <cstdint>
#include <exception>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "evidence/kronecker/kronecker_decode.hpp"
#include "evidence/kronecker/shared_forward_group_core.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

using Raised = KroneckerRaisedError;
using Text = KroneckerRaisedError::Text;
using Bytes = std::span<const std::uint8_t>;
using OptionalBytes = std::optional<Bytes>;
using BuildError = DravV2KroneckerEvidenceBuildError;

// 256 MiB (2^28 bytes), taken when max_batch_bytes is omitted. It bounds the raw argument bytes of
// one append call, not the state that builds up over many batches.
constexpr std::uint64_t kDefaultMaxBatchBytes = 268435456;
// The largest index accepted. The limit itself is excluded, so the constructors can compare with a
// plain `>`.
constexpr std::uint64_t kMaxTensorIndex = kEvidenceOrdinalLimit - 1;
// Above this, 4 bytes per implicit indexed factor overflow 64 bits.
constexpr std::uint64_t kMaxIndexedSamples = (std::uint64_t{1} << 62) - 1;

// ---- argument conversion ----

// None and an omitted argument are both absent.
bool extract_optional_bytes(PyObject* obj, OptionalBytes& out) {
  // `out` is left as it was, so the caller must pass one that is still empty for absence to be
  // told from a given buffer.
  if (obj == Py_None) return true;
  Bytes view;
  if (!extract_bytes(obj, view)) return false;
  out = view;
  return true;
}

// An item of the group's buffer sequences: bytes held by a reference, bytearray copied.
struct HeldBytes {
  // Keeps a bytes item alive on its own account. Other Python threads can run while the lock is
  // released and could drop the item from the caller's list, and `view` would then dangle.
  Ref owner;
  std::vector<std::uint8_t> copy;
  // Points into the object held by `owner` or into `copy`, depending on the item's type. Moving a
  // HeldBytes keeps it valid, because a moved vector keeps its heap buffer; a plain copy of the
  // struct would still view the source's `copy`.
  Bytes view;
};

// Fills `owner` and `view` for bytes, `copy` and `view` for bytearray. bytes is immutable, so
// holding a reference is enough and large activation buffers aren't duplicated.
bool extract_held_bytes(PyObject* obj, HeldBytes& out) {
  if (PyBytes_Check(obj)) {
    out.owner = Ref::borrow(obj);
    return extract_bytes(obj, out.view);
  }
  if (PyByteArray_Check(obj)) {
    const char* data = PyByteArray_AsString(obj);
    const Py_ssize_t len = PyByteArray_Size(obj);
    if (data == nullptr || len < 0) return false;
    // A bytearray can be written or resized by another thread while the lock is released, so its
    // present contents are copied. An empty one gives an empty view.
    out.copy.assign(data, data + len);
    // Must follow the assign, which allocates the storage the view points at.
    out.view = out.copy;
    return true;
  }
  // Any other object ends here, a memoryview or a NumPy array included.
  return fail_conversion(obj, "PyBytes");
}

bool extract_held_bytes_vec(PyObject* obj, std::vector<HeldBytes>& out) { return extract_vec(obj, out, extract_held_bytes); }

// None leaves `out` empty, while an empty sequence gives an engaged, empty vector. group_append
// relies on this difference: an empty list counts as "factors given" for an input-Hessian group.
bool extract_optional_held_bytes_vec(PyObject* obj, std::optional<std::vector<HeldBytes>>& out) {
  if (obj == Py_None) return true;
  // Converted into a local first, so that `out` is engaged only once every item has been accepted.
  std::vector<HeldBytes> items;
  if (!extract_held_bytes_vec(obj, items)) return false;
  out = std::move(items);
  return true;
}

// The sum of the raw lengths of every buffer given, which must stay within the budget.
class Budget {
 public:
  explicit Budget(std::uint64_t limit) : limit_(limit) {}
  // `ok_` is sticky: after one failed addition the short circuit skips the later ones, and
  // within() stays false whatever the total then holds. A sum that overflows can't pass as a small
  // one.
  void add(std::uint64_t bytes) { ok_ = ok_ && checked_add_into(total_, bytes); }
  void add(const OptionalBytes& bytes) {
    if (bytes) add(bytes->size());
  }
  // The limit is inclusive. With a limit of 100, buffers of 60 and 40 bytes pass, and one more
  // byte fails.
  bool within() const { return ok_ && total_ <= limit_; }

 private:
  std::uint64_t limit_;
  std::uint64_t total_ = 0;
  bool ok_ = true;
};

// The optional per-sample fields, decoded: absent stays absent.
struct TokenFields {
  std::optional<std::vector<double>> weights;
  std::optional<std::vector<std::uint8_t>> mask;

  // Both views borrow from the vectors of this object, so the TokenFields has to outlive the
  // native call they are passed to. Absent fields give nullopt, not an empty span.
  TokenWeights weights_view() const { return weights ? TokenWeights(*weights) : std::nullopt; }
  TokenMask mask_view() const { return mask ? TokenMask(*mask) : std::nullopt; }
};

// Each field given must decode to exactly one entry per sample. Weights are decoded first, so when
// both fields are bad the caller sees the error about the weights.
kronecker::Decoded<TokenFields> decode_token_fields(const OptionalBytes& weights, const OptionalBytes& mask,
                                                    std::uint64_t n) {
  TokenFields out;
  if (weights) {
    QV_ASSIGN_OR_RETURN(out.weights, kronecker::decode_f64le(*weights, n));
  }
  if (mask) {
    QV_ASSIGN_OR_RETURN(out.mask, kronecker::decode_mask(*mask, n));
  }
  return out;
}

// The provenance shared by the builder and the group constructors: the curvature, then the
// three digests under their argument names, then their presence.
struct Provenance {
  // Only a starting value; parse_provenance replaces it with the parsed kind.
  DravV2Curvature curvature = DravV2Curvature::InputHessian;
  CurvatureSourceId source;
};

// The steps return at the first failure, so a call with both a bad curvature and a bad digest
// reports the curvature.
kronecker::Decoded<Provenance> parse_provenance(const std::string& curvature, const std::string& source_model,
                                                const std::string& activation_cache, const std::string& token_stream) {
  QV_ASSIGN_OR_RETURN(const DravV2Curvature kind, kronecker::parse_curvature(curvature));
  QV_ASSIGN_OR_RETURN(const Digest32 model, kronecker::parse_digest("source_model_digest", source_model));
  QV_ASSIGN_OR_RETURN(const Digest32 cache, kronecker::parse_digest("activation_cache_digest", activation_cache));
  QV_ASSIGN_OR_RETURN(const Digest32 stream, kronecker::parse_digest("token_stream_digest", token_stream));
  auto source = CurvatureSourceId::create(model, cache, stream);
  if (!source) return unexpected(kronecker::contract_error(source.error()));
  return Provenance{kind, *source};
}

PyObject* node_counts(const KroneckerResidency& r) {
  // "K" reads an unsigned long long from the variadic arguments, which aren't converted to the
  // format's type; the casts make the sizes agree on every platform.
  return Py_BuildValue("(KK)", static_cast<unsigned long long>(r.input_nodes),
                       static_cast<unsigned long long>(r.output_nodes));
}

// ---- KroneckerEvidenceReceipt ----

struct EvidenceReceipt {
  std::uint64_t tensor_index = 0;
  std::string record_digest;  // 64 lowercase hex digits
  std::uint64_t bytes = 0;
};

// The tensor index comes from the caller, because the native receipt is used here only for the
// digest and the byte count. Each digest byte becomes two hex digits.
EvidenceReceipt receipt_of(std::uint64_t tensor_index, const DravV2EvidenceReceipt& r) {
  return {tensor_index, hex_lower(r.record_digest.data(), r.record_digest.size()), r.record_bytes};
}

// Both finish methods create their receipts through this one class object.
ReceiptClass<EvidenceReceipt> g_receipt("quarvel._quarvel.KroneckerEvidenceReceipt");

constexpr ReprPart<EvidenceReceipt> kReceiptRepr[] = {
    shown<&EvidenceReceipt::tensor_index>("tensor_index"),
    shown<&EvidenceReceipt::bytes>("bytes"),
    shown<&EvidenceReceipt::record_digest>("record_digest"),
};

PyGetSetDef kReceiptGetters[] = {
    field_getter<&EvidenceReceipt::tensor_index>("tensor_index", "Canonical additive-tensor ordinal."),
    field_getter<&EvidenceReceipt::record_digest>("record_digest", "Hex digest of the exact canonical D2KF record."),
    field_getter<&EvidenceReceipt::bytes>("bytes", "Exact published bytes including checksum."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- KroneckerEvidenceBuilder ----

struct BuilderState {
  // Emptied by abort, by a successful finish and by an install failure that can't be retried. A
  // failed append or a failed reduction leaves it in place.
  std::optional<DravV2KroneckerEvidenceBuilder> native;  // none once terminal
  // Kept beside the builder because finish makes the record with `native` and then publishes it
  // through this directory.
  Qwen36PtqEvidenceDirectory directory;
  std::uint64_t tensor_index = 0;
  // Never zero: builder_new refuses that before the state is made.
  std::uint64_t max_batch_bytes = 0;
  // Fixed at construction, where it also picks the kind of native builder. It decides which append
  // methods are admitted: false only append_batch, true only the two indexed ones.
  bool indexed_output = false;
};
using BuilderCell = BorrowCell<BuilderState>;

NativeClass<BuilderCell> g_builder("quarvel._quarvel.KroneckerEvidenceBuilder");

BuilderCell& builder_cell(PyObject* self) { return native_data<BuilderCell>(self); }

// Checks run from cheap to costly and the directories are created only after the spec is accepted,
// so a call with a bad index, digest or shape leaves nothing on disk.
PyObject* builder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"evidence_dir", "tensor_index", "tensor_name", "rows", "columns",
                                         "curvature", "source_model_digest", "activation_cache_digest",
                                         "token_stream_digest", "damping", "max_evidence_bytes", "max_batch_bytes",
                                         "indexed_output", nullptr};
    Arguments a(kNames);
    std::string evidence_dir, tensor_name, curvature, model, cache, stream;
    std::uint64_t tensor_index = 0, rows = 0, columns = 0;
    double damping = 0.0;
    std::uint64_t max_evidence_bytes = kDefaultEvidenceRecordLimit, max_batch_bytes = kDefaultMaxBatchBytes;
    bool indexed_output = false;
    // Ten arguments are required and three are optional and keyword-only. All are parsed as plain
    // objects and converted one by one in argument order, and the chain stops at the first that
    // fails, so that one's exception is raised.
    if (!a.parse(args, kwargs, "OOOOOOOOOO|$OOO:KroneckerEvidenceBuilder") || !a.get(0, evidence_dir, extract_str) ||
        !a.get(1, tensor_index, extract_u64) || !a.get(2, tensor_name, extract_str) || !a.get(3, rows, extract_u64) ||
        !a.get(4, columns, extract_u64) || !a.get(5, curvature, extract_str) || !a.get(6, model, extract_str) ||
        !a.get(7, cache, extract_str) || !a.get(8, stream, extract_str) || !a.get(9, damping, extract_f64) ||
        !a.get_optional(10, max_evidence_bytes, extract_u64) || !a.get_optional(11, max_batch_bytes, extract_u64) ||
        !a.get_optional(12, indexed_output, extract_bool)) {
      return nullptr;
    }
    // A zero budget would refuse every batch that carries any data, so it is an error here and not
    // at the first append.
    if (max_batch_bytes == 0) return raise_error(Raised::of(Text::MaxBatchBytes));
    if (tensor_index > kMaxTensorIndex) return raise_error(Raised::of(Text::TensorIndex));
    auto provenance = parse_provenance(curvature, model, cache, stream);
    if (!provenance) return raise_error(provenance.error());
    // The same max_evidence_bytes bounds the spec and the directory. `tensor_name` is moved from
    // and must not be used below.
    auto spec = DravV2KroneckerEvidenceSpec::new_bounded(provenance->curvature, provenance->source, tensor_index,
                                                         std::move(tensor_name), rows, columns, damping,
                                                         max_evidence_bytes);
    if (!spec) return raise_error(kronecker::build_error(spec.error()));
    // The interpreter lock stays held: creating the directories is short and durable.
    auto directory = Qwen36PtqEvidenceDirectory::create_bounded(evidence_dir, max_evidence_bytes);
    if (!directory) return raise_error(kronecker::directory_error(directory.error()));
    // Only one branch runs, so the spec is moved once.
    auto native = indexed_output ? directory->create_indexed_output_builder(std::move(*spec))
                                 : directory->create_builder(std::move(*spec));
    if (!native) return raise_error(kronecker::driver_build_error(native.error()));
    // The Python object is made last, from a complete state; a failure above leaves no half-built
    // builder for Python to hold.
    return g_builder.create_in(type, BuilderState{std::move(*native), std::move(*directory), tensor_index,
                                                  max_batch_bytes, indexed_output});
  });
}

// The builder of a changing call, after the encoding check: the state error when terminal.
template <class Call>
PyObject* with_builder(PyObject* self, bool wants_indexed, const Raised& encoding_error, Call&& call) {
  // `borrowed` lives until `call` has returned, so the builder stays taken while the lock is
  // released inside it. A second thread that calls in meanwhile gets the borrow failure raised and
  // doesn't wait.
  auto borrowed = builder_cell(self).borrow_mut();
  if (!borrowed) return raise_failure(borrowed.error());
  BuilderState& state = **borrowed;
  // This comes before the state check, so append_batch on a finished indexed builder raises the
  // encoding error and not the finished one.
  if (state.indexed_output != wants_indexed) return raise_error(encoding_error);
  if (!state.native) return raise_error(Raised::of(Text::BuilderFinished));
  // Both references are valid only during this call; `call` must not keep them.
  return call(state, *state.native);
}

// Works in a fixed order: convert the arguments, work out the expected element counts, check the
// byte budget, decode, then accumulate without the lock. Every error before the last step leaves
// the accumulated state untouched.
PyObject* builder_append_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"activations_f32le", "samples", "output_factors_f32le",
                                         "token_weights_f64le", "token_mask_u8", nullptr};
    Arguments a(kNames);
    // Views into the caller's own buffers. They are read only while the interpreter lock is held;
    // the native call gets the decoded vectors instead.
    Bytes activations;
    std::uint64_t n = 0;
    OptionalBytes factors, weights, mask;
    if (!a.parse(args, kwargs, "OO|$OOO:append_batch") || !a.get(0, activations, extract_bytes) ||
        !a.get(1, n, extract_u64) || !a.get_optional(2, factors, extract_optional_bytes) ||
        !a.get_optional(3, weights, extract_optional_bytes) || !a.get_optional(4, mask, extract_optional_bytes)) {
      return nullptr;
    }
    const Raised encoding = kronecker::build_error(BuildError::of(BuildError::Kind::EncodingMismatch));
    return with_builder(self, false, encoding, [&](BuilderState& state, DravV2KroneckerEvidenceBuilder& builder) -> PyObject* {
      const DravV2KroneckerEvidenceSpec& spec = builder.spec();
      // A batch is n rows of columns() floats: 3 samples of 4 columns must give 12 floats, which
      // is 48 bytes.
      auto activation_count = kronecker::checked_elements("activations", n, spec.columns());
      if (!activation_count) return raise_error(activation_count.error());
      std::uint64_t factor_count = 0;
      // Output factors are n rows of rows() floats, unlike the activations, which are sized by
      // columns(). When they are absent the count stays 0 and is not used.
      if (factors) {
        auto count = kronecker::checked_elements("output factors", n, spec.rows());
        if (!count) return raise_error(count.error());
        factor_count = *count;
      }
      // Checked before any decoding, so an oversized batch is refused without allocating its
      // copies. With 3 samples, 4 columns and 2 rows, the full set counts 48 + 24 + 24 + 3 = 99
      // bytes: activations, factors, weights and mask.
      Budget budget(state.max_batch_bytes);
      budget.add(activations.size());
      budget.add(factors);
      budget.add(weights);
      budget.add(mask);
      if (!budget.within()) return raise_error(Raised::of(Text::BatchBudget));
      auto x = kronecker::decode_f32le("activations", activations, *activation_count);
      if (!x) return raise_error(x.error());
      // Absence is passed on to the native builder as nullopt. This method doesn't itself check
      // whether the curvature wants factors.
      std::optional<std::vector<float>> g;
      if (factors) {
        auto decoded = kronecker::decode_f32le("output factors", *factors, factor_count);
        if (!decoded) return raise_error(decoded.error());
        g = std::move(*decoded);
      }
      auto fields = decode_token_fields(weights, mask, n);
      if (!fields) return raise_error(fields.error());
      // Declared outside the unlocked block, because the error may be raised only once the
      // interpreter lock is held again.
      Result<void, BuildError> taken;
      {
        // Nothing in this block may touch a Python object. It uses the decoded vectors and the
        // builder, which the borrow in with_builder keeps from other threads.
        ReleaseGil unlocked;
        taken = builder.accumulate_batch(*x, g ? std::optional<std::span<const float>>(*g) : std::nullopt, n,
                                         fields->weights_view(), fields->mask_view());
      }
      if (!taken) return raise_error(kronecker::build_error(taken.error()));
      // Read after the lock is back but still under the borrow, so the pair (input nodes, output
      // nodes) describes the state right after this batch.
      return node_counts(builder.residency());
    });
  });
}

// Takes no activations and no factors: each sample is given by its output index alone, which is
// why a separate native accumulate call is used.
PyObject* builder_append_indexed_identity_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"output_indices_u64le", "samples", "token_weights_f64le", "token_mask_u8",
                                         nullptr};
    Arguments a(kNames);
    Bytes indices;
    std::uint64_t n = 0;
    OptionalBytes weights, mask;
    if (!a.parse(args, kwargs, "OO|$OO:append_indexed_identity_batch") || !a.get(0, indices, extract_bytes) ||
        !a.get(1, n, extract_u64) || !a.get_optional(2, weights, extract_optional_bytes) ||
        !a.get_optional(3, mask, extract_optional_bytes)) {
      return nullptr;
    }
    return with_builder(self, true, Raised::of(Text::IdentityEncoding),
                        [&](BuilderState& state, DravV2KroneckerEvidenceBuilder& builder) -> PyObject* {
      // Tested before the budget and the decoding, so a builder of another curvature is refused
      // whatever the buffers hold.
      if (builder.spec().curvature() != DravV2Curvature::InputHessian) {
        return raise_error(Raised::of(Text::IdentityCurvature));
      }
      // Indices take 8 bytes each, so 1000 samples with weights and mask count 8000 + 8000 + 1000
      // = 17000 bytes.
      Budget budget(state.max_batch_bytes);
      budget.add(indices.size());
      budget.add(weights);
      budget.add(mask);
      if (!budget.within()) return raise_error(Raised::of(Text::BatchBudget));
      auto rows = kronecker::decode_u64le(indices, n);
      if (!rows) return raise_error(rows.error());
      auto fields = decode_token_fields(weights, mask, n);
      if (!fields) return raise_error(fields.error());
      Result<void, BuildError> taken;
      {
        ReleaseGil unlocked;
        taken = builder.accumulate_indexed_identity_batch(*rows, n, fields->weights_view(), fields->mask_view());
      }
      if (!taken) return raise_error(kronecker::build_error(taken.error()));
      return node_counts(builder.residency());
    });
  });
}

// Like append_batch, but each sample names one output row and carries a single factor for it in
// place of a dense row of factors. Factors left out are taken as 1.0.
PyObject* builder_append_indexed_batch(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"activations_f32le", "output_indices_u64le", "samples",
                                         "output_factors_f32le", "token_weights_f64le", "token_mask_u8", nullptr};
    Arguments a(kNames);
    Bytes activations, indices;
    std::uint64_t n = 0;
    OptionalBytes factors, weights, mask;
    if (!a.parse(args, kwargs, "OOO|$OOO:append_indexed_batch") || !a.get(0, activations, extract_bytes) ||
        !a.get(1, indices, extract_bytes) || !a.get(2, n, extract_u64) ||
        !a.get_optional(3, factors, extract_optional_bytes) || !a.get_optional(4, weights, extract_optional_bytes) ||
        !a.get_optional(5, mask, extract_optional_bytes)) {
      return nullptr;
    }
    const Raised encoding = kronecker::build_error(BuildError::of(BuildError::Kind::EncodingMismatch));
    return with_builder(self, true, encoding, [&](BuilderState& state, DravV2KroneckerEvidenceBuilder& builder) -> PyObject* {
      auto activation_count = kronecker::checked_elements("activations", n, builder.spec().columns());
      if (!activation_count) return raise_error(activation_count.error());
      // Must precede the `4 * n` below. For n = 2^62 that product would wrap to 0, and the
      // implicit factors would count as nothing; the largest n let through gives 2^64 - 4, which
      // still fits.
      if (n > kMaxIndexedSamples) return raise_error(Raised::of(Text::IndexedFactorBytes));
      Budget budget(state.max_batch_bytes);
      // Factors left out are still allocated below, so they are charged as if given: 1000 samples
      // cost 4000 bytes here. This also keeps a huge `n` from reaching the allocation, since the
      // default budget allows at most 67108864 implicit factors.
      budget.add(factors ? factors->size() : 4 * n);  // the implicit factors count too
      budget.add(indices.size());
      budget.add(activations.size());
      budget.add(weights);
      budget.add(mask);
      if (!budget.within()) return raise_error(Raised::of(Text::BatchBudget));
      // Decoded before the activations, so a bad index buffer is the error reported when both are
      // bad.
      auto rows = kronecker::decode_u64le(indices, n);
      if (!rows) return raise_error(rows.error());
      auto x = kronecker::decode_f32le("activations", activations, *activation_count);
      if (!x) return raise_error(x.error());
      // Not optional, unlike in append_batch: both branches below leave exactly n values in it,
      // and the native call takes it as a plain argument.
      std::vector<float> g;
      if (factors) {
        // The expected count is n, one factor per sample, and not n times rows().
        auto decoded = kronecker::decode_f32le("indexed output factors", *factors, n);
        if (!decoded) return raise_error(decoded.error());
        g = std::move(*decoded);
      } else if (!try_resize(g, n)) {
        // The allocation depends on a caller's number and not on data already in memory, so its
        // failure is turned into an error that names the buffer.
        return raise_error(Raised::of(Text::Allocate, "indexed output factors"));
      } else {
        // The resize has already given the vector its n elements; this sets each of them to the
        // implicit factor.
        std::fill(g.begin(), g.end(), 1.0f);
      }
      auto fields = decode_token_fields(weights, mask, n);
      if (!fields) return raise_error(fields.error());
      Result<void, BuildError> taken;
      {
        ReleaseGil unlocked;
        taken = builder.accumulate_indexed_output_batch(*x, *rows, g, n, fields->weights_view(), fields->mask_view());
      }
      if (!taken) return raise_error(kronecker::build_error(taken.error()));
      return node_counts(builder.residency());
    });
  });
}

// Runs in two stages, each without the interpreter lock: make the record from the accumulated
// state, then install it in the directory. What a failure does to the builder depends on the stage
// in which it happens.
PyObject* builder_finish(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto borrowed = builder_cell(self).borrow_mut();
    if (!borrowed) return raise_failure(borrowed.error());
    BuilderState& state = **borrowed;
    if (!state.native) return raise_error(Raised::of(Text::BuilderFinished));
    // A Result needs some value before the unlocked block assigns the real one; this allocation
    // error is only a starting value.
    Result<DravV2KroneckerEvidence, BuildError> record = unexpected(BuildError::allocation());
    {
      ReleaseGil unlocked;
      record = state.native->finish();
    }
    // The native finish changes nothing: the builder may take more batches or finish again.
    if (!record) return raise_error(kronecker::build_error(record.error()));
    Result<DravV2EvidenceReceipt, Qwen36PtqDriverError> installed = unexpected(Qwen36PtqDriverError::allocation());
    {
      ReleaseGil unlocked;
      // `record` is a local and the directory belongs to the borrowed state, so no other call can
      // change either while the lock is released.
      installed = state.directory.install(*record);
    }
    if (!installed) {
      // A retryable failure keeps the accumulated state, so the caller can call finish again
      // without sending the batches anew. Any other failure makes the builder terminal, and later
      // appends raise the finished error.
      if (!kronecker::retryable_install_failure(installed.error())) state.native.reset();
      return raise_error(kronecker::publication_error(installed.error()));
    }
    // Done before the receipt object is created: once the record is installed the builder is
    // terminal, even if creating the receipt raises.
    state.native.reset();
    return g_receipt.create(receipt_of(state.tensor_index, *installed));
  });
}

// May be repeated and may follow finish: resetting an empty optional does nothing, and the
// finished error is not raised here. Records already installed are not touched.
PyObject* builder_abort(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    // Abort can't interrupt an append or finish running on another thread; it fails to borrow and
    // raises.
    auto borrowed = builder_cell(self).borrow_mut();
    if (!borrowed) return raise_failure(borrowed.error());
    (*borrowed)->native.reset();
    Py_RETURN_NONE;
  });
}

PyObject* builder_active(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    // A shared borrow, which still fails while a changing call is running on another thread.
    // Reading `active` then raises instead of returning a value that is about to change.
    auto borrowed = builder_cell(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    return PyBool_FromLong((*borrowed)->native.has_value() ? 1 : 0);
  });
}

PyObject* builder_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto borrowed = builder_cell(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    // Every field shown is either kept in the state or derived from whether `native` is there, so
    // the repr works on a terminal builder too.
    const BuilderState& s = **borrowed;
    return to_str(repr_text("KroneckerEvidenceBuilder",
                            {repr_field("tensor_index", s.tensor_index), repr_field("active", s.native.has_value()),
                             repr_field("indexed_output", s.indexed_output),
                             repr_field("max_batch_bytes", s.max_batch_bytes)}));
  });
}

// The append functions take three arguments, which PyCFunction does not, so they are cast through
// a neutral function pointer type; METH_KEYWORDS makes Python call them with all three. The text
// before "--" becomes the signature shown by `inspect`. Its defaults are only text, so a change to
// the arguments must be made here as well.
PyMethodDef kBuilderMethods[] = {
    {"append_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(builder_append_batch)), METH_VARARGS | METH_KEYWORDS,
     "append_batch($self, activations_f32le, samples, *, output_factors_f32le=None, token_weights_f64le=None, "
     "token_mask_u8=None)\n--\n\nAtomically append one row-major binary batch."},
    {"append_indexed_identity_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(builder_append_indexed_identity_batch)), METH_VARARGS | METH_KEYWORDS,
     "append_indexed_identity_batch($self, output_indices_u64le, samples, *, token_weights_f64le=None, "
     "token_mask_u8=None)\n--\n\nAtomically append one sparse indexed embedding batch using the\n"
     "input-Hessian identity-output contract."},
    {"append_indexed_batch", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(builder_append_indexed_batch)), METH_VARARGS | METH_KEYWORDS,
     "append_indexed_batch($self, activations_f32le, output_indices_u64le, samples, *, output_factors_f32le=None, "
     "token_weights_f64le=None, token_mask_u8=None)\n--\n\nAtomically append one sparse indexed output-factor batch."},
    {"finish", builder_finish, METH_NOARGS, "finish($self)\n--\n\nFinalize and atomically publish the canonical record."},
    {"abort", builder_abort, METH_NOARGS,
     "abort($self)\n--\n\nDrop unpublished accumulator state and make this builder terminal."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kBuilderGetters[] = {
    {"active", builder_active, nullptr, "Whether append/finalize operations are still admitted.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The default written for max_evidence_bytes is a literal in the text, while builder_new uses
// kDefaultEvidenceRecordLimit; a change to that constant has to be repeated here.
PyType_Slot kBuilderSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "KroneckerEvidenceBuilder(evidence_dir, tensor_index, tensor_name, rows, columns, curvature, "
                    "source_model_digest, activation_cache_digest, token_stream_digest, damping, *, "
                    "max_evidence_bytes=67108864, max_batch_bytes=..., indexed_output=False)\n--\n\n"
                    "One bounded native producer for a canonical grouped-curvature record.\n\n"
                    "Binary inputs use canonical little-endian IEEE-754 payloads so PyTorch can\n"
                    "pass `tensor.contiguous().cpu().numpy().tobytes()` without constructing\n"
                    "millions of Python scalar objects.")},
    {Py_tp_new, reinterpret_cast<void*>(builder_new)},
    {Py_tp_repr, reinterpret_cast<void*>(builder_repr)},
    {Py_tp_methods, kBuilderMethods},
    {Py_tp_getset, kBuilderGetters},
    {0, nullptr},
};

// ---- KroneckerSharedForwardGroup ----

struct GroupState {
  Qwen36PtqEvidenceDirectory directory;
  // Emptied by abort, by a complete finish, by an install failure that can't be retried, and by an
  // append that failed after some members had already taken the batch.
  std::optional<SharedForwardGroupCore> core;  // none once terminal
  std::uint64_t max_batch_bytes = 0;
};
using GroupCell = BorrowCell<GroupState>;

NativeClass<GroupCell> g_group("quarvel._quarvel.KroneckerSharedForwardGroup");

GroupCell& group_cell(PyObject* self) { return native_data<GroupCell>(self); }

// The fields stand in the order of the Python tuple: (7, "w", 64, 128, 0) is tensor 7, named "w",
// with 64 rows, 128 columns and stream 0.
struct MemberArgument {
  std::uint64_t tensor_index = 0;
  std::string tensor_name;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  // Which activation buffer of append_group feeds this member. It is not checked here but handed
  // on to SharedForwardGroupCore::create.
  std::uint64_t stream_index = 0;
};

constexpr Py_ssize_t kMemberFields = 5;

// Accepts only a tuple of exactly five items; a list of the same values is refused. The items are
// converted in order, and the first that fails ends the conversion.
bool extract_member(PyObject* obj, MemberArgument& out) {
  if (!PyTuple_Check(obj)) return fail_conversion(obj, "PyTuple");
  const Py_ssize_t size = PyTuple_Size(obj);
  if (size != kMemberFields) {
    PyErr_SetString(PyExc_ValueError,
                    format_message("expected tuple of length {}, but got tuple of length {}", kMemberFields, size).c_str());
    return false;
  }
  // PyTuple_GetItem gives borrowed references, so nothing is released here; the tuple keeps the
  // items alive.
  return extract_u64(PyTuple_GetItem(obj, 0), out.tensor_index) && extract_str(PyTuple_GetItem(obj, 1), out.tensor_name) &&
         extract_u64(PyTuple_GetItem(obj, 2), out.rows) && extract_u64(PyTuple_GetItem(obj, 3), out.columns) &&
         extract_u64(PyTuple_GetItem(obj, 4), out.stream_index);
}

bool extract_members(PyObject* obj, std::vector<MemberArgument>& out) { return extract_vec(obj, out, extract_member); }

// Builds one native builder per member from a shared provenance, damping and record limit. Only
// the index, name and shape differ between members, apart from the stream they read.
PyObject* group_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"evidence_dir", "members", "curvature", "source_model_digest",
                                         "activation_cache_digest", "token_stream_digest", "damping",
                                         "max_evidence_bytes", "max_batch_bytes", nullptr};
    Arguments a(kNames);
    std::string evidence_dir, curvature, model, cache, stream;
    std::vector<MemberArgument> members;
    double damping = 0.0;
    std::uint64_t max_evidence_bytes = kDefaultEvidenceRecordLimit, max_batch_bytes = kDefaultMaxBatchBytes;
    if (!a.parse(args, kwargs, "OOOOOOO|$OO:KroneckerSharedForwardGroup") || !a.get(0, evidence_dir, extract_str) ||
        !a.get(1, members, extract_members) || !a.get(2, curvature, extract_str) || !a.get(3, model, extract_str) ||
        !a.get(4, cache, extract_str) || !a.get(5, stream, extract_str) || !a.get(6, damping, extract_f64) ||
        !a.get_optional(7, max_evidence_bytes, extract_u64) || !a.get_optional(8, max_batch_bytes, extract_u64)) {
      return nullptr;
    }
    if (max_batch_bytes == 0) return raise_error(Raised::of(Text::MaxBatchBytes));
    if (members.empty()) return raise_error(Raised::of(Text::MembersEmpty));
    auto provenance = parse_provenance(curvature, model, cache, stream);
    if (!provenance) return raise_error(provenance.error());
    // Comes before the loop over the members because each native builder is created through this
    // directory.
    auto directory = Qwen36PtqEvidenceDirectory::create_bounded(evidence_dir, max_evidence_bytes);
    if (!directory) return raise_error(kronecker::directory_error(directory.error()));
    std::vector<SharedForwardMember> natives;
    natives.reserve(members.size());  // no larger than the list converted above
    std::set<std::uint64_t> seen;
    // Not const, because the name is moved out of each member into its spec.
    for (MemberArgument& m : members) {
      if (m.tensor_index > kMaxTensorIndex) return raise_error(Raised::of(Text::TensorIndex));
      // `second` is false when the index is already in the set: indices 4, 7, 4 fail at the third
      // member. Two members with one index would stand for the same tensor.
      if (!seen.insert(m.tensor_index).second) return raise_error(Raised::of(Text::MembersRepeat));
      auto spec = DravV2KroneckerEvidenceSpec::new_bounded(provenance->curvature, provenance->source, m.tensor_index,
                                                           std::move(m.tensor_name), m.rows, m.columns, damping,
                                                           max_evidence_bytes);
      if (!spec) return raise_error(kronecker::build_error(spec.error()));
      auto builder = directory->create_builder(std::move(*spec));
      if (!builder) return raise_error(kronecker::driver_build_error(builder.error()));
      // The order given by the caller is kept. append_group matches its factor buffers to members
      // by position, so reordering here would pair them wrongly.
      natives.push_back(SharedForwardMember{std::move(*builder), m.stream_index});
    }
    auto core = SharedForwardGroupCore::create(std::move(natives));
    if (!core) return raise_error(kronecker::build_error(core.error()));
    return g_group.create_in(type, GroupState{std::move(*directory), std::move(*core), max_batch_bytes});
  });
}

// Checks the buffer counts first, then the byte budget, then decodes stream by stream and member
// by member, and hands all of it to the core in one call. Errors before that call leave the group
// as it was.
PyObject* group_append(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"activations_f32le", "samples", "output_factors_f32le",
                                         "token_weights_f64le", "token_mask_u8", nullptr};
    Arguments a(kNames);
    // Held items and not bare views, because these buffers may be read in place after the
    // interpreter lock is released. Weights and mask need no such hold, as they are decoded into
    // vectors first.
    std::vector<HeldBytes> activations;
    std::optional<std::vector<HeldBytes>> factors;
    std::uint64_t n = 0;
    OptionalBytes weights, mask;
    if (!a.parse(args, kwargs, "OO|$OOO:append_group") || !a.get(0, activations, extract_held_bytes_vec) ||
        !a.get(1, n, extract_u64) || !a.get_optional(2, factors, extract_optional_held_bytes_vec) ||
        !a.get_optional(3, weights, extract_optional_bytes) || !a.get_optional(4, mask, extract_optional_bytes)) {
      return nullptr;
    }
    // The arguments are converted before the group is borrowed, so a wrong type is reported even
    // when the group is already finished.
    auto borrowed = group_cell(self).borrow_mut();
    if (!borrowed) return raise_failure(borrowed.error());
    GroupState& state = **borrowed;
    if (!state.core) return raise_error(Raised::of(Text::GroupFinished));
    SharedForwardGroupCore& core = *state.core;
    // One buffer per stream, not per member: members that share a stream share its buffer. The
    // error carries the expected and the given count.
    if (activations.size() != core.stream_count()) {
      return raise_error(Raised::of(Text::StreamBuffers, {}, core.stream_count(), activations.size()));
    }
    const bool hessian = core.curvature() == DravV2Curvature::InputHessian;
    // Tests whether the argument was given, not its length, so an empty list is refused as well.
    if (hessian && factors) {
      return raise_error(kronecker::build_error(BuildError::of(BuildError::Kind::InputHessianWithOutput)));
    }
    // Absent factors count as zero buffers, so leaving them out and passing too few give the same
    // error: a group of 3 members reports 3 expected and 0 or 2 given.
    const std::size_t factor_buffers = factors ? factors->size() : 0;
    // Past this check there is one factor buffer for each member, which is what makes
    // `(*factors)[m]` below valid.
    if (!hessian && factor_buffers != core.member_count()) {
      return raise_error(Raised::of(Text::MemberBuffers, {}, core.member_count(), factor_buffers));
    }
    // Each list entry counts at its full length, so the same bytes object listed for two streams
    // counts twice.
    Budget budget(state.max_batch_bytes);
    for (const HeldBytes& b : activations) budget.add(b.view.size());
    if (factors) {
      for (const HeldBytes& b : *factors) budget.add(b.view.size());
    }
    budget.add(weights);
    budget.add(mask);
    if (!budget.within()) return raise_error(Raised::of(Text::BatchBudget));

    // The held buffers never change (a bytearray was copied): their values are read in place.
    std::vector<std::vector<float>> streams(core.stream_count());
    // A view may point into the held buffer or into the storage vector handed to view_f32le beside
    // it. Both therefore have to live until append returns, and the outer vectors get their final
    // size before the loop.
    std::vector<std::span<const float>> stream_views(core.stream_count());
    for (std::size_t k = 0; k < streams.size(); ++k) {
      // Streams may differ in width, so the count is worked out for each: with 3 samples, a stream
      // of 4 columns needs 12 floats and one of 5 needs 15.
      auto count = kronecker::checked_elements("activations", n, core.stream_columns(k));
      if (!count) return raise_error(count.error());
      auto decoded = kronecker::view_f32le("activations", activations[k].view, *count, streams[k]);
      if (!decoded) return raise_error(decoded.error());
      stream_views[k] = *decoded;
    }
    std::vector<std::vector<float>> outputs;
    std::vector<std::span<const float>> output_views;
    // Input-Hessian groups have no factors, and the vectors stay empty for them.
    if (!hessian) {
      outputs.resize(core.member_count());
      output_views.resize(core.member_count());
      for (std::size_t m = 0; m < outputs.size(); ++m) {
        // Sized by the member's own rows: 3 samples for a tensor of 2 rows need 6 floats.
        auto count = kronecker::checked_elements("output factors", n, core.member(m).builder.spec().rows());
        if (!count) return raise_error(count.error());
        auto decoded = kronecker::view_f32le("output factors", (*factors)[m].view, *count, outputs[m]);
        if (!decoded) return raise_error(decoded.error());
        output_views[m] = *decoded;
      }
    }
    auto fields = decode_token_fields(weights, mask, n);
    if (!fields) return raise_error(fields.error());
    // Stays nullopt for input-Hessian, so the core sees "no factors" and not an empty list.
    // Otherwise it refers to `output_views`, which must not change before the call.
    std::optional<std::span<const std::span<const float>>> output_arg;
    if (!hessian) output_arg = std::span<const std::span<const float>>(output_views);

    // A starting value until the unlocked block assigns the real result; `partial` is false in it.
    Result<std::vector<KroneckerResidency>, SharedForwardAppendError> taken = unexpected(
        SharedForwardAppendError{BuildError::allocation(), false});
    {
      ReleaseGil unlocked;
      taken = core.append(stream_views, output_arg, n, fields->weights_view(), fields->mask_view());
    }
    // When `partial` is false the core is kept and the group stays active, so the caller may go
    // on. `taken` is a local, so its error can still be read after the core has been reset.
    if (!taken) {
      // A later member's failure found the members before it advanced: the group is closed.
      if (taken.error().partial) state.core.reset();
      return raise_error(kronecker::build_error(taken.error().error));
    }
    Ref list(PyList_New(static_cast<Py_ssize_t>(taken->size())));
    if (!list) return nullptr;
    for (std::size_t m = 0; m < taken->size(); ++m) {
      PyObject* pair = node_counts((*taken)[m]);
      // An early return drops the list through its Ref. The slots not yet filled are null, which
      // list deallocation allows.
      if (pair == nullptr) return nullptr;
      // Takes over the reference to `pair`, so it must not be released here.
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(m), pair);
    }
    return list.release();
  });
}

// Reduces and installs all members in one unlocked run, then turns the outcome into Python
// objects. The group stays active after a reduction error or a retryable install error.
PyObject* group_finish(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto borrowed = group_cell(self).borrow_mut();
    if (!borrowed) return raise_failure(borrowed.error());
    GroupState& state = **borrowed;
    if (!state.core) return raise_error(Raised::of(Text::GroupFinished));
    const SharedForwardGroupCore& core = *state.core;
    std::vector<EvidenceReceipt> receipts;
    // Reserved here, so that adding a receipt inside the callback doesn't have to grow the vector.
    receipts.reserve(core.member_count());
    // The three ways to fail are kept apart: a member's record couldn't be made, an install
    // returned an error, or an install threw. The callback writes the last two, and they are read
    // only after finish_each has returned.
    std::optional<BuildError> reduction;
    std::optional<Qwen36PtqDriverError> install;
    std::exception_ptr thrown;
    {
      ReleaseGil unlocked;
      // The records are made side by side and installed in member order as they come, up to
      // the first member whose record or install failed. An install runs on a thread of the
      // pool: what it throws comes back here.
      reduction = core.finish_each([&](std::size_t m, DravV2KroneckerEvidence&& record) noexcept {
        // The callback is noexcept, so an exception that left it would end the process. It is
        // stored instead, and false stops further installs.
        try {
          auto installed = state.directory.install(record);
          if (!installed) {
            install = std::move(installed).error();
            return false;
          }
          // The index is read from the member's spec, since the group state keeps no list of
          // indices. Receipts are added in install order, which is member order.
          receipts.push_back(receipt_of(core.member(m).builder.spec().tensor_ordinal(), *installed));
          return true;
        } catch (...) {
          thrown = std::current_exception();
          return false;
        }
      });
    }
    // Rethrown only here, on the calling thread with the interpreter lock held again and inside
    // `guarded`.
    if (thrown) std::rethrow_exception(thrown);
    // Members already published stay published; a retried finish reinstalls them unchanged.
    if (reduction) return raise_error(kronecker::build_error(*reduction));
    // If the third of four members fails to install, the first two stay published and their
    // receipts are dropped. After a retryable error the next finish starts again from the first
    // member and returns all four receipts.
    if (install) {
      if (!kronecker::retryable_install_failure(*install)) state.core.reset();
      return raise_error(kronecker::publication_error(*install));
    }
    // Every member is installed at this point, so the group becomes terminal before the receipt
    // objects are made.
    state.core.reset();
    Ref list(PyList_New(static_cast<Py_ssize_t>(receipts.size())));
    if (!list) return nullptr;
    for (std::size_t m = 0; m < receipts.size(); ++m) {
      PyObject* receipt = g_receipt.create(std::move(receipts[m]));
      if (receipt == nullptr) return nullptr;
      PyList_SetItem(list.get(), static_cast<Py_ssize_t>(m), receipt);
    }
    return list.release();
  });
}

// Like the builder's abort, this may be repeated and may follow finish; it raises only when
// another call holds the group.
PyObject* group_abort(PyObject* self, PyObject*) {
  return guarded([&]() -> PyObject* {
    auto borrowed = group_cell(self).borrow_mut();
    if (!borrowed) return raise_failure(borrowed.error());
    (*borrowed)->core.reset();
    Py_RETURN_NONE;
  });
}

PyObject* group_active(PyObject* self, void*) {
  return guarded([&]() -> PyObject* {
    auto borrowed = group_cell(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    return PyBool_FromLong((*borrowed)->core.has_value() ? 1 : 0);
  });
}

PyObject* group_repr(PyObject* self) {
  return guarded([&]() -> PyObject* {
    auto borrowed = group_cell(self).borrow();
    if (!borrowed) return raise_failure(borrowed.error());
    const GroupState& s = **borrowed;
    // The counts live in the core, so a terminal group shows 0 members and 0 streams, whatever it
    // was built with.
    const std::size_t members = s.core ? s.core->member_count() : 0;
    const std::size_t streams = s.core ? s.core->stream_count() : 0;
    return to_str(repr_text("KroneckerSharedForwardGroup",
                            {repr_field("members", members), repr_field("streams", streams),
                             repr_field("active", s.core.has_value()), repr_field("max_batch_bytes", s.max_batch_bytes)}));
  });
}

PyMethodDef kGroupMethods[] = {
    {"append_group", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(group_append)), METH_VARARGS | METH_KEYWORDS,
     "append_group($self, activations_f32le, samples, *, output_factors_f32le=None, token_weights_f64le=None, "
     "token_mask_u8=None)\n--\n\nAtomically append one shared batch: one buffer per input stream, one\n"
     "dense output-factor buffer per member (omitted for input-hessian)."},
    {"finish", group_finish, METH_NOARGS,
     "finish($self)\n--\n\nFinalize and atomically publish every member record in member order.\n\n"
     "Reinstalling byte-identical records is idempotent, so a retryable\n"
     "publication failure keeps the group active and a retried finish\n"
     "republishes already-installed members without conflict."},
    {"abort", group_abort, METH_NOARGS,
     "abort($self)\n--\n\nDrop unpublished accumulator state and make this group terminal."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGroupGetters[] = {
    {"active", group_active, nullptr, "Whether append/finalize operations are still admitted.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// As in the builder's text, the max_evidence_bytes default is a literal, while group_new uses
// kDefaultEvidenceRecordLimit; the two have to be changed together.
PyType_Slot kGroupSlots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "KroneckerSharedForwardGroup(evidence_dir, members, curvature, source_model_digest, "
                    "activation_cache_digest, token_stream_digest, damping, *, max_evidence_bytes=67108864, "
                    "max_batch_bytes=...)\n--\n\n"
                    "Shared-forward producer group: one calibration batch feeds many tensors.\n\n"
                    "Dense output factors only; embedding tables keep the standalone\n"
                    "indexed-output [`KroneckerEvidenceBuilder`] path.")},
    {Py_tp_new, reinterpret_cast<void*>(group_new)},
    {Py_tp_repr, reinterpret_cast<void*>(group_repr)},
    {Py_tp_methods, kGroupMethods},
    {Py_tp_getset, kGroupGetters},
    {0, nullptr},
};

const ReceiptSpec<EvidenceReceipt> kReceiptSpec{
    .doc = "Exact receipt for one atomically published grouped-curvature record.",
    .getters = kReceiptGetters,
    .repr = kReceiptRepr,
};

// The parser's own table of the kinds a record holds, so that Python names them as the
// native calls accept them: a tuple of (text, byte) in record order.
PyObject* evidence_curvature_kinds(PyObject*, PyObject*) {
  return guarded([]() -> PyObject* {
    const auto kinds = kronecker::record_curvatures();
    // The tuple is sized from the parser's table, so a kind added there appears in Python without
    // a change here.
    Ref out(PyTuple_New(static_cast<Py_ssize_t>(kinds.size())));
    if (!out) return nullptr;
    for (std::size_t i = 0; i < kinds.size(); ++i) {
      Ref text(to_str(kinds[i].text));
      Ref byte(PyLong_FromUnsignedLong(static_cast<std::uint8_t>(kinds[i].kind)));
      if (!text || !byte) return nullptr;
      // PyTuple_Pack takes references of its own, so `text` and `byte` still release theirs at the
      // end of each round.
      PyObject* row = PyTuple_Pack(2, text.get(), byte.get());
      // PyTuple_SetItem takes over `row` even when it fails, so the early return has nothing to
      // release but the outer tuple, which its Ref drops.
      if (row == nullptr || PyTuple_SetItem(out.get(), static_cast<Py_ssize_t>(i), row) != 0) return nullptr;
    }
    return out.release();
  });
}

}  // namespace

// Outside the unnamed namespace, like the make functions below, so that other source files can
// refer to it.
PyMethodDef kEvidenceCurvatureKindsDef = {
    "_evidence_curvature_kinds", evidence_curvature_kinds, METH_NOARGS,
    "_evidence_curvature_kinds()\n--\n\n"
    "The curvature kinds an evidence record holds, as a tuple of (text, byte) in record order: the "
    "text the evidence builders and the capture session take and the byte a record stores."};

PyObject* make_kronecker_evidence_builder_class(PyObject* module) { return g_builder.make(kBuilderSlots, module); }
PyObject* make_kronecker_shared_forward_group_class(PyObject* module) { return g_group.make(kGroupSlots, module); }
// The finish methods of both other classes return instances of this one, so it has to be made
// before either of them publishes a record.
PyObject* make_kronecker_evidence_receipt_class(PyObject* module) { return g_receipt.make(kReceiptSpec, module); }

}  // namespace quarvel::py
