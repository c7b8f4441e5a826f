/*
 * Takes a package from an empty temporary file to a strictly opened reader. Bytes arrive through
 * push, or through a descriptor handed out by clone_file; in that second case byte_count_ does not
 * move by itself, and the caller has to give the total to set_byte_count before finish.
 * Descriptors duplicated from file_ share its file position, so opening a reader also moves the
 * place where push would write next; all bytes should be in before strict_reader is called.
 */
#include "campaign/package_admission/staged_package.hpp"

#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {

using E = Qwen36PackageAdmissionError;
using W = Qwen36TensorWorkError;

Result<StagedPackage, E> StagedPackage::empty(std::string_view directory, std::string_view prefix,
                                              DravV2Profile profile) {
  auto temporary = TensorWorkStore::create_temporary_file(directory, prefix);
  if (!temporary) return unexpected(E::store(std::move(temporary).error()));
  return StagedPackage(std::move(*temporary), profile);
}

Result<void, E> StagedPackage::push(std::span<const std::uint8_t> bytes) {
  if (auto written = write_all(file_, bytes); !written) return unexpected(E::source(profile_, written.error()));
  // Counted only after the whole write succeeded, so a failed write leaves the total as it was,
  // even if part of the bytes reached the file.
  const auto count = checked_add(byte_count_, std::uint64_t{bytes.size()});
  if (!count) return unexpected(E(W::overflow("selected package bytes")));
  byte_count_ = *count;
  return {};
}

Result<void, E> StagedPackage::finish(std::uint64_t expected) {
  if (auto synced = full_sync(file_); !synced) return unexpected(E::source(profile_, synced.error()));
  if (byte_count_ != expected) return unexpected(E::mismatch("selected package staged length"));
  auto status = fstat_identity(file_);
  if (!status) return unexpected(E::source(profile_, status.error()));
  // The count may be just what a writer reported through set_byte_count, so the size of the real
  // file is held to the same length.
  if (status->size != expected) return unexpected(E::mismatch("selected package staged length"));
  return {};
}

Result<File, E> StagedPackage::clone_file() const {
  auto clone = duplicate_file(file_);
  if (!clone) return unexpected(E::source(profile_, clone.error()));
  return std::move(*clone);
}

Result<DravV2PackageReader, E> StagedPackage::strict_reader() const {
  QV_ASSIGN_OR_RETURN(File duplicate, clone_file());
  const auto read_failure = [this](DravV2PackageReadError e) { return unexpected(E::read(profile_, std::move(e))); };
  if (auto end = seek_end(duplicate); !end) {
    return read_failure(DravV2PackageReadError::io_error("seek source end", end.error()));
  }
  auto start = seek_to(duplicate, 0);
  if (!start) return read_failure(DravV2PackageReadError::io_error("seek source start", start.error()));
  if (*start != 0) {
    return read_failure(DravV2PackageReadError::io(
        "seek source start", format_message("seek returned position {}, expected 0", *start), IoErrorKind::InvalidData));
  }
  auto reader = DravV2PackageReader::new_strict(std::move(duplicate));
  if (!reader) return read_failure(std::move(reader).error());
  return std::move(*reader);
}

Result<void, E> StagedPackage::bind(const PackageId& id) {
  // Binding the same id again succeeds and changes nothing.
  if (bound_identity_ && *bound_identity_ != id) return unexpected(E::mismatch("selected package identity"));
  bound_identity_ = id;
  return {};
}

}  // namespace quarvel
