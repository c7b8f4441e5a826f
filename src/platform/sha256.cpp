/*
 * Computes SHA-256 through OpenSSL's EVP interface, with one digest context owned by each hasher.
 * Updates feed that context in order, and a digest is taken from a copy of it, so feeding may go
 * on afterwards. Should a libcrypto call fail, the step is named on stderr and the process aborts,
 * so callers have no error to handle.
 */
#include "platform/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace quarvel {
namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "quarvel: libcrypto SHA-256 %s failed\n", what);
  std::abort();
}


}  // namespace

void Sha256Hasher::Free::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) fail("context allocation");
  if (EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_sha256(), nullptr) != 1) fail("initialisation");
}

Sha256Hasher& Sha256Hasher::update(std::span<const std::uint8_t> bytes) {
  // An empty span adds nothing to the digest and may carry a null pointer, so libcrypto is not
  // called for it.
  if (!bytes.empty() && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), bytes.data(), bytes.size()) != 1)
    fail("update");
  return *this;
}

Sha256Hasher& Sha256Hasher::update(std::string_view text) {
  return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Sha256Digest Sha256Hasher::finalize() const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!copy) fail("context allocation");
  // Finalising closes a context to further updates, so it is done on the copy.
  if (EVP_MD_CTX_copy_ex(copy.get(), static_cast<EVP_MD_CTX*>(ctx_.get())) != 1) fail("context copy");
  Sha256Digest out;
  unsigned len = 0;
  if (EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1 || len != out.size()) fail("finalisation");
  return out;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) { return Sha256Hasher().update(bytes).finalize(); }

}  // namespace quarvel
