/*
 * Writes weights to one external file and checks such a file when it is read back. The arena
 * alternates reserve_range, which pads to an aligned start, with appends that feed the file, a
 * running BLAKE3 hash and the count written_; finishing syncs the file, reads it again and
 * compares. The reader records length and digest when it is created and later tests padding and
 * whether the file still matches. Reads move the file position that append relies on, so it has to
 * be put back before writing goes on.
 */
#include "onnx/model/external_weights.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "onnx/model/canonical_text.hpp"
#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/text.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kStagingBytes = 65536;  // generated values, converted a chunk at a time
constexpr std::size_t kHashChunk = 65536;     // whole-file re-reads
constexpr std::size_t kCompareChunk = 8192;   // alias comparison
constexpr std::size_t kZeroChunk = 64;        // padding checks

using Hash = Result<Blake3Digest, OnnxModelError>;

// Exactly `out.size()` bytes from the file position; a file that ends early is the
// "failed to fill whole buffer" I/O failure.
Result<void, OnnxModelError> read_full(const File& file, std::span<std::uint8_t> out) {
  // A short read comes back as a smaller count, not as an error, so it is turned into one here and
  // callers can use the whole buffer on success.
  auto got = read_up_to(file, out);
  if (!got) return unexpected(OnnxModelError::external_io(got.error()));
  if (*got != out.size()) return unexpected(OnnxModelError::external_io(IoError::unexpected_eof()));
  return {};
}

// Plain BLAKE3 of the file's first `length` bytes, read from offset 0 in 64 KiB chunks.
Hash hash_prefix(const File& file, std::uint64_t length) {
  // The starting position does not matter, but the file is left at length, so whoever reads or
  // writes next must seek again.
  if (auto at = seek_to(file, 0); !at) return unexpected(OnnxModelError::external_io(at.error()));
  std::array<std::uint8_t, kHashChunk> chunk;
  Blake3Hasher hasher;
  for (std::uint64_t done = 0; done < length;) {
    // The last read is cut to what is left: a length of 70000 is read as 65536 and then 4464
    // bytes.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), length - done));
    QV_TRY(read_full(file, std::span(chunk.data(), n)));
    hasher.update(chunk.data(), n);
    done += n;
  }
  return hasher.finalize();
}

// Asks the open descriptor and not a path, so the answer concerns the very file being read, and
// the file position stays where it was.
Result<std::uint64_t, OnnxModelError> file_size(const File& file) {
  auto id = fstat_identity(file);
  if (!id) return unexpected(OnnxModelError::external_io(id.error()));
  return id->size;
}

}  // namespace

namespace {
// Gives the same bytes on every host. The output must have room for values.size() * sizeof(T)
// bytes.
template <class T>
void put_le(std::span<const T> values, std::span<std::uint8_t> out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), values.data(), values.size_bytes());
  } else {
    using Bits = std::conditional_t<sizeof(T) == 2, std::uint16_t, std::uint32_t>;
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The cast keeps a float's bit pattern, which can then be shifted as an integer. The lowest
      // byte goes first: 0x1234 is stored as 0x34, 0x12.
      const auto bits = std::bit_cast<Bits>(values[i]);
      for (std::size_t b = 0; b < sizeof(T); ++b) out[i * sizeof(T) + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    }
  }
}
}  // namespace

void to_le_bytes(std::span<const std::uint16_t> values, std::span<std::uint8_t> out) { put_le(values, out); }
void to_le_bytes(std::span<const std::uint32_t> values, std::span<std::uint8_t> out) { put_le(values, out); }
void to_le_bytes(std::span<const float> values, std::span<std::uint8_t> out) { put_le(values, out); }

ExternalWeightArena::ExternalWeightArena(File file) : file_(std::move(file)) {}

// Returns the aligned start for the next range but does not claim its len bytes; the caller
// appends them. Until something is appended, a second call returns the same start.
Result<std::uint64_t, OnnxModelError> ExternalWeightArena::reserve_range(std::uint64_t len) {
  const std::uint64_t p = written_;
  // Rounding up adds at most the alignment minus one, so this test keeps the aligned offset from
  // wrapping.
  if (p > kU64Max - (kExternalRangeAlignment - 1)) {
    return unexpected(OnnxModelError::integer_range("external data alignment"));
  }
  // If the alignment were 64, p = 100 would give 128 with 28 bytes of padding, and p = 128 would
  // stay as it is with none.
  const std::uint64_t aligned = ceil_div(p, kExternalRangeAlignment) * kExternalRangeAlignment;
  const std::uint64_t pad = aligned - p;
  if (!checked_add(len, pad)) return unexpected(OnnxModelError::integer_range("external initializer allocation"));
  // Always, padding or not: a comparison may have moved the position.
  if (auto at = seek_to(file_, p); !at) return unexpected(OnnxModelError::external_io(at.error()));
  if (pad > 0) {
    // The padding is always shorter than the alignment, so one block of that size is enough.
    const std::array<std::uint8_t, kExternalRangeAlignment> zeros{};
    if (auto w = write_all(file_, std::span(zeros.data(), pad)); !w) {
      return unexpected(OnnxModelError::external_io(w.error()));
    }
    // Padding is hashed and counted like data, because finish_file hashes the file again from
    // offset 0, gaps included.
    hasher_.update(zeros.data(), pad);
    written_ = aligned;
  }
  return aligned;
}

Result<void, OnnxModelError> ExternalWeightArena::append(std::span<const std::uint8_t> bytes) {
  const auto end = checked_add(written_, bytes.size());
  if (!end) return unexpected(OnnxModelError::integer_range("external initializer length"));
  // There is no seek here: the bytes land at the current position, which must equal written_.
  if (auto w = write_all(file_, bytes); !w) return unexpected(OnnxModelError::external_io(w.error()));
  // Hash and count advance only after the write has succeeded, so both describe the same bytes.
  hasher_.update(bytes);
  written_ = *end;
  return {};
}

template <class T>
Result<void, OnnxModelError> ExternalWeightArena::append_values(std::span<const T> values) {
  if (values.empty()) return {};
  // Extra memory stays within 64 KiB however long the input is: 40000 floats go out as 16384,
  // 16384 and 7232 values.
  constexpr std::size_t per_chunk = kStagingBytes / sizeof(T);
  std::vector<std::uint8_t> staging;
  // A short input gets a buffer of just its own size, 40 bytes for 10 floats.
  if (!try_resize(staging, std::min(values.size(), per_chunk) * sizeof(T))) {
    return unexpected(OnnxModelError::integer_range("external write buffer"));
  }
  for (std::size_t at = 0; at < values.size(); at += per_chunk) {
    const std::size_t n = std::min(per_chunk, values.size() - at);
    to_le_bytes(values.subspan(at, n), std::span(staging.data(), n * sizeof(T)));
    QV_TRY(append(std::span<const std::uint8_t>(staging.data(), n * sizeof(T))));
  }
  return {};
}

Result<void, OnnxModelError> ExternalWeightArena::append_generated(std::span<const std::uint16_t> f16_bits) {
  return append_values(f16_bits);
}
Result<void, OnnxModelError> ExternalWeightArena::append_generated(std::span<const std::uint32_t> values) {
  return append_values(values);
}
Result<void, OnnxModelError> ExternalWeightArena::append_generated(std::span<const float> values) {
  return append_values(values);
}

Result<bool, OnnxModelError> ExternalWeightArena::range_equals(std::uint64_t offset,
                                                              std::span<const std::uint8_t> bytes) {
  const auto end = checked_add(offset, bytes.size());
  if (!end) return unexpected(OnnxModelError::integer_range("shared external initializer range"));
  // A range reaching past the written bytes cannot match, so the answer is false and not an error.
  if (*end > written_) return false;
  if (auto at = seek_to(file_, offset); !at) return unexpected(OnnxModelError::external_io(at.error()));
  std::array<std::uint8_t, kCompareChunk> chunk;
  bool equal = true;
  for (std::size_t done = 0; done < bytes.size() && equal;) {
    const std::size_t n = std::min(chunk.size(), bytes.size() - done);
    QV_TRY(read_full(file_, std::span(chunk.data(), n)));
    equal = std::memcmp(chunk.data(), bytes.data() + done, n) == 0;
    done += n;
  }
  // The comparison has moved the position; without this seek the next append would overwrite
  // earlier data.
  if (auto at = seek_to(file_, written_); !at) return unexpected(OnnxModelError::external_io(at.error()));
  return equal;
}

// Callable only on an rvalue, since the file is moved out and the arena cannot be written to
// afterwards.
Result<FinishedExternalWeights, OnnxModelError> ExternalWeightArena::finish_file() && {
  // Owned here, so the descriptor is closed on every way out of this function.
  const File file = std::move(file_);
  if (auto s = full_sync(file); !s) return unexpected(OnnxModelError::external_io(s.error()));
  QV_ASSIGN_OR_RETURN(const std::uint64_t synced_size, file_size(file));
  if (synced_size != written_) {
    return unexpected(OnnxModelError::external_data_mismatch("seek-backed external data length changed after write"));
  }
  QV_ASSIGN_OR_RETURN(const Blake3Digest reread, hash_prefix(file, written_));
  // The size is read a second time because the hash covers just the first written_ bytes: data
  // added at the end during the reread would show only in the size.
  QV_ASSIGN_OR_RETURN(const std::uint64_t final_size, file_size(file));
  if (reread != hasher_.finalize() || final_size != written_) {
    return unexpected(
        OnnxModelError::external_data_mismatch("seek-backed external data changed during final verification"));
  }
  return FinishedExternalWeights{written_, reread};
}

Result<ExternalDataReader, OnnxModelError> ExternalDataReader::from_file(File file) {
  auto id = fstat_identity(file);
  if (!id) return unexpected(OnnxModelError::external_io(id.error()));
  // A size taken up front and repeated reads from offset 0 make sense for a regular file, not for
  // a pipe.
  if (!id->is_regular()) {
    return unexpected(OnnxModelError::external_data_mismatch("weights handle is not an ordinary file"));
  }
  const std::uint64_t length = id->size;
  QV_ASSIGN_OR_RETURN(const Blake3Digest digest, hash_prefix(file, length));
  QV_ASSIGN_OR_RETURN(const std::uint64_t after, file_size(file));
  // A file that shrinks while being hashed already fails in read_full; this catches one that grew.
  if (after != length) return unexpected(OnnxModelError::external_data_mismatch("weights file changed while hashing"));
  return ExternalDataReader(std::move(file), length, digest);
}

// Leaves file_ closed, which is how the other methods recognise a reader over memory. Only a view
// is kept, so the bytes must outlive the reader.
ExternalDataReader::ExternalDataReader(std::span<const std::uint8_t> bytes)
    : bytes_(bytes), length_(bytes.size()), digest_(blake3_hash(bytes)) {}

ExternalDataReader ExternalDataReader::over_bytes(std::span<const std::uint8_t> bytes) {
  return ExternalDataReader(bytes);
}

Result<bool, OnnxModelError> ExternalDataReader::range_is_zero(std::uint64_t start, std::uint64_t end) {
  // The range is half-open. Testing the order of its ends first keeps end - start from wrapping.
  if (start > end || end > length_) {
    return unexpected(OnnxModelError::external_data_mismatch("external padding range exceeds weights.bin"));
  }
  if (start == end) return true;
  if (!file_.is_open()) {
    const auto gap = bytes_.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
    return std::ranges::all_of(gap, [](std::uint8_t b) { return b == 0; });
  }
  if (auto at = seek_to(file_, start); !at) return unexpected(OnnxModelError::external_io(at.error()));
  std::array<std::uint8_t, kZeroChunk> chunk;
  for (std::uint64_t done = start; done < end;) {
    // A gap of 100 bytes takes reads of 64 and 36. After the short one only the first n bytes are
    // looked at, as the rest of the chunk is left from the read before.
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), end - done));
    QV_TRY(read_full(file_, std::span(chunk.data(), n)));
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), [](std::uint8_t b) { return b != 0; })) {
      return false;
    }
    done += n;
  }
  return true;
}

Result<void, OnnxModelError> ExternalDataReader::verify_unchanged() {
  if (!file_.is_open()) return {};  // the caller's bytes, which it keeps unchanged
  QV_ASSIGN_OR_RETURN(const std::uint64_t before, file_size(file_));
  if (before != length_) {
    return unexpected(OnnxModelError::external_data_mismatch("weights file length changed during verification"));
  }
  // The comparison is with the digest taken when the reader was created, so a change at any time
  // since then that alters the content is noticed here.
  QV_ASSIGN_OR_RETURN(const Blake3Digest reread, hash_prefix(file_, length_));
  QV_ASSIGN_OR_RETURN(const std::uint64_t after, file_size(file_));
  if (reread != digest_ || after != length_) {
    return unexpected(OnnxModelError::external_data_mismatch("weights file changed during verification"));
  }
  return {};
}

// Accepts one form of descriptor: external data, no inline bytes, and exactly the keys location,
// offset and length in any order. The range is returned as written, without comparing it to the
// size of the file.
Result<ExternalRange, OnnxModelError> encoded_external_range(const TensorProto& tensor) {
  // The tensor's name fills the first braces of each pattern and the arguments fill the rest.
  const auto mismatch = [&](std::string_view pattern, auto&&... args) {
    return unexpected(OnnxModelError::external_data_mismatch(format_message(pattern, tensor.name, args...)));
  };
  const auto& entries = tensor.external_data;
  std::unordered_set<std::string_view> seen;
  for (const auto& e : entries) {
    // Duplicates are refused first because find returns the first match and would hide a second,
    // different value.
    if (!seen.insert(e.key).second) return mismatch("initializer {} has duplicate external-data key {}", e.key);
  }
  const auto find = [&](std::string_view key) -> const StringStringEntryProto* {
    for (const auto& e : entries) {
      if (e.key == key) return &e;
    }
    return nullptr;
  };
  const StringStringEntryProto* location = find("location");
  // With three distinct keys, finding all the wanted ones leaves no room for an unknown one. The
  // keys location, offset and extra pass here but fail below, where length is missing.
  if (tensor.data_location != onnx_data_location::kExternal || entries.size() != 3 || !tensor.raw_data.empty() ||
      location == nullptr || location->value != kExternalWeightsFile) {
    return mismatch("initializer {} external-data descriptor is not canonical");
  }
  std::uint64_t values[2] = {};
  const std::string_view keys[2] = {"offset", "length"};
  for (std::size_t i = 0; i < 2; ++i) {
    const StringStringEntryProto* entry = find(keys[i]);
    if (entry == nullptr) return mismatch("initializer {} missing {}", keys[i]);
    auto parsed = parse_canonical_u64_text(entry->value);
    if (!parsed) {
      // Text that is no number and a number in a form other than the canonical one get separate
      // messages.
      return parsed.error() == CanonicalTextFault::NotANumber ? mismatch("initializer {} {} is not usize", keys[i])
                                                              : mismatch("initializer {} {} is not canonical decimal", keys[i]);
    }
    values[i] = *parsed;
  }
  return ExternalRange{values[0], values[1]};
}

}  // namespace quarvel
