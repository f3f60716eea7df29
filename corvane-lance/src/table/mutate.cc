/*
 * Changes the rows of a table by committing new versions: deletion by predicate, merging a source
 * by key, and compaction of small or heavily deleted fragments. Each operation scans the handle's
 * current manifest, writes the new data or deletion files, gathers the changes in one Transaction
 * for commit_transaction, and then replaces the handle with the committed version. Existing data
 * files are not edited: a removed row goes into a deletion file or its whole fragment is dropped,
 * and an updated row is deleted and written again in a new fragment. Row addresses link scan and
 * deletion, so both must use the same manifest.
 */
#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/arrow_bridge.h"
#include "corvane-lance/src/table/column_split_scan.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-lance/src/table/fragment_parallel_scan.h"
#include "corvane-lance/src/table/internal.h"

namespace corvane::lance {

namespace {

// Threads that decode the columns a compaction rewrites, and the fragments
// it reads side by side.
constexpr std::size_t kCompactionReadThreads = 3;
constexpr std::size_t kCompactionFragmentThreads = 4;

// Row addresses grouped by fragment id.
std::map<std::uint64_t, std::set<std::uint32_t>> mutate_group(const std::vector<std::uint64_t>& addresses) {
  std::map<std::uint64_t, std::set<std::uint32_t>> out;
  // The high 32 bits of an address are the fragment id and the low 32 bits the row offset:
  // 0x0000000300000007 is row 7 of fragment 3. The set drops repeated addresses.
  for (auto a : addresses) out[a >> 32].insert(static_cast<std::uint32_t>(a & 0xffffffffull));
  return out;
}

// Deletion changes for the rows at `addresses` against `manifest`.
Status mutate_apply_deletions(objstore::ObjectStore& store, const Manifest& manifest,
                              const std::vector<std::uint64_t>& addresses, detail::Transaction* txn) {
  for (const auto& [frag_id, rows] : mutate_group(addresses)) {
    const Fragment* fragment = nullptr;
    for (const auto& f : manifest.fragments) if (f.id == frag_id) fragment = &f;
    if (!fragment) return std::unexpected(Error(ErrorKind::internal, fmt::format("fragment {} vanished", frag_id)));
    CORVANE_ASSIGN_OR_RETURN(auto deleted, detail::load_deleted_rows(store, *fragment));
    // The new deletion file takes the place of the old one in the fragment's record, so it must
    // also hold the rows deleted earlier; otherwise they would come back.
    deleted.insert(rows.begin(), rows.end());
    // Both counts include earlier deletions: with 10 physical rows, 7 deleted before and 3 more
    // now, nothing is left, so the fragment is removed and no deletion file is written.
    if (deleted.size() >= fragment->physical_rows) {
      txn->removed_fragment_ids.push_back(frag_id);
      continue;
    }
    Fragment updated = *fragment;
    CORVANE_ASSIGN_OR_RETURN(auto d, detail::write_deletion_file(store, frag_id, manifest.version, deleted));
    updated.deletion_file = d;
    txn->updated_fragments.push_back(std::move(updated));
  }
  return {};
}

// The bytes that stand for one non-null cell in a row key. Strings and binaries carry their length
// in front ("ab" becomes "2:ab"), so a cell that contains the separator byte cannot run into the
// next key column. Other types use the stored value bytes of a one-row slice.
std::string mutate_key_cell(const arrow::Array& a, std::int64_t row) {
  std::string out;
  if (arrow::is_binary_like(a.type_id())) {
    auto v = a.as<arrow::AnyBinaryArray>()->view(row);
    out = fmt::format("{}:", v.size());
    out += v;
    return out;
  }
  auto c = column_from_array(a.slice(row, 1));
  if (!c) return "?";
  return c->values;
}

// The key of one row: nullopt when any key cell is null (nulls never match).
std::optional<std::string> mutate_row_key(const arrow::RecordBatch& batch, const std::vector<std::size_t>& key_columns,
                                          std::int64_t row) {
  std::string key;
  for (auto c : key_columns) {
    const auto& a = batch.column(c);
    if (a.is_null(row)) return std::nullopt;
    key += mutate_key_cell(a, row);
    key.push_back('\x1f');
  }
  return key;
}

}  // namespace

Result<DeleteResult> Dataset::delete_rows(std::string_view predicate, const WriteParams& params) {
  ScanOptions options;
  // Only addresses are needed from the scan, which makes the address column 0 of each batch.
  options.columns = {std::string(kRowAddressColumn)};
  options.filter = std::string(predicate);
  CORVANE_ASSIGN_OR_RETURN(auto batches, scan_all(options));
  std::vector<std::uint64_t> addresses;
  for (const auto& b : batches) {
    auto a = *b.column(0).as<arrow::UInt64Array>();
    for (auto v : a.values()) addresses.push_back(v);
  }
  DeleteResult result{addresses.size()};
  // With no matching row nothing is committed, so the table gets no new version.
  if (addresses.empty()) return result;
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::delete_rows;
  CORVANE_TRY(mutate_apply_deletions(*store_, manifest_, addresses, &txn));
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store_, manifest_, std::move(txn), params.max_commit_attempts));
  // The handle moves only after the commit succeeded; an error before this leaves it on the
  // version it had.
  CORVANE_ASSIGN_OR_RETURN(*this, from_manifest(store_, std::move(committed)));
  return result;
}

Result<MergeInsertResult> Dataset::merge_insert(const MergeInsertOptions& options, arrow::RecordBatchReader& source,
                                                const WriteParams& params) {
  if (options.on.empty()) return std::unexpected(Error(ErrorKind::invalid_request, "merge insert needs at least one key column"));
  std::vector<std::size_t> key_columns;
  for (const auto& k : options.on) {
    auto idx = schema_->field_index(k);
    if (!idx) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("merge key '{}' is not a column of the table", k)));
    // Positions in the table schema, used below on source and target batches alike. This works
    // because the source is conformed to that schema and the scan adds the address column after
    // the table's columns.
    key_columns.push_back(*idx);
  }
  // The source, in the table's stored form.
  std::vector<arrow::RecordBatch> src;
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto b, source.next());
    if (!b) break;
    CORVANE_ASSIGN_OR_RETURN(auto conformed, detail::conform_batch(*b, schema_));
    src.push_back(std::move(conformed));
  }
  // Maps each key to all source rows that have it, as batch index and row. Duplicates are kept
  // here and fail the merge only if a target row matches that key. Rows with a null key cell are
  // left out.
  std::unordered_map<std::string, std::vector<std::pair<std::size_t, std::int64_t>>> source_rows;
  for (std::size_t bi = 0; bi < src.size(); ++bi)
    for (std::int64_t r = 0; r < src[bi].num_rows(); ++r)
      if (auto key = mutate_row_key(src[bi], key_columns, r)) source_rows[*key].push_back({bi, r});
  std::optional<Filter> by_source_filter;
  if (options.not_matched_by_source_filter) {
    CORVANE_ASSIGN_OR_RETURN(auto f, Filter::parse(*options.not_matched_by_source_filter));
    by_source_filter = std::move(f);
  }
  // Walk the target.
  std::vector<std::uint64_t> delete_addresses;
  std::vector<std::pair<std::size_t, std::int64_t>> updates;
  std::set<std::string> matched_keys;
  MergeInsertResult result;
  {
    ScanOptions so;
    so.with_row_address = true;
    CORVANE_ASSIGN_OR_RETURN(auto reader, scan(so));
    while (true) {
      CORVANE_ASSIGN_OR_RETURN(auto b, reader->next());
      if (!b) break;
      std::vector<bool> by_source_mask;
      if (by_source_filter) {
        CORVANE_ASSIGN_OR_RETURN(by_source_mask, by_source_filter->evaluate(*b));
      }
      auto addrs = *b->column(b->num_columns() - 1).as<arrow::UInt64Array>();
      for (std::int64_t r = 0; r < b->num_rows(); ++r) {
        // A target row with a null in its key finds no source row and so takes the
        // not-matched-by-source path below.
        auto key = mutate_row_key(*b, key_columns, r);
        auto it = key ? source_rows.find(*key) : source_rows.end();
        if (it != source_rows.end()) {
          if (it->second.size() > 1)
            return std::unexpected(Error(ErrorKind::invalid_request,
                                         "Ambiguous merge insert: multiple source rows match the same target row"));
          // Several target rows may share the key: each one is replaced by
          // the source row's values.
          matched_keys.insert(*key);
          // The key was recorded as matched even when updates are off, so the source row is not
          // inserted beside the target row, which then stays as it is.
          if (options.when_matched_update_all) {
            delete_addresses.push_back(addrs.value(r));
            // For an update the old row is deleted and the source row written anew. If three
            // target rows share one key, the same source row is written three times and updated
            // grows by 3.
            updates.push_back(it->second.front());
            ++result.updated;
          }
          continue;
        }
        // Without a filter every unmatched target row is deleted; with one, only those whose entry
        // in this batch's mask is true.
        if (options.when_not_matched_by_source_delete && (!by_source_filter || by_source_mask[static_cast<std::size_t>(r)])) {
          delete_addresses.push_back(addrs.value(r));
          ++result.deleted;
        }
      }
    }
  }
  std::vector<std::pair<std::size_t, std::int64_t>> inserts;
  if (options.when_not_matched_insert_all) {
    for (std::size_t bi = 0; bi < src.size(); ++bi)
      for (std::int64_t r = 0; r < src[bi].num_rows(); ++r) {
        auto key = mutate_row_key(src[bi], key_columns, r);
        // Source rows with a null key are inserted each time, as nulls never match. Source rows
        // that share an unmatched key are all inserted too.
        if (!key || !matched_keys.contains(*key)) {
          inserts.push_back({bi, r});
          ++result.inserted;
        }
      }
  }
  if (delete_addresses.empty() && updates.empty() && inserts.empty()) return result;
  detail::FragmentWriter writer(store_, manifest_.fields, schema_, params);
  auto write_rows = [&](const std::vector<std::pair<std::size_t, std::int64_t>>& rows) -> Status {
    // The chosen rows may be scattered over the source batches, so each is added as a one-row
    // slice, in list order.
    for (const auto& [bi, r] : rows) CORVANE_TRY(writer.add(src[bi].slice(r, 1)));
    return {};
  };
  CORVANE_TRY(write_rows(updates));
  CORVANE_TRY(write_rows(inserts));
  CORVANE_ASSIGN_OR_RETURN(auto fragments, writer.finish());
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::update;
  txn.new_fragments = std::move(fragments);
  // New rows and deletions go into the same transaction, so no version shows an updated row twice
  // or not at all.
  CORVANE_TRY(mutate_apply_deletions(*store_, manifest_, delete_addresses, &txn));
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store_, manifest_, std::move(txn), params.max_commit_attempts));
  CORVANE_ASSIGN_OR_RETURN(*this, from_manifest(store_, std::move(committed)));
  return result;
}

Result<CompactionMetrics> Dataset::compact_files(const CompactionOptions& options, const WriteParams& params) {
  if (options.target_rows_per_fragment == 0)
    return std::unexpected(Error(ErrorKind::invalid_request, "target_rows_per_fragment must be greater than zero"));
  // Runs of adjacent candidate fragments.
  std::vector<std::vector<const Fragment*>> groups;
  std::vector<const Fragment*> run;
  auto close_run = [&]() {
    // A lone fragment is rewritten only to drop deleted rows; without any, the rewrite would yield
    // the same rows again. With a target of 100 and live rows 40, 50, 200, 30, the first two form
    // a group, 200 ends the run, and 30 is taken only if it has deletions.
    bool worth = run.size() >= 2 || (run.size() == 1 && run.front()->deleted_rows() > 0);
    if (worth) groups.push_back(run);
    run.clear();
  };
  for (const auto& f : manifest_.fragments) {
    // An empty fragment counts as share 0, which avoids dividing by zero. A fragment with 1000
    // physical and 200 deleted rows has share 0.2 and is a candidate above a threshold of 0.1,
    // even when its 800 live rows reach the target.
    double deleted_share = f.physical_rows ? static_cast<double>(f.deleted_rows()) / static_cast<double>(f.physical_rows) : 0.0;
    bool candidate = f.live_rows() < options.target_rows_per_fragment ||
                     (options.materialize_deletions && deleted_share > options.materialize_deletions_threshold);
    if (candidate) run.push_back(&f);
    else close_run();
  }
  close_run();
  CompactionMetrics metrics;
  if (groups.empty()) return metrics;
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::rewrite;
  WriteParams wp = params;
  // The target replaces the caller's file limit, so output files are cut at the size that the
  // candidate test measures against.
  wp.max_rows_per_file = options.target_rows_per_fragment;
  detail::FragmentWriter writer(store_, manifest_.fields, schema_, wp);
  // Only the first group is rewritten per commit so its new fragments take
  // its place; the others follow in later rounds of the loop below. The
  // group is read as one scan: a scan never joins rows of two fragments in
  // a batch, so the writer gets the batches of scanning each fragment in
  // turn, while the readers already decode the next fragment's columns.
  Manifest group = manifest_;
  // The copy keeps the version's other manifest content but lists only the group's fragments,
  // which limits the scan to them.
  group.fragments.clear();
  for (const auto* f : groups.front()) {
    group.fragments.push_back(*f);
    txn.removed_fragment_ids.push_back(f->id);
    metrics.fragments_removed += 1;
    metrics.files_removed += f->files.size();
  }
  {
    // With threads to spare, the next batches are read and decoded while
    // the writer encodes the current one: several fragments side by side
    // (their sizes are alike, while one column can outweigh all others),
    // or for a single fragment its columns on a few threads.
    std::unique_ptr<arrow::RecordBatchReader> reader;
    const std::size_t threads = build_threads();
    if (threads > 1 && group.fragments.size() > 1) {
      CORVANE_ASSIGN_OR_RETURN(reader, fragment_parallel_scan(store_, group, schema_,
                                                              std::min(kCompactionFragmentThreads, threads)));
    } else {
      CORVANE_ASSIGN_OR_RETURN(auto ds, from_manifest(store_, std::move(group)));
      if (threads > 1) {
        CORVANE_ASSIGN_OR_RETURN(reader, column_split_scan(ds, std::min(kCompactionReadThreads, threads), 2));
      } else {
        CORVANE_ASSIGN_OR_RETURN(reader, ds.scan());
      }
    }
    while (true) {
      CORVANE_ASSIGN_OR_RETURN(auto b, reader->next());
      if (!b) break;
      CORVANE_TRY(writer.add(*b));
    }
  }
  CORVANE_ASSIGN_OR_RETURN(auto fragments, writer.finish());
  metrics.fragments_added += fragments.size();
  metrics.files_added += fragments.size();
  txn.new_fragments = std::move(fragments);
  // Index segments over the rewritten fragments are rebuilt on the version
  // the commit finally lands on, so none names a row that no longer exists.
  txn.finalize = [store = store_, removed = txn.removed_fragment_ids, cell_text = options.fts_cell_text](
                     const Manifest& base, Manifest& next) {
    return detail::reindex_after_rewrite(store, base, next, removed, cell_text);
  };
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store_, manifest_, std::move(txn), params.max_commit_attempts));
  CORVANE_ASSIGN_OR_RETURN(*this, from_manifest(store_, std::move(committed)));
  // The pointers in groups refer to fragments of the manifest the handle held before the commit,
  // so from here on only the number of groups may be used.
  if (groups.size() > 1) {
    // The next round groups again from the version just committed, and its counts are added to
    // this round's. Each round is its own commit: if a later one fails, the error is returned but
    // the earlier rounds stay in the table.
    CORVANE_ASSIGN_OR_RETURN(auto more, compact_files(options, params));
    metrics.fragments_removed += more.fragments_removed;
    metrics.fragments_added += more.fragments_added;
    metrics.files_removed += more.files_removed;
    metrics.files_added += more.files_added;
  }
  return metrics;
}

}  // namespace corvane::lance
