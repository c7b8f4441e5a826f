// Runs the nested selection of small sealed campaigns for tests/python/test_nested_selection.py,
// which checks both maps against an exhaustive optimum over exact fractions.
//
// One case per line on stdin:
//   select <dir> <codec D2|B3|S34> <compact planes> <near-lossless planes> <T> then T times
//   <admitted prefix> <L1> <L2> <L3> (the doubles as 16 hex digits of their bits)
// The campaign gets two masters when T > 1 (ceil(T/2) tiles, then the rest) and one
// otherwise; each profile's ceilings are the exact bytes of its plane count. Prints
// "ok <compact counts> <near-lossless counts>" (one digit a tile) or "err <message>".
#include <bit>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "../cpp/conversion/sealed_campaign_fixture.hpp"
#include "campaign/selected_allocation/allocation_map.hpp"
#include "campaign/selected_allocation/allocation_map_record.hpp"
#include "campaign/selected_allocation/nested_allocation_selection.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "campaign/selected_allocation/selection_store.hpp"
#include "driver_main.hpp"

namespace quarvel {
namespace {

DravV2Codec codec_of(const std::string& name) {
  if (name == "D2") return DravV2Codec::D2;
  if (name == "S34") return DravV2Codec::S34;
  return DravV2Codec::B3;
}

double from_hex(const std::string& s) { return std::bit_cast<double>(std::stoull(s, nullptr, 16)); }

std::string select_line(std::istream& in) {
  std::string dir, codec_name;
  std::uint64_t compact_planes = 0, near_planes = 0, tiles = 0;
  in >> dir >> codec_name >> compact_planes >> near_planes >> tiles;
  std::vector<testing::TileChoice> choices(tiles);
  for (auto& c : choices) {
    int admitted = 0;
    std::string l[3];
    in >> admitted >> l[0] >> l[1] >> l[2];
    c.admitted = static_cast<std::uint8_t>(admitted);
    for (const auto& v : l) c.losses.push_back({from_hex(v), 0.0});
  }
  const std::uint64_t first = (tiles + 1) / 2;
  std::vector<testing::CampaignTensor> tensors{{"model.layers.0.mlp.down_proj.weight", {first, 256}}};
  if (tiles > first) tensors.push_back({"model.layers.0.mlp.up_proj.weight", {tiles - first, 256}});
  const DravV2Codec codec = codec_of(codec_name);
  testing::SyntheticRecipe recipe;
  recipe.pmax = 3;
  recipe.constraint = codec == DravV2Codec::S34 ? DravV2FitConstraint::S34 : DravV2FitConstraint::Dense;
  testing::SealedCampaign sealed(dir, tensors, recipe, [&](std::uint64_t master, std::uint64_t t) {
    return choices[master == 0 ? t : first + t];
  });

  const auto model = uniform_rate_model(codec, sealed.masters());
  if (!model) return "err " + model.error().message();
  const auto ceiling = [&](std::uint64_t planes) {
    const auto bytes = model->physical_bytes(planes);
    return bytes ? *bytes : PhysicalBytes{1, 1};
  };
  const PhysicalBytes metadata{model->fixed_serialized_bytes(), model->fixed_resident_bytes()};
  Digest32 allocator{}, recipe_id{};
  allocator.fill(0xa1);
  recipe_id.fill(0xa2);
  const auto spec = Qwen36SelectedAllocationSpec::create(codec, allocator, recipe_id,
                                                         {ceiling(compact_planes), metadata, std::nullopt},
                                                         {ceiling(near_planes), metadata, std::nullopt});
  if (!spec) return "err " + spec.error().message();
  const auto selected = sealed.campaign().reopen_or_allocate_selected_allocation(*spec);
  if (!selected) return "err " + selected.error().message();
  // The second call reopens what the first bound.
  const auto again = sealed.campaign().reopen_or_allocate_selected_allocation(*spec);
  if (!again) return "err reopen " + again.error().message();
  if (again->receipt() != selected->receipt()) return "err reopened another selection";

  // The maps as the binding stored them, read back through the verified copy.
  const auto selection = sealed.campaign().open_selection_store();
  if (!selection) return "err " + selection.error().message();
  std::string out = "ok";
  for (const auto* profile : {&selected->receipt().compact, &selected->receipt().near_lossless}) {
    auto map = stage_verified_map(selection->store, profile->record, "driver.map");
    if (!map) return "err " + map.error().message();
    auto cursor = map->cursor(tiles);
    if (!cursor) return "err " + cursor.error().message();
    out += ' ';
    for (;;) {
      const auto c = cursor->next_count();
      if (!c) return "err " + c.error().message();
      if (!*c) break;
      out += static_cast<char>('0' + **c);
    }
  }
  return out;
}

}  // namespace
}  // namespace quarvel

int main() {
  constexpr quarvel::testing::LineCommand kCommands[] = {{"select", quarvel::select_line}};
  return quarvel::testing::line_driver_main(kCommands);
}
