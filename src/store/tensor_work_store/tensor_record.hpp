// The tensor work record file ("QDTWORK") and its canonical receipt ("QDTWREF").
//
// A record is one immutable file: a prefix that describes it, the payload, and the payload's
// digest as a footer. It is stored under the content identity of all its bytes, and found
// and verified again from the receipt that workspaces and campaigns keep in its place.
//
// Record (little-endian):            Receipt (little-endian):
//   0  magic "QDTWORK\0"               0  magic "QDTWREF\0"
//   8  u16 version 1                   8  u8 version 1
//  10  u16 reserved 0                  9  content id          41  u64 record length
//  12  u64 record length              49  payload digest      81  kind id
//  20  u64 payload length            113  provenance 0       145  provenance 1
//  28  kind id                       177  u64 payload length
//  60  provenance 0                  185  u32 N  189 u16 R  191 u16 reserved  193 u32 M
//  92  provenance 1                  197  name, dims, metadata, then a 32-byte checksum
// 124  u32 N  128 u16 R  130 u16 reserved  132 u32 M
// 136  name (N), dims (8R), metadata (M) | payload | payload digest (32)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/tensor_work_store/tensor_work_error.hpp"
#include "format/identity.hpp"
#include "platform/blake3.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// The first eight bytes of every record file; the writer puts them there, the readers check them.
inline constexpr std::array<std::uint8_t, 8> kRecordMagic = {'Q', 'D', 'T', 'W', 'O', 'R', 'K', 0};
inline constexpr std::uint64_t kRecordFixedPrefixBytes = 136;
inline constexpr std::uint64_t kRecordFooterBytes = 32;
inline constexpr std::uint64_t kRecordNameLimit = 65536;
inline constexpr std::uint64_t kRecordRankLimit = 32;
inline constexpr std::uint64_t kRecordMetadataLimit = 16777216;  // 16 MiB
// 16 MiB + 64 KiB + 1 KiB: a receipt of the largest record description fits, checksum included.
inline constexpr std::uint64_t kReceiptLimit = 16843776;

// The description of one record.
struct TensorRecordInfo {
  std::string name;                        // UTF-8, 1 to 65536 bytes
  std::vector<std::uint64_t> shape;        // rank 1 to 32, no dimension 0
  std::vector<std::uint8_t> schema_metadata;  // at most 16 MiB; the owner's description of the payload
  Digest32 kind_id{};                      // ContentId::of_bytes of the owner's kind text
  std::array<Digest32, 2> provenance_ids{};  // opaque to the store
  std::uint64_t payload_length = 0;        // at least 1

  friend bool operator==(const TensorRecordInfo&, const TensorRecordInfo&) = default;
};

// Checks `info` against the bounds, in this order: name ("name"), rank ("shape rank"),
// dimensions ("zero shape dimension"), metadata ("schema metadata"), payload ("zero payload").
Result<void, TensorWorkError> validate_info(const TensorRecordInfo& info);

// 136 + N + 8R + M + payload + 32, or LengthOverflow.
Result<std::uint64_t, TensorWorkError> record_length(const TensorRecordInfo& info);
// 136 + N + 8R + M: the bytes before the payload, or LengthOverflow.
Result<std::uint64_t, TensorWorkError> record_prefix_length(const TensorRecordInfo& info);

// A record description that passed validate_info, with its record length: what a writer
// declares before it writes a record.
class TensorRecordSpec {
 public:
  static Result<TensorRecordSpec, TensorWorkError> create(const Digest32& kind_id, const Digest32& provenance0,
                                                          const Digest32& provenance1, std::string name,
                                                          std::vector<std::uint64_t> shape,
                                                          std::vector<std::uint8_t> schema_metadata,
                                                          std::uint64_t payload_length);

  const TensorRecordInfo& info() const { return info_; }
  std::uint64_t record_length() const { return record_length_; }

 private:
  TensorRecordSpec(TensorRecordInfo info, std::uint64_t length) : info_(std::move(info)), record_length_(length) {}
  TensorRecordInfo info_;
  std::uint64_t record_length_;
};

// Records from this length on are hashed as they are written a stage at a time on the
// thread pool; smaller ones, every write at once.
inline constexpr std::uint64_t kRecordStagedHashBytes = std::uint64_t{4} << 20;
inline constexpr std::size_t kRecordHashStageBytes = std::size_t{1} << 20;

// The writer of a record under construction: every byte it writes is also fed to the
// content-identity hasher and counted, so at the end it knows the record's ContentId.
// One writer; the file must be open for writing.
class RecordSink {
 public:
  explicit RecordSink(File file) : file_(std::move(file)), hasher_(ContentId::hasher()) {}
  // A sink for a record of `length` bytes: a large one gathers its writes and hashes them a
  // stage at a time on the thread pool (the same digest).
  RecordSink(File file, std::uint64_t length) : RecordSink(std::move(file)) {
    if (length >= kRecordStagedHashBytes) (void)hasher_.stage(kRecordHashStageBytes);
  }

  // Writes all of `bytes` (interrupted writes retried, a write of nothing is WriteZero),
  // then hashes and counts them. A failed call leaves the hash and the count as they were.
  // A count past 2^64 - 1 is an error of kind Other, "tensor record length overflow".
  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes);

  std::uint64_t count() const { return count_; }
  const File& file() const { return file_; }

  struct Finished {
    File file;
    ContentId content_id;  // of every byte written
    std::uint64_t count = 0;
  };
  Finished finish() &&;

 private:
  File file_;
  Blake3StagedHasher hasher_;
  std::uint64_t count_ = 0;
};

// Writes the record prefix of `spec` for a record of `record_length` bytes through `sink`.
// A failure names its field group: "write tensor record header" (magic to name), "write
// tensor record shape", "write tensor schema metadata".
Result<void, TensorWorkError> write_record_prefix(RecordSink& sink, const TensorRecordSpec& spec,
                                                  std::uint64_t record_length);

// The canonical stand-in for a record: its description, its identity, its length and its
// payload digest. Receipts are embedded by other records, which give their own lengths.
struct TensorRecordReceipt {
  TensorRecordInfo info;
  ContentId content_id;            // of the whole record file, footer included
  std::uint64_t record_length = 0;
  Digest32 payload_digest{};       // under the tensor-payload context

  // The receipt bytes (229 + N + 8R + M), or InvalidRecord, LengthOverflow, ReceiptMismatch
  // (a record length other than the description's), AllocationFailed.
  Result<std::vector<std::uint8_t>, TensorWorkError> canonical_bytes() const;
  // Accepts exactly the bytes canonical_bytes produces; the checksum is checked before
  // anything else is read.
  static Result<TensorRecordReceipt, TensorWorkError> from_canonical_bytes(std::span<const std::uint8_t> bytes);
  // Whether this receipt describes a record written from exactly `spec`: equal descriptions
  // and the record length the description implies.
  bool matches_spec(const TensorRecordSpec& spec) const;

  friend bool operator==(const TensorRecordReceipt&, const TensorRecordReceipt&) = default;
};

// Reads the description part of a receipt (offset 81 on) from `bytes` at `pos` and moves
// `pos` past it. Lengths are bounded before anything variable is read; a read past the end
// is InvalidReceipt "truncated".
Result<TensorRecordInfo, TensorWorkError> decode_info(std::span<const std::uint8_t> bytes, std::size_t& pos);

// The BLAKE3 derive-key digest of a record payload, fed in any split.
Blake3Hasher tensor_payload_hasher();

}  // namespace quarvel
