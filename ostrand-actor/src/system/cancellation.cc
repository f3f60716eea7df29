/*
 * Carries a stop signal down a tree of states linked by weak pointers. cancel() raises the flag
 * first, then empties both lists under the mutex and works through them unlocked. child() and
 * on_cancel() test the flag under that same mutex, so a new entry is either picked up by cancel()
 * or handled at once by its caller.
 */
#include "ostrand-actor/src/system/cancellation.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace ostrand {

struct CancellationToken::State {
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::vector<std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  std::size_t prune_at = 64;

  void cancel() {
    if (cancelled.exchange(true)) return;
    std::vector<std::function<void()>> cbs;
    std::vector<std::weak_ptr<State>> kids;
    {
      // Swapping the lists out lets callbacks run without the mutex; one that calls on_cancel() on
      // this token would otherwise deadlock.
      std::lock_guard lock(mu);
      cbs.swap(callbacks);
      kids.swap(children);
    }
    for (auto& k : kids) {
      if (auto s = k.lock()) s->cancel();
    }
    for (auto& cb : cbs) cb();
  }
};

CancellationToken::CancellationToken() : s_(std::make_shared<State>()) {}

CancellationToken CancellationToken::child() const {
  auto c = std::make_shared<State>();
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      // Children of long-lived tokens come and go; drop the dead ones now
      // and then so the list stays proportional to the living.
      if (s_->children.size() >= s_->prune_at) {
        std::erase_if(s_->children, [](const auto& w) { return w.expired(); });
        // With 40 survivors the next sweep waits for 80 entries; with 10 it stays at 64.
        s_->prune_at = std::max<std::size_t>(64, s_->children.size() * 2);
      }
      s_->children.push_back(c);
      return CancellationToken(c);
    }
  }
  // The parent was already cancelled, so the child starts out cancelled and needs no link.
  c->cancel();
  return CancellationToken(c);
}

void CancellationToken::cancel() const { s_->cancel(); }
bool CancellationToken::is_cancelled() const { return s_->cancelled.load(std::memory_order_acquire); }

void CancellationToken::on_cancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      s_->callbacks.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

}  // namespace ostrand
