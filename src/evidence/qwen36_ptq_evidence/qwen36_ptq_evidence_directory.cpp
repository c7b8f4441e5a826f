/*
 * Keeps curvature records as immutable files in one directory, each named by its tensor ordinal,
 * and hands out builders whose records fit the directory's byte limit. A new record is written and
 * synced under a staging subdirectory, read back, hard-linked to its final name, and reopened once
 * more before success is reported. When the name is already taken, the install succeeds only if
 * the record there has the same length and checksum. Paths are looked up again at each step, so
 * the device and inode recorded at opening are compared before and after the work, and a directory
 * replaced meanwhile ends the call with an error. The object holds no lock; concurrent installers
 * are settled by the hard link, which one of them wins.
 */
#include "evidence/qwen36_ptq_evidence/qwen36_ptq_evidence_directory.hpp"

#include <fmt/format.h>

#include <vector>

#include "store/tensor_work_store/tensor_work_store.hpp"
#include "platform/alloc.hpp"

namespace quarvel {
namespace {

using Error = Qwen36PtqDriverError;
using Ordinal = std::optional<std::uint64_t>;

constexpr std::string_view kStagingName = ".staging";
constexpr std::string_view kRecordExtension = ".d2kf";
// Passed both when temporaries are created and when leftovers are swept, so the two uses must stay
// the same text or dead temporaries would no longer be found.
constexpr std::string_view kTemporaryPrefix = ".d2kf";
// Six digits plus the five bytes of the extension; a change to either must change this number and
// the digit loop in ordinal_of_name.
constexpr std::size_t kRecordNameBytes = 11;
constexpr std::uint64_t kMaxExpectedRecords = kEvidenceOrdinalLimit - 1;

// The ordinal is empty for failures that concern a whole directory and not one record.
Error io(std::string_view action, Ordinal ordinal, const IoError& error) {
  return Error::evidence_io(action, ordinal, error);
}

// A result of the work store's durable-file services, its failure as the workspace's.
template <class T>
Result<T, Error> workspace(Result<T, TensorWorkError> r) {
  if (!r) return unexpected(Error::workspace_store(std::move(r).error()));
  return std::move(*r);
}

// An inode number is unique only within one device, so both are compared; the type check also
// refuses a file or symbolic link that took the directory's place.
bool same_directory(const FileIdentity& seen, std::uint64_t device, std::uint64_t inode) {
  return seen.is_directory() && seen.device == device && seen.inode == inode;
}

// One regular file seen twice: the change checks of the strict reads compare device,
// inode and size.
bool same_regular(const FileIdentity& a, const FileIdentity& b) {
  return a.is_regular() && b.is_regular() && a.same_node(b) && a.size == b.size;
}

// The byte length of a record by the record's formula, or the Evidence failure.
Result<std::uint64_t, Error> encoded_length(const DravV2KroneckerEvidence& record) {
  // The length follows from the name's size, the group count and the row count alone, so it is
  // known before a byte is written. No value from the formula is reported as a malformed record.
  const auto n = drav_v2_evidence::record_length(record.tensor_name().size(), record.groups().size(), record.rows());
  if (!n) {
    return unexpected(Error::evidence(record.tensor_ordinal(), DravV2KroneckerEvidenceError::malformed("encoded length")));
  }
  return *n;
}

// "000042.d2kf" and nothing else: six ASCII digits, then the extension.
std::optional<std::uint64_t> ordinal_of_name(std::string_view name) {
  // The length test makes the six bytes before the extension exactly the digits read below:
  // "42.d2kf" has 7 bytes and is refused. Six digits reach at most 999999, so the sum cannot
  // overflow.
  if (name.size() != kRecordNameBytes || !name.ends_with(kRecordExtension)) return std::nullopt;
  std::uint64_t ordinal = 0;
  for (const char c : name.substr(0, 6)) {
    if (c < '0' || c > '9') return std::nullopt;
    // For "000042" the value stays 0 through the four zeros, then becomes 4 and 42.
    ordinal = ordinal * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return ordinal;
}

}  // namespace

// ---- the pinned staging directory ----

Result<void, Error> PinnedEvidenceDirectory::sync(std::uint64_t ordinal) const {
  if (auto r = full_sync(descriptor_); !r) return unexpected(io("sync evidence staging directory", ordinal, r.error()));
  return {};
}

// Checks the staging directory from two sides against the identity taken at opening: the path,
// which later file operations use, and the descriptor, which sync uses. Both must still mean the
// same directory, or a sync would cover a different directory from the one holding the files.
Result<void, Error> PinnedEvidenceDirectory::verify() const {
  auto path = lstat_identity(path_);
  if (!path) return unexpected(io("reinspect evidence staging directory", std::nullopt, path.error()));
  auto opened = fstat_identity(descriptor_);
  if (!opened) return unexpected(io("reinspect opened staging directory", std::nullopt, opened.error()));
  if (!same_directory(*path, device_, inode_) || !same_directory(*opened, device_, inode_)) {
    return unexpected(Error::contract("staging directory identity changed"));
  }
  return {};
}

// ---- opening ----

std::string Qwen36PtqEvidenceDirectory::record_name(std::uint64_t ordinal) {
  // Six is a minimum width: 42 gives "000042.d2kf", while 1000000 would give a 12-byte name that
  // ordinal_of_name refuses.
  return fmt::format("{:06}{}", ordinal, kRecordExtension);
}

// Records the device and inode that verify_root compares from then on. The lookup does not follow
// a symbolic link, so a root that is itself a link is refused as the wrong type.
Result<Qwen36PtqEvidenceDirectory, Error> Qwen36PtqEvidenceDirectory::pin(std::string root, std::uint64_t record_limit) {
  auto seen = lstat_identity(root);
  if (!seen) return unexpected(io("inspect evidence directory", std::nullopt, seen.error()));
  if (!seen->is_directory()) return unexpected(Error::contract("evidence directory type"));
  return Qwen36PtqEvidenceDirectory(std::move(root), record_limit, seen->device, seen->inode);
}

// Opens an existing directory only: a missing one surfaces as the I/O failure of the lookup in
// pin. A zero limit is refused because no record could fit under it.
Result<Qwen36PtqEvidenceDirectory, Error> Qwen36PtqEvidenceDirectory::open_bounded(std::string_view path,
                                                                                  std::uint64_t record_limit) {
  if (path.empty()) return unexpected(Error::contract("empty directory path"));
  if (record_limit == 0) return unexpected(Error::contract("zero record byte limit"));
  QV_ASSIGN_OR_RETURN(std::string root, workspace(TensorWorkStore::absolute_path(path)));
  return pin(std::move(root), record_limit);
}

// Unlike open_bounded, this makes the directory first when it is missing; both then end in the
// same pin.
Result<Qwen36PtqEvidenceDirectory, Error> Qwen36PtqEvidenceDirectory::create_bounded(std::string_view path,
                                                                                    std::uint64_t record_limit) {
  if (path.empty() || record_limit == 0) return unexpected(Error::contract("empty path or zero record byte limit"));
  QV_ASSIGN_OR_RETURN(std::string root, workspace(TensorWorkStore::absolute_path(path)));
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(root, "PTQ evidence directory"), Error::workspace_store);
  return pin(std::move(root), record_limit);
}

// Looks the root path up afresh, so a root that was renamed away or replaced since pin is noticed.
// Callers run it on both sides of their path-based work, since a single check says nothing about
// what happens after it.
Result<void, Error> Qwen36PtqEvidenceDirectory::verify_root() const {
  auto seen = lstat_identity(root_);
  if (!seen) return unexpected(io("inspect evidence directory", std::nullopt, seen.error()));
  if (!same_directory(*seen, device_, inode_)) return unexpected(Error::contract("directory identity changed"));
  return {};
}

// Makes the staging directory where missing and returns it held open. The root is checked again
// right after the creation, because creating by path could have landed in a directory that had
// replaced the pinned root.
Result<PinnedEvidenceDirectory, Error> Qwen36PtqEvidenceDirectory::open_staging() const {
  std::string path = join_path(root_, kStagingName);
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(path, "PTQ evidence staging directory"), Error::workspace_store);
  QV_TRY(verify_root());
  auto seen = lstat_identity(path);
  if (!seen) return unexpected(io("inspect evidence staging directory", std::nullopt, seen.error()));
  if (!seen->is_directory()) return unexpected(Error::contract("staging directory type"));
  // The path can change between the lookup above and this open, so the opened descriptor is
  // inspected too and must show the same device and inode.
  auto descriptor = open_directory(path);
  if (!descriptor) return unexpected(io("open evidence staging directory", std::nullopt, descriptor.error()));
  auto opened = fstat_identity(*descriptor);
  if (!opened) return unexpected(io("inspect opened staging directory", std::nullopt, opened.error()));
  if (!same_directory(*opened, seen->device, seen->inode)) {
    return unexpected(Error::contract("staging directory identity changed"));
  }
  QV_TRY(verify_root());
  // The temporaries of installs whose process died; a live install holds its own.
  (void)TensorWorkStore::sweep_temporary_files(path, kTemporaryPrefix);
  // The descriptor travels with the recorded identity, so later syncs reach the directory examined
  // here even if its path is renamed.
  return PinnedEvidenceDirectory(std::move(path), seen->device, seen->inode, std::move(*descriptor));
}

// ---- the namespace ----

Result<std::uint64_t, Error> Qwen36PtqEvidenceDirectory::validate_namespace(std::uint64_t expected_count,
                                                                            bool require_complete) const {
  // Judges the directory by entry names and types only; no record is opened. It returns how many
  // records are present, and the first foreign entry ends the scan with an error.
  QV_TRY(verify_root());
  // The bound comes before the allocation, which takes one byte per expected record. Zero is
  // refused, so an empty catalog is an error and not a trivially complete set.
  if (expected_count == 0 || expected_count > kMaxExpectedRecords) return unexpected(Error::contract("record count"));
  std::vector<std::uint8_t> seen;
  QV_TRY_MAP(try_resize(seen, static_cast<std::size_t>(expected_count)), [](AllocFailure) { return Error::allocation(); });

  auto dir = open_directory(root_);
  if (!dir) return unexpected(io("read evidence directory", std::nullopt, dir.error()));
  auto listing = DirectoryReader::adopt(std::move(*dir), FsOp::List);
  if (!listing) return unexpected(io("read evidence directory", std::nullopt, listing.error()));
  std::uint64_t count = 0;
  for (;;) {
    auto next = listing->next();
    if (!next) return unexpected(io("read evidence entry", std::nullopt, next.error()));
    if (!*next) break;
    const std::string& name = **next;
    auto entry = lstat_identity(join_path(root_, name));
    if (!entry) return unexpected(io("inspect evidence entry", std::nullopt, entry.error()));
    // The staging directory is the one entry allowed besides records; it is checked for its type
    // and left out of the count.
    if (name == kStagingName) {
      if (!entry->is_directory()) return unexpected(Error::contract("staging directory type"));
      continue;
    }
    if (!entry->is_regular()) return unexpected(Error::contract("record entry type"));
    const auto ordinal = ordinal_of_name(name);
    if (!ordinal) return unexpected(Error::contract("record filename"));
    // Ordinals run from 0 to expected_count - 1: with 3 expected, "000002.d2kf" passes and
    // "000003.d2kf" is refused. This also keeps the index into seen in range.
    if (*ordinal >= expected_count) return unexpected(Error::contract("record ordinal"));
    // An ordinal may be counted once, and its name must be exactly the one record_name would
    // write, so that reopen can find every file counted here.
    if (seen[*ordinal] != 0 || name != record_name(*ordinal)) return unexpected(Error::contract("record namespace"));
    seen[*ordinal] = 1;
    ++count;
  }
  // Each counted ordinal is distinct and below expected_count, so equal numbers prove that no
  // ordinal is missing. Without require_complete, gaps are accepted and show only in the returned
  // count.
  if (require_complete && count != expected_count) return unexpected(Error::contract("incomplete record namespace"));
  QV_TRY(verify_root());
  return count;
}

// ---- strict reads ----

Result<DravV2KroneckerEvidence, Error> Qwen36PtqEvidenceDirectory::reopen(std::uint64_t ordinal) const {
  // The ordinal only selects the name to read; whether the record belongs to a given tensor is for
  // the caller to compare. An absent record comes back as the I/O failure of the lookup below.
  QV_TRY(verify_root());
  const std::string name = join_path(root_, record_name(ordinal));
  auto seen = lstat_identity(name);
  if (!seen) return unexpected(io("inspect evidence record", ordinal, seen.error()));
  if (!seen->is_regular()) return unexpected(Error::mismatch(ordinal, "record path type"));
  // Nothing is read of a file past the limit.
  if (seen->size > record_limit_) {
    return unexpected(Error::evidence(ordinal, DravV2KroneckerEvidenceError::input_limit(record_limit_)));
  }
  auto file = open_read(name, Follow::Links);
  if (!file) return unexpected(io("open evidence record", ordinal, file.error()));
  auto opened = fstat_identity(*file);
  if (!opened) return unexpected(io("inspect opened evidence", ordinal, opened.error()));
  // The name may have been replaced between the lookup and the open, so the opened file must be
  // the same node whose type and size were just checked.
  if (!opened->is_regular() || !opened->same_node(*seen)) {
    return unexpected(Error::mismatch(ordinal, "stable record identity"));
  }
  // The limit is passed again because the file could have grown since its size was checked.
  auto record = DravV2KroneckerEvidence::read_from(*file, record_limit_);
  if (!record) return unexpected(Error::evidence(ordinal, record.error()));
  // Two looks after the read catch different changes: the descriptor shows whether the file read
  // changed its size, and the path shows whether the name now leads to another file.
  auto after = fstat_identity(*file);
  if (!after) return unexpected(io("reinspect evidence record", ordinal, after.error()));
  if (!same_regular(*after, *opened)) return unexpected(Error::mismatch(ordinal, "record changed while reading"));
  auto path_after = lstat_identity(name);
  if (!path_after) return unexpected(io("reinspect evidence path", ordinal, path_after.error()));
  if (!same_regular(*path_after, *seen)) return unexpected(Error::mismatch(ordinal, "record path changed while reading"));
  (void)file->close();  // a read-only descriptor has nothing left to report
  QV_TRY(verify_root());
  return std::move(*record);
}

Result<DravV2EvidenceReceipt, Error> Qwen36PtqEvidenceDirectory::existing_receipt(
    const DravV2KroneckerEvidence& offered) const {
  // Lets a repeated install succeed without writing a record. The present one is strictly reopened
  // first, so a damaged or foreign file under the name fails here instead of being taken for the
  // offered record.
  const std::uint64_t ordinal = offered.tensor_ordinal();
  QV_ASSIGN_OR_RETURN(const DravV2KroneckerEvidence existing, reopen(ordinal));
  QV_ASSIGN_OR_RETURN(const std::uint64_t existing_bytes, encoded_length(existing));
  QV_ASSIGN_OR_RETURN(const std::uint64_t offered_bytes, encoded_length(offered));
  if (existing_bytes != offered_bytes || existing.checksum() != offered.checksum()) {
    return unexpected(Error::mismatch(ordinal, "immutable record identity"));
  }
  // The installer that linked it may have stopped before its directory syncs.
  QV_ASSIGN_OR_RETURN(const PinnedEvidenceDirectory staging, open_staging());
  // Success promises a durable record, so the syncs are repeated here, the root first because it
  // holds the final name.
  if (auto r = sync_evidence_directory(root_); !r) {
    return unexpected(io("sync existing evidence directory", ordinal, r.error()));
  }
  QV_TRY(staging.sync(ordinal));
  QV_TRY(verify_root());
  QV_TRY(staging.verify());
  return DravV2EvidenceReceipt{offered.checksum(), offered_bytes};
}

// ---- install ----

Result<void, IoError> Qwen36PtqEvidenceDirectory::sync_evidence_directory(std::string_view path) {
  return sync_directory(path);
}

// Proves a staged file by reading it back through a fresh descriptor, with the same lookup, open
// and recheck pattern as reopen. The descriptor is handed back open, so the caller can later
// compare the published name with the very file that was verified.
Result<VerifiedStagedEvidence, Error> Qwen36PtqEvidenceDirectory::verify_written_evidence_path(
    const DravV2KroneckerEvidence& record, std::string_view staging_name, std::uint64_t ordinal, std::uint64_t limit) {
  auto seen = lstat_identity(staging_name);
  if (!seen) return unexpected(io("inspect staged evidence", ordinal, seen.error()));
  if (!seen->is_regular()) return unexpected(Error::mismatch(ordinal, "staged record path type"));
  if (seen->size > limit) return unexpected(Error::evidence(ordinal, DravV2KroneckerEvidenceError::input_limit(limit)));
  auto file = open_read(staging_name, Follow::Links);
  if (!file) return unexpected(io("open staged evidence", ordinal, file.error()));
  auto opened = fstat_identity(*file);
  if (!opened) return unexpected(io("inspect opened staged evidence", ordinal, opened.error()));
  if (!opened->is_regular() || !opened->same_node(*seen)) {
    return unexpected(Error::mismatch(ordinal, "stable staged record identity"));
  }
  auto receipt = record.verify_written(*file);
  if (!receipt) return unexpected(Error::evidence(ordinal, receipt.error()));
  auto after = fstat_identity(*file);
  if (!after) return unexpected(io("reinspect staged evidence", ordinal, after.error()));
  auto path_after = lstat_identity(staging_name);
  if (!path_after) return unexpected(io("reinspect staged path", ordinal, path_after.error()));
  // The earlier check matched the opened file and the path by node only. The third comparison ties
  // their sizes as well: a path seen at 4096 bytes and a descriptor seen at 5000 would each pass
  // their own test but fail this one.
  if (!same_regular(*after, *opened) || !same_regular(*path_after, *seen) || !same_regular(*after, *path_after)) {
    return unexpected(Error::mismatch(ordinal, "staged record changed while reading"));
  }
  return VerifiedStagedEvidence{*receipt, std::move(*file)};
}

// A hard link shares its inode with the staged file, so a correct publication shows the same
// device, inode and size. The held descriptor keeps that inode alive, so its number cannot be
// reused by another file during the comparison.
Result<void, Error> Qwen36PtqEvidenceDirectory::verify_published_evidence_inode(std::string_view final_name,
                                                                                const File& verified,
                                                                                std::uint64_t ordinal) {
  auto held = fstat_identity(verified);
  if (!held) return unexpected(io("reinspect verified evidence", ordinal, held.error()));
  auto published = lstat_identity(final_name);
  if (!published) return unexpected(io("inspect published evidence inode", ordinal, published.error()));
  if (!same_regular(*published, *held)) return unexpected(Error::mismatch(ordinal, "published inode identity"));
  return {};
}

// Removal goes by path, so the staging directory is verified just before it and again after, and
// the sync then makes the removal durable. Callers release the temporary's guard first, which
// makes this the one place that removes the name from then on.
Result<void, Error> Qwen36PtqEvidenceDirectory::remove_staging_link_durably(std::string_view staging_name,
                                                                            const PinnedEvidenceDirectory& staging,
                                                                            std::uint64_t ordinal) {
  QV_TRY(staging.verify());
  if (auto r = remove_file(staging_name); !r) return unexpected(io("remove evidence staging link", ordinal, r.error()));
  QV_TRY(staging.verify());
  return staging.sync(ordinal);
}

// Publishes one record under its ordinal and returns its checksum and length. The order carries
// the guarantee: stage, sync, read back, link, sync the root, drop the staging name, reopen. Up to
// the link, a failure leaves the final name untouched.
Result<DravV2EvidenceReceipt, Error> Qwen36PtqEvidenceDirectory::install(const DravV2KroneckerEvidence& record) const {
  QV_TRY(verify_root());
  const std::uint64_t ordinal = record.tensor_ordinal();
  if (ordinal >= kEvidenceOrdinalLimit) return unexpected(Error::mismatch(ordinal, "global tensor ordinal"));
  QV_ASSIGN_OR_RETURN(const std::uint64_t bytes, encoded_length(record));
  // Checked before anything is created, since a record over the limit could be written but would
  // be refused by every later reopen.
  if (record_limit_ < bytes) {
    return unexpected(Error::evidence(ordinal, DravV2KroneckerEvidenceError::input_limit(record_limit_)));
  }
  // Computed from the record in memory; the write, the staged re-read and the published re-read
  // are each held against it.
  const DravV2EvidenceReceipt expected{record.checksum(), bytes};

  const std::string final_name = join_path(root_, record_name(ordinal));
  // The lookup does not follow links, so even a dangling symbolic link counts as present. Only a
  // definite NotFound goes on to write; another failure leaves it unknown whether the name is
  // taken.
  if (auto present = lstat_identity(final_name); present) {
    return existing_receipt(record);  // in whatever form: nothing is written over a name
  } else if (present.error().kind != IoErrorKind::NotFound) {
    return unexpected(io("inspect evidence destination", ordinal, present.error()));
  }

  // Staging sits below the root because a hard link cannot cross file systems.
  QV_ASSIGN_OR_RETURN(const PinnedEvidenceDirectory staging, open_staging());
  QV_ASSIGN_OR_RETURN(TemporaryFile temporary,
                      workspace(TensorWorkStore::create_temporary_file(staging.path(), kTemporaryPrefix)));
  // From here until the staging name is handed to the durable removal, any failure removes
  // it (ignoring that removal's own failure) as the guard goes.
  const std::string staging_name = temporary.guard.path();
  // The temporary was created by path, so the staging directory is checked again before the record
  // is written.
  QV_TRY(staging.verify());
  auto written = record.write_to(temporary.file);
  if (!written) return unexpected(Error::evidence(ordinal, written.error()));
  // The bytes must be durable before the final name exists; otherwise a crash after the link could
  // leave a published name over incomplete contents.
  if (auto synced = full_sync(temporary.file); !synced) {
    return unexpected(Error::evidence(ordinal, DravV2KroneckerEvidenceError::evidence_io("sync evidence", synced.error())));
  }
  (void)temporary.file.close();  // the bytes are proven by the re-read below, not by the close
  QV_ASSIGN_OR_RETURN(const VerifiedStagedEvidence verified,
                      verify_written_evidence_path(record, staging_name, ordinal, record_limit_));
  if (verified.receipt != expected || *written != expected) {
    return unexpected(Error::mismatch(ordinal, "staged canonical record"));
  }
  QV_TRY(verify_root());
  QV_TRY(staging.verify());

  // A hard link fails when the destination exists, whereas a rename could replace it. That makes
  // this step the atomic decision between concurrent installers and keeps published records
  // immutable.
  if (auto linked = hard_link(staging_name, final_name); !linked) {
    if (linked.error().kind != IoErrorKind::AlreadyExists) {
      return unexpected(io("publish evidence record", ordinal, linked.error()));
    }
    // Another installer won the name: ours is accepted only if it is the same record.
    QV_ASSIGN_OR_RETURN(const DravV2EvidenceReceipt existing, existing_receipt(record));
    // Released only after the present record proved identical; a mismatch returns earlier and
    // leaves the guard to remove the temporary.
    temporary.guard.release();
    QV_TRY(remove_staging_link_durably(staging_name, staging, ordinal));
    return existing;
  }
  // A final name that does not show the verified file is reported, never removed: it may be
  // another installer's record, already verified and reported to its caller as a success.
  QV_TRY(verify_published_evidence_inode(final_name, verified.descriptor, ordinal));
  QV_TRY(verify_root());
  // The root is synced before the staging name goes. In the reverse order, a crash could make the
  // removal durable but not the new link, losing the record under both names.
  if (auto r = sync_evidence_directory(root_); !r) return unexpected(io("sync evidence directory", ordinal, r.error()));
  temporary.guard.release();
  QV_TRY(remove_staging_link_durably(staging_name, staging, ordinal));

  // The last proof goes through the same strict read that later readers use. An error from here on
  // does not withdraw the record: its final name stays, and a repeated install goes through
  // existing_receipt.
  QV_ASSIGN_OR_RETURN(const DravV2KroneckerEvidence published, reopen(ordinal));
  auto receipt = published.receipt();
  if (!receipt) return unexpected(Error::evidence(ordinal, receipt.error()));
  if (*receipt != expected) return unexpected(Error::mismatch(ordinal, "published canonical record"));
  return expected;
}

// ---- builders ----

Result<DravV2KroneckerEvidenceBuilder, Error> Qwen36PtqEvidenceDirectory::builder(DravV2KroneckerEvidenceSpec spec,
                                                                                 bool indexed) const {
  // The ordinal is copied out first because the spec is moved into the builder below, while the
  // error path still needs it.
  const std::uint64_t ordinal = spec.tensor_ordinal();
  // Refused before a builder exists, so no capture work is spent on a record that install would
  // reject for its size. A record of exactly the limit is accepted.
  if (spec.expected_record_bytes() > record_limit_) {
    return unexpected(Error::evidence_build(
        ordinal, DravV2KroneckerEvidenceBuildError::of(DravV2KroneckerEvidenceBuildError::Kind::RecordTooLarge,
                                                       spec.expected_record_bytes(), record_limit_)));
  }
  auto made = DravV2KroneckerEvidenceBuilder::new_at_with_output_encoding(std::move(spec), 0, indexed);
  if (!made) return unexpected(Error::evidence_build(ordinal, std::move(made).error()));
  return std::move(*made);
}

Result<DravV2KroneckerEvidenceBuilder, Error> Qwen36PtqEvidenceDirectory::create_builder(
    DravV2KroneckerEvidenceSpec spec) const {
  return builder(std::move(spec), false);
}

// Differs from create_builder only in the indexed flag; the size check and error mapping are
// shared.
Result<DravV2KroneckerEvidenceBuilder, Error> Qwen36PtqEvidenceDirectory::create_indexed_output_builder(
    DravV2KroneckerEvidenceSpec spec) const {
  return builder(std::move(spec), true);
}

}  // namespace quarvel
