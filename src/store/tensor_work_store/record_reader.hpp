// The verified read of a tensor work record. A record is never trusted because it exists:
// the path must still name the regular file that was inspected, the whole file is read again
// through the content-identity hash, and every field, the payload digest, the length and the
// identity must equal the receipt the caller holds. Readers take no lock: records are
// immutable, and a changed one fails the checks.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "store/content_id/content_id.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "store/tensor_work_store/tensor_work_error.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Every payload chunk a verified read hands out is this long, the last one shorter.
inline constexpr std::size_t kRecordChunkBytes = 65536;
// How much of a payload a verified read holds at once: sixteen chunks.
inline constexpr std::size_t kRecordWindowBytes = 16 * kRecordChunkBytes;

// Reads a record file from its current position; every byte it returns has been hashed
// under the content-identity context and counted. The file is borrowed.
class HashingReader {
 public:
  // A fresh hasher and a count of 0; the position is not moved.
  static HashingReader create(const File& file) { return HashingReader(file); }

  // Fills `out` exactly: an end of file first is Truncated, a failed read Io "read tensor
  // record" (interrupted reads are retried).
  Result<void, TensorWorkError> read_exact(std::span<std::uint8_t> out);
  // The same over a window of many chunks: `out` is filled in reads of at most
  // kRecordChunkBytes and then hashed as one piece, on the thread pool where it is large.
  // After a failure `arrived` counts the bytes of the reads that completed and nothing of
  // the window is hashed; the reader is spent.
  Result<void, TensorWorkError> read_window(std::span<std::uint8_t> out, std::size_t& arrived);
  // `n` bytes read exactly. The buffer grows as the bytes arrive, so a length that the file
  // does not back costs no more memory than the bytes that are there.
  Result<std::vector<std::uint8_t>, TensorWorkError> bounded_vec(std::uint64_t n);
  Result<std::uint16_t, TensorWorkError> u16();
  Result<std::uint32_t, TensorWorkError> u32();
  Result<std::uint64_t, TensorWorkError> u64();
  Result<Digest32, TensorWorkError> digest();

  std::uint64_t count() const { return count_; }
  // The ContentId of every byte read; from offset 0 to the end, the file's identity.
  ContentId finish() && { return ContentId(hasher_.finalize()); }

 private:
  // read_exact without the hash: the bytes are counted, and hashed by the caller's path.
  Result<void, TensorWorkError> read_unhashed(std::span<std::uint8_t> out);
  explicit HashingReader(const File& file) : file_(&file), hasher_(ContentId::hasher()) {}
  const File* file_;
  Blake3Hasher hasher_;
  std::uint64_t count_ = 0;
};

struct RecordPrefix {
  TensorRecordInfo info;
  std::uint64_t record_length = 0;  // as stored in the prefix
  std::uint64_t prefix_length = 0;  // the reader's count after the prefix
};

// Reads and checks a record prefix: magic, version, reserved fields, the bounds of every
// length before anything variable is read, the description, and the stored record length
// against the one the description implies.
Result<RecordPrefix, TensorWorkError> read_record_prefix(HashingReader& reader);

// Opens the record file at `path` read-only after checking that an inspection, the open
// descriptor and a second inspection show one regular file (device, inode, size) of
// `expected_length` bytes.
Result<File, TensorWorkError> open_record_handle(std::string_view path, std::uint64_t expected_length);

// An open record verified against its receipt; the file stands after the footer.
struct TensorRecordReader {
  TensorRecordReceipt receipt;
  std::uint64_t prefix_length = 0;
  File file;
};

// The record at `path`, verified whole against `receipt`.
Result<TensorRecordReader, TensorWorkError> open_and_verify(std::string_view path, const TensorRecordReceipt& receipt);

namespace tensor_work_detail {

// A borrowed chunk callback that answers false to stop the read (its caller keeps why).
class ChunkVisitor {
 public:
  ChunkVisitor() = default;
  template <class F>
  explicit ChunkVisitor(F& f)
      : context_(&f), call_([](void* c, std::span<const std::uint8_t> chunk) { return (*static_cast<F*>(c))(chunk); }) {}
  bool operator()(std::span<const std::uint8_t> chunk) const { return call_ == nullptr || call_(context_, chunk); }

 private:
  void* context_ = nullptr;
  bool (*call_)(void*, std::span<const std::uint8_t>) = nullptr;
};

// A store failure, or empty when the chunk visitor stopped the read.
using VerifyFailure = std::optional<TensorWorkError>;

// Checks an open record file against `receipt` from offset 0, handing every payload chunk to
// `visit` after hashing it; returns the prefix length.
Result<std::uint64_t, VerifyFailure> verify_open_record(const File& file, const TensorRecordReceipt& receipt,
                                                        ChunkVisitor visit);
Result<void, VerifyFailure> visit_record_file(std::string_view path, const TensorRecordReceipt& receipt,
                                              ChunkVisitor visit);

// Runs `body` with a ChunkVisitor over `visitor` (chunk -> Result<void, E>); returns the
// visitor's own failure as it is and a store failure converted into E.
template <class E, class Visitor, class Body>
auto with_visitor(Visitor& visitor, Body&& body) {
  std::optional<E> failure;
  auto call = [&](std::span<const std::uint8_t> chunk) {
    auto r = visitor(chunk);
    if (r) return true;
    failure.emplace(std::move(r).error());
    return false;
  };
  auto r = body(ChunkVisitor(call));
  using Value = typename decltype(r)::value_type;
  if (!r) {
    if (r.error()) return Result<Value, E>(unexpected(E(std::move(*r.error()))));
    return Result<Value, E>(unexpected(std::move(*failure)));
  }
  if constexpr (std::is_void_v<Value>) {
    return Result<Value, E>();
  } else {
    return Result<Value, E>(std::move(*r));
  }
}

}  // namespace tensor_work_detail

// What a chunk visitor's failure type is: the error of the Result it returns.
template <class Visitor>
using chunk_visitor_error_t =
    typename std::invoke_result_t<Visitor&, std::span<const std::uint8_t>>::error_type;

// The verification of open_and_verify, handing each payload chunk in order (65536 bytes,
// the last one shorter, never an empty one) to `visitor`, which returns Result<void, E>. Its
// failure stops the visit and comes back as it is; store failures come back as E, which
// must be constructible from a TensorWorkError. The file is closed on every path.
template <class Visitor>
  requires std::constructible_from<chunk_visitor_error_t<Visitor>, TensorWorkError>
Result<void, chunk_visitor_error_t<Visitor>> visit_verified_file(std::string_view path,
                                                                 const TensorRecordReceipt& receipt,
                                                                 Visitor&& visitor) {
  using E = chunk_visitor_error_t<Visitor>;
  return tensor_work_detail::with_visitor<E>(visitor, [&](tensor_work_detail::ChunkVisitor visit) {
    return tensor_work_detail::visit_record_file(path, receipt, visit);
  });
}

// The same checks and visit over a record file the caller already holds open (one that
// open_and_verify handed out, say): from its length check on, reading it again from offset
// 0, so a second pass proves the very file the first one verified. The file stays open.
template <class Visitor>
  requires std::constructible_from<chunk_visitor_error_t<Visitor>, TensorWorkError>
Result<void, chunk_visitor_error_t<Visitor>> visit_verified_open_file(const File& file,
                                                                      const TensorRecordReceipt& receipt,
                                                                      Visitor&& visitor) {
  using E = chunk_visitor_error_t<Visitor>;
  return tensor_work_detail::with_visitor<E>(
      visitor, [&](tensor_work_detail::ChunkVisitor visit) -> Result<void, tensor_work_detail::VerifyFailure> {
        QV_TRY(tensor_work_detail::verify_open_record(file, receipt, visit));
        return {};
      });
}

}  // namespace quarvel
