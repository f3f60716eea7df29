/*
 * Offers a coroutine wait on a signal set and a blocking wait on a condition variable. Sender and
 * receivers share one State, so a receiver can still wake and read it after the sender is gone.
 */
#include "corvane-tessaly-cli/src/lib/stop_signal.h"

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::tessaly::cli {

Result<std::unique_ptr<StopSignalListener>> StopSignalListener::install(boost::asio::io_context& context) {
  std::unique_ptr<StopSignalListener> listener(new StopSignalListener(context));
  boost::system::error_code error;
  listener->signals_.add(SIGINT, error);
  if (error) return fail(Error(ErrorKind::internal, error.message()).context("install SIGINT listener"));
  listener->signals_.add(SIGTERM, error);
  if (error) return fail(Error(ErrorKind::internal, error.message()).context("install SIGTERM listener"));
  return listener;
}

boost::asio::awaitable<void> StopSignalListener::wait_for_stop_signal() {
  // as_tuple returns the error as a value, so a failed or cancelled wait does not throw here.
  auto [error, signal] = co_await signals_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)error;  // a failed wait ends the wait as if the signal had come
  (void)signal;
}

ShutdownNotice::Sender::~Sender() {
  // A moved-from sender holds no state and must not close the channel.
  if (!state_) return;
  {
    std::lock_guard guard(state_->mutex);
    state_->closed = true;
  }
  state_->changed.notify_all();
}

void ShutdownNotice::Sender::notify() {
  {
    std::lock_guard guard(state_->mutex);
    ++state_->value;
  }
  state_->changed.notify_all();
}

void wait_for_shutdown_notice(const std::shared_ptr<ShutdownNotice::State>& receiver) {
  std::unique_lock lock(receiver->mutex);
  // Read under the lock: an earlier notify() does not end this wait, and a later one cannot slip
  // in before it sleeps.
  const std::uint64_t seen = receiver->value;
  receiver->changed.wait(lock, [&] { return receiver->closed || receiver->value != seen; });
}

}  // namespace corvane::tessaly::cli
