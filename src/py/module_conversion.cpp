// pack_module_conversion_drav_v2 and ModuleDravV2Receipt: one module conversion directory
// packed into one new, verified package. Every failure after argument conversion is a
// ValueError with the failing step's sentence; the run itself holds no interpreter lock.
#include <cstdint>
#include <string>
#include <utility>

#include "publish/module_conversion/packer.hpp"
#include "py/boundary.hpp"
#include "py/classes.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

using module_conversion::ModuleDravV2Receipt;

// One static object serves both ends: registration makes the Python type from it, and a finished
// pack creates its instance through it, so the type must be made before the first pack.
ReceiptClass<ModuleDravV2Receipt> g_receipt("quarvel._quarvel.ModuleDravV2Receipt");

// CPython walks this table until it meets a null name, so the all-null row has to stay last.
PyGetSetDef kReceiptGetters[] = {
    field_getter<&ModuleDravV2Receipt::package_id>("package_id"),
    field_getter<&ModuleDravV2Receipt::packing>("packing"),
    field_getter<&ModuleDravV2Receipt::serialized_bytes>("serialized_bytes"),
    field_getter<&ModuleDravV2Receipt::resident_bytes>("resident_bytes"),
    field_getter<&ModuleDravV2Receipt::tensors>("tensors"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Converts the arguments to C++ values, checks them, packs with the interpreter lock released,
// then wraps the receipt or raises the error.
PyObject* pack_module_conversion_drav_v2(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"conversion_dir", "output_file", "packing", "max_payload_bytes", nullptr};
    Arguments a(kNames);
    std::string conversion_dir, output_file, packing = "b3";
    // 8 GiB (8 * 2^30). The signature text at the end of the file repeats this number and "b3", so
    // change them together.
    std::uint64_t max_payload_bytes = 8589934592;
    // In the format, `|` starts the optional arguments and `$` makes them keyword-only; the
    // indices 0 to 3 follow kNames. The chain stops at the first failure.
    if (!a.parse(args, kwargs, "OO|$OO:pack_module_conversion_drav_v2") || !a.get(0, conversion_dir, extract_str) ||
        !a.get(1, output_file, extract_str) || !a.get_optional(2, packing, extract_str) ||
        !a.get_optional(3, max_payload_bytes, extract_u64)) {
      return nullptr;
    }
    if (auto checked = module_conversion::check_pack_arguments(conversion_dir, output_file, packing, max_payload_bytes);
        !checked) {
      return raise_error(checked.error());
    }
    // The result must outlive the unlocked block, so it starts as a placeholder error that the
    // call overwrites.
    Result<ModuleDravV2Receipt, module_conversion::ModuleConversionError> packed =
        unexpected(module_conversion::ModuleConversionError{});
    {
      // The inner scope ends before any exception or receipt is made, because both need the lock
      // back.
      ReleaseGil unlocked;
      packed = module_conversion::pack_module_conversion(conversion_dir, output_file, packing, max_payload_bytes);
    }
    if (!packed) return raise_error(packed.error());
    return g_receipt.create(std::move(*packed));
  });
}

const ReceiptSpec<ModuleDravV2Receipt> kReceiptSpec{
    .doc = "Exact identity and physical ledger of one generic streamed DRAV V2 package.",
    .getters = kReceiptGetters,
};

}  // namespace

PyObject* make_module_drav_v2_receipt_class(PyObject* module) { return g_receipt.make(kReceiptSpec, module); }

// The detour through `void (*)()` lets a three-argument function sit in a two-argument slot;
// METH_KEYWORDS tells CPython to pass the third.
PyMethodDef kPackModuleConversionDravV2Def = {
    "pack_module_conversion_drav_v2",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(pack_module_conversion_drav_v2)),
    METH_VARARGS | METH_KEYWORDS,
    "pack_module_conversion_drav_v2(conversion_dir, output_file, *, packing=\"b3\", "
    "max_payload_bytes=8589934592)\n--\n\n"};

}  // namespace quarvel::py
