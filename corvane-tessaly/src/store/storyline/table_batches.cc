#include "corvane-tessaly/src/store/storyline/table_batches.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane-arrow/src/array/bitmap.h"
#include "corvane-arrow/src/array/buffer.h"
#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/async/parallel_for.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {
namespace table_batches_detail {

using arrow::Array;

// Collects one build per column, in schema order, and runs them side by
// side in make(): each column is one pass over the rows and depends on no
// other. The outcome is that of building them one after another: an
// exception thrown by a column's build reaches the caller (parallel_for
// rethrows the first in schema order), else the first column's error in
// schema order is the batch's error.
template <class Row>
class ColumnSet {
 public:
  // `rows_per_block`: the rows one task of a per-row pass takes; small for
  // tables whose rows are whole documents, so a few rows still spread out.
  explicit ColumnSet(std::span<const Row> rows, std::size_t rows_per_block = 256)
      : rows_(rows), rows_per_block_(std::max<std::size_t>(1, rows_per_block)) {
    builds_.reserve(32);
  }

  template <class Get>
  void text(Get get) {
    add([this, get](Slot& slot) { build_text(slot, get); });
  }
  template <class Get>
  void optional_text(Get get) {
    add([this, get](Slot& slot) { build_optional_text(slot, get); });
  }
  template <class Get, class Write>
  void optional_json_text(Get get, Write write) {
    add([this, get, write](Slot& slot) { build_optional_json_text(slot, get, write); });
  }
  // `get(row)` gives a const json::Value* (nullptr: a null cell).
  template <class Get>
  void value_text(Get get) {
    add([this, get](Slot& slot) { build_value_text(slot, get); });
  }
  template <class Get>
  void lance_json(Get get) {
    add([this, get](Slot& slot) { build_lance_json(slot, get); });
  }
  template <class Get, class Write>
  void lance_json_text(Get get, Write write) {
    add([this, get, write](Slot& slot) { build_lance_json_text(slot, get, write); });
  }
  template <class Get>
  void int64(Get get) {
    add([this, get](Slot& slot) { build_int64(slot, get); });
  }
  template <class Get>
  void flag(Get get) {
    add([this, get](Slot& slot) { build_flag(slot, get); });
  }
  template <class Get>
  void nanos(Get get) {
    add([this, get](Slot& slot) { build_nanos(slot, get); });
  }

  Result<arrow::RecordBatch> make(const arrow::SchemaPtr& schema, std::string_view context) {
    slots_.assign(builds_.size(), Slot{});
    parallel_for(builds_.size(), [&](std::size_t i) { builds_[i](slots_[i]); });
    builds_.clear();
    std::vector<Array> columns;
    columns.reserve(slots_.size());
    for (Slot& slot : slots_) {
      if (slot.error) return std::unexpected(std::move(*slot.error).context(std::string(context)));
      columns.push_back(std::move(*slot.column));
    }
    slots_.clear();
    auto batch = arrow::RecordBatch::make(schema, std::move(columns), size());
    if (!batch) return std::unexpected(std::move(batch.error()).context(std::string(context)));
    return std::move(*batch);
  }

 private:
  struct Slot {
    std::optional<Array> column;
    std::optional<Error> error;
  };
  void add(std::function<void(Slot&)> build) { builds_.push_back(std::move(build)); }

  // The cells `make(row)` gives for every row, made in blocks of rows side by
  // side (serialising JSON values is most of a batch's work). An exception
  // thrown by `make` reaches the caller, the first in row order.
  template <class Make>
  std::vector<std::optional<std::string>> cells(Make make) const {
    std::vector<std::optional<std::string>> values(rows_.size());
    for_each_row([&](std::size_t i) { values[i] = make(rows_[i]); });
    return values;
  }

  // Calls `each(i)` for every row index, blocks of rows side by side. An
  // exception thrown by `each` reaches the caller, the first in row order.
  template <class Each>
  void for_each_row(Each each) const {
    const std::size_t n = rows_.size();
    const std::size_t per = rows_per_block_;
    parallel_for((n + per - 1) / per, [&](std::size_t block) {
      const std::size_t end = std::min(n, (block + 1) * per);
      for (std::size_t i = block * per; i < end; ++i) each(i);
    });
  }

  // `get(row)` gives a std::string_view / std::string.
  template <class Get>
  void build_text(Slot& slot, Get get) {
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
      auto values = cells([&](const Row& row) { return std::optional<std::string>(get(row)); });
      b.append_taking(values);
    }
    finish(slot, b);
  }
  // `get(row)` gives a const std::optional<std::string>&.
  template <class Get>
  void build_optional_text(Slot& slot, Get get) {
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
    finish(slot, b);
  }
  // `get(row)` gives a const std::optional<T>&; `write(const T&)` its JSON text.
  template <class Get, class Write>
  void build_optional_json_text(Slot& slot, Get get, Write write) {
    arrow::StringBuilder b;
    b.reserve(size());
    auto values = cells([&](const Row& row) {
      const auto& v = get(row);
      return v ? std::optional<std::string>(write(*v)) : std::nullopt;
    });
    b.append_taking(values);
    finish(slot, b);
  }
  // The compact JSON text of each row's value, written straight into the
  // column's value buffer: the rows' lengths are measured first (blocks of
  // rows side by side), then every row writes its text at its own offset.
  // A column past the Utf8 offset range goes through the builder, which
  // reports the overflow.
  template <class Get>
  void build_value_text(Slot& slot, Get get) {
    const std::size_t n = rows_.size();
    std::vector<std::int32_t> offsets(n + 1);
    std::vector<std::size_t> sizes(n);
    for_each_row([&](std::size_t i) {
      const json::Value* v = get(rows_[i]);
      sizes[i] = v ? json::compact_size(*v) : 0;
    });
    std::size_t total = 0;
    std::int64_t nulls = 0;
    for (std::size_t i = 0; i < n; ++i) {
      total += sizes[i];
      if (total > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        return build_value_text_by_builder(slot, get);
      }
      offsets[i + 1] = static_cast<std::int32_t>(total);
      if (!get(rows_[i])) ++nulls;
    }
    arrow::BufferPtr validity;
    if (nulls > 0) {
      arrow::bits::BitmapBuilder bits;
      bits.reserve(size());
      for (const Row& row : rows_) bits.append(get(row) != nullptr);
      validity = arrow::Buffer::from_vector(bits.finish());
    }
    arrow::BufferPtr values;
    if (total == 0) {
      values = arrow::Buffer::from_vector(std::vector<char>());
    } else {
      auto bytes = std::make_shared<std::string>();
      bytes->resize_and_overwrite(total, [&](char* data, std::size_t) {
        for_each_row([&](std::size_t i) {
          if (const json::Value* v = get(rows_[i])) json::write_compact_to(data + offsets[i], *v);
        });
        return total;
      });
      values = arrow::Buffer::wrap(bytes->data(), bytes->size(), bytes);
    }
    auto data = std::make_shared<arrow::ArrayData>();
    data->type = arrow::utf8();
    data->length = size();
    data->null_count = nulls;
    data->buffers = {std::move(validity), arrow::Buffer::from_vector(std::move(offsets)), std::move(values)};
    slot.column.emplace(arrow::ArrayDataPtr(std::move(data)));
  }
  template <class Get>
  void build_value_text_by_builder(Slot& slot, Get get) {
    arrow::StringBuilder b;
    b.reserve(size());
    for (const Row& row : rows_) {
      const json::Value* v = get(row);
      v ? b.append(json::to_string(*v)) : b.append_null();
    }
    finish(slot, b);
  }
  // `get(row)` gives a const std::optional<json::Value>&.
  template <class Get>
  void build_lance_json(Slot& slot, Get get) {
    arrow::LargeBinaryBuilder b;
    b.reserve(size());
    auto values = cells([&](const Row& row) {
      const auto& v = get(row);
      return v ? std::optional<std::string>(lance::jsonb_from_value(*v)) : std::nullopt;
    });
    b.append_taking(values);
    finish(slot, b);
  }
  // Lance JSON from JSON text: `get(row)` gives a const std::optional<T>&,
  // `write(const T&)` its JSON text.
  // The cells are made in blocks of rows side by side; the outcome is that
  // of a walk in row order: the first row that fails or throws decides.
  template <class Get, class Write>
  void build_lance_json_text(Slot& slot, Get get, Write write) {
    const std::size_t n = rows_.size();
    std::vector<std::optional<std::string>> values(n);
    std::vector<std::optional<Error>> errors(n);
    std::vector<std::exception_ptr> thrown(n);
    for_each_row([&](std::size_t i) {
      try {
        const auto& v = get(rows_[i]);
        if (!v) return;
        auto cell = lance::jsonb_from_text(write(*v));
        if (!cell) {
          errors[i].emplace(std::move(cell.error()));
          return;
        }
        values[i].emplace(std::move(*cell));
      } catch (...) {
        thrown[i] = std::current_exception();
      }
    });
    for (std::size_t i = 0; i < n; ++i) {
      if (thrown[i]) std::rethrow_exception(thrown[i]);
      if (errors[i]) {
        fail(slot, std::move(*errors[i]).context("encode Lance JSON column"));
        return;
      }
    }
    arrow::LargeBinaryBuilder b;
    b.reserve(size());
    b.append_taking(values);
    finish(slot, b);
  }
  // `get(row)` gives std::int64_t or std::optional<std::int64_t>.
  template <class Get>
  void build_int64(Slot& slot, Get get) {
    arrow::Int64Builder b;
    b.reserve(size());
    for (const Row& row : rows_) b.append(get(row));
    finish(slot, b);
  }
  // `get(row)` gives bool or std::optional<bool>.
  template <class Get>
  void build_flag(Slot& slot, Get get) {
    arrow::BooleanBuilder b;
    b.reserve(size());
    for (const Row& row : rows_) b.append(get(row));
    finish(slot, b);
  }
  // `get(row)` gives a const std::optional<Timestamp>&.
  template <class Get>
  void build_nanos(Slot& slot, Get get) {
    arrow::TimestampBuilder b(arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC"));
    b.reserve(size());
    for (const Row& row : rows_) {
      const auto& v = get(row);
      v ? b.append(v->unix_nanos) : b.append_null();
    }
    finish(slot, b);
  }

  std::int64_t size() const { return static_cast<std::int64_t>(rows_.size()); }
  static void fail(Slot& slot, Error error) {
    if (!slot.error) slot.error = std::move(error);
  }
  static void finish(Slot& slot, arrow::ArrayBuilder& b) {
    if (slot.error) return;
    auto array = b.finish();
    if (!array) return fail(slot, std::move(array.error()));
    slot.column.emplace(std::move(*array));
  }

  std::span<const Row> rows_;
  const std::size_t rows_per_block_;
  std::vector<std::function<void(Slot&)>> builds_;
  std::vector<Slot> slots_;
};

const json::Value* value_of(const std::optional<json::Value>& v) { return v ? &*v : nullptr; }
const json::Value& empty_list() {
  static const json::Value empty{json::Array{}};
  return empty;
}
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
  // A run row carries a whole document's fields: a few rows make a task.
  d::ColumnSet<R> c(rows, 4);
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
  c.value_text([](const R& r) { return d::value_of(r.agent_tool_definitions); });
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
  c.value_text([](const R& r) { return &r.message; });
  c.optional_text([](const R& r) -> const auto& { return r.reasoning_content; });
  c.optional_json_text([](const R& r) -> const auto& { return r.reasoning_effort; },
                       [](const json::Value& v) { return std::string(storyline_reasoning_effort_kind(v)); });
  c.value_text([](const R& r) { return d::value_of(r.reasoning_effort); });
  c.lance_json([](const R& r) -> const auto& { return r.metrics; });
  c.optional_text([](const R& r) -> const auto& { return r.model_name; });
  c.int64([](const R& r) { return r.llm_call_count; });
  c.flag([](const R& r) { return r.is_copied_context; });
  c.int64([](const R& r) { return r.latency; });
  c.int64([](const R& r) { return r.ttft; });
  c.flag([](const R& r) { return r.had_tool_calls; });
  c.flag([](const R& r) { return r.had_observation; });
  c.value_text([](const R& r) { return d::value_of(r.observation); });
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
  c.value_text([](const R& r) { return &r.arguments; });
  c.value_text([](const R& r) { return d::value_of(r.result); });
  // Rows made without results (a null value) store the empty list.
  c.value_text([](const R& r) { return r.results.is_null() ? &d::empty_list() : &r.results; });
  c.int64([](const R& r) { return r.duration; });
  c.lance_json([](const R& r) -> const auto& { return r.extra; });
  c.optional_text([](const R& r) -> const auto& { return r.kind; });
  c.lance_json_text([](const R& r) -> const auto& { return r.response; }, write_storyline_tool_response_text);
  return c.make(tool_calls_table_schema(), "build tool_calls Lance batch");
}

}  // namespace corvane::tessaly
