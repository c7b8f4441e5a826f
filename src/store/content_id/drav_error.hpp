// The error of content identification: a fixed detail text, or a failed system call kept
// as its action and the kind of the system error (the system's own message is dropped).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/io_error.hpp"

namespace quarvel {

struct [[nodiscard]] DravError {
  enum class Kind : std::uint8_t {
    Invalid,  // "invalid {detail}"
    Io,       // "{action} failed: {kind name}"
  };

  Kind kind = Kind::Invalid;
  std::string_view text;  // the detail or the action; always a fixed text
  IoErrorKind io_kind = IoErrorKind::Other;

  static DravError invalid(std::string_view detail) { return {Kind::Invalid, detail}; }
  static DravError io(std::string_view action, IoErrorKind kind) { return {Kind::Io, action, kind}; }
  // A failed system call under `action`; only the error's kind is kept.
  static DravError io_error(std::string_view action, const IoError& error) { return io(action, error.kind); }

  // The texts the Python layer passes on unchanged; an I/O failure names the kind by its
  // name ("read content failed: NotFound").
  std::string message() const;
  friend bool operator==(const DravError&, const DravError&) = default;
};

}  // namespace quarvel
