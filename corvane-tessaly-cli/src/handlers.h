// The command handlers the dispatcher calls, one per arm of its table. Each
// takes exactly the inputs its arm hands over (arguments moved in, streams and
// the diagnostic writer borrowed for the call) and returns success or the one
// error the command body reports. Handlers never print their own error line.
//
// Handlers whose subsystem is not built yet live in handlers_pending.cc and
// fail with an `unsupported` error naming the command; a handler that gets
// its real implementation moves out of that file into its own.
#pragma once

#include <optional>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli {

class Runtime;
using ConfigPath = std::optional<std::string>;

Status run_onboard(OnboardArgs args, Reader& in, Writer& out, const ConfigPath& config, bool stdin_is_terminal,
                   bool stdout_is_terminal);
Status run_dataset_command(DatasetArgs args, const ConfigPath& config, bool stdout_is_terminal, Writer& out,
                           DiagnosticWriter& diag);
Status run_list(Runtime& runtime, ListArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                bool stdout_is_terminal);
Status run_stats_report(Runtime& runtime, StatsCommand args, Writer& out, DiagnosticWriter& diag,
                        const ConfigPath& config, bool stdout_is_terminal);
Status run_stats_status(Runtime& runtime, StatusArgs args, Writer& out, DiagnosticWriter& diag,
                        const ConfigPath& config, bool stdout_is_terminal);
Status run_query(Runtime& runtime, QueryArgs args, Reader& in, Writer& out, DiagnosticWriter& diag,
                 const ConfigPath& config, bool stdout_is_terminal);
Status run_agent_command(AgentArgs args, const ConfigPath& config, bool stdin_is_terminal, bool stdout_is_terminal,
                         Reader& in, Writer& out, DiagnosticWriter& diag);
Status run_find(Runtime& runtime, FindArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                bool stdout_is_terminal);
Status run_import(Runtime& runtime, ImportArgs args, Reader& in, Writer& out, DiagnosticWriter& diag,
                  const ConfigPath& config, bool stdin_is_terminal, bool stderr_is_terminal);
Status run_drop(DropArgs args, Reader& in, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                bool stdin_is_terminal);
Status run_export(Runtime& runtime, ExportArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath& config);
Status run_sync(Runtime& runtime, SyncArgs args, DiagnosticWriter& diag, const ConfigPath& config,
                bool stderr_is_terminal);
// `echo` and `dev echo`; `command` names the form used in messages.
Status run_echo(Runtime& runtime, EchoArgs args, DiagnosticWriter& diag, std::string_view command);
// Uses the process's own standard input and output.
Status run_catalog_query_worker(Runtime& runtime);
Status run_catalog_manage(CatalogManageArgs args, bool stdout_is_terminal, Writer& out, DiagnosticWriter& diag);
Status run_serve(Runtime& runtime, ServeArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                 log::LogLevel log_level);

}  // namespace corvane::tessaly_cli
