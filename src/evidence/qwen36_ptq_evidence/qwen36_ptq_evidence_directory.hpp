// The PTQ evidence directory: one canonical D2KF record per converted tensor, named by the
// tensor's catalog ordinal ("000000.d2kf" ...), published once and never replaced, and a
// `.staging` subdirectory for installs in progress. Nothing else may stand in the root.
//
// No lock guards it. What keeps it sound: records are immutable; publication is a hard
// link that never replaces a name (a second installer of an ordinal verifies the first
// one's record instead); temporaries live apart in `.staging`, each locked by its installer
// while it works; the root and `.staging` are pinned by device and inode and re-checked
// around every step; every read is bounded by the record limit (checked on lstat, before
// anything is read) and identity-checked before and after. A name that is published is
// never removed again, by any path of this code.
//
// After a crash the directory holds either stale temporaries in `.staging`, which the next
// opening of `.staging` removes (a live installer's stays: its lock is held), or a published
// record whose directory syncs may be missing; the next install of that ordinal finds it
// through `existing_receipt`, which makes it durable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_driver_error.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "quantize/kronecker_builder.hpp"
#include "quantize/kronecker_evidence.hpp"

namespace quarvel {

// The highest ordinal a six-digit name can hold, plus one.
inline constexpr std::uint64_t kEvidenceOrdinalLimit = 1000000;
// The record limit callers use when theirs gives none (64 MiB).
inline constexpr std::uint64_t kDefaultEvidenceRecordLimit = 67108864;

// `.staging`, held open. The descriptor is owned and closes with the value.
class PinnedEvidenceDirectory {
 public:
  using Error = Qwen36PtqDriverError;

  // Fully syncs the descriptor; a failure is Io "sync evidence staging directory" for `ordinal`.
  Result<void, Error> sync(std::uint64_t ordinal) const;
  // The path and the descriptor both still show the pinned directory.
  Result<void, Error> verify() const;

  const std::string& path() const { return path_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

 private:
  friend class Qwen36PtqEvidenceDirectory;
  PinnedEvidenceDirectory(std::string path, std::uint64_t device, std::uint64_t inode, File descriptor)
      : path_(std::move(path)), device_(device), inode_(inode), descriptor_(std::move(descriptor)) {}

  std::string path_;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
  File descriptor_;
};

// A staged record's receipt, computed from the file's bytes, with the file still open.
struct VerifiedStagedEvidence {
  DravV2EvidenceReceipt receipt;
  File descriptor;
};

// A small value: every operation reads it and keeps nothing between calls, so one value
// serves any number of sequential calls (and threads, each with its own calls).
class Qwen36PtqEvidenceDirectory {
 public:
  using Error = Qwen36PtqDriverError;

  // An existing directory at `path` (made absolute; a ".." component is refused).
  static Result<Qwen36PtqEvidenceDirectory, Error> open_bounded(std::string_view path, std::uint64_t record_limit);
  // As open_bounded, creating missing directories durably first.
  static Result<Qwen36PtqEvidenceDirectory, Error> create_bounded(std::string_view path, std::uint64_t record_limit);

  // The root still is the directory pinned at open.
  Result<void, Error> verify_root() const;
  // `.staging`, created durably when missing, opened and pinned; the temporaries that dead
  // installers left there are removed.
  Result<PinnedEvidenceDirectory, Error> open_staging() const;
  // Checks every entry of the root against the namespace of `expected_count` records
  // (1 ..= 999999) and returns how many records stand there; with `require_complete`
  // every ordinal below the count must.
  Result<std::uint64_t, Error> validate_namespace(std::uint64_t expected_count, bool require_complete) const;
  // The record of `ordinal`, read strictly. Its ordinal, name and digests are the caller's
  // to compare.
  Result<DravV2KroneckerEvidence, Error> reopen(std::uint64_t ordinal) const;
  // The receipt of an already published record that equals `offered`, made durable first.
  Result<DravV2EvidenceReceipt, Error> existing_receipt(const DravV2KroneckerEvidence& offered) const;
  // Publishes `record` under its ordinal, or accepts the identical record already there.
  Result<DravV2EvidenceReceipt, Error> install(const DravV2KroneckerEvidence& record) const;

  // A builder of a record that fits this directory's limit, with the dense or the indexed
  // output encoding.
  Result<DravV2KroneckerEvidenceBuilder, Error> create_builder(DravV2KroneckerEvidenceSpec spec) const;
  Result<DravV2KroneckerEvidenceBuilder, Error> create_indexed_output_builder(DravV2KroneckerEvidenceSpec spec) const;

  const std::string& root() const { return root_; }
  std::uint64_t record_limit() const { return record_limit_; }
  std::uint64_t device() const { return device_; }
  std::uint64_t inode() const { return inode_; }

  // "000042.d2kf": six zero-padded digits and the extension.
  static std::string record_name(std::uint64_t ordinal);

  // --- the steps of install, each with its own checks ---

  // Opens a directory read-only, fully syncs it and closes it.
  static Result<void, IoError> sync_evidence_directory(std::string_view path);
  // Re-reads a staged record and proves that it holds exactly `record` (at most `limit`
  // bytes); keeps the file open for the check after publication.
  static Result<VerifiedStagedEvidence, Error> verify_written_evidence_path(const DravV2KroneckerEvidence& record,
                                                                             std::string_view staging_name,
                                                                             std::uint64_t ordinal,
                                                                             std::uint64_t limit);
  // The published name shows the verified file.
  static Result<void, Error> verify_published_evidence_inode(std::string_view final_name, const File& verified,
                                                             std::uint64_t ordinal);
  // Unlinks a staging name between two checks of `.staging`, then syncs `.staging`.
  static Result<void, Error> remove_staging_link_durably(std::string_view staging_name,
                                                         const PinnedEvidenceDirectory& staging, std::uint64_t ordinal);

 private:
  Qwen36PtqEvidenceDirectory(std::string root, std::uint64_t record_limit, std::uint64_t device, std::uint64_t inode)
      : root_(std::move(root)), record_limit_(record_limit), device_(device), inode_(inode) {}
  static Result<Qwen36PtqEvidenceDirectory, Error> pin(std::string root, std::uint64_t record_limit);
  Result<DravV2KroneckerEvidenceBuilder, Error> builder(DravV2KroneckerEvidenceSpec spec, bool indexed) const;

  std::string root_;
  std::uint64_t record_limit_ = 0;
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

}  // namespace quarvel
