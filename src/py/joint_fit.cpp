// fit_joint_ternary_dense: the joint ternary fit of one weight group under one dense metric,
// for Python drivers of output-aware quantization. Runs wholly with the interpreter lock
// held: groups are small and the caller drives them one by one.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"
#include "quantize/joint_fit.hpp"

namespace quarvel::py {
namespace {

// Copies the Python arguments into C++ vectors and a config, checks that their sizes agree, then
// runs the native fit and converts its four results. Nothing is written back to the caller's
// sequences.
PyObject* fit_joint_ternary_dense(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The order here fixes the index used by each `a.get` below, and the null entry ends the list,
    // so a new parameter has to be added in the list, the format string and the extraction
    // together.
    static const char* kParameters[] = {"weights",     "metric",
                                        "planes",      "max_iterations",
                                        "ridge",       "em_restarts",
                                        "ridge_condition_limit", "scale_precision",
                                        "softened_relay", "modulated_relay",
                                        nullptr};
    Arguments a(kParameters);
    // Ten O's without a `|` make all ten arguments required, whether passed by position or by
    // keyword.
    if (!a.parse(args, kwargs, "OOOOOOOOOO:fit_joint_ternary_dense")) return nullptr;
    std::vector<float> weights;
    std::vector<double> metric;
    JointTernaryConfig config;
    // The precision stays text until the size checks are done, so a wrong metric length is
    // reported before an unknown precision name.
    std::string precision;
    if (!a.get(0, weights, extract_f32_vec)) return nullptr;
    if (!a.get(1, metric, extract_f64_vec)) return nullptr;
    if (!a.get(2, config.planes, extract_usize)) return nullptr;
    if (!a.get(3, config.max_iterations, extract_usize)) return nullptr;
    if (!a.get(4, config.ridge, extract_f64)) return nullptr;
    if (!a.get(5, config.em_restarts, extract_usize)) return nullptr;
    if (!a.get(6, config.ridge_condition_limit, extract_f64)) return nullptr;
    if (!a.get(7, precision, extract_str)) return nullptr;
    if (!a.get(8, config.softened_relay, extract_bool)) return nullptr;
    if (!a.get(9, config.modulated_relay, extract_bool)) return nullptr;

    const std::size_t n = weights.size();
    if (n == 0) return raise_value_error("weights must not be empty");
    // The square is checked before it is compared, since a wrapped product could match a metric of
    // the wrong length. Three weights need nine metric values.
    const auto product = checked_mul<std::size_t>(n, n);
    if (!product) return raise_value_error("metric dimension overflows platform usize");
    const std::size_t expected = *product;
    if (metric.size() != expected) {
      return raise_value_error(format_message("metric must contain {} values for a {}x{} group, got {}", expected, n,
                                              n, metric.size()));
    }
    if (precision == "f16") {
      config.scale_precision = ScalePrecision::F16;
    } else if (precision == "f32") {
      config.scale_precision = ScalePrecision::F32;
    } else {
      return raise_value_error("scale_precision must be 'f32' or 'f16'");
    }
    // The fit holds a state per start (em_restarts of them at every plane count), allocated
    // through the standard allocator: a count no memory can hold fails like any other fit.
    auto fit = try_allocate([&]() -> Result<JointTernaryFit, JointFitError> {
      // Building the dense metric sits inside the allocation guard as well, so running out of
      // memory here is reported the same way as in the solver. A metric that is refused returns
      // its error through the inner Result.
      QV_ASSIGN_OR_RETURN(const DensePsdMetric dense, DensePsdMetric::create(n, metric));
      return fit_joint_ternary(weights, JointTernaryMetric::dense(dense), config);
    });
    // There are two layers of failure: the outer one means memory could not be allocated, the
    // inner one that the metric or the fit was rejected. The outer must be tested first, because
    // `*fit` exists only when allocation succeeded.
    if (!fit) return raise_value_error(alloc_failure_text(fit.error()));
    if (!*fit) return raise_error(fit->error());

    const JointTernaryFit& solved = **fit;
    Ref scales(float_list(solved.scales));
    if (!scales) return nullptr;
    Ref trits(trit_lists(solved.trits));
    if (!trits) return nullptr;
    Ref reconstruction(float_list(solved.reconstruction));
    if (!reconstruction) return nullptr;
    Ref objective(PyFloat_FromDouble(solved.objective));
    if (!objective) return nullptr;
    // PyTuple_Pack takes its own references, so the Refs can drop theirs on return; an earlier
    // failure releases whatever was already built.
    return PyTuple_Pack(4, scales.get(), trits.get(), reconstruction.get(), objective.get());
  });
}

}  // namespace

// The function takes three arguments where PyCFunction declares two; METH_KEYWORDS makes the
// interpreter call it with the keyword dictionary as the third.
PyMethodDef kFitJointTernaryDenseDef = {
    "fit_joint_ternary_dense", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_joint_ternary_dense)),
    METH_VARARGS | METH_KEYWORDS,
    "fit_joint_ternary_dense(weights, metric, planes, max_iterations, ridge, em_restarts, ridge_condition_limit, "
    "scale_precision, softened_relay, modulated_relay)\n--\n\n"
    "Fit additive ternary planes against one dense PSD curvature group.\n\n"
    "This is a bounded native primitive for output-aware/K-FAC PTQ drivers. The\n"
    "Python layer supplies one row's weight group and one validated row-major\n"
    "metric; the native solver owns deterministic restarts, alternating scale /\n"
    "assignment updates, and deployment-precision scale scoring. The returned\n"
    "tuple is `(scales, trits, reconstruction, objective)`; restart telemetry is\n"
    "intentionally kept in the caller's evidence receipt rather than discarded\n"
    "into a global side channel."};

}  // namespace quarvel::py
