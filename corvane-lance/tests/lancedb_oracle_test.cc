// The compatibility oracle: tables our store writes are opened by LanceDB
// (npm @lancedb/lancedb, pinned in tests/node), and a table LanceDB writes,
// appends to and deletes from is read back by our store.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/tests/test_tables.h"

namespace corvane::lance {
namespace {

using testing::iota_ids;
using testing::sample_batch;
using testing::sample_input_schema;
using testing::filtered_scan;
using testing::scan_ids;

// Handed to the oracle script as an argument, so the script is told where the npm packages are.
const std::string kNodeModules = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules";
const std::string kScript = std::string(CORVANE_SOURCE_DIR) + "/corvane-lance/tests/oracle/lancedb_oracle.mjs";

// Runs the oracle script; returns its exit status and output.
std::pair<int, std::string> run_oracle(const std::string& args) {
  // Stderr is folded into the captured output, so node errors show up in the failure messages that
  // print it. Single quotes keep a path with spaces as one shell word; callers quote the paths
  // inside args the same way.
  return testing::run_command("node '" + kScript + "' " + args + " 2>&1");
}

// Returns void because ASSERT_TRUE needs a function without a return value. Each test calls it
// first, so an incomplete npm install is reported by name and not only as a node error.
void require_oracle() {
  ASSERT_TRUE(std::filesystem::exists(kNodeModules + "/@lancedb/lancedb/package.json"))
      << "LanceDB test peer missing under " << kNodeModules << " (run scripts/install-deps)";
}

// Builds rows whose seq runs from first to first + count - 1. Each value depends only on seq, so
// batches that overlap in seq hold equal rows there. A count of 0 gives an empty batch that still
// carries the schema, which the tests use to get at it.
arrow::RecordBatch event_batch(std::int64_t first, std::int64_t count) {
  auto schema = arrow::make_schema({
      arrow::field("seq", arrow::int64(), false), arrow::field("event_id", arrow::utf8()),
      arrow::field("timestamp", arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"), false),
      arrow::field("kind", arrow::utf8(), false), arrow::field("source", arrow::utf8(), false),
      arrow::field("agent_id", arrow::utf8()), arrow::field("session_id", arrow::utf8()),
      arrow::field("call_id", arrow::utf8()), arrow::field("trace_id", arrow::utf8()),
      arrow::field("parent_call_id", arrow::utf8()), arrow::field("model", arrow::utf8()),
      arrow::field("payload_json", arrow::utf8(), false)});
  arrow::Int64Builder seq;
  arrow::TimestampBuilder ts(arrow::timestamp(arrow::TimeUnit::millisecond, "UTC"));
  // One builder per string column in schema order: 0 is event_id, 1 to 4 are kind, source,
  // agent_id and session_id, 5 to 8 are call_id, trace_id, parent_call_id and model, and 9 is
  // payload_json.
  std::vector<arrow::StringBuilder> text(10);
  for (std::int64_t i = first; i < first + count; ++i) {
    seq.append(i);
    ts.append(1700000000000LL + i);
    text[0].append("ev-" + std::to_string(i));
    text[1].append(i % 2 ? "llm" : "tool");
    text[2].append("gateway");
    text[3].append("agent");
    // Sessions repeat every four rows. Among seq 31 to 44, s1 falls on 33, 37 and 41, the ids the
    // spec's session filter expects.
    text[4].append("s" + std::to_string(i % 4));
    // These four columns stay null in all rows, which their fields allow; the other nullable ones
    // get values.
    for (int c = 5; c < 9; ++c) text[c].append_null();
    text[9].append("{\"i\":" + std::to_string(i) + "}");
  }
  // The order must match the schema: the timestamp sits between event_id and kind, so text[0] goes
  // in here and the loop below starts at 1.
  std::vector<arrow::Array> cols = {*seq.finish(), *text[0].finish(), *ts.finish()};
  for (int c = 1; c < 10; ++c) cols.push_back(*text[c].finish());
  return *arrow::RecordBatch::make(schema, std::move(cols));
}

// Builds rows whose raw_length is 100 + i and so is unique, which lets the spec use that column as
// the key of this table.
arrow::RecordBatch objects_batch(int count) {
  auto schema = arrow::make_schema({
      arrow::field("content_id", arrow::utf8(), false), arrow::field("logical_type", arrow::uint8(), false),
      arrow::field("media_type", arrow::utf8()), arrow::field("raw_length", arrow::uint64(), false),
      arrow::field("stored_length", arrow::uint64(), false), arrow::field("codec", arrow::uint8(), false),
      arrow::field("preview", arrow::utf8()),
      arrow::field("payload", arrow::large_binary(), false,
                   {{"ARROW:extension:name", "lance.blob.v2"}, {"lance-encoding:blob-inline-size-threshold", "0"}}),
      arrow::field("created_at_ms", arrow::int64(), false)});
  arrow::StringBuilder id, media, preview;
  arrow::UInt8Builder logical, codec;
  arrow::UInt64Builder raw, stored;
  arrow::LargeBinaryBuilder payload;
  arrow::Int64Builder created;
  for (int i = 0; i < count; ++i) {
    // Length and letter both change with the row: row 0 is 100 times 'a', row 2 is 102 times 'c'.
    // A blob returned for the wrong row therefore cannot match.
    std::string body(100 + i, static_cast<char>('a' + i));
    id.append("c" + std::to_string(i));
    logical.append(1);
    media.append("text/plain; charset=utf-8");
    raw.append(body.size());
    stored.append(body.size());
    codec.append(0);
    preview.append(body.substr(0, 10));
    payload.append(body);
    created.append(1700000000000LL + i);
  }
  std::vector<arrow::Array> cols = {*id.finish(), *logical.finish(), *media.finish(), *raw.finish(), *stored.finish(),
                                    *codec.finish(), *preview.finish(), *payload.finish(), *created.finish()};
  return *arrow::RecordBatch::make(schema, std::move(cols));
}

TEST(LanceDbOracle, OpensTablesWrittenByOurStore) {
  require_oracle();
  std::string db = testing::fresh_dir("oracle-ours");
  // objects: a blob column given with the blob v2 extension marker.
  {
    auto batch = objects_batch(4);
    arrow::VectorBatchReader reader(batch.schema(), {batch});
    auto ds = Dataset::write(db + "/objects.lance", reader, WriteMode::create);
    ASSERT_TRUE(ds) << ds.error().to_string();
    // Opened again from the path, so the checks below do not lean on the handle that did the
    // write.
    auto reopened = Dataset::open(db + "/objects.lance");
    ASSERT_TRUE(reopened);
    EXPECT_EQ(*reopened->schema(), *batch.schema());
    // The rows are asked for out of order, 2 before 0, to show that results follow the request and
    // not the order in storage.
    auto blobs = reopened->take_blobs("payload", std::vector<std::uint64_t>{2, 0});
    ASSERT_TRUE(blobs) << blobs.error().to_string();
    EXPECT_EQ((*blobs)[0], std::optional<std::string>(std::string(102, 'c')));
    EXPECT_EQ((*blobs)[1], std::optional<std::string>(std::string(100, 'a')));
  }
  // empty: a table created without rows.
  {
    // With no batches, the reader's schema is the only source of the table's columns.
    arrow::VectorBatchReader none(sample_input_schema(), {});
    auto ds = Dataset::write(db + "/empty.lance", none, WriteMode::create);
    ASSERT_TRUE(ds) << ds.error().to_string();
    EXPECT_EQ(*ds->count_rows(), 0u);
    EXPECT_TRUE(ds->manifest().fragments.empty());
  }
  // sample: several versions, JSON, blob, deletions over three fragments.
  {
    arrow::VectorBatchReader first(sample_input_schema(), {sample_batch(0, 60), sample_batch(60, 40)});
    WriteParams params;
    // The 100 rows need at least three files at this limit, and the break between the input
    // batches at row 60 does not fall on a multiple of 40.
    params.max_rows_per_file = 40;
    auto ds = Dataset::write(db + "/sample.lance", first, WriteMode::create, params);
    ASSERT_TRUE(ds) << ds.error().to_string();
    arrow::VectorBatchReader more(sample_input_schema(), {sample_batch(100, 50)});
    ASSERT_TRUE(ds->append(more));
    // Removes ids 0 to 4 from the first write and id 120 from the append: 150 - 6 leaves the 144
    // rows in the spec.
    auto del = ds->delete_rows("id < 5 OR id = 120");
    ASSERT_TRUE(del) << del.error().to_string();
    ASSERT_EQ(ds->version(), 3u);
  }
  // events: the canonical events schema, appended, merged and compacted.
  {
    arrow::VectorBatchReader first(event_batch(0, 0).schema(), {event_batch(0, 10)});
    WriteParams zstd;
    zstd.file.zstd_bytes = true;  // zstd-compressed byte buffers in the first fragment
    auto ds = Dataset::write(db + "/events.lance", first, WriteMode::create, zstd);
    ASSERT_TRUE(ds) << ds.error().to_string();
    for (int i = 1; i < 4; ++i) {
      arrow::VectorBatchReader more(event_batch(0, 0).schema(), {event_batch(i * 10, 10)});
      ASSERT_TRUE(ds->append(more));
    }
    // Seq 35 to 39 already exist and are updated, while 40 to 44 are new and inserted, so 40 rows
    // become 45.
    arrow::VectorBatchReader src(event_batch(0, 0).schema(), {event_batch(35, 10)});
    MergeInsertOptions mo;
    mo.on = {"seq"};
    mo.when_matched_update_all = true;
    mo.when_not_matched_insert_all = true;
    ASSERT_TRUE(ds->merge_insert(mo, src));
    auto metrics = ds->compact_files({}, zstd);  // the rewritten fragment keeps zstd byte buffers
    ASSERT_TRUE(metrics) << metrics.error().to_string();
    EXPECT_GT(metrics->fragments_removed, 1u);
    // One version per commit: the create, three appends, the merge and the compaction.
    ASSERT_EQ(ds->version(), 6u);
    EXPECT_EQ(*ds->count_rows(), 45u);
  }
  // What the script is to find in each table. Fields read name:type:nullable, and a filter's ids
  // are values of the key column, so objects lists 101 and 103 for c1 and c3. Deleted rows must
  // stay hidden: id IN (1, 5, 120, 121) gives only 5 and 121. The J delimiter is needed because
  // the text itself contains a parenthesis followed by a quote, which would end a plain raw
  // string.
  std::string spec = R"J({"tables":[
    {"name":"empty","count":0,"version":1,"key":"id",
     "fields":["id:Int64:false","name:Utf8:true","flag:Bool:true","ts:Timestamp<NANOSECOND, UTC>:true",
               "score:Float64:true","doc:LargeBinary:true","payload:LargeBinary:true"],
     "filters":[{"where":"id > 3","ids":[]}]},
    {"name":"objects","count":4,"version":1,"key":"raw_length",
     "fields":["content_id:Utf8:false","logical_type:Uint8:false","media_type:Utf8:true","raw_length:Uint64:false",
               "stored_length:Uint64:false","codec:Uint8:false","preview:Utf8:true","payload:LargeBinary:false",
               "created_at_ms:Int64:false"],
     "filters":[{"where":"content_id IN ('c1', 'c3')","ids":[101,103]}]},
    {"name":"sample","count":144,"version":3,"key":"id",
     "fields":["id:Int64:false","name:Utf8:true","flag:Bool:true","ts:Timestamp<NANOSECOND, UTC>:true",
               "score:Float64:true","doc:LargeBinary:true","payload:LargeBinary:true"],
     "filters":[{"where":"id >= 140","ids":[140,141,142,143,144,145,146,147,148,149]},
                {"where":"name IS NULL AND id < 30","ids":[7,14,21,28]},
                {"where":"flag = true AND id < 12","ids":[8,10]},
                {"where":"doc IS NULL AND id < 20","ids":[6,12,18]},
                {"where":"id IN (1, 5, 120, 121)","ids":[5,121]}],
     "json":[{"where":"id = 8","column":"doc","text":"{\"arr\":[1,2.5,true,null],\"k\":8,\"neg\":-3,\"s\":\"v8\"}"}],
     "json_extract":[{"where":"id = 8","expr":"json_extract(doc, '$.s')","value":"\"v8\""}],
     "versions":[{"version":1,"count":100},{"version":2,"count":150}]},
    {"name":"events","count":45,"version":6,"key":"seq",
     "fields":["seq:Int64:false","event_id:Utf8:true","timestamp:Timestamp<MILLISECOND, UTC>:false","kind:Utf8:false",
               "source:Utf8:false","agent_id:Utf8:true","session_id:Utf8:true","call_id:Utf8:true","trace_id:Utf8:true",
               "parent_call_id:Utf8:true","model:Utf8:true","payload_json:Utf8:false"],
     "filters":[{"where":"session_id IN ('s1') AND seq > 30","ids":[33,37,41]},
                {"where":"payload_json = '{\"i\":5}'","ids":[5]}]}
  ]})J";
  std::string spec_path = db + "/spec.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the script reads it.
  std::ofstream(spec_path) << spec;
  auto [status, out] = run_oracle("check '" + kNodeModules + "' '" + db + "' '" + spec_path + "'");
  EXPECT_EQ(status, 0) << out;
}

TEST(LanceDbOracle, ReadsTablesWrittenByLanceDb) {
  require_oracle();
  std::string db = testing::fresh_dir("oracle-theirs");
  // Write mode takes no spec; it leaves the fromlance and compacted tables under db.
  auto [status, out] = run_oracle("write '" + kNodeModules + "' '" + db + "'");
  ASSERT_EQ(status, 0) << out;
  auto ds = Dataset::open(db + "/fromlance.lance");
  ASSERT_TRUE(ds) << ds.error().to_string();
  EXPECT_EQ(ds->version(), 4u);
  EXPECT_EQ(*ds->count_rows(), 487u);
  auto ids = scan_ids(*ds);
  std::vector<std::int64_t> want;
  // Ids 0 to 489 without the three deleted ones, which gives the 487 rows counted above. The
  // comparison is ordered, so the scan must also return them in ascending order.
  for (std::int64_t i = 0; i < 490; ++i) if (i != 3 && i != 150 && i != 420) want.push_back(i);
  EXPECT_EQ(ids, want);
  EXPECT_EQ(scan_ids(*ds, "cat = 'b' AND id < 20"), (std::vector<std::int64_t>{1, 5, 9, 13, 17}));
  // Id 3 would fit the pattern of every fourth row but is deleted, so the list starts at 7.
  EXPECT_EQ(scan_ids(*ds, "cat IS NULL AND id < 12"), (std::vector<std::int64_t>{7, 11}));
  EXPECT_EQ(scan_ids(*ds, "name IS NULL AND id < 22"), (std::vector<std::int64_t>{0, 7, 14, 21}));
  auto compacted = Dataset::open(db + "/compacted.lance");
  ASSERT_TRUE(compacted) << compacted.error().to_string();
  EXPECT_GT(compacted->version(), 4u);
  // Compaction may move rows between files but must leave the same ids in the same order.
  EXPECT_EQ(scan_ids(*compacted), want);
  EXPECT_EQ(scan_ids(*compacted, "cat = 'b' AND id < 20"), (std::vector<std::int64_t>{1, 5, 9, 13, 17}));
  // The columns are read by position below, in the order requested here.
  auto rows = ds->scan_all(filtered_scan("id = 8", {"doc", "ts", "flag"}));
  ASSERT_TRUE(rows) << rows.error().to_string();
  ASSERT_EQ(rows->size(), 1u);
  const auto& b = rows->front();
  // The doc column arrives as binary JSONB and has to be turned into text before it can be
  // compared.
  auto doc = jsonb_to_text(b.column(0).as<arrow::LargeBinaryArray>()->view(0));
  ASSERT_TRUE(doc) << doc.error().to_string();
  EXPECT_EQ(*doc, "{\"k\":8,\"s\":\"v8\"}");
  // The column holds nanoseconds, so the millisecond value is scaled by 1000000.
  EXPECT_EQ(b.column(1).as<arrow::TimestampArray>()->value(0), 1700000000008LL * 1000000);
  EXPECT_TRUE(b.column(2).as<arrow::BooleanArray>()->value(0));
  // Our append to their table opens in LanceDB again.
  arrow::VectorBatchReader more(ds->schema(), {});
  // Nine rows match, since id 3 is deleted, and appending them takes the count from 487 to 496.
  auto appended_src = ds->scan_all(filtered_scan("id < 10"));
  ASSERT_TRUE(appended_src);
  arrow::VectorBatchReader again(ds->schema(), *appended_src);
  ASSERT_TRUE(ds->append(again));
  EXPECT_EQ(*ds->count_rows(), 496u);
  // The append makes version 5, and id 8 now occurs twice, once from LanceDB's data and once from
  // ours.
  std::string spec = R"J({"tables":[{"name":"fromlance","count":496,"version":5,"key":"id",
     "fields":["id:Int64:false","name:Utf8:true","cat:Utf8:true","flag:Bool:true","ts:Timestamp<NANOSECOND, UTC>:true","doc:LargeBinary:true"],
     "filters":[{"where":"id = 8","ids":[8,8]}]}]})J";
  std::ofstream(db + "/spec.json") << spec;
  auto [status2, out2] = run_oracle("check '" + kNodeModules + "' '" + db + "' '" + db + "/spec.json'");
  EXPECT_EQ(status2, 0) << out2;
}

}  // namespace
}  // namespace corvane::lance
