// The seams of the Qwen model classes that the shipped module does not reach: wrapping a
// model loaded some other way, and a fault injected under a model's mutex. Only test
// builds call them.
#pragma once

#include <memory>
#include <string>

#include "nn/model/qwen35_bundle_model.hpp"
#include "py/python.hpp"

namespace quarvel::py {

// A new QwenModel over `model` (interpreter lock held), or null with a Python error set.
PyObject* wrap_qwen_model(std::string profile, std::unique_ptr<Qwen35DravV2LanguageMtpModel> model);

// Test hook: the next work under any QwenModel's mutex ends by an internal fault: an
// exception, or with `allocation` the allocator's, as a failed allocation deep in a run.
void fail_next_qwen_locked_work(bool allocation);

}  // namespace quarvel::py
