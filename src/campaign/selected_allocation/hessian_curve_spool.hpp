// The Hessian curves a nested selection plans from: one (L1, L2, L3) per tile of a sealed
// campaign, in campaign order, each the tile's Hessian-weighted loss with 1, 2 and 3 planes.
// They go to a private temporary file (24 little-endian bytes a tile, nothing else) so that
// memory stays independent of the model while both profile planners replay them in order.
// The file lives in the campaign store's `.tmp`, which every campaign opening sweeps under
// the lock, so a crash never leaves one behind for long; the value removes it when it goes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "campaign/selected_allocation/physical_allocation_error.hpp"
#include "store/tensor_work_store/tensor_work_store.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "quantize/uniform_rate_planner.hpp"

namespace quarvel {

inline constexpr std::string_view kHessianCurveSpoolPrefix = ".selected-hessian-curves";
inline constexpr std::size_t kHessianCurveRecordBytes = 24;
inline constexpr std::size_t kHessianCurveWriteBuffer = 65536;
inline constexpr std::size_t kHessianCurveReadBuffer = 8192;

using HessianCurve = std::array<double, 3>;

// The planner's own checks of one curve, strictly (no tolerance): each value finite and not
// negative (-0.0 is fine), none above the one before. `group` is the tile's spool position.
Result<void, UniformProfileAllocError> check_hessian_curve(std::uint64_t group, const HessianCurve& curve);

class HessianCurveSpool {
 public:
  // A new empty spool "<prefix>.<unique suffix>" in `directory` (Store on failure).
  static Result<HessianCurveSpool, Qwen36TensorWorkError> create(std::string_view directory);

  // Buffers one record; a full buffer goes to the file (Io "write selected Hessian curve
  // spool"). A count that overflows is Overflow "selected Hessian curve spool count".
  Result<void, Qwen36TensorWorkError> append(const HessianCurve& curve);
  // Exactly `records` appended (Mismatch "selected Hessian curve spool coverage"), written
  // out, fully synced, and the file exactly 24 bytes a record (Mismatch "selected Hessian
  // curve spool length").
  Result<void, Qwen36TensorWorkError> finish(std::uint64_t records);
  // Reads the file again from its path through an 8 KiB buffer, checks every curve and pushes
  // it into `planner`; the file must end right after the last record.
  Result<void, Qwen36PhysicalAllocationError> replay(PackedUniformProfilePlanner& planner) const;

  std::uint64_t records() const { return records_; }
  const std::string& path() const { return guard_.path(); }

 private:
  HessianCurveSpool(File file, TemporaryRecordGuard guard, std::vector<std::uint8_t> buffer)
      : guard_(std::move(guard)), file_(std::move(file)), buffer_(std::move(buffer)) {}
  Result<void, Qwen36TensorWorkError> flush();

  TemporaryRecordGuard guard_;  // declared first: the file is closed before it is removed
  File file_;
  std::vector<std::uint8_t> buffer_;  // flushed at kHessianCurveWriteBuffer bytes; room for one record more
  std::uint64_t records_ = 0;
};

}  // namespace quarvel
