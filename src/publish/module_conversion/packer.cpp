#include "publish/module_conversion/packer.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "publish/module_conversion/conversion_manifest.hpp"
#include "publish/module_conversion/weight_admission.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/drav_v2_reader.hpp"
#include "format/drav_v2_writer.hpp"
#include "nn/model/bundle_admission.hpp"
#include "platform/checked.hpp"
#include "platform/file_policy.hpp"
#include "platform/file_writer.hpp"
#include "platform/fs.hpp"
#include "platform/utf8.hpp"

namespace quarvel::module_conversion {
namespace {

using E = ModuleConversionError;
using K = E::Kind;

constexpr std::uint64_t kTile = kDravV2TileCoefficients;
// The hidden temporary a package is built under, in the output's own directory.
constexpr std::string_view kOutputTemporaryPrefix = ".quarvel-drav-v2-output.tmp";

std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Removes the output on every failure after its publication, but only while the path still
// names the file this run wrote: a path that another process replaced meanwhile is not ours
// to delete.
class CreatedOutput {
 public:
  CreatedOutput(std::string path, const FileIdentity& created) : path_(std::move(path)), created_(created) {}
  CreatedOutput(const CreatedOutput&) = delete;
  CreatedOutput& operator=(const CreatedOutput&) = delete;
  ~CreatedOutput() {
    if (kept_) return;
    const auto now = lstat_identity(path_);
    if (now && now->same_node(created_)) (void)remove_file(path_);
  }
  void keep() { kept_ = true; }

 private:
  std::string path_;
  FileIdentity created_;
  bool kept_ = false;
};

// Every tile of a weight carries all of the weight's planes.
class PlaneCounts {
 public:
  explicit PlaneCounts(const std::vector<AdmittedWeight>& weights) : weights_(weights) {}
  std::optional<std::uint8_t> operator()() {
    while (weight_ < weights_.size()) {
      const AdmittedWeight& w = weights_[weight_];
      if (tile_ < ceil_div(w.rows * w.columns, kTile)) {
        ++tile_;
        return static_cast<std::uint8_t>(w.planes.size());
      }
      ++weight_;
      tile_ = 0;
    }
    return std::nullopt;
  }

 private:
  const std::vector<AdmittedWeight>& weights_;
  std::size_t weight_ = 0;
  std::uint64_t tile_ = 0;
};

// Compares every packed plane with the conversion's plane. It cannot stop the reader's
// pass, so it keeps its first failure and ignores the rest of the tensor.
class SemanticCheck final : public DravV2PlaneVisitor {
 public:
  SemanticCheck(const AdmittedWeight& weight, const std::vector<OpenPlanePair>& pairs, DravV2Codec codec)
      : weight_(weight), pairs_(pairs), codec_(codec) {}

  void visit_plane(const DravV2PlaneView& view) override {
    if (failure_) return;
    if (auto r = check(view); !r) failure_ = std::move(r.error());
  }
  const std::optional<ModuleConversionError>& failure() const { return failure_; }

 private:
  Result<void, ModuleConversionError> check(const DravV2PlaneView& view) {
    if (view.tile_plane_count != weight_.planes.size()) return unexpected(E::of(K::PlaneCountDiffers));
    if (view.tile_index >= (std::uint64_t{1} << 56)) return unexpected(E::of(K::TileOffsetOverflow));
    if (view.plane_index >= pairs_.size()) return unexpected(E::of(K::PlaneIndexExceeds));
    QV_ASSIGN_OR_RETURN(const DravV2Plane source, read_source_plane(weight_, pairs_[view.plane_index],
                                                                    kTile * view.tile_index, view.tile_len));
    if (auto r = unpack_drav_v2_plane_into(codec_, view.codec_bytes, view.tile_len, decoded_); !r) {
      return unexpected(E::package(r.error().message()));
    }
    if (!std::ranges::equal(decoded_, source.trits()) || !std::ranges::equal(view.scales, source.scales())) {
      return unexpected(E::of(K::SemanticsDiffer));
    }
    return {};
  }

  const AdmittedWeight& weight_;
  const std::vector<OpenPlanePair>& pairs_;
  DravV2Codec codec_;
  std::vector<Trit> decoded_;
  std::optional<ModuleConversionError> failure_;
};

// Steps 8 to 12: the manifest, every weight and the directory listing, before any output.
Result<std::vector<AdmittedWeight>, ModuleConversionError> admit_directory(std::string_view dir,
                                                                          std::uint64_t max_payload_bytes) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> raw, read_regular(join_path(dir, kManifestFile)));
  auto manifest = parse_conversion_manifest(as_text(raw));
  if (!manifest) return unexpected(E::with_text(K::ParseManifest, manifest.error().message()));
  QV_TRY(validate_manifest(*manifest, as_text(raw)));
  if (manifest->weight_receipts.empty()) return unexpected(E::of(K::NoFittedWeights));

  std::set<std::string> expected{std::string(kManifestFile)};
  std::vector<AdmittedWeight> weights;
  for (std::size_t i = 0; i < manifest->weight_receipts.size(); ++i) {
    const ReceiptReference& reference = manifest->weight_receipts[i];
    if (reference.file != weight_receipt_file(i)) return unexpected(E::of(K::ReceiptOrder));
    QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> bytes, read_regular(join_path(dir, reference.file)));
    QV_TRY(verify_bytes(bytes, reference.digest, reference.bytes));
    expected.insert(reference.file);
    auto receipt = parse_weight_receipt(as_text(bytes));
    if (!receipt) return unexpected(E::with_text(K::ParseWeightReceipt, receipt.error().message()));
    QV_ASSIGN_OR_RETURN(Admission admission, admit_weight(dir, i, *receipt, manifest->recipe_id, max_payload_bytes));
    expected.merge(admission.files);
    weights.push_back(std::move(admission.weight));
  }

  std::vector<CoverageWeight> views;
  views.reserve(weights.size());
  for (const AdmittedWeight& w : weights) views.push_back({w.path, w.aliases, w.rows, w.columns});
  QV_TRY(validate_coverage(manifest->coverage, views));

  auto listing = DirectoryReader::open(dir);
  if (!listing) return unexpected(E::io_error(K::ReadDirectory, listing.error()));
  std::set<std::string> found;
  while (true) {
    auto next = listing->next();
    if (!next) return unexpected(E::io_error(K::ReadEntry, next.error()));
    if (!*next) break;
    if (!is_valid_utf8(**next)) return unexpected(E::of(K::EntryNotUtf8));
    found.insert(std::move(**next));
  }
  if (found != expected) return unexpected(E::of(K::UnknownFiles));
  return weights;
}

// Step 17 for one weight: its tiles, each with all of its planes, into the writer.
Result<void, ModuleConversionError> stream_weight(const AdmittedWeight& weight, DravV2PackageStreamWriter& writer) {
  QV_ASSIGN_OR_RETURN(const std::vector<OpenPlanePair> pairs, open_weight(weight.planes));
  const std::uint64_t n = weight.rows * weight.columns;
  std::vector<DravV2Plane> tile;
  tile.reserve(weight.planes.size());
  for (std::uint64_t t = 0; t < ceil_div(n, kTile); ++t) {
    tile.clear();
    const std::uint64_t length = std::min(kTile, n - kTile * t);
    for (const OpenPlanePair& pair : pairs) {
      QV_ASSIGN_OR_RETURN(DravV2Plane plane, read_source_plane(weight, pair, kTile * t, length));
      tile.push_back(std::move(plane));
    }
    if (auto pushed = writer.push_planes(tile); !pushed) return unexpected(E::package(pushed.error().message()));
  }
  return verify_opened_weight(weight.planes, pairs);
}

// Step 22 for one weight: the reader's pass over its tensor against the plane files.
Result<void, ModuleConversionError> verify_packed_weight(const AdmittedWeight& weight, DravV2PackageReader& reader) {
  QV_ASSIGN_OR_RETURN(const std::vector<OpenPlanePair> pairs, open_weight(weight.planes));
  SemanticCheck check(weight, pairs, reader.codec());
  // The reader's own failure (a changed file, a broken rule) takes precedence over the check's.
  if (auto visited = reader.visit_packed_tensor(weight.path, check); !visited) {
    return unexpected(E::package(visited.error().message()));
  }
  if (check.failure()) return unexpected(*check.failure());
  return verify_opened_weight(weight.planes, pairs);
}

}  // namespace

Result<DravV2Codec, ModuleConversionError> check_pack_arguments(std::string_view conversion_dir,
                                                               std::string_view output_file, std::string_view packing,
                                                               std::uint64_t max_payload_bytes) {
  if (conversion_dir.empty() || output_file.empty() || max_payload_bytes == 0) return unexpected(E::of(K::Arguments));
  const auto codec = packing_codec(packing);
  if (!codec) return unexpected(E::of(K::Packing));
  return *codec;
}

Result<ModuleDravV2Receipt, ModuleConversionError> pack_module_conversion(std::string_view conversion_dir,
                                                                          std::string_view output_file,
                                                                          std::string_view packing,
                                                                          std::uint64_t max_payload_bytes) {
  QV_ASSIGN_OR_RETURN(const DravV2Codec codec,
                      check_pack_arguments(conversion_dir, output_file, packing, max_payload_bytes));
  const auto dir = lstat_identity(conversion_dir);
  if (!dir) return unexpected(E::io_error(K::InspectDirectory, dir.error()));
  if (!dir->is_directory()) return unexpected(E::of(K::NotDirectory));
  // A path without a parent ("/") always exists, so it is named for what it lacks first.
  // A bare name lies in the working directory: its parent is "" (a look at it fails).
  const std::optional<std::string_view> parent = parent_of(output_file, std::string_view());
  if (!parent) return unexpected(E::of(K::OutputNoParent));
  // What earlier runs that died left beside the output goes first, also when this run then
  // refuses: a run killed after its link leaves its temporary beside a complete output.
  (void)TensorWorkStore::sweep_temporary_files(*parent, kOutputTemporaryPrefix);
  // Anything at the output path, a dangling link included, is refused; a failed look is not.
  if (lstat_identity(output_file)) return unexpected(E::of(K::OutputExists));
  const auto parent_id = lstat_identity(*parent);
  if (!parent_id) return unexpected(E::io_error(K::InspectOutputParent, parent_id.error()));
  if (!parent_id->is_directory()) return unexpected(E::of(K::OutputParentNotDirectory));

  QV_ASSIGN_OR_RETURN(const std::vector<AdmittedWeight> weights, admit_directory(conversion_dir, max_payload_bytes));

  std::vector<DravV2StreamTensorSpec> specs;
  specs.reserve(weights.size());
  for (const AdmittedWeight& w : weights) {
    auto spec = DravV2StreamTensorSpec::new_with_layout(w.path, {w.rows, w.columns}, DravV2Transform::none());
    if (!spec) return unexpected(E::package(spec.error().message()));
    spec->scale_group = static_cast<std::size_t>(w.package_group_size);
    specs.push_back(std::move(*spec));
  }
  PlaneCounts counts(weights);
  auto plan = DravV2PackageStreamPlan::create(codec, std::move(specs), counts);
  if (!plan) return unexpected(E::package(plan.error().message()));

  // The package is built under a hidden temporary beside the output, owned through its lock
  // while this run works (the sweep above took what dead runs left).
  auto created = TensorWorkStore::create_temporary_file(*parent, kOutputTemporaryPrefix);
  if (!created) return unexpected(E::io_error(K::CreateOutput, IoError::of_kind(created.error().io_kind)));
  const TemporaryRecordGuard temporary = std::move(created->guard);
  const auto created_id = fstat_identity(created->file);
  if (!created_id) return unexpected(E::io_error(K::CreateOutput, created_id.error()));

  auto writer = DravV2PackageStreamWriter::create(FileWriter(created->file.release()), std::move(*plan));
  if (!writer) return unexpected(E::package(writer.error().message()));
  for (const AdmittedWeight& w : weights) QV_TRY(stream_weight(w, *writer));
  auto finished = std::move(*writer).finish();
  if (!finished) return unexpected(E::package(finished.error().message()));
  const DravV2PackageLedger planned = finished->first;
  File written(finished->second.release());
  if (auto synced = full_sync(written); !synced) return unexpected(E::io_error(K::SyncOutput, synced.error()));

  auto reopened = open_read(temporary.path(), Follow::NoLinks);
  if (!reopened) return unexpected(E::io_error(K::ReopenOutput, reopened.error()));
  auto reader = DravV2PackageReader::new_strict(std::move(*reopened));
  if (!reader) return unexpected(E::package(reader.error().message()));
  const auto ledger = reader->indexed_runtime_ledger();
  if (!ledger) return unexpected(E::package(ledger.error().message()));
  if (!(reader->package_ledger() == planned)) return unexpected(E::of(K::LedgerChanged));
  for (const AdmittedWeight& w : weights) QV_TRY(verify_packed_weight(w, *reader));

  // Synced, read back and verified: only now does the output's name appear, by a link that
  // never replaces anything. A racer that published first keeps its file.
  if (auto linked = hard_link(temporary.path(), output_file); !linked) {
    if (linked.error().kind == IoErrorKind::AlreadyExists) return unexpected(E::of(K::OutputExists));
    return unexpected(E::io_error(K::CreateOutput, linked.error()));
  }
  CreatedOutput output(std::string(output_file), *created_id);
  (void)remove_file(temporary.path());  // a name left behind is swept by the next run
  // The new name is durable only once its directory is: a crash must not lose a package
  // whose receipt was already returned.
  if (auto synced = sync_directory(*parent); !synced) return unexpected(E::io_error(K::SyncOutput, synced.error()));

  ModuleDravV2Receipt receipt{reader->package_id().to_string(), std::string(packing), planned.total_bytes,
                              ledger->resident_bytes, weights.size()};
  (void)written.close();  // synced and verified: a late close error changes nothing
  output.keep();
  return receipt;
}

}  // namespace quarvel::module_conversion
