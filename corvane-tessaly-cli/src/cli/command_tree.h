// The grammar of the `tessaly` command line and its conversion into the typed
// records of args.h.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/cli/parser.h"

namespace corvane::tessaly_cli {

inline constexpr std::string_view kTessalyVersion = "0.3.0";

// The declared command tree. Built on first use and never destroyed; safe to
// call from any thread.
const cli::CommandSpec& tessaly_command_spec();

// Either the parsed command line, or text to print and the exit status to use
// (help/version on stdout with 0, usage errors and missing-subcommand help on
// stderr with 2).
struct CliParse {
  std::optional<Cli> cli;
  bool to_stdout = false;
  int exit_status = 0;
  std::string text;
};

// Parses the process arguments (without the program name).
CliParse parse_cli(const std::vector<std::string>& args);

}  // namespace corvane::tessaly_cli
