#include "corvane-tessaly/src/formats/manifest/annalis_manifest.h"

#include <cmath>
#include <limits>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace corvane::tessaly {

namespace annalis_manifest_detail {

// TOML values become JSON values so that the record codec reads them with its
// usual messages. Date and time values become a one-member object, so that
// they fail as the wrong type wherever a string or number is expected.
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
    return json::Value(std::string(std::isnan(d) ? "nan" : (d > 0 ? "inf" : "-inf")));
  }
  std::ostringstream text;
  if (const auto* v = node.as_date()) text << v->get();
  if (const auto* v = node.as_time()) text << v->get();
  if (const auto* v = node.as_date_time()) text << v->get();
  json::Object wrapped;
  wrapped.set("$__toml_private_datetime", json::Value(text.str()));
  return json::Value(std::move(wrapped));
}

// A TOML basic string: quotes, backslashes and control characters escaped.
void append_toml_string(std::string& out, std::string_view s) {
  out += '"';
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

Status append_toml_integer(std::string& out, std::string_view key, std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return fail(fmt::format("TOML integer out of range: {} does not fit a signed 64-bit integer", v));
  }
  out += fmt::format("{} = {}\n", key, v);
  return {};
}

void append_toml_text(std::string& out, std::string_view key, std::string_view v) {
  out += key;
  out += " = ";
  append_toml_string(out, v);
  out += '\n';
}

// The parser reports a repeated key or table as "... cannot redefine existing
// <type> 'name'"; report it like every other record reader does.
std::string toml_error_message(std::string_view description) {
  constexpr std::string_view marker = "cannot redefine existing ";
  if (description.find(marker) != std::string_view::npos && description.ends_with('\'')) {
    std::string_view quoted = description.substr(0, description.size() - 1);
    std::size_t open = quoted.rfind('\'');
    if (open != std::string_view::npos) return fmt::format("duplicate field `{}`", quoted.substr(open + 1));
  }
  return std::string(description);
}

}  // namespace annalis_manifest_detail

Result<AnnalisManifest> parse_annalis_manifest_toml(std::string_view toml_text) {
  toml::table table;
  try {
    table = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return fail(Error(Detail::invalid_data,
                      fmt::format("{} at line {} column {}", annalis_manifest_detail::toml_error_message(e.description()),
                                  begin.line, begin.column)));
  }
  json::ValueReader reader(annalis_manifest_detail::toml_node_to_json(table), /*value_number_errors=*/false);
  AnnalisManifest manifest;
  if (auto st = json::Codec<AnnalisManifest>::decode(reader, manifest); !st) {
    return fail(json::codec_failure(std::move(st.error())));
  }
  return manifest;
}

Result<std::string> write_annalis_manifest_toml(const AnnalisManifest& m) {
  using namespace annalis_manifest_detail;
  std::string out;
  CORVANE_TRY(append_toml_integer(out, "schema_version", m.schema_version));
  append_toml_text(out, "kind", json::enum_name(m.kind));
  if (m.format) append_toml_text(out, "format", *m.format);
  if (m.identity) {
    out += "\n[identity]\n";
    append_toml_text(out, "fingerprint", m.identity->fingerprint);
  }
  if (m.stats) {
    out += "\n[stats]\n";
    CORVANE_TRY(append_toml_integer(out, "record_count", m.stats->record_count));
    CORVANE_TRY(append_toml_integer(out, "failed_count", m.stats->failed_count));
    if (m.stats->min_timestamp) append_toml_text(out, "min_timestamp", *m.stats->min_timestamp);
    if (m.stats->max_timestamp) append_toml_text(out, "max_timestamp", *m.stats->max_timestamp);
    if (m.stats->total_tokens) CORVANE_TRY(append_toml_integer(out, "total_tokens", *m.stats->total_tokens));
  }
  return out;
}

}  // namespace corvane::tessaly
