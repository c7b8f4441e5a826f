// Every stage after the fit at the pinned Qwen3.6-27B geometry, in one process over ROOT:
//   pinned_chain ROOT PACKING
// checkpoint  a sparse checkpoint of the pinned geometry with its Hugging Face assets (ROOT/model)
// admission   Qwen36AdmittedSource::open under the built-in pin (the content pass and the proof)
// workspace   the tensor workspace of the admitted source, every preserved tensor stored
// masters     one synthetic master of two planes a tile per additive tensor, installed through
//             the campaign store (the fit itself is benchmarked apart)
// seal        seal_complete over the whole campaign
// selection   the nested selection under ceilings of 1.25 planes a tile (compact) and every
//             admitted plane (near-lossless), as the package stage defines it
// packages    materialisation and admission of both profiles
// publication publish_qwen36_bundle into ROOT/bundle, the package stage over the sealed
//             campaign (its selection and admission reused, both packages exported)
// Then ROOT/work, which nothing after the publication reads, is removed.
//
// Each stage prints one JSON line: its name, wall seconds, the peak resident set over the stage
// (VmHWM, restarted at its start) and the peak bytes allocated under ROOT (sampled every
// 250 ms and at both ends). A last line gives the bundle and the compact profile's resident
// bytes. Exit status 0 when done, 1 with the failure on standard error, 2 when misused.
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "conversion/bundle_publication_fixture.hpp"
#include "publish/bundle_publication/qwen36_bundle_publication.hpp"
#include "publish/bundle_publication/qwen36_bundle_stages.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_identities.hpp"
#include "campaign/qwen36_ptq/qwen36_ptq_package_stage.hpp"
#include "store/qwen36_source_admission/qwen36_admitted_source.hpp"
#include "campaign/package_admission/package_materialization.hpp"
#include "campaign/selected_allocation/selected_allocation_definition.hpp"
#include "conversion/synthetic_master.hpp"
#include "format/qwen35_coverage/qwen36_pinned_source.hpp"
#include "support/pinned_checkpoint.hpp"

namespace {

using namespace quarvel;
namespace fs = std::filesystem;

// Bytes allocated on disk under `root` (holes cost nothing), links not followed.
std::uint64_t allocated_bytes(const fs::path& root) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_blocks) * 512;
  }
  return total;
}

// The disk peak under a root, sampled on a thread of its own.
class DiskSampler {
 public:
  explicit DiskSampler(fs::path root) : root_(std::move(root)), thread_([this] { run(); }) {}
  ~DiskSampler() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  // The peak since the last restart, this moment included; the next peak starts from now.
  std::uint64_t restart() {
    const std::uint64_t now = allocated_bytes(root_);
    std::uint64_t seen = peak_.exchange(now);
    return std::max(seen, now);
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stop_; })) {
      const std::uint64_t now = allocated_bytes(root_);
      std::uint64_t seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
    }
  }

  fs::path root_;
  std::atomic<std::uint64_t> peak_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// The resident-set peak (VmHWM), restarted through clear_refs.
std::uint64_t peak_rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void restart_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

template <class R>
auto require(R r, std::string_view step) {
  if (!r) throw std::runtime_error(std::string(step) + ": " + r.error().message());
  if constexpr (!std::is_void_v<typename R::value_type>) return std::move(*r);
}

class Stages {
 public:
  explicit Stages(const fs::path& root) : disk_(root) {}
  template <class F>
  void run(std::string_view name, F&& body) {
    disk_.restart();
    restart_peak_rss();
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::cout << fmt::format("{{\"stage\": \"{}\", \"seconds\": {:.2f}, \"peak_rss_bytes\": {}, \"peak_disk_bytes\": {}}}\n",
                             name, seconds, peak_rss_bytes(), disk_.restart())
              << std::flush;
  }

 private:
  DiskSampler disk_;
};

// The synthetic frames reach the store's payload writer in runs of 1 MiB rather than one
// write a frame (the fit driver writes each frame as it comes, but spends hours fitting
// between them): 10^8 frames would otherwise be 10^8 system calls in this stand-in. The runs
// are made on a thread of their own, up to kAhead runs ahead and on into the next master,
// while the store validates, hashes, writes and re-verifies the ones before, as the fit makes
// its frames apart from the store.
class FrameRuns {
 public:
  static constexpr std::size_t kRunBytes = std::size_t{1} << 20;
  static constexpr std::size_t kAhead = 32;
  // A run of one master's bytes, or the end of that master with how its making ended.
  struct Item {
    std::vector<std::uint8_t> bytes;
    std::optional<Result<void, Qwen36TensorWorkError>> end;
  };

  // The maker's side; false once the taker has stopped taking.
  bool push(Item item) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return items_.size() < kAhead || stopped_; });
    if (stopped_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  // The taker's side: the next item, or nothing once the maker has stopped.
  std::optional<Item> next() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || stopped_; });
    if (items_.empty()) return std::nullopt;
    Item item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }
  void stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    room_.notify_all();
    ready_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_, room_;
  std::deque<Item> items_;
  bool stopped_ = false;
};

class GatheredSink final : public TensorPayloadWriter {
 public:
  explicit GatheredSink(FrameRuns& runs) : runs_(&runs) { bytes_.reserve(FrameRuns::kRunBytes); }
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override {
    if (bytes_.size() + bytes.size() > FrameRuns::kRunBytes) QV_TRY(flush());
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<void, IoError> flush() {
    if (bytes_.empty()) return {};
    if (!runs_->push({std::move(bytes_), std::nullopt})) return unexpected(IoError::of_kind(IoErrorKind::Other));
    bytes_ = {};
    bytes_.reserve(FrameRuns::kRunBytes);
    return {};
  }

 private:
  FrameRuns* runs_;
  std::vector<std::uint8_t> bytes_;
};

// Two planes a tile from a small set of precomputed tiles: the content only has to be valid
// (every tile S34-encodable as well), while admitted prefixes and losses vary tile by tile so
// that the selection has real choices under both ceilings. The masters are made in catalog
// order and must be written in it.
class SyntheticMasters {
 public:
  static constexpr std::uint8_t kPlanes = 2;

  explicit SyntheticMasters(std::span<const DravV2MasterTensorSpec> masters)
      : masters_(masters.begin(), masters.end()), maker_([this] { make_all(); }) {}
  ~SyntheticMasters() {
    runs_.stop();
    maker_.join();
  }
  SyntheticMasters(const SyntheticMasters&) = delete;
  SyntheticMasters& operator=(const SyntheticMasters&) = delete;

  Result<void, Qwen36TensorWorkError> write(const DravV2MasterTensorSpec& master, TensorPayloadWriter& store) {
    if (taken_ >= masters_.size() || masters_[taken_].name() != master.name()) {
      return unexpected(Qwen36TensorWorkError::invalid("synthetic master out of catalog order"));
    }
    ++taken_;
    while (auto item = runs_.next()) {
      if (item->end) return std::move(*item->end);
      if (auto w = store.write_all(item->bytes); !w) {
        runs_.stop();  // the maker's next hand-off fails, and it ends
        return unexpected(Qwen36TensorWorkError::work_io("write synthetic master", w.error()));
      }
    }
    return unexpected(Qwen36TensorWorkError::invalid("synthetic master maker stopped"));
  }

 private:
  void make_all() {
    for (const DravV2MasterTensorSpec& master : masters_) {
      Result<void, Qwen36TensorWorkError> made = unexpected(Qwen36TensorWorkError::invalid("synthetic master maker"));
      try {
        made = make(master);
      } catch (...) {
      }
      const bool ok = made.has_value();
      if (!runs_.push({{}, std::move(made)}) || !ok) break;
    }
  }

  Result<void, Qwen36TensorWorkError> make(const DravV2MasterTensorSpec& master) {
    GatheredSink sink(runs_);
    auto writer = DravV2MasterFrameWriter::create(master);
    if (!writer) return unexpected(Qwen36TensorWorkError::master(writer.error()));
    for (std::uint64_t t = 0; t < master.tile_count(); ++t) {
      std::uint64_t x = (master.tensor_ordinal() + 1) * 0x9e3779b97f4a7c15ull ^ (t * 0xbf58476d1ce4e5b9ull);
      x ^= x >> 31;
      x *= 0x94d049bb133111ebull;
      x ^= x >> 29;
      const double first = 1.0 + static_cast<double>(x % 1000);
      const double second = first * (0.2 + static_cast<double>((x >> 10) % 50) / 100.0);
      const DravV2PrefixLoss losses[kPlanes] = {{first, first}, {second, second}};
      const std::uint8_t admitted = (x >> 20) % 4 == 0 ? 1 : 2;
      auto tile = tile_of(master, t, x >> 32);
      if (!tile) return unexpected(Qwen36TensorWorkError::master(tile.error()));
      auto written = writer->write_tile(**tile, losses, admitted, sink);
      if (!written) return unexpected(Qwen36TensorWorkError::master(written.error()));
    }
    if (auto flushed = sink.flush(); !flushed) {
      return unexpected(Qwen36TensorWorkError::work_io("write synthetic master", flushed.error()));
    }
    auto finished = std::move(*writer).finish();
    if (!finished) return unexpected(Qwen36TensorWorkError::master(finished.error()));
    return {};
  }

  static constexpr std::uint64_t kVariants = 64;

  // Variant `pick` of a tile as long as tile `t`, made from tile `t` the first time it is asked for.
  Result<const DravV2Tile*, DravV2MasterError> tile_of(const DravV2MasterTensorSpec& master, std::uint64_t t,
                                                        std::uint64_t pick) {
    const auto key = std::make_pair(master.tile_length(t), pick % kVariants);
    if (auto found = tiles_.find(key); found != tiles_.end()) return &found->second;
    QV_ASSIGN_OR_RETURN(DravV2Tile tile, quarvel::testing::tile_of(quarvel::testing::synthetic_tile(
                                             master, t, static_cast<std::uint32_t>(key.second))));
    return &tiles_.emplace(key, std::move(tile)).first->second;
  }

  std::map<std::pair<std::uint64_t, std::uint64_t>, DravV2Tile> tiles_;  // the maker's alone
  std::vector<DravV2MasterTensorSpec> masters_;
  std::size_t taken_ = 0;
  FrameRuns runs_;
  std::thread maker_;  // last: it starts once everything it reads is in place
};

// The package stage over the sealed synthetic campaign, where the shipped stages would run
// the master stage from evidence first: the publication around it is the shipped one.
class SealedCampaignStages final : public Qwen36BundleStages {
 public:
  SealedCampaignStages(Qwen36AdmittedSource& source, Qwen36AdditiveCampaignStore& campaign,
                       const Qwen36CompleteWorkspaceReceipt& completion, DravV2Codec packing,
                       const Qwen36PackageCeilings& ceilings)
      : source_(&source), campaign_(&campaign), completion_(&completion), packing_(packing), ceilings_(ceilings) {}

  Result<Qwen36BundleStageResult, std::string> reconcile_packages(const File& compact,
                                                                  const File& near_lossless) override {
    FileSink c(compact), n(near_lossless);
    auto r = qwen36_ptq_package_stage(*campaign_, *completion_, packing_, ceilings_, c, n);
    if (!r) return unexpected(r.error().to_string());
    return qwen36_bundle_stage_result(*r);
  }
  Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> open_workspace() override {
    return Qwen36TensorWorkStore::open(*source_);
  }

 private:
  Qwen36AdmittedSource* source_;
  Qwen36AdditiveCampaignStore* campaign_;
  const Qwen36CompleteWorkspaceReceipt* completion_;
  DravV2Codec packing_;
  Qwen36PackageCeilings ceilings_;
};

void chain(const fs::path& root, std::string_view packing_text) {
  const std::optional<DravV2Codec> packing = packing_text == "d2"    ? DravV2Codec::D2
                                             : packing_text == "b3"  ? DravV2Codec::B3
                                             : packing_text == "s34" ? std::optional<DravV2Codec>(DravV2Codec::S34)
                                                                     : std::nullopt;
  if (!packing) throw std::runtime_error("packing must be d2, b3 or s34");
  const std::string model = (root / "model").string(), work = (root / "work").string(),
                    bundle = (root / "bundle").string();
  Stages stages(root);

  stages.run("checkpoint", [&] {
    const auto places = quarvel::testing::write_sparse_checkpoint(model, quarvel::testing::pinned_sparse_tensors());
    quarvel::testing::write_model_assets(model);
    // Real bytes in one small tensor, so that not every digest is that of zeros.
    const auto& norm = places.at("model.language_model.norm.weight");
    std::fstream f(norm.file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(norm.offset));
    for (std::uint64_t i = 0; i < norm.length; i += 2) f.put(0).put(static_cast<char>(0x3f));  // bf16 0.5
    if (!f) throw std::runtime_error("cannot write " + norm.file);
  });

  std::optional<Qwen36AdmittedSource> source;
  stages.run("admission", [&] {
    source.emplace(require(Qwen36AdmittedSource::open(model, kQwen36PinnedRevision, work), "admission"));
  });

  std::optional<Qwen36TensorWorkStore> workspace;
  stages.run("workspace", [&] {
    workspace.emplace(require(Qwen36TensorWorkStore::open(*source), "open workspace"));
    require(workspace->reconcile_preserved(), "reconcile preserved tensors");
  });

  quarvel::testing::SyntheticRecipe recipe;
  recipe.pmax = SyntheticMasters::kPlanes;
  recipe.constraint = *packing == DravV2Codec::S34 ? DravV2FitConstraint::S34 : DravV2FitConstraint::Dense;
  std::optional<Qwen36AdditiveCampaignStore> campaign;
  stages.run("masters", [&] {
    auto spec = require(Qwen36AdditiveCampaignSpec::create(quarvel::testing::masters_of_plan(workspace->plan(), recipe)),
                        "campaign definition");
    campaign.emplace(require(workspace->open_master_campaign(std::move(spec)), "open campaign"));
    SyntheticMasters masters(campaign->spec().masters());
    for (const DravV2MasterTensorSpec& master : campaign->spec().masters()) {
      require(campaign->install_master(master, [&](TensorPayloadWriter& sink) { return masters.write(master, sink); }),
              "install " + master.name());
    }
  });

  Qwen36CompleteWorkspaceReceipt completion;
  stages.run("seal", [&] { completion = require(campaign->seal_complete(), "seal"); });

  Qwen36PackageCeilings ceilings;
  std::optional<Qwen36AllocatedCampaignStore> selected;
  stages.run("selection", [&] {
    auto model_rate = require(uniform_rate_model(*packing, campaign->spec().masters()), "rate model");
    const std::uint64_t tiles = model_rate.total_tiles();
    const auto compact = model_rate.physical_bytes(tiles + tiles / 4);
    const auto near = model_rate.physical_bytes(tiles * SyntheticMasters::kPlanes);
    if (!compact || !near) throw std::runtime_error("package ceilings");
    ceilings = {compact->serialized, compact->resident, near->serialized, near->resident};
    // The definition the package stage derives, so that the publication finds this selection.
    auto spec = require(Qwen36SelectedAllocationSpec::for_uniform_full_tiles(
                            *packing, physical_allocator_id(),
                            physical_allocation_recipe_id(*packing, ceilings.compact(), ceilings.near_lossless(),
                                                          completion.completion_id, completion.master_set_id),
                            campaign->spec().masters(), ceilings.compact(), ceilings.near_lossless()),
                        "selection definition");
    selected.emplace(require(campaign->reopen_or_allocate_selected_allocation(spec), "selection"));
  });

  stages.run("packages", [&] {
    require(selected->reopen_or_materialize_packages(), "materialise and admit");
    selected.reset();
  });

  std::optional<Qwen36PtqBundleReceipt> published;
  stages.run("publication", [&] {
    SealedCampaignStages bundle_stages(*source, *campaign, completion, *packing, ceilings);
    const std::string canonical_model = fs::canonical(model).string();
    published.emplace(require(publish_qwen36_bundle({.output_dir = bundle,
                                                     .model_dir = canonical_model,
                                                     .packing = packing_text,
                                                     .codec = *packing},
                                                    bundle_stages),
                              "publication"));
  });

  campaign.reset();
  workspace.reset();
  fs::remove_all(work);
  const Qwen36BundleProfileInput& compact = published->packages.compact_v1;
  std::cout << fmt::format("{{\"bundle\": \"{}\", \"compact_resident_bytes\": {}, \"compact_serialized_bytes\": {}, "
                           "\"near_lossless_serialized_bytes\": {}, \"ceilings\": [{}, {}, {}, {}]}}\n",
                           bundle, compact.resident_bytes, compact.serialized_bytes,
                           published->packages.near_lossless_v1.serialized_bytes, ceilings.compact_max_bytes,
                           ceilings.compact_max_resident_bytes, ceilings.near_lossless_max_bytes,
                           ceilings.near_lossless_max_resident_bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: pinned_chain ROOT PACKING\n";
    return 2;
  }
  try {
    chain(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
