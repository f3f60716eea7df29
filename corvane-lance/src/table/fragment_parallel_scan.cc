#include "corvane-lance/src/table/fragment_parallel_scan.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "corvane-lance/src/table/internal.h"

namespace corvane::lance {

namespace {

// Batches a fragment's reader decodes ahead of the consumer before it waits.
constexpr std::size_t kMostBatchesAhead = 4;

// Hands out the batches of each fragment in fragment order while helpers
// read the next fragments, each helper one fragment at a time.
class FragmentParallelReader final : public arrow::RecordBatchReader {
 public:
  FragmentParallelReader(std::shared_ptr<objstore::ObjectStore> store, const Manifest& manifest,
                         arrow::SchemaPtr schema, std::size_t threads)
      : store_(std::move(store)), manifest_(manifest), schema_(std::move(schema)),
        window_(threads), slots_(manifest.fragments.size()) {
    for (std::size_t i = 0; i < threads; ++i) helpers_.emplace_back([this] { work(); });
  }

  ~FragmentParallelReader() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& helper : helpers_) helper.join();
  }

  const arrow::SchemaPtr& schema() const override { return schema_; }

  Result<std::optional<arrow::RecordBatch>> next() override {
    std::unique_lock lock(mutex_);
    while (current_ < slots_.size()) {
      Slot& slot = slots_[current_];
      changed_.wait(lock, [&] { return !slot.batches.empty() || slot.done; });
      if (!slot.batches.empty()) {
        Result<arrow::RecordBatch> batch = std::move(slot.batches.front());
        slot.batches.pop_front();
        // The fragment's reader may be waiting for room.
        changed_.notify_all();
        if (!batch) {
          // The stream ends at its first error.
          current_ = slots_.size();
          stopping_ = true;
          lock.unlock();
          changed_.notify_all();
          return std::unexpected(std::move(batch).error());
        }
        return std::optional<arrow::RecordBatch>(std::move(*batch));
      }
      ++current_;
      lock.unlock();
      // A helper may start the fragment that now enters the window.
      changed_.notify_all();
      lock.lock();
    }
    return std::optional<arrow::RecordBatch>();
  }

 private:
  struct Slot {
    std::deque<Result<arrow::RecordBatch>> batches;
    bool done = false;  // every batch of the fragment (or its error) is in `batches`
  };

  void work() {
    while (true) {
      std::size_t index = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || next_ >= slots_.size() || next_ < current_ + window_; });
        if (stopping_ || next_ >= slots_.size()) return;
        index = next_++;
      }
      read_fragment(index);
    }
  }

  void read_fragment(std::size_t index) {
    // Returns false once the reader is stopping.
    const auto deliver = [&](std::optional<Result<arrow::RecordBatch>> batch, bool done) {
      {
        std::unique_lock lock(mutex_);
        // A fragment ahead of the one handed out keeps only a few batches:
        // a large fragment is not decoded whole into memory ahead of the writer.
        changed_.wait(lock, [&] { return stopping_ || slots_[index].batches.size() < kMostBatchesAhead; });
        if (stopping_) return false;
        if (batch) slots_[index].batches.push_back(std::move(*batch));
        slots_[index].done = done;
      }
      changed_.notify_all();
      return true;
    };
    Manifest one = manifest_;
    one.fragments = {manifest_.fragments[index]};
    auto reader = detail::scan_manifest(store_, std::move(one), schema_, ScanOptions{});
    if (!reader) return void(deliver(std::unexpected(std::move(reader).error()), true));
    while (true) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      auto batch = (*reader)->next();
      if (!batch) return void(deliver(std::unexpected(std::move(batch).error()), true));
      if (!*batch) return void(deliver(std::nullopt, true));
      if (!deliver(std::move(**batch), false)) return;
    }
  }

  const std::shared_ptr<objstore::ObjectStore> store_;
  const Manifest manifest_;
  const arrow::SchemaPtr schema_;
  const std::size_t window_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Slot> slots_;
  std::size_t current_ = 0;  // the fragment being handed out
  std::size_t next_ = 0;     // the next fragment a helper takes
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace

Result<std::unique_ptr<arrow::RecordBatchReader>> fragment_parallel_scan(std::shared_ptr<objstore::ObjectStore> store,
                                                                         const Manifest& manifest,
                                                                         arrow::SchemaPtr schema, std::size_t threads) {
  const std::size_t helpers = std::min(threads, manifest.fragments.size());
  if (helpers <= 1) return detail::scan_manifest(std::move(store), manifest, std::move(schema), ScanOptions{});
  return std::unique_ptr<arrow::RecordBatchReader>(
      new FragmentParallelReader(std::move(store), manifest, std::move(schema), helpers));
}

}  // namespace corvane::lance
