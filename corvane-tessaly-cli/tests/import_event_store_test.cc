// Import of an existing canonical event store through the built program: the
// events of a session become one Storyline trajectory.
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-tessaly-cli/tests/exchange_test_support.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/events/convert.h"
#include "corvane-tessaly/src/store/events/append_queue.h"

namespace corvane::tessaly_cli {
namespace import_event_store_tests {

using exchange_test::read_file_text;
using exchange_test::run_in;
using exchange_test::samples_path;
using exchange_test::Scratch;
namespace fs = std::filesystem;

// Appends the events of the sample's first trajectory to an event store (one
// store holds one session); returns its directory and sets `count`.
fs::path write_event_store(const fs::path& storage, std::uint64_t& count) {
  // The sample may decode to several documents, but only the first is used below.
  auto documents = tessaly::decode_document(tessaly::SourceFormat::openai_msg,
                                            read_file_text(samples_path() / "session_steps.json"));
  // The checks in this helper are EXPECTs because a fatal ASSERT cannot be used in a function that
  // returns a value.
  EXPECT_TRUE(documents) << documents.error().to_string();
  auto worker = tessaly::spawn_default_append_worker(tessaly::ObjectStoreManifestMode::conditional);
  EXPECT_TRUE(worker) << worker.error().to_string();
  // The storage root and the names `agent` and `store` form the directory that is returned at the
  // end, so the two must change together.
  tessaly::AppendTarget target{storage.string(), "agent", "store", std::nullopt};
  std::vector<std::pair<tessaly::AppendTarget, tessaly::EventRecord>> items;
  for (const auto& document : std::vector<tessaly::StorylineDocument>{documents->front()}) {
    auto events = tessaly::storyline_document_to_canonical_events(document);
    EXPECT_TRUE(events) << events.error().to_string();
    for (auto event : events->events) {
      // Every event gets the document's session, which keeps the whole store to one session and so
      // to one imported trajectory.
      event.session_id = document.session;
      items.emplace_back(target, std::move(event));
    }
  }
  // The count has to be taken before the vector is moved into the queue.
  count = items.size();
  EXPECT_TRUE(worker->enqueue_and_wait(std::move(items)));
  // The worker is finished before the path is returned, so the program started by the test does
  // not read a store that is still being written.
  EXPECT_TRUE(worker->join());
  return storage / "agent" / "store";
}

TEST(ImportEventStore, TheSessionBecomesOneTrajectory) {
  Scratch dir;
  std::uint64_t count = 0;
  const fs::path input = write_event_store(dir / "events", count);
  // The import is given the parent directory, and this confirms that the event table lies beneath
  // it, so that a failure in the setup is not mistaken for an import failure.
  ASSERT_TRUE(fs::exists(input / "events.lance/_manifest.json"));
  auto run = run_in(dir.path(), {"import", "--from", input.string(), "--to", "projected"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  auto response = json::parse(run.out);
  ASSERT_TRUE(response) << run.out;
  EXPECT_EQ(*response->find("source_path")->if_string(), "events.lance");
  EXPECT_EQ(*response->find("format")->if_string(), "events");
  EXPECT_EQ(*response->find("output_format")->if_string(), "storyline-lance");
  EXPECT_EQ(response->find("trajectories")->get_u64(), 1u);
  // The whole session is one trajectory, but `fact_rows` must match the number of events appended.
  EXPECT_EQ(response->find("fact_rows")->get_u64(), count);
  // `find` gives null for a key that is absent: the response for an event store has no
  // `input_bytes` at all, rather than a zero.
  EXPECT_EQ(response->find("input_bytes"), nullptr);
  EXPECT_NE(run.err.find("source=events.lance format=events output_format=storyline-lance trajectories=1"),
            std::string::npos)
      << run.err;
  auto listed = run_in(dir.path(), {"list", "--sources", (dir / "projected").string(), "--format", "json"});
  EXPECT_NE(listed.out.find("\"record_count\": 1"), std::string::npos) << listed.out;

  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  // These options are refused for an event store as input: appending, even though `projected`
  // exists by now, naming a JSON input format, and asking to preserve the source format.
  for (const auto& c : std::vector<Case>{
           {{"--to", "projected", "--append"}, "canonical event import does not support --append"},
           {{"--to", "x", "--input-format", "atif"}, "canonical event import does not accept a JSON exchange --format"},
           {{"--to", "y", "--output-format", "preserve"},
            "canonical event import cannot preserve an existing canonical event Store"}}) {
    std::vector<std::string> args = {"import", "--from", input.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto refused = run_in(dir.path(), args);
    EXPECT_EQ(refused.exit_status, 1) << refused.err;
    EXPECT_NE(refused.err.find(c.message), std::string::npos) << refused.err;
  }
  // `projected` still exists from the first import, so running it again needs `--replace` together
  // with `--yes`.
  auto replaced = run_in(dir.path(), {"import", "--from", input.string(), "--to", "projected", "--replace", "--yes"});
  ASSERT_EQ(replaced.exit_status, 0) << replaced.err;
}

}  // namespace import_event_store_tests
}  // namespace corvane::tessaly_cli
