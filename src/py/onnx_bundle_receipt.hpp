// The Python form of a verified ONNX bundle's receipt, shared by the bundle functions and
// QwenOnnxModel.receipt.
#pragma once

#include "onnx/bundle/onnx_bundle_export.hpp"
#include "py/python.hpp"

namespace quarvel::py {

// A new QwenOnnxBundleReceipt owning `receipt` (interpreter lock held), or null with a
// Python error set; the class must have been made (make_qwen_onnx_bundle_receipt_class).
PyObject* new_qwen_onnx_bundle_receipt(QwenOnnxBundleReceipt receipt);

}  // namespace quarvel::py
