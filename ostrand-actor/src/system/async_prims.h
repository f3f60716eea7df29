// Internal asynchronous primitives of the runtime: a one-shot slot and the
// bounded actor mailbox. Included only by the runtime's own translation
// units (pulls in Asio).
//
// Waiters are either coroutines (async_* operations, completed by posting to
// the waiter's executor, never inline) or plain threads (*_blocking). A
// waiter is completed only after every lock is released: the resumed
// coroutine may free the object at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ostrand-actor/src/system/envelope.h"

namespace ostrand::detail {

namespace asio = boost::asio;

// A stored completion handler with the executor it must run on.
template <class... Args>
class Waiter {
 public:
  Waiter() = default;
  template <class Handler>
  explicit Waiter(Handler&& h)
      : ex_(asio::get_associated_executor(h)),
        fn_([h = std::forward<Handler>(h)](Args... a) mutable { std::move(h)(std::move(a)...); }) {}
  explicit operator bool() const { return static_cast<bool>(fn_); }
  // Posts the completion to the handler's executor; never runs it inline.
  void complete(Args... args) {
    auto fn = std::move(fn_);
    fn_ = nullptr;
    asio::post(ex_, [fn = std::move(fn), ... args = std::move(args)]() mutable { fn(std::move(args)...); });
  }

 private:
  asio::any_io_executor ex_;
  std::move_only_function<void(Args...)> fn_;
};

// One value, set once, read by one waiter.
template <class T>
class AsyncSlot {
 public:
  // Stores the value and wakes the waiter. Later calls are ignored.
  void set(T v) {
    std::unique_lock lock(mu_);
    if (set_) return;
    set_ = true;
    if (handler_) {
      auto h = std::move(handler_);
      handler_ = Waiter<T>();
      lock.unlock();
      h.complete(std::move(v));
      return;
    }
    value_ = std::move(v);
    cv_.notify_all();
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return set_;
  }
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(T)>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          if (value_) {
            T v = std::move(*value_);
            value_.reset();
            lock.unlock();
            Waiter<T>(std::move(handler)).complete(std::move(v));
            return;
          }
          handler_ = Waiter<T>(std::move(handler));
        },
        token);
  }
  T wait_blocking() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    T v = std::move(*value_);
    value_.reset();
    return v;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
  std::optional<T> value_;
  Waiter<T> handler_;
};

// The sending side of an ask's reply: set once; dropping it unset tells the
// asker that no answer will come.
class ReplySender {
 public:
  using Slot = AsyncSlot<std::optional<Result<ActorMessage>>>;
  explicit ReplySender(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
  ReplySender(ReplySender&&) = default;
  ReplySender& operator=(ReplySender&&) = default;
  ~ReplySender() {
    if (slot_) slot_->set(std::nullopt);
  }
  void send(Result<ActorMessage> r) {
    if (slot_) slot_->set(std::optional<Result<ActorMessage>>(std::move(r)));
    slot_.reset();
  }

 private:
  std::shared_ptr<Slot> slot_;
};

struct Envelope {
  ActorMessage message;
  std::optional<std::string> traceparent;
  std::optional<std::string> tracestate;
  std::optional<ReplySender> reply;  // absent for a tell
};

enum class PushResult : std::uint8_t { Ok, Full, Closed };

// Bounded multi-producer single-consumer queue of envelopes.
class Mailbox {
 public:
  explicit Mailbox(std::size_t capacity) : capacity_(capacity ? capacity : 1) {}

  // Without waiting. On Full/Closed the envelope is left in `env`.
  PushResult try_push(Envelope& env) {
    std::unique_lock lock(mu_);
    if (closed_) return PushResult::Closed;
    if (queue_.size() >= capacity_) return PushResult::Full;
    queue_.push_back(std::move(env));
    wake_receiver(lock);
    return PushResult::Ok;
  }

  // Waits for space; completes with false once the receiver is gone.
  template <class Token>
  auto async_push(Envelope env, Token&& token) {
    return asio::async_initiate<Token, void(bool)>(
        [this](auto handler, Envelope env) {
          std::unique_lock lock(mu_);
          Waiter<bool> w(std::move(handler));
          if (closed_) {
            lock.unlock();
            w.complete(false);
            return;
          }
          if (queue_.size() < capacity_) {
            queue_.push_back(std::move(env));
            wake_receiver(lock);
            if (lock.owns_lock()) lock.unlock();
            w.complete(true);
            return;
          }
          blocked_.push_back(Blocked{std::move(env), std::move(w)});
        },
        token, std::move(env));
  }

  bool push_blocking(Envelope env) {
    std::unique_lock lock(mu_);
    if (!closed_ && queue_.size() >= capacity_) {
      ++sync_waiters_;
      not_full_.wait(lock, [&] { return closed_ || queue_.size() < capacity_; });
      --sync_waiters_;
    }
    if (closed_) return false;
    queue_.push_back(std::move(env));
    wake_receiver(lock);
    return true;
  }

  std::optional<Envelope> try_pop() {
    std::unique_lock lock(mu_);
    if (queue_.empty()) return std::nullopt;
    Envelope e = std::move(queue_.front());
    queue_.pop_front();
    if (!blocked_.empty()) {
      Blocked b = std::move(blocked_.front());
      blocked_.pop_front();
      queue_.push_back(std::move(b.env));
      lock.unlock();
      b.handler.complete(true);
    } else {
      bool waiting = sync_waiters_ > 0;
      lock.unlock();
      if (waiting) not_full_.notify_one();
    }
    return e;
  }

  // Completes when an envelope is queued or wake() was called.
  template <class Token>
  auto async_wait_ready(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          std::unique_lock lock(mu_);
          Waiter<> w(std::move(handler));
          if (!queue_.empty() || woken_) {
            woken_ = false;
            lock.unlock();
            w.complete();
            return;
          }
          receiver_ = std::move(w);
        },
        token);
  }

  // Wakes a waiting receiver (cancellation, a stop request).
  void wake() {
    std::unique_lock lock(mu_);
    woken_ = true;
    wake_receiver(lock);
  }

  // The receiver is gone: queued envelopes are dropped (their askers learn
  // that no reply will come) and every later push fails.
  void close() {
    std::deque<Envelope> dropped;
    std::deque<Blocked> blocked;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      dropped.swap(queue_);
      blocked.swap(blocked_);
    }
    not_full_.notify_all();
    for (auto& b : blocked) b.handler.complete(false);
  }

  std::size_t capacity() const { return capacity_; }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Blocked {
    Envelope env;
    Waiter<bool> handler;
  };
  void wake_receiver(std::unique_lock<std::mutex>& lock) {
    if (!receiver_) return;
    auto h = std::move(receiver_);
    receiver_ = Waiter<>();
    woken_ = false;
    lock.unlock();
    h.complete();
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::deque<Envelope> queue_;
  std::deque<Blocked> blocked_;
  Waiter<> receiver_;
  bool woken_ = false;
  bool closed_ = false;
  std::size_t sync_waiters_ = 0;  // threads blocked in push_blocking
};

}  // namespace ostrand::detail
