#include "corvane-tessaly/src/store/catalog/config_records.h"

#include <cmath>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

namespace corvane::tessaly {
namespace config_records_detail {

// TOML values become JSON values so that the record codec reads them with its
// usual messages. Date and time values become a one-member object, so they
// fail as the wrong type wherever a string or number is expected.
json::Value config_toml_to_json(const toml::node& node) {
  if (const auto* table = node.as_table()) {
    std::vector<json::Object::Member> members;
    for (const auto& [key, child] : *table) members.emplace_back(std::string(key.str()), config_toml_to_json(child));
    return json::Value(json::Object::from_members(std::move(members)));
  }
  if (const auto* array = node.as_array()) {
    json::Array out;
    for (const auto& child : *array) out.push_back(config_toml_to_json(child));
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
  wrapped.set("$datetime", json::Value(text.str()));
  return json::Value(std::move(wrapped));
}

// A repeated key or table is reported like every other record reader does.
std::string config_toml_error_message(std::string_view description) {
  constexpr std::string_view marker = "cannot redefine existing ";
  if (description.find(marker) != std::string_view::npos && description.ends_with('\'')) {
    std::string_view quoted = description.substr(0, description.size() - 1);
    std::size_t open = quoted.rfind('\'');
    if (open != std::string_view::npos) return fmt::format("duplicate field `{}`", quoted.substr(open + 1));
  }
  return std::string(description);
}

template <class T>
Result<T> decode_config_toml(std::string_view text) {
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    const auto& begin = e.source().begin;
    return fail(Error(Detail::invalid_data, fmt::format("{} at line {} column {}",
                                                        config_toml_error_message(e.description()), begin.line,
                                                        begin.column)));
  }
  json::ValueReader reader(config_toml_to_json(table), /*value_number_errors=*/false);
  T out{};
  if (auto st = json::Codec<T>::decode(reader, out); !st) return fail(json::codec_failure(std::move(st.error())));
  return out;
}

// A TOML basic string: quotes, backslashes and control characters escaped.
void append_config_toml_string(std::string& out, std::string_view s) {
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

void append_config_toml_key_value(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  out += key;
  out += " = ";
  append_config_toml_string(out, *v);
  out += '\n';
}

}  // namespace config_records_detail

Result<LocalSettings> local_settings_from_toml(std::string_view text) {
  return config_records_detail::decode_config_toml<LocalSettings>(text);
}
Result<WarehouseFile> warehouse_file_from_toml(std::string_view text) {
  return config_records_detail::decode_config_toml<WarehouseFile>(text);
}
Result<CatalogFile> catalog_file_from_toml(std::string_view text) {
  return config_records_detail::decode_config_toml<CatalogFile>(text);
}

Result<std::string> settings_to_toml(const LocalSettings& settings) {
  using config_records_detail::append_config_toml_key_value;
  std::string out;
  bool first = true;
  for (const auto& [name, pin] : settings.pins) {
    if (!first) out += '\n';
    first = false;
    out += "[pins.";
    config_records_detail::append_config_toml_string(out, name);
    out += "]\n";
    append_config_toml_key_value(out, "uri", pin.uri);
    append_config_toml_key_value(out, "endpoint", pin.endpoint);
    append_config_toml_key_value(out, "region", pin.region);
    append_config_toml_key_value(out, "access_key", pin.access_key);
    append_config_toml_key_value(out, "secret_key", pin.secret_key);
  }
  return out;
}

}  // namespace corvane::tessaly
