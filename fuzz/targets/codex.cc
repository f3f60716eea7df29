// Codex rollout logs (JSON Lines).
#include "corvane-tessaly/src/formats/codex/codex_rollout.h"
#include "corvane-tessaly/src/formats/codex/codex_recognition.h"
#include "fuzz/fuzz_support.h"

using namespace corvane::tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes = fuzzing::whole_input(data, size);
  constexpr std::string_view kPath = "sessions/rollout-2026-03-02T10-15-00-demo.jsonl";
  (void)recognize_codex_rollout(kPath, bytes);
  std::vector<StorylineDocument> docs;
  // The collected documents are validated, written as Storyline JSON and then encoded as ATIF. An
  // input that decodes without error but yields no documents stops in exercise_documents before
  // either writer runs.
  if (decode_codex_rollout_bytes(bytes, kPath, fuzzing::collecting_sink(docs)))
    fuzzing::exercise_documents(docs, SourceFormat::atif);
  return 0;
}
