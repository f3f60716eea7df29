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
Status run_stats_report(Runtime&, StatsCommand args, Writer&, DiagnosticWriter&, const ConfigPath&, bool) {
  static constexpr std::string_view kNames[] = {"overview", "agents", "models", "tools"};
  return not_built(fmt::format("stats {}", kNames[static_cast<int>(args.report)]));
}
Status run_stats_status(Runtime&, StatusArgs, Writer&, DiagnosticWriter&, const ConfigPath&, bool) {
  return not_built("stats");
}
Status run_query(Runtime&, QueryArgs, Reader&, Writer&, DiagnosticWriter&, const ConfigPath&, bool) {
  return not_built("query");
}
Status run_agent_command(AgentArgs, const ConfigPath&, bool, bool, Reader&, Writer&, DiagnosticWriter&) {
  return not_built("agent");
}
Status run_find(Runtime&, FindArgs, Writer&, DiagnosticWriter&, const ConfigPath&, bool) { return not_built("find"); }
Status run_export(Runtime&, ExportArgs, Writer&, DiagnosticWriter&, const ConfigPath&) { return not_built("export"); }
Status run_echo(Runtime&, EchoArgs, DiagnosticWriter&, std::string_view command) { return not_built(command); }
Status run_catalog_query_worker(Runtime&) { return not_built("serve --catalog-query-worker"); }
Status run_catalog_manage(CatalogManageArgs, bool, Writer&, DiagnosticWriter&) { return not_built("serve catalog"); }

}  // namespace corvane::tessaly_cli
