// Publishing a PTQ bundle: both packages, the preserved BF16 companion written from the
// tensor workspace, the eight Hugging Face assets of the source and the manifest, assembled
// in a hidden staging directory beside the target, synced, read back strictly, and renamed
// onto a name that must not exist. Nothing that exists is ever replaced; every failure
// before the rename removes the staging directory, and the campaign's durable records stay
// reusable by a retry.
//
// The stages that make the packages are behind `Qwen36BundleStages`, so the same assembly
// runs over the admitted pinned source and over a small workspace.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "publish/bundle_publication/qwen36_bundle_manifest.hpp"
#include "publish/bundle_publication/qwen36_bundle_publication_error.hpp"
#include "store/content_id/content_id.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_store.hpp"
#include "format/drav_v2_codec.hpp"
#include "format/identity.hpp"
#include "nn/hf_assets.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr unsigned kQwen36StagingAttempts = 64;
inline constexpr std::string_view kQwen36StagingPrefix = ".quarvel-stage-";

// What the package stage hands the bundle: the identities its receipt answers and both
// profiles as admitted.
struct Qwen36BundleStageResult {
  ContentId completion_id;
  ContentId campaign_id;
  ContentId admission_id;
  ContentId selection_id;
  Digest32 source_model_id{};  // of the completion receipt
  Qwen36BundleProfileInput compact_v1;
  Qwen36BundleProfileInput near_lossless_v1;
};

// The preserved companion as written and identified.
struct Qwen36PreservedCompanion {
  PackageId package_id;
  std::uint64_t tensors = 0;
  std::uint64_t header_bytes = 0;   // 8 + header JSON length
  std::uint64_t payload_bytes = 0;
  std::uint64_t total_bytes = 0;    // header_bytes + payload_bytes
};

// The published bundle, as the Python receipt shows it.
struct Qwen36PtqBundleReceipt {
  std::string artifact_dir;  // the caller's output_dir, exactly as passed
  Qwen36BundleStageResult packages;
  Qwen36PreservedCompanion preserved;
  std::vector<StagedHfAsset> hf_assets;  // in kHfAssetAllowList order
};

// The master and package stages, and the workspace the companion is read from.
class Qwen36BundleStages {
 public:
  virtual ~Qwen36BundleStages() = default;
  // Writes both admitted packages into the two create-new files (sequentially from offset
  // 0; nothing is synced or closed); a failure is the stage error's display.
  virtual Result<Qwen36BundleStageResult, std::string> reconcile_packages(const File& compact,
                                                                          const File& near_lossless) = 0;
  // The tensor workspace opened again.
  virtual Result<Qwen36TensorWorkStore, Qwen36TensorWorkError> open_workspace() = 0;
};

// Where the bundle goes: the canonical parent, the new name and the target built from them.
struct Qwen36BundleTarget {
  std::string parent;  // canonical
  std::string name;
  std::string path;    // parent joined with name
};

// The checks before anything is read: the output's name, its canonical parent, nothing at
// the target, the target outside the model, work and evidence trees (a tree that cannot be
// canonicalised is skipped), then the canonical model directory, returned.
struct Qwen36BundlePaths {
  Qwen36BundleTarget target;
  std::string model_dir;  // canonical
};
Result<Qwen36BundlePaths, Qwen36BundlePublicationError> check_qwen36_bundle_paths(std::string_view output_dir,
                                                                                  std::string_view model_dir,
                                                                                  std::string_view work_dir,
                                                                                  std::string_view evidence_dir);

// What the publication needs of the caller besides the stages.
struct Qwen36BundleRequest {
  std::string_view output_dir;  // as the caller passed it
  std::string_view model_dir;   // canonical
  std::string_view packing;     // the accepted text
  DravV2Codec codec = DravV2Codec::B3;
  // What the assets are checked against; its revision is the manifest's source revision.
  Qwen35Pin pin = Qwen35Pin::shipped();
};

// The target derived again, the staging directory (after a sweep of the ones that dead
// calls left in the parent; a live call's is locked and stays), the three create-new files,
// the assembly (assets, stages, companion, manifest), the syncs, the strict reopen, the
// exclusive rename and the parent's sync. A failure of the last sync is reported although
// the bundle is published.
Result<Qwen36PtqBundleReceipt, Qwen36BundlePublicationError> publish_qwen36_bundle(const Qwen36BundleRequest& request,
                                                                                   Qwen36BundleStages& stages);

// The companion of `workspace` written into `out`: the header length, the header, then
// every preserved record's payload in workspace order, each verified against its receipt
// and the source while it is copied.
Result<Qwen36PreservedCompanion, Qwen36BundlePublicationError> write_preserved_companion(
    const Qwen36TensorWorkStore& workspace, const File& out);

// The staged files of `staging` read back against `receipt`: both packages strictly, the
// companion's length and identity, every asset (config.json against `pin`).
Result<void, Qwen36BundlePublicationError> verify_staged_bundle(std::string_view staging,
                                                                const Qwen36PtqBundleReceipt& receipt,
                                                                DravV2Codec codec,
                                                                const Qwen35Pin& pin = Qwen35Pin::shipped());

namespace qwen36_bundle_testing {
// The counter value the next staging attempt takes.
std::uint64_t next_staging_counter();
}  // namespace qwen36_bundle_testing

}  // namespace quarvel
