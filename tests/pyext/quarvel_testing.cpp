// _quarvel_testing: a test-only extension module, never installed. It carries its own copy
// of the Qwen model classes and reaches the two seams the shipped module keeps closed: a
// load against a pin given as a value (so that small bundles run every path of the Python
// classes), and a fault injected under a model's mutex.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "nn/model/qwen35_bundle_model.hpp"
#include "py/boundary.hpp"
#include "py/qwen_model.hpp"
#include "py/registry.hpp"
#include "runtime/registry.hpp"

namespace quarvel::py {
namespace {

// load_with_pin(bundle_dir, profile, pin_config_path) -> QwenModel of this module's copy.
PyObject* load_with_pin(PyObject*, PyObject* args) {
  return guarded([&]() -> PyObject* {
    const char* dir = nullptr;
    const char* profile = nullptr;
    const char* pin_path = nullptr;
    if (!PyArg_ParseTuple(args, "sss:load_with_pin", &dir, &profile, &pin_path)) return nullptr;
    std::ifstream in(pin_path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto config = Qwen35CheckpointConfig::from_hf_config(text.str());
    if (!config) return raise_value_error(config.error().message());
    const Qwen35Pin pin{std::string(kQwen36PinnedRevision), std::move(*config)};
    auto backend = cpu_backend();
    if (!backend) return raise_runtime_error(backend.error());
    auto model = Qwen35DravV2LanguageMtpModel::load_bundle_profile(dir, profile, std::move(*backend), pin);
    if (!model) return raise_runtime_error(model.error().message());
    return wrap_qwen_model(profile, std::make_unique<Qwen35DravV2LanguageMtpModel>(std::move(*model)));
  });
}

// fail_next_locked_work(allocation=False)
PyObject* fail_next_locked_work(PyObject*, PyObject* args) {
  int allocation = 0;
  if (!PyArg_ParseTuple(args, "|p:fail_next_locked_work", &allocation)) return nullptr;
  fail_next_qwen_locked_work(allocation != 0);
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"load_with_pin", load_with_pin, METH_VARARGS, "load_with_pin(bundle_dir, profile, pin_config_path)\n--\n\n"},
    {"fail_next_locked_work", fail_next_locked_work, METH_VARARGS, "fail_next_locked_work(allocation=False)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

int exec_module(PyObject* module) {
  const std::pair<const char*, PyObject* (*)(PyObject*)> classes[] = {
      {"QwenModel", make_qwen_model_class},
      {"QwenLoadReceipt", make_qwen_load_receipt_class},
      {"QwenReferenceLanguageOutput", make_qwen_reference_language_output_class},
  };
  for (const auto& [name, make] : classes) {
    PyObject* type = make(module);
    if (type == nullptr) return -1;
    if (PyModule_AddObject(module, name, type) != 0) {
      Py_DECREF(type);
      return -1;
    }
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}, {0, nullptr}};

PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_quarvel_testing", nullptr, 0, kMethods, kSlots,
                       nullptr, nullptr, nullptr};

}  // namespace
}  // namespace quarvel::py

PyMODINIT_FUNC PyInit__quarvel_testing() { return PyModuleDef_Init(&quarvel::py::kModule); }
