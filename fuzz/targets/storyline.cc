// Storyline JSON files: one document object or an array of them, read and
// exported again.
#include "fuzz/fuzz_support.h"

using namespace corvane::tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzzing::split_selector(data, size);
  if (in.selector & 1) {
    (void)recognize_storyline_json(in.bytes, "t.storyline.json");
    fuzzing::decode_with_codec(SourceFormat::storyline, in.bytes, "t.storyline.json");
    return 0;
  }
  // Storyline is the hub: its documents are exported to every writable format.
  static constexpr SourceFormat kExports[] = {SourceFormat::storyline, SourceFormat::atif, SourceFormat::actf,
                                              SourceFormat::openai_msg};
  std::vector<StorylineDocument> docs;
  if (read_storyline_json(in.bytes, fuzzing::collecting_sink(docs)))
    fuzzing::exercise_documents(docs, kExports[(in.selector >> 1) % std::size(kExports)]);
  return 0;
}
