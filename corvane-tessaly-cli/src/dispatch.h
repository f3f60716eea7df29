// Command dispatch: the body that runs one parsed command line on the runtime
// and turns its outcome into an exit status.
#pragma once

#include <cstdint>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli {

class Runtime;

// Installs the log filter, builds the DiagnosticWriter and runs the handler
// of the selected subcommand with its inputs. Returns the handler's result
// unchanged; prints nothing itself.
Status dispatch_command(Runtime& runtime, Cli cli, CommandIo& io);

// The command body: runs dispatch_command over `io`, flushes stdout, and on
// failure writes the one error line to stderr. Returns the exit status.
std::uint8_t run_command_body(Runtime& runtime, Cli cli, bool full_chain, CommandIo& io);

}  // namespace corvane::tessaly_cli
