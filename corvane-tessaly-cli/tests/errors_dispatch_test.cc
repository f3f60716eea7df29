// Error lines and exit statuses, the diagnostic line filter, and dispatch of
// every command through the command body with in-memory streams.
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "corvane-tessaly-cli/src/cli/command_tree.h"
#include "corvane-tessaly-cli/src/dispatch.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/io.h"
#include "corvane-tessaly-cli/src/log_filter.h"
#include "corvane-tessaly-cli/src/runtime.h"

namespace corvane::tessaly_cli {
namespace errors_dispatch_test {

// Checks the layers that turn the outcome of a command into what the process prints and returns.
// Errors, diagnostics and log directives are tested as plain text, and dispatch runs parsed
// commands on a Runtime with in-memory streams, so that whole outputs can be compared. The
// remaining tests look at the Runtime itself: which threads run a body and the tasks posted to the
// io_context, when workers start and end, and what becomes of an exception. Those that expect a
// failure line from a body capture the real standard error of the process, since no CommandIo is
// involved there.
TEST(ErrorLine, KindsAndChains) {
  struct LineCase {
    Error error;
    // False prints only the outermost text; true joins the layers from the outside in with ": ".
    bool full_chain;
    std::string line;
    int status;
  };
  Error not_found = cli_boundary_error(ErrorKind::not_found, "Dataset does not exist: /data/x");
  // The kind stays with the error under added context, so status 3 remains although the short line
  // shows only "C". In the full chain the inner layer brings its own "not_found: " along.
  Error wrapped = Error(not_found).context("C");
  Error two_layers = cli_boundary_error(ErrorKind::conflict, "generation moved").context("inner").context("outer");
  // This error never got a boundary kind, so it is reported as internal with status 1, whatever
  // its detail.
  Error io = Error(Detail::io, "No such file or directory (os error 2)").context("open /tmp/in.json");
  Error unavailable = cli_boundary_error(ErrorKind::unavailable, "store busy").context("read Dataset directory /d");
  // The kind is not read from the text: a message that merely begins like a conflict stays
  // internal and is printed whole.
  Error lookalike = Error("conflict: not really");
  for (const LineCase& c : std::vector<LineCase>{
           {not_found, false, "error[not_found]: Dataset does not exist: /data/x\n", 3},
           {not_found, true, "error[not_found]: Dataset does not exist: /data/x\n", 3},
           {wrapped, false, "error[not_found]: C\n", 3},
           {wrapped, true, "error[not_found]: C: not_found: Dataset does not exist: /data/x\n", 3},
           {io, false, "error[internal]: open /tmp/in.json\n", 1},
           {io, true, "error[internal]: open /tmp/in.json: No such file or directory (os error 2)\n", 1},
           {two_layers, false, "error[conflict]: outer\n", 4},
           {unavailable, false, "error[unavailable]: read Dataset directory /d\n", 6},
           {lookalike, true, "error[internal]: conflict: not really\n", 1},
           {cli_boundary_error(ErrorKind::invalid_request, "bad"), false, "error[invalid_request]: bad\n", 2},
           {cli_boundary_error(ErrorKind::unsupported, "no"), false, "error[unsupported]: no\n", 2},
           {cli_boundary_error(ErrorKind::resource_exhausted, "big"), false, "error[resource_exhausted]: big\n", 5},
           {cli_boundary_error(ErrorKind::internal, "bug"), false, "error[internal]: bug\n", 1},
       }) {
    EXPECT_EQ(error_line(c.error, c.full_chain), c.line);
    EXPECT_EQ(exit_status(c.error), c.status) << c.line;
  }
}

TEST(ErrorLine, CodePrefixIsStrippedOnlyOnceAtTheStart) {
  // Before stripping, the chain reads "not_found: y: not_found: not_found: x": one code in the
  // context text, one that the boundary error puts before its message, and one in the message
  // itself.
  Error e = cli_boundary_error(ErrorKind::not_found, "not_found: x").context("not_found: y");
  // The outermost text starts with the code once: only that is removed.
  EXPECT_EQ(render_error(e, true), "y: not_found: not_found: x");
}

TEST(DiagnosticWriter, FiltersWholeLinesByLevel) {
  struct FilterCase {
    log::LogLevel level;
    std::string written;
    std::string passed;
  };
  // The last piece has no line feed, so it is a partial line, which the writer holds back.
  const std::string mixed =
      "progress 10%\nWARNING: disk nearly full\nwarn: slow store\nsome warning here\nPermanently delete x? ";
  // At info and debug each complete line passes. At warn a line needs a warning marker in either
  // letter case; "rewarn" contains the letters but does not count. At error even warnings are held
  // back.
  for (const FilterCase& c : std::vector<FilterCase>{
           {log::LogLevel::info, mixed, "progress 10%\nWARNING: disk nearly full\nwarn: slow store\nsome warning "
                                        "here\n"},
           {log::LogLevel::debug, "a\nb\n", "a\nb\n"},
           {log::LogLevel::warn, mixed, "WARNING: disk nearly full\nwarn: slow store\nsome warning here\n"},
           {log::LogLevel::warn, "status=ok rewarn\n", ""},
           {log::LogLevel::error, mixed, ""},
           {log::LogLevel::error, "dataset_uri=/x status=dropped\n", ""},
       }) {
    StringWriter inner;
    {
      // The writer goes out of scope before the text is compared, so anything its destructor
      // passed on would show up.
      DiagnosticWriter diag(inner, c.level);
      ASSERT_TRUE(diag.write(c.written));
      // The unflushed partial line is dropped with the writer.
    }
    EXPECT_EQ(inner.text(), c.passed) << log::level_name(c.level);
  }
  StringWriter inner;
  DiagnosticWriter diag(inner, log::LogLevel::error);
  ASSERT_TRUE(diag.write("Permanently delete /d? [y/N] "));
  // An explicit flush sends the partial line on unfiltered even at the error level; otherwise a
  // user would be asked a question that never appears.
  ASSERT_TRUE(diag.flush());
  EXPECT_EQ(inner.text(), "Permanently delete /d? [y/N] ");
}

TEST(LogFilter, DirectivesPerLevel) {
  EXPECT_EQ(log_directives(log::LogLevel::error), "error");
  EXPECT_EQ(log_directives(log::LogLevel::warn), "warn,corvane_tessaly=warn,corvane_tessaly_cli=warn");
  EXPECT_EQ(log_directives(log::LogLevel::debug), "debug");
  std::string_view info = log_directives(log::LogLevel::info);
  EXPECT_TRUE(info.starts_with("info,"));
  EXPECT_NE(info.find("tessaly.serve=info"), std::string_view::npos);
  // The text checks above cannot show that the directives are well formed; applying them does.
  EXPECT_TRUE(log::apply_directives(info));
}

TEST(Dispatch, EveryCommandReachesItsHandler) {
  auto runtime = Runtime::start(2);
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->worker_count(), 2u);
  struct DispatchCase {
    std::vector<std::string> args;
    std::string command;
  };
  // The command name in the error line tells which route was taken. The three serve rows differ
  // only in what follows the word: a flag, a subcommand or a path, and each is reported under its
  // own name.
  for (const DispatchCase& c : std::vector<DispatchCase>{
           {{"onboard"}, "onboard"},
           {{"agent", "claude"}, "agent"},
           {{"echo"}, "echo"},
           {{"dev", "echo"}, "dev echo"},
           {{"serve", "--catalog-query-worker"}, "serve --catalog-query-worker"},
           {{"serve", "catalog", "dataset", "list", "--catalog-config", "c"}, "serve catalog"},
           {{"serve", "./d"}, "serve"},
       }) {
    CliParse parsed = parse_cli(c.args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    StringReader in("");
    StringWriter out;
    StringWriter err;
    CommandIo io{in, out, err};
    int status = (*runtime)->block_on([&] { return run_command_body(**runtime, std::move(*parsed.cli), false, io); });
    // An unsupported command ends with status 2, the same as an invalid request.
    EXPECT_EQ(status, 2);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "error[unsupported]: `tessaly " + c.command + "` is not available in this build\n");
  }
  // Built handlers answer in their own words (before touching any settings).
  for (const DispatchCase& c : std::vector<DispatchCase>{
           {{"query"}, "query requires exactly one of --sql or --file"},
           {{"find"}, "find requires an identity predicate or --match"},
           {{"export", "-f", "d", "-t", "o", "-o", "atif", "--max-trajectories", "0"},
            "--max-trajectories must be greater than zero"},
       }) {
    CliParse parsed = parse_cli(c.args);
    ASSERT_TRUE(parsed.cli) << parsed.text;
    StringReader in("");
    StringWriter out;
    StringWriter err;
    CommandIo io{in, out, err};
    int status = (*runtime)->block_on([&] { return run_command_body(**runtime, std::move(*parsed.cli), false, io); });
    // These errors carry no boundary kind, so they come out as internal with status 1, although
    // the user's arguments caused them.
    EXPECT_EQ(status, 1);
    // In this table `command` holds the expected message, not a command name.
    EXPECT_EQ(err.text(), "error[internal]: " + c.command + "\n");
  }
}

// Posts two tasks to `runtime` that wait for each other, so that they need
// two workers, and waits for both; `threads` receives the threads they ran on.
void run_two_meeting_tasks(Runtime& runtime, std::set<std::thread::id>& threads) {
  std::mutex mutex;
  // Each task blocks here until the other has arrived, so a single worker would wait forever.
  std::latch met(2);
  // Counted down only after a task has stored its id, so both ids are in the set once the wait
  // below returns.
  std::latch done(2);
  for (int i = 0; i < 2; ++i) {
    boost::asio::post(runtime.context(), [&] {
      met.arrive_and_wait();
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
      done.count_down();
    });
  }
  done.wait();
}

TEST(Runtime, TheIoContextHasEveryWorkerWhileBlockOnNeedsOne) {
  // Two tasks posted from a body wait for each other while the body waits
  // for both: this only ends when the other two workers have started.
  auto runtime = Runtime::start(3);
  ASSERT_TRUE(runtime);
  EXPECT_EQ((*runtime)->worker_count(), 3u);
  // The body occupies one worker and the two tasks need one each, so three is the smallest number
  // that can finish, and three different ids are expected.
  EXPECT_EQ((*runtime)->block_on([&] {
    std::set<std::thread::id> threads;
    run_two_meeting_tasks(**runtime, threads);
    // Inserted after both tasks have stored their ids, so this insert needs no lock.
    threads.insert(std::this_thread::get_id());
    return static_cast<int>(threads.size());
  }),
            3);
}

TEST(Runtime, DefaultsToOneWorkerPerProcessorAndRunsBodiesOnWorkers) {
  auto runtime = Runtime::start();
  ASSERT_TRUE(runtime);
  // Only a lower bound is checked, because the number of processors differs between machines.
  EXPECT_GE((*runtime)->worker_count(), 1u);
  std::thread::id caller = std::this_thread::get_id();
  std::thread::id ran_on;
  EXPECT_EQ((*runtime)->block_on([&] {
    ran_on = std::this_thread::get_id();
    return 7;
  }),
            7);
  EXPECT_NE(ran_on, caller);
}

// What the process writes to its standard error while `fn` runs.
std::string capture_stderr(const std::function<void()>& fn) {
  // Text still buffered from before must reach the real standard error and not the temporary file.
  std::fflush(stderr);
  std::FILE* file = std::tmpfile();
  // Keeps the original descriptor so that it can be put back. Redirecting the descriptor itself
  // also catches output written by worker threads or past stdio.
  const int saved = ::dup(STDERR_FILENO);
  ::dup2(::fileno(file), STDERR_FILENO);
  fn();
  // Flushed before the descriptor is restored, or buffered output of `fn` would miss the file.
  std::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  // The duplicated descriptor shares its file position with `file`, which now stands after the
  // captured text.
  std::rewind(file);
  std::string text;
  char buf[512];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file)) > 0;) text.append(buf, n);
  std::fclose(file);
  return text;
}

TEST(Runtime, AThrowingBodyIsAnInternalErrorNotATermination) {
  auto runtime = Runtime::start(2);
  ASSERT_TRUE(runtime);
  // No expected status is -1, so the check below also shows that block_on returned a value.
  int status = -1;
  const std::string err = capture_stderr([&] {
    // The return type is spelled out because a lambda that only throws would be deduced as
    // returning void.
    status = (*runtime)->block_on([]() -> int { throw std::out_of_range("step index 9 out of range"); });
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "error[internal]: unexpected internal failure: step index 9 out of range\n");
  // The workers survive and run the next body.
  EXPECT_EQ((*runtime)->block_on([] { return 0; }), 0);
}

// The threads of this process now.
std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(Runtime, RunHereRunsTheBodyOnTheCallerAndStartsWorkersOnlyForTheIoContext) {
  for (bool uses_context : {false, true}) {
    SCOPED_TRACE(uses_context ? "body uses the io_context" : "body never uses the io_context");
    // Measured anew in each pass and before the Runtime exists, so threads that have nothing to do
    // with it cancel out.
    const std::size_t threads_before = thread_count();
    std::unique_ptr<Runtime> runtime = Runtime::start_deferred(3);
    const std::thread::id caller = std::this_thread::get_id();
    std::thread::id ran_on;
    std::size_t threads_during = 0;
    std::set<std::thread::id> threads;
    const int status = runtime->run_here([&] {
      ran_on = std::this_thread::get_id();
      // Reaching for the io_context through run_two_meeting_tasks is what makes the workers start.
      if (uses_context) {
        run_two_meeting_tasks(*runtime, threads);
      }
      // Taken inside the body, while workers that were started are still alive.
      threads_during = thread_count();
      return 5;
    });
    EXPECT_EQ(status, 5);
    EXPECT_EQ(ran_on, caller);
    if (uses_context) {
      EXPECT_EQ(threads.size(), 2u);
      EXPECT_FALSE(threads.contains(caller));
      // All three workers start although two would do for the tasks, and the caller is not one of
      // them: with 1 thread before, 4 are expected here.
      EXPECT_EQ(threads_during, threads_before + 3);
    } else {
      EXPECT_EQ(threads_during, threads_before);
    }
    // Every worker is joined by the time run_here returns.
    EXPECT_EQ(thread_count(), threads_before);
    // Holds in the pass that started no workers as well. The call to context() comes after the
    // thread count above, so it cannot affect it.
    EXPECT_TRUE(runtime->context().stopped());
  }
}

TEST(Runtime, RunHereReportsAThrowingBodyAsAnInternalError) {
  // The body runs on the calling thread here, so this covers a different path from the block_on
  // test: the exception must still become a status and not leave run_here.
  std::unique_ptr<Runtime> runtime = Runtime::start_deferred(1);
  int status = -1;
  const std::string err = capture_stderr([&] {
    status = runtime->run_here([]() -> int { throw std::out_of_range("step index 9 out of range"); });
  });
  EXPECT_EQ(status, kInternalErrorExitStatus);
  EXPECT_EQ(err, "error[internal]: unexpected internal failure: step index 9 out of range\n");
}

TEST(RuntimeDeathTest, AThrowingTaskEndsTheProcessWithTheInternalErrorLine) {
  // This style runs the test binary anew for the child instead of only forking, which matters in a
  // process that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A posted task has no caller waiting for its status, so its exception ends the whole process
  // with code 1, unlike one thrown by a body. The sleep merely keeps the child alive until the
  // worker has run the task; if it ran out, the child would not exit by itself and the test would
  // fail. The brackets are escaped because the expected text is a regular expression matched
  // against standard error.
  EXPECT_EXIT(
      {
        auto runtime = Runtime::start(1);
        boost::asio::post((*runtime)->context(), [] { throw std::runtime_error("stray handler"); });
        std::this_thread::sleep_for(std::chrono::seconds(10));
      },
      ::testing::ExitedWithCode(1), "error\\[internal\\]: unexpected internal failure: stray handler");
}

}  // namespace errors_dispatch_test
}  // namespace corvane::tessaly_cli
