// The arm table: one subcommand, one handler call with exactly its inputs.
#include "corvane-tessaly-cli/src/dispatch.h"

#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/log_filter.h"

namespace corvane::tessaly_cli {
namespace dispatch_detail {

// Merges a set of lambdas into one overloaded callable: it inherits from each, and the using
// declaration puts their call operators into one overload set. std::visit then picks the arm by
// the alternative's type, and an alternative without a matching arm does not compile.
template <class... F>
struct Arms : F... {
  using F::operator()...;
};

}  // namespace dispatch_detail

// Takes cli by value because the arms move the selected arguments out of it. std::visit requires
// all arms to return the same type, so a new handler has to return Status as well.
Status dispatch_command(Runtime& runtime, Cli cli, CommandIo& io) {
  install_log_filter(cli.log_level);
  const ConfigPath config = cli.config;
  DiagnosticWriter diag(io.stderr_writer, cli.log_level);
  const log::LogLevel log_level = cli.log_level;
  // The DiagnosticWriter is dropped without a final flush: a partial line no
  // handler flushed is discarded.
  return std::visit(
      dispatch_detail::Arms{
          [&](OnboardArgs& a) {
            // Each arm passes just what its handler takes; this one gets neither the runtime nor
            // the diagnostic writer.
            return run_onboard(std::move(a), io.stdin_reader, io.stdout_writer, config, io.stdin_is_terminal,
                               io.stdout_is_terminal);
          },
          [&](DatasetArgs& a) {
            return run_dataset_command(std::move(a), config, io.stdout_is_terminal, io.stdout_writer, diag);
          },
          [&](ListArgs& a) {
            return run_list(runtime, std::move(a), io.stdout_writer, diag, config, io.stdout_is_terminal);
          },
          [&](StatsArgs& a) {
            // With a nested command the report runs and a.status is ignored; without one, the
            // status arguments are used.
            if (a.command) {
              return run_stats_report(runtime, std::move(*a.command), io.stdout_writer, diag, config,
                                      io.stdout_is_terminal);
            }
            return run_stats_status(runtime, std::move(a.status), io.stdout_writer, diag, config,
                                    io.stdout_is_terminal);
          },
          [&](QueryArgs& a) {
            return run_query(runtime, std::move(a), io.stdin_reader, io.stdout_writer, diag, config,
                             io.stdout_is_terminal);
          },
          [&](AgentArgs& a) {
            return run_agent_command(std::move(a), config, io.stdin_is_terminal, io.stdout_is_terminal,
                                     io.stdin_reader, io.stdout_writer, diag);
          },
          [&](FindArgs& a) {
            return run_find(runtime, std::move(a), io.stdout_writer, diag, config, io.stdout_is_terminal);
          },
          [&](ImportArgs& a) {
            return run_import(runtime, std::move(a), io.stdin_reader, io.stdout_writer, diag, config,
                              io.stdin_is_terminal, io.stderr_is_terminal);
          },
          [&](DropArgs& a) {
            return run_drop(std::move(a), io.stdin_reader, io.stdout_writer, diag, config, io.stdin_is_terminal);
          },
          [&](ExportArgs& a) { return run_export(runtime, std::move(a), io.stdout_writer, diag, config); },
          [&](SyncArgs& a) { return run_sync(runtime, std::move(a), diag, config, io.stderr_is_terminal); },
          [&](EchoArgs& a) { return run_echo(runtime, std::move(a), diag, "echo"); },
          [&](DevArgs& a) { return run_echo(runtime, std::move(a.command.args), diag, "dev echo"); },
          [&](std::unique_ptr<ServeArgs>& a) {
            // The worker flag wins over a `catalog` subcommand, which wins
            // over starting services.
            if (a->catalog_query_worker) return run_catalog_query_worker(runtime);
            if (a->command) {
              return run_catalog_manage(std::move(*a->command), io.stdout_is_terminal, io.stdout_writer, diag);
            }
            // Moves the ServeArgs out of the object the pointer owns; the pointer itself stays
            // set. This is the one handler that also receives the log level.
            return run_serve(runtime, std::move(*a), io.stdout_writer, diag, config, log_level);
          },
      },
      cli.command);
}

// Order matters here: run the handler, flush stdout, then report. Whatever the handler wrote
// before failing is flushed ahead of the error line.
std::uint8_t run_command_body(Runtime& runtime, Cli cli, bool full_chain, CommandIo& io) {
  Status result = dispatch_command(runtime, std::move(cli), io);
  Status flushed = io.stdout_writer.flush();
  // A failed flush turns success into failure, so lost output does not exit with 0. When the
  // handler failed too, its own error is kept and the flush error is dropped.
  if (result && !flushed) result = std::unexpected(std::move(flushed).error().context("write standard output"));
  if (result) return 0;
  // full_chain changes the printed text only; the exit status depends on the error's kind.
  write_error_line(io.stderr_writer, result.error(), full_chain);
  return exit_status(result.error());
}

}  // namespace corvane::tessaly_cli
