// The payload sink of one tensor record under construction. The work store hands one to the
// step that produces a record's payload (the tensor-master fit driver); that step relies only
// on two things: a write either takes every byte it is given or fails, and bytes land in the
// order they were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "platform/io_error.hpp"
#include "platform/result.hpp"

namespace quarvel {

class TensorPayloadWriter {
 public:
  virtual ~TensorPayloadWriter() = default;
  // Appends all of `bytes` after everything written before, or fails and appends nothing the
  // caller may count on: after a failure the record is discarded, never published.
  virtual Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) = 0;
};

// The declared-length rule of every payload sink: bytes are accepted up to the declared
// count, and a write that would pass it is refused whole and leaves the sink refusing for
// good, so a payload step that ignores the failure cannot end with a plausible length.
class PayloadDeclaration {
 public:
  explicit PayloadDeclaration(std::uint64_t declared) : declared_(declared) {}

  // InvalidData "tensor work payload already exceeded its declaration" once a write passed it.
  Result<void, IoError> check_open() const;
  // The total after `n` more bytes, which the caller commits with accept() once they are
  // stored: InvalidInput "payload length overflow" (nothing changes), or InvalidData "tensor
  // work payload exceeds declared length" (exceeded from now on).
  Result<std::uint64_t, IoError> admit(std::uint64_t n);
  void accept(std::uint64_t total) { written_ = total; }

  std::uint64_t declared() const { return declared_; }
  std::uint64_t written() const { return written_; }
  bool exceeded() const { return exceeded_; }

 private:
  std::uint64_t declared_;
  std::uint64_t written_ = 0;
  bool exceeded_ = false;
};

// A sink that keeps the payload in memory and holds it to a declared length as the work
// store does: passing the declaration fails and stays failed. It can also be told to fail
// one chosen call, which is how callers' handling of a failed write is exercised.
class MemoryPayloadWriter final : public TensorPayloadWriter {
 public:
  explicit MemoryPayloadWriter(std::uint64_t declared) : declaration_(declared) {}

  // Call `call` (counted from 0, over every call) fails with `error` and writes nothing.
  void fail_on_call(std::uint64_t call, IoError error) { injected_ = Injected{call, error}; }

  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::uint64_t written() const { return declaration_.written(); }
  std::uint64_t calls() const { return calls_; }
  bool exceeded() const { return declaration_.exceeded(); }

 private:
  struct Injected {
    std::uint64_t call;
    IoError error;
  };
  PayloadDeclaration declaration_;
  std::uint64_t calls_ = 0;
  std::optional<Injected> injected_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quarvel
