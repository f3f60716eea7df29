/*
 * Routes a decoder's warning to the caller's sink or the log, and trims a byte-order mark from
 * input text.
 */
#include "corvane-tessaly/src/formats/input_issue.h"

#include "corvane-base/src/log.h"

namespace corvane::tessaly {

void report_input_warning(const InputWarningSink& sink, const InputIssue& issue) {
  if (sink) {
    sink(issue);
    return;
  }
  log::warn("tessaly.formats", "{}", input_issue_text(issue));
}

std::string_view strip_utf8_bom(std::string_view bytes) {
  // One mark is removed; a second directly after it stays.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return bytes;
}

}  // namespace corvane::tessaly
