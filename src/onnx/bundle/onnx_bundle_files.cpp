/*
 * Moves bundle files between caller-given paths and a staging directory, and turns each failed
 * step into an error whose text comes from one message table. Source files go through a chain of
 * looks: the path before the open, the handle after it, and, where this code reads the contents,
 * both again at the end, so a file swapped or resized on the way is refused. Output runs in a
 * fixed order: resolve the output name, create a staging directory beside it, write and sync the
 * files, then publish. A process-wide counter feeds the staging names. Failed writes leave their
 * partial file behind, so the caller has to remove the staging directory.
 */
#include "onnx/bundle/onnx_bundle_files.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <optional>
#include <vector>

#include "onnx/model/external_weights.hpp"
#include "platform/alloc.hpp"
#include "platform/file_policy.hpp"
#include "platform/hex.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

using Error = OnnxBundleFileError;
using Kind = Error::Kind;

// Rows are looked up by the numeric value of the error kind, so their order is the enum's order. A
// new kind needs its row at the same position here and in the argument table below.
constexpr std::string_view kMessages[] = {
    "inspect {} failed: {}",
    "{} must be an ordinary non-symlink file of exactly {} bytes",
    "open {} failed: {}",
    "inspect opened {} failed: {}",
    "{} changed before open",
    "{} must be non-empty and no larger than {} bytes",
    "{} must be a non-empty ordinary file no larger than {} bytes",
    "allocate {} failed",
    "{} byte ceiling is too large",
    "read {} failed: {}",
    "reinspect {} failed: {}",
    "reinspect opened {} failed: {}",
    "{} changed while reading",
    "create staged {} failed: {}",
    "write staged {} failed: {}",
    "sync staged {} failed: {}",
    "{} changed before streaming",
    "copy staged {} failed: {}",
    "{} changed while streaming",
    "output_dir must name a new directory",
    "canonicalize output parent failed: {}",
    "output directory already exists",
    "create staging directory failed: {}",
    "could not allocate a unique staging directory",
    "sync staging directory failed: {}",
    "publish output directory failed: {}",
    "sync output parent failed: {}",
    "{} must be 64 lowercase hexadecimal characters",
};
static_assert(message_table_covers<Kind>(kMessages));

// What each message is filled with, in order.
enum class Args : std::uint8_t { None, Label, LabelKind, LabelBytes, IoKind };
// Runs parallel to the messages: entry 1 is LabelBytes because message 1 has a slot for the label
// and one for a byte count. The assertion below compares lengths only, so two swapped entries
// would compile and fill a text with the wrong values.
constexpr Args kArgs[] = {
    Args::LabelKind, Args::LabelBytes, Args::LabelKind, Args::LabelKind, Args::Label,     Args::LabelBytes,
    Args::LabelBytes, Args::Label,     Args::Label,     Args::LabelKind, Args::LabelKind, Args::LabelKind,
    Args::Label,     Args::LabelKind, Args::LabelKind, Args::LabelKind, Args::Label,     Args::LabelKind,
    Args::Label,     Args::None,      Args::IoKind,    Args::None,      Args::IoKind,    Args::None,
    Args::IoKind,    Args::IoKind,    Args::IoKind,    Args::Label,
};
static_assert(std::size(kArgs) == std::size(kMessages));

// The label for the calls that take none, giving for example "allocate external weights failed".
constexpr std::string_view kExternalWeights = "external weights";

// The helper chosen must suit the kind's row in the argument table: this one sets neither an I/O
// kind nor a byte count, so a row that prints one of them needs fail_io or fail_size.
Error fail(Kind kind, std::string_view label = {}) { return Error{kind, std::string(label)}; }
Error fail_io(Kind kind, std::string_view label, const IoError& io) {
  Error e{kind, std::string(label)};
  e.io_kind = io.kind;
  return e;
}
// For the output directory kinds, whose texts name the I/O failure but no label.
Error fail_io(Kind kind, const IoError& io) { return fail_io(kind, {}, io); }
Error fail_size(Kind kind, std::string_view label, std::uint64_t bytes) {
  Error e{kind, std::string(label)};
  e.bytes = bytes;
  return e;
}

// Device numbers are compared in their low 32 bits, the width the platform's stat reports
// them in on every target.
bool same_file(const FileIdentity& a, const FileIdentity& b) {
  // Inode numbers are unique only within one device, hence both parts. Size is not compared, so a
  // file that grew in place still counts as the same; callers check lengths themselves.
  return static_cast<std::uint32_t>(a.device) == static_cast<std::uint32_t>(b.device) && a.inode == b.inode;
}

// Shared by every staging directory this process creates, and atomic so that concurrent calls can
// draw from it.
constinit std::atomic<std::uint64_t> STAGING_COUNTER{0};

// An open handle and the identity its path showed before the open (the handle's agrees).
struct Opened {
  File file;
  // Kept after the open because a later read takes its buffer size from it and compares the file
  // against it once more.
  FileIdentity path_status;
};

// Looks at the path, opens it, then looks at the handle. Only the handle's look describes the file
// really opened; the first one refuses wrong files before opening them and gives the second
// something to be compared with.
Result<Opened, Error> open_checked(std::string_view path, std::uint64_t expected_length, std::string_view label) {
  auto status = lstat_identity(path);
  if (!status) return unexpected(fail_io(Kind::Inspect, label, status.error()));
  if (!status->is_regular() || status->size != expected_length) {
    return unexpected(fail_size(Kind::NotExactRegular, label, expected_length));
  }
  // The path may have become a symlink since the look above, so the open itself must refuse links
  // too.
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(fail_io(Kind::Open, label, file.error()));
  auto opened = fstat_identity(*file);
  if (!opened) return unexpected(fail_io(Kind::InspectOpened, label, opened.error()));
  if (!opened->is_regular() || opened->size != expected_length || !same_file(*opened, *status)) {
    return unexpected(fail(Kind::ChangedBeforeOpen, label));
  }
  return Opened{std::move(*file), *status};
}

// The size found here becomes the exact length that open_checked demands in its own fresh look. A
// file seen at 4096 bytes and then at 5000 is therefore refused as not being exactly 4096 bytes,
// even under a larger ceiling. A size equal to the ceiling is accepted; an empty file is not.
Result<Opened, Error> open_bounded(std::string_view path, std::uint64_t ceiling, std::string_view label) {
  auto status = lstat_identity(path);
  if (!status) return unexpected(fail_io(Kind::Inspect, label, status.error()));
  if (!status->is_regular() || status->size == 0 || status->size > ceiling) {
    return unexpected(fail_size(Kind::NotBoundedRegular, label, ceiling));
  }
  return open_checked(path, status->size, label);
}

// Fills `out` from the opened file, whose path showed `a` before the open, with the probe
// byte and the looks after the read (read_whole_and_look_again); the file must still be
// `out.size()` bytes and the same file, by path and by handle.
Result<void, Error> read_whole_checked(std::string_view path, const File& file, const FileIdentity& a,
                                       std::span<std::uint8_t> out, std::string_view label) {
  // Listed in the order of the helper's steps: the read, the look at the path, the look at the
  // handle. Reordering them would put the wrong text on a failure.
  constexpr std::array<Kind, 3> kSteps = {Kind::Read, Kind::Reinspect, Kind::ReinspectOpened};
  auto looked = read_whole_and_look_again(path, file, out);
  if (!looked) return unexpected(fail_io(named_step(looked.error().step, kSteps), label, looked.error().error));
  const std::uint64_t total = looked->got;
  const FileIdentity& c = looked->path_again;
  const FileIdentity& d = looked->file_again;
  const std::uint64_t n = out.size();
  // Comparing the first look's size matters for read_regular_bounded, which sizes the buffer from
  // the handle: a file growing from 10 to 12 bytes between its two looks gets that far and is
  // refused here, since 10 is not 12. The path's identity catches a file replaced under the same
  // name while the old handle still reads well.
  if (total != n || a.size != n || c.size != n || d.size != n || !same_file(a, c) || !same_file(a, d)) {
    return unexpected(fail(Kind::ChangedWhileReading, label));
  }
  return {};
}

Result<File, Error> create_staged(std::string_view path, std::string_view label) {
  auto file = create_new(path, 0666);
  if (!file) return unexpected(fail_io(Kind::CreateStaged, label, file.error()));
  return std::move(*file);
}

// The last component of a path and the path before it, by the platform's component rules:
// empty components and "." carry no name, so "out", "out/" and "out/." all end in "out".
// Not parent_of, which cuts at the last separator: for "out/." it gives "out" itself.
struct Split {
  std::string_view last;
  std::string_view parent;  // "." for a bare name
};

// Scans left to right and remembers the latest component that carries a name. For "a/b/." it
// records "a" at 0, then "b" at 2, skips ".", and returns "b" with parent "a/". For "/out" the
// parent is "/".
std::optional<Split> split_last_component(std::string_view path) {
  std::optional<std::size_t> last_start;
  std::size_t last_len = 0;
  // The bound includes the path's length, so an empty path or one ending in a slash gets a last
  // round with an empty part, which is skipped.
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    const std::string_view part = path.substr(at, slash - at);
    if (!part.empty() && part != ".") {
      last_start = at;
      last_len = part.size();
    }
    at = slash + 1;
  }
  // Paths such as "", "." and "/" hold no name that could be created.
  if (!last_start) return std::nullopt;
  const std::string_view last = path.substr(*last_start, last_len);
  // ".." refers to a directory that already exists, so it cannot name a new one.
  if (last == "..") return std::nullopt;
  const std::string_view parent = path.substr(0, *last_start);
  return Split{last, parent.empty() ? std::string_view(".") : parent};
}

}  // namespace

std::string OnnxBundleFileError::message() const {
  const std::string_view pattern = message_row(kMessages, kind);
  switch (kArgs[static_cast<std::size_t>(kind)]) {
    case Args::None: return std::string(pattern);
    case Args::Label: return format_message(pattern, label);
    case Args::LabelKind: return format_message(pattern, label, io_error_kind_name(io_kind));
    case Args::LabelBytes: return format_message(pattern, label, bytes);
    case Args::IoKind: return format_message(pattern, io_error_kind_name(io_kind));
  }
  // Each case above returns; this covers a value outside the enumeration and gives the pattern
  // with its slots unfilled.
  return std::string(pattern);
}

// Checks identity and length at the open only. What happens to the file while the caller reads
// from the handle is for the caller to detect.
Result<File, OnnxBundleFileError> OnnxBundleFiles::open_regular_handle(std::string_view path,
                                                                     std::uint64_t expected_length,
                                                                     std::string_view label) {
  QV_ASSIGN_OR_RETURN(Opened opened, open_checked(path, expected_length, label));
  return std::move(opened.file);
}

Result<File, OnnxBundleFileError> OnnxBundleFiles::open_regular_bounded(std::string_view path, std::uint64_t ceiling) {
  QV_ASSIGN_OR_RETURN(Opened opened, open_bounded(path, ceiling, kExternalWeights));
  return std::move(opened.file);
}

Result<AlignedBytes, OnnxBundleFileError> OnnxBundleFiles::read_weights_bounded(std::string_view path,
                                                                               std::uint64_t ceiling) {
  QV_ASSIGN_OR_RETURN(const Opened opened, open_bounded(path, ceiling, kExternalWeights));
  // The path's size can be used for the buffer because open_checked has found the handle's size
  // equal to it.
  auto bytes = AlignedBytes::allocate(opened.path_status.size, kExternalRangeAlignment);
  if (!bytes) return unexpected(fail(Kind::Allocate, kExternalWeights));
  QV_TRY(read_whole_checked(path, opened.file, opened.path_status, bytes->bytes(), kExternalWeights));
  return std::move(*bytes);
}

// Unlike open_bounded, this lets the size differ between the path's look and the handle's as long
// as the ceiling holds; the difference then surfaces as a change while reading.
Result<std::vector<std::uint8_t>, OnnxBundleFileError> OnnxBundleFiles::read_regular_bounded(std::string_view path,
                                                                                           std::uint64_t ceiling,
                                                                                           std::string_view label) {
  auto a = lstat_identity(path);
  if (!a) return unexpected(fail_io(Kind::Inspect, label, a.error()));
  if (!a->is_regular() || a->size == 0 || a->size > ceiling) {
    return unexpected(fail_size(Kind::NotReadableRegular, label, ceiling));
  }
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(fail_io(Kind::Open, label, file.error()));
  auto b = fstat_identity(*file);
  if (!b) return unexpected(fail_io(Kind::InspectOpened, label, b.error()));
  if (!b->is_regular() || b->size > ceiling || !same_file(*a, *b)) return unexpected(fail(Kind::ChangedBeforeOpen, label));
  std::vector<std::uint8_t> bytes;
  if (!try_resize(bytes, b->size)) return unexpected(fail(Kind::Allocate, label));
  // The largest 64-bit ceiling is refused before a byte is read, but after the looks, the open and
  // the allocation, so a failure in any of those is reported first.
  if (ceiling == std::numeric_limits<std::uint64_t>::max()) return unexpected(fail(Kind::CeilingTooLarge, label));
  QV_TRY(read_whole_checked(path, *file, *a, bytes, label));
  return bytes;
}

Result<void, OnnxBundleFileError> OnnxBundleFiles::write_sync(std::string_view path, std::span<const std::uint8_t> bytes,
                                                            std::string_view label) {
  QV_ASSIGN_OR_RETURN(const File file, create_staged(path, label));
  if (auto w = write_all(file, bytes); !w) return unexpected(fail_io(Kind::WriteStaged, label, w.error()));
  // Synced before success is reported, so that publication does not give a final name to contents
  // still waiting to reach the disk.
  if (auto s = full_sync(file); !s) return unexpected(fail_io(Kind::SyncStaged, label, s.error()));
  return {};
}

// Holds the whole file in memory. The source is read and checked completely before the destination
// is created, so a bad source leaves no staged file.
Result<void, OnnxBundleFileError> OnnxBundleFiles::copy_sync(std::string_view source, std::string_view destination,
                                                           std::uint64_t ceiling, std::string_view label) {
  QV_ASSIGN_OR_RETURN(const auto bytes, read_regular_bounded(source, ceiling, label));
  return write_sync(destination, bytes, label);
}

// Copies through one fixed buffer, for files too large to hold. The destination exists before the
// source has passed its last check, so a refused copy leaves a partial file in staging.
Result<void, OnnxBundleFileError> OnnxBundleFiles::copy_sync_streaming(std::string_view source,
                                                                     std::string_view destination,
                                                                     std::uint64_t ceiling, std::string_view label) {
  auto a = lstat_identity(source);
  if (!a) return unexpected(fail_io(Kind::Inspect, label, a.error()));
  QV_ASSIGN_OR_RETURN(const Opened opened, open_bounded(source, ceiling, label));
  const File& in = opened.file;
  auto b = fstat_identity(in);
  if (!b) return unexpected(fail_io(Kind::InspectOpened, label, b.error()));
  // open_bounded takes its own looks, and might consistently see a file that replaced the one
  // inspected first. Comparing the handle with that first look closes this gap.
  if (!same_file(*a, *b) || a->size != b->size) return unexpected(fail(Kind::ChangedBeforeStreaming, label));
  QV_ASSIGN_OR_RETURN(const File out, create_staged(destination, label));
  // A source that keeps growing is copied one byte past its length at most: the length
  // check below refuses it either way, and the copy never runs away with the disk.
  std::array<std::uint8_t, kStreamChunk> buffer;
  std::uint64_t total = 0;
  while (total <= a->size) {
    // For a 10-byte source the first request is 11 bytes. If 10 arrive, the next request is for 1
    // byte and gets 0, which ends the loop with a matching total. If 11 arrive, the total passes
    // the size and the loop stops. The request is at least 1 here, so a zero count means end of
    // file.
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), a->size + 1 - total));
    auto got = read_up_to(in, std::span(buffer.data(), want));
    if (!got) return unexpected(fail_io(Kind::CopyStaged, label, got.error()));
    if (*got == 0) break;
    if (auto w = write_all(out, std::span(buffer.data(), *got)); !w) {
      return unexpected(fail_io(Kind::CopyStaged, label, w.error()));
    }
    total += *got;
  }
  auto c = fstat_identity(in);
  if (!c) return unexpected(fail_io(Kind::ReinspectOpened, label, c.error()));
  auto d = lstat_identity(source);
  if (!d) return unexpected(fail_io(Kind::Reinspect, label, d.error()));
  if (total != a->size || c->size != a->size || d->size != a->size || !same_file(*a, *c) || !same_file(*a, *d)) {
    return unexpected(fail(Kind::ChangedWhileStreaming, label));
  }
  // Comes after the checks, so a copy about to be refused does not pay for a sync.
  if (auto s = full_sync(out); !s) return unexpected(fail_io(Kind::SyncStaged, label, s.error()));
  return {};
}

Result<CanonicalOutput, OnnxBundleFileError> OnnxBundleFiles::canonical_output(std::string_view output_dir) {
  const auto split = split_last_component(output_dir);
  // A NUL byte in the new name would only surface at the final rename, after all the work.
  if (!split || split->last.find('\0') != std::string_view::npos) return unexpected(fail(Kind::OutputName));
  auto parent = canonicalize(split->parent);
  if (!parent) return unexpected(fail_io(Kind::CanonicalizeParent, parent.error()));
  CanonicalOutput out{std::move(*parent), {}};
  // Only the parent is resolved. The last component is appended as written, so a symlink under
  // that name is seen as a link and not followed.
  out.output = join_path(out.parent, split->last);
  // Dead runs' staging goes before any refusal: one killed after its rename leaves its lock
  // file beside a complete bundle.
  (void)sweep_staging(out.parent, StagingPattern{StagingPattern::Shape::Directory, kStagingPrefix});
  // Anything there, a dangling link included, is refused; a failed look counts as absent.
  if (lstat_identity(out.output)) return unexpected(fail(Kind::OutputExists));
  return out;
}

Result<StagingDirectory, OnnxBundleFileError> OnnxBundleFiles::create_staging_directory(
    std::string_view canonical_parent) {
  auto made = make_staging_directory(canonical_parent, kStagingPrefix, STAGING_COUNTER, kStagingAttempts);
  if (made) return std::move(*made);
  // An error without a value means that the attempts ran out; one with a value carries the I/O
  // failure that stopped them.
  if (!made.error()) return unexpected(fail(Kind::StagingExhausted));
  return unexpected(fail_io(Kind::CreateStaging, *made.error()));
}

Result<void, OnnxBundleFileError> OnnxBundleFiles::publish_staging(std::string_view staging,
                                                                 std::string_view canonical_parent,
                                                                 std::string_view output) {
  // In step order: sync the staging directory, rename it, sync the parent. A failure of the last
  // step is reported when the output already has its final name.
  constexpr std::array<Kind, 3> kSteps = {Kind::SyncStaging, Kind::Publish, Kind::SyncParent};
  // A close that fails after a good sync is no failure of the bundle's: its entries are
  // durable by then, and this table has no text for it.
  auto published = publish_staging_synced(staging, output, canonical_parent, DirectoryClose::Ignore);
  if (!published) return unexpected(fail_io(named_step(published.error().step, kSteps), published.error().error));
  return {};
}

std::string OnnxBundleFiles::hex_digest(const Blake3Digest& digest) { return hex_lower(digest.data(), digest.size()); }

// The reverse of hex_digest: exactly the form that one writes is accepted, so uppercase digits are
// refused, and the label tells the caller which digest was at fault.
Result<Blake3Digest, OnnxBundleFileError> OnnxBundleFiles::parse_digest(std::string_view text, std::string_view label) {
  Blake3Digest out{};
  if (!parse_hex_bytes(text, out, HexLetters::Lower)) return unexpected(fail(Kind::DigestText, label));
  return out;
}

// Relaxed order is enough because the number is read by itself and no other data is published
// through it.
std::uint64_t OnnxBundleFiles::staging_counter() { return STAGING_COUNTER.load(std::memory_order_relaxed); }

}  // namespace quarvel
