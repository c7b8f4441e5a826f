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

// A sink that keeps the payload in memory and holds it to a declared length as the work
// store does: passing the declaration fails and stays failed. It can also be told to fail
// one chosen call, which is how callers' handling of a failed write is exercised.
class MemoryPayloadWriter final : public TensorPayloadWriter {
 public:
  explicit MemoryPayloadWriter(std::uint64_t declared) : declared_(declared) {}

  // Call `call` (counted from 0, over every call) fails with `error` and writes nothing.
  void fail_on_call(std::uint64_t call, IoError error) { injected_ = Injected{call, error}; }

  Result<void, IoError> write_all(std::span<const std::uint8_t> bytes) override;

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::uint64_t written() const { return written_; }
  std::uint64_t calls() const { return calls_; }
  bool exceeded() const { return exceeded_; }

 private:
  struct Injected {
    std::uint64_t call;
    IoError error;
  };
  std::uint64_t declared_;
  std::uint64_t written_ = 0;
  std::uint64_t calls_ = 0;
  bool exceeded_ = false;
  std::optional<Injected> injected_;
  std::vector<std::uint8_t> bytes_;
};

}  // namespace quarvel
