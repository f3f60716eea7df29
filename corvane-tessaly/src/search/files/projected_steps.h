// The streaming shortcut for `steps` scans of ATIF and ACTF files that read
// only a few columns: each file is read record by record with the
// lightweight projected views, pushed-down step filters drop documents and
// steps before they are built, and only the requested columns are computed.
// Nothing of this path is cached. Also: the step filters derived from SQL
// filters, and the small routines they share. Pure apart from the load,
// which does blocking file I/O on the calling thread; thread safe.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-sql/src/parser/ast.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

struct FileState;
struct FileTrajectoryRuntime;

// One conjunct a step scan applies itself.
struct StepFilter {
  enum class Column : std::uint8_t { session_id, source, step_id };
  struct TextEqual { std::string value; bool negated = false; };
  struct TextIn { std::vector<std::string> values; bool negated = false; };
  struct Compare { std::string op; std::int64_t value = 0; };  // =, <>, <, <=, >, >= (step_id op value)
  struct Between { std::int64_t low = 0, high = 0; bool negated = false; };
  struct IntIn { std::vector<std::int64_t> values; bool negated = false; };
  Column column = Column::step_id;
  std::variant<TextEqual, TextIn, Compare, Between, IntIn> predicate;
};

struct FileScanSpec {
  std::optional<std::vector<std::size_t>> projection;
  std::set<std::string, std::less<>> projected_names;  // all columns without a projection
  std::vector<StepFilter> step_filters;
  // `document_id` equal to one of these (from `=`/IN filters); the rows of
  // other documents are left out of what the scan returns.
  std::optional<std::set<std::string, std::less<>>> document_ids;
};

// The `document_id` values a filter confines the column to (= or IN of
// string literals), or nullopt.
std::optional<std::set<std::string, std::less<>>> document_id_literals(const sql::Expr& filter);
// Whether `filter` is `document_id` = or IN literals (values may be bound later).
bool is_document_id_filter(const sql::Expr& filter);

// The step filters of one SQL filter, or nullopt when it does not convert
// (AND of convertible parts; session_id/source = or <> a string, IN strings;
// step_id compared with, BETWEEN or IN integer literals).
std::optional<std::vector<StepFilter>> convert_step_filter(const sql::Expr& filter);

// Every filter of `filters` on `column` accepts the value.
bool string_filters_accept(const std::vector<StepFilter>& filters, StepFilter::Column column, std::string_view value);
bool int_filters_accept(const std::vector<StepFilter>& filters, std::int64_t value);

// The `steps` columns the projected path can compute.
const std::set<std::string, std::less<>>& projected_step_columns();

// steps of "atif"/"actf", a projection narrower than the schema, every
// projected column computable.
bool scan_qualifies_for_projection(StorylineTableKind kind, SourceFormat format, const FileScanSpec& scan,
                                   const arrow::Schema& schema);

// Reads one file on the projected path; batches have `schema` (columns the
// scan does not read hold nulls or empty values). nullopt when an ACTF file
// turns out to be an event log (the caller then decodes it in full).
// Errors: the fingerprint checks, "ATIF|ACTF input {} is {} bytes, exceeding
// max_file_bytes {}", "open ATIF|ACTF input {}", "ATIF|ACTF input contains
// no trajectories", the views' and the stream reader's errors, "ATIF
// trajectory requires session_id or trajectory_id", "embedded ATIF
// trajectory requires trajectory_id", "ATIF agent.name is required", "ATIF
// agent.version is required", "duplicate ATIF|ACTF document_id '{}' in {}",
// "ACTF task_id is required", "ATIF|ACTF step_id must start from 1",
// "duplicate ATIF|ACTF step_id {} in document {}".
Result<std::optional<std::vector<arrow::RecordBatch>>> load_projected_steps(FileState& file,
                                                                           FileTrajectoryRuntime& runtime,
                                                                           SourceFormat format,
                                                                           const FileScanSpec& scan,
                                                                           const arrow::SchemaPtr& schema);

}  // namespace corvane::tessaly
