// The two graphs of a bundle and their one weight file, from the mapped pair to the bytes
// the export writes: the pair is checked, the language graph streams every weight into the
// new file, its embedding and head become aliases, the MTP graph is built over the same
// arena (reusing those ranges), both graphs get the conversion ancestry, the file is
// finished, and each graph is bound to the file's length and digest and encoded.
#pragma once

#include <cstdint>
#include <vector>

#include "onnx/model/external_weights.hpp"
#include "onnx/model/graph_metadata.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/qwen35_mtp_graph.hpp"
#include "onnx/model/qwen_causal_lm_graph.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct EncodedQwen35Bundle {
  std::vector<std::uint8_t> language;  // language.onnx
  std::vector<std::uint8_t> mtp;       // mtp.onnx
  FinishedExternalWeights weights;     // weights.bin, synced and re-read
};

// `weights` is the new, empty weight file, opened for reading and writing; it is closed
// whatever the outcome. On failure the file holds whatever was written before it, and the
// caller discards it.
Result<EncodedQwen35Bundle, OnnxModelError> encode_dynamic_external_qwen35_bundle_to_file_with_ancestry(
    const QwenLanguageModelView& language, const Qwen35MtpGraphSource& mtp, File weights,
    const Qwen35OnnxAncestryV1& ancestry);

}  // namespace quarvel
