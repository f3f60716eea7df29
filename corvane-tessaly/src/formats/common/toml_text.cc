/*
 * Turns TOML text into a json::Value tree and escapes strings for TOML output. toml_text_to_json
 * lets toml++ parse the whole text, turns a parse exception into a failed Result with its
 * position, and passes the root table to toml_node_to_json, which recurses depth first and copies
 * each leaf. append_toml_string takes no part in parsing and appends to a buffer the caller owns.
 */
#include "corvane-tessaly/src/formats/common/toml_text.h"

#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace corvane::tessaly {

namespace toml_text_detail {

json::Value toml_node_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    std::vector<json::Object::Member> members;
    for (const auto& [key, child] : *table) members.emplace_back(std::string(key.str()), toml_node_to_json(child));
    return json::Value(json::Object::from_members(std::move(members)));
  }
  if (const auto* array = node.as_array()) {
    json::Array out;
    for (const auto& child : *array) out.push_back(toml_node_to_json(child));
    return json::Value(std::move(out));
  }
  if (const auto* s = node.as_string()) return json::Value(s->get());
  if (const auto* i = node.as_integer()) return json::Value(static_cast<std::int64_t>(i->get()));
  if (const auto* b = node.as_boolean()) return json::Value(b->get());
  if (const auto* f = node.as_floating_point()) {
    double d = f->get();
    if (std::isfinite(d)) return json::Value(d);
    // NaN is tested first because it fails d > 0 and would otherwise come out as "-inf".
    return json::Value(std::string(std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf")));
  }
  // The kinds handled above have returned, so one of these three casts matches and streams its
  // value as text.
  std::ostringstream text;
  if (const auto* v = node.as_date()) text << v->get();
  if (const auto* v = node.as_time()) text << v->get();
  if (const auto* v = node.as_date_time()) text << v->get();
  json::Object wrapped;
  wrapped.set("$datetime", json::Value(text.str()));
  return json::Value(std::move(wrapped));
}

// The parser reports a repeated key or table as "... cannot redefine existing
// <type> 'name'".
std::string toml_error_message(std::string_view description) {
  constexpr std::string_view marker = "cannot redefine existing ";
  // Both the marker and the closing quote are needed to cut out the name. For "cannot redefine
  // existing table 'port'" the last quote is dropped, the last one left opens the name, and "port"
  // remains. Other descriptions pass through unchanged.
  if (description.find(marker) != std::string_view::npos && description.ends_with('\'')) {
    std::string_view quoted = description.substr(0, description.size() - 1);
    std::size_t open = quoted.rfind('\'');
    if (open != std::string_view::npos) return fmt::format("duplicate field `{}`", quoted.substr(open + 1));
  }
  return std::string(description);
}

}  // namespace toml_text_detail

Result<json::Value> toml_text_to_json(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return fail(Error(Detail::invalid_data, fmt::format("{} at line {} column {}",
                                                        toml_text_detail::toml_error_message(e.description()),
                                                        begin.line, begin.column)));
  }
  return toml_text_detail::toml_node_to_json(table);
}

void append_toml_string(std::string& out, std::string_view s) {
  out += '"';
  // Reading bytes as unsigned keeps UTF-8 bytes from 0x80 up out of the c < 0x20 test, so they are
  // copied as they are.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace corvane::tessaly
