/*
 * Builds a model bundle in a staging directory beside its target, checks it and renames it into
 * place. The path check is meant to run before the long stages and the publishing call after them;
 * both derive the target anew and sweep dead staging first. Publishing creates the three large
 * files, lets the stages and the companion writer fill them, syncs them, adds the manifest,
 * re-reads the staged files by name and only then renames. The receipt gathered on the way
 * supplies both the manifest's values and those the re-read is compared with. An early return
 * drops the staging directory with its contents.
 */
#include "publish/bundle_publication/qwen36_bundle_publication.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <utility>

#include "publish/bundle_publication/directory_publication.hpp"
#include "store/qwen36_workspace/preserved_safetensors_header.hpp"
#include "format/drav_v2_reader.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/file_policy.hpp"

namespace quarvel {
namespace {

using Error = Qwen36BundlePublicationError;
using Kind = Error::Kind;

// These three return a bare unexpected value, so one helper serves functions with different
// success types. The last keeps only the text of an error from another module.
std::unexpected<Error> fail(Kind kind) { return unexpected(Error::of(kind)); }
std::unexpected<Error> fail_io(Kind kind, const IoError& e) { return unexpected(Error::io(kind, e)); }
std::unexpected<Error> fail_lower(std::string message) { return unexpected(Error::lower(std::move(message))); }

// One per process, taken on every attempt: calls in one process never race for a name, and
// the exclusive creation settles races with other processes.
std::atomic<std::uint64_t> g_staging_counter{0};

// The target as the parent's canonical form joined with the new name.
Result<Qwen36BundleTarget, Error> derive_target(std::string_view output_dir) {
  const auto name = new_entry_name_of(output_dir);
  if (!name) return fail(Kind::OutputName);
  // Only the parent is resolved, since the target itself should not exist yet. A bare name such as
  // "out" has an empty parent and fails here, while "./out" works.
  auto parent = canonicalize(staging_parent_of(output_dir));
  if (!parent) return fail_io(Kind::CanonicalizeParent, parent.error());
  // Joined before the return statement moves the parent away.
  std::string path = join_path(*parent, *name);
  return Qwen36BundleTarget{std::move(*parent), std::string(*name), std::move(path)};
}

// Dead runs' staging goes before any refusal: one killed after its rename leaves its lock
// file beside a complete bundle.
void sweep_dead_staging(std::string_view parent) {
  (void)sweep_staging(parent, StagingPattern{StagingPattern::Shape::Directory, kQwen36StagingPrefix});
}

// Component-wise: "/a/bc" is not inside "/a/b". Both are canonical, so absolute and clean.
bool lies_inside(std::string_view path, std::string_view root) {
  // Needed because the root already ends in its separator: for "/x" the test below would look at
  // "x" where it expects "/".
  if (root == "/") return true;
  // Equal paths count as inside, so an output that is itself one of the trees is refused too.
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// The staging directory, removed with everything in it unless the bundle was published, and
// then its lock file beside it: until then no sweep of another call takes it.
using BundleStaging = OwnedStagingDirectory;

Result<BundleStaging, Error> create_staging(std::string_view parent) {
  auto made = BundleStaging::create(parent, kQwen36StagingPrefix, g_staging_counter, kQwen36StagingAttempts);
  if (made) return std::move(*made);
  // The error is optional: empty means that every attempted name was taken, otherwise it holds the
  // I/O failure that stopped creation.
  if (!made.error()) return fail(Kind::StagingExhausted);
  return fail_io(Kind::CreateStaging, *made.error());
}

// The assets, the stages, the companion and the receipt; the manifest's bytes beside it.
struct Assembly {
  Qwen36PtqBundleReceipt receipt;
  std::string manifest;
};

// Fills the staging directory except for the manifest file, whose bytes are only returned. The
// order matters at the end: the manifest needs the identities and sizes that the assets, packages
// and companion yield.
Result<Assembly, Error> assemble(const Qwen36BundleRequest& request, const BundleStaging& staging,
                                 Qwen36BundleStages& stages, const File& compact, const File& near_lossless,
                                 const File& preserved) {
  if (auto r = require_directory(request.model_dir, "source model"); !r) return fail_lower(std::move(r).error());
  if (auto r = require_directory(staging.path(), "staging"); !r) return fail_lower(std::move(r).error());
  Assembly out;
  // The receipt repeats the caller's own spelling of the path, not the canonical one used for the
  // rename.
  out.receipt.artifact_dir = std::string(request.output_dir);
  // Reserving up front turns a failed allocation into an error of its own.
  if (!try_reserve_exact(out.receipt.hf_assets, std::size(kHfAssetAllowList))) {
    return fail(Kind::AllocateAssetReceipts);
  }
  for (const HfAssetEntry& entry : kHfAssetAllowList) {
    auto staged = stage_asset(request.model_dir, staging.path(), entry, request.pin);
    if (!staged) return fail_lower(std::move(staged).error());
    out.receipt.hf_assets.push_back(std::move(*staged));  // within the reserved capacity
  }
  // The identities and sizes returned here are what the staged packages must match when they are
  // reopened later.
  auto packages = stages.reconcile_packages(compact, near_lossless);
  if (!packages) return fail_lower(std::move(packages).error());
  out.receipt.packages = *packages;
  auto workspace = stages.open_workspace();
  if (!workspace) return fail_lower(workspace.error().message());
  QV_ASSIGN_OR_RETURN(out.receipt.preserved, write_preserved_companion(*workspace, preserved));

  const Qwen36PreservedCompanion& p = out.receipt.preserved;
  // This input borrows: its asset list is a view of the receipt's vector and its texts are views
  // of the request, so it is used up before the receipt leaves this function.
  const Qwen36BundleManifestInput manifest{
      .completion_id = packages->completion_id,
      .campaign_id = packages->campaign_id,
      .admission_id = packages->admission_id,
      .selection_id = packages->selection_id,
      .source_model_id = packages->source_model_id,
      .compact_v1 = packages->compact_v1,
      .near_lossless_v1 = packages->near_lossless_v1,
      .preserved = {p.package_id, p.tensors, p.payload_bytes, p.total_bytes},
      .hf_assets = out.receipt.hf_assets,
      .packing = request.packing,
      .source_revision = request.pin.revision,
  };
  auto bytes = write_qwen36_bundle_manifest(manifest);
  if (!bytes) return fail_lower(bytes.error().message());
  out.manifest = std::move(*bytes);
  return out;
}

// The caller passes the kind, so a failure tells which of the three files could not be created.
Result<File, Error> create_output(const BundleStaging& staging, std::string_view name, Kind kind) {
  auto file = create_new(staging.file(name), 0666);
  if (!file) return fail_io(kind, file.error());
  return std::move(*file);
}

Result<void, Error> sync_output(const File& file, Kind kind) {
  if (auto r = full_sync(file); !r) return fail_io(kind, r.error());
  return {};
}

// Runs after the three large files have been synced, and syncs its own file before returning.
Result<void, Error> write_manifest(const BundleStaging& staging, std::string_view bytes) {
  auto file = create_new(staging.file(kBundleManifestFile), 0666);
  if (!file) return fail_io(Kind::CreateManifest, file.error());
  const auto data = std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (auto r = write_all(*file, data); !r) return fail_io(Kind::WriteManifest, r.error());
  return sync_output(*file, Kind::SyncManifest);
}

// Checks a package through a fresh open by name instead of the handle it was written through, so
// the file that will be published is the one examined.
Result<void, Error> verify_staged_package(std::string_view staging, std::string_view name,
                                          const Qwen36BundleProfileInput& expected, DravV2Codec codec) {
  auto file = open_read(join_path(staging, name), Follow::NoLinks);
  if (!file) return fail_io(Kind::ReopenPackage, file.error());
  // The reader takes over the file; identity, codec, length and ledger below all come from this
  // one open.
  auto reader = DravV2PackageReader::new_strict(std::move(*file));
  if (!reader) return fail_lower(reader.error().message());
  auto ledger = reader->indexed_runtime_ledger();
  if (!ledger) return fail_lower(ledger.error().message());
  // All four values must agree. The resident size is recomputed from the package's own index, so a
  // wrong ledger is caught even when the file length fits.
  if (reader->package_id().to_string() != expected.package_id.to_string() ||
      ledger->resident_bytes != expected.resident_bytes || reader->codec() != codec ||
      reader->file_length() != expected.serialized_bytes) {
    return unexpected(Error::with_text(Kind::PackageChanged, std::string(name)));
  }
  return {};
}

// The companion re-read whole, by length and identity.
Result<void, Error> validate_staged_preserved(std::string_view path, const Qwen36PreservedCompanion& expected) {
  // Looks at the name without following a link, so a symbolic link in the companion's place is
  // refused as not regular.
  auto seen = lstat_identity(path);
  if (!seen) return fail_io(Kind::InspectStagedPreserved, seen.error());
  if (!seen->is_regular()) return fail(Kind::StagedPreservedNotRegular);
  // A wrong length is settled here, before the whole file is read.
  if (seen->size != expected.total_bytes) return fail(Kind::StagedPreservedLength);
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return fail_io(Kind::ReopenStagedPreserved, file.error());
  // The size is taken again from the open handle, before and after reading. With the look by name
  // that makes three sizes that must agree, which exposes a file that grows, shrinks or is swapped
  // for one of another size.
  auto before = fstat_identity(*file);
  if (!before) return fail_io(Kind::InspectOpenedPreserved, before.error());
  std::vector<std::uint8_t> buffer;
  // The fixed-size buffer keeps memory use independent of the companion's length; failure to
  // allocate it is reported as a read failure of kind OutOfMemory.
  if (!try_zeroed_into(buffer, kQwen36PreservedChunkBytes)) {
    return fail_io(Kind::ReadStagedPreserved, IoError::of_kind(IoErrorKind::OutOfMemory));
  }
  PackageHasher hasher;
  for (;;) {
    auto n = read_up_to(*file, buffer);
    if (!n) return fail_io(Kind::ReadStagedPreserved, n.error());
    if (*n == 0) break;
    // A read may fill only part of the buffer, so just the first n bytes are hashed; the rest is
    // left over from earlier rounds.
    hasher.update(std::span(buffer).first(*n));
  }
  auto after = fstat_identity(*file);
  if (!after) return fail_io(Kind::ReinspectPreserved, after.error());
  if (before->size != seen->size || after->size != seen->size ||
      hasher.finalize().to_string() != expected.package_id.to_string()) {
    return fail(Kind::StagedPreservedChanged);
  }
  return {};
}

}  // namespace

// Refuses a bad output path before any costly work and returns the canonical target and model
// paths. It reserves nothing, so publishing has to look at the target again.
Result<Qwen36BundlePaths, Qwen36BundlePublicationError> check_qwen36_bundle_paths(std::string_view output_dir,
                                                                                  std::string_view model_dir,
                                                                                  std::string_view work_dir,
                                                                                  std::string_view evidence_dir) {
  QV_ASSIGN_OR_RETURN(Qwen36BundleTarget target, derive_target(output_dir));
  sweep_dead_staging(target.parent);
  // A symbolic link at the target counts as present even if it leads nowhere, because the look
  // does not follow it.
  if (auto seen = lstat_identity(target.path); seen) {
    return fail(Kind::OutputExists);
  } else if (seen.error().kind != IoErrorKind::NotFound) {
    // Only NotFound means the name is free; with any other failure the state of the target is
    // unknown, and the call stops.
    return fail_io(Kind::InspectOutput, seen.error());
  }
  for (const std::string_view tree : {model_dir, work_dir, evidence_dir}) {
    auto root = canonicalize(tree);
    // A tree that cannot be resolved is skipped here. With the model at "/m", an output of
    // "/m/out" is refused, while "/m2/out" passes.
    if (root && lies_inside(target.path, *root)) return fail(Kind::OutputInsideInputs);
  }
  // Resolved again because the loop drops its errors: the model directory must exist, whereas the
  // work and evidence directories need not at this point.
  auto model = canonicalize(model_dir);
  if (!model) return fail_io(Kind::CanonicalizeModel, model.error());
  return Qwen36BundlePaths{std::move(target), std::move(*model)};
}

Result<Qwen36PtqBundleReceipt, Qwen36BundlePublicationError> publish_qwen36_bundle(const Qwen36BundleRequest& request,
                                                                                   Qwen36BundleStages& stages) {
  // The stages took long: look again, but only a present target stops the call now.
  QV_ASSIGN_OR_RETURN(const Qwen36BundleTarget target, derive_target(request.output_dir));
  sweep_dead_staging(target.parent);
  if (lstat_identity(target.path)) return fail(Kind::OutputExists);

  // Staging lies in the target's own parent, so the final step is a rename within one directory.
  // From here on each early return removes it through its owner.
  QV_ASSIGN_OR_RETURN(BundleStaging staging, create_staging(target.parent));
  QV_ASSIGN_OR_RETURN(File compact, create_output(staging, kBundleCompactFile, Kind::CreateCompact));
  QV_ASSIGN_OR_RETURN(File near_lossless, create_output(staging, kBundleNearLosslessFile, Kind::CreateNearLossless));
  QV_ASSIGN_OR_RETURN(File preserved, create_output(staging, kBundlePreservedFile, Kind::CreatePreserved));
  QV_ASSIGN_OR_RETURN(Assembly assembly, assemble(request, staging, stages, compact, near_lossless, preserved));
  // Contents are synced before the directory is published, so that after a crash the final name
  // does not stand for files whose data never reached the disk.
  QV_TRY(sync_output(compact, Kind::SyncCompact));
  QV_TRY(sync_output(near_lossless, Kind::SyncNearLossless));
  QV_TRY(sync_output(preserved, Kind::SyncPreserved));
  QV_TRY(write_manifest(staging, assembly.manifest));
  // The last gate before the rename: a mismatch returns here, and the target name is never
  // created.
  QV_TRY(verify_staged_bundle(staging.path(), assembly.receipt, request.codec, request.pin));
  // The kinds follow the order of the publishing steps: staging sync, rename, parent sync.
  // Reordering them would misname failures.
  constexpr std::array<Kind, 3> kSteps = {Kind::SyncStaging, Kind::Publish, Kind::SyncParent};
  // A close that fails after the sync is reported: this table names it by the sync's step.
  if (auto r = staging.publish_synced(target.path, target.parent, DirectoryClose::Report); !r) {
    return fail_io(named_step(r.error().step, kSteps), r.error().error);
  }
  // A member is not moved implicitly on return, so without the explicit move the receipt would be
  // copied.
  return std::move(assembly.receipt);
}

// Writes an 8-byte little-endian header length, the header, then each preserved payload in plan
// order. The identity is hashed from the same bytes as they go out, so the file need not be read
// back to learn it.
Result<Qwen36PreservedCompanion, Qwen36BundlePublicationError> write_preserved_companion(
    const Qwen36TensorWorkStore& workspace, const File& out) {
  // Two kinds keep a fault of the workspace apart from a failure to write the output.
  const auto work_failure = [](const Qwen36TensorWorkError& e) {
    return unexpected(Error::with_text(Kind::Preserved, e.message()));
  };
  const auto sink_failure = [](const IoError& e) {
    return unexpected(Error::with_text(Kind::PreservedSink, e.message()));
  };
  auto file = workspace.read_workspace_manifest();
  if (!file) return work_failure(file.error());
  const WorkspaceManifest& manifest = file->manifest;
  const auto entries = workspace.plan().preserved();
  auto header = preserved_safetensors_header(entries);
  if (!header) return work_failure(header.error());

  PackageHasher companion;
  // Every byte of the file must pass through this function, or the identity would not match the
  // file. A failed write leaves the hash ahead of the file, but the error ends the call before the
  // hash is used.
  const auto write = [&](std::span<const std::uint8_t> bytes) -> Result<void, IoError> {
    companion.update(bytes);
    return write_all(out, bytes);
  };
  std::array<std::uint8_t, 8> length{};
  store_le<std::uint64_t>(length.data(), header->size());
  if (auto r = write(length); !r) return sink_failure(r.error());
  const auto header_bytes = std::span(reinterpret_cast<const std::uint8_t*>(header->data()), header->size());
  if (auto r = write(header_bytes); !r) return sink_failure(r.error());

  // The manifest was checked against the plan: one receipt per entry, in its order.
  std::uint64_t payload = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto copied = workspace.copy_preserved_receipt(manifest.preserved_receipts[i], entries[i], write);
    if (!copied) {
      // The error is one of two types: an I/O error is blamed on the output, anything else on the
      // workspace.
      if (const IoError* e = std::get_if<IoError>(&copied.error())) return sink_failure(*e);
      return work_failure(std::get<Qwen36TensorWorkError>(copied.error()));
    }
    const auto sum = checked_add(payload, entries[i].payload_length());
    if (!sum) return work_failure(Qwen36TensorWorkError::overflow("preserved safetensors payload"));
    payload = *sum;
  }
  // The sum of the planned lengths must equal the total that the workspace manifest recorded, or
  // the two disagree about what was preserved.
  if (payload != manifest.summary.preserved_payload_bytes) {
    return work_failure(Qwen36TensorWorkError::mismatch("preserved safetensors payload ledger"));
  }
  const std::uint64_t header_total = 8 + static_cast<std::uint64_t>(header->size());  // the header is bounded
  // With a header of 200 bytes and payloads of 100 and 60, the header part is 208, the payload 160
  // and the total 368, the length the staged file must later have.
  const auto total = checked_add(header_total, payload);
  if (!total) return work_failure(Qwen36TensorWorkError::overflow("preserved safetensors bytes"));
  return Qwen36PreservedCompanion{companion.finalize(), entries.size(), header_total, payload, *total};
}

// Compares the staged files with the receipt and stops at the first difference. It changes nothing
// and takes its expected values from its arguments alone.
Result<void, Qwen36BundlePublicationError> verify_staged_bundle(std::string_view staging,
                                                                const Qwen36PtqBundleReceipt& receipt,
                                                                DravV2Codec codec, const Qwen35Pin& pin) {
  QV_TRY(verify_staged_package(staging, kBundleCompactFile, receipt.packages.compact_v1, codec));
  QV_TRY(verify_staged_package(staging, kBundleNearLosslessFile, receipt.packages.near_lossless_v1, codec));
  QV_TRY(validate_staged_preserved(join_path(staging, kBundlePreservedFile), receipt.preserved));
  for (const StagedHfAsset& asset : receipt.hf_assets) {
    // The expected identity and size come from the receipt, so an asset altered since it was
    // staged is noticed.
    auto verified =
        verify_language_asset(join_path(staging, asset.name), asset.package_id.to_string(), asset.bytes, pin);
    if (!verified) return fail_lower(std::move(verified).error());
  }
  return {};
}

namespace qwen36_bundle_testing {
// Reads the counter without advancing it, so looking does not use up a staging name.
std::uint64_t next_staging_counter() { return g_staging_counter.load(); }
}  // namespace qwen36_bundle_testing

}  // namespace quarvel
