// Text renderings that error messages embed. Every module formats through these, so a
// quoted path, a float or an I/O failure reads the same in every message of the system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace quarvel {

// A string quoted and escaped for a message: "a\"b\\c\n" with \t \r \n \0 \" \\ escaped,
// other control characters as \u{7f}, and bytes that are not UTF-8 as \xFF.
std::string debug_quote(std::string_view text);

// A float as messages print it in place of a plain {}: the shortest digits that read back
// to the same value, never an exponent, no fraction for whole numbers ("1", "0.5",
// "0.0000001", "-0"), and "NaN", "inf", "-inf".
std::string display_f64(double value);
std::string display_f32(float value);

// A float as messages print it in its debug form: shortest digits with at least one
// fraction digit ("1.0", "-0.0", "0.5"), an exponent when the magnitude is below 1e-4 or
// at least 1e16 ("6e-5", "1.5e16"), and "NaN", "inf", "-inf".
std::string debug_f64(double value);
std::string debug_f32(float value);

// The classification of a system error, as messages name it.
enum class IoErrorKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, InvalidData, TimedOut, WriteZero, StorageFull, NotSeekable, QuotaExceeded,
  FileTooLarge, ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, UnexpectedEof,
  OutOfMemory, InProgress, TooManyOpenFiles, Other, Uncategorized,
};

// Maps an errno value to its kind by symbolic name; unlisted numbers are Uncategorized.
IoErrorKind io_error_kind_from_errno(int errnum);
// "NotFound", "UnexpectedEof", ...
std::string_view io_error_kind_name(IoErrorKind kind);
// "entity not found", "unexpected end of file", ...
std::string_view io_error_kind_description(IoErrorKind kind);

// A system error as its own text followed by its number: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);

// fmt with a runtime format string; message tables hold their texts as data.
template <class... Args>
std::string format_message(std::string_view pattern, const Args&... args) {
  return fmt::format(fmt::runtime(pattern), args...);
}

// Lowercase hex of bytes, two digits per byte.
std::string hex_lower(const std::uint8_t* bytes, std::size_t len);

// Bytes as a bracketed list of two-digit lowercase hex numbers, "[0a, ff, 00]": how
// messages print a digest byte by byte.
std::string hex_byte_list(const std::uint8_t* bytes, std::size_t len);

}  // namespace quarvel
