// Lance deletion files in both forms: roaring bitmaps (.bin) and Arrow IPC
// files of UInt32 row offsets (.arrow).
#include "corvane-lance/src/format/arrow_ipc_deletions.h"
#include "corvane-lance/src/format/roaring.h"
#include "fuzz/lance/lance_fuzz_support.h"

using namespace corvane::lance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzzing::split_lance_selector(data, size);
  if (in.selector & 1) {
    (void)read_arrow_deletion_file(in.bytes);
    return 0;
  }
  // A fragment's row count bounds its deletions; the selector varies it.
  const std::uint64_t most = (in.selector & 2) ? 4096 : std::uint64_t{1} << 22;
  if (auto rows = roaring_deserialize(in.bytes, most)) (void)roaring_deserialize(roaring_serialize(*rows));
  return 0;
}
