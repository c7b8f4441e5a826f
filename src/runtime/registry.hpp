// The link-time registry of compute backends. Each backend component places one constant
// entry in a dedicated linker section; the linker gathers them into one immutable list,
// visited in link order. Nothing runs at start-up to build it.
#pragma once

#include <memory>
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

// The first entry named exactly `name`, initialised; or the text of the failure.
Result<std::unique_ptr<TernaryBackend>, std::string> find_backend(std::span<const BackendEntry> entries,
                                                                  std::string_view name);

// The backend registered as "cpu"; "no `cpu` backend registered in the runtime" without one.
Result<std::unique_ptr<TernaryBackend>, std::string> cpu_backend();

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
