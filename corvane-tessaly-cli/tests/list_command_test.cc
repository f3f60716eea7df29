// `tessaly list` against the built program: directory and Sources forms over
// real local trees and object-store prefixes, discovery limits and order,
// error policies, pins, and the snapshot id across changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/value.h"
#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/catalog/discovery/source_paths.h"
#include "corvane-tessaly/src/store/storyline/projection_lineage.h"
#include "corvane-tessaly-cli/tests/list_test_fixtures.h"
#include "corvane-tessaly-cli/tests/settings_test_support.h"

namespace corvane::tessaly_cli {
namespace {

using list_test::kCurrent;
using list_test::kEventManifest;

using settings_test::ScratchDir;
using settings_test::write_text;
namespace fs = std::filesystem;

// Manifest for the Storyline store in mixed_dataset. The tests expect its counts, 4 records and 1
// failed, and the generation gen-0001 in the rows for "store".
constexpr const char* kStorylineManifest =
    "schema_version = 1\nkind = \"leaf\"\nformat = \"storyline/v1\"\n[identity]\n"
    "fingerprint = \"storyline:generation:gen-0001\"\n[stats]\nrecord_count = 4\nfailed_count = 1\n";

// Looks up a member and returns a shared null when it is absent, so a missing member and an
// explicit null look alike to the tests. Otherwise the reference points into `value`, which must
// outlive it.
const json::Value& at(const json::Value& value, std::string_view key) {
  static const json::Value kNull;
  const json::Value* found = value.find(key);
  return found ? *found : kNull;
}

std::string samples_dir() { return fs::path(CORVANE_SOURCE_DIR) / "samples"; }

// Runs the built program against fresh directories. GoogleTest makes a new fixture object for each
// test, so pins and files from one test are not seen by another.
class ListCommand : public ::testing::Test {
 protected:
  // Each call starts the program anew with the same home directory, which is how a pin set by one
  // run can be found by the next.
  test_support::ProgramRun run(std::vector<std::string> args) {
    return settings_test::run_tessaly_at_home(args, home_.str(), extra_env_);
  }
  // For listings that should succeed. It adds --format json itself, so callers must not pass a
  // format, and refused runs go through run instead. Failures are recorded with EXPECT because
  // ASSERT cannot be used in a function that returns a value; unparsable output then yields a
  // default Value.
  json::Value run_json(std::vector<std::string> args) {
    args.insert(args.end(), {"--format", "json"});
    auto result = run(args);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    auto value = json::parse(result.out);
    EXPECT_TRUE(value.has_value()) << result.out;
    return value ? *value : json::Value();
  }
  // A mixed Dataset: trajectory files of every sample format, a Storyline
  // store, an event store with its projection store, a sub-directory, and
  // entries that are not listed.
  fs::path mixed_dataset() {
    fs::path ds = data_.path() / "ds";
    fs::create_directories(ds);
    // Copies each sample under its own name. The recursive option matters for samples that are
    // directories, which would otherwise not be copied with their contents.
    for (const auto& sample : fs::directory_iterator(samples_dir())) fs::copy(sample.path(), ds / sample.path().filename(), fs::copy_options::recursive);
    write_text(ds / "sub/a.json", "{}");
    write_text(ds / "store/CURRENT", kCurrent);
    write_text(ds / "store/annalis.manifest", kStorylineManifest);
    // The event store and the Storyline store next to it share the parent "runs", which is why the
    // directory form shows "runs" as one dataset.
    write_text(ds / "runs/events.lance/_manifest.json", kEventManifest);
    write_text(ds / "runs/storyline/CURRENT", kCurrent);
    write_text(ds / "notes.txt", "not a trajectory");
    write_text(ds / ".hidden/x.json", "{}");
    // From here on come entries meant to test exclusion: an empty directory with a .lance name and
    // a link to "sub", whose file must not appear a second time under "linked".
    fs::create_directories(ds / "old.lance");
    fs::create_directory_symlink(ds / "sub", ds / "linked");
    return ds;
  }
  // Keeps the order of the listing, so comparing the result also checks how the program sorts its
  // Sources.
  std::vector<std::string> source_paths(const json::Value& listing) {
    std::vector<std::string> paths;
    for (const auto& source : at(listing, "sources").as_array()) paths.push_back(at(source, "source_path").as_string());
    return paths;
  }

  ScratchDir home_;
  ScratchDir data_;
  // Passed to every run of the program; empty unless a test fills it.
  std::vector<std::string> extra_env_;
};

TEST_F(ListCommand, DirectoryFormClassifiesChildren) {
  fs::path ds = mixed_dataset();
  auto listing = run_json({"list", ds.string()});
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& entry : at(listing, "entries").as_array()) {
    got.emplace_back(at(entry, "name").as_string(), at(entry, "kind").as_string());
  }
  // notes.txt, .hidden, old.lance and linked are left out on purpose: the directory form must not
  // show them. The sample files are added from disk below, so new samples need no change here.
  std::vector<std::pair<std::string, std::string>> want = {{"runs", "dataset"}, {"store", "dataset"}, {"sub", "directory"}};
  for (const auto& sample : fs::directory_iterator(samples_dir())) {
    std::string name = sample.path().filename();
    if (name.ends_with(".json") || name.ends_with(".jsonl")) want.emplace_back(name, "file");
  }
  // Only the expected rows are sorted. `got` stays as printed, so the comparison also requires the
  // program to list entries by name.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  for (const auto& entry : at(listing, "entries").as_array()) {
    if (at(entry, "name").as_string() == "sub") {
      // A row without format and counts carries exactly these members.
      EXPECT_EQ(json::to_string(entry),
                fmt::format(R"({{"kind":"directory","name":"sub","path":"{}"}})", (ds / "sub").string()));
    }
    if (at(entry, "name").as_string() == "store") {
      EXPECT_EQ(at(entry, "format").as_string(), "storyline-lance");
      // A missing count becomes 0 through value_or and so fails against 4.
      EXPECT_EQ(at(entry, "record_count").get_u64().value_or(0), 4u);
    }
  }
  auto table = run({"list", ds.string(), "--format", "table"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  EXPECT_TRUE(table.out.starts_with("NAME")) << table.out;
  // The two datasets are "runs" and "store", and the one directory is "sub". This summary goes to
  // standard error, apart from the table on standard output.
  EXPECT_NE(table.err.find("entries=" + std::to_string(want.size()) + " datasets=2 directories=1"), std::string::npos)
      << table.err;
}

TEST_F(ListCommand, SourcesFormShowsEveryLayout) {
  fs::path ds = mixed_dataset();
  auto listing = run_json({"list", ds.string(), "--sources"});
  // The id is compared by length only, since its value depends on the files of this run.
  EXPECT_EQ(at(listing, "snapshot_id").as_string().size(), 24u);
  std::vector<std::string> paths = source_paths(listing);
  // Paths must come in byte order over the whole relative path, not directory by directory.
  EXPECT_TRUE(std::is_sorted(paths.begin(), paths.end()));
  EXPECT_NE(std::find(paths.begin(), paths.end(), "runs/events.lance"), paths.end());
  EXPECT_NE(std::find(paths.begin(), paths.end(), "sub/a.json"), paths.end());
  EXPECT_EQ(std::find(paths.begin(), paths.end(), "linked/a.json"), paths.end());  // links are not followed
  EXPECT_EQ(std::find(paths.begin(), paths.end(), ".hidden/x.json") == paths.end(), false);  // hidden dirs are walked
  for (const auto& source : at(listing, "sources").as_array()) {
    const std::string path = at(source, "source_path").as_string();
    if (path == "store") {
      EXPECT_EQ(at(source, "format").as_string(), "storyline-lance");
      EXPECT_EQ(at(source, "kind").as_string(), "store");
      EXPECT_EQ(at(source, "snapshot_ref").as_string(), "gen-0001");
      EXPECT_EQ(at(source, "record_count").get_u64().value_or(0), 4u);
      EXPECT_EQ(at(source, "failed_count").get_u64().value_or(0), 1u);
    } else if (path == "runs/events.lance") {
      EXPECT_EQ(at(source, "format").as_string(), "canonical-event");
      EXPECT_EQ(at(source, "snapshot_ref").as_string(), "manifest-revision:3");
    } else if (path == "sub/a.json") {
      // The file holds just {}, from which no trajectory format can be told, so the format is null
      // while the Source itself is still ready.
      EXPECT_TRUE(at(source, "format").is_null());
      EXPECT_EQ(at(source, "kind").as_string(), "file");
      EXPECT_TRUE(at(source, "snapshot_ref").as_string().starts_with("local:"));
    }
    EXPECT_EQ(at(source, "status").as_string(), "ready");
  }
  auto table = run({"list", ds.string(), "--sources", "--format", "table", "--physical"});
  ASSERT_EQ(table.exit_status, 0) << table.err;
  EXPECT_NE(table.out.find("LAST MODIFIED"), std::string::npos);
  // The table run must report the same id as the JSON run above: neither the output format nor
  // --physical may affect it.
  EXPECT_NE(table.err.find("snapshot_id=" + at(listing, "snapshot_id").as_string()), std::string::npos) << table.err;
}

TEST_F(ListCommand, CompactJsonlDatasetGetsItsManifestAndCounts) {
  fs::path ds = data_.path() / "compact";
  // The tessaly.format entry in the schema metadata is what marks this table as compact JSONL; its
  // only column is a plain id.
  auto schema = arrow::make_schema({arrow::field("id", arrow::utf8(), false)},
                                   {{"tessaly.format", "compact-jsonl/v1"}, {"tessaly.columns", "[]"}});
  // Three rows, which the listing must report as record_count 3.
  auto batch = arrow::RecordBatch::make(schema, {arrow::make_string_array({"a", "b", "c"})});
  ASSERT_TRUE(batch);
  arrow::VectorBatchReader reader(schema, {*batch});
  ASSERT_TRUE(lance::Dataset::write((ds / "chats.lance").string(), reader, lance::WriteMode::create));
  auto listing = run_json({"list", ds.string(), "--sources"});
  ASSERT_EQ(source_paths(listing), std::vector<std::string>{"chats.lance"});
  const auto& source = at(listing, "sources").as_array()[0];
  EXPECT_EQ(at(source, "format").as_string(), "compact-jsonl/v1");
  EXPECT_EQ(at(source, "kind").as_string(), "store");
  EXPECT_EQ(at(source, "record_count").get_u64().value_or(0), 3u);
  // The test itself wrote only the table, so this checks that a manifest is in place once the
  // Sources have been listed.
  EXPECT_TRUE(fs::is_regular_file(ds / "chats.lance" / "annalis.manifest"));
  auto entries = run_json({"list", ds.string()});
  ASSERT_EQ(at(entries, "entries").as_array().size(), 0u);  // *.lance directories are not listed one level down
}

TEST_F(ListCommand, FreshProjectionFoldsIntoItsEventStore) {
  fs::path ds = data_.path() / "projected";
  write_text(ds / "events.lance/_manifest.json", kEventManifest);
  // The projection records where its event store lies, and that text has to match the canonical
  // form of the path. A raw path could differ in spelling and make the first two cases look like a
  // foreign projection.
  auto events_location = tessaly::canonical_source_path_text(ds / "events.lance");
  ASSERT_TRUE(events_location) << events_location.error().to_string();
  struct Case {
    const char* name;
    tessaly::CanonicalEventsSourceSnapshot facts;
    std::vector<std::string> sources;
  };
  // The manifest holds fact_version 2, fact_rows 10 and revision 3.
  const std::vector<Case> cases = {
      {"fresh", {*events_location, 2, 10, 3}, {"events.lance"}},
      // A stale projection still folds into its event store.
      {"stale", {*events_location, 1, 4, 2}, {"events.lance"}},
      {"another event store", {"/elsewhere/events.lance", 2, 10, 3}, {"events.lance", "storyline"}},
  };
  std::vector<std::string> snapshot_ids;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tessaly::StorylineSnapshotPointer pointer;
    pointer.schema_version = 1;
    pointer.generation = pointer.table_generation = "gen-0002";
    pointer.runs_version = pointer.steps_version = pointer.tool_calls_version = 1;
    pointer.projection = tessaly::canonical_events_projection_lineage(c.facts, "events.lance");
    // Each case overwrites the same CURRENT file and leaves the event store alone, so differences
    // between listings come from the pointer only.
    write_text(ds / "storyline/CURRENT", tessaly::write_control_record(pointer));
    auto listing = run_json({"list", ds.string(), "--sources"});
    EXPECT_EQ(source_paths(listing), c.sources);
    snapshot_ids.push_back(at(listing, "snapshot_id").as_string());
  }
  // Cases 0 and 1 list the same single Source, so the ids can differ only if the folded projection
  // counts towards them.
  EXPECT_NE(snapshot_ids[0], snapshot_ids[1]);  // the projection's freshness is part of the snapshot identity
}

TEST_F(ListCommand, OutputFormsOfEveryForm) {
  fs::path ds = mixed_dataset();
  struct Case {
    std::vector<std::string> args;
    std::string starts;  // of standard output; empty when refused
    std::string error;
  };
  // Each case is added to a plain `list` of the same Dataset. An empty `error` means the run must
  // succeed and its output begin with `starts`. The last three show that other formats are
  // refused, and that names are case-sensitive.
  const std::vector<Case> cases = {
      {{"--format", "table"}, "NAME", ""},
      {{"--format", "json"}, "{", ""},
      {{"--format", "auto"}, "{", ""},  // not a terminal: JSON
      {{}, "{", ""},
      {{"--sources", "--format", "table"}, "SOURCE", ""},
      {{"--sources", "--format", "json"}, "{", ""},
      {{"--sources"}, "{", ""},
      {{"--format", "jsonl"}, "", "invalid value 'jsonl' for '--format <FORMAT>'"},
      {{"--sources", "--format", "csv"}, "", "invalid value 'csv' for '--format <FORMAT>'"},
      {{"--format", "JSON"}, "", "invalid value 'JSON' for '--format <FORMAT>'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"list", ds.string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    auto result = run(args);
    if (c.error.empty()) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
      EXPECT_TRUE(result.out.starts_with(c.starts)) << result.out;
    } else {
      // A refused option value ends with status 2 and prints nothing on standard output, so a
      // reader of the output never gets a partial listing.
      EXPECT_EQ(result.exit_status, 2);
      EXPECT_TRUE(result.out.empty());
      EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
      EXPECT_NE(result.err.find("[possible values: auto, table, json]"), std::string::npos) << result.err;
    }
  }
}

TEST_F(ListCommand, DiscoveryLimitsAndOrder) {
  fs::path ds = data_.path() / "limits";
  // The files are written out of order, so the sorted result cannot come from the order of
  // creation.
  for (const char* name : {"b.json", "a/b.json", "a.json", "Abc.json", "abc.json"}) write_text(ds / name, "{}");
  write_text(ds / "notes.txt", "x");
  fs::create_symlink(ds / "a.json", ds / "zz-link.json");
  auto listing = run_json({"list", ds.string(), "--sources"});
  // Byte order puts capitals first, hence Abc.json before a.json. "a.json" precedes "a/b.json"
  // because '.' is 0x2E and '/' is 0x2F. notes.txt and the link are no Sources.
  EXPECT_EQ(source_paths(listing), (std::vector<std::string>{"Abc.json", "a.json", "a/b.json", "abc.json", "b.json"}));

  struct Case {
    std::string max_files, max_entries, error;
  };
  // 5 Sources; 7 counted entries (5 files, notes.txt, directory a), the link uncounted.
  for (const Case& c : std::vector<Case>{{"5", "7", ""},
                                         {"4", "7", "Dataset manifest exceeds max_files limit of 4"},
                                         {"5", "6", "Dataset manifest exceeds max_entries limit of 6"},
                                         {"0", "7", "catalog max_files must be positive"},
                                         {"5", "0", "catalog max_entries must be positive"}}) {
    SCOPED_TRACE(c.max_files + "/" + c.max_entries);
    auto result = run({"list", ds.string(), "--sources", "--format", "json", "--max-files", c.max_files,
                       "--max-entries", c.max_entries});
    if (c.error.empty()) {
      EXPECT_EQ(result.exit_status, 0) << result.err;
    } else {
      EXPECT_NE(result.exit_status, 0);
      EXPECT_NE(result.err.find(c.error), std::string::npos) << result.err;
    }
  }
}

TEST_F(ListCommand, SingleFilesAndUnsupportedInputs) {
  // The upper-case extension shows that file suffixes are matched without regard to case. For a
  // single file the Source path is its bare name, with the case kept.
  write_text(data_.path() / "run.JSONL", "{}");
  write_text(data_.path() / "notes.txt", "x");
  auto listing = run_json({"list", (data_.path() / "run.JSONL").string(), "--sources"});
  EXPECT_EQ(source_paths(listing), std::vector<std::string>{"run.JSONL"});
  // A text file inside a directory is passed over silently, but naming it directly is an error.
  auto refused = run({"list", (data_.path() / "notes.txt").string(), "--sources", "--format", "json"});
  EXPECT_NE(refused.exit_status, 0);
  EXPECT_NE(refused.err.find("unsupported Dataset file: " + (data_.path() / "notes.txt").string()), std::string::npos)
      << refused.err;
}

TEST_F(ListCommand, ReportAndStrictPolicies) {
  struct Case {
    const char* name;
    std::string current;
    std::string error;
  };
  // Each text makes reading CURRENT fail at a different check, from the encoding up to the
  // generation name inside a JSON pointer. The first message quotes gen-0007 without its newline,
  // so the name is trimmed before use.
  const std::vector<Case> cases = {
      {"bare generation name", "gen-0007\n",
       "Storyline generation 'gen-0007' is incomplete: CURRENT must pin all table and object versions"},
      {"bare text that is no generation name", "g0007", "invalid Storyline generation name 'g0007'"},
      {"not UTF-8", "\xff\xfe", "Storyline commit pointer is not valid UTF-8"},
      {"control without a committed pointer", R"({"control_version":1,"revision":4})",
       "Storyline Lance store has no committed generation"},
      {"unknown control version", R"({"control_version":2,"revision":4})",
       "unsupported Storyline CURRENT control_version 2; expected 1"},
      {"pointer naming an invalid generation",
       R"({"schema_version":1,"generation":"../up","table_generation":"../up","runs_version":1,)"
       R"("steps_version":1,"tool_calls_version":1,"objects_version":1})",
       "invalid Storyline generation name '../up'"},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, broken0 to broken5, so no state carries over from the case
    // before.
    fs::path ds = data_.path() / ("broken" + std::to_string(index++));
    write_text(ds / "ok.json", "{}");
    write_text(ds / "store/CURRENT", c.current);
    // With the report policy the run still exits with 0, which run_json checks, and the broken
    // store becomes a row of its own beside the good file.
    auto report = run_json({"list", ds.string(), "--sources", "--errors", "report"});
    ASSERT_EQ(at(report, "sources").as_array().size(), 2u);
    // ok.json sorts before store, so the failed Source is at index 1. The size check above must be
    // an ASSERT to keep this access in range.
    const auto& failed = at(report, "sources").as_array()[1];
    EXPECT_EQ(at(failed, "source_path").as_string(), "store");
    EXPECT_EQ(at(failed, "status").as_string(), "error");
    // The row carries only this fixed text. The actual cause is checked in the strict run, where
    // the same Source makes the whole command fail.
    EXPECT_EQ(at(failed, "error").as_string(), "Source discovery failed");

    auto strict = run({"list", ds.string(), "--sources", "--errors", "strict", "--format", "json"});
    EXPECT_NE(strict.exit_status, 0);
    EXPECT_NE(strict.err.find("discover Dataset 'dataset' source 'store': pin Storyline source "), std::string::npos)
        << strict.err;
    EXPECT_NE(strict.err.find(c.error), std::string::npos) << strict.err;
  }
}

TEST_F(ListCommand, SnapshotIdFollowsInputChanges) {
  // The parsed listing is a temporary that lives until the end of the return statement, and the
  // lambda returns the string by value, so the result stays valid.
  auto snapshot_id = [&](const fs::path& ds) {
    return at(run_json({"list", ds.string(), "--sources"}), "snapshot_id").as_string();
  };
  fs::path ds = data_.path() / "ids";
  write_text(ds / "a.json", "{}");
  write_text(ds / "b.json", "{}");
  const std::string first = snapshot_id(ds);
  // Listing unchanged files twice must give the same id, so nothing specific to a run may enter
  // it.
  EXPECT_EQ(snapshot_id(ds), first);
  struct utimbuf times {1700000000, 1700000000};
  // Changes only the access and modification times of a.json. Its bytes and size stay the same,
  // yet the id must change.
  ASSERT_EQ(::utime((ds / "a.json").c_str(), &times), 0);
  const std::string touched = snapshot_id(ds);
  EXPECT_NE(touched, first);
  write_text(ds / "b.json", "[]");  // same size, new content and time
  EXPECT_NE(snapshot_id(ds), touched);
}

TEST_F(ListCommand, PinsAndLocationForms) {
  fs::path ds = data_.path() / "pinned";
  write_text(ds / "a.json", "{}");
  // The pin is written by this run and read by the next one through the shared home directory. The
  // name, the plain path and the file URL must all lead to the same Dataset.
  ASSERT_EQ(run({"dataset", "pin", "team", ds.string()}).exit_status, 0);
  EXPECT_EQ(source_paths(run_json({"list", "@team", "--sources"})), std::vector<std::string>{"a.json"});
  EXPECT_EQ(source_paths(run_json({"list", "file://" + ds.string(), "--sources"})), std::vector<std::string>{"a.json"});
  // An in-memory store starts out empty in each new process. An empty prefix is a valid listing
  // with no Sources, not an error.
  auto memory = run_json({"list", "memory://empty/prefix", "--sources"});
  EXPECT_TRUE(at(memory, "sources").as_array().empty());
  // An unknown pin has to fail rather than list nothing, so this goes through run and not
  // run_json, which expects success.
  auto missing = run({"list", "@nobody", "--sources"});
  EXPECT_NE(missing.exit_status, 0);
}

}  // namespace
}  // namespace corvane::tessaly_cli
