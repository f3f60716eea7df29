// ATIF trajectories: the codec's record stream, the single-trajectory reader
// with its checks, and the content probe.
#include "corvane-tessaly/src/formats/atif/atif_codec.h"
#include "corvane-tessaly/src/formats/atif/atif_records.h"
#include "fuzz/fuzz_support.h"

using namespace corvane::tessaly;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzzing::split_selector(data, size);
  switch (in.selector % 3) {
    case 0:
      fuzzing::decode_with_codec(SourceFormat::atif, in.bytes, "runs/fix.atif.json",
                                 fuzzing::record_bound(in.selector));
      break;
    case 1:
      if (auto t = read_atif_trajectory(in.bytes)) (void)validate_atif_trajectory(*t);
      break;
    default: (void)probe_atif_content(in.bytes, "runs/fix.atif.json"); break;
  }
  return 0;
}
