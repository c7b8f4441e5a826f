/*
 * Moves the shared embedding and head weights from one graph build to the next. One function picks
 * the name family a finished language graph holds and copies those initializers into an alias map;
 * the other ends a storage and yields its arena only when no alias is left pending.
 */
#include "onnx/model/shared_external_aliases.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

#include "onnx/model/shared_external_families.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

bool holds(const GraphProto& graph, std::string_view name) {
  return std::ranges::any_of(graph.initializer, [name](const TensorProto& t) { return t.name == name; });
}

bool holds_all(const GraphProto& graph, std::span<const std::string_view> family) {
  return std::ranges::all_of(family, [&](std::string_view name) { return holds(graph, name); });
}

bool holds_none(const GraphProto& graph, std::span<const std::string_view> family) {
  return std::ranges::none_of(family, [&](std::string_view name) { return holds(graph, name); });
}

}  // namespace

Result<ExternalAliasMap, OnnxModelError> qwen_shared_external_aliases(const ModelProto& language) {
  if (!language.graph) return unexpected(OnnxModelError::invalid_model("Qwen language graph is absent"));
  const GraphProto& graph = *language.graph;
  std::span<const std::string_view> family;
  // Both halves matter: four ternary names plus a single "lm_head.drav_scales" fail this branch
  // and the next, as does a family with one name absent.
  if (holds_all(graph, kTernarySharedFamily) && holds_none(graph, kDravV2SharedFamily)) {
    family = kTernarySharedFamily;
  } else if (holds_all(graph, kDravV2SharedFamily) && holds_none(graph, kTernarySharedFamily)) {
    family = kDravV2SharedFamily;
  } else {
    return unexpected(OnnxModelError::invalid_model(
        "Qwen shared embedding/head initializers are incomplete or mix physical formats"));
  }
  ExternalAliasMap aliases;
  for (const std::string_view name : family) {
    // The search cannot come back empty, because holds_all has just found every name of the chosen
    // family.
    const auto first = std::ranges::find(graph.initializer, name, &TensorProto::name);
    aliases.emplace(std::string(name), *first);
  }
  return aliases;
}

Result<ExternalWeightArena, OnnxModelError> external_storage_result(CausalInitializerStorage storage) {
  // The storage was taken by value, so returning the error destroys it here.
  if (!storage.aliases().empty()) {
    std::string names;
    for (const auto& [name, tensor] : storage.aliases()) {
      if (!names.empty()) names += ", ";
      names += name;
    }
    return unexpected(OnnxModelError::invalid_model(
        format_message("shared external initializers were not consumed: {}", names)));
  }
  return std::move(storage).release_arena();
}

}  // namespace quarvel
