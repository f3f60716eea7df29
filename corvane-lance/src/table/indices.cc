// Index records of a version, building segments, and the Dataset index calls.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "corvane-base/src/uuid.h"
#include "corvane-lance/src/index/scalar_segment.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/parallel/read_ahead.h"
#include "corvane-lance/src/table/arrow_bridge.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-lance/src/table/internal.h"
#include "corvane-lance/src/table/page_range_scan.h"

namespace corvane::lance {

namespace {

// Threads that decode the column of a full-text build, and the page ranges
// they may read ahead of the tokenisers.
constexpr std::size_t kFullTextReadThreads = 3;
constexpr std::size_t kFullTextRangesAhead = 8;

// Asks a throwaway IndexInfo, so that index records and listed indices are classified by the same
// rule. nullopt means the kind was not recognised, and callers differ on it: index_candidates and
// the rebuilding calls pass such a segment over, while indices_build_segment treats it as inverted
// and then checks the type URL.
std::optional<IndexType> indices_kind(const std::optional<IndexDetails>& details) {
  IndexInfo probe;
  probe.details = details;
  return probe.type();
}

// Matches fields at any depth, nested ones too, and returns null for an unknown id. The pointer
// leads into `manifest.fields`, so it must not outlive the manifest or a change to that vector.
const LanceField* indices_field_by_id(const Manifest& manifest, std::int32_t id) {
  for (const auto& f : manifest.fields)
    if (f.id == id) return &f;
  return nullptr;
}

// Wall-clock time, because the value is stored as created_at_ms and has to mean the same in other
// processes. The system clock can be set back, so it does not prove which of two segments is
// newer.
std::uint64_t indices_now_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Builds one segment named `name` on the single field `field_id` over the
// fragments `fragment_ids` of `manifest`, with the kind and parameters of
// `details`; full-text text cells go through `cell_text` when it is set.
Result<IndexMetadata> indices_build_segment(const std::shared_ptr<objstore::ObjectStore>& store, const Manifest& manifest,
                                            const std::string& name, std::int32_t field_id, const IndexDetails& details,
                                            const std::vector<std::uint64_t>& fragment_ids,
                                            const FullTextCellText& cell_text) {
  const LanceField* lf = indices_field_by_id(manifest, field_id);
  if (!lf) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("index '{}' names field {} that the table lacks", name, field_id)));
  CORVANE_ASSIGN_OR_RETURN(auto schema, arrow_schema_from_lance(manifest.fields, manifest.schema_metadata));
  // `field` comes from `schema`, which is moved into the scan call below. Use it only before that
  // point, as the builders and page_range_scan do.
  const arrow::Field* field = schema.find(lf->name);
  if (!field) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("column '{}' is not a top-level column", lf->name)));
  std::unique_ptr<IndexSegmentBuilder> builder;
  // An unrecognised kind is sent to the inverted case on purpose: the type URL check there turns
  // it into an `unsupported` error before anything is read or written.
  switch (indices_kind(details).value_or(IndexType::inverted)) {
    case IndexType::btree: {
      CORVANE_ASSIGN_OR_RETURN(builder, make_scalar_segment_builder(IndexType::btree, *field));
      break;
    }
    case IndexType::bitmap: {
      CORVANE_ASSIGN_OR_RETURN(builder, make_scalar_segment_builder(IndexType::bitmap, *field));
      break;
    }
    case IndexType::inverted: {
      if (details.type_url != kInvertedDetailsTypeUrl)
        return std::unexpected(Error(ErrorKind::unsupported, fmt::format("index '{}' has a kind this library cannot build ({})", name, details.type_url)));
      CORVANE_ASSIGN_OR_RETURN(builder, make_inverted_segment_builder(*field, details.value, cell_text));
      break;
    }
  }
  // Narrowing a copy of the manifest is what limits the scan to the requested fragments. Ids the
  // manifest lacks drop out here, so asking for {1, 2, 9} of a table with fragments {1, 2, 3}
  // builds over {1, 2}. Coverage is therefore recorded from `subset` and not from `fragment_ids`.
  Manifest subset = manifest;
  std::set<std::uint64_t> wanted(fragment_ids.begin(), fragment_ids.end());
  std::erase_if(subset.fragments, [&](const Fragment& f) { return !wanted.contains(f.id); });
  std::unique_ptr<arrow::RecordBatchReader> reader;
  std::optional<ReadAheadBatches> ahead;
  // A full-text build tokenises on every build thread: its column is decoded
  // on a few threads too, a range of pages each, or the tokenisers wait for
  // one thread decoding large pages of text. Null cells, which the page
  // ranges may leave out, are not indexed anyway.
  const bool full_text = indices_kind(details).value_or(IndexType::inverted) == IndexType::inverted;
  // With 2 build threads 2 of them decode, with 8 only 3 do. An empty result is not an error:
  // `reader` then stays null and the plain scan below takes over.
  if (full_text && build_threads() > 1) {
    CORVANE_ASSIGN_OR_RETURN(auto ranged, page_range_scan(store, subset, field_id, *field,
                                                          std::min(kFullTextReadThreads, build_threads()),
                                                          kFullTextRangesAhead));
    if (ranged) reader = std::move(*ranged);
  }
  if (!reader) {
    ScanOptions options;
    // The row address travels with the value, since index entries have to lead back to rows.
    options.columns = {lf->name, std::string(kRowAddressColumn)};
    options.use_scalar_index = false;
    CORVANE_ASSIGN_OR_RETURN(reader, detail::scan_manifest(store, subset, std::make_shared<const arrow::Schema>(std::move(schema)), options));
    // With threads to spare, the next batches are read and decoded while the
    // builder works on the current one.
    if (build_threads() > 1) ahead.emplace(*reader, 2);
  }
  // Both kinds of reader end with an empty batch. An error from reading or from the builder
  // returns at once, before any metadata exists.
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto batch, ahead ? ahead->next() : reader->next());
    if (!batch) break;
    CORVANE_TRY(builder->add(*batch));
  }
  // `ahead` works on `*reader`, so it has to go first. Its declaration after `reader` gives the
  // same order when an error returns early.
  ahead.reset();
  // A fresh uuid gives each build its own directory, so a rebuild does not write over a segment
  // that an older version still names. The segment counts as part of the table only once a
  // manifest listing `meta` is committed.
  Uuid uuid = new_uuid_v4();
  CORVANE_ASSIGN_OR_RETURN(auto built, builder->finish(*store, "_indices/" + uuid.to_string()));
  IndexMetadata meta;
  // The record holds the 16 raw bytes, while the directory is named by their text form.
  // index_uuid_text turns one into the other, and the two must agree or the segment cannot be
  // found again.
  meta.uuid.assign(uuid.bytes.begin(), uuid.bytes.end());
  meta.fields = {field_id};
  meta.name = name;
  // This is the version whose rows were read, not the one a later commit creates.
  meta.dataset_version = manifest.version;
  std::vector<std::uint32_t> covered;
  // A fragment is recorded as covered even if it gave the builder no entries, for example when its
  // cells are all null. Otherwise optimize_indices would see it as missing and build for it again
  // on each call.
  for (const auto& f : subset.fragments) covered.push_back(static_cast<std::uint32_t>(f.id));
  std::sort(covered.begin(), covered.end());
  meta.fragment_bitmap = std::move(covered);
  // The details stored are those the builder returns with its index version, not the `details`
  // passed in.
  meta.details = std::move(built.first);
  meta.index_version = built.second;
  meta.created_at_ms = indices_now_ms();
  return meta;
}

IndexInfo indices_info(const Manifest& manifest, const IndexMetadata& m) {
  IndexInfo info;
  info.name = m.name;
  info.uuid = detail::index_uuid_text(m.uuid);
  info.field_ids = m.fields;
  for (auto id : m.fields) {
    const LanceField* f = indices_field_by_id(manifest, id);
    // An empty name stands in for a field the manifest no longer has, which keeps `columns` and
    // `field_ids` the same length and in step.
    info.columns.push_back(f ? f->name : std::string());
  }
  info.details = m.details;
  info.dataset_version = m.dataset_version;
  // A record without a fragment bitmap is listed as covering nothing, so first_rows_by_index
  // counts its fragments as not indexed.
  info.fragment_ids = m.fragment_bitmap.value_or(std::vector<std::uint32_t>{});
  info.index_version = m.index_version;
  info.created_at_ms = m.created_at_ms;
  return info;
}

}  // namespace

namespace detail {

std::string index_uuid_text(const std::string& raw) {
  Uuid u;
  std::copy_n(raw.begin(), std::min<std::size_t>(raw.size(), 16), u.bytes.begin());
  return u.to_string();
}

// Decodes afresh and returns a value the caller may change, as reindex_after_rewrite does.
// Read-only callers on hot paths use cached_index_section instead.
Result<IndexSection> load_index_section(const Manifest& manifest) {
  if (manifest.index_section.empty()) return IndexSection{};
  return decode_index_section(manifest.index_section);
}

// The decoded index section for its encoded bytes. Every scan with an
// indexable filter needs it, and one statement may start thousands of such
// scans (an index lookup per outer row of a join): decoding is done once per
// distinct section. Thread safe; forgets everything past a few entries.
Result<std::shared_ptr<const IndexSection>> cached_index_section(const Manifest& manifest) {
  // Shared by all datasets of the process. The key is the whole encoded section, so a changed
  // section misses the cache instead of finding an outdated entry, and versions with identical
  // sections share one.
  static std::mutex mu;
  static std::unordered_map<std::string, std::shared_ptr<const IndexSection>> sections;
  {
    // The lock is dropped before decoding so that a slow decode does not hold up other threads.
    // Two threads may then decode the same section: emplace keeps the first result, and the second
    // thread returns its own equal copy.
    std::lock_guard lock(mu);
    if (auto it = sections.find(manifest.index_section); it != sections.end()) return it->second;
  }
  CORVANE_ASSIGN_OR_RETURN(auto section, load_index_section(manifest));
  auto shared = std::make_shared<const IndexSection>(std::move(section));
  std::lock_guard lock(mu);
  // Checked before inserting, so the map holds at most 64 entries. Clearing it does not disturb
  // running scans, whose shared_ptr keeps their section alive.
  if (sections.size() >= 64) sections.clear();
  sections.emplace(manifest.index_section, shared);
  return shared;
}

// Gives, per fragment, the row offsets that may match the filter. A fragment absent from the map
// was not answered by an index and has to be scanned in full, while one present with an empty list
// has no matching row. Mixing up the two would lose rows or read needlessly.
Result<std::map<std::uint64_t, std::vector<std::uint32_t>>> index_candidates(
    const std::shared_ptr<objstore::ObjectStore>& store, const Manifest& manifest, const arrow::Schema& schema,
    const Filter& filter) {
  std::map<std::uint64_t, std::vector<std::uint32_t>> out;
  if (manifest.index_section.empty()) return out;
  auto queries = filter.index_queries(schema);
  if (queries.empty()) return out;
  CORVANE_ASSIGN_OR_RETURN(std::shared_ptr<const IndexSection> shared_section, cached_index_section(manifest));
  const IndexSection& section = *shared_section;
  std::map<std::uint64_t, std::uint64_t> fragment_rows;
  for (const auto& f : manifest.fragments) fragment_rows[f.id] = f.physical_rows;
  for (const auto& q : queries) {
    std::optional<std::int32_t> field_id;
    for (const auto& f : manifest.fields)
      if (f.parent_id == -1 && f.name == q.column) field_id = f.id;
    // A query that cannot be answered just narrows nothing; the other queries still count.
    if (!field_id) continue;
    std::map<std::uint64_t, std::vector<std::uint32_t>> found;
    for (const auto& seg : section.indices) {
      auto kind = indices_kind(seg.details);
      // Without a fragment bitmap there is no telling which fragments a missing hit speaks for, so
      // such a segment cannot rule out rows.
      if (seg.fields != std::vector<std::int32_t>{*field_id} || !seg.fragment_bitmap ||
          (kind != IndexType::btree && kind != IndexType::bitmap))
        continue;
      // A segment that cannot be read leaves its fragments to the full scan.
      auto addrs = scalar_segment_search(store, "_indices/" + detail::index_uuid_text(seg.uuid), *kind, q.query, fragment_rows);
      if (!addrs) continue;
      std::set<std::uint64_t> covered;
      for (auto id : *seg.fragment_bitmap)
        if (fragment_rows.contains(id)) {
          covered.insert(id);
          // Creates the empty list that marks the fragment as answered, even if no address below
          // falls in it.
          found[id];
        }
      // An address holds the fragment id in its upper 32 bits and the row offset in the lower:
      // 12884901893 is 3 * 2^32 + 5, so row 5 of fragment 3. Hits outside the covered fragments
      // are dropped.
      for (auto a : *addrs)
        if (covered.contains(a >> 32)) found[a >> 32].push_back(static_cast<std::uint32_t>(a & 0xffffffffu));
    }
    for (auto& [frag, rows] : found) {
      // Several segments or indices on the column may report the same row. Sorting is also what
      // set_intersection below requires of both lists.
      std::sort(rows.begin(), rows.end());
      rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
      auto it = out.find(frag);
      if (it == out.end()) {
        out.emplace(frag, std::move(rows));
        continue;
      }
      std::vector<std::uint32_t> both;
      // The queries must all hold, so lists for the same fragment are intersected: {1, 4, 7} and
      // {4, 7, 9} leave {4, 7}. A fragment answered by one query alone keeps that query's list.
      std::set_intersection(it->second.begin(), it->second.end(), rows.begin(), rows.end(), std::back_inserter(both));
      it->second = std::move(both);
    }
  }
  return out;
}

// Brings the index section of `next` in line with its fragments, so `next.fragments` must be final
// before the call. Segments that touch no removed fragment keep their files and uuid; the affected
// ones are merged by name into one rebuilt segment.
Status reindex_after_rewrite(const std::shared_ptr<objstore::ObjectStore>& store, const Manifest& base, Manifest& next,
                             const std::vector<std::uint64_t>& removed, const FullTextCellText& cell_text) {
  if (next.index_section.empty()) return {};
  CORVANE_ASSIGN_OR_RETURN(auto section, load_index_section(next));
  std::set<std::uint64_t> gone(removed.begin(), removed.end());
  std::set<std::uint64_t> old_ids;
  for (const auto& f : base.fragments) old_ids.insert(f.id);
  std::vector<std::uint64_t> added;
  for (const auto& f : next.fragments)
    if (!old_ids.contains(f.id)) added.push_back(f.id);
  auto affected = [&](const IndexMetadata& m) {
    // With no bitmap, nothing shows that the segment avoids the removed fragments, so it counts as
    // affected.
    if (!m.fragment_bitmap) return true;
    return std::any_of(m.fragment_bitmap->begin(), m.fragment_bitmap->end(), [&](std::uint32_t id) { return gone.contains(id); });
  };
  std::vector<IndexMetadata> kept;
  std::set<std::string> done;
  for (std::size_t i = 0; i < section.indices.size(); ++i) {
    const auto& m = section.indices[i];
    if (!affected(m)) {
      kept.push_back(m);
      continue;
    }
    if (done.contains(m.name)) continue;
    done.insert(m.name);
    // Every affected segment of this name becomes one rebuilt segment.
    std::set<std::uint64_t> cover(added.begin(), added.end());
    const IndexMetadata* last = &m;
    // Starting at `i` is enough, as an earlier affected segment of this name would already have
    // put it in `done`. With fragments 2 and 3 removed and 7 added, segments over {1, 2} and {3,
    // 4} become one over {1, 4, 7}.
    for (std::size_t j = i; j < section.indices.size(); ++j) {
      const auto& other = section.indices[j];
      if (other.name != m.name || !affected(other)) continue;
      last = &other;
      for (auto id : other.fragment_bitmap.value_or(std::vector<std::uint32_t>{}))
        if (!gone.contains(id)) cover.insert(id);
    }
    bool buildable = last->details && last->fields.size() == 1 && indices_kind(last->details).has_value();
    if (!buildable) continue;  // contents name rows that no longer exist
    std::vector<std::uint64_t> ids(cover.begin(), cover.end());
    // Built from `next`, because the added fragments do not exist in `base`.
    CORVANE_ASSIGN_OR_RETURN(auto rebuilt,
                             indices_build_segment(store, next, m.name, last->fields[0], *last->details, ids, cell_text));
    kept.push_back(std::move(rebuilt));
  }
  section.indices = std::move(kept);
  // Written last, so a failed rebuild leaves the section of `next` as it was.
  next.index_section = encode_index_section(section);
  return {};
}

}  // namespace detail

// Builds the segment first and commits afterwards, so that no version names files that are not yet
// written. The object moves on to the new version only if both succeed.
Status Dataset::create_index(const IndexRequest& request) {
  if (request.columns.size() != 1)
    return std::unexpected(Error(ErrorKind::invalid_request,
                                 fmt::format("an index covers exactly one column; {} were given", request.columns.size())));
  const std::string& column = request.columns.front();
  const LanceField* field = nullptr;
  for (const auto& f : manifest_.fields)
    if (f.parent_id == -1 && f.name == column) field = &f;
  if (!field) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("column '{}' does not exist in the table", column)));
  // An unnamed index on `title` becomes `title_idx`.
  std::string name = request.name.empty() ? column + "_idx" : request.name;
  IndexDetails details;
  switch (request.type) {
    case IndexType::btree: details.type_url = kBTreeDetailsTypeUrl; break;
    case IndexType::bitmap: details.type_url = kBitmapDetailsTypeUrl; break;
    case IndexType::inverted:
      details.type_url = kInvertedDetailsTypeUrl;
      details.value = request.inverted_details.value_or(std::string());
      break;
    default:
      return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("unknown index type {}", static_cast<int>(request.type))));
  }
  CORVANE_ASSIGN_OR_RETURN(auto section, detail::load_index_section(manifest_));
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::index;
  // An index may consist of several segments under one name, so replacing it removes them all.
  // Removal and addition share one transaction, which leaves no version without the index in
  // between.
  for (const auto& e : section.indices) {
    if (e.name != name) continue;
    if (!request.replace)
      return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("Index name '{}' already exists", name)).with_detail(Detail::already_exists));
    txn.removed_index_uuids.push_back(e.uuid);
  }
  std::vector<std::uint64_t> ids;
  for (const auto& f : manifest_.fragments) ids.push_back(f.id);
  auto built = indices_build_segment(store_, manifest_, name, field->id, details, ids, request.fts_cell_text);
  if (!built) return std::unexpected(std::move(built.error()).context(fmt::format("create index '{}'", name)));
  txn.new_indices.push_back(std::move(*built));
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store_, manifest_, std::move(txn), WriteParams{}.max_commit_attempts));
  // Replaces the whole object, manifest included, so pointers into the old manifest, such as
  // `field`, must not be used past here.
  CORVANE_ASSIGN_OR_RETURN(*this, from_manifest(store_, std::move(committed)));
  return {};
}

// One entry per segment, so an index of three segments appears three times under the same name.
// The entries are copies and stay valid after the cache is cleared or the dataset changes.
Result<std::vector<IndexInfo>> Dataset::list_indices() const {
  CORVANE_ASSIGN_OR_RETURN(auto section, detail::cached_index_section(manifest_));
  std::vector<IndexInfo> out;
  out.reserve(section->indices.size());
  for (const auto& m : section->indices) out.push_back(indices_info(manifest_, m));
  return out;
}

// An unknown name gives an empty list, where drop_index reports not_found.
Result<std::vector<IndexInfo>> Dataset::indices_named(std::string_view name) const {
  CORVANE_ASSIGN_OR_RETURN(auto all, list_indices());
  std::erase_if(all, [&](const IndexInfo& i) { return i.name != name; });
  return all;
}

Status Dataset::drop_index(std::string_view name) {
  CORVANE_ASSIGN_OR_RETURN(auto section, detail::load_index_section(manifest_));
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::index;
  for (const auto& e : section.indices)
    if (e.name == name) txn.removed_index_uuids.push_back(e.uuid);
  if (txn.removed_index_uuids.empty())
    return std::unexpected(Error(ErrorKind::not_found, fmt::format("Index '{}' does not exist", name)).with_detail(Detail::not_found));
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store_, manifest_, std::move(txn), WriteParams{}.max_commit_attempts));
  CORVANE_ASSIGN_OR_RETURN(*this, from_manifest(store_, std::move(committed)));
  return {};
}

// Gives each index one further segment over the fragments none of its segments covers, leaving
// existing segments alone. With fragments {0, 1, 2, 3} and segments over {0, 1} and {2}, only
// fragment 3 is read.
Status Dataset::optimize_indices(const OptimizeIndicesOptions& options) {
  if (options.num_indices_to_merge != 0)
    return std::unexpected(Error(ErrorKind::unsupported, "merging index segments is not supported; use num_indices_to_merge = 0"));
  CORVANE_ASSIGN_OR_RETURN(auto section, detail::load_index_section(manifest_));
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::index;
  std::set<std::string> seen;
  for (const auto& first : section.indices) {
    // The first segment of a name handles the whole index; later ones are skipped, or the same
    // fragments would be built twice.
    if (!seen.insert(first.name).second) continue;
    std::set<std::uint64_t> covered;
    const IndexMetadata* last = nullptr;
    for (const auto& e : section.indices) {
      if (e.name != first.name) continue;
      // The last segment listed supplies the field and parameters for the new one.
      last = &e;
      for (auto id : e.fragment_bitmap.value_or(std::vector<std::uint32_t>{})) covered.insert(id);
    }
    std::vector<std::uint64_t> missing;
    for (const auto& f : manifest_.fragments)
      if (!covered.contains(f.id)) missing.push_back(f.id);
    if (missing.empty()) continue;
    if (!last->details || last->fields.size() != 1 || !indices_kind(last->details))
      continue;  // a kind this library cannot build stays as it is
    auto built = indices_build_segment(store_, manifest_, first.name, last->fields[0], *last->details, missing,
                                       options.fts_cell_text);
    if (!built) return std::unexpected(std::move(built.error()).context(fmt::format("optimize index '{}'", first.name)));
    txn.new_indices.push_back(std::move(*built));
  }
  // With nothing to add, no new version is made. Otherwise all indices are committed together, so
  // one failed build above leaves the table unchanged.
  if (txn.new_indices.empty()) return {};
  CORVANE_ASSIGN_OR_RETURN(auto committed, detail::commit_transaction(*store_, manifest_, std::move(txn), WriteParams{}.max_commit_attempts));
  CORVANE_ASSIGN_OR_RETURN(*this, from_manifest(store_, std::move(committed)));
  return {};
}

}  // namespace corvane::lance
