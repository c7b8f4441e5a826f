// `allocate_planes`: the bits-per-weight curve allocator for Python callers. Validation
// happens here, so the native allocator only ever sees finite, non-negative evidence.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/checked.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"
#include "quantize/curve_allocator.hpp"
#include "platform/text.hpp"

namespace quarvel::py {
namespace {

// Converts all six arguments, then checks them against each other, and calls the allocator only
// once every group has passed. The result is a tuple of the plane counts and the achieved average.
// Each early return leaves a Python exception set.
PyObject* allocate_planes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* kNames[] = {"group_sizes", "sensitivities", "error_curves", "target_bpw", "t_min", "t_max",
                                   nullptr};
    Arguments a(kNames);
    if (!a.parse(args, kwargs, "OOOOOO:allocate_planes")) return nullptr;
    std::vector<std::uint64_t> sizes;
    std::vector<double> sensitivities;
    std::vector<std::vector<double>> curves;
    double target_bpw = 0.0;
    std::uint64_t t_min = 0, t_max = 0;
    if (!a.get(0, sizes, extract_u64_vec)) return nullptr;
    if (!a.get(1, sensitivities, extract_f64_vec)) return nullptr;
    if (!a.get(2, curves, extract_f64_vec_vec)) return nullptr;
    if (!a.get(3, target_bpw, extract_f64)) return nullptr;
    if (!a.get(4, t_min, extract_u64)) return nullptr;
    if (!a.get(5, t_max, extract_u64)) return nullptr;

    if (sizes.empty()) return raise_value_error("group_sizes must not be empty");
    // Entry k of all three lists describes group k, so the loop below can index them together only
    // once the lengths agree.
    if (sensitivities.size() != sizes.size() || curves.size() != sizes.size()) {
      return raise_value_error("group_sizes, sensitivities, and error_curves must have equal lengths");
    }
    // Zero is refused as well as negatives, infinities and NaN, since the target becomes a
    // multiplier for the whole budget.
    if (!std::isfinite(target_bpw) || !(target_bpw > 0.0)) {
      return raise_value_error("target_bpw must be finite and positive");
    }
    if (t_min > t_max) return raise_value_error("t_min must not exceed t_max");
    std::uint64_t total = 0;
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      if (sizes[k] == 0) return raise_value_error(format_message("group_sizes[{}] must be positive", k));
      // The sum is checked at each step because it scales the budget later; a wrapped total would
      // give a small, plausible but wrong budget.
      if (!checked_add_into(total, sizes[k])) {
        return raise_value_error("group_sizes total exceeds platform usize");
      }
      const double s = sensitivities[k];
      if (!std::isfinite(s) || s < 0.0) {
        return raise_value_error(format_message("sensitivities[{}] must be finite and nonnegative", k));
      }
      // A curve is indexed from 0 to t_max inclusive, so t_max = 3 needs at least 4 values.
      // Comparing with <= avoids computing t_max + 1, which would wrap to 0 at the largest 64-bit
      // value. Longer curves are accepted, and their extra values are still checked below.
      if (curves[k].size() <= t_max) {
        return raise_value_error(format_message("error_curves[{}] must contain t_max + 1 values", k));
      }
      for (double v : curves[k]) {
        if (!std::isfinite(v) || v < 0.0) {
          return raise_value_error(format_message("error_curves[{}] must contain finite nonnegative values", k));
        }
      }
    }

    std::vector<GroupCurve> groups(sizes.size());
    for (std::size_t k = 0; k < sizes.size(); ++k) groups[k] = {curves[k], sizes[k], sensitivities[k]};
    // The per-weight target becomes a budget for all groups together: 2.0 over groups of 100 and
    // 300 weights gives 800.
    const CurveAllocationConfig config{t_min, t_max, target_bpw * static_cast<double>(total)};
    auto allocation = allocate_with_curves(groups, config);
    if (!allocation) return raise_error(allocation.error());
    const std::vector<std::size_t> size_list(sizes.begin(), sizes.end());
    const double bpw = avg_bpw(*allocation, size_list);

    Ref planes(PyList_New(static_cast<Py_ssize_t>(allocation->planes.size())));
    if (!planes) return nullptr;
    for (std::size_t k = 0; k < allocation->planes.size(); ++k) {
      PyObject* count = PyLong_FromSize_t(allocation->planes[k]);
      if (count == nullptr) return nullptr;
      // PyList_SetItem takes over the reference to count, so it must not be released here.
      PyList_SetItem(planes.get(), static_cast<Py_ssize_t>(k), count);
    }
    Ref achieved(PyFloat_FromDouble(bpw));
    if (!achieved) return nullptr;
    // PyTuple_Pack takes its own references, so both Refs keep theirs.
    return PyTuple_Pack(2, planes.get(), achieved.get());
  });
}

}  // namespace

PyMethodDef kAllocatePlanesDef = {
    "allocate_planes", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(allocate_planes)),
    METH_VARARGS | METH_KEYWORDS,
    "allocate_planes(group_sizes, sensitivities, error_curves, target_bpw, t_min, t_max)\n"
    "--\n"
    "\n"
    "Allocate additive ternary planes from measured group error curves.\n"
    "\n"
    "Curves contain `err(0..=t_max)` for each group. The native allocator owns\n"
    "deterministic water-filling and tie-breaking; Python only supplies bounded\n"
    "numeric evidence and receives plane counts plus the achieved logical bpw."};

}  // namespace quarvel::py
