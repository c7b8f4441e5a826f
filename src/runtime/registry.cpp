/*
 * Looks a compute backend up by name among entries the linker has laid side by side, and runs its
 * initialiser. BACKENDS turns the section's bounds into a span, find_backend walks that span, and
 * cpu_backend joins the two for "cpu". Nothing is cached here, so each lookup that matches runs
 * the initialiser again.
 */
#include "runtime/registry.hpp"

#include <cstring>

#include "platform/message_table.hpp"

#if defined(__APPLE__)
#include <mach-o/getsect.h>
#include <mach-o/ldsyms.h>
#endif

#if !defined(__APPLE__)
// The linker defines these around the section; weak, so an image without any backend
// still links and simply has an empty registry.
extern "C" {
extern const quarvel::BackendEntry __start_quarvel_backends[] __attribute__((weak, visibility("hidden")));
extern const quarvel::BackendEntry __stop_quarvel_backends[] __attribute__((weak, visibility("hidden")));
}
#endif

namespace quarvel {

std::span<const BackendEntry> BACKENDS() {
#if defined(__APPLE__)
  unsigned long size = 0;
  const auto* data = getsectiondata(reinterpret_cast<const struct mach_header_64*>(&__dso_handle), "__DATA",
                                    "qv_backends", &size);
  if (data == nullptr) return {};
  // The size comes back in bytes, unlike the pointer difference in the other branch, which already
  // counts entries: with 16-byte entries, 48 bytes give 3.
  return {reinterpret_cast<const BackendEntry*>(data), size / sizeof(BackendEntry)};
#else
  if (__start_quarvel_backends == nullptr) return {};
  return {__start_quarvel_backends, static_cast<std::size_t>(__stop_quarvel_backends - __start_quarvel_backends)};
#endif
}

namespace {

// {0} the name looked up, or the initialisation error's message.
constexpr std::string_view kLookupMessages[] = {
    "no `{0}` backend registered in the runtime",
    "{0}",
};
static_assert(message_table_covers<BackendLookupError::Kind>(kLookupMessages));

}  // namespace

BackendLookupError BackendLookupError::not_registered(std::string_view name) {
  BackendLookupError e;
  e.name = std::string(name);
  return e;
}

BackendLookupError BackendLookupError::init_failed(BackendError error) {
  BackendLookupError e;
  e.kind = Kind::Init;
  e.init = std::move(error);
  return e;
}

std::string BackendLookupError::message() const {
  // Testing init as well as kind keeps an Init error that carries no cause from dereferencing an
  // empty optional; it shows name instead.
  return message_text(kLookupMessages, kind, kind == Kind::Init && init ? init->message() : name);
}

Result<std::unique_ptr<TernaryBackend>, BackendLookupError> find_backend(std::span<const BackendEntry> entries,
                                                                         std::string_view name) {
  for (const auto& entry : entries) {
    if (std::string_view(entry.name) != name) continue;
    // The first match decides: if its initialiser fails, that error is returned and a later entry
    // of the same name is not tried.
    auto backend = entry.init();
    if (!backend) return unexpected(BackendLookupError::init_failed(std::move(backend.error())));
    return std::move(*backend);
  }
  return unexpected(BackendLookupError::not_registered(name));
}

Result<std::unique_ptr<TernaryBackend>, BackendLookupError> cpu_backend() { return find_backend(BACKENDS(), "cpu"); }

}  // namespace quarvel
