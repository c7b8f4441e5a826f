// fit_kronecker_ternary: one evidence record's rows fitted as additive ternary planes from
// Python. The weights are decoded, the record parsed and the window checked with the
// interpreter lock held; the fit runs without it over those owned copies, so other threads
// may run (and drop the argument objects) meanwhile.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "evidence/kronecker/kronecker_ternary_fit.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

using Bytes = std::span<const std::uint8_t>;

// None returns true without touching out, so the caller must pass in an empty optional for None to
// mean not given. The value goes through a local first, so a failed conversion leaves out as it
// was.
bool extract_optional_u64(PyObject* obj, std::optional<std::uint64_t>& out) {
  if (obj == Py_None) return true;
  std::uint64_t value = 0;
  if (!extract_u64(obj, value)) return false;
  out = value;
  return true;
}

// Works in three steps: Python arguments become C++ values, prepare_ternary_fit turns those into
// one checked request, and run_ternary_fit consumes only that request. Errors from the last two
// steps come back as values and become Python exceptions through raise_error, at points where the
// interpreter lock is held.
PyObject* fit_kronecker_ternary(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    // The position of a name here is the index given to get and get_optional below, and the format
    // string has one O per name: two required, then ten keyword-only after the $. A new parameter
    // has to be added in all three places and in the docstring signature.
    static const char* const kNames[] = {"weights_f32le",  "evidence_d2kf",
                                         "planes",         "max_iterations",
                                         "ridge",          "em_restarts",
                                         "ridge_condition_limit", "scale_precision",
                                         "softened_relay", "modulated_relay",
                                         "row_start",      "row_count",
                                         nullptr};
    Arguments a(kNames);
    // Spans own nothing and point into the argument objects, so they are last read by
    // prepare_ternary_fit, before the interpreter lock is released.
    Bytes weights, evidence;
    // These values stand when the caller omits the argument, and they are repeated in the
    // docstring signature, so the two must change together. The two relay flags are not named here
    // and start from the struct's own initializers.
    JointTernaryConfig config{.planes = 3, .max_iterations = 16, .ridge = 1e-8, .em_restarts = 4,
                              .ridge_condition_limit = 1e6};
    std::string precision = "f16";
    std::uint64_t row_start = 0;
    // Stays empty both when the argument is omitted and when it is None. An explicit 0 arrives as
    // a present zero, so prepare_ternary_fit can tell it apart from no count.
    std::optional<std::uint64_t> row_count;
    // The chain stops at the first failure, so no later converter runs after one has failed.
    if (!a.parse(args, kwargs, "OO|$OOOOOOOOOO:fit_kronecker_ternary") || !a.get(0, weights, extract_bytes) ||
        !a.get(1, evidence, extract_bytes) || !a.get_optional(2, config.planes, extract_usize) ||
        !a.get_optional(3, config.max_iterations, extract_usize) || !a.get_optional(4, config.ridge, extract_f64) ||
        !a.get_optional(5, config.em_restarts, extract_usize) ||
        !a.get_optional(6, config.ridge_condition_limit, extract_f64) ||
        !a.get_optional(7, precision, extract_str) || !a.get_optional(8, config.softened_relay, extract_bool) ||
        !a.get_optional(9, config.modulated_relay, extract_bool) ||
        !a.get_optional(10, row_start, extract_u64) || !a.get_optional(11, row_count, extract_optional_u64)) {
      return nullptr;
    }
    auto request = kronecker::prepare_ternary_fit(weights, evidence, precision, config, row_start, row_count);
    if (!request) return raise_error(request.error());
    // Declared outside the unlocked block because the result is read after the lock is back. It
    // starts out holding an error only so that it has a value; the assignment below replaces it.
    kronecker::Decoded<kronecker::TernaryFitResult> fit = unexpected(KroneckerRaisedError{});
    {
      // No Python object may be touched until this scope closes, which is why a failed fit is
      // stored here and raised only afterwards.
      ReleaseGil unlocked;
      fit = kronecker::run_ternary_fit(*request);
    }
    if (!fit) return raise_error(fit.error());
    Ref rows(PyLong_FromUnsignedLongLong(fit->rows));
    Ref columns(PyLong_FromUnsignedLongLong(fit->columns));
    Ref scales(float_lists(fit->scales));
    Ref trits(trit_lists(fit->trits));
    Ref reconstruction(float_list(fit->reconstruction));
    Ref objective(PyFloat_FromDouble(fit->objective));
    Ref digest(to_str(fit->record_digest));
    // One check covers all seven conversions. Whichever of them succeeded are released by their
    // Ref on the early return.
    if (!rows || !columns || !scales || !trits || !reconstruction || !objective || !digest) return nullptr;
    // PyTuple_Pack takes its own reference to each item, so the Refs keep theirs and drop them on
    // return; handing over release() here would leak all seven.
    return PyTuple_Pack(7, rows.get(), columns.get(), scales.get(), trits.get(), reconstruction.get(),
                        objective.get(), digest.get());
  });
}

}  // namespace

// A function taking keywords has three parameters while PyCFunction has two, so the pointer is
// cast by way of a plain function type, and METH_KEYWORDS tells the interpreter to call it with
// three. As an example of the documented sizes, 2 rows of 256 columns give 2 * (256 / 128) = 4
// scales and 512 trits per plane.
PyMethodDef kFitKroneckerTernaryDef = {
    "fit_kronecker_ternary", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fit_kronecker_ternary)),
    METH_VARARGS | METH_KEYWORDS,
    "fit_kronecker_ternary(weights_f32le, evidence_d2kf, *, planes=3, max_iterations=16, ridge=1e-8, "
    "em_restarts=4, ridge_condition_limit=1e6, scale_precision=\"f16\", softened_relay=False, "
    "modulated_relay=False, row_start=0, row_count=None)\n--\n\n"
    "Fit every row/group of one canonical D2KF record with native joint ternary search.\n\n"
    "This primitive consumes one already verified record and one row-major source\n"
    "matrix (optionally one bounded output-row window). It returns\n"
    "`(rows, columns, scales, trits, reconstruction, objective, record_digest)`,\n"
    "with scales flattened as `plane -> rows * (columns / 128)` and trits as\n"
    "`plane -> rows * columns`.\n"
    "It performs no source-model admission or package publication; callers must\n"
    "bind the returned record digest and solver settings into their own receipt."};

}  // namespace quarvel::py
