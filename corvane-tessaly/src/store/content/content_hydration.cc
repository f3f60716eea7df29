/*
 * Replaces content descriptors in record batches by the content or preview they stand for, and
 * collects the ids that must be fetched first. Text columns go through rewrite_text_columns, where
 * a whole cell is either a descriptor or plain text; JSON columns are parsed, walked and written
 * again, because descriptors may sit at any depth. object_for compares each descriptor with its
 * fetched object before the content is used. Collection must cover the columns hydrated later,
 * since a descriptor whose object is not in the map is an error. Input batches are left as they
 * are: each rewrite works on a copied column list and builds a new batch.
 */
#include "corvane-tessaly/src/store/content/content_hydration.h"

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/utf8.h"
#include "corvane-lance/src/table/json_column.h"
#include "corvane-tessaly/src/store/content/content_columns.h"
#include "corvane-tessaly/src/store/content/content_externalize.h"

namespace corvane::tessaly {

namespace {

// The object of `d`, checked against the descriptor's codec and length.
Result<const StorylineContentObject*> object_for(const StorylineContentDescriptor& d,
                                                 const StorylineContentObjects& objects) {
  // The result points into `objects`, so the map must outlive it and keep the entry.
  auto found = objects.find(d.content_id);
  if (found == objects.end()) {
    return fail(fmt::format("Storyline content object '{}' is missing from the committed snapshot", d.content_id));
  }
  // The fetch has proven the object against its id, but the descriptor comes from the cell.
  // Comparing codec and length catches a descriptor that names an existing object and describes it
  // wrongly; preview and logical type are not compared here.
  if (found->second.codec != d.codec || found->second.raw_length != d.raw_length) {
    return fail(fmt::format("Storyline content descriptor metadata mismatch for '{}'", d.content_id));
  }
  return &found->second;
}

// Rewrites the named Utf8 columns cell by cell; `replace` maps a descriptor
// to the new cell text.
template <class Replace>
Result<arrow::RecordBatch> rewrite_text_columns(const arrow::RecordBatch& batch, const std::set<std::string>& names,
                                                std::string_view context, Replace&& replace) {
  std::vector<arrow::Array> columns = batch.columns();
  for (const std::string& name : names) {
    auto index = batch.schema()->field_index(name);
    // A batch read with fewer columns is accepted; only the columns it has are rewritten.
    if (!index) continue;
    auto text = columns[*index].as<arrow::StringArray>();
    if (!text) return fail(fmt::format("Storyline content column '{}' is not Utf8", name));
    arrow::StringBuilder builder;
    builder.reserve(text->length());
    for (std::int64_t i = 0; i < text->length(); ++i) {
      if (text->is_null(i)) {
        builder.append_null();
        continue;
      }
      // Three outcomes: a parse error fails the whole batch, no descriptor means ordinary text
      // that is copied unchanged, and a descriptor goes to `replace`.
      CORVANE_ASSIGN_OR_RETURN(auto descriptor, parse_content_descriptor(text->view(i)));
      if (!descriptor) {
        builder.append(text->view(i));
        continue;
      }
      CORVANE_ASSIGN_OR_RETURN(std::string cell, replace(*descriptor));
      builder.append(cell);
    }
    // The new column takes the old one's index and has one cell for each old cell, nulls included,
    // so the batch's schema and row count still fit.
    CORVANE_ASSIGN_OR_RETURN(columns[*index], builder.finish());
  }
  auto rebuilt = arrow::RecordBatch::make(batch.schema(), std::move(columns));
  if (!rebuilt) return fail(std::move(rebuilt).error().context(std::string(context)));
  return rebuilt;
}

// Depth-first walk that hands each descriptor string to `visit` and stops at the first failure.
// Object keys are not examined, only member values. Recursion goes as deep as the value is nested.
template <class Visit>
Status walk_json(const json::Value& value, Visit&& visit) {
  if (value.is_string()) {
    CORVANE_ASSIGN_OR_RETURN(auto descriptor, parse_content_descriptor(value.as_string()));
    if (descriptor) CORVANE_TRY(visit(*descriptor));
  } else if (const auto* array = value.if_array()) {
    for (const auto& member : *array) CORVANE_TRY(walk_json(member, visit));
  } else if (const auto* object = value.if_object()) {
    for (const auto& [key, member] : *object) CORVANE_TRY(walk_json(member, visit));
  }
  return {};
}

}  // namespace

std::set<std::string> storyline_content_text_column_names(StorylineTableKind table) {
  std::set<std::string> names;
  for (const auto& column : storyline_content_text_columns(table)) names.emplace(column.name);
  return names;
}

// The descriptor's logical type is not checked here, because a text column can also hold JSON text
// that was moved out as Json; either way the cell gets the object's bytes.
Result<arrow::RecordBatch> hydrate_storyline_content_batch(const arrow::RecordBatch& batch,
                                                           const std::set<std::string>& columns,
                                                           const StorylineContentObjects& objects) {
  return rewrite_text_columns(batch, columns, "hydrate Storyline content batch",
                              [&](const StorylineContentDescriptor& d) -> Result<std::string> {
                                CORVANE_ASSIGN_OR_RETURN(const StorylineContentObject* object, object_for(d, objects));
                                // The digest proves that the bytes are the stored ones, not that
                                // they are UTF-8, which a Utf8 column requires.
                                if (!is_valid_utf8(object->bytes)) {
                                  return fail(Error(utf8_error_message(object->bytes))
                                                  .context("Storyline UTF-8 content object contains invalid bytes"));
                                }
                                return object->bytes;
                              });
}

// Needs no objects, as the preview travels in the descriptor. Content longer than the preview
// limit therefore shows only its beginning.
Result<arrow::RecordBatch> preview_storyline_content_batch(const arrow::RecordBatch& batch,
                                                           const std::set<std::string>& columns) {
  return rewrite_text_columns(batch, columns, "preview Storyline content batch",
                              [](const StorylineContentDescriptor& d) -> Result<std::string> { return d.preview; });
}

// Works in place and stops at the first error, so after a failure `value` may be partly hydrated
// and should be dropped. The batch form below does so: its values are local to the loop.
Status hydrate_json_value_tree(json::Value& value, const StorylineContentObjects& objects) {
  if (value.is_string()) {
    CORVANE_ASSIGN_OR_RETURN(auto descriptor, parse_content_descriptor(value.as_string()));
    if (!descriptor) return {};
    // object_for would find a missing object too; looking first settles which error wins: missing
    // object, then wrong logical type, then metadata mismatch.
    auto found = objects.find(descriptor->content_id);
    if (found == objects.end()) {
      return fail(fmt::format("Storyline content object '{}' is missing from the committed snapshot",
                              descriptor->content_id));
    }
    // The content is about to be parsed as JSON and put in the string's place, so a Text
    // descriptor cannot be accepted here.
    if (descriptor->logical_type != StorylineContentLogicalType::Json) {
      return fail("native JSON content descriptor is not JSON");
    }
    CORVANE_ASSIGN_OR_RETURN(const StorylineContentObject* object, object_for(*descriptor, objects));
    auto parsed = json::parse(object->bytes);
    if (!parsed) {
      return fail(std::move(parsed).error().context(
          fmt::format("Storyline native JSON content object '{}' is invalid JSON", descriptor->content_id)));
    }
    // The parsed content is not walked again, so a string inside it that looks like a descriptor
    // stays as stored. This matches the writer, which moves out a large member whole.
    value = std::move(*parsed);
    return {};
  }
  if (auto* array = value.if_array()) {
    for (auto& member : *array) CORVANE_TRY(hydrate_json_value_tree(member, objects));
  } else if (auto* object = value.if_object()) {
    for (auto& [key, member] : *object) CORVANE_TRY(hydrate_json_value_tree(member, objects));
  }
  return {};
}

Result<arrow::RecordBatch> hydrate_native_json_content_batch(const arrow::RecordBatch& batch, StorylineTableKind table,
                                                             const StorylineContentObjects& objects) {
  std::vector<arrow::Array> columns = batch.columns();
  for (std::string_view name : storyline_content_json_columns(table)) {
    auto index = batch.schema()->field_index(name);
    if (!index) continue;
    CORVANE_ASSIGN_OR_RETURN(auto texts, decode_storyline_json_column(columns[*index], name));
    for (auto& cell : texts) {
      // A null cell stays absent and is not turned into the JSON value null.
      if (!cell) continue;
      auto value = json::parse(*cell);
      if (!value) {
        return fail(std::move(value).error().context(fmt::format("decode native Storyline JSON column '{}'", name)));
      }
      // Cells without descriptors are parsed and written anew as well, so the resulting text is
      // that of json::to_string and not necessarily the cell's former spelling.
      CORVANE_TRY(hydrate_json_value_tree(*value, objects));
      *cell = json::to_string(*value);
    }
    // The decoder accepts Utf8 and Lance JSON alike and yields plain texts, so the field must
    // decide the encoding; a column of the other type would not fit the unchanged schema.
    if (lance::is_lance_json(batch.schema()->fields[*index])) {
      auto encoded = encode_storyline_json_column(texts);
      if (!encoded) return fail(std::move(encoded).error().context("encode hydrated native Storyline JSONB column"));
      columns[*index] = std::move(*encoded);
    } else {
      arrow::StringBuilder builder;
      for (const auto& t : texts) {
        if (t) builder.append(*t);
        else builder.append_null();
      }
      CORVANE_ASSIGN_OR_RETURN(columns[*index], builder.finish());
    }
  }
  auto rebuilt = arrow::RecordBatch::make(batch.schema(), std::move(columns));
  if (!rebuilt) return fail(std::move(rebuilt).error().context("hydrate native Storyline JSON content batch"));
  return rebuilt;
}

// An id referenced several times is kept once, so each object is requested once.
Status collect_json_content_ids(const json::Value& value, std::set<std::string>& ids) {
  return walk_json(value, [&](const StorylineContentDescriptor& d) -> Status {
    ids.insert(d.content_id);
    return {};
  });
}

Status collect_json_content_descriptors(const json::Value& value,
                                        std::map<std::string, StorylineContentDescriptor>& descriptors) {
  return walk_json(value, [&](const StorylineContentDescriptor& d) -> Status {
    // emplace keeps the first descriptor of an id; a later one must equal it, since otherwise the
    // result would depend on the order of the walk.
    auto [it, inserted] = descriptors.emplace(d.content_id, d);
    if (!inserted && !(it->second == d)) {
      return fail(fmt::format("conflicting Storyline content descriptors for '{}'", d.content_id));
    }
    return {};
  });
}

// A column the batch lacks adds no ids, so collect from batches that have every column to be
// hydrated.
Result<std::set<std::string>> collect_batch_content_references(const std::vector<arrow::RecordBatch>& batches,
                                                               StorylineTableKind table) {
  std::set<std::string> ids;
  for (const auto& batch : batches) {
    for (const auto& column : storyline_content_text_columns(table)) {
      auto index = batch.schema()->field_index(column.name);
      if (!index) continue;
      // The JSON column decoder serves here only to get the cells as texts. A text cell is tested
      // as a whole and not parsed as JSON, so a descriptor quoted in the middle of a text is not a
      // reference.
      CORVANE_ASSIGN_OR_RETURN(auto cells, decode_storyline_json_column(batch.column(*index), column.name));
      for (const auto& cell : cells) {
        if (!cell) continue;
        CORVANE_ASSIGN_OR_RETURN(auto descriptor, parse_content_descriptor(*cell));
        if (descriptor) ids.insert(descriptor->content_id);
      }
    }
    for (std::string_view name : storyline_content_json_columns(table)) {
      auto index = batch.schema()->field_index(name);
      if (!index) continue;
      CORVANE_ASSIGN_OR_RETURN(auto cells, decode_storyline_json_column(batch.column(*index), name));
      for (const auto& cell : cells) {
        if (!cell) continue;
        // Here the cell must be parsed first, because descriptors can be nested; a cell that is
        // itself one descriptor string counts too.
        auto value = json::parse(*cell);
        if (!value) {
          return fail(std::move(value).error().context(fmt::format("decode native Storyline JSON column '{}'", name)));
        }
        CORVANE_TRY(collect_json_content_ids(*value, ids));
      }
    }
  }
  return ids;
}

}  // namespace corvane::tessaly
