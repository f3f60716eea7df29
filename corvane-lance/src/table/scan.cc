#include <algorithm>
#include <map>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "corvane-lance/src/table/arrow_bridge.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-lance/src/table/internal.h"

namespace corvane::lance {

namespace {

// Field id -> (file, column) of one fragment: a few dozen entries at most,
// looked up by a walk, and built per scan without a node per field.
class FieldColumns {
 public:
  using Entry = std::pair<std::int32_t, std::pair<std::size_t, std::size_t>>;
  using const_iterator = std::vector<Entry>::const_iterator;
  // Sets the place of field `id`; a later file's place replaces an earlier one.
  void set(std::int32_t id, std::pair<std::size_t, std::size_t> place) {
    for (Entry& e : entries_)
      if (e.first == id) {
        e.second = place;
        return;
      }
    entries_.emplace_back(id, place);
  }
  const_iterator find(std::int32_t id) const {
    return std::find_if(entries_.begin(), entries_.end(), [id](const Entry& e) { return e.first == id; });
  }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// Opened data files of one fragment and where each field's column lives.
struct ScanFragmentFiles {
  std::vector<std::unique_ptr<LanceFileReader>> readers;
  FieldColumns field_column;
};

Result<ScanFragmentFiles> scan_open_fragment(const std::shared_ptr<objstore::ObjectStore>& store, const Fragment& fragment,
                                             detail::VersionReadCache* reads) {
  ScanFragmentFiles out;
  for (std::size_t f = 0; f < fragment.files.size(); ++f) {
    const auto& file = fragment.files[f];
    if (file.base_id) return std::unexpected(Error(ErrorKind::unsupported, "data files under other base paths are not supported"));
    std::optional<std::uint64_t> size;
    if (file.file_size_bytes > 0) size = file.file_size_bytes;
    std::unique_ptr<LanceFileReader> reader;
    if (reads) {
      CORVANE_ASSIGN_OR_RETURN(reader, reads->open(store, "data/" + file.path, size));
    } else {
      CORVANE_ASSIGN_OR_RETURN(reader, LanceFileReader::open(store, "data/" + file.path, size, true));
    }
    for (std::size_t i = 0; i < file.fields.size(); ++i) {
      std::int32_t column = i < file.column_indices.size() ? file.column_indices[i] : static_cast<std::int32_t>(i);
      if (file.fields[i] < 0 || column < 0) continue;
      out.field_column.set(file.fields[i], {f, static_cast<std::size_t>(column)});
    }
    out.readers.push_back(std::move(reader));
  }
  return out;
}

class LanceScanner final : public arrow::RecordBatchReader {
 public:
  static Result<std::unique_ptr<LanceScanner>> make(std::shared_ptr<objstore::ObjectStore> store,
                                                    std::shared_ptr<const Manifest> manifest, arrow::SchemaPtr schema,
                                                    ScanOptions options,
                                                    std::shared_ptr<detail::VersionReadCache> reads = nullptr) {
    auto s = std::unique_ptr<LanceScanner>(new LanceScanner());
    s->store_ = std::move(store);
    s->reads_ = std::move(reads);
    s->manifest_ = std::move(manifest);
    s->table_schema_ = std::move(schema);
    s->options_ = std::move(options);
    if (s->options_.batch_size == 0) s->options_.batch_size = 8192;
    std::vector<std::string> names = s->options_.columns;
    if (names.empty()) names = s->table_schema_->field_names();
    arrow::Schema out;
    for (const auto& n : names) {
      if (n == kRowAddressColumn || n == kRowIdColumn) {
        s->outputs_.push_back({n == kRowAddressColumn ? Output::Kind::row_address : Output::Kind::row_id, 0});
        out.fields.push_back(arrow::field(n, arrow::uint64(), false));
        continue;
      }
      auto idx = s->table_schema_->field_index(n);
      if (!idx) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("column '{}' does not exist in the table", n)));
      s->outputs_.push_back({Output::Kind::field, *idx});
      out.fields.push_back(s->table_schema_->fields[*idx]);
    }
    if (s->options_.with_row_id) {
      s->outputs_.push_back({Output::Kind::row_id, 0});
      out.fields.push_back(arrow::field(std::string(kRowIdColumn), arrow::uint64(), false));
    }
    if (s->options_.with_row_address) {
      s->outputs_.push_back({Output::Kind::row_address, 0});
      out.fields.push_back(arrow::field(std::string(kRowAddressColumn), arrow::uint64(), false));
    }
    s->schema_ = std::make_shared<const arrow::Schema>(std::move(out));
    if (s->options_.filter && !s->options_.filter->empty()) {
      CORVANE_ASSIGN_OR_RETURN(auto f, Filter::parse(*s->options_.filter));
      for (const auto& c : f.columns()) {
        if (c == kRowAddressColumn || c == kRowIdColumn) {
          s->filter_reads_row_address_ = true;
          continue;
        }
        auto idx = s->table_schema_->field_index(c);
        if (!idx) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("filter references unknown column '{}'", c)));
        if (std::find(s->filter_fields_.begin(), s->filter_fields_.end(), *idx) == s->filter_fields_.end())
          s->filter_fields_.push_back(*idx);
      }
      if (s->options_.use_scalar_index) {
        if (s->reads_) s->restricted_owner_ = s->reads_->candidates(f.text());
        if (!s->restricted_owner_) {
          CORVANE_ASSIGN_OR_RETURN(auto found, detail::index_candidates(s->store_, *s->manifest_, *s->table_schema_, f));
          s->restricted_owner_ = std::make_shared<const detail::VersionReadCache::Candidates>(std::move(found));
          if (s->reads_) s->reads_->keep_candidates(f.text(), s->restricted_owner_);
        }
        s->restricted_ = s->restricted_owner_.get();
        s->index_decides_ = f.index_query_is_exact(*s->table_schema_);
      }
      s->filter_ = std::move(f);
    }
    s->remaining_limit_ = s->options_.limit;
    s->to_skip_ = s->options_.offset;
    return s;
  }

  const arrow::SchemaPtr& schema() const override { return schema_; }

  // Counts the rows the scan would return without building any batch.
  Result<std::uint64_t> count() {
    count_only_ = true;
    CORVANE_ASSIGN_OR_RETURN(auto batch, next());
    (void)batch;  // always empty when counting
    return counted_;
  }

  Result<std::optional<arrow::RecordBatch>> next() override {
    while (true) {
      if (remaining_limit_ && *remaining_limit_ == 0) return std::optional<arrow::RecordBatch>{};
      if (fragment_index_ >= manifest_->fragments.size()) return std::optional<arrow::RecordBatch>{};
      const Fragment& fragment = manifest_->fragments[fragment_index_];
      if (!files_) {
        auto restricted = restricted_->find(fragment.id);
        restriction_ = restricted == restricted_->end() ? nullptr : &restricted->second;
        // An index showed that no row of this fragment can match.
        if (restriction_ && restriction_->empty()) {
          ++fragment_index_;
          continue;
        }
        // A fragment lying wholly inside the offset is skipped without reading.
        if (!filter_ && to_skip_ >= fragment.live_rows()) {
          to_skip_ -= fragment.live_rows();
          ++fragment_index_;
          continue;
        }
        CORVANE_ASSIGN_OR_RETURN(auto files, scan_open_fragment(store_, fragment, reads_.get()));
        files_ = std::move(files);
        CORVANE_ASSIGN_OR_RETURN(deleted_, detail::load_deleted_rows(*store_, fragment));
        row_ = 0;
      }
      if (restriction_) {
        // Go straight to the next row the index left as a candidate.
        auto next_row = std::lower_bound(restriction_->begin(), restriction_->end(), row_);
        row_ = next_row == restriction_->end() ? fragment.physical_rows : std::max<std::uint64_t>(row_, *next_row);
      }
      if (row_ >= fragment.physical_rows) {
        files_.reset();
        ++fragment_index_;
        continue;
      }
      std::uint64_t count = std::min(options_.batch_size, fragment.physical_rows - row_);
      if (restriction_) {
        // Decode no further than the last candidate of this window: an
        // index lookup often leaves a few rows at the front of it.
        auto past = std::lower_bound(restriction_->begin(), restriction_->end(), row_ + count);
        if (past != restriction_->begin()) count = std::min<std::uint64_t>(count, *(past - 1) - row_ + 1);
      }
      auto batch = read_chunk(fragment, row_, count);
      row_ += count;
      if (!batch) return std::unexpected(std::move(batch.error()));
      if (*batch) return batch;
    }
  }

 private:
  struct Output {
    enum class Kind : std::uint8_t { field, row_id, row_address } kind;
    std::size_t field = 0;
  };

  Result<ColumnData> read_field(const Fragment& fragment, std::size_t field_index, std::uint64_t start, std::uint64_t count) {
    const auto& lf = manifest_->fields[field_index];
    const auto& af = table_schema_->fields[field_index];
    CORVANE_ASSIGN_OR_RETURN(auto target, decode_target_for(af.type));
    auto it = files_->field_column.find(lf.id);
    if (it == files_->field_column.end()) {
      // A field added after this fragment was written reads as null.
      ColumnData c;
      c.kind = target.kind;
      c.byte_width = target.byte_width;
      c.length = count;
      c.validity.assign((count + 7) / 8, 0);
      if (target.kind == PhysicalKind::variable) c.offsets.assign(count + 1, 0);
      else if (target.kind == PhysicalKind::boolean) c.values.assign((count + 7) / 8, '\0');
      else c.values.assign(count * target.byte_width, '\0');
      (void)fragment;
      return c;
    }
    return files_->readers[it->second.first]->read_column(it->second.second, target, start, count);
  }

  Result<std::optional<arrow::RecordBatch>> read_chunk(const Fragment& fragment, std::uint64_t start, std::uint64_t count) {
    std::vector<std::uint64_t> candidates;
    if (restriction_) {
      auto it = std::lower_bound(restriction_->begin(), restriction_->end(), start);
      for (; it != restriction_->end() && *it < start + count; ++it)
        if (!deleted_.contains(*it)) candidates.push_back(*it - start);
    } else if (deleted_.empty()) {
      candidates.resize(count);
      for (std::uint64_t i = 0; i < count; ++i) candidates[i] = i;
    } else {
      candidates.reserve(count);
      for (std::uint64_t i = 0; i < count; ++i)
        if (!deleted_.contains(static_cast<std::uint32_t>(start + i))) candidates.push_back(i);
    }
    if (candidates.empty()) return std::optional<arrow::RecordBatch>{};
    std::map<std::size_t, ColumnData> cache;
    auto column = [&](std::size_t field_index) -> Result<const ColumnData*> {
      auto it = cache.find(field_index);
      if (it != cache.end()) return &it->second;
      CORVANE_ASSIGN_OR_RETURN(auto c, read_field(fragment, field_index, start, count));
      return &cache.emplace(field_index, std::move(c)).first->second;
    };
    std::vector<std::uint64_t> selected;
    // Where an index answered the whole filter, its candidates are the rows
    // the filter accepts: the filter's columns need not be read for it.
    if (filter_ && !(index_decides_ && restriction_)) {
      arrow::Schema fs;
      std::vector<arrow::Array> arrays;
      const bool every_row = candidates.size() == count;
      for (auto fi : filter_fields_) {
        CORVANE_ASSIGN_OR_RETURN(const ColumnData* c, column(fi));
        // A column no output needs (all of them when counting) moves into the filter's batch.
        bool output_needs = false;
        if (!count_only_)
          for (const auto& out : outputs_) output_needs |= out.kind == Output::Kind::field && out.field == fi;
        ColumnData values = !every_row ? c->take(candidates) : output_needs ? *c : std::move(cache.find(fi)->second);
        CORVANE_ASSIGN_OR_RETURN(auto a, array_from_column(std::move(values), table_schema_->fields[fi].type));
        fs.fields.push_back(table_schema_->fields[fi].with_nullable(true));
        arrays.push_back(std::move(a));
      }
      if (filter_reads_row_address_) {
        std::vector<std::uint64_t> addrs;
        for (auto c : candidates) addrs.push_back((fragment.id << 32) | (start + c));
        fs.fields.push_back(arrow::field(std::string(kRowAddressColumn), arrow::uint64(), false));
        arrays.push_back(detail::owned_u64_array(addrs));
        fs.fields.push_back(arrow::field(std::string(kRowIdColumn), arrow::uint64(), false));
        arrays.push_back(detail::owned_u64_array(std::move(addrs)));
      }
      CORVANE_ASSIGN_OR_RETURN(auto fb, arrow::RecordBatch::make(std::make_shared<const arrow::Schema>(std::move(fs)),
                                                                 std::move(arrays), static_cast<std::int64_t>(candidates.size())));
      CORVANE_ASSIGN_OR_RETURN(auto rows, filter_->select(fb));
      selected.resize(rows.size());
      for (std::size_t i = 0; i < rows.size(); ++i) selected[i] = candidates[rows[i]];
    } else {
      selected = std::move(candidates);
    }
    if (to_skip_ > 0) {
      std::uint64_t drop = std::min<std::uint64_t>(to_skip_, selected.size());
      selected.erase(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(drop));
      to_skip_ -= drop;
    }
    if (remaining_limit_ && selected.size() > *remaining_limit_) selected.resize(*remaining_limit_);
    if (selected.empty()) return std::optional<arrow::RecordBatch>{};
    if (remaining_limit_) *remaining_limit_ -= selected.size();
    if (count_only_) {
      counted_ += selected.size();
      return std::optional<arrow::RecordBatch>{};
    }
    std::vector<arrow::Array> arrays;
    for (std::size_t o = 0; o < outputs_.size(); ++o) {
      const auto& out = outputs_[o];
      if (out.kind != Output::Kind::field) {
        std::vector<std::uint64_t> addrs;
        for (auto s : selected) addrs.push_back((fragment.id << 32) | (start + s));
        arrays.push_back(detail::owned_u64_array(std::move(addrs)));
        continue;
      }
      CORVANE_ASSIGN_OR_RETURN(const ColumnData* c, column(out.field));
      // Every row of the chunk survives: hand the decoded column over whole.
      const bool every_row = selected.size() == count;
      bool used_again = false;
      for (std::size_t later = o + 1; later < outputs_.size(); ++later)
        used_again |= outputs_[later].kind == Output::Kind::field && outputs_[later].field == out.field;
      ColumnData values = !every_row ? c->take(selected) : used_again ? *c : std::move(cache.find(out.field)->second);
      CORVANE_ASSIGN_OR_RETURN(auto a, array_from_column(std::move(values), table_schema_->fields[out.field].type));
      arrays.push_back(std::move(a));
    }
    CORVANE_ASSIGN_OR_RETURN(auto batch, arrow::RecordBatch::make(schema_, std::move(arrays), static_cast<std::int64_t>(selected.size())));
    return std::optional<arrow::RecordBatch>(std::move(batch));
  }

  std::shared_ptr<objstore::ObjectStore> store_;
  std::shared_ptr<detail::VersionReadCache> reads_;  // may be null
  // The version read; never changed, so scans of one handle share it.
  std::shared_ptr<const Manifest> manifest_;
  arrow::SchemaPtr table_schema_;
  arrow::SchemaPtr schema_;
  ScanOptions options_;
  std::vector<Output> outputs_;
  std::optional<Filter> filter_;
  std::vector<std::size_t> filter_fields_;
  bool filter_reads_row_address_ = false;
  // The filter is one comparison a scalar index states exactly (see
  // Filter::index_query_is_exact): on fragments the index covers, its
  // candidates are the answer.
  bool index_decides_ = false;
  bool count_only_ = false;
  std::uint64_t counted_ = 0;
  std::optional<std::uint64_t> remaining_limit_;
  std::uint64_t to_skip_ = 0;
  std::size_t fragment_index_ = 0;
  std::optional<ScanFragmentFiles> files_;
  std::set<std::uint32_t> deleted_;
  std::uint64_t row_ = 0;
  // Candidate row offsets per fragment from the scalar indexes.
  static inline const detail::VersionReadCache::Candidates kUnrestricted{};
  std::shared_ptr<const detail::VersionReadCache::Candidates> restricted_owner_;
  const detail::VersionReadCache::Candidates* restricted_ = &kUnrestricted;
  const std::vector<std::uint32_t>* restriction_ = nullptr;
};

}  // namespace

namespace detail {

arrow::Array owned_u64_array(std::vector<std::uint64_t> values) {
  arrow::ArrayData data;
  data.type = arrow::uint64();
  data.length = static_cast<std::int64_t>(values.size());
  data.null_count = 0;
  data.buffers.push_back(nullptr);
  data.buffers.push_back(arrow::Buffer::from_vector(std::move(values)));
  return arrow::Array(std::make_shared<const arrow::ArrayData>(std::move(data)));
}

Result<std::unique_ptr<LanceFileReader>> VersionReadCache::open(const std::shared_ptr<objstore::ObjectStore>& store,
                                                               const std::string& path,
                                                               std::optional<std::uint64_t> size) {
  {
    std::lock_guard lock(mu_);
    if (auto it = files_.find(path); it != files_.end()) return it->second->share();
  }
  // Opened outside the lock: other files stay readable meanwhile, and two
  // scans opening the same file at once both succeed (the first one kept).
  // Scans and takes read columns by number: each is parsed when first read.
  CORVANE_ASSIGN_OR_RETURN(auto reader, LanceFileReader::open(store, path, size, true));
  std::unique_ptr<LanceFileReader> shared = reader->share();
  std::lock_guard lock(mu_);
  files_.try_emplace(path, std::move(shared));
  return reader;
}

std::shared_ptr<const VersionReadCache::Candidates> VersionReadCache::candidates(const std::string& filter) {
  std::lock_guard lock(mu_);
  auto it = lookups_.find(filter);
  return it == lookups_.end() ? nullptr : it->second;
}

void VersionReadCache::keep_candidates(const std::string& filter, std::shared_ptr<const Candidates> found) {
  std::size_t rows = 0;
  for (const auto& [fragment, offsets] : *found) rows += offsets.size();
  if (rows > kMostRowsKept) return;
  std::lock_guard lock(mu_);
  // Forgetting every lookup now and then bounds what is kept.
  if (lookups_.size() >= kMostLookups) lookups_.clear();
  lookups_.try_emplace(filter, std::move(found));
}

Result<std::unique_ptr<arrow::RecordBatchReader>> scan_manifest(std::shared_ptr<objstore::ObjectStore> store,
                                                                Manifest manifest, arrow::SchemaPtr schema,
                                                                ScanOptions options,
                                                                std::shared_ptr<VersionReadCache> reads) {
  CORVANE_ASSIGN_OR_RETURN(auto s, LanceScanner::make(std::move(store), std::make_shared<const Manifest>(std::move(manifest)),
                                                      std::move(schema), std::move(options), std::move(reads)));
  return std::unique_ptr<arrow::RecordBatchReader>(std::move(s));
}

}  // namespace detail

namespace {

// Whether `a` and `b` list the same fragments of the same version: copies of
// a handle share its read cache, yet some narrow their own manifest to a few
// fragments before scanning.
bool same_fragments(const Manifest& a, const Manifest& b) {
  if (a.version != b.version || a.fragments.size() != b.fragments.size() || a.fields.size() != b.fields.size() ||
      a.index_section.size() != b.index_section.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.fragments.size(); ++i) {
    const Fragment& x = a.fragments[i];
    const Fragment& y = b.fragments[i];
    if (x.id != y.id || x.physical_rows != y.physical_rows || x.files.size() != y.files.size() ||
        x.deletion_file.has_value() != y.deletion_file.has_value()) {
      return false;
    }
  }
  return true;
}

// One shared, immutable copy of the manifest of each version handle that
// scans, so a scan takes a reference instead of copying the manifest. The
// copy is kept by the handle's read cache (every version gets a fresh one)
// and forgotten once that is gone; a handle whose manifest lists other
// fragments than the kept copy (a narrowed copy of a handle) gets a copy of
// its own. Kept copies are never changed, so scans holding one are unaffected
// by later ones. Thread-safe.
class SharedManifests {
 public:
  static SharedManifests& instance() {
    static SharedManifests* shared = new SharedManifests();
    return *shared;
  }

  std::shared_ptr<const Manifest> of(const std::shared_ptr<detail::VersionReadCache>& reads, const Manifest& manifest) {
    std::lock_guard lock(mu_);
    if (auto it = kept_.find(reads.get()); it != kept_.end() && it->second.reads.lock() == reads) {
      if (same_fragments(*it->second.manifest, manifest)) return it->second.manifest;
      auto own = std::make_shared<const Manifest>(manifest);
      // The fuller manifest is the handle's own; a narrowed one is kept only
      // until the handle itself scans.
      if (manifest.fragments.size() >= it->second.manifest->fragments.size()) it->second.manifest = own;
      return own;
    }
    // Copies of handles that are gone can never be asked for again.
    std::erase_if(kept_, [](const auto& entry) { return entry.second.reads.expired(); });
    auto copy = std::make_shared<const Manifest>(manifest);
    kept_[reads.get()] = Kept{reads, copy};
    return copy;
  }

 private:
  struct Kept {
    std::weak_ptr<detail::VersionReadCache> reads;
    std::shared_ptr<const Manifest> manifest;
  };
  std::mutex mu_;
  std::unordered_map<const detail::VersionReadCache*, Kept> kept_;
};

}  // namespace

Result<std::unique_ptr<arrow::RecordBatchReader>> Dataset::scan(const ScanOptions& options) const {
  if (!reads_) return detail::scan_manifest(store_, manifest_, schema_, options, reads_);
  CORVANE_ASSIGN_OR_RETURN(auto s, LanceScanner::make(store_, SharedManifests::instance().of(reads_, manifest_), schema_,
                                                      options, reads_));
  return std::unique_ptr<arrow::RecordBatchReader>(std::move(s));
}

Result<std::vector<arrow::RecordBatch>> Dataset::scan_all(const ScanOptions& options) const {
  CORVANE_ASSIGN_OR_RETURN(auto reader, scan(options));
  return arrow::read_all(*reader);
}

Result<std::uint64_t> Dataset::count_rows(std::optional<std::string_view> filter) const {
  if (!filter || filter->empty()) return manifest_.live_rows();
  ScanOptions options;
  options.columns = {std::string(kRowAddressColumn)};
  options.filter = std::string(*filter);
  // Only the filter's columns are read, in chunks that stay in cache.
  options.batch_size = 8192;
  CORVANE_ASSIGN_OR_RETURN(auto scanner, LanceScanner::make(store_, std::make_shared<const Manifest>(manifest_), schema_,
                                                            std::move(options), reads_));
  return scanner->count();
}

Result<arrow::RecordBatch> Dataset::take(std::span<const std::uint64_t> row_addresses, const std::vector<std::string>& columns) const {
  std::vector<std::string> names = columns.empty() ? schema_->field_names() : columns;
  arrow::Schema out_schema;
  std::vector<std::size_t> field_indices;
  std::vector<DecodeTarget> targets;
  for (const auto& n : names) {
    auto idx = schema_->field_index(n);
    if (!idx) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("column '{}' does not exist in the table", n)));
    field_indices.push_back(*idx);
    out_schema.fields.push_back(schema_->fields[*idx]);
    CORVANE_ASSIGN_OR_RETURN(auto target, decode_target_for(schema_->fields[*idx].type));
    targets.push_back(target);
  }
  // Check every address first, then read each fragment's rows in runs of
  // nearby offsets (one read per run and column, not one per row).
  std::map<std::uint64_t, const Fragment*> fragments;
  for (const auto& f : manifest_.fragments) fragments[f.id] = &f;
  std::map<std::uint64_t, std::vector<std::uint32_t>> wanted;  // fragment id -> offsets, sorted and unique later
  for (auto addr : row_addresses) {
    auto it = fragments.find(addr >> 32);
    std::uint64_t offset = addr & 0xffffffffull;
    if (it == fragments.end() || offset >= it->second->physical_rows)
      return std::unexpected(Error(ErrorKind::not_found, fmt::format("row address {} does not exist", addr)));
    wanted[addr >> 32].push_back(static_cast<std::uint32_t>(offset));
  }
  // Rows in gathering order: (fragment id, offset) ascending.
  std::map<std::uint64_t, std::size_t> position;  // row address -> index in the gathered columns
  std::vector<ColumnData> gathered(field_indices.size());
  for (std::size_t c = 0; c < field_indices.size(); ++c) {
    gathered[c].kind = targets[c].kind;
    gathered[c].byte_width = targets[c].byte_width;
    if (targets[c].kind == PhysicalKind::variable) gathered[c].offsets = {0};
  }
  std::size_t next_position = 0;
  constexpr std::uint64_t kRunGap = 1024;  // offsets closer than this share one read
  for (auto& [frag_id, offsets] : wanted) {
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
    const Fragment& fragment = *fragments[frag_id];
    CORVANE_ASSIGN_OR_RETURN(auto files, scan_open_fragment(store_, fragment, reads_.get()));
    CORVANE_ASSIGN_OR_RETURN(auto deleted, detail::load_deleted_rows(*store_, fragment));
    for (auto offset : offsets)
      if (deleted.contains(offset))
        return std::unexpected(Error(ErrorKind::not_found, fmt::format("row address {} was deleted", (frag_id << 32) | offset)));
    for (std::size_t c = 0; c < field_indices.size(); ++c) {
      const auto& lf = manifest_.fields[field_indices[c]];
      auto fc = files.field_column.find(lf.id);
      if (fc == files.field_column.end())
        return std::unexpected(Error(ErrorKind::unsupported, fmt::format("fragment {} lacks column '{}'", frag_id, lf.name)));
    }
    for (std::size_t i = 0; i < offsets.size();) {
      std::size_t j = i + 1;
      while (j < offsets.size() && offsets[j] - offsets[j - 1] < kRunGap) ++j;
      const std::uint64_t run_start = offsets[i], run_rows = offsets[j - 1] - offsets[i] + 1;
      std::vector<std::uint64_t> picks;
      for (std::size_t k = i; k < j; ++k) {
        picks.push_back(offsets[k] - run_start);
        position[(frag_id << 32) | offsets[k]] = next_position++;
      }
      for (std::size_t c = 0; c < field_indices.size(); ++c) {
        auto fc = files.field_column.find(manifest_.fields[field_indices[c]].id);
        LanceFileReader& reader = *files.readers[fc->second.first];
        // Rows of a run that are not asked for are never copied out.
        CORVANE_ASSIGN_OR_RETURN(ColumnData rows, picks.size() == run_rows
                                                      ? reader.read_column(fc->second.second, targets[c], run_start, run_rows)
                                                      : reader.read_column_rows(fc->second.second, targets[c], run_start,
                                                                                run_rows, picks));
        if (gathered[c].length == 0) {
          gathered[c] = std::move(rows);  // the first run is kept, not copied
          continue;
        }
        if (rows.kind != gathered[c].kind || rows.byte_width != gathered[c].byte_width)
          return std::unexpected(Error(Detail::invalid_data, fmt::format("column '{}' decodes to different shapes", names[c])));
        gathered[c].append(rows);
      }
      i = j;
    }
  }
  // Back into the order asked for (repeats included).
  std::vector<std::uint64_t> order;
  order.reserve(row_addresses.size());
  for (auto addr : row_addresses) order.push_back(position[addr]);
  std::vector<arrow::Array> arrays;
  for (std::size_t c = 0; c < field_indices.size(); ++c) {
    bool identity = order.size() == gathered[c].length;
    for (std::size_t i = 0; identity && i < order.size(); ++i) identity = order[i] == i;
    CORVANE_ASSIGN_OR_RETURN(auto a, array_from_column(identity ? std::move(gathered[c]) : gathered[c].take(order),
                                                       schema_->fields[field_indices[c]].type));
    arrays.push_back(std::move(a));
  }
  return arrow::RecordBatch::make(std::make_shared<const arrow::Schema>(std::move(out_schema)), std::move(arrays),
                                  static_cast<std::int64_t>(row_addresses.size()));
}

Result<std::vector<std::optional<std::string>>> Dataset::take_blobs(std::string_view column,
                                                                   std::span<const std::uint64_t> row_addresses) const {
  const auto* f = schema_->find(column);
  if (!f || !arrow::is_binary_like(f->type.id))
    return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("'{}' is not a blob or binary column", column)));
  CORVANE_ASSIGN_OR_RETURN(auto batch, take(row_addresses, {std::string(column)}));
  std::vector<std::optional<std::string>> out;
  auto values = *batch.column(0).as<arrow::AnyBinaryArray>();
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
    if (values.is_null(i)) out.emplace_back(std::nullopt);
    else out.emplace_back(std::string(values.view(i)));
  }
  return out;
}

}  // namespace corvane::lance
