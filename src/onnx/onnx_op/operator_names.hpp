// The names the exported graphs and the runtime know the custom operators by: the domain and
// each operator's type. The operators' contracts, the graph emitters and the allow-list all
// spell them from here; they are C strings because the runtime's C API takes them so.
#pragma once

#include <string_view>

namespace quarvel {

// The custom operator domain (the exported graphs import it at version 2).
inline constexpr const char* kQuarvelOperatorDomain = "quarvel.ops";
inline constexpr std::string_view kQuarvelOpsDomain = kQuarvelOperatorDomain;

inline constexpr const char* kTernaryMpGemmOp = "QuarvelTernaryMpGemm";
inline constexpr const char* kTernaryEmbeddingOp = "QuarvelTernaryEmbedding";
inline constexpr const char* kDravV2MpGemmOp = "QuarvelDravV2MpGemm";
inline constexpr const char* kDravV2EmbeddingOp = "QuarvelDravV2Embedding";
inline constexpr const char* kKvAttentionOp = "QuarvelKvAttention";
inline constexpr const char* kQwenDeltaNetOp = "QuarvelQwenDeltaNet";

}  // namespace quarvel
