/*
 * Reads a tensor record file front to back and accepts it only when its prefix, payload, footer,
 * size and hash all match a receipt. open_record_handle settles which file is read, and
 * verify_open_record does the checking for both entry points: one hands the open file on, the
 * other closes it after a visit. The hash and count in HashingReader build up with each read, so
 * fields must be consumed in file order and finish taken last. Payload bytes also pass through a
 * second hasher, because the footer digest and the content id are separate hashes.
 */
#include "store/tensor_work_store/record_reader.hpp"

#include <algorithm>
#include <array>

#include "platform/alloc.hpp"
#include "platform/checked.hpp"
#include "platform/file_policy.hpp"
#include "platform/endian.hpp"
#include "platform/utf8.hpp"

namespace quarvel {
namespace {

using tensor_work_detail::ChunkVisitor;
using tensor_work_detail::VerifyFailure;

// A store failure as the verification core reports it.
auto fail(TensorWorkError e) { return unexpected(VerifyFailure(std::move(e))); }

// Goes through read_exact, so the bytes of an integer are hashed and counted like any others, and
// load_le gives the same value whatever the host byte order.
template <class T>
Result<T, TensorWorkError> read_le(HashingReader& reader) {
  std::uint8_t b[sizeof(T)];
  QV_TRY(reader.read_exact(b));
  return load_le<T>(b);
}

// `action` is the label an I/O error carries, which tells the check before the read from the one
// after it.
Result<std::uint64_t, TensorWorkError> file_size(const File& file, std::string_view action) {
  auto id = fstat_identity(file);
  if (!id) return unexpected(TensorWorkError::work_io(action, id.error()));
  return id->size;
}

}  // namespace

// The count moves only after `out` has been filled, so a failed or short read leaves it unchanged.
// Both ways of meeting the end early, an UnexpectedEof error and a short count, become the same
// truncated error.
Result<void, TensorWorkError> HashingReader::read_unhashed(std::span<std::uint8_t> out) {
  auto got = read_up_to(*file_, out);  // retries interrupted reads; stops early only at the end
  if (!got) {
    if (got.error().kind == IoErrorKind::UnexpectedEof) return unexpected(TensorWorkError::truncated());
    return unexpected(TensorWorkError::work_io("read tensor record", got.error()));
  }
  if (*got < out.size()) return unexpected(TensorWorkError::truncated());
  if (!checked_add_into(count_, out.size())) return unexpected(TensorWorkError::length_overflow());
  return {};
}

Result<void, TensorWorkError> HashingReader::read_exact(std::span<std::uint8_t> out) {
  QV_TRY(read_unhashed(out));
  hasher_.update(out);
  return {};
}

// For a window of 200000 bytes the reads are three of 65536 and one of 3392; if the third fails,
// `arrived` is 131072. Hashing waits until the loop is done, because update_parallel gains from
// one large piece.
Result<void, TensorWorkError> HashingReader::read_window(std::span<std::uint8_t> out, std::size_t& arrived) {
  for (arrived = 0; arrived < out.size();) {
    const std::size_t step = std::min(out.size() - arrived, kRecordChunkBytes);
    QV_TRY(read_unhashed(out.subspan(arrived, step)));
    arrived += step;
  }
  hasher_.update_parallel(out);
  return {};
}

// Returns an empty vector without reading when `n` is 0. The capacity at least doubles but is
// capped at `n`: for 200000 it goes 65536, 131072, 200000, and the last 3392 bytes need no further
// growth.
Result<std::vector<std::uint8_t>, TensorWorkError> HashingReader::bounded_vec(std::uint64_t n) {
  std::vector<std::uint8_t> out;
  while (out.size() < n) {
    const std::size_t have = out.size();
    // The minimum is taken in 64 bits, so the narrowing cast sees at most kRecordChunkBytes.
    const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(n - have, kRecordChunkBytes));
    if (have + step > out.capacity()) {
      const std::uint64_t grown = std::min<std::uint64_t>(n, std::max<std::uint64_t>(2 * out.capacity(), have + step));
      QV_TRY_MAP(try_reserve_exact(out, grown), TensorWorkError::from_alloc);
    }
    out.resize(have + step);  // within the capacity: cannot allocate
    QV_TRY(read_exact(std::span(out).subspan(have)));
  }
  return out;
}

Result<std::uint16_t, TensorWorkError> HashingReader::u16() { return read_le<std::uint16_t>(*this); }
Result<std::uint32_t, TensorWorkError> HashingReader::u32() { return read_le<std::uint32_t>(*this); }
Result<std::uint64_t, TensorWorkError> HashingReader::u64() { return read_le<std::uint64_t>(*this); }

Result<Digest32, TensorWorkError> HashingReader::digest() {
  Digest32 d;
  QV_TRY(read_exact(d));
  return d;
}

// Consumes the fields in exactly the order write_record_prefix writes them. The reader should be
// fresh and at offset 0, since its count becomes the prefix length at the end.
Result<RecordPrefix, TensorWorkError> read_record_prefix(HashingReader& reader) {
  std::uint8_t magic[8];
  QV_TRY(reader.read_exact(magic));
  if (!std::ranges::equal(magic, kRecordMagic)) return unexpected(TensorWorkError::bad_magic());
  QV_ASSIGN_OR_RETURN(const std::uint16_t version, reader.u16());
  if (version != 1) return unexpected(TensorWorkError::unsupported_version(version));
  QV_ASSIGN_OR_RETURN(const std::uint16_t reserved, reader.u16());
  if (reserved != 0) return unexpected(TensorWorkError::reserved_bits());

  RecordPrefix out;
  TensorRecordInfo& info = out.info;
  QV_ASSIGN_OR_RETURN(out.record_length, reader.u64());
  QV_ASSIGN_OR_RETURN(info.payload_length, reader.u64());
  QV_ASSIGN_OR_RETURN(info.kind_id, reader.digest());
  QV_ASSIGN_OR_RETURN(info.provenance_ids[0], reader.digest());
  QV_ASSIGN_OR_RETURN(info.provenance_ids[1], reader.digest());
  QV_ASSIGN_OR_RETURN(const std::uint32_t name_len, reader.u32());
  QV_ASSIGN_OR_RETURN(const std::uint16_t rank, reader.u16());
  QV_ASSIGN_OR_RETURN(const std::uint16_t reserved2, reader.u16());
  if (reserved2 != 0) return unexpected(TensorWorkError::reserved_bits());
  QV_ASSIGN_OR_RETURN(const std::uint32_t metadata_len, reader.u32());
  // These bounds come before the variable parts are read, so a bad length field is refused before
  // it drives a read or an allocation.
  if (name_len == 0 || name_len > kRecordNameLimit) return unexpected(TensorWorkError::invalid_record("name length"));
  if (rank == 0 || rank > kRecordRankLimit) return unexpected(TensorWorkError::invalid_record("rank"));
  if (metadata_len > kRecordMetadataLimit) {
    return unexpected(TensorWorkError::invalid_record("schema metadata length"));
  }

  QV_ASSIGN_OR_RETURN(const auto name, reader.bounded_vec(name_len));
  if (!is_valid_utf8(name)) return unexpected(TensorWorkError::invalid_record("name UTF-8"));
  info.name.assign(name.begin(), name.end());
  QV_TRY_MAP(try_reserve_exact(info.shape, rank), TensorWorkError::from_alloc);
  for (std::uint16_t i = 0; i < rank; ++i) {
    QV_ASSIGN_OR_RETURN(const std::uint64_t d, reader.u64());
    info.shape.push_back(d);
  }
  QV_ASSIGN_OR_RETURN(info.schema_metadata, reader.bounded_vec(metadata_len));

  // Catches what the field checks above let through, such as a zero dimension or a zero payload
  // length, before the record length is computed from the description.
  QV_TRY(validate_info(info));
  QV_ASSIGN_OR_RETURN(const std::uint64_t length, record_length(info));
  if (length != out.record_length) return unexpected(TensorWorkError::record_length_mismatch(length, out.record_length));
  out.prefix_length = reader.count();
  return out;
}

Result<File, TensorWorkError> open_record_handle(std::string_view path, std::uint64_t expected_length) {
  // Looking at the path before opening it means that a symbolic link, directory or pipe found
  // there is refused without being opened.
  auto first = lstat_identity(path);
  if (!first) return unexpected(TensorWorkError::work_io("inspect tensor record", first.error()));
  if (!first->is_regular()) return unexpected(TensorWorkError::invalid_work("record file"));
  // named_step picks the label of the step that failed, so the error tells the open, the look at
  // the descriptor and the second look at the path apart.
  constexpr std::array<std::string_view, 3> kLooks = {"open tensor record", "inspect opened tensor record",
                                                      "reinspect tensor record path"};
  auto looked = open_and_look_again(path);
  if (!looked) {
    return unexpected(TensorWorkError::work_io(named_step(looked.error().step, kLooks), looked.error().error));
  }
  File& file = looked->file;
  const FileIdentity& opened = looked->opened;
  const FileIdentity& second = looked->again;
  if (!second.is_regular()) return unexpected(TensorWorkError::invalid_work("record file"));
  const auto same = [](const FileIdentity& a, const FileIdentity& b) {
    return a.same_node(b);
  };
  // Node identity is compared before size, so a replaced file is reported as a changed path and
  // not as a length mismatch.
  if (!same(*first, opened) || !same(*first, second)) {
    return unexpected(TensorWorkError::invalid_work("record path changed during open"));
  }
  if (first->size != opened.size || first->size != second.size) {
    return unexpected(TensorWorkError::record_length_mismatch(first->size, opened.size));
  }
  if (opened.size != expected_length) {
    return unexpected(TensorWorkError::record_length_mismatch(expected_length, opened.size));
  }
  // `file` is a reference into `looked`, so a plain return would not move it.
  return std::move(file);
}

namespace tensor_work_detail {

// Chunks reach `visit` before the footer and content id are compared, so whatever the visitor
// builds from them counts only once this call succeeds.
Result<std::uint64_t, VerifyFailure> verify_open_record(const File& file, const TensorRecordReceipt& receipt,
                                                        ChunkVisitor visit) {
  const std::uint64_t length = receipt.record_length;
  auto size = file_size(file, "inspect tensor record");
  if (!size) return fail(size.error());
  // A wrong size is refused here, before the cost of reading and hashing the payload.
  if (*size != length) return fail(TensorWorkError::record_length_mismatch(length, *size));
  if (auto at = seek_to(file, 0); !at) return fail(TensorWorkError::work_io("seek tensor record", at.error()));

  HashingReader reader = HashingReader::create(file);
  auto prefix = read_record_prefix(reader);
  if (!prefix) return fail(prefix.error());
  const auto expected_prefix = record_prefix_length(receipt.info);
  // A prefix can be consistent in itself and still describe another tensor, so it is compared with
  // the receipt too. A failed length computation counts as a mismatch.
  if (!(prefix->info == receipt.info) || prefix->record_length != length || !expected_prefix ||
      prefix->prefix_length != *expected_prefix) {
    return fail(TensorWorkError::receipt_mismatch());
  }

  // The payload is read a window of chunks at a time so that both digests of a window can be
  // taken on the thread pool; the visitor still sees it chunk by chunk, and a read that fails
  // inside a window is reported only after the chunks before it were visited, as a read of
  // one chunk at a time would.
  std::vector<std::uint8_t> buffer;
  const std::uint64_t wanted = std::min<std::uint64_t>(receipt.info.payload_length, kRecordWindowBytes);
  // The buffer is at least one chunk and at most one window. A payload of 3000000 bytes is read as
  // windows of 1048576, 1048576 and 902848. A payload larger than a window gets a full buffer of
  // sixteen chunks, so a short chunk can occur only at the very end.
  if (!try_zeroed_into(buffer, std::max<std::size_t>(static_cast<std::size_t>(wanted), kRecordChunkBytes))) {
    return fail(TensorWorkError::allocation_failed());
  }
  Blake3Hasher payload = tensor_payload_hasher();
  for (std::uint64_t remaining = receipt.info.payload_length; remaining > 0;) {
    const auto window = std::span(buffer).first(static_cast<std::size_t>(std::min<std::uint64_t>(remaining, buffer.size())));
    std::size_t arrived = 0;
    auto read = reader.read_window(window, arrived);
    if (read) payload.update_parallel(window);
    // Runs even when the read failed, over the bytes that arrived. If the visitor stops on one of
    // them, its stop is returned and the read error is dropped.
    for (std::size_t at = 0; at < arrived; at += kRecordChunkBytes) {
      if (!visit(window.subspan(at, std::min(arrived - at, kRecordChunkBytes)))) return unexpected(VerifyFailure());
    }
    if (!read) return fail(read.error());
    remaining -= window.size();
  }
  // Read through the hashing reader, so the content id covers the footer as well.
  auto footer = reader.digest();
  if (!footer) return fail(footer.error());
  // Both: a footer that matches the bytes but not the receipt is another record's payload.
  if (*footer != payload.finalize() || *footer != receipt.payload_digest) {
    return fail(TensorWorkError::payload_digest_mismatch());
  }
  if (reader.count() != length) return fail(TensorWorkError::record_length_mismatch(length, reader.count()));
  // finish consumes the reader, so the count has to be checked before this.
  if (std::move(reader).finish() != receipt.content_id) return fail(TensorWorkError::content_id_mismatch());
  // Reading stops at the expected length and would not notice bytes appended meanwhile; the second
  // size check does.
  auto again = file_size(file, "reinspect tensor record");
  if (!again) return fail(again.error());
  if (*again != length) return fail(TensorWorkError::record_length_mismatch(length, *again));
  return prefix->prefix_length;
}

// The file is local, so it is closed on return whether the visit succeeds, stops or fails.
Result<void, VerifyFailure> visit_record_file(std::string_view path, const TensorRecordReceipt& receipt,
                                              ChunkVisitor visit) {
  auto file = open_record_handle(path, receipt.record_length);
  if (!file) return fail(file.error());
  QV_TRY(verify_open_record(*file, receipt, visit));
  return {};
}

}  // namespace tensor_work_detail

// The path is not looked up again after the checks: the handle that was verified is the one
// returned.
Result<TensorRecordReader, TensorWorkError> open_and_verify(std::string_view path, const TensorRecordReceipt& receipt) {
  QV_ASSIGN_OR_RETURN(File file, open_record_handle(path, receipt.record_length));
  auto prefix = tensor_work_detail::verify_open_record(file, receipt, ChunkVisitor());
  // Without a visitor nothing can stop the read but a store failure.
  if (!prefix) return unexpected(std::move(*prefix.error()));
  return TensorRecordReader{receipt, *prefix, std::move(file)};
}

}  // namespace quarvel
