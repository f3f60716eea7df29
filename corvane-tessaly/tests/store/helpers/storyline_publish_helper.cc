// Publishes to a Storyline root for the crash and contention tests:
//   crash <root> <prefix>            Append batches of 3 documents forever,
//                                    printing "ok <k>" after each commit
//   contend <root> <prefix> <count>  Append <count> batches of 2 documents,
//                                    retrying a failed publish
//   maintain <root>                  Run the maintenance after an import with
//                                    compaction, a vacuum of every version
//                                    replaced before it started and the
//                                    removal of unused generations; prints
//                                    "done" when it ends
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvane-tessaly/src/store/storyline/maintenance_publish.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/tests/store/storyline_generated_documents.h"

using namespace corvane::tessaly;
using namespace corvane::tessaly::storyline_testing;

namespace {

std::vector<StorylineDocument> batch(const std::string& prefix, int k, int size) {
  std::vector<StorylineDocument> docs;
  for (int j = 0; j < size; ++j) docs.push_back(make_document(fmt::format("{}-{}-{}", prefix, k, j), (k + j) % 5 + 1));
  return docs;
}

corvane::Status publish_batch(const StorylineStore& store, std::vector<StorylineDocument> docs) {
  StorylinePublishRequest request;
  request.store = store;
  request.documents = source_of(std::move(docs));
  request.mode = StorylinePublishMode::Append;
  auto outcome = storyline_publish_generation(std::move(request));
  if (!outcome) return std::unexpected(outcome.error());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (argc < 4 && std::string(argv[1]) != "maintain")) {
    std::fprintf(stderr, "usage: storyline_publish_helper crash|contend <root> <prefix> [count] | maintain <root>\n");
    return 2;
  }
  const std::string mode = argv[1];
  auto store = open_storyline_store(argv[2]);
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().to_string().c_str());
    return 1;
  }
  if (mode == "maintain") {
    auto report = publish_storyline_maintenance(*store, {},
                                                {.compact_tables = true,
                                                 .vacuum_retention = StorylineVacuumRetention(0),
                                                 .remove_unused_generations = true});
    if (!report) {
      std::printf("err %s\n", report.error().to_string().c_str());
      return 1;
    }
    std::printf("done\n");
    return 0;
  }
  const std::string prefix = argv[3];
  if (mode == "crash") {
    for (int k = 0;; ++k) {
      if (auto done = publish_batch(*store, batch(prefix, k, 3)); done) {
        std::printf("ok %d\n", k);
      } else {
        std::printf("err %s\n", done.error().to_string().c_str());
      }
      std::fflush(stdout);
    }
  }
  const int count = argc > 4 ? std::atoi(argv[4]) : 1;
  for (int k = 0; k < count; ++k) {
    int attempts = 0;
    for (;;) {
      auto done = publish_batch(*store, batch(prefix, k, 2));
      if (done) break;
      if (++attempts == 200) {
        std::fprintf(stderr, "gave up: %s\n", done.error().to_string().c_str());
        return 1;
      }
    }
  }
  return 0;
}
