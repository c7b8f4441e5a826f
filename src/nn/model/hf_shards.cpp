/*
 * Works out the shard list of a checkpoint directory. resolve_shards tries the index, then a
 * single model file, then a directory scan, and the first that applies decides the result: an
 * index that fails to read or parse is an error, not a reason to try the next. The index is read
 * under a byte limit, checked as UTF-8 and parsed with repeated keys refused, and each shard name
 * is checked before it is joined to the directory. ShardPath supplies the ordering and equality
 * that make shard lists sorted and the index's list free of repeats.
 */
#include "nn/model/hf_shards.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include <dirent.h>

#include "platform/alloc.hpp"
#include "platform/fs.hpp"
#include "platform/interrupt.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

// Listed in the order of Msg; the parser's own messages at the end share the table with the file
// errors.
constexpr std::string_view kMessages[] = {
    "open index: {}",
    "stat index: {}",
    "index.json is {} bytes, limit is {}",
    "could not reserve {} bytes for index.json",
    "read index: {}",
    "index.json exceeds the {}-byte limit",
    "parse index: {}",
    "index.json contains unsafe shard path `{}`",
    "index.json lists no shards",
    "index.json lists {} shards, limit is {}",
    "read dir {}: {}",
    "read dir entry: {}",
    "model directory lists more than {} safetensors shards",
    "could not reserve safetensors shard path",
    "no `.safetensors` in {}",
    "duplicate index key `{}`",
    "duplicate weight_map tensor `{}`",
    "weight_map exceeds {} tensors",
};

enum class Msg : std::uint8_t {
  OpenIndex,
  StatIndex,
  IndexTooLarge,
  ReserveIndex,
  ReadIndex,
  IndexGrew,
  ParseIndex,
  UnsafeShard,
  NoShards,
  TooManyShards,
  ReadDir,
  ReadDirEntry,
  ScanTooMany,
  ReserveShardPath,
  NoSafetensors,
  DuplicateIndexKey,
  DuplicateWeightMapTensor,
  WeightMapTooLarge,
};
static_assert(message_table_covers<Msg>(kMessages));

template <class... Args>
NnError missing(Msg m, const Args&... args) {
  return NnError::missing_tensor(message_text(kMessages, m, args...));
}

// The failed file step `m`; one that stopped because the call was asked to blames no file.
NnError missing_io(Msg m, const IoError& error) {
  return NnError::unless_stopped(missing(m, error.message()), is_interrupted(error));
}

constexpr std::string_view kIndexExpected = "a Hugging Face shard index object";
constexpr std::string_view kWeightMapExpected = "a weight_map object with unique string mappings";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

Result<UniqueWeightMap, JsonError> read_weight_map(json::Reader& r) {
  UniqueWeightMap map;
  QV_TRY(r.begin_object(kWeightMapExpected));
  while (true) {
    QV_ASSIGN_OR_RETURN(auto tensor, r.next_key());
    if (!tensor) return map;
    // Inserting a repeated name would leave the first mapping in place without a word, so it is
    // refused explicitly.
    if (map.contains(*tensor)) return unexpected(r.fail(message_text(kMessages, Msg::DuplicateWeightMapTensor, *tensor)));
    // Tested before the insertion, so a map of exactly kWeightMapLimit tensors is accepted and one
    // more name fails.
    if (map.size() >= kWeightMapLimit) return unexpected(r.fail(message_text(kMessages, Msg::WeightMapTooLarge, kWeightMapLimit)));
    QV_ASSIGN_OR_RETURN(std::string shard, r.read_string());
    map.emplace(std::move(*tensor), std::move(shard));
  }
}

Result<HfShardLayout, NnError> read_index(const std::string& dir, const std::string& index_path) {
  auto file = open_read(index_path, Follow::Links);
  if (!file) return unexpected(missing_io(Msg::OpenIndex, file.error()));
  auto stat = fstat_identity(*file);
  if (!stat) return unexpected(missing_io(Msg::StatIndex, stat.error()));
  // Turns away an oversized file before any memory is reserved for it; the loop below enforces the
  // limit again on what is really read.
  if (stat->size > kIndexByteLimit) return unexpected(missing(Msg::IndexTooLarge, stat->size, kIndexByteLimit));
  std::string content;
  if (!try_reserve_exact(content, static_cast<std::size_t>(stat->size))) {
    return unexpected(missing(Msg::ReserveIndex, stat->size));
  }
  // Read at most one byte past the limit, so that a file that grew since the size check is
  // still caught.
  std::array<std::uint8_t, 65536> chunk{};
  while (content.size() <= kIndexByteLimit) {
    // Never zero, because the loop runs only while the content is within the limit. With
    // 99,999,990 bytes held, the next read asks for 11, which can bring the content to 100,000,001
    // and end the loop.
    const std::size_t want = std::min<std::size_t>(chunk.size(), kIndexByteLimit + 1 - content.size());
    auto got = read_up_to(*file, std::span(chunk.data(), want));
    if (!got) return unexpected(missing_io(Msg::ReadIndex, got.error()));
    if (*got == 0) break;
    // The reservation covers the size seen by the stat; a file that has grown since can make the
    // append allocate again.
    try {
      content.append(reinterpret_cast<const char*>(chunk.data()), *got);
    } catch (const std::exception&) {
      return unexpected(missing(Msg::ReserveIndex, content.size() + *got));
    }
    // A short chunk is taken as the end of the file, which saves one more read.
    if (*got < want) break;
  }
  (void)file->close();  // read-only: nothing can be lost at close
  // The text is decoded as it is read, so bad UTF-8 is a read failure even in a file that
  // then proves too long.
  if (!is_valid_utf8(content)) return unexpected(missing(Msg::ReadIndex, kNotUtf8));
  if (content.size() > kIndexByteLimit) return unexpected(missing(Msg::IndexGrew, kIndexByteLimit));

  auto index = parse_hf_index(content);
  if (!index) return unexpected(missing(Msg::ParseIndex, index.error().message()));

  HfShardLayout layout;
  layout.form = HfShardLayout::Form::Indexed;
  std::set<ShardPath> distinct;
  for (auto& [tensor, shard] : index->weight_map) {
    // Judged on the name as the index gives it, before the directory is put in front of it.
    if (!is_safe_shard_name(shard)) return unexpected(missing(Msg::UnsafeShard, shard));
    ShardPath path(join_path(dir, shard));
    // The set takes its copy before the path is moved into the map. Names such as "a.safetensors"
    // and "./a.safetensors" under one directory count as one shard here.
    distinct.insert(path);
    layout.tensor_shards.emplace(tensor, std::move(path));
  }
  // Reached when weight_map is present but empty, which the parser accepts.
  if (distinct.empty()) return unexpected(missing(Msg::NoShards));
  if (distinct.size() > kShardLimit) return unexpected(missing(Msg::TooManyShards, distinct.size(), kShardLimit));
  // The set is ordered, so the list comes out sorted and without repeats.
  layout.shards.assign(distinct.begin(), distinct.end());
  return layout;
}

// Only the last extension counts, and something must stand before it: "model.safetensors" passes,
// while "model.safetensors.index.json" and a bare ".safetensors" do not. The comparison is
// case-sensitive.
bool is_shard_file_name(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  return dot != std::string_view::npos && dot > 0 && name.substr(dot + 1) == "safetensors";
}

Result<HfShardLayout, NnError> scan_directory(const std::string& dir) {
  // opendir takes a C string and would stop at an embedded NUL, listing a different directory from
  // the one named.
  if (dir.find('\0') != std::string::npos) {
    return unexpected(missing(Msg::ReadDir, dir, IoError::nul_in_path().message()));
  }
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return unexpected(missing(Msg::ReadDir, dir, IoError::from_errno(errno).message()));
  // Closes the listing on every return below, errors included.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{listing};
  std::vector<ShardPath> shards;
  while (true) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry == nullptr) {
      if (errno != 0) return unexpected(missing(Msg::ReadDirEntry, IoError::from_errno(errno).message()));
      break;
    }
    const std::string_view name(entry->d_name);
    if (!is_shard_file_name(name)) continue;
    // Tested before adding, so 4096 shards pass and the next match fails.
    if (shards.size() >= kShardLimit) return unexpected(missing(Msg::ScanTooMany, kShardLimit));
    try {
      shards.emplace_back(join_path(dir, name));
    } catch (const std::exception&) {
      return unexpected(missing(Msg::ReserveShardPath));
    }
  }
  if (shards.empty()) return unexpected(missing(Msg::NoSafetensors, dir));
  // readdir gives entries in no set order; sorting makes shard positions independent of the file
  // system.
  std::sort(shards.begin(), shards.end());
  HfShardLayout layout;
  layout.form = HfShardLayout::Form::Files;
  layout.shards = std::move(shards);
  return layout;
}

}  // namespace

// Splits the path at slashes for comparison and keeps the original text for opening. "/m//a/./b"
// becomes "/", "m", "a", "b". A ".." is kept as a component, since removing it could name another
// file where links are involved.
ShardPath::ShardPath(std::string path) : path_(std::move(path)) {
  if (!path_.empty() && path_.front() == '/') components_.emplace_back("/");
  std::size_t start = 0;
  // The bound includes the size itself; when no slash is left, end is the size and start moves
  // past it, which ends the loop.
  while (start <= path_.size()) {
    std::size_t end = path_.find('/', start);
    if (end == std::string::npos) end = path_.size();
    const std::string_view part = std::string_view(path_).substr(start, end - start);
    // A leading "." stays (it is how the path begins); any later one names nothing.
    if (!part.empty() && !(part == "." && !components_.empty())) components_.emplace_back(part);
    start = end + 1;
  }
}

// Compares whole components, so "sub/../a" is refused while "a..b" passes. Empty components and
// "." are let through, and ShardPath later ignores them when comparing.
bool is_safe_shard_name(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

Result<HfIndex, JsonError> parse_hf_index(std::string_view text_in) {
  json::Reader r(text_in);
  HfIndex index;
  bool have_weight_map = false;
  // Skipped keys are stored nowhere else, so this set is what reveals a repeat among them.
  std::set<std::string, std::less<>> seen;
  QV_TRY(r.begin_object(kIndexExpected));
  while (true) {
    QV_ASSIGN_OR_RETURN(auto key, r.next_key());
    if (!key) break;
    if (seen.contains(*key)) return unexpected(r.fail(message_text(kMessages, Msg::DuplicateIndexKey, *key)));
    if (*key == "weight_map") {
      QV_ASSIGN_OR_RETURN(index.weight_map, read_weight_map(r));
      have_weight_map = true;
    } else {
      QV_TRY(r.skip_value());
    }
    // The key is moved away last, after the comparisons that still need it.
    seen.insert(std::move(*key));
  }
  // A missing weight_map is a parse error, unlike an empty one, which read_index reports as
  // listing no shards.
  if (!have_weight_map) return unexpected(r.fail(JsonError::Kind::MissingField, "weight_map"));
  QV_TRY(r.finish());
  return index;
}

Result<HfShardLayout, NnError> resolve_shards(std::string_view dir_in) {
  const std::string dir(dir_in);
  const std::string index_path = join_path(dir, "model.safetensors.index.json");
  // Whatever stands under the index's name settles the choice, even if it then cannot be read as
  // an index.
  if (stat_identity(index_path)) return read_index(dir, index_path);
  const std::string single = join_path(dir, "model.safetensors");
  // Anything but a regular file under this name is passed over, and the scan decides instead.
  if (auto st = stat_identity(single); st && st->is_regular()) {
    HfShardLayout layout;
    layout.form = HfShardLayout::Form::Files;
    layout.shards.emplace_back(single);
    return layout;
  }
  return scan_directory(dir);
}

}  // namespace quarvel
