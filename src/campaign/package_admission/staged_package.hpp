// One profile's package as a temporary file in a selection store's `.tmp`: written by the
// package writer through a clone of its descriptor or by `push`, synced and length-checked
// by `finish`, reopened strictly as often as needed, and removed when it goes. It never
// becomes durable itself; what survives is the package record published from it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "campaign/package_admission/package_admission_error.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "format/drav_v2_reader.hpp"
#include "format/identity.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "quantize/drav_profile.hpp"

namespace quarvel {

class StagedPackage {
 public:
  using Error = Qwen36PackageAdmissionError;

  // A new, empty file "<prefix>.<pid>.<ns>.<counter>" in `directory` (created new, read-write,
  // 0666); a failure to create it is Store.
  static Result<StagedPackage, Error> empty(std::string_view directory, std::string_view prefix,
                                            DravV2Profile profile);

  StagedPackage(StagedPackage&&) noexcept = default;
  StagedPackage& operator=(StagedPackage&&) noexcept = default;
  StagedPackage(const StagedPackage&) = delete;
  StagedPackage& operator=(const StagedPackage&) = delete;
  ~StagedPackage() = default;

  // Appends at the descriptor's position (interrupted and short writes retried, a write of
  // nothing is WriteZero; a failure is this profile's Source), then counts the bytes
  // (Overflow "selected package bytes").
  Result<void, Error> push(std::span<const std::uint8_t> bytes);
  // Full sync (Source on failure), then the byte count and the file's size must both be
  // `expected` (Mismatch "selected package staged length"); the size is not queried when the
  // count already differs.
  Result<void, Error> finish(std::uint64_t expected);
  // Another descriptor of the open file (close-on-exec, 3 or above), for the package writer,
  // so this one stays for the final sync.
  Result<File, Error> clone_file() const;
  // The strict reader over a duplicate descriptor, which it owns: the length from a seek to
  // the end, then back to the start; every failure there or in the reader is this profile's
  // Read.
  Result<DravV2PackageReader, Error> strict_reader() const;

  // Binds the package to `id` once; another id afterwards is Mismatch "selected package identity".
  Result<void, Error> bind(const PackageId& id);

  // For a writer that went through a clone: the length it reports.
  void set_byte_count(std::uint64_t count) { byte_count_ = count; }

  const std::string& path() const { return guard_.path(); }
  const File& file() const { return file_; }
  std::uint64_t byte_count() const { return byte_count_; }
  DravV2Profile profile() const { return profile_; }
  const std::optional<PackageId>& bound_identity() const { return bound_identity_; }

 private:
  StagedPackage(TemporaryFile temporary, DravV2Profile profile)
      : file_(std::move(temporary.file)), guard_(std::move(temporary.guard)), profile_(profile) {}

  // Declared before the guard so that the file is removed first and the descriptor closed after.
  File file_;
  TemporaryRecordGuard guard_;
  std::uint64_t byte_count_ = 0;
  std::optional<PackageId> bound_identity_;
  DravV2Profile profile_;
};

}  // namespace quarvel
