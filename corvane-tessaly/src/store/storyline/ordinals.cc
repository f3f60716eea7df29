/*
 * Answers questions about a runs table version from one streamed scan, whose outcome is kept in a
 * process-wide list behind a mutex. Both reads go through scan_runs_version, which looks in that
 * list before it opens the table, while remember_storyline_runs_version adds an entry without
 * scanning by extending the entry of the base version. Entries are not changed once stored and are
 * handed out as shared pointers, so a reader can go on using one after it has been evicted. The
 * import tally stands apart and works only on the caller's set and counter.
 */
#include "corvane-tessaly/src/store/storyline/ordinals.h"

#include <algorithm>
#include <deque>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/core.h>

#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/storyline/layout.h"
#include "corvane-tessaly/src/store/storyline/maintenance.h"
#include "corvane-tessaly/src/store/storyline/pinned_read.h"

namespace corvane::tessaly {

namespace {

constexpr std::string_view kOrdinalInvalid = "Storyline runs storage_ordinal column is missing or invalid";

}  // namespace

namespace {

// What is known of one runs table version: the sorted hashes of its
// document ids and its largest storage ordinal.
struct RunsVersionMemo {
  std::string location;
  std::uint64_t version = 0;
  // Kept in ascending order, which both the binary search and the merge rely on. Equal values may
  // occur when two ids collide.
  std::vector<std::uint64_t> id_hashes;
  // Empty means the version has no rows, which is different from 0, a valid ordinal.
  std::optional<std::int64_t> max_ordinal;
};
using RunsMemoPtr = std::shared_ptr<const RunsVersionMemo>;

// A handful of versions is enough: an import moves one table forward.
constexpr std::size_t kRunsMemoCapacity = 4;

std::mutex& runs_memo_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Newest entry first; access only while holding runs_memo_mutex(). Lookups do not reorder the
// list, so eviction follows the order of storing, not of use.
std::deque<RunsMemoPtr>& runs_memos() {
  static std::deque<RunsMemoPtr> memos;
  return memos;
}

// The standard promises equal std::hash results only within one run of the program, so these
// values must not be written to storage.
std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

RunsMemoPtr find_runs_memo(std::string_view location, std::uint64_t version) {
  std::lock_guard lock(runs_memo_mutex());
  for (const RunsMemoPtr& memo : runs_memos()) {
    if (memo->version == version && memo->location == location) return memo;
  }
  return nullptr;
}

// Drops an existing entry for the same location and version first, so that one version takes one
// slot and does not push out others.
void store_runs_memo(RunsMemoPtr memo) {
  std::lock_guard lock(runs_memo_mutex());
  auto& memos = runs_memos();
  std::erase_if(memos, [&](const RunsMemoPtr& m) { return m->version == memo->version && m->location == memo->location; });
  memos.push_front(std::move(memo));
  while (memos.size() > kRunsMemoCapacity) memos.pop_back();
}

// One streamed scan of the two columns of the table at `version`.
Result<RunsMemoPtr> scan_runs_version(std::string_view runs_location, std::uint64_t runs_version) {
  // The lock is not held during the scan below, so two threads asking for a new version at once
  // may both scan it; the later store then replaces an equal entry.
  if (RunsMemoPtr known = find_runs_memo(runs_location, runs_version)) return known;
  CORVANE_ASSIGN_OR_RETURN(lance::Dataset table, open_storyline_table_gated(runs_location, runs_version));
  for (const char* column : {"storage_ordinal", "document_id"}) {
    if (!table.schema()->field_index(column)) {
      return fail(Error(fmt::format("column '{}' does not exist", column))
                      .context(fmt::format("project Storyline Lance table {}", runs_location)));
    }
  }
  lance::ScanOptions options;
  options.columns = {"storage_ordinal", "document_id"};
  auto reader = table.scan(options);
  if (!reader) {
    return fail(std::move(reader).error().context(fmt::format("scan Storyline Lance table {}", runs_location)));
  }
  auto memo = std::make_shared<RunsVersionMemo>();
  memo->location = std::string(runs_location);
  memo->version = runs_version;
  for (;;) {
    auto next = (*reader)->next();
    if (!next) {
      return fail(std::move(next).error().context(fmt::format("read Storyline Lance table {}", runs_location)));
    }
    // A successful result that holds no batch marks the end of the stream, as opposed to the error
    // handled above.
    if (!*next) break;
    const arrow::Array* column = (*next)->column_by_name("storage_ordinal");
    if (column == nullptr) return fail(std::string(kOrdinalInvalid));
    auto values = column->as<arrow::Int64Array>();
    if (!values) return fail(std::string(kOrdinalInvalid));
    const arrow::Array* id_column = (*next)->column_by_name("document_id");
    auto ids = id_column ? id_column->as<arrow::StringArray>() : std::nullopt;
    if (!ids) return fail("Storyline runs document_id column is missing or invalid");
    // The loop below reads both columns with one row index, bounded by the length of the ordinals
    // alone.
    if (ids->length() != values->length()) {
      return fail("Storyline storage ordinal projection has inconsistent lengths");
    }
    for (std::int64_t i = 0; i < values->length(); ++i) {
      const std::int64_t v = values->value(i);
      if (v < 0) return fail("negative Storyline storage ordinal");
      if (!memo->max_ordinal || v > *memo->max_ordinal) memo->max_ordinal = v;
      memo->id_hashes.push_back(id_hash(ids->view(i)));
    }
  }
  // Sorting and storing wait until the last batch is in, so a scan that fails half-way leaves no
  // partial entry that would make committed ids look absent.
  std::sort(memo->id_hashes.begin(), memo->id_hashes.end());
  RunsMemoPtr shared = std::move(memo);
  store_runs_memo(shared);
  return shared;
}

}  // namespace

Result<std::int64_t> next_storage_ordinal(std::string_view runs_location, std::uint64_t runs_version) {
  CORVANE_ASSIGN_OR_RETURN(RunsMemoPtr memo, scan_runs_version(runs_location, runs_version));
  if (!memo->max_ordinal) return 0;
  // Adding 1 to the largest int64 would be undefined behaviour. Otherwise the result is one past
  // the maximum and gaps are not refilled: ordinals 0, 1 and 5 give 6.
  if (*memo->max_ordinal == std::numeric_limits<std::int64_t>::max()) return fail("Storyline storage ordinal overflow");
  return *memo->max_ordinal + 1;
}

Result<std::unordered_map<std::string, std::int64_t>> committed_run_map(std::string_view runs_location,
                                                                       std::uint64_t runs_version,
                                                                       const std::set<std::string>& ids) {
  std::unordered_map<std::string, std::int64_t> map;
  if (ids.empty()) return map;
  CORVANE_ASSIGN_OR_RETURN(RunsMemoPtr memo, scan_runs_version(runs_location, runs_version));
  // Only ids whose hash the version holds can be committed; the table is
  // asked about those alone.
  std::set<std::string> candidates;
  for (const std::string& id : ids) {
    // An absent hash proves that the id is not committed, while a present one may be a collision
    // and only makes the id a candidate. If of a, b and c only the hash of b is found, the table
    // is asked about b alone; were that a collision, no row would come back and the map would stay
    // empty.
    if (std::binary_search(memo->id_hashes.begin(), memo->id_hashes.end(), id_hash(id))) candidates.insert(id);
  }
  if (candidates.empty()) return map;
  CORVANE_ASSIGN_OR_RETURN(auto batches,
                           read_storyline_table_at_version(runs_location, runs_version,
                                                           {"document_id", "storage_ordinal"},
                                                           document_id_in_list(candidates)));
  for (const arrow::RecordBatch& batch : batches) {
    const arrow::Array* id_column = batch.column_by_name("document_id");
    auto id_values = id_column ? id_column->as<arrow::StringArray>() : std::nullopt;
    if (!id_values) return fail("Storyline runs document_id column is missing or invalid");
    const arrow::Array* ordinal_column = batch.column_by_name("storage_ordinal");
    auto ordinals = ordinal_column ? ordinal_column->as<arrow::Int64Array>() : std::nullopt;
    if (!ordinals) return fail(std::string(kOrdinalInvalid));
    if (id_values->length() != ordinals->length()) {
      return fail("Storyline storage ordinal projection has inconsistent lengths");
    }
    for (std::int64_t i = 0; i < id_values->length(); ++i) {
      std::string id(id_values->view(i));
      const std::int64_t ordinal = ordinals->value(i);
      if (ordinal < 0) return fail(fmt::format("negative storage ordinal for '{}'", id));
      // emplace refuses a second row with the same id, so a table with two runs for one document
      // fails here instead of one ordinal silently winning.
      if (!map.emplace(id, ordinal).second) {
        return fail(fmt::format("duplicate Storyline run for document_id '{}'", id));
      }
    }
  }
  return map;
}

// Later reads trust the entry without opening the table, so the arguments must describe exactly
// what was written. An id left out of `ids` would afterwards be treated as not committed.
void remember_storyline_runs_version(std::string_view location, std::uint64_t version,
                                     std::optional<std::pair<std::string, std::uint64_t>> base,
                                     const std::set<std::string>& ids, std::optional<std::int64_t> max_ordinal) {
  auto memo = std::make_shared<RunsVersionMemo>();
  memo->location = std::string(location);
  memo->version = version;
  std::vector<std::uint64_t> added;
  added.reserve(ids.size());
  for (const std::string& id : ids) added.push_back(id_hash(id));
  std::sort(added.begin(), added.end());
  if (base) {
    RunsMemoPtr known = find_runs_memo(base->first, base->second);
    // Without the base entry only the new hashes are known, and storing those would hide the older
    // rows. Giving up costs no more than a scan at the next read.
    if (!known) return;
    memo->id_hashes.reserve(known->id_hashes.size() + added.size());
    // Merging two sorted lists keeps the order without a new sort: {2, 9} and {5} become {2, 5,
    // 9}.
    std::merge(known->id_hashes.begin(), known->id_hashes.end(), added.begin(), added.end(),
               std::back_inserter(memo->id_hashes));
    memo->max_ordinal = known->max_ordinal;
  } else {
    memo->id_hashes = std::move(added);
  }
  // The maximum can only rise: on a base of 9, an argument of 12 gives 12, while 3 or nullopt
  // leaves 9.
  if (max_ordinal && (!memo->max_ordinal || *max_ordinal > *memo->max_ordinal)) memo->max_ordinal = max_ordinal;
  store_runs_memo(std::move(memo));
}

// The caller must pass the same `seen` and `count` for the whole import, since duplicates are
// found only among identities already entered there.
Status tally_import_document(StorylineDocument document, std::set<std::string>& seen, std::uint64_t& count) {
  std::string identity(storyline_document_identity(document));
  if (!seen.insert(std::move(identity)).second) {
    return fail(ErrorKind::invalid_request, "import contains duplicate document_id");
  }
  if (count == std::numeric_limits<std::uint64_t>::max()) return fail("import document count overflow");
  ++count;
  return {};
}

}  // namespace corvane::tessaly
