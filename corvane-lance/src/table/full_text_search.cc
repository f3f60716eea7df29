// Match queries over inverted indexes: every segment of a column's index is
// read, rows of fragments no segment covers are tokenised on the fly, and the
// union is scored with BM25 over the statistics of all of them.
#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-arrow/src/compute/kernels.h"
#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/full_text_internal.h"
#include "corvane-lance/src/table/full_text_matches.h"
#include "corvane-lance/src/table/internal.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {

namespace full_text_search_detail {

constexpr double kK1 = 1.2;
constexpr double kB = 0.75;

std::unexpected<Error> bad_query(std::string what) {
  return std::unexpected(Error(ErrorKind::invalid_request, std::move(what)));
}

Result<std::shared_ptr<CachedSegment>> open_cached_segment(const std::shared_ptr<objstore::ObjectStore>& store,
                                                           const std::string& dir) {
  static std::mutex cache_mutex;
  // Never destroyed, like the file read cache: freeing the held segments at
  // exit is work nobody waits for.
  static auto& cache = *new std::map<std::string, std::shared_ptr<CachedSegment>>;
  constexpr std::size_t kMaxCached = 64;
  std::string key = store->uri() + "\n" + dir;
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(key); it != cache.end()) return it->second;
  }
  CORVANE_ASSIGN_OR_RETURN(auto reader, inverted::SegmentReader::open(store, dir, /*with_documents=*/false));
  auto entry = std::make_shared<CachedSegment>();
  entry->reader = std::move(reader);
  std::lock_guard lock(cache_mutex);
  if (cache.size() >= kMaxCached) cache.clear();
  return cache.emplace(key, entry).first->second;
}

// The postings of the query tokens in one source: an index segment, or the
// rows of unindexed fragments tokenised at query time (`flat`). Doc numbers
// index `addresses` and `lengths`.
struct SourceHits {
  struct Entry {
    std::uint32_t doc = 0;
    std::uint32_t token = 0;
    std::uint32_t frequency = 0;
  };
  bool flat = false;
  std::uint64_t documents = 0;
  std::uint64_t total_tokens = 0;
  std::vector<std::uint64_t> docs_with_token;  // per query token
  std::vector<Entry> entries;
  std::span<const std::uint64_t> addresses;
  std::span<const std::uint32_t> lengths;
  // What the spans point into.
  std::vector<std::uint64_t> own_addresses;
  std::vector<std::uint32_t> own_lengths;
};

// Only the documents holding a query token are read from the segment's
// document table; the corpus length comes from streaming its count column.
Result<SourceHits> segment_hits(std::shared_ptr<CachedSegment> cached, const std::vector<std::string>& tokens) {
  SourceHits hits;
  std::lock_guard lock(cached->mutex);
  auto& segment = *cached->reader;
  CORVANE_ASSIGN_OR_RETURN(hits.documents, segment.document_count());
  CORVANE_ASSIGN_OR_RETURN(hits.total_tokens, segment.token_total());
  hits.docs_with_token.assign(tokens.size(), 0);
  for (std::uint32_t t = 0; t < tokens.size(); ++t) {
    CORVANE_ASSIGN_OR_RETURN(auto postings, segment.postings(tokens[t]));
    hits.docs_with_token[t] = postings.size();
    for (const auto& p : postings) {
      if (p.doc >= hits.documents) return std::unexpected(Error(Detail::invalid_data, "posting names an unknown document"));
      hits.entries.push_back({p.doc, t, p.frequency});
    }
  }
  // Entries are renumbered to index the documents read.
  std::vector<std::uint32_t> docs;
  docs.reserve(hits.entries.size());
  for (const auto& e : hits.entries) docs.push_back(e.doc);
  std::sort(docs.begin(), docs.end());
  docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
  CORVANE_ASSIGN_OR_RETURN(auto found, segment.documents_of(docs));
  if (found.row_addresses.size() != docs.size() || found.lengths.size() != docs.size())
    return std::unexpected(Error(Detail::invalid_data, "the document table lost a document"));
  for (auto& e : hits.entries)
    e.doc = static_cast<std::uint32_t>(std::lower_bound(docs.begin(), docs.end(), e.doc) - docs.begin());
  hits.own_addresses = std::move(found.row_addresses);
  hits.own_lengths = std::move(found.lengths);
  hits.addresses = hits.own_addresses;
  hits.lengths = hits.own_lengths;
  return hits;
}

void add_flat_document(SourceHits& hits, const std::vector<std::string>& tokens, std::uint64_t row_address,
                       const std::vector<std::string>& doc_tokens) {
  hits.documents += 1;
  hits.total_tokens += doc_tokens.size();
  std::vector<std::uint32_t> freq(tokens.size(), 0);
  bool any = false;
  for (const auto& d : doc_tokens) {
    for (std::size_t t = 0; t < tokens.size(); ++t)
      if (d == tokens[t]) {
        ++freq[t];
        any = true;
      }
  }
  if (!any) return;
  auto doc = static_cast<std::uint32_t>(hits.own_addresses.size());
  hits.own_addresses.push_back(row_address);
  hits.own_lengths.push_back(static_cast<std::uint32_t>(doc_tokens.size()));
  for (std::uint32_t t = 0; t < tokens.size(); ++t)
    if (freq[t] > 0) {
      ++hits.docs_with_token[t];
      hits.entries.push_back({doc, t, freq[t]});
    }
  hits.addresses = hits.own_addresses;
  hits.lengths = hits.own_lengths;
}

// BM25 of every hit row, appended to `out` as (row address, score). The
// statistics (documents, average length, documents per token) are those of
// the index segments, as LanceDB scores rows not yet indexed; only an index
// without segment documents uses the flat rows'.
void score_sources(const std::vector<SourceHits>& sources, std::size_t token_count,
                   std::vector<std::pair<std::uint64_t, double>>& out) {
  std::uint64_t documents = 0, total = 0;
  std::vector<std::uint64_t> with_token(token_count, 0);
  bool indexed = std::any_of(sources.begin(), sources.end(), [](const SourceHits& s) { return !s.flat && s.documents > 0; });
  for (const auto& s : sources) {
    if (indexed && s.flat) continue;
    documents += s.documents;
    total += s.total_tokens;
    for (std::size_t t = 0; t < token_count; ++t) with_token[t] += s.docs_with_token[t];
  }
  if (documents == 0) return;
  double avg = static_cast<double>(total) / static_cast<double>(documents);
  if (avg <= 0) avg = 1.0;
  std::vector<double> idf(token_count);
  for (std::size_t t = 0; t < token_count; ++t) {
    double n = static_cast<double>(with_token[t]);
    idf[t] = std::log(1.0 + (static_cast<double>(documents) - n + 0.5) / (n + 0.5));
  }
  for (const auto& s : sources) {
    // Per-document sums: a dense array when hits are many, a map otherwise.
    auto contribution = [&](const SourceHits::Entry& e) {
      double norm = kK1 * (1.0 - kB + kB * s.lengths[e.doc] / avg);
      double f = e.frequency;
      return idf[e.token] * (kK1 + 1.0) * f / (f + norm);
    };
    if (s.entries.size() * 8 >= s.addresses.size()) {
      std::vector<double> sums(s.addresses.size(), -1.0);
      for (const auto& e : s.entries) sums[e.doc] = (sums[e.doc] < 0 ? 0 : sums[e.doc]) + contribution(e);
      for (std::size_t d = 0; d < sums.size(); ++d)
        if (sums[d] >= 0) out.emplace_back(s.addresses[d], sums[d]);
    } else {
      std::unordered_map<std::uint32_t, double> sums;
      for (const auto& e : s.entries) sums[e.doc] += contribution(e);
      for (const auto& [d, v] : sums) out.emplace_back(s.addresses[d], v);
    }
  }
}

// The row addresses of the documents of one segment holding any of
// `tokens`, ascending by document; no statistics are read.
Result<std::vector<std::uint64_t>> segment_matching_rows(const std::shared_ptr<CachedSegment>& cached,
                                                         const std::vector<std::string>& tokens) {
  std::lock_guard lock(cached->mutex);
  auto& segment = *cached->reader;
  // The lists' claimed lengths choose how their union is formed before any
  // is read (reading a list checks its claim).
  std::size_t claimed = 0, lists = 0;
  for (const auto& token : tokens) {
    CORVANE_ASSIGN_OR_RETURN(const std::size_t count, segment.claimed_posting_count(token));
    claimed += count;
    lists += count > 0 ? 1 : 0;
  }
  std::vector<std::uint32_t> docs;
  std::size_t documents = 0;
  if (lists > 1) {
    CORVANE_ASSIGN_OR_RETURN(documents, segment.document_count());
  }
  if (lists > 1 && claimed >= documents / 64) {
    // The union of many postings: one bit per document of the segment
    // (every doc id read is checked to be below the count), each list
    // dropped once marked; the addresses are picked by the bits.
    std::vector<std::uint64_t> bits((documents + 63) / 64, 0);
    for (const auto& token : tokens) {
      CORVANE_ASSIGN_OR_RETURN(const auto list, segment.posting_docs(token));
      for (const std::uint32_t doc : list) bits[doc >> 6] |= std::uint64_t{1} << (doc & 63);
    }
    std::size_t marked = 0;
    for (const std::uint64_t word : bits) marked += static_cast<std::size_t>(std::popcount(word));
    return segment.row_addresses_of_marked(bits, marked);
  } else {
    for (const auto& token : tokens) {
      CORVANE_ASSIGN_OR_RETURN(auto list, segment.posting_docs(token));
      if (docs.empty()) {
        docs = std::move(list);
      } else {
        docs.insert(docs.end(), list.begin(), list.end());
      }
    }
    // One list ascends as written; several, or a foreign one, are put in order.
    if (std::adjacent_find(docs.begin(), docs.end(), std::greater_equal<>()) != docs.end()) {
      std::sort(docs.begin(), docs.end());
      docs.erase(std::unique(docs.begin(), docs.end()), docs.end());
    }
  }
  return segment.row_addresses_of(docs);
}

// Adds the documents of one segment holding any of `tokens` to `matches`.
// Lists claiming a sixty-fourth of the segment's documents or more (spread
// too widely to read their addresses in a few runs) are kept as read: no
// list of docs or addresses is made, and a row asked about decodes only the
// blocks that could hold it. Other lists' documents are added by their row
// addresses.
Status add_segment_matches(const std::shared_ptr<CachedSegment>& cached, const IndexInfo& info, std::size_t column,
                           const std::vector<std::string>& tokens, FullTextMatches::Parts& matches) {
  std::size_t claimed = 0;
  {
    std::lock_guard lock(cached->mutex);
    auto& segment = *cached->reader;
    for (const auto& token : tokens) {
      CORVANE_ASSIGN_OR_RETURN(const std::size_t count, segment.claimed_posting_count(token));
      claimed += count;
    }
    // A segment holding none of the tokens leaves its document table unread.
    std::size_t documents = 0;
    if (claimed > 0) {
      CORVANE_ASSIGN_OR_RETURN(documents, segment.document_count());
    }
    if (claimed > 0 && claimed * 64 >= documents) {
      FullTextMatches::Parts::SegmentDocuments set;
      set.segment = cached;
      for (const auto& token : tokens) {
        CORVANE_ASSIGN_OR_RETURN(auto list, segment.hold_posting_list(token));
        if (!list || list->size() == 0) continue;
        set.lower_count = std::max(set.lower_count, list->size());
        set.upper_count += list->size();
        set.lists.push_back(std::move(*list));
      }
      if (set.lists.empty()) return {};
      set.upper_count = std::min<std::uint64_t>(set.upper_count, documents);
      set.fragments.insert(info.fragment_ids.begin(), info.fragment_ids.end());
      set.column = column;
      matches.documents.push_back(std::move(set));
      return {};
    }
  }
  CORVANE_ASSIGN_OR_RETURN(auto found, segment_matching_rows(cached, tokens));
  for (const std::uint64_t address : found) matches.rows.insert(address);
  return {};
}

// The rows at `addresses` (ascending) of `table`, reading the fragments
// that hold them through one sequential scan: cheaper than fetching rows one
// run at a time once they are a good share of those fragments. Rows come in
// address order; `_rowaddr` is kept last when asked for.
Result<std::vector<arrow::RecordBatch>> scan_rows_at(Dataset table, std::span<const std::uint64_t> addresses,
                                                     const std::vector<std::string>& columns, bool with_row_address) {
  ScanOptions scan_options;
  scan_options.columns = columns;
  scan_options.with_row_address = true;
  scan_options.batch_size = 65536;
  CORVANE_ASSIGN_OR_RETURN(auto reader, table.scan(scan_options));
  std::vector<arrow::RecordBatch> out;
  std::size_t next = 0;
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto batch, reader->next());
    if (!batch) break;
    const std::size_t address_column = static_cast<std::size_t>(batch->num_columns()) - 1;
    auto rows = batch->column(address_column).as<arrow::UInt64Array>();
    if (!rows) return std::unexpected(Error(Detail::invalid_data, "a scan returned no row addresses"));
    std::vector<std::int64_t> picks;
    for (std::int64_t r = 0; r < batch->num_rows(); ++r) {
      const std::uint64_t address = rows->value(r);
      while (next < addresses.size() && addresses[next] < address) ++next;
      if (next < addresses.size() && addresses[next] == address) picks.push_back(r);
    }
    if (picks.empty()) continue;
    const std::size_t kept = with_row_address ? address_column + 1 : address_column;
    std::vector<arrow::Field> fields(batch->schema()->fields.begin(), batch->schema()->fields.begin() + kept);
    std::vector<arrow::Array> arrays;
    for (std::size_t c = 0; c < kept; ++c) {
      CORVANE_ASSIGN_OR_RETURN(auto picked, arrow::take(batch->column(c), picks));
      arrays.push_back(std::move(picked));
    }
    CORVANE_ASSIGN_OR_RETURN(auto made, arrow::RecordBatch::make(arrow::make_schema(std::move(fields)), std::move(arrays),
                                                                 static_cast<std::int64_t>(picks.size())));
    out.push_back(std::move(made));
  }
  return out;
}

std::vector<std::string> unique_tokens(std::vector<std::string> tokens) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& t : tokens)
    if (seen.insert(t).second) out.push_back(std::move(t));
  return out;
}

// The index answering for one column of a query: its segments, the
// fragments they cover, its tokenizer and the query's distinct tokens.
struct ColumnIndex {
  std::vector<const IndexInfo*> segments;
  std::set<std::uint64_t> covered;
  fts::Tokenizer tokenizer;
  std::vector<std::string> tokens;
  // Whether some fragment of `manifest` is covered by no segment: checked
  // before a copy of the table is narrowed to such fragments.
  bool leaves_fragments_uncovered(const Manifest& manifest) const {
    return std::any_of(manifest.fragments.begin(), manifest.fragments.end(),
                       [&](const Fragment& f) { return !covered.contains(f.id); });
  }
};

// The first inverted index on `column` answers for it.
Result<ColumnIndex> column_index(const std::vector<IndexInfo>& indices, const std::string& column,
                                 const std::string& text) {
  std::optional<std::string> name;
  for (const auto& info : indices)
    if (info.type() == IndexType::inverted && info.columns.size() == 1 && info.columns[0] == column) {
      name = info.name;
      break;
    }
  if (!name) return bad_query(fmt::format("column {} has no full-text index", column));
  std::vector<const IndexInfo*> segments;
  std::set<std::uint64_t> covered;
  for (const auto& info : indices)
    if (info.name == *name) {
      segments.push_back(&info);
      covered.insert(info.fragment_ids.begin(), info.fragment_ids.end());
    }
  if (!segments.front()->details) return std::unexpected(Error(Detail::invalid_data, fmt::format("index {} has no details", *name)));
  CORVANE_ASSIGN_OR_RETURN(auto params, inverted::decode_inverted_details(segments.front()->details->value));
  CORVANE_ASSIGN_OR_RETURN(auto tokenizer, inverted::make_index_tokenizer(params));
  auto tokens = unique_tokens(tokenizer.tokenize_text(text));
  return ColumnIndex{std::move(segments), std::move(covered), std::move(tokenizer), std::move(tokens)};
}

// The deleted rows of each fragment of `manifest` (an empty set when none).
Result<std::map<std::uint64_t, std::set<std::uint32_t>>> deleted_rows(objstore::ObjectStore& store,
                                                                      const Manifest& manifest) {
  std::map<std::uint64_t, std::set<std::uint32_t>> deleted;
  for (const auto& f : manifest.fragments) {
    if (f.deletion_file) {
      CORVANE_ASSIGN_OR_RETURN(deleted[f.id], detail::load_deleted_rows(store, f));
    } else {
      deleted[f.id];
    }
  }
  return deleted;
}

// Tokenises every non-null cell of `column` in `uncovered` (a version
// narrowed to the fragments no index segment covers), as the builder would,
// and hands each row's address and tokens to `visit`.
Status for_each_uncovered_cell(const Dataset& uncovered, const std::string& column, const ColumnIndex& index,
                               const FullTextCellText& cell_text,
                               const std::function<void(std::uint64_t, const std::vector<std::string>&)>& visit) {
  ScanOptions scan_options;
  scan_options.columns = {column};
  scan_options.with_row_address = true;
  CORVANE_ASSIGN_OR_RETURN(auto reader, uncovered.scan(scan_options));
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto batch, reader->next());
    if (!batch) return {};
    const bool jsonb = lance::is_lance_json(batch->schema()->fields[0]);
    auto addresses = batch->column(1).as<arrow::UInt64Array>();
    for (std::int64_t row = 0; row < batch->num_rows(); ++row) {
      if (batch->column(0).is_null(row)) continue;
      CORVANE_ASSIGN_OR_RETURN(auto tokens,
                               inverted::tokenize_cell(index.tokenizer, batch->column(0), row, jsonb, cell_text));
      visit(addresses->value(row), tokens);
    }
  }
}

// Rows of fragments this version no longer has, and deleted rows, are not live.
bool live_row(const std::map<std::uint64_t, std::set<std::uint32_t>>& deleted, std::uint64_t address) {
  auto it = deleted.find(address >> 32);
  return it != deleted.end() && !it->second.contains(static_cast<std::uint32_t>(address & 0xffffffffu));
}

}  // namespace full_text_search_detail

namespace ftsd = full_text_search_detail;

Result<std::vector<std::uint64_t>> Dataset::full_text_rows(const FullTextQuery& query,
                                                           const FullTextSearchOptions& options) const {
  CORVANE_ASSIGN_OR_RETURN(auto rows, full_text_row_bitmap(query, options));
  return rows.addresses();
}

Result<RowBitmap> Dataset::full_text_row_bitmap(const FullTextQuery& query, const FullTextSearchOptions& options) const {
  CORVANE_ASSIGN_OR_RETURN(auto matches, full_text_matches(query, options));
  return matches.materialize();
}

Result<FullTextMatches> Dataset::full_text_matches(const FullTextQuery& query,
                                                   const FullTextSearchOptions& options) const {
  if (query.columns.empty()) return ftsd::bad_query("a full-text query needs at least one column");
  CORVANE_ASSIGN_OR_RETURN(auto indices, list_indices());
  // The matching rows of every column; a row found in several counts once.
  FullTextMatches matches;
  FullTextMatches::Parts& parts = *matches.parts_;
  parts.columns = query.columns;
  for (std::size_t c = 0; c < query.columns.size(); ++c) {
    const std::string& column = query.columns[c];
    CORVANE_ASSIGN_OR_RETURN(auto index, ftsd::column_index(indices, column, query.text));
    if (index.tokens.empty()) continue;
    for (const auto* info : index.segments) {
      CORVANE_ASSIGN_OR_RETURN(auto cached, ftsd::open_cached_segment(store_, "_indices/" + info->uuid));
      CORVANE_TRY(ftsd::add_segment_matches(cached, *info, c, index.tokens, parts));
    }
    // Rows no segment covers yet are tokenised here, as the builder would.
    if (!index.leaves_fragments_uncovered(manifest_)) continue;
    Dataset uncovered = *this;
    std::erase_if(uncovered.manifest_.fragments, [&](const Fragment& f) { return index.covered.contains(f.id); });
    CORVANE_TRY(ftsd::for_each_uncovered_cell(
        uncovered, column, index, options.cell_text,
        [&](std::uint64_t address, const std::vector<std::string>& doc_tokens) {
          if (std::any_of(doc_tokens.begin(), doc_tokens.end(), [&](const std::string& d) {
                return std::find(index.tokens.begin(), index.tokens.end(), d) != index.tokens.end();
              }))
            parts.rows.insert(address);
        }));
  }
  // Rows of fragments this version no longer has, and deleted rows, are not live.
  CORVANE_ASSIGN_OR_RETURN(parts.deleted, ftsd::deleted_rows(*store_, manifest_));
  parts.keep_live(parts.rows);
  for (const auto& f : manifest_.fragments) {
    const std::uint64_t dead = parts.deleted[f.id].size();
    parts.live_rows += f.physical_rows > dead ? f.physical_rows - dead : 0;
  }
  parts.bound_count();
  return matches;
}

Result<std::vector<arrow::RecordBatch>> Dataset::full_text_search(const FullTextQuery& query,
                                                                  const FullTextSearchOptions& options) const {
  if (query.columns.empty()) return ftsd::bad_query("a full-text query needs at least one column");
  if (options.unranked && options.with_score) return ftsd::bad_query("an unranked full-text search has no scores");
  std::vector<std::uint64_t> addresses;
  std::vector<std::pair<std::uint64_t, float>> ranked;
  if (options.unranked) {
    CORVANE_ASSIGN_OR_RETURN(addresses, full_text_rows(query, options));
    if (options.limit && addresses.size() > *options.limit) addresses.resize(*options.limit);  // in address order
  } else {
    CORVANE_ASSIGN_OR_RETURN(auto indices, list_indices());
    std::vector<std::pair<std::uint64_t, double>> scored;
    std::unordered_map<std::uint64_t, double> best;
    for (const auto& column : query.columns) {
      CORVANE_ASSIGN_OR_RETURN(auto index, ftsd::column_index(indices, column, query.text));
      if (index.tokens.empty()) continue;
      const auto& tokens = index.tokens;
      std::vector<ftsd::SourceHits> sources;
      for (const auto* info : index.segments) {
        CORVANE_ASSIGN_OR_RETURN(auto cached, ftsd::open_cached_segment(store_, "_indices/" + info->uuid));
        CORVANE_ASSIGN_OR_RETURN(auto hits, ftsd::segment_hits(std::move(cached), tokens));
        sources.push_back(std::move(hits));
      }
      // Rows no segment covers yet are tokenised here, as the builder would.
      if (index.leaves_fragments_uncovered(manifest_)) {
        Dataset uncovered = *this;
        std::erase_if(uncovered.manifest_.fragments, [&](const Fragment& f) { return index.covered.contains(f.id); });
        ftsd::SourceHits flat;
        flat.flat = true;
        flat.docs_with_token.assign(tokens.size(), 0);
        CORVANE_TRY(ftsd::for_each_uncovered_cell(
            uncovered, column, index, options.cell_text,
            [&](std::uint64_t address, const std::vector<std::string>& doc_tokens) {
              ftsd::add_flat_document(flat, tokens, address, doc_tokens);
            }));
        sources.push_back(std::move(flat));
      }
      std::vector<std::pair<std::uint64_t, double>> column_scores;
      ftsd::score_sources(sources, tokens.size(), column_scores);
      if (query.columns.size() == 1) {
        scored = std::move(column_scores);
      } else {
        // A row found in several columns keeps its best score.
        for (const auto& [addr, score] : column_scores) {
          auto [it, fresh] = best.try_emplace(addr, score);
          if (!fresh) it->second = std::max(it->second, score);
        }
      }
    }
    if (query.columns.size() > 1) scored.assign(best.begin(), best.end());

    CORVANE_ASSIGN_OR_RETURN(auto deleted, ftsd::deleted_rows(*store_, manifest_));
    ranked.reserve(scored.size());
    for (const auto& [addr, score] : scored) {
      if (ftsd::live_row(deleted, addr)) ranked.emplace_back(addr, static_cast<float>(score));
    }
    auto better = [](const auto& a, const auto& b) { return a.second != b.second ? a.second > b.second : a.first < b.first; };
    if (options.limit && ranked.size() > *options.limit) {
      auto keep = static_cast<std::ptrdiff_t>(*options.limit);
      std::partial_sort(ranked.begin(), ranked.begin() + keep, ranked.end(), better);
      ranked.resize(*options.limit);
    } else {
      std::sort(ranked.begin(), ranked.end(), better);
    }
    addresses.reserve(ranked.size());
    for (const auto& r : ranked) addresses.push_back(r.first);
  }

  std::vector<std::string> columns = options.columns.empty() ? schema_->field_names() : options.columns;
  if (options.unranked && !addresses.empty()) {
    // Many matches: one pass over the fragments holding them, in address order.
    std::set<std::uint64_t> holding;
    for (auto addr : addresses) holding.insert(addr >> 32);
    std::uint64_t rows_there = 0;
    for (const auto& f : manifest_.fragments)
      if (holding.contains(f.id)) rows_there += f.physical_rows;
    if (addresses.size() * 16 >= rows_there) {
      Dataset there = *this;
      std::erase_if(there.manifest_.fragments, [&](const Fragment& f) { return !holding.contains(f.id); });
      std::sort(there.manifest_.fragments.begin(), there.manifest_.fragments.end(),
                [](const Fragment& a, const Fragment& b) { return a.id < b.id; });
      return ftsd::scan_rows_at(std::move(there), addresses, columns, options.with_row_address);
    }
  }
  CORVANE_ASSIGN_OR_RETURN(auto batch, take(addresses, columns));
  if (options.with_score) {
    arrow::Float32Builder score;
    for (const auto& r : ranked) score.append(r.second);
    CORVANE_ASSIGN_OR_RETURN(auto array, score.finish());
    CORVANE_ASSIGN_OR_RETURN(batch, batch.add_column(batch.num_columns(), arrow::field("_score", arrow::float32(), false), array));
  }
  if (options.with_row_address) {
    arrow::UInt64Builder addr;
    for (auto a : addresses) addr.append(a);
    CORVANE_ASSIGN_OR_RETURN(auto array, addr.finish());
    CORVANE_ASSIGN_OR_RETURN(batch, batch.add_column(batch.num_columns(),
                                                     arrow::field(std::string(kRowAddressColumn), arrow::uint64(), false), array));
  }
  return std::vector<arrow::RecordBatch>{std::move(batch)};
}

}  // namespace corvane::lance
