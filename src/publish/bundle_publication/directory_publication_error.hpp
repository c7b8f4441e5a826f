// The error of publishing a directory a caller staged: which look or the rename failed, and
// for a failed system call only the kind of its error, printed by name.
#pragma once

#include <cstdint>
#include <string>

#include "platform/io_error.hpp"

namespace quarvel {

struct [[nodiscard]] DirectoryPublicationError {
  enum class Kind : std::uint8_t {
    InspectStaging,        // io
    StagingNotDirectory,
    InspectStagingParent,  // io
    InspectTargetParent,   // io
    ParentsDiffer,
    TargetExists,
    Publish,               // io
  };

  Kind kind = Kind::InspectStaging;
  IoErrorKind io = IoErrorKind::Other;

  static DirectoryPublicationError of(Kind kind) { return DirectoryPublicationError{kind}; }
  static DirectoryPublicationError io_failure(Kind kind, const IoError& error) {
    return DirectoryPublicationError{kind, error.kind};
  }

  // A fault of the caller's arguments (Python's ValueError) rather than of the system.
  bool is_argument_fault() const { return kind == Kind::StagingNotDirectory || kind == Kind::ParentsDiffer; }
  std::string message() const;
};

}  // namespace quarvel
