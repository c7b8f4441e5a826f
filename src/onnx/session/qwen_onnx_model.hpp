// The native half of QwenOnnxModel: admitting one published ONNX bundle directory into two
// ONNX Runtime sessions (language graph and MTP drafter) that count into one operator
// counter set, and running one step of either. Free of Python: the Python class holds a
// QwenOnnxSessions, takes each session's lock around a run and converts the results.
//
// "Authenticated" means agreeing with the manifest of the same directory: the bundle is
// verified against the manifest's digests before any session exists and again after both
// exist, and the sessions' declared interface is held against the verified geometry.
// Callers that need provenance compare the verified digests with digests they hold.
//
// The sessions run the bytes the first verification read and hashed, held in memory (the
// weight file once, shared by both); nothing done to the files after that reaches them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "onnx/onnx_op/operator_counters.hpp"
#include "onnx/onnx_op/ort_access.hpp"
#include "platform/result.hpp"
#include "onnx/bundle/onnx_bundle_export.hpp"
#include "onnx/bundle/onnx_manifest.hpp"

namespace quarvel {

// Every failure of loading or running, as the text the Python layer raises (RuntimeError).
// Texts of lower layers (manifest, bundle files, verifier, ONNX Runtime) pass unchanged.
struct [[nodiscard]] QwenOnnxModelError {
  std::string text;
  std::string message() const { return text; }
  friend bool operator==(const QwenOnnxModelError&, const QwenOnnxModelError&) = default;
};

// The arguments of a forward step that a graph state input takes, one flat f32 list each.
using OnnxStates = std::vector<std::vector<float>>;

struct QwenOnnxLanguageStep {
  std::vector<std::uint64_t> logits_shape;
  std::vector<float> logits;
  std::vector<std::string> state_names;
  std::vector<std::vector<std::uint64_t>> state_shapes;
  OnnxStates states;
};

struct QwenOnnxMtpStep {
  std::vector<std::uint64_t> logits_shape;
  std::vector<float> logits;
  std::vector<std::uint64_t> final_hidden_shape;
  std::vector<float> final_hidden;
  std::vector<std::string> state_names;
  std::vector<std::vector<std::uint64_t>> state_shapes;
  OnnxStates states;
};

// One graph's session and what it declares.
struct QwenOnnxSession {
  ort::Session session;
  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  std::vector<ort::TensorInfo> input_types;  // declared element type and dimensions per input
};

// A loaded bundle. Runs of one session must not overlap (the caller holds its lock).
struct QwenOnnxSessions {
  std::string artifact_dir;       // canonical
  QwenOnnxBundleReceipt receipt;  // of the first verification
  QwenOnnxSession language;
  QwenOnnxSession mtp;
  std::shared_ptr<OperatorCounterSet> counters;
  const ort::Runtime* runtime = nullptr;

  // A dynamic-cache bundle, rather than a fixed-geometry one.
  bool dynamic() const { return receipt.sequence_mode.has_value(); }

  // Every step of the load, in order; the first failure ends it and nothing survives.
  static Result<QwenOnnxSessions, QwenOnnxModelError> load(std::string_view artifact_dir);

  // One step of each graph. `states` absent is a prompt step. The fixed-geometry token count
  // and state presence are checked by the caller before it lets go of the interpreter.
  Result<QwenOnnxLanguageStep, QwenOnnxModelError> forward_language(std::span<const std::int64_t> token_ids,
                                                                    const OnnxStates* states);
  Result<QwenOnnxMtpStep, QwenOnnxModelError> forward_mtp(std::span<const std::int64_t> token_ids,
                                                          std::span<const float> target_hidden,
                                                          const OnnxStates* states);
};

// The steps of the load and of the runs, open to tests.
struct QwenOnnxModelSteps {
  // The three fixed file names in `bundle_dir`, verified against the manifest's digests,
  // the weights no longer than the manifest declares.
  static Result<onnx_bundle::Inputs, QwenOnnxModelError> manifest_inputs(std::string_view bundle_dir,
                                                                         const PublishedManifest& manifest);
  static Result<void, QwenOnnxModelError> validate_manifest_receipt(const PublishedManifest& manifest,
                                                                    const QwenOnnxBundleReceipt& receipt);
  // The layer indices of the names with `first` and with `second`, which must be the same set.
  static Result<std::set<std::uint64_t>, QwenOnnxModelError> paired_state_indices(std::span<const std::string> names,
                                                                                   std::string_view first,
                                                                                   std::string_view second);
  static bool required_state_inputs(std::span<const std::string> language_inputs, const std::set<std::uint64_t>& deltanet,
                                    const std::set<std::uint64_t>& attention, bool takes_cache);
  static Result<void, QwenOnnxModelError> validate_session_interface(const QwenOnnxBundleReceipt& receipt,
                                                                     std::span<const std::string> language_inputs,
                                                                     std::span<const std::string> language_outputs,
                                                                     std::span<const std::string> mtp_inputs,
                                                                     std::span<const std::string> mtp_outputs);
  // Every field equal, in the getter order; two absent texts are equal.
  static bool same_receipt(const QwenOnnxBundleReceipt& a, const QwenOnnxBundleReceipt& b);
  static Result<std::vector<std::uint64_t>, QwenOnnxModelError> runtime_shape(std::span<const std::int64_t> dims,
                                                                              std::string_view label);
};

}  // namespace quarvel
