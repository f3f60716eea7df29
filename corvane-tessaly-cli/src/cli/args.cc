/*
 * Turns enum values and parsed command records back into the words the command line uses, taking
 * the enumerator's number or the variant's index as an array position. No range is checked, so
 * each array must follow its enum or variant exactly.
 */
#include "corvane-tessaly-cli/src/cli/args.h"

namespace corvane::tessaly_cli {

std::string_view name(ImportFormat v) { return kImportFormatNames[static_cast<std::size_t>(v)]; }
std::string_view name(ExportFormat v) { return kExportFormatNames[static_cast<std::size_t>(v)]; }
std::string_view name(ImportLayout v) { return kImportLayoutNames[static_cast<std::size_t>(v)]; }
std::string_view name(OnDuplicate v) { return kOnDuplicateNames[static_cast<std::size_t>(v)]; }
std::string_view name(DisplayFormat v) { return kDisplayFormatNames[static_cast<std::size_t>(v)]; }
std::string_view name(QueryOutputFormat v) { return kQueryOutputFormatNames[static_cast<std::size_t>(v)]; }
std::string_view name(ErrorPolicy v) { return kErrorPolicyNames[static_cast<std::size_t>(v)]; }
std::string_view name(EchoEncoding v) { return kEchoEncodingNames[static_cast<std::size_t>(v)]; }
std::string_view name(GatewayManifestMode v) { return kGatewayManifestModeNames[static_cast<std::size_t>(v)]; }
std::string_view name(AgentTarget v) { return kAgentTargetNames[static_cast<std::size_t>(v)]; }

std::string_view command_name(const CliCommand& command) {
  // Follows the alternatives of CliCommand: a QueryArgs has index 4 and gives "query". Adding or
  // moving an alternative means editing this table as well.
  static constexpr std::array<std::string_view, 14> kNames = {
      "onboard", "dataset", "list", "stats", "query", "agent", "find",
      "import",  "drop",    "export", "sync", "echo", "dev",   "serve"};
  return kNames[command.index()];
}

}  // namespace corvane::tessaly_cli
