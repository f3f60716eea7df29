/*
 * Plans a column read on the calling thread, then decodes it on worker threads. page_range_scan()
 * opens each fragment's file that holds the field, groups its pages into row ranges, and returns
 * nullopt as soon as a fragment has a layout it does not handle. PageRangeReader gives each range
 * one result slot: workers claim ranges by increasing index and fill the slots in whatever order
 * decoding ends, while next() empties them strictly by index. One mutex and one condition variable
 * coordinate both sides.
 */
#include "corvane-lance/src/table/page_range_scan.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/table/arrow_bridge.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-lance/src/table/internal.h"

namespace corvane::lance {

namespace {

// A range stops growing past this many rows or stored bytes (whole pages):
// small pages are read together, a large page alone.
constexpr std::uint64_t kRangeRows = 8192;
constexpr std::uint64_t kRangeBytes = std::uint64_t{4} << 20;

// One fragment's file holding the column, shared by the ranges read from it.
struct FragmentSource {
  std::uint64_t fragment_id = 0;
  std::size_t column = 0;
  std::shared_ptr<const LanceFileReader> reader;  // share() gives each range its own
  std::shared_ptr<const std::set<std::uint32_t>> deleted;
};

// Rows [first, first + count) of one fragment: whole pages of the column.
struct PageRange {
  std::shared_ptr<const FragmentSource> source;
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// Its threads start in the constructor, so decoding begins before the first next(). A failed range
// is reported when next() reaches its slot, after the batches before it.
class PageRangeReader final : public arrow::RecordBatchReader {
 public:
  PageRangeReader(arrow::SchemaPtr schema, arrow::DataType type, DecodeTarget target, std::vector<PageRange> ranges,
                  std::size_t threads, std::size_t ahead)
      : schema_(std::move(schema)),
        type_(std::move(type)),
        target_(target),
        ranges_(std::move(ranges)),
        ahead_(std::max<std::size_t>(1, ahead)) {
    // Sized before a thread starts and not resized later, so a range's index names the same slot
    // throughout.
    results_.resize(ranges_.size());
    // Zero threads counts as one, and there are no more threads than ranges. With no ranges none
    // starts, and next() ends at once.
    const std::size_t count = std::min(std::max<std::size_t>(1, threads), ranges_.size());
    for (std::size_t t = 0; t < count; ++t) threads_.emplace_back([this] { work(); });
  }

  ~PageRangeReader() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    // A worker in the middle of a range finishes decoding it before it sees stopping_, so
    // destruction can wait for that read.
    for (auto& t : threads_) t.join();
  }

  const arrow::SchemaPtr& schema() const override { return schema_; }

  Result<std::optional<arrow::RecordBatch>> next() override {
    while (true) {
      if (consumed_ >= ranges_.size()) return std::optional<arrow::RecordBatch>{};
      std::unique_lock lock(mutex_);
      // This wait ends because ahead_ is at least 1: the range at consumed_ is always within the
      // window a worker may take.
      changed_.wait(lock, [&] { return results_[consumed_].has_value(); });
      Result<std::optional<arrow::RecordBatch>> item = std::move(*results_[consumed_]);
      results_[consumed_].reset();
      if (!item) {
        // The error stays, so that asking again repeats it.
        results_[consumed_] = std::unexpected(item.error());
        return item;
      }
      // Advanced under the mutex because work() reads it in its wait condition.
      ++consumed_;
      lock.unlock();
      changed_.notify_all();
      if (*item) return item;  // a range whose rows were all deleted gives nothing
    }
  }

 private:
  void work() {
    std::unique_lock lock(mutex_);
    while (true) {
      // With ahead_ 2 and consumed_ 3, ranges 3 and 4 may be taken; at taken_ 5 workers sleep
      // until next() advances. This bounds the decoded batches held in memory.
      changed_.wait(lock, [&] { return stopping_ || taken_ >= ranges_.size() || taken_ < consumed_ + ahead_; });
      if (stopping_ || taken_ >= ranges_.size()) return;
      const std::size_t index = taken_++;
      // Decoding runs unlocked so that other workers and the consumer can proceed; the index just
      // claimed belongs to this thread alone.
      lock.unlock();
      Result<std::optional<arrow::RecordBatch>> item = read(ranges_[index]);
      lock.lock();
      results_[index] = std::move(item);
      changed_.notify_all();
    }
  }

  Result<std::optional<arrow::RecordBatch>> read(const PageRange& range) const {
    const FragmentSource& source = *range.source;
    std::unique_ptr<LanceFileReader> reader = source.reader->share();
    CORVANE_ASSIGN_OR_RETURN(ColumnData values, reader->read_column(source.column, target_, range.first, range.count));
    std::vector<std::uint64_t> addresses;
    if (source.deleted->empty()) {
      addresses.resize(range.count);
      // The fragment id fills the high 32 bits and the row offset the low ones: row 5 of fragment
      // 2 is 8589934597.
      for (std::uint64_t i = 0; i < range.count; ++i) addresses[i] = (source.fragment_id << 32) | (range.first + i);
    } else {
      std::vector<std::uint64_t> kept;
      for (std::uint64_t i = 0; i < range.count; ++i) {
        // Deleted rows are listed by offset in the fragment, while kept holds positions within
        // this range, which is what take() needs.
        if (source.deleted->contains(static_cast<std::uint32_t>(range.first + i))) continue;
        kept.push_back(i);
        addresses.push_back((source.fragment_id << 32) | (range.first + i));
      }
      if (kept.empty()) return std::optional<arrow::RecordBatch>{};
      if (kept.size() != range.count) values = values.take(kept);
    }
    CORVANE_ASSIGN_OR_RETURN(auto column, array_from_column(std::move(values), type_));
    const auto rows = static_cast<std::int64_t>(addresses.size());
    CORVANE_ASSIGN_OR_RETURN(
        auto batch,
        arrow::RecordBatch::make(schema_, {std::move(column), detail::owned_u64_array(std::move(addresses))}, rows));
    return std::optional<arrow::RecordBatch>(std::move(batch));
  }

  const arrow::SchemaPtr schema_;
  const arrow::DataType type_;
  const DecodeTarget target_;
  const std::vector<PageRange> ranges_;
  const std::size_t ahead_;
  std::size_t consumed_ = 0;  // the consumer's alone

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::optional<Result<std::optional<arrow::RecordBatch>>>> results_;  // by range
  std::size_t taken_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

Result<std::optional<std::unique_ptr<arrow::RecordBatchReader>>> page_range_scan(
    std::shared_ptr<objstore::ObjectStore> store, const Manifest& manifest, std::int32_t field_id,
    const arrow::Field& field, std::size_t threads, std::size_t ahead) {
  using Out = std::optional<std::unique_ptr<arrow::RecordBatchReader>>;
  CORVANE_ASSIGN_OR_RETURN(DecodeTarget target, decode_target_for(field.type));
  std::vector<PageRange> ranges;
  for (const Fragment& fragment : manifest.fragments) {
    const DataFile* holder = nullptr;
    std::size_t column = 0;
    for (const DataFile& file : fragment.files) {
      for (std::size_t i = 0; i < file.fields.size(); ++i) {
        if (file.fields[i] != field_id) continue;
        // A file that lists no column index for a field stores it at the field's own position.
        const std::int32_t index = i < file.column_indices.size() ? file.column_indices[i] : static_cast<std::int32_t>(i);
        if (index < 0) continue;
        if (holder) return Out{};
        holder = &file;
        column = static_cast<std::size_t>(index);
      }
    }
    if (!holder) continue;  // written before the column existed: every cell null
    if (holder->base_id) return Out{};
    std::optional<std::uint64_t> size;
    // A recorded size of 0 means unknown, so the reader is opened without one.
    if (holder->file_size_bytes > 0) size = holder->file_size_bytes;
    CORVANE_ASSIGN_OR_RETURN(auto opened, LanceFileReader::open(store, "data/" + holder->path, size));
    const auto& columns = opened->metadata().columns;
    if (column >= columns.size() || columns[column].blob) return Out{};
    auto source = std::make_shared<FragmentSource>();
    source->fragment_id = fragment.id;
    source->column = column;
    CORVANE_ASSIGN_OR_RETURN(auto deleted, detail::load_deleted_rows(*store, fragment));
    source->deleted = std::make_shared<const std::set<std::uint32_t>>(std::move(deleted));
    const ColumnInfo& info = columns[column];
    std::uint64_t total = 0;
    for (const PageInfo& page : info.pages) total += page.rows;
    // Row offsets are derived by adding up page rows, so a different total would give wrong
    // addresses.
    if (total != fragment.physical_rows) return Out{};
    source->reader = std::move(opened);
    PageRange range{source, 0, 0};
    std::uint64_t bytes = 0;
    for (const PageInfo& page : info.pages) {
      for (auto b : page.buffer_sizes) bytes += b;
      range.count += page.rows;
      // Checked after adding a page, so a range may pass the limit but never splits a page. Small
      // pages of 5000, 5000 and 3000 rows give ranges of 10000 and 3000.
      if (range.count >= kRangeRows || bytes >= kRangeBytes) {
        const std::uint64_t end = range.first + range.count;
        ranges.push_back(range);
        range = PageRange{source, end, 0};
        bytes = 0;
      }
    }
    // The last pages of a fragment may not reach either limit; a range never continues into the
    // next fragment.
    if (range.count > 0) ranges.push_back(range);
  }
  arrow::Schema schema;
  schema.fields.push_back(field);
  schema.fields.push_back(arrow::field(std::string(kRowAddressColumn), arrow::uint64(), false));
  return Out{std::make_unique<PageRangeReader>(std::make_shared<const arrow::Schema>(std::move(schema)), field.type,
                                               target, std::move(ranges), threads, ahead)};
}

}  // namespace corvane::lance
