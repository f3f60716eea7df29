// The process-wide log filter of `tessaly`, fixed by --log-level alone (no
// environment variable is consulted).
#pragma once

#include <string_view>

#include "corvane-base/src/log.h"

namespace corvane::tessaly_cli {

// The filter directives for `level`: error -> "error"; warn -> "warn" with the
// Tessaly library targets at warn; info -> everything at info except the
// Tessaly library targets and the storage layers (table store, its indexes,
// object stores, the object-store adapter and I/O gate) at warn, with the
// Warehouse request log `tessaly.serve` at info; debug -> "debug".
std::string_view log_directives(log::LogLevel level);

// Installs the filter once per process; later calls are ignored. Thread-safe.
void install_log_filter(log::LogLevel level);

}  // namespace corvane::tessaly_cli
