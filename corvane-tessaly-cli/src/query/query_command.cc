// `tessaly query`: one read-only SQL statement over one Dataset (mounted as
// `dataset`) or several (`--mount NAME=DATASET`), printed as a table, JSONL
// or CSV, followed by one metadata line on the diagnostic stream.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "corvane-base/src/utf8.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/query/query_session.h"
#include "corvane-tessaly-cli/src/render/output_form.h"
#include "corvane-tessaly-cli/src/render/query_output.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly/src/search/session/catalog_session.h"

namespace corvane::tessaly_cli {
namespace query_command_detail {

// The limit is inclusive: a text of exactly 1048576 bytes is accepted and one of 1048577 is
// refused.
constexpr std::size_t kMaxSqlBytes = 1048576;

// Reads at most one byte more than the limit, so an oversized input is
// detected without reading all of it.
Result<std::string> read_capped(Reader& reader) {
  std::string text;
  char chunk[65536];
  while (text.size() <= kMaxSqlBytes) {
    // The request shrinks near the limit so the text stops at kMaxSqlBytes + 1 bytes: with 1048570
    // bytes held, at most 7 more are asked for. The extra byte is what tells an oversized text
    // from one that is exactly full.
    const std::size_t want = std::min(sizeof chunk, kMaxSqlBytes + 1 - text.size());
    CORVANE_ASSIGN_OR_RETURN(std::size_t got, reader.read(std::span<char>(chunk, want)));
    // Zero bytes means end of input; a short read just goes round the loop again.
    if (got == 0) break;
    text.append(chunk, got);
  }
  return text;
}

Result<std::string> read_sql_source(const std::string& file, Reader& in) {
  std::string text;
  if (file == "-") {
    auto read = read_capped(in);
    if (!read) return fail(std::move(read).error().context("read SQL from stdin"));
    text = std::move(*read);
  } else {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error(Detail::io, std::strerror(errno)).context(fmt::format("open SQL file {}", file)));
    FdReader reader(fd);
    // The result is examined only after the close, so a failed read releases the descriptor as
    // well.
    auto read = read_capped(reader);
    ::close(fd);
    if (!read) return fail(std::move(read).error().context(fmt::format("read SQL file {}", file)));
    text = std::move(*read);
  }
  // Size comes before encoding because the capped read may have cut a multi-byte character in two,
  // which would then be reported as bad UTF-8 instead of as too long.
  if (text.size() > kMaxSqlBytes) return fail(fmt::format("SQL input exceeds the {}-byte limit", kMaxSqlBytes));
  if (!is_valid_utf8(text)) return fail("SQL input is not valid UTF-8");
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) return fail("SQL statement must not be empty");
  return text;
}

struct SqlAndDataset {
  std::string sql;
  std::optional<std::string> dataset;  // the reference as given; none: the default Dataset
};

// The meaning of a positional depends on where the SQL comes from. Without --sql or --file, one
// positional is the SQL and two are Dataset then SQL, so `query D S` runs S over D. With either
// option, a single positional is the Dataset.
Result<SqlAndDataset> choose_sql_and_dataset(const QueryArgs& args, Reader& in) {
  std::optional<std::string> from_option;
  // When both options are set the text of --sql is used and the file is not opened.
  if (args.sql_option) {
    from_option = *args.sql_option;
  } else if (args.file) {
    CORVANE_ASSIGN_OR_RETURN(from_option, read_sql_source(*args.file, in));
  }
  const int positionals = (args.dataset_uri ? 1 : 0) + (args.sql ? 1 : 0);
  // Mounts already name the Datasets, so no positional may do so: the SQL must come from exactly
  // one place, an option or a lone positional.
  if (!args.datasets.empty()) {
    if (from_option && positionals == 0) return SqlAndDataset{*from_option, std::nullopt};
    // A lone positional is the SQL whichever of the two fields holds it, hence the look at both.
    if (!from_option && positionals == 1) return SqlAndDataset{args.dataset_uri ? *args.dataset_uri : *args.sql, std::nullopt};
    return fail("query with --mount requires exactly one of --sql or --file");
  }
  if (!from_option) {
    if (positionals == 1) return SqlAndDataset{args.dataset_uri ? *args.dataset_uri : *args.sql, std::nullopt};
    if (positionals == 2) return SqlAndDataset{*args.sql, *args.dataset_uri};
    return fail("query requires exactly one of --sql or --file");
  }
  if (positionals == 2) return fail("query requires exactly one of --sql or --file");
  // The SQL is settled by now, so a lone positional names the Dataset; with none, the empty value
  // selects the default.
  return SqlAndDataset{*from_option, args.dataset_uri ? args.dataset_uri : args.sql};
}

std::string_view form_name(render::OutputForm form) {
  switch (form) {
    case render::OutputForm::table: return "table";
    case render::OutputForm::csv: return "csv";
    // Matches run_query, which writes the JSON lines unchanged for each form other than table and
    // csv.
    default: return "jsonl";
  }
}

}  // namespace query_command_detail

using namespace query_command_detail;

// The whole result is buffered and rendered before the first write, so a limit, a timeout or a
// decoding failure leaves no partial output behind.
Status run_query(Runtime&, QueryArgs args, Reader& in, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                 bool stdout_is_terminal) {
  CORVANE_ASSIGN_OR_RETURN(SqlAndDataset chosen, choose_sql_and_dataset(args, in));
  std::optional<std::string> location;
  std::vector<std::string> mounts;
  if (args.datasets.empty()) {
    CORVANE_ASSIGN_OR_RETURN(location, settings::resolve_dataset_arg_or_default(chosen.dataset, config));
  } else {
    for (const std::string& text : args.datasets) {
      // Only the first `=` separates, so a location may contain one itself: `a=/x=y` gives the
      // name `a` and the location `/x=y`.
      const auto eq = text.find('=');
      if (eq == std::string::npos) return fail("--mount must use NAME=DATASET");
      if (eq == 0) return fail("--mount name must not be empty");
      CORVANE_ASSIGN_OR_RETURN(std::string resolved, settings::resolve_dataset_reference(text.substr(eq + 1), config, true));
      // Joined again as NAME=location because open_query_mounts takes that form and splits it at
      // the first `=` too.
      mounts.push_back(text.substr(0, eq) + "=" + resolved);
    }
  }
  if (args.max_output_rows == 0) return fail("--max-output-rows must be greater than zero");
  if (args.max_output_bytes == 0) return fail("--max-output-bytes must be greater than zero");
  if (args.timeout_seconds == 0) return fail("--timeout-seconds must be greater than zero");

  CORVANE_ASSIGN_OR_RETURN(QueryMounts opened, open_query_mounts(location, mounts, args.max_files, args.max_entries));
  CORVANE_ASSIGN_OR_RETURN(tessaly::CatalogQueryEngine engine, tessaly::open_catalog_query_session(opened.snapshot));

  render::BoundedResultBuffer buffer(args.max_output_bytes);
  auto streamed = stream_sql_jsonl(*engine.session, chosen.sql, args.max_output_rows, buffer,
                                   std::chrono::seconds(args.timeout_seconds),
                                   fmt::format("Dataset query timed out after {} seconds", args.timeout_seconds),
                                   engine.join_check);
  // Must come before the check of `streamed`: a refused write also makes that an error, and the
  // user would then see the encoding failure instead of the limit that caused it.
  if (buffer.exceeded()) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("SQL result exceeds max_output_bytes limit of {}", args.max_output_bytes)));
  }
  if (!streamed) return fail(std::move(streamed).error());
  // A cut result is refused as a whole; the rows already buffered are not printed.
  if (streamed->truncated) {
    return fail(cli_boundary_error(ErrorKind::resource_exhausted,
                                   fmt::format("SQL result exceeds max_output_rows limit of {}", args.max_output_rows)));
  }

  if (!is_valid_utf8(buffer.bytes())) return fail("query JSONL is not UTF-8");
  const render::OutputForm form = render::resolve_query_format(args.format, stdout_is_terminal, args.output != "-");
  std::string rendered;
  if (form == render::OutputForm::table || form == render::OutputForm::csv) {
    // Table and CSV are built from the buffered JSON lines, so all forms share one streaming path.
    CORVANE_ASSIGN_OR_RETURN(render::QueryRows rows, render::decode_query_rows(buffer.bytes()));
    if (form == render::OutputForm::table) {
      CORVANE_ASSIGN_OR_RETURN(rendered, render::render_query_table(rows));
    } else {
      rendered = render::render_query_csv(rows);
    }
  } else {
    rendered = buffer.take();
  }
  // The byte limit applies a second time because the rendered text can differ in size from the
  // JSON lines the buffer measured.
  CORVANE_TRY(check_max_output_bytes(rendered.size(), args.max_output_bytes, "encoded SQL result"));
  CORVANE_TRY(render::write_query_output(args.output, rendered, args.overwrite, out));
  // Written last, so the line appears only once the result is out. If it fails, the command fails
  // although its result has been delivered.
  if (auto written = diag.write(fmt::format("snapshot_id={} datasets={} rows={} format={} output_bytes={}\n",
                                            opened.snapshot->snapshot_id, opened.names, streamed->rows,
                                            form_name(form), rendered.size()));
      !written) {
    return fail(std::move(written).error().context("write Tessaly query metadata"));
  }
  return {};
}

}  // namespace corvane::tessaly_cli
