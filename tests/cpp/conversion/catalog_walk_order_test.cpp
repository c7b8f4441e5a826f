// The package pair's check and the materialisation walk the catalog's tensors on the pool,
// each tensor with its counts read ahead from the two map cursors; the reference here is the
// loop they replace, which read both cursors tile by tile while each master was decoded, one
// tensor after another on the calling thread. Every fault kind, every pair of kinds at two
// tensors, on one and on four workers and with as few tensors in flight as two, must end in
// the same verdict and message; and the packages the walk writes are byte for byte those the
// streaming writer makes tile by tile.
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "allocated_campaign_fixture.hpp"
#include "campaign/package_admission/package_materialization.hpp"
#include "campaign/package_admission/package_pair.hpp"
#include "campaign/selected_allocation/sealed_master_reader.hpp"
#include "package_pair_fixture.hpp"
#include "platform/parallel.hpp"
#include "support/error_text.hpp"
#include "support/file_contents.hpp"
#include "selected_allocation_fixture.hpp"
#include "support/temp_dir.hpp"

namespace quarvel {
namespace {

namespace fs = std::filesystem;
using testing::Bytes;
using testing::error_text;
using testing::PackageEdit;
using Counts = std::vector<std::uint8_t>;
using E = Qwen36PackageAdmissionError;
using W = Qwen36TensorWorkError;
constexpr auto kCompact = DravV2Profile::CompactV1;
constexpr auto kNear = DravV2Profile::NearLosslessV1;

// Six masters of 2, 10, 1, 5 (the last one ragged), 4 and 7 tiles.
std::vector<testing::CampaignTensor> six_tensors() {
  return {{"model.layers.0.mlp.down_proj.weight", {2, 256}}, {"model.layers.1.mlp.down_proj.weight", {5, 512}},
          {"model.layers.2.mlp.down_proj.weight", {1, 256}}, {"model.layers.3.mlp.down_proj.weight", {3, 400}},
          {"model.layers.4.mlp.down_proj.weight", {4, 256}}, {"model.layers.5.mlp.down_proj.weight", {7, 256}}};
}

// The check of one tensor as the loop before the walk made it, both cursors read at each tile.
Result<void, E> reference_tensor(const Qwen36AdditiveCampaignStore& campaign, const DravV2MasterTensorSpec& entry,
                                 const Qwen36AdditiveMasterReceipt& master, PackedMapCursor& cc, PackedMapCursor& nc,
                                 const DravV2PackageReader& compact, const DravV2PackageReader& near_lossless) {
  QV_TRY(validate_tensor_metadata(compact, entry, kCompact));
  QV_TRY(validate_tensor_metadata(near_lossless, entry, kNear));
  auto cs = compact.semantic_tensor(entry.name());
  if (!cs) return unexpected(E::mismatch("CompactV1 package tensor"));
  auto ns = near_lossless.semantic_tensor(entry.name());
  if (!ns) return unexpected(E::mismatch("NearLosslessV1 package tensor"));
  auto ccounts = compact.tensor_plane_counts(entry.name());
  auto ncounts = near_lossless.tensor_plane_counts(entry.name());
  const std::vector<std::uint64_t> shape(entry.shape().begin(), entry.shape().end());
  auto cstream = DravV2SemanticTensorStream::new_with_layout(entry.name(), shape, DravV2Transform::none());
  auto nstream = DravV2SemanticTensorStream::new_with_layout(entry.name(), shape, DravV2Transform::none());
  if (!ccounts || !ncounts || !cstream || !nstream) return unexpected(E::mismatch("reference setup"));
  auto on_tile = [&](const DravV2MasterTileView& tile) -> Result<void, W> {
    QV_ASSIGN_OR_RETURN(const auto kc, cc.next_count());
    if (!kc) return unexpected(W::mismatch("CompactV1 allocation map is short"));
    QV_ASSIGN_OR_RETURN(const auto kn, nc.next_count());
    if (!kn) return unexpected(W::mismatch("NearLosslessV1 allocation map is short"));
    const auto views = tile.plane_views();
    const auto planes = std::span<const DravV2PlaneSpan>(views).first(tile.planes);
    if (ccounts->next() != *kc || ncounts->next() != *kn || *kc > *kn || *kn > planes.size()) {
      return unexpected(W::mismatch("selected package plane counts"));
    }
    if (!cstream->push_tile(planes.first(*kc))) return unexpected(W::mismatch("CompactV1 parent semantic stream"));
    if (!nstream->push_tile(planes.first(*kn))) return unexpected(W::mismatch("NearLosslessV1 parent semantic stream"));
    return {};
  };
  QV_ASSIGN_OR_RETURN(const DravV2MasterDecoded decoded,
                      read_sealed_master_viewed(campaign.store(), entry, master.record(), on_tile));
  if (decoded.tiles != entry.tile_count() || decoded.identity != master.master_identity()) {
    return unexpected(E::mismatch("selected package parent master"));
  }
  if (ccounts->next() || ncounts->next()) return unexpected(E::mismatch("selected package tensor tile coverage"));
  auto c = std::move(*cstream).finish();
  auto n = std::move(*nstream).finish();
  if (!c || !n || *c != *cs || *n != *ns) return unexpected(E::mismatch("selected package parent prefix semantics"));
  return {};
}

// The loop over the catalog and what follows it, with `per_tensor` either the reference or
// the walk; the seal's re-verification before it is left out, so that a master damaged on
// disk reaches the loop.
using Loop = std::function<Result<void, E>(PackedMapCursor&, PackedMapCursor&)>;
Result<void, E> catalog_loop(const StagedPackedMap& cmap, std::uint64_t ctiles, const StagedPackedMap& nmap,
                             std::uint64_t ntiles, const Loop& loop) {
  QV_ASSIGN_OR_RETURN(PackedMapCursor cc, cmap.cursor(ctiles));
  QV_ASSIGN_OR_RETURN(PackedMapCursor nc, nmap.cursor(ntiles));
  QV_TRY(loop(cc, nc));
  QV_ASSIGN_OR_RETURN(const auto more_c, cc.next_count());
  if (more_c) return unexpected(E::mismatch("selected package map coverage"));
  QV_ASSIGN_OR_RETURN(const auto more_n, nc.next_count());
  if (more_n) return unexpected(E::mismatch("selected package map coverage"));
  QV_TRY(cc.finish());
  QV_TRY(nc.finish());
  return {};
}

// One fault of a run: what it changes, at a catalog tensor (or a campaign-wide tile).
struct Fault {
  enum class Kind {
    MasterByte,
    MasterLength,
    CompactMapShort,
    NearMapShort,
    CompactMapCode,
    NearMapCode,
    PlaneCounts,
    FlippedTrit,
    Transformed
  } kind;
  std::size_t at = 0;
};

std::string name_of(const Fault& f) {
  static constexpr const char* kNames[] = {"master byte",      "master length", "compact map short",
                                           "near map short",   "compact map code 3", "near map code 3",
                                           "plane counts",     "flipped trit",  "transformed"};
  return fmt::format("{} at {}", kNames[static_cast<int>(f.kind)], f.at);
}

// A staged map of `counts` with code 3, which no count has, at tile `bad`.
StagedPackedMap map_with_code3(const TensorWorkStore& store, const Counts& counts, std::uint64_t bad) {
  Bytes packed = testing::pack_reference(counts);
  packed[bad / 4] |= static_cast<std::uint8_t>(3 << (2 * (bad % 4)));
  auto map = StagedPackedMap::create(store, "bad.map");
  EXPECT_TRUE(map);
  EXPECT_TRUE(map->append_bytes(packed));
  EXPECT_TRUE(map->seal(packed.size()));
  return std::move(*map);
}

class CatalogWalkOrder : public ::testing::Test {
 protected:
  void make() {
    allocated_.reset();
    dir_.emplace();
    testing::AllocatedCampaignOptions options;
    options.tensors = six_tensors();
    options.chooser = testing::default_tile_chooser(3);
    allocated_.emplace(dir_->file("work"), std::move(options));
  }

  testing::SealedCampaign& sealed() { return allocated_->sealed(); }
  std::uint64_t first_tile(std::size_t tensor) {
    std::uint64_t t = 0;
    for (std::size_t i = 0; i < tensor; ++i) t += sealed().masters()[i].tile_count();
    return t;
  }

  // The outcome of the reference loop, and of the walk under each of `configs` (workers,
  // tensors in flight), for one set of faults over the campaign, which is as it was after.
  struct Outcomes {
    std::string reference;
    std::vector<std::string> walked;
  };
  Outcomes run(const std::vector<Fault>& faults, const std::vector<std::pair<std::size_t, std::size_t>>& configs) {
    Counts compact_counts = allocated_->counts(kCompact);
    const Counts near_counts = allocated_->counts(kNear);
    Counts compact_map = compact_counts, near_map = near_counts;
    std::optional<std::uint64_t> compact_code3, near_code3;
    PackageEdit compact_edit, near_edit;
    auto store = sealed().campaign().open_selection_store();
    EXPECT_TRUE(store);
    for (const Fault& f : faults) {
      const std::uint64_t t = first_tile(f.at) + 1;  // the tensor's second tile
      switch (f.kind) {
        case Fault::Kind::MasterByte:
        case Fault::Kind::MasterLength: break;  // once the packages are written from the masters
        case Fault::Kind::CompactMapShort: compact_map.resize(std::min<std::size_t>(compact_map.size(), t)); break;
        case Fault::Kind::NearMapShort: near_map.resize(std::min<std::size_t>(near_map.size(), t)); break;
        case Fault::Kind::CompactMapCode: compact_code3 = t; break;
        case Fault::Kind::NearMapCode: near_code3 = t; break;
        case Fault::Kind::PlaneCounts:
          // The compact package with that tile's count one off what the map says.
          compact_counts[t] = compact_counts[t] == 1 ? 2 : 1;
          break;
        case Fault::Kind::FlippedTrit: near_edit.flipped = t; break;
        case Fault::Kind::Transformed: compact_edit.transformed = true; break;
      }
    }
    StagedPackage cpkg = testing::write_profile_package(sealed(), store->store, kCompact, DravV2Codec::B3,
                                                        compact_counts, compact_edit);
    StagedPackage npkg =
        testing::write_profile_package(sealed(), store->store, kNear, DravV2Codec::B3, near_counts, near_edit);
    auto creader = cpkg.strict_reader();
    auto nreader = npkg.strict_reader();
    EXPECT_TRUE(creader && nreader);
    // Masters are damaged in place and put back afterwards.
    std::vector<std::pair<std::string, Bytes>> saved;
    for (const Fault& f : faults) {
      if (f.kind != Fault::Kind::MasterByte && f.kind != Fault::Kind::MasterLength) continue;
      const std::string record = sealed().campaign().store().record_path(sealed().slots()[f.at].record().content_id);
      saved.emplace_back(record, testing::read_file(record));
      if (f.kind == Fault::Kind::MasterByte) {
        EXPECT_TRUE(testing::flip_byte_in_place(record, fs::file_size(record) - 100));
      }
      if (f.kind == Fault::Kind::MasterLength) fs::resize_file(record, fs::file_size(record) + 1);
    }
    // Each cursor runs over the tiles its map holds: a short map ends before the catalog.
    const auto staged = [&](const Counts& counts, std::optional<std::uint64_t> code3, std::string_view name) {
      return code3 ? map_with_code3(store->store, counts, *code3) : testing::staged_counts(store->store, counts, name);
    };
    const StagedPackedMap cmap = staged(compact_map, compact_code3, "c.map");
    const StagedPackedMap nmap = staged(near_map, near_code3, "n.map");
    const Qwen36AdditiveCampaignStore& campaign = sealed().campaign();
    const auto catalog = sealed().masters();
    const auto slots = sealed().slots();
    const auto loop = [&](const Loop& body) {
      return error_text(catalog_loop(cmap, compact_map.size(), nmap, near_map.size(), body));
    };

    Outcomes out;
    out.reference = loop([&](PackedMapCursor& cc, PackedMapCursor& nc) {
      for (std::size_t i = 0; i < catalog.size(); ++i) {
        if (auto r = reference_tensor(campaign, catalog[i], slots[i], cc, nc, *creader, *nreader); !r) return r;
      }
      return Result<void, E>();
    });
    for (const auto& [workers, in_flight] : configs) {
      ScopedParallelWorkers scope(workers);
      ScopedCatalogWalkInFlight held(in_flight);
      out.walked.push_back(loop([&](PackedMapCursor& cc, PackedMapCursor& nc) {
        return walk_catalog_tensors<E>(catalog, cc, nc, [&](std::size_t i, const ProfileCountsAhead& maps) {
          return validate_catalog_tensor(campaign, catalog[i], slots[i], maps, *creader, *nreader);
        });
      }));
    }
    for (const auto& [path, bytes] : saved) testing::write_file(path, bytes);
    return out;
  }

  std::optional<testing::TempDir> dir_;
  std::optional<testing::AllocatedCampaign> allocated_;
};



std::vector<Fault> all_faults() {
  std::vector<Fault> out;
  for (const std::size_t at : {0u, 1u, 3u, 5u}) {
    for (const auto kind : {Fault::Kind::MasterByte, Fault::Kind::MasterLength, Fault::Kind::CompactMapShort,
                            Fault::Kind::NearMapShort, Fault::Kind::CompactMapCode, Fault::Kind::NearMapCode,
                            Fault::Kind::PlaneCounts, Fault::Kind::FlippedTrit}) {
      out.push_back({kind, at});
    }
  }
  out.push_back({Fault::Kind::Transformed, 0});
  return out;
}

TEST_F(CatalogWalkOrder, EachFaultAndEachPairOfFaultsEndsAsTheOrderedLoop) {
  make();
  const auto faults = all_faults();
  std::vector<std::vector<Fault>> runs{{}};
  for (const Fault& f : faults) runs.push_back({f});
  // Every pair of kinds at two tensors, either one first.
  for (const Fault& a : faults) {
    for (const Fault& b : faults) {
      if (a.kind < b.kind && a.at != b.at && (a.at == 1 || a.at == 3) && (b.at == 1 || b.at == 3)) {
        runs.push_back({a, b});
      }
    }
  }
  const std::vector<std::pair<std::size_t, std::size_t>> configs{{1, 4}, {4, 2}, {4, 16}};
  for (const auto& run_faults : runs) {
    std::string name;
    for (const Fault& f : run_faults) name += name_of(f) + "; ";
    SCOPED_TRACE(name.empty() ? "no fault" : name);
    const Outcomes o = run(run_faults, configs);
    // Every fault is one the loop meets.
    EXPECT_EQ(o.reference == "<ok>", run_faults.empty()) << o.reference;
    for (std::size_t k = 0; k < configs.size(); ++k) {
      EXPECT_EQ(o.walked[k], o.reference) << configs[k].first << " workers, " << configs[k].second << " in flight";
    }
  }
}

// The materialisation of the same campaign on one and on four workers, two tensors in
// flight: the same records as the streaming writer makes from the counts tile by tile.
TEST_F(CatalogWalkOrder, MaterialisedPackagesAreTheStreamingWritersBytes) {
  for (const auto& [workers, in_flight] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 4}, {4, 2}, {4, 16}}) {
    SCOPED_TRACE(fmt::format("{} workers, {} in flight", workers, in_flight));
    make();
    std::optional<Result<Qwen36PackageAdmittedCampaignStore, E>> admitted;
    {
      ScopedParallelWorkers scope(workers);
      ScopedCatalogWalkInFlight held(in_flight);
      admitted.emplace(allocated_->allocated().reopen_or_materialize_packages());
    }
    ASSERT_TRUE(*admitted) << error_text(*admitted);
    auto store = sealed().campaign().open_selection_store();
    ASSERT_TRUE(store);
    for (const DravV2Profile profile : {kCompact, kNear}) {
      StagedPackage reference = testing::write_profile_package(sealed(), store->store, profile, DravV2Codec::B3,
                                                               allocated_->counts(profile));
      const auto& receipt = profile == kCompact ? (*admitted)->receipt().compact : (*admitted)->receipt().near_lossless;
      const auto& pin = profile == kCompact ? (*admitted)->compact_pin() : (*admitted)->near_lossless_pin();
      const Bytes record = testing::read_file(pin.path());
      const std::uint64_t n = receipt.record.info.payload_length;
      ASSERT_GE(record.size(), n + 32);
      EXPECT_EQ(Bytes(record.end() - 32 - static_cast<std::ptrdiff_t>(n), record.end() - 32),
                testing::read_file(reference.path()));
    }
  }
}

// A master damaged between the seal's re-verification and the materialising walk: each
// position on one and on four workers ends with the same failure, and nothing is left.
TEST_F(CatalogWalkOrder, AMasterDamagedDuringTheWalkFailsAsInTheOrderedLoop) {
  for (const std::size_t at : {0u, 2u, 5u}) {
    std::vector<std::string> seen;
    for (const auto& [workers, in_flight] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 4}, {4, 2}}) {
      make();
      const std::string record = sealed().campaign().store().record_path(sealed().slots()[at].record().content_id);
      auto store = sealed().campaign().open_selection_store();
      ASSERT_TRUE(store);
      const auto& receipt = allocated_->allocated().receipt();
      auto cmap = stage_verified_map(store->store, receipt.compact.record, "c.map");
      auto nmap = stage_verified_map(store->store, receipt.near_lossless.record, "n.map");
      ASSERT_TRUE(cmap && nmap);
      ASSERT_TRUE(testing::flip_byte_in_place(record, fs::file_size(record) - 100));
      ScopedParallelWorkers scope(workers);
      ScopedCatalogWalkInFlight held(in_flight);
      auto specs = package_tensor_specs(sealed().masters());
      ASSERT_TRUE(specs);
      const auto writer_of = [&](const StagedPackedMap& map, DravV2Profile profile) {
        auto plan = streamed_profile_plan(DravV2Codec::B3, *specs, map, receipt.tile_count, profile);
        EXPECT_TRUE(plan);
        auto staged = StagedPackage::empty(store->store.temporary(), "walk", profile);
        EXPECT_TRUE(staged);
        auto w = DravV2PackageStreamWriter::create(FileWriter(staged->clone_file()->release()), std::move(*plan));
        EXPECT_TRUE(w);
        return std::pair{std::move(*staged), std::move(*w)};
      };
      auto [cstaged, cw] = writer_of(*cmap, kCompact);
      auto [nstaged, nw] = writer_of(*nmap, kNear);
      auto cc = cmap->cursor(receipt.tile_count);
      auto nc = nmap->cursor(receipt.tile_count);
      ASSERT_TRUE(cc && nc);
      const auto catalog = sealed().masters();
      auto r = walk_catalog_tensors<E>(
          catalog, *cc, *nc,
          [&](std::size_t i, const ProfileCountsAhead& maps) -> Result<void, E> {
            DravV2PackageTensorWriter ct = cw.tensor_writer(i), nt = nw.tensor_writer(i);
            return materialize_master_tiles(sealed().campaign().store(), catalog[i], sealed().slots()[i], maps, ct, nt);
          },
          [](std::size_t) { return Result<void, E>(); });
      seen.push_back(error_text(r));
    }
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0], "<ok>") << at;
    EXPECT_EQ(seen[1], seen[0]) << at;
  }
}

}  // namespace
}  // namespace quarvel
