/*
 * Converts event rows to an Arrow record batch and back, then feeds the decoder batches with a
 * single damaged column. The valid two-row batch serves both cases: the first checks that values
 * and the partition identity survive the trip, the second derives the malformed batches from it
 * and compares the exact errors.
 */
#include <gtest/gtest.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-tessaly/src/store/events/events_batch.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"
#include "corvane-tessaly/tests/store/projection_event_fixtures.h"

namespace corvane::tessaly {
namespace events_batch_tests {

using projection_fixtures::conversation_event;

// The events carry session "s", but the rows are built with the partition's session and agent, so
// a test can tell which identity reached the batch.
arrow::RecordBatch two_rows() {
  std::vector<EventRow> rows;
  for (std::uint64_t seq : {0, 1}) {
    auto row = canonical_event_row_with_identity("partition-session", "partition-agent", conversation_event(seq, "s"));
    EXPECT_TRUE(row);
    rows.push_back(*row);
  }
  auto batch = build_canonical_events_batch(canonical_events_schema(), rows);
  EXPECT_TRUE(batch) << batch.error().to_string();
  return *batch;
}

std::size_t column_index(const arrow::RecordBatch& batch, std::string_view name) {
  for (std::size_t i = 0; i < batch.schema()->fields.size(); ++i)
    if (batch.schema()->fields[i].name == name) return i;
  // Records the failure and returns a usable index so that the case can go on; the 0 does not mean
  // the column was found.
  ADD_FAILURE() << name;
  return 0;
}

TEST(EventsBatch, RowsRoundTripWithThePartitionIdentity) {
  arrow::RecordBatch batch = two_rows();
  EXPECT_EQ(batch.num_columns(), 12u);
  auto rows = event_records_from_batch(batch);
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[1].seq, 1);
  EXPECT_EQ((*rows)[1].session_id, "partition-session");
  EXPECT_EQ((*rows)[1].agent_id, "partition-agent");
  EXPECT_EQ((*rows)[1].call_id, "c0");
  EXPECT_EQ((*rows)[0].timestamp_ms, 1'700'000'000'000);
  // There are two layers to check: the outer result says the column could be read, the inner
  // optional is empty when the cell is null.
  auto cell = optional_utf8_cell(batch, "trace_id", 0);
  ASSERT_TRUE(cell);
  EXPECT_FALSE(*cell);
  // Decoding the row into a full event must also give the partition's session and not the "s" of
  // the source event.
  auto decoded = decode_event_row_checked((*rows)[0]);
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  EXPECT_EQ(decoded->session_id, "partition-session");
}

TEST(EventsBatch, MalformedBatches) {
  const arrow::RecordBatch valid = two_rows();
  // remove_column returns a new batch, so valid stays intact for the cases that follow.
  auto without = [&](std::string_view name) { return *valid.remove_column(column_index(valid, name)); };
  // The replacement must have two rows and match its field's type, since set_column has to accept
  // it. The batch is then well formed as Arrow data, and only the event decoder has reason to
  // object.
  auto replaced = [&](std::string_view name, arrow::Field field, arrow::Array array) {
    auto batch = valid.set_column(column_index(valid, name), std::move(field), std::move(array));
    EXPECT_TRUE(batch) << batch.error().to_string();
    return *batch;
  };
  auto int64_column = [] {
    arrow::Int64Builder b;
    b.append(1);
    b.append(2);
    return *b.finish();
  };
  auto timestamps = [](arrow::TimeUnit unit, bool null_first) {
    arrow::TimestampBuilder b(arrow::timestamp(unit, "UTC"));
    // The null goes into the first row and the second row stays valid, so one bad cell is enough
    // to fail the whole batch.
    null_first ? b.append_null() : b.append(5);
    b.append(6);
    return *b.finish();
  };
  auto strings = [](bool null_first) {
    arrow::StringBuilder b;
    null_first ? b.append_null() : b.append("x");
    b.append("y");
    return *b.finish();
  };
  struct Case {
    std::string name;
    arrow::RecordBatch batch;
    std::string error;
  };
  // Each batch has one fault, so the message can be tied to it. Missing, wrongly typed and null
  // columns give different errors. The null cases declare their field nullable, because a null in
  // a non-nullable field would already be wrong before decoding. A timestamp must match in unit as
  // well as type, so nanoseconds are refused.
  const std::vector<Case> cases = {
      {"no seq", without("seq"), "batch missing seq"},
      {"seq as text", replaced("seq", arrow::Field{"seq", arrow::utf8(), false, {}}, strings(false)),
       "expected Int64 column seq"},
      {"no timestamp", without("timestamp"), "batch missing column 'timestamp'"},
      {"nanosecond timestamp",
       replaced("timestamp", arrow::Field{"timestamp", arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC"), false, {}},
                timestamps(arrow::TimeUnit::nanosecond, false)),
       "expected Timestamp(Millisecond, UTC) column timestamp"},
      {"null timestamp",
       replaced("timestamp", arrow::Field{"timestamp", arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"), true, {}},
                timestamps(arrow::TimeUnit::millisecond, true)),
       "null canonical timestamp in column timestamp"},
      {"no kind", without("kind"), "batch missing column 'kind'"},
      {"kind as integer", replaced("kind", arrow::Field{"kind", arrow::int64(), false, {}}, int64_column()),
       "expected Utf8 column kind"},
      {"null kind", replaced("kind", arrow::Field{"kind", arrow::utf8(), true, {}}, strings(true)),
       "null required column kind"},
      {"no model", without("model"), "batch missing column 'model'"},
  };
  for (const Case& c : cases) {
    auto rows = event_records_from_batch(c.batch);
    ASSERT_FALSE(rows) << c.name;
    EXPECT_EQ(rows.error().message(), c.error) << c.name;
  }
}

}  // namespace events_batch_tests
}  // namespace corvane::tessaly
