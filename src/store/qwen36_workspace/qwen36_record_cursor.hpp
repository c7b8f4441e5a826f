// The bounded little-endian read position every record decoder of the workspace and its
// campaigns uses. It borrows the record without its trailing checksum, owns nothing and never
// allocates; each read advances it. A read that would pass the end is Malformed, one whose
// position would overflow is Overflow, each with the label of the record kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "store/content_id/content_id.hpp"
#include "store/qwen36_workspace/qwen36_tensor_work_error.hpp"
#include "store/qwen36_workspace/qwen36_workspace_plan.hpp"
#include "format/identity.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The identity status byte every workspace and campaign record stores after the source it
// binds: MeasuredAwaitingOfficialRegistration, the only status there is.
inline constexpr std::uint8_t kQwen36MeasuredStatus = 1;

class Qwen36RecordCursor {
 public:
  Result<std::uint8_t, Qwen36TensorWorkError> u8();
  Result<std::uint16_t, Qwen36TensorWorkError> u16();
  Result<std::uint32_t, Qwen36TensorWorkError> u32();
  Result<std::uint64_t, Qwen36TensorWorkError> u64();
  // The next n bytes, borrowed.
  Result<std::span<const std::uint8_t>, Qwen36TensorWorkError> take(std::uint64_t n);
  Result<Digest32, Qwen36TensorWorkError> digest();
  // The next 32 bytes as a content identity.
  Result<ContentId, Qwen36TensorWorkError> content_id();
  // The eight totals as append_work_summary stores them.
  Result<Qwen36TensorWorkSummary, Qwen36TensorWorkError> summary();
  // The identity status byte, which must be kQwen36MeasuredStatus: Malformed "source
  // identity status" otherwise.
  Result<void, Qwen36TensorWorkError> measured_status();

  std::size_t offset() const { return offset_; }
  bool at_end() const { return offset_ == body_.size(); }

 protected:
  Qwen36RecordCursor(std::span<const std::uint8_t> body, std::size_t offset, std::string_view truncated,
                     std::string_view overflow)
      : body_(body), offset_(offset), truncated_(truncated), overflow_(overflow) {}

 private:
  std::span<const std::uint8_t> body_;
  std::size_t offset_;
  std::string_view truncated_;  // Malformed label of a read past the end
  std::string_view overflow_;   // Overflow label of a position that does not fit
};

// Over the workspace manifest's body: Malformed "truncated workspace", Overflow "workspace cursor".
class WorkspaceCursor : public Qwen36RecordCursor {
 public:
  WorkspaceCursor(std::span<const std::uint8_t> body, std::size_t offset)
      : Qwen36RecordCursor(body, offset, "truncated workspace", "workspace cursor") {}
};

// Over a campaign record without its checksum: Malformed "truncated additive campaign
// artifact", Overflow "additive campaign cursor". The decoders compare the final position
// with the end themselves.
class CanonicalCursor : public Qwen36RecordCursor {
 public:
  explicit CanonicalCursor(std::span<const std::uint8_t> body, std::size_t offset = 0)
      : Qwen36RecordCursor(body, offset, "truncated additive campaign artifact", "additive campaign cursor") {}
};

}  // namespace quarvel
