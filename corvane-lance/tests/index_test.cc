// Table indexes: records in the manifest, index-backed scans equal to full
// scans, and segments kept exact across appends, deletes, compaction,
// overwrite, restore and concurrent commits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <set>

#include <fmt/format.h>

#include "corvane-lance/src/format/roaring.h"
#include "corvane-lance/src/index/scalar_segment.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/internal.h"
#include "corvane-lance/tests/azurite_store.h"
#include "corvane-lance/tests/fts_steps_fixture.h"
#include "corvane-lance/tests/index_tables.h"

namespace corvane::lance {
namespace {

using testing::key_batch;
using testing::key_ids;
using testing::append_keys;
using testing::key_schema;

// Tables are written, indexed, changed and queried, and index-backed answers are compared with
// full scans of the same handle. Most tests take a fresh location, fill it through write_keys or
// append_keys, and then call expect_index_scans_exact for the answers and expect_segments_exact
// for the fragment coverage. Later tests compare index files byte for byte across thread counts;
// these change the build thread setting, which outlives a loop and is put back with 0. The last
// two tests work on in-memory columns and encoded bytes without a table. The counter below keeps
// table locations distinct within the process.
std::atomic<int> g_index_store{0};

std::string index_table_location() {
  // The process id separates test processes and the counter separates calls. Each call yields a
  // new place, so a test that reopens or overwrites a table by location must keep the returned
  // string.
  return "shared-memory://lance-index-" + std::to_string(::getpid()) + "-" + std::to_string(g_index_store++) + "/t.lance";
}

// Rows are split by rows_per_file, which fixes the fragment ids the tests expect: 500 rows at 100
// per file become fragments 0 to 4.
Result<Dataset> write_keys(const std::string& location, std::int64_t first, std::int64_t count, WriteMode mode,
                           std::uint64_t rows_per_file = 100) {
  arrow::VectorBatchReader reader(key_schema(), {key_batch(first, count)});
  WriteParams params;
  params.max_rows_per_file = rows_per_file;
  return Dataset::write(location, reader, mode, params);
}

// With an empty name the index is later found under the column name plus "_idx", for instance
// "s_idx".
IndexRequest index_request(const std::string& column, IndexType type, std::string name = {}) {
  IndexRequest r;
  r.columns = {column};
  r.type = type;
  r.name = std::move(name);
  return r;
}

// The filters every state of the tables below is checked with.
const std::vector<std::string> kIndexFilters = {
    "id = 17", "id IN (3, 250, 499, 1000)", "id >= 120 AND id < 130", "id BETWEEN 95 AND 105",
    "n = 4", "n IS NULL", "n IS NOT NULL AND n > 10", "n < 2 OR id = 7", "n = 4 AND s = 's2'",
    "s = 's3'", "s IN ('s0', 's4', 'zz')", "s IS NULL", "s > 's2'", "s <= 's1' AND id < 60",
    "b", "b = false", "b IS NULL", "t = '2023-11-14T22:13:20.005Z'", "t < TIMESTAMP '2023-11-14 22:13:20.003'",
    "t IS NULL", "ls = 'k2'", "ls IS NOT NULL AND ls < 'k1'", "tn >= '2023-11-14T22:13:20.015Z'",
    "NOT (id = 3)", "id = 3.5", "n = '4'", "s LIKE 's1%' AND n = 1"};

// The full scan is the reference for both the returned ids and the count. A failed ASSERT here
// leaves only this helper, and the calling test goes on.
void expect_index_scans_exact(const Dataset& ds) {
  for (const auto& f : kIndexFilters) {
    EXPECT_EQ(key_ids(ds, f), key_ids(ds, f, false)) << f;
    auto counted = ds.count_rows(f);
    ASSERT_TRUE(counted) << counted.error().to_string();
    EXPECT_EQ(*counted, key_ids(ds, f, false).size()) << f;
  }
}

// Every segment names only live fragments, and no fragment twice per name.
void expect_segments_exact(const Dataset& ds) {
  // Coverage may be partial: fragments that no segment names pass, because appended rows may stay
  // unindexed until optimize.
  auto list = ds.list_indices();
  ASSERT_TRUE(list) << list.error().to_string();
  std::set<std::uint64_t> live;
  // Fragment ids are 64 bits wide in the manifest and 32 bits wide in an index entry, so the
  // lookup below widens them.
  for (const auto& f : ds.manifest().fragments) live.insert(f.id);
  std::map<std::string, std::set<std::uint32_t>> per_name;
  for (const auto& i : *list)
    for (auto id : i.fragment_ids) {
      EXPECT_TRUE(live.contains(id)) << i.name << " names fragment " << id;
      // insert reports false when the id was already recorded under this name. Different names may
      // cover the same fragment, hence one set per name.
      EXPECT_TRUE(per_name[i.name].insert(id).second) << i.name << " covers fragment " << id << " twice";
    }
}

void create_key_indexes(Dataset& ds) {
  // The order of this list matters: a test below reads entries by position and expects id first
  // and the bitmap on s third.
  auto st = testing::create_key_indexes(ds, {{"id", IndexType::btree}, {"n", IndexType::btree}, {"s", IndexType::bitmap},
                                             {"b", IndexType::bitmap}, {"t", IndexType::btree}, {"ls", IndexType::bitmap},
                                             {"tn", IndexType::btree}});
  ASSERT_TRUE(st) << st.error().to_string();
}

TEST(TableIndex, CreateListAndAnswerFilters) {
  auto ds = write_keys(index_table_location(), 0, 500, WriteMode::create);
  ASSERT_TRUE(ds) << ds.error().to_string();
  create_key_indexes(*ds);
  // The write makes version 1 and each of the seven index creations commits once more.
  EXPECT_EQ(ds->version(), 8u);
  auto list = ds->list_indices();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 7u);
  EXPECT_EQ((*list)[0].name, "id_idx");
  EXPECT_EQ((*list)[0].columns, std::vector<std::string>{"id"});
  EXPECT_EQ((*list)[0].type(), IndexType::btree);
  EXPECT_EQ((*list)[2].type(), IndexType::bitmap);
  EXPECT_EQ((*list)[0].fragment_ids, (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));
  // The entry records the version the index was built from, which precedes the commit that adds
  // the index.
  EXPECT_EQ((*list)[0].dataset_version, 1u);
  // The listing gives the uuid as text with hyphens, 36 characters, whereas the stored metadata
  // holds 16 raw bytes.
  EXPECT_EQ((*list)[0].uuid.size(), 36u);
  // The index narrows the rows read: "id = 17" leaves one candidate.
  auto filter = Filter::parse("id = 17 AND s IS NOT NULL");
  ASSERT_TRUE(filter);
  // The result maps a fragment id to row offsets within that fragment. Id 17 is offset 17 of
  // fragment 0, and fragment 3, with ids 300 to 399, has no candidate.
  auto candidates = detail::index_candidates(ds->store(), ds->manifest(), *ds->schema(), *filter);
  ASSERT_TRUE(candidates) << candidates.error().to_string();
  EXPECT_EQ((*candidates)[0], std::vector<std::uint32_t>{17});
  EXPECT_TRUE((*candidates)[3].empty());
  // Each kind and value type answers its conjunct exactly.
  for (std::string f : {"n = 4", "n > 9", "s = 's3'", "s IN ('s1', 's2')", "b = false", "b IS NULL", "t IS NULL",
                        "t >= '2023-11-14T22:13:20.012Z'", "ls > 'k1'", "ls IS NOT NULL",
                        "tn < '2023-11-14T22:13:20.004Z'", "id BETWEEN 5 AND 9"}) {
    auto parsed = Filter::parse(f);
    ASSERT_TRUE(parsed);
    auto found = detail::index_candidates(ds->store(), ds->manifest(), *ds->schema(), *parsed);
    ASSERT_TRUE(found) << found.error().to_string();
    std::vector<std::uint64_t> got;
    // Rebuilds row addresses with the fragment id in the high 32 bits and the offset in the low
    // 32, so row 5 of fragment 2 is (2 << 32) | 5.
    for (const auto& [frag, rows] : *found)
      for (auto r : rows) got.push_back((frag << 32) | r);
    ScanOptions o;
    // Requesting the address column lets the full scan be compared with the candidates directly,
    // including their order.
    o.columns = {std::string(kRowAddressColumn)};
    o.filter = f;
    o.use_scalar_index = false;
    std::vector<std::uint64_t> want;
    auto batches = ds->scan_all(o);
    ASSERT_TRUE(batches);
    for (const auto& b : *batches)
      for (auto v : b.column(0).as<arrow::UInt64Array>()->values()) want.push_back(v);
    // All five fragments must have an entry, even those without a match: "id BETWEEN 5 AND 9"
    // selects rows in fragment 0 alone.
    EXPECT_EQ(found->size(), 5u) << f;
    EXPECT_EQ(got, want) << f;
  }
  expect_index_scans_exact(*ds);
  // Offset and limit apply to the matching rows either way.
  for (bool use_index : {true, false}) {
    ScanOptions o;
    o.columns = {"id"};
    o.filter = "s = 's3' AND n IS NOT NULL";
    // Rows with s = 's3' and both cells set begin 3, 8, 13, 18, 23, 38, 43; 28 drops out because s
    // is null at multiples of 7, and 33 because n is null at multiples of 11. Skipping those seven
    // leaves 48 as the first result, and 63 is missing for the same reason as 28.
    o.offset = 7;
    o.limit = 5;
    o.use_scalar_index = use_index;
    auto batches = ds->scan_all(o);
    ASSERT_TRUE(batches);
    std::vector<std::int64_t> got;
    for (const auto& b : *batches)
      for (auto v : b.column(0).as<arrow::Int64Array>()->values()) got.push_back(v);
    EXPECT_EQ(got, (std::vector<std::int64_t>{48, 53, 58, 68, 73})) << use_index;
  }
  // A reopened handle sees the same indexes.
  auto reopened = Dataset::open(ds->store());
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->list_indices()->size(), 7u);
}

TEST(TableIndex, NamesAreUniqueUnlessReplaced) {
  auto ds = write_keys(index_table_location(), 0, 200, WriteMode::create);
  ASSERT_TRUE(ds);
  ASSERT_TRUE(ds->create_index(index_request("s", IndexType::bitmap, "tessaly_s_idx")));
  // The column and the type both differ, so the refusal can come only from the name being taken.
  auto again = ds->create_index(index_request("n", IndexType::btree, "tessaly_s_idx"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::invalid_request);
  auto before = ds->indices_named("tessaly_s_idx");
  ASSERT_TRUE(before);
  ASSERT_EQ(before->size(), 1u);
  auto replace = index_request("s", IndexType::btree, "tessaly_s_idx");
  // Replacement is opt-in. A single remaining segment with a new uuid shows that the old one was
  // removed and not merely joined by another.
  replace.replace = true;
  ASSERT_TRUE(ds->create_index(replace));
  auto after = ds->indices_named("tessaly_s_idx");
  ASSERT_EQ(after->size(), 1u);
  EXPECT_NE((*after)[0].uuid, (*before)[0].uuid);
  EXPECT_EQ((*after)[0].type(), IndexType::btree);
  EXPECT_TRUE(ds->indices_named("other")->empty());
  // Bad requests name what is wrong.
  for (auto bad : {index_request("nope", IndexType::btree), index_request("id", IndexType::inverted)}) {
    auto st = ds->create_index(bad);
    ASSERT_FALSE(st);
  }
  IndexRequest two = index_request("id", IndexType::btree);
  // An index covers a single column, so a request with two is invalid even though both columns
  // exist.
  two.columns.push_back("n");
  EXPECT_EQ(ds->create_index(two).error().kind(), ErrorKind::invalid_request);
  // Dropping removes every segment of the name, once.
  ASSERT_TRUE(append_keys(*ds, 200, 50));
  ASSERT_TRUE(ds->optimize_indices());
  EXPECT_EQ(ds->indices_named("tessaly_s_idx")->size(), 2u);
  ASSERT_TRUE(ds->drop_index("tessaly_s_idx"));
  EXPECT_TRUE(ds->list_indices()->empty());
  // A second drop finds nothing under the name and must say so rather than succeed quietly.
  EXPECT_EQ(ds->drop_index("tessaly_s_idx").error().kind(), ErrorKind::not_found);
}

TEST(TableIndex, StaysExactThroughAppendOptimizeDeleteAndCompaction) {
  auto ds = write_keys(index_table_location(), 0, 500, WriteMode::create);
  ASSERT_TRUE(ds);
  create_key_indexes(*ds);
  // Appended rows are unindexed until optimize; scans still see them.
  ASSERT_TRUE(append_keys(*ds, 500, 250));
  expect_index_scans_exact(*ds);
  std::uint64_t before = ds->version();
  ASSERT_TRUE(ds->optimize_indices());
  // Seven indexes gain a segment, yet the version rises by one, since optimize commits them
  // together.
  EXPECT_EQ(ds->version(), before + 1);
  auto id_segments = ds->indices_named("id_idx");
  ASSERT_EQ(id_segments->size(), 2u);
  // The new segment covers just the appended fragments; the first segment is left as it was.
  EXPECT_EQ((*id_segments)[1].fragment_ids, (std::vector<std::uint32_t>{5, 6, 7}));
  EXPECT_EQ((*id_segments)[1].type(), IndexType::btree);
  // Nothing unindexed: nothing committed.
  ASSERT_TRUE(ds->optimize_indices());
  EXPECT_EQ(ds->version(), before + 1);
  expect_index_scans_exact(*ds);
  // Deletions, including a whole fragment, are filtered at read time.
  auto deleted = ds->delete_rows("n = 1 OR s = 's4' OR (id >= 100 AND id < 200)");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // A delete leaves the segments in place, so correctness now rests on dropping deleted rows
  // during the scan.
  EXPECT_EQ(ds->indices_named("id_idx")->size(), 2u);
  expect_index_scans_exact(*ds);
  // These 30 rows are still unindexed when compaction runs, so it meets covered and uncovered
  // fragments together.
  ASSERT_TRUE(append_keys(*ds, 750, 30));
  // Compaction rewrites small fragments; segments are rebuilt to match.
  CompactionOptions copts;
  copts.target_rows_per_fragment = 400;
  auto metrics = ds->compact_files(copts);
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  // Makes sure compaction really rewrote something; otherwise the checks after it would prove
  // nothing.
  EXPECT_GT(metrics->fragments_removed, 0u);
  expect_segments_exact(*ds);
  expect_index_scans_exact(*ds);
  // Picks up any fragment left uncovered after the compaction. The same two checks must hold
  // before and after.
  ASSERT_TRUE(ds->optimize_indices());
  expect_segments_exact(*ds);
  expect_index_scans_exact(*ds);
  auto final_list = ds->list_indices();
  for (const auto& i : *final_list) EXPECT_TRUE(i.type().has_value()) << i.name;
}

// Scans keep what they read of a version (its opened data files, the rows
// index lookups left) for later scans of that version only: after each
// change the handle answers the same filter texts from its new version, and
// a copy taken before the change still answers from the old one.
TEST(TableIndex, RepeatedScansFollowTheHandlesVersion) {
  auto ds = write_keys(index_table_location(), 0, 300, WriteMode::create);
  ASSERT_TRUE(ds);
  create_key_indexes(*ds);
  const std::vector<std::string> filters = {"id = 17", "id = 317", "id IN (5, 305)", "s = 's3' AND id < 40", "n = 4"};
  // Runs with indexes on, so repeating it on one handle asks for the same filter texts again.
  auto answers = [&](const Dataset& d) {
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& f : filters) out.push_back(key_ids(d, f));
    return out;
  };
  // The changes build on each other and their order counts: ids 305 and 317 exist only after the
  // append, and the delete then removes 17 and 305.
  const struct {
    std::string name;
    std::function<bool(Dataset&)> apply;
  } changes[] = {
      {"append", [](Dataset& d) { return append_keys(d, 300, 100).has_value(); }},
      {"optimize", [](Dataset& d) { return d.optimize_indices().has_value(); }},
      {"delete", [](Dataset& d) { return d.delete_rows("id = 17 OR id = 305").has_value(); }},
      {"compact",
       [](Dataset& d) {
         CompactionOptions options;
         options.target_rows_per_fragment = 250;
         return d.compact_files(options).has_value();
       }},
  };
  for (const auto& change : changes) {
    // The copy stays at the version before the change. Its answers are taken first, so it has
    // already scanned by the time the other handle moves on.
    const Dataset before = *ds;
    const auto old_answers = answers(before);
    ASSERT_TRUE(change.apply(*ds)) << change.name;
    // Each round alternates between the new and the old version, and the second repeats queries
    // that both handles have already answered. Rows kept for one version but served for the other
    // would show up here.
    for (int round = 0; round < 2; ++round) {
      for (const auto& f : filters) EXPECT_EQ(key_ids(*ds, f), key_ids(*ds, f, false)) << change.name << ": " << f;
      EXPECT_EQ(answers(before), old_answers) << change.name;
    }
  }
  // Fixed expectations complement the comparisons above: 17 was deleted, 317 came with the append
  // and survived compaction, and of 5 and 305 only 5 is left.
  EXPECT_TRUE(key_ids(*ds, "id = 17").empty());
  EXPECT_EQ(key_ids(*ds, "id = 317"), std::vector<std::int64_t>{317});
  EXPECT_EQ(key_ids(*ds, "id IN (5, 305)"), std::vector<std::int64_t>{5});
}

TEST(TableIndex, EmptyTablesTakeIndexesThatOptimizeFills) {
  auto location = index_table_location();
  // A schema with no batches creates a table without rows.
  arrow::VectorBatchReader none(key_schema(), {});
  auto ds = Dataset::write(location, none, WriteMode::create);
  ASSERT_TRUE(ds) << ds.error().to_string();
  ASSERT_TRUE(ds->create_index(index_request("s", IndexType::bitmap)));
  ASSERT_TRUE(ds->create_index(index_request("id", IndexType::btree)));
  // The index exists and has a segment, but that segment covers no fragments.
  EXPECT_TRUE((*ds->indices_named("s_idx"))[0].fragment_ids.empty());
  EXPECT_TRUE(key_ids(*ds, "s = 's1'").empty());
  ASSERT_TRUE(append_keys(*ds, 0, 120));
  ASSERT_TRUE(ds->optimize_indices());
  // 120 rows fill fragments 0 and 1. The empty segment stays at position 0, and the one optimize
  // built follows it.
  EXPECT_EQ((*ds->indices_named("s_idx"))[1].fragment_ids, (std::vector<std::uint32_t>{0, 1}));
  expect_index_scans_exact(*ds);
  OptimizeIndicesOptions merge;
  // Asking optimize to merge existing segments is refused with an error instead of being ignored.
  merge.num_indices_to_merge = 2;
  EXPECT_EQ(ds->optimize_indices(merge).error().kind(), ErrorKind::unsupported);
}

TEST(TableIndex, OverwriteDropsAndRestoreKeepsTheRestoredIndexes) {
  auto location = index_table_location();
  auto ds = write_keys(location, 0, 300, WriteMode::create);
  ASSERT_TRUE(ds);
  ASSERT_TRUE(ds->create_index(index_request("id", IndexType::btree)));
  // Remembers the version that has the index, so it can be checked out after the overwrite.
  std::uint64_t indexed = ds->version();
  // The ids start at 1000, so rows of the old and new contents cannot be confused.
  auto over = write_keys(location, 1000, 50, WriteMode::overwrite);
  ASSERT_TRUE(over);
  EXPECT_TRUE(over->list_indices()->empty());
  EXPECT_EQ(key_ids(*over, "id = 1010"), std::vector<std::int64_t>{1010});
  auto old = over->checkout(indexed);
  ASSERT_TRUE(old);
  // Restoring makes the checked-out version current again, and its index entry must return
  // together with the fragments it describes.
  ASSERT_TRUE(old->restore());
  ASSERT_EQ(old->list_indices()->size(), 1u);
  expect_segments_exact(*old);
  EXPECT_EQ(key_ids(*old, "id = 17"), std::vector<std::int64_t>{17});
  expect_index_scans_exact(*old);
}

TEST(TableIndex, ConcurrentIndexCommitsConflictOrRebase) {
  auto location = index_table_location();
  auto base = write_keys(location, 0, 400, WriteMode::create);
  ASSERT_TRUE(base);
  // Two writers create the same name from one version: the second conflicts.
  Dataset a = *base, b = *base;
  ASSERT_TRUE(a.create_index(index_request("id", IndexType::btree)));
  // The index type differs but the name is the same, and that is enough for a conflict.
  auto lost = b.create_index(index_request("id", IndexType::bitmap));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), ErrorKind::conflict);
  // An index on other fragments than a concurrent append rebases.
  Dataset c = *Dataset::open(location);
  Dataset d = c;
  ASSERT_TRUE(append_keys(c, 400, 100));
  // d builds from the version before c's append. Its commit is carried over to the newer version,
  // so d then sees five fragments while its segment names only the four it read.
  ASSERT_TRUE(d.create_index(index_request("s", IndexType::bitmap)));
  EXPECT_EQ(d.manifest().fragments.size(), 5u);
  EXPECT_EQ((*d.indices_named("s_idx"))[0].fragment_ids, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  expect_index_scans_exact(d);
  // Data commits that lost the race to an index commit keep the index.
  Dataset behind = *Dataset::open(location);
  Dataset ahead = behind;
  ASSERT_TRUE(ahead.create_index(index_request("t", IndexType::btree)));
  // behind was copied before the index on t was committed. Both its append and its delete must
  // carry that entry forward.
  ASSERT_TRUE(append_keys(behind, 500, 20));
  ASSERT_TRUE(behind.delete_rows("id = 5"));
  EXPECT_EQ(behind.indices_named("t_idx")->size(), 1u);
  expect_index_scans_exact(behind);
  // A compaction that lost the race to a new index still rebuilds it.
  Dataset e = *Dataset::open(location);
  Dataset f = e;
  ASSERT_TRUE(e.create_index(index_request("n", IndexType::btree)));
  CompactionOptions copts;
  copts.target_rows_per_fragment = 1000;
  // f does not yet know the index on n when it starts, but must end with all four: id, s, t and n,
  // each matching the rewritten fragments.
  ASSERT_TRUE(f.compact_files(copts));
  ASSERT_EQ(f.list_indices()->size(), 4u);
  expect_segments_exact(f);
  expect_index_scans_exact(f);
  // An index built on fragments a concurrent compaction rewrote conflicts.
  auto g = write_keys(location, 0, 300, WriteMode::overwrite);
  ASSERT_TRUE(g);
  Dataset h = *g;
  ASSERT_TRUE(g->compact_files(copts));
  // h still refers to the fragments that g has just replaced. Unlike the append case, this index
  // would name fragments that no longer exist, so it cannot be carried over.
  auto stale = h.create_index(index_request("id", IndexType::btree));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), ErrorKind::conflict);
}

TEST(TableIndex, EntriesOfUnknownKindsSurviveRewrites) {
  auto ds = write_keys(index_table_location(), 0, 200, WriteMode::create);
  ASSERT_TRUE(ds);
  // An entry as another writer might leave it: unknown kind, extra field 10.
  IndexMetadata foreign;
  foreign.uuid = std::string(16, '\x07');
  foreign.fields = {0};
  foreign.name = "vector_idx";
  foreign.dataset_version = 1;
  // Claims both fragments of the table, so optimize has nothing to add for this entry.
  foreign.fragment_bitmap = std::vector<std::uint32_t>{0, 1};
  foreign.details = IndexDetails{"/lance.table.VectorIndexDetails", "\x08\x01"};
  foreign.unknown_fields = std::string("\x52\x03\x0a\x01x", 5);
  detail::Transaction txn;
  txn.kind = detail::Transaction::Kind::index;
  txn.new_indices = {foreign};
  // The entry is committed as a raw transaction, because create_index takes an IndexType and
  // cannot express an unknown kind.
  auto committed = detail::commit_transaction(*ds->store(), ds->manifest(), txn, 3);
  ASSERT_TRUE(committed) << committed.error().to_string();
  // ds still stands at the version before the raw commit, so a fresh handle is needed to see the
  // entry.
  auto reopened = Dataset::open(ds->store());
  ASSERT_TRUE(reopened);
  ASSERT_TRUE(reopened->create_index(index_request("s", IndexType::bitmap)));
  ASSERT_TRUE(reopened->optimize_indices());
  // Decodes the stored section itself, to compare the details and the unknown fields byte for byte
  // after two calls that work on the index list.
  auto section = decode_index_section(reopened->manifest().index_section);
  ASSERT_TRUE(section);
  ASSERT_EQ(section->indices.size(), 2u);
  EXPECT_EQ(section->indices[0].name, "vector_idx");
  EXPECT_EQ(section->indices[0].unknown_fields, foreign.unknown_fields);
  EXPECT_EQ(section->indices[0].details->value, foreign.details->value);
  // An unknown kind is still listed, but its type is an empty optional, so callers must test it
  // before use.
  EXPECT_FALSE((*reopened->list_indices())[0].type().has_value());
  expect_index_scans_exact(*reopened);
  // Compaction cannot rebuild it, so it is dropped rather than left stale.
  CompactionOptions copts;
  copts.target_rows_per_fragment = 1000;
  ASSERT_TRUE(reopened->compact_files(copts));
  ASSERT_EQ(reopened->list_indices()->size(), 1u);
  EXPECT_EQ((*reopened->list_indices())[0].name, "s_idx");
}

TEST(TableIndex, WorksOnAnObjectStore) {
  auto store = testing::open_azurite_store();
  ASSERT_TRUE(store);
  arrow::VectorBatchReader reader(key_schema(), {key_batch(0, 300)});
  WriteParams params;
  params.max_rows_per_file = 100;
  // Takes a store instead of a location; the steps after it repeat the cycle of index, append,
  // optimize, delete and compaction over that store.
  auto ds = Dataset::write(store, reader, WriteMode::create, params);
  ASSERT_TRUE(ds) << ds.error().to_string();
  create_key_indexes(*ds);
  ASSERT_TRUE(append_keys(*ds, 300, 50));
  ASSERT_TRUE(ds->optimize_indices());
  // Empties the first fragment entirely and part of the second before compaction.
  ASSERT_TRUE(ds->delete_rows("id < 120"));
  CompactionOptions copts;
  copts.target_rows_per_fragment = 1000;
  ASSERT_TRUE(ds->compact_files(copts));
  expect_segments_exact(*ds);
  expect_index_scans_exact(*ds);
}

// The data and index files of a table, data files by content and index
// files by base name and content (their directories are random), sorted.
std::vector<std::string> table_files(const Dataset& ds) {
  std::vector<std::string> files;
  auto listed = ds.store()->list("", true);
  EXPECT_TRUE(listed) << listed.error().to_string();
  if (!listed) return files;
  for (const auto& meta : *listed) {
    const bool data = meta.path.starts_with("data/"), index = meta.path.starts_with("_indices/");
    // Manifests and anything else outside the two directories are left out of the comparison.
    if (!data && !index) continue;
    auto bytes = ds.store()->read(meta.path);
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    // An index file keeps its base name in front of its bytes, so swapping the contents of two
    // differently named files would be noticed.
    if (bytes) files.push_back((index ? meta.path.substr(meta.path.rfind('/') + 1) + ":" : std::string()) + *bytes);
  }
  // Listing order depends on the random directory names, so only a sorted list can be compared
  // between tables.
  std::sort(files.begin(), files.end());
  return files;
}

// Builds split work across threads; the files must not depend on how many.
TEST(TableIndex, FilesAreTheSameOnOneThreadAndMany) {
  std::vector<std::vector<std::string>> files_by_threads;
  for (std::size_t threads : {1, 8}) {
    // The setting is global to the process and must be in place before the write and the builds
    // that follow.
    set_build_threads(threads);
    // 120000 rows at 50000 per file make three data files.
    auto ds = write_keys(index_table_location(), 0, 120000, WriteMode::create, 50000);
    ASSERT_TRUE(ds) << ds.error().to_string();
    for (auto [column, type] : {std::pair{"id", IndexType::btree}, {"s", IndexType::btree}, {"n", IndexType::bitmap},
                                {"ls", IndexType::btree}, {"t", IndexType::bitmap}}) {
      auto made = ds->create_index(index_request(column, type));
      ASSERT_TRUE(made) << made.error().to_string();
    }
    auto steps = testing::write_fts_steps(index_table_location(), 20000, 8000);
    ASSERT_TRUE(steps) << steps.error().to_string();
    auto fts = testing::create_jieba_fts_index(*steps, "message_value");
    ASSERT_TRUE(fts) << fts.error().to_string();
    auto files = table_files(*ds), step_files = table_files(*steps);
    // Three data files, two files for each of the three btrees and one for each of the two
    // bitmaps, eleven in all. The exact count keeps the comparison from passing on lists that lack
    // files.
    ASSERT_EQ(files.size(), 3u + 2 * 3 + 2);
    // Three data files plus the four files of the full-text index.
    ASSERT_EQ(step_files.size(), 3u + 4);
    files.insert(files.end(), step_files.begin(), step_files.end());
    files_by_threads.push_back(std::move(files));
  }
  set_build_threads(0);
  // Compared as a plain condition, so a mismatch does not print the contents of the files.
  EXPECT_TRUE(files_by_threads[0] == files_by_threads[1]);
}

// Cells of very different sizes (a few tool outputs of tens of kilobytes
// among short messages), more rows and more text than one tokenising pass
// takes: threads share the cells unevenly, yet the index files are the same
// for any thread count, and a word found only in the last large cell is
// found in its row.
TEST(TableIndex, FullTextFilesAreTheSameForAnyThreadCountWithUnevenCells) {
  auto schema = arrow::make_schema({arrow::field("step_id", arrow::int64(), false),
                                    arrow::field("message_value", arrow::utf8(), false)});
  const auto& words = testing::fts_fixture_words();
  constexpr std::int64_t kRows = 6000;
  constexpr std::int64_t kLargeEvery = 50;
  std::vector<arrow::RecordBatch> batches;
  for (std::int64_t first = 0; first < kRows; first += 1000) {
    arrow::Int64Builder ids;
    arrow::StringBuilder text;
    for (std::int64_t i = first; i < first + 1000; ++i) {
      ids.append(i);
      std::string cell;
      // Every fiftieth row gets 9000 words and the others one to seven: row 55 has 1 + 55 % 7 = 7.
      const std::size_t count = i % kLargeEvery == 0 ? 9000 : 1 + static_cast<std::size_t>(i % 7);
      for (std::size_t k = 0; k < count; ++k) {
        // The words depend only on the row and the position, so the text is the same on every run.
        cell += words[(static_cast<std::size_t>(i) * 31 + k * 7) % words.size()] + " ";
      }
      // Row 5950 is the last multiple of 50 below 6000. The space after the previous word keeps
      // the marker a separate token.
      if (i == kRows - kLargeEvery) cell += "needlelast";
      text.append(cell);
    }
    batches.push_back(*arrow::RecordBatch::make(schema, {*ids.finish(), *text.finish()}));
  }
  std::vector<std::vector<std::string>> files_by_threads;
  for (std::size_t threads : {1, 3, 8}) {
    set_build_threads(threads);
    arrow::VectorBatchReader reader(schema, batches);
    auto ds = Dataset::write(index_table_location(), reader, WriteMode::create);
    ASSERT_TRUE(ds) << ds.error().to_string();
    auto made = testing::create_jieba_fts_index(*ds, "message_value");
    ASSERT_TRUE(made) << made.error().to_string();
    FullTextSearchOptions options;
    options.columns = {"step_id"};
    // The marker occurs in one cell, so a hit on any other row, or none, means the row addresses
    // of that cell were mixed up or lost.
    auto found = ds->full_text_search({"needlelast", {"message_value"}}, options);
    ASSERT_TRUE(found) << found.error().to_string();
    std::vector<std::int64_t> hits;
    for (const auto& batch : *found) {
      auto ids = batch.column(0).as<arrow::Int64Array>();
      for (std::int64_t r = 0; r < batch.num_rows(); ++r) hits.push_back(ids->value(r));
    }
    EXPECT_EQ(hits, std::vector<std::int64_t>{kRows - kLargeEvery}) << threads << " threads";
    files_by_threads.push_back(table_files(*ds));
  }
  set_build_threads(0);
  // Both other thread counts are compared with the single-threaded files, which makes all three
  // equal.
  EXPECT_TRUE(files_by_threads[0] == files_by_threads[1]);
  EXPECT_TRUE(files_by_threads[0] == files_by_threads[2]);
}

// A cell the text function refuses fails the build, naming the first such
// row in row order, also when it lies many passes into the column and a later
// pass holds another refused cell; no index is left behind.
TEST(TableIndex, FullTextBuildFailsAtTheFirstRefusedCellForAnyThreadCount) {
  auto schema = arrow::make_schema({arrow::field("step_id", arrow::int64(), false),
                                    arrow::field("message_value", arrow::utf8(), false)});
  const auto& words = testing::fts_fixture_words();
  constexpr std::int64_t kRows = 60000;
  // With batches of 5000 rows, 41000 lies in the ninth batch and 52000 in the eleventh, so many
  // threads may reach the later one first.
  constexpr std::int64_t kFirstRefused = 41000, kLaterRefused = 52000;
  std::vector<arrow::RecordBatch> batches;
  for (std::int64_t first = 0; first < kRows; first += 5000) {
    arrow::Int64Builder ids;
    arrow::StringBuilder text;
    for (std::int64_t i = first; i < first + 5000; ++i) {
      ids.append(i);
      if (i == kFirstRefused || i == kLaterRefused) {
        // The row number is part of the cell, which lets the error text reveal which row was
        // refused.
        text.append(fmt::format("@refuse {}", i));
      } else {
        text.append(words[static_cast<std::size_t>(i) % words.size()] + " " +
                    words[static_cast<std::size_t>(i * 7) % words.size()]);
      }
    }
    batches.push_back(*arrow::RecordBatch::make(schema, {*ids.finish(), *text.finish()}));
  }
  FullTextCellText refuse = [](std::string_view cell) -> Result<std::optional<std::string>> {
    // The error quotes the cell in angle brackets, so the check below can match the whole number
    // up to the closing bracket.
    if (cell.starts_with("@refuse")) return std::unexpected(Error(ErrorKind::invalid_request, fmt::format("refused <{}>", cell)));
    return std::nullopt;
  };
  for (std::size_t threads : {1, 3, 8}) {
    set_build_threads(threads);
    arrow::VectorBatchReader reader(schema, batches);
    auto ds = Dataset::write(index_table_location(), reader, WriteMode::create);
    ASSERT_TRUE(ds) << ds.error().to_string();
    // The request is filled in by hand so that it can carry the cell text function along with the
    // encoded index parameters.
    IndexRequest request;
    request.columns = {"message_value"};
    request.type = IndexType::inverted;
    request.name = "message_value_idx";
    request.inverted_details = inverted::encode_inverted_details(fts::fts_index_params_jieba(std::nullopt));
    request.fts_cell_text = refuse;
    auto made = ds->create_index(request);
    ASSERT_FALSE(made) << threads << " threads";
    const std::string message = made.error().to_string();
    EXPECT_NE(message.find(fmt::format("refused <@refuse {}>", kFirstRefused)), std::string::npos) << message;
    // The later refusal must not appear either, even if its thread failed before the one holding
    // row 41000.
    EXPECT_EQ(message.find(fmt::format("@refuse {}", kLaterRefused)), std::string::npos) << message;
    EXPECT_NE(message.find("tokenise row address"), std::string::npos) << message;
    auto listed = ds->list_indices();
    ASSERT_TRUE(listed) << listed.error().to_string();
    // A failed build commits nothing, so the table lists no index at all.
    EXPECT_TRUE(listed->empty()) << threads << " threads";
  }
  set_build_threads(0);
}

// Keys that arrive already in order, in reverse, or shuffled, with a prefix
// all of them share, none, or nulls among them, and batches with and
// without nulls mixed: every lookup through the btree equals the full scan.
TEST(TableIndex, BtreeLookupsHoldForEveryArrivalOrder) {
  enum class Arrival { ascending, descending, shuffled };
  for (Arrival arrival : {Arrival::ascending, Arrival::descending, Arrival::shuffled}) {
    for (bool shared_prefix : {true, false}) {
      for (bool with_nulls : {false, true}) {
        std::vector<testing::KeyRow> rows;
        const int count = 3000;
        for (int i = 0; i < count; ++i) {
          // Ascending and descending keys come in runs of about three. In the shuffled case 1009
          // is prime and does not divide 7919, so any 1009 consecutive rows visit every key from 0
          // to 1008 once.
          int key = arrival == Arrival::ascending ? i / 3 : arrival == Arrival::descending ? (count - i) / 3 : (i * 7919) % 1009;
          testing::KeyRow r;
          r.id = i;
          r.n = key;
          char text[32];
          // With the prefix, zero padding makes text order equal number order. Without it "1000"
          // sorts before "500", so even ascending numbers do not arrive in text order.
          std::snprintf(text, sizeof text, shared_prefix ? "document-%07d" : "%d", key);
          // Nulls only in the later batches, so all-valid batches come first.
          if (!with_nulls || i < 2000 || i % 13 != 0) r.s = text;
          r.ls = r.s;
          rows.push_back(std::move(r));
        }
        std::vector<arrow::RecordBatch> batches;
        // Six batches of 500 rows stay separate, so with nulls the first four are fully valid and
        // the last two are mixed.
        for (int first = 0; first < count; first += 500)
          batches.push_back(testing::key_batch_of(std::vector<testing::KeyRow>(rows.begin() + first, rows.begin() + first + 500)));
        arrow::VectorBatchReader reader(key_schema(), batches);
        auto ds = Dataset::write(index_table_location(), reader, WriteMode::create);
        ASSERT_TRUE(ds) << ds.error().to_string();
        for (const char* column : {"s", "ls", "n"}) {
          auto made = ds->create_index(index_request(column, IndexType::btree));
          ASSERT_TRUE(made) << made.error().to_string();
        }
        // Key 500 occurs in all three arrival orders, so the equality probes have rows to find.
        const std::string probe = shared_prefix ? "'document-0000500'" : "'500'";
        for (const std::string& f : {"s = " + probe, "ls = " + probe, "s < " + probe, "ls >= " + probe, std::string("s IS NULL"),
                                     std::string("n = 500"), std::string("n > 990")}) {
          auto with_index = key_ids(*ds, f);
          EXPECT_EQ(with_index, key_ids(*ds, f, false)) << f << " arrival " << static_cast<int>(arrival);
        }
      }
    }
  }
}

TEST(TableIndex, ColumnAppendKeepsValidityAndBitsAtOddLengths) {
  auto column_of = [](PhysicalKind kind, std::uint64_t length, std::uint64_t null_every) {
    ColumnData c;
    c.kind = kind;
    c.byte_width = kind == PhysicalKind::fixed ? 4 : 0;
    c.length = length;
    // Without nulls the validity buffer stays empty, which stands for every row being valid.
    // Otherwise it starts as all ones and single bits are cleared below.
    if (null_every) c.validity.assign((length + 7) / 8, 0xFF);
    if (kind == PhysicalKind::boolean) c.values.assign((length + 7) / 8, '\0');
    if (kind == PhysicalKind::fixed) c.values.assign(length * 4, '\0');
    for (std::uint64_t i = 0; i < length; ++i) {
      if (null_every && i % null_every == 0) bitmap_set(c.validity, i, false);
      // Booleans are packed with the lowest bit first: row 10 is bit 2 of byte 1, and 10 % 3 == 1
      // sets it.
      if (kind == PhysicalKind::boolean && i % 3 == 1) c.values[i >> 3] = static_cast<char>(c.values[i >> 3] | (1 << (i & 7)));
      // Only the first of the four bytes carries the row number, and the check at the end reads
      // that same byte.
      if (kind == PhysicalKind::fixed) c.values[i * 4] = static_cast<char>(i);
    }
    return c;
  };
  for (PhysicalKind kind : {PhysicalKind::boolean, PhysicalKind::fixed}) {
    ColumnData all = column_of(kind, 0, 0);
    std::vector<std::pair<bool, char>> expected;  // validity, value bit or byte
    // Each pair is a length and a null spacing. The parts start at rows 0, 5, 16, 24, 27 and 44,
    // so bits are appended both on and off byte boundaries. The first part has no validity and the
    // second does, so the rows already present must come out as valid.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> parts = {{5, 0}, {11, 3}, {8, 0}, {3, 2}, {17, 5}, {1, 0}};
    for (auto [length, null_every] : parts) {
      ColumnData part = column_of(kind, length, null_every);
      for (std::uint64_t i = 0; i < length; ++i) {
        // The expected value is computed from the pattern rather than read back from the packed
        // bits, so a packing error cannot hide itself.
        char v = kind == PhysicalKind::boolean ? static_cast<char>(i % 3 == 1) : static_cast<char>(i);
        expected.push_back({part.is_valid(i), v});
      }
      all.append(part);
    }
    ASSERT_EQ(all.length, expected.size());
    for (std::uint64_t i = 0; i < all.length; ++i) {
      EXPECT_EQ(all.is_valid(i), expected[i].first) << i;
      char v = kind == PhysicalKind::boolean ? static_cast<char>((static_cast<unsigned char>(all.values[i >> 3]) >> (i & 7)) & 1)
                                             : all.values[i * 4];
      EXPECT_EQ(v, expected[i].second) << i;
    }
  }
}

TEST(TableIndex, IndexSectionAndRowAddressMapCodecs) {
  IndexSection section;
  IndexMetadata m;
  m.uuid = std::string("0123456789abcdef");
  m.fields = {3};
  m.name = "x_idx";
  m.dataset_version = 9;
  // 70000 lies above 65535, so the round trip also covers an id that does not fit in 16 bits.
  m.fragment_bitmap = std::vector<std::uint32_t>{0, 2, 70000};
  m.details = IndexDetails{std::string(kBTreeDetailsTypeUrl), {}};
  m.created_at_ms = 1700000000123;
  section.indices = {m, m};
  section.indices[1].name = "y_idx";
  // A missing bitmap is different from an empty one, and decoding must keep it missing.
  section.indices[1].fragment_bitmap.reset();
  auto decoded = decode_index_section(encode_index_section(section));
  ASSERT_TRUE(decoded) << decoded.error().to_string();
  ASSERT_EQ(decoded->indices.size(), 2u);
  EXPECT_EQ(decoded->indices[0].uuid, m.uuid);
  EXPECT_EQ(decoded->indices[0].fields, m.fields);
  EXPECT_EQ(decoded->indices[0].fragment_bitmap, m.fragment_bitmap);
  EXPECT_EQ(decoded->indices[0].details->type_url, kBTreeDetailsTypeUrl);
  EXPECT_EQ(decoded->indices[0].created_at_ms, m.created_at_ms);
  EXPECT_FALSE(decoded->indices[1].fragment_bitmap.has_value());
  // A section without entries encodes to no bytes at all.
  EXPECT_TRUE(encode_index_section(IndexSection{}).empty());
  EXPECT_FALSE(decode_index_section(std::string("\x0a\x03\x0a\x01x", 5)));  // uuid of one byte
  // Addresses from two fragments, out of order. Decoding returns them in ascending order, fragment
  // 0 before fragment 3.
  std::vector<std::uint64_t> addrs = {(3ull << 32) | 5, 7, (3ull << 32) | 1, 0};
  auto map = decode_row_address_map(encode_row_address_map(addrs), {});
  ASSERT_TRUE(map);
  EXPECT_EQ(*map, (std::vector<std::uint64_t>{0, 7, (3ull << 32) | 1, (3ull << 32) | 5}));
  // A whole-fragment entry (size 0) expands to the fragment's rows.
  std::string whole("\x01\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00", 12);
  // The second argument gives the rows per fragment: fragment 2 has three, so the entry expands to
  // offsets 0, 1 and 2.
  EXPECT_EQ(*decode_row_address_map(whole, {{2, 3}}), (std::vector<std::uint64_t>{2ull << 32, (2ull << 32) | 1, (2ull << 32) | 2}));
  // Input cut off after 9 of its 12 bytes must be an error, not a shorter map.
  EXPECT_FALSE(decode_row_address_map(whole.substr(0, 9), {}));
}

}  // namespace
}  // namespace corvane::lance
