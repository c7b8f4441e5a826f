/*
 * Spools one three-value loss curve per tile to a temporary file and feeds the curves back to a
 * planner in the order they were appended. Appending gathers fixed-size records in memory and
 * writes them out in large blocks; finishing flushes the rest, syncs, and checks the count and
 * file size. Replay opens the file afresh by path, so it sees only what has been flushed and must
 * come after finishing. Each curve is checked again as it is read, before the planner gets it.
 */
#include "campaign/selected_allocation/hessian_curve_spool.hpp"

#include <bit>
#include <cmath>
#include <cstring>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/endian.hpp"

namespace quarvel {
namespace {

using E = Qwen36TensorWorkError;
using PE = Qwen36PhysicalAllocationError;

// The finite test rejects NaN and both infinities; -0.0 passes because it compares equal to 0.0.
bool valid_distortion(double v) { return std::isfinite(v) && v >= 0.0; }

}  // namespace

// Each value is validated before it is compared, since a comparison with NaN is false and would
// let the curve through. Errors name the plane count, one more than the index: (4.0, 2.5, 3.0)
// fails as increasing at 3 planes. Equal neighbours are accepted.
Result<void, UniformProfileAllocError> check_hessian_curve(std::uint64_t group, const HessianCurve& curve) {
  const auto invalid = [group](std::uint8_t planes, double v) {
    return unexpected(UniformProfileAllocError::from_physical(PhysicalAllocError::invalid_distortion(group, planes, v)));
  };
  const auto increasing = [group](std::uint8_t planes) {
    return unexpected(UniformProfileAllocError::from_physical(PhysicalAllocError::increasing_distortion(group, planes)));
  };
  if (!valid_distortion(curve[0])) return invalid(1, curve[0]);
  if (!valid_distortion(curve[1])) return invalid(2, curve[1]);
  if (curve[1] > curve[0]) return increasing(2);
  if (!valid_distortion(curve[2])) return invalid(3, curve[2]);
  if (curve[2] > curve[1]) return increasing(3);
  return {};
}

Result<HessianCurveSpool, Qwen36TensorWorkError> HessianCurveSpool::create(std::string_view directory) {
  auto temporary = TensorWorkStore::create_temporary_file(directory, kHessianCurveSpoolPrefix);
  if (!temporary) return unexpected(E::store(std::move(temporary).error()));
  std::vector<std::uint8_t> buffer;
  // Room for one record past the flush threshold, so appending never reallocates.
  QV_TRY_MAP(try_reserve_exact(buffer, kHessianCurveWriteBuffer + kHessianCurveRecordBytes), E::from_alloc);
  return HessianCurveSpool(std::move(temporary->file), std::move(temporary->guard), std::move(buffer));
}

// Clearing the buffer keeps its capacity, which is what lets later appends go on without
// reallocating.
Result<void, Qwen36TensorWorkError> HessianCurveSpool::flush() {
  if (buffer_.empty()) return {};
  if (auto r = write_all(file_, buffer_); !r) return unexpected(E::work_io("write selected Hessian curve spool", r.error()));
  buffer_.clear();
  return {};
}

// A flush comes at the first whole record that reaches the threshold: 2730 records make 65520
// bytes and stay buffered, the next makes 65544 and is written out, within the 65560 reserved.
Result<void, Qwen36TensorWorkError> HessianCurveSpool::append(const HessianCurve& curve) {
  std::uint8_t record[kHessianCurveRecordBytes];
  // Stores the bit pattern of each double, so replay gets back exactly the value appended, with no
  // rounding.
  for (std::size_t k = 0; k < 3; ++k) store_le<std::uint64_t>(record + 8 * k, std::bit_cast<std::uint64_t>(curve[k]));
  // Below the flush threshold before this record: within the capacity reserved up front.
  buffer_.insert(buffer_.end(), record, record + sizeof record);
  if (!checked_add_into(records_, 1)) return unexpected(E::overflow("selected Hessian curve spool count"));
  if (buffer_.size() >= kHessianCurveWriteBuffer) return flush();
  return {};
}

Result<void, Qwen36TensorWorkError> HessianCurveSpool::finish(std::uint64_t records) {
  // Compared before flushing, so a wrong count fails without further writing.
  if (records_ != records) return unexpected(E::mismatch("selected Hessian curve spool coverage"));
  QV_TRY(flush());
  if (auto r = full_sync(file_); !r) return unexpected(E::work_io("sync selected Hessian curve spool", r.error()));
  const auto seen = fstat_identity(file_);
  if (!seen) return unexpected(E::work_io("inspect selected Hessian curve spool", seen.error()));
  // The size is taken after the flush, so it covers every record; a product that overflows is
  // reported as the same length mismatch.
  const auto expected = checked_mul(records, std::uint64_t{kHessianCurveRecordBytes});
  if (!expected || seen->size != *expected) return unexpected(E::mismatch("selected Hessian curve spool length"));
  return {};
}

// Const and with its own file handle and buffer, so the same spool can be replayed from the start
// for more than one planner.
Result<void, Qwen36PhysicalAllocationError> HessianCurveSpool::replay(PackedUniformProfilePlanner& planner) const {
  auto file = open_read(path(), Follow::NoLinks);
  if (!file) return unexpected(PE(E::work_io("open selected Hessian curve spool", file.error())));
  std::vector<std::uint8_t> buffer;
  if (!try_resize(buffer, kHessianCurveReadBuffer)) return unexpected(PE(E::allocation()));
  // The unread bytes of the buffer are those in [begin, end).
  std::size_t begin = 0;
  std::size_t end = 0;
  for (std::uint64_t group = 0; group < records_; ++group) {
    // A record may straddle two reads: 8192 bytes hold 341 records and 8 bytes over, which move to
    // the front before the rest is filled. Fewer than 24 bytes are left at that point, so there is
    // room to read and a result of 0 means the end of the file.
    while (end - begin < kHessianCurveRecordBytes) {
      std::memmove(buffer.data(), buffer.data() + begin, end - begin);
      end -= begin;
      begin = 0;
      const auto got = read_up_to(*file, std::span(buffer).subspan(end));
      if (!got) return unexpected(PE(E::work_io("read selected Hessian curve spool", got.error())));
      if (*got == 0) return unexpected(PE(E::io("read selected Hessian curve spool", IoErrorKind::UnexpectedEof)));
      end += *got;
    }
    HessianCurve curve;
    for (std::size_t k = 0; k < 3; ++k) {
      curve[k] = std::bit_cast<double>(load_le<std::uint64_t>(buffer.data() + begin + 8 * k));
    }
    begin += kHessianCurveRecordBytes;
    // Checked ahead of the push so that a bad curve is reported with its position in the spool and
    // does not reach the planner.
    if (auto r = check_hessian_curve(group, curve); !r) return unexpected(PE::solver(std::move(r).error()));
    if (auto r = planner.push(curve); !r) return unexpected(PE::solver(std::move(r).error()));
  }
  // Extra bytes can be in either of two places: already in the buffer, or still in the file when
  // the buffer was used up exactly, which the one-byte read below finds. With no records at all,
  // that read alone confirms the file is empty.
  if (end != begin) return unexpected(PE(E::mismatch("selected Hessian curve spool trailing bytes")));
  std::uint8_t probe = 0;
  const auto more = read_up_to(*file, std::span(&probe, 1));
  if (!more) return unexpected(PE(E::work_io("check selected Hessian curve spool length", more.error())));
  if (*more != 0) return unexpected(PE(E::mismatch("selected Hessian curve spool trailing bytes")));
  return {};
}

}  // namespace quarvel
