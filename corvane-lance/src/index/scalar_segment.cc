/*
 * Builds btree and bitmap index segments from batches of values and row addresses, and searches
 * them. A builder collects rows, sorts them once in finish, then writes either sorted pages with a
 * lookup of their bounds or one address bitmap per distinct value. A search picks pages or keys
 * from the lookup data and returns addresses ascending and unique. A separate walk reads the
 * btree's data file from its start and returns the first member rows in value order. Decoded btree
 * lookups and pages read by a search are shared through a process-wide cache.
 */
#include "corvane-lance/src/index/scalar_segment.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <numeric>
#include <optional>

#include <fmt/format.h>

#include "corvane-base/src/checked_math.h"
#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/format/roaring.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/arrow_bridge.h"

namespace corvane::lance {

namespace {

constexpr std::string_view kPageDataFile = "page_data.lance";
constexpr std::string_view kPageLookupFile = "page_lookup.lance";
constexpr std::string_view kBitmapLookupFile = "bitmap_page_lookup.lance";

// Writes the host's byte order, which the u32 reader in decode_row_address_map reads back the same
// way.
void segment_put_u32(std::string* out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out->append(b, 4);
}

// Keeps the first `width` bytes of each value, which on a little-endian host are its low ones. A
// value must therefore fit: at width 4, 4294967296 would be stored as 0.
ColumnData segment_fixed_column(const std::vector<std::uint64_t>& values, std::uint32_t width) {
  ColumnData c;
  c.kind = PhysicalKind::fixed;
  c.byte_width = width;
  c.length = values.size();
  c.values.resize(values.size() * width);
  for (std::size_t i = 0; i < values.size(); ++i) std::memcpy(c.values.data() + i * width, &values[i], width);
  return c;
}

// Whether `c` holds an integer of up to 8 bytes for each of its rows.
bool segment_integer_column(const ColumnData& c) {
  // Dividing the buffer size avoids the overflow that length times width could hit. A buffer of 20
  // bytes at width 8 covers 2 rows, so a claimed length of 3 is refused.
  return c.kind == PhysicalKind::fixed && c.byte_width > 0 && c.byte_width <= 8 &&
         c.values.size() / c.byte_width >= c.length;
}

// The integer at `row` of a segment_integer_column.
std::uint64_t segment_fixed_value(const ColumnData& c, std::uint64_t row) {
  // Starts at zero so that a column narrower than eight bytes leaves no stray high bytes. The
  // value is zero-extended, so a negative narrow integer would not keep its sign.
  std::uint64_t v = 0;
  std::memcpy(&v, c.values.data() + row * c.byte_width, c.byte_width);
  return v;
}

Result<std::vector<std::uint64_t>> segment_fixed_values(const ColumnData& c, std::string_view what) {
  if (!segment_integer_column(c))
    return std::unexpected(Error(Detail::invalid_data, fmt::format("index column {} is not an integer column", what)));
  std::vector<std::uint64_t> out(c.length, 0);
  if (c.byte_width == 8) {
    // An empty vector may hand out a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (c.length > 0) std::memcpy(out.data(), c.values.data(), c.length * 8);
    return out;
  }
  for (std::uint64_t i = 0; i < c.length; ++i) out[i] = segment_fixed_value(c, i);
  return out;
}

Result<ColumnData> segment_empty_column(const arrow::DataType& type) {
  CORVANE_ASSIGN_OR_RETURN(auto target, decode_target_for(type));
  ColumnData c;
  c.kind = target.kind;
  c.byte_width = target.byte_width;
  // A variable column has one offset more than it has rows, so even a column of no rows needs the
  // leading 0.
  if (c.kind == PhysicalKind::variable) c.offsets = {0};
  return c;
}

Status segment_write_file(objstore::ObjectStore& store, const std::string& path, const std::vector<arrow::Field>& fields,
                          std::vector<ColumnData> columns, std::uint64_t rows,
                          std::vector<std::pair<std::string, std::string>> metadata = {}) {
  // Small pages, so that a lookup decodes little more than the rows it reads.
  FileWriteOptions options;
  options.max_page_bytes = 256u << 10;
  std::vector<LanceField> lance_fields;
  std::vector<FileColumnInput> inputs;
  // Field i describes column i, and its position becomes its id. The columns are moved out one by
  // one, so there must be at least as many of them as fields.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    CORVANE_ASSIGN_OR_RETURN(auto lf, lance_field_from_arrow(fields[i], static_cast<std::int32_t>(i)));
    lance_fields.push_back(std::move(lf));
    inputs.push_back(FileColumnInput{std::move(columns[i]), false});
  }
  // The whole file is encoded in memory and stored by a single put, so an encoding failure leaves
  // nothing written.
  CORVANE_ASSIGN_OR_RETURN(auto bytes, encode_lance_file(lance_fields, metadata, inputs, rows, options));
  CORVANE_TRY(store.put(path, bytes));
  return {};
}

// Collects values and addresses, then writes them sorted as one segment.
class ScalarSegmentBuilder final : public IndexSegmentBuilder {
 public:
  // `empty` gives values_ the layout of the field's type before the first batch arrives, so that
  // what is appended later meets a matching kind and width.
  ScalarSegmentBuilder(IndexType type, arrow::Field field, ColumnData empty)
      : type_(type), field_(std::move(field)), values_(std::move(empty)) {}

  // The checks come before anything is stored and the addresses are appended last, so a batch that
  // is refused or fails to convert leaves values and addresses paired.
  Status add(const arrow::RecordBatch& batch) override {
    if (batch.num_columns() != 2 || batch.column(1).type_id() != arrow::TypeId::uint64)
      return std::unexpected(Error(ErrorKind::invalid_request, "index input needs a value column and a UInt64 row address column"));
    if (!(batch.column(0).type() == field_.type))
      return std::unexpected(Error(ErrorKind::invalid_request,
                                   fmt::format("index input column has type {}, expected {}",
                                               batch.column(0).type().to_string(), field_.type.to_string())));
    const arrow::Array& values = batch.column(0);
    // Only arrays without nulls may wait here, because gather_pending copies bytes and offsets but
    // no validity.
    if (arrow::is_binary_like(values.type_id()) && values.null_count() == 0) {
      // Held as they are and gathered across threads in finish().
      pending_.push_back(values);
    } else {
      // The waiting arrays came before this batch and must enter values_ first, or its rows would
      // no longer line up with addresses_.
      gather_pending();
      CORVANE_ASSIGN_OR_RETURN(auto c, column_from_array(values));
      values_.append(c);
    }
    for (auto a : batch.column(1).as<arrow::UInt64Array>()->values()) addresses_.push_back(a);
    return {};
  }

  Result<std::pair<IndexDetails, std::int32_t>> finish(objstore::ObjectStore& store, std::string_view index_dir) override {
    // Sorting reads values_ alone, so arrays still waiting must be copied in before it.
    gather_pending();
    std::vector<std::uint64_t> order = sorted_order();
    // When row i is already in place i for all rows, both buffers are moved to the output instead
    // of being gathered row by row into a second copy.
    bool identity = true;
    for (std::uint64_t i = 0; i < order.size() && identity; ++i) identity = order[i] == i;
    ColumnData sorted;
    std::vector<std::uint64_t> addresses;
    if (identity) {
      // This empties the builder's own buffers, so finish() is the last call made on a builder.
      sorted = std::move(values_);
      addresses = std::move(addresses_);
    } else {
      sorted = values_.take(order);
      addresses.reserve(order.size());
      // The addresses follow the same permutation as the values, which keeps each address next to
      // the value it was added with.
      for (auto i : order) addresses.push_back(addresses_[i]);
    }
    std::string dir(index_dir);
    if (type_ == IndexType::btree) {
      CORVANE_TRY(write_btree(store, dir, std::move(sorted), std::move(addresses)));
      return std::make_pair(IndexDetails{std::string(kBTreeDetailsTypeUrl), {}}, 0);
    }
    CORVANE_TRY(write_bitmap(store, dir, sorted, addresses));
    return std::make_pair(IndexDetails{std::string(kBitmapDetailsTypeUrl), {}}, 0);
  }

 private:
  // Appends the held binary arrays (no nulls) to `values_`: sizes first,
  // then every array copies its bytes and offsets into place on its own
  // thread.
  void gather_pending() {
    if (pending_.empty()) return;
    if (values_.offsets.empty()) values_.offsets.push_back(0);
    // Running starts of each array in rows and in bytes. With no earlier rows and two arrays of 3
    // and 2 rows holding 10 and 4 bytes, row_at is 0, 3, 5 and byte_at is 0, 10, 14.
    std::vector<std::uint64_t> row_at(pending_.size() + 1, values_.length);
    std::vector<std::uint64_t> byte_at(pending_.size() + 1, values_.values.size());
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      auto b = *pending_[i].as<arrow::AnyBinaryArray>();
      const auto n = pending_[i].length();
      row_at[i + 1] = row_at[i] + static_cast<std::uint64_t>(n);
      // A sliced array's first offset need not be 0, so sizes are taken as differences from it.
      byte_at[i + 1] = byte_at[i] + static_cast<std::uint64_t>(b.value_offset(n) - b.value_offset(0));
    }
    // Both buffers get their final size before the threads start, as a later resize could move
    // them while others write.
    values_.values.resize(byte_at.back());
    values_.offsets.resize(row_at.back() + 1);
    run_parallel(pending_.size(), [&](std::size_t i) {
      auto b = *pending_[i].as<arrow::AnyBinaryArray>();
      const auto n = pending_[i].length();
      const auto first = b.value_offset(0);
      // An array of no rows has no row 0 to view, so it is passed over.
      if (n > 0) std::memcpy(values_.values.data() + byte_at[i], b.view(0).data(), byte_at[i + 1] - byte_at[i]);
      std::uint64_t* offsets = values_.offsets.data() + row_at[i];
      // Starts at 1 because offsets[0] is the end of what precedes this array, written by the
      // array before or already there. Each slot thus has one writer. An array placed at byte 10
      // whose rows are 3 and 1 bytes long writes 13 and 14.
      for (std::int64_t r = 1; r <= n; ++r)
        offsets[r] = byte_at[i] + static_cast<std::uint64_t>(b.value_offset(r) - first);
    });
    // No validity map means no nulls, so there is nothing to extend. Otherwise the size rounds up
    // to whole bytes: 17 rows take 3. Bits are set one at a time because the first gathered row
    // may share a byte with earlier rows.
    if (!values_.validity.empty()) {
      // Earlier rows had nulls: the gathered rows are all valid.
      values_.validity.resize((row_at.back() + 7) / 8, 0);
      for (std::uint64_t r = values_.length; r < row_at.back(); ++r) bitmap_set(values_.validity, r, true);
    }
    // Changed only now, since the validity loop above starts at the old length.
    values_.length = row_at.back();
    pending_.clear();
  }

  // Row numbers in index order: nulls first, then by value, then by address.
  // Addresses are unique, so the order is total and the thread count cannot
  // change it. Rows that arrive in that order already (ids written in
  // ascending order, a common case) are not sorted again.
  std::vector<std::uint64_t> sorted_order() const {
    const std::uint64_t rows = addresses_.size();
    std::vector<std::uint64_t> order;
    order.reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r)
      if (!values_.is_valid(r)) order.push_back(r);
    // Nulls have no value to compare, so their addresses alone give their order; they were
    // collected in arrival order, which may differ.
    std::sort(order.begin(), order.end(), [&](std::uint64_t a, std::uint64_t b) { return addresses_[a] < addresses_[b]; });
    const std::size_t nulls = order.size();
    if (field_.type.id == arrow::TypeId::utf8 || field_.type.id == arrow::TypeId::large_utf8) {
      const std::string_view bytes(values_.values);
      auto text = [&](std::uint64_t r) {
        return bytes.substr(values_.offsets[r], values_.offsets[r + 1] - values_.offsets[r]);
      };
      // Bytes every value starts with never decide a comparison: the
      // eight-byte head that settles most of them is taken after them.
      std::optional<std::string_view> common;
      bool in_order = true;
      std::optional<std::uint64_t> previous;
      // One pass does two jobs: it shrinks the shared prefix and checks whether the values already
      // ascend. The prefix work goes on after the order is found broken, since the sort needs a
      // prefix that holds for every valid row.
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (!values_.is_valid(r)) continue;
        const std::string_view v = text(r);
        if (!common) {
          common = v;
        } else if (!v.starts_with(*common)) {
          // Cuts the prefix to what both share: "user/12" meeting "user/15" becomes "user/1".
          std::size_t n = 0;
          while (n < common->size() && n < v.size() && (*common)[n] == v[n]) ++n;
          common = common->substr(0, n);
        }
        // Once false, in_order stays false. Equal values count as ordered only when their
        // addresses ascend. Null rows are skipped, so nulls scattered between ascending values do
        // not force a sort.
        if (previous && in_order) {
          const int c = text(*previous).compare(v);
          in_order = c < 0 || (c == 0 && addresses_[*previous] < addresses_[r]);
        }
        previous = r;
      }
      // `order` already holds the nulls, so the valid rows follow them just as they arrived.
      if (in_order) {
        for (std::uint64_t r = 0; r < rows; ++r)
          if (values_.is_valid(r)) order.push_back(r);
        return order;
      }
      // With no valid row there is no prefix and nothing to sort. The prefix can be as long as the
      // shortest value, which then leaves an empty remainder.
      const std::size_t skip = common ? common->size() : 0;
      struct TextKey {
        std::uint64_t head;
        std::string_view value;
        std::uint64_t address;
        std::uint64_t row;
      };
      // The views in these keys point into values_, which must stay unchanged until the sort is
      // done.
      std::vector<TextKey> keys;
      keys.reserve(rows - nulls);
      for (std::uint64_t r = 0; r < rows; ++r) {
        if (!values_.is_valid(r)) continue;
        const std::string_view v = text(r).substr(skip);
        // Packs eight bytes with the first one highest, so that comparing heads as integers orders
        // them as bytes. Short values are padded with zeros: "ab" becomes 0x6162000000000000.
        std::uint64_t head = 0;
        for (std::size_t i = 0; i < 8; ++i)
          head = (head << 8) | (i < v.size() ? static_cast<unsigned char>(v[i]) : 0u);
        keys.push_back({head, v, addresses_[r], r});
      }
      // Equal heads do not prove equal values: "ab" and "ab" followed by a zero byte pack alike,
      // as do long values that differ after their eighth byte. The full comparison settles those,
      // and the address settles true duplicates.
      parallel_sort(keys, [](const TextKey& a, const TextKey& b) {
        if (a.head != b.head) return a.head < b.head;
        int c = a.value.compare(b.value);
        return c != 0 ? c < 0 : a.address < b.address;
      });
      for (const auto& k : keys) order.push_back(k.row);
    } else {
      struct IntKey {
        std::int64_t value;
        std::uint64_t address;
        std::uint64_t row;
      };
      std::vector<IntKey> keys;
      keys.reserve(rows - nulls);
      // Null rows yield no key and are left out here; they are in `order` already.
      for (std::uint64_t r = 0; r < rows; ++r)
        if (auto key = scalar_key_at(values_, field_.type, r))
          keys.push_back({std::get<std::int64_t>(*key), addresses_[r], r});
      auto less = [](const IntKey& a, const IntKey& b) {
        return a.value != b.value ? a.value < b.value : a.address < b.address;
      };
      // The check is one linear pass, which spares rows that arrive in order the cost of a sort.
      if (!std::is_sorted(keys.begin(), keys.end(), less)) parallel_sort(keys, less);
      for (const auto& k : keys) order.push_back(k.row);
    }
    return order;
  }

  Status write_btree(objstore::ObjectStore& store, const std::string& dir, ColumnData sorted,
                     std::vector<std::uint64_t> addresses) {
    const std::uint64_t rows = addresses.size();
    std::vector<std::uint64_t> min_rows, max_rows, null_counts, page_ids;
    // Page p starts at row p * kScalarPageRows, and only the last page may be shorter. If a page
    // held 4 rows, 10 rows would make pages starting at 0, 4 and 8, the last with 2 rows. Searches
    // find a page in the data file by this same product.
    for (std::uint64_t start = 0, page = 0; start < rows; start += kScalarPageRows, ++page) {
      std::uint64_t end = std::min(rows, start + kScalarPageRows);
      // Nulls sort first, so the leading nulls of a page are all it has. The row after them holds
      // its smallest value and its last row the largest: a page of 4 rows with 2 nulls takes its
      // bounds from rows 2 and 3.
      std::uint64_t nulls = 0;
      while (start + nulls < end && !sorted.is_valid(start + nulls)) ++nulls;
      // An all-null page takes a null row for both bounds.
      min_rows.push_back(start + nulls < end ? start + nulls : start);
      // On an all-null page this row is null as well, by which segment_search_btree knows that the
      // page has no values to test.
      max_rows.push_back(end - 1);
      null_counts.push_back(nulls);
      page_ids.push_back(page);
    }
    // The bounds must be taken before `sorted` is moved into the data file further down.
    ColumnData mins = sorted.take(min_rows), maxs = sorted.take(max_rows);
    const std::uint64_t pages = page_ids.size();
    // The page size goes into the metadata as batch_size; btree_lookup reads it back to work out
    // where each page starts.
    CORVANE_TRY(segment_write_file(store, dir + "/" + std::string(kPageLookupFile),
                                   {arrow::field("min", field_.type), arrow::field("max", field_.type),
                                    arrow::field("null_count", arrow::uint32(), false),
                                    arrow::field("page_idx", arrow::uint32(), false)},
                                   {std::move(mins), std::move(maxs), segment_fixed_column(null_counts, 4),
                                    segment_fixed_column(page_ids, 4)},
                                   pages, {{"batch_size", std::to_string(kScalarPageRows)}}));
    return segment_write_file(store, dir + "/" + std::string(kPageDataFile),
                              {arrow::field("values", field_.type), arrow::field("ids", arrow::uint64(), false)},
                              {std::move(sorted), segment_fixed_column(addresses, 8)}, rows);
  }

  Status write_bitmap(objstore::ObjectStore& store, const std::string& dir, const ColumnData& sorted,
                      const std::vector<std::uint64_t>& addresses) {
    std::vector<std::uint64_t> key_rows;
    ColumnData bitmaps;
    bitmaps.kind = PhysicalKind::variable;
    bitmaps.offsets = {0};
    std::uint64_t start = 0;
    const std::uint64_t rows = addresses.size();
    // Equal values are adjacent after the sort, so one run makes one entry, and all nulls together
    // make one as well. Rows null, null, 5, 5, 9 give key rows 0, 2 and 4.
    while (start < rows) {
      std::uint64_t end = start + 1;
      bool valid = sorted.is_valid(start);
      // Validity is compared first: two nulls belong to one run without a value comparison, and
      // scalar_compare_rows must not be given a null row.
      while (end < rows && sorted.is_valid(end) == valid &&
             (!valid || scalar_compare_rows(sorted, field_.type, start, end) == 0))
        ++end;
      key_rows.push_back(start);
      bitmaps.values += encode_row_address_map(std::vector<std::uint64_t>(addresses.begin() + static_cast<std::ptrdiff_t>(start),
                                                                          addresses.begin() + static_cast<std::ptrdiff_t>(end)));
      // Each entry ends where the next begins, so bitmap k spans offsets k to k + 1.
      bitmaps.offsets.push_back(bitmaps.values.size());
      ++bitmaps.length;
      start = end;
    }
    const std::uint64_t keys = key_rows.size();
    return segment_write_file(store, dir + "/" + std::string(kBitmapLookupFile),
                              {arrow::field("keys", field_.type), arrow::field("bitmaps", arrow::binary())},
                              {sorted.take(key_rows), std::move(bitmaps)}, keys);
  }

  IndexType type_;
  arrow::Field field_;
  ColumnData values_;
  std::vector<arrow::Array> pending_;  // binary inputs not yet in values_
  // Covers waiting arrays too: until gather_pending runs, this can be longer than values_.
  // Afterwards entry i is the address of row i.
  std::vector<std::uint64_t> addresses_;
};

// The type travels with the data because the raw bytes alone do not tell how keys are to be read
// and compared.
struct SegmentColumn {
  arrow::DataType type;
  ColumnData data;
};

// `key`: the column holds index keys, which are read at the width their
// type implies, so only the key types an index supports are accepted.
// `ranges`: the rows are read through byte ranges of their pages where the
// encoding allows it, so that a few thousand rows of a large page neither
// decode nor keep the rest of it.
Result<SegmentColumn> segment_read_column(LanceFileReader& reader, std::size_t column, std::uint64_t offset,
                                          std::uint64_t count, bool key = false, bool ranges = false) {
  const auto& fields = reader.metadata().fields;
  if (column >= fields.size())
    return std::unexpected(Error(Detail::invalid_data, fmt::format("index file lacks column {}", column)));
  CORVANE_ASSIGN_OR_RETURN(auto field, arrow_field_from_lance(fields[column]));
  // Keys are read at the width their type implies; other types are not ours.
  if (key && !scalar_index_supports(field.type) && field.type.id != arrow::TypeId::uint64)
    return std::unexpected(Error(Detail::invalid_data, fmt::format("index column {} has type {}", column, field.type.to_string())));
  CORVANE_ASSIGN_OR_RETURN(auto target, decode_target_for(field.type));
  if (ranges) {
    // An empty window means that the rows cannot be read through byte ranges; the ordinary read
    // below then fetches the same rows.
    CORVANE_ASSIGN_OR_RETURN(auto window, reader.read_column_window(column, target, offset, count));
    if (window) return SegmentColumn{field.type, std::move(*window)};
  }
  CORVANE_ASSIGN_OR_RETURN(auto data, reader.read_column(column, target, offset, count));
  return SegmentColumn{field.type, std::move(data)};
}

// The row ranges [from, to) of one btree page whose values satisfy `query`.
// Pages hold their nulls first, then values ascending, so equality and
// range queries are answered by binary search.
std::vector<std::pair<std::uint64_t, std::uint64_t>> btree_page_matches(const SegmentColumn& values,
                                                                        std::uint64_t count, const ScalarQuery& query) {
  const ColumnData& data = values.data;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  // Finds the first row from `from` on where is_past holds, or `count` if there is none. It halves
  // the range, so is_past must be false up to some row and true from there on.
  auto first_row = [&](std::uint64_t from, auto&& is_past) {
    std::uint64_t lo = from, hi = count;
    while (lo < hi) {
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (is_past(mid)) hi = mid;
      else lo = mid + 1;
    }
    return lo;
  };
  // Validity flips at most once in a page, which makes it fit for the search. An all-null page
  // gives `count`, leaving every later search an empty range.
  const std::uint64_t first_valid = first_row(0, [&](std::uint64_t r) { return data.is_valid(r); });
  switch (query.kind) {
    case ScalarQuery::Kind::is_null:
      if (first_valid > 0) out.emplace_back(0, first_valid);
      return out;
    case ScalarQuery::Kind::is_not_null:
      if (first_valid < count) out.emplace_back(first_valid, count);
      return out;
    case ScalarQuery::Kind::values:
      // `from` is the first row not below the key and `to` the first one above it. The comparison
      // is key against row, so a result of 0 or less means that the row has reached the key. Rows
      // 3, 5, 5, 9 with key 5 give 1 and 3; key 6 gives 3 and 3 and adds nothing.
      for (const ScalarKey& key : query.values) {
        const std::uint64_t from = first_row(first_valid, [&](std::uint64_t r) {
          return scalar_compare_key_row(key, data, values.type, r) <= 0;
        });
        const std::uint64_t to = first_row(from, [&](std::uint64_t r) {
          return scalar_compare_key_row(key, data, values.type, r) < 0;
        });
        if (from < to) out.emplace_back(from, to);
      }
      return out;
    case ScalarQuery::Kind::range: {
      std::uint64_t from = first_valid, to = count;
      if (query.lower) {
        from = first_row(first_valid, [&](std::uint64_t r) {
          const int c = scalar_compare_key_row(*query.lower, data, values.type, r);
          // Inclusiveness decides on which side the rows equal to the bound fall: in rows 3, 5, 5,
          // 9 a lower bound of 5 starts at row 1 when inclusive, at row 3 when not.
          return query.lower_inclusive ? c <= 0 : c < 0;
        });
      }
      if (query.upper) {
        // Searching from `from` keeps `to` from falling below it, so a query whose upper bound
        // lies under its lower one ends as an empty range.
        to = first_row(from, [&](std::uint64_t r) {
          const int c = scalar_compare_key_row(*query.upper, data, values.type, r);
          return query.upper_inclusive ? c < 0 : c <= 0;
        });
      }
      if (from < to) out.emplace_back(from, to);
      return out;
    }
  }
  return out;
}

// The decoded page lookup of one btree segment and, once read, its pages.
struct BtreeLookup {
  // Entry p of each column and vector here describes the same page, so they are indexed together.
  SegmentColumn mins, maxs;
  std::vector<std::uint64_t> nulls, ids;
  // Replaced by the batch_size in the file's metadata when there is one, so that a segment is cut
  // by the page size it was written with.
  std::uint64_t page_rows = kScalarPageRows;
};

struct BtreePage {
  SegmentColumn values;
  // Entry i is the address of row i of `values`, and the length is taken as the page's row count.
  std::vector<std::uint64_t> addresses;
};

std::uint64_t btree_column_bytes(const ColumnData& c) {
  return c.values.size() + c.offsets.size() * sizeof(std::uint64_t) + c.validity.size();
}

// Segments are written once under a directory named by a fresh UUID and
// never rewritten, so what was decoded from one stays true for the life of
// the process. Keeping it lets repeated lookups (one per outer row of a
// join) binary-search memory instead of opening and decoding the files
// again. Pages are dropped least recently used first past the byte limit;
// lookups are small and dropped all at once past a count. Thread safe.
class BtreeSegmentCache {
 public:
  static BtreeSegmentCache& instance() {
    // A function-local static is created once even when several threads arrive together.
    static BtreeSegmentCache cache;
    return cache;
  }

  // The shared pointer keeps a lookup alive for its holder even if the cache drops it meanwhile.
  std::shared_ptr<const BtreeLookup> find_lookup(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = lookups_.find(key);
    return it == lookups_.end() ? nullptr : it->second;
  }
  void put_lookup(const std::string& key, std::shared_ptr<const BtreeLookup> lookup) {
    std::lock_guard lock(mu_);
    // Clearing comes before the insertion, so the new lookup is kept.
    if (lookups_.size() >= 1024) lookups_.clear();
    lookups_[key] = std::move(lookup);
  }

  std::shared_ptr<const BtreePage> find_page(const std::string& key) {
    std::lock_guard lock(mu_);
    auto it = pages_.find(key);
    if (it == pages_.end()) return nullptr;
    // Moves the node to the front as the most recently used. Splicing leaves list iterators valid,
    // so the entry in pages_ needs no update.
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  void put_page(const std::string& key, std::shared_ptr<const BtreePage> page) {
    const std::uint64_t size = page_bytes(*page);
    std::lock_guard lock(mu_);
    // A page above a quarter of the limit, 32 MiB, is not kept, as it would push out too many
    // others. The key can be present already when two threads missed the same page and both read
    // it; a second node for it would break the pairing of list and map.
    if (size > kLimit / 4 || pages_.contains(key)) return;
    lru_.emplace_front(key, std::move(page));
    pages_.emplace(key, lru_.begin());
    bytes_ += size;
    // Drops pages from the least recently used end. The map entry goes first because its key is
    // read from the node that pop_back destroys. The page just added is at the front and well
    // below the limit, so it stays.
    while (bytes_ > kLimit && !lru_.empty()) {
      bytes_ -= page_bytes(*lru_.back().second);
      pages_.erase(lru_.back().first);
      lru_.pop_back();
    }
  }

 private:
  // Called when a page enters and again when it leaves. Both calls must give the same size or
  // bytes_ would drift; they do because cached pages are const.
  static std::uint64_t page_bytes(const BtreePage& p) {
    return btree_column_bytes(p.values.data) + p.addresses.size() * sizeof(std::uint64_t) + 256;
  }
  static constexpr std::uint64_t kLimit = 128ull << 20;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const BtreeLookup>> lookups_;
  using Entry = std::pair<std::string, std::shared_ptr<const BtreePage>>;
  // Owns keys and pages, most recently used first; pages_ maps each key to its node here, and
  // bytes_ is the sum of page_bytes over the nodes.
  std::list<Entry> lru_;
  std::unordered_map<std::string, std::list<Entry>::iterator> pages_;
  std::uint64_t bytes_ = 0;
};

Result<std::shared_ptr<const BtreeLookup>> btree_lookup(const std::shared_ptr<objstore::ObjectStore>& store,
                                                       const std::string& dir, const std::string& key) {
  // No lock is held while reading, so two threads may both miss and decode the same lookup; the
  // later put then replaces the earlier.
  if (auto cached = BtreeSegmentCache::instance().find_lookup(key)) return cached;
  CORVANE_ASSIGN_OR_RETURN(auto reader, LanceFileReader::open(store, dir + "/" + std::string(kPageLookupFile)));
  auto lookup = std::make_shared<BtreeLookup>();
  const std::uint64_t pages = reader->metadata().rows;
  // Text that is not a number parses as 0, which is raised to 1 so that a page does not come out
  // with zero rows.
  for (const auto& [k, v] : reader->metadata().schema_metadata)
    if (k == "batch_size") lookup->page_rows = std::max<std::uint64_t>(1, std::strtoull(v.c_str(), nullptr, 10));
  CORVANE_ASSIGN_OR_RETURN(lookup->mins, segment_read_column(*reader, 0, 0, pages, true));
  CORVANE_ASSIGN_OR_RETURN(lookup->maxs, segment_read_column(*reader, 1, 0, pages, true));
  CORVANE_ASSIGN_OR_RETURN(auto null_counts, segment_read_column(*reader, 2, 0, pages));
  CORVANE_ASSIGN_OR_RETURN(auto page_ids, segment_read_column(*reader, 3, 0, pages));
  CORVANE_ASSIGN_OR_RETURN(lookup->nulls, segment_fixed_values(null_counts.data, "null_count"));
  CORVANE_ASSIGN_OR_RETURN(lookup->ids, segment_fixed_values(page_ids.data, "page_idx"));
  // A search reads both bounds under the type of mins, so maxs of another type would be misread.
  if (!(lookup->mins.type == lookup->maxs.type))
    return std::unexpected(Error(Detail::invalid_data, "btree page bounds differ in type"));
  // The search indexes all four by page number, so each must cover every page.
  if (lookup->mins.data.length < pages || lookup->maxs.data.length < pages || lookup->nulls.size() < pages ||
      lookup->ids.size() < pages)
    return std::unexpected(Error(Detail::invalid_data, "btree page lookup holds fewer rows than it claims"));
  // Stored only after the checks, so a lookup that failed them is not served to later searches.
  BtreeSegmentCache::instance().put_lookup(key, lookup);
  return std::shared_ptr<const BtreeLookup>(std::move(lookup));
}

Result<std::vector<std::uint64_t>> segment_search_btree(const std::shared_ptr<objstore::ObjectStore>& store,
                                                        const std::string& dir, const ScalarQuery& query) {
  // The store's URI is part of the key because two stores may hold the same directory name. Page
  // keys add a further line with the page number.
  const std::string key = store->uri() + "\n" + dir;
  CORVANE_ASSIGN_OR_RETURN(auto lookup, btree_lookup(store, dir, key));
  const std::uint64_t pages = lookup->ids.size();
  std::vector<std::uint64_t> selected;
  // Asks the query about a null key, which holds for is_null alone.
  const bool null_matches = query.matches(std::nullopt);
  const ColumnData& mins = lookup->mins.data;
  const ColumnData& maxs = lookup->maxs.data;
  for (std::uint64_t p = 0; p < pages; ++p) {
    // An all-null page has null bounds, and may_match_rows must be given non-null ones. Its rows
    // can still be selected through the null count.
    const bool bounded = mins.is_valid(p) && maxs.is_valid(p);
    bool hit = (lookup->nulls[p] > 0 && null_matches) ||
               (bounded && query.may_match_rows(mins, maxs, lookup->mins.type, p));
    if (hit) selected.push_back(lookup->ids[p]);
  }
  std::vector<std::uint64_t> out;
  if (selected.empty()) return out;
  // Opened at the first page that the cache lacks, so a search answered from the cache does not
  // open the data file.
  std::unique_ptr<LanceFileReader> data;
  for (auto page : selected) {
    const std::string page_key = key + "\n" + std::to_string(page);
    std::shared_ptr<const BtreePage> cached = BtreeSegmentCache::instance().find_page(page_key);
    if (!cached) {
      if (!data) {
        CORVANE_ASSIGN_OR_RETURN(data, LanceFileReader::open(store, dir + "/" + std::string(kPageDataFile)));
      }
      const std::uint64_t rows = data->metadata().rows;
      // The page number comes from the file, so the product is checked for overflow. With 4 rows
      // to a page, page 3 starts at row 12; a start at or past the end selects nothing.
      auto start_at = checked_mul(page, lookup->page_rows);
      if (!start_at || *start_at >= rows) continue;
      const std::uint64_t start = *start_at;
      // The last page may hold fewer rows than the others.
      const std::uint64_t count = std::min(lookup->page_rows, rows - start);
      auto read = std::make_shared<BtreePage>();
      // One index page is a few thousand rows of a data page several times
      // its size; the index page is what this cache keeps.
      CORVANE_ASSIGN_OR_RETURN(read->values, segment_read_column(*data, 0, start, count, true, true));
      CORVANE_ASSIGN_OR_RETURN(auto addrs, segment_read_column(*data, 1, start, count, false, true));
      CORVANE_ASSIGN_OR_RETURN(read->addresses, segment_fixed_values(addrs.data, "ids"));
      if (read->values.data.length < count || read->addresses.size() < count)
        return std::unexpected(Error(Detail::invalid_data, "btree page holds fewer rows than it claims"));
      // The matching step takes the number of addresses as the page's row count, so any beyond
      // `count` are cut off.
      read->addresses.resize(count);
      BtreeSegmentCache::instance().put_page(page_key, read);
      cached = std::move(read);
    }
    for (auto [from, to] : btree_page_matches(cached->values, cached->addresses.size(), query))
      for (std::uint64_t i = from; i < to; ++i) out.push_back(cached->addresses[i]);
  }
  // Rows were gathered page by page in value order. Sorting puts them in address order and also
  // brings duplicates together, which unique needs.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Rows [offset, offset + count) of an index column through byte ranges when
// its pages allow it, so that a walk over a few pages neither decodes nor
// keeps the rest.
Result<SegmentColumn> segment_read_window(LanceFileReader& reader, std::size_t column, std::uint64_t offset,
                                          std::uint64_t count, bool key = false) {
  const auto& fields = reader.metadata().fields;
  if (column >= fields.size())
    return std::unexpected(Error(Detail::invalid_data, fmt::format("index file lacks column {}", column)));
  CORVANE_ASSIGN_OR_RETURN(auto field, arrow_field_from_lance(fields[column]));
  if (key && !scalar_index_supports(field.type))
    return std::unexpected(Error(Detail::invalid_data, fmt::format("index column {} has type {}", column, field.type.to_string())));
  CORVANE_ASSIGN_OR_RETURN(auto target, decode_target_for(field.type));
  // When no window comes back, the same rows are read through segment_read_column.
  CORVANE_ASSIGN_OR_RETURN(auto window, reader.read_column_window(column, target, offset, count));
  if (window) return SegmentColumn{field.type, std::move(*window)};
  return segment_read_column(reader, column, offset, count, key);
}

Result<std::vector<std::uint64_t>> segment_search_bitmap(const std::shared_ptr<objstore::ObjectStore>& store,
                                                         const std::string& dir, const ScalarQuery& query,
                                                         const std::map<std::uint64_t, std::uint64_t>& fragment_rows) {
  CORVANE_ASSIGN_OR_RETURN(auto lookup, LanceFileReader::open(store, dir + "/" + std::string(kBitmapLookupFile)));
  const std::uint64_t keys = lookup->metadata().rows;
  // All keys are read at once, but a bitmap is fetched only for a key that matches, so the cost
  // follows the number of matching keys.
  CORVANE_ASSIGN_OR_RETURN(auto key_column, segment_read_column(*lookup, 0, 0, keys, true));
  std::vector<std::uint64_t> out;
  for (std::uint64_t k = 0; k < keys; ++k) {
    // The null entry yields nullopt here, which is how an is_null query finds its bitmap.
    if (!query.matches(scalar_key_at(key_column.data, key_column.type, k))) continue;
    CORVANE_ASSIGN_OR_RETURN(auto bitmap, segment_read_column(*lookup, 1, k, 1));
    if (bitmap.data.kind != PhysicalKind::variable)
      return std::unexpected(Error(Detail::invalid_data, "bitmap index column is not binary"));
    // One row was read, so its bytes lie between offsets 0 and 1 whatever k is.
    std::string_view bytes = std::string_view(bitmap.data.values).substr(bitmap.data.offsets[0], bitmap.data.offsets[1] - bitmap.data.offsets[0]);
    CORVANE_ASSIGN_OR_RETURN(auto addrs, decode_row_address_map(bytes, fragment_rows));
    out.insert(out.end(), addrs.begin(), addrs.end());
  }
  // Each key adds its own ascending run of addresses; the sort merges the runs into one order.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace

Result<std::unique_ptr<IndexSegmentBuilder>> make_scalar_segment_builder(IndexType type, const arrow::Field& field) {
  if (type != IndexType::btree && type != IndexType::bitmap)
    return std::unexpected(Error(ErrorKind::invalid_request, "scalar index type must be btree or bitmap"));
  // An unsupported type must be stopped here: the builder would sort it as integers through
  // scalar_int_at, which reads unlisted types as eight bytes.
  if (!scalar_index_supports(field.type))
    return std::unexpected(Error(ErrorKind::invalid_request,
                                 fmt::format("a {} index cannot be built on column '{}' of type {}",
                                             type == IndexType::btree ? "btree" : "bitmap", field.name, field.type.to_string())));
  CORVANE_ASSIGN_OR_RETURN(auto empty, segment_empty_column(field.type));
  return std::unique_ptr<IndexSegmentBuilder>(new ScalarSegmentBuilder(type, field, std::move(empty)));
}

Result<std::vector<std::uint64_t>> scalar_segment_search(const std::shared_ptr<objstore::ObjectStore>& store,
                                                         std::string_view index_dir, IndexType type,
                                                         const ScalarQuery& query,
                                                         const std::map<std::uint64_t, std::uint64_t>& fragment_rows) {
  std::string dir(index_dir);
  // Any type but btree is searched as a bitmap. Only that search needs fragment_rows, to expand
  // fragments stored as a whole.
  auto found = type == IndexType::btree ? segment_search_btree(store, dir, query)
                                        : segment_search_bitmap(store, dir, query, fragment_rows);
  if (!found) return std::unexpected(std::move(found.error()).context(fmt::format("search index {}", dir)));
  return found;
}

namespace {

// Rows of the first piece a first-rows walk reads; later pieces double up
// to kScalarPageRows.
constexpr std::uint64_t kFirstWalkPieceRows = 512;

// btree_segment_first_rows over the rows for which `is_member` holds.
template <class IsMember>
Result<std::optional<std::vector<std::uint64_t>>> btree_first_member_rows(
    const std::shared_ptr<objstore::ObjectStore>& store, std::string_view index_dir, const IsMember& is_member,
    std::uint64_t count, std::uint64_t max_index_rows, std::vector<std::optional<ScalarKey>>* keys) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  std::vector<std::uint64_t> out;
  const std::string dir(index_dir);
  CORVANE_ASSIGN_OR_RETURN(auto data, LanceFileReader::open(store, dir + "/" + std::string(kPageDataFile)));
  const std::uint64_t total = data->metadata().rows;
  // The last row of the previous piece, to check order and find the end
  // of a group of equal values across pieces.
  bool have_previous = false;
  std::optional<ScalarKey> previous;  // nullopt: a null value
  bool closing = false;                // `count` rows found: the current group is the last
  // A walk often ends within its first few hundred rows: the pieces start
  // small and grow, so that a short walk decodes little past its end.
  // The walk reads whole pages of kScalarPageRows up to `max_index_rows`.
  const std::uint64_t most =
      max_index_rows >= total ? total
                              : max_index_rows / kScalarPageRows * kScalarPageRows +
                                    (max_index_rows % kScalarPageRows ? kScalarPageRows : 0);
  std::uint64_t piece = kFirstWalkPieceRows;
  // `start` advances by the rows just read, before the next size is worked out, so pieces follow
  // each other without gap or overlap. Their sizes run 512, 1024, 2048 and so on up to
  // kScalarPageRows.
  for (std::uint64_t start = 0, n = 0; start < total; start += n, piece = std::min(2 * piece, kScalarPageRows)) {
    // Running into the limit with rows left gives nullopt, not a partial list. The limit was
    // rounded up to whole pages: if a page held 4 rows, a limit of 10 would allow 12.
    if (start >= most) return Found();
    n = std::min({piece, total - start, most - start});
    // Values and ids are read over the same rows, so row r of one belongs to row r of the other.
    CORVANE_ASSIGN_OR_RETURN(auto values, segment_read_window(*data, 0, start, n, true));
    CORVANE_ASSIGN_OR_RETURN(auto ids_column, segment_read_window(*data, 1, start, n));
    const ColumnData& ids = ids_column.data;
    // The ids are read where they lie rather than copied out first.
    if (!segment_integer_column(ids))
      return std::unexpected(Error(Detail::invalid_data, "index column ids is not an integer column"));
    if (values.data.length < n || ids.length < n)
      return std::unexpected(Error(Detail::invalid_data, "btree page holds fewer rows than it claims"));
    const ColumnData& column = values.data;
    for (std::uint64_t r = 0; r < n; ++r) {
      // The row against the one before it: nulls first, then ascending.
      int order = 1;
      const bool valid = column.is_valid(r);
      if (r > 0 || have_previous) {
        // The first row of a piece has no neighbour in the column, so it is held against the key
        // saved from the piece before.
        const bool before_valid = r > 0 ? column.is_valid(r - 1) : previous.has_value();
        if (!valid) {
          // A null after a value breaks the order, while two nulls in a row form one group.
          order = before_valid ? -1 : 0;
        } else if (!before_valid) {
          order = 1;
        } else {
          // Across pieces the helper compares the saved key with the row, so the sign is turned to
          // give row against predecessor.
          order = r > 0 ? scalar_compare_rows(column, values.type, r, r - 1)
                        : -scalar_compare_key_row(*previous, column, values.type, r);
        }
      }
      if (order < 0) return Found();  // not in value order: the caller orders the rows itself
      // The walk stops where the value changes, not at the count itself, so the result can exceed
      // `count`. If all rows are members with values 5, 7, 7, 8 and `count` is 2, it returns the
      // rows of 5, 7 and 7.
      if (closing && order > 0) return Found(std::move(out));
      const std::uint64_t id = segment_fixed_value(ids, r);
      const std::optional<bool> member = is_member(id);
      if (!member) return Found();  // the caller cannot tell
      if (*member) {
        out.push_back(id);
        // Pushed together with the id, so entry i belongs to row i of the result. When the walk
        // gives up with nullopt, entries collected so far stay in `keys`.
        if (keys) keys->push_back(scalar_key_at(column, values.type, r));
        if (out.size() >= count) closing = true;
      }
    }
    // Builds a key of its own because the piece's columns are gone at the next turn. n is at least
    // 1 here, so there is a last row.
    previous = scalar_key_at(column, values.type, n - 1);
    have_previous = true;
  }
  // The whole index was walked, so this is a complete answer even when it holds fewer than `count`
  // rows.
  return Found(std::move(out));
}

}  // namespace

Result<std::optional<std::vector<std::uint64_t>>> btree_segment_first_rows(
    const std::shared_ptr<objstore::ObjectStore>& store, std::string_view index_dir,
    std::span<const std::uint64_t> rows, std::uint64_t count, std::uint64_t max_index_rows,
    std::vector<std::optional<ScalarKey>>* keys) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  // Cleared before the early return, so that keys of a former call are not taken for this one's.
  if (keys) keys->clear();
  if (rows.empty() || count == 0) return Found(std::vector<std::uint64_t>());
  // `rows` must be ascending, as each id of the index is looked up in it by binary search.
  return btree_first_member_rows(
      store, index_dir,
      [&](std::uint64_t row) { return std::optional<bool>(std::binary_search(rows.begin(), rows.end(), row)); }, count,
      max_index_rows, keys);
}

Result<std::optional<std::vector<std::uint64_t>>> btree_segment_first_rows(
    const std::shared_ptr<objstore::ObjectStore>& store, std::string_view index_dir, const RowBitmap& rows,
    std::uint64_t count, std::uint64_t max_index_rows, std::vector<std::optional<ScalarKey>>* keys) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  if (keys) keys->clear();
  if (rows.empty() || count == 0) return Found(std::vector<std::uint64_t>());
  // A look-up in a RowBitmap changes its remembered chunk even though it is const, so no other
  // thread may use `rows` during the walk.
  return btree_first_member_rows(
      store, index_dir, [&](std::uint64_t row) { return std::optional<bool>(rows.contains(row)); }, count,
      max_index_rows, keys);
}

Result<std::optional<std::vector<std::uint64_t>>> btree_segment_first_rows(
    const std::shared_ptr<objstore::ObjectStore>& store, std::string_view index_dir, const RowMembership& is_member,
    std::uint64_t count, std::uint64_t max_index_rows, std::vector<std::optional<ScalarKey>>* keys) {
  using Found = std::optional<std::vector<std::uint64_t>>;
  if (keys) keys->clear();
  // A membership function cannot be asked whether it is empty; one that accepts nothing is walked
  // to the end or to the limit.
  if (count == 0) return Found(std::vector<std::uint64_t>());
  return btree_first_member_rows(store, index_dir, is_member, count, max_index_rows, keys);
}

std::string encode_row_address_map(std::vector<std::uint64_t> addresses) {
  // The grouping below looks only at the last group, so addresses of one fragment must be
  // adjacent, and decode_row_address_map refuses fragments that do not ascend.
  std::sort(addresses.begin(), addresses.end());
  std::string out;
  std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>> groups;
  for (auto a : addresses) {
    auto frag = static_cast<std::uint32_t>(a >> 32);
    if (groups.empty() || groups.back().first != frag) groups.push_back({frag, {}});
    groups.back().second.push_back(static_cast<std::uint32_t>(a & 0xffffffffu));
  }
  // The layout is the number of fragments, then for each its id, the byte size of its bitmap and
  // the bitmap. Addresses 7 and 8589934599 make two groups, fragment 0 and fragment 2, each with
  // row 7.
  segment_put_u32(&out, static_cast<std::uint32_t>(groups.size()));
  for (auto& [frag, rows] : groups) {
    std::string bitmap = roaring_serialize(std::move(rows));
    segment_put_u32(&out, frag);
    segment_put_u32(&out, static_cast<std::uint32_t>(bitmap.size()));
    out += bitmap;
  }
  return out;
}

Result<std::vector<std::uint64_t>> decode_row_address_map(std::string_view bytes,
                                                          const std::map<std::uint64_t, std::uint64_t>& fragment_rows) {
  auto bad = [] { return std::unexpected(Error(Detail::invalid_data, "truncated row address map")); };
  std::size_t pos = 0;
  auto u32 = [&](std::uint32_t* v) {
    // `pos` does not pass the end, so the subtraction cannot wrap, whereas adding to `pos` would
    // need an overflow check of its own.
    if (bytes.size() - pos < 4) return false;
    std::memcpy(v, bytes.data() + pos, 4);
    pos += 4;
    return true;
  };
  std::uint32_t count = 0;
  if (!u32(&count)) return bad();
  std::vector<std::uint64_t> out;
  std::optional<std::uint32_t> previous;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t frag = 0, size = 0;
    if (!u32(&frag) || !u32(&size)) return bad();
    // One group per fragment, ascending: a repeated group would repeat its rows.
    if (previous && frag <= *previous)
      return std::unexpected(Error(Detail::invalid_data, "row address map fragments out of order"));
    previous = frag;
    // The low 32 bits are zero, so or-ing in a row number gives its address: fragment 2 and row 7
    // make 8589934599.
    std::uint64_t base = static_cast<std::uint64_t>(frag) << 32;
    // A size of 0 stands for every row of the fragment, and the row count comes from
    // fragment_rows. A fragment of 3 rows yields rows 0, 1 and 2; one that is not listed there
    // yields none.
    if (size == 0) {
      auto it = fragment_rows.find(frag);
      if (it != fragment_rows.end())
        for (std::uint64_t r = 0; r < it->second; ++r) out.push_back(base | r);
      continue;
    }
    if (bytes.size() - pos < size) return bad();
    auto known = fragment_rows.find(frag);
    // The limit passed on is the fragment's row count when that is known and above zero, otherwise
    // kRoaringMaxValues.
    const std::uint64_t most = known != fragment_rows.end() && known->second > 0 ? known->second : kRoaringMaxValues;
    CORVANE_ASSIGN_OR_RETURN(auto rows, roaring_deserialize(bytes.substr(pos, size), most));
    pos += size;
    for (auto r : rows) out.push_back(base | r);
  }
  return out;
}

}  // namespace corvane::lance
