// Peripheral trajectory files: format detection from name and content, and
// the checked whole-file decode of the format the first byte picks, and an
// export of what it decoded.
#include "corvane-tessaly/src/formats/peripheral/decode_peripheral.h"
#include "fuzz/fuzz_support.h"

using namespace corvane::tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static constexpr std::string_view kPaths[] = {"session.jsonl", "runs\\fix.atif.json", "session_steps.json",
                                                "t.storyline.json", "swe.actf.json", "notes.md"};
  auto in = fuzzing::split_selector(data, size);
  auto format = static_cast<SourceFormat>(in.selector % 9);
  std::string_view path = kPaths[(in.selector / 9) % std::size(kPaths)];
  // The rest of the byte picks the export: back to the same format, or across.
  static constexpr SourceFormat kExports[] = {SourceFormat::atif, SourceFormat::actf, SourceFormat::openai_msg,
                                              SourceFormat::storyline};
  const std::size_t exported = in.selector / (9 * std::size(kPaths));
  SourceFormat encode_to = exported == 0 ? format : kExports[(exported - 1) % std::size(kExports)];
  (void)detect_document_format(path, in.bytes);
  if (auto docs = decode_peripheral_document(format, in.bytes, path, 64, 1 << 16))
    fuzzing::exercise_documents(*docs, encode_to);
  return 0;
}
