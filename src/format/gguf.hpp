// GGUF files of versions 2 and 3, parsed from memory. The layout is validated strictly and
// every count is bounded before anything is sized by it; tensor data is never copied, only
// addressed by offset into the caller's bytes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/format_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

struct [[nodiscard]] GgufError {
  enum class Kind : std::uint8_t {
    BadMagic,
    UnsupportedVersion,
    Truncated,
    StringTooLong,
    CountOverflow,
    IncompatibleShape,
    BadAlignment,
    BadBool,
    TensorOutOfBounds,
    UnknownValueType,
    InvalidUtf8,
  };
  Kind kind;
  std::uint32_t value = 0;  // UnsupportedVersion: the version; BadBool: the byte; UnknownValueType: the type

  std::string message() const;
  // "GGUF container: " and this error's text.
  FormatError to_format_error() const { return FormatError::gguf_container(message()); }
  friend bool operator==(const GgufError&, const GgufError&) = default;
};

inline constexpr std::uint64_t kGgufMaxCount = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kGgufMaxString = 67108864;
inline constexpr std::uint64_t kGgufMaxArrayElements = 16000000;
inline constexpr unsigned kGgufMaxDepth = 8;
inline constexpr unsigned kGgufMaxDims = 8;

enum class GgufType : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7, String = 8, Array = 9, U64 = 10, I64 = 11,
  F64 = 12,
};

struct GgufValue;
struct GgufArray {
  GgufType element_type = GgufType::U8;
  std::vector<GgufValue> items;
  friend bool operator==(const GgufArray&, const GgufArray&) = default;
};

// One metadata value; the variant index is the GGUF type code.
struct GgufValue {
  std::variant<std::uint8_t, std::int8_t, std::uint16_t, std::int16_t, std::uint32_t, std::int32_t, float, bool,
               std::string, GgufArray, std::uint64_t, std::int64_t, double>
      v;
  GgufType type() const { return static_cast<GgufType>(v.index()); }
  friend bool operator==(const GgufValue&, const GgufValue&) = default;
};

struct TensorInfo {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t ggml_type = 0;
  std::uint64_t offset = 0;  // from the start of the data section
  std::uint64_t n_bytes = 0;
};

struct GgufFile {
  std::map<std::string, GgufValue, std::less<>> metadata;  // by key bytes; a repeated key keeps its last value
  std::vector<TensorInfo> tensors;                          // in file order
  std::uint64_t data_offset = 0;
  std::uint32_t version = 0;
};

// A bounded position over the bytes; every read stays inside them.
class GgufCursor {
 public:
  explicit GgufCursor(std::span<const std::uint8_t> bytes, std::size_t pos = 0) : bytes_(bytes), pos_(pos) {}
  std::size_t position() const { return pos_; }
  Result<std::span<const std::uint8_t>, GgufError> take(std::uint64_t n);
  template <class T>
  Result<T, GgufError> read_le();
  // A u64 length (at most 64 MiB, checked before the bytes are looked at), then UTF-8 bytes.
  Result<std::string, GgufError> gguf_string();

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_;
};

Result<GgufFile, GgufError> read_gguf(std::span<const std::uint8_t> bytes);
// "general.alignment", a nonzero U32 multiple of eight; 32 when absent.
Result<std::uint64_t, GgufError> metadata_alignment(const std::map<std::string, GgufValue, std::less<>>& metadata);
// Bytes of a tensor of `ggml_type` with `dims` (0 for a type the table does not list).
Result<std::uint64_t, GgufError> tensor_n_bytes(std::uint32_t ggml_type, std::span<const std::uint64_t> dims);
// One value of type code `type` at nesting `depth`; `array_total` counts array elements read so far.
Result<GgufValue, GgufError> read_value(GgufCursor& cursor, std::uint32_t type, unsigned depth, std::uint64_t& array_total);

}  // namespace quarvel
