// The catalog file is not built yet: no catalog entry can exist, so there is
// nothing to export. Its issue replaces this function. (The pin export lives
// in settings/preflight_export.cc.)
#include "corvane-tessaly-cli/src/preflight.h"

namespace corvane::tessaly_cli {

Status export_catalog_environment(std::string_view) { return {}; }

}  // namespace corvane::tessaly_cli
