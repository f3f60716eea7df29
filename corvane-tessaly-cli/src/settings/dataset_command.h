// `tessaly dataset` (alias `ds`): pin, unpin, list, show, set and rename the
// Dataset pins of the settings file; without a subcommand it lists.
//
// Results go to `out`, the "config=... updated=true" line of a change to
// `diag`; failures are returned, never printed. Blocks the calling thread
// (file system); the settings file is written only after every check passed.
// Endpoints, regions and keys are never printed.
#pragma once

#include <optional>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"
#include "corvane-tessaly-cli/src/io.h"

namespace corvane::tessaly_cli::settings {

Status run_dataset_pins(DatasetArgs args, const std::optional<std::string>& config, bool stdout_is_terminal,
                        Writer& out, Writer& diag);

}  // namespace corvane::tessaly_cli::settings
