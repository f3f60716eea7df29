/*
 * Converts Lance manifests, and the index section stored beside them, between in-memory structs
 * and their protobuf wire form. Encoding nests messages as strings: data and deletion files go
 * into fragments, fragments and fields into the manifest message, and encode_manifest_file frames
 * that message with length prefixes and a tail. Decoding reverses this from the tail inwards and
 * stops at the first error. Manifest, fragment and index messages carry unrecognised fields as raw
 * bytes, so a decode followed by an encode writes them back. The index section travels through the
 * manifest as an opaque string, and decode_index_section is the separate step that parses it.
 */
#include "corvane-lance/src/format/manifest.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "corvane-base/src/checked_math.h"
#include "corvane-lance/src/format/protowire.h"
#include "corvane-lance/src/format/roaring.h"

namespace corvane::lance {

namespace {

// Returns a bare std::unexpected, which converts to whatever Result type the calling decoder has,
// so one helper serves them all.
std::unexpected<Error> manifest_invalid(std::string what) {
  return std::unexpected(Error(Detail::invalid_data, "invalid Lance manifest: " + std::move(what)));
}

// Re-encodes a field we do not interpret so that it survives a rewrite.
void manifest_keep_unknown(const pb::FieldValue& f, std::string* out) {
  // The writer rebuilds tag and payload from the parsed field. The result is already complete wire
  // data, so encoders can append the accumulated string verbatim after their own fields.
  pb::Writer w;
  switch (f.type) {
    case pb::WireType::varint: w.varint(f.number, f.value); break;
    case pb::WireType::fixed64: w.fixed64(f.number, f.value); break;
    case pb::WireType::fixed32: w.fixed32(f.number, static_cast<std::uint32_t>(f.value)); break;
    case pb::WireType::length_delimited: w.bytes(f.number, f.bytes); break;
  }
  out->append(w.data());
}

// A protobuf map is a repeated message of key 1 and value 2. The pairs are held in a vector, so
// they are written in stored order and duplicate keys are not merged.
void manifest_write_map(pb::Writer& w, std::uint32_t field, const std::vector<std::pair<std::string, std::string>>& map) {
  for (const auto& [k, v] : map) {
    pb::Writer entry;
    entry.bytes(1, k);
    entry.bytes(2, v);
    w.bytes(field, entry.data());
  }
}

// A missing key or value stays an empty string, a repeated one takes the last occurrence, and
// other field numbers are ignored. The index decoder reuses this for other messages whose fields 1
// and 2 are byte strings.
Result<std::pair<std::string, std::string>> manifest_read_map_entry(std::string_view bytes) {
  std::pair<std::string, std::string> entry;
  pb::Reader r(bytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    if (f->number == 1) entry.first = std::string(f->bytes);
    if (f->number == 2) entry.second = std::string(f->bytes);
  }
  return entry;
}

std::string encode_data_file(const DataFile& file) {
  pb::Writer w;
  w.bytes(1, file.path);
  w.packed_i32(2, file.fields);
  w.packed_i32(3, file.column_indices);
  w.varint_nonzero(4, file.file_major_version);
  w.varint_nonzero(5, file.file_minor_version);
  w.varint_nonzero(6, file.file_size_bytes);
  // Tested for presence, not for zero, so a base_id of 0 is still written and does not come back
  // as absent.
  if (file.base_id) w.varint(7, *file.base_id);
  return std::move(w).take();
}

Result<DataFile> decode_data_file(std::string_view bytes) {
  DataFile file;
  // The encoder leaves a zero version off the wire, so a missing field 4 must read as 0 and not as
  // the struct's own default.
  file.file_major_version = 0;
  pb::Reader r(bytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 1: file.path = std::string(f->bytes); break;
      // Appends instead of assigning, so a list split over several occurrences of the field
      // accumulates in wire order.
      case 2: CORVANE_TRY(pb::append_repeated_i32(*f, &file.fields)); break;
      case 3: CORVANE_TRY(pb::append_repeated_i32(*f, &file.column_indices)); break;
      case 4: file.file_major_version = static_cast<std::uint32_t>(f->value); break;
      case 5: file.file_minor_version = static_cast<std::uint32_t>(f->value); break;
      case 6: file.file_size_bytes = f->value; break;
      case 7: file.base_id = static_cast<std::uint32_t>(f->value); break;
      default: break;
    }
  }
  return file;
}

std::string encode_deletion_file(const DeletionFile& d) {
  pb::Writer w;
  w.varint_nonzero(1, static_cast<std::uint64_t>(d.file_type));
  w.varint_nonzero(2, d.read_version);
  w.varint_nonzero(3, d.id);
  w.varint_nonzero(4, d.num_deleted_rows);
  if (d.base_id) w.varint(7, *d.base_id);
  return std::move(w).take();
}

Result<DeletionFile> decode_deletion_file(std::string_view bytes) {
  DeletionFile d;
  // A type whose value is 0 is not written, so a message without field 1 has to mean arrow_array.
  d.file_type = DeletionFileType::arrow_array;
  pb::Reader r(bytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 1:
        // Checked before the cast, because relative_path treats whatever is not bitmap as arrow. A
        // type of 2 would otherwise silently yield an .arrow path.
        if (f->value > 1) return manifest_invalid(fmt::format("unknown deletion file type {}", f->value));
        d.file_type = static_cast<DeletionFileType>(f->value);
        break;
      case 2: d.read_version = f->value; break;
      case 3: d.id = f->value; break;
      case 4: d.num_deleted_rows = f->value; break;
      case 7: d.base_id = static_cast<std::uint32_t>(f->value); break;
      default: break;
    }
  }
  return d;
}

}  // namespace

// The path is not stored in the manifest but derived from the decoded fields and the owning
// fragment's id. For fragment 3, read_version 12, id 99 and type bitmap it is
// _deletions/3-12-99.bin.
std::string DeletionFile::relative_path(std::uint64_t fragment_id) const {
  return fmt::format("_deletions/{}-{}-{}.{}", fragment_id, read_version, id,
                     file_type == DeletionFileType::bitmap ? "bin" : "arrow");
}

// Saturates instead of wrapping: once a sum overflows, the total stays at UINT64_MAX for the
// remaining fragments.
std::uint64_t Manifest::live_rows() const {
  std::uint64_t total = 0;
  for (const auto& f : fragments) total = checked_add(total, f.live_rows()).value_or(UINT64_MAX);
  return total;
}

// Takes the larger of the recorded maximum and the ids present, so ids of dropped fragments are
// not handed out again. With max_fragment_id 7 and fragments 2 and 5 the result is 8; with neither
// a maximum nor fragments it is 0. Widening before the addition keeps a maximum of UINT32_MAX from
// wrapping to 0.
std::uint64_t Manifest::next_fragment_id() const {
  std::uint64_t next = max_fragment_id ? static_cast<std::uint64_t>(*max_fragment_id) + 1 : 0;
  for (const auto& f : fragments) next = std::max(next, f.id + 1);
  return next;
}

// Returns -1 for an empty schema, so that adding one gives 0 as the first id.
std::int32_t Manifest::max_field_id() const {
  std::int32_t max_id = -1;
  for (const auto& f : fields) max_id = std::max(max_id, f.id);
  return max_id;
}

std::string encode_field(const LanceField& field) {
  pb::Writer w;
  w.bytes(2, field.name);
  w.varint_nonzero(3, static_cast<std::uint32_t>(field.id));
  w.int32(4, field.parent_id);
  w.bytes(5, field.logical_type);
  w.varint_nonzero(6, field.nullable ? 1 : 0);
  w.varint_nonzero(7, static_cast<std::uint32_t>(field.legacy_encoding));
  w.bytes_nonempty(9, field.extension_name);
  manifest_write_map(w, 10, field.metadata);
  w.varint_nonzero(12, field.unenforced_primary_key ? 1 : 0);
  return std::move(w).take();
}

Result<LanceField> decode_field(std::string_view bytes) {
  LanceField field;
  // Absent fields mean false and 0 on the wire, so the struct's defaults are replaced before
  // reading.
  field.nullable = false;
  field.parent_id = 0;
  pb::Reader r(bytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 2: field.name = std::string(f->bytes); break;
      case 3: field.id = f->as_int32(); break;
      case 4: field.parent_id = f->as_int32(); break;
      case 5: field.logical_type = std::string(f->bytes); break;
      case 6: field.nullable = f->value != 0; break;
      case 7: field.legacy_encoding = f->as_int32(); break;
      case 9: field.extension_name = std::string(f->bytes); break;
      case 10: {
        CORVANE_ASSIGN_OR_RETURN(auto entry, manifest_read_map_entry(f->bytes));
        field.metadata.push_back(std::move(entry));
        break;
      }
      case 12: field.unenforced_primary_key = f->value != 0; break;
      default: break;
    }
  }
  return field;
}

std::string encode_fragment(const Fragment& fragment) {
  pb::Writer w;
  w.varint_nonzero(1, fragment.id);
  for (const auto& file : fragment.files) w.bytes(2, encode_data_file(file));
  if (fragment.deletion_file) w.bytes(3, encode_deletion_file(*fragment.deletion_file));
  w.varint_nonzero(4, fragment.physical_rows);
  std::string out = std::move(w).take();
  // These bytes already carry their tags. Protobuf readers accept fields in any order, so they can
  // follow the known ones.
  out += fragment.unknown_fields;
  return out;
}

Result<Fragment> decode_fragment(std::string_view bytes) {
  Fragment fragment;
  pb::Reader r(bytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 1: fragment.id = f->value; break;
      case 2: {
        CORVANE_ASSIGN_OR_RETURN(auto file, decode_data_file(f->bytes));
        fragment.files.push_back(std::move(file));
        break;
      }
      case 3: {
        CORVANE_ASSIGN_OR_RETURN(auto d, decode_deletion_file(f->bytes));
        fragment.deletion_file = d;
        break;
      }
      case 4: fragment.physical_rows = f->value; break;
      default: manifest_keep_unknown(*f, &fragment.unknown_fields); break;
    }
  }
  // Row addresses hold the fragment id and the row offset in 32 bits each.
  if (fragment.id > UINT32_MAX) return manifest_invalid(fmt::format("fragment id {} does not fit 32 bits", fragment.id));
  // This is a count, so exactly 2^32 is allowed: the last row offset is then 2^32 - 1, which still
  // fits. Both limits are tested after the loop because fields may arrive in any order.
  if (fragment.physical_rows > (std::uint64_t{1} << 32))
    return manifest_invalid(fmt::format("fragment {} physical_rows {} exceeds 2^32", fragment.id, fragment.physical_rows));
  return fragment;
}

std::string encode_manifest_message(const Manifest& m) {
  pb::Writer w;
  for (const auto& field : m.fields) w.bytes(1, encode_field(field));
  for (const auto& fragment : m.fragments) w.bytes(2, encode_fragment(fragment));
  w.varint_nonzero(3, m.version);
  manifest_write_map(w, 5, m.schema_metadata);
  {
    pb::Writer ts;
    ts.varint_nonzero(1, static_cast<std::uint64_t>(m.timestamp_seconds));
    // Sign-extends to 64 bits first, as protobuf does for int32. A value of -1 becomes a varint of
    // 64 one bits, not of 32.
    ts.varint_nonzero(2, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.timestamp_nanos)));
    w.bytes(7, ts.data());
  }
  w.bytes_nonempty(8, m.tag);
  w.varint_nonzero(9, m.reader_feature_flags);
  w.varint_nonzero(10, m.writer_feature_flags);
  // Written even when 0, since presence matters to next_fragment_id: a recorded 0 gives 1, while
  // an absent maximum with no fragments gives 0.
  if (m.max_fragment_id) w.varint(11, *m.max_fragment_id);
  w.bytes_nonempty(12, m.transaction_file);
  {
    pb::Writer wv;
    wv.bytes(1, m.writer_version.library);
    wv.bytes(2, m.writer_version.version);
    w.bytes(13, wv.data());
  }
  if (m.next_row_id) w.varint(14, *m.next_row_id);
  {
    pb::Writer df;
    df.bytes(1, m.data_file_format);
    df.bytes(2, m.data_format_version);
    w.bytes(15, df.data());
  }
  manifest_write_map(w, 16, m.config);
  std::string out = std::move(w).take();
  out += m.unknown_fields;
  return out;
}

// Parses only the message, so index_section stays empty here and decode_manifest_file fills it
// from the surrounding file.
Result<Manifest> decode_manifest_message(std::string_view bytes) {
  Manifest m;
  // Cleared so that a missing field 15 can be told from a written one. The format then falls back
  // to "lance" below, while the version stays empty.
  m.data_file_format.clear();
  m.data_format_version.clear();
  pb::Reader r(bytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 1: {
        CORVANE_ASSIGN_OR_RETURN(auto field, decode_field(f->bytes));
        m.fields.push_back(std::move(field));
        break;
      }
      case 2: {
        CORVANE_ASSIGN_OR_RETURN(auto fragment, decode_fragment(f->bytes));
        m.fragments.push_back(std::move(fragment));
        break;
      }
      case 3: m.version = f->value; break;
      case 5: {
        CORVANE_ASSIGN_OR_RETURN(auto entry, manifest_read_map_entry(f->bytes));
        m.schema_metadata.push_back(std::move(entry));
        break;
      }
      // Needs its own case: kept as an unknown field, the old offset would be written again on a
      // rewrite, beside the new one.
      case 6: break;  // index section offset: resolved by the file decoder
      case 7: {
        pb::Reader ts(f->bytes);
        while (true) {
          CORVANE_ASSIGN_OR_RETURN(auto t, ts.next());
          if (!t) break;
          if (t->number == 1) m.timestamp_seconds = t->as_int64();
          if (t->number == 2) m.timestamp_nanos = t->as_int32();
        }
        break;
      }
      case 8: m.tag = std::string(f->bytes); break;
      case 9: m.reader_feature_flags = f->value; break;
      case 10: m.writer_feature_flags = f->value; break;
      case 11: m.max_fragment_id = static_cast<std::uint32_t>(f->value); break;
      case 12: m.transaction_file = std::string(f->bytes); break;
      case 13: {
        pb::Reader wv(f->bytes);
        while (true) {
          CORVANE_ASSIGN_OR_RETURN(auto t, wv.next());
          if (!t) break;
          if (t->number == 1) m.writer_version.library = std::string(t->bytes);
          if (t->number == 2) m.writer_version.version = std::string(t->bytes);
        }
        break;
      }
      case 14: m.next_row_id = f->value; break;
      case 15: {
        pb::Reader df(f->bytes);
        while (true) {
          CORVANE_ASSIGN_OR_RETURN(auto t, df.next());
          if (!t) break;
          if (t->number == 1) m.data_file_format = std::string(t->bytes);
          if (t->number == 2) m.data_format_version = std::string(t->bytes);
        }
        break;
      }
      case 16: {
        CORVANE_ASSIGN_OR_RETURN(auto entry, manifest_read_map_entry(f->bytes));
        m.config.push_back(std::move(entry));
        break;
      }
      case 21: break;  // inline transaction: not carried into later versions
      default: manifest_keep_unknown(*f, &m.unknown_fields); break;
    }
  }
  if (m.data_file_format.empty()) m.data_file_format = "lance";
  return m;
}

namespace {
void manifest_put_u32(std::string* out, std::uint32_t v) {
  char b[4];
  // Copies the integer in host byte order, and decode_manifest_file reads it back the same way.
  std::memcpy(b, &v, 4);
  out->append(b, 4);
}
}  // namespace

// Lays out an optional length-prefixed index section, the length-prefixed message, then a 16-byte
// tail. With a 100-byte index section and a 50-byte message, the section takes bytes 0 to 103, the
// message prefix starts at 104, the tail at 158, and the file is 174 bytes long.
std::string encode_manifest_file(const Manifest& manifest) {
  std::string out;
  std::string message = encode_manifest_message(manifest);
  if (!manifest.index_section.empty()) {
    std::uint64_t index_pos = out.size();
    manifest_put_u32(&out, static_cast<std::uint32_t>(manifest.index_section.size()));
    out += manifest.index_section;
    pb::Writer w;
    // The offset is 0 here because the section comes first, so it needs the plain varint call.
    // Dropping a zero would leave the decoder no field 6 to find the section by. Appending an
    // encoded field to a finished message is valid protobuf.
    w.varint(6, index_pos);
    message += w.data();
  }
  std::int64_t manifest_pos = static_cast<std::int64_t>(out.size());
  manifest_put_u32(&out, static_cast<std::uint32_t>(message.size()));
  out += message;
  // Tail layout: 8 bytes of manifest position, two 16-bit version numbers, then the 4-byte magic.
  char tail[16];
  std::memcpy(tail, &manifest_pos, 8);
  std::uint16_t major = 0, minor = 2;
  std::memcpy(tail + 8, &major, 2);
  std::memcpy(tail + 10, &minor, 2);
  std::memcpy(tail + 12, "LANC", 4);
  out.append(tail, 16);
  return out;
}

Result<Manifest> decode_manifest_file(std::string_view bytes) {
  // The smallest file is a 4-byte length prefix plus the 16-byte tail. This check also keeps the
  // size subtractions below from wrapping.
  if (bytes.size() < 20) return manifest_invalid("file too short");
  if (bytes.substr(bytes.size() - 4) != "LANC") return manifest_invalid("missing LANC magic");
  std::int64_t pos = 0;
  std::memcpy(&pos, bytes.data() + bytes.size() - 16, 8);
  // The sign is tested before the cast, which would turn a negative position into a huge offset.
  // The limit excludes the tail, so neither the prefix nor the message can overlap it.
  if (pos < 0 || !range_within(static_cast<std::uint64_t>(pos), 4, bytes.size() - 16))
    return manifest_invalid(fmt::format("manifest position {} out of range", pos));
  std::uint32_t len = 0;
  std::memcpy(&len, bytes.data() + pos, 4);
  if (!range_within(static_cast<std::uint64_t>(pos) + 4, len, bytes.size() - 16))
    return manifest_invalid(fmt::format("manifest message of {} bytes at {} out of range", len, pos));
  std::string_view message = bytes.substr(pos + 4, len);
  CORVANE_ASSIGN_OR_RETURN(auto manifest, decode_manifest_message(message));
  // Find the index section offset (field 6) to load the raw section.
  pb::Reader r(message);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    // Offsets count from the start of the file, not of the message. Should field 6 occur more than
    // once, the last section loaded wins.
    if (f->number != 6) continue;
    std::uint64_t at = f->value;
    if (!range_within(at, 4, bytes.size()))
      return manifest_invalid(fmt::format("index section offset {} past the end of the {}-byte file", at, bytes.size()));
    std::uint32_t ilen = 0;
    std::memcpy(&ilen, bytes.data() + at, 4);
    if (!range_within(at + 4, ilen, bytes.size()))
      return manifest_invalid(fmt::format("index section of {} bytes at {} past the end of the file", ilen, at));
    manifest.index_section = std::string(bytes.substr(at + 4, ilen));
  }
  return manifest;
}

}  // namespace corvane::lance

namespace corvane::lance {

namespace {

std::string index_encode_metadata(const IndexMetadata& m) {
  pb::Writer w;
  pb::Writer uuid;
  uuid.bytes(1, m.uuid);
  w.bytes(1, uuid.data());
  w.packed_i32(2, m.fields);
  w.bytes(3, m.name);
  // Written even when 0, unlike the index version below.
  w.varint(4, m.dataset_version);
  // An absent bitmap and an empty one are different states, so the field is written whenever the
  // optional is set.
  if (m.fragment_bitmap) w.bytes(5, roaring_serialize(*m.fragment_bitmap));
  if (m.details) {
    pb::Writer any;
    any.bytes(1, m.details->type_url);
    any.bytes_nonempty(2, m.details->value);
    w.bytes(6, any.data());
  }
  w.varint_nonzero(7, static_cast<std::uint64_t>(static_cast<std::int64_t>(m.index_version)));
  if (m.created_at_ms) w.varint(8, *m.created_at_ms);
  std::string out = std::move(w).take();
  return out + m.unknown_fields;
}

Result<IndexMetadata> index_decode_metadata(std::string_view bytes) {
  IndexMetadata m;
  pb::Reader r(bytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 1: {
        // UUID {bytes uuid = 1} has the shape of a map entry's key.
        CORVANE_ASSIGN_OR_RETURN(auto uuid, manifest_read_map_entry(f->bytes));
        m.uuid = std::move(uuid.first);
        // The id is 16 raw bytes, so the usual 36-character text form is refused.
        if (m.uuid.size() != 16) return manifest_invalid(fmt::format("index uuid of {} bytes", m.uuid.size()));
        break;
      }
      case 2: CORVANE_TRY(pb::append_repeated_i32(*f, &m.fields)); break;
      case 3: m.name = std::string(f->bytes); break;
      case 4: m.dataset_version = f->value; break;
      case 5: {
        auto ids = roaring_deserialize(f->bytes);
        // Handled by hand instead of through the macro so that the error can say which part
        // failed.
        if (!ids) return std::unexpected(std::move(ids.error()).context("index fragment bitmap"));
        m.fragment_bitmap = std::move(*ids);
        break;
      }
      case 6: {
        // Any {type_url = 1, value = 2}: the shape of a map entry.
        CORVANE_ASSIGN_OR_RETURN(auto any, manifest_read_map_entry(f->bytes));
        m.details = IndexDetails{std::move(any.first), std::move(any.second)};
        break;
      }
      case 7: m.index_version = f->as_int32(); break;
      case 8: m.created_at_ms = f->value; break;
      default: manifest_keep_unknown(*f, &m.unknown_fields); break;
    }
  }
  return m;
}

}  // namespace

std::string encode_index_section(const IndexSection& section) {
  // An empty string makes encode_manifest_file leave out both the section and its offset field.
  // Unknown fields alone are enough to keep the section.
  if (section.indices.empty() && section.unknown_fields.empty()) return {};
  pb::Writer w;
  for (const auto& m : section.indices) w.bytes(1, index_encode_metadata(m));
  return std::move(w).take() + section.unknown_fields;
}

Result<IndexSection> decode_index_section(std::string_view bytes) {
  IndexSection section;
  pb::Reader r(bytes);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    // The wire type is tested too, so a field 1 that is not a nested message is preserved as
    // unknown instead of being parsed as index metadata.
    if (f->number == 1 && f->type == pb::WireType::length_delimited) {
      auto m = index_decode_metadata(f->bytes);
      if (!m) return std::unexpected(std::move(m.error()).context("decode index section"));
      section.indices.push_back(std::move(*m));
    } else {
      manifest_keep_unknown(*f, &section.unknown_fields);
    }
  }
  return section;
}

}  // namespace corvane::lance
