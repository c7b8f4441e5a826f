#include "store/content_id/content_id.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "format/contexts.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/fs.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kReadChunk = 65536;
// Leads every tree stream, so no tree can hash like a file and a later layout can be told apart.
constexpr std::array<std::uint8_t, 8> kTreeTag = {'Q', 'D', 'T', 'R', 'E', 'E', 0x00, 0x01};

struct TreeFile {
  std::string relative;  // plain UTF-8 components joined by "/"
  std::string path;      // the root joined with those components
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Opens a file the walk inspected, without following a link and without blocking on a FIFO,
// and requires the descriptor to be that same regular file: between the inspection and the
// open the entry may have been swapped for a link out of the tree or for a pipe. Returns the
// file and its size as the open descriptor reports it.
Result<std::pair<File, std::uint64_t>, DravError> open_inspected(const std::string& path, const FileIdentity& seen,
                                                                 std::string_view open_action,
                                                                 std::string_view inspect_action) {
  auto file = open_read(path, Follow::NoLinks);
  if (!file) return unexpected(DravError::io_error(open_action, file.error()));
  auto opened = fstat_identity(*file);
  if (!opened) return unexpected(DravError::io_error(inspect_action, opened.error()));
  if (!opened->is_regular() || !opened->same_node(seen)) {
    return unexpected(DravError::invalid("content changed while hashing"));
  }
  return std::pair{std::move(*file), opened->size};
}

// Feeds the rest of `file` to `hasher` through `buffer`; returns the number of bytes fed.
Result<std::uint64_t, DravError> stream_into(Blake3Hasher& hasher, const File& file, std::span<std::uint8_t> buffer,
                                             std::string_view read_action) {
  std::uint64_t count = 0;
  for (;;) {
    auto got = read_up_to(file, buffer);  // retries interrupted reads
    if (!got) return unexpected(DravError::io_error(read_action, got.error()));
    hasher.update(buffer.first(*got));
    if (!checked_add_into(count, *got)) return unexpected(DravError::invalid("content length"));
    if (*got < buffer.size()) return count;
  }
}

Result<void, DravError> collect_tree_files(const std::string& dir, const std::string& relative_dir,
                                           std::vector<TreeFile>& out) {
  auto names = list_directory(dir);
  if (!names) {
    return unexpected(DravError::io_error(names.error().at_entry ? "read content tree entry" : "read content tree",
                                          names.error().error));
  }
  for (const std::string& name : *names) {
    std::string path = join_path(dir, name);
    auto seen = lstat_identity(path);
    if (!seen) return unexpected(DravError::io_error("inspect content tree entry", seen.error()));
    // Listed names are never empty, ".", ".." or hold a "/", so every component is plain.
    std::string relative = relative_dir.empty() ? name : relative_dir + "/" + name;
    if (seen->is_directory()) {
      QV_TRY(collect_tree_files(path, relative, out));
    } else if (seen->is_symlink()) {
      return unexpected(DravError::invalid("content tree symlink"));
    } else if (!seen->is_regular()) {
      return unexpected(DravError::invalid("content tree entry type"));
    } else {
      // A non-UTF-8 directory name matters only once a file below it is keyed by it.
      if (!is_valid_utf8(relative)) return unexpected(DravError::invalid("content tree path encoding"));
      out.push_back({std::move(relative), std::move(path), seen->device, seen->inode});
    }
  }
  return {};
}

Result<ContentId, DravError> hash_tree(const std::string& root) {
  std::vector<TreeFile> files;
  QV_TRY(collect_tree_files(root, "", files));
  // Bytewise order: "a.b" (0x2E) before "a/b" (0x2F); relative paths are unique.
  std::sort(files.begin(), files.end(), [](const TreeFile& a, const TreeFile& b) { return a.relative < b.relative; });

  Blake3Hasher hasher = Blake3Hasher::derive_key(contexts::kContentTree);
  hasher.update(kTreeTag);
  std::vector<std::uint8_t> buffer(kReadChunk);
  std::uint8_t le[8];
  for (const TreeFile& f : files) {
    store_le<std::uint64_t>(le, f.relative.size());
    hasher.update(le, sizeof le).update(f.relative);
    const FileIdentity seen{.device = f.device, .inode = f.inode};
    QV_ASSIGN_OR_RETURN(auto opened, open_inspected(f.path, seen, "open tree content", "inspect tree content"));
    const std::uint64_t size = opened.second;
    store_le<std::uint64_t>(le, size);
    hasher.update(le, sizeof le);
    QV_ASSIGN_OR_RETURN(const std::uint64_t count, stream_into(hasher, opened.first, buffer, "read tree content"));
    if (count != size) return unexpected(DravError::invalid("content changed while hashing"));
  }
  return ContentId(hasher.finalize());
}

}  // namespace

ContentId ContentId::of_bytes(std::span<const std::uint8_t> bytes) {
  return ContentId(domain_hash(contexts::kContentId, bytes));
}

Blake3Hasher ContentId::hasher() { return Blake3Hasher::derive_key(contexts::kContentId); }

Result<ContentId, DravError> ContentId::from_path(std::string_view path) {
  auto seen = lstat_identity(path);
  if (!seen) return unexpected(DravError::io_error("inspect content path", seen.error()));
  if (seen->is_directory()) return hash_tree(std::string(path));
  if (!seen->is_regular()) return unexpected(DravError::invalid("content path type"));
  // A single file is its bytes, whatever their number: there is no size to hold it to.
  QV_ASSIGN_OR_RETURN(auto opened, open_inspected(std::string(path), *seen, "open content", "open content"));
  Blake3Hasher h = hasher();
  std::vector<std::uint8_t> buffer(kReadChunk);
  QV_TRY(stream_into(h, opened.first, buffer, "read content"));
  return ContentId(h.finalize());
}

std::string ContentId::to_string() const { return std::string(kTextPrefix) + hex_lower(bytes_.data(), bytes_.size()); }

std::string ContentId::debug() const { return "ContentId(" + byte_list_debug(bytes_) + ")"; }

}  // namespace quarvel
