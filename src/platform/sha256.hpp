// SHA-256 over OpenSSL's libcrypto, for the identities that outside formats fix to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace quarvel {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256Hasher {
 public:
  // libcrypto failing to set up a digest context means memory is exhausted; that is
  // treated like any other failed allocation of the process, not as a result.
  Sha256Hasher();
  Sha256Hasher& update(std::span<const std::uint8_t> bytes);
  Sha256Hasher& update(std::string_view text);
  // The digest of everything fed so far; the hasher is left as it was.
  Sha256Digest finalize() const;

 private:
  struct Free {
    void operator()(void* ctx) const;
  };
  std::unique_ptr<void, Free> ctx_;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

}  // namespace quarvel
