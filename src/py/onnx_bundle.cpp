// export_qwen35_onnx_bundle, stage_qwen35_onnx_bundle and verify_qwen35_onnx_bundle, each
// returning a new QwenOnnxBundleReceipt (py/onnx_bundle_receipt.cpp). Arguments are bound
// and checked with the interpreter lock held; everything that touches a file runs without
// it. Every failure is raised through the error table of py/boundary.hpp: argument faults
// are ValueError; later failures are ValueError for verify and RuntimeError for stage and
// export, each with the failing layer's text.
#include <cstdint>
#include <string>
#include <utility>

#include "nn/qwen35_config.hpp"
#include "py/boundary.hpp"
#include "py/convert.hpp"
#include "onnx/bundle/onnx_bundle_export.hpp"
#include "py/onnx_bundle_receipt.hpp"
#include "py/registry.hpp"

namespace quarvel::py {
namespace {

using Receipt = QwenOnnxBundleReceipt;
using Error = OnnxBundleExportError;

using Call = OnnxBundleCall;

// The error raised as its call's exception (py/boundary.hpp), with the failing layer's text.
PyObject* raise_error(const Error& e, Call call) { return raise_failure(to_failure(e, call)); }

// The outcome of the native work: a new receipt, or the error raised.
PyObject* finish(Result<Receipt, Error> done, Call call) {
  // Makes a Python object or raises, so it must be called with the interpreter lock held again.
  if (done) return new_qwen_onnx_bundle_receipt(std::move(*done));
  return raise_error(done.error(), call);
}

// The stage and verify arguments after the leading paths: the three digests (keyword only)
// and the two ceilings.
struct DigestArguments {
  // These start empty and are filled by get_digest_arguments, which refuses a call that leaves one
  // out.
  std::string language_blake3, mtp_blake3, weights_blake3;
  // Both ceilings keep these defaults when the caller omits them. The signature texts below spell
  // them out as 268435456 (256 MiB) and 68719476736 (64 GiB), so a change here has to be repeated
  // there.
  std::uint64_t max_graph_bytes = onnx_bundle::kDefaultMaxGraphBytes;
  std::uint64_t max_weights_bytes = onnx_bundle::kDefaultMaxWeightsBytes;
};

// The parser takes keyword-only arguments only as optional ones; the digests are required.
template <class Args>
bool get_digest_arguments(const Args& a, std::size_t first, DigestArguments& d, const char* function) {
  // Must keep the order of the digest names in the callers' kNames, since the index selects both
  // the argument slot and the name in the message.
  constexpr const char* kDigests[] = {"language_blake3", "mtp_blake3", "weights_blake3"};
  for (std::size_t i = 0; i < 3; ++i) {
    // A null slot means the argument was not passed. With first = 3, as verify calls it, i = 1
    // looks at slot 4 and reports mtp_blake3. An explicit None is not null and goes on to the
    // string conversion instead.
    if (a[first + i] == nullptr) {
      PyErr_Format(PyExc_TypeError, "%s() missing required keyword-only argument: '%s'", function, kDigests[i]);
      return false;
    }
  }
  // The five slots must be consecutive from `first`: for stage, where first = 4, the digests are
  // in 4 to 6 and the ceilings in 7 and 8.
  return a.get(first, d.language_blake3, extract_str) && a.get(first + 1, d.mtp_blake3, extract_str) &&
         a.get(first + 2, d.weights_blake3, extract_str) && a.get_optional(first + 3, d.max_graph_bytes, extract_u64) &&
         a.get_optional(first + 4, d.max_weights_bytes, extract_u64);
}

// Takes over the path strings and returns an error unraised, because the exception type depends on
// the call, which the caller knows.
Result<onnx_bundle::Inputs, Error> parse_inputs(std::string language, std::string mtp, std::string weights,
                                                const DigestArguments& d) {
  return onnx_bundle::Inputs::parse(std::move(language), std::move(mtp), std::move(weights), d.language_blake3,
                                    d.mtp_blake3, d.weights_blake3, d.max_graph_bytes, d.max_weights_bytes);
}

// Binds the arguments, parses them into Inputs, verifies with the lock released and turns the
// outcome into a receipt or an exception. A fault found by parse_inputs is raised before the lock
// is given up.
PyObject* verify_qwen35_onnx_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"language_path",  "mtp_path",        "weights_path",
                                         "language_blake3", "mtp_blake3",      "weights_blake3",
                                         "max_graph_bytes", "max_weights_bytes", nullptr};
    Arguments a(kNames);
    std::string language, mtp, weights;
    DigestArguments d;
    // Three required arguments and five keyword-only ones match the eight names above. The digests
    // stand after `|` and so count as optional to the parser, which is why get_digest_arguments
    // checks for them itself.
    if (!a.parse(args, kwargs, "OOO|$OOOOO:verify_qwen35_onnx_bundle") || !a.get(0, language, extract_str) ||
        !a.get(1, mtp, extract_str) || !a.get(2, weights, extract_str) || !get_digest_arguments(a, 3, d, "verify_qwen35_onnx_bundle")) {
      return nullptr;
    }
    auto inputs = parse_inputs(std::move(language), std::move(mtp), std::move(weights), d);
    if (!inputs) return raise_error(inputs.error(), Call::Verify);
    // Placeholder error, replaced inside the block; it is declared outside so that the outcome
    // survives until the lock is held again.
    Result<Receipt, Error> done = unexpected(Error{});
    {
      ReleaseGil released;
      done = onnx_bundle::verify_paths_with_mode(*inputs, false);
    }
    return finish(std::move(done), Call::Verify);
  });
}

// Follows the same path as verify with one more required argument, output_dir, which moves the
// digests to slot 4 onwards.
PyObject* stage_qwen35_onnx_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"language_path",   "mtp_path",       "weights_path", "output_dir",
                                         "language_blake3", "mtp_blake3",     "weights_blake3",
                                         "max_graph_bytes", "max_weights_bytes", nullptr};
    Arguments a(kNames);
    std::string language, mtp, weights, output_dir;
    DigestArguments d;
    // The `4` given to get_digest_arguments is the number of leading paths; adding a positional
    // argument means changing it together with the format and kNames.
    if (!a.parse(args, kwargs, "OOOO|$OOOOO:stage_qwen35_onnx_bundle") || !a.get(0, language, extract_str) ||
        !a.get(1, mtp, extract_str) || !a.get(2, weights, extract_str) || !a.get(3, output_dir, extract_str) ||
        !get_digest_arguments(a, 4, d, "stage_qwen35_onnx_bundle")) {
      return nullptr;
    }
    auto inputs = parse_inputs(std::move(language), std::move(mtp), std::move(weights), d);
    if (!inputs) return raise_error(inputs.error(), Call::Stage);
    // An empty output_dir is handed to stage with the interpreter lock still held, while other
    // values take the unlocked path below. Both outcomes leave through the same finish.
    if (output_dir.empty()) return finish(onnx_bundle::stage(*inputs, output_dir), Call::Stage);
    Result<Receipt, Error> done = unexpected(Error{});
    {
      ReleaseGil released;
      done = onnx_bundle::stage(*inputs, output_dir);
    }
    return finish(std::move(done), Call::Stage);
  });
}

// Fills one ExportRequest from the arguments, checks it with the lock held, then exports without
// the lock.
PyObject* export_qwen35_onnx_bundle(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    static const char* const kNames[] = {"bundle_dir",        "output_dir",          "profile",
                                         "tokens",            "past_tokens",         "max_package_bytes",
                                         "max_preserved_bytes", "max_drav_resident_bytes",
                                         "max_preserved_fp32_bytes", nullptr};
    Arguments a(kNames);
    // The request brings its own defaults; get_optional below overwrites a field when its argument
    // was given.
    onnx_bundle::ExportRequest r;
    // Two required and seven keyword-only arguments, in the order of the nine names above; the
    // slot numbers 0 to 8 depend on that order.
    if (!a.parse(args, kwargs, "OO|$OOOOOOO:export_qwen35_onnx_bundle") || !a.get(0, r.bundle_dir, extract_str) ||
        !a.get(1, r.output_dir, extract_str) || !a.get_optional(2, r.profile, extract_str) ||
        !a.get_optional(3, r.tokens, extract_u64) || !a.get_optional(4, r.past_tokens, extract_u64) ||
        !a.get_optional(5, r.max_package_bytes, extract_u64) || !a.get_optional(6, r.max_preserved_bytes, extract_u64) ||
        !a.get_optional(7, r.max_drav_resident_bytes, extract_u64) ||
        !a.get_optional(8, r.max_preserved_fp32_bytes, extract_u64)) {
      return nullptr;
    }
    if (auto checked = onnx_bundle::check_export_arguments(r); !checked) return raise_error(checked.error(), Call::Export);
    Result<Receipt, Error> done = unexpected(Error{});
    {
      ReleaseGil released;
      // module_pin builds its static on the first call. C++ has one thread do this while others
      // wait, so calls arriving together without the interpreter lock still share one pin.
      done = onnx_bundle::export_bundle(r, module_pin(), source_identity_text());
    }
    return finish(std::move(done), Call::Export);
  });
}

}  // namespace

// The text up to `--` and the blank line is the signature that CPython shows through inspect and
// strips from the docstring.
PyMethodDef kVerifyQwen35OnnxBundleDef = {
    "verify_qwen35_onnx_bundle",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(verify_qwen35_onnx_bundle)),
    METH_VARARGS | METH_KEYWORDS,
    "verify_qwen35_onnx_bundle(language_path, mtp_path, weights_path, *, language_blake3, mtp_blake3, "
    "weights_blake3, max_graph_bytes=268435456, max_weights_bytes=68719476736)\n--\n\n"
    "Verify an existing three-file Qwen ONNX bundle against independently admitted digests."};

PyMethodDef kStageQwen35OnnxBundleDef = {
    "stage_qwen35_onnx_bundle",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(stage_qwen35_onnx_bundle)),
    METH_VARARGS | METH_KEYWORDS,
    "stage_qwen35_onnx_bundle(language_path, mtp_path, weights_path, output_dir, *, language_blake3, mtp_blake3, "
    "weights_blake3, max_graph_bytes=268435456, max_weights_bytes=68719476736)\n--\n\n"
    "Verify, durably stage, and atomically publish a Qwen ONNX bundle without replacement."};

// The numbers in this text are documentation; the values used come from ExportRequest. 34359738368
// is 32 GiB and 8589934592 is 8 GiB.
PyMethodDef kExportQwen35OnnxBundleDef = {
    "export_qwen35_onnx_bundle",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(export_qwen35_onnx_bundle)),
    METH_VARARGS | METH_KEYWORDS,
    "export_qwen35_onnx_bundle(bundle_dir, output_dir, *, profile=\"compact-v1\", tokens=1, past_tokens=0, "
    "max_package_bytes=34359738368, max_preserved_bytes=8589934592, max_drav_resident_bytes=34359738368, "
    "max_preserved_fp32_bytes=8589934592)\n--\n\n"
    "Export one authenticated schema-v3 Qwen PTQ bundle into canonical ONNX files."};

}  // namespace quarvel::py
