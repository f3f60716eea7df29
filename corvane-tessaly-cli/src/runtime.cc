#include "corvane-tessaly-cli/src/runtime.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "corvane-base/src/async/parallel_for.h"
#include "corvane-base/src/heap_reuse.h"
#include "corvane-tessaly-cli/src/errors.h"

namespace corvane::tessaly_cli {

namespace runtime_detail {

// What the heap of a thread that runs commands grows by at its start (backed
// only where used).
constexpr std::size_t kWorkerHeapReserve = 4 << 20;

// Runs the io_context until it is stopped. An exception out of a handler
// would otherwise end the process through std::terminate.
void run_worker(boost::asio::io_context& context) {
  // A command's work runs here: its heap grows in one step, not a page at a time.
  corvane::reserve_thread_heap(kWorkerHeapReserve);
  try {
    context.run();
  } catch (...) {
    report_unexpected_exception();
    std::_Exit(kInternalErrorExitStatus);
  }
}

// The status `body` returns; an exception it throws is reported as an
// internal error and gives kInternalErrorExitStatus.
int run_body(const std::function<int()>& body) {
  try {
    return body();
  } catch (...) {
    report_unexpected_exception();
    return kInternalErrorExitStatus;
  }
}

}  // namespace runtime_detail

struct Runtime::State {
  boost::asio::io_context context;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> guard;
  std::size_t wanted = 1;  // workers once the pool is complete
  std::mutex mutex;        // guards `workers` and `stopped`
  std::vector<std::thread> workers;
  bool stopped = false;

  // Starts workers until there are `count`; false when a thread cannot be created.
  bool grow_to(std::size_t count, std::string* error = nullptr) {
    std::lock_guard lock(mutex);
    while (!stopped && workers.size() < count) {
      try {
        workers.emplace_back([ctx = &context] { runtime_detail::run_worker(*ctx); });
      } catch (const std::system_error& e) {
        if (error) *error = e.what();
        return false;
      }
    }
    return true;
  }

  bool any_worker() {
    std::lock_guard lock(mutex);
    return !workers.empty();
  }

  // Starts the first worker; when it cannot be created, stops the runtime
  // and fails with the reason.
  Status start_first_worker() {
    if (std::string error; !grow_to(1, &error)) {
      stop_and_join();
      return fail(Error(std::move(error)).context("start the async runtime"));
    }
    return {};
  }

  void stop_and_join() {
    std::vector<std::thread> joining;
    {
      std::lock_guard lock(mutex);
      stopped = true;
      joining.swap(workers);
    }
    guard.reset();
    context.stop();
    for (std::thread& t : joining) {
      if (t.joinable()) t.join();
    }
  }
};

void report_unexpected_exception() noexcept {
  static constexpr std::string_view kFallback = "error[internal]: unexpected internal failure\n";
  try {
    std::string what = "unknown exception";
    try {
      // Not `throw;`: inside a terminate handler the exception may not count as handled.
      if (const std::exception_ptr in_flight = std::current_exception()) std::rethrow_exception(in_flight);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    const std::string line = error_line(Error("unexpected internal failure: " + what), false);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  } catch (...) {
    (void)!::write(STDERR_FILENO, kFallback.data(), kFallback.size());
  }
}

Runtime::Runtime(std::unique_ptr<State> state) : state_(std::move(state)) {}

Runtime::~Runtime() { state_->stop_and_join(); }

Result<std::unique_ptr<Runtime>> Runtime::start(std::size_t threads) {
  std::unique_ptr<Runtime> runtime = start_deferred(threads);
  // One worker runs block_on's task; the rest start with the first user of
  // the io_context, so a command that only blocks on one task never creates
  // (and joins) a thread per processor.
  CORVANE_TRY(runtime->state_->start_first_worker());
  return runtime;
}

std::unique_ptr<Runtime> Runtime::start_deferred(std::size_t threads) {
  if (threads == 0) threads = available_cores();
  auto state = std::make_unique<State>();
  state->guard.emplace(state->context.get_executor());
  state->wanted = threads;
  return std::unique_ptr<Runtime>(new Runtime(std::move(state)));
}

boost::asio::io_context& Runtime::context() {
  // A worker that cannot be created now is left out, as long as one runs.
  if (std::string error; !state_->grow_to(state_->wanted, &error) && !state_->any_worker()) {
    // Nothing would ever run the io_context's work: the runtime cannot start.
    const std::string line = error_line(Error(std::move(error)).context("start the async runtime"), true);
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(kInternalErrorExitStatus);
  }
  return state_->context;
}

std::size_t Runtime::worker_count() const { return state_->wanted; }

int Runtime::block_on(std::function<int()> body) {
  std::promise<int> done;
  std::future<int> result = done.get_future();
  boost::asio::post(state_->context, [&body, &done] { done.set_value(runtime_detail::run_body(body)); });
  return result.get();
}

int Runtime::run_here(const std::function<int()>& body) {
  // As on a worker: the command's heap grows in one step.
  corvane::reserve_thread_heap(runtime_detail::kWorkerHeapReserve);
  const int status = runtime_detail::run_body(body);
  state_->stop_and_join();
  return status;
}

}  // namespace corvane::tessaly_cli
