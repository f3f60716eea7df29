/*
 * Reads the steps of an ATIF or ACTF trajectory file straight into Arrow batches, filling just the
 * columns a scan names, and decides beforehand whether a scan and its SQL filters suit this path.
 * convert_step_filter turns an expression into StepFilter tests that must all hold, and the accept
 * functions apply them to sessions and steps. load_projected_steps drives the read: the JSON
 * stream hands it records, process_atif or process_actf validates them and makes Row values, and
 * Emitter cuts those into batches. One AtifContext spans the whole file, so duplicate document ids
 * are caught across records.
 */
#include "corvane-tessaly/src/search/files/projected_steps.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/common/json_stream.h"
#include "corvane-tessaly/src/formats/timestamp.h"
#include "corvane-tessaly/src/formats/views/projected_views.h"
#include "corvane-tessaly/src/search/files/file_filter.h"
#include "corvane-tessaly/src/search/files/file_trajectory_source.h"

namespace corvane::tessaly {

namespace projected_steps_impl {

using Column = StepFilter::Column;

// Strips any depth of parentheses, so ((step_id)) is seen as the column itself. The result refers
// into the caller's tree and is valid no longer than that tree.
const sql::Expr& unwrap(const sql::Expr& e) {
  const sql::Expr* at = &e;
  while (at->kind == sql::ExprKind::nested && at->args.size() == 1) at = &at->args[0];
  return *at;
}

// Matches on the last part of the name, so a qualified s.step_id counts as step_id. Any other
// column gives nullopt, which makes convert_step_filter refuse the expression.
std::optional<Column> column_of(const sql::Expr& e) {
  const sql::Expr& c = unwrap(e);
  if (c.kind != sql::ExprKind::column || c.parts.empty()) return std::nullopt;
  const std::string& name = c.parts.back().value;
  if (name == "session_id") return Column::session_id;
  if (name == "source") return Column::source;
  if (name == "step_id") return Column::step_id;
  return std::nullopt;
}

// Accepts a plain or negated whole number that fits in int64. Text such as 1.5 or 1e3 leaves
// characters unread after the digits and is refused rather than rounded, since rounding would
// change what the filter matches.
std::optional<std::int64_t> integer_literal(const sql::Expr& in) {
  const sql::Expr& e = unwrap(in);
  std::string_view text = e.text;
  bool negative = false;
  if (e.kind == sql::ExprKind::unary && e.op == "-" && e.args.size() == 1) {
    const sql::Expr& inner = unwrap(e.args[0]);
    if (inner.kind != sql::ExprKind::literal || inner.literal_kind != sql::LiteralKind::number) return std::nullopt;
    text = inner.text;
    negative = true;
  } else if (e.kind != sql::ExprKind::literal || e.literal_kind != sql::LiteralKind::number) {
    return std::nullopt;
  }
  // The magnitude is parsed unsigned and the sign applied afterwards, because the lowest int64 has
  // a magnitude one above INT64_MAX.
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if (negative) {
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Unsigned subtraction wraps, so a magnitude of 9223372036854775808 becomes INT64_MIN without
    // a signed overflow.
    return static_cast<std::int64_t>(0 - magnitude);
  }
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

// Rewrites the operator for swapped operands: 5 < step_id becomes step_id > 5. Equality and
// inequality read the same both ways and pass through.
std::string mirror(std::string_view op) {
  if (op == "<") return ">";
  if (op == "<=") return ">=";
  if (op == ">") return "<";
  if (op == ">=") return "<=";
  return std::string(op);
}

// An operator outside this list accepts the value, so it would keep a row rather than drop it.
// convert_step_filter refuses such operators before they get here.
bool compare(std::int64_t v, std::string_view op, std::int64_t w) {
  if (op == "=") return v == w;
  if (op == "<>" || op == "!=") return v != w;
  if (op == "<") return v < w;
  if (op == "<=") return v <= w;
  if (op == ">") return v > w;
  if (op == ">=") return v >= w;
  return true;
}

// The compact form of a raw JSON text; text that does not parse stays as is.
std::string compact_json(std::string_view raw) {
  auto v = json::parse(raw);
  return v ? json::to_string(*v) : std::string(raw);
}

// A metric number: an exact integer, else a finite float truncated and clamped.
std::optional<std::int64_t> metric_number(const std::optional<json::Number>& n) {
  if (!n) return std::nullopt;
  const std::string& t = n->text;
  std::int64_t v = 0;
  const char* first = t.data();
  // std::from_chars does not take a leading plus sign, so it is stepped over here; strtod below
  // accepts it by itself.
  if (!t.empty() && t[0] == '+') ++first;
  auto [end, ec] = std::from_chars(first, t.data() + t.size(), v);
  if (ec == std::errc() && end == t.data() + t.size()) return v;
  char* stop = nullptr;
  // Reached for fractions, exponents and integers beyond int64: 12.7 gives 12, -1.5 gives -1 and
  // 1e3 gives 1000. Trailing characters, infinities and NaN give no value.
  const double d = std::strtod(t.c_str(), &stop);
  if (stop != t.c_str() + t.size() || !std::isfinite(d)) return std::nullopt;
  const double truncated = std::trunc(d);
  // The bound is 2^63, as INT64_MAX has no exact double. Casting a double at or above it to int64
  // is undefined, so the clamp has to come before the cast.
  if (truncated >= 9.2233720368547758e18) return INT64_MAX;
  if (truncated <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<std::int64_t>(truncated);
}

// One output step, whichever format it came from. Fields left as nullopt become nulls in the
// batch, or empty values where the schema field is not nullable.
struct Row {
  std::string document_id, session_id;
  std::optional<std::string> run_id;
  std::int64_t step_id = 0;
  std::optional<std::string> kind;
  std::string effective_kind;
  std::optional<std::int64_t> timestamp;
  std::string source;
  std::string message_json;
  std::optional<std::string> reasoning_content, reasoning_effort_json, metrics, model_name, extra;
  std::optional<std::int64_t> llm_call_count, latency, ttft;
  std::optional<bool> is_copied_context;
  bool had_observation = false;
};

using Cell = std::variant<std::monostate, std::string, std::int64_t, bool>;

// Turns a missing value into the monostate, which build_batch treats the same way as a column that
// was not asked for.
template <class T>
Cell opt(const std::optional<T>& v) {
  if (!v) return std::monostate{};
  return Cell(*v);
}

// Looks a value up by column name. A name with no branch, such as finished_at, gives the monostate
// and so ends up null or empty instead of failing the scan.
Cell cell_of(const Row& r, std::string_view column, const std::string& file) {
  if (column == "document_id") return r.document_id;
  if (column == "session_id") return r.session_id;
  if (column == "run_id") return opt(r.run_id);
  if (column == "step_id") return r.step_id;
  if (column == "kind") return opt(r.kind);
  if (column == "effective_kind") return r.effective_kind;
  if (column == "timestamp") return opt(r.timestamp);
  if (column == "source") return r.source;
  if (column == "message_json") return r.message_json;
  if (column == "reasoning_content") return opt(r.reasoning_content);
  if (column == "reasoning_effort_json") return opt(r.reasoning_effort_json);
  if (column == "metrics") return opt(r.metrics);
  if (column == "model_name") return opt(r.model_name);
  if (column == "llm_call_count") return opt(r.llm_call_count);
  if (column == "is_copied_context") return opt(r.is_copied_context);
  if (column == "latency") return opt(r.latency);
  if (column == "ttft") return opt(r.ttft);
  if (column == "had_observation") return r.had_observation;
  if (column == "extra") return opt(r.extra);
  if (column == "_file_") return file;
  return std::monostate{};
}

// Builds a column for every schema field, projected or not, so the batch always has the full
// schema and column positions stay put. Unprojected columns hold nulls or empty values.
Result<arrow::RecordBatch> build_batch(const std::vector<Row>& rows, const arrow::SchemaPtr& schema,
                                       const FileScanSpec& scan, const std::string& file) {
  std::vector<arrow::Array> columns;
  for (const arrow::Field& f : schema->fields) {
    const bool wanted = scan.projected_names.contains(f.name);
    CORVANE_ASSIGN_OR_RETURN(std::unique_ptr<arrow::ArrayBuilder> builder, arrow::make_builder(f.type));
    for (const Row& r : rows) {
      const Cell c = wanted ? cell_of(r, f.name, file) : Cell{};
      if (std::holds_alternative<std::monostate>(c)) {
        // A field that is not nullable must not receive a null, so it gets the type's empty value
        // as a placeholder.
        f.nullable ? builder->append_null() : builder->append_empty();
      } else if (const auto* s = std::get_if<std::string>(&c)) {
        // The cell's type must fit the builder made from the schema type. A mismatch is an error
        // here rather than a converted value.
        auto* b = dynamic_cast<arrow::StringBuilder*>(builder.get());
        if (!b) return fail(fmt::format("unsupported projected steps column '{}'", f.name));
        b->append(*s);
      } else if (const auto* i = std::get_if<std::int64_t>(&c)) {
        // Integer cells serve two column types: counts, ids and durations go to an int64 builder,
        // while timestamp goes to a timestamp builder as Unix nanoseconds, unscaled.
        if (auto* b = dynamic_cast<arrow::Int64Builder*>(builder.get())) {
          b->append(*i);
        } else if (auto* t = dynamic_cast<arrow::TimestampBuilder*>(builder.get())) {
          t->append(*i);
        } else {
          return fail(fmt::format("unsupported projected steps column '{}'", f.name));
        }
      } else {
        auto* b = dynamic_cast<arrow::BooleanBuilder*>(builder.get());
        if (!b) return fail(fmt::format("unsupported projected steps column '{}'", f.name));
        b->append(std::get<bool>(c));
      }
    }
    CORVANE_ASSIGN_OR_RETURN(arrow::Array a, builder->finish());
    columns.push_back(std::move(a));
  }
  auto batch = arrow::RecordBatch::make(schema, std::move(columns), static_cast<std::int64_t>(rows.size()));
  if (!batch) return fail(std::move(batch.error()).context("build projected steps batch"));
  return batch;
}

// Collects rows and cuts them into batches as they fill.
struct Emitter {
  // The reference members borrow from load_projected_steps, so an Emitter must not outlive that
  // call.
  const arrow::SchemaPtr& schema;
  const FileScanSpec& scan;
  const std::string& file;
  // The row count at which a batch is cut. Zero behaves like one, because the test runs after a
  // row has been added.
  std::uint64_t batch_size;
  FileTrajectoryQueryMetricCounters& metrics;
  std::vector<Row> buffer;
  std::vector<arrow::RecordBatch> out;

  // Takes the rows of one document, orders them by step_id and moves them out of the caller's
  // vector. Documents keep their file order, and batches ignore document borders: with batch_size
  // 3, two documents of two rows give one batch of three and leave one row in the buffer.
  Status emit(std::vector<Row>& rows) {
    // The callers reject duplicate step ids beforehand, so there are no ties and an unstable sort
    // gives a fixed order.
    std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.step_id < b.step_id; });
    metrics.rows_emitted += rows.size();
    for (Row& r : rows) {
      buffer.push_back(std::move(r));
      if (buffer.size() >= batch_size) CORVANE_TRY(flush());
    }
    return {};
  }
  // Must be called once more after the last document, or a partly filled buffer would be lost.
  // With nothing buffered it does nothing, so no empty batch is produced.
  Status flush() {
    if (buffer.empty()) return {};
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch b, build_batch(buffer, schema, scan, file));
    metrics.projected_arrow_bytes += static_cast<std::uint64_t>(b.total_buffer_size());
    out.push_back(std::move(b));
    buffer.clear();
    return {};
  }
};

// Text that does not parse as a timestamp gives a null instead of failing the file.
std::optional<std::int64_t> timestamp_nanos(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = parse_timestamp_text(*text);
  if (!t) return std::nullopt;
  return t->unix_nanos;
}

// Shared by all records of one file and passed down through nested trajectories. process_actf uses
// it as well, despite the name.
struct AtifContext {
  const FileScanSpec& scan;
  const std::string& path;
  FileTrajectoryQueryMetricCounters& metrics;
  Emitter& emitter;
  // Document ids seen so far in this file; a second insert of the same id fails the load.
  std::set<std::string> documents;
};

// Validates one trajectory, emits its accepted steps, then recurses into its subagents, so a
// parent's rows come before those of its children. outer_session is the enclosing trajectory's
// resolved session and is used just for embedded ones.
Status process_atif(AtifContext& ctx, const ProjectedAtifTrajectory& t, const std::optional<std::string>& outer_session,
                    bool embedded) {
  // The first usable source wins: the trajectory's own session_id, then the enclosing session if
  // embedded, then trajectory_id. An embedded trajectory without a session_id is therefore filed
  // under its parent's session.
  std::string session;
  if (t.session_id && !t.session_id->empty()) {
    session = *t.session_id;
  } else if (embedded && outer_session) {
    session = *outer_session;
  } else if (t.trajectory_id && !t.trajectory_id->empty()) {
    session = *t.trajectory_id;
  } else {
    return fail("ATIF trajectory requires session_id or trajectory_id");
  }
  // An embedded trajectory that fell back on its session as document id would clash with others
  // sharing that session, so it has to bring its own id.
  if (embedded && (!t.trajectory_id || t.trajectory_id->empty())) return fail("embedded ATIF trajectory requires trajectory_id");
  const std::string document = t.trajectory_id ? *t.trajectory_id : session;
  if (t.agent.name.empty()) return fail("ATIF agent.name is required");
  if (t.agent.version.empty()) return fail("ATIF agent.version is required");
  // This and the checks above run before pruning, so a session filter does not hide a malformed or
  // duplicate document.
  if (!ctx.documents.insert(document).second) {
    return fail(fmt::format("duplicate ATIF document_id '{}' in {}", document, ctx.path));
  }
  ++ctx.metrics.documents_scanned;
  // Uses step_count, as the pruned branch below does, so a skipped document adds the same number
  // to rows scanned and rows pruned.
  ctx.metrics.rows_scanned += t.step_count;
  const auto& filters = ctx.scan.step_filters;
  // Either the projection reader has already marked the steps as pruned, or the session resolved
  // above fails the filter. The second test is needed because that session may be inherited or
  // taken from trajectory_id.
  if (t.steps_pruned || !string_filters_accept(filters, Column::session_id, session)) {
    ++ctx.metrics.documents_pruned;
    ctx.metrics.rows_pruned += t.step_count;
  } else {
    std::set<std::int64_t> seen;
    std::vector<Row> rows;
    for (const ProjectedAtifStep& s : t.steps) {
      if (s.step_id <= 0) return fail("ATIF step_id must start from 1");
      // Ids are checked before the filters, so a duplicate is reported even when the filters would
      // drop both steps.
      if (!seen.insert(s.step_id).second) {
        return fail(fmt::format("duplicate ATIF step_id {} in document {}", s.step_id, document));
      }
      if (!string_filters_accept(filters, Column::source, s.source) || !int_filters_accept(filters, s.step_id)) {
        ++ctx.metrics.rows_pruned;
        continue;
      }
      Row r;
      r.document_id = document;
      r.session_id = session;
      r.step_id = s.step_id;
      // kind stays null unless it is set here, while effective_kind always gets a value. An agent
      // step with tool calls is autonomous in both; without them kind is null and effective_kind
      // is dialogue. An unrecognized source gets dialogue in both.
      if (s.source == "user") {
        r.effective_kind = "dialogue";
      } else if (s.source == "system") {
        r.effective_kind = "internal";
      } else if (s.source == "agent") {
        if (s.has_tool_calls) r.kind = "autonomous";
        r.effective_kind = s.has_tool_calls ? "autonomous" : "dialogue";
      } else {
        r.kind = "dialogue";
        r.effective_kind = "dialogue";
      }
      r.timestamp = timestamp_nanos(s.timestamp);
      r.source = s.source;
      // A missing message becomes the JSON text null, not a null cell, so message_json always
      // holds JSON.
      r.message_json = s.message ? json::to_string(*s.message) : "null";
      r.reasoning_content = s.reasoning_content;
      if (s.reasoning_effort) r.reasoning_effort_json = json::to_string(*s.reasoning_effort);
      if (s.metrics_json) {
        r.metrics = compact_json(*s.metrics_json);
        if (auto m = read_metrics_projection(*s.metrics_json)) {
          // The first of the three names that yields a number is used. A latency_ms of 0 counts as
          // found, since the test is for presence and not for a nonzero value.
          r.latency = metric_number(m->latency_ms);
          if (!r.latency) r.latency = metric_number(m->elapsed_ms);
          if (!r.latency) r.latency = metric_number(m->duration_ms);
          r.ttft = metric_number(m->ttft_ms);
        }
      }
      r.model_name = s.model_name;
      r.llm_call_count = s.llm_call_count;
      r.is_copied_context = s.is_copied_context;
      r.had_observation = s.has_observation;
      if (s.extra_json) r.extra = compact_json(*s.extra_json);
      rows.push_back(std::move(r));
    }
    CORVANE_TRY(ctx.emitter.emit(rows));
  }
  // Runs for a pruned document too, because a subagent can carry a session of its own that passes
  // the filter.
  for (const ProjectedAtifTrajectory& sub : t.subagent_trajectories) {
    CORVANE_TRY(process_atif(ctx, sub, session, true));
  }
  return {};
}

// Each attempt becomes a document of its own. Unlike process_atif there is no separate session:
// the document id doubles as session_id, and task_id becomes run_id.
Status process_actf(AtifContext& ctx, const ProjectedActfDocument& d) {
  if (trim_json_whitespace(d.task_id).empty()) return fail("ACTF task_id is required");
  const auto& filters = ctx.scan.step_filters;
  for (const ProjectedActfAttempt& a : d.attempts) {
    // The suffix appears once there are at least two attempts: task t1 with attempts 1 and 2 gives
    // t1#attempt-1 and t1#attempt-2, while a lone attempt is just t1. Attempts that repeat an id
    // fail the duplicate check below.
    const std::string document = d.attempts.size() < 2 ? d.task_id : fmt::format("{}#attempt-{}", d.task_id, a.attempt_id);
    if (!ctx.documents.insert(document).second) {
      return fail(fmt::format("duplicate ACTF document_id '{}' in {}", document, ctx.path));
    }
    ++ctx.metrics.documents_scanned;
    ctx.metrics.rows_scanned += a.steps.size();
    if (!string_filters_accept(filters, Column::session_id, document)) {
      ++ctx.metrics.documents_pruned;
      ctx.metrics.rows_pruned += a.steps.size();
      continue;
    }
    std::set<std::int64_t> seen;
    std::vector<Row> rows;
    for (const ProjectedActfStep& s : a.steps) {
      if (s.step_id <= 0) return fail("ACTF step_id must start from 1");
      if (!seen.insert(s.step_id).second) {
        return fail(fmt::format("duplicate ACTF step_id {} in document {}", s.step_id, document));
      }
      // ACTF steps all have the source agent, so a filter such as source = 'user' drops every one
      // of them, though their ids are still validated first.
      if (!string_filters_accept(filters, Column::source, "agent") || !int_filters_accept(filters, s.step_id)) {
        ++ctx.metrics.rows_pruned;
        continue;
      }
      Row r;
      r.document_id = document;
      r.session_id = document;
      r.run_id = d.task_id;
      r.step_id = s.step_id;
      if (s.has_tools) r.kind = "autonomous";
      r.effective_kind = s.has_tools ? "autonomous" : "dialogue";
      r.timestamp = timestamp_nanos(s.started_at);
      r.source = "agent";
      // Content is plain text here, so it is encoded as a JSON string; missing content becomes an
      // empty JSON string, where ATIF writes null.
      r.message_json = json::to_string(json::Value(s.content.value_or("")));
      r.reasoning_content = s.reasoning_content;
      if (s.metric_json) {
        r.metrics = compact_json(*s.metric_json);
        if (auto m = read_actf_metric_projection(*s.metric_json)) r.latency = metric_number(m->llm_infer_ms);
      }
      r.llm_call_count = 1;
      r.had_observation = s.has_observation;
      rows.push_back(std::move(r));
    }
    CORVANE_TRY(ctx.emitter.emit(rows));
  }
  return {};
}

}  // namespace projected_steps_impl

// Turns a filter into tests that are joined by AND, or gives nullopt if any part of it has no
// exact equivalent. For example, 5 < step_id AND source = 'agent' becomes step_id > 5 and source
// equal to agent. OR is among the forms refused.
std::optional<std::vector<StepFilter>> convert_step_filter(const sql::Expr& filter_in) {
  using namespace projected_steps_impl;
  const sql::Expr& e = unwrap(filter_in);
  if (e.kind == sql::ExprKind::binary && e.op == "AND" && e.args.size() == 2) {
    auto a = convert_step_filter(e.args[0]);
    auto b = convert_step_filter(e.args[1]);
    // One side that cannot be converted refuses the whole AND, so the caller never gets a list
    // that covers half of its filter.
    if (!a || !b) return std::nullopt;
    a->insert(a->end(), b->begin(), b->end());
    return a;
  }
  if (e.kind == sql::ExprKind::binary && e.args.size() == 2) {
    static const std::set<std::string, std::less<>> kOps = {"=", "<>", "!=", "<", "<=", ">", ">="};
    if (!kOps.contains(e.op)) return std::nullopt;
    // The column may stand on either side. If both sides are columns, the left one is taken and
    // the right one then fails as a literal, which gives nullopt.
    const bool column_left = column_of(e.args[0]).has_value();
    const sql::Expr& col = column_left ? e.args[0] : e.args[1];
    const sql::Expr& lit = column_left ? e.args[1] : e.args[0];
    const std::optional<Column> c = column_of(col);
    if (!c) return std::nullopt;
    const std::string op = column_left ? std::string(e.op) : mirror(e.op);
    if (*c == Column::step_id) {
      const auto v = integer_literal(lit);
      if (!v) return std::nullopt;
      // Both spellings of inequality are stored as <>, so later code sees one form.
      return std::vector<StepFilter>{{Column::step_id, StepFilter::Compare{op == "!=" ? "<>" : op, *v}}};
    }
    // Text columns support equality and inequality only; ordering comparisons on text are refused.
    if ((op != "=" && op != "<>" && op != "!=") || !is_non_null_text_literal(unwrap(lit))) return std::nullopt;
    return std::vector<StepFilter>{{*c, StepFilter::TextEqual{unwrap(lit).text, op != "="}}};
  }
  if (e.kind == sql::ExprKind::between && e.args.size() == 3 && column_of(e.args[0]) == Column::step_id) {
    const auto low = integer_literal(e.args[1]);
    const auto high = integer_literal(e.args[2]);
    if (!low || !high) return std::nullopt;
    return std::vector<StepFilter>{{Column::step_id, StepFilter::Between{*low, *high, e.negated}}};
  }
  // The first argument is the tested column and the rest are the list. One unsuitable element,
  // NULL included, refuses the whole list: in SQL a NOT IN over a list with NULL is never true,
  // which a plain membership test cannot express.
  if (e.kind == sql::ExprKind::in_list && !e.args.empty()) {
    const std::optional<Column> c = column_of(e.args[0]);
    if (!c) return std::nullopt;
    if (*c == Column::step_id) {
      StepFilter::IntIn in{{}, e.negated};
      for (std::size_t i = 1; i < e.args.size(); ++i) {
        const auto v = integer_literal(e.args[i]);
        if (!v) return std::nullopt;
        in.values.push_back(*v);
      }
      return std::vector<StepFilter>{{Column::step_id, std::move(in)}};
    }
    StepFilter::TextIn in{{}, e.negated};
    for (std::size_t i = 1; i < e.args.size(); ++i) {
      if (!is_non_null_text_literal(unwrap(e.args[i]))) return std::nullopt;
      in.values.push_back(unwrap(e.args[i]).text);
    }
    return std::vector<StepFilter>{{*c, std::move(in)}};
  }
  return std::nullopt;
}

// Recognizes document_id = literal, in either order, and a non-negated IN list of literals.
// Numbers and NULL pass here as well; document_id_literals is the stricter one.
bool is_document_id_filter(const sql::Expr& filter_in) {
  using namespace projected_steps_impl;
  const sql::Expr& e = unwrap(filter_in);
  auto is_doc = [](const sql::Expr& c) {
    const sql::Expr& u = unwrap(c);
    return u.kind == sql::ExprKind::column && !u.parts.empty() && u.parts.back().value == "document_id";
  };
  auto is_literal = [](const sql::Expr& c) { return unwrap(c).kind == sql::ExprKind::literal; };
  if (e.kind == sql::ExprKind::binary && e.op == "=" && e.args.size() == 2) {
    return (is_doc(e.args[0]) && is_literal(e.args[1])) || (is_doc(e.args[1]) && is_literal(e.args[0]));
  }
  if (e.kind == sql::ExprKind::in_list && !e.negated && !e.args.empty() && is_doc(e.args[0])) {
    return std::all_of(e.args.begin() + 1, e.args.end(), is_literal);
  }
  return false;
}

// Gives the ids a filter can match, with repeats merged: IN ('a', 'a', 'b') gives a and b. nullopt
// means the ids cannot be named, which is not the same as an empty set.
std::optional<std::set<std::string, std::less<>>> document_id_literals(const sql::Expr& filter_in) {
  using namespace projected_steps_impl;
  if (!is_document_id_filter(filter_in)) return std::nullopt;
  const sql::Expr& e = unwrap(filter_in);
  std::set<std::string, std::less<>> out;
  // An equality may have its column on either side, so both arguments are visited and the column
  // is skipped in the loop. In a list the column is always argument 0.
  const std::size_t first = e.kind == sql::ExprKind::binary ? 0 : 1;
  for (std::size_t i = first; i < e.args.size(); ++i) {
    const sql::Expr& v = unwrap(e.args[i]);
    if (v.kind == sql::ExprKind::column) continue;
    if (!is_non_null_text_literal(v)) return std::nullopt;  // a bound NULL or number matches nothing we can name
    out.insert(v.text);
  }
  return out;
}

// All tests on this column must pass, and tests on other columns are ignored, so a list without a
// matching test accepts. With source <> 'user', the value user compares equal, which matches the
// negated flag and rejects it, while agent passes.
bool string_filters_accept(const std::vector<StepFilter>& filters, StepFilter::Column column, std::string_view value) {
  for (const StepFilter& f : filters) {
    if (f.column != column) continue;
    if (const auto* eq = std::get_if<StepFilter::TextEqual>(&f.predicate)) {
      if ((eq->value == value) == eq->negated) return false;
    } else if (const auto* in = std::get_if<StepFilter::TextIn>(&f.predicate)) {
      const bool found = std::find(in->values.begin(), in->values.end(), value) != in->values.end();
      if (found == in->negated) return false;
    }
  }
  return true;
}

// The step_id counterpart of string_filters_accept, with the same rule for negation. BETWEEN
// includes both bounds: under NOT BETWEEN 2 AND 4 the value 3 is rejected and 5 passes.
bool int_filters_accept(const std::vector<StepFilter>& filters, std::int64_t value) {
  using namespace projected_steps_impl;
  for (const StepFilter& f : filters) {
    if (f.column != Column::step_id) continue;
    if (const auto* c = std::get_if<StepFilter::Compare>(&f.predicate)) {
      if (!compare(value, c->op, c->value)) return false;
    } else if (const auto* b = std::get_if<StepFilter::Between>(&f.predicate)) {
      if ((b->low <= value && value <= b->high) == b->negated) return false;
    } else if (const auto* in = std::get_if<StepFilter::IntIn>(&f.predicate)) {
      const bool found = std::find(in->values.begin(), in->values.end(), value) != in->values.end();
      if (found == in->negated) return false;
    }
  }
  return true;
}

// The columns this path can answer. A name outside the set makes scan_qualifies_for_projection
// refuse, so a new column needs an entry here and a branch in cell_of.
const std::set<std::string, std::less<>>& projected_step_columns() {
  static const std::set<std::string, std::less<>> columns = {
      "document_id",    "session_id",     "run_id",      "step_id",           "kind",    "effective_kind",
      "timestamp",      "finished_at",    "source",      "message_json",      "reasoning_content",
      "reasoning_effort_json", "metrics", "model_name",  "llm_call_count",    "is_copied_context",
      "latency",        "ttft",           "had_observation", "extra",       "_file_"};
  return columns;
}

bool scan_qualifies_for_projection(StorylineTableKind kind, SourceFormat format, const FileScanSpec& scan,
                                   const arrow::Schema& schema) {
  if (kind != StorylineTableKind::steps || (format != SourceFormat::atif && format != SourceFormat::actf)) return false;
  // Without a projection, or with one as wide as the schema, there are no columns to leave out, so
  // the scan does not qualify.
  if (!scan.projection || scan.projection->size() >= schema.fields.size()) return false;
  return std::all_of(scan.projected_names.begin(), scan.projected_names.end(),
                     [](const std::string& n) { return projected_step_columns().contains(n); });
}

// Loads one file into batches. An error ends the load, while an empty optional means that this
// path declines an ACTF input and the full reader should decide.
Result<std::optional<std::vector<arrow::RecordBatch>>> load_projected_steps(FileState& state,
                                                                           FileTrajectoryRuntime& runtime,
                                                                           SourceFormat format,
                                                                           const FileScanSpec& scan,
                                                                           const arrow::SchemaPtr& schema) {
  using namespace projected_steps_impl;
  const bool atif = format == SourceFormat::atif;
  const std::string_view label = atif ? "ATIF" : "ACTF";
  auto& metrics = *runtime.metrics.inner;
  const LocalQueryInputFile& file = state.file;
  // Held until the function returns, so opening, reading and parsing all happen under the permit.
  FileReadLimiter::Permit permit = runtime.limiter.acquire();
  // Comes before the size test, which relies on the fingerprint's size still being that of the
  // file.
  CORVANE_TRY(check_query_file_unchanged(file));
  if (file.fingerprint.size > runtime.options.max_file_bytes) {
    return fail(fmt::format("{} input {} is {} bytes, exceeding max_file_bytes {}", label, file.path.string(),
                            file.fingerprint.size, runtime.options.max_file_bytes));
  }
  auto source = FdByteSource::open(file.path.string());
  if (!source) return fail(std::move(source.error()).context(fmt::format("open {} input {}", label, file.path.string())));
  // The limit is the largest possible value, so the wrapper serves as a byte counter for
  // source_bytes_read.
  BoundedByteSource counted(*source, UINT64_MAX);
  BufferedInput input(counted);
  metrics.raise_streaming_peak(65536);

  RequestedColumns requested(scan.projected_names.begin(), scan.projected_names.end());
  Emitter emitter{schema, scan, file.relative_path, runtime.options.batch_size, metrics, {}, {}};
  const std::string path = file.path.string();
  AtifContext ctx{scan, path, metrics, emitter, {}};
  // Lets the reader test a session while it parses. process_atif repeats the test on the session
  // it resolves, so the result does not depend on this callback alone.
  AtifProjectionRequest atif_request{requested, [&](std::string_view session) {
                                       return string_filters_accept(scan.step_filters, Column::session_id, session);
                                     }};
  // Handles one record, whether it came from a stream of records or was the whole file. The
  // context and emitter carry over from call to call.
  auto process = [&](std::string_view bytes) -> Status {
    metrics.raise_streaming_peak(bytes.size() + 65536);
    ++metrics.streamed_records;
    if (atif) {
      CORVANE_ASSIGN_OR_RETURN(ProjectedAtifTrajectory t, read_projected_atif_trajectory(bytes, atif_request));
      return process_atif(ctx, t, std::nullopt, false);
    }
    CORVANE_ASSIGN_OR_RETURN(ProjectedActfDocument d, read_projected_actf_document(bytes, requested));
    return process_actf(ctx, d);
  };
  JsonStreamConsumer consumer;
  consumer.record = [&](std::string_view bytes, JsonRecordPosition position) -> Status {
    if (auto done = process(bytes); !done) return fail(std::move(done.error()).context(position.text()));
    return {};
  };
  // A file holding one document is read into memory whole and then takes the same route as a
  // streamed record, without a record position in its errors.
  consumer.single = [&](BufferedInput& in) -> Status {
    std::string whole;
    CORVANE_TRY(in.read_to_end(whole));
    return process(whole);
  };
  auto summary = read_json_stream(file.relative_path, input, runtime.options.max_record_bytes, consumer);
  if (!summary) {
    // The full ACTF reader also takes the trajectory forms the projected view
    // refuses (an event log, null, a dump string): it decides instead.
    if (!atif) return std::optional<std::vector<arrow::RecordBatch>>();
    // Compares message text, so this has to stay in step with the wording used by the JSON stream
    // reader.
    if (summary.error().root_message() == "JSON array contains no objects") {
      return fail(fmt::format("{} input contains no trajectories", label));
    }
    return fail(std::move(summary.error()).context(fmt::format("parse projected {} input {}", label, path)));
  }
  if (summary->records == 0) return fail(fmt::format("{} input contains no trajectories", label));
  // Cuts the last, partly filled batch; it has to come before emitter.out is moved into the
  // result.
  CORVANE_TRY(emitter.flush());
  metrics.source_bytes_read += counted.bytes_read();
  ++metrics.files_parsed;
  ++metrics.projected_files;
  // Checked again after the read, so rows from a file that changed in the meantime are refused
  // instead of returned.
  CORVANE_TRY(check_query_file_unchanged(file));
  return std::optional<std::vector<arrow::RecordBatch>>(std::move(emitter.out));
}

}  // namespace corvane::tessaly
