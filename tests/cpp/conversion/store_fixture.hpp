// What the work store tests share: a caller's own error type, payload steps and validators
// that record what they see, and records put into a scratch store.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "store/tensor_work_store/tensor_work_store.hpp"
#include <gtest/gtest.h>

#include "support/file_contents.hpp"
#include "support/temp_dir.hpp"

namespace quarvel::testing {

using Bytes = std::vector<std::uint8_t>;

// A caller's error: the store's failures arrive converted, its own as they are.
struct CallerError {
  std::string text;
  explicit CallerError(std::string t) : text(std::move(t)) {}
  explicit CallerError(const TensorWorkError& e) : text(e.message()) {}
  const std::string& message() const { return text; }
};

inline Bytes pattern(std::size_t n, std::uint32_t seed) {
  Bytes out(n);
  std::uint32_t x = seed * 2654435761u + 12345;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

inline Digest32 digest_of(std::uint8_t v) {
  Digest32 d;
  d.fill(v);
  return d;
}

inline TensorRecordSpec record_spec(std::uint64_t payload, std::string name = "layers.0.w") {
  auto spec = TensorRecordSpec::create(digest_of(1), digest_of(2), digest_of(3), std::move(name), {payload}, Bytes{7, 7},
                                       payload);
  return std::move(*spec);
}

// Writes `bytes` in pieces of `piece` bytes and reports the first failure, as a payload step.
inline auto write_in_pieces(const Bytes& bytes, std::size_t piece = 10007) {
  return [&bytes, piece](TensorPayloadWriter& w) -> Result<void, CallerError> {
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      const auto n = std::min(piece, bytes.size() - at);
      if (auto r = w.write_all(std::span(bytes).subspan(at, n)); !r) return unexpected(CallerError(r.error().message()));
    }
    return {};
  };
}

// A validator that keeps every chunk it is given; it can fail a chosen chunk or its finish.
struct RecordingValidator {
  std::vector<std::size_t>* chunks;
  Bytes* seen = nullptr;
  std::optional<std::size_t> fail_chunk = std::nullopt;
  bool fail_finish = false;

  Result<void, CallerError> try_push(std::span<const std::uint8_t> chunk) {
    if (fail_chunk && *fail_chunk == chunks->size()) return unexpected(CallerError("validator refused a chunk"));
    chunks->push_back(chunk.size());
    if (seen != nullptr) seen->insert(seen->end(), chunk.begin(), chunk.end());
    return {};
  }
  Result<std::uint64_t, CallerError> finish() && {
    if (fail_finish) return unexpected(CallerError("validator refused the record"));
    return chunks->size();
  }
};

// Puts `payload` under `spec` with a validator that accepts everything.
inline Result<TensorRecordReceipt, CallerError> put(const TensorWorkStore& store, const TensorRecordSpec& spec,
                                                    const Bytes& payload) {
  std::vector<std::size_t> chunks;
  auto r = store.put_validated_checked(spec, RecordingValidator{&chunks}, write_in_pieces(payload));
  if (!r) return unexpected(r.error());
  return std::move(r->receipt);
}

inline std::vector<std::string> files_under(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (!e.is_directory()) out.push_back(std::filesystem::relative(e.path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A fresh store in a scratch directory; injected failures are cleared after every test.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = TensorWorkStore::open(dir_.file("store"));
    ASSERT_TRUE(store) << store.error().message();
    store_.emplace(std::move(*store));
  }
  void TearDown() override { fs_testing::reset(); }

  const TensorWorkStore& store() const { return *store_; }
  std::vector<std::string> records() const { return files_under(store().objects()); }
  std::vector<std::string> temporaries() const { return files_under(store().temporary()); }

  TempDir dir_;
  std::optional<TensorWorkStore> store_;
};

}  // namespace quarvel::testing
