// Lance manifest files: the tail, the manifest message with its fields,
// fragments, data files and deletion-file entries, and the index section.
#include "corvane-lance/src/format/manifest.h"
#include "fuzz/lance/lance_fuzz_support.h"

using namespace corvane::lance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzzing::split_lance_selector(data, size);
  auto manifest = (in.selector & 1) ? decode_manifest_message(in.bytes) : decode_manifest_file(in.bytes);
  if (!manifest) return 0;
  (void)manifest->live_rows();
  (void)manifest->next_fragment_id();
  for (const auto& f : manifest->fragments)
    if (f.deletion_file) (void)f.deletion_file->relative_path(f.id);
  if (auto section = decode_index_section(manifest->index_section)) (void)encode_index_section(*section);
  // Whatever was read must encode again.
  (void)encode_manifest_file(*manifest);
  return 0;
}
