// The runtime under an ActorSystem and its run-loop completion signal.
// Internal; included only by the runtime's translation units.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>

#include "ostrand-actor/src/system/async_prims.h"

namespace ostrand::detail {

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();
  asio::io_context& io() { return io_; }
  // Stops the threads and joins them; a call from a runtime thread detaches
  // the others instead.
  void stop();
  bool on_runtime_thread() const;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
};

// Set once when an actor's run loop has ended; waits with a time limit.
class RunDone : public std::enable_shared_from_this<RunDone> {
 public:
  explicit RunDone(asio::any_io_executor ex) : timer_(ex) {}
  void finish(StopReason reason);
  bool is_done() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Completes with true once finished, false when `limit` passed first.
  template <class Token>
  auto async_wait_for(std::chrono::nanoseconds limit, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        // The waiter may free this object as soon as it is completed: keep
        // it alive and complete only after the lock is released.
        [self = shared_from_this(), limit](auto handler) {
          Waiter<bool> w(std::move(handler));
          std::unique_lock lock(self->mu_);
          if (self->done_) {
            lock.unlock();
            w.complete(true);
            return;
          }
          self->waiters_.push_back(std::move(w));
          self->timer_.expires_after(limit);
          self->timer_.async_wait([self](boost::system::error_code) { self->expire(); });
        },
        token);
  }

 private:
  void expire();
  mutable std::mutex mu_;
  bool done_ = false;
  StopReason reason_;
  asio::steady_timer timer_;
  std::vector<Waiter<bool>> waiters_;
};

}  // namespace ostrand::detail
