#include "platform/interrupt.hpp"

#include <atomic>

namespace quarvel {
namespace {

constinit thread_local InterruptScope* t_scope = nullptr;
// How many scopes are open in the process, and whether one of their polls said stop. The
// answer is cleared when the last scope closes, so a later call starts afresh.
constinit std::atomic<std::uint32_t> g_open_scopes{0};
constinit std::atomic<bool> g_stop{false};

}  // namespace

InterruptScope::InterruptScope(Poll poll, void* context, std::chrono::nanoseconds interval) noexcept
    : poll_(poll), context_(context), outer_(t_scope), interval_(interval) {
  g_open_scopes.fetch_add(1, std::memory_order_acq_rel);
  t_scope = this;
}

InterruptScope::~InterruptScope() {
  t_scope = outer_;
  if (g_open_scopes.fetch_sub(1, std::memory_order_acq_rel) == 1) g_stop.store(false, std::memory_order_release);
}

bool interrupt_requested() noexcept {
  if (g_stop.load(std::memory_order_acquire)) return true;
  InterruptScope* scope = t_scope;
  if (scope == nullptr) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < scope->next_poll_) return false;
  scope->next_poll_ = now + scope->interval_;
  if (!scope->poll_(scope->context_)) return false;
  g_stop.store(true, std::memory_order_release);
  return true;
}

}  // namespace quarvel
