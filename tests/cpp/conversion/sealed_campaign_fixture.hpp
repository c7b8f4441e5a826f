// A sealed campaign for the tests of what follows the seal: a tiny workspace whose additive
// tensors have the shapes a test chooses, one synthetic master per tensor whose tile frames
// carry the admitted prefixes and prefix losses the test gives, every master installed
// through the campaign store and the whole set sealed. The campaign stays open (and locked)
// for the fixture's life; the workspace and its source stay at one address beneath it. A
// step that fails throws std::runtime_error with its message, so tests and drivers alike
// report it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "campaign/additive_master/qwen36_additive_campaign_store.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "qwen36_workspace_fixture.hpp"
#include "synthetic_master.hpp"

namespace quarvel::testing {

// One additive tensor of the campaign; names must ascend, as the catalog orders them.
struct CampaignTensor {
  std::string name;
  std::vector<std::uint64_t> shape;
};

// What a test decides about one tile: its admitted prefix and its pmax prefix-loss pairs
// (non-increasing, as the master validation demands).
struct TileChoice {
  std::uint8_t admitted = 1;
  std::vector<DravV2PrefixLoss> losses;
};
// (master index, tile index within the master) -> the tile's choice.
using TileChooser = std::function<TileChoice(std::uint64_t, std::uint64_t)>;

// Losses (pmax - k + 0.25, pmax - k) and admitted prefixes cycling 1 .. pmax.
inline TileChooser default_tile_chooser(std::uint8_t pmax) {
  return [pmax](std::uint64_t master, std::uint64_t tile) {
    TileChoice c;
    c.admitted = static_cast<std::uint8_t>(1 + (master + tile) % pmax);
    for (std::uint8_t k = 0; k < pmax; ++k) {
      c.losses.push_back({static_cast<double>(pmax - k) + 0.25, static_cast<double>(pmax - k)});
    }
    return c;
  };
}

// Two masters of 2 and 6 tiles (pmax 3) admitting {3, 1 | 1, 2, 1, 2, 1, 2}, whose losses fall
// by 3 a plane and by 1/8 a tile: the small campaign the selection and package tests share.
inline std::vector<CampaignTensor> two_master_tensors() {
  return {{"model.layers.0.mlp.down_proj.weight", {2, 256}}, {"model.layers.0.mlp.up_proj.weight", {3, 512}}};
}
inline TileChooser two_master_chooser() {
  return [](std::uint64_t master, std::uint64_t t) {
    TileChoice c;
    c.admitted = master == 0 ? (t == 0 ? 3 : 1) : static_cast<std::uint8_t>(1 + t % 2);
    for (int p = 0; p < 3; ++p) c.losses.push_back({9.0 - 3 * p - 0.125 * t, 4.0 - p});
    return c;
  };
}

class SealedCampaign {
 public:
  SealedCampaign(const std::string& root, const std::vector<CampaignTensor>& tensors, SyntheticRecipe recipe,
                 const TileChooser& choose)
      : tiny_(tiny_workspace(tiny_tensors(tensors))) {
    auto plan = tiny_.plan();
    require(plan, "plan");
    auto workspace = Qwen36TensorWorkStore::open(root, std::move(*plan), tiny_.source);
    require(workspace, "open workspace");
    workspace_.emplace(std::move(*workspace));
    require(workspace_->reconcile_preserved(), "reconcile preserved tensors");

    recipe.model_id = workspace_->plan().model_id();
    std::vector<DravV2MasterTensorSpec> masters;
    const auto& slots = workspace_->plan().additive_slots();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      masters.push_back(synthetic_master(slots[i].name, slots[i].shape, i, slots[i].semantic_digest, recipe));
    }
    auto spec = Qwen36AdditiveCampaignSpec::create(std::move(masters));
    require(spec, "campaign definition");
    auto campaign = workspace_->open_master_campaign(*spec);
    require(campaign, "open campaign");
    campaign_.emplace(std::move(*campaign));

    for (std::size_t i = 0; i < campaign_->spec().masters().size(); ++i) {
      const DravV2MasterTensorSpec& master = campaign_->spec().masters()[i];
      std::vector<TileChoice> chosen;
      for (std::uint64_t t = 0; t < master.tile_count(); ++t) chosen.push_back(choose(i, t));
      const TileEdit edit = [&chosen](std::uint64_t t, SyntheticTile& tile) {
        tile.admissible = chosen[t].admitted;
        tile.losses = chosen[t].losses;
      };
      auto installed = campaign_->install_master(
          master, [&](TensorPayloadWriter& sink) -> Result<void, Qwen36TensorWorkError> {
            auto written = write_synthetic_master(master, sink, static_cast<std::uint32_t>(i), edit);
            if (!written) return unexpected(Qwen36TensorWorkError::master(written.error()));
            return {};
          });
      require(installed, "install master");
      tiles.insert(tiles.end(), chosen.begin(), chosen.end());
    }
    auto sealed = campaign_->seal_complete();
    require(sealed, "seal");
    completion_ = std::move(*sealed);
    auto verified = campaign_->require_complete_verified(FixedCampaignMode{});
    require(verified, "verify the seal");
    slots_ = std::move(verified->manifest.receipts);
  }
  SealedCampaign(const SealedCampaign&) = delete;
  SealedCampaign& operator=(const SealedCampaign&) = delete;

  Qwen36AdditiveCampaignStore& campaign() { return *campaign_; }
  const Qwen36AdditiveCampaignStore& campaign() const { return *campaign_; }
  const Qwen36TensorWorkStore& workspace() const { return *workspace_; }
  const Qwen36CompleteWorkspaceReceipt& completion() const { return completion_; }
  std::span<const Qwen36AdditiveMasterReceipt> slots() const { return slots_; }
  std::span<const DravV2MasterTensorSpec> masters() const { return campaign_->spec().masters(); }
  std::uint64_t tile_count() const { return tiles.size(); }

  // Every tile's choice in campaign order (masters in catalog order, tiles in order).
  std::vector<TileChoice> tiles;

 private:
  template <class R>
  static void require(const R& r, std::string_view step) {
    if (!r) throw std::runtime_error("sealed campaign fixture: " + std::string(step) + ": " + r.error().message());
  }
  static std::vector<TinyTensor> tiny_tensors(const std::vector<CampaignTensor>& tensors) {
    using D = Qwen35CoverageDisposition;
    std::vector<TinyTensor> out;
    for (const CampaignTensor& t : tensors) {
      out.push_back({t.name, t.shape, D::AdditiveTernary, Qwen35TensorScope::Language, Qwen35TensorRole::MlpProjection});
    }
    out.push_back({"model.norm.weight", {4}, D::PreserveSource, Qwen35TensorScope::Language,
                   Qwen35TensorRole::Normalization});
    return out;
  }

  TinyWorkspace tiny_;
  std::optional<Qwen36TensorWorkStore> workspace_;
  std::optional<Qwen36AdditiveCampaignStore> campaign_;
  Qwen36CompleteWorkspaceReceipt completion_;
  std::vector<Qwen36AdditiveMasterReceipt> slots_;
};

}  // namespace quarvel::testing
