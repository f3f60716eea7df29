// Full-text search of the text terms of a match tree over the `steps` tables
// of the ready Storyline stores of a catalog snapshot, and the SQL predicate
// of the whole tree with the hits in place of the terms.
//
// The hits of a term are kept as a set, not only as SQL text: a common word
// has hundreds of thousands of hits, far more than one OR chain of
// conditions can carry through the SQL engine. The predicate that runs joins
// the hit sets that register_match_hit_tables puts into the session; the text
// shown to users (match_display_sql) keeps each term as its display text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/session.h"
#include "corvane-tessaly/src/search/find/match_sql.h"
#include "corvane-tessaly/src/search/find/match_tree.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace corvane::tessaly {

class SourceFreezer;

// One step found for a term.
struct MatchStepHit {
  std::string source_path;
  std::string document_id;
  std::int64_t step_id = 0;
  // Read with the hit (absent when null): the session orders a find's rows,
  // the step source narrows field terms.
  std::optional<std::string> session_id;
  std::optional<std::string> step_source;
  // The step's row in its store's `steps` table, when the search read it.
  std::optional<std::uint64_t> row_address;
  // The row's document_id or step_id is null: the statement's key of the
  // step is then null, and no predicate of the hit sets passes it.
  bool null_key = false;
  // Hits are equal when they name the same step.
  bool operator==(const MatchStepHit& other) const {
    return source_path == other.source_path && document_id == other.document_id && step_id == other.step_id;
  }
};

struct MatchTermHits {
  TextTerm term;
  std::vector<MatchStepHit> hits;  // store by store in snapshot order, each in the index's order
};

struct MatchFtsCompilation {
  // The tree rendered with each term replaced by the OR of its hit
  // conditions (FALSE without hits); empty unless asked for, since a common
  // word makes it hundreds of megabytes.
  std::string sql;
  // At least one store was searched for at least one term.
  bool searched = false;
  // "FTS unavailable for {dataset} / {source}: {error}" per failed store.
  std::vector<std::string> warnings;
  // The distinct terms, sorted, with their hits.
  std::vector<MatchTermHits> term_hits;
};

// The JSON columns a tree reaches are those of `steps` when it has a text
// term or a metrics predicate.
bool match_tree_searches_steps(const MatchNode& tree);

// Searches each distinct text term of `tree` once in every ready Storyline
// store of `snapshot` (only `dataset` / `source_path` when given), in
// snapshot order, each store's `steps` table at its pinned version. A store
// that fails costs a warning; a term that no store could search fails the
// call with "FTS unavailable: no searchable Storyline source was found"
// under the context of the warnings joined with "; " (or "no ready Storyline
// store was searched"). A lookup failure of a Source in the snapshot ends
// the call. A tree without text terms opens no store. `with_hit_sql` fills
// `sql`. Blocking; reads only.
//
// With `freezer`, a Storyline store's `steps` table is the one the freezer
// opens for the session's SQL (all of the store's tables at their pinned
// versions); where that fails the table is opened alone, as without it.
Result<MatchFtsCompilation> compile_match_fts_predicates(const CatalogSnapshot& snapshot, const MatchNode& tree,
                                                         const std::optional<std::string>& dataset,
                                                         const std::optional<std::string>& source_path,
                                                         bool with_hit_sql = true, SourceFreezer* freezer = nullptr);

// For a statement that keeps only its first `first_rows` rows in (_file_,
// session_id, step_id) order and has no other condition:
// compile_match_fts_predicates without `sql`, with the same warnings and
// failures, but each term's hits are cut to the steps of its store that can
// be among those rows (at least the tree's matches whose session sorts no
// later than that of the store's `first_rows`-th match, every step of that
// session kept; every match when a store has few), told from the store's
// session index instead of from the steps of every hit. register_match_hit_tables with the same `first_rows` then gives
// the statement the same rows. nullopt when this does not apply: a tree that
// is not terms joined by AND, OR and NOT, one that matches steps without a
// hit of any term (NOT x alone, x OR NOT y), a field with a step source, or a store
// whose session index cannot tell the first rows cheaply; callers then use
// compile_match_fts_predicates. Each hit carries its row address.
// `freezer` as for compile_match_fts_predicates. Blocking; reads only.
Result<std::optional<MatchFtsCompilation>> compile_match_fts_first_rows(const CatalogSnapshot& snapshot,
                                                                        const MatchNode& tree,
                                                                        const std::optional<std::string>& dataset,
                                                                        const std::optional<std::string>& source_path,
                                                                        std::uint64_t first_rows,
                                                                        SourceFreezer* freezer = nullptr);

// The tree as SQL for display: JSON predicates as the SQL that runs, each
// text term as its display text (#content("retry")), And/Or/Not as in
// render_match_sql. Its size follows the tree's, never the number of hits.
// Fails as render_match_sql does.
Result<std::string> match_display_sql(const MatchNode& tree);

// Registers each term's hits as an in-memory table (_file_, document_id,
// step_id) of the schema "tessaly_find_hits" in `session` and returns the
// tree's predicate that runs: each term becomes a membership test of
// (_file_, document_id, step_id) in its table, with the field's step-source
// condition, or FALSE without hits. Fails when the schema or a table cannot
// be registered (a session takes one compilation).
//
// A condition on document_id that changes no answer may be added so that
// the steps scan can skip other documents: the documents every match must
// belong to when the tree implies a short list, or, with `first_rows` set
// for a statement that keeps only its first rows in (_file_, session_id,
// step_id) order and no other condition, the documents of those rows when
// the tree is terms joined by AND, OR and NOT that matches only steps with
// hits (its matches are then exactly known from the hits). A NOT over a
// field with a step source gives no such list: the statement's NOT drops a
// hit whose source is null, which the hits alone cannot tell.
Result<std::string> register_match_hit_tables(sql::Session& session, const MatchNode& tree,
                                              const MatchFtsCompilation& compiled,
                                              std::optional<std::uint64_t> first_rows = std::nullopt);

// How far restrict_match_steps narrowed the `steps` scans.
enum class StepsRestriction : std::uint8_t {
  none,        // the scans read every row
  restricted,  // the scans read only rows the predicate may pass; it decides them
  // As `restricted`, and the predicate passes every row the scans read that
  // can be among the statement's first rows: every mounted Source of the
  // Dataset is a Storyline store and no restricted step has a null
  // document_id or step_id. A statement that keeps only its first rows in
  // (_file_, session_id, step_id) order, as register_match_hit_tables was
  // told with `first_rows`, then gives the same rows with TRUE in place of
  // the predicate.
  exact,
};

// For the session whose statements hold the predicate that
// register_match_hit_tables gave for `tree` and `compiled` (or TRUE, when
// this returns `exact`): when `tree` is terms joined by AND, OR and NOT that
// matches only steps with hits and every hit carries its row address, the
// `steps` scans of each Storyline store of `dataset` in `freezer` read only
// the rows of the steps the tree matches there (none for a store without
// such steps). No answer changes: no other row passes the predicate.
StepsRestriction restrict_match_steps(SourceFreezer& freezer, const CatalogSnapshot& snapshot,
                                      const std::string& dataset, const MatchNode& tree,
                                      const MatchFtsCompilation& compiled);

}  // namespace corvane::tessaly
