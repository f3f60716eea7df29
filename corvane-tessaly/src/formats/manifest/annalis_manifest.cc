/*
 * Reads a manifest through the generic TOML record decoder and writes it by hand, line by line.
 * The two directions share the enum names but not the key list, so a new field has to be added
 * both to the Record in the header and to the writer here. A count that TOML cannot hold ends the
 * write with an error and no text.
 */
#include "corvane-tessaly/src/formats/manifest/annalis_manifest.h"

#include <limits>

#include <fmt/format.h>

#include "corvane-tessaly/src/formats/common/toml_text.h"

namespace corvane::tessaly {

namespace annalis_manifest_detail {

// Checks before appending, so a failure leaves `out` unchanged: 9223372036854775807 is written,
// one more is refused.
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

}  // namespace annalis_manifest_detail

Result<AnnalisManifest> parse_annalis_manifest_toml(std::string_view toml_text) {
  return decode_toml_record<AnnalisManifest>(toml_text);
}

Result<std::string> write_annalis_manifest_toml(const AnnalisManifest& m) {
  using namespace annalis_manifest_detail;
  std::string out;
  CORVANE_TRY(append_toml_integer(out, "schema_version", m.schema_version));
  // Top-level keys must come before the first table header, since TOML assigns each later key to
  // the table last opened.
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
