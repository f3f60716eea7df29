/*
 * Runs an io_context on a fixed set of threads and signals the end of a run to its waiters. The
 * work guard keeps idle threads inside run() until stop(). RunDone wakes waiters with true from
 * finish() or false from expire(), in both cases after unlocking.
 */
#include "ostrand-actor/src/system/runtime.h"

namespace ostrand::detail {

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(io_)) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

bool Runtime::on_runtime_thread() const {
  for (const auto& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) return true;
  }
  return false;
}

void Runtime::stop() {
  std::lock_guard lock(mu_);
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A thread cannot join itself, so a stop() made from a runtime thread detaches that one and
    // joins the rest.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

void RunDone::finish(StopReason reason) {
  std::vector<Waiter<bool>> waiters;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    reason_ = std::move(reason);
    waiters.swap(waiters_);
    timer_.cancel();
  }
  for (auto& w : waiters) w.complete(true);
}

void RunDone::expire() {
  std::vector<Waiter<bool>> waiters;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    // If the deadline moved from 5 s to 8 s, the expiry at 5 s must not wake anyone. A real expiry
    // leaves done_ false, so finish() can still succeed later.
    if (timer_.expiry() > std::chrono::steady_clock::now()) return;  // re-armed by a later wait
    waiters.swap(waiters_);
  }
  for (auto& w : waiters) w.complete(false);
}

}  // namespace ostrand::detail
