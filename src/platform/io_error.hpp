// A failed system call as a value: its Rust-style kind, the errno it came from (0 when the
// failure was detected by us rather than reported by the system) and a fixed detail text
// for those self-detected failures.
#pragma once

#include <string>
#include <string_view>

#include "platform/text.hpp"

namespace quarvel {

struct [[nodiscard]] IoError {
  IoErrorKind kind = IoErrorKind::Other;
  int os_code = 0;
  std::string_view detail;  // static text; used when os_code is 0

  static IoError from_errno(int errnum) { return {io_error_kind_from_errno(errnum), errnum, {}}; }
  static IoError of_kind(IoErrorKind kind, std::string_view detail = {}) { return {kind, 0, detail}; }
  // A path holding a NUL byte never reaches the system: the truncated path would name another file.
  static IoError nul_in_path() { return of_kind(IoErrorKind::InvalidInput, "file name contained an unexpected NUL byte"); }
  static IoError unexpected_eof() { return of_kind(IoErrorKind::UnexpectedEof, "failed to fill whole buffer"); }
  static IoError write_zero() { return of_kind(IoErrorKind::WriteZero, "failed to write whole buffer"); }

  // "No such file or directory (os error 2)" for a system error, else the detail text
  // (or the kind's description when there is none).
  std::string message() const;
  // "NotFound", "WriteZero", ...: what a `{:?}` of the kind prints.
  std::string_view kind_name() const { return io_error_kind_name(kind); }

  friend bool operator==(const IoError& a, const IoError& b) { return a.kind == b.kind && a.os_code == b.os_code; }
};

}  // namespace quarvel
