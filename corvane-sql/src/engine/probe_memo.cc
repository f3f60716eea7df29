/*
 * Reads a record batch stream once into memory and builds a chained hash index over one text or
 * integer column, so that equality probes become lookups. The build first keeps each batch and
 * lists its non-null rows with their hashes, then links those entries into buckets once the final
 * count is known. A lookup walks one bucket, compares hashes and then the values themselves, so a
 * hash collision cannot yield a wrong row. Kept bytes are counted against a shared pool, and that
 * reservation moves with the memo and is given back exactly once.
 */
#include "corvane-sql/src/engine/probe_memo.h"

#include <sqlite3.h>

#include <algorithm>

#include "corvane-arrow/src/array/array.h"

namespace corvane::sql {
namespace probe_memo_detail {

// FNV-1a over the bytes. The last step folds high bits into the low ones, since buckets are picked
// by the low bits alone.
std::uint64_t hash_text(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char ch : bytes) h = (h ^ ch) * 0x100000001b3ull;
  return h ^ (h >> 29);
}

std::uint64_t hash_integer(std::int64_t v) {
  auto x = static_cast<std::uint64_t>(v);
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  return x;
}

constexpr std::uint32_t kNoEntry = UINT32_MAX;

bool memo_is_text(arrow::TypeId id) { return id == arrow::TypeId::utf8 || id == arrow::TypeId::large_utf8; }
bool memo_is_integer(arrow::TypeId id) { return id == arrow::TypeId::int64 || id == arrow::TypeId::int32; }

// Widens 32-bit values, so a number hashes alike whether its batch stores it as int32 or int64.
std::int64_t integer_at(const arrow::Array& a, std::int64_t row) {
  if (a.type_id() == arrow::TypeId::int32) return arrow::Int32Array(a.data_ptr()).value(row);
  return arrow::Int64Array(a.data_ptr()).value(row);
}

}  // namespace probe_memo_detail

using namespace probe_memo_detail;

bool ProbeMemo::answers(const arrow::Field& field, int sqlite_type) {
  if (memo_is_text(field.type.id)) return sqlite_type == SQLITE_TEXT && !arrow::is_arrow_json(field);
  if (memo_is_integer(field.type.id)) return sqlite_type == SQLITE_INTEGER;
  return false;
}

Result<std::optional<ProbeMemo>> ProbeMemo::build(arrow::RecordBatchReader& reader, const arrow::Field& field,
                                                  std::size_t column, std::shared_ptr<MemoryPool> pool,
                                                  std::uint64_t byte_limit, const std::atomic<bool>& cancelled) {
  const bool want_text = memo_is_text(field.type.id);
  ProbeMemo memo;
  memo.column_ = column;
  memo.pool_ = std::move(pool);
  // Reserves before anything is stored. When build gives up later, the destructor of the local
  // memo returns what earlier batches reserved.
  auto keep = [&](std::uint64_t bytes) {
    if (memo.reserved_ + bytes > byte_limit || !memo.pool_->try_reserve(bytes)) return false;
    memo.reserved_ += bytes;
    return true;
  };
  while (true) {
    if (cancelled.load()) return fail("query cancelled");
    CORVANE_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, reader.next());
    if (!batch) break;
    // Skipped before the class check, so an empty batch takes no index and cannot end the build.
    if (batch->num_rows() == 0) continue;
    // Entries store batch and row as 32-bit numbers, so larger positions cannot be indexed.
    if (column >= batch->num_columns() || memo.batches_.size() >= UINT32_MAX || batch->num_rows() > UINT32_MAX)
      return std::optional<ProbeMemo>();
    const arrow::Array& values = batch->column(column);
    const bool text = memo_is_text(values.type_id());
    // Every batch must hold the column as the schema declares it: text for
    // a text column, integers for an integer one.
    if (text != want_text || (!text && !memo_is_integer(values.type_id()))) return std::optional<ProbeMemo>();
    const auto rows = static_cast<std::uint64_t>(batch->num_rows());
    // Rows, their entries, chain links and (at most) two bucket heads each.
    if (!keep(static_cast<std::uint64_t>(batch->total_buffer_size()) + rows * (sizeof(Entry) + 3 * sizeof(std::uint32_t))))
      return std::optional<ProbeMemo>();
    const auto b = static_cast<std::uint32_t>(memo.batches_.size());
    // The integer width is chosen per batch: a stream may mix int32 and int64 batches, and
    // equals() looks at whichever view is set.
    KeyColumn& key = memo.keys_.emplace_back();
    if (text) key.text.emplace(values.data_ptr());
    else if (values.type_id() == arrow::TypeId::int32) key.int32.emplace(values.data_ptr());
    else key.int64.emplace(values.data_ptr());
    for (std::uint64_t r = 0; r < rows; ++r) {
      const auto row = static_cast<std::int64_t>(r);
      if (values.is_null(row)) continue;
      const std::uint64_t h = text ? hash_text(key.text->view(row)) : hash_integer(integer_at(values, row));
      // Keeps every entry number below kNoEntry, which marks the end of a chain.
      if (memo.index_.size() >= kNoEntry - 1) return std::optional<ProbeMemo>();
      memo.index_.push_back({h, b, static_cast<std::uint32_t>(r)});
    }
    memo.batches_.push_back(std::move(*batch));
  }
  // A power of two, so that `buckets - 1` works as a bit mask. 8 entries get 16 buckets, 9 get 32
  // and 100 get 256.
  std::size_t buckets = 16;
  while (buckets < 2 * memo.index_.size()) buckets *= 2;
  memo.heads_.assign(buckets, kNoEntry);
  memo.next_.assign(memo.index_.size(), kNoEntry);
  // Linked from the last entry back, so every chain runs in scan order.
  for (std::size_t e = memo.index_.size(); e-- > 0;) {
    // If entries 0, 3 and 5 share a bucket, 5 is linked first and 0 last, giving the chain 0, 3,
    // 5.
    std::uint32_t& head = memo.heads_[memo.index_[e].hash & (buckets - 1)];
    memo.next_[e] = head;
    head = static_cast<std::uint32_t>(e);
  }
  return std::optional<ProbeMemo>(std::move(memo));
}

ProbeMemo::ProbeMemo(ProbeMemo&& other) noexcept { *this = std::move(other); }

ProbeMemo& ProbeMemo::operator=(ProbeMemo&& other) noexcept {
  if (this == &other) return *this;
  // The memo's own reservation must go back to its own pool before pool_ is replaced.
  if (pool_ && reserved_) pool_->release(reserved_);
  batches_ = std::move(other.batches_);
  keys_ = std::move(other.keys_);
  index_ = std::move(other.index_);
  heads_ = std::move(other.heads_);
  next_ = std::move(other.next_);
  column_ = other.column_;
  pool_ = std::move(other.pool_);
  // Zeroed in the source, whose destructor would otherwise release the same bytes again.
  reserved_ = std::exchange(other.reserved_, 0);
  return *this;
}

ProbeMemo::~ProbeMemo() {
  if (pool_ && reserved_) pool_->release(reserved_);
}

bool ProbeMemo::equals(const ProbeKey& key, Position at) const {
  const KeyColumn& column = keys_[at.first];
  const auto row = static_cast<std::int64_t>(at.second);
  if (column.text) return key.is_text && column.text->view(row) == key.text;
  if (key.is_text) return false;
  return (column.int32 ? std::int64_t{column.int32->value(row)} : column.int64->value(row)) == key.integer;
}

void ProbeMemo::find(const ProbeKey& key, std::vector<Position>* out) const {
  out->clear();
  const std::uint64_t h = key.is_text ? hash_text(key.text) : hash_integer(key.integer);
  // A built memo has at least 16 heads. Without any, the mask below would wrap around and index
  // out of range.
  if (heads_.empty()) return;
  for (std::uint32_t e = heads_[h & (heads_.size() - 1)]; e != kNoEntry; e = next_[e]) {
    const Entry& entry = index_[e];
    if (entry.hash != h) continue;
    const Position at{entry.batch, entry.row};
    if (equals(key, at)) out->push_back(at);
  }
}

}  // namespace corvane::sql
