// The batch read-ahead that overlaps reading with index building.
#include <atomic>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "corvane-arrow/src/batch/record_batch.h"
#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/parallel/read_ahead.h"

namespace corvane::lance {
namespace {

arrow::SchemaPtr read_ahead_schema() { return arrow::make_schema({arrow::field("n", arrow::int64(), false)}); }

// A stream of `count` one-row batches holding 0, 1, ..., then the end or,
// with `fail_at`, an error in place of that batch.
class CountingReader final : public arrow::RecordBatchReader {
 public:
  CountingReader(std::int64_t count, std::optional<std::int64_t> fail_at) : count_(count), fail_at_(fail_at) {}
  const arrow::SchemaPtr& schema() const override { return schema_; }
  Result<std::optional<arrow::RecordBatch>> next() override {
    const std::int64_t at = next_++;
    reads.fetch_add(1);
    if (fail_at_ && at == *fail_at_) return fail(ErrorKind::unavailable, "source broke");
    if (at >= count_) return std::optional<arrow::RecordBatch>();
    arrow::Int64Builder n;
    n.append(at);
    return std::optional<arrow::RecordBatch>(*arrow::RecordBatch::make(schema_, {*n.finish()}));
  }
  std::atomic<std::int64_t> reads{0};

 private:
  arrow::SchemaPtr schema_ = read_ahead_schema();
  std::int64_t count_;
  std::optional<std::int64_t> fail_at_;
  std::int64_t next_ = 0;
};

std::int64_t value_of(const arrow::RecordBatch& batch) { return batch.column(0).as<arrow::Int64Array>()->value(0); }

// Every batch arrives once and in order whatever the depth; the end or the
// error comes after the batches read before it, and asking again repeats it.
TEST(ReadAheadBatches, HandsOutTheStreamInOrderThenItsEndOrError) {
  struct Case {
    std::int64_t count;
    std::optional<std::int64_t> fail_at;
    std::size_t depth;
  };
  for (const Case& c : std::vector<Case>{{0, std::nullopt, 1}, {1, std::nullopt, 2}, {50, std::nullopt, 1},
                                         {50, std::nullopt, 4}, {50, 0, 2}, {50, 17, 2}, {50, 17, 0}}) {
    SCOPED_TRACE(::testing::Message() << "count " << c.count << " fail_at " << c.fail_at.value_or(-1) << " depth "
                                    << c.depth);
    CountingReader source(c.count, c.fail_at);
    ReadAheadBatches ahead(source, c.depth);
    const std::int64_t delivered = c.fail_at ? *c.fail_at : c.count;
    for (std::int64_t i = 0; i < delivered; ++i) {
      auto batch = ahead.next();
      ASSERT_TRUE(batch) << batch.error().to_string();
      ASSERT_TRUE(batch->has_value());
      EXPECT_EQ(value_of(**batch), i);
    }
    for (int again = 0; again < 2; ++again) {
      auto last = ahead.next();
      if (c.fail_at) {
        ASSERT_FALSE(last);
        EXPECT_EQ(last.error().kind(), ErrorKind::unavailable);
      } else {
        ASSERT_TRUE(last) << last.error().to_string();
        EXPECT_FALSE(last->has_value());
      }
    }
  }
}

// A consumer that stops early (an index build failing on a batch) ends the
// helper without it reading the rest of the stream, and without a hang.
TEST(ReadAheadBatches, StopsReadingWhenTheConsumerGivesUp) {
  CountingReader source(100000, std::nullopt);
  {
    ReadAheadBatches ahead(source, 2);
    auto first = ahead.next();
    ASSERT_TRUE(first && first->has_value());
    EXPECT_EQ(value_of(**first), 0);
  }
  // At most the batch handed out, the queue's depth and the read in progress.
  EXPECT_LE(source.reads.load(), 4);
}

}  // namespace
}  // namespace corvane::lance
