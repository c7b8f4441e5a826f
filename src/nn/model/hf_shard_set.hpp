// The opened form of a Hugging Face checkpoint directory: every resolved shard held open
// with its parsed header, and one record per tensor naming its shard. Opening enforces the
// checkpoint's metadata budgets, rejects a tensor stored twice and, for an indexed
// checkpoint, proves that index and shards agree tensor by tensor. Afterwards it serves
// exact reads of single tensors.
//
// A shard set is used from one thread at a time. Each shard carries an exclusive-use flag
// taken for the duration of one read, so a read started from inside another read's callback
// on the same shard fails with ShardBusy instead of interleaving on the shared reader.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "format/safetensors.hpp"
#include "nn/model/hf_shards.hpp"
#include "nn/nn_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct HfTensorRecord {
  std::string name;
  std::string dtype;  // exactly as the shard header gives it
  std::vector<std::uint64_t> shape;
  std::size_t shard_id = 0;
  friend bool operator==(const HfTensorRecord&, const HfTensorRecord&) = default;
};

class HfShard {
 public:
  HfShard(ShardPath path, SafeTensorsReader reader) : path_(std::move(path)), reader_(std::move(reader)) {}
  const ShardPath& path() const { return path_; }
  const SafeTensorsReader& reader() const { return reader_; }

 private:
  friend class HfShardSet;
  ShardPath path_;
  SafeTensorsReader reader_;
  bool busy_ = false;
};

// A failed read of the shard set; the content-verified source renders it into NnError.
template <class E>
struct HfShardReadError {
  enum class Kind : std::uint8_t {
    AbsentTensor,
    ShardBusy,
    ShardOutOfRange,
    MetadataDisagrees,
    ShapeDisagrees,
    Read,
    Visitor,
  };
  Kind kind;
  std::string name{};        // every kind but ShardBusy and Visitor
  std::string shard_path{};  // ShardBusy, MetadataDisagrees, ShapeDisagrees, Read
  std::size_t shard_index = 0;                   // ShardOutOfRange
  std::vector<std::uint64_t> record_shape{};     // ShapeDisagrees
  std::vector<std::uint64_t> expected_shape{};   // ShapeDisagrees
  std::optional<SafeTensorsError> read{};        // Read
  std::optional<E> visitor{};                    // Visitor
};

inline constexpr std::size_t kCheckpointTensorLimit = 2'000'000;
inline constexpr std::uint64_t kCheckpointNameByteLimit = 100'000'000;
inline constexpr std::uint64_t kCheckpointDimensionLimit = 16'000'000;
inline constexpr std::size_t kCheckpointRankLimit = 32;

class HfShardSet {
 public:
  // Resolves and opens the checkpoint directory; failures are MissingTensor (a read that
  // stopped because the call was asked to: Interrupted).
  static Result<HfShardSet, NnError> open(std::string_view dir);

  const std::vector<HfShard>& shards() const { return shards_; }
  // Sorted by name bytes.
  const std::vector<HfTensorRecord>& tensors() const { return tensors_; }
  // The record of exactly this name, or null.
  const HfTensorRecord* tensor_record(std::string_view name) const;

  // The tensor widened to f32 after its record, the shard's own table and the caller's
  // expected shape agree; `on_raw_chunk(std::span<const std::uint8_t>) -> Result<void, E>`
  // sees each raw chunk before it is widened.
  template <class E, class F>
  Result<std::vector<float>, HfShardReadError<E>> try_tensor_f32_exact_with_raw_chunks(
      std::string_view name, std::span<const std::uint64_t> expected_shape, F&& on_raw_chunk);

  // The tensor's stored bytes to `visitor(std::span<const std::uint8_t>) -> Result<void, E>`
  // in chunks of at most `chunk_size` bytes.
  template <class E, class V>
  Result<void, HfShardReadError<E>> try_visit_tensor_bytes(std::string_view name, std::size_t chunk_size,
                                                           V&& visitor);

 private:
  // The first four steps of both reads: the record, its shard, the busy flag and the
  // agreement of record and shard header. On success the shard's flag is taken.
  template <class E>
  Result<std::pair<const HfTensorRecord*, HfShard*>, HfShardReadError<E>> begin_read(std::string_view name);

  std::vector<HfShard> shards_;
  std::vector<HfTensorRecord> tensors_;
};

// ---- implementation of the reads ----

template <class E>
Result<std::pair<const HfTensorRecord*, HfShard*>, HfShardReadError<E>> HfShardSet::begin_read(std::string_view name) {
  using Error = HfShardReadError<E>;
  const HfTensorRecord* record = tensor_record(name);
  if (record == nullptr) return unexpected(Error{Error::Kind::AbsentTensor, std::string(name)});
  if (record->shard_id >= shards_.size()) {
    Error e{Error::Kind::ShardOutOfRange, std::string(name)};
    e.shard_index = record->shard_id;
    return unexpected(std::move(e));
  }
  HfShard& shard = shards_[record->shard_id];
  if (shard.busy_) return unexpected(Error{Error::Kind::ShardBusy, {}, shard.path().str()});
  const auto& table = shard.reader_.tensors();
  const auto entry = table.find(name);
  if (entry == table.end() || entry->second.dtype != record->dtype || entry->second.shape != record->shape) {
    return unexpected(Error{Error::Kind::MetadataDisagrees, std::string(name), shard.path().str()});
  }
  shard.busy_ = true;
  return std::pair<const HfTensorRecord*, HfShard*>{record, &shard};
}

namespace hf_shard_detail {
// Gives a shard's flag back on every path out of a read.
struct Release {
  bool& busy;
  ~Release() { busy = false; }
};

// A failed read of the shard's reader: the caller's own error as it came, anything else as
// a read failure of `name` in that shard.
template <class E>
HfShardReadError<E> read_failure(SafeTensorsReadError<E>&& failure, std::string_view name, const HfShard& shard) {
  using Error = HfShardReadError<E>;
  if (failure.index() == 1) {
    Error e{Error::Kind::Visitor};
    e.visitor.emplace(std::get<1>(std::move(failure)));
    return e;
  }
  Error e{Error::Kind::Read, std::string(name), shard.path().str()};
  e.read.emplace(std::get<0>(std::move(failure)));
  return e;
}
}  // namespace hf_shard_detail

template <class E, class F>
Result<std::vector<float>, HfShardReadError<E>> HfShardSet::try_tensor_f32_exact_with_raw_chunks(
    std::string_view name, std::span<const std::uint64_t> expected_shape, F&& on_raw_chunk) {
  using Error = HfShardReadError<E>;
  QV_ASSIGN_OR_RETURN(const auto taken, begin_read<E>(name));
  const auto& [record, shard] = taken;
  const hf_shard_detail::Release release{shard->busy_};
  if (!std::ranges::equal(record->shape, expected_shape)) {
    Error e{Error::Kind::ShapeDisagrees, std::string(name), shard->path().str()};
    e.record_shape = record->shape;
    e.expected_shape.assign(expected_shape.begin(), expected_shape.end());
    return unexpected(std::move(e));
  }
  auto values = shard->reader_.template try_tensor_f32_with_raw_chunks<E>(name, std::forward<F>(on_raw_chunk));
  if (!values) return unexpected(hf_shard_detail::read_failure<E>(std::move(values.error()), name, *shard));
  return std::move(*values);
}

template <class E, class V>
Result<void, HfShardReadError<E>> HfShardSet::try_visit_tensor_bytes(std::string_view name, std::size_t chunk_size,
                                                                     V&& visitor) {
  QV_ASSIGN_OR_RETURN(const auto taken, begin_read<E>(name));
  const auto& [record, shard] = taken;
  (void)record;
  const hf_shard_detail::Release release{shard->busy_};
  auto visited = shard->reader_.template try_visit_tensor_bytes<E>(name, chunk_size, std::forward<V>(visitor));
  if (!visited) return unexpected(hf_shard_detail::read_failure<E>(std::move(visited.error()), name, *shard));
  return {};
}

}  // namespace quarvel
