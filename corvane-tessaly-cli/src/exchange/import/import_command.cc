// `tessaly import`: checks, input and output resolution, the layout writer
// (preserve or Storyline), publication of the staged Dataset, and the one
// ImportResponse on standard output.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include <fmt/format.h>

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/log.h"
#include "corvane-objstore/src/adapter_ops.h"
#include "corvane-objstore/src/registry.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/exchange/drop/dataset_drop.h"
#include "corvane-tessaly-cli/src/exchange/import/compact_jsonl_import.h"
#include "corvane-tessaly-cli/src/exchange/import/event_store_import.h"
#include "corvane-tessaly-cli/src/exchange/import/import_decode.h"
#include "corvane-tessaly-cli/src/exchange/import/import_options.h"
#include "corvane-tessaly-cli/src/exchange/import/import_progress.h"
#include "corvane-tessaly-cli/src/exchange/import/storyline_import.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/lib/location_occupancy.h"
#include "corvane-tessaly-cli/src/records/command_output.h"
#include "corvane-tessaly-cli/src/records/import_wal.h"
#include "corvane-tessaly-cli/src/settings/references.h"
#include "corvane-tessaly/src/store/catalog/input/import_input_bytes.h"
#include "corvane-tessaly/src/store/location.h"
#include "corvane-tessaly/src/store/object_store_settings.h"
#include "corvane-tessaly/src/store/storyline/current_commit.h"
#include "corvane-tessaly/src/store/storyline/import_commit.h"
#include "corvane-tessaly/src/store/storyline/snapshot.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace corvane::tessaly_cli {
namespace import_command_detail {

using tessaly::DatasetLocation;

// The limit is tested after an entry is added, so exactly 1000000 importable objects are accepted
// and the next one fails the listing.
constexpr std::uint64_t kMaxImportFiles = 1000000;

// Without a limit the largest 64-bit value is used, so callers can pass a plain number instead of
// an optional.
std::uint64_t byte_limit(const CheckedImportOptions& checked) {
  return checked.max_input_bytes.value_or(std::numeric_limits<std::uint64_t>::max());
}

// The lower-cased extension is importable, no segment is hidden or "_meta",
// and no directory on the way is a Lance table or a part of a Storyline
// store's own layout (their objects are never trajectories).
bool importable_object_path(std::string_view path) {
  std::size_t start = 0;
  // The last segment sets end to the path's size, so start becomes size + 1 and the loop stops.
  // For "a/b.jsonl" the segments are "a", a directory, and "b.jsonl", the object itself.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    const bool directory = end != std::string_view::npos;
    if (!directory) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment.starts_with('.') || segment == "_meta") return false;
    // Applies to directories alone; an object whose own name ends in ".lance" is turned away by
    // the extension test below.
    if (directory && (segment.ends_with(".lance") || tessaly::is_storyline_layout_entry_name(segment))) return false;
    start = end + 1;
  }
  // The last dot is sought in the whole path. For "a.json/b" the extension becomes "json/b", which
  // matches nothing, so a dotted directory cannot make an object importable.
  const std::size_t dot = path.find_last_of('.');
  if (dot == std::string_view::npos) return false;
  std::string extension(path.substr(dot + 1));
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes;
  // hence the cast to unsigned char.
  for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return extension == "json" || extension == "jsonl" || extension == "ndjson";
}

// Lists the importable objects under an object-store prefix as Sources. The absolute path stays
// empty, since these are read later by prefix and relative path, and the size comes from the
// listing without opening the object.
Result<std::vector<ImportSourceEntry>> list_object_prefix(const DatasetLocation& location) {
  CORVANE_ASSIGN_OR_RETURN(auto store,
                           objstore::objstore_operator_for_uri(location.uri, tessaly::storage_object_store_options()));
  CORVANE_ASSIGN_OR_RETURN(auto entries, objstore::objstore_list_entries(store, ""));
  std::vector<ImportSourceEntry> sources;
  for (const auto& entry : entries) {
    std::string path = entry.path;
    while (path.starts_with('/')) path.erase(0, 1);
    // Paths ending in a slash name directories, and a path made up of slashes alone is empty by
    // now; neither has content to import.
    if (path.empty() || path.ends_with('/') || !importable_object_path(path)) continue;
    sources.push_back({path, {}, entry.content_length});
    if (sources.size() > kMaxImportFiles) {
      return fail(fmt::format("import input exceeds max_files limit of {}", kMaxImportFiles));
    }
  }
  // Sorting makes the import order independent of the order in which the store lists its objects.
  std::sort(sources.begin(), sources.end(), [](const auto& a, const auto& b) { return a.relative_path < b.relative_path; });
  return sources;
}

// Adds up the file sizes under a local directory or the object sizes under a prefix. The sum stops
// at the largest 64-bit value instead of wrapping, since it is a figure for the report and not
// worth an error.
Result<std::uint64_t> measure_on_disk_bytes(const DatasetLocation& location) {
  std::uint64_t total = 0;
  if (location.local_path) {
    std::error_code ec;
    // The error_code overloads keep the walk from throwing. A failed step ends the loop and is
    // reported below, while a file whose size cannot be read is left out, because the next
    // increment sets ec anew.
    for (auto it = std::filesystem::recursive_directory_iterator(*location.local_path, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec)) {
        const auto size = it->file_size(ec);
        if (!ec) total = total > UINT64_MAX - size ? UINT64_MAX : total + size;
      }
    }
    if (ec) return fail(Error(Detail::io, ec.message()));
    return total;
  }
  CORVANE_ASSIGN_OR_RETURN(auto store,
                           objstore::objstore_operator_for_uri(location.uri, tessaly::storage_object_store_options()));
  CORVANE_ASSIGN_OR_RETURN(auto entries, objstore::objstore_list_entries(store, ""));
  for (const auto& entry : entries) {
    total = total > UINT64_MAX - entry.content_length ? UINT64_MAX : total + entry.content_length;
  }
  return total;
}


// Is `inner` (canonical) the same as or below `outer` (canonical), by path
// components? "/data/src2" is not inside "/data/src".
bool path_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  // Walks both paths in step and fails at the first component that differs or is absent from
  // inner. With outer "/data/src", inner "/data/src/a" matches "/", "data" and "src" and is
  // inside; "/data" runs out of components and is not.
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// After an in-place replacement committed the new Storyline state: deletes
// every object the old Dataset held except the shared control objects, the
// content store and the new state's table generation.
Status delete_replaced_objects(const DatasetLocation& output, const std::vector<std::string>& old_paths,
                               CliProgress& progress) {
  CORVANE_ASSIGN_OR_RETURN(auto store, tessaly::open_storyline_store(output.uri));
  CORVANE_ASSIGN_OR_RETURN(auto current, tessaly::read_storyline_current(store));
  // The committed state names the generation to keep, so nothing is deleted when it cannot be
  // determined.
  if (!current.control.committed) return fail("replacement Storyline Dataset has no committed state");
  // The closing slash makes the prefix match a whole name: a generation "a1" must not also keep
  // the objects of "a10".
  const std::string keep_generation = "generations/" + current.control.committed->table_generation + "/";
  std::vector<std::string> doomed;
  // old_paths was listed before the import wrote anything, yet it can name objects that the new
  // state shares, such as CURRENT. Those are kept by name here.
  for (const std::string& path : old_paths) {
    std::string relative = path;
    while (relative.starts_with('/')) relative.erase(0, 1);
    if (relative == "CURRENT" || relative == "annalis.manifest" || relative.starts_with("objects.lance/") ||
        relative.starts_with(keep_generation)) {
      continue;
    }
    doomed.push_back(relative);
  }
  const std::uint64_t total = doomed.size();
  progress.item_progress(0, total, "");
  std::uint64_t done = 0;
  for (const std::string& path : doomed) {
    // An object that is already gone counts as deleted. Any other failure stops the loop, with the
    // new state committed and the remaining old objects still in place.
    if (Status removed = store.objects.store->remove(path); !removed && removed.error().detail() != Detail::not_found) {
      return fail(std::move(removed).error().context(fmt::format("delete replaced Dataset object {} under {}", path,
                                                                 output.uri)));
    }
    progress.item_progress(++done, total, path);
  }
  if (done < total || total == 0) progress.item_progress(total, total, "");
  return {};
}

// Runs the import of a canonical event store, after run_import has settled the output location and
// the consent to replace. A replacement is projected into a staging directory and then published;
// otherwise the events go straight into the output. It keeps no write-ahead log.
Status run_event_import(const DatasetLocation& input, const DatasetLocation& output, const CheckedImportOptions& checked,
                        const ImportArgs& args, bool replacing, Writer& out, DiagnosticWriter& diag) {
  // These refusals come before any directory is created, so an unsupported combination of options
  // leaves the disk as it was.
  if (checked.mode == ImportMode::append) return fail("canonical event import does not support --append");
  if (args.format != ImportFormat::auto_detect) {
    return fail("canonical event import does not accept a JSON exchange --format");
  }
  if (args.output_format == ImportLayout::preserve) {
    return fail("canonical event import cannot preserve an existing canonical event Store");
  }
  EventImportOutcome outcome;
  if (replacing) {
    // The replacement is published from a sibling staging directory, which takes a local output
    // with a parent.
    if (!output.local_path) return fail("replace import output must be a local Dataset path");
    const std::filesystem::path parent = output.local_path->parent_path();
    if (parent.empty()) return fail("replace import output must have a parent directory");
    CORVANE_ASSIGN_OR_RETURN(std::filesystem::path staging, create_staging_directory(parent, ".tessaly-import-"));
    // Covers the early returns below, up to the release after publication.
    StagingGuard guard(staging);
    CORVANE_ASSIGN_OR_RETURN(outcome, project_canonical_events_to_storyline(input, staging.string(),
                                                                            "import staging Dataset already exists"));
    // Synced before publication, so the old Dataset is not given up for files that may not be on
    // disk yet.
    if (Status synced = fsync_dataset_parent(staging); !synced) {
      return fail(std::move(synced).error().context("sync import staging directory"));
    }
    CORVANE_TRY(publish_staged_dataset(StagedPublication{staging, *output.local_path, true, {}}));
    guard.release();
  } else {
    if (output.local_path) {
      std::error_code ec;
      // Creates just the last path level, so a missing parent is an error. A directory that
      // already exists is not one.
      std::filesystem::create_directory(*output.local_path, ec);
      if (ec) return fail(Error(Detail::io, ec.message()).context(fmt::format("create {}", output.uri)));
    }
    // No staging here: the projection itself refuses an output that already holds a committed
    // store.
    CORVANE_ASSIGN_OR_RETURN(outcome, project_canonical_events_to_storyline(input, output.uri, "import output already exists"));
  }
  // The event store counts as a single Source however many segments it has; fact_rows is the
  // number of events read.
  ImportResponse response{.dataset_uri = output.uri, .source_path = "events.lance", .format = "events",
                          .output_format = "storyline-lance", .sources = 1, .trajectories = outcome.trajectories,
                          .fact_rows = outcome.fact_rows};
  // The machine-readable response goes to standard output and the readable summary to the
  // diagnostic stream, so a script can parse the first alone.
  if (Status written = out.write(encode_import_response(response) + "\n"); !written) {
    return fail(std::move(written).error().context("write Tessaly import JSON"));
  }
  if (Status written = diag.write(fmt::format(
          "dataset_uri={} source=events.lance format=events output_format=storyline-lance trajectories={} fact_rows={}\n",
          output.uri, outcome.trajectories, outcome.fact_rows));
      !written) {
    return fail(std::move(written).error().context("write canonical event import metadata"));
  }
  return {};
}

// Holds a reference, so it must not outlive the progress display it writes through. Notices take
// that route so that they and the display share one writer.
struct Notices {
  CliProgress& progress;
  Status write(std::string_view text) { return progress.write_import_notice(text); }
};

}  // namespace import_command_detail

namespace icd = import_command_detail;

// Runs one import from options to response. Event stores and the compact layout branch off to
// their own functions. Other input is gathered as a list of Sources, written in the Storyline or
// preserve layout, and summed up at the end from the reports that either branch filled in. The
// order matters: checks and consent come before writes, and the response comes after the data is
// in place.
Status run_import(Runtime&, ImportArgs args, Reader& in, Writer& out, DiagnosticWriter& diag, const ConfigPath& config,
                  bool stdin_is_terminal, bool stderr_is_terminal) {
  using tessaly::DatasetLocation;
  CORVANE_TRY(reset_import_log());
  CORVANE_ASSIGN_OR_RETURN(CheckedImportOptions checked, check_import_options(args));

  // Input location.
  std::string from_text = args.from;
  // Stays empty for standard input; later tests of input rely on that to tell the two cases apart.
  std::optional<DatasetLocation> input;
  bool event_input = false;
  if (!checked.stdin_input) {
    CORVANE_ASSIGN_OR_RETURN(from_text, settings::resolve_dataset_reference(args.from, config, false));
    CORVANE_ASSIGN_OR_RETURN(input, tessaly::parse_dataset_uri(from_text));
    if (input->local_path) {
      std::error_code ec;
      const auto canonical = std::filesystem::canonical(*input->local_path, ec);
      // The canonical path itself is not used; the call brings out errors such as a denied
      // directory early. A path that does not exist passes this test and is left to the steps that
      // read the input.
      if (ec && ec != std::errc::no_such_file_or_directory) {
        return fail(Error(Detail::io, ec.message())
                        .context(fmt::format("canonicalize canonical event source {}", input->local_path->string())));
      }
    }
    CORVANE_ASSIGN_OR_RETURN(event_input, is_canonical_event_input(*input));
  }

  // Output location.
  std::string to_text;
  if (args.output) {
    CORVANE_ASSIGN_OR_RETURN(to_text, settings::resolve_dataset_reference(*args.output, config, false));
  } else {
    // Without an explicit output the Dataset is derived from the resolved input text, not from the
    // reference as typed.
    CORVANE_ASSIGN_OR_RETURN(to_text, derive_import_dataset(args, from_text, config));
  }
  // Either option selects the compact layout, as an input format or as an output format. It
  // branches off before the occupancy check and the write-ahead log, because that import does its
  // own output checks and keeps no log.
  if (args.format == ImportFormat::compact_jsonl || args.output_format == ImportLayout::compact_jsonl) {
    CompactJsonlImportRequest request{from_text, to_text, checked.mode, checked.stdin_input, args.yes, args.columns};
    // The callee has already written the response and the notice, so the row count is not needed
    // here.
    CORVANE_ASSIGN_OR_RETURN(std::uint64_t rows,
                             import_compact_jsonl(request, in, out, diag, stdin_is_terminal, stderr_is_terminal));
    (void)rows;
    return {};
  }
  CORVANE_ASSIGN_OR_RETURN(DatasetLocation output, tessaly::parse_dataset_uri(to_text));
  // An object-store output needs the Storyline layout by name, with two exceptions: an event
  // input, which is written as Storyline anyway, and an append without a layout, which defaults to
  // Storyline below.
  if (!output.local_path && !event_input && args.output_format != ImportLayout::storyline &&
      !(!args.output_format && checked.mode == ImportMode::append)) {
    return fail("object-store import requires --output-format storyline");
  }

  // The default is Storyline for appends and object-store outputs, and preserve for a local create
  // or replace. An explicit option wins.
  const ImportLayout layout = args.output_format.value_or(
      checked.mode == ImportMode::append || !output.local_path ? ImportLayout::storyline : ImportLayout::preserve);
  // The layout name is part of what identifies the job in the write-ahead log, as well as a field
  // of the response.
  const std::string layout_name(import_layout_response_name(layout));
  // The default is a relative path, so a resumed import finds its log only when started from the
  // same directory.
  const std::filesystem::path wal_root = args.wal_dir ? std::filesystem::path(*args.wal_dir) : ".tessaly-import-wal";
  const std::optional<std::string> suggested_name =
      args.suggested_format ? std::optional<std::string>(import_format_option_name(*args.suggested_format))
                            : std::nullopt;

  // Output state by mode.
  CORVANE_ASSIGN_OR_RETURN(bool occupied, tessaly::cli::location_is_nonempty(output));
  // Limited to a plain create with --resume: --reset asks for a fresh start, and the test below
  // relies on the staging directory that a local Storyline import records.
  if (occupied && checked.mode == ImportMode::create && args.resume && !args.reset && output.local_path &&
      layout == ImportLayout::storyline) {
    // An earlier run of this job that was stopped after it published its
    // staged Dataset, but before it could say so, has nothing left to do.
    const std::filesystem::path job_dir =
        wal_root / import_wal_job_id(from_text, to_text, layout_name, suggested_name);
    // A bare record with the job directory is enough to look up the staging path; the real log is
    // not opened or changed by this probe.
    ImportWal probe{.job_dir = job_dir, .job = {}, .done = {}, .failed = {}, .committed_documents = {},
                    .pending_batch = std::nullopt, .warnings = {}};
    std::error_code ec;
    // The log names a staging directory that no longer exists while the output is occupied, which
    // together point to a finished publication. If the directory is still there, the import goes
    // on as usual.
    if (auto staged = import_wal_staging(probe); staged && !std::filesystem::exists(*staged, ec)) {
      CORVANE_ASSIGN_OR_RETURN(output, tessaly::canonicalize_local_dataset_location(output));
      // The earlier run's counts are not known here, so only the location and the layout are
      // filled in.
      ImportResponse done{.dataset_uri = output.uri, .output_format = layout_name};
      if (Status written = out.write(encode_import_response(done) + "\n"); !written) {
        return fail(std::move(written).error().context("write Tessaly import JSON"));
      }
      if (Status written = diag.write(fmt::format("import of {} was already published; nothing left to resume\n",
                                                  output.uri));
          !written) {
        return fail(std::move(written).error().context("write import notice"));
      }
      return {};
    }
  }
  bool replacing = false;
  // Settles the output path for each mode. It is done before Sources are listed, so a refused
  // replacement or a missing append target costs no scan of the input.
  switch (checked.mode) {
    case ImportMode::replace:
      if (occupied) {
        if (output.local_path) {
          // Links are resolved on both sides before the comparison below, since path_inside
          // compares components as plain text.
          CORVANE_ASSIGN_OR_RETURN(output, tessaly::canonicalize_local_dataset_location(output));
          if (input && input->local_path) {
            std::error_code ec;
            const auto canonical_input = std::filesystem::canonical(*input->local_path, ec);
            if (ec) {
              return fail(Error(Detail::io, ec.message()).context("canonicalize replace import source"));
            }
            // Importing "/data/set/raw" over "/data/set" would destroy the input together with the
            // old Dataset. An input equal to the output is refused as well.
            if (icd::path_inside(canonical_input, *output.local_path)) {
              return fail("replace import source is inside the Dataset that would be replaced");
            }
          }
        }
        // Checked before the question, so the user is not asked to confirm a replacement that a
        // live writer rules out.
        CORVANE_TRY(refuse_live_writer_lease(output));
        CORVANE_TRY(confirm_dataset_destruction("replace", output.uri, args.yes, stdin_is_terminal, in, diag));
        // Set only for an occupied output. A replace of an empty location goes on like a create,
        // with nothing to confirm or delete.
        replacing = true;
      } else if (output.local_path) {
        CORVANE_ASSIGN_OR_RETURN(output, tessaly::resolve_import_output_location(output));
      }
      break;
    case ImportMode::append:
      // Append never creates its target, so a mistyped path is reported instead of becoming a new
      // Dataset.
      if (!occupied) {
        return fail(cli_boundary_error(ErrorKind::not_found,
                                       fmt::format("append target Dataset does not exist: {}", output.uri)));
      }
      if (output.local_path) {
        CORVANE_ASSIGN_OR_RETURN(output, tessaly::canonicalize_local_dataset_location(output));
      }
      break;
    case ImportMode::create:
      if (output.local_path) {
        CORVANE_ASSIGN_OR_RETURN(output, tessaly::resolve_import_output_location(output));
      }
      break;
  }

  // Placed after the switch so that a replacement is already confirmed, and before the log is
  // opened, which event imports do not use.
  if (event_input) {
    return icd::run_event_import(*input, output, checked, args, replacing, out, diag);
  }

  // Sources.
  CliProgress progress(diag, stderr_is_terminal);
  // The display shows what the object-store I/O gate does while it runs.
  CliProgress::GateObserverScope gate_observer(progress);
  icd::Notices notices{progress};
  std::vector<ImportSourceEntry> sources;
  // multi_source decides how failures and reports are handled; object_prefix decides how
  // read_source fetches the bytes. An object-store input sets both, even if it lists a single
  // object.
  bool multi_source = false;
  bool object_prefix = false;
  if (input && !input->local_path) {
    multi_source = true;
    object_prefix = true;
    progress.set_detail(ProgressStage::listing, input->uri);
    CORVANE_ASSIGN_OR_RETURN(sources, icd::list_object_prefix(*input));
    std::uint64_t bytes = 0;
    for (const auto& source : sources) bytes += source.size.value_or(0);
    progress.announce_sources(sources.size(), bytes);
  } else if (input) {
    // A local input is scanned here; standard input takes neither branch and leaves the list
    // empty.
    CORVANE_ASSIGN_OR_RETURN(sources, scan_import_input(*input->local_path));
    std::error_code ec;
    // A directory counts as many Sources even when it holds one file, while a path to a regular
    // file is a single Source.
    multi_source = std::filesystem::is_directory(*input->local_path, ec);
    std::uint64_t bytes = 0;
    for (const auto& source : sources) {
      const std::uint64_t size = source.size.value_or(0);
      // Compared before adding, since the unsigned sum would otherwise wrap to a small total.
      if (bytes > UINT64_MAX - size) return fail("import discovered byte count overflow");
      bytes += size;
    }
    progress.announce_sources(sources.size(), bytes);
  }
  // Appending without a layout has already defaulted to Storyline, so this catches just the
  // explicit request for preserve.
  if (checked.mode == ImportMode::append && args.output_format == ImportLayout::preserve) {
    return fail("append import requires --output-format storyline (or omit it)");
  }

  // The write-ahead log of this --from/--to job.
  CORVANE_ASSIGN_OR_RETURN(ImportWal opened_wal, open_import_wal(wal_root, from_text, to_text, layout_name,
                                                                suggested_name, args.resume, args.reset));
  for (const auto& warning : opened_wal.warnings) CORVANE_TRY(notices.write(warning));
  // The counts are read before opened_wal is moved into the shared handle below.
  CORVANE_TRY(notices.write(fmt::format("import_wal={} job_id={} done={} failed={} resume={}", opened_wal.job_dir.native(),
                                        opened_wal.job.job_id, opened_wal.done.size(), opened_wal.failed.size(),
                                        args.resume)));
  // From here the log is reached through the handle's lock(), which hands out access for as long
  // as the caller keeps the result.
  auto wal = std::make_shared<ImportWalHandle>(std::move(opened_wal));

  // Gives both layouts one way to read a Source, whether it is an object or a local file, with the
  // same byte limit. It captures locals by reference and must not be kept beyond this call.
  auto read_source = [&](const ImportSourceEntry& entry) -> Result<std::string> {
    const std::string label = fmt::format("import source {}", entry.relative_path);
    if (object_prefix) {
      return tessaly::read_import_input_bytes(tessaly::ImportInputObject{input->uri, entry.relative_path}, label,
                                              icd::byte_limit(checked));
    }
    return tessaly::read_import_input_bytes(tessaly::ImportInputLocalFile{entry.absolute_path}, label,
                                            icd::byte_limit(checked));
  };

  // These variables carry the results of either layout to the completion part. on_disk_bytes stays
  // empty for the preserve layout, so the response and the notice leave the size out there.
  std::vector<ImportSourceReport> reports;
  std::vector<std::string> warnings;
  std::optional<std::uint64_t> on_disk_bytes;
  std::uint64_t skipped_trajectories = 0;
  std::vector<std::string> skipped_ids;
  tessaly::UnknownKeyCounts unknown_keys;

  if (layout == ImportLayout::storyline) {
    StorylineImportSources road;
    road.stdin_input = checked.stdin_input;
    road.stdin_reader = &in;
    road.sources = sources;
    road.read_source = read_source;
    road.multi_source = multi_source;
    road.object_prefix = object_prefix;
    StorylineImportOptions options;
    options.forced = args.format;
    options.suggested = args.suggested_format;
    options.on_duplicate = checked.on_duplicate;
    options.commit_every = args.commit_every;
    options.max_input_bytes = checked.max_input_bytes;
    // A copy of the option, because it is switched off below when the staged data of the earlier
    // run is lost.
    bool resume = args.resume;
    std::vector<std::string> replaced_objects;
    // Declared before store, so on return the store is destroyed first and the guard cleans up a
    // directory that this function's store object no longer uses. It stays empty when the output
    // is written in place.
    std::optional<StagingGuard> guard;
    std::optional<tessaly::StorylineStore> store;
    // Appends and object-store outputs are written in place through the store's own commits; the
    // other branch stages a local Dataset and publishes it.
    if (checked.mode == ImportMode::append || !output.local_path) {
      if (checked.mode != ImportMode::append) {
        CORVANE_ASSIGN_OR_RETURN(bool nonempty, tessaly::cli::location_is_nonempty(output));
        bool continuing = false;
        if (nonempty && args.resume) {
          CORVANE_ASSIGN_OR_RETURN(auto locked, wal->lock());
          // A nonempty output may be this job's own unfinished work. Committed documents, a
          // pending batch or a finished Source in the log is taken as evidence of that; without it
          // the output belongs to something else and the import stops with a conflict.
          continuing = !locked->committed_documents.empty() || locked->pending_batch || !locked->done.empty();
        }
        if (nonempty && replacing) {
          // The new copy is committed first, as a fresh generation through
          // CURRENT; what the old Dataset held is deleted only afterwards.
          CORVANE_ASSIGN_OR_RETURN(auto adapter, objstore::objstore_operator_for_uri(
                                                     output.uri, tessaly::storage_object_store_options()));
          // Listed before the new store is written, so the new generation's objects are not in the
          // list of what to delete afterwards.
          auto listed = objstore::objstore_list_entries(adapter, "");
          if (!listed) return fail(std::move(listed).error().context(fmt::format("list objects under {}", output.uri)));
          for (auto& entry : *listed) replaced_objects.push_back(std::move(entry.path));
          options.replace_existing = true;
        } else if (nonempty && !continuing) {
          // Reached when the output holds data that is neither to be replaced nor continued by
          // this job.
          return fail(cli_boundary_error(ErrorKind::conflict, "import output already exists"));
        }
      }
      auto opened = tessaly::open_storyline_store(output.uri);
      if (!opened) {
        return fail(std::move(opened).error().context(
            checked.mode == ImportMode::append ? std::string("open append target as a Storyline Lance Dataset")
                                               : fmt::format("open remote Storyline Dataset for import at {}", output.uri)));
      }
      store = std::move(*opened);
      if (checked.mode == ImportMode::append) {
        // An append needs committed tables to add to. Opening the store above does not show that,
        // so the committed tables are opened here before any Source is read.
        auto pinned = tessaly::storyline_open_committed_tables(output.uri);
        if (!pinned) return fail(std::move(pinned).error().context("open append target as a Storyline Lance Dataset"));
        if (!pinned->second) return fail("append target is not a committed Storyline Dataset");
      }
    } else {
      const std::filesystem::path parent = output.local_path->parent_path();
      if (parent.empty()) return fail("Storyline output has no parent");
      std::optional<std::filesystem::path> staging;
      // On --resume the log may name the staging directory of the earlier run, whose committed
      // batches can then be kept.
      if (args.resume) {
        CORVANE_ASSIGN_OR_RETURN(auto locked, wal->lock());
        if (auto recorded = import_wal_staging(*locked)) {
          std::error_code ec;
          // The recorded directory is reused only while it still lies beside the output, the place
          // where this branch creates its staging directories and publishes from.
          if (std::filesystem::is_directory(*recorded, ec) && recorded->parent_path() == parent) {
            staging = *recorded;
          }
        }
      }
      if (!staging) {
        if (args.resume) {
          CORVANE_TRY(notices.write("warning: the staged Dataset of the earlier import is gone; every Source is "
                                    "imported again"));
          // The log's finished Sources describe documents in the lost directory. Skipping them
          // would leave those documents out of the new Dataset.
          resume = false;
        }
        // The name is in the log before the directory exists, so an import
        // killed at any moment leaves no staging directory --resume cannot find.
        auto created = create_staging_directory(parent, ".tessaly-storyline-stage-",
                                                [&](const std::filesystem::path& candidate) -> Status {
                                                  // Runs for a candidate name before the directory is
                                                  // made. If the name cannot be recorded, the error is
                                                  // returned to the function that creates the
                                                  // directory.
                                                  CORVANE_ASSIGN_OR_RETURN(auto locked, wal->lock());
                                                  return import_wal_set_staging(*locked, candidate);
                                                });
        if (!created) return fail(std::move(created).error().context("create local Storyline staging directory"));
        staging = *created;
      }
      std::error_code ec;
      // A reused staging directory already has this subdirectory; create_directories then does
      // nothing and reports no error.
      std::filesystem::create_directories(*staging / "generations", ec);
      if (ec) return fail(Error(Detail::io, ec.message()).context("create Storyline Lance root"));
      // The guard also takes over a directory kept from an earlier run, so a failure that is not
      // resumable removes that one too.
      guard.emplace(*staging);
      auto opened = tessaly::open_storyline_store(staging->string());
      if (!opened) return fail(std::move(opened).error().context("create staged Storyline Lance Dataset"));
      store = std::move(*opened);
    }
    // Reads, decodes and commits the Sources for both the staged and the in-place store. The log
    // is passed along so that a later run can tell what is done.
    auto report = import_storyline_streamed(road, options, *store, progress, wal.get(), resume);
    if (!report) {
      // The staged store is kept for --resume only when the run was cut short
      // or holds a committed batch whose annalis.manifest --resume rewrites;
      // a failed import removes it like any staging directory.
      if (guard && tessaly::storyline_import_batch_was_committed(report.error())) guard->release();
      return fail(std::move(report).error());
    }
    // Moved into the shared variables, since the completion part runs outside this scope.
    reports = std::move(report->sources);
    warnings = std::move(report->warnings);
    skipped_trajectories = report->skipped_trajectories;
    skipped_ids = std::move(report->skipped_document_ids);
    unknown_keys = std::move(report->unknown_keys);
    if (guard) {
      // The staged tables must be on disk before the rename-like publication step; otherwise a
      // crash could leave the final name with incomplete data.
      if (Status synced = fsync_dataset_parent(guard->path()); !synced) {
        return fail(std::move(synced).error().context("sync import staging directory"));
      }
      StagedPublication publication{guard->path(), *output.local_path, replacing,
                                    [&](auto done, auto total, auto entry) { progress.item_progress(done, total, entry); }};
      CORVANE_TRY(publish_staged_dataset(publication));
      // The staging record stays: a --resume of this finished job finds the
      // staged store published and has nothing left to do.
      guard->release();
    }
    // Filled only for an in-place replacement. The import above has returned successfully by now,
    // so the old objects are removed after their replacement is committed.
    if (!replaced_objects.empty()) {
      CORVANE_TRY(icd::delete_replaced_objects(output, replaced_objects, progress));
    }
    // The data is already in place, so a failed measurement is logged and the size left out
    // instead of failing the import.
    auto measured = icd::measure_on_disk_bytes(output);
    if (measured) {
      on_disk_bytes = *measured;
    } else {
      log::warn("tessaly.import", {{"error", render_error(measured.error(), true)}},
                "failed to measure Storyline on-disk bytes after import");
    }
  } else {
    // Preserve layout: the Source files, unchanged, in a staged directory.
    if (!output.local_path) return fail("local import output must be a filesystem path");
    const std::filesystem::path parent = output.local_path->parent_path();
    if (parent.empty()) return fail("import output must have a parent directory");
    auto created = create_staging_directory(parent, ".tessaly-import-");
    if (!created) return fail(std::move(created).error().context(fmt::format("create import staging directory in {}", parent.string())));
    // Each early return below, including the one for input without any recognised format, leaves
    // the staged files to this guard.
    StagingGuard guard(*created);
    ImportDecodeRequest base;
    base.forced = args.format;
    base.suggested = args.suggested_format;
    if (checked.stdin_input) {
      // Standard input is read whole, but no further than the byte limit allows.
      CORVANE_ASSIGN_OR_RETURN(std::string bytes, read_bounded_input(in, checked.max_input_bytes, "stdin"));
      progress.source_read("stdin", bytes.size());
      CORVANE_ASSIGN_OR_RETURN(auto staged, stage_import_source(bytes, base, guard.path(), warnings));
      // An empty result means the bytes yielded nothing to import. No report is added, and the
      // check after the loop turns that into an error.
      if (staged) {
        tally_unknown_keys(staged->documents, unknown_keys);
        reports.push_back({"stdin", std::string(import_format_option_name(staged->format)),
                           staged->documents.size(), staged->input_bytes});
      }
    } else {
      for (const auto& entry : sources) {
        progress.set_detail(ProgressStage::reading, fmt::format("import source {}", entry.relative_path));
        // Each Source starts from a copy of the base request, so the label and names of one file
        // do not carry over to the next.
        ImportDecodeRequest request = base;
        request.label = entry.relative_path;
        request.source_path = entry.relative_path;
        // With many Sources the relative path is passed along as the document name; for a single
        // file that field stays as it is in the base request.
        if (multi_source) request.document_name = entry.relative_path;
        // Inside the lambda the macro returns to this local result, not out of run_import, which
        // lets a failed read be handled like a failed decode.
        auto staged = [&]() -> Result<std::optional<ImportDecoded>> {
          CORVANE_ASSIGN_OR_RETURN(std::string bytes, read_source(entry));
          progress.source_read(entry.relative_path, bytes.size());
          return stage_import_source(bytes, request, guard.path(), warnings);
        }();
        if (!staged) {
          // A read over the byte limit ends the import; so does any failure of a single file.
          if (!multi_source || staged.error().kind() == ErrorKind::resource_exhausted) return fail(std::move(staged).error());
          const std::string text = render_error(staged.error(), true);
          // A skipped file is recorded three times for different readers: in the warnings printed
          // at the end, in the import log and on the progress display.
          warnings.push_back(skipped_source_warning(entry.relative_path, text));
          CORVANE_TRY(append_import_log(entry.relative_path, text));
          progress.source_failed(ProgressStage::parsing, text);
          continue;
        }
        // A file that was read without error but yielded nothing is passed over without a report
        // or a warning.
        if (*staged) {
          tally_unknown_keys((*staged)->documents, unknown_keys);
          progress.source_parsed(entry.relative_path, (*staged)->input_bytes);
          reports.push_back({entry.relative_path, std::string(import_format_option_name((*staged)->format)),
                             (*staged)->documents.size(), (*staged)->input_bytes});
        }
      }
    }
    // Checked before publication, so an import that recognised no Source does not replace an
    // existing Dataset with an empty one.
    if (reports.empty()) return fail(detection_error(multi_source));
    if (Status synced = fsync_dataset_parent(guard.path()); !synced) {
      return fail(std::move(synced).error().context("sync import staging directory"));
    }
    StagedPublication publication{guard.path(), *output.local_path, replacing,
                                  [&](auto done, auto total, auto entry) { progress.item_progress(done, total, entry); }};
    CORVANE_TRY(publish_staged_dataset(publication));
    // After publication the staging path is no longer this guard's to remove.
    guard.release();
  }

  // Completion.
  ImportResponse response;
  response.dataset_uri = output.uri;
  response.output_format = layout_name;
  // Counts the Sources that have a report, so skipped files are not included.
  response.sources = reports.size();
  std::uint64_t trajectories = 0, input_bytes = 0;
  for (const auto& report : reports) {
    // Each sum is tested before it is formed; the largest 64-bit value plus one would otherwise
    // come out as 0.
    if (trajectories > UINT64_MAX - report.trajectories) return fail("import trajectory count overflow");
    if (input_bytes > UINT64_MAX - report.input_bytes) return fail("import input byte count overflow");
    trajectories += report.trajectories;
    input_bytes += report.input_bytes;
  }
  response.trajectories = trajectories;
  response.input_bytes = input_bytes;
  response.on_disk_bytes = on_disk_bytes;
  const bool single_source = !multi_source;
  // A resumed single-Source import whose Source was already done has no report.
  if (single_source && reports.size() > 1) return fail("stdin and regular-file imports have one Source");
  // Path and format are set together and only for a single Source. The notice below tests
  // source_path alone and then reads both.
  if (single_source && reports.size() == 1) {
    response.source_path = reports.front().source_path;
    response.format = reports.front().format;
  }
  if (skipped_trajectories > 0) {
    response.skipped_trajectories = skipped_trajectories;
    response.skipped_document_ids = skipped_ids;
  }
  // Written after the Dataset is in place, so a reader that receives this line can open the
  // result. A failed write is reported as an error but does not undo the import.
  if (Status written = out.write(encode_import_response(response) + "\n"); !written) {
    return fail(std::move(written).error().context("write Tessaly import JSON"));
  }
  (void)out.flush();
  const std::string disk =
      on_disk_bytes ? fmt::format(" on_disk_bytes={} ({})", *on_disk_bytes, render_byte_size(*on_disk_bytes)) : "";
  if (response.source_path) {
    CORVANE_TRY(notices.write(fmt::format("dataset_uri={} source={} format={} output_format={} trajectories={} "
                                          "input_bytes={}{}",
                                          output.uri, *response.source_path, *response.format, layout_name,
                                          trajectories, input_bytes, disk)));
  } else {
    CORVANE_TRY(notices.write(fmt::format("dataset_uri={} sources={} output_format={} trajectories={} input_bytes={}{}",
                                          output.uri, reports.size(), layout_name, trajectories, input_bytes, disk)));
  }
  // Warnings gathered during the import are printed after the summary, followed by the lines on
  // unknown fields.
  for (const auto& warning : warnings) CORVANE_TRY(notices.write(warning));
  for (const auto& line : unknown_field_warning_lines(unknown_keys)) CORVANE_TRY(notices.write(line));
  // The display is finished before the collected progress log is flushed to the diagnostic stream,
  // so the two do not mix.
  CORVANE_TRY(progress.finish_progress_display());
  CORVANE_TRY(progress.flush_progress_log(diag));
  // The response and notices are already out and the rest is committed, but the run still ends in
  // an error so that a script notices the gap.
  if (skipped_trajectories > 0) {
    std::string ids;
    // The separator goes before each id except the first: "a" and "b" become "a, b".
    for (std::size_t i = 0; i < skipped_ids.size(); ++i) ids += fmt::format("{}{}", i ? ", " : "", skipped_ids[i]);
    return fail(cli_boundary_error(
        ErrorKind::unavailable,
        fmt::format("import skipped {} trajectories after transient storage failures (first document ids: {}); the "
                    "rest is committed",
                    skipped_trajectories, ids)));
  }
  return {};
}

}  // namespace corvane::tessaly_cli
