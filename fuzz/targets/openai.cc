// OpenAI Messages sessions and corpora (one JSON array of rows, or an object
// with "session_steps"), under a source path the first byte picks.
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"
#include "corvane-tessaly/src/formats/openai/openai_session.h"
#include "fuzz/fuzz_support.h"

using namespace corvane::tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kPaths[] = {"session_steps.json", "corpus/day1/session_steps.json", "a.json",
                                                "../escape.json", ""};
  auto in = fuzzing::split_selector(data, size);
  std::string_view path = kPaths[in.selector % std::size(kPaths)];
  if (in.selector & 0x80) {
    (void)probe_openai_content(in.bytes, path);
    return 0;
  }
  std::vector<StorylineDocument> docs;
  if (decode_openai_input(in.bytes, path, fuzzing::collecting_sink(docs)))
    fuzzing::exercise_documents(docs, SourceFormat::openai_msg);
  return 0;
}
