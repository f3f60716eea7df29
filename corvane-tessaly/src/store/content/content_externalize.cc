/*
 * Replaces large content in Storyline cells with descriptor text and collects the content itself
 * in `pending`, which is passed down the whole call chain. Batches go column by column: JSON
 * columns are parsed and have large members moved out, text columns give up entire cells. Single
 * values go through the cell functions, which apply the same threshold. For batches the costly
 * work runs in parallel, but objects enter the caller's `pending` only afterwards, on the calling
 * thread. A failed call may already have added objects to it.
 */
#include "corvane-tessaly/src/store/content/content_externalize.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <optional>
#include <vector>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/async/parallel_for.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/utf8.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/json_columns.h"
#include "corvane-tessaly/src/store/content/content_columns.h"

namespace corvane::tessaly {

namespace {

// Rows of a JSON column rewritten by one task: at most 64, fewer when the
// column has too few rows to give every core a few tasks (runs rows are
// whole documents, a chunk holds only a few hundred).
std::size_t json_rows_per_block(std::size_t rows) {
  // Integer division can give 0, which the clamp raises to 1, so callers may divide by the result.
  // With 8 cores, 1000 rows give 1000 / 32 = 31 per block, 20 rows give 1 and 10000 rows give 64.
  return std::clamp<std::size_t>(rows / (4 * available_cores()), 1, 64);
}

// Moves `bytes` out as `type` and returns the descriptor text for its place.
Result<std::string> move_out(std::string_view bytes, StorylineContentLogicalType type,
                             const StorylineContentSettings& settings, PendingContentObjects& pending) {
  CORVANE_ASSIGN_OR_RETURN(PendingContentObject object, externalize_storyline_content(bytes, type, settings));
  // The text has to be formed before the object is moved into `pending`.
  std::string descriptor = format_content_descriptor(object.descriptor());
  CORVANE_TRY(record_pending_content_object(pending, std::move(object)));
  return descriptor;
}

// False both for text without the marker and for marked text that fails to parse; callers that
// must tell these apart test the marker themselves.
bool is_valid_descriptor(std::string_view text) {
  auto parsed = parse_content_descriptor(text);
  return parsed && parsed->has_value();
}

// Moves the outermost member that reaches the threshold and does not look inside it, since its
// whole text goes along. The size is that of the serialized JSON, so quotes and escapes count:
// with a threshold of 100, a plain 98-character ASCII string moves.
Status externalize_member(json::Value& member, const StorylineContentSettings& settings,
                          PendingContentObjects& pending) {
  if (member.is_string()) {
    // A valid descriptor stays, which keeps a second pass from moving it again. A marked string
    // that does not parse ends the call with the parser's error, unlike in the cell functions,
    // which move such a string out.
    CORVANE_ASSIGN_OR_RETURN(auto descriptor, parse_content_descriptor(member.as_string()));
    if (descriptor) return {};
  }
  std::string text = json::to_string(member);
  if (text.size() < settings.inline_threshold_bytes) {
    return externalize_nested_json_values(member, settings, pending);
  }
  CORVANE_ASSIGN_OR_RETURN(std::string descriptor,
                           move_out(text, StorylineContentLogicalType::Json, settings, pending));
  member = json::Value(std::move(descriptor));
  return {};
}

// A JSON column (Utf8 or Lance JSON) with the large members of its cells
// moved out, rebuilt as Lance JSON. Each cell is decoded to text, parsed,
// rewritten and encoded on its own, blocks of rows side by side, each block
// collecting its own content objects; the blocks' objects then join
// `pending` in row order. The outcome is that of three passes over the
// whole column (decode every cell, rewrite every cell, encode every cell):
// the first row failing in the earliest pass decides the error.
Result<arrow::Array> rewrite_json_column(const arrow::Array& column, std::string_view name,
                                         const StorylineContentSettings& settings, PendingContentObjects& pending) {
  const auto text = column.as<arrow::StringArray>();
  const bool jsonb = !text && column.type_id() == arrow::TypeId::large_binary;
  const auto binary = jsonb ? column.as<arrow::AnyBinaryArray>() : std::nullopt;
  if (!text && !binary) return fail(fmt::format("Storyline JSON column '{}' is neither Utf8 nor Lance JSONB", name));
  enum Pass : int { decode = 0, rewrite = 1, encode = 2 };
  struct RowFailure {
    Pass pass;
    Error error;
  };
  const std::size_t rows = static_cast<std::size_t>(column.length());
  std::vector<std::optional<std::string>> cells(rows);
  const std::size_t per_block = json_rows_per_block(rows);
  // Rounds up: 130 rows at 64 per block make 3 blocks, the last with 2 rows; no rows make no
  // blocks.
  const std::size_t blocks = (rows + per_block - 1) / per_block;
  // Each task writes only its own block's entry here and its own rows' entries in `cells` and
  // `failed`, so no lock is needed as long as these vectors are not resized while tasks run.
  std::vector<PendingContentObjects> found(blocks);
  std::vector<std::optional<RowFailure>> failed(rows);
  const auto rewrite_row = [&](std::size_t block, std::size_t row) -> std::optional<RowFailure> {
    const auto at = static_cast<std::int64_t>(row);
    if (column.is_null(at)) return std::nullopt;
    std::string cell;
    if (jsonb) {
      auto decoded = lance::jsonb_to_text(binary->view(at));
      if (!decoded) {
        return RowFailure{decode, std::move(decoded).error().context(fmt::format("Lance JSON cell at row {}", row))};
      }
      cell = std::move(*decoded);
    } else {
      cell = std::string(text->view(at));
    }
    auto value = json::parse(cell);
    if (!value) {
      return RowFailure{rewrite,
                        std::move(value).error().context(fmt::format("decode native Storyline JSON column '{}'", name))};
    }
    if (Status moved = externalize_nested_json_values(*value, settings, found[block]); !moved) {
      return RowFailure{rewrite, std::move(moved).error()};
    }
    auto encoded = lance::jsonb_from_text(json::to_string(*value));
    if (!encoded) return RowFailure{encode, std::move(encoded).error().context(fmt::format("row {}", row))};
    cells[row].emplace(std::move(*encoded));
    return std::nullopt;
  };
  parallel_for(blocks, [&](std::size_t block) {
    const std::size_t end = std::min(rows, (block + 1) * per_block);
    // Every row is tried, so that a decoding failure after a failed rewrite
    // is still found; the objects of a failed column are never used.
    for (std::size_t row = block * per_block; row < end; ++row) failed[row] = rewrite_row(block, row);
  });
  std::optional<std::size_t> first;
  for (std::size_t row = 0; row < rows; ++row) {
    // The strict comparison keeps the lowest row among failures of the same pass. If row 3 fails
    // to rewrite and row 9 fails to decode, row 9 decides the error.
    if (failed[row] && (!first || failed[row]->pass < failed[*first]->pass)) first = row;
  }
  // Returns before the join, so a decoding failure leaves `pending` without objects from this
  // column.
  if (first && failed[*first]->pass == decode) return fail(std::move(failed[*first]->error));
  // The blocks' objects join in row order up to a failed rewrite's block.
  const std::size_t joined = first && failed[*first]->pass == rewrite ? *first / per_block + 1 : blocks;
  // A failed rewrite in row 70 at 64 rows per block joins 70 / 64 + 1 = 2 blocks. Recording can
  // fail too, and its error is then returned ahead of the row's.
  for (std::size_t block = 0; block < joined; ++block) {
    for (auto& [id, object] : found[block]) CORVANE_TRY(record_pending_content_object(pending, std::move(object)));
  }
  if (first) {
    RowFailure& failure = *failed[*first];
    if (failure.pass == encode) return fail(std::move(failure.error).context("encode native Storyline JSONB column"));
    return fail(std::move(failure.error));
  }
  arrow::LargeBinaryBuilder builder;
  builder.reserve(static_cast<std::int64_t>(rows));
  builder.append_taking(cells);
  return builder.finish();
}

}  // namespace

Result<std::string> serialize_storyline_content_json_cell(const json::Value& value,
                                                          const StorylineContentSettings& settings,
                                                          PendingContentObjects& pending) {
  std::string text = json::to_string(value);
  // Looks at the raw string, not at `text`: serialized JSON escapes the marker's control byte, so
  // the marker would not be found there.
  const bool marker_like = value.is_string() && starts_with_content_marker(value.as_string());
  if (!marker_like && text.size() < settings.inline_threshold_bytes) {
    if (!is_valid_utf8(text)) return fail("Storyline JSON cell is not UTF-8");
    return text;
  }
  // The descriptor is returned bare, without JSON quotes, in the same form a moved-out cell gets.
  // A marked string that is no valid descriptor falls through and moves out whatever its size, so
  // readers do not take it for one.
  if (value.is_string() && is_valid_descriptor(value.as_string())) return value.as_string();
  return move_out(text, StorylineContentLogicalType::Json, settings, pending);
}

Result<std::string> serialize_storyline_content_text_cell(std::string_view text,
                                                          const StorylineContentSettings& settings,
                                                          PendingContentObjects& pending) {
  // Tested before the size, so a valid descriptor longer than the threshold is not moved again.
  // With a threshold of 1024, unmarked text of 1023 bytes stays and 1024 bytes move.
  if (is_valid_descriptor(text)) return std::string(text);
  if (text.size() < settings.inline_threshold_bytes && !starts_with_content_marker(text)) return std::string(text);
  return move_out(text, StorylineContentLogicalType::Text, settings, pending);
}

// Works on members only: the value itself is never replaced, and a scalar is left alone whatever
// its size. On failure, members already visited stay rewritten.
Status externalize_nested_json_values(json::Value& value, const StorylineContentSettings& settings,
                                      PendingContentObjects& pending) {
  if (auto* array = value.if_array()) {
    for (json::Value& member : *array) CORVANE_TRY(externalize_member(member, settings, pending));
  } else if (auto* object = value.if_object()) {
    for (auto& [key, member] : *object) CORVANE_TRY(externalize_member(member, settings, pending));
  }
  return {};
}

// Takes each field's value as a unit, without looking into its members. Descriptors get no
// exemption, so a second call on the same fields would move out the descriptors of the first; run
// it once per set of fields.
Status externalize_unknown_field_values(StorylineUnknownFields& fields, const StorylineContentSettings& settings,
                                        PendingContentObjects& pending) {
  for (auto& [source, entry] : fields.sources) {
    for (auto& [pointer, value] : entry.fields) {
      std::string text = json::to_string(value);
      const bool marker_like = value.is_string() && starts_with_content_marker(value.as_string());
      if (text.size() < settings.inline_threshold_bytes && !marker_like) continue;
      CORVANE_ASSIGN_OR_RETURN(std::string descriptor,
                               move_out(text, StorylineContentLogicalType::Json, settings, pending));
      value = json::Value(std::move(descriptor));
    }
  }
  return {};
}

// Brings either storage form to one JSON text per row, with an empty optional for a null row,
// which stays distinct from a cell holding the JSON text null. Utf8 cells are copied without being
// parsed, so this step does not detect bad JSON in them.
Result<std::vector<std::optional<std::string>>> decode_storyline_json_column(const arrow::Array& column,
                                                                             std::string_view name) {
  std::vector<std::optional<std::string>> out;
  out.reserve(static_cast<std::size_t>(column.length()));
  if (auto text = column.as<arrow::StringArray>()) {
    for (std::int64_t i = 0; i < text->length(); ++i) {
      if (text->is_null(i)) out.emplace_back();
      else out.emplace_back(std::string(text->view(i)));
    }
    return out;
  }
  if (column.type_id() == arrow::TypeId::large_binary) {
    CORVANE_ASSIGN_OR_RETURN(arrow::Array decoded, lance::text_array_from_lance_json(column));
    auto text = decoded.as<arrow::StringArray>();
    if (!text) return fail(fmt::format("Storyline JSON column '{}' is neither Utf8 nor Lance JSONB", name));
    for (std::int64_t i = 0; i < text->length(); ++i) {
      if (text->is_null(i)) out.emplace_back();
      else out.emplace_back(std::string(text->view(i)));
    }
    return out;
  }
  return fail(fmt::format("Storyline JSON column '{}' is neither Utf8 nor Lance JSONB", name));
}

Result<arrow::Array> encode_storyline_json_column(const std::vector<std::optional<std::string>>& texts) {
  arrow::StringBuilder builder;
  for (const auto& t : texts) {
    if (t) builder.append(*t);
    else builder.append_null();
  }
  CORVANE_ASSIGN_OR_RETURN(arrow::Array text, builder.finish());
  return lance::lance_json_from_text_array(text);
}

Result<arrow::RecordBatch> externalize_storyline_content_batch(const arrow::RecordBatch& batch,
                                                               StorylineTableKind table,
                                                               const StorylineContentSettings& settings,
                                                               PendingContentObjects& pending) {
  std::vector<arrow::Array> columns = batch.columns();
  const arrow::Schema& schema = *batch.schema();
  for (std::string_view name : storyline_content_json_columns(table)) {
    auto index = schema.field_index(name);
    if (!index) continue;
    // A Lance JSON column of nulls only comes out as it went in.
    const arrow::Array& json_column = columns[*index];
    // A binary column without rows passes this test as well.
    if (json_column.type_id() == arrow::TypeId::large_binary && json_column.null_count() == json_column.length()) continue;
    CORVANE_ASSIGN_OR_RETURN(columns[*index], rewrite_json_column(json_column, name, settings, pending));
  }
  for (const StorylineContentTextColumn& column : storyline_content_text_columns(table)) {
    auto index = schema.field_index(column.name);
    if (!index) continue;
    auto text = columns[*index].as<arrow::StringArray>();
    if (!text) return fail(fmt::format("Storyline content column '{}' is not Utf8", column.name));
    // Most columns keep every cell: those are not copied.
    const auto moves_out = [&](std::string_view cell) {
      // Has to decide as serialize_storyline_content_text_cell does for single cells. The cheap
      // size and marker tests come first, so only cells that meet one of them are parsed.
      return (cell.size() >= settings.inline_threshold_bytes || starts_with_content_marker(cell)) &&
             !is_valid_descriptor(cell);
    };
    bool any_moves = false;
    for (std::int64_t i = 0; i < text->length() && !any_moves; ++i) {
      any_moves = !text->is_null(i) && moves_out(text->view(i));
    }
    if (!any_moves) continue;
    // The content objects of the cells that move out are made side by side
    // (digest and compression dominate), then taken in row order.
    std::vector<std::int64_t> moving;
    for (std::int64_t i = 0; i < text->length(); ++i) {
      if (!text->is_null(i) && moves_out(text->view(i))) moving.push_back(i);
    }
    std::vector<std::optional<Result<PendingContentObject>>> objects(moving.size());
    parallel_for(moving.size(), [&](std::size_t m) {
      objects[m].emplace(externalize_storyline_content(text->view(moving[m]), column.logical_type, settings));
    });
    // The descriptors first, so that the rebuilt column's bytes are reserved
    // at their final size and copied once.
    std::vector<std::string> descriptors;
    descriptors.reserve(moving.size());
    std::int64_t bytes = 0;
    for (std::int64_t i = 0; i < text->length(); ++i) {
      if (!text->is_null(i)) bytes += static_cast<std::int64_t>(text->view(i).size());
    }
    for (std::size_t m = 0; m < moving.size(); ++m) {
      Result<PendingContentObject>& object = *objects[m];
      // Results are read in row order, so the lowest failing row decides the error whichever task
      // finished first.
      if (!object) return fail(std::move(object).error());
      descriptors.push_back(format_content_descriptor(object->descriptor()));
      // Swaps the cell's size for its descriptor's. Cells of 10 and 5000 bytes, with a 200-byte
      // descriptor for the second, give 5010 + 200 - 5000 = 210.
      bytes += static_cast<std::int64_t>(descriptors.back().size()) -
               static_cast<std::int64_t>(text->view(moving[m]).size());
      CORVANE_TRY(record_pending_content_object(pending, std::move(*object)));
    }
    arrow::StringBuilder builder;
    builder.reserve(text->length());
    builder.reserve_bytes(bytes);
    std::size_t next_moving = 0;
    for (std::int64_t i = 0; i < text->length(); ++i) {
      if (text->is_null(i)) {
        builder.append_null();
        continue;
      }
      // `moving` is ascending, so one cursor pairs rows with descriptors: with rows 2 and 5
      // moving, row 2 takes descriptor 0 and row 5 takes descriptor 1.
      if (next_moving == moving.size() || moving[next_moving] != i) {
        builder.append(text->view(i));
        continue;
      }
      builder.append(descriptors[next_moving++]);
    }
    CORVANE_ASSIGN_OR_RETURN(columns[*index], builder.finish());
  }
  auto rebuilt = arrow::RecordBatch::make(batch.schema(), std::move(columns));
  if (!rebuilt) return fail(std::move(rebuilt).error().context("externalize Storyline content batch"));
  return rebuilt;
}

// All batches add to the same `pending`, in batch order. The first failure drops the batches
// already rewritten, yet their objects stay in `pending`.
Result<std::vector<arrow::RecordBatch>> externalize_storyline_content_batches(
    const std::vector<arrow::RecordBatch>& batches, StorylineTableKind table, const StorylineContentSettings& settings,
    PendingContentObjects& pending) {
  std::vector<arrow::RecordBatch> out;
  out.reserve(batches.size());
  for (const auto& batch : batches) {
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch rewritten,
                             externalize_storyline_content_batch(batch, table, settings, pending));
    out.push_back(std::move(rewritten));
  }
  return out;
}

}  // namespace corvane::tessaly
