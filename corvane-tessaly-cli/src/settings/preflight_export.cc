// The pre-flight's pin export: a pin reference to an s3:// pin puts that
// pin's S3 settings into the storage layer's object-store record at start.
#include "corvane-tessaly-cli/src/preflight.h"
#include "corvane-tessaly-cli/src/settings/settings_file.h"

namespace corvane::tessaly_cli {

Status export_pin_environment(std::string_view dataset_argument, const std::optional<std::string>& config_path) {
  return settings::preflight_pin_environment(std::string(dataset_argument), config_path);
}

}  // namespace corvane::tessaly_cli
