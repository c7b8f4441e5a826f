// Which safetensors files make up a Hugging Face checkpoint directory and, where it has a
// shard index, which file each tensor is declared to live in. Nothing here opens a
// safetensors file; every failure is `NnError::Kind::MissingTensor`, but a read that stopped
// because the call was asked to (`Interrupted`).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "nn/nn_error.hpp"
#include "platform/json.hpp"
#include "platform/result.hpp"

namespace quarvel {

// A shard file as the checkpoint directory joined with its name. Two spellings of one
// file ("dir/./a", "dir//a", "dir/a") are one shard: paths compare by their components.
class ShardPath {
 public:
  explicit ShardPath(std::string path);
  const std::string& str() const { return path_; }
  friend bool operator==(const ShardPath& a, const ShardPath& b) { return a.components_ == b.components_; }
  friend auto operator<=>(const ShardPath& a, const ShardPath& b) { return a.components_ <=> b.components_; }

 private:
  std::string path_;
  std::vector<std::string> components_;  // "." and empty components dropped; "/" first for a rooted path
};

// Tensor name -> shard file name, unique names, ordered by name bytes.
using UniqueWeightMap = std::map<std::string, std::string, std::less<>>;

// The accepted content of model.safetensors.index.json; every key but `weight_map` is
// allowed and skipped unread.
struct HfIndex {
  UniqueWeightMap weight_map;
};

struct HfShardLayout {
  enum class Form : std::uint8_t { Files, Indexed };
  Form form = Form::Files;
  // Files: the shards in path order. Indexed: the distinct shards the index names, in path order.
  std::vector<ShardPath> shards;
  // Indexed only: tensor name -> its shard, by name bytes.
  std::map<std::string, ShardPath, std::less<>> tensor_shards;
};

inline constexpr std::uint64_t kIndexByteLimit = 100'000'000;
inline constexpr std::size_t kWeightMapLimit = 2'000'000;
inline constexpr std::size_t kShardLimit = 4096;

// The strict index reader: a repeated key at either level fails before its value is read.
Result<HfIndex, JsonError> parse_hf_index(std::string_view text);

// A shard name from an index that stays inside the directory: not empty, not rooted, and
// made of plain names and "." only.
bool is_safe_shard_name(std::string_view name);

// The index if the directory has one (and then nothing else), else one model.safetensors,
// else every "*.safetensors" entry of the directory.
Result<HfShardLayout, NnError> resolve_shards(std::string_view dir);

}  // namespace quarvel
