/*
 * Loads trajectory files as rows of an id and a JSON document, and packs such rows into a
 * one-batch table. Line-based formats are parsed line by line straight into rows. The others are
 * decoded a file at a time, and each wanted document is encoded again together with its relatives
 * from the same file before it becomes a row. Requested ids are tested before a line is parsed or
 * a document encoded, and a failure in any file drops the rows gathered so far.
 */
#include "corvane-tessaly/src/search/files/virtual_documents.h"

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/store/files/file_backed_decode.h"

namespace corvane::tessaly {

namespace virtual_documents_impl {

// Row ids are built from this, so a\b.jsonl and a/b.jsonl lead to the same id.
std::string display_path(std::string_view relative) {
  std::string out(relative);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

std::string document_identity(const StorylineDocument& doc) {
  if (doc.trajectory && !doc.trajectory->empty()) return *doc.trajectory;
  return doc.session;
}

// No set means every document is wanted, while an empty set means none is.
bool wanted(const RequestedDocumentIds& requested, std::string_view id) {
  return !requested || requested->contains(id);
}

// The document with the documents of its file that it names as children,
// transitively: nesting formats encode a parent together with them.
std::vector<StorylineDocument> family_of(SourceFormat format, const std::vector<StorylineDocument>& documents,
                                         std::size_t index) {
  // The document itself comes first, and taken holds the positions already in out, so a document
  // shared by two parents enters once and a cycle of children ends.
  std::vector<StorylineDocument> out{documents[index]};
  std::set<std::size_t> taken{index};
  // An ACTF task document holds every attempt of its run.
  if (format == SourceFormat::actf && documents[index].run) {
    for (std::size_t j = 0; j < documents.size(); ++j) {
      if (!taken.count(j) && documents[j].run == documents[index].run) {
        taken.insert(j);
        out.push_back(documents[j]);
      }
    }
  }
  // out grows while it is scanned, which is what makes the search transitive: if A names B and B
  // names C, starting at A gives A, B, C.
  for (std::size_t at = 0; at < out.size(); ++at) {
    if (!out[at].children) continue;
    // Copied because the push_back below can move the elements of out, which would leave a
    // reference to this list dangling.
    const std::vector<std::string> children = *out[at].children;
    for (const std::string& child : children) {
      for (std::size_t j = 0; j < documents.size(); ++j) {
        if (!taken.count(j) && document_identity(documents[j]) == child) {
          taken.insert(j);
          out.push_back(documents[j]);
          break;
        }
      }
    }
  }
  return out;
}

Result<json::Value> encode_format_json(SourceFormat format, const std::vector<StorylineDocument>& family) {
  std::string text;
  CORVANE_TRY(encode_document(format, family, text));
  auto value = json::parse(text);
  if (value) return value;
  // A line-delimited encoding of one document is its first line.
  const std::size_t newline = text.find('\n');
  if (newline != std::string::npos) {
    if (auto first = json::parse(std::string_view(text).substr(0, newline))) return first;
  }
  // The error reported is that of the whole text, not that of its first line.
  return fail(std::move(value.error()).context(fmt::format("encode {} document", source_format_identifier(format))));
}

// Line numbers count blank lines too, so a record after one blank first line is path#2. The whole
// file must be UTF-8, but a malformed line fails the load only when its id is wanted, as the id is
// tested before the parse.
Status load_line_rows(SourceFormat format, const LocalQueryInputFile& file, std::uint64_t max_file_bytes,
                      const RequestedDocumentIds& requested, std::vector<VirtualDocumentRow>& out) {
  const std::string_view name = source_format_identifier(format);
  CORVANE_ASSIGN_OR_RETURN(std::string bytes, read_input_file_bounded(file, max_file_bytes, name));
  if (!is_valid_utf8(bytes)) return fail(fmt::format("{} input is not UTF-8", name));
  const std::string path = display_path(file.relative_path);
  std::string_view text = bytes;
  std::size_t line_number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // The last line needs no newline, and a newline at the end adds no further line.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++line_number;
    if (trim_unicode_whitespace(line).empty()) continue;
    std::string id = fmt::format("{}#{}", path, line_number);
    if (!wanted(requested, id)) continue;
    auto value = json::parse(line);
    if (!value) return fail(std::move(value.error()).context(fmt::format("parse {} record {}:{}", name, path, line_number)));
    out.push_back({std::move(id), std::move(*value)});
  }
  return {};
}

}  // namespace virtual_documents_impl

const arrow::SchemaPtr& virtual_document_schema() {
  static const arrow::SchemaPtr schema = arrow::make_schema({
      arrow::field("id", arrow::utf8(), false),
      arrow::field("data", arrow::large_binary(), false, {{"ARROW:extension:name", "lance.json"}}),
  });
  return schema;
}

Result<std::vector<VirtualDocumentRow>> load_file_virtual_documents(SourceFormat format,
                                                                    std::span<const LocalQueryInputFile> files,
                                                                    std::uint64_t max_file_bytes,
                                                                    const RequestedDocumentIds& requested) {
  using namespace virtual_documents_impl;
  std::vector<VirtualDocumentRow> out;
  for (const LocalQueryInputFile& file : files) {
    if (format == SourceFormat::codex || format == SourceFormat::claude_code) {
      CORVANE_TRY(load_line_rows(format, file, max_file_bytes, requested, out));
      continue;
    }
    // All documents of a file are collected before any is encoded, since a parent may come before
    // its children. Relatives are sought in this file only.
    std::vector<StorylineDocument> documents;
    CORVANE_TRY(decode_file_backed_documents(format, std::span<const LocalQueryInputFile>(&file, 1), max_file_bytes,
                                             [&](StorylineDocument doc) { documents.push_back(std::move(doc)); }));
    const std::string path = display_path(file.relative_path);
    for (std::size_t i = 0; i < documents.size(); ++i) {
      // The request is compared with the identity even where the row id is path#n. The index
      // counts decoded documents, so skipping some does not renumber the rest.
      const std::string identity = document_identity(documents[i]);
      if (!wanted(requested, identity)) continue;
      CORVANE_ASSIGN_OR_RETURN(json::Value data, encode_format_json(format, family_of(format, documents, i)));
      out.push_back({i == 0 ? identity : fmt::format("{}#{}", path, i + 1), std::move(data)});
    }
  }
  return out;
}

// Without rows the table still gets one batch, of length zero.
Result<std::shared_ptr<sql::MemoryTable>> build_virtual_document_table(const std::vector<VirtualDocumentRow>& rows) {
  arrow::StringBuilder ids;
  arrow::LargeBinaryBuilder data;
  for (const VirtualDocumentRow& row : rows) {
    ids.append(row.id);
    data.append(json::to_string(row.data));
  }
  auto id_column = ids.finish();
  auto data_column = data.finish();
  if (!id_column || !data_column) {
    // When both columns fail, the id column's error is the one reported.
    Error e = id_column ? data_column.error() : id_column.error();
    return fail(std::move(e).context("build format virtual table batch"));
  }
  auto batch = arrow::RecordBatch::make(virtual_document_schema(), {std::move(*id_column), std::move(*data_column)},
                                        static_cast<std::int64_t>(rows.size()));
  if (!batch) return fail(std::move(batch.error()).context("build format virtual table batch"));
  return std::make_shared<sql::MemoryTable>(virtual_document_schema(), std::vector<arrow::RecordBatch>{std::move(*batch)});
}

// Null cells are skipped, so positions in the result need not match row numbers; duplicates stay.
// The strings are copies and outlive the batch.
Result<std::vector<std::string>> utf8_column_values(const arrow::RecordBatch& batch, std::string_view column) {
  const arrow::Array* array = batch.column_by_name(column);
  if (!array) return fail(fmt::format("batch missing column '{}'", column));
  if (array->type_id() != arrow::TypeId::utf8) return fail(fmt::format("query column '{}' is not Utf8", column));
  const arrow::StringArray strings(array->data_ptr());
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < strings.length(); ++i) {
    if (!strings.is_null(i)) out.emplace_back(strings.view(i));
  }
  return out;
}

}  // namespace corvane::tessaly
