/*
 * Converts what a scan found into catalog rows, checks the names a Dataset may be mounted under,
 * and condenses mounted Datasets with their rows into one short id. A row starts in
 * catalog_source_row with status ready; mark_source_discovery_failed can later turn it into an
 * error row. catalog_snapshot_id then reads the finished rows, so revision, projection and error
 * fields must be filled in before it is called.
 */
#include "corvane-tessaly/src/store/catalog/discovery/discovered_source.h"

#include <fmt/format.h>

#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/log.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/storage_paths.h"

namespace corvane::tessaly {

// The explicit reference return type matters: a plain lambda would return a copy, and the function
// would hand out a dangling reference. The result lives as long as `entry`.
const std::string& discovered_entry_file(const DiscoveredEntry& entry) {
  return std::visit([](const auto& e) -> const std::string& { return e.file; }, entry);
}

std::string_view discovered_source_kind_name(DiscoveredSourceKind kind) {
  switch (kind) {
    case DiscoveredSourceKind::store: return "store";
    case DiscoveredSourceKind::file: return "file";
    case DiscoveredSourceKind::directory: return "directory";
  }
  // Reached for a value outside the enumerators, which a cast can produce.
  return "file";
}
std::string_view projection_status_name(ProjectionStatus status) {
  return status == ProjectionStatus::fresh ? "fresh" : "stale";
}
std::string_view source_status_name(SourceStatus status) { return status == SourceStatus::ready ? "ready" : "error"; }

// The entry's variant type alone decides kind, format and revision. Storyline and canonical event
// stores get no revision here, so until one is set they add no change token to the snapshot id.
DiscoveredSource catalog_source_row(const DiscoveredEntry& entry) {
  DiscoveredSource row;
  std::visit(
      [&](const auto& e) {
        using T = std::decay_t<decltype(e)>;
        row.file = e.file;
        row.size_bytes = e.size_bytes;
        row.last_modified = e.last_modified;
        if constexpr (std::is_same_v<T, StorylineStoreEntry>) {
          row.format = "storyline-lance";
          row.kind = DiscoveredSourceKind::store;
        } else if constexpr (std::is_same_v<T, CanonicalEventsEntry>) {
          row.format = "canonical-event";
          row.kind = DiscoveredSourceKind::store;
        } else if constexpr (std::is_same_v<T, CompactJsonlEntry>) {
          row.format = "compact-jsonl/v1";
          row.kind = DiscoveredSourceKind::store;
          row.revision = LocalFileSourceRevision{local_file_fingerprint(e.location)};
        } else if constexpr (std::is_same_v<T, LocalFileEntry>) {
          row.kind = DiscoveredSourceKind::file;
          row.revision = LocalFileSourceRevision{local_file_fingerprint(e.path)};
        } else {
          row.kind = DiscoveredSourceKind::file;
          row.revision = object_revision_from_listing(e.meta, e.location);
        }
      },
      entry);
  return row;
}

Status check_source_format_selection(std::optional<SourceFormat> selected, SourceFormat format, std::string_view path) {
  // Without a selection every format passes.
  if (!selected || *selected == format) return {};
  return fail(fmt::format("Dataset source {} is {}, but --source selected {}", path, source_format_identifier(format),
                          source_format_identifier(*selected)));
}

DiscoveredSource mark_source_discovery_failed(DiscoveredSource source, const Error& error) {
  constexpr std::string_view kTarget = "corvane_tessaly::store::catalog";
  // The check avoids building the error text when the level is off. The cause goes to the log,
  // while the row carries a fixed text.
  if (log::enabled(kTarget, log::LogLevel::error)) {
    log::error(kTarget, {{"error", error.to_string()}, {"source", source.file}}, "Tessaly Catalog source discovery failed");
  }
  source.status = SourceStatus::error;
  source.error = "Source discovery failed";
  return source;
}

Result<std::string> validate_dataset_sql_alias(std::string_view alias) {
  while (!alias.empty() && (alias.front() == ' ' || (alias.front() >= '\t' && alias.front() <= '\r'))) alias.remove_prefix(1);
  while (!alias.empty() && (alias.back() == ' ' || (alias.back() >= '\t' && alias.back() <= '\r'))) alias.remove_suffix(1);
  std::string lower;
  // Lowering comes before the checks, so " Sales_1 " gives "sales_1" and "PUBLIC" is caught as
  // reserved. Error messages show the lowered text too.
  for (char c : alias) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  auto head_ok = [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; };
  auto tail_ok = [&](char c) { return head_ok(c) || (c >= '0' && c <= '9'); };
  bool ok = !lower.empty() && head_ok(lower.front());
  // The first character is tested twice, harmlessly, since tail_ok accepts whatever head_ok
  // accepts; "1abc" fails on the head check.
  for (char c : lower) ok = ok && tail_ok(c);
  if (!ok) return fail(fmt::format("Dataset SQL alias '{}' must match [A-Za-z_][A-Za-z0-9_]*", lower));
  if (lower == "public" || lower == "information_schema") return fail(fmt::format("Dataset SQL alias '{}' is reserved", lower));
  return lower;
}

Result<DatasetMount> dataset_mount_new(std::string_view name, std::string_view uri) {
  CORVANE_TRY(check_namespace_component(name));
  CORVANE_ASSIGN_OR_RETURN(std::string alias, validate_dataset_sql_alias(name));
  if (uri.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos) return fail("dataset URI must not be empty");
  // The mount name is the normalised alias, while the namespace path keeps the name as given:
  // "Sales" yields alias "sales" and path {"Sales"}.
  return DatasetMount{std::move(alias), std::string(uri), {std::string(name)}, std::nullopt};
}

std::string catalog_snapshot_id(const std::vector<CatalogDataset>& datasets) {
  hash::Blake3Hasher hasher;
  // The length is given explicitly because a view built from the literal alone would stop at the
  // zero byte and be empty.
  const std::string_view zero("\0", 1);
  // Order counts: the same Datasets or Sources in another order give another id. Size and
  // modification time are not hashed directly, so a changed file shows up here through its
  // revision token.
  for (const CatalogDataset& dataset : datasets) {
    hasher.update(dataset.mount.name);
    hasher.update(zero);
    hasher.update(dataset.mount.uri);
    if (dataset.mount.source_selection) {
      hasher.update(zero);
      hasher.update("format:");
      hasher.update(source_format_identifier(*dataset.mount.source_selection));
    }
    for (const DiscoveredSource& source : dataset.sources) {
      hasher.update(zero);
      hasher.update(source.file);
      if (auto token = source_change_token_string(source.revision)) {
        hasher.update(zero);
        hasher.update(*token);
      }
      if (source.projection_generation) {
        hasher.update(zero);
        hasher.update("projection:");
        hasher.update(*source.projection_generation);
        hasher.update(!source.projection_status                              ? ":none"
                      : *source.projection_status == ProjectionStatus::fresh ? ":fresh"
                                                                             : ":stale");
      }
      if (source.error) {
        hasher.update(zero);
        hasher.update(*source.error);
      }
    }
  }
  auto digest = hasher.finalize();
  std::string hex;
  // Twelve digest bytes at two digits each make the 24 digits.
  for (std::size_t i = 0; i < 12; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace corvane::tessaly
