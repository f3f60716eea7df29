#include "corvane-tessaly/src/search/find/match_fts.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <span>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/text.h"
#include "corvane-lance/src/fts/language_model.h"
#include "corvane-lance/src/index/row_bitmap.h"
#include "corvane-lance/src/table/full_text_matches.h"
#include "corvane-lance/src/table/index_order.h"
#include "corvane-tessaly/src/search/catalog/source_freeze.h"
#include "corvane-tessaly/src/store/storyline/indices.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"

namespace corvane::tessaly {
namespace match_fts_detail {

constexpr std::string_view kHitSchema = "tessaly_find_hits";
// A step's key as the engine spells it; `hit_step_key` spells a hit's the same
// way. Hex digits never hold the separator, so no two steps share a key.
constexpr std::string_view kStepKeySql = "(hex(_file_) || ':' || hex(document_id) || ':' || step_id)";
// Most distinct documents whose ids are listed beside a hit set.
constexpr std::size_t kMaxDocumentHint = 256;

std::unexpected<Error> refuse(std::string message) {
  return std::unexpected(Error(ErrorKind::invalid_request, std::move(message)));
}

// Upper-case hex of the bytes, as the engine's hex() spells text.
void append_hex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
}

std::string hit_step_key(const MatchStepHit& hit) {
  std::string key;
  key.reserve(2 * (hit.source_path.size() + hit.document_id.size()) + 22);
  append_hex(key, hit.source_path);
  key.push_back(':');
  append_hex(key, hit.document_id);
  key.push_back(':');
  key += std::to_string(hit.step_id);
  return key;
}

std::string hit_suffix(FindTextField field) {
  const std::string_view condition = find_text_field_source_condition(field);
  return condition.empty() ? std::string() : fmt::format(" AND ({})", condition);
}

Result<std::string> term_query_text(const TextTerm& term) {
  const std::string query(trim_unicode_whitespace(term.text));
  if (query.empty()) return refuse("Storyline FTS query must not be empty");
  CORVANE_TRY(lance::fts::ensure_jieba_language_model());
  return query;
}

Result<lance::Dataset> open_store_steps(const PinnedStoryline& store) {
  const StorylineTablePaths paths = storyline_paths_for_pointer(store.location, store.pointer);
  return open_storyline_table_gated(paths.steps_uri, paths.steps_version);
}

// A Storyline store a match searches: its Dataset name, Source and pinned
// state, and its mounted Source when the snapshot lists one.
struct SearchedStore {
  std::string dataset;
  std::string file;
  PinnedStoryline pinned;
  std::shared_ptr<const MountedSource> mounted;
};

// The mounted Source `file` of Dataset `dataset`; null when there is none.
std::shared_ptr<const MountedSource> mounted_source(const CatalogSnapshot& snapshot, std::string_view dataset,
                                                   std::string_view file) {
  for (const MountedDatasetSources& mounted : snapshot.dataset_sources) {
    if (mounted.name != dataset) continue;
    for (const auto& source : mounted.sources) {
      if (source->file == file) return source;
    }
  }
  return nullptr;
}

// The store's `steps` table: the handle the freezer opened for the session's
// SQL when it opens the store at the same version, so that both read through
// one handle; otherwise the table opened alone.
Result<lance::Dataset> open_searched_steps(const SearchedStore& store, SourceFreezer* freezer) {
  if (freezer && store.mounted && std::holds_alternative<MountedStoryline>(store.mounted->pinned)) {
    auto frozen = freezer->freeze(store.mounted);
    if (frozen) {
      if (const auto* tables = std::get_if<FrozenStoryline>(frozen->get())) {
        if (auto provider = tables->tables->table(StorylineTableKind::steps)) {
          const lance::Dataset& steps = (*provider)->dataset();
          const StorylineTablePaths paths = storyline_paths_for_pointer(store.pinned.location, store.pinned.pointer);
          if (steps.version() == paths.steps_version) return steps;
        }
      }
    }
  }
  return open_store_steps(store.pinned);
}

// The match query of a term over the columns of its field that `steps` has.
Result<lance::FullTextQuery> term_query(const lance::Dataset& steps, std::string query, const TextTerm& term) {
  lance::FullTextQuery fts;
  fts.text = std::move(query);
  for (std::string_view column : find_text_field_columns(term.field)) {
    if (steps.schema()->field_index(column)) fts.columns.emplace_back(column);
  }
  if (fts.columns.empty()) return refuse("Storyline steps have no searchable text columns");
  return fts;
}

// One hit per row of `batch` (document_id, step_id, and session_id and
// source when it has them).
Status append_batch_hits(const arrow::RecordBatch& batch, const std::string& file, std::vector<MatchStepHit>& hits) {
  const auto doc_index = batch.schema()->field_index("document_id");
  if (!doc_index) return refuse("Storyline FTS result is missing document_id");
  const auto docs = batch.column(*doc_index).as<arrow::AnyBinaryArray>();
  const auto doc_type = batch.column(*doc_index).type_id();
  if (!docs || (doc_type != arrow::TypeId::utf8 && doc_type != arrow::TypeId::large_utf8)) {
    return refuse("Storyline FTS document_id has an unexpected type");
  }
  const auto step_index = batch.schema()->field_index("step_id");
  if (!step_index) return refuse("Storyline FTS result is missing step_id");
  const auto step_ids = batch.column(*step_index).as<arrow::Int64Array>();
  if (!step_ids) return refuse("Storyline FTS step_id has an unexpected type");
  auto text_column = [&](std::string_view name) -> std::optional<arrow::AnyBinaryArray> {
    const auto index = batch.schema()->field_index(name);
    if (!index) return std::nullopt;
    return batch.column(*index).as<arrow::AnyBinaryArray>();
  };
  const auto sessions = text_column("session_id");
  const auto sources = text_column("source");
  auto cell = [](const std::optional<arrow::AnyBinaryArray>& column, std::int64_t row) {
    return column && !column->is_null(row) ? std::optional<std::string>(column->view(row)) : std::nullopt;
  };
  for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
    hits.push_back({file, std::string(docs->view(r)), step_ids->value(r), cell(sessions, r), cell(sources, r),
                    std::nullopt, docs->is_null(r) || step_ids->is_null(r)});
  }
  return {};
}

// The steps of one store holding the term, in table order, each with its
// session and step source so that the first rows of a find can be told
// before any SQL runs.
Result<std::vector<MatchStepHit>> search_store(const SearchedStore& store, const std::string& file,
                                               const TextTerm& term, SourceFreezer* freezer) {
  CORVANE_ASSIGN_OR_RETURN(std::string query, term_query_text(term));
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset steps, open_searched_steps(store, freezer));
  CORVANE_ASSIGN_OR_RETURN(lance::FullTextQuery fts, term_query(steps, std::move(query), term));
  lance::FullTextSearchOptions options;
  options.columns = {"document_id", "step_id"};
  if (steps.schema()->field_index("session_id")) options.columns.emplace_back("session_id");
  // The step source is read only for the fields that narrow by it.
  if (!find_text_field_step_source(term.field).empty() && steps.schema()->field_index("source")) {
    options.columns.emplace_back("source");
  }
  options.unranked = true;  // a set of steps: scoring would read every document's length for nothing
  options.cell_text = storyline_fts_cell_text;
  CORVANE_ASSIGN_OR_RETURN(auto batches, steps.full_text_search(fts, options));
  std::vector<MatchStepHit> hits;
  std::size_t total = 0;
  for (const auto& batch : batches) total += static_cast<std::size_t>(batch.num_rows());
  hits.reserve(total);
  for (const auto& batch : batches) CORVANE_TRY(append_batch_hits(batch, file, hits));
  return hits;
}

std::string joined_warnings(const std::vector<std::string>& warnings) {
  if (warnings.empty()) return "no ready Storyline store was searched";
  std::string out;
  for (std::size_t i = 0; i < warnings.size(); ++i) out += (i ? "; " : "") + warnings[i];
  return out;
}

using DocumentHints = std::map<TextTerm, std::optional<std::set<std::string>>, TextTermLess>;

std::optional<std::set<std::string>> document_hint(const std::vector<MatchStepHit>& hits) {
  std::set<std::string> ids;
  for (const MatchStepHit& hit : hits) {
    ids.insert(hit.document_id);
    if (ids.size() > kMaxDocumentHint) return std::nullopt;
  }
  return ids;
}

std::optional<std::set<std::string>> implied_documents(const MatchNode& tree, const DocumentHints& hints) {
  return std::visit(
      [&](const auto& n) -> std::optional<std::set<std::string>> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          auto it = hints.find(n);
          return it == hints.end() ? std::nullopt : it->second;
        } else if constexpr (std::is_same_v<T, MatchAnd>) {
          std::optional<std::set<std::string>> best;
          for (const MatchNode& c : n.children) {
            auto docs = implied_documents(c, hints);
            if (docs && (!best || docs->size() < best->size())) best = std::move(docs);
          }
          return best;
        } else if constexpr (std::is_same_v<T, MatchOr>) {
          std::set<std::string> all;
          for (const MatchNode& c : n.children) {
            auto docs = implied_documents(c, hints);
            if (!docs) return std::nullopt;
            all.insert(docs->begin(), docs->end());
            if (all.size() > kMaxDocumentHint) return std::nullopt;
          }
          return all;
        } else {
          return std::nullopt;
        }
      },
      tree.node);
}

// Most documents named for the first rows of a find; past it the scan reads
// every document instead.
constexpr std::size_t kMaxFirstRowDocuments = 1024;
// Most rows a steps scan is restricted to; past it reading them by address
// costs more than the scan it saves.
constexpr std::size_t kMaxRestrictedRows = 1 << 16;

using HitRefs = std::vector<const MatchStepHit*>;

bool step_less(const MatchStepHit* a, const MatchStepHit* b) {
  return std::tie(a->source_path, a->document_id, a->step_id) < std::tie(b->source_path, b->document_id, b->step_id);
}

// The steps of one term: its hits, of the field's step source when it has
// one. Each store answers a step once and stores have distinct paths, so
// they are distinct; they are not sorted.
HitRefs term_steps(const MatchTermHits& term) {
  const std::string_view source = find_text_field_step_source(term.term.field);
  HitRefs out;
  out.reserve(term.hits.size());
  for (const MatchStepHit& hit : term.hits) {
    if (source.empty() || hit.step_source == source) out.push_back(&hit);
  }
  return out;
}

// A set, or the complement of one: NOT turns one into the other, so a tree
// of terms whose root is no complement is answered by set operations on the
// terms' sets alone. Sets are sorted by `Less` and hold distinct items.
template <class Set>
struct SignedSet {
  Set set;
  bool complement = false;
};

template <class Set, class Less>
SignedSet<Set> signed_and(const SignedSet<Set>& a, const SignedSet<Set>& b, Less less) {
  Set out;
  if (!a.complement && !b.complement) {
    std::set_intersection(a.set.begin(), a.set.end(), b.set.begin(), b.set.end(), std::back_inserter(out), less);
  } else if (!a.complement) {
    std::set_difference(a.set.begin(), a.set.end(), b.set.begin(), b.set.end(), std::back_inserter(out), less);
  } else if (!b.complement) {
    std::set_difference(b.set.begin(), b.set.end(), a.set.begin(), a.set.end(), std::back_inserter(out), less);
  } else {
    std::set_union(a.set.begin(), a.set.end(), b.set.begin(), b.set.end(), std::back_inserter(out), less);
    return {std::move(out), true};
  }
  return {std::move(out), false};
}

// a OR b is NOT (NOT a AND NOT b).
template <class Set, class Less>
SignedSet<Set> signed_or(SignedSet<Set> a, SignedSet<Set> b, Less less) {
  a.complement = !a.complement;
  b.complement = !b.complement;
  SignedSet<Set> out = signed_and(a, b, less);
  out.complement = !out.complement;
  return out;
}

template <class Set, class Less>
SignedSet<Set> signed_combine(bool conjunction, const SignedSet<Set>& a, const SignedSet<Set>& b, Less less) {
  return conjunction ? signed_and(a, b, less) : signed_or(a, b, less);
}

// A term of a field with a step source matches a hit only where the step's
// source equals it. Under NOT the statement drops a hit whose source is null
// (NOT of an unknown), where a set difference would keep it: such trees are
// left to the statement.
bool has_step_source_term(const MatchNode& tree) {
  return std::visit(
      [](const auto& n) -> bool {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          return !find_text_field_step_source(n.field).empty();
        } else if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
          return std::any_of(n.children.begin(), n.children.end(), has_step_source_term);
        } else if constexpr (std::is_same_v<T, MatchNot>) {
          return has_step_source_term(*n.child);
        } else {
          return false;
        }
      },
      tree.node);
}

struct ExactSteps {
  HitRefs steps;           // distinct
  bool sorted = false;     // by step_less
  bool complement = false;  // the steps are those the tree does not match
};

// The steps a tree of terms joined by AND, OR and NOT matches (as a
// complement when its root stands for one); nullopt for any other tree
// (JSON predicates need the table).
std::optional<ExactSteps> exact_steps(const MatchNode& tree, const std::map<TextTerm, HitRefs, TextTermLess>& terms) {
  return std::visit(
      [&](const auto& n) -> std::optional<ExactSteps> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          auto it = terms.find(n);
          if (it == terms.end()) return std::nullopt;
          return ExactSteps{it->second, false, false};
        } else if constexpr (std::is_same_v<T, MatchNot>) {
          if (has_step_source_term(*n.child)) return std::nullopt;
          auto child = exact_steps(*n.child, terms);
          if (child) child->complement = !child->complement;
          return child;
        } else if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
          std::optional<SignedSet<HitRefs>> acc;
          for (const MatchNode& c : n.children) {
            auto child = exact_steps(c, terms);
            if (!child) return std::nullopt;
            if (!child->sorted) std::sort(child->steps.begin(), child->steps.end(), step_less);
            SignedSet<HitRefs> signed_child{std::move(child->steps), child->complement};
            acc = acc ? signed_combine(std::is_same_v<T, MatchAnd>, *acc, signed_child, step_less)
                      : std::move(signed_child);
          }
          if (!acc) return std::nullopt;
          return ExactSteps{std::move(acc->set), true, acc->complement};
        } else {
          return std::nullopt;
        }
      },
      tree.node);
}

// The documents of the first `rows` steps of `steps` in (_file_,
// session_id, step_id) order, as the statement sorts them (a null session
// first; rows tied with the last one kept too); nullopt past
// kMaxFirstRowDocuments.
std::optional<std::set<std::string>> first_row_documents(HitRefs steps, std::uint64_t rows) {
  auto order_key = [](const MatchStepHit* h) {
    return std::make_tuple(std::string_view(h->source_path), h->session_id.has_value(),
                           h->session_id ? std::string_view(*h->session_id) : std::string_view(), h->step_id);
  };
  auto order_less = [&](const MatchStepHit* a, const MatchStepHit* b) { return order_key(a) < order_key(b); };
  std::set<std::string> documents;
  const MatchStepHit* last = nullptr;  // the last row kept, when rows are cut
  if (steps.size() > rows) {
    std::nth_element(steps.begin(), steps.begin() + static_cast<std::ptrdiff_t>(rows - 1), steps.end(), order_less);
    last = steps[rows - 1];
  }
  for (const MatchStepHit* step : steps) {
    if (last && order_less(last, step)) continue;
    documents.insert(step->document_id);
    if (documents.size() > kMaxFirstRowDocuments) return std::nullopt;
  }
  return documents;
}

// A tree of text terms joined by AND, OR and NOT, none of a field with a
// step source, whose root is no complement: its matches in a store are set
// operations on the terms' rows, and no row without a hit of some term can
// match it.
bool term_set_tree(const MatchNode& tree) {
  if (has_step_source_term(tree)) return false;
  // Whether the node stands for the complement of a set of hit rows; nullopt
  // for a node that is not made of terms.
  std::function<std::optional<bool>(const MatchNode&)> complemented = [&](const MatchNode& node) {
    return std::visit(
        [&](const auto& n) -> std::optional<bool> {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, TextTerm>) {
            return false;
          } else if constexpr (std::is_same_v<T, MatchNot>) {
            auto child = complemented(*n.child);
            return child ? std::optional<bool>(!*child) : std::nullopt;
          } else if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
            // AND is a complement when all its children are, OR when any is.
            bool all = true, any = false;
            for (const MatchNode& c : n.children) {
              auto child = complemented(c);
              if (!child) return std::nullopt;
              all = all && *child;
              any = any || *child;
            }
            return std::is_same_v<T, MatchAnd> ? all : any;
          } else {
            return std::nullopt;
          }
        },
        node.node);
  };
  const std::optional<bool> root = complemented(tree);
  return root && !*root;
}

using RowSet = lance::RowBitmap;

// The rows a signed pair of row sets stands for under AND, as signed_and
// does for sorted sets.
SignedSet<RowSet> signed_rows_and(const SignedSet<RowSet>& a, const SignedSet<RowSet>& b) {
  if (!a.complement && !b.complement) return {RowSet::intersection(a.set, b.set), false};
  if (!a.complement) return {RowSet::difference(a.set, b.set), false};
  if (!b.complement) return {RowSet::difference(b.set, a.set), false};
  return {RowSet::union_of(a.set, b.set), true};
}

// a OR b is NOT (NOT a AND NOT b).
SignedSet<RowSet> signed_rows_or(SignedSet<RowSet> a, SignedSet<RowSet> b) {
  a.complement = !a.complement;
  b.complement = !b.complement;
  SignedSet<RowSet> out = signed_rows_and(a, b);
  out.complement = !out.complement;
  return out;
}

SignedSet<RowSet> signed_rows(const MatchNode& tree, const std::map<TextTerm, RowSet, TextTermLess>& terms) {
  return std::visit(
      [&](const auto& n) -> SignedSet<RowSet> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          auto it = terms.find(n);
          return {it == terms.end() ? RowSet() : it->second, false};
        } else if constexpr (std::is_same_v<T, MatchNot>) {
          SignedSet<RowSet> child = signed_rows(*n.child, terms);
          child.complement = !child.complement;
          return child;
        } else if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
          SignedSet<RowSet> acc;
          for (std::size_t i = 0; i < n.children.size(); ++i) {
            SignedSet<RowSet> child = signed_rows(n.children[i], terms);
            if (i == 0) {
              acc = std::move(child);
            } else {
              acc = std::is_same_v<T, MatchAnd> ? signed_rows_and(acc, child)
                                                : signed_rows_or(std::move(acc), std::move(child));
            }
          }
          return acc;
        } else {
          return {};
        }
      },
      tree.node);
}

// The rows of a store that a term_set_tree matches.
RowSet matching_rows(const MatchNode& tree, const std::map<TextTerm, RowSet, TextTermLess>& terms) {
  return signed_rows(tree, terms).set;
}

// Most rows of a session index read to tell a store's first rows; past it
// the matches are too rare and reading their own sessions is cheaper.
constexpr std::uint64_t kMaxSessionIndexRows = 1 << 18;
// Up to this many matches in a store are all read: fewer rows than a walk
// of the session index would.
constexpr std::size_t kFewMatches = 4096;


// The ready Storyline stores of the snapshot, in mount and Source order,
// narrowed to `dataset` and `source_path` when given.
Result<std::vector<SearchedStore>> searched_stores(const CatalogSnapshot& snapshot,
                                                   const std::optional<std::string>& dataset,
                                                   const std::optional<std::string>& source_path) {
  std::vector<SearchedStore> stores;
  for (const CatalogDataset& mounted : snapshot.datasets) {
    if (dataset && mounted.mount.name != *dataset) continue;
    for (const DiscoveredSource& source : mounted.sources) {
      if (source.status == SourceStatus::error || source.kind != DiscoveredSourceKind::store) continue;
      if (source_path && source.file != *source_path) continue;
      CORVANE_ASSIGN_OR_RETURN(std::optional<PinnedStoryline> store,
                               catalog_lookup_source(snapshot, mounted.mount.name, source.file));
      if (store) {
        stores.push_back({mounted.mount.name, source.file, std::move(*store),
                          mounted_source(snapshot, mounted.mount.name, source.file)});
      }
    }
  }
  return stores;
}

// The warning a store that cannot be searched leaves.
std::string fts_unavailable_warning(const SearchedStore& store, const Error& error) {
  return fmt::format("FTS unavailable for {} / {}: {}", store.dataset, store.file, error.to_string());
}

// The failure of a term no store could search, after the stores' warnings.
Error no_searchable_store(const std::vector<std::string>& warnings) {
  return Error("FTS unavailable: no searchable Storyline source was found").context(joined_warnings(warnings));
}

struct FirstRowStore {
  SearchedStore searched;
  std::optional<Result<lance::Dataset>> steps;  // opened on first use
  // Each term's matches, a common word's kept as documents of the index.
  std::map<TextTerm, lance::FullTextMatches, TextTermLess> matches;
};

// The term's matching rows in one store.
Result<lance::FullTextMatches> search_store_rows(FirstRowStore& store, const TextTerm& term, SourceFreezer* freezer) {
  CORVANE_ASSIGN_OR_RETURN(std::string query, term_query_text(term));
  if (!store.steps) store.steps = open_searched_steps(store.searched, freezer);
  if (!*store.steps) return std::unexpected(store.steps->error());
  const lance::Dataset& steps = **store.steps;
  CORVANE_ASSIGN_OR_RETURN(lance::FullTextQuery fts, term_query(steps, std::move(query), term));
  lance::FullTextSearchOptions options;
  options.cell_text = storyline_fts_cell_text;
  return steps.full_text_matches(fts, options);
}

using FirstRowHits = std::map<TextTerm, std::vector<MatchStepHit>, TextTermLess>;

// The hits of each term among the rows `first` (ascending) of one store,
// each told by `matched(term, row)`; nullopt when that cannot tell.
template <class Matched>
Result<std::optional<FirstRowHits>> hits_at_rows(const FirstRowStore& store, const lance::Dataset& steps,
                                                 const std::vector<std::uint64_t>& first, const Matched& matched) {
  using Hits = std::optional<FirstRowHits>;
  CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, steps.take(first, {"document_id", "step_id", "session_id"}));
  std::vector<MatchStepHit> steps_hits;
  steps_hits.reserve(first.size());
  CORVANE_TRY(append_batch_hits(batch, store.searched.file, steps_hits));
  if (steps_hits.size() != first.size()) return refuse("Storyline steps lost a row");
  FirstRowHits out;
  for (const auto& entry : store.matches) {
    const TextTerm& term = entry.first;
    std::vector<MatchStepHit>& hits = out[term];
    // The first rows ascend: the term's hits stay in table order.
    for (std::size_t j = 0; j < first.size(); ++j) {
      CORVANE_ASSIGN_OR_RETURN(const std::optional<bool> in, matched(term, first[j]));
      if (!in) return Hits();
      if (!*in) continue;
      hits.push_back(steps_hits[j]);
      hits.back().row_address = first[j];
    }
  }
  return Hits(std::move(out));
}

// The hits of each term among the first rows of one store (among all its
// matches when they are few), from every term's matches turned into row
// addresses; nullopt when the session index cannot tell the first rows.
Result<std::optional<FirstRowHits>> store_first_row_hits_by_address(const FirstRowStore& store, const MatchNode& tree,
                                                                    std::uint64_t first_rows) {
  using Hits = std::optional<FirstRowHits>;
  std::map<TextTerm, RowSet, TextTermLess> term_rows;
  for (const auto& [term, matches] : store.matches) {
    CORVANE_ASSIGN_OR_RETURN(term_rows[term], matches.materialize());
  }
  // A lone term's rows are used where they are: a common word has
  // hundreds of thousands.
  RowSet combined;
  const RowSet* lone = nullptr;
  if (const TextTerm* term = std::get_if<TextTerm>(&tree.node)) {
    auto it = term_rows.find(*term);
    if (it != term_rows.end()) lone = &it->second;
  } else {
    combined = matching_rows(tree, term_rows);
  }
  const RowSet& matched = lone ? *lone : combined;
  const std::size_t match_count = matched.count();
  if (match_count == 0 || !store.steps || !*store.steps) return Hits(FirstRowHits());
  const lance::Dataset& steps = **store.steps;
  std::optional<std::vector<std::uint64_t>> first;
  if (match_count <= kFewMatches) {
    first = matched.addresses();  // few: every match is read
  } else {
    std::uint64_t table_rows = 0;
    for (const auto& fragment : steps.manifest().fragments) table_rows += fragment.physical_rows;
    // The index rows a walk is expected to read before it has seen enough matches.
    if (first_rows > kMaxSessionIndexRows || (table_rows / match_count + 1) * first_rows > kMaxSessionIndexRows) {
      return Hits();
    }
    CORVANE_ASSIGN_OR_RETURN(first, lance::first_rows_by_index(steps, "session_id", matched, first_rows,
                                                               kMaxSessionIndexRows));
    if (!first) return Hits();
  }
  auto holds = [&](const TextTerm& term, std::uint64_t row) -> Result<std::optional<bool>> {
    return std::optional<bool>(term_rows.at(term).contains(row));
  };
  return hits_at_rows(store, steps, *first, holds);
}

// Bounds of the number of rows a tree of terms matches in a store with
// `live` rows, from the bounds of its terms' matches.
struct CountBounds {
  std::uint64_t lower = 0;
  std::uint64_t upper = 0;
};

using TermMatches = std::map<TextTerm, lance::FullTextMatches, TextTermLess>;

CountBounds tree_count_bounds(const MatchNode& tree, const TermMatches& terms, std::uint64_t live) {
  return std::visit(
      [&](const auto& n) -> CountBounds {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          auto it = terms.find(n);
          if (it == terms.end()) return {};
          return {it->second.lower_bound(), it->second.upper_bound()};
        } else if constexpr (std::is_same_v<T, MatchNot>) {
          const CountBounds child = tree_count_bounds(*n.child, terms, live);
          return {live - std::min(live, child.upper), live - std::min(live, child.lower)};
        } else if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
          CountBounds out;
          for (std::size_t i = 0; i < n.children.size(); ++i) {
            const CountBounds child = tree_count_bounds(n.children[i], terms, live);
            if (i == 0) {
              out = child;
            } else if constexpr (std::is_same_v<T, MatchAnd>) {
              // Both hold at least what their sizes leave of the rows.
              out.lower = out.lower + child.lower > live ? out.lower + child.lower - live : 0;
              out.upper = std::min(out.upper, child.upper);
            } else {
              out.lower = std::max(out.lower, child.lower);
              out.upper = std::min(live, out.upper + child.upper);
            }
          }
          return out;
        } else {
          return {};
        }
      },
      tree.node);
}

// Most cells the first-rows walk may take for null before reading them back
// (rows no index segment of a column could place); past it the walk gives
// way to the rows by address.
constexpr std::size_t kMostUnplacedCells = 4096;
// What the walk pays for a row it asks about, in matches turned into their
// row addresses.
constexpr std::uint64_t kWalkRowCost = 4;

// The cells a walk took for null: each a row that a term's segments of a
// column cover but could not place, counted as no match of that column.
// Its answers stand only once every such cell is read and found null.
class UnplacedCells {
 public:
  // Records the row's cells in `columns`; false once more than
  // kMostUnplacedCells distinct cells are held.
  bool add(std::uint64_t address, std::span<const std::string_view> columns) {
    for (const std::string_view column : columns) {
      auto it = rows_.find(column);
      if (it == rows_.end()) it = rows_.emplace(std::string(column), std::set<std::uint64_t>()).first;
      if (it->second.insert(address).second) ++cells_;
    }
    return cells_ <= kMostUnplacedCells;
  }
  // Whether every recorded cell of `steps` is null: each column's cells are
  // read by one take (a take per run of nearby cells costs more in system
  // calls than the text it spares), and the first column holding another
  // cell ends it.
  Result<bool> all_null(const lance::Dataset& steps) const {
    for (const auto& [column, rows] : rows_) {
      const std::vector<std::uint64_t> addresses(rows.begin(), rows.end());
      CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch, steps.take(addresses, {column}));
      if (batch.num_columns() != 1 || batch.num_rows() != static_cast<std::int64_t>(addresses.size())) {
        return refuse("Storyline steps lost a row");
      }
      for (std::int64_t r = 0; r < batch.num_rows(); ++r) {
        if (!batch.column(0).is_null(r)) return false;
      }
    }
    return true;
  }

 private:
  std::map<std::string, std::set<std::uint64_t>, std::less<>> rows_;  // by column
  std::size_t cells_ = 0;
};

// Whether the term whose matches are `matches` matches the row at `address`
// of a store, where a column that cannot place the row counts as no match,
// its cell recorded in `unplaced` to be confirmed null; nullopt once
// `unplaced` is full.
Result<std::optional<bool>> term_matches_row(lance::FullTextMatches& matches, std::uint64_t address,
                                             UnplacedCells& unplaced) {
  using Answer = std::optional<bool>;
  CORVANE_ASSIGN_OR_RETURN(const lance::FullTextMatches::RowLookup found, matches.look_up(address));
  if (found.matches) return Answer(true);
  if (!unplaced.add(address, found.unplaced_columns)) return Answer();
  return Answer(false);
}

// Whether a term_set_tree matches the row at `address` of a store, with
// term_matches_row's answers; nullopt once `unplaced` is full.
Result<std::optional<bool>> tree_matches_row(const MatchNode& tree, TermMatches& terms, std::uint64_t address,
                                             UnplacedCells& unplaced) {
  using Answer = std::optional<bool>;
  return std::visit(
      [&](const auto& n) -> Result<Answer> {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, TextTerm>) {
          auto it = terms.find(n);
          if (it == terms.end()) return Answer(false);
          return term_matches_row(it->second, address, unplaced);
        } else if constexpr (std::is_same_v<T, MatchNot>) {
          CORVANE_ASSIGN_OR_RETURN(const Answer child, tree_matches_row(*n.child, terms, address, unplaced));
          return child ? Answer(!*child) : Answer();
        } else if constexpr (std::is_same_v<T, MatchAnd> || std::is_same_v<T, MatchOr>) {
          // The first child that settles the answer ends it.
          constexpr bool settling = std::is_same_v<T, MatchOr>;
          for (const MatchNode& c : n.children) {
            CORVANE_ASSIGN_OR_RETURN(const Answer child, tree_matches_row(c, terms, address, unplaced));
            if (!child) return Answer();
            if (*child == settling) return Answer(settling);
          }
          return Answer(!settling);
        } else {
          return Answer(false);
        }
      },
      tree.node);
}

// The hits of each term among the first rows of one store (among all its
// matches when they are few); nullopt when the session index cannot tell
// the first rows. Where the terms' matches are known to be many, the walk
// of the session index asks each row it reads whether the tree matches it,
// so that no match need be turned into its row address; where that cannot
// be told, every match is.
//
// A row that a term's index segments cannot place is taken for no match of
// that column while the walk goes on: our index writer leaves out exactly
// the null cells, so such rows are common, and a null cell matches nothing.
// The walk's answer stands only when every cell so taken is read back null;
// any other cell (an index another writer built, a row it lost) sends the
// store to the rows by address, which tell every match exactly.
Result<std::optional<FirstRowHits>> store_first_row_hits(FirstRowStore& store, const MatchNode& tree,
                                                         std::uint64_t first_rows) {
  using Hits = std::optional<FirstRowHits>;
  if (store.matches.empty() || !store.steps || !*store.steps) return Hits(FirstRowHits());
  const lance::Dataset& steps = **store.steps;
  const CountBounds count = tree_count_bounds(tree, store.matches, store.matches.begin()->second.live_rows());
  if (count.upper == 0) return Hits(FirstRowHits());
  std::uint64_t table_rows = 0;
  for (const auto& fragment : steps.manifest().fragments) table_rows += fragment.physical_rows;
  // The walk is bounded as for the rows by address: it goes ahead only when
  // the count leaves no doubt that the matches are not few, the walk is
  // short enough, and its rows are far fewer than the matches it spares
  // turning into addresses (a row it asks about costs a search of an
  // address column); otherwise the exact count decides.
  const std::uint64_t walk_rows = (table_rows / std::max<std::uint64_t>(count.lower, 1) + 1) * first_rows;
  const bool many = count.lower > kFewMatches && first_rows <= kMaxSessionIndexRows &&
                    walk_rows <= kMaxSessionIndexRows && walk_rows * kWalkRowCost <= count.lower;
  if (!many) return store_first_row_hits_by_address(store, tree, first_rows);
  std::optional<Error> failure;
  UnplacedCells unplaced;
  bool full = false;  // `unplaced` overflowed
  // A lone term, the common tree, is asked directly.
  lance::FullTextMatches* lone = nullptr;
  if (const TextTerm* term = std::get_if<TextTerm>(&tree.node)) {
    if (auto it = store.matches.find(*term); it != store.matches.end()) lone = &it->second;
  }
  const lance::FullTextMatches& any_term = store.matches.begin()->second;
  // Rows that are not live match no term, and are not asked about.
  auto member = [&](std::uint64_t row) -> std::optional<bool> {
    if (!any_term.live(row)) return false;
    auto found = lone ? term_matches_row(*lone, row, unplaced) : tree_matches_row(tree, store.matches, row, unplaced);
    if (!found) {
      failure = std::move(found.error());
      return std::nullopt;
    }
    if (!*found) full = true;
    return *found;
  };
  CORVANE_ASSIGN_OR_RETURN(auto first, lance::first_rows_by_index(steps, "session_id", member, first_rows,
                                                                  kMaxSessionIndexRows));
  if (failure) return std::unexpected(std::move(*failure));
  // Not told by the walk (too many rows taken for null, a fragment the
  // session index does not cover, a walk too long): told from the rows by
  // address, which decides alike.
  if (!first || full) return store_first_row_hits_by_address(store, tree, first_rows);
  // Every row of `first` is one the walk found the tree to match: a lone
  // term's answer is known already.
  auto matched = [&](const TextTerm& term, std::uint64_t row) -> Result<std::optional<bool>> {
    if (lone) return std::optional<bool>(true);
    return term_matches_row(store.matches.at(term), row, unplaced);
  };
  CORVANE_ASSIGN_OR_RETURN(auto hits, hits_at_rows(store, steps, *first, matched));
  if (!hits) return store_first_row_hits_by_address(store, tree, first_rows);
  CORVANE_ASSIGN_OR_RETURN(const bool confirmed, unplaced.all_null(steps));
  if (!confirmed) return store_first_row_hits_by_address(store, tree, first_rows);
  return hits;
}

}  // namespace match_fts_detail

bool match_tree_searches_steps(const MatchNode& tree) {
  return match_tree_has_text_term(tree) || match_tree_uses_metrics_json(tree);
}

Result<MatchFtsCompilation> compile_match_fts_predicates(const CatalogSnapshot& snapshot, const MatchNode& tree,
                                                         const std::optional<std::string>& dataset,
                                                         const std::optional<std::string>& source_path,
                                                         bool with_hit_sql, SourceFreezer* freezer) {
  using namespace match_fts_detail;
  MatchFtsCompilation out;
  TermConditions display;
  const std::vector<TextTerm> terms = collect_match_text_terms(tree);
  std::vector<SearchedStore> stores;
  if (!terms.empty()) {
    CORVANE_ASSIGN_OR_RETURN(stores, searched_stores(snapshot, dataset, source_path));
  }
  for (const TextTerm& term : terms) {
    MatchTermHits term_hits{term, {}};
    std::vector<std::string> conditions;
    bool term_searched = false;
    const std::string suffix = hit_suffix(term.field);
    for (const SearchedStore& store : stores) {
      auto hits = search_store(store, store.file, term, freezer);
      if (!hits) {
        out.warnings.push_back(fts_unavailable_warning(store, hits.error()));
        continue;
      }
      term_searched = true;
      out.searched = true;
      if (with_hit_sql) {
        std::vector<FtsHit> plain;
        plain.reserve(hits->size());
        for (const MatchStepHit& hit : *hits) plain.push_back({hit.document_id, hit.step_id});
        auto store_conditions = fts_hit_condition(store.file, plain, suffix);
        conditions.insert(conditions.end(), std::make_move_iterator(store_conditions.begin()),
                          std::make_move_iterator(store_conditions.end()));
      }
      if (term_hits.hits.empty()) {
        term_hits.hits = std::move(*hits);
      } else {
        term_hits.hits.insert(term_hits.hits.end(), std::make_move_iterator(hits->begin()),
                              std::make_move_iterator(hits->end()));
      }
    }
    if (!term_searched) {
      return fail(no_searchable_store(out.warnings));
    }
    display[term] = join_sql_conditions(conditions, SqlJoin::or_);
    out.term_hits.push_back(std::move(term_hits));
  }
  if (with_hit_sql) {
    CORVANE_ASSIGN_OR_RETURN(out.sql, render_match_sql(tree, display, match_tree_searches_steps(tree)));
  }
  return out;
}

Result<std::optional<MatchFtsCompilation>> compile_match_fts_first_rows(const CatalogSnapshot& snapshot,
                                                                        const MatchNode& tree,
                                                                        const std::optional<std::string>& dataset,
                                                                        const std::optional<std::string>& source_path,
                                                                        std::uint64_t first_rows,
                                                                        SourceFreezer* freezer) {
  using namespace match_fts_detail;
  using Skip = std::optional<MatchFtsCompilation>;
  const std::vector<TextTerm> terms = collect_match_text_terms(tree);
  if (terms.empty() || first_rows == 0 || !term_set_tree(tree)) return Skip();
  CORVANE_ASSIGN_OR_RETURN(std::vector<SearchedStore> searched, searched_stores(snapshot, dataset, source_path));
  std::vector<FirstRowStore> stores;
  for (SearchedStore& store : searched) stores.push_back({std::move(store), std::nullopt, {}});
  // Terms and stores in the order compile_match_fts_predicates searches
  // them, so that warnings and failures are the same.
  MatchFtsCompilation out;
  for (const TextTerm& term : terms) {
    bool term_searched = false;
    for (FirstRowStore& store : stores) {
      auto rows = search_store_rows(store, term, freezer);
      if (!rows) {
        out.warnings.push_back(fts_unavailable_warning(store.searched, rows.error()));
        continue;
      }
      term_searched = true;
      out.searched = true;
      store.matches.insert_or_assign(term, std::move(*rows));
    }
    if (!term_searched) {
      return fail(no_searchable_store(out.warnings));
    }
  }
  for (const TextTerm& term : terms) out.term_hits.push_back({term, {}});
  for (FirstRowStore& store : stores) {
    CORVANE_ASSIGN_OR_RETURN(auto hits, store_first_row_hits(store, tree, first_rows));
    if (!hits) return Skip();
    for (MatchTermHits& term : out.term_hits) {
      auto it = hits->find(term.term);
      if (it == hits->end()) continue;
      term.hits.insert(term.hits.end(), std::make_move_iterator(it->second.begin()),
                       std::make_move_iterator(it->second.end()));
    }
  }
  return Skip(std::move(out));
}

Result<std::string> match_display_sql(const MatchNode& tree) {
  TermConditions shown;
  for (const TextTerm& term : collect_match_text_terms(tree)) shown[term] = render_match_text(MatchNode{term});
  return render_match_sql(tree, shown, match_tree_searches_steps(tree));
}

Result<std::string> register_match_hit_tables(sql::Session& session, const MatchNode& tree,
                                              const MatchFtsCompilation& compiled,
                                              std::optional<std::uint64_t> first_rows) {
  using namespace match_fts_detail;
  // The documents every matching step must belong to, when the tree implies
  // a short list, or those of the first rows: the one condition a steps scan
  // can use to skip the rest.
  std::map<TextTerm, std::optional<std::set<std::string>>, TextTermLess> hinted;
  for (const MatchTermHits& term : compiled.term_hits) hinted[term.term] = document_hint(term.hits);
  std::optional<std::set<std::string>> documents = implied_documents(tree, hinted);
  if (first_rows && *first_rows > 0 && (!documents || documents->size() > *first_rows)) {
    std::map<TextTerm, HitRefs, TextTermLess> steps;
    for (const MatchTermHits& term : compiled.term_hits) steps[term.term] = term_steps(term);
    std::optional<ExactSteps> matched = exact_steps(tree, steps);
    if (matched && !matched->complement) {
      if (auto first = first_row_documents(std::move(matched->steps), *first_rows)) documents = std::move(first);
    }
  }
  if (documents && documents->empty()) documents.reset();  // nothing can match: no condition helps

  TermConditions running;
  if (!compiled.term_hits.empty()) CORVANE_TRY(session.create_schema(kHitSchema, false));
  const arrow::SchemaPtr schema = arrow::make_schema({{"step_key", arrow::utf8(), false, {}}});
  for (std::size_t i = 0; i < compiled.term_hits.size(); ++i) {
    const MatchTermHits& term = compiled.term_hits[i];
    // With the document condition in place, hits of other documents can
    // never meet a row: the table keeps only the rest.
    std::vector<std::string> keys;
    for (const MatchStepHit& hit : term.hits) {
      if (documents && !documents->contains(hit.document_id)) continue;
      keys.push_back(hit_step_key(hit));
    }
    if (keys.empty()) {
      running[term.term] = "FALSE";
      continue;
    }
    std::vector<std::optional<std::string_view>> key_views(keys.begin(), keys.end());
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                             arrow::RecordBatch::make(schema, {arrow::make_string_array(key_views)}));
    CORVANE_ASSIGN_OR_RETURN(auto table, sql::MemoryTable::make(schema, {std::move(batch)}));
    const std::string name = fmt::format("term_{}", i);
    CORVANE_TRY(session.register_table(kHitSchema, name, std::move(table)));
    // The step's columns sit inside one key expression, so that the engine
    // reads the hit table once into a lookup set instead of probing the
    // steps table once per hit, and never splits an OR of terms into
    // separate pushed-down scans. A single key rather than a row value keeps
    // NOT cheap: a row value that misses makes the engine walk the whole hit
    // set to tell a NULL answer from FALSE, once per step.
    const std::string_view source = find_text_field_step_source(term.term.field);
    running[term.term] = fmt::format("({} IN (SELECT step_key FROM {}.{}){})", kStepKeySql, kHitSchema, name,
                                     source.empty() ? std::string() : fmt::format(" AND (source || '' = '{}')", source));
  }
  CORVANE_ASSIGN_OR_RETURN(std::string predicate, render_match_sql(tree, running, match_tree_searches_steps(tree)));
  if (!documents) return predicate;
  std::string hint = "document_id IN (";
  bool first = true;
  for (const std::string& id : *documents) {
    hint += first ? "" : ", ";
    hint += sql_text_literal(id);
    first = false;
  }
  return fmt::format("({}) AND {})", predicate, hint);
}

StepsRestriction restrict_match_steps(SourceFreezer& freezer, const CatalogSnapshot& snapshot,
                                      const std::string& dataset, const MatchNode& tree,
                                      const MatchFtsCompilation& compiled) {
  using namespace match_fts_detail;
  if (!term_set_tree(tree)) return StepsRestriction::none;
  std::map<TextTerm, HitRefs, TextTermLess> steps;
  for (const MatchTermHits& term : compiled.term_hits) {
    for (const MatchStepHit& hit : term.hits) {
      if (!hit.row_address) return StepsRestriction::none;
    }
    steps[term.term] = term_steps(term);
  }
  std::optional<ExactSteps> matched = exact_steps(tree, steps);
  if (!matched || matched->complement || matched->steps.size() > kMaxRestrictedRows) return StepsRestriction::none;
  // The matched steps pass the predicate, which asks the same questions of
  // the same keys, unless a key is null; the document condition beside it
  // drops only rows past the statement's first rows.
  bool exact = std::none_of(matched->steps.begin(), matched->steps.end(),
                            [](const MatchStepHit* step) { return step->null_key; });
  std::map<std::string_view, std::vector<std::uint64_t>> rows;
  for (const MatchStepHit* step : matched->steps) rows[step->source_path].push_back(*step->row_address);
  for (const MountedDatasetSources& mounted : snapshot.dataset_sources) {
    if (mounted.name != dataset) continue;
    for (const auto& source : mounted.sources) {
      if (!std::holds_alternative<MountedStoryline>(source->pinned)) {
        exact = false;  // its rows are left to the predicate
        continue;
      }
      std::vector<std::uint64_t> addresses;
      if (auto it = rows.find(source->file); it != rows.end()) addresses = std::move(it->second);
      std::sort(addresses.begin(), addresses.end());
      addresses.erase(std::unique(addresses.begin(), addresses.end()), addresses.end());
      freezer.restrict_storyline_steps(source.get(),
                                       std::make_shared<const std::vector<std::uint64_t>>(std::move(addresses)));
    }
  }
  return exact ? StepsRestriction::exact : StepsRestriction::restricted;
}

}  // namespace corvane::tessaly
