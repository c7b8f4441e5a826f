#include "campaign/qwen36_ptq/qwen36_weight_spool.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/alloc.hpp"
#include "platform/endian.hpp"
#include "platform/file_writer.hpp"

namespace quarvel {
namespace {

using Error = Qwen36PtqDriverError;

// Values convert through a small buffer in both directions, so no second copy of a tensor
// is ever held and the byte order is the file's whatever the host's.
constexpr std::size_t kChunkValues = 16384;
constexpr std::uint64_t kMaxElements = std::uint64_t{1} << 62;

}  // namespace

std::string Qwen36WeightSpool::record_name(std::uint64_t ordinal) { return fmt::format("{:06}.f32", ordinal); }

Result<Qwen36WeightSpool, Qwen36PtqDriverError> Qwen36WeightSpool::create(std::string_view parent) {
  constexpr std::string_view action = "create source-weight spool";
  const unsigned __int128 nanos = wall_clock_nanos();
  // The clock reads 0 only while it stands before the epoch.
  if (nanos == 0) return unexpected(Error::evidence_io(action, std::nullopt, IoError::of_kind(IoErrorKind::Other)));
  std::string path = join_path(parent, fmt::format("{}{}-{}", kQwen36WeightSpoolPrefix, process_id(), nanos));
  // The lock first: from before the directory exists until after it is gone, this run owns
  // it or its lock is free for a sweep.
  auto locked = create_new_locked(path + std::string(kStagingLockSuffix), 0666);
  if (!locked) return unexpected(Error::evidence_io(action, std::nullopt, locked.error()));
  if (!*locked) return unexpected(Error::evidence_io(action, std::nullopt, IoError::of_kind(IoErrorKind::AlreadyExists)));
  StagingFileGuard lock = std::move((*locked)->guard);
  if (auto made = make_directory(path, 0777); !made) {
    return unexpected(Error::evidence_io(action, std::nullopt, made.error()));
  }
  auto identity = lstat_identity(path);
  if (!identity || !identity->is_directory()) {
    // Not the directory just made (or not inspectable): leave whatever is there alone.
    return unexpected(Error::evidence_io(
        action, std::nullopt, identity ? IoError::of_kind(IoErrorKind::NotADirectory) : identity.error()));
  }
  return Qwen36WeightSpool(std::move(path), *identity, std::move(lock));
}

std::uint64_t sweep_qwen36_weight_spools(std::string_view workspace_root) {
  return sweep_staging(workspace_root, StagingPattern{StagingPattern::Shape::Directory, kQwen36WeightSpoolPrefix, 128});
}

Result<void, Qwen36PtqDriverError> Qwen36WeightSpool::write(std::uint64_t ordinal,
                                                             std::span<const float> weights) const {
  const auto io = [ordinal](std::string_view action, const IoError& e) { return Error::evidence_io(action, ordinal, e); };
  auto writer = FileWriter::create_new(join_path(path_, record_name(ordinal)), 0666);
  if (!writer) return unexpected(io("create source-weight spool record", writer.error()));
  std::array<std::uint8_t, 8> header{};
  store_le<std::uint64_t>(header.data(), weights.size());
  if (auto r = writer->write_all(header); !r) return unexpected(io("write source-weight spool header", r.error()));
  std::array<std::uint8_t, 4 * kChunkValues> chunk;
  for (std::size_t at = 0; at < weights.size(); at += kChunkValues) {
    const std::size_t n = std::min(kChunkValues, weights.size() - at);
    for (std::size_t k = 0; k < n; ++k) store_le<std::uint32_t>(chunk.data() + 4 * k, std::bit_cast<std::uint32_t>(weights[at + k]));
    if (auto r = writer->write_all(std::span(chunk.data(), 4 * n)); !r) {
      return unexpected(io("write source-weight spool payload", r.error()));
    }
  }
  File file(writer->release());
  if (auto r = full_sync(file); !r) return unexpected(io("sync source-weight spool record", r.error()));
  if (auto r = file.close(); !r) return unexpected(io("sync source-weight spool record", r.error()));
  return {};
}

Result<std::vector<float>, Qwen36PtqDriverError> Qwen36WeightSpool::read(std::uint64_t ordinal) const {
  const auto io = [ordinal](std::string_view action, const IoError& e) { return Error::evidence_io(action, ordinal, e); };
  auto file = open_read(join_path(path_, record_name(ordinal)), Follow::NoLinks);
  if (!file) return unexpected(io("open source-weight spool record", file.error()));
  auto status = fstat_identity(*file);
  if (!status) return unexpected(io("inspect source-weight spool record", status.error()));
  std::array<std::uint8_t, 8> header{};
  if (auto r = read_exact_at(*file, 0, header); !r) return unexpected(io("read source-weight spool header", r.error()));
  const std::uint64_t n = load_le<std::uint64_t>(header.data());
  if (n >= kMaxElements) return unexpected(Error::allocation());
  // Checked before anything is allocated: a damaged header never sizes a buffer.
  if (status->size != 8 + 4 * n) return unexpected(Error::mismatch(ordinal, "source-weight spool length"));
  std::vector<float> values;
  if (!try_resize(values, static_cast<std::size_t>(n))) return unexpected(Error::allocation());
  std::array<std::uint8_t, 4 * kChunkValues> chunk;
  for (std::uint64_t at = 0; at < n; at += kChunkValues) {
    const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(kChunkValues, n - at));
    if (auto r = read_exact_at(*file, 8 + 4 * at, std::span(chunk.data(), 4 * count)); !r) {
      return unexpected(io("read source-weight spool payload", r.error()));
    }
    for (std::size_t k = 0; k < count; ++k) {
      values[static_cast<std::size_t>(at) + k] = std::bit_cast<float>(load_le<std::uint32_t>(chunk.data() + 4 * k));
    }
  }
  return values;
}

Qwen36WeightSpool::Qwen36WeightSpool(Qwen36WeightSpool&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), identity_(o.identity_), lock_(std::move(o.lock_)) {}

Qwen36WeightSpool& Qwen36WeightSpool::operator=(Qwen36WeightSpool&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::exchange(o.path_, std::string());
    identity_ = o.identity_;
    lock_ = std::move(o.lock_);
  }
  return *this;
}

Qwen36WeightSpool::~Qwen36WeightSpool() { remove(); }

void Qwen36WeightSpool::remove() noexcept {
  if (path_.empty()) return;
  // A failure leaves the rest behind, as a crashed run would; nothing depends on its absence.
  // The lock file goes, and its lock with it, only after the directory: a sweep never takes
  // a spool its run is still removing.
  (void)remove_tree_nofollow(path_, identity_);
  path_.clear();
  lock_ = StagingFileGuard();
}

}  // namespace quarvel
