// The workspace's small durable files: written once by a hard link of a fully synced
// temporary, never replaced, and read back whole through a descriptor whose file is the
// one the path named before and after the open.
#include <algorithm>
#include <optional>
#include <string>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "platform/file_policy.hpp"
#include "platform/fs.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;

// Every comparison of an existing artifact reads at most this much.
constexpr std::uint64_t kArtifactCompareLimit = 33'554'432;

bool same_file(const FileIdentity& a, const FileIdentity& b) {
  return a.same_node(b) && a.size == b.size;
}

// Whether the existing artifact at `path` holds exactly `bytes`: Corrupt `label` when not.
Result<void, E> compare_existing(std::string_view path, std::span<const std::uint8_t> bytes, std::string_view label) {
  QV_ASSIGN_OR_RETURN(const std::vector<std::uint8_t> existing,
                      E::read_regular_bounded(path, kArtifactCompareLimit, label));
  if (!std::ranges::equal(existing, bytes)) return unexpected(E::corrupt(label));
  return {};
}

}  // namespace

Result<void, Qwen36TensorWorkError> Qwen36TensorWorkError::sync_directory(std::string_view directory,
                                                                          std::string_view label) {
  if (auto synced = quarvel::sync_directory(directory); !synced) return unexpected(work_io(label, synced.error()));
  return {};
}

Result<std::vector<std::uint8_t>, Qwen36TensorWorkError> Qwen36TensorWorkError::read_regular_bounded(
    std::string_view path, std::uint64_t limit, std::string_view label) {
  auto first = lstat_identity(path);
  if (!first) return unexpected(work_io("inspect artifact", first.error()));
  if (!first->is_regular() || first->size > limit) return unexpected(invalid(label));
  constexpr std::array<std::string_view, 3> kLooks = {"open artifact", "inspect opened artifact", "reinspect artifact"};
  auto looked = open_and_look_again(path);
  if (!looked) return unexpected(work_io(named_step(looked.error().step, kLooks), looked.error().error));
  const auto& [file, opened, second] = *looked;
  if (!second.is_regular() || !same_file(*first, opened) || !same_file(*first, second)) {
    return unexpected(invalid(label));
  }

  std::vector<std::uint8_t> bytes;
  QV_TRY_MAP(try_reserve_exact(bytes, first->size), from_alloc);
  bytes.resize(static_cast<std::size_t>(first->size));  // within the reserved capacity
  // One byte past the inspected length tells a file that grew; the read never takes more
  // than the limit plus one.
  auto got = read_whole_with_probe(file, bytes);
  if (!got) return unexpected(work_io("read artifact", got.error()));
  if (*got != bytes.size()) return unexpected(corrupt(label));
  return bytes;
}

std::string Qwen36TensorWorkError::temporary_prefix(std::string_view label) {
  std::string prefix = ".";
  prefix += label;
  std::ranges::replace(prefix, ' ', '-');
  prefix += ".tmp";
  return prefix;
}

bool Qwen36TensorWorkError::is_temporary_of(std::string_view name, std::string_view label) {
  return StagingPattern{StagingPattern::Shape::TemporaryFile, temporary_prefix(label)}.matches(name);
}

Result<void, Qwen36TensorWorkError> Qwen36TensorWorkError::persist_exact(std::string_view path,
                                                                         std::span<const std::uint8_t> bytes,
                                                                         std::string_view label) {
  const auto parent = parent_of(path, std::nullopt);
  if (!parent) return unexpected(invalid("artifact parent"));
  // Temporaries of this artifact that a writer which died left behind; a live writer's stays.
  (void)TensorWorkStore::sweep_temporary_files(*parent, temporary_prefix(label));
  if (auto seen = lstat_identity(path); seen) {
    QV_TRY(compare_existing(path, bytes, label));
    return sync_directory(*parent, "sync existing artifact directory");
  } else if (seen.error().kind != IoErrorKind::NotFound) {
    return unexpected(work_io("inspect artifact destination", seen.error()));
  }
  QV_TRY_MAP(TensorWorkStore::ensure_durable_directory(*parent, "artifact parent"), store);

  auto temporary = TensorWorkStore::create_temporary_file(*parent, temporary_prefix(label));
  if (!temporary) return unexpected(store(std::move(temporary).error()));
  // Removes the temporary on every way out until it is removed on purpose below.
  TemporaryRecordGuard guard = std::move(temporary->guard);
  {
    File file = std::move(temporary->file);
    auto written = write_all(file, bytes);
    if (written) written = full_sync(file);
    if (written) written = file.close();
    if (!written) return unexpected(work_io("write temporary artifact", written.error()));
  }
  if (auto linked = hard_link(guard.path(), path); !linked) {
    if (linked.error().kind != IoErrorKind::AlreadyExists) return unexpected(work_io("publish artifact", linked.error()));
    // Another writer published first: its file must be these very bytes.
    QV_TRY(compare_existing(path, bytes, label));
  }

  auto synced = sync_directory(*parent, "sync artifact directory");
  const std::string temporary_path = guard.release();
  auto removed = remove_file(temporary_path);
  if (!synced) return synced;
  if (!removed) return unexpected(work_io("remove temporary artifact", removed.error()));
  return sync_directory(*parent, "resync artifact directory");
}

}  // namespace quarvel
