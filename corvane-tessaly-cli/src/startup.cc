#include "corvane-tessaly-cli/src/startup.h"

#include <csignal>
#include <unistd.h>

#include <string>
#include <vector>

#include "corvane-tessaly-cli/src/cli/command_tree.h"
#include "corvane-tessaly-cli/src/dispatch.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/io.h"
#include "corvane-tessaly-cli/src/preflight.h"
#include "corvane-tessaly-cli/src/runtime.h"

namespace corvane::tessaly_cli {

std::uint8_t run_tessaly(int argc, char** argv) {
  // A closed pipe shows up as a write error instead of killing the process
  // (`tessaly --help | head -1` included).
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  CliParse parsed = parse_cli(args);
  if (!parsed.cli) {
    FdWriter out(parsed.to_stdout ? STDOUT_FILENO : STDERR_FILENO, false);
    (void)out.write(parsed.text);
    return static_cast<std::uint8_t>(parsed.exit_status);
  }
  Cli cli = std::move(*parsed.cli);
  const bool full_chain = cli.log_level == log::LogLevel::debug || cli.debug_errors;

  FdWriter err(STDERR_FILENO, false);
  if (Status pre = run_preflight(cli); !pre) {
    write_error_line(err, pre.error(), full_chain);
    return exit_status(pre.error());
  }

  // The command runs on this thread; workers start only if it uses the
  // io_context, so a find or a query creates no thread at all.
  std::unique_ptr<Runtime> runtime = Runtime::start_deferred();
  const int status = runtime->run_here([&cli, full_chain, &rt = *runtime] {
    const bool stdin_tty = ::isatty(STDIN_FILENO) == 1;
    const bool stdout_tty = ::isatty(STDOUT_FILENO) == 1;
    const bool stderr_tty = ::isatty(STDERR_FILENO) == 1;
    FdReader in(STDIN_FILENO);
    FdWriter out(STDOUT_FILENO, true);
    FdWriter err_writer(STDERR_FILENO, false);
    CommandIo io{in, out, err_writer, stdin_tty, stdout_tty, stderr_tty};
    return static_cast<int>(run_command_body(rt, std::move(cli), full_chain, io));
  });
  runtime.reset();
  return static_cast<std::uint8_t>(status);
}

}  // namespace corvane::tessaly_cli
