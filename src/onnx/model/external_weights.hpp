// The shared external weight file, `weights.bin`, that both graphs of a bundle point into.
//
// The file is a sequence of ranges, one per written initializer, in writing order: each
// starts at a multiple of 64 (the first at 0), with 0 to 63 zero bytes before it, and the
// file ends exactly at the end of the last range. There is no header, trailer or index; the
// graphs' external-data descriptors are the index. Bytes are shared between tensors only
// where an alias says so: the arena never looks for equal content.
//
// The writer (`ExternalWeightArena`) streams every range once, hashing as it writes, and at
// the end syncs the file and re-reads it to prove the bytes on disk are the bytes hashed.
// The reader (`ExternalDataReader`) hashes an existing file once, answers whether padding
// is zero, and checks at the end that the file did not change meanwhile; over a weight file
// already read into memory it answers the same from those bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "onnx/model/onnx_model_error.hpp"
#include "onnx/model/onnx_proto.hpp"
#include "platform/blake3.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

inline constexpr std::string_view kExternalWeightsFile = "weights.bin";
inline constexpr std::uint64_t kExternalRangeAlignment = 64;

// A byte range of the weight file.
struct ExternalRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  friend bool operator==(const ExternalRange&, const ExternalRange&) = default;
};

// What a finished weight file is: its exact length and its plain BLAKE3 digest.
struct FinishedExternalWeights {
  std::uint64_t length = 0;
  Blake3Digest blake3{};
};

class ExternalWeightArena {
 public:
  // Over an empty regular file opened for reading and writing (the builder's
  // `external_file` checks that); the arena owns the descriptor from here on.
  explicit ExternalWeightArena(File file);

  // Bytes written so far, padding included: the file's length and the next write position.
  std::uint64_t written_len() const { return written_; }

  // Pads the file with zeros to the next multiple of 64 and returns that offset, where the
  // caller's `len` bytes will start.
  Result<std::uint64_t, OnnxModelError> reserve_range(std::uint64_t len);
  // Writes the bytes at the end of the file.
  Result<void, OnnxModelError> append(std::span<const std::uint8_t> bytes);
  // Writes values as their little-endian bit patterns (f16 bits, u32 or f32), through one
  // 64 KiB staging buffer.
  Result<void, OnnxModelError> append_generated(std::span<const std::uint16_t> f16_bits);
  Result<void, OnnxModelError> append_generated(std::span<const std::uint32_t> values);
  Result<void, OnnxModelError> append_generated(std::span<const float> values);
  // Whether the file holds exactly `bytes` at `offset`; false without reading when the
  // range reaches past the written length. The next write still goes to the end.
  Result<bool, OnnxModelError> range_equals(std::uint64_t offset, std::span<const std::uint8_t> bytes);

  // Syncs the file, checks its length, re-reads it against the running digest and closes
  // it, whatever the outcome.
  Result<FinishedExternalWeights, OnnxModelError> finish_file() &&;

 private:
  template <class T>
  Result<void, OnnxModelError> append_values(std::span<const T> values);

  File file_;
  std::uint64_t written_ = 0;
  Blake3Hasher hasher_;  // every byte written, padding included, in file order
};

class ExternalDataReader {
 public:
  // Takes the descriptor of an existing weight file, measures it and hashes it whole. On
  // failure the descriptor is closed.
  static Result<ExternalDataReader, OnnxModelError> from_file(File file);
  // Over a whole weight file the caller holds in memory and leaves unchanged while the
  // reader lives: hashed once here, and never read from a file, so `verify_unchanged` holds.
  static ExternalDataReader over_bytes(std::span<const std::uint8_t> bytes);

  std::uint64_t length() const { return length_; }
  const Blake3Digest& digest() const { return digest_; }

  // Whether every byte in [start, end) is zero; an empty range is. The range must lie
  // within the length measured at open.
  Result<bool, OnnxModelError> range_is_zero(std::uint64_t start, std::uint64_t end);
  // The file still has the length and digest measured at open.
  Result<void, OnnxModelError> verify_unchanged();

 private:
  ExternalDataReader(File file, std::uint64_t length, const Blake3Digest& digest)
      : file_(std::move(file)), length_(length), digest_(digest) {}
  explicit ExternalDataReader(std::span<const std::uint8_t> bytes);

  File file_;                             // not open over bytes in memory
  std::span<const std::uint8_t> bytes_;   // the bytes in memory, when there is no file
  std::uint64_t length_ = 0;
  Blake3Digest digest_{};
};

// Values as their little-endian bit patterns, bit for bit (no conversion or rounding), into
// `out`, which holds exactly `values.size_bytes()` bytes.
void to_le_bytes(std::span<const std::uint16_t> values, std::span<std::uint8_t> out);
void to_le_bytes(std::span<const std::uint32_t> values, std::span<std::uint8_t> out);
void to_le_bytes(std::span<const float> values, std::span<std::uint8_t> out);

// The byte range a tensor's external-data descriptor names. The descriptor must be the
// canonical one (data_location 1, no raw_data, exactly the three entries "location" =
// "weights.bin", "offset" and "length" in any order, numbers in canonical decimal). Whether
// the range lies inside the file and fits the tensor's shape is the caller's check.
Result<ExternalRange, OnnxModelError> encoded_external_range(const TensorProto& tensor);

}  // namespace quarvel
