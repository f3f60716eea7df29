// Records of a Storyline store's control data and of AgenticMD Markdown:
//
// - projection lineage: which source a set of Storyline tables was projected
//   from and how (`ProjectionSourceSnapshot`, `StorylineProjectionLineage`);
// - the `CURRENT` control object: the committed generation and the writer
//   lease (`StorylineCurrentControl`, `StorylineSnapshotPointer`,
//   `StorylineWriterLease`);
// - Markdown trajectory records (`MarkdownDocument`, `MarkdownBlock`,
//   `MarkdownHeader`).
//
// Reading: undeclared keys are ignored (Markdown headers keep them as
// attributes); a repeated key fails with "duplicate field `k`", a missing
// required key with "missing field `k`"; an optional key given as null is
// absent; integers must fit their unsigned type. The control records also
// read from the positional (array) form. Writing is compact JSON in the
// declaration order below; absent optional fields are left out.
//
// All functions are pure and thread-safe; records are plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/common/field_codecs.h"

namespace corvane::tessaly {

// `kind` "canonical_events": a canonical event store that was read.
struct CanonicalEventsSourceSnapshot {
  std::string source_uri;
  std::uint64_t fact_version = 0;
  std::uint64_t fact_rows = 0;
  std::uint64_t layout_revision = 0;

  bool operator==(const CanonicalEventsSourceSnapshot&) const = default;
};

// `kind` "exchange": an exchange-format source that was read.
struct ExchangeSourceSnapshot {
  std::string source_uri;
  std::string snapshot_ref;
  std::optional<std::string> content_digest;

  bool operator==(const ExchangeSourceSnapshot&) const = default;
};

// Tagged by the key `kind`, written first, the variant's fields after it.
using ProjectionSourceSnapshot = std::variant<CanonicalEventsSourceSnapshot, ExchangeSourceSnapshot>;

struct StorylineProjectionLineage {
  std::string source_id;
  std::string source_file;
  ProjectionSourceSnapshot source;
  std::string projector_name;
  std::string recipe_hash;
  std::string completeness;

  bool operator==(const StorylineProjectionLineage&) const = default;
};

struct StorylineSnapshotPointer {
  std::uint32_t schema_version = 0;
  std::string generation;
  std::optional<std::string> parent_generation;
  std::string table_generation;
  std::uint64_t runs_version = 0;
  std::uint64_t steps_version = 0;
  std::uint64_t tool_calls_version = 0;
  std::uint64_t objects_version = 0;
  std::optional<StorylineProjectionLineage> projection;

  bool operator==(const StorylineSnapshotPointer&) const = default;
};

struct StorylineWriterLease {
  std::uint64_t epoch = 0;
  std::string owner_id;
  std::uint64_t issued_at_unix_ms = 0;
  std::uint64_t expires_at_unix_ms = 0;
  std::optional<std::string> base_generation;

  bool operator==(const StorylineWriterLease&) const = default;
};

struct StorylineCurrentControl {
  std::uint32_t control_version = 1;
  std::uint64_t revision = 0;
  std::optional<StorylineSnapshotPointer> committed;
  std::optional<StorylineWriterLease> lease;

  bool operator==(const StorylineCurrentControl&) const = default;
};

// The header of one Markdown block: `type` (default "text") and `length`
// (default 0) are always written; every other key is an attribute, written
// after them in ascending key order.
struct MarkdownHeader {
  std::string type = "text";
  std::uint64_t length = 0;
  json::Object attributes;

  bool operator==(const MarkdownHeader&) const = default;
};

struct MarkdownBlock {
  MarkdownHeader header;
  std::string body;

  bool operator==(const MarkdownBlock&) const = default;
};

struct MarkdownDocument {
  std::string format;
  std::string frontmatter_format;
  json::Object frontmatter;  // written in ascending key order
  std::vector<MarkdownBlock> blocks;

  bool operator==(const MarkdownDocument&) const = default;
};

// Reads one control or Markdown header record from JSON text (bytes), which
// must hold only white space after the value, or from a parsed value (taken
// over). T is one of the records above except MarkdownBlock/MarkdownDocument.
template <class T>
Result<T> read_control_record(std::string_view json_text) {
  return json::decode_text<T>(json_text);
}
template <class T>
Result<T> read_control_record_value(json::Value value) {
  return json::decode_value<T>(std::move(value));
}
// Compact JSON text of any record above. Cannot fail.
template <class T>
std::string write_control_record(const T& record) {
  return json::encode_text(record);
}
// JSON values of the Markdown records (objects, so members sorted by key).
json::Value markdown_header_to_value(const MarkdownHeader& header);
json::Value markdown_block_to_value(const MarkdownBlock& block);
json::Value markdown_document_to_value(const MarkdownDocument& document);

// The only control envelope version.
inline constexpr std::uint32_t kStorylineCurrentControlVersion = 1;

// Decodes the bytes of a `CURRENT` object. A top-level object with the key
// `control_version` is the control form, which must have version 1 ("unsupported
// Storyline CURRENT control_version {}; expected 1"); any other value is the
// older bare pointer, returned as control version 1, revision 0, that pointer
// committed and no lease. Failures carry the context "decode Storyline CURRENT
// JSON", "decode Storyline CURRENT control envelope" or "decode Storyline
// snapshot pointer".
Result<StorylineCurrentControl> decode_storyline_current(std::string_view bytes);

}  // namespace corvane::tessaly

namespace corvane::json {

template <>
struct Record<tessaly::CanonicalEventsSourceSnapshot> {
  using T = tessaly::CanonicalEventsSourceSnapshot;
  static constexpr std::string_view name = "CanonicalEventsSourceSnapshot";
  static constexpr auto fields() {
    return std::make_tuple(field("source_uri", &T::source_uri), field("fact_version", &T::fact_version),
                           field("fact_rows", &T::fact_rows), field("layout_revision", &T::layout_revision));
  }
};

template <>
struct Record<tessaly::ExchangeSourceSnapshot> {
  using T = tessaly::ExchangeSourceSnapshot;
  static constexpr std::string_view name = "ExchangeSourceSnapshot";
  static constexpr auto fields() {
    return std::make_tuple(field("source_uri", &T::source_uri), field("snapshot_ref", &T::snapshot_ref),
                           field("content_digest", &T::content_digest));
  }
};

// The internally tagged union, read key by key so that a repeated key (the
// tag included) fails like in every other record.
template <>
struct Codec<tessaly::ProjectionSourceSnapshot> {
  using V = tessaly::ProjectionSourceSnapshot;
  static constexpr std::array<std::string_view, 2> kinds = {"canonical_events", "exchange"};

  template <class R>
  static CodecStatus decode(R& r, V& out) {
    if (r.peek() != Next::object) {
      return std::unexpected(r.invalid_type("internally tagged enum ProjectionSourceSnapshot"));
    }
    if (auto st = r.begin_object(); !st) return st;
    std::vector<Object::Member> members;
    std::optional<std::string> kind;
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      for (const auto& m : members) {
        if (m.first == key) return std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
      }
      if (key == "kind" && kind) return std::unexpected(r.error("duplicate field `kind`"));
      if (key == "kind") {
        std::string tag;
        if (auto st = Codec<std::string>::decode(r, tag); !st) return std::unexpected(r.fix(st.error()));
        kind = std::move(tag);
        continue;
      }
      Value v;
      if (auto st = r.read_any(v); !st) return st;
      members.emplace_back(key, std::move(v));
    }
    if (!kind) return std::unexpected(r.error("missing field `kind`"));
    ValueReader body(Value(Object::from_members(std::move(members))), r.value_number_errors());
    CodecStatus st;
    if (*kind == kinds[0]) {
      tessaly::CanonicalEventsSourceSnapshot alt;
      st = Codec<tessaly::CanonicalEventsSourceSnapshot>::decode(body, alt);
      if (st) out = std::move(alt);
    } else if (*kind == kinds[1]) {
      tessaly::ExchangeSourceSnapshot alt;
      st = Codec<tessaly::ExchangeSourceSnapshot>::decode(body, alt);
      if (st) out = std::move(alt);
    } else {
      return std::unexpected(
          r.error(fmt::format("unknown variant `{}`, expected {}", *kind, expected_one_of(kinds))));
    }
    if (!st) return std::unexpected(r.error(st.error().message));
    return {};
  }

  static void encode(Writer& w, const V& v) {
    w.begin_object();
    w.key("kind");
    w.string(kinds[v.index()]);
    std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::encode_members(w, alt); }, v);
    w.end_object();
  }
};

template <>
struct Record<tessaly::StorylineProjectionLineage> {
  using T = tessaly::StorylineProjectionLineage;
  static constexpr std::string_view name = "StorylineProjectionLineage";
  static constexpr auto fields() {
    return std::make_tuple(field("source_id", &T::source_id), field("source_file", &T::source_file),
                           field("source", &T::source), field("projector_name", &T::projector_name),
                           field("recipe_hash", &T::recipe_hash), field("completeness", &T::completeness));
  }
};

template <>
struct Record<tessaly::StorylineSnapshotPointer> {
  using T = tessaly::StorylineSnapshotPointer;
  static constexpr std::string_view name = "StorylineSnapshotPointer";
  static constexpr auto fields() {
    return std::make_tuple(field("schema_version", &T::schema_version), field("generation", &T::generation),
                           field("parent_generation", &T::parent_generation),
                           field("table_generation", &T::table_generation), field("runs_version", &T::runs_version),
                           field("steps_version", &T::steps_version),
                           field("tool_calls_version", &T::tool_calls_version),
                           field("objects_version", &T::objects_version), field("projection", &T::projection));
  }
};

template <>
struct Record<tessaly::StorylineWriterLease> {
  using T = tessaly::StorylineWriterLease;
  static constexpr std::string_view name = "StorylineWriterLease";
  static constexpr auto fields() {
    return std::make_tuple(field("epoch", &T::epoch), field("owner_id", &T::owner_id),
                           field("issued_at_unix_ms", &T::issued_at_unix_ms),
                           field("expires_at_unix_ms", &T::expires_at_unix_ms),
                           field("base_generation", &T::base_generation));
  }
};

template <>
struct Record<tessaly::StorylineCurrentControl> {
  using T = tessaly::StorylineCurrentControl;
  static constexpr std::string_view name = "StorylineCurrentControl";
  static constexpr auto fields() {
    return std::make_tuple(field("control_version", &T::control_version), field("revision", &T::revision),
                           field("committed", &T::committed), field("lease", &T::lease));
  }
};

template <>
struct Record<tessaly::MarkdownHeader> {
  using T = tessaly::MarkdownHeader;
  static constexpr std::string_view name = "MarkdownHeader";
  static constexpr Unknown unknown = Unknown::collect;
  static constexpr auto extra = &T::attributes;
  static constexpr auto fields() {
    return std::make_tuple(field("type", &T::type, Presence::defaulted),
                           field("length", &T::length, Presence::defaulted));
  }
};

template <>
struct Record<tessaly::MarkdownBlock> {
  using T = tessaly::MarkdownBlock;
  static constexpr std::string_view name = "MarkdownBlock";
  static constexpr auto fields() { return std::make_tuple(field("header", &T::header), field("body", &T::body)); }
};

template <>
struct Record<tessaly::MarkdownDocument> {
  using T = tessaly::MarkdownDocument;
  static constexpr std::string_view name = "MarkdownDocument";
  static constexpr auto fields() {
    return std::make_tuple(field("format", &T::format), field("frontmatter_format", &T::frontmatter_format),
                           field("frontmatter", &T::frontmatter), field("blocks", &T::blocks));
  }
};

}  // namespace corvane::json
