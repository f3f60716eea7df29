/*
 * Both directions rely on the Record field lists in the header, so changing a list changes reading
 * and writing together.
 */
#include "corvane-tessaly/src/formats/events/manifest_records.h"

namespace corvane::tessaly {

Result<EventManifest> read_event_manifest(std::string_view json_text) {
  return json::decode_text<EventManifest>(json_text);
}

std::string write_event_manifest(const EventManifest& manifest) {
  return json::encode_text(manifest, /*pretty=*/true);
}

}  // namespace corvane::tessaly
