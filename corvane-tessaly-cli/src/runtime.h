// The multi-threaded async runtime of a `tessaly` process: one Boost.Asio
// io_context run by one worker thread per available processor. Asio itself
// stays out of this header; code that needs the io_context includes Asio and
// calls context().
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "corvane-base/src/error.h"

namespace boost::asio {
class io_context;
}

namespace corvane::tessaly_cli {

// The exit status of an internal error.
inline constexpr int kInternalErrorExitStatus = 1;

// Last resort for an exception that reached the top of a thread: writes
// "error[internal]: unexpected internal failure: <what>" to standard error
// in one write. Never throws; call inside a catch block or a terminate
// handler (with no exception in flight it reports "unknown exception").
void report_unexpected_exception() noexcept;

class Runtime {
 public:
  // A runtime of `threads` workers (0: one per processor the process may run
  // on). One worker starts at once, the others the first time context() is
  // called. Fails when the first thread cannot be created. A task that
  // throws on a worker leaves the process in an unknown state: the worker
  // reports it as an internal error and ends the process with
  // kInternalErrorExitStatus.
  static Result<std::unique_ptr<Runtime>> start(std::size_t threads = 0);
  // A runtime like start()'s that creates no worker until context() is first
  // called. Never fails: a worker that cannot be created is context()'s to
  // report.
  static std::unique_ptr<Runtime> start_deferred(std::size_t threads = 0);
  // Stops the io_context and joins every worker.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The io_context, with every worker started (a worker that cannot be
  // created then is left out; at least one runs). When not even one can be
  // created, writes the internal error line that starting the runtime failed
  // and ends the process with kInternalErrorExitStatus. Thread safe.
  boost::asio::io_context& context();
  // The workers the runtime runs once context() has been called.
  std::size_t worker_count() const;

  // Runs `body` on a worker thread and blocks the calling (non-worker) thread
  // until it returns; returns its result. An exception escaping `body` is a
  // defect: it is reported as an internal error line on standard error and
  // block_on returns kInternalErrorExitStatus.
  int block_on(std::function<int()> body);

  // Runs `body` on the calling thread, after growing its heap as a worker's,
  // then stops the runtime and joins every worker; returns its result, or
  // kInternalErrorExitStatus for an exception as block_on. No worker is
  // created unless `body` calls context(), so a command that never uses the
  // io_context creates and joins no thread. Call once, from a non-worker
  // thread; afterwards only the destructor.
  int run_here(const std::function<int()>& body);

 private:
  struct State;
  explicit Runtime(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::tessaly_cli
