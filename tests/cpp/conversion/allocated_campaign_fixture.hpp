// A sealed tiny campaign with a bound selection, ready for its packages: the sealed campaign
// fixture's workspace, masters and seal, then both profiles bound from per-tile counts the
// test gives (by default CompactV1 as below and NearLosslessV1 at every tile's admitted
// prefix) under a definition of the test's codec and ceilings. `allocated()` is the
// `Qwen36AllocatedCampaignStore` that `reopen_or_materialize_packages` starts from. The
// campaign stays open and locked for the fixture's life. A step that fails throws
// std::runtime_error with its message, as the sealed campaign fixture does.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "campaign/selected_allocation/nested_allocation_binding.hpp"
#include "campaign/package_admission/package_materialization.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "sealed_campaign_fixture.hpp"
#include "store_fixture.hpp"

namespace quarvel::testing {

// The pairs of two equally long count lists, tile by tile.
class CountListPairs final : public NestedPairSource {
 public:
  CountListPairs(std::vector<std::uint8_t> compact, std::vector<std::uint8_t> near_lossless)
      : compact_(std::move(compact)), near_(std::move(near_lossless)) {}
  std::optional<NestedPair> next() override {
    if (next_ >= compact_.size() || next_ >= near_.size()) return std::nullopt;
    const NestedPair pair{compact_[next_], near_[next_]};
    ++next_;
    return pair;
  }

 private:
  std::vector<std::uint8_t> compact_;
  std::vector<std::uint8_t> near_;
  std::size_t next_ = 0;
};

struct AllocatedCampaignOptions {
  std::vector<CampaignTensor> tensors = two_master_tensors();
  TileChooser chooser = two_master_chooser();
  std::uint8_t pmax = 3;
  DravV2Codec codec = DravV2Codec::B3;
  // Per tile in campaign order; empty: CompactV1 one plane a tile, NearLosslessV1 the
  // tile's admitted prefix.
  std::vector<std::uint8_t> compact_counts;
  std::vector<std::uint8_t> near_counts;
  // Both nonzero, CompactV1 at most NearLosslessV1 in each count.
  PhysicalBytes compact_ceiling{1 << 20, 1 << 21};
  PhysicalBytes near_ceiling{1 << 22, 1 << 23};
  // What each profile's package costs whatever its planes, for both profiles.
  PhysicalBytes metadata_cost{4096, 2048};
};

class AllocatedCampaign {
 public:
  explicit AllocatedCampaign(const std::string& root, AllocatedCampaignOptions options = {})
      : options_(std::move(options)) {
    SyntheticRecipe recipe;
    recipe.pmax = options_.pmax;
    sealed_.emplace(root, options_.tensors, recipe, options_.chooser);
    if (options_.compact_counts.empty()) options_.compact_counts.assign(sealed_->tile_count(), 1);
    if (options_.near_counts.empty()) {
      for (const TileChoice& t : sealed_->tiles) options_.near_counts.push_back(t.admitted);
    }
    auto spec = Qwen36SelectedAllocationSpec::create(options_.codec, digest_of(0xa1), digest_of(0xa2),
                                                     {options_.compact_ceiling, options_.metadata_cost, std::nullopt},
                                                     {options_.near_ceiling, options_.metadata_cost, std::nullopt});
    require(spec, "allocation definition");
    CountListPairs pairs(options_.compact_counts, options_.near_counts);
    auto bound = campaign().bind_selected_allocation(*spec, pairs);
    require(bound, "bind the selection");
    allocated_.emplace(std::move(*bound));
  }
  AllocatedCampaign(const AllocatedCampaign&) = delete;
  AllocatedCampaign& operator=(const AllocatedCampaign&) = delete;

  const Qwen36AllocatedCampaignStore& allocated() const { return *allocated_; }
  SealedCampaign& sealed() { return *sealed_; }
  Qwen36AdditiveCampaignStore& campaign() { return sealed_->campaign(); }
  const std::vector<std::uint8_t>& counts(DravV2Profile profile) const {
    return profile == DravV2Profile::CompactV1 ? options_.compact_counts : options_.near_counts;
  }
  const AllocatedCampaignOptions& options() const { return options_; }
  std::string selection_dir() const {
    return sealed_->campaign().campaign_dir() + "/" + std::string(kQwen36SelectionDirectory);
  }
  std::string admission_path() const { return selection_dir() + "/package-admission.qv36p"; }

 private:
  template <class R>
  static void require(const R& r, std::string_view step) {
    if (!r) throw std::runtime_error("allocated campaign fixture: " + std::string(step) + ": " + r.error().message());
  }

  AllocatedCampaignOptions options_;
  std::optional<SealedCampaign> sealed_;
  std::optional<Qwen36AllocatedCampaignStore> allocated_;
};

}  // namespace quarvel::testing
