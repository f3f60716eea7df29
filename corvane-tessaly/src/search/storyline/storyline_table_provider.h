// The SQL tables of one committed Storyline snapshot: `runs`, `steps` and
// `tool_calls`, each read at the version CURRENT pins, with filters and
// limits pushed into the table scan and externalised content brought back
// by a hydration step above it (the full content from the snapshot's
// `objects` table, or the preview every descriptor carries).
//
// Providers are immutable and shared; scans may run on several threads at
// once. Opening reads table manifests only; scans read on the calling thread.
#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-sql/src/engine/provider.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-tessaly/src/search/scan/positioned_batches.h"
#include "corvane-tessaly/src/store/catalog/snapshot/snapshot_options.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

inline constexpr std::string_view kContentPredicatePreviewError = "content predicates require full Storyline content mode";

class StorylineTableProvider final : public sql::TableProvider {
 public:
  // `objects` is the content store at the pinned version; nullopt when the
  // snapshot never stored content (then no descriptor can resolve).
  StorylineTableProvider(StorylineTableKind kind, lance::Dataset dataset,
                         std::shared_ptr<const std::optional<lance::Dataset>> objects,
                         StorylineDataSourceOptions options);

  StorylineTableKind kind() const { return kind_; }
  const StorylineDataSourceOptions& options() const { return options_; }

  const arrow::SchemaPtr& schema() const override { return schema_; }
  // Filters on no content column: exact when the table store can evaluate
  // them. Content-column filters: unsupported in full mode (the engine
  // filters hydrated values), exact in preview mode (the scan refuses them).
  std::vector<sql::FilterSupport> supports_filters(std::span<const sql::Expr> filters) const override;
  // Fails with kContentPredicatePreviewError in preview mode when a filter
  // names a content column.
  Result<std::unique_ptr<arrow::RecordBatchReader>> scan(const sql::ScanRequest& request) const override;
  std::string display_name() const override;
  std::vector<std::string> explain_lines(const sql::ScanRequest& request) const override;

  // The text content columns the scan of `request` hydrates, sorted.
  std::set<std::string> hydrated_columns(const sql::ScanRequest& request) const;
  // Whether `filter` names a content column of this table (text or JSON).
  bool references_content_column(const sql::Expr& filter) const;
  // The live rows of the pinned version from the table manifest (stored
  // rows less recorded deletions); nullopt when some fragment's deletion
  // count was not recorded.
  std::optional<std::uint64_t> stored_row_count() const;
  // The table at its pinned version (a handle sharing this provider's reads).
  const lance::Dataset& dataset() const { return dataset_; }
  // A copy whose scans read only the rows at `row_addresses` (sorted,
  // distinct), for a caller that knows no other row can pass the filters
  // its statements bring; the filters still decide each of those rows.
  std::shared_ptr<const StorylineTableProvider> restricted_to_rows(
      std::shared_ptr<const std::vector<std::uint64_t>> row_addresses) const;

 private:
  StorylineTableKind kind_;
  lance::Dataset dataset_;
  std::shared_ptr<const std::optional<lance::Dataset>> objects_;
  arrow::SchemaPtr schema_;
  StorylineDataSourceOptions options_;
  // The layouts of this table's scan batches.
  std::shared_ptr<PositionedSchemas> positioned_ = std::make_shared<PositionedSchemas>();
  // The only rows scans read, when restricted; null otherwise.
  std::shared_ptr<const std::vector<std::uint64_t>> row_addresses_;
};

struct StorylineTableSet {
  std::shared_ptr<const StorylineTableProvider> runs, steps, tool_calls;
};

// "ContentHydrationExec: mode=full, columns=[a,b]" (names sorted, no blanks).
std::string content_hydration_explain_line(ContentReadMode mode, const std::set<std::string>& columns);

// Opens the three tables and the content store of `snapshot` at their pinned
// versions, one after another on the calling thread, and
// makes the providers. Failures: "open Storyline table {} for SQL" (at
// version {}), "open Storyline content store {}" (at version {}). Blocking.
Result<StorylineTableSet> storyline_open_snapshot_for_query(const StorylineTablePaths& snapshot,
                                                            const StorylineDataSourceOptions& options);

// The tables of one committed Storyline snapshot for the statements of one
// session, each opened at its pinned version on first use (the content
// store with the first of them) and kept, a failure included: a statement
// opens only the tables it reads. Thread safe; opening blocks the caller.
class StorylineQueryTables {
 public:
  StorylineQueryTables(StorylineTablePaths paths, StorylineDataSourceOptions options);

  // The provider of `kind`, opened with the content store; fails as
  // storyline_open_snapshot_for_query does for that table or the store.
  Result<std::shared_ptr<const StorylineTableProvider>> table(StorylineTableKind kind) const;
  // All three providers, opened in storyline_open_snapshot_for_query's
  // order (runs, steps, tool_calls, content store); the first failure in
  // that order fails the call.
  Result<StorylineTableSet> all() const;

 private:
  using Opened = Result<std::shared_ptr<const StorylineTableProvider>>;
  using Objects = Result<std::shared_ptr<const std::optional<lance::Dataset>>>;
  StorylineTablePaths paths_;
  StorylineDataSourceOptions options_;
  mutable std::mutex mutex_;
  mutable std::array<std::optional<Result<lance::Dataset>>, 3> datasets_;  // by kind
  mutable std::optional<Objects> objects_;
  mutable std::array<std::optional<Opened>, 3> providers_;  // by kind
};

// The provider of one kind (a new shared reference).
std::shared_ptr<const StorylineTableProvider> storyline_table_provider(const StorylineTableSet& set,
                                                                       StorylineTableKind kind);

// Registers the three providers in `session` under `names` (runs, steps,
// tool_calls order) in `schema`. Blank names fail with "SQL table names must
// not be empty", equal ones with "SQL table names must be distinct", both
// before anything is registered; a failed registration carries "register
// Storyline {runs|steps|tool_calls} table".
Status register_storyline_tables(const StorylineTableSet& set, sql::Session& session,
                                 const std::array<std::string, 3>& names, std::string_view schema = "public");
Status register_storyline_tables_default(const StorylineTableSet& set, sql::Session& session);

}  // namespace corvane::tessaly
