// The one error type of the tensor work store: its record format, receipts, writes,
// verified reads and sweeps. Callers outside the store wrap it in their own error types.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/alloc.hpp"
#include "platform/io_error.hpp"

namespace quarvel {

struct [[nodiscard]] TensorWorkError {
  enum class Kind : std::uint8_t {
    Io,                     // action, kind: "{} failed: {description}"
    InvalidWork,            // detail
    InvalidRecord,          // detail
    LengthOverflow,
    AllocationFailed,
    PayloadLengthMismatch,  // expected, got
    PayloadExceeded,        // declared (in `expected`)
    RecordLengthMismatch,   // expected, got
    BadMagic,
    UnsupportedVersion,     // version (in `expected`)
    ReservedBits,
    Truncated,
    PayloadDigestMismatch,
    ContentIdMismatch,
    ReceiptMismatch,
    InvalidReceipt,         // detail
  };

  Kind kind = Kind::Io;
  // The action or the detail: always a fixed text (a caller's label included), never built.
  std::string_view text;
  IoErrorKind io_kind = IoErrorKind::Other;
  std::uint64_t expected = 0;
  std::uint64_t got = 0;

  static TensorWorkError io(std::string_view action, IoErrorKind kind) { return {Kind::Io, action, kind}; }
  // A failed system call under `action`; only its kind is kept.
  static TensorWorkError work_io(std::string_view action, const IoError& error) { return io(action, error.kind); }
  static TensorWorkError invalid_work(std::string_view detail) { return {Kind::InvalidWork, detail}; }
  static TensorWorkError invalid_record(std::string_view detail) { return {Kind::InvalidRecord, detail}; }
  static TensorWorkError invalid_receipt(std::string_view detail) { return {Kind::InvalidReceipt, detail}; }
  static TensorWorkError length_overflow() { return of(Kind::LengthOverflow); }
  static TensorWorkError allocation_failed() { return of(Kind::AllocationFailed); }
  // The one place a failed reservation of the store becomes its error.
  static TensorWorkError from_alloc(AllocFailure) { return allocation_failed(); }
  static TensorWorkError payload_length_mismatch(std::uint64_t expected, std::uint64_t got) {
    return of(Kind::PayloadLengthMismatch, expected, got);
  }
  static TensorWorkError payload_exceeded(std::uint64_t declared) { return of(Kind::PayloadExceeded, declared); }
  static TensorWorkError record_length_mismatch(std::uint64_t expected, std::uint64_t got) {
    return of(Kind::RecordLengthMismatch, expected, got);
  }
  static TensorWorkError bad_magic() { return of(Kind::BadMagic); }
  static TensorWorkError unsupported_version(std::uint16_t version) { return of(Kind::UnsupportedVersion, version); }
  static TensorWorkError reserved_bits() { return of(Kind::ReservedBits); }
  static TensorWorkError truncated() { return of(Kind::Truncated); }
  static TensorWorkError payload_digest_mismatch() { return of(Kind::PayloadDigestMismatch); }
  static TensorWorkError content_id_mismatch() { return of(Kind::ContentIdMismatch); }
  static TensorWorkError receipt_mismatch() { return of(Kind::ReceiptMismatch); }

  // The fixed text of the variant; an I/O failure names its kind by the description
  // ("open tensor record failed: entity not found").
  std::string message() const;
  friend bool operator==(const TensorWorkError&, const TensorWorkError&) = default;

 private:
  static TensorWorkError of(Kind kind, std::uint64_t expected = 0, std::uint64_t got = 0) {
    return {kind, {}, IoErrorKind::Other, expected, got};
  }
};

}  // namespace quarvel
