// Claude Code session transcripts (JSON Lines).
#include "corvane-tessaly/src/formats/claude_code/claude_code_session.h"
#include "fuzz/fuzz_support.h"

using namespace corvane::tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzzing::whole_input(data, size);
  (void)claude_code_sniff(bytes);
  std::vector<StorylineDocument> docs;
  // The sink holds a reference to docs and appends during the call. When decoding fails,
  // exercise_documents is skipped even if some documents had already been appended.
  if (decode_claude_code_bytes(bytes, "projects/demo/claude-session-demo.jsonl", fuzzing::collecting_sink(docs)))
    fuzzing::exercise_documents(docs, SourceFormat::openai_msg);
  return 0;
}
