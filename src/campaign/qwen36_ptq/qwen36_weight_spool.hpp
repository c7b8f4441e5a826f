// The source-weight spool of one master-stage run: every additive tensor's weights, widened
// to f32, one file per tensor in a private directory of the tensor workspace, so that
// planning holds one tensor in memory at a time and each master write reads back only its
// own. A record is the element count (u64 LE) and the f32 values (LE) in the source's
// element order; it carries no checksum because the master is planned again from what is
// read back, and that plan binds a digest of every weight.
//
// A spool belongs to the run that holds its lock: the lock file beside it (its name and
// ".lock"), created new and locked before the directory exists and let go only after the
// directory is gone. Dropping the spool removes its directory with everything in it, but only
// while the path still shows the directory this spool made, and without following any link
// inside; a run that dies leaves its spool with a free lock, and the next master stage over
// the workspace sweeps it (sweep_qwen36_weight_spools).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/qwen36_ptq_evidence/qwen36_ptq_driver_error.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::string_view kQwen36WeightSpoolPrefix = ".ptq-weight-spool-";

class Qwen36WeightSpool {
 public:
  using Error = Qwen36PtqDriverError;

  // <parent>/.ptq-weight-spool-<pid>-<ns since the epoch>, made with mode 0777 (less the
  // umask), not recursively, after its lock file; an existing name (or lock file) fails.
  static Result<Qwen36WeightSpool, Error> create(std::string_view parent);
  // NNNNNN.f32 for `ordinal`: created new (mode 0666), written whole and fully synced.
  Result<void, Error> write(std::uint64_t ordinal, std::span<const float> weights) const;
  // The values of record `ordinal`; its length must be exactly 8 + 4·n.
  Result<std::vector<float>, Error> read(std::uint64_t ordinal) const;

  const std::string& path() const { return path_; }
  // "NNNNNN.f32"
  static std::string record_name(std::uint64_t ordinal);

  Qwen36WeightSpool(Qwen36WeightSpool&& o) noexcept;
  Qwen36WeightSpool& operator=(Qwen36WeightSpool&& o) noexcept;
  Qwen36WeightSpool(const Qwen36WeightSpool&) = delete;
  Qwen36WeightSpool& operator=(const Qwen36WeightSpool&) = delete;
  ~Qwen36WeightSpool();

 private:
  Qwen36WeightSpool(std::string path, FileIdentity identity, StagingFileGuard lock)
      : path_(std::move(path)), identity_(identity), lock_(std::move(lock)) {}
  void remove() noexcept;

  std::string path_;  // empty once moved from
  FileIdentity identity_{};
  StagingFileGuard lock_;
};

// Removes the spools under `workspace_root` whose runs are gone (their lock is free), with
// everything they hold; a live run's spool, and a directory without a lock file, stay. Best
// effort: returns how many went.
std::uint64_t sweep_qwen36_weight_spools(std::string_view workspace_root);

}  // namespace quarvel
