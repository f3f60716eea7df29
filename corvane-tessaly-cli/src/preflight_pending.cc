// The settings subsystem (settings file, Dataset pins, catalog file) is not
// built yet: no pin or catalog entry can exist, so there is nothing to export.
// Its issue replaces these two functions.
#include "corvane-tessaly-cli/src/preflight.h"

namespace corvane::tessaly_cli {

Status export_pin_environment(std::string_view, const std::optional<std::string>&) { return {}; }

Status export_catalog_environment(std::string_view) { return {}; }

}  // namespace corvane::tessaly_cli
