/*
 * Prints the health report as fixed-layout text. All lines are first built in memory, the counts,
 * then a projection table if there are projections, then one line per source error, and only then
 * handed to the writer in order.
 */
#include "corvane-tessaly-cli/src/render/status_report.h"

#include <fmt/format.h>

#include "corvane-tessaly-cli/src/render/text.h"

namespace corvane::tessaly_cli::render {
namespace status_report_detail {

// Left-aligns `text` in `width` characters.
std::string pad(const std::string& text, std::size_t width) {
  // Width is counted in characters, not bytes, so non-ASCII names line up too. Longer text is
  // returned uncut and pushes the later columns right.
  std::size_t n = char_count(text);
  return n >= width ? text : text + std::string(width - n, ' ');
}

std::string opt_number(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string(); }

}  // namespace status_report_detail

Status render_status_report(Writer& out, const StatusReport& r) {
  using status_report_detail::opt_number;
  using status_report_detail::pad;
  // Applies to the counts from runs to events; the source counts print a fixed "exact".
  const std::string accuracy = r.counts_exact ? "exact" : "partial";
  std::vector<std::string> lines = {
      "FIELD         VALUE       ACCURACY\n",
      fmt::format("status        {}\n", r.status),
      fmt::format("sources       {}          exact\n", r.sources),
      fmt::format("ready_sources {}          exact\n", r.ready_sources),
      fmt::format("error_sources {}          exact\n", r.error_sources),
      fmt::format("runs          {}          {}\n", r.runs, accuracy),
      fmt::format("trajectories  {}          {}\n", r.trajectories, accuracy),
      fmt::format("steps         {}          {}\n", r.steps, accuracy),
      fmt::format("tool_calls    {}          {}\n", r.tool_calls, accuracy),
      fmt::format("events        {}          {}\n", r.events, accuracy),
  };
  if (!r.projections.empty()) {
    lines.push_back("\n");
    lines.push_back("PROJECTION                         STATUS   FACT_VERSION FACT_ROWS GENERATION\n");
    for (const ProjectionLine& p : r.projections) {
      // Cut to 34 and then padded to 34, the width the heading gives this column; the paddings of
      // 8, 12 and 9 below match the headings likewise.
      std::string name = truncate_text(fmt::format("{} -> {}", p.source, p.target), 34);
      lines.push_back(fmt::format("{} {} {} {} {}\n", pad(name, 34), pad(p.status, 8), pad(opt_number(p.fact_version), 12),
                                  pad(opt_number(p.fact_rows), 9), p.generation.value_or("")));
    }
  }
  for (const SourceErrorLine& e : r.source_errors) {
    lines.push_back(fmt::format("source_error  {}: {}\n", truncate_text(e.path, 48), truncate_text(e.error, 80)));
  }
  // Stops at the first failed write, so the lines before it may already be out.
  for (const std::string& line : lines) CORVANE_TRY(out.write(line));
  return {};
}

}  // namespace corvane::tessaly_cli::render
