// `tessaly list`: chooses the catalog-pin, directory or Sources form and
// prints it as a table or JSON, then its metadata line.
#include <algorithm>

#include <fmt/format.h>

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/list/dataset_listing.h"
#include "corvane-tessaly-cli/src/render/output_form.h"
#include "corvane-tessaly-cli/src/render/table.h"
#include "corvane-tessaly-cli/src/settings/references.h"

namespace corvane::tessaly_cli {
namespace list_handler_detail {

// Names the output step in a failed write's error, so the user can tell a header, a row and a
// metadata line apart.
Status write_with_context(Writer& out, std::string_view text, std::string_view context) {
  if (auto written = out.write(text); !written) return fail(std::move(written.error()).context(std::string(context)));
  return {};
}

// The listing goes to `out` and the summary line to `diag`, so redirected output holds only data.
// The summary comes last and is skipped when any earlier write fails.
Status print_catalog_pin_datasets(const tessaly::CatalogPinDatasetList& list, bool json, Writer& out,
                                  DiagnosticWriter& diag) {
  if (json) {
    CORVANE_TRY(write_with_context(out, json::encode_text(list, true) + "\n", "write catalog pin ls JSON"));
  } else {
    CORVANE_TRY(write_with_context(out, "DATASET\tURI\tENDPOINT\tREGION\n", "write catalog ls header"));
    for (const auto& dataset : list.datasets) {
      // A missing endpoint or region prints as "-", which keeps four tab-separated fields in the
      // row.
      CORVANE_TRY(write_with_context(out,
                                     fmt::format("{}\t{}\t{}\t{}\n", dataset.name, dataset.uri,
                                                 dataset.endpoint.value_or("-"), dataset.region.value_or("-")),
                                     "write catalog ls row"));
    }
  }
  // The line feed is needed: `diag` holds a partial line back until one arrives or it is flushed,
  // and then applies the log-level filter.
  return write_with_context(diag, fmt::format("pin={} catalog={} datasets={}\n", list.pin, list.catalog, list.datasets.size()),
                            "write catalog pin ls metadata");
}

// The children are collected in full before the first write, so a failed listing leaves `out`
// untouched.
Status print_directory_form(const std::string& location, bool json, Writer& out, DiagnosticWriter& diag) {
  CORVANE_ASSIGN_OR_RETURN(auto entries, list_dataset_children(location));
  // list_dataset_children normalises its own copy and returns only the entries, so the text is
  // normalised again here for the printed dataset_uri.
  CORVANE_ASSIGN_OR_RETURN(std::string normalised, settings::normalize_dataset_location(location));
  if (json) {
    json::Array rows;
    for (const auto& entry : entries) rows.push_back(tessaly::path_list_entry_to_value(entry));
    json::Object listing;
    listing.set("dataset_uri", json::Value(normalised));
    listing.set("entries", json::Value(std::move(rows)));
    CORVANE_TRY(write_with_context(out, json::to_pretty_string(json::Value(std::move(listing))) + "\n",
                                   "write Tessaly ls JSON"));
  } else {
    std::vector<render::PathEntry> rows;
    for (const auto& entry : entries) {
      rows.push_back({entry.name,
                      entry.kind == PathListKind::directory ? render::PathKind::directory
                      : entry.kind == PathListKind::dataset ? render::PathKind::dataset
                                                            : render::PathKind::file,
                      entry.format, entry.record_count});
    }
    CORVANE_TRY(render::render_path_table(out, rows));
  }
  // Files get no count of their own in the summary: entries=5 datasets=2 directories=1 means two
  // files.
  const auto count = [&](PathListKind kind) {
    return std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.kind == kind; });
  };
  return write_with_context(diag,
                            fmt::format("dataset_uri={} entries={} datasets={} directories={}\n", normalised,
                                        entries.size(), count(PathListKind::dataset), count(PathListKind::directory)),
                            "write Tessaly ls metadata");
}

Status print_sources_form(const std::string& location, const ListArgs& args, bool json, Writer& out,
                          DiagnosticWriter& diag) {
  CORVANE_ASSIGN_OR_RETURN(DatasetSnapshot opened,
                           open_dataset_snapshot(location, args.max_files, args.max_entries, args.errors));
  const tessaly::CatalogSnapshot& snapshot = *opened.snapshot;
  auto dataset = std::find_if(snapshot.datasets.begin(), snapshot.datasets.end(),
                              [](const auto& d) { return d.mount.name == "dataset"; });
  // The name matched above is the one open_dataset_snapshot gives its only mount.
  if (dataset == snapshot.datasets.end()) return fail("default Dataset missing from Snapshot");
  ListResponse response{opened.location, snapshot.snapshot_id, snapshot.created_at, {}};
  // Counted from the snapshot's own rows; `ready` and `errors` take in directories as well.
  std::uint64_t directories = 0, ready = 0, errors = 0;
  for (const auto& source : dataset->sources) {
    response.sources.push_back(source_response_from_snapshot(source));
    if (source.kind == tessaly::DiscoveredSourceKind::directory) ++directories;
    (source.status == tessaly::SourceStatus::ready ? ready : errors) += 1;
  }
  // Directories come first, then paths in byte order: "b.json", "a.json", "z/" becomes "z/",
  // "a.json", "b.json". Sorting the response before the format is chosen gives JSON and table the
  // same order.
  std::stable_sort(response.sources.begin(), response.sources.end(), [](const auto& a, const auto& b) {
    const bool a_dir = a.kind == SourceKind::directory, b_dir = b.kind == SourceKind::directory;
    if (a_dir != b_dir) return a_dir;
    return a.source_path < b.source_path;
  });
  if (json) {
    CORVANE_TRY(write_with_context(out, encode_list_response(response) + "\n", "write Tessaly ls JSON"));
  } else {
    std::vector<render::SourceEntry> rows;
    for (const auto& source : response.sources) {
      rows.push_back({source.source_path, source.format,
                      source.kind == SourceKind::store  ? render::SourceKind::store
                      : source.kind == SourceKind::file ? render::SourceKind::file
                                                        : render::SourceKind::directory,
                      source.status == SourceStatus::ready ? render::SourceStatus::ready : render::SourceStatus::error,
                      source.size_bytes, source.last_modified, source.snapshot_ref, source.error});
    }
    CORVANE_TRY(render::render_sources_table(out, rows, args.physical));
  }
  // Cannot go below zero, as every counted directory also added a response row. With two
  // directories and three files, all ready, the line reads sources=3 directories=2 ready=5
  // errors=0, so ready plus errors equals sources plus directories.
  const std::uint64_t listed = response.sources.size() - directories;
  return write_with_context(diag,
                            fmt::format("snapshot_id={} dataset_uri={} sources={} directories={} ready={} errors={}\n",
                                        snapshot.snapshot_id, opened.location, listed, directories, ready, errors),
                            "write Tessaly ls metadata");
}

}  // namespace list_handler_detail

// Settles the request in a fixed order: limits, output form, catalog pin, then location. Only one
// of the three forms prints, and its status is returned unchanged.
Status run_list(Runtime&, ListArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                bool stdout_is_terminal) {
  using namespace list_handler_detail;
  // Only the Sources form uses the limits, but a zero is refused here for every form and before
  // any configuration or storage is read.
  if (args.max_files == 0) return fail("catalog max_files must be positive");
  if (args.max_entries == 0) return fail("catalog max_entries must be positive");
  const bool json = render::resolve_display_format(args.format, stdout_is_terminal) == render::OutputForm::json;
  if (args.dataset_uri) {
    // An error ends the command, while an empty result means the argument does not name a pin
    // listing and is resolved as a location below. A pin listing is printed even when the Sources
    // form was asked for.
    CORVANE_ASSIGN_OR_RETURN(auto pinned, settings::list_catalog_pin_datasets(*args.dataset_uri, config));
    if (pinned) return print_catalog_pin_datasets(*pinned, json, out, diag);
  }
  // Reached with or without an argument; when there is none, the location has to come from the
  // configured default.
  CORVANE_ASSIGN_OR_RETURN(std::string location, settings::resolve_dataset_arg_or_default(args.dataset_uri, config));
  if (args.sources) return print_sources_form(location, args, json, out, diag);
  return print_directory_form(location, json, out, diag);
}

}  // namespace corvane::tessaly_cli
