/*
 * Turns values into message text: quoted strings, floating-point numbers, I/O error kinds and
 * bytes as hex. Floats go through render, which settles NaN, infinities and zero itself, then
 * takes digits from shortest_decimal and lays them out with plain or exponential. Quoting decodes
 * UTF-8 one character at a time and escapes what is invalid or not printable. An errno is mapped
 * to a kind by a switch, and a table holds the wording of the kinds.
 */
#include "platform/text.hpp"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "platform/message_table.hpp"

namespace quarvel {
namespace {

// Shortest round-trip digits of a finite nonzero magnitude: value = 0.d1d2... with the
// decimal point after the first digit at exponent `exp10` (value = d1.d2... × 10^exp10).
struct Decimal {
  // Holds no point, sign or trailing zeros: 1500 is "15" with exp10 3.
  std::string digits;
  int exp10 = 0;
};

// Without a precision, to_chars writes the fewest digits that read back as the same F, so a float
// must not be widened to double first: 0.1f gives "1" with exp10 -1, while its double value would
// need many more digits.
template <class F>
Decimal shortest_decimal(F magnitude) {
  // A double needs at most 17 digits, a point and an exponent such as e-308, 23 characters in all,
  // so the conversion cannot run out of room.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  Decimal d;
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  // from_chars accepts a minus but not a plus, so the plus is stepped over: "e+03" is read from
  // "03", "e-05" from "-05".
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), d.exp10);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  return d;
}

// Places the point by exp10 and pads with zeros. Digits "15" give 1500 for exp10 3, 1.5 for exp10
// 0 and 0.0015 for exp10 -3. The flag matters only for whole numbers, where it turns 1500 into
// 1500.0.
std::string plain(const Decimal& d, bool min_one_fraction_digit) {
  std::string out;
  const int n = static_cast<int>(d.digits.size());
  if (d.exp10 >= 0) {
    const int int_len = d.exp10 + 1;
    if (n <= int_len) {
      out = d.digits + std::string(static_cast<std::size_t>(int_len - n), '0');
      if (min_one_fraction_digit) out += ".0";
    } else {
      out = d.digits.substr(0, static_cast<std::size_t>(int_len)) + "." +
            d.digits.substr(static_cast<std::size_t>(int_len));
    }
  } else {
    out = "0." + std::string(static_cast<std::size_t>(-d.exp10 - 1), '0') + d.digits;
  }
  return out;
}

// The point appears only when a second digit follows it: "1" with exp10 16 gives 1e16, "15" with
// exp10 -7 gives 1.5e-7.
std::string exponential(const Decimal& d) {
  std::string out(1, d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  out.append(std::to_string(d.exp10));
  return out;
}

template <class F>
std::string render(F value, bool debug) {
  // Tested before the sign is read, so a NaN with its sign bit set prints without a minus.
  if (std::isnan(value)) return "NaN";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss; it prints
  // as -0, or -0.0 in debug form.
  const bool negative = std::signbit(value);
  std::string sign = negative ? "-" : "";
  if (std::isinf(value)) return sign + "inf";
  F magnitude = std::fabs(value);
  if (magnitude == F(0)) return sign + (debug ? "0.0" : "0");
  Decimal d = shortest_decimal(magnitude);
  // Only the debug form switches to an exponent; the display form writes every zero out. The
  // bounds are converted to F, so the float nearest 1e-4 equals its bound and still prints as
  // 0.0001.
  if (debug && (magnitude < F(1e-4) || magnitude >= F(1e16))) return sign + exponential(d);
  return sign + plain(d, debug);
}

// Characters that are not printable are shown by code point. This covers the control
// and format characters that can reach a message through a file name or a JSON key.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xad || c == 0x34f || c == 0x61c || c == 0xfeff) return false;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) {
    return false;
  }
  if ((c >= 0xe000 && c <= 0xf8ff) || (c >= 0xfff0 && c <= 0xfffb) || c >= 0xf0000) return false;
  // The last two code points of every plane are noncharacters; the mask ignores the plane and the
  // lowest bit, so U+FFFE and U+1FFFF both match.
  if ((c & 0xfffe) == 0xfffe) return false;
  return true;
}

// Decodes one UTF-8 scalar value at s[i]; returns its length, or 0 when the bytes there
// are not a valid encoding.
std::size_t decode_utf8(std::string_view s, std::size_t i, char32_t& out) {
  // The caller must pass i < s.size(). The output is written only on success.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  // 0xc0 and 0xc1 are left out because they could only start an overlong form of an ASCII
  // character; continuation bytes and leads above 0xf4 also end in the 0 below.
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  // The minimum rejects overlong forms: e0 80 af decodes to 0x2f, below 0x800. Surrogates and
  // values past U+10FFFF are not scalar values either.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  out = cp;
  return len;
}

struct KindInfo {
  std::string_view name;
  std::string_view description;
};

constexpr KindInfo kKinds[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"InvalidData", "invalid data"},
    {"TimedOut", "timed out"},
    {"WriteZero", "write zero"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"UnexpectedEof", "unexpected end of file"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"TooManyOpenFiles", "too many open files"},
    {"Other", "other error"},
    {"Uncategorized", "uncategorized error"},
};
// Adding a kind without a row stops the build. This compares counts, not the order of the rows.
static_assert(std::size(kKinds) == enumerator_count<IoErrorKind>());

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c;
    const std::size_t len = decode_utf8(text, i, c);
    if (len == 0) {
      // One bad byte is escaped and decoding resumes at the next, so a cut-off sequence e2 82
      // becomes \xE2\x82 and valid text after it is still shown.
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (printable(c)) {
          out.append(text.substr(i, len));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string display_f64(double value) { return render(value, false); }
std::string display_f32(float value) { return render(value, false); }
std::string debug_f64(double value) { return render(value, true); }
std::string debug_f32(float value) { return render(value, true); }

IoErrorKind io_error_kind_from_errno(int e) {
  using K = IoErrorKind;
  switch (e) {
    case ENOENT: return K::NotFound;
    case EPERM: case EACCES: return K::PermissionDenied;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EHOSTUNREACH: return K::HostUnreachable;
    case ENETUNREACH: return K::NetworkUnreachable;
    case ECONNABORTED: return K::ConnectionAborted;
    case ENOTCONN: return K::NotConnected;
    case EADDRINUSE: return K::AddrInUse;
    case EADDRNOTAVAIL: return K::AddrNotAvailable;
    case ENETDOWN: return K::NetworkDown;
    case EPIPE: return K::BrokenPipe;
    case EEXIST: return K::AlreadyExists;
    case EAGAIN: return K::WouldBlock;
    case ENOTDIR: return K::NotADirectory;
    case EISDIR: return K::IsADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EROFS: return K::ReadOnlyFilesystem;
    case ELOOP: return K::FilesystemLoop;
    case ESTALE: return K::StaleNetworkFileHandle;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case ENOSPC: return K::StorageFull;
    case ESPIPE: return K::NotSeekable;
    case EDQUOT: return K::QuotaExceeded;
    case EFBIG: return K::FileTooLarge;
    case EBUSY: return K::ResourceBusy;
    case ETXTBSY: return K::ExecutableFileBusy;
    case EDEADLK: return K::Deadlock;
    case EXDEV: return K::CrossesDevices;
    case EMLINK: return K::TooManyLinks;
    case ENAMETOOLONG: return K::InvalidFilename;
    case E2BIG: return K::ArgumentListTooLong;
    case EINTR: return K::Interrupted;
    case ENOSYS: return K::Unsupported;
#if EOPNOTSUPP != ENOSYS
    // Compiled only where the two numbers differ, since a duplicate case label would not build.
    case EOPNOTSUPP: return K::Unsupported;
#endif
    case ENOMEM: return K::OutOfMemory;
    case EINPROGRESS: return K::InProgress;
    case ENFILE: case EMFILE: return K::TooManyOpenFiles;
    // Takes any number not listed, 0 included. InvalidData, WriteZero, UnexpectedEof and Other are
    // never produced from an errno here.
    default: return K::Uncategorized;
  }
}

std::string_view io_error_kind_name(IoErrorKind kind) { return message_row(kKinds, kind).name; }

std::string_view io_error_kind_description(IoErrorKind kind) { return message_row(kKinds, kind).description; }

std::string os_error_text(int errnum) {
  return std::generic_category().message(errnum) + " (os error " + std::to_string(errnum) + ")";
}

std::string hex_lower(const std::uint8_t* bytes, std::size_t len) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Sized up front, two characters a byte, high nibble first: 0xa7 becomes "a7". A length of 0
  // gives an empty string without reading bytes.
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

// Bytes 01 and ff give [01, ff]; no bytes give [].
std::string hex_byte_list(const std::uint8_t* bytes, std::size_t len) {
  std::string out = "[";
  for (std::size_t i = 0; i < len; ++i) {
    if (i > 0) out += ", ";
    out += hex_lower(bytes + i, 1);
  }
  out += ']';
  return out;
}

}  // namespace quarvel
