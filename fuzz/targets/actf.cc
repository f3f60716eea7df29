// ACTF documents: the codec, the one-document parser, and the whole-input
// reader over JSON Lines and over a single object or array.
#include "corvane-tessaly/src/formats/actf/actf_convert.h"
#include "corvane-tessaly/src/formats/actf/actf_validate.h"
#include "corvane-tessaly/src/formats/common/json_stream.h"
#include "fuzz/fuzz_support.h"

using namespace corvane::tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzzing::split_selector(data, size);
  switch (in.selector % 4) {
    case 0:
      fuzzing::decode_with_codec(SourceFormat::actf, in.bytes, "tasks/swe.actf.json",
                                 fuzzing::record_bound(in.selector));
      break;
    case 1: (void)parse_actf_document(in.bytes); break;
    default: {
      StringByteSource source(in.bytes);
      std::string_view name = in.selector % 4 == 2 ? "tasks/swe.actf.jsonl" : "tasks/swe.actf.json";
      if (auto docs = read_actf_input(name, source, fuzzing::record_bound(in.selector)))
        fuzzing::exercise_documents(*docs, SourceFormat::actf);
      break;
    }
  }
  return 0;
}
