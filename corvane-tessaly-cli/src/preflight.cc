/*
 * Chooses what feeds the object-store settings before a command body runs: serve takes its catalog
 * file, while the other commands pass on the one Dataset argument found in the command variant, or
 * succeed untouched when there is none.
 */
#include "corvane-tessaly-cli/src/preflight.h"

namespace corvane::tessaly_cli {

std::optional<std::string> preflight_dataset_argument(const Cli& cli) {
  const CliCommand& c = cli.command;
  if (const auto* a = std::get_if<ListArgs>(&c)) return a->dataset_uri;
  if (const auto* a = std::get_if<StatsArgs>(&c)) {
    // The Dataset given with a report wins outright; the status argument is not a fallback for it.
    return a->command ? a->command->options.dataset_uri : a->status.dataset_uri;
  }
  if (const auto* a = std::get_if<QueryArgs>(&c)) return a->dataset_uri;
  if (const auto* a = std::get_if<AgentArgs>(&c)) return a->dataset ? a->dataset : a->legacy_dataset;
  if (const auto* a = std::get_if<FindArgs>(&c)) return a->dataset_uri;
  if (const auto* a = std::get_if<ImportArgs>(&c)) return a->output;
  if (const auto* a = std::get_if<DropArgs>(&c)) return a->dataset_uri;
  if (const auto* a = std::get_if<ExportArgs>(&c)) return a->from;
  return std::nullopt;
}

Status run_preflight(const Cli& cli) {
  if (const auto* serve = std::get_if<std::unique_ptr<ServeArgs>>(&cli.command)) {
    const ServeArgs& s = **serve;
    // Without a catalog file there is nothing to load, so serve succeeds here.
    if (!s.command && !s.catalog_query_worker && s.catalog_config) {
      return export_catalog_environment(*s.catalog_config);
    }
    return {};
  }
  if (auto argument = preflight_dataset_argument(cli)) return export_pin_environment(*argument, cli.config);
  return {};
}

}  // namespace corvane::tessaly_cli
