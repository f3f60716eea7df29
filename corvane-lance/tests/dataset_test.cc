/*
 * Tests datasets from writing through reading, deleting, merging, compacting and restoring, with
 * one parameterised suite run on local disk, shared memory and the azurite emulator. make_store
 * gives a test its own empty store, write_rows fills it with generated rows, and scans or counts
 * are compared with values worked out from the row ids. Those literals depend on the sample
 * generator and on the rows per file, so a change to either shifts them. Separate tests cover the
 * commit hook, LIKE patterns, exact file bytes, physical metadata and credentials.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <fmt/format.h>

#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-lance/src/table/internal.h"
#include "corvane-lance/src/table/arrow_bridge.h"
#include "corvane-lance/tests/azurite_store.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-lance/tests/test_tables.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {
namespace {

using testing::iota_ids;
using testing::sample_batch;
using testing::sample_input_schema;
using testing::filtered_scan;
using testing::scan_ids;

// Numbers the shared-memory locations, so tests in one process do not meet in the same table.
std::atomic<int> g_store_counter{0};

// A fresh, empty table store of the kind under test. Handles opened on the
// same store object see each other's commits.
std::shared_ptr<objstore::ObjectStore> make_store(const std::string& kind, const std::string& name) {
  // The emulator helper picks its own unique prefix, so `name` matters only for local stores. Any
  // kind other than "azurite" and "local" ends up in shared memory.
  if (kind == "azurite") return testing::open_azurite_store();
  std::string loc = kind == "local"
                        ? testing::fresh_dir(name) + "/t.lance"
                        : "shared-memory://lance-conformance-" + std::to_string(::getpid()) + "-" +
                              std::to_string(g_store_counter++) + "/t.lance";
  auto store = objstore::open_object_store(loc);
  EXPECT_TRUE(store) << store.error().to_string();
  // Null after a recorded failure; the caller has to stop the test itself.
  return store ? *store : nullptr;
}

// Writes ids first to first + count - 1 as a single batch. With the default of 1048576 rows per
// file these small tables get one fragment per write; tests that need several pass a lower limit.
Result<Dataset> write_rows(const std::shared_ptr<objstore::ObjectStore>& store, std::int64_t first, std::int64_t count,
                           WriteMode mode, std::uint64_t rows_per_file = 1048576) {
  arrow::VectorBatchReader reader(sample_input_schema(), {sample_batch(first, count)});
  WriteParams params;
  params.max_rows_per_file = rows_per_file;
  return Dataset::write(store, reader, mode, params);
}

// The parameter is the store kind that make_store understands.
class StoreConformance : public ::testing::TestWithParam<std::string> {};

TEST_P(StoreConformance, CreateAppendOverwriteAndVersions) {
  auto loc = make_store(GetParam(), "basic");
  ASSERT_TRUE(loc);
  auto ds = write_rows(loc, 0, 100, WriteMode::create, 40);
  ASSERT_TRUE(ds) << ds.error().to_string();
  EXPECT_EQ(ds->version(), 1u);
  // 100 rows at 40 per file split into 40, 40 and 20.
  EXPECT_EQ(ds->manifest().fragments.size(), 3u);
  EXPECT_EQ(*ds->count_rows(), 100u);
  EXPECT_EQ(scan_ids(*ds), iota_ids(0, 100));
  // The stored schema: arrow.json became Lance JSON.
  const auto* doc = ds->schema()->find("doc");
  ASSERT_NE(doc, nullptr);
  // The stored type differs from the one written: the column is now large binary holding encoded
  // JSON, which is why later reads go through jsonb_to_text.
  EXPECT_TRUE(lance::is_lance_json(*doc));
  EXPECT_EQ(doc->type, arrow::large_binary());
  EXPECT_FALSE(ds->schema()->find("id")->nullable);

  // Create refuses an existing table. The refusal must not use up a version number, since the
  // append below expects version 2.
  auto again = write_rows(loc, 0, 1, WriteMode::create);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::conflict);

  auto appended = write_rows(loc, 100, 50, WriteMode::append);
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(appended->version(), 2u);
  EXPECT_EQ(scan_ids(*appended), iota_ids(0, 150));

  // Overwrite replaces the visible rows but is just another version: version 2 still counts 150
  // rows further down.
  auto over = write_rows(loc, 500, 5, WriteMode::overwrite);
  ASSERT_TRUE(over) << over.error().to_string();
  EXPECT_EQ(over->version(), 3u);
  EXPECT_EQ(scan_ids(*over), iota_ids(500, 5));

  auto reopened = Dataset::open(loc);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->version(), 3u);
  auto v2 = reopened->checkout(2);
  ASSERT_TRUE(v2);
  EXPECT_EQ(*v2->count_rows(), 150u);
  auto at1 = Dataset::open(loc, 1);
  ASSERT_TRUE(at1);
  EXPECT_EQ(*at1->count_rows(), 100u);
  // Only three versions exist, so 9 has to be reported as not found rather than fall back to the
  // newest.
  auto missing = reopened->checkout(9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);
  auto versions = reopened->versions();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 3u);
  for (std::size_t i = 0; i < versions->size(); ++i) EXPECT_EQ((*versions)[i].version, i + 1);
}

TEST_P(StoreConformance, ScanFilterProjectionLimitOffsetRowAddress) {
  auto loc = make_store(GetParam(), "scan");
  // At 64 rows per file the fragments start at ids 0, 64, 128 and 192; the row address below
  // relies on this.
  auto ds = write_rows(loc, 0, 200, WriteMode::create, 64);
  ASSERT_TRUE(ds) << ds.error().to_string();
  EXPECT_EQ(scan_ids(*ds, "id >= 10 AND id < 15"), iota_ids(10, 5));
  // Matches come from three different fragments, and 1000, which no row has, is ignored.
  EXPECT_EQ(scan_ids(*ds, "id IN (3, 70, 199, 1000)"), (std::vector<std::int64_t>{3, 70, 199}));
  // The sample data has a null name wherever the id is a multiple of 7.
  EXPECT_EQ(scan_ids(*ds, "name IS NULL AND id < 30"), (std::vector<std::int64_t>{0, 7, 14, 21, 28}));
  // The underscore stands for exactly one character, so only name-10 to name-19 can match. Row 14
  // drops out as well because its name is null.
  EXPECT_EQ(scan_ids(*ds, "name LIKE 'name-1_' AND NOT flag"), (std::vector<std::int64_t>{11, 13, 17, 19}));
  // The microseconds of a timestamp equal the row id, so "later than 190" leaves 191 to 199. The
  // next check passes a plain ISO string and expects it to be compared as a timestamp.
  EXPECT_EQ(scan_ids(*ds, "ts > TIMESTAMP '2023-11-14 22:13:20.000190'"), iota_ids(191, 9));
  EXPECT_EQ(scan_ids(*ds, "ts >= '2023-11-14T22:13:20.000197Z'"), iota_ids(197, 3));
  // Offset 62 with limit 5 gives ids 62 to 66, crossing the fragment boundary at 64.
  EXPECT_EQ(scan_ids(*ds, std::nullopt, 5, 62), iota_ids(62, 5));
  EXPECT_EQ(scan_ids(*ds, "id = -1", 3), std::vector<std::int64_t>{});
  // The expression comes to 1: a single row scores above 99.
  EXPECT_EQ(*ds->count_rows("score > 99"), 1u * 200 - 199);
  ScanOptions o;
  o.columns = {"name", "id"};
  o.filter = "id = 130";
  o.with_row_address = true;
  auto batches = ds->scan_all(o);
  ASSERT_TRUE(batches) << batches.error().to_string();
  ASSERT_EQ(batches->size(), 1u);
  const auto& b = (*batches)[0];
  // The two requested columns come in the order asked for, name before id, and the row address
  // follows as the third.
  ASSERT_EQ(b.num_columns(), 3u);
  EXPECT_EQ(b.schema()->fields[0].name, "name");
  EXPECT_EQ(b.column(0).as<arrow::StringArray>()->view(0), "name-130");
  std::uint64_t addr = b.column(2).as<arrow::UInt64Array>()->value(0);
  // A row address holds the fragment id in the upper 32 bits and the row's offset in the lower. Id
  // 130 is in fragment 2, which starts at 128, so its offset is 2.
  EXPECT_EQ(addr, (2ull << 32) | 2);
  // The plain 5 is also an address: fragment 0, offset 5. Results must follow the order of the
  // request, so row 130 comes before row 5.
  auto taken = ds->take(std::vector<std::uint64_t>{addr, 5}, {"id", "doc"});
  ASSERT_TRUE(taken) << taken.error().to_string();
  EXPECT_EQ(taken->column(0).as<arrow::Int64Array>()->value(0), 130);
  EXPECT_EQ(taken->column(0).as<arrow::Int64Array>()->value(1), 5);
  auto json = jsonb_to_text(taken->column(1).as<arrow::LargeBinaryArray>()->view(1));
  ASSERT_TRUE(json);
  // The text has sorted keys and no spaces, so this compares the exact output and not just equal
  // JSON.
  EXPECT_EQ(*json, "{\"arr\":[1,2.5,true,null],\"k\":5,\"neg\":-3,\"s\":\"v5\"}");
  auto blobs = ds->take_blobs("payload", std::vector<std::uint64_t>{1, 5, addr});
  ASSERT_TRUE(blobs) << blobs.error().to_string();
  // Payload n, where not null, is the n-th letter after 'a' repeated n times: "b" for row 1 and
  // seven times 'h' for row 7.
  EXPECT_EQ((*blobs)[0], std::optional<std::string>("b"));
  EXPECT_EQ((*blobs)[1], std::nullopt);
  EXPECT_EQ((*blobs)[2], std::nullopt);  // row 130 holds a null payload
  auto blob7 = ds->take_blobs("payload", std::vector<std::uint64_t>{7});
  ASSERT_TRUE(blob7);
  EXPECT_EQ((*blob7)[0], std::optional<std::string>(std::string(7, 'h')));
  // An unknown column in a filter is the caller's mistake, so it must come back as an error and
  // not as an empty result.
  auto bad = ds->scan_all(filtered_scan("nope = 1"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::invalid_request);
}

TEST_P(StoreConformance, DeleteRestoreAndCompact) {
  auto loc = make_store(GetParam(), "delete");
  // Rows fall into fragments of 30, 30, 30 and 10. The filter below covers the whole first one and
  // two rows of the second, 32 in all.
  auto ds = write_rows(loc, 0, 100, WriteMode::create, 30);
  ASSERT_TRUE(ds) << ds.error().to_string();
  auto deleted = ds->delete_rows("id < 30 OR id = 50 OR id = 51");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(deleted->rows_deleted, 32u);
  EXPECT_EQ(ds->version(), 2u);
  EXPECT_EQ(ds->manifest().fragments.size(), 3u);  // the fully deleted fragment is gone
  EXPECT_EQ(*ds->count_rows(), 68u);
  auto ids = scan_ids(*ds);
  EXPECT_EQ(ids.front(), 30);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 50), 0);
  // Fragment 1 lost only part of its rows, so they are marked in a deletion file, and the flag
  // tells readers that they must honour it.
  EXPECT_TRUE(ds->manifest().reader_feature_flags & kFlagDeletionFiles);
  // A delete that matches nothing succeeds without committing, so the version stays at 2.
  auto none = ds->delete_rows("id = 1000");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->rows_deleted, 0u);
  EXPECT_EQ(ds->version(), 2u);

  auto metrics = ds->compact_files(CompactionOptions{.target_rows_per_fragment = 1000});
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  // The three remaining fragments hold 28, 30 and 10 live rows, 68 together, and fit in one of
  // 1000. Compaction must keep both the rows and their order.
  EXPECT_EQ(metrics->fragments_removed, 3u);
  EXPECT_EQ(metrics->fragments_added, 1u);
  EXPECT_EQ(ds->version(), 3u);
  EXPECT_EQ(scan_ids(*ds), ids);

  auto old = ds->checkout(1);
  ASSERT_TRUE(old);
  // Restoring does not rewind the history: version 1's content is committed again as version 4,
  // and the handle moves to it.
  ASSERT_TRUE(old->restore());
  EXPECT_EQ(old->version(), 4u);
  auto latest = Dataset::open(loc);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version(), 4u);
  EXPECT_EQ(scan_ids(*latest), iota_ids(0, 100));
  // Appending after a restore gets fresh fragment ids.
  auto appended = write_rows(loc, 100, 10, WriteMode::append);
  ASSERT_TRUE(appended);
  std::set<std::uint64_t> frag_ids;
  // insert().second is false for an id already present, so a fragment id used twice fails here.
  for (const auto& f : appended->manifest().fragments) EXPECT_TRUE(frag_ids.insert(f.id).second);
}

TEST_P(StoreConformance, MergeInsertUpdatesInsertsAndDeletesBySource) {
  auto loc = make_store(GetParam(), "merge");
  auto ds = write_rows(loc, 0, 20, WriteMode::create);
  ASSERT_TRUE(ds) << ds.error().to_string();
  // Source: ids 15..24 with other names.
  auto src = sample_batch(15, 10);
  arrow::StringBuilder names;
  for (int i = 15; i < 25; ++i) names.append("new-" + std::to_string(i));
  std::vector<arrow::Array> cols = src.columns();
  // Column 1 is the name. Replacing it makes rows that came from the source recognisable after the
  // merge.
  cols[1] = *names.finish();
  auto source = *arrow::RecordBatch::make(sample_input_schema(), cols);
  arrow::VectorBatchReader reader(sample_input_schema(), {source});
  MergeInsertOptions mo;
  mo.on = {"id"};
  mo.when_matched_update_all = true;
  mo.when_not_matched_insert_all = true;
  // Target rows without a source match are deleted only where the filter also holds. Rows 5 to 14
  // have no match either but stay, because their id is not below 5.
  mo.when_not_matched_by_source_delete = true;
  mo.not_matched_by_source_filter = "id < 5";
  auto r = ds->merge_insert(mo, reader);
  ASSERT_TRUE(r) << r.error().to_string();
  // The target has 0 to 19 and the source 15 to 24: 15 to 19 are updated, 20 to 24 inserted and 0
  // to 4 deleted, so the count is 20 - 5 + 5 = 20.
  EXPECT_EQ(r->updated, 5u);
  EXPECT_EQ(r->inserted, 5u);
  EXPECT_EQ(r->deleted, 5u);
  EXPECT_EQ(*ds->count_rows(), 20u);
  EXPECT_EQ(*ds->count_rows("name LIKE 'new-%'"), 10u);
  EXPECT_EQ(*ds->count_rows("id < 5"), 0u);

  // Two source rows for one target row are rejected.
  auto dup = *arrow::RecordBatch::make(sample_input_schema(), sample_batch(7, 1).columns());
  // The same row comes twice, with an id that is still in the table after the first merge. Which
  // copy should win is undefined, so the merge has to fail.
  arrow::VectorBatchReader dup_reader(sample_input_schema(), {dup, dup});
  MergeInsertOptions upd;
  upd.on = {"id"};
  upd.when_matched_update_all = true;
  auto rejected = ds->merge_insert(upd, dup_reader);
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().to_string().find("multiple source rows"), std::string::npos);
}

TEST_P(StoreConformance, ConcurrentAppendsFromHandlesRebase) {
  auto loc = make_store(GetParam(), "concurrent");
  auto ds = write_rows(loc, 0, 10, WriteMode::create);
  ASSERT_TRUE(ds);
  // Both handles are opened at version 1, before either one appends.
  auto a = Dataset::open(loc);
  auto b = Dataset::open(loc);
  ASSERT_TRUE(a && b);
  arrow::VectorBatchReader ra(sample_input_schema(), {sample_batch(10, 5)});
  arrow::VectorBatchReader rb(sample_input_schema(), {sample_batch(15, 5)});
  ASSERT_TRUE(a->append(ra));
  ASSERT_TRUE(b->append(rb));  // stale handle: rebases onto version 2
  EXPECT_EQ(b->version(), 3u);
  EXPECT_EQ(*b->count_rows(), 20u);
  // A delete on a stale handle that touches a fragment changed since conflicts.
  auto c = ds->checkout(1);
  ASSERT_TRUE(c);
  ASSERT_TRUE(b->delete_rows("id = 1"));
  auto conflicting = c->delete_rows("id = 2");
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().kind(), ErrorKind::conflict);
}

// Each test of the suite runs once per kind; "memory" takes the shared-memory branch of
// make_store.
INSTANTIATE_TEST_SUITE_P(Stores, StoreConformance, ::testing::Values("local", "memory", "azurite"));

TEST(DatasetWrite, BeforeCommitRunsOnceTheFilesAreStoredAndItsFailureCommitsNothing) {
  auto store = make_store("local", "before-commit");
  ASSERT_TRUE(store);
  // Counts the stored data files directly, without going through a table version, so files of an
  // uncommitted write are seen too.
  const auto data_files = [&] {
    auto listed = store->list("data/", true);
    EXPECT_TRUE(listed) << listed.error().to_string();
    return listed ? listed->size() : 0u;
  };
  // A refused create stores its file but leaves no table behind.
  WriteParams params;
  int calls = 0;
  std::size_t files_seen = 0;
  params.before_commit = [&]() -> Status {
    ++calls;
    // Counting inside the hook shows that the data file is already in the store while the commit
    // has not happened yet.
    files_seen = data_files();
    return fail(Error(ErrorKind::unavailable, "objects not durable"));
  };
  arrow::VectorBatchReader refused(sample_input_schema(), {sample_batch(0, 10)});
  auto created = Dataset::write(store, refused, WriteMode::create, params);
  ASSERT_FALSE(created);
  // The hook's own error must reach the caller unchanged.
  EXPECT_EQ(created.error().to_string(), "objects not durable");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(files_seen, 1u);
  auto missing = Dataset::open(store);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::not_found);

  // Accepted: the create and an append commit as usual; a refused append
  // leaves the version where it was.
  params.before_commit = [&]() -> Status {
    // Replaces the refusing hook but keeps counting: one refused create, one accepted create and
    // one append make 3.
    ++calls;
    return {};
  };
  arrow::VectorBatchReader accepted(sample_input_schema(), {sample_batch(0, 10)});
  // Create works on the same store because the refused attempt left a data file but no version.
  auto ds = Dataset::write(store, accepted, WriteMode::create, params);
  ASSERT_TRUE(ds) << ds.error().to_string();
  arrow::VectorBatchReader more(sample_input_schema(), {sample_batch(10, 5)});
  ASSERT_TRUE(ds->append(more, params));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(ds->version(), 2u);
  // The explicit Status sets the lambda's return type, which is otherwise deduced from fail().
  params.before_commit = [] { return Status(fail(Error(ErrorKind::internal, "refused"))); };
  arrow::VectorBatchReader refused_append(sample_input_schema(), {sample_batch(15, 5)});
  EXPECT_FALSE(ds->append(refused_append, params));
  auto latest = Dataset::open(store);
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version(), 2u);
  // The rows of the refused append, 15 to 19, must not show up.
  EXPECT_EQ(scan_ids(*latest), iota_ids(0, 15));
}


TEST(Filter, LikeMatching) {
  struct Case {
    const char* value;
    const char* pattern;
    bool ci;
    bool match;
  };
  // A pattern has to cover the whole value, so "a" does not match "ab", while "%" matches even the
  // empty string. In the last case the backslash makes the percent sign an ordinary character.
  for (auto c : {Case{"abc", "a%", false, true}, Case{"abc", "%c", false, true}, Case{"abc", "a_c", false, true},
                 Case{"abc", "A%", false, false}, Case{"abc", "A%", true, true}, Case{"", "%", false, true},
                 Case{"ab", "a", false, false}, Case{"a%b", "a\\%b", false, true}}) {
    EXPECT_EQ(sql_like_match(c.value, c.pattern, c.ci, '\\'), c.match) << c.value << " " << c.pattern;
  }
}

}  // namespace
}  // namespace corvane::lance

namespace corvane::lance {
namespace {

// The data file a table write produces holds the bytes encode_lance_file
// gives for the same rows: batches that are slices of larger arrays (values
// not starting at their buffers' first byte), with nulls, JSON conversion
// and a blob column; small batches appended column by column on the calling
// thread, large ones on several.
TEST(FragmentWrite, DataFileIsTheWholeFileEncodingOfItsBatches) {
  // The two sizes are meant to take the small-batch and the large-batch write path; both must give
  // the same bytes as the one-piece encoder.
  for (const std::int64_t rows : {100, 6000}) {
    SCOPED_TRACE(::testing::Message() << rows << " rows per batch");
    const arrow::RecordBatch source = sample_batch(0, 2 * rows + 10);
    // For 100 rows the slices cover 3 to 102 and 107 to 206 of 210. Neither starts at offset 0,
    // and the gap between them shows up any code that reads on past a slice's end.
    const std::vector<arrow::RecordBatch> batches = {source.slice(3, rows), source.slice(rows + 7, rows)};
    auto store = objstore::open_object_store(testing::fresh_dir("fragment-bytes") + "/t.lance");
    ASSERT_TRUE(store) << store.error().to_string();
    arrow::VectorBatchReader reader(sample_input_schema(), batches);
    auto written = Dataset::write(*store, reader, WriteMode::create);
    ASSERT_TRUE(written) << written.error().to_string();
    // The comparison covers one file, so the write must not have been split.
    ASSERT_EQ(written->manifest().fragments.size(), 1u);
    auto bytes = (*store)->read("data/" + written->manifest().fragments[0].files[0].path);
    ASSERT_TRUE(bytes) << bytes.error().to_string();

    const arrow::SchemaPtr input_schema = sample_input_schema();
    arrow::Schema stored;
    // The expected side applies the same schema conversion a table write does, for instance
    // turning JSON into its stored form, before it encodes anything.
    for (const auto& f : input_schema->fields) stored.fields.push_back(stored_arrow_field(f));
    auto stored_schema = std::make_shared<const arrow::Schema>(stored);
    auto fields = lance_fields_from_schema(stored);
    ASSERT_TRUE(fields) << fields.error().to_string();
    std::vector<FileColumnInput> inputs(stored.fields.size());
    for (const auto& batch : batches) {
      auto conformed = detail::conform_batch(batch, stored_schema);
      ASSERT_TRUE(conformed) << conformed.error().to_string();
      for (std::size_t c = 0; c < inputs.size(); ++c) {
        auto column = column_from_array(conformed->column(c));
        ASSERT_TRUE(column) << column.error().to_string();
        // An empty column marks the first batch, which is moved in; the second is appended to it,
        // giving one column of 2 * rows values.
        if (inputs[c].data.length == 0) inputs[c].data = std::move(*column);
        else inputs[c].data.append(*column);
        inputs[c].blob = is_stored_blob(stored.fields[c]);
      }
    }
    auto expected = encode_lance_file(*fields, {}, inputs, static_cast<std::uint64_t>(2 * rows));
    ASSERT_TRUE(expected) << expected.error().to_string();
    // EXPECT_TRUE instead of EXPECT_EQ avoids printing whole files when they differ.
    EXPECT_TRUE(*bytes == *expected);
  }
}

TEST(PhysicalInspection, FragmentsFilesPagesAndDeletionFilesAreReported) {
  auto store = objstore::open_object_store(testing::fresh_dir("inspect") + "/t.lance");
  ASSERT_TRUE(store);
  arrow::VectorBatchReader reader(testing::sample_input_schema(), {testing::sample_batch(0, 50)});
  WriteParams params;
  params.max_rows_per_file = 30;
  auto ds = Dataset::write(*store, reader, WriteMode::create, params);
  ASSERT_TRUE(ds) << ds.error().to_string();
  // With 30 rows per file, id 31 is the second row of fragment 1.
  ASSERT_TRUE(ds->delete_rows("id = 31"));
  const auto& m = ds->manifest();
  ASSERT_EQ(m.fragments.size(), 2u);
  EXPECT_EQ(m.data_format_version, "2.0");
  EXPECT_EQ(m.writer_version.library, "corvane-lance");
  const auto& f1 = m.fragments[1];
  // Physical rows include deleted ones, so the count stays 20 although one row is gone.
  EXPECT_EQ(f1.physical_rows, 20u);
  ASSERT_TRUE(f1.deletion_file);
  // The read version is 1, the version the delete started from. The file's id is taken from the
  // manifest because the test cannot know it beforehand; the doubled braces print as single ones.
  EXPECT_EQ(deletion_file_debug_text(*f1.deletion_file),
            fmt::format("DeletionFile {{ read_version: 1, id: {}, file_type: Bitmap, num_deleted_rows: 1, base_id: None }}",
                        f1.deletion_file->id));
  const auto& file = f1.files[0];
  EXPECT_EQ(data_file_format_label(file), "lance-2.0");
  EXPECT_EQ(file.fields, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6}));
  auto meta = (*store)->stat("data/" + file.path);
  // stat can succeed and still hold no object, so both layers are checked before the size is read.
  ASSERT_TRUE(meta && *meta);
  EXPECT_EQ(file.file_size_bytes, (*meta)->content_length);
  auto reader_file = ds->open_data_file(file.path);
  ASSERT_TRUE(reader_file) << reader_file.error().to_string();
  const auto& fm = (*reader_file)->metadata();
  EXPECT_EQ(fm.rows, 20u);
  ASSERT_EQ(fm.columns.size(), 7u);
  // The checks below index the first page of these columns, so an empty page list has to stop the
  // test here.
  for (std::size_t c : {0, 1, 2, 6}) ASSERT_FALSE(fm.columns[c].pages.empty()) << "column " << c;
  EXPECT_EQ(fm.columns[0].pages[0].encoding(), "nullable(flat)");
  EXPECT_EQ(fm.columns[1].pages[0].encoding(), "binary");
  EXPECT_EQ(fm.columns[2].pages[0].encoding(), "nullable(some_nulls)");
  EXPECT_TRUE(fm.columns[6].blob);
  EXPECT_EQ(fm.columns[6].pages[0].encoding(), "packed_struct");
}

// Options for the fault-injecting S3 server with one of its two key pairs.
objstore::ObjectStoreOptions fault_s3_options(const std::string& key_id, const std::string& secret) {
  // Reads the peer's port, so the caller first checks that the server started.
  objstore::ObjectStoreOptions options;
  options.s3.endpoint = "http://127.0.0.1:" + std::to_string(objstore::testing::fault_s3_peer().port);
  options.s3.allow_http = true;
  options.s3.credentials = objstore::s3::AwsCredentials{key_id, secret, ""};
  return options;
}

TEST(DatasetCredentials, TwoDatasetsWithDifferentKeysInOneProcess) {
  ASSERT_TRUE(objstore::testing::fault_s3_peer().ok()) << objstore::testing::fault_s3_peer().error;
  const std::string run = "lance-keys-" + std::to_string(::getpid());
  // Each bucket accepts only its own key pair.
  auto first = objstore::open_object_store("s3://faultbucket/" + run + "/a.lance",
                                           fault_s3_options("AKIDFAULT", "fault-secret"));
  auto second = objstore::open_object_store("s3://secondbucket/" + run + "/b.lance",
                                            fault_s3_options("AKIDSECOND", "second-secret"));
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(second) << second.error().to_string();
  // Runs on a worker thread, so errors are returned as a Result and asserted later by the test
  // thread. It writes 50 rows, appends 25 and counts them on a freshly opened dataset.
  auto build = [](std::shared_ptr<objstore::ObjectStore> store, std::int64_t first_id) -> Result<std::uint64_t> {
    CORVANE_TRY(write_rows(store, first_id, 50, WriteMode::create));
    CORVANE_TRY(write_rows(store, first_id + 50, 25, WriteMode::append));
    CORVANE_ASSIGN_OR_RETURN(Dataset reopened, Dataset::open(store));
    return reopened.count_rows();
  };
  // launch::async forces separate threads. With the default policy the work could be deferred
  // until get() and run one after the other, so the two key pairs would not be in use at once.
  auto a = std::async(std::launch::async, build, *first, 0);
  auto b = std::async(std::launch::async, build, *second, 1000);
  auto a_rows = a.get();
  auto b_rows = b.get();
  ASSERT_TRUE(a_rows) << a_rows.error().to_string();
  ASSERT_TRUE(b_rows) << b_rows.error().to_string();
  EXPECT_EQ(*a_rows, 75u);
  EXPECT_EQ(*b_rows, 75u);
  auto a_table = Dataset::open(*first);
  auto b_table = Dataset::open(*second);
  ASSERT_TRUE(a_table && b_table);
  // The id ranges 0 to 74 and 1000 to 1074 do not overlap, so rows that ended up in the wrong
  // table would be noticed.
  EXPECT_EQ(scan_ids(*a_table), iota_ids(0, 75));
  EXPECT_EQ(scan_ids(*b_table), iota_ids(1000, 75));
  // With the other bucket's keys the table cannot be read.
  auto crossed = objstore::open_object_store("s3://secondbucket/" + run + "/b.lance",
                                             fault_s3_options("AKIDFAULT", "fault-secret"));
  // Opening the store with the wrong keys succeeds; the refusal appears only when Dataset::open
  // reads from the bucket.
  ASSERT_TRUE(crossed);
  auto refused = Dataset::open(*crossed);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail(), Detail::permission_denied) << refused.error().to_string();
}

}  // namespace
}  // namespace corvane::lance
