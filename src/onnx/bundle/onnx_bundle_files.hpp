// The file layer of ONNX bundles: every file the export, stage and verify functions, the
// manifest and the ONNX model loader touch goes through here.
//
// - A file is named by a path, reached without following a final symbolic link, and must be
//   a regular file.
// - Its identity (device, compared as 32 bits; inode; type; length) is read from the path,
//   compared with the open handle, and compared again after the bytes were used: a file
//   that changed in between is rejected, never half-used.
// - Every read is bounded by the caller's ceiling.
// - Files are created new, written whole and fully synced; a bundle becomes visible only
//   when a complete staging directory is renamed onto a name that must not exist.
//
// Failures are one text each, naming the file by a fixed label and a system failure by
// its error kind ("NotFound", "AlreadyExists", ...), never by the system's own wording.
// Interrupted calls are retried, never reported; a path holding a NUL byte is InvalidInput
// before any system call.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/alloc.hpp"
#include "platform/blake3.hpp"
#include "platform/fs.hpp"
#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] OnnxBundleFileError {
  enum class Kind : std::uint8_t {
    Inspect,                 // "inspect {label} failed: {kind}"
    NotExactRegular,         // "{label} must be an ordinary non-symlink file of exactly {n} bytes"
    Open,                    // "open {label} failed: {kind}"
    InspectOpened,           // "inspect opened {label} failed: {kind}"
    ChangedBeforeOpen,       // "{label} changed before open"
    NotBoundedRegular,       // "{label} must be non-empty and no larger than {n} bytes"
    NotReadableRegular,      // "{label} must be a non-empty ordinary file no larger than {n} bytes"
    Allocate,                // "allocate {label} failed"
    CeilingTooLarge,         // "{label} byte ceiling is too large"
    Read,                    // "read {label} failed: {kind}"
    Reinspect,               // "reinspect {label} failed: {kind}"
    ReinspectOpened,         // "reinspect opened {label} failed: {kind}"
    ChangedWhileReading,     // "{label} changed while reading"
    CreateStaged,            // "create staged {label} failed: {kind}"
    WriteStaged,             // "write staged {label} failed: {kind}"
    SyncStaged,              // "sync staged {label} failed: {kind}"
    ChangedBeforeStreaming,  // "{label} changed before streaming"
    CopyStaged,              // "copy staged {label} failed: {kind}"
    ChangedWhileStreaming,   // "{label} changed while streaming"
    OutputName,              // "output_dir must name a new directory"
    CanonicalizeParent,      // "canonicalize output parent failed: {kind}"
    OutputExists,            // "output directory already exists"
    CreateStaging,           // "create staging directory failed: {kind}"
    StagingExhausted,        // "could not allocate a unique staging directory"
    SyncStaging,             // "sync staging directory failed: {kind}"
    Publish,                 // "publish output directory failed: {kind}"
    SyncParent,              // "sync output parent failed: {kind}"
    DigestText,              // "{label} must be 64 lowercase hexadecimal characters"
  };
  Kind kind;
  std::string label;
  std::uint64_t bytes = 0;    // the length or ceiling a size rule names
  IoErrorKind io_kind{};      // the system failure's kind, where there is one

  // DigestText is an argument fault: the Python functions raise it as ValueError before
  // any file is touched. Every other kind is a failure of the operation.
  bool is_argument_fault() const { return kind == Kind::DigestText; }
  std::string message() const;
  friend bool operator==(const OnnxBundleFileError&, const OnnxBundleFileError&) = default;
};

// The output of `canonical_output`: the canonical parent directory and the output path
// inside it.
struct CanonicalOutput {
  std::string parent;
  std::string output;
};

// The operations, with the labels the callers pass (see each caller):
// "language graph", "MTP graph", "external weights", "staged external weights",
// "DRAV V2 profile", "preserved safetensors", "ONNX manifest".
class OnnxBundleFiles {
 public:
  using Error = OnnxBundleFileError;

  static constexpr std::string_view kStagingPrefix = ".quarvel-onnx-stage-";
  static constexpr std::uint64_t kStagingAttempts = 64;
  static constexpr std::size_t kStreamChunk = 8192;

  // A read-only handle on the regular file at `path`, which must be exactly
  // `expected_length` bytes long, both as inspected and as opened.
  static Result<File, Error> open_regular_handle(std::string_view path, std::uint64_t expected_length,
                                                 std::string_view label);
  // A read-only handle on the "external weights" file at `path`, 1 to `ceiling` bytes.
  static Result<File, Error> open_regular_bounded(std::string_view path, std::uint64_t ceiling);
  // The whole "external weights" file at `path`, opened as `open_regular_bounded` opens it
  // (its texts), read through that one handle into one buffer aligned to the weight file's
  // range alignment (64 bytes); a file replaced, grown or shrunk meanwhile is refused as
  // `read_regular_bounded` refuses it. What runs over the buffer never reads the file again.
  static Result<AlignedBytes, Error> read_weights_bounded(std::string_view path, std::uint64_t ceiling);
  // The whole regular file at `path`, 1 to `ceiling` bytes, in one buffer of exactly its
  // length; a file replaced, grown or shrunk meanwhile is refused.
  static Result<std::vector<std::uint8_t>, Error> read_regular_bounded(std::string_view path, std::uint64_t ceiling,
                                                                       std::string_view label);
  // Creates `path` new (0666 less the creation mask), writes all bytes and fully syncs.
  // A file left by a failure is the caller's to remove (with its staging directory).
  static Result<void, Error> write_sync(std::string_view path, std::span<const std::uint8_t> bytes,
                                        std::string_view label);
  // `read_regular_bounded` of `source`, then `write_sync` to `destination`.
  static Result<void, Error> copy_sync(std::string_view source, std::string_view destination,
                                       std::uint64_t ceiling, std::string_view label);
  // Copies without holding the file: one 8192-byte buffer, the source's identity checked on
  // its path and its handle before and after, the destination fully synced. No digest.
  static Result<void, Error> copy_sync_streaming(std::string_view source, std::string_view destination,
                                                 std::uint64_t ceiling, std::string_view label);
  // Checks that `output_dir` names a new directory ("out", "out/" and "out/." all name
  // "out") and resolves its parent; anything already at the output, a dangling link
  // included, is refused.
  static Result<CanonicalOutput, Error> canonical_output(std::string_view output_dir);
  // A new empty ".quarvel-onnx-stage-{pid}-{counter}" in the canonical parent, owned
  // through its lock file beside it, which goes with the returned value; at most 64
  // attempts, each with a fresh value of the process-wide counter. The staging directories
  // of this kind that dead processes left in the parent are removed first (a live process's
  // stay: their locks are held).
  // The raw value, not an OwnedStagingDirectory: its tests read the lock file beside it,
  // which the owned one keeps private; the export owns it at once (in_staging).
  static Result<StagingDirectory, Error> create_staging_directory(std::string_view canonical_parent);
  // Syncs the staging directory, renames it onto `output` without ever replacing anything,
  // and syncs the parent. A failure of that last sync is reported, but the bundle is then
  // already published.
  static Result<void, Error> publish_staging(std::string_view staging, std::string_view canonical_parent,
                                             std::string_view output);

  // 64 lowercase hex digits, two per byte in byte order.
  static std::string hex_digest(const Blake3Digest& digest);
  // The digest a 64-digit lowercase hex text names; anything else (63 or 65 characters, an
  // uppercase digit, a sign, non-ASCII) is the DigestText fault naming `label`.
  static Result<Blake3Digest, Error> parse_digest(std::string_view text, std::string_view label);

  // The process-wide staging counter's next value (for tests of the attempt count).
  static std::uint64_t staging_counter();
};

}  // namespace quarvel
