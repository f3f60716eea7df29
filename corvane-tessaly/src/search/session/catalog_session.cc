/*
 * Turns a catalog snapshot into a SQL session whose tables read the mounted Sources. For each
 * Dataset, register_dataset_schema_views creates a schema, registers `sources`, picks one of two
 * table layers by what the Sources are pinned to, and records the `trajectories` view over them
 * last. One TableRegistrar lives for the whole build and remembers which bare names are taken. One
 * SourceFreezer is shared by the catalog table providers and handed on in the returned engine. The
 * first failing step ends the build with its error.
 */
#include "corvane-tessaly/src/search/session/catalog_session.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "corvane-tessaly/src/search/catalog/catalog_document_table.h"
#include "corvane-tessaly/src/search/catalog/catalog_table_provider.h"
#include "corvane-tessaly/src/search/catalog/sources_table.h"
#include "corvane-tessaly/src/search/files/file_source_tables.h"

namespace corvane::tessaly {
namespace catalog_session_detail {

// `{0}` is the Dataset's name. Every subquery matches both `_file_` and `document_id`: with
// `document_id` alone, two files that both hold a document `a` would each count the other's steps.
// The step arrays share ORDER BY step_id and the tool arrays share step_id, call_index, so entry n
// of one array belongs with entry n of the others in its group.
constexpr std::string_view kTrajectoriesView =
    "SELECT r.*, (SELECT COUNT(*) FROM {0}.steps s WHERE s._file_ = r._file_ AND "
    "s.document_id = r.document_id) AS step_count, (SELECT array_agg(s.step_id ORDER BY s.step_id) FROM {0}.steps s "
    "WHERE s._file_ = r._file_ AND s.document_id = r.document_id) AS step_ids, (SELECT array_agg(s.source ORDER BY "
    "s.step_id) FROM {0}.steps s WHERE s._file_ = r._file_ AND s.document_id = r.document_id) AS step_sources, "
    "(SELECT array_agg(s.message_value ORDER BY s.step_id) FROM {0}.steps s WHERE s._file_ = r._file_ AND "
    "s.document_id = r.document_id) AS messages_value, (SELECT COUNT(*) FROM {0}.tool_calls t WHERE t._file_ = "
    "r._file_ AND t.document_id = r.document_id) AS tool_call_count, (SELECT array_agg(t.function_name ORDER BY "
    "t.step_id, t.call_index) FROM {0}.tool_calls t WHERE t._file_ = r._file_ AND t.document_id = r.document_id) AS "
    "tool_names, (SELECT array_agg(t.arguments ORDER BY t.step_id, t.call_index) FROM {0}.tool_calls t WHERE "
    "t._file_ = r._file_ AND t.document_id = r.document_id) AS tool_arguments_json, (SELECT array_agg(t.results "
    "ORDER BY t.step_id, t.call_index) FROM {0}.tool_calls t WHERE t._file_ = r._file_ AND t.document_id = "
    "r.document_id) AS tool_results_json FROM {0}.runs r";

// Registers one table under the Dataset's schema and, for the default
// Dataset, under its bare name; a bare name another Dataset already holds is
// refused rather than shadowed.
class TableRegistrar {
 public:
  explicit TableRegistrar(sql::Session& session) : session_(session) {}

  // The provider is not moved into the first registration because the bare name needs the same one
  // afterwards. The qualified name goes in first, so a bare-name conflict is reported with the
  // table already registered under its Dataset.
  Status add(std::string_view dataset, std::string_view table, sql::TableProviderPtr provider, bool also_bare) {
    if (auto registered = session_.register_table(dataset, table, provider); !registered) {
      return fail(std::move(registered).error().context("register Dataset table"));
    }
    if (!also_bare) return {};
    return add_bare(dataset, table, std::move(provider));
  }

  // Registers `provider` under its bare name for the default Dataset `dataset`.
  Status add_bare(std::string_view dataset, std::string_view table, sql::TableProviderPtr provider) {
    // The lookup goes by table name alone, so a second add of a bare name fails even when it comes
    // from the same Dataset. Callers must offer each name once.
    if (auto owner = bare_owner_.find(std::string(table)); owner != bare_owner_.end()) {
      return fail(Error(ErrorKind::conflict,
                        fmt::format("table '{}' of Dataset '{}' would shadow table '{}' of Dataset '{}'", table,
                                    dataset, table, owner->second))
                      .context("register default Dataset table"));
    }
    if (auto registered = session_.register_table(sql::kDefaultSchema, table, provider); !registered) {
      return fail(std::move(registered).error().context("register default Dataset table"));
    }
    // Recorded only after the session accepted the table, so a failed registration claims no name.
    bare_owner_.emplace(std::string(table), std::string(dataset));
    return {};
  }

 private:
  // Borrowed: the session must outlive the registrar.
  sql::Session& session_;
  // Bare table name to the Dataset that holds it, so that the conflict error can name both sides.
  std::map<std::string, std::string> bare_owner_;
};

// Defined by exclusion: any pinned form other than a Storyline or events mount counts, compact
// JSONL included. A new alternative of `pinned` would count as file-backed until it is listed
// here.
bool is_file_backed(const MountedSource& source) {
  return !std::holds_alternative<MountedStoryline>(source.pinned) && !std::holds_alternative<MountedEvents>(source.pinned);
}

// A Dataset of trajectory files or compact JSONL only: its tables come from
// the file-backed layer, which registers them under the Dataset's schema; the
// default Dataset's bare names then point at the same providers.
Status register_file_dataset(sql::Session& session, TableRegistrar& registrar, const std::string& name,
                             const MountedDatasetSources& mounted, const CatalogSnapshotOptions& options,
                             bool is_default) {
  CORVANE_TRY(register_file_source_tables(session, name, mounted.sources, options));
  if (!is_default) return {};
  // Read after the file-backed layer has registered its tables, or the loop would not find them.
  const sql::CatalogStatePtr catalog = session.catalog();
  for (const auto& [key, provider] : catalog->tables) {
    // `sources` already got its bare name in register_dataset_schema_views, and offering it again
    // would fail as a conflict.
    if (key.first != name || key.second == "sources") continue;
    CORVANE_TRY(registrar.add_bare(name, key.second, provider));
  }
  return {};
}


// Narrower than is_file_backed: compact JSONL is left out, so it does not by itself switch the
// join check on.
bool is_trajectory_file_mount(const MountedSource& source) {
  return std::holds_alternative<MountedLocalFile>(source.pinned) ||
         std::holds_alternative<MountedObjectFile>(source.pinned);
}

// Joins of the normalized tables of a Dataset with several Sources must
// match rows of the same Source once trajectory files take part: their
// document ids are only unique within a file.
std::optional<sql::MultiFileJoinRegistry> join_registry(const CatalogSnapshot& snapshot) {
  bool files = false;
  sql::MultiFileJoinRegistry registry;
  for (const MountedDatasetSources& mounted : snapshot.dataset_sources) {
    // The Source count is recorded for Datasets without trajectory files too, but the registry is
    // returned only when at least one Source in the snapshot is such a file.
    registry.dataset_sources[mounted.name] = mounted.sources.size();
    files |= std::any_of(mounted.sources.begin(), mounted.sources.end(),
                         [](const auto& source) { return is_trajectory_file_mount(*source); });
  }
  if (!files) return std::nullopt;
  registry.default_dataset = snapshot.default_dataset;
  return registry;
}

// Counts within a Dataset, not across them: two Datasets with one ready Source each give false,
// one Dataset with two gives true.
bool has_multiple_sources(const CatalogSnapshot& snapshot) {
  for (const CatalogDataset& dataset : snapshot.datasets) {
    std::size_t ready = 0;
    for (const DiscoveredSource& source : dataset.sources) {
      if (source.status == SourceStatus::ready && source.kind != DiscoveredSourceKind::directory) ++ready;
    }
    if (ready >= 2) return true;
  }
  return false;
}

// A view of the session's own tables, recorded without parsing or planning
// it now.
Status create_trusted_view(sql::Session& session, std::string_view schema, std::string_view view, std::string query) {
  // Success here says nothing about whether the query is valid, because nothing has parsed it yet.
  // The error context matches execute_catalog_ddl, so both kinds of DDL fail alike.
  if (auto done = session.create_deferred_view(schema, view, std::move(query)); !done) {
    return fail(sql::sqlengine_error_with_context(std::move(done).error(), "plan Catalog DDL"));
  }
  return {};
}

}  // namespace catalog_session_detail

using namespace catalog_session_detail;

// Built on the first call and kept until the process ends, so the returned reference stays valid.
// C++ makes this initialisation thread safe.
const sql::StatementGateMessages& tessaly_statement_gate_messages() {
  static const sql::StatementGateMessages messages{"parse Tessaly SQL", "Tessaly query accepts exactly one SQL statement",
                                                   "Tessaly query only accepts SELECT/VALUES/DESCRIBE/EXPLAIN statements"};
  return messages;
}

Status execute_catalog_ddl(sql::Session& session, std::string_view statement) {
  if (auto done = session.execute_ddl(statement); !done) {
    return fail(sql::sqlengine_error_with_context(std::move(done).error(), "plan Catalog DDL"));
  }
  return {};
}

// Everything is registered on a session owned by this call, so an early return releases it
// together with the tables added so far.
Result<CatalogQueryEngine> register_dataset_schema_views(std::shared_ptr<const CatalogSnapshot> snapshot,
                                                         const sql::QueryRuntimeOptions& options) {
  if (!snapshot) return fail(ErrorKind::internal, "catalog snapshot must not be null");
  sql::QueryRuntimeOptions runtime = options;
  // Set before the runtime is built, since build_query_runtime reads this copy; the caller's
  // `options` stay as they were.
  runtime.gate_messages = tessaly_statement_gate_messages();
  CORVANE_ASSIGN_OR_RETURN(sql::SessionPtr session, sql::build_query_runtime(runtime));
  auto freezer = std::make_shared<SourceFreezer>(snapshot->options);
  TableRegistrar registrar(*session);
  // The two lists are paired by index, entry i of both describing the same Dataset. The shorter
  // length keeps the loop in bounds: with 3 and 2 entries, the third Dataset gets no schema.
  const std::size_t count = std::min(snapshot->datasets.size(), snapshot->dataset_sources.size());
  for (std::size_t i = 0; i < count; ++i) {
    const CatalogDataset& dataset = snapshot->datasets[i];
    const MountedDatasetSources& mounted = snapshot->dataset_sources[i];
    const std::string& name = dataset.mount.name;
    CORVANE_TRY(execute_catalog_ddl(*session, fmt::format("CREATE SCHEMA IF NOT EXISTS {}", name)));
    // When the snapshot has no default Dataset this is false on each pass, and no bare names are
    // registered.
    const bool is_default = snapshot->default_dataset && *snapshot->default_dataset == name;
    CORVANE_TRY(registrar.add(name, "sources", deferred_sources_table(snapshot, dataset.sources), is_default));
    // std::all_of is true for an empty range, so the emptiness test matters: a Dataset with no
    // Sources takes the other branch and still gets the catalog tables.
    const bool files_only = !mounted.sources.empty() &&
                            std::all_of(mounted.sources.begin(), mounted.sources.end(),
                                        [](const auto& source) { return is_file_backed(*source); });
    auto catalog_table = [&](CatalogTableKind kind) {
      return std::make_shared<const CatalogTableProvider>(mounted.sources, kind, mounted.max_concurrent_sources, freezer);
    };
    if (files_only) {
      // Trajectory files and compact JSONL only: the file-backed layer
      // serves every table; such Sources hold no events.
      CORVANE_TRY(register_file_dataset(*session, registrar, name, mounted, snapshot->options, is_default));
      // Registered all the same, so that a statement naming `events` finds a table whichever
      // Sources the Dataset holds.
      CORVANE_TRY(registrar.add(name, "events", catalog_table(CatalogTableKind::events), is_default));
    } else {
      for (CatalogTableKind kind :
           {CatalogTableKind::runs, CatalogTableKind::steps, CatalogTableKind::tool_calls, CatalogTableKind::events}) {
        CORVANE_TRY(registrar.add(name, catalog_table_name(kind), catalog_table(kind), is_default));
      }
      // Each listed format gets a table whatever the Sources hold; the list supplies both the SQL
      // name and the format the provider is built with.
      for (const DocumentTableFormat& table : document_table_formats()) {
        auto provider = std::make_shared<const CatalogDocumentTableProvider>(mounted.sources, table.format,
                                                                             mounted.max_concurrent_sources, freezer);
        CORVANE_TRY(registrar.add(name, table.name, std::move(provider), is_default));
      }
      // Only mixed Datasets can be true here, as one of compact JSONL alone took the first branch.
      // Their runs and steps are already served by the catalog providers above, so just one group
      // of file-backed tables is switched on.
      const bool has_compact = std::any_of(mounted.sources.begin(), mounted.sources.end(), [](const auto& source) {
        return std::holds_alternative<MountedCompactJsonl>(source->pinned);
      });
      if (has_compact) {
        CORVANE_TRY(register_file_source_tables(*session, name, mounted.sources, snapshot->options,
                                                FileSourceTableGroups{false, false, true}));
        if (is_default) {
          const sql::CatalogStatePtr catalog = session->catalog();
          auto records = catalog->tables.find({name, "records"});
          // A missing `records` entry is no error: only the bare name is left out.
          if (records != catalog->tables.end()) CORVANE_TRY(registrar.add_bare(name, "records", records->second));
        }
      }
    }
    // The views read only the tables registered above, whose columns are
    // fixed: they always plan. Parsing and planning them here would cost
    // every session the work for views its statements may never read.
    CORVANE_TRY(create_trusted_view(*session, name, "trajectories", fmt::format(fmt::runtime(kTrajectoriesView), name)));
    // Goes straight to the session, so the registrar's bare_owner_ has no entry for this name.
    // Selecting from the qualified view keeps a single definition behind both names.
    if (is_default) {
      CORVANE_TRY(create_trusted_view(*session, sql::kDefaultSchema, "trajectories",
                                      fmt::format("SELECT * FROM {}.trajectories", name)));
    }
  }
  // Braced initialisers run left to right, so `snapshot` is copied, not moved: the two calls after
  // it still read through the pointer.
  return CatalogQueryEngine{std::move(session), snapshot, has_multiple_sources(*snapshot), join_registry(*snapshot),
                            std::move(freezer)};
}

Result<CatalogQueryEngine> open_catalog_query_session(std::shared_ptr<const CatalogSnapshot> snapshot) {
  // A limit that cannot be read ends the call before any session is built.
  CORVANE_ASSIGN_OR_RETURN(sql::QueryRuntimeOptions options, sql::query_memory_limit_from_env(kQueryMemoryLimitVariable));
  return register_dataset_schema_views(std::move(snapshot), options);
}

}  // namespace corvane::tessaly
