// The dispatcher's `dataset` arm: the pin command of the settings code.
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/settings/dataset_command.h"

namespace corvane::tessaly_cli {

Status run_dataset_command(DatasetArgs args, const ConfigPath& config, bool stdout_is_terminal, Writer& out,
                           DiagnosticWriter& diag) {
  return settings::run_dataset_pins(std::move(args), config, stdout_is_terminal, out, diag);
}

}  // namespace corvane::tessaly_cli
