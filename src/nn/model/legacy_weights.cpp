/*
 * Assembles the model's weights from a parsed GGUF file: token table, decoder layers, output norm
 * and an optional output head. ModelWeights::load checks the table's extents first, derives the
 * vocabulary size from the table's length, then calls load_layer for each block in order and reads
 * the head last. load_layer fetches tensors by slot name through load_vector and load_projection,
 * holding the vectors to the lengths the config gives. The first failure ends the load and is
 * returned to the caller.
 */
#include "nn/model/legacy_weights.hpp"

#include <algorithm>

#include "nn/model/legacy_tensors.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Looked up twice during a load: for its extents in check_token_table, then for its values.
constexpr std::string_view kTokenTable = "token_embd.weight";
// gate, up, down, ffn_sub_norm, attn_norm, q, k, v, o, attn_sub_norm, ffn_norm.
constexpr std::uint64_t kTensorsPerLayer = 11;

// The table's extents must multiply to last extent × n_embd: the rows are n_embd wide.
Result<void, NnError> check_token_table(const GgufFile& file, std::uint64_t n_embd) {
  const TensorInfo* t = find_tensor(file, kTokenTable);
  if (t == nullptr) return unexpected(NnError::missing_tensor(std::string(kTokenTable)));
  // The call to dims.back() below needs at least one extent.
  if (t->dims.empty()) return unexpected(NnError::missing_tensor("token_embd.weight (no dims)"));
  std::uint64_t product = 1;
  // The extents come from the file, and a product that wrapped could equal the expected count by
  // accident.
  for (const auto d : t->dims) {
    const auto next = checked_mul(product, d);
    if (!next) {
      return unexpected(NnError::backend(
          format_message("token_embd.weight dims: {}", GgufError{GgufError::Kind::CountOverflow}.message())));
    }
    product = *next;
  }
  QV_ASSIGN_OR_RETURN(const auto expected, checked_product(t->dims.back(), n_embd, "token_embd.weight shape"));
  // Extents 2560 × 32000 with n_embd 2560 give 81,920,000 on both sides; 2048 × 32000 gives
  // 65,536,000 and is refused. A last extent of 0 makes both sides 0 and passes, which is why load
  // tests for an empty table itself.
  if (product != expected) return unexpected(NnError::shape_mismatch(expected, product));
  return {};
}

// Reads exactly the tensors counted by kTensorsPerLayer. Changing the set means changing that
// constant, which load uses to bound its reservation.
Result<TransformerBlock, NnError> load_layer(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                             const ModelConfig& config, const TernaryBackend& backend,
                                             std::uint64_t i) {
  const auto name = [i](LayerSlot slot) { return NameSchema::layer(i, slot); };
  const auto projection = [&](LayerSlot slot) { return load_projection(file, bytes, backend, name(slot)); };
  const auto vector = [&](LayerSlot slot, std::uint64_t n) { return load_vector(file, bytes, name(slot), n); };
  QV_ASSIGN_OR_RETURN(auto gate, projection(LayerSlot::Gate));
  QV_ASSIGN_OR_RETURN(auto up, projection(LayerSlot::Up));
  QV_ASSIGN_OR_RETURN(auto down, projection(LayerSlot::Down));
  QV_ASSIGN_OR_RETURN(auto ffn_sub_norm, vector(LayerSlot::FfnSubNorm, config.n_ff));
  QV_ASSIGN_OR_RETURN(auto attn_norm, vector(LayerSlot::AttnNorm, config.n_embd));
  QV_ASSIGN_OR_RETURN(auto q, projection(LayerSlot::Q));
  QV_ASSIGN_OR_RETURN(auto k, projection(LayerSlot::K));
  QV_ASSIGN_OR_RETURN(auto v, projection(LayerSlot::V));
  QV_ASSIGN_OR_RETURN(auto o, projection(LayerSlot::O));
  // 20 heads of width 128 need 2560 values. Widening comes before the multiplication so the
  // product is formed in 64 bits.
  QV_ASSIGN_OR_RETURN(auto attn_sub_norm,
                      vector(LayerSlot::AttnSubNorm, std::uint64_t{config.n_head} * config.head_dim));
  QV_ASSIGN_OR_RETURN(auto ffn_norm, vector(LayerSlot::FfnNorm, config.n_embd));
  Relu2Mlp mlp{std::move(ffn_sub_norm), std::move(gate), std::move(up), std::move(down), config.rms_eps};
  // No bias or q/k norm tensor is looked up, so those five members stay empty even if the file
  // lists them. Designated initialisers have to follow the struct's declaration order.
  return TransformerBlock{
      .attn_norm = std::move(attn_norm),
      .attn_sub_norm = std::move(attn_sub_norm),
      .q_bias = {},
      .k_bias = {},
      .v_bias = {},
      .q_norm = {},
      .k_norm = {},
      .ffn_norm = std::move(ffn_norm),
      .mlp = Mlp(std::move(mlp)),
      .q = std::move(q),
      .k = std::move(k),
      .v = std::move(v),
      .o = std::move(o),
  };
}

}  // namespace

Result<ModelWeights, NnError> ModelWeights::load(const GgufFile& file, std::span<const std::uint8_t> bytes,
                                                 const ModelConfig& config, const TernaryBackend& backend) {
  const std::uint64_t n_embd = config.n_embd;
  QV_TRY(check_token_table(file, n_embd));
  // Records presence only; the head itself is read after the layers.
  const bool has_output = find_tensor(file, "output.weight") != nullptr;

  // No expected length is given, because this length is what decides the vocabulary size.
  QV_ASSIGN_OR_RETURN(auto table, load_vector(file, bytes, kTokenTable, std::nullopt));
  // The zero test has to come first, or the remainder would divide by zero.
  if (n_embd == 0 || table.empty() || table.size() % n_embd != 0) {
    return unexpected(NnError::shape_mismatch(n_embd, table.size()));
  }
  // For example 81,920,000 values / 2560 = 32000 rows.
  const std::uint64_t vocab = table.size() / n_embd;
  // Tested before any projection is decoded, so a bad config fails early.
  if (config.head_dim == 0 || config.head_dim % 2 != 0) {
    return unexpected(NnError::backend("attention head dimension must be nonzero and even"));
  }
  QV_ASSIGN_OR_RETURN(auto token_embedding, TokenEmbedding::dense(std::move(table), vocab, n_embd));
  QV_ASSIGN_OR_RETURN(auto output_norm, load_vector(file, bytes, "output_norm.weight", n_embd));

  // A layer reads kTensorsPerLayer tensors of its own, so a file listing T tensors loads at
  // most T / kTensorsPerLayer layers and fails on the next one before adding it: no more
  // room is needed than that, whatever block_count says.
  std::vector<TransformerBlock> layers;
  // With 332 tensors, 332 / 11 = 30: a config claiming a billion layers reserves room for 30 and
  // fails on a missing tensor by layer 30 at the latest.
  const std::uint64_t loadable = file.tensors.size() / kTensorsPerLayer;
  if (!try_reserve_exact(layers, std::min<std::uint64_t>(config.n_layers, loadable))) {
    return unexpected(NnError::backend(format_message("allocate metadata for {} transformer layers", config.n_layers)));
  }
  // Block numbers in tensor names start at 0; blocks numbered n_layers or higher are not read.
  for (std::uint64_t i = 0; i < config.n_layers; ++i) {
    QV_ASSIGN_OR_RETURN(auto layer, load_layer(file, bytes, config, backend, i));
    layers.push_back(std::move(layer));
  }
  std::optional<Projection> output;
  // A head that is listed but cannot be loaded fails the whole load instead of counting as absent.
  // When none is listed, output stays empty.
  if (has_output) {
    QV_ASSIGN_OR_RETURN(auto head, load_projection(file, bytes, backend, "output.weight"));
    output.emplace(std::move(head));
  }
  return ModelWeights{std::move(token_embedding), std::move(layers), std::move(output_norm), std::move(output), vocab,
                      n_embd};
}

}  // namespace quarvel
