// The safetensors container, read more strictly than usual: every byte of the data section
// belongs to exactly one tensor, tensors follow one another without gaps or overlaps,
// repeated JSON keys are rejected at every level, and the free-form metadata must be a map
// of text to text.
//
// Image layout (little-endian): u64 header length N, N bytes of UTF-8 JSON, then the data
// section; tensor offsets are relative to the data section.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/format_error.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"

namespace quarvel {

struct [[nodiscard]] SafeTensorsError {
  enum class Kind : std::uint8_t {
    ShortPrefix,
    HeaderExceedsBuffer,
    HeaderTooLarge,
    HeaderJson,
    TensorNotFound,
    OffsetsOutOfBounds,
    ByteLengthMismatch,
    UnsupportedDtype,
    ShapeOverflow,
    Io,
    CouldNotReserve,
    InvalidLayout,
    ChunkSizeZero,
  };
  Kind kind;
  std::string name{};   // the tensor; the I/O action
  std::string text{};   // HeaderJson and InvalidLayout text; the dtype; the I/O error text
  std::uint64_t a = 0;  // header length, span, byte count, chunk size
  std::uint64_t b = 0;  // available bytes, limit, implied bytes
  IoErrorKind io_kind = IoErrorKind::Other;
  bool stopped = false;  // Io: the read stopped because the call was asked to (platform/interrupt.hpp)

  static SafeTensorsError short_prefix() { return {Kind::ShortPrefix}; }
  static SafeTensorsError header_exceeds_buffer(std::uint64_t len, std::uint64_t available) {
    return {Kind::HeaderExceedsBuffer, {}, {}, len, available};
  }
  static SafeTensorsError header_too_large(std::uint64_t len, std::uint64_t limit) {
    return {Kind::HeaderTooLarge, {}, {}, len, limit};
  }
  static SafeTensorsError header_json(std::string text) { return {Kind::HeaderJson, {}, std::move(text)}; }
  static SafeTensorsError tensor_not_found(std::string name) { return {Kind::TensorNotFound, std::move(name)}; }
  static SafeTensorsError offsets_out_of_bounds(std::string name) {
    return {Kind::OffsetsOutOfBounds, std::move(name)};
  }
  static SafeTensorsError byte_length_mismatch(std::string name, std::uint64_t span, std::uint64_t implied) {
    return {Kind::ByteLengthMismatch, std::move(name), {}, span, implied};
  }
  static SafeTensorsError unsupported_dtype(std::string name, std::string dtype) {
    return {Kind::UnsupportedDtype, std::move(name), std::move(dtype)};
  }
  static SafeTensorsError shape_overflow(std::string name) { return {Kind::ShapeOverflow, std::move(name)}; }
  static SafeTensorsError io(std::string action, IoErrorKind kind, std::string text) {
    SafeTensorsError e{Kind::Io, std::move(action), std::move(text)};
    e.io_kind = kind;
    return e;
  }
  static SafeTensorsError could_not_reserve(std::uint64_t bytes) { return {Kind::CouldNotReserve, {}, {}, bytes}; }
  static SafeTensorsError invalid_layout(std::string text) { return {Kind::InvalidLayout, {}, std::move(text)}; }
  static SafeTensorsError chunk_size_zero(std::uint64_t size) { return {Kind::ChunkSizeZero, {}, {}, size}; }
  // A failed I/O step as the container reports it: the action, the error's kind and its text
  // ("No such file or directory (os error 2)", "failed to fill whole buffer").
  static SafeTensorsError io_error(std::string_view action, const IoError& error);

  // "safetensors: ..." in full.
  std::string message() const;
  friend bool operator==(const SafeTensorsError&, const SafeTensorsError&) = default;
};

// The container kind of the row-codec error, carrying the message unchanged.
inline FormatError to_format_error(const SafeTensorsError& error) {
  return FormatError::safetensors_container(error.message());
}

struct RawTensor {
  std::string dtype;
  std::vector<std::uint64_t> shape;  // outermost first; empty for a scalar
  std::array<std::uint64_t, 2> data_offsets{};  // [begin, end) within the data section
  friend bool operator==(const RawTensor&, const RawTensor&) = default;
};

// Tensor name -> entry, in byte order of the names.
using SafeTensorsTable = std::map<std::string, RawTensor, std::less<>>;

// Width in bits of one element, or 0 for a name outside the table (case-sensitive).
std::uint32_t safetensors_dtype_bits(std::string_view dtype);

enum class WideningKind : std::uint8_t { Bf16, F16, F32 };

struct TensorLayout {
  std::uint64_t begin = 0;  // within the data section
  std::uint64_t byte_len = 0;
  std::uint64_t element_count = 0;
  friend bool operator==(const TensorLayout&, const TensorLayout&) = default;
};

struct TensorF32Layout {
  TensorLayout layout;
  WideningKind kind = WideningKind::F32;
};

inline constexpr std::uint64_t kSafeTensorsHeaderLimit = 100'000'000;
inline constexpr std::size_t kSafeTensorsChunk = 65'536;

// The N header bytes (prefix removed) to the tensor table; `__metadata__` is checked and dropped.
Result<SafeTensorsTable, SafeTensorsError> parse_header(std::string_view header);
// The tensors tile [0, data_len) exactly, in offset order, each with a consistent layout.
Result<void, SafeTensorsError> validate_layout(const SafeTensorsTable& table, std::uint64_t data_len);
Result<TensorLayout, SafeTensorsError> raw_tensor_layout_entry(std::string_view name, const RawTensor& tensor,
                                                               std::uint64_t data_len);
Result<TensorLayout, SafeTensorsError> raw_tensor_layout(const SafeTensorsTable& table, std::string_view name,
                                                         std::uint64_t data_len);
// As raw_tensor_layout, for the three dtypes that widen to f32.
Result<TensorF32Layout, SafeTensorsError> tensor_layout(const SafeTensorsTable& table, std::string_view name,
                                                        std::uint64_t data_len);
// Widens whole elements and appends them: F32 bit for bit, F16 exactly, BF16 into the upper
// half; a NaN keeps its sign and payload and gets the quiet bit. `out` must have capacity.
void append_f32(std::vector<float>& out, WideningKind kind, std::span<const std::uint8_t> bytes);

// A read failure: the container's own, or the caller's callback or visitor's, unchanged.
template <class E>
using SafeTensorsReadError = std::variant<SafeTensorsError, E>;

// Read access to the tensors of one fully validated container, over an open file or an
// image held in memory. Every read positions itself absolutely, so reads never depend on
// one another and a failed read leaves the reader usable. Payloads stream through one
// 64 KiB buffer; no tensor's raw bytes are held whole.
class SafeTensorsReader {
 public:
  // Over a whole container image (prefix and header included), which the reader keeps.
  static Result<SafeTensorsReader, SafeTensorsError> from_image(std::vector<std::uint8_t> image);
  // Over an open file, which the reader owns from now on (closed on failure too).
  static Result<SafeTensorsReader, SafeTensorsError> from_file(File file);

  SafeTensorsReader(SafeTensorsReader&&) noexcept = default;
  SafeTensorsReader& operator=(SafeTensorsReader&&) noexcept = default;

  const SafeTensorsTable& tensors() const { return tensors_; }
  std::uint64_t data_start() const { return data_start_; }
  std::uint64_t data_len() const { return data_len_; }
  // The dtype text of the named tensor, or null.
  const std::string* dtype(std::string_view name) const;

  Result<std::vector<float>, SafeTensorsError> tensor_f32(std::string_view name);

  // The tensor widened to f32; `on_raw_chunk(std::span<const std::uint8_t>)` returns
  // Result<void, E> and sees each raw chunk (at most 64 KiB, whole elements, in order)
  // before its values are appended.
  template <class E, class F>
  Result<std::vector<float>, SafeTensorsReadError<E>> try_tensor_f32_with_raw_chunks(std::string_view name,
                                                                                      F&& on_raw_chunk);

  // The tensor's raw bytes, any dtype, to `visitor(std::span<const std::uint8_t>)` ->
  // Result<void, E>, in chunks of at most min(chunk_size, 64 KiB) bytes.
  template <class E, class V>
  Result<void, SafeTensorsReadError<E>> try_visit_tensor_bytes(std::string_view name, std::size_t chunk_size,
                                                               V&& visitor);

 private:
  SafeTensorsReader() = default;
  static Result<SafeTensorsReader, SafeTensorsError> finish(SafeTensorsReader reader, std::string_view header,
                                                            std::uint64_t total);
  // Reads exactly `out.size()` bytes at absolute `offset`.
  Result<void, SafeTensorsError> read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out,
                                               std::string_view action) const;
  static Result<std::vector<std::uint8_t>, SafeTensorsError> chunk_buffer();

  SafeTensorsTable tensors_;
  File file_;  // closed for a reader over an image
  std::vector<std::uint8_t> image_;
  std::uint64_t data_start_ = 0;
  std::uint64_t data_len_ = 0;
};

// ---- implementation of the streaming reads ----

template <class E, class F>
Result<std::vector<float>, SafeTensorsReadError<E>> SafeTensorsReader::try_tensor_f32_with_raw_chunks(
    std::string_view name, F&& on_raw_chunk) {
  using Error = SafeTensorsReadError<E>;
  const auto own = [](SafeTensorsError e) { return unexpected(Error(std::in_place_index<0>, std::move(e))); };
  auto layout = tensor_layout(tensors_, name, data_len_);
  if (!layout) return own(std::move(layout).error());
  const TensorLayout& l = layout->layout;
  const auto offset = checked_add(data_start_, l.begin);
  if (!offset) return own(SafeTensorsError::offsets_out_of_bounds(std::string(name)));
  std::vector<float> out;
  if (!try_reserve_exact(out, l.element_count)) return own(SafeTensorsError::could_not_reserve(4 * l.element_count));
  if (l.byte_len == 0) return out;
  auto buffer = chunk_buffer();
  if (!buffer) return own(std::move(buffer).error());
  for (std::uint64_t done = 0; done < l.byte_len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(l.byte_len - done, kSafeTensorsChunk));
    const std::span<std::uint8_t> chunk(buffer->data(), n);
    if (auto r = read_exact_at(*offset + done, chunk, "read tensor payload"); !r) return own(std::move(r).error());
    if (auto r = on_raw_chunk(std::span<const std::uint8_t>(chunk)); !r) {
      return unexpected(Error(std::in_place_index<1>, std::move(r).error()));
    }
    append_f32(out, layout->kind, chunk);
    done += n;
  }
  return out;
}

template <class E, class V>
Result<void, SafeTensorsReadError<E>> SafeTensorsReader::try_visit_tensor_bytes(std::string_view name,
                                                                                std::size_t chunk_size, V&& visitor) {
  using Error = SafeTensorsReadError<E>;
  const auto own = [](SafeTensorsError e) { return unexpected(Error(std::in_place_index<0>, std::move(e))); };
  auto layout = raw_tensor_layout(tensors_, name, data_len_);
  if (!layout) return own(std::move(layout).error());
  const auto offset = checked_add(data_start_, layout->begin);
  if (!offset) return own(SafeTensorsError::offsets_out_of_bounds(std::string(name)));
  if (chunk_size == 0) return own(SafeTensorsError::chunk_size_zero(0));
  if (layout->byte_len == 0) return {};
  auto buffer = chunk_buffer();
  if (!buffer) return own(std::move(buffer).error());
  const std::uint64_t step = std::min<std::uint64_t>(chunk_size, kSafeTensorsChunk);
  for (std::uint64_t done = 0; done < layout->byte_len;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(layout->byte_len - done, step));
    const std::span<std::uint8_t> chunk(buffer->data(), n);
    if (auto r = read_exact_at(*offset + done, chunk, "read tensor payload"); !r) return own(std::move(r).error());
    if (auto r = visitor(std::span<const std::uint8_t>(chunk)); !r) {
      return unexpected(Error(std::in_place_index<1>, std::move(r).error()));
    }
    done += n;
  }
  return {};
}

}  // namespace quarvel
