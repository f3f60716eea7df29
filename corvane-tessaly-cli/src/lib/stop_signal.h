// The two waits that end `tessaly serve`: the first SIGINT or SIGTERM, and
// the process-wide shutdown notice.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "corvane-base/src/error.h"

namespace corvane::tessaly::cli {

// Listens for SIGINT and SIGTERM on `context`. A listener that cannot be
// installed fails start-up: "install SIGINT listener" or "install SIGTERM
// listener" over the system error (a server that silently ignored one of
// them could not be stopped the way its operator expects).
class StopSignalListener {
 public:
  static Result<std::unique_ptr<StopSignalListener>> install(boost::asio::io_context& context);
  // Completes on the first of the two signals; the listener is released
  // when this object goes away.
  boost::asio::awaitable<void> wait_for_stop_signal();

 private:
  explicit StopSignalListener(boost::asio::io_context& context) : signals_(context) {}
  boost::asio::signal_set signals_;
};

// A single-value broadcast: notify() changes the value once for every
// receiver; destroying the sender closes the channel. Thread safe.
class ShutdownNotice {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t value = 0;
    bool closed = false;
  };
  class Sender {
   public:
    Sender() : state_(std::make_shared<State>()) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&&) noexcept = default;
    ~Sender();
    void notify();
    std::shared_ptr<State> subscribe() const { return state_; }

   private:
    std::shared_ptr<State> state_;
  };
};

// Blocks until the notice's value changes after this call started, or its
// sender is gone.
void wait_for_shutdown_notice(const std::shared_ptr<ShutdownNotice::State>& receiver);

}  // namespace corvane::tessaly::cli
