// Copying a record's payload out of the store while proving it. A record is copied from a
// file the caller opened (open_record_handle or open_verified) and a receipt it holds: the
// file is read once from offset 0, and the same pass feeds the content identity, the payload
// digest and the caller's consumer, so the bytes handed out are exactly the bytes proven.
// Every check of the verified read applies: the length when the copy starts, the prefix
// against the receipt, one fallible 65,536-byte buffer, the footer against the computed and
// the recorded digest, the bytes consumed, the content identity and the length once more at
// the end. The consumer has seen every payload byte before a footer or identity failure, so
// whoever wrote them somewhere throws them away on failure.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "store/tensor_work_store/record_reader.hpp"
#include "store/tensor_work_store/tensor_record.hpp"
#include "store/tensor_work_store/tensor_work_error.hpp"
#include "platform/fs.hpp"
#include "platform/result.hpp"

namespace quarvel {

// Why a copy failed: a check or read of the store, or the consumer's own failure, kept
// apart because callers report them under different texts (a full disk is not a damaged
// record). `E` may be any type, TensorWorkError included.
template <class E>
class RecordCopyFailure {
 public:
  // A failure of the store's read or of one of its checks.
  explicit RecordCopyFailure(TensorWorkError e) : cause_(std::in_place_index<0>, std::move(e)) {}
  static RecordCopyFailure consumer(E e) { return RecordCopyFailure(std::in_place_index<1>, std::move(e)); }

  bool is_store() const { return cause_.index() == 0; }
  const TensorWorkError* store_error() const { return std::get_if<0>(&cause_); }
  const E* consumer_error() const { return std::get_if<1>(&cause_); }
  // The store's text, or the consumer's when its error has one.
  std::string message() const
    requires requires(const E& e) { std::string(e.message()); }
  {
    if (const TensorWorkError* store = store_error()) return store->message();
    return std::string(std::get<1>(cause_).message());
  }
  // Moves the cause out as one caller's error type: `on_store(TensorWorkError)` or
  // `on_consumer(E)`, which must return the same type.
  template <class OnStore, class OnConsumer>
  auto map(OnStore&& on_store, OnConsumer&& on_consumer) && {
    if (cause_.index() == 0) return on_store(std::move(std::get<0>(cause_)));
    return on_consumer(std::move(std::get<1>(cause_)));
  }

 private:
  template <std::size_t I, class T>
  RecordCopyFailure(std::in_place_index_t<I> at, T&& value) : cause_(at, std::forward<T>(value)) {}
  std::variant<TensorWorkError, E> cause_;
};

// The failure type of the copy for a consumer returning Result<void, E>.
template <class Consumer>
using record_copy_failure_t = RecordCopyFailure<chunk_visitor_error_t<Consumer>>;

// Copies the payload of the record open as `file` to `consumer` (chunk -> Result<void, E>) in
// chunks of min(remaining, 65,536) bytes, never an empty one, after checking the file against
// `receipt` as above. The first consumer failure stops the copy. The file is read from
// offset 0 whatever its position and stays open; its position afterwards is unspecified.
template <class Consumer>
Result<void, record_copy_failure_t<Consumer>> copy_verified_record(const File& file,
                                                                   const TensorRecordReceipt& receipt,
                                                                   Consumer&& consumer) {
  using Failure = record_copy_failure_t<Consumer>;
  return visit_verified_open_file(file, receipt, [&](std::span<const std::uint8_t> chunk) -> Result<void, Failure> {
    auto written = consumer(chunk);
    if (!written) return unexpected(Failure::consumer(std::move(written).error()));
    return {};
  });
}

}  // namespace quarvel
