#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/lance_file_internal.h"
#include "corvane-lance/src/format/page_decode.h"
#include "corvane-lance/src/format/page_window.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>
#include <optional>

#include <fmt/format.h>

#include "corvane-base/src/checked_math.h"
#include "corvane-base/src/heap_reuse.h"

#include "corvane-lance/src/format/protowire.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-objstore/src/store_uri.h"

namespace corvane::lance {

using namespace lfile_internal;

namespace {

// What opening a file learns, kept so that reopening it costs no I/O.
using LfileOpened = LanceFileReader::Opened;

// One decoded page in the cache: the file (its Opened::cache_id), the
// column, the page and the target it was decoded for.
struct LfilePageKey {
  std::uint64_t file = 0;
  std::uint64_t column = 0;
  std::uint64_t page = 0;
  std::uint32_t kind = 0;
  std::uint32_t width = 0;
  bool operator==(const LfilePageKey&) const = default;
};

struct LfilePageKeyHash {
  std::size_t operator()(const LfilePageKey& k) const {
    std::uint64_t h = k.file * 0x9e3779b97f4a7c15ull;
    for (std::uint64_t v : {k.column, k.page, (static_cast<std::uint64_t>(k.kind) << 32) | k.width})
      h = (h ^ v) * 0xff51afd7ed558ccdull + (h >> 29);
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Rows [lo, hi) of one page read through byte ranges.
struct LfileWindowKey {
  LfilePageKey page;
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  bool operator==(const LfileWindowKey&) const = default;
};

struct LfileWindowKeyHash {
  std::size_t operator()(const LfileWindowKey& k) const {
    std::uint64_t h = LfilePageKeyHash()(k.page);
    for (std::uint64_t v : {k.lo, k.hi}) h = (h ^ v) * 0xff51afd7ed558ccdull + (h >> 29);
    return static_cast<std::size_t>(h ^ (h >> 32));
  }
};

// Decoded values by key, bounded by their bytes: the least recently used
// go first once `limit` is passed, and a value over limit / `max_share` is
// not kept at all. Not thread safe (the read cache's mutex guards it).
template <class Key, class Hash>
class LfileBoundedLru {
 public:
  LfileBoundedLru(std::uint64_t limit, std::uint64_t max_share) : limit_(limit), max_share_(max_share) {}

  std::shared_ptr<const ColumnData> find(const Key& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  void put(const Key& key, std::shared_ptr<const ColumnData> value) {
    const std::uint64_t size = value_bytes(*value);
    if (size > limit_ / max_share_ || index_.contains(key)) return;
    order_.emplace_front(key, std::move(value));
    index_.emplace(key, order_.begin());
    bytes_ += size;
    while (bytes_ > limit_ && !order_.empty()) {
      bytes_ -= value_bytes(*order_.back().second);
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }

 private:
  static std::uint64_t value_bytes(const ColumnData& c) {
    return c.values.size() + c.offsets.size() * sizeof(std::uint64_t) + c.validity.size() + 256;
  }

  using Entry = std::pair<Key, std::shared_ptr<const ColumnData>>;
  const std::uint64_t limit_;
  const std::uint64_t max_share_;
  std::uint64_t bytes_ = 0;
  std::list<Entry> order_;
  std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

class LfileReadCache {
 public:
  // Never destroyed: the process's last reads may come from any thread up
  // to exit, and freeing every kept page then is work nobody waits for.
  static LfileReadCache& instance() {
    static LfileReadCache& cache = *new LfileReadCache;
    return cache;
  }

  LfileReadCache() {
    // Scans allocate and free multi-megabyte decode buffers chunk after
    // chunk; keep such blocks for reuse rather than faulting them in again.
    keep_freed_heap_for_reuse();
  }

  // A fresh id for a file entering the cache.
  std::uint64_t next_file_id() { return next_file_id_.fetch_add(1, std::memory_order_relaxed); }

  // The decoded page `key.page` when it is kept. Otherwise, when `window`
  // is set: the rows [key.lo, key.hi) in *kept_window when a windowed read
  // left them here (the same few rows asked for again, as by a repeated
  // lookup, cost no reads and do not count); else counts a windowed read
  // of the page and clears `window` once it has been read in pieces more
  // than `limit` times (by any reader of the process), when decoding it
  // whole and keeping it is cheaper. Scans that each open the file anew,
  // such as one index lookup per row of a join, reach the limit together.
  std::shared_ptr<const ColumnData> find_page(const LfileWindowKey& key, bool* window, int limit,
                                              std::shared_ptr<const ColumnData>* kept_window) {
    std::lock_guard lock(mu_);
    if (auto page = pages_.find(key.page)) return page;
    if (*window) {
      if ((*kept_window = windows_.find(key))) return nullptr;
      if (window_reads_.size() >= 65536) window_reads_.clear();
      *window = ++window_reads_[key.page] <= limit;
    }
    return nullptr;
  }

  void put_window(const LfileWindowKey& key, std::shared_ptr<const ColumnData> window) {
    std::lock_guard lock(mu_);
    windows_.put(key, std::move(window));
  }

  void put_page(const LfilePageKey& key, std::shared_ptr<const ColumnData> page) {
    std::lock_guard lock(mu_);
    pages_.put(key, std::move(page));
  }

  std::shared_ptr<const LfileOpened> find_file(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = files_.find(key);
    return it == files_.end() ? nullptr : it->second;
  }

  void put_file(const std::string& key, std::shared_ptr<const LfileOpened> file) {
    std::lock_guard lock(mu_);
    // Metadata is small; forgetting all of it now and then bounds it.
    if (files_.size() >= 4096) files_.clear();
    files_[key] = std::move(file);
  }

 private:
  std::mutex mu_;
  std::atomic<std::uint64_t> next_file_id_{1};
  // Whole decoded pages, 256 MB, none over a quarter of it.
  LfileBoundedLru<LfilePageKey, LfilePageKeyHash> pages_{256ull << 20, 4};
  // Rows of pages read in pieces, 16 MB, none over a sixteenth of it.
  LfileBoundedLru<LfileWindowKey, LfileWindowKeyHash> windows_{16ull << 20, 16};
  std::unordered_map<std::string, std::shared_ptr<const LfileOpened>> files_;
  std::unordered_map<LfilePageKey, int, LfilePageKeyHash> window_reads_;
};

}  // namespace

Result<std::unique_ptr<LanceFileReader>> LanceFileReader::open_bytes(std::string bytes) {
  auto reader = std::unique_ptr<LanceFileReader>(new LanceFileReader());
  reader->bytes_ = std::move(bytes);
  auto opened = std::make_shared<Opened>();
  opened->metadata.file_size = reader->bytes_.size();
  reader->opened_ = opened;
  CORVANE_TRY(reader->parse_metadata(*opened));
  return reader;
}

std::unique_ptr<LanceFileReader> LanceFileReader::share() const {
  auto reader = std::unique_ptr<LanceFileReader>(new LanceFileReader());
  reader->store_ = store_;
  reader->handle_ = handle_;
  reader->path_ = path_;
  reader->bytes_ = bytes_;
  reader->cheap_ranges_ = cheap_ranges_;
  reader->process_cache_ = process_cache_;
  reader->cache_key_ = cache_key_;
  reader->opened_ = opened_;
  return reader;
}

Result<std::unique_ptr<LanceFileReader>> LanceFileReader::open(std::shared_ptr<objstore::ObjectStore> store,
                                                               std::string path,
                                                               std::optional<std::uint64_t> known_size,
                                                               bool columns_on_first_read) {
  auto reader = std::unique_ptr<LanceFileReader>(new LanceFileReader());
  reader->store_ = std::move(store);
  reader->path_ = std::move(path);
  if (const std::string& uri = reader->store_->uri(); objstore::contains_uri_scheme(uri)) {
    auto parsed = objstore::parse_store_uri(uri);
    reader->cheap_ranges_ = parsed && (parsed->scheme == "file" || parsed->scheme == "fs" || parsed->scheme == "memory" ||
                                       parsed->scheme == "shared-memory");
  }
  auto opened = std::make_shared<Opened>();
  reader->opened_ = opened;
  std::optional<objstore::ObjectMeta> meta;
  // A held file answers the stat and every later read; a store that holds
  // nothing, or fails to, is asked as before (and reports its own errors).
  if (auto handle = reader->store_->open_read_handle(reader->path_); handle && *handle) {
    reader->handle_ = std::move(*handle);
    meta = reader->handle_->meta();
    opened->metadata.file_size = known_size && *known_size > 0 ? *known_size : meta->content_length;
  } else if (known_size && *known_size > 0) {
    opened->metadata.file_size = *known_size;
    // Only to recognise the file in the cache; a failure here leaves the
    // read to report it, as before.
    if (auto stat = reader->store_->stat(reader->path_)) meta = std::move(*stat);
  } else {
    CORVANE_ASSIGN_OR_RETURN(meta, reader->store_->stat(reader->path_));
    if (!meta) return std::unexpected(Error(Detail::not_found, fmt::format("Lance data file {} not found", reader->path_)));
    opened->metadata.file_size = meta->content_length;
  }
  // Cached content is keyed by the object's identity (ETag or version, which
  // change whenever it is rewritten), so a replaced file is never served stale.
  if (meta && (meta->etag || meta->version))
    reader->cache_key_ = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", reader->store_->uri(), reader->path_,
                                     opened->metadata.file_size, meta->content_length, meta->etag.value_or(""),
                                     meta->version.value_or(""));
  auto& cache = LfileReadCache::instance();
  // A file opened with its columns left for their first reads serves only
  // readers that accept that; the others parse it in full (and keep that).
  if (auto cached = reader->cache_key_.empty() ? nullptr : cache.find_file(reader->cache_key_);
      cached && (columns_on_first_read || !cached->lazy)) {
    reader->opened_ = std::move(cached);
    return reader;
  }
  auto status = reader->parse_metadata(*opened, columns_on_first_read);
  if (!status) return std::unexpected(std::move(status.error()).context(fmt::format("read Lance file {}", reader->path_)));
  if (!reader->cache_key_.empty()) {
    opened->cache_id = cache.next_file_id();
    cache.put_file(reader->cache_key_, reader->opened_);
  }
  return reader;
}

Result<std::string> LanceFileReader::read_range(std::uint64_t offset, std::uint64_t length) {
  if (!range_within(offset, length, opened_->metadata.file_size))
    return lfile_invalid(fmt::format("range of {} bytes at {} past the end of the {}-byte file", length, offset,
                                     opened_->metadata.file_size));
  if (!store_) return bytes_.substr(offset, length);
  if (length == 0) return std::string();
  if (opened_->tail_offset <= offset && offset + length <= opened_->tail_offset + opened_->tail.size())
    return std::string(opened_->tail.substr(offset - opened_->tail_offset, length));
  CORVANE_ASSIGN_OR_RETURN(std::string data, handle_ ? handle_->read(objstore::ByteRange{offset, length})
                                                    : store_->read(path_, objstore::ByteRange{offset, length}));
  if (data.size() != length) return lfile_invalid("short read");
  return data;
}

namespace {

// What a file's metadata views point into: the bytes it was parsed from
// and its tables, built once and never changed (so the views stay put).
struct LfileMetadataStorage {
  std::string bytes;  // the file's last bytes, from tail_offset on
  // Metadata lying before `bytes`, read on its own (a deque never moves
  // what it holds).
  std::deque<std::string> apart;
  std::vector<std::uint64_t> numbers;  // every buffer offset and size table
  std::vector<PageInfo> pages;  // every column's pages, column after column
};

// Where one page's or column's buffer tables lie in `numbers`, recorded
// while `numbers` still grows.
struct LfileTablesAt {
  std::size_t at = 0;
  std::size_t count = 0;
};

// One column's place in the tables being built.
struct LfileColumnAt {
  bool blob = false;
  std::size_t first_page = 0;
  std::size_t pages = 0;
  LfileTablesAt buffers;
};

// Room reused from one column's parse to the next.
struct LfileColumnScratch {
  std::vector<std::uint64_t> offsets, sizes, column_offsets, column_sizes;
};

// Parses the metadata `meta` of column `c` of a file of `size` bytes: its
// pages go to `pages` (their tables' places to `page_tables`) and its
// tables to `numbers`, `info` telling where.
Status lfile_parse_column(std::string_view meta, std::uint32_t c, std::uint64_t size, std::vector<std::uint64_t>& numbers,
                          std::vector<PageInfo>& pages, std::vector<LfileTablesAt>& page_tables, LfileColumnAt& info,
                          LfileColumnScratch& scratch) {
  std::vector<std::uint64_t>& offsets = scratch.offsets;
  std::vector<std::uint64_t>& sizes = scratch.sizes;
  std::vector<std::uint64_t>& column_offsets = scratch.column_offsets;
  std::vector<std::uint64_t>& column_sizes = scratch.column_sizes;
  info.first_page = pages.size();
  column_offsets.clear();
  column_sizes.clear();
  pb::Reader r(meta);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 1: {
        std::string_view url, value;
        if (!lfile_quick_unwrap_any(f->bytes, &url, &value)) {
          CORVANE_ASSIGN_OR_RETURN(value, lfile_unwrap_any(f->bytes, &url));
        }
        CORVANE_ASSIGN_OR_RETURN(auto which, lfile_oneof(value));
        if (which.first == 3) info.blob = true;
        else if (which.first != 1 && which.first != 0)
          return lfile_unsupported(fmt::format("column encoding {}", which.first));
        break;
      }
      case 2: {
        PageInfo page;
        offsets.clear();
        sizes.clear();
        if (!lfile_quick_page(f->bytes, &page, &offsets, &sizes)) {
          page = PageInfo{};
          offsets.clear();
          sizes.clear();
          CORVANE_TRY(lfile_parse_page(f->bytes, &page, &offsets, &sizes));
        }
        if (offsets.size() != sizes.size()) return lfile_invalid("page buffer tables differ");
        for (std::size_t i = 0; i < offsets.size(); ++i)
          if (!range_within(offsets[i], sizes[i], size))
            return lfile_invalid(fmt::format("column {} page {} buffer {} ({} bytes at {}) past the end of the file", c,
                                             info.pages, i, sizes[i], offsets[i]));
        page_tables.push_back({numbers.size(), offsets.size()});
        const std::size_t at = numbers.size();
        numbers.resize(at + 2 * offsets.size());
        std::copy(offsets.begin(), offsets.end(), numbers.begin() + at);
        std::copy(sizes.begin(), sizes.end(), numbers.begin() + at + offsets.size());
        pages.push_back(page);
        ++info.pages;
        break;
      }
      case 3: CORVANE_TRY(pb::append_repeated_u64(*f, &column_offsets)); break;
      case 4: CORVANE_TRY(pb::append_repeated_u64(*f, &column_sizes)); break;
      default: break;
    }
  }
  // A column's tables may differ in length; the shorter one counts.
  const std::size_t buffers = std::min(column_offsets.size(), column_sizes.size());
  for (std::size_t i = 0; i < buffers; ++i)
    if (!range_within(column_offsets[i], column_sizes[i], size))
      return lfile_invalid(fmt::format("column {} buffer {} ({} bytes at {}) past the end of the file", c, i,
                                       column_sizes[i], column_offsets[i]));
  info.buffers = {numbers.size(), buffers};
  numbers.insert(numbers.end(), column_offsets.begin(), column_offsets.begin() + buffers);
  numbers.insert(numbers.end(), column_sizes.begin(), column_sizes.begin() + buffers);
  return {};
}

// Points the pages' and columns' views at `numbers` and `pages`, which no
// longer grow: `columns[i]` describes `out[i]`.
void lfile_make_views(const std::vector<std::uint64_t>& numbers, std::vector<PageInfo>& pages,
                      const std::vector<LfileTablesAt>& page_tables, std::span<const LfileColumnAt> columns,
                      ColumnInfo* out) {
  const auto tables = [&](LfileTablesAt at, std::span<const std::uint64_t>* first, std::span<const std::uint64_t>* second) {
    *first = std::span<const std::uint64_t>(numbers).subspan(at.at, at.count);
    *second = std::span<const std::uint64_t>(numbers).subspan(at.at + at.count, at.count);
  };
  for (std::size_t p = 0; p < pages.size(); ++p) tables(page_tables[p], &pages[p].buffer_offsets, &pages[p].buffer_sizes);
  for (std::size_t c = 0; c < columns.size(); ++c) {
    out[c].blob = columns[c].blob;
    out[c].pages = std::span<const PageInfo>(pages).subspan(columns[c].first_page, columns[c].pages);
    tables(columns[c].buffers, &out[c].buffer_offsets, &out[c].buffer_sizes);
  }
}

// Whether a schema field's message is well formed as decode_field reads it
// (false wherever decode_field might fail), without decoding it.
bool lfile_field_well_formed(std::string_view message) {
  pb::QuickReader r(message);
  pb::FieldValue f;
  while (r.next(&f)) {
    if (f.number != 10) continue;
    pb::QuickReader entry(f.bytes);
    pb::FieldValue g;
    while (entry.next(&g)) {
    }
    if (entry.malformed()) return false;
  }
  return !r.malformed();
}

}  // namespace

// Columns of a file opened to parse them when first read: each is parsed
// once, by whichever reader of the file reads it first.
struct LanceFileReader::LazyColumns {
  struct Column {
    std::vector<std::uint64_t> numbers;
    std::vector<PageInfo> pages;
    std::string apart;  // its metadata, when it lay outside the held tail
    ColumnInfo info;
  };
  std::string offsets;  // the column metadata offset table
  std::uint32_t count = 0;
  std::mutex mu;
  std::vector<std::unique_ptr<const Column>> parsed;  // by column; guarded by mu
};

std::string PageInfo::encoding() const { return lfile_encoding_name(encoding_bytes); }

Status LanceFileReader::parse_metadata(Opened& out, bool columns_on_first_read) {
  std::uint64_t size = out.metadata.file_size;
  if (size < 40) return lfile_invalid("file shorter than its footer");
  auto storage = std::make_shared<LfileMetadataStorage>();
  // One read of the tail usually covers footer, offset tables and metadata.
  // Where a read costs a system call, not a round trip, a short tail does:
  // the rare metadata past it is read with one more read, and a process
  // opening dozens of files keeps no 64 KiB it never looks at for each.
  std::uint64_t tail_len = std::min<std::uint64_t>(size, cheap_ranges_ ? 8 * 1024 : 64 * 1024);
  CORVANE_ASSIGN_OR_RETURN(storage->bytes, read_range(size - tail_len, tail_len));
  out.tail = storage->bytes;
  out.tail_offset = size - tail_len;
  std::string_view footer = out.tail.substr(out.tail.size() - 40);
  if (footer.substr(36) != "LANC") return lfile_invalid("missing LANC magic");
  auto cmo_pos = lfile_get<std::uint64_t>(footer, 8);
  auto gbo_pos = lfile_get<std::uint64_t>(footer, 16);
  auto num_global = lfile_get<std::uint32_t>(footer, 24);
  auto num_columns = lfile_get<std::uint32_t>(footer, 28);
  out.metadata.major_version = lfile_get<std::uint16_t>(footer, 32);
  out.metadata.minor_version = lfile_get<std::uint16_t>(footer, 34);
  bool v2_0 = (out.metadata.major_version == 0 && out.metadata.minor_version == 3) ||
              (out.metadata.major_version == 2 && out.metadata.minor_version == 0);
  if (!v2_0)
    return std::unexpected(Error(ErrorKind::unsupported, fmt::format("Lance file version {}.{} is not supported (only 2.0)",
                                                                     out.metadata.major_version, out.metadata.minor_version)));
  if (num_global == 0) return lfile_invalid("no file descriptor");
  if (!range_within(gbo_pos, 16ull * num_global, size))
    return lfile_invalid(fmt::format("global buffer table at {} out of range", gbo_pos));
  if (!range_within(cmo_pos, 16ull * num_columns, size))
    return lfile_invalid(fmt::format("column metadata table at {} out of range", cmo_pos));
  // Metadata within the held bytes is parsed where it lies; what lies
  // before them is read on its own and kept, since the pages view it.
  const auto in_tail = [&](std::uint64_t offset, std::uint64_t length) {
    return range_within(offset, length, size) && out.tail_offset <= offset &&
           offset + length <= out.tail_offset + out.tail.size();
  };
  auto metadata_bytes = [&](std::uint64_t offset, std::uint64_t length) -> Result<std::string_view> {
    if (in_tail(offset, length)) return out.tail.substr(offset - out.tail_offset, length);
    CORVANE_ASSIGN_OR_RETURN(std::string read, read_range(offset, length));
    return std::string_view(storage->apart.emplace_back(std::move(read)));
  };
  // The offset tables are copied: extending the held bytes below moves them.
  CORVANE_ASSIGN_OR_RETURN(std::string_view gbo_view, metadata_bytes(gbo_pos, 16));
  const std::uint64_t descriptor_pos = lfile_get<std::uint64_t>(gbo_view, 0);
  const std::uint64_t descriptor_len = lfile_get<std::uint64_t>(gbo_view, 8);
  CORVANE_ASSIGN_OR_RETURN(std::string_view cmo_view, metadata_bytes(cmo_pos, 16ull * num_columns));
  const std::string cmo(cmo_view);
  {
    // Metadata reaching below the held bytes (large files) is read in one
    // piece reaching up to them, so long as that piece holds little else;
    // otherwise (or when that read fails) each part is read on its own.
    std::uint64_t low = out.tail_offset, wanted = 0;
    const auto want = [&](std::uint64_t offset, std::uint64_t length) {
      if (!range_within(offset, length, size) || in_tail(offset, length)) return;
      low = std::min(low, offset);
      wanted = std::min(wanted + length, size);
    };
    want(descriptor_pos, descriptor_len);
    for (std::uint32_t c = 0; c < num_columns; ++c)
      want(lfile_get<std::uint64_t>(cmo, 16 * c), lfile_get<std::uint64_t>(cmo, 16 * c + 8));
    const std::uint64_t gap = out.tail_offset - low;
    if (low < out.tail_offset && (gap <= 4096 || (gap - 4096) / 2 <= wanted)) {
      if (auto below = read_range(low, gap)) {
        below->append(storage->bytes);
        storage->bytes = std::move(*below);
        out.tail = storage->bytes;
        out.tail_offset = low;
      }
    }
  }
  {
    // The tail read reaches below the metadata into page bytes that are
    // rarely read from it; only the metadata is kept, so a process opening
    // dozens of files keeps (and touches) a few hundred bytes for most
    // instead of the whole tail each, and the next open reuses the room.
    std::uint64_t low = gbo_pos;
    const auto keep = [&](std::uint64_t offset, std::uint64_t length) {
      if (in_tail(offset, length)) low = std::min(low, offset);
    };
    keep(cmo_pos, 16ull * num_columns);
    keep(descriptor_pos, descriptor_len);
    for (std::uint32_t c = 0; c < num_columns; ++c)
      keep(lfile_get<std::uint64_t>(cmo, 16 * c), lfile_get<std::uint64_t>(cmo, 16 * c + 8));
    if (low > out.tail_offset && in_tail(low, size - low)) {
      storage->bytes = storage->bytes.substr(low - out.tail_offset);
      out.tail = storage->bytes;
      out.tail_offset = low;
    }
  }
  auto descriptor_read = metadata_bytes(descriptor_pos, descriptor_len);
  if (!descriptor_read) return std::unexpected(std::move(descriptor_read.error()).context("file descriptor"));
  const std::string_view descriptor = *descriptor_read;
  pb::Reader fd(descriptor);
  while (true) {
    CORVANE_ASSIGN_OR_RETURN(auto f, fd.next());
    if (!f) break;
    if (f->number == 2) out.metadata.rows = f->value;
    if (f->number == 1) {
      pb::Reader schema(f->bytes);
      while (true) {
        CORVANE_ASSIGN_OR_RETURN(auto g, schema.next());
        if (!g) break;
        if (g->number == 1) {
          // A reader parsing its columns when read never looks at the
          // fields: they are only checked.
          if (columns_on_first_read && lfile_field_well_formed(g->bytes)) continue;
          CORVANE_ASSIGN_OR_RETURN(auto field, decode_field(g->bytes));
          if (!columns_on_first_read) out.metadata.fields.push_back(std::move(field));
        }
        if (g->number == 5) {
          std::pair<std::string, std::string> kv;
          pb::Reader e(g->bytes);
          while (true) {
            CORVANE_ASSIGN_OR_RETURN(auto h, e.next());
            if (!h) break;
            if (h->number == 1) kv.first = std::string(h->bytes);
            if (h->number == 2) kv.second = std::string(h->bytes);
          }
          out.metadata.schema_metadata.push_back(std::move(kv));
        }
      }
    }
  }
  if (columns_on_first_read) {
    auto lazy = std::make_shared<LazyColumns>();
    lazy->offsets = cmo;
    lazy->count = num_columns;
    lazy->parsed.resize(num_columns);
    out.lazy = std::move(lazy);
    out.metadata.storage = std::move(storage);
    return {};
  }
  // Tables go to storage->numbers as each page or column ends (their values
  // may arrive interleaved, unpacked); views are made once it stops growing.
  std::vector<LfileTablesAt> page_tables;
  // A forged column count reserves little: columns past it are grown into.
  std::vector<LfileColumnAt> columns;
  columns.reserve(std::min<std::uint32_t>(num_columns, 4096));
  LfileColumnScratch scratch;
  for (std::uint32_t c = 0; c < num_columns; ++c) {
    auto meta_read = metadata_bytes(lfile_get<std::uint64_t>(cmo, 16 * c), lfile_get<std::uint64_t>(cmo, 16 * c + 8));
    if (!meta_read) return std::unexpected(std::move(meta_read.error()).context(fmt::format("metadata of column {}", c)));
    CORVANE_TRY(lfile_parse_column(*meta_read, c, size, storage->numbers, storage->pages, page_tables, columns.emplace_back(),
                                   scratch));
  }
  out.metadata.columns.resize(num_columns);
  lfile_make_views(storage->numbers, storage->pages, page_tables, columns, out.metadata.columns.data());
  out.metadata.storage = std::move(storage);
  return {};
}

std::size_t LanceFileReader::column_count() const {
  return opened_->lazy ? opened_->lazy->count : opened_->metadata.columns.size();
}

const ColumnInfo& LanceFileReader::column_ref(std::size_t column) const {
  return opened_->lazy ? *seen_columns_[column] : opened_->metadata.columns[column];
}

Result<const ColumnInfo*> LanceFileReader::column_info(std::size_t column) {
  const Opened& opened = *opened_;
  if (column >= column_count()) return lfile_invalid(fmt::format("column {} out of range", column));
  if (!opened.lazy) return &opened.metadata.columns[column];
  if (seen_columns_.size() != opened.lazy->count) seen_columns_.assign(opened.lazy->count, nullptr);
  if (seen_columns_[column]) return seen_columns_[column];
  LazyColumns& lazy = *opened.lazy;
  std::lock_guard lock(lazy.mu);
  if (!lazy.parsed[column]) {
    const auto c = static_cast<std::uint32_t>(column);
    const std::uint64_t size = opened.metadata.file_size;
    auto parsed = std::make_unique<LazyColumns::Column>();
    // Failures name the file as opening would have.
    const auto fail = [&](Error error) {
      return std::unexpected(std::move(error).context(fmt::format("read Lance file {}", path_)));
    };
    const std::uint64_t offset = lfile_get<std::uint64_t>(lazy.offsets, 16 * c);
    const std::uint64_t length = lfile_get<std::uint64_t>(lazy.offsets, 16 * c + 8);
    std::string_view meta;
    if (range_within(offset, length, size) && opened.tail_offset <= offset &&
        offset + length <= opened.tail_offset + opened.tail.size()) {
      meta = opened.tail.substr(offset - opened.tail_offset, length);
    } else {
      auto read = read_range(offset, length);
      if (!read) return fail(std::move(read.error()).context(fmt::format("metadata of column {}", c)));
      parsed->apart = std::move(*read);
      meta = parsed->apart;
    }
    std::vector<LfileTablesAt> page_tables;
    LfileColumnAt at;
    LfileColumnScratch scratch;
    auto status = lfile_parse_column(meta, c, size, parsed->numbers, parsed->pages, page_tables, at, scratch);
    if (!status) return fail(std::move(status.error()));
    lfile_make_views(parsed->numbers, parsed->pages, page_tables, std::span<const LfileColumnAt>(&at, 1), &parsed->info);
    lazy.parsed[column] = std::move(parsed);
  }
  seen_columns_[column] = &lazy.parsed[column]->info;
  return seen_columns_[column];
}

Result<ColumnData> LanceFileReader::read_page(std::size_t column, std::size_t page_index, const DecodeTarget& target) {
  const auto& info = column_ref(column);
  const auto& page = info.pages[page_index];
  std::vector<std::string> page_buffers;
  for (std::size_t i = 0; i < page.buffer_offsets.size(); ++i) {
    CORVANE_ASSIGN_OR_RETURN(auto b, read_range(page.buffer_offsets[i], page.buffer_sizes[i]));
    page_buffers.push_back(std::move(b));
  }
  std::vector<std::string> column_buffers;
  for (std::size_t i = 0; i < info.buffer_offsets.size() && i < info.buffer_sizes.size(); ++i) {
    CORVANE_ASSIGN_OR_RETURN(auto b, read_range(info.buffer_offsets[i], info.buffer_sizes[i]));
    column_buffers.push_back(std::move(b));
  }
  DecodeTarget t = info.blob ? DecodeTarget{PhysicalKind::fixed, 16} : target;
  // The page buffers were read for this decoding only: values take them
  // over instead of copying them. An encoding naming one buffer twice is
  // decoded again from buffers read anew.
  std::vector<char> taken(page_buffers.size(), 0);
  bool reused = false;
  LfileDecodeContext owned{page_buffers, column_buffers, 0, &page_buffers, &taken, &reused};
  auto out = lfile_decode_page(owned, page.encoding_bytes, page.rows, t);
  if (!out && reused) {
    for (std::size_t i = 0; i < page.buffer_offsets.size(); ++i) {
      CORVANE_ASSIGN_OR_RETURN(page_buffers[i], read_range(page.buffer_offsets[i], page.buffer_sizes[i]));
    }
    out = decode_array_encoding(page.encoding_bytes, page_buffers, column_buffers, page.rows, t);
  }
  if (!out) return std::unexpected(std::move(out.error()).context(fmt::format("page {}", page_index)));
  return out;
}

bool LanceFileReader::note_window_read(std::size_t column, std::size_t page, int limit) {
  if (window_reads_.size() != column_count()) window_reads_.resize(column_count());
  auto& seen = window_reads_[column];
  if (seen.first != page) seen = {page, 0};
  return ++seen.second <= limit;
}

int LanceFileReader::window_reads_allowed(std::uint64_t page_rows) const {
  if (!cheap_ranges_) return kWindowReadsPerPage;
  return static_cast<int>(std::clamp<std::uint64_t>(page_rows / kPageRowsPerWindowRead, kWindowReadsPerPage,
                                                    kMostWindowReadsPerPage));
}

Result<std::optional<ColumnData>> LanceFileReader::read_page_window(std::size_t column, std::size_t page_index,
                                                                   const DecodeTarget& target, std::uint64_t lo,
                                                                   std::uint64_t hi) {
  const auto& page = column_ref(column).pages[page_index];
  if (page.buffer_offsets.size() != page.buffer_sizes.size()) return std::optional<ColumnData>{};
  LfileWindowContext ctx{[&](std::size_t index, std::uint64_t offset, std::uint64_t length) -> Result<std::string> {
                           if (!range_within(offset, length, page.buffer_sizes[index]))
                             return lfile_invalid(fmt::format("range of {} bytes at {} past page buffer {}", length, offset, index));
                           return read_range(page.buffer_offsets[index] + offset, length);
                         },
                         page.buffer_sizes};
  auto out = lfile_window(ctx, page.encoding_bytes, page.rows, lo, hi, target);
  if (!out) return std::unexpected(std::move(out.error()).context(fmt::format("page {}", page_index)));
  return std::move(*out);
}

Result<std::optional<std::vector<ColumnData>>> LanceFileReader::read_column_page_windows(std::size_t column,
                                                                                        const DecodeTarget& target,
                                                                                        std::uint64_t offset,
                                                                                        std::uint64_t count) {
  using Windows = std::optional<std::vector<ColumnData>>;
  auto read = [&]() -> Result<Windows> {
    CORVANE_ASSIGN_OR_RETURN(const ColumnInfo* info_at, column_info(column));
    const ColumnInfo& info = *info_at;
    if (info.blob) return Windows{};
    auto range_end = checked_add(offset, count);
    if (!range_end) return lfile_invalid(fmt::format("rows {}+{} past the end of column {}", offset, count, column));
    std::vector<ColumnData> out;
    std::uint64_t rows = 0;
    std::uint64_t page_start = 0;
    for (std::size_t p = 0; p < info.pages.size() && page_start < *range_end; ++p) {
      auto page_end = checked_add(page_start, info.pages[p].rows);
      if (!page_end) return lfile_invalid(fmt::format("column {} page row counts overflow", column));
      if (*page_end > offset && count > 0) {
        const std::uint64_t lo = std::max(offset, page_start) - page_start;
        const std::uint64_t hi = std::min(*range_end, *page_end) - page_start;
        CORVANE_ASSIGN_OR_RETURN(auto window, read_page_window(column, p, target, lo, hi));
        if (!window) return Windows{};
        if (window->length != hi - lo) return lfile_invalid(fmt::format("page {} of column {} gave a short window", p, column));
        if (!out.empty() && (window->kind != out.front().kind || window->byte_width != out.front().byte_width))
          return lfile_invalid(fmt::format("column {} pages decode to different shapes", column));
        rows += window->length;
        out.push_back(std::move(*window));
      }
      page_start = *page_end;
    }
    if (count == 0) {
      ColumnData empty;
      empty.kind = target.kind;
      empty.byte_width = target.byte_width;
      if (target.kind == PhysicalKind::variable) empty.offsets.push_back(0);
      out.clear();
      out.push_back(std::move(empty));
      return Windows{std::move(out)};
    }
    if (out.empty() || rows != count) return lfile_invalid(fmt::format("rows {}+{} past the end of column {}", offset, count, column));
    return Windows{std::move(out)};
  };
  auto out = read();
  if (!out)
    return std::unexpected(std::move(out.error()).context(
        fmt::format("read column {} of Lance file {}", column, path_.empty() ? "(in memory)" : path_)));
  return out;
}

Result<std::optional<ColumnData>> LanceFileReader::read_column_window(std::size_t column, const DecodeTarget& target,
                                                                      std::uint64_t offset, std::uint64_t count) {
  CORVANE_ASSIGN_OR_RETURN(auto windows, read_column_page_windows(column, target, offset, count));
  if (!windows) return std::optional<ColumnData>{};
  std::vector<ColumnData>& pages = *windows;
  if (pages.size() == 1) return std::optional<ColumnData>{std::move(pages.front())};
  // Room for every page at once, so that joining them copies each once.
  std::size_t bytes = 0, rows = 0;
  for (const ColumnData& page : pages) {
    bytes += page.values.size();
    rows += static_cast<std::size_t>(page.length);
  }
  ColumnData out = std::move(pages.front());
  out.values.reserve(bytes);
  if (out.kind == PhysicalKind::variable) out.offsets.reserve(rows + 1);
  for (std::size_t i = 1; i < pages.size(); ++i) out.append(pages[i]);
  return std::optional<ColumnData>{std::move(out)};
}

Result<ColumnData> LanceFileReader::read_blob_descriptions(std::size_t column, std::uint64_t offset, std::uint64_t count) {
  if (column >= column_count()) return lfile_invalid("not a blob column");
  auto info = column_info(column);
  if (info && !(*info)->blob) return lfile_invalid("not a blob column");
  auto out = info ? read_column_raw(column, DecodeTarget{PhysicalKind::fixed, 16}, offset, count)
                  : Result<ColumnData>(std::unexpected(std::move(info.error())));
  if (!out)
    return std::unexpected(std::move(out.error()).context(
        fmt::format("read blob column {} of Lance file {}", column, path_.empty() ? "(in memory)" : path_)));
  return out;
}

Result<ColumnData> LanceFileReader::read_column_raw(std::size_t column, const DecodeTarget& target, std::uint64_t offset,
                                                    std::uint64_t count, const std::vector<std::uint64_t>* picks) {
  CORVANE_ASSIGN_OR_RETURN(const ColumnInfo* info_at, column_info(column));
  const ColumnInfo& info = *info_at;
  // Item columns of lists hold more rows than the file; count the pages.
  std::uint64_t column_rows = 0;
  for (const auto& p : info.pages) {
    auto sum = checked_add(column_rows, p.rows);
    if (!sum) return lfile_invalid(fmt::format("column {} page row counts overflow", column));
    column_rows = *sum;
  }
  auto range_end = checked_add(offset, count);
  if (!range_end || *range_end > std::max(column_rows, opened_->metadata.rows))
    return lfile_invalid(fmt::format("rows {}+{} past the end of column {}", offset, count, column));
  ColumnData out;
  out.kind = target.kind;
  out.byte_width = target.byte_width;
  if (target.kind == PhysicalKind::variable) out.offsets.push_back(0);
  std::uint64_t page_start = 0;
  for (std::size_t p = 0; p < info.pages.size() && count > 0; ++p) {
    std::uint64_t page_rows = info.pages[p].rows;
    std::uint64_t page_end = page_start + page_rows;
    if (page_end > offset && page_start < offset + count) {
      std::uint64_t lo = std::max(offset, page_start) - page_start;
      std::uint64_t hi = std::min(offset + count, page_end) - page_start;
      if (page_cache_.size() != column_count()) page_cache_.resize(column_count());
      auto& cached = page_cache_[column];
      std::shared_ptr<const ColumnData> window;
      if (cached.page != p || cached.kind != target.kind || cached.byte_width != target.byte_width || !cached.data) {
        std::shared_ptr<const ColumnData> decoded;
        const std::uint64_t file_id = process_cache_ ? opened_->cache_id : 0;
        const LfilePageKey key{file_id, column, p, static_cast<std::uint32_t>(target.kind), target.byte_width};
        // A few rows of a page nobody has decoded yet (a lookup, a take) are
        // read on their own; a page read in many pieces is decoded whole.
        bool read_window = !info.blob && (hi - lo) * 8 <= page_rows;
        const int allowed = window_reads_allowed(page_rows);
        const LfileWindowKey window_key{key, lo, hi};
        if (file_id != 0) {
          decoded = LfileReadCache::instance().find_page(window_key, &read_window, allowed, &window);
        } else if (read_window) {
          read_window = note_window_read(column, p, allowed);
        }
        if (!decoded && !window && read_window) {
          CORVANE_ASSIGN_OR_RETURN(auto read, read_page_window(column, p, target, lo, hi));
          if (read) {
            window = std::make_shared<const ColumnData>(std::move(*read));
            if (file_id != 0) LfileReadCache::instance().put_window(window_key, window);
          }
        }
        if (!decoded && !window) {
          CORVANE_ASSIGN_OR_RETURN(auto page, read_page(column, p, target));
          decoded = std::make_shared<const ColumnData>(std::move(page));
          if (file_id != 0) LfileReadCache::instance().put_page(key, decoded);
        }
        if (decoded) {
          cached.data = std::move(decoded);
          cached.page = p;
          cached.kind = target.kind;
          cached.byte_width = target.byte_width;
        }
      }
      const ColumnData& data = window ? *window : *cached.data;
      if (window) {
        // The window holds exactly rows [lo, hi) of the page.
        page_rows = hi - lo;
        hi -= lo;
        lo = 0;
      }
      if (data.kind != out.kind || data.byte_width != out.byte_width) {
        // A page may decode to another shape than asked for (integers for
        // booleans); the pages of one read must still agree to be joined.
        if (out.length > 0 || data.kind == PhysicalKind::variable || out.kind == PhysicalKind::variable)
          return lfile_invalid(fmt::format("column {} pages decode to different shapes", column));
        out = data.empty_like();
      }
      if (out.length == 0 && offset + count <= page_end) {
        // The whole request lies in this page: one copy of its rows.
        if (picks) {
          if (lo == 0) return data.take(*picks);
          std::vector<std::uint64_t> rows(picks->size());
          for (std::size_t i = 0; i < rows.size(); ++i) rows[i] = lo + (*picks)[i];
          return data.take(rows);
        }
        if (lo == 0 && hi == page_rows) out = data;
        else out = data.slice(lo, hi - lo);
      } else if (lo == 0 && hi == page_rows) {
        out.append(data);
      } else {
        out.append(data.slice(lo, hi - lo));
      }
    }
    page_start = page_end;
  }
  if (out.length != count) return lfile_invalid("pages hold fewer rows than the file");
  if (picks) return out.take(*picks);
  return out;
}

Result<ColumnData> LanceFileReader::read_column(std::size_t column, const DecodeTarget& target, std::uint64_t offset,
                                                std::uint64_t count) {
  auto out = read_column_checked(column, target, offset, count);
  if (!out)
    return std::unexpected(std::move(out.error()).context(
        fmt::format("read column {} of Lance file {}", column, path_.empty() ? "(in memory)" : path_)));
  return out;
}

Result<ColumnData> LanceFileReader::read_column_rows(std::size_t column, const DecodeTarget& target,
                                                     std::uint64_t offset, std::uint64_t count,
                                                     const std::vector<std::uint64_t>& picks) {
  auto out = [&]() -> Result<ColumnData> {
    for (const std::uint64_t pick : picks)
      if (pick >= count) return lfile_invalid(fmt::format("row {} picked from {} rows", pick, count));
    return read_column_checked(column, target, offset, count, &picks);
  }();
  if (!out)
    return std::unexpected(std::move(out.error()).context(
        fmt::format("read column {} of Lance file {}", column, path_.empty() ? "(in memory)" : path_)));
  return out;
}

Result<ColumnData> LanceFileReader::read_column_checked(std::size_t column, const DecodeTarget& target,
                                                        std::uint64_t offset, std::uint64_t count,
                                                        const std::vector<std::uint64_t>* picks) {
  bool blob = false;
  if (column < column_count()) {
    CORVANE_ASSIGN_OR_RETURN(const ColumnInfo* info, column_info(column));
    blob = info->blob;
  }
  if (blob) {
    if (target.kind != PhysicalKind::variable) return lfile_invalid(fmt::format("column {} holds blobs, not fixed values", column));
    CORVANE_ASSIGN_OR_RETURN(auto desc, read_column_raw(column, DecodeTarget{PhysicalKind::fixed, 16}, offset, count, picks));
    if (picks) count = picks->size();
    ColumnData out;
    out.kind = PhysicalKind::variable;
    out.length = count;
    out.offsets.push_back(0);
    std::vector<std::uint8_t> validity((count + 7) / 8, 0xff);
    bool any_null = false;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto pos = lfile_get<std::uint64_t>(desc.values, 16 * i);
      auto size = lfile_get<std::uint64_t>(desc.values, 16 * i + 8);
      if (!desc.is_valid(i) || (size == 0 && pos == 1)) {
        any_null = true;
        bitmap_set(validity, i, false);
      } else if (size > 0) {
        // Blobs never share bytes, so together they fit in the file; forged
        // descriptions repeating one range must not multiply it.
        if (!range_within(out.values.size(), size, opened_->metadata.file_size))
          return lfile_invalid(fmt::format("blobs of column {} hold more bytes than the file", column));
        CORVANE_ASSIGN_OR_RETURN(auto bytes, read_range(pos, size));
        out.values += bytes;
      }
      out.offsets.push_back(out.values.size());
    }
    if (any_null) out.validity = std::move(validity);
    return out;
  }
  return read_column_raw(column, target, offset, count, picks);
}

}  // namespace corvane::lance

