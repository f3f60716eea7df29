// `tessaly drop`: resolve, confirm, refuse a Dataset with a live writer, delete.
#include <fmt/format.h>

#include "corvane-base/src/json/codec.h"

#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/exchange/drop/dataset_drop.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/lib/location_occupancy.h"
#include "corvane-tessaly-cli/src/records/command_output.h"
#include "corvane-tessaly-cli/src/settings/references.h"

namespace corvane::tessaly_cli {

// Checks that can refuse the drop come before the question, so a missing Dataset or a live lease
// ends the command without prompting; deletion starts only after confirmation succeeds. Both
// reports follow the deletion, so an error from either write means the report was lost, not that
// the Dataset is still there.
Status run_drop(DropArgs args, Reader& in, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                bool stdin_is_terminal) {
  CORVANE_ASSIGN_OR_RETURN(std::string text, settings::resolve_dataset_reference(args.dataset_uri, config, false));
  CORVANE_ASSIGN_OR_RETURN(tessaly::DatasetLocation location, tessaly::parse_dataset_uri(text));
  CORVANE_ASSIGN_OR_RETURN(bool occupied, tessaly::cli::location_is_nonempty(location));
  if (!occupied) {
    return fail(cli_boundary_error(ErrorKind::not_found, fmt::format("Dataset does not exist: {}", location.uri)));
  }
  // The lease check, the prompt, the deletion and both reports below use the location as
  // reassigned here, so a local Dataset is confirmed under the same resolved name that is then
  // deleted.
  if (location.local_path) {
    CORVANE_ASSIGN_OR_RETURN(location, tessaly::canonicalize_local_dataset_location(location));
  }
  CORVANE_TRY(refuse_live_writer_lease(location));
  CORVANE_TRY(confirm_dataset_destruction("drop", location.uri, args.yes, stdin_is_terminal, in, diag));
  CORVANE_TRY(drop_dataset_location(location));
  if (Status written = out.write(encode_drop_response(DropResponse{location.uri, true}) + "\n"); !written) {
    return fail(std::move(written).error().context("write Tessaly drop JSON"));
  }
  if (Status written = diag.write(fmt::format("dataset_uri={} status=dropped\n", location.uri)); !written) {
    return fail(std::move(written).error().context("write Tessaly drop metadata"));
  }
  return {};
}

}  // namespace corvane::tessaly_cli
