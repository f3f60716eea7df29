#include "corvane-tessaly/src/store/storyline/table_batches.h"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {
namespace table_batches_detail {

using arrow::Array;

// Builds columns one pass each, in schema order; the first failure is kept
// and later columns are skipped.
template <class Row>
class ColumnSet {
 public:
  explicit ColumnSet(std::span<const Row> rows) : rows_(rows) { columns_.reserve(32); }

  // `get(row)` gives a std::string_view / std::string.
  template <class Get>
  void text(Get get) {
    arrow::StringBuilder b;
    b.reserve(size());
    using Out = decltype(get(std::declval<const Row&>()));
    if constexpr (std::is_reference_v<Out> || std::is_same_v<std::remove_cv_t<Out>, std::string_view>) {
      // Views of the rows: measured first, then copied once.
      std::size_t bytes = 0;
      for (const Row& row : rows_) bytes += std::string_view(get(row)).size();
      b.reserve_bytes(static_cast<std::int64_t>(bytes));
      for (const Row& row : rows_) b.append(get(row));
    } else {
      std::vector<std::optional<std::string>> values;
      values.reserve(rows_.size());
      for (const Row& row : rows_) values.emplace_back(get(row));
      append_owned(b, values);
    }
    finish(b);
  }
  // `get(row)` gives a const std::optional<std::string>&.
  template <class Get>
  void optional_text(Get get) {
    arrow::StringBuilder b;
    b.reserve(size());
    std::size_t bytes = 0;
    for (const Row& row : rows_) {
      const auto& v = get(row);
      if (v) bytes += v->size();
    }
    b.reserve_bytes(static_cast<std::int64_t>(bytes));
    for (const Row& row : rows_) {
      const auto& v = get(row);
      v ? b.append(std::string_view(*v)) : b.append_null();
    }
    finish(b);
  }
  // `get(row)` gives a const std::optional<T>&; `write(const T&)` its JSON text.
  template <class Get, class Write>
  void optional_json_text(Get get, Write write) {
    arrow::StringBuilder b;
    b.reserve(size());
    std::vector<std::optional<std::string>> values;
    values.reserve(rows_.size());
    for (const Row& row : rows_) {
      const auto& v = get(row);
      values.emplace_back(v ? std::optional<std::string>(write(*v)) : std::nullopt);
    }
    append_owned(b, values);
    finish(b);
  }
  // `get(row)` gives a const std::optional<json::Value>&.
  template <class Get>
  void lance_json(Get get) {
    arrow::LargeBinaryBuilder b;
    b.reserve(size());
    std::vector<std::optional<std::string>> values;
    values.reserve(rows_.size());
    for (const Row& row : rows_) {
      const auto& v = get(row);
      values.emplace_back(v ? std::optional<std::string>(lance::jsonb_from_value(*v)) : std::nullopt);
    }
    append_owned(b, values);
    finish(b);
  }
  // Lance JSON from JSON text: `get(row)` gives a const std::optional<T>&,
  // `write(const T&)` its JSON text.
  template <class Get, class Write>
  void lance_json_text(Get get, Write write) {
    arrow::LargeBinaryBuilder b;
    b.reserve(size());
    for (const Row& row : rows_) {
      const auto& v = get(row);
      if (!v) {
        b.append_null();
        continue;
      }
      auto cell = lance::jsonb_from_text(write(*v));
      if (!cell) {
        fail(std::move(cell.error()).context("encode Lance JSON column"));
        return;
      }
      b.append(*cell);
    }
    finish(b);
  }
  // `get(row)` gives std::int64_t or std::optional<std::int64_t>.
  template <class Get>
  void int64(Get get) {
    arrow::Int64Builder b;
    b.reserve(size());
    for (const Row& row : rows_) b.append(get(row));
    finish(b);
  }
  // `get(row)` gives bool or std::optional<bool>.
  template <class Get>
  void flag(Get get) {
    arrow::BooleanBuilder b;
    b.reserve(size());
    for (const Row& row : rows_) b.append(get(row));
    finish(b);
  }
  // `get(row)` gives a const std::optional<Timestamp>&.
  template <class Get>
  void nanos(Get get) {
    arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC"));
    b.reserve(size());
    for (const Row& row : rows_) {
      const auto& v = get(row);
      v ? b.append(v->unix_nanos) : b.append_null();
    }
    finish(b);
  }

  Result<arrow::RecordBatch> make(const arrow::SchemaPtr& schema, std::string_view context) {
    if (error_) return std::unexpected(std::move(*error_).context(std::string(context)));
    auto batch = arrow::RecordBatch::make(schema, std::move(columns_), size());
    if (!batch) return std::unexpected(std::move(batch.error()).context(std::string(context)));
    return std::move(*batch);
  }

 private:
  std::int64_t size() const { return static_cast<std::int64_t>(rows_.size()); }
  // Appends cells made beforehand (nullopt: a null) with the value bytes
  // reserved at once, so that no cell is copied again as the column grows;
  // each cell is freed once copied.
  template <class Builder>
  static void append_owned(Builder& b, std::vector<std::optional<std::string>>& values) {
    std::size_t bytes = 0;
    for (const auto& v : values) {
      if (v) bytes += v->size();
    }
    b.reserve_bytes(static_cast<std::int64_t>(bytes));
    for (auto& v : values) {
      if (!v) {
        b.append_null();
        continue;
      }
      b.append(std::string_view(*v));
      std::string().swap(*v);
    }
  }
  void fail(Error error) {
    if (!error_) error_ = std::move(error);
  }
  void finish(arrow::ArrayBuilder& b) {
    if (error_) return;
    auto array = b.finish();
    if (!array) return fail(std::move(array.error()));
    columns_.push_back(std::move(*array));
  }

  std::span<const Row> rows_;
  std::vector<Array> columns_;
  std::optional<Error> error_;
};

std::string value_text(const json::Value& v) { return json::to_string(v); }
std::string strings_text(const std::vector<std::string>& v) { return json::encode_text(v); }
std::string key_counts_text(const UnknownKeyCounts& v) { return json::encode_text(v); }

}  // namespace table_batches_detail

std::string_view storyline_message_kind(const json::Value& message) {
  if (message.is_null()) return "null";
  if (message.is_string()) return "text";
  if (message.is_array()) return "parts";
  return "json";
}

std::string_view storyline_reasoning_effort_kind(const json::Value& effort) {
  if (effort.is_null()) return "null";
  if (effort.is_string()) return "text";
  if (effort.is_number()) return "number";
  return "json";
}

Result<arrow::RecordBatch> build_runs_lance_batch(std::span<const StorylineRunRow> rows) {
  namespace d = table_batches_detail;
  using R = StorylineRunRow;
  d::ColumnSet<R> c(rows);
  c.text([](const R& r) -> const std::string& { return r.schema_version; });
  c.optional_json_text([](const R& r) -> const auto& { return r.origin; }, write_storyline_origin_text);
  c.text([](const R& r) -> const std::string& { return r.document_id; });
  c.int64([](const R& r) { return r.storage_ordinal; });
  c.flag([](const R& r) { return r.trajectory_id_explicit; });
  c.optional_text([](const R& r) -> const auto& { return r.run_id; });
  c.optional_text([](const R& r) -> const auto& { return r.attempt_id; });
  c.text([](const R& r) -> const std::string& { return r.session_id; });
  c.text([](const R& r) -> const std::string& { return r.agent_id; });
  c.optional_text([](const R& r) -> const auto& { return r.agent_name; });
  c.optional_text([](const R& r) -> const auto& { return r.agent_version; });
  c.optional_text([](const R& r) -> const auto& { return r.agent_model_name; });
  c.optional_json_text([](const R& r) -> const auto& { return r.agent_tool_definitions; }, d::value_text);
  c.lance_json([](const R& r) -> const auto& { return r.agent_extra; });
  c.optional_json_text([](const R& r) -> const auto& { return r.parent; }, write_story_link_text);
  c.optional_json_text([](const R& r) -> const auto& { return r.child_session_ids; }, d::strings_text);
  c.optional_text([](const R& r) -> const auto& { return r.notes; });
  c.lance_json([](const R& r) -> const auto& { return r.final_metrics; });
  c.optional_text([](const R& r) -> const auto& { return r.continued_trajectory_ref; });
  c.lance_json([](const R& r) -> const auto& { return r.extra; });
  c.lance_json([](const R& r) -> const auto& { return r.meta; });
  c.lance_json_text([](const R& r) -> const auto& { return r.unknown_fields; }, write_storyline_unknown_fields);
  c.optional_json_text([](const R& r) -> const auto& { return r.unknown_key_counts; }, d::key_counts_text);
  c.optional_json_text([](const R& r) -> const auto& { return r.task; }, write_storyline_task_text);
  c.nanos([](const R& r) -> const auto& { return r.started_at; });
  c.nanos([](const R& r) -> const auto& { return r.finished_at; });
  c.optional_json_text([](const R& r) -> const auto& { return r.prompt; }, write_storyline_prompt_text);
  return c.make(runs_table_schema(), "build runs Lance batch");
}

Result<arrow::RecordBatch> build_steps_lance_batch(std::span<const StorylineStepRow> rows) {
  namespace d = table_batches_detail;
  using R = StorylineStepRow;
  d::ColumnSet<R> c(rows);
  c.text([](const R& r) -> const std::string& { return r.document_id; });
  c.optional_text([](const R& r) -> const auto& { return r.run_id; });
  c.text([](const R& r) -> const std::string& { return r.session_id; });
  c.int64([](const R& r) { return r.step_id; });
  c.int64([](const R& r) { return r.turn_ordinal; });
  c.optional_text([](const R& r) -> const auto& { return r.kind; });
  c.text([](const R& r) -> const std::string& { return r.effective_kind; });
  c.nanos([](const R& r) -> const auto& { return r.timestamp; });
  c.text([](const R& r) -> const std::string& { return r.source; });
  c.text([](const R& r) { return storyline_message_kind(r.message); });
  c.text([](const R& r) { return d::value_text(r.message); });
  c.optional_text([](const R& r) -> const auto& { return r.reasoning_content; });
  c.optional_json_text([](const R& r) -> const auto& { return r.reasoning_effort; },
                       [](const json::Value& v) { return std::string(storyline_reasoning_effort_kind(v)); });
  c.optional_json_text([](const R& r) -> const auto& { return r.reasoning_effort; }, d::value_text);
  c.lance_json([](const R& r) -> const auto& { return r.metrics; });
  c.optional_text([](const R& r) -> const auto& { return r.model_name; });
  c.int64([](const R& r) { return r.llm_call_count; });
  c.flag([](const R& r) { return r.is_copied_context; });
  c.int64([](const R& r) { return r.latency; });
  c.int64([](const R& r) { return r.ttft; });
  c.flag([](const R& r) { return r.had_tool_calls; });
  c.flag([](const R& r) { return r.had_observation; });
  c.optional_json_text([](const R& r) -> const auto& { return r.observation; }, d::value_text);
  c.lance_json([](const R& r) -> const auto& { return r.extra; });
  c.optional_json_text([](const R& r) -> const auto& { return r.env; }, write_storyline_env_text);
  c.nanos([](const R& r) -> const auto& { return r.finished_at; });
  c.optional_json_text([](const R& r) -> const auto& { return r.prompt; }, write_storyline_prompt_text);
  return c.make(steps_table_schema(), "build steps Lance batch");
}

Result<arrow::RecordBatch> build_tool_calls_lance_batch(std::span<const StorylineToolCallRow> rows) {
  namespace d = table_batches_detail;
  using R = StorylineToolCallRow;
  d::ColumnSet<R> c(rows);
  c.text([](const R& r) -> const std::string& { return r.document_id; });
  c.optional_text([](const R& r) -> const auto& { return r.run_id; });
  c.text([](const R& r) -> const std::string& { return r.session_id; });
  c.int64([](const R& r) { return r.step_id; });
  c.int64([](const R& r) { return r.call_index; });
  c.text([](const R& r) -> const std::string& { return r.tool_call_id; });
  c.text([](const R& r) -> const std::string& { return r.function_name; });
  c.text([](const R& r) { return d::value_text(r.arguments); });
  c.optional_json_text([](const R& r) -> const auto& { return r.result; }, d::value_text);
  // Rows made without results (a null value) store the empty list.
  c.text([](const R& r) { return r.results.is_null() ? std::string("[]") : d::value_text(r.results); });
  c.int64([](const R& r) { return r.duration; });
  c.lance_json([](const R& r) -> const auto& { return r.extra; });
  c.optional_text([](const R& r) -> const auto& { return r.kind; });
  c.lance_json_text([](const R& r) -> const auto& { return r.response; }, write_storyline_tool_response_text);
  return c.make(tool_calls_table_schema(), "build tool_calls Lance batch");
}

}  // namespace corvane::tessaly
