/*
 * Reads the safetensors container: an eight-byte little-endian header length, a JSON header giving
 * each tensor's dtype, shape and byte range, then the data. Both ways of building a reader check
 * the length against a limit and the real size, copy the header out and end in finish, which
 * parses it and validates the whole layout before a reader is handed out. JSON errors are turned
 * into SafeTensorsError on the way up. Reads go through one positioned read that serves an
 * in-memory image and an open file alike, and append_f32 widens raw F32, F16 or BF16 bytes to
 * floats.
 */
#include "format/safetensors.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include <unistd.h>

#include "platform/checked.hpp"
#include "platform/endian.hpp"
#include "platform/half.hpp"
#include "platform/interrupt.hpp"
#include "platform/json.hpp"
#include "platform/message_table.hpp"

namespace quarvel {
namespace {

// message() picks a row by the error's kind and fills its braces from left to right, so changing a
// row's placeholders means changing the arguments passed there.
constexpr std::string_view kSafeTensorsMessages[] = {
    "safetensors: buffer shorter than 8-byte prefix",
    "safetensors: header len {} exceeds buffer ({} bytes)",
    "safetensors: header len {} exceeds the {}-byte limit",
    "safetensors: header JSON: {}",
    "safetensors: tensor `{}` not found",
    "safetensors: tensor `{}` offsets out of bounds",
    "safetensors: tensor `{}` spans {} bytes, shape+dtype implies {}",
    "safetensors: tensor `{}` has unsupported dtype `{}`",
    "safetensors: tensor `{}` shape overflows usize",
    "safetensors: {} failed ({}): {}",
    "safetensors: could not reserve {} bytes",
    "safetensors: invalid data layout: {}",
    "safetensors: raw tensor visitor chunk size must be positive, got {}",
};
static_assert(message_table_covers<SafeTensorsError::Kind>(kSafeTensorsMessages));

// Texts of the layout check and the header reader.
constexpr std::string_view kStartsAt = "tensor `{}` starts at {}, expected {}, and ends at {}";
constexpr std::string_view kCovers = "tensor metadata covers {} of {} data bytes";
constexpr std::string_view kNotByteAligned = "tensor `{}` has a non-byte-aligned {}-bit payload";
constexpr std::string_view kMustBeginWithBrace = "header must begin with `{`";
constexpr std::string_view kDuplicateMetadataHeader = "duplicate header key `__metadata__`";
constexpr std::string_view kDuplicateHeaderKey = "duplicate header key `{}`";
constexpr std::string_view kDuplicateMetadataKey = "duplicate metadata key `{}`";
constexpr std::string_view kHeaderExpected = "a safetensors header object with unique keys";
constexpr std::string_view kMetadataExpected = "a string-to-string metadata object with unique keys";
constexpr std::string_view kOffsetsExpected = "an array of length 2";
// A name's index here is the field number that the switch in read_raw_tensor receives, so the two
// orders must change together.
constexpr std::string_view kTensorFields[] = {"dtype", "shape", "data_offsets"};

// Widths are in bits because some dtypes take 4 or 6 bits per element and have no whole byte size.
struct DtypeBits {
  std::string_view name;
  std::uint32_t bits;
};
// No row has a width of 0, which leaves 0 free to mean an unknown dtype in safetensors_dtype_bits.
constexpr DtypeBits kDtypes[] = {
    {"BOOL", 8},  {"U8", 8},       {"I8", 8},       {"I16", 16},         {"U16", 16},         {"F16", 16},
    {"BF16", 16}, {"I32", 32},     {"U32", 32},     {"F32", 32},         {"I64", 64},         {"U64", 64},
    {"F64", 64},  {"C64", 64},     {"F4", 4},       {"F6_E2M3", 6},      {"F6_E3M2", 6},      {"F8_E5M2", 8},
    {"F8_E4M3", 8}, {"F8_E8M0", 8}, {"F8_E4M3FNUZ", 8}, {"F8_E5M2FNUZ", 8},
};

Result<std::vector<std::uint64_t>, JsonError> read_u64_array(json::Reader& r) {
  std::vector<std::uint64_t> out;
  QV_TRY(r.begin_array());
  while (true) {
    QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
    if (!more) return out;
    QV_ASSIGN_OR_RETURN(const std::uint64_t v, r.read_u64());
    out.push_back(v);
  }
}

// Accepts exactly two numbers. `[5]` fails with InvalidLength and length 1, the count read so far,
// and a third element fails as trailing characters. The order of the two values is not checked
// here but in raw_tensor_layout_entry.
Result<std::array<std::uint64_t, 2>, JsonError> read_offsets(json::Reader& r) {
  std::array<std::uint64_t, 2> out{};
  QV_TRY(r.begin_array(kOffsetsExpected));
  for (std::size_t i = 0; i < 2; ++i) {
    QV_ASSIGN_OR_RETURN(const bool more, r.next_element());
    if (!more) {
      JsonError e = r.fail(JsonError::Kind::InvalidLength, {}, std::string(kOffsetsExpected));
      e.length = i;
      return unexpected(std::move(e));
    }
    QV_ASSIGN_OR_RETURN(out[i], r.read_u64());
  }
  // Asking once more is what tells a finished array from one with a third element.
  QV_ASSIGN_OR_RETURN(const bool extra, r.next_element());
  if (extra) return unexpected(r.fail(JsonError::Kind::TrailingCharacters));
  return out;
}

// Only the JSON form is checked here. Whether the dtype is known and the range agrees with the
// shape is left to raw_tensor_layout_entry, which needs the data length as well.
Result<RawTensor, JsonError> read_raw_tensor(json::Reader& r) {
  RawTensor t;
  const json::Record record{"struct RawTensor", kTensorFields, true};
  QV_TRY(json::read_record(r, record, [&](std::size_t field) -> Result<void, JsonError> {
    switch (field) {
      case 0: {
        QV_ASSIGN_OR_RETURN(t.dtype, r.read_string());
        return {};
      }
      case 1: {
        QV_ASSIGN_OR_RETURN(t.shape, read_u64_array(r));
        return {};
      }
      default: {
        QV_ASSIGN_OR_RETURN(t.data_offsets, read_offsets(r));
        return {};
      }
    }
  }));
  return t;
}

// Metadata is checked and then dropped: values must be strings, and the keys are kept only long
// enough to find a repeat. An empty object passes.
Result<void, JsonError> check_metadata(json::Reader& r) {
  QV_TRY(r.begin_object(kMetadataExpected));
  std::set<std::string, std::less<>> seen;
  while (true) {
    QV_ASSIGN_OR_RETURN(auto key, r.next_key());
    if (!key) return {};
    if (seen.contains(*key)) return unexpected(r.fail(format_message(kDuplicateMetadataKey, *key)));
    QV_TRY(r.read_string());
    seen.insert(std::move(*key));
  }
}

Result<SafeTensorsTable, JsonError> read_header(std::string_view header) {
  json::Reader r(header);
  SafeTensorsTable table;
  bool metadata_seen = false;
  QV_TRY(r.begin_object(kHeaderExpected));
  while (true) {
    QV_ASSIGN_OR_RETURN(auto key, r.next_key());
    if (!key) break;
    // Metadata stays out of the table, so the duplicate test on the table cannot see a second one;
    // the flag does that job. It also means no tensor can go by this name.
    if (*key == "__metadata__") {
      if (metadata_seen) return unexpected(r.fail(std::string(kDuplicateMetadataHeader)));
      metadata_seen = true;
      QV_TRY(check_metadata(r));
      continue;
    }
    // The repeat has to be refused before the insertion, so that two entries of one name end in an
    // error and not in a silent choice between them.
    if (table.contains(*key)) return unexpected(r.fail(format_message(kDuplicateHeaderKey, *key)));
    QV_ASSIGN_OR_RETURN(RawTensor tensor, read_raw_tensor(r));
    table.emplace(std::move(*key), std::move(tensor));
  }
  QV_TRY(r.finish());
  return table;
}

// BF16 into the upper half of f32, with a NaN's quiet bit set. Branch-free over restrict
// pointers so that the compiler vectorises it; every lane computes the same bits.
void widen_bf16(const std::uint8_t* __restrict src, float* __restrict dst, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint16_t raw;
    // Copying two bytes avoids assuming that src is aligned for 16-bit loads.
    std::memcpy(&raw, src + 2 * i, 2);  // little-endian host
    std::uint32_t h = raw;
    // Without the sign, anything above 0x7F80 (infinity) is a NaN, and the comparison's 1 shifted
    // by 6 is the quiet bit 0x40. So 0x7F81 becomes 0x7FC1 and then 0x7FC10000, while 0x7F80 is
    // left alone and widens to 0x7F800000.
    h |= static_cast<std::uint32_t>((h & 0x7FFFu) > 0x7F80u) << 6;
    dst[i] = std::bit_cast<float>(h << 16);
  }
}

}  // namespace

// Which of a, b, name and text hold something depends on the kind, so each case passes only the
// fields its row has braces for.
std::string SafeTensorsError::message() const {
  const auto pattern = message_row(kSafeTensorsMessages, kind);
  switch (kind) {
    case Kind::ShortPrefix: return std::string(pattern);
    case Kind::HeaderExceedsBuffer:
    case Kind::HeaderTooLarge: return format_message(pattern, a, b);
    case Kind::HeaderJson:
    case Kind::InvalidLayout: return format_message(pattern, text);
    case Kind::TensorNotFound:
    case Kind::OffsetsOutOfBounds:
    case Kind::ShapeOverflow: return format_message(pattern, name);
    case Kind::ByteLengthMismatch: return format_message(pattern, name, a, b);
    case Kind::UnsupportedDtype: return format_message(pattern, name, text);
    case Kind::Io: return format_message(pattern, name, io_error_kind_name(io_kind), text);
    case Kind::CouldNotReserve:
    case Kind::ChunkSizeZero: return format_message(pattern, a);
  }
  return {};
}

// The action takes the name slot of the message. The stopped flag records whether the error was an
// interruption, which callers could not otherwise tell from a failed read without parsing text.
SafeTensorsError SafeTensorsError::io_error(std::string_view action, const IoError& error) {
  SafeTensorsError e = SafeTensorsError::io(std::string(action), error.kind, error.message());
  e.stopped = is_interrupted(error);
  return e;
}

// Returns 0 for an unknown dtype; callers must test for it before using the width. The match is
// exact, including case.
std::uint32_t safetensors_dtype_bits(std::string_view dtype) {
  for (const auto& d : kDtypes) {
    if (d.name == dtype) return d.bits;
  }
  return 0;
}

Result<SafeTensorsTable, SafeTensorsError> parse_header(std::string_view header) {
  // JSON itself allows white space before the object; this format does not, so the first byte is
  // tested before the parser gets to skip any.
  if (header.empty() || header.front() != '{') {
    return unexpected(SafeTensorsError::header_json(std::string(kMustBeginWithBrace)));
  }
  auto table = read_header(header);
  if (!table) return unexpected(SafeTensorsError::header_json(table.error().message()));
  return std::move(*table);
}

// Checks one tensor by itself: range within the data, known dtype, and a byte length equal to what
// shape and dtype imply. Offsets count from the start of the data section, not of the file. Gaps
// and overlaps between tensors are validate_layout's concern.
Result<TensorLayout, SafeTensorsError> raw_tensor_layout_entry(std::string_view name, const RawTensor& tensor,
                                                               std::uint64_t data_len) {
  const auto [begin, end] = tensor.data_offsets;
  // Refusing end < begin here keeps the unsigned end - begin below from wrapping.
  if (end < begin || end > data_len) return unexpected(SafeTensorsError::offsets_out_of_bounds(std::string(name)));
  const std::uint32_t width = safetensors_dtype_bits(tensor.dtype);
  if (width == 0) return unexpected(SafeTensorsError::unsupported_dtype(std::string(name), tensor.dtype));
  const auto count = checked_product(tensor.shape);
  // Either the element count or the count times the width may overflow; both end as an empty
  // checked_bits. Past this test count is known to hold a value, which the return relies on.
  const auto checked_bits = count ? checked_mul(*count, width) : std::nullopt;
  if (!checked_bits) return unexpected(SafeTensorsError::shape_overflow(std::string(name)));
  const std::uint64_t bits = *checked_bits;
  // Matters for the 4-bit and 6-bit dtypes: three F4 elements make 12 bits and are refused, four
  // make 16 bits and need a range of exactly 2 bytes.
  if (bits % 8 != 0) return unexpected(SafeTensorsError::invalid_layout(format_message(kNotByteAligned, name, bits)));
  if (end - begin != bits / 8) {
    return unexpected(SafeTensorsError::byte_length_mismatch(std::string(name), end - begin, bits / 8));
  }
  return TensorLayout{begin, end - begin, *count};
}

// Requires the tensors to tile the data exactly, without gap, overlap or leftover. With 24 data
// bytes, ranges 0-16 and 16-24 pass; 0-16 and 20-24 fail because 20 is not the expected 16. An
// empty table passes only when there are no data bytes.
Result<void, SafeTensorsError> validate_layout(const SafeTensorsTable& table, std::uint64_t data_len) {
  using Entry = std::pair<const std::string*, const RawTensor*>;
  // The entries point into the table rather than copying it, so they are good only while the table
  // stays unchanged.
  std::vector<Entry> entries;
  if (!try_reserve_exact(entries, table.size())) {
    return unexpected(SafeTensorsError::could_not_reserve(product_or_max(table.size(), sizeof(Entry))));
  }
  for (const auto& [name, tensor] : table) entries.emplace_back(&name, &tensor);
  // Comparing the end as well as the begin puts an empty tensor 16-16 ahead of 16-24. The other
  // way round, the empty one would be met with 24 expected and be refused.
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return x.second->data_offsets < y.second->data_offsets;
  });
  std::uint64_t expected = 0;
  for (const auto& [name, tensor] : entries) {
    const auto [begin, end] = tensor->data_offsets;
    if (begin != expected || end < begin) {
      return unexpected(SafeTensorsError::invalid_layout(format_message(kStartsAt, *name, begin, expected, end)));
    }
    QV_TRY(raw_tensor_layout_entry(*name, *tensor, data_len));
    expected = end;
  }
  // The loop has kept every range within data_len, so a mismatch here means bytes left over after
  // the last tensor.
  if (expected != data_len) {
    return unexpected(SafeTensorsError::invalid_layout(format_message(kCovers, expected, data_len)));
  }
  return {};
}

Result<TensorLayout, SafeTensorsError> raw_tensor_layout(const SafeTensorsTable& table, std::string_view name,
                                                         std::uint64_t data_len) {
  const auto it = table.find(name);
  if (it == table.end()) return unexpected(SafeTensorsError::tensor_not_found(std::string(name)));
  return raw_tensor_layout_entry(name, it->second, data_len);
}

Result<TensorF32Layout, SafeTensorsError> tensor_layout(const SafeTensorsTable& table, std::string_view name,
                                                        std::uint64_t data_len) {
  QV_ASSIGN_OR_RETURN(const TensorLayout layout, raw_tensor_layout(table, name, data_len));
  // The lookup cannot miss, since raw_tensor_layout has already found this name in the same table.
  const std::string& dtype = table.find(name)->second.dtype;
  WideningKind kind;
  if (dtype == "BF16") {
    kind = WideningKind::Bf16;
  } else if (dtype == "F16") {
    kind = WideningKind::F16;
  } else if (dtype == "F32") {
    kind = WideningKind::F32;
  } else {
    // Dtypes that are valid in a header, such as I64 or F64, still end here: only three have a
    // widening to f32.
    return unexpected(SafeTensorsError::unsupported_dtype(std::string(name), dtype));
  }
  // The f32 output of 2^62 elements or more would not fit 64-bit byte arithmetic.
  if (layout.element_count >= (std::uint64_t{1} << 62)) {
    return unexpected(SafeTensorsError::shape_overflow(std::string(name)));
  }
  return TensorF32Layout{layout, kind};
}

// Appends after what out already holds. Bytes short of a whole element are dropped, so seven F16
// bytes give three floats; a caller feeding a tensor in pieces must cut them at element
// boundaries. The bytes must not lie in out's own storage, which may move as it grows.
void append_f32(std::vector<float>& out, WideningKind kind, std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  switch (kind) {
    case WideningKind::F32: {
      const std::size_t n = bytes.size() / 4;
      const std::size_t at = out.size();
      if (n == 0) return;  // an empty span may have no storage, and memcpy wants some
      out.resize(at + n);
      std::memcpy(out.data() + at, p, n * 4);  // little-endian host
      return;
    }
    case WideningKind::F16: {
      const std::size_t n = bytes.size() / 2;
      for (std::size_t i = 0; i < n; ++i) {
        const auto h = load_le<std::uint16_t>(p + 2 * i);
        // All exponent bits set with a non-zero fraction is a NaN. It is widened here so that the
        // result is quiet and keeps sign and payload: 0x7C01 gives 0x7FC02000 and 0xFC01 gives
        // 0xFFC02000. Infinities have a zero fraction and take the other branch.
        if ((h & 0x7C00u) == 0x7C00u && (h & 0x03FFu) != 0) {
          const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
          out.push_back(std::bit_cast<float>(sign | 0x7FC00000u | (static_cast<std::uint32_t>(h & 0x03FFu) << 13)));
        } else {
          out.push_back(f16_bits_to_f32(h));
        }
      }
      return;
    }
    case WideningKind::Bf16: {
      const std::size_t n = bytes.size() / 2;
      const std::size_t at = out.size();
      // The storage must exist before widen_bf16 writes through the raw pointer. With n = 0 its
      // loop does not run, so no early return is needed as for F32.
      out.resize(at + n);
      widen_bf16(p, out.data() + at, n);
      return;
    }
  }
}

// ---- reader ----

Result<SafeTensorsReader, SafeTensorsError> SafeTensorsReader::finish(SafeTensorsReader reader,
                                                                      std::string_view header, std::uint64_t total) {
  // Common end of both constructions. The reader comes in by value, so on a failure it is
  // destroyed together with the image or file it holds.
  QV_ASSIGN_OR_RETURN(reader.tensors_, parse_header(header));
  // Cannot wrap: both callers have checked that the prefix and the header fit into total.
  const std::uint64_t data_len = total - 8 - header.size();
  QV_TRY(validate_layout(reader.tensors_, data_len));
  // Tensor offsets count from here; a header of 100 bytes puts the data at byte 108.
  reader.data_start_ = 8 + header.size();
  reader.data_len_ = data_len;
  return reader;
}

// Takes over the image, so later reads need no outside buffer. The size is noted first because the
// vector is moved away before finish needs it.
Result<SafeTensorsReader, SafeTensorsError> SafeTensorsReader::from_image(std::vector<std::uint8_t> image) {
  const std::uint64_t total = image.size();
  // Must come before the prefix is loaded, which reads eight bytes, and before total - 8, which
  // would wrap.
  if (total < 8) return unexpected(SafeTensorsError::short_prefix());
  const std::uint64_t n = load_le<std::uint64_t>(image.data());
  // The limit goes first, so an absurd length is reported as too large even if it exceeds the
  // buffer too. The next test compares n with total - 8 because n + 8 could wrap for a huge n.
  if (n > kSafeTensorsHeaderLimit) return unexpected(SafeTensorsError::header_too_large(n, kSafeTensorsHeaderLimit));
  if (n > total - 8) return unexpected(SafeTensorsError::header_exceeds_buffer(n, total - 8));
  std::string header;
  if (!try_resize(header, static_cast<std::size_t>(n))) return unexpected(SafeTensorsError::could_not_reserve(n));
  std::memcpy(header.data(), image.data() + 8, static_cast<std::size_t>(n));
  SafeTensorsReader reader;
  reader.image_ = std::move(image);
  return finish(std::move(reader), header, total);
}

Result<SafeTensorsReader, SafeTensorsError> SafeTensorsReader::from_file(File file) {
  SafeTensorsReader reader;  // owns the file from here on, so every failure closes it
  reader.file_ = std::move(file);
  const int fd = reader.file_.fd();
  // The end position gives the size needed for the layout check. A source that cannot seek, such
  // as a pipe, fails here.
  const off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return unexpected(SafeTensorsError::io_error("seek to source end", IoError::from_errno(errno)));
  if (::lseek(fd, 0, SEEK_SET) < 0) return unexpected(SafeTensorsError::io_error("seek to source start", IoError::from_errno(errno)));
  const auto total = static_cast<std::uint64_t>(end);
  if (total < 8) return unexpected(SafeTensorsError::short_prefix());
  std::array<std::uint8_t, 8> prefix{};
  // Works on the half-built reader because file_ is already set, which is all that read_exact_at
  // needs to choose the file path.
  QV_TRY(reader.read_exact_at(0, prefix, "read length prefix"));
  const std::uint64_t n = load_le<std::uint64_t>(prefix.data());
  if (n > kSafeTensorsHeaderLimit) return unexpected(SafeTensorsError::header_too_large(n, kSafeTensorsHeaderLimit));
  if (n > total - 8) return unexpected(SafeTensorsError::header_exceeds_buffer(n, total - 8));
  std::string header;
  // Both length tests come before this, so a bad prefix cannot ask for more memory than the limit
  // or the file's size allows.
  if (!try_resize(header, static_cast<std::size_t>(n))) return unexpected(SafeTensorsError::could_not_reserve(n));
  QV_TRY(reader.read_exact_at(8, std::span(reinterpret_cast<std::uint8_t*>(header.data()), header.size()),
                              "read JSON header"));
  return finish(std::move(reader), header, total);
}

// Null means there is no such tensor. Otherwise the pointer leads into the reader's own table and
// must not outlive it.
const std::string* SafeTensorsReader::dtype(std::string_view name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second.dtype;
}

// Runs the chunked read with a visitor that ignores the raw bytes, so both ways of loading a
// tensor share one path.
Result<std::vector<float>, SafeTensorsError> SafeTensorsReader::tensor_f32(std::string_view name) {
  struct Never {};
  auto r = try_tensor_f32_with_raw_chunks<Never>(name, [](std::span<const std::uint8_t>) -> Result<void, Never> {
    return {};
  });
  // The error is either the reader's own, at index 0, or the visitor's. This visitor always
  // succeeds, so index 0 is the only one that can occur.
  if (!r) return unexpected(std::get<0>(std::move(r).error()));
  return std::move(*r);
}

// An allocation failure comes back as an error value that names the size asked for.
Result<std::vector<std::uint8_t>, SafeTensorsError> SafeTensorsReader::chunk_buffer() {
  std::vector<std::uint8_t> buffer;
  if (!try_resize(buffer, kSafeTensorsChunk)) return unexpected(SafeTensorsError::could_not_reserve(kSafeTensorsChunk));
  return buffer;
}

// Fills the whole of out or fails. The action is the text that names the step in the error
// message. An open file selects the file path; otherwise the image is the source.
Result<void, SafeTensorsError> SafeTensorsReader::read_exact_at(std::uint64_t offset, std::span<std::uint8_t> out,
                                                                std::string_view action) const {
  if (!file_.is_open()) {
    // Construction proved the layout fits the image; the check stays an orderly failure.
    if (offset > image_.size() || out.size() > image_.size() - offset) {
      return unexpected(SafeTensorsError::io_error(action, IoError::unexpected_eof()));
    }
    std::memcpy(out.data(), image_.data() + offset, out.size());
    return {};
  }
  // off_t is signed, so a large 64-bit offset could turn negative. The size is taken from the
  // maximum instead of added to the offset, where the sum could wrap.
  if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) - out.size()) {
    return unexpected(SafeTensorsError::io_error(action, IoError::unexpected_eof()));
  }
  // The namespace is spelled out because the bare name would find this member function instead of
  // the free one.
  if (auto r = quarvel::read_exact_at(file_, offset, out); !r) return unexpected(SafeTensorsError::io_error(action, r.error()));
  return {};
}

}  // namespace quarvel
