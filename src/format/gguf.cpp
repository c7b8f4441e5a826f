/*
 * Parses a GGUF file held in memory into metadata and tensor descriptions. One cursor moves
 * forward through the header, the key/value pairs and the tensor table; where it stops, rounded up
 * to the alignment found in the metadata, is where tensor data begins. Only then can tensor sizes
 * and offsets be checked against the data section, so the order of these phases matters. The first
 * failed read or check ends the parse with its error, and no partly filled file is returned.
 */
#include "format/gguf.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "platform/checked.hpp"
#include "platform/message_table.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

// Rows stand in the order of GgufError::Kind, so a new kind needs its row at the same place. A row
// with a placeholder also needs its case in message(), since the default there returns the pattern
// unformatted.
constexpr std::string_view kGgufMessages[] = {
    "bad GGUF magic (expected 'GGUF')",
    "unsupported GGUF version {}",
    "buffer truncated: read past end of input",
    "GGUF string length exceeds the sane bound",
    "tensor dimensions or count overflowed",
    "tensor shape or payload length is incompatible with its GGML type",
    "general.alignment must be a nonzero U32 multiple of eight",
    "GGUF BOOL byte {} is not zero or one",
    "tensor offset/size outside the data section",
    "unknown metadata value type {}",
    "GGUF string was not valid UTF-8",
};
static_assert(message_table_covers<GgufError::Kind>(kGgufMessages));

GgufError err(GgufError::Kind kind, std::uint32_t value = 0) { return {kind, value}; }
GgufError overflow() { return err(GgufError::Kind::CountOverflow); }

// A forged count must not size an allocation: reservations start small and grow as
// entries are actually read.
constexpr std::uint64_t kInitialTensors = 4096;
constexpr std::uint64_t kInitialElements = 1024;

// The storage unit of one tensor type: `block` consecutive elements along the first dimension take
// `bytes` bytes.
struct BlockType {
  std::uint32_t code;
  std::uint64_t block;
  std::uint64_t bytes;
};
constexpr BlockType kBlockTypes[] = {
    {0, 1, 4}, {1, 1, 2}, {8, 32, 34}, {24, 1, 1}, {25, 1, 2}, {26, 1, 4}, {30, 1, 2}, {34, 256, 54}, {35, 256, 66},
    {42, 64, 18},
};

}  // namespace

std::string GgufError::message() const {
  const auto pattern = message_row(kGgufMessages, kind);
  switch (kind) {
    case Kind::UnsupportedVersion:
    case Kind::BadBool:
    case Kind::UnknownValueType: return format_message(pattern, value);
    default: return std::string(pattern);
  }
}

Result<std::span<const std::uint8_t>, GgufError> GgufCursor::take(std::uint64_t n) {
  // Compares with what is left rather than testing pos_ + n, which could wrap for a huge n. This
  // relies on pos_ never passing the end, so a cursor must start inside its bytes. A failed take
  // leaves the position unchanged.
  if (n > bytes_.size() - pos_) return unexpected(err(GgufError::Kind::Truncated));
  auto out = bytes_.subspan(pos_, static_cast<std::size_t>(n));
  pos_ += static_cast<std::size_t>(n);
  return out;
}

template <class T>
Result<T, GgufError> GgufCursor::read_le() {
  QV_ASSIGN_OR_RETURN(auto raw, take(sizeof(T)));
  // The field may sit at any address, so its bytes are copied to a local array instead of being
  // read through a cast pointer. GGUF fields are little-endian here, hence the reversal on a
  // big-endian host.
  std::array<std::uint8_t, sizeof(T)> buf;
  std::memcpy(buf.data(), raw.data(), sizeof(T));
  if constexpr (std::endian::native == std::endian::big) std::reverse(buf.begin(), buf.end());
  return std::bit_cast<T>(buf);
}

Result<std::string, GgufError> GgufCursor::gguf_string() {
  QV_ASSIGN_OR_RETURN(const auto len, read_le<std::uint64_t>());
  // Tested before take, so an oversized length reports StringTooLong even when the input is also
  // too short.
  if (len > kGgufMaxString) return unexpected(err(GgufError::Kind::StringTooLong));
  QV_ASSIGN_OR_RETURN(auto raw, take(len));
  if (!is_valid_utf8(raw)) return unexpected(err(GgufError::Kind::InvalidUtf8));
  return std::string(reinterpret_cast<const char*>(raw.data()), raw.size());
}

// Calls itself for array elements with depth + 1, while array_total is passed by reference and
// keeps growing across siblings, nested arrays and, in read_gguf, all metadata entries.
Result<GgufValue, GgufError> read_value(GgufCursor& c, std::uint32_t type, unsigned depth, std::uint64_t& array_total) {
  switch (static_cast<GgufType>(type)) {
    case GgufType::U8: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::uint8_t>()); return GgufValue{x}; }
    case GgufType::I8: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::int8_t>()); return GgufValue{x}; }
    case GgufType::U16: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::uint16_t>()); return GgufValue{x}; }
    case GgufType::I16: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::int16_t>()); return GgufValue{x}; }
    case GgufType::U32: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::uint32_t>()); return GgufValue{x}; }
    case GgufType::I32: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::int32_t>()); return GgufValue{x}; }
    case GgufType::F32: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<float>()); return GgufValue{x}; }
    case GgufType::Bool: {
      QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::uint8_t>());
      if (x > 1) return unexpected(err(GgufError::Kind::BadBool, x));
      // The comparison yields a bool, which selects the variant's bool alternative; storing x
      // itself would make the value a U8.
      return GgufValue{x == 1};
    }
    case GgufType::String: { QV_ASSIGN_OR_RETURN(auto s, c.gguf_string()); return GgufValue{std::move(s)}; }
    case GgufType::Array: {
      // A top-level value has depth 0, so arrays may nest at depths 0 to 7 and a ninth level is
      // refused. This also bounds the recursion.
      if (depth >= kGgufMaxDepth) return unexpected(overflow());
      QV_ASSIGN_OR_RETURN(const auto element_type, c.read_le<std::uint32_t>());
      // Checked here because an empty array reads no element, so the recursive call would never
      // see a bad type.
      if (element_type > 12) return unexpected(err(GgufError::Kind::UnknownValueType, element_type));
      QV_ASSIGN_OR_RETURN(const auto count, c.read_le<std::uint64_t>());
      if (count > kGgufMaxCount) return unexpected(overflow());
      // Elements are charged before they are read, and nested arrays count at both levels: 3
      // arrays of 4 numbers each charge 3 + 12 = 15.
      if (!checked_add_into(array_total, count) || array_total > kGgufMaxArrayElements) {
        return unexpected(overflow());
      }
      GgufArray array{static_cast<GgufType>(element_type), {}};
      array.items.reserve(static_cast<std::size_t>(std::min(count, kInitialElements)));
      for (std::uint64_t i = 0; i < count; ++i) {
        QV_ASSIGN_OR_RETURN(auto item, read_value(c, element_type, depth + 1, array_total));
        array.items.push_back(std::move(item));
      }
      return GgufValue{std::move(array)};
    }
    case GgufType::U64: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::uint64_t>()); return GgufValue{x}; }
    case GgufType::I64: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<std::int64_t>()); return GgufValue{x}; }
    case GgufType::F64: { QV_ASSIGN_OR_RETURN(auto x, c.read_le<double>()); return GgufValue{x}; }
  }
  // Type codes outside the enumerators match no case and end here.
  return unexpected(err(GgufError::Kind::UnknownValueType, type));
}

Result<std::uint64_t, GgufError> metadata_alignment(const std::map<std::string, GgufValue, std::less<>>& metadata) {
  auto it = metadata.find("general.alignment");
  if (it == metadata.end()) return std::uint64_t{32};
  // get_if gives null for any other stored type, so an alignment written as a U64 is refused even
  // if its number would do.
  const auto* a = std::get_if<std::uint32_t>(&it->second.v);
  if (a == nullptr || *a == 0 || *a % 8 != 0) return unexpected(err(GgufError::Kind::BadAlignment));
  return std::uint64_t{*a};
}

Result<std::uint64_t, GgufError> tensor_n_bytes(std::uint32_t ggml_type, std::span<const std::uint64_t> dims) {
  const BlockType* type = nullptr;
  for (const auto& t : kBlockTypes) {
    if (t.code == ggml_type) type = &t;
  }
  if (type == nullptr) return std::uint64_t{0};
  // Blocks run along dims[0] only, so that extent alone must divide evenly: with a block of 256,
  // dims {128, 2} fail although they hold 256 elements. A tensor without dimensions counts as one
  // element.
  const std::uint64_t first = dims.empty() ? 1 : dims[0];
  if (first % type->block != 0) return unexpected(err(GgufError::Kind::IncompatibleShape));
  std::uint64_t rest = 1;
  for (std::size_t i = 1; i < dims.size(); ++i) {
    if (!checked_mul_into(rest, dims[i])) return unexpected(overflow());
  }
  // For the row {34, 256, 54} and dims {512, 3}: 512 / 256 = 2 blocks, times 54 is 108, times 3 is
  // 324 bytes.
  std::uint64_t out = first / type->block;
  if (!checked_mul_into(out, type->bytes) || !checked_mul_into(out, rest)) return unexpected(overflow());
  return out;
}

Result<GgufFile, GgufError> read_gguf(std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  if (n < 4) return unexpected(err(GgufError::Kind::Truncated));
  if (std::memcmp(bytes.data(), "GGUF", 4) != 0) return unexpected(err(GgufError::Kind::BadMagic));
  // The length is checked in stages, so a short file with a wrong magic or version reports that
  // rather than truncation. The fixed header ends at byte 24: magic 4, version 4, two counts of 8.
  if (n < 8) return unexpected(err(GgufError::Kind::Truncated));
  GgufCursor c(bytes, 4);
  GgufFile file;
  QV_ASSIGN_OR_RETURN(file.version, c.read_le<std::uint32_t>());
  if (file.version != 2 && file.version != 3) return unexpected(err(GgufError::Kind::UnsupportedVersion, file.version));
  if (n < 24) return unexpected(err(GgufError::Kind::Truncated));
  QV_ASSIGN_OR_RETURN(const auto tensor_count, c.read_le<std::uint64_t>());
  QV_ASSIGN_OR_RETURN(const auto metadata_count, c.read_le<std::uint64_t>());
  if (tensor_count > kGgufMaxCount || metadata_count > kGgufMaxCount) return unexpected(overflow());

  std::uint64_t array_total = 0;
  for (std::uint64_t i = 0; i < metadata_count; ++i) {
    QV_ASSIGN_OR_RETURN(auto key, c.gguf_string());
    QV_ASSIGN_OR_RETURN(const auto type, c.read_le<std::uint32_t>());
    QV_ASSIGN_OR_RETURN(auto value, read_value(c, type, 0, array_total));
    file.metadata.insert_or_assign(std::move(key), std::move(value));
  }
  // Read after the whole map is built, since the key may stand anywhere among the entries.
  QV_ASSIGN_OR_RETURN(const auto alignment, metadata_alignment(file.metadata));

  file.tensors.reserve(static_cast<std::size_t>(std::min(tensor_count, kInitialTensors)));
  for (std::uint64_t i = 0; i < tensor_count; ++i) {
    TensorInfo t;
    QV_ASSIGN_OR_RETURN(t.name, c.gguf_string());
    QV_ASSIGN_OR_RETURN(const auto ndims, c.read_le<std::uint32_t>());
    if (ndims > kGgufMaxDims) return unexpected(overflow());
    for (std::uint32_t d = 0; d < ndims; ++d) {
      QV_ASSIGN_OR_RETURN(const auto extent, c.read_le<std::uint64_t>());
      t.dims.push_back(extent);
    }
    QV_ASSIGN_OR_RETURN(t.ggml_type, c.read_le<std::uint32_t>());
    QV_ASSIGN_OR_RETURN(t.offset, c.read_le<std::uint64_t>());
    file.tensors.push_back(std::move(t));
  }

  const std::uint64_t pos = c.position();
  const auto padded = checked_add(pos, alignment - 1);
  if (!padded) return unexpected(overflow());
  // Rounds up by division because the alignment need not be a power of two. Position 100 with
  // alignment 32 gives 131 / 32 * 32 = 128.
  file.data_offset = *padded / alignment * alignment;
  // Padding may run past the end of the input; the data section is then empty instead of the
  // subtraction wrapping.
  const std::uint64_t data_len = file.data_offset > n ? 0 : n - file.data_offset;

  for (auto& t : file.tensors) {
    if (!checked_product(t.dims)) return unexpected(overflow());
    QV_ASSIGN_OR_RETURN(t.n_bytes, tensor_n_bytes(t.ggml_type, t.dims));
    // Offsets are relative to data_offset, so the end is compared with data_len, not the file
    // size. A type outside the table has n_bytes 0, and only its offset is checked.
    const auto end = checked_add(t.offset, t.n_bytes);
    if (!end) return unexpected(overflow());
    if (*end > data_len) return unexpected(err(GgufError::Kind::TensorOutOfBounds));
  }
  return file;
}

}  // namespace quarvel
