// The link-time registry of compute backends. Each backend component places one constant
// entry in a dedicated linker section; the linker gathers them into one immutable list,
// visited in link order. Nothing runs at start-up to build it.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/backend.hpp"
#include "platform/result.hpp"

namespace quarvel {

using BackendInit = Result<std::unique_ptr<TernaryBackend>, BackendError> (*)();

struct BackendEntry {
  const char* name;  // compared byte for byte
  BackendInit init;
};

// Every entry linked into this image, in link order.
std::span<const BackendEntry> BACKENDS();

// Why a lookup found no backend. Its message is the lookup's failure text: "no `cpu` backend
// registered in the runtime", or the display text of the error the initialisation returned.
struct [[nodiscard]] BackendLookupError {
  enum class Kind : std::uint8_t { NotRegistered, Init };
  Kind kind = Kind::NotRegistered;
  std::string name;  // NotRegistered
  std::optional<BackendError> init;  // Init

  static BackendLookupError not_registered(std::string_view name);
  static BackendLookupError init_failed(BackendError error);
  std::string message() const;
};

// The first entry named exactly `name`, initialised.
Result<std::unique_ptr<TernaryBackend>, BackendLookupError> find_backend(std::span<const BackendEntry> entries,
                                                                         std::string_view name);

// The backend registered as "cpu".
Result<std::unique_ptr<TernaryBackend>, BackendLookupError> cpu_backend();

}  // namespace quarvel

#if defined(__APPLE__)
#define QUARVEL_BACKEND_SECTION "__DATA,qv_backends"
#else
#define QUARVEL_BACKEND_SECTION "quarvel_backends"
#endif

// Declares `ident` as this component's registry entry. The object must be constant
// initialised: the registry exists before any code runs.
#define QUARVEL_REGISTER_BACKEND(ident, name_text, init_fn)                                   \
  [[gnu::used, gnu::retain, gnu::section(QUARVEL_BACKEND_SECTION),                             \
    gnu::aligned(alignof(::quarvel::BackendEntry))]] constinit ::quarvel::BackendEntry ident = { \
      name_text, init_fn}
