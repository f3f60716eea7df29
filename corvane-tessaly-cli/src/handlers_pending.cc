// Handlers whose subsystems are not built yet. Each fails with an
// `unsupported` error naming its command, so a script never mistakes a
// missing feature for a successful run.
#include <fmt/format.h>

#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/handlers.h"

namespace corvane::tessaly_cli {
namespace handlers_pending_detail {

std::unexpected<Error> not_built(std::string_view command) {
  return std::unexpected(
      cli_boundary_error(ErrorKind::unsupported, fmt::format("`tessaly {}` is not available in this build", command)));
}

}  // namespace handlers_pending_detail

using handlers_pending_detail::not_built;

Status run_onboard(OnboardArgs, Reader&, Writer&, const ConfigPath&, bool, bool) { return not_built("onboard"); }
Status run_agent_command(AgentArgs, const ConfigPath&, bool, bool, Reader&, Writer&, DiagnosticWriter&) {
  return not_built("agent");
}
Status run_echo(Runtime&, EchoArgs, DiagnosticWriter&, std::string_view command) { return not_built(command); }
Status run_catalog_query_worker(Runtime&) { return not_built("serve --catalog-query-worker"); }
Status run_catalog_manage(CatalogManageArgs, bool, Writer&, DiagnosticWriter&) { return not_built("serve catalog"); }

}  // namespace corvane::tessaly_cli
