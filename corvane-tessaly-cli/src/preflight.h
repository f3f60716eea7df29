// Pre-flight: the set-up done once at start, before the runtime: the
// object-store settings of a Dataset pin or of the first credentialed
// catalog Dataset go into the storage layer's object-store record
// (object_store_settings.h); the process environment is never written.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/cli/args.h"

namespace corvane::tessaly_cli {

// The Dataset argument whose pin settings are exported: list, stats (its
// report's Dataset when a report is given), query, agent, find, import (the
// target), drop, export (the source). Other commands have none.
std::optional<std::string> preflight_dataset_argument(const Cli& cli);

// Runs the pre-flight for `cli`, before the command body starts. `serve` (without `catalog` and without the worker flag) exports the
// settings of its --catalog-config file; every other command hands its Dataset
// argument to the pin export.
Status run_preflight(const Cli& cli);

// Seams to the settings subsystem, which owns the settings file, pins and the
// catalog file. When the argument is a pin reference to an `s3://` pin, its S3
// settings go into the object-store record; anything else changes nothing. A pin
// name the settings file does not hold is not an error here.
Status export_pin_environment(std::string_view dataset_argument, const std::optional<std::string>& config_path);
// Loads the catalog file and puts the object-store settings of its first
// Dataset entry (in name order) that carries an access key into the record.
Status export_catalog_environment(std::string_view catalog_config_path);

}  // namespace corvane::tessaly_cli
