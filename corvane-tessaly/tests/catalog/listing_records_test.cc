// Listing, acceleration and inspection records: their JSON forms, the query
// parameters of the inspection views and decoded query rows.
#include <gtest/gtest.h>

#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/store/catalog/records/listing_records.h"

namespace corvane::tessaly {
namespace listing_records_tests {

// The initialisers are positional: name, path, kind, format, record count, failed count. An unset
// optional member drops out of the object and is not written as null. The full entry passes 4 and
// then 1, yet failed_count leads the text because keys are written in sorted order.
TEST(ListingRecords, PathListEntryMembersSortedAndAbsentOnesLeftOut) {
  PathListEntry bare{"runs", "/d/runs", PathListKind::directory, {}, {}, {}};
  EXPECT_EQ(json::to_string(path_list_entry_to_value(bare)), R"({"kind":"directory","name":"runs","path":"/d/runs"})");
  PathListEntry full{"store", "/d/store", PathListKind::dataset, "storyline-lance", 4, 1};
  EXPECT_EQ(json::to_string(path_list_entry_to_value(full)),
            R"({"failed_count":1,"format":"storyline-lance","kind":"dataset","name":"store","path":"/d/store",)"
            R"("record_count":4})");
}

// Unlike a path list entry, an index without statistics is written as null, so a reader finds the
// same keys whether or not anything was built. The keys are not sorted either: run_summaries_ready
// comes before run_summaries_failed. Comparing the whole text fixes both presence and order.
TEST(ListingRecords, AccelerationStatusAlwaysCarriesEveryMember) {
  EXPECT_EQ(json::encode_text(AccelerationStatus{}),
            R"({"run_summaries_ready":false,"run_summaries_failed":false,"run_index":null,)"
            R"("run_index_unavailable":false,"event_identity_index":null,"event_identity_index_unavailable":false,)"
            R"("event_partition_index":null,"event_partition_index_unavailable":false})");
  AccelerationStatus built;
  built.run_summaries_ready = true;
  // The three positional numbers are rows, sources and values, in the order the nested object
  // writes them.
  built.run_index = RoutingIndexStats{10, 2, 7};
  built.event_partition_index_unavailable = true;
  EXPECT_EQ(json::encode_text(built),
            R"({"run_summaries_ready":true,"run_summaries_failed":false,"run_index":{"rows":10,"sources":2,"values":7},)"
            R"("run_index_unavailable":false,"event_identity_index":null,"event_identity_index_unavailable":false,)"
            R"("event_partition_index":null,"event_partition_index_unavailable":true})");
}

TEST(ListingRecords, InspectionQueryParameters) {
  // The unknown parameter x is skipped without an error; only the known names are read.
  auto layout = read_layout_query({{"dataset", "logs"}, {"x", "1"}, {"file", "a.json"}});
  ASSERT_TRUE(layout) << layout.error().to_string();
  EXPECT_EQ(*layout, (LayoutQuery{"logs", "a.json"}));
  // A leading plus sign is accepted, so "+3" reads as 3. In a URL-decoded query a plus can reach
  // the reader this way.
  auto page = read_page_query(
      {{"dataset", "logs"}, {"file", "s"}, {"table", "runs"}, {"fragment", "+3"}, {"data_file", "d.lance"}});
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->fragment, 3u);
  // The three optional parameters stay unset when absent and get no default from the reader.
  EXPECT_FALSE(page->column || page->offset || page->limit);
  // The offset is 2^64 - 1, the largest value that fits; the case list below tries one more and is
  // refused.
  auto paged = read_page_query({{"dataset", "logs"}, {"file", "s"}, {"table", "runs"}, {"fragment", "0"},
                                {"data_file", "d"}, {"column", "c"}, {"offset", "18446744073709551615"}, {"limit", "5"}});
  ASSERT_TRUE(paged) << paged.error().to_string();
  EXPECT_EQ(paged->offset, 18446744073709551615u);
  EXPECT_EQ(paged->column, "c");

  // The required page parameters except fragment, so this list alone serves as the case of a
  // missing fragment.
  const QueryParameters file_base = {{"dataset", "logs"}, {"file", "s"}, {"table", "runs"}, {"data_file", "d"}};
  // Works on a copy, so no case alters the base of another. Extras are appended and replace
  // nothing: passing a name already in the base would give a second entry of that name.
  const auto with = [&](QueryParameters extra) {
    QueryParameters all = file_base;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  struct Case {
    const char* name;
    // A plain function pointer, which the lambdas below convert to only because they capture
    // nothing.
    Result<void> (*read)(const QueryParameters&);
    QueryParameters parameters;
    std::string error;
  };
  // The readers return different value types. Each wrapper drops the value and passes on only the
  // error, so that one table can hold all three.
  const auto layout_read = [](const QueryParameters& p) -> Result<void> {
    CORVANE_TRY(read_layout_query(p));
    return {};
  };
  const auto file_read = [](const QueryParameters& p) -> Result<void> {
    CORVANE_TRY(read_file_query(p));
    return {};
  };
  const auto page_read = [](const QueryParameters& p) -> Result<void> {
    CORVANE_TRY(read_page_query(p));
    return {};
  };
  // Messages are compared whole. With both layout parameters missing, dataset is the one reported,
  // so the order of the checks is part of the result. A repeated name is an error even with
  // another parameter between the two; neither the first nor the last value wins. An empty number
  // counts as invalid, not as absent.
  const std::vector<Case> cases = {
      {"layout without file", layout_read, {{"dataset", "logs"}}, "missing field `file`"},
      {"layout without both", layout_read, {}, "missing field `dataset`"},
      {"layout with file twice", layout_read, {{"file", "a"}, {"dataset", "d"}, {"file", "b"}},
       "duplicate field `file`"},
      {"file without fragment", file_read, file_base, "missing field `fragment`"},
      {"non-numeric fragment", file_read, with({{"fragment", "x1"}}),
       "invalid value `x1` for field `fragment`: expected an unsigned 64-bit integer"},
      {"negative offset", page_read, with({{"fragment", "1"}, {"offset", "-1"}}),
       "invalid value `-1` for field `offset`: expected an unsigned 64-bit integer"},
      {"empty limit", page_read, with({{"fragment", "1"}, {"limit", ""}}),
       "invalid value `` for field `limit`: expected an unsigned 64-bit integer"},
      {"limit above 64 bits", page_read, with({{"fragment", "1"}, {"limit", "18446744073709551616"}}),
       "invalid value `18446744073709551616` for field `limit`: expected an unsigned 64-bit integer"},
      {"sign alone", page_read, with({{"fragment", "+"}}),
       "invalid value `+` for field `fragment`: expected an unsigned 64-bit integer"},
  };
  for (const Case& c : cases) {
    auto result = c.read(c.parameters);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().to_string(), c.error) << c.name;
  }
}

// Only the top level keeps text order and repeated keys, as a list of pairs. A nested object is an
// ordinary JSON value: its keys are sorted and the last duplicate wins, so {"z":1,"y":2,"z":3}
// becomes {"y":2,"z":3}.
TEST(ListingRecords, OrderedQueryRowsKeepTextOrder) {
  auto row = read_ordered_query_row(R"({"b":1,"a":{"z":1,"y":2,"z":3},"b":"again"})");
  ASSERT_TRUE(row) << row.error().to_string();
  // Both "b" members count, which gives three pairs; a map would hold two. The check also guards
  // the indexing below.
  ASSERT_EQ(row->size(), 3u);
  EXPECT_EQ((*row)[0].first, "b");
  EXPECT_EQ((*row)[1].first, "a");
  EXPECT_EQ(json::to_string((*row)[1].second), R"({"y":2,"z":3})");
  EXPECT_EQ((*row)[2].first, "b");
  EXPECT_EQ((*row)[2].second.as_string(), "again");

  auto array = read_ordered_query_row("[1,2]");
  ASSERT_FALSE(array);
  // Only the start of the message is fixed here, so text after it may change freely.
  EXPECT_TRUE(array.error().to_string().starts_with("invalid type: sequence, expected a JSON object"))
      << array.error().to_string();
  // A trailing comma and text after the closing brace are both refused; the row must be one
  // complete JSON object.
  EXPECT_FALSE(read_ordered_query_row(R"({"a":1,})"));
  EXPECT_FALSE(read_ordered_query_row(R"({"a":1} x)"));
}

}  // namespace listing_records_tests
}  // namespace corvane::tessaly
