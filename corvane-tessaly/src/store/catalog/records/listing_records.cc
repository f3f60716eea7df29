/*
 * Converts listing entries to JSON, and query parameters and result rows to plain records. Each
 * query reader builds a table of parameters whose callbacks write straight into a local record,
 * and one shared loop matches the given pairs against that table. The record is returned only if
 * the loop succeeds, so a half-filled one does not get out.
 */
#include "corvane-tessaly/src/store/catalog/records/listing_records.h"

#include <charconv>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "corvane-base/src/json/reader.h"

namespace corvane::tessaly {
namespace listing_records_detail {

// Accepts "+42" as 42 and refuses an empty value, "-1", "++1" and "4x". 18446744073709551616 is
// all digits but one above the 64-bit maximum, so from_chars reports it. The error quotes the
// value as given, including a plus sign.
Result<std::uint64_t> parse_parameter_u64(std::string_view name, std::string_view value) {
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t out = 0;
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
  if (!all_digits || ec != std::errc() || end != digits.data() + digits.size()) {
    return fail(fmt::format("invalid value `{}` for field `{}`: expected an unsigned 64-bit integer", value, name));
  }
  return out;
}

// One listed parameter: its name, whether it is required, and where its
// value goes.
struct Parameter {
  std::string_view name;
  bool required = true;
  std::function<Status(std::string_view value)> store;
};

// The callback keeps a reference to the target, so the target must outlive the returned parameter.
// The readers below meet this by declaring the record before the list.
Parameter text(std::string_view name, std::string& out) {
  return {name, true, [&out](std::string_view v) -> Status {
            out = std::string(v);
            return {};
          }};
}
Parameter optional_text(std::string_view name, std::optional<std::string>& out) {
  return {name, false, [&out](std::string_view v) -> Status {
            out = std::string(v);
            return {};
          }};
}
Parameter integer(std::string_view name, std::uint64_t& out) {
  return {name, true, [name, &out](std::string_view v) -> Status {
            CORVANE_ASSIGN_OR_RETURN(out, parse_parameter_u64(name, v));
            return {};
          }};
}
// Parsing goes into a local first, so the optional is set only by a valid number.
Parameter optional_integer(std::string_view name, std::optional<std::uint64_t>& out) {
  return {name, false, [name, &out](std::string_view v) -> Status {
            CORVANE_ASSIGN_OR_RETURN(std::uint64_t value, parse_parameter_u64(name, v));
            out = value;
            return {};
          }};
}

// Duplicates and bad values are reported in the order given, and before a missing field. With
// dataset=a, dataset=b and no file, the answer is the duplicate.
Status read_parameters(const QueryParameters& given, const std::vector<Parameter>& listed) {
  std::set<std::string_view> seen;
  for (const auto& [name, value] : given) {
    for (const Parameter& parameter : listed) {
      if (parameter.name != name) continue;
      // Only listed names enter the set, so an unknown name may repeat. A second value is refused
      // before it is parsed or stored.
      if (!seen.insert(parameter.name).second) return fail(fmt::format("duplicate field `{}`", name));
      CORVANE_TRY(parameter.store(value));
    }
  }
  for (const Parameter& parameter : listed) {
    if (parameter.required && !seen.contains(parameter.name)) {
      return fail(fmt::format("missing field `{}`", parameter.name));
    }
  }
  return {};
}

}  // namespace listing_records_detail

std::string_view path_list_kind_name(PathListKind kind) {
  switch (kind) {
    case PathListKind::directory: return "directory";
    case PathListKind::dataset: return "dataset";
    case PathListKind::file: return "file";
  }
  // Reached only by a value outside the enum.
  return "file";
}

json::Value path_list_entry_to_value(const PathListEntry& entry) {
  json::Object object;
  object.set("name", json::Value(entry.name));
  object.set("path", json::Value(entry.path));
  object.set("kind", json::Value(std::string(path_list_kind_name(entry.kind))));
  if (entry.format) object.set("format", json::Value(*entry.format));
  // Tests for presence, not for zero: a count of 0 is written, an absent one is left out.
  if (entry.record_count) object.set("record_count", json::Value(*entry.record_count));
  if (entry.failed_count) object.set("failed_count", json::Value(*entry.failed_count));
  return json::Value(std::move(object));
}

Result<LayoutQuery> read_layout_query(const QueryParameters& parameters) {
  using namespace listing_records_detail;
  LayoutQuery query;
  CORVANE_TRY(read_parameters(parameters, {text("dataset", query.dataset), text("file", query.file)}));
  return query;
}

Result<FileQuery> read_file_query(const QueryParameters& parameters) {
  using namespace listing_records_detail;
  FileQuery query;
  CORVANE_TRY(read_parameters(parameters, {text("dataset", query.dataset), text("file", query.file),
                                           text("table", query.table), integer("fragment", query.fragment),
                                           text("data_file", query.data_file)}));
  return query;
}

// Column, offset and limit stay empty when not given, so the caller can tell offset=0 from no
// offset.
Result<PageQuery> read_page_query(const QueryParameters& parameters) {
  using namespace listing_records_detail;
  PageQuery query;
  CORVANE_TRY(read_parameters(
      parameters, {text("dataset", query.dataset), text("file", query.file), text("table", query.table),
                   integer("fragment", query.fragment), text("data_file", query.data_file),
                   optional_text("column", query.column), optional_integer("offset", query.offset),
                   optional_integer("limit", query.limit)}));
  return query;
}

// Reads member by member because a plain JSON object would sort names and merge repeats. The text
// {"b":1,"a":2,"b":3} gives three entries in that order.
Result<OrderedQueryRow> read_ordered_query_row(std::string_view text) {
  json::TextReader reader(text);
  const auto failed = [&](json::CodecError error) { return fail(reader.fix(std::move(error)).message); };
  if (reader.peek() != json::Next::object) return failed(reader.invalid_type("a JSON object"));
  if (auto begun = reader.begin_object(); !begun) return failed(begun.error());
  OrderedQueryRow row;
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return failed(more.error());
    if (!*more) break;
    json::Value value;
    if (auto read = reader.read_any(value); !read) return failed(read.error());
    // The key is moved out here, and next_key fills the string again on the next round.
    row.emplace_back(std::move(key), std::move(value));
  }
  // The reader can still fail after the last member, so the row is returned only once this passes.
  if (auto done = reader.finish(); !done) return failed(done.error());
  return row;
}

}  // namespace corvane::tessaly
