/*
 * Builds the in-memory view of a checkpoint from its resolved shard list. Each shard is opened and
 * its header table parsed, and its tensors go into one name map whose entries remember the shard's
 * position. The map is then flattened into a vector sorted by name, which tensor_record searches
 * by bisection, both for later reads and for the index check that ends open. The metadata budgets
 * are running totals across the shards, charged before the matching names and shapes are copied. A
 * failure at any step returns an error and drops the partly built set.
 */
#include "nn/model/hf_shard_set.hpp"

#include <map>
#include <unordered_map>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

// Listed in the order of Msg, so a new message needs its enumerator at the same position.
constexpr std::string_view kMessages[] = {
    "open safetensors shard {}: {}",
    "index safetensors shard {}: {}",
    "{} overflow the supported metadata budget",
    "{} total {} exceeds limit {}",
    "could not reserve metadata for {} safetensors tensors",
    "safetensors tensor `{}` has no indexed shape",
    "safetensors tensor `{}` has rank {}, limit is {}",
    "safetensors tensor `{}` has no indexed dtype",
    "duplicate safetensors tensor `{}`",
    "could not reserve {} bytes for {}",
    "could not reserve {} dimensions for safetensors tensor shape",
    "could not reserve canonical metadata for {} safetensors tensors",
    "index.json references unresolved shard {}",
    "index.json maps tensor `{}` to {}, but that shard does not contain it",
    "index.json maps tensor `{}` to {}, but it is stored in {}",
    "index.json omits tensor `{}` stored in {}",
};

enum class Msg : std::uint8_t {
  OpenShard,
  IndexShard,
  BudgetOverflow,
  BudgetExceeded,
  ReserveNameMap,
  NoIndexedShape,
  RankLimit,
  NoIndexedDtype,
  DuplicateTensor,
  ReserveBytes,
  ReserveDimensions,
  ReserveRecords,
  UnresolvedShard,
  ShardLacksTensor,
  StoredElsewhere,
  IndexOmits,
};
static_assert(message_table_covers<Msg>(kMessages));

template <class... Args>
NnError missing(Msg m, const Args&... args) {
  return NnError::missing_tensor(message_text(kMessages, m, args...));
}

constexpr std::string_view kTensorsBudget = "safetensors tensors";
constexpr std::string_view kNameBytesBudget = "safetensors tensor-name bytes";
constexpr std::string_view kDimensionsBudget = "safetensors shape dimensions";

// Adds to a running total within its limit.
Result<void, NnError> add_to_budget(std::uint64_t& total, std::uint64_t amount, std::uint64_t limit,
                                    std::string_view what) {
  // A wrapped sum could land below the limit and pass the next test, so overflow is refused on its
  // own.
  if (!checked_add_into(total, amount)) return unexpected(missing(Msg::BudgetOverflow, what));
  // The total already includes the new amount here, so the message reports the size that was asked
  // for. Reaching the limit exactly is accepted.
  if (total > limit) return unexpected(missing(Msg::BudgetExceeded, what, total, limit));
  return {};
}

// A tensor's record before sorting. The name is the map key, and shard is a position in
// layout.shards.
struct HfTensorLocation {
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::size_t shard;
};

// Reserves before assigning, so that a shortage of memory comes back as false and the caller can
// name what it was copying.
template <class T>
bool copy_into(T& out, const T& in) {
  if (!try_reserve_exact(out, in.size())) return false;
  out.assign(in.begin(), in.end());
  return true;
}

}  // namespace

// The bisection needs tensors_ sorted by name. It finds the first name not below the one asked
// for, hence the equality test: with records "a" and "c", a search for "b" stops at "c" and gives
// null. The result points into tensors_.
const HfTensorRecord* HfShardSet::tensor_record(std::string_view name) const {
  const auto it = std::lower_bound(tensors_.begin(), tensors_.end(), name,
                                   [](const HfTensorRecord& r, std::string_view n) { return r.name < n; });
  return it != tensors_.end() && it->name == name ? &*it : nullptr;
}

Result<HfShardSet, NnError> HfShardSet::open(std::string_view dir) {
  QV_ASSIGN_OR_RETURN(HfShardLayout layout, resolve_shards(dir));

  HfShardSet set;
  std::unordered_map<std::string, HfTensorLocation> names;
  std::map<ShardPath, std::size_t> paths;
  std::uint64_t tensor_total = 0;
  std::uint64_t name_bytes = 0;
  std::uint64_t dimensions = 0;
  if (!try_reserve_exact(set.shards_, layout.shards.size())) {
    return unexpected(missing(Msg::ReserveNameMap, layout.shards.size()));
  }

  for (std::size_t i = 0; i < layout.shards.size(); ++i) {
    const ShardPath& path = layout.shards[i];
    // Links are followed because the Hugging Face cache lays out a snapshot as links to its stored
    // blobs.
    auto file = open_read(path.str(), Follow::Links);
    if (!file) return unexpected(missing(Msg::OpenShard, path.str(), file.error().message()));
    auto reader = SafeTensorsReader::from_file(std::move(*file));
    // A read that stopped because the call was asked to blames no shard.
    if (!reader) {
      return unexpected(NnError::unless_stopped(missing(Msg::IndexShard, path.str(), reader.error().message()),
                                                reader.error().stopped));
    }
    const SafeTensorsTable& table = reader->tensors();

    // Charged before the reservation below, so a header's tensor count cannot ask for more map
    // space than the limit allows.
    QV_TRY(add_to_budget(tensor_total, table.size(), kCheckpointTensorLimit, kTensorsBudget));
    try {
      // Reserves for the running total, not this table alone: shards of 300 and 200 tensors
      // reserve 300, then 500.
      names.reserve(static_cast<std::size_t>(tensor_total));
    } catch (const std::exception&) {
      return unexpected(missing(Msg::ReserveNameMap, table.size()));
    }

    for (const auto& [name, raw] : table) {
      QV_TRY(add_to_budget(name_bytes, name.size(), kCheckpointNameByteLimit, kNameBytesBudget));
      // The shape and dtype come from the reader's own table, looked up as a reader would.
      const auto entry = table.find(name);
      if (entry == table.end()) return unexpected(missing(Msg::NoIndexedShape, name));
      const auto& shape = entry->second.shape;
      if (shape.size() > kCheckpointRankLimit) {
        return unexpected(missing(Msg::RankLimit, name, shape.size(), kCheckpointRankLimit));
      }
      // Counts axes, not elements: a shape of [4096, 32000] adds 2.
      QV_TRY(add_to_budget(dimensions, shape.size(), kCheckpointDimensionLimit, kDimensionsBudget));
      const std::string* dtype = reader->dtype(name);
      if (dtype == nullptr) return unexpected(missing(Msg::NoIndexedDtype, name));
      // The emplace below would silently keep the first entry, so a name repeated in a later shard
      // has to be caught here.
      if (names.contains(name)) return unexpected(missing(Msg::DuplicateTensor, name));

      std::string name_copy;
      if (!copy_into(name_copy, name)) {
        return unexpected(missing(Msg::ReserveBytes, name.size(), "safetensors tensor name"));
      }
      HfTensorLocation location{{}, {}, i};
      if (!copy_into(location.dtype, *dtype)) {
        return unexpected(missing(Msg::ReserveBytes, dtype->size(), "safetensors tensor dtype"));
      }
      if (!copy_into(location.shape, shape)) return unexpected(missing(Msg::ReserveDimensions, shape.size()));
      // Reserving the buckets does not allocate the map's nodes, so the insertion can still throw.
      try {
        names.emplace(std::move(name_copy), std::move(location));
      } catch (const std::exception&) {
        return unexpected(missing(Msg::ReserveNameMap, table.size()));
      }
    }
    // Each completed turn appends one shard, so i is also its position in set.shards_.
    paths.emplace(path, i);
    // The table refers into the reader, so the reader is moved only after the last use of the
    // table.
    set.shards_.emplace_back(path, std::move(*reader));
  }

  if (!try_reserve_exact(set.tensors_, names.size())) return unexpected(missing(Msg::ReserveRecords, names.size()));
  // The map's key is const and has to be copied, while the dtype and shape can be moved out.
  for (auto& [name, location] : names) {
    set.tensors_.push_back(HfTensorRecord{name, std::move(location.dtype), std::move(location.shape), location.shard});
  }
  // The hash map yields names in no useful order. The sort must come before the tensor_record
  // calls below.
  std::sort(set.tensors_.begin(), set.tensors_.end(),
            [](const HfTensorRecord& a, const HfTensorRecord& b) { return a.name < b.name; });

  // Without an index there is no declared placement to compare with.
  if (layout.form == HfShardLayout::Form::Indexed) {
    for (const auto& [tensor, shard_path] : layout.tensor_shards) {
      const auto shard = paths.find(shard_path);
      if (shard == paths.end()) return unexpected(missing(Msg::UnresolvedShard, shard_path.str()));
      const HfTensorRecord* record = set.tensor_record(tensor);
      if (record == nullptr) return unexpected(missing(Msg::ShardLacksTensor, tensor, shard_path.str()));
      // Shards are compared by position, so another spelling of the same path in the index still
      // matches.
      if (record->shard_id != shard->second) {
        return unexpected(
            missing(Msg::StoredElsewhere, tensor, shard_path.str(), set.shards_[record->shard_id].path().str()));
      }
    }
    // The reverse direction: the loop above visits the index's names only and cannot notice a
    // stored tensor that the index leaves out.
    for (const HfTensorRecord& record : set.tensors_) {
      if (!layout.tensor_shards.contains(record.name)) {
        return unexpected(missing(Msg::IndexOmits, record.name, set.shards_[record.shard_id].path().str()));
      }
    }
  }
  return set;
}

}  // namespace quarvel
