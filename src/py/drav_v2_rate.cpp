// _drav_v2_package_bytes: the serialized and resident bytes of a DRAV V2 package of
// whole-tile tensors holding a given number of planes in all, from the format's closed-form
// rate model (format/drav_v2_rate), the one the profile allocation searches budgets with.
// Every failure after argument conversion is a ValueError; the call is arithmetic over the
// shapes and keeps the interpreter lock.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "format/drav_v2_rate.hpp"
#include "nn/model/bundle_admission.hpp"
#include "platform/text.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

// One (name, shape) pair: a tuple of a str and a sequence of ints.
bool extract_tensor(PyObject* obj, DravV2StreamTensorSpec& out) {
  if (!PyTuple_Check(obj) || PyTuple_Size(obj) != 2) return fail_conversion(obj, "(name, shape)");
  return extract_str(PyTuple_GetItem(obj, 0), out.name) && extract_u64_vec(PyTuple_GetItem(obj, 1), out.shape);
}

bool extract_tensors(PyObject* obj, std::vector<DravV2StreamTensorSpec>& out) {
  return extract_vec(obj, out, extract_tensor);
}

PyObject* drav_v2_package_bytes(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"packing", "tensors", "planes", nullptr};
    Arguments a(kNames);
    std::string packing;
    std::vector<DravV2StreamTensorSpec> tensors;
    std::uint64_t planes = 0;
    if (!a.parse(args, kwargs, "OOO:_drav_v2_package_bytes") || !a.get(0, packing, extract_str) ||
        !a.get(1, tensors, extract_tensors) || !a.get(2, planes, extract_u64)) {
      return nullptr;
    }
    const auto codec = packing_codec(packing);
    if (!codec) return raise_value_error("packing must be one of 'd2', 'b3', or 's34'");
    auto model = DravV2UniformRateModel::create(*codec, tensors);
    if (!model) return raise_error(model.error());
    const std::uint64_t tiles = model->total_tiles();
    if (planes < tiles || planes > 3 * tiles) {  // 3 x tiles is bounded by the model
      return raise_value_error(
          format_message("planes {} outside {}..={}: every tile holds one to three planes", planes, tiles, 3 * tiles));
    }
    const auto bytes = model->physical_bytes(planes);
    if (!bytes) return raise_value_error("DRAV V2 package length overflows");
    return Py_BuildValue("(KK)", static_cast<unsigned long long>(bytes->serialized),
                         static_cast<unsigned long long>(bytes->resident));
  });
}

}  // namespace

PyMethodDef kDravV2PackageBytesDef = {
    "_drav_v2_package_bytes",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(drav_v2_package_bytes)),
    METH_VARARGS | METH_KEYWORDS,
    "_drav_v2_package_bytes(packing, tensors, planes)\n--\n\n"
    "The (serialized, resident) bytes of a DRAV V2 package of whole-tile `tensors`, each a (name, shape) "
    "pair with scale groups of 128, holding `planes` planes in all (one to three a tile), under the "
    "codec `packing` ('d2', 'b3' or 's34')."};

}  // namespace quarvel::py
