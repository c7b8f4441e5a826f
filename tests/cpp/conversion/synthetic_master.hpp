// Synthetic additive masters for the campaign tests: master records with chosen digests over
// a tiny workspace's slots, and valid tile frames written from chosen trits, f16 scales,
// admissible prefixes and prefix losses through the project's frame writer into any payload
// sink. Every tile is S34-encodable (one zero per quad), so it suits either fit constraint.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "format/drav_v2_master.hpp"
#include "format/drav_v2_master_frames.hpp"
#include "format/drav_v2_master_writer.hpp"
#include "format/identity.hpp"
#include "format/tensor_payload.hpp"

namespace quarvel::testing {

// A digest from a label and a number, so tests can name the digests they vary.
inline Digest32 named_digest(std::string_view label, std::uint64_t n = 0) {
  std::string text(label);
  text += '#';
  text += std::to_string(n);
  return domain_hash("quarvel tests synthetic master digest v1",
                     std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// What a synthetic master shares across its campaign, and what is its own.
struct SyntheticRecipe {
  Digest32 model_id = named_digest("model");
  Digest32 recipe = named_digest("recipe");
  Digest32 solver = named_digest("solver");
  Digest32 activations = named_digest("activations");  // the sixth digest, shared
  DravV2FitConstraint constraint = DravV2FitConstraint::Dense;
  std::uint8_t pmax = 2;
  std::uint8_t track = 0;
};

inline DravV2MasterTensorSpec synthetic_master(std::string name, std::vector<std::uint64_t> shape,
                                               std::uint64_t ordinal, const Digest32& semantic,
                                               const SyntheticRecipe& recipe = {}) {
  DravV2MasterEvidence e;
  e.recipe_digest = recipe.recipe;
  e.reference_solver_id = recipe.solver;
  e.activation_cache_digest = recipe.activations;
  e.curvature_evidence_digest = named_digest("curvature:" + name, ordinal);
  e.track = recipe.track;
  if (recipe.track != 0) e.parent_lineage_digest = named_digest("parent:" + name);
  const Digest32 tensor_digest = named_digest("tensor:" + name, ordinal);
  auto spec = DravV2MasterTensorSpec::create(std::move(name), std::move(shape), recipe.model_id, semantic,
                                             tensor_digest, ordinal, e, recipe.constraint, recipe.pmax);
  return std::move(*spec);
}

// One master per additive slot of a plan, in slot order, over the plan's model identity.
inline std::vector<DravV2MasterTensorSpec> masters_of_plan(const WorkspacePlan& plan, SyntheticRecipe recipe = {}) {
  recipe.model_id = plan.model_id();
  std::vector<DravV2MasterTensorSpec> out;
  for (std::size_t i = 0; i < plan.additive_slots().size(); ++i) {
    const Qwen36AdditiveWorkSlot& slot = plan.additive_slots()[i];
    out.push_back(synthetic_master(slot.name, slot.shape, i, slot.semantic_digest, recipe));
  }
  return out;
}

// The content of one tile frame before it is written.
struct SyntheticTile {
  std::vector<std::vector<Trit>> trits;          // pmax planes of n trits
  std::vector<std::vector<std::uint16_t>> scales;  // per plane, one f16 per 128 trits
  std::vector<DravV2PrefixLoss> losses;          // pmax pairs, non-increasing
  std::uint8_t admissible = 1;
};

// Deterministic content for tile `t` of `master`, varying with `seed`.
inline SyntheticTile synthetic_tile(const DravV2MasterTensorSpec& master, std::uint64_t t, std::uint32_t seed = 0) {
  const std::uint64_t n = master.tile_length(t);
  SyntheticTile tile;
  std::uint64_t state = 0x9e3779b97f4a7c15ull * (t + 1) + seed * 0x632be59bd9b4e019ull + master.tensor_ordinal();
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::uint8_t p = 0; p < master.pmax(); ++p) {
    std::vector<Trit> trits(n);
    for (std::uint64_t i = 0; i < n; ++i) trits[i] = (next() & 1) ? 1 : -1;
    for (std::uint64_t q = 0; q < n; q += 4) trits[q + next() % std::min<std::uint64_t>(4, n - q)] = 0;
    std::vector<std::uint16_t> scales((n + 127) / 128);
    for (auto& s : scales) s = static_cast<std::uint16_t>(0x3c00 + (next() % 512));  // 1.0 up to about 1.5
    tile.trits.push_back(std::move(trits));
    tile.scales.push_back(std::move(scales));
  }
  for (std::uint8_t k = 0; k < master.pmax(); ++k) {
    tile.losses.push_back({static_cast<double>(master.pmax() - k) + 0.25, static_cast<double>(master.pmax() - k)});
  }
  tile.admissible = static_cast<std::uint8_t>(1 + next() % master.pmax());
  return tile;
}

// The tile whose planes `s` holds (scale groups of 128).
inline Result<DravV2Tile, DravV2MasterError> tile_of(const SyntheticTile& s) {
  std::vector<DravV2Plane> planes;
  for (std::size_t p = 0; p < s.trits.size(); ++p) {
    auto plane = DravV2Plane::new_with_scale_group_size(s.trits[p], s.scales[p], 128);
    if (!plane) return unexpected(DravV2MasterError::plane_failed(plane.error()));
    planes.push_back(std::move(*plane));
  }
  auto tile = DravV2Tile::create(std::move(planes));
  if (!tile) return unexpected(DravV2MasterError::plane_failed(tile.error()));
  return std::move(*tile);
}

// Lets a test change a tile before it is written.
using TileEdit = std::function<void(std::uint64_t tile, SyntheticTile&)>;

// Writes every tile frame of `master` into `sink` through the frame writer.
inline Result<DravV2MasterWritten, DravV2MasterError> write_synthetic_master(const DravV2MasterTensorSpec& master,
                                                                            TensorPayloadWriter& sink,
                                                                            std::uint32_t seed = 0,
                                                                            const TileEdit& edit = {}) {
  QV_ASSIGN_OR_RETURN(DravV2MasterFrameWriter writer, DravV2MasterFrameWriter::create(master));
  for (std::uint64_t t = 0; t < master.tile_count(); ++t) {
    SyntheticTile s = synthetic_tile(master, t, seed);
    if (edit) edit(t, s);
    QV_ASSIGN_OR_RETURN(const DravV2Tile tile, tile_of(s));
    QV_TRY(writer.write_tile(tile, s.losses, s.admissible, sink));
  }
  return std::move(writer).finish();
}

// The whole payload of `master` in memory.
inline std::vector<std::uint8_t> synthetic_payload(const DravV2MasterTensorSpec& master, std::uint32_t seed = 0,
                                                   const TileEdit& edit = {}) {
  MemoryPayloadWriter sink(master.payload_length());
  auto written = write_synthetic_master(master, sink, seed, edit);
  if (!written) return {};
  return std::vector<std::uint8_t>(sink.bytes().begin(), sink.bytes().end());
}

}  // namespace quarvel::testing
