// Packages of a sealed campaign for the tests (and benchmarks) of package admission: each
// profile written from the sealed masters' leading planes, as many per tile as the counts
// say, by the streaming writer through a clone of a staged package, as the materialiser
// writes it; with the edits a test uses to make a package that must be refused. A step that
// fails throws std::runtime_error with its message, as the sealed campaign fixture does.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "campaign/package_admission/package_record.hpp"
#include "campaign/package_admission/staged_package.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "format/drav_v2_writer.hpp"
#include "sealed_campaign_fixture.hpp"

namespace quarvel::testing {

// How a test bends the package it writes.
struct PackageEdit {
  bool reversed = false;                 // tensors in reverse catalog order
  bool transformed = false;              // the first tensor with a signed transform
  std::optional<std::uint64_t> flipped;  // one trit of this campaign-wide tile changed
};

template <class R>
decltype(auto) package_step(R&& r, std::string_view step) {
  if (!r) throw std::runtime_error("package fixture: " + std::string(step) + ": " + r.error().message());
  return *std::forward<R>(r);
}

// The first plane of `tile` with its first trit moved to another value.
inline DravV2Plane flipped_plane(const DravV2Plane& plane) {
  std::vector<Trit> trits(plane.trits().begin(), plane.trits().end());
  trits[0] = static_cast<Trit>(trits[0] == 1 ? -1 : trits[0] + 1);
  return package_step(DravV2Plane::new_with_scale_group_size(
                          std::move(trits), {plane.scales().begin(), plane.scales().end()}, plane.scale_group_size()),
                      "flip a trit");
}

// The package of `counts` (one per tile, campaign order), staged in the selection store's .tmp.
inline StagedPackage write_profile_package(SealedCampaign& sealed, const TensorWorkStore& selection_store,
                                           DravV2Profile profile, DravV2Codec codec,
                                           std::span<const std::uint8_t> counts, const PackageEdit& edit = {}) {
  const auto masters = sealed.masters();
  std::vector<std::size_t> order(masters.size());
  std::vector<std::uint64_t> first_tile(masters.size());
  for (std::size_t i = 0; i < masters.size(); ++i) {
    order[i] = edit.reversed ? masters.size() - 1 - i : i;
    first_tile[i] = i == 0 ? 0 : first_tile[i - 1] + masters[i - 1].tile_count();
  }
  std::vector<DravV2StreamTensorSpec> specs;
  std::vector<std::uint8_t> file_counts;
  for (const std::size_t i : order) {
    const auto transform = edit.transformed && i == 0 ? DravV2Transform::signed_rht(5, 6) : DravV2Transform::none();
    specs.push_back({transform, masters[i].name(), {masters[i].shape().begin(), masters[i].shape().end()}, 128});
    for (std::uint64_t t = 0; t < masters[i].tile_count(); ++t) file_counts.push_back(counts[first_tile[i] + t]);
  }
  auto plan = package_step(DravV2PackageStreamPlan::create(codec, std::move(specs), file_counts), "plan");
  StagedPackage staged = package_step(
      StagedPackage::empty(selection_store.temporary(), package_record_name(profile), profile), "stage");
  File clone = package_step(staged.clone_file(), "clone");
  auto writer = package_step(DravV2PackageStreamWriter::create(FileWriter(clone.release()), std::move(plan)), "writer");
  for (const std::size_t i : order) {
    std::uint64_t t = first_tile[i];
    package_step(read_sealed_master(sealed.campaign().store(), masters[i], sealed.slots()[i].record(),
                                    [&](const DravV2MasterTile& tile) -> Result<void, Qwen36TensorWorkError> {
                                      const auto all = tile.tile.planes();
                                      std::vector<DravV2Plane> planes(all.begin(), all.begin() + counts[t]);
                                      if (edit.flipped == t) planes[0] = flipped_plane(planes[0]);
                                      package_step(writer.push_planes(planes), "push planes");
                                      ++t;
                                      return {};
                                    }),
                 "read master");
  }
  auto done = package_step(std::move(writer).finish(), "finish the package");
  const std::uint64_t length = package_step(done.second.end_offset(), "package length");
  staged.set_byte_count(length);
  package_step(staged.finish(length), "finish the staged package");
  return staged;
}

}  // namespace quarvel::testing
