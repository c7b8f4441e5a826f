// The token embedding and the language head are stored once in `weights.bin`, although both
// graphs of a bundle read them. After the language graph is built, its initializers of the
// one shared family become aliases; the MTP graph's builder then resolves every store of
// such a name to the language graph's range (`CausalInitializerStorage::take_external_alias`
// and the builder's store operations, graph_builder.hpp), provided dtype, dims and bytes are
// equal. Every alias must be used exactly once:
//
//   auto arena = external_storage_result(std::move(language.storage));   // no aliases there
//   auto aliases = qwen_shared_external_aliases(language.model);
//   CausalGraphBuilder mtp(CausalInitializerStorage(std::move(*arena), std::move(*aliases)));
//   ... build the MTP graph ...
//   auto arena_again = external_storage_result(std::move(mtp_storage));  // all aliases taken
//
// An alias is removed when it is taken, even when the comparison that follows fails; a
// second store of a shared name therefore finds none and appends a new range, which the
// bundle verifier refuses (the name then occurs twice in the weight layout).
#pragma once

#include "onnx/model/external_weights.hpp"
#include "onnx/model/graph_builder.hpp"
#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The aliases of a finished language graph: the one family whose names are all present
// while none of the other family's is (kTernarySharedFamily or kDravV2SharedFamily,
// shared_external_families.hpp), each name mapped to a copy of the first initializer of
// that name.
Result<ExternalAliasMap, OnnxModelError> qwen_shared_external_aliases(const ModelProto& language);

// Ends a storage once its graph is built: its weight arena, or, when aliases are still
// pending, InvalidModel naming them in byte order (the arena and its file are released then).
Result<ExternalWeightArena, OnnxModelError> external_storage_result(CausalInitializerStorage storage);

}  // namespace quarvel
