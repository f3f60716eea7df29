#include "corvane-tessaly/src/search/find/match_fts.h"

#include <set>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-tessaly/src/store/storyline/indices.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"

namespace corvane::tessaly {
namespace match_fts_detail {

constexpr std::string_view kHitSchema = "tessaly_find_hits";
// Most distinct documents whose ids are listed beside a hit set.
constexpr std::size_t kMaxDocumentHint = 256;

std::string hit_suffix(FindTextField field) {
  const std::string_view condition = find_text_field_source_condition(field);
  return condition.empty() ? std::string() : fmt::format(" AND ({})", condition);
}

Result<std::vector<StorylineFtsHit>> search_store(const PinnedStoryline& store, const TextTerm& term) {
  const StorylineTablePaths paths = storyline_paths_for_pointer(store.location, store.pointer);
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset steps, open_storyline_table_gated(paths.steps_uri, paths.steps_version));
  return search_storyline_steps(steps, term.text, find_text_field_columns(term.field));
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

}  // namespace match_fts_detail

bool match_tree_searches_steps(const MatchNode& tree) {
  return match_tree_has_text_term(tree) || match_tree_uses_metrics_json(tree);
}

Result<MatchFtsCompilation> compile_match_fts_predicates(const CatalogSnapshot& snapshot, const MatchNode& tree,
                                                         const std::optional<std::string>& dataset,
                                                         const std::optional<std::string>& source_path,
                                                         bool with_hit_sql) {
  using namespace match_fts_detail;
  MatchFtsCompilation out;
  TermConditions display;
  for (const TextTerm& term : collect_match_text_terms(tree)) {
    MatchTermHits term_hits{term, {}};
    std::vector<std::string> conditions;
    bool term_searched = false;
    const std::string suffix = hit_suffix(term.field);
    for (const CatalogDataset& mounted : snapshot.datasets) {
      if (dataset && mounted.mount.name != *dataset) continue;
      for (const DiscoveredSource& source : mounted.sources) {
        if (source.status == SourceStatus::error || source.kind != DiscoveredSourceKind::store) continue;
        if (source_path && source.file != *source_path) continue;
        CORVANE_ASSIGN_OR_RETURN(std::optional<PinnedStoryline> store,
                                 catalog_lookup_source(snapshot, mounted.mount.name, source.file));
        if (!store) continue;
        auto hits = search_store(*store, term);
        if (!hits) {
          out.warnings.push_back(
              fmt::format("FTS unavailable for {} / {}: {}", mounted.mount.name, source.file, hits.error().to_string()));
          continue;
        }
        term_searched = true;
        out.searched = true;
        if (with_hit_sql) {
          std::vector<FtsHit> plain;
          plain.reserve(hits->size());
          for (const StorylineFtsHit& hit : *hits) plain.push_back({hit.document_id, hit.step_id});
          auto store_conditions = fts_hit_condition(source.file, plain, suffix);
          conditions.insert(conditions.end(), std::make_move_iterator(store_conditions.begin()),
                            std::make_move_iterator(store_conditions.end()));
        }
        term_hits.hits.reserve(term_hits.hits.size() + hits->size());
        for (StorylineFtsHit& hit : *hits) term_hits.hits.push_back({source.file, std::move(hit.document_id), hit.step_id});
      }
    }
    if (!term_searched) {
      return fail(Error("FTS unavailable: no searchable Storyline source was found").context(joined_warnings(out.warnings)));
    }
    display[term] = join_sql_conditions(conditions, SqlJoin::or_);
    out.term_hits.push_back(std::move(term_hits));
  }
  if (with_hit_sql) {
    CORVANE_ASSIGN_OR_RETURN(out.sql, render_match_sql(tree, display, match_tree_searches_steps(tree)));
  }
  return out;
}

Result<std::string> match_display_sql(const MatchNode& tree) {
  TermConditions shown;
  for (const TextTerm& term : collect_match_text_terms(tree)) shown[term] = render_match_text(MatchNode{term});
  return render_match_sql(tree, shown, match_tree_searches_steps(tree));
}

Result<std::string> register_match_hit_tables(sql::Session& session, const MatchNode& tree,
                                              const MatchFtsCompilation& compiled) {
  using namespace match_fts_detail;
  TermConditions running;
  std::map<TextTerm, std::optional<std::set<std::string>>, TextTermLess> hinted;
  if (!compiled.term_hits.empty()) CORVANE_TRY(session.create_schema(kHitSchema, false));
  const arrow::SchemaPtr schema = arrow::make_schema({{"_file_", arrow::utf8(), false, {}},
                                                      {"document_id", arrow::utf8(), false, {}},
                                                      {"step_id", arrow::int64(), false, {}}});
  for (std::size_t i = 0; i < compiled.term_hits.size(); ++i) {
    const MatchTermHits& term = compiled.term_hits[i];
    if (term.hits.empty()) {
      running[term.term] = "FALSE";
      hinted[term.term] = std::set<std::string>();
      continue;
    }
    std::vector<std::optional<std::string_view>> files, documents;
    std::vector<std::optional<std::int64_t>> steps;
    files.reserve(term.hits.size());
    documents.reserve(term.hits.size());
    steps.reserve(term.hits.size());
    for (const MatchStepHit& hit : term.hits) {
      files.emplace_back(hit.source_path);
      documents.emplace_back(hit.document_id);
      steps.emplace_back(hit.step_id);
    }
    CORVANE_ASSIGN_OR_RETURN(arrow::RecordBatch batch,
                             arrow::RecordBatch::make(schema, {arrow::make_string_array(files),
                                                               arrow::make_string_array(documents),
                                                               arrow::make_int64_array(steps)}));
    CORVANE_ASSIGN_OR_RETURN(auto table, sql::MemoryTable::make(schema, {std::move(batch)}));
    const std::string name = fmt::format("term_{}", i);
    CORVANE_TRY(session.register_table(kHitSchema, name, std::move(table)));
    // Every column in the condition sits inside an expression, so that the
    // engine reads the hit table once into a lookup set instead of probing
    // the steps table once per hit, and never splits an OR of terms into
    // separate pushed-down scans.
    const std::string_view source = find_text_field_step_source(term.term.field);
    running[term.term] = fmt::format(
        "((_file_ || '', document_id || '', step_id + 0) IN (SELECT _file_, document_id, step_id FROM {}.{}){})",
        kHitSchema, name, source.empty() ? std::string() : fmt::format(" AND (source || '' = '{}')", source));
    hinted[term.term] = document_hint(term.hits);
  }
  CORVANE_ASSIGN_OR_RETURN(std::string predicate, render_match_sql(tree, running, match_tree_searches_steps(tree)));
  // The documents every matching step must belong to, when the tree implies
  // a short list: the one condition a steps scan can use to skip the rest.
  const std::optional<std::set<std::string>> documents = implied_documents(tree, hinted);
  if (!documents || documents->empty()) return predicate;
  std::string hint = "document_id IN (";
  bool first = true;
  for (const std::string& id : *documents) {
    hint += first ? "" : ", ";
    hint += sql_text_literal(id);
    first = false;
  }
  return fmt::format("({}) AND {})", predicate, hint);
}

}  // namespace corvane::tessaly
