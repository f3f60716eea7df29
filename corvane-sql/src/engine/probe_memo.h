// The rows of a table that a statement reads once per row of another table
// (the inner table of a nested-loop join, probed by equality on one column),
// kept for the rest of the statement with a hash index on that column: the
// table is scanned once and each later probe is a lookup instead of a scan.
// Internal to the engine; a value is used by one cursor on one thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-arrow/src/array/array.h"
#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-base/src/error.h"
#include "corvane-sql/src/engine/exec_context.h"

namespace corvane::sql {

// The value a probe compares the column with: text bytes or an integer.
struct ProbeKey {
  bool is_text = false;
  std::string_view text;
  std::int64_t integer = 0;
};

class ProbeMemo {
 public:
  // Where a row lives: batch index and row within it.
  using Position = std::pair<std::uint32_t, std::uint32_t>;

  // Whether equality between a column like `field` and a value of SQLite
  // type `sqlite_type` is plain equality of bytes or of integers, so that a
  // lookup gives exactly the rows the provider's filter would: text (not
  // JSON) with SQLITE_TEXT, 32/64-bit integers with SQLITE_INTEGER.
  static bool answers(const arrow::Field& field, int sqlite_type);

  // Reads `reader` to its end, keeping every batch, and indexes column
  // `column` (a schema position of the batches, declared as `field`). Every
  // byte kept is reserved in `pool` and released with the memo. nullopt,
  // with nothing kept or reserved, when the rows pass `byte_limit`, the pool
  // refuses them or a batch holds the column in another class than `field`
  // declares; errors of the reader and "query cancelled" pass through.
  static Result<std::optional<ProbeMemo>> build(arrow::RecordBatchReader& reader, const arrow::Field& field,
                                                std::size_t column, std::shared_ptr<MemoryPool> pool,
                                                std::uint64_t byte_limit, const std::atomic<bool>& cancelled);

  ProbeMemo(ProbeMemo&& other) noexcept;
  ProbeMemo& operator=(ProbeMemo&& other) noexcept;
  ProbeMemo(const ProbeMemo&) = delete;
  ProbeMemo& operator=(const ProbeMemo&) = delete;
  ~ProbeMemo();

  // The rows whose column equals `key` (nulls never do), in scan order.
  void find(const ProbeKey& key, std::vector<Position>* out) const;
  const arrow::RecordBatch& batch(std::size_t index) const { return batches_[index]; }

 private:
  ProbeMemo() = default;
  bool equals(const ProbeKey& key, Position at) const;

  struct Entry {
    std::uint64_t hash;
    std::uint32_t batch;
    std::uint32_t row;
  };
  std::vector<arrow::RecordBatch> batches_;
  // The probed column of each batch, typed once rather than per comparison.
  struct KeyColumn {
    std::optional<arrow::AnyBinaryArray> text;
    std::optional<arrow::Int64Array> int64;
    std::optional<arrow::Int32Array> int32;
  };
  std::vector<KeyColumn> keys_;
  // A chained hash table over the non-null rows: entries in scan order,
  // heads_ by hash bucket and next_ by entry, each chain in scan order.
  std::vector<Entry> index_;
  std::vector<std::uint32_t> heads_;
  std::vector<std::uint32_t> next_;
  std::size_t column_ = 0;
  std::shared_ptr<MemoryPool> pool_;
  std::uint64_t reserved_ = 0;
};

}  // namespace corvane::sql
