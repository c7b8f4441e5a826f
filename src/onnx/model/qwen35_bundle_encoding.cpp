/*
 * Writes the language graph's weights and then the MTP graph's through one arena that is moved
 * from builder to builder, so both models refer to a single file. Control is strictly sequential:
 * the arena leaves the language graph before the drafter takes it, and the file is finished only
 * after both graphs are built. Each step returns its error at once, so no bytes are encoded for a
 * pair that failed anywhere.
 */
#include "onnx/model/qwen35_bundle_encoding.hpp"

#include <utility>

#include "onnx/model/graph_builder.hpp"
#include "onnx/model/shared_external_aliases.hpp"

namespace quarvel {

Result<EncodedQwen35Bundle, OnnxModelError> encode_dynamic_external_qwen35_bundle_to_file_with_ancestry(
    const QwenLanguageModelView& language, const Qwen35MtpGraphSource& mtp, File weights,
    const Qwen35OnnxAncestryV1& ancestry) {
  // Runs before the file is handed to a builder, so a mismatched pair is refused with nothing
  // written.
  QV_TRY(validate_qwen35_bundle_pair(language, mtp, ancestry));
  QV_ASSIGN_OR_RETURN(CausalGraphBuilder builder, CausalGraphBuilder::external_file(std::move(weights)));
  QV_ASSIGN_OR_RETURN(QwenCausalLmGraph lm, build_dynamic_qwen_causal_lm_graph(language, std::move(builder)));
  QV_ASSIGN_OR_RETURN(ExternalWeightArena arena, external_storage_result(std::move(lm.storage)));
  QV_ASSIGN_OR_RETURN(ExternalAliasMap aliases, qwen_shared_external_aliases(lm.model));
  QV_ASSIGN_OR_RETURN(
      Qwen35MtpGraph drafter,
      build_dynamic_qwen35_mtp_graph(
          mtp, CausalGraphBuilder(CausalInitializerStorage(std::move(arena), std::move(aliases)))));

  // The ancestry goes in before the file is finished; the weight file's entries after,
  // once its length and digest are known.
  std::vector<StringStringEntryProto> entries = qwen35_onnx_ancestry_metadata(ancestry);
  lm.model.metadata_props.insert(lm.model.metadata_props.end(), entries.begin(), entries.end());
  // The language graph copied the entries above; this second and last use can move them out.
  drafter.model.metadata_props.insert(drafter.model.metadata_props.end(), std::make_move_iterator(entries.begin()),
                                      std::make_move_iterator(entries.end()));
  // Consumes only the arena, leaving drafter.model intact for the binding below.
  QV_ASSIGN_OR_RETURN(const FinishedExternalWeights finished, std::move(drafter.arena).finish_file());
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> language_bytes,
                      bind_external_metadata_parts(std::move(lm.model), finished.length, finished.blake3));
  QV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> mtp_bytes,
                      bind_external_metadata_parts(std::move(drafter.model), finished.length, finished.blake3));
  return EncodedQwen35Bundle{std::move(language_bytes), std::move(mtp_bytes), finished};
}

}  // namespace quarvel
