/*
 * Copies model asset files into a staging directory and checks such files against an expected size
 * and hash. Both jobs share one sequence: inspect the path, open it without following links,
 * confirm that the open file is the one inspected, then let read_checked read it, look at both
 * again and validate the content. Staging hashes those bytes and writes them to a new file, while
 * verification compares the hash with the expected identity.
 */
#include "nn/hf_assets.hpp"

#include <array>
#include <vector>

#include "nn/qwen35_config.hpp"
#include "platform/alloc.hpp"
#include "platform/file_policy.hpp"
#include "platform/fs.hpp"
#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

// Asset messages name the kind of a system error, not its text; a NUL in a path is the
// program's own refusal and reads as such.
std::string kind_text(const IoError& e) {
  if (e.os_code == 0 && e.kind == IoErrorKind::InvalidInput && !e.detail.empty()) return std::string(e.detail);
  return std::string(e.kind_name());
}

// The last path component as Rust's file_name sees it: trailing separators and "." are not
// names, and ".." has none.
std::string_view file_name(std::string_view path) {
  // Repeats because removing one "/." can expose more separators: "a/b/./" becomes "a/b/.", then
  // "a/b", and yields "b".
  while (true) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path == ".") return {};
    if (path.size() >= 2 && path.substr(path.size() - 2) == "/.") {
      path.remove_suffix(2);
      continue;
    }
    break;
  }
  const auto slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last == "..") return {};
  return last;
}

// Steps shared by staging and verification, after the file is open and matched: the
// bounded read, both re-inspections, the change check and the content check.
Result<std::vector<std::uint8_t>, std::string> read_checked(std::string_view path, std::string_view name,
                                                            const File& file, const FileIdentity& before,
                                                            const Qwen35Pin& pin) {
  std::vector<std::uint8_t> bytes;
  // The size seen (never past cap, since size <= cap); the probe byte past it catches growth.
  if (!try_resize(bytes, before.size)) {
    return unexpected(format_message("allocate HF asset {} failed", name));
  }
  constexpr std::array<std::string_view, 3> kSteps = {"read", "reinspect", "reinspect opened"};
  auto looked = read_whole_and_look_again(path, file, bytes);
  if (!looked) {
    return unexpected(format_message("{} HF asset {} failed: {}", named_step(looked.error().step, kSteps), name,
                                     kind_text(looked.error().error)));
  }
  // An empty read never passes: the size check needs bytes to stand for the file.
  if (looked->got == 0 || looked->got != before.size || !same_regular_file(before, looked->path_again) ||
      !same_regular_file(before, looked->file_again)) {
    return unexpected(format_message("HF asset {} changed while reading", name));
  }
  // Comes after the change check, so a file altered during the read is reported as changed and not
  // as bad content.
  QV_TRY(validate_asset(name, bytes, pin));
  return bytes;
}

}  // namespace

// Matches the whole name exactly and returns a pointer to the list's own entry, or null when the
// name is not listed.
const HfAssetEntry* find_hf_asset(std::string_view name) {
  for (const auto& entry : kHfAssetAllowList) {
    if (entry.name == name) return &entry;
  }
  return nullptr;
}

// Inspects with lstat, so a symbolic link is refused even when it points to a directory.
Result<void, std::string> require_directory(std::string_view path, std::string_view label) {
  auto id = lstat_identity(path);
  if (!id) return unexpected(format_message("inspect {} directory failed: {}", label, kind_text(id.error())));
  if (!id->is_directory()) return unexpected(format_message("{} path must be an ordinary directory", label));
  return {};
}

Result<void, std::string> validate_asset(std::string_view name, std::span<const std::uint8_t> bytes,
                                         const Qwen35Pin& pin) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (name.ends_with(".json")) {
    auto doc = json::parse(text);
    if (!doc) return unexpected(format_message("HF asset {} is invalid JSON: {}", name, doc.error().message()));
  } else if (!is_valid_utf8(bytes)) {
    return unexpected(format_message("HF asset {} must be valid UTF-8", name));
  }
  if (name == "config.json") {
    // The .json branch above ran only the parser, so the encoding is checked here before the
    // configuration is read from the same text.
    if (!is_valid_utf8(bytes)) return unexpected(std::string("HF asset config.json must be valid UTF-8"));
    auto config = Qwen35CheckpointConfig::from_hf_config(text);
    if (!config) return unexpected("HF asset config.json differs from pinned model: " + config.error().message());
    // The pinned revision is given as declared, so only the configuration is compared.
    auto pinned = validate_pinned_qwen36_27b(*config, pin.revision, pin);
    if (!pinned) return unexpected("HF asset config.json differs from pinned model: " + pinned.error().message());
  }
  return {};
}

// Returns the name, hash and size of the copy. The staged file is created only after the source
// has passed its checks, so a rejected source adds nothing to the staging directory.
Result<StagedHfAsset, std::string> stage_asset(std::string_view source_dir, std::string_view staging_dir,
                                               const HfAssetEntry& entry, const Qwen35Pin& pin) {
  const std::string_view name = entry.name;
  const std::string source = join_path(source_dir, name);
  auto before = lstat_identity(source);
  if (!before) return unexpected(format_message("inspect HF asset {} failed: {}", name, kind_text(before.error())));
  // The cap is enforced on the inspected size before the file is opened, which also bounds the
  // buffer read_checked allocates from that size. A size equal to the cap passes.
  if (!before->is_regular() || before->size > entry.cap) {
    return unexpected(format_message("HF asset {} must be an ordinary file no larger than {} bytes", name, entry.cap));
  }
  auto file = open_read(source, Follow::NoLinks);
  if (!file) return unexpected(format_message("open HF asset {} failed: {}", name, kind_text(file.error())));
  auto opened = fstat_identity(*file);
  if (!opened) return unexpected(format_message("inspect opened HF asset {} failed: {}", name, kind_text(opened.error())));
  // The path could come to name another file between the inspection and the open; comparing both
  // identities ties the open file to the one whose size was checked.
  if (!same_regular_file(*before, *opened)) return unexpected(format_message("HF asset {} changed before open", name));
  QV_ASSIGN_OR_RETURN(auto bytes, read_checked(source, name, *file, *before, pin));
  // Hashes the same buffer that is written below, so the identity describes the validated bytes
  // even if the source changes afterwards.
  const PackageId id = PackageHasher().update(bytes).finalize();

  // Created new, so an existing file is never replaced; a failed write leaves the file for
  // the owner of the staging directory to remove.
  auto staged = create_new(join_path(staging_dir, name), 0666);
  if (!staged) return unexpected(format_message("create staged HF asset {} failed: {}", name, kind_text(staged.error())));
  if (auto w = write_all(*staged, bytes); !w) {
    return unexpected(format_message("write staged HF asset {} failed: {}", name, kind_text(w.error())));
  }
  // Success is reported only after the sync, since written data may still sit in system caches
  // when the write returns.
  if (auto s = full_sync(*staged); !s) {
    return unexpected(format_message("sync staged HF asset {} failed: {}", name, kind_text(s.error())));
  }
  return StagedHfAsset{std::string(name), id, bytes.size()};
}

// The last path component alone selects the allow-list entry, and with it the cap; the directory
// plays no part in the choice.
Result<VerifiedHfAsset, std::string> verify_language_asset(std::string_view path, std::string_view expected_identity,
                                                           std::uint64_t expected_bytes, const Qwen35Pin& pin) {
  const std::string_view name = file_name(path);
  if (name.empty() || !is_valid_utf8(name)) return unexpected(std::string("HF asset path has no UTF-8 filename"));
  const HfAssetEntry* entry = find_hf_asset(name);
  if (entry == nullptr) return unexpected(std::string("HF asset filename is not allowlisted"));
  // Refused before the file is touched. Zero is invalid because read_checked never passes an empty
  // read, and the cap limit here bounds the later buffer, since the file size must equal
  // expected_bytes.
  if (expected_identity.empty() || expected_bytes == 0 || expected_bytes > entry->cap) {
    return unexpected(format_message("HF asset {} manifest fields are invalid", name));
  }
  auto before = lstat_identity(path);
  if (!before) return unexpected(format_message("inspect HF asset {} failed: {}", name, kind_text(before.error())));
  if (!before->is_regular() || before->size != expected_bytes) {
    return unexpected(format_message("HF asset {} length or file type differs from manifest", name));
  }
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(format_message("open HF asset {} failed: {}", name, kind_text(file.error())));
  auto opened = fstat_identity(*file);
  if (!opened) return unexpected(format_message("inspect opened HF asset {} failed: {}", name, kind_text(opened.error())));
  if (!same_regular_file(*before, *opened) || opened->size != expected_bytes) {
    return unexpected(format_message("HF asset {} changed before open", name));
  }
  QV_ASSIGN_OR_RETURN(auto bytes, read_checked(path, name, *file, *before, pin));
  // The comparison is on text, so the manifest must hold exactly the form to_string produces; even
  // a different letter case would fail.
  std::string identity = PackageHasher().update(bytes).finalize().to_string();
  if (identity != expected_identity) return unexpected(format_message("HF asset {} identity differs from manifest", name));
  return VerifiedHfAsset{std::move(identity), bytes.size()};
}

}  // namespace quarvel
