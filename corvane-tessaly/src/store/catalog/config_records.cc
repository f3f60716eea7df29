/*
 * Turns configuration TOML texts into typed records and writes the settings record back as TOML.
 * Reading hands the whole text to one shared record decoder; writing builds the text by hand, one
 * table per pin.
 */
#include "corvane-tessaly/src/store/catalog/config_records.h"

#include <fmt/format.h>

#include "corvane-tessaly/src/formats/common/toml_text.h"

namespace corvane::tessaly {
namespace config_records_detail {

// An absent value writes no line at all, which keeps it distinct from a present but empty string.
void append_config_toml_key_value(std::string& out, std::string_view key, const std::optional<std::string>& v) {
  if (!v) return;
  out += key;
  out += " = ";
  append_toml_string(out, *v);
  out += '\n';
}

}  // namespace config_records_detail

Result<LocalSettings> local_settings_from_toml(std::string_view text) {
  return decode_toml_record<LocalSettings>(text);
}
Result<WarehouseFile> warehouse_file_from_toml(std::string_view text) {
  return decode_toml_record<WarehouseFile>(text);
}
Result<CatalogFile> catalog_file_from_toml(std::string_view text) {
  return decode_toml_record<CatalogFile>(text);
}

Result<std::string> settings_to_toml(const LocalSettings& settings) {
  using config_records_detail::append_config_toml_key_value;
  std::string out;
  bool first = true;
  // The map iterates in byte order of the names, so equal settings give equal text. `first` puts a
  // blank line between tables but none before the first.
  for (const auto& [name, pin] : settings.pins) {
    if (!first) out += '\n';
    first = false;
    out += "[pins.";
    append_toml_string(out, name);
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
