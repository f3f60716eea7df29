// AgenticMD files: front matter, block markers with JSON headers, each
// block's conversion to a Storyline turn, and the whole file to a Storyline
// document and back to AgenticMD text.
#include "corvane-tessaly/src/agenticmd/codec.h"
#include "corvane-tessaly/src/agenticmd/convert.h"
#include "corvane-tessaly/src/agenticmd/block_turn.h"
#include "fuzz/fuzz_support.h"

using namespace corvane::tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzzing::whole_input(data, size);
  auto doc = parse_markdown_document(text);
  if (!doc) return 0;
  for (std::size_t i = 0; i < doc->blocks.size(); ++i) {
    (void)agenticmd_block_to_turn(doc->blocks[i], i);
    (void)encode_markdown_block(doc->blocks[i]);
  }
  (void)render_yaml_front_matter(corvane::json::Value(doc->frontmatter));
  auto storyline = agenticmd_to_storyline(text);
  if (!storyline) return 0;
  fuzzing::exercise_documents({*storyline});
  (void)render_agenticmd_preamble(*storyline);
  for (const auto& turn : storyline->turns) (void)storyline_turn_to_agenticmd_block(turn, std::string("key"));
  return 0;
}
