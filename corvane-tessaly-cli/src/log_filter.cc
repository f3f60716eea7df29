/*
 * Picks a fixed directive text for a level and applies it after the base logger has been
 * initialised, so the directives refine a logger that already exists.
 */
#include "corvane-tessaly-cli/src/log_filter.h"

#include <mutex>

namespace corvane::tessaly_cli {

std::string_view log_directives(log::LogLevel level) {
  switch (level) {
    case log::LogLevel::error: return "error";
    case log::LogLevel::warn: return "warn,corvane_tessaly=warn,corvane_tessaly_cli=warn";
    case log::LogLevel::info:
      return "info,corvane_tessaly=warn,corvane_tessaly_cli=warn,tessaly=warn,tessaly.serve=info,"
             "lance=warn,lance_index=warn,corvane_lance=warn,object_store=warn,corvane_objstore=warn,"
             "tessaly.object_store=warn,tessaly.object_store_gate=warn";
    case log::LogLevel::debug: return "debug";
  }
  // Reached for a level value that no case names; it gets plain info, without the per-target
  // limits above.
  return "info";
}

void install_log_filter(log::LogLevel level) {
  static std::once_flag once;
  std::call_once(once, [level] {
    log::init_logging(level);
    (void)log::apply_directives(log_directives(level));
  });
}

}  // namespace corvane::tessaly_cli
