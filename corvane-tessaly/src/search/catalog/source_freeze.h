// Freezing the Sources of a catalog snapshot for reading: a Storyline store
// pinned at its generation (each table opened on first use), an event store's pinned segments opened,
// a trajectory file fingerprinted (an object copied locally first), each at
// most once per session (errors included), and the table of one catalog
// table kind prepared from the frozen form.
//
// A SourceFreezer is shared by every provider of one session; thread safe:
// concurrent freezes of one Source wait for the first and share its result.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-tessaly/src/search/events/raw_event_table_provider.h"
#include "corvane-tessaly/src/search/files/file_source_freeze.h"
#include "corvane-tessaly/src/search/storyline/storyline_table_provider.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly {

enum class CatalogTableKind : std::uint8_t { runs = 0, steps = 1, tool_calls = 2, events = 3 };
std::string_view catalog_table_name(CatalogTableKind kind);
// `_file_` followed by the kind's table schema.
const arrow::SchemaPtr& catalog_table_schema(CatalogTableKind kind);

struct ResolvedEventSource {
  PinnedEventSegments segments;
  std::shared_ptr<const RawEventTableProvider> provider;
  std::shared_ptr<const StorylineQueryTables> projection;  // null without one
  std::uint64_t max_fallback_rows = 0;
  std::uint64_t max_fallback_bytes = 0;
  mutable std::atomic<std::uint64_t> normalization_count{0};
};

// A Storyline store's tables, each opened when a statement first reads it.
struct FrozenStoryline {
  std::shared_ptr<const StorylineQueryTables> tables;
};
struct FrozenCanonicalEvents {
  std::shared_ptr<const ResolvedEventSource> source;
};
// A trajectory file, local or copied from an object store; `entry` serves
// its file-backed tables and documents.
struct FrozenFile {
  std::shared_ptr<FileSourceEntry> entry;
  std::shared_ptr<const FrozenFileSource> file;
};
// A compact JSONL Dataset: no normalized tables, no documents.
struct FrozenCompactJsonl {};
using FrozenSource = std::variant<FrozenStoryline, FrozenCanonicalEvents, FrozenFile, FrozenCompactJsonl>;

// A prepared table: native providers lack `_file_`; file-backed ones
// already expose the catalog table's columns (`_file_` first).
struct PreparedSourceTable {
  sql::TableProviderPtr provider;
  bool file_backed = false;
};

class SourceFreezer {
 public:
  explicit SourceFreezer(CatalogSnapshotOptions options);

  // The frozen form of `source`, computed once. Blocking.
  Result<std::shared_ptr<const FrozenSource>> freeze(const std::shared_ptr<const MountedSource>& source);
  // The table of `kind` from `source` (nullopt: it has none), restricted for
  // the event fallback to `identities` when given. Errors carry "resolve
  // Dataset source" or "prepare Dataset source table". Blocking.
  Result<std::optional<PreparedSourceTable>> prepare(const std::shared_ptr<const MountedSource>& source,
                                                     CatalogTableKind kind,
                                                     const std::optional<std::set<std::string>>& identities);

  const CatalogSnapshotOptions& options() const { return options_; }

  // From now on the `steps` table prepared from the Storyline store of
  // `source` reads only the rows at `row_addresses` (sorted, distinct; see
  // StorylineTableProvider::restricted_to_rows): for a session whose
  // statements the caller knows no other row of it can pass. Replaces an
  // earlier restriction of that Source.
  void restrict_storyline_steps(const MountedSource* source,
                                std::shared_ptr<const std::vector<std::uint64_t>> row_addresses);

  // The one entry of a trajectory file Source in this session (shared by
  // its tables and documents); null for other kinds of Source.
  std::shared_ptr<FileSourceEntry> file_entry(const std::shared_ptr<const MountedSource>& source);

 private:
  struct Cell {
    std::mutex mutex;
    std::optional<Result<std::shared_ptr<const FrozenSource>>> value;
  };
  std::shared_ptr<Cell> cell_for(const MountedSource* source);
  // The restriction of `source`'s steps table; null when it has none.
  std::shared_ptr<const std::vector<std::uint64_t>> steps_rows(const MountedSource* source);

  CatalogSnapshotOptions options_;
  std::shared_ptr<CatalogTempDirSlot> temp_;
  std::shared_ptr<FileTrajectoryRuntime> runtime_;  // one parsed-file cache for the session
  std::mutex mutex_;
  std::map<const MountedSource*, std::shared_ptr<Cell>> cells_;
  std::map<const MountedSource*, std::shared_ptr<FileSourceEntry>> file_entries_;
  std::map<const MountedSource*, std::shared_ptr<const std::vector<std::uint64_t>>> steps_rows_;
};

}  // namespace corvane::tessaly
