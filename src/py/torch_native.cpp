// The native ternary linear layer behind PyTorch: its forward and vector-Jacobian product
// over DLPack tensors, and the packed-weight cache that spares them re-quantising the master
// on every call.
#include "py/torch_native.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "format/row_codecs.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"
#include "py/convert.hpp"
#include "py/dlpack.hpp"
#include "py/registry.hpp"
#include "runtime/registry.hpp"

namespace quarvel::py {

// Process-wide counters, changed by locked_lookup and shown by cache_info. A stale entry met by a
// call with scales counts as one invalidation and one miss; a call without scales that finds no
// entry counts as neither a hit nor a miss.
PackedLinearCacheStats CACHE_STATS;

// Made on first use through a function-local static, whose initialisation C++ makes safe against
// concurrent first calls.
PackedLinearCache& CACHE() {
  // Never destroyed: its weak references must not be released after the interpreter is gone.
  static PackedLinearCache* const cache = new PackedLinearCache();
  return *cache;
}

namespace {

constexpr float kSmallestNormal = std::numeric_limits<float>::min();  // 1.1754944e-38

PyObject* none() { Py_RETURN_NONE; }

// References dropped while the cache mutex is held, released once it is not: releasing a
// Python object may run arbitrary code, which could come back into the cache.
class DeferredRelease {
 public:
  DeferredRelease() = default;
  DeferredRelease(const DeferredRelease&) = delete;
  DeferredRelease& operator=(const DeferredRelease&) = delete;
  // Needs the interpreter lock. An instance must be declared before the CacheLock in the same or
  // an outer scope, because C++ destroys locals in reverse order and the mutex must be free by the
  // time these references drop.
  ~DeferredRelease() {
    for (PyObject* object : objects_) Py_XDECREF(object);
  }
  // Takes over one reference that the caller owns; it does not add one of its own.
  void add(PyObject* object) { objects_.push_back(object); }
  // Room for `count` more, so that adds made while the cache changes cannot fail halfway.
  void reserve_more(std::size_t count) { objects_.reserve(objects_.size() + count); }

 private:
  std::vector<PyObject*> objects_;
};

// The locked cache. An exception that unwinds out of a locked section poisons it for good.
class CacheLock {
 public:
  // The count of exceptions in flight is noted at the start, so a lock taken during some earlier
  // unwinding is not mistaken for a failed section. Only a rise above that count poisons the
  // cache.
  explicit CacheLock(PackedLinearCache& cache)
      : cache_(cache), lock_(cache.mutex), exceptions_(std::uncaught_exceptions()) {}
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;
  ~CacheLock() {
    // The destructor body runs before the members are destroyed, so the flag is written while the
    // mutex is still held.
    if (std::uncaught_exceptions() > exceptions_) cache_.poisoned = true;
  }
  std::deque<CacheEntry>& entries() { return cache_.entries; }
  bool poisoned() const { return cache_.poisoned; }

 private:
  PackedLinearCache& cache_;
  std::lock_guard<std::mutex> lock_;
  int exceptions_;
};

// Ready-made failures, so that code under the lock can just point at one, as cache_info does, and
// raise it after unlocking.
const Failure kPoisoned = runtime_error("ternary packed-weight cache lock is poisoned");
const Failure kOutOfMemory = memory_error();

// PyWeakref_GetObject returns a borrowed reference, and gives None once the referent is gone, so
// nothing has to be released here.
bool owner_dead(const CacheEntry& entry) { return PyWeakref_GetObject(entry.owner) == Py_None; }

// Drops entries whose owner was collected, keeping the others in order.
void purge(std::deque<CacheEntry>& entries, DeferredRelease& released) {
  // With entries A, B, C and the owner of B collected, the order becomes A, C, B and kept points
  // at B. Keeping the survivors in order matters because position in the queue records how
  // recently an entry was used.
  auto kept = std::stable_partition(entries.begin(), entries.end(), [](const CacheEntry& e) { return !owner_dead(e); });
  // The room is reserved before the first reference is handed over. If the reservation throws, the
  // queue is reordered at most and still owns each of its references.
  released.reserve_more(static_cast<std::size_t>(entries.end() - kept));
  for (auto it = kept; it != entries.end(); ++it) released.add(it->owner);
  entries.erase(kept, entries.end());
}

// A Python error taken aside, to be raised later or dropped.
class SavedError {
 public:
  SavedError() = default;
  SavedError(const SavedError&) = delete;
  SavedError& operator=(const SavedError&) = delete;
  ~SavedError() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }
  // PyErr_Fetch clears Python's error indicator and hands over the three references, so other
  // Python calls can be made while the error is set aside.
  void fetch() { PyErr_Fetch(&type_, &value_, &traceback_); }
  // PyErr_Restore takes the references back, so the pointers are nulled to keep the destructor
  // from releasing them a second time.
  void restore() {
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
  }

 private:
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

// Whole blocks at a time without an early exit, so the test runs in vector lanes: a
// master can hold millions of values and is tested on every call that carries scales.
bool all_finite(std::span<const float> values) {
  // In an IEEE float, exponent bits that are all ones mark infinity and NaN alike, so one integer
  // comparison covers both, whatever the sign.
  constexpr std::uint32_t kExponent = 0x7F800000u;
  constexpr std::size_t kBlock = 4096;
  for (std::size_t first = 0; first < values.size(); first += kBlock) {
    // The last block may be short: 5000 values are tested as 4096 and then 904. An empty span
    // skips the loop and counts as finite.
    const std::size_t len = std::min(kBlock, values.size() - first);
    std::uint32_t special = 0;
    for (std::size_t i = 0; i < len; ++i) {
      std::uint32_t bits;
      // Copying the bytes reads the bit pattern without breaking the aliasing rules that a pointer
      // cast would.
      std::memcpy(&bits, values.data() + first + i, 4);
      special |= static_cast<std::uint32_t>((bits & kExponent) == kExponent);
    }
    // The early exit sits between blocks, so a special value costs at most the rest of its own
    // block.
    if (special != 0) return false;
  }
  return true;
}

// The row's divisor: the scale, but never below the smallest normal, and that normal for NaN
// (std::max with a NaN first argument would return the NaN).
float divisor(float scale) { return std::isnan(scale) ? kSmallestNormal : std::max(scale, kSmallestNormal); }

Trit ternarise(float w, float d) {
  const float q = w / d;
  // A NaN quotient, for instance from a NaN weight, is mapped to 0 explicitly.
  if (std::isnan(q)) return 0;
  const float r = std::nearbyint(q);  // the default rounding mode: ties to even
  return static_cast<Trit>(r > 0.0f ? 1 : (r < 0.0f ? -1 : 0));
}

// Found in the cache, or built and inserted; null when neither is possible.
using Lookup = Result<std::shared_ptr<const PackedLinear>, Failure>;

// What has to match for an entry to be reused, besides the owner. Neither the weights nor the
// scales are compared, so a change made in place at the same address is noticed only if the caller
// passes a new version or storage identity.
struct CallKey {
  std::uint64_t parameter_version, storage_identity, data_address, byte_offset, rows, cols;
};

// The lookup proper, under the cache lock. An allocation may throw at any step; each step
// is ordered so that the queue and every reference stay consistent if it does.
Lookup locked_lookup(std::deque<CacheEntry>& entries, PyObject* owner, std::span<const float> master,
                     std::optional<std::span<const float>> scales, const CallKey& key,
                     const TernaryBackend& backend, PyObject* weak, DeferredRelease& released,
                     bool& weak_failed) {
  // Dead owners go first, so the search below meets live entries and the capacity is not spent on
  // masters that no longer exist.
  purge(entries, released);
  // Owners are matched by object identity, not by equality. There is at most one entry per owner,
  // since a stale match is erased below before a new entry is pushed.
  auto it = std::find_if(entries.begin(), entries.end(),
                         [&](const CacheEntry& e) { return PyWeakref_GetObject(e.owner) == owner; });
  if (it != entries.end()) {
    const CacheEntry& entry = *it;
    if (entry.parameter_version == key.parameter_version && entry.storage_identity == key.storage_identity &&
        entry.data_address == key.data_address && entry.byte_offset == key.byte_offset &&
        entry.packed->rows == key.rows && entry.packed->cols == key.cols) {
      CACHE_STATS.hits.fetch_add(1, std::memory_order_relaxed);
      // For A, B, C with a hit on C the queue becomes C, A, B. The reference named entry now
      // denotes another element's slot, which is why the result is read from the front.
      std::rotate(entries.begin(), it, it + 1);  // to the front, without allocating
      return entries.front().packed;
    }
    // The owner matches but the key does not, so the entry is out of date. It is dropped even when
    // no scales came with the call and nothing can be built in its place.
    CACHE_STATS.invalidations.fetch_add(1, std::memory_order_relaxed);
    released.reserve_more(1);
    released.add(entry.owner);
    entries.erase(it);
  }
  // Without scales the call is a probe: the null result reaches Python as None, telling the caller
  // that no usable packed weight is held.
  if (!scales) return nullptr;
  // Counted before the build, so a build that fails is still a miss.
  CACHE_STATS.misses.fetch_add(1, std::memory_order_relaxed);
  QV_ASSIGN_OR_RETURN(auto packed, build_packed(master, *scales, key.rows, key.cols, backend));
  // An entry needs a weak reference to its owner. The flag sends cached_packed back to the saved
  // Python error, which must not be raised while the lock is held.
  if (weak == nullptr) {
    weak_failed = true;
    return nullptr;
  }
  // After the push the evicted owners must be recorded without a possible throw, so the room is
  // made beforehand. A queue already at capacity needs one slot; a shorter one needs none.
  released.reserve_more(entries.size() + 1 > kCacheCapacity ? entries.size() + 1 - kCacheCapacity : 0);
  // If this push throws, the deque is unchanged and the weak reference still has its single owner,
  // the release list in cached_packed.
  entries.push_front({weak, packed, key.parameter_version, key.storage_identity, key.data_address, key.byte_offset});
  Py_INCREF(weak);  // the entry's own reference, taken once the entry exists
  // The back holds the entry unused for longest, because hits and inserts both go to the front.
  // Callers still using an evicted weight keep it alive through their own shared_ptr.
  while (entries.size() > kCacheCapacity) {
    released.add(entries.back().owner);
    entries.pop_back();
  }
  return packed;
}

// Wraps locked_lookup with what must happen outside the mutex: making the weak reference before
// it, and releasing references and raising Python errors after it.
Lookup cached_packed(PyObject* owner, std::span<const float> master, std::optional<std::span<const float>> scales,
                     const CallKey& key, const TernaryBackend& backend) {
  // Declared ahead of the lambda that takes the lock, so it outlives the lock on each path out.
  DeferredRelease released;
  // The weak reference is made before the lock (making it may allocate, and so collect);
  // an owner that cannot have one fails only where an entry would be inserted.
  SavedError weak_error;
  PyObject* weak = PyWeakref_NewRef(owner, nullptr);
  if (weak == nullptr) {
    // The error is set aside because a hit, or a call without scales, may still succeed without
    // the weak reference. If it is not needed, SavedError drops it.
    weak_error.fetch();
  } else {
    released.add(weak);  // the cache takes its own reference if it keeps it
  }
  bool weak_failed = false;
  Lookup found = [&]() -> Lookup {
    // The lock lives inside the lambda while the catch clauses sit in its scope, so an allocation
    // failure is over before the lock's destructor compares exception counts.
    CacheLock lock(CACHE());
    if (lock.poisoned()) return unexpected(kPoisoned);
    // Running out of memory is the request's failure, not the cache's: every change below
    // leaves the queue whole if an allocation throws, so the error is caught here, before
    // it could unwind through the lock and poison the cache for the rest of the process.
    try {
      return locked_lookup(lock.entries(), owner, master, scales, key, backend, weak, released, weak_failed);
    } catch (const std::bad_alloc&) {
      return unexpected(kOutOfMemory);
    } catch (const std::length_error&) {
      return unexpected(kOutOfMemory);
    }
  }();
  if (weak_failed) {
    // The original error becomes current again here, with the mutex free, and pending_error then
    // carries it in the failure.
    weak_error.restore();
    return unexpected(pending_error());
  }
  return found;
}

struct LinearGeometry {
  std::vector<std::uint64_t> input_shape;
  std::vector<std::uint64_t> master_shape;
  std::uint64_t batch = 1;
  std::uint64_t rows = 0;
  std::uint64_t cols = 0;
};

// The cache key of one call: the master's version and storage, where its data lies, and the shape.
CallKey call_key(std::uint64_t version, std::uint64_t storage, const DLTensor& master, const LinearGeometry& g) {
  return {version, storage, static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(master.data)),
          master.byte_offset, g.rows, g.cols};
}

// Treats the leading input dimensions as one batch. Input [2, 3, 8] with master [16, 8] gives
// batch 6, rows 16 and cols 8; a one-dimensional input gives batch 1, because the loop does not
// run.
Result<LinearGeometry, std::string> linear_geometry(const DLTensor& input, const DLTensor& master) {
  LinearGeometry g;
  QV_ASSIGN_OR_RETURN(g.input_shape, tensor_shape(input, "input"));
  QV_ASSIGN_OR_RETURN(g.master_shape, tensor_shape(master, "master"));
  if (g.input_shape.empty()) return unexpected(std::string("ternary Linear input must have at least one dimension"));
  if (g.master_shape.size() != 2) return unexpected(std::string("ternary Linear master must have rank 2"));
  if (g.master_shape[1] != g.input_shape.back()) {
    return unexpected(std::string("ternary Linear input width does not match master weight"));
  }
  g.rows = g.master_shape[0];
  g.cols = g.master_shape[1];
  for (std::size_t i = 0; i + 1 < g.input_shape.size(); ++i) {
    // Multiplies into batch with an overflow check, so a huge shape is reported instead of
    // wrapping to a small count that would size the output wrongly.
    if (!checked_mul_into(g.batch, g.input_shape[i])) {
      return unexpected(format_message("{} element count overflows the host address space", "input batch"));
    }
  }
  return g;
}

// Scales are one per output row, so the shape must be exactly [rows]; [rows, 1] is refused even
// though it holds as many values.
Result<std::span<const float>, std::string> projection_scale_values(const DLTensor& tensor, std::uint64_t rows) {
  QV_ASSIGN_OR_RETURN(const auto shape, tensor_shape(tensor, "projection scales"));
  if (shape.size() != 1 || shape[0] != rows) {
    return unexpected(std::string("projection scale shape does not match output width"));
  }
  return cpu_f32(tensor, "projection scales");
}

// The input, the master and the optional projection scales, read in place, in that order.
struct LinearOperands {
  std::span<const float> x;
  std::span<const float> w;
  std::optional<std::span<const float>> scales;
};

// A null scales pointer leaves the optional empty. The spans point into the imported tensors'
// memory, so those tensors must outlive the returned operands.
Result<LinearOperands, std::string> linear_operands(const ImportedTensor& input, const ImportedTensor& master,
                                                    const ImportedTensor* scales, const LinearGeometry& g) {
  LinearOperands out;
  QV_ASSIGN_OR_RETURN(out.x, cpu_f32(input.tensor(), "input"));
  QV_ASSIGN_OR_RETURN(out.w, cpu_f32(master.tensor(), "master"));
  if (scales != nullptr) {
    QV_ASSIGN_OR_RETURN(out.scales, projection_scale_values(scales->tensor(), g.rows));
  }
  return out;
}

// Zeroes the gradient entries whose mask bit is clear. Bit b of word w stands for element 64 * w +
// b in row-major order, the layout strict_ste_mask_words writes.
void apply_strict_ste_mask(std::span<float> grad, std::span<const std::uint64_t> mask) {
  for (std::size_t w = 0; w < mask.size(); ++w) {
    const std::size_t first = w * 64;
    const std::size_t count = std::min<std::size_t>(64, grad.size() - first);
    const std::uint64_t word = mask[w];
    // The last word may cover fewer than 64 elements: for 130 elements it covers 2 and full is
    // 0b11. A full word is handled apart because shifting a 64-bit value by 64 is undefined in
    // C++.
    const std::uint64_t full = count == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << count) - 1);
    // Words that pass everything or nothing are settled in one step; the bit loop is left for the
    // mixed ones.
    if ((word & full) == full) continue;
    if ((word & full) == 0) {
      std::fill_n(grad.begin() + first, count, 0.0f);
      continue;
    }
    for (std::size_t b = 0; b < count; ++b) {
      if (((word >> b) & 1) == 0) grad[first + b] = 0.0f;
    }
  }
}

// The two caller-supplied identities, each an int in 0..2^64 - 1 named in its conversion error.
bool identities(PyObject* version_arg, PyObject* storage_arg, std::uint64_t& version, std::uint64_t& storage) {
  if (!extract_u64(version_arg, version)) {
    argument_error("parameter_version");
    return false;
  }
  if (!extract_u64(storage_arg, storage)) {
    argument_error("storage_identity");
    return false;
  }
  return true;
}

// Replaces the last input dimension by the row count: input [2, 3, 8] with 16 rows gives [2, 3,
// 16]. The backward pass requires grad_output to have this very shape.
std::vector<std::uint64_t> output_shape(const LinearGeometry& g) {
  auto shape = g.input_shape;
  shape.back() = g.rows;
  return shape;
}

// Imports and checks the tensors, finds or builds the packed master, multiplies without the
// interpreter lock and exports the result. None is a refusal without an error, given for
// non-finite values or when no packed weight is at hand and no scales were passed.
PyObject* linear_forward(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"input",        "master",           "bias",           "projection_scales",
                                     "master_owner", "parameter_version", "storage_identity", nullptr};
    PyObject *input_arg, *master_arg, *bias_arg, *scales_arg, *owner, *version_arg, *storage_arg;
    // The seven arguments are all required; an absent bias or absent scales are passed as None.
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOO:_ternary_linear_cpu_dlpack", const_cast<char**>(keywords),
                                     &input_arg, &master_arg, &bias_arg, &scales_arg, &owner, &version_arg,
                                     &storage_arg)) {
      return nullptr;
    }
    std::uint64_t version, storage;
    if (!identities(version_arg, storage_arg, version, storage)) return nullptr;
    // These hold the memory that the spans below point into, so they are declared at function
    // level and last past the native product.
    ImportedTensor input, master, bias, scales_tensor;
    if (!import_dlpack(input_arg, input) || !import_dlpack(master_arg, master)) return nullptr;
    const bool has_bias = bias_arg != Py_None;
    const bool has_scales = scales_arg != Py_None;
    if (has_bias && !import_dlpack(bias_arg, bias)) return nullptr;
    if (has_scales && !import_dlpack(scales_arg, scales_tensor)) return nullptr;

    auto geometry = linear_geometry(input.tensor(), master.tensor());
    if (!geometry) return raise_value_error(geometry.error());
    const LinearGeometry& g = *geometry;
    auto operands = linear_operands(input, master, has_scales ? &scales_tensor : nullptr, g);
    if (!operands) return raise_value_error(operands.error());
    const auto& [x, w, scales] = *operands;
    if (!all_finite(x)) return none();
    // Non-finite scales would be cached and applied to every later product: declined.
    if (scales && (!all_finite(*scales) || !all_finite(w))) return none();
    std::span<const float> bias_values;
    if (has_bias) {
      auto shape = tensor_shape(bias.tensor(), "bias");
      if (!shape) return raise_value_error(shape.error());
      if (shape->size() != 1 || (*shape)[0] != g.rows) {
        return raise_value_error("ternary Linear bias shape does not match output width");
      }
      auto b = cpu_f32(bias.tensor(), "bias");
      if (!b) return raise_value_error(b.error());
      bias_values = *b;
    }
    auto backend = cpu_backend();
    if (!backend) return raise_error(backend.error());
    // The key is taken from the imported master itself, so a tensor that moved or changed shape
    // misses even if the caller's version is unchanged.
    const CallKey key = call_key(version, storage, master.tensor(), g);
    auto packed = cached_packed(owner, w, scales, key, **backend);
    if (!packed) return raise_failure(packed.error());
    // A null pointer inside a successful result is the probe that found nothing, as opposed to the
    // failure handled just above.
    if (!*packed) return none();
    const auto elements = checked_mul(g.batch, g.rows);
    if (!elements) return raise_value_error("ternary Linear output element count overflows");
    const std::uint64_t count = *elements;
    std::vector<float> y(count, 0.0f);
    Result<void, BackendError> product;
    {
      // The local shared_ptr keeps the packed weight alive even if another thread evicts it or
      // clears the cache during the product.
      ReleaseGil released;
      product = (*backend)->mpgemm(x, *(*packed)->buffer, (*packed)->scales, y, {g.batch, g.rows, g.cols},
                                   TernaryFormat::Tq2_0);
      // The bias is added once per batch row, and only after a successful product; y is laid out
      // as batch rows of g.rows values.
      if (product && has_bias) {
        for (std::uint64_t i = 0; i < g.batch; ++i) {
          float* row = y.data() + i * g.rows;
          for (std::uint64_t j = 0; j < g.rows; ++j) row[j] = bias_values[j] + row[j];
        }
      }
    }
    if (!product) return raise_failure(to_failure_in("native ternary Linear failed: ", product.error()));
    return export_array(output_shape(g), std::move(y), "native output");
  });
}

// Follows the same path as linear_forward, using the same cache key, then returns the gradients
// for input, master and bias as a tuple. With scales given it can rebuild an evicted weight;
// without them it answers None.
PyObject* linear_backward(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* keywords[] = {"grad_output",  "input",
                                     "master",       "projection_scales",
                                     "master_owner", "parameter_version",
                                     "storage_identity", "has_bias",
                                     nullptr};
    PyObject *grad_arg, *input_arg, *master_arg, *scales_arg, *owner, *version_arg, *storage_arg, *has_bias_arg;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOO:_ternary_linear_backward_cpu_dlpack",
                                     const_cast<char**>(keywords), &grad_arg, &input_arg, &master_arg, &scales_arg,
                                     &owner, &version_arg, &storage_arg, &has_bias_arg)) {
      return nullptr;
    }
    std::uint64_t version, storage;
    if (!identities(version_arg, storage_arg, version, storage)) return nullptr;
    // Only True and False are accepted, so a bias tensor or an integer passed by mistake raises a
    // TypeError and is not read as a truth value.
    if (!PyBool_Check(has_bias_arg)) {
      PyErr_SetString(PyExc_TypeError, "argument 'has_bias' must be a bool");
      return nullptr;
    }
    const bool has_bias = has_bias_arg == Py_True;
    ImportedTensor grad, input, master, scales_tensor;
    if (!import_dlpack(grad_arg, grad) || !import_dlpack(input_arg, input) || !import_dlpack(master_arg, master)) {
      return nullptr;
    }
    const bool has_scales = scales_arg != Py_None;
    if (has_scales && !import_dlpack(scales_arg, scales_tensor)) return nullptr;

    auto geometry = linear_geometry(input.tensor(), master.tensor());
    if (!geometry) return raise_value_error(geometry.error());
    const LinearGeometry& g = *geometry;
    auto grad_shape = tensor_shape(grad.tensor(), "grad_output");
    if (!grad_shape) return raise_value_error(grad_shape.error());
    // With this check grad_output holds batch * rows values, which is what the native product is
    // told to expect.
    if (*grad_shape != output_shape(g)) {
      return raise_value_error("ternary Linear grad_output shape does not match forward output");
    }
    auto go = cpu_f32(grad.tensor(), "grad_output");
    if (!go) return raise_value_error(go.error());
    auto operands = linear_operands(input, master, has_scales ? &scales_tensor : nullptr, g);
    if (!operands) return raise_value_error(operands.error());
    const auto& [x, w, scales] = *operands;
    if (scales && (!all_finite(*scales) || !all_finite(w))) return none();
    auto backend = cpu_backend();
    if (!backend) return raise_error(backend.error());
    const CallKey key = call_key(version, storage, master.tensor(), g);
    auto packed = cached_packed(owner, w, scales, key, **backend);
    if (!packed) return raise_failure(packed.error());
    if (!*packed) return none();
    std::vector<float> grad_input(g.batch * g.cols, 0.0f), grad_master(g.rows * g.cols, 0.0f);
    // Without a bias this stays empty, and the backend is given nullopt instead of an empty span.
    std::vector<float> grad_bias(has_bias ? g.rows : 0, 0.0f);
    Result<void, BackendError> product;
    {
      ReleaseGil released;
      product = (*backend)->mpgemm_projected_vjp(
          x, *(*packed)->buffer, (*packed)->scales, *go, grad_input, grad_master, {g.batch, g.rows, g.cols},
          has_bias ? std::optional<std::span<float>>(grad_bias) : std::nullopt, TernaryFormat::Tq2_0);
    }
    if (!product) return raise_failure(to_failure_in("native ternary Linear backward failed: ", product.error()));
    // The mask was built together with the packed weight, from the master and scales of that time,
    // so it matches the trits the product used.
    apply_strict_ste_mask(grad_master, (*packed)->mask);
    Ref gi(export_array(g.input_shape, std::move(grad_input), "native grad_input"));
    if (!gi) return nullptr;
    Ref gm(export_array({g.rows, g.cols}, std::move(grad_master), "native grad_master"));
    if (!gm) return nullptr;
    // The third slot is None when there is no bias, so the tuple has three items either way.
    Ref gb = has_bias ? Ref(export_array({g.rows}, std::move(grad_bias), "native grad_bias")) : Ref::borrow(Py_None);
    if (!gb) return nullptr;
    // PyTuple_Pack takes its own references, so the three Refs can drop theirs on return.
    return PyTuple_Pack(3, gi.get(), gm.get(), gb.get());
  });
}

// Reads the counters and the entry count in one locked section, then builds the dictionary with
// the mutex free.
PyObject* cache_info(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    std::uint64_t entries = 0, hits = 0, invalidations = 0, misses = 0;
    // Raised once the lock is released: making an exception object may run Python code.
    const Failure* failure = nullptr;
    {
      DeferredRelease released;
      CacheLock lock(CACHE());
      if (lock.poisoned()) {
        failure = &kPoisoned;
      } else {
        try {
          // Collected owners are purged first, so the reported entry count covers live masters
          // only. Asking for the figures can therefore shrink the cache.
          purge(lock.entries(), released);
        } catch (const std::bad_alloc&) {
          failure = &kOutOfMemory;  // caught under the lock, which it must not poison
        }
      }
      if (failure == nullptr) {
        entries = lock.entries().size();
        hits = CACHE_STATS.hits.load(std::memory_order_relaxed);
        invalidations = CACHE_STATS.invalidations.load(std::memory_order_relaxed);
        misses = CACHE_STATS.misses.load(std::memory_order_relaxed);
      }
    }
    if (failure != nullptr) return raise_failure(*failure);
    Ref dict(PyDict_New());
    if (!dict) return nullptr;
    const std::pair<const char*, std::uint64_t> items[] = {
        {"capacity", kCacheCapacity}, {"entries", entries}, {"hits", hits},
        {"invalidations", invalidations}, {"misses", misses}};
    for (const auto& [name, value] : items) {
      // PyDict_SetItemString does not take over the reference, so the Ref releases it after each
      // insertion.
      Ref number(PyLong_FromUnsignedLongLong(value));
      if (!number || PyDict_SetItemString(dict.get(), name, number.get()) != 0) return nullptr;
    }
    return dict.release();
  });
}

// Empties the cache and zeroes the counters. A poisoned cache is refused here as well, so clearing
// does not repair it, and the counters then keep their values.
PyObject* cache_clear(PyObject*, PyObject*) {
  return guarded([&]() -> PyObject* {
    {
      DeferredRelease released;
      std::deque<CacheEntry> dropped;
      bool poisoned = false;
      {
        CacheLock lock(CACHE());
        poisoned = lock.poisoned();
        // Swapping with an empty queue does the locked part in one short step; the packed weights
        // and owner references are let go after the inner scope has unlocked.
        if (!poisoned) dropped.swap(lock.entries());
      }
      if (poisoned) return raise_failure(kPoisoned);
      for (auto& entry : dropped) released.add(entry.owner);
    }
    CACHE_STATS.hits.store(0, std::memory_order_relaxed);
    CACHE_STATS.misses.store(0, std::memory_order_relaxed);
    CACHE_STATS.invalidations.store(0, std::memory_order_relaxed);
    return none();
  });
}

}  // namespace

// Builds one bit per master element, row after row, set where the element lies strictly inside its
// row's scale. With scale 0.5, a weight of 0.4 gives 0.8 and passes; 0.5 gives exactly 1 and is
// blocked.
Result<std::vector<std::uint64_t>, Failure> strict_ste_mask_words(std::span<const float> master,
                                                                    std::span<const float> scales,
                                                                    std::uint64_t rows, std::uint64_t cols) {
  const auto product = checked_mul(rows, cols);
  if (!product) return unexpected(value_error("strict STE mask element count overflows"));
  const std::uint64_t count = *product;
  if (scales.size() != rows || master.size() != count) {
    return unexpected(value_error("strict STE mask inputs do not match linear geometry"));
  }
  // Rounds up to whole words and starts from zero: 130 elements need 3 words, and the 62 spare
  // bits of the last one stay clear.
  std::vector<std::uint64_t> words(ceil_div(count, 64), 0);
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Written as a negated comparison because a comparison with NaN is false, which sends NaN down
    // the same path as zero and negative scales.
    if (!(scales[r] > 0.0f)) continue;  // NaN, zero and negative scales pass nothing
    const float d = divisor(scales[r]);
    for (std::uint64_t c = 0; c < cols; ++c) {
      const std::uint64_t i = r * cols + c;
      // A NaN weight fails the comparison and leaves its bit clear. With 10 columns, row 6 column
      // 5 is element 65, which is bit 1 of word 1.
      if (std::fabs(master[i] / d) < 1.0f) words[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  return words;
}

// Turns the float master into packed trits, the gradient mask and a backend buffer. Nothing is
// shared until the end, so a failure at any check or step leaves no half-built weight behind.
Result<std::shared_ptr<const PackedLinear>, Failure> build_packed(std::span<const float> master,
                                                                    std::span<const float> scales,
                                                                    std::uint64_t rows, std::uint64_t cols,
                                                                    const TernaryBackend& backend) {
  const auto product = checked_mul(rows, cols);
  if (!product) return unexpected(value_error("master element count overflows"));
  const std::uint64_t count = *product;
  if (master.size() != count) {
    return unexpected(value_error(format_message("master has {} elements; expected {}", master.size(), count)));
  }
  // A zero dimension passes the size check above, with 0 elements expected and 0 given, so it
  // needs its own refusal.
  if (rows == 0 || cols == 0) {
    return unexpected(value_error("native ternary Linear requires non-empty weight dimensions"));
  }
  if (scales.size() != rows) {
    return unexpected(value_error(format_message("projection scales have {} elements; expected {}", scales.size(), rows)));
  }
  const std::uint64_t blocks = ternary_row_blocks(cols);
  // Each row is padded to whole blocks, so row r starts at byte r * row_bytes and can be packed on
  // its own.
  const std::uint64_t row_bytes = blocks * kTq2_0BlockBytes;
  const auto total = checked_mul(rows, row_bytes);
  if (!total) return unexpected(value_error("packed weight byte count overflows"));
  std::vector<std::uint8_t> packed(*total, 0);
  // The blocks carry a uniform unit scale; the real row scales are kept beside the buffer in
  // PackedLinear and handed to the backend with each product.
  const std::vector<std::uint16_t> unit_scales(blocks, 0x3C00);
  std::vector<Trit> trits(cols);
  for (std::uint64_t r = 0; r < rows; ++r) {
    const float s = scales[r];
    const std::span<const float> row = master.subspan(r * cols, cols);
    // A zero scale gives a row of zero trits. Passing it through divisor would raise it to the
    // smallest normal, and ordinary weights would then round to 1 or -1.
    if (s == 0.0f) {
      std::fill(trits.begin(), trits.end(), Trit{0});
    } else {
      const float d = divisor(s);
      // The buffer of trits is reused from row to row; each pass overwrites all cols of it, so
      // nothing is left over from the row before.
      for (std::uint64_t c = 0; c < cols; ++c) trits[c] = ternarise(row[c], d);
    }
    auto r_pack = pack_tq2_0_row(trits, unit_scales, std::span<std::uint8_t>(packed.data() + r * row_bytes, row_bytes));
    if (!r_pack) return unexpected(to_failure_in("cannot pack master row: ", r_pack.error()));
  }
  // Uses the same scales and the same divisor as the trits, so mask and packed weight describe one
  // state of the master.
  QV_ASSIGN_OR_RETURN(auto mask, strict_ste_mask_words(master, scales, rows, cols));
  auto buffer = backend.upload_weights(packed, {0, rows, cols}, TernaryFormat::Tq2_0);
  if (!buffer) return unexpected(to_failure_in("cannot cache packed weight: ", buffer.error()));
  auto linear = std::make_shared<PackedLinear>();
  // The scales are copied because the caller's span points into an imported tensor that is gone
  // after the call, while the cached weight lives on.
  linear->scales.assign(scales.begin(), scales.end());
  linear->mask = std::move(mask);
  linear->buffer = std::move(*buffer);
  linear->rows = rows;
  linear->cols = cols;
  // Converted to a pointer to const: from here the weight may be shared by the cache and by calls
  // running without the interpreter lock, so nobody may change it.
  return std::shared_ptr<const PackedLinear>(std::move(linear));
}

// Defined outside the anonymous namespace, unlike the function it points to, so that code
// elsewhere can register it. The text before the "--" line is the signature Python shows.
PyMethodDef kTernaryLinearCpuDlpackDef = {
    "_ternary_linear_cpu_dlpack", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(linear_forward)),
    METH_VARARGS | METH_KEYWORDS,
    "_ternary_linear_cpu_dlpack(input, master, bias, projection_scales, master_owner, parameter_version, "
    "storage_identity)\n--\n\n"
    "Run one compact CPU float32 ternary Linear and return a single-use DLPack capsule."};

PyMethodDef kTernaryLinearBackwardCpuDlpackDef = {
    "_ternary_linear_backward_cpu_dlpack",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(linear_backward)), METH_VARARGS | METH_KEYWORDS,
    "_ternary_linear_backward_cpu_dlpack(grad_output, input, master, projection_scales, master_owner, "
    "parameter_version, storage_identity, has_bias)\n--\n\n"
    "Run one compact CPU float32 ternary Linear VJP from cached packed weights."};

// METH_NOARGS still calls the function with two parameters, the second being null, which is why
// cache_clear and cache_info both declare one they ignore.
PyMethodDef kTernaryLinearCacheClearDef = {
    "_ternary_linear_cache_clear", cache_clear, METH_NOARGS,
    "_ternary_linear_cache_clear()\n--\n\n"
    "Reset native packed-weight cache and deterministic diagnostics counters."};

PyMethodDef kTernaryLinearCacheInfoDef = {
    "_ternary_linear_cache_info", cache_info, METH_NOARGS,
    "_ternary_linear_cache_info()\n--\n\n"
    "Return bounded-cache diagnostics used by conformance and performance gates."};

}  // namespace quarvel::py
