// QwenOnnxBundleReceipt: what one verification of two Qwen graphs and their weight file
// proved, read-only from Python; absent texts (the sequence mode of a fixed-geometry graph,
// the ancestry of graphs without one) are None.
#include "py/onnx_bundle_receipt.hpp"

#include <utility>

#include "py/classes.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

using Receipt = QwenOnnxBundleReceipt;

// Shared by the two functions at the end of the file: one makes the Python type from it, the other
// creates instances of that type.
ReceiptClass<Receipt> g_receipt_class("quarvel._quarvel.QwenOnnxBundleReceipt");

// Each row ties a Python attribute to one receipt field through a member pointer, so renaming the
// field in C++ breaks the build here, while changing the quoted name changes what Python callers
// see. The null row ends the table.
PyGetSetDef kReceiptGetters[] = {
    field_getter<&Receipt::language_blake3>("language_blake3"),
    field_getter<&Receipt::mtp_blake3>("mtp_blake3"),
    field_getter<&Receipt::weights_blake3>("weights_blake3"),
    field_getter<&Receipt::weights_bytes>("weights_bytes"),
    field_getter<&Receipt::language_tokens>("language_tokens"),
    field_getter<&Receipt::language_past_tokens>("language_past_tokens"),
    field_getter<&Receipt::language_layers>("language_layers"),
    field_getter<&Receipt::mtp_tokens>("mtp_tokens"),
    field_getter<&Receipt::mtp_past_tokens>("mtp_past_tokens"),
    field_getter<&Receipt::sequence_mode>("sequence_mode"),
    field_getter<&Receipt::mtp_layers>("mtp_layers"),
    field_getter<&Receipt::source_model_id>("source_model_id"),
    field_getter<&Receipt::tokenizer_id>("tokenizer_id"),
    field_getter<&Receipt::recipe_id>("recipe_id"),
    field_getter<&Receipt::package_id>("package_id"),
    field_getter<&Receipt::converted_coverage_id>("converted_coverage_id"),
    field_getter<&Receipt::deferred_coverage_id>("deferred_coverage_id"),
    field_getter<&Receipt::conversion_mode>("conversion_mode"),
    field_getter<&Receipt::completion_id>("completion_id"),
    field_getter<&Receipt::campaign_id>("campaign_id"),
    field_getter<&Receipt::admission_id>("admission_id"),
    field_getter<&Receipt::selection_id>("selection_id"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ReceiptSpec<Receipt> kReceiptSpec{
    .doc = "Native receipt proving both Qwen graphs and their shared external data were admitted.",
    .getters = kReceiptGetters,
};

}  // namespace

// Takes the receipt by value and moves it into the new object. A caller that passes its own stored
// receipt, as QwenOnnxModel.receipt does, keeps it and hands over a copy; the bundle functions
// move theirs in.
PyObject* new_qwen_onnx_bundle_receipt(QwenOnnxBundleReceipt receipt) {
  return g_receipt_class.create(std::move(receipt));
}

// Runs during module import, before Python code can call a function that returns a receipt.
PyObject* make_qwen_onnx_bundle_receipt_class(PyObject* module) { return g_receipt_class.make(kReceiptSpec, module); }

}  // namespace quarvel::py
