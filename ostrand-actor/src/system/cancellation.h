// Cancellation tokens with parent and child tokens. Cancelling a token
// cancels its children (not its parent) and runs its callbacks once.
// Copies share one state. Thread safe.
#pragma once

#include <functional>
#include <memory>

namespace ostrand {

class CancellationToken {
 public:
  CancellationToken();
  // A new token cancelled together with this one (and on its own).
  CancellationToken child() const;
  void cancel() const;
  bool is_cancelled() const;
  // Runs `fn` once on cancellation (at once, on this thread, if already
  // cancelled). `fn` must not block.
  void on_cancel(std::function<void()> fn) const;

 private:
  struct State;
  explicit CancellationToken(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

}  // namespace ostrand
