#include "platform/interrupt.hpp"

namespace quarvel {
namespace {

// The scope this thread's work runs under (its own innermost one, or the one carried into the
// pool task it runs), and the innermost scope it opened itself, whose poll it runs.
constinit thread_local const InterruptScope* t_current = nullptr;
constinit thread_local InterruptScope* t_opened = nullptr;

}  // namespace

InterruptScope::InterruptScope(Poll poll, void* context, std::chrono::nanoseconds interval) noexcept
    : poll_(poll), context_(context), outer_(t_current), outer_opened_(t_opened), interval_(interval) {
  t_current = this;
  t_opened = this;
}

InterruptScope::~InterruptScope() {
  t_current = outer_;
  t_opened = outer_opened_;
}

bool InterruptScope::stopped() const noexcept {
  // The chain runs through scopes that outlive this one: an outer scope of this thread, or
  // the scope of the call a pool task works for, which joins its tasks before it closes.
  for (const InterruptScope* s = this; s != nullptr; s = s->outer_) {
    if (s->stop_.load(std::memory_order_acquire)) return true;
  }
  return false;
}

bool interrupt_requested() noexcept {
  const InterruptScope* current = t_current;
  if (current == nullptr) return false;
  if (current->stopped()) return true;
  // Only the scope's own thread polls, and only while its work runs under that scope.
  InterruptScope* scope = t_opened;
  if (current != scope) return false;
  const auto now = std::chrono::steady_clock::now();
  if (now < scope->next_poll_) return false;
  scope->next_poll_ = now + scope->interval_;
  if (!scope->poll_(scope->context_)) return false;
  scope->stop_.store(true, std::memory_order_release);
  return true;
}

const InterruptScope* current_interrupt_scope() noexcept { return t_current; }

CarriedInterruptScope::CarriedInterruptScope(const InterruptScope* scope) noexcept : previous_(t_current) {
  t_current = scope;
}

CarriedInterruptScope::~CarriedInterruptScope() { t_current = previous_; }

}  // namespace quarvel
