// Lance data files: footer, offset tables, file descriptor and column
// metadata, then every column decoded whole and in a row range, with the
// type the schema gives it or one the selector forces.
#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/table/arrow_bridge.h"
#include "fuzz/lance/lance_fuzz_support.h"

using namespace corvane::lance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzzing::split_lance_selector(data, size);
  auto reader = LanceFileReader::open_bytes(std::string(in.bytes));
  if (!reader) return 0;
  const FileMetadata& meta = (*reader)->metadata();
  static constexpr DecodeTarget kForced[] = {{PhysicalKind::variable, 0}, {PhysicalKind::fixed, 8},
                                             {PhysicalKind::fixed, 4}, {PhysicalKind::boolean, 0},
                                             {PhysicalKind::fixed, 16}, {PhysicalKind::fixed, 1}};
  for (std::size_t c = 0; c < meta.columns.size() && c < 64; ++c) {
    DecodeTarget target = kForced[(in.selector + c) % std::size(kForced)];
    if (!(in.selector & 0x80) && c < meta.fields.size()) {
      if (auto field = arrow_field_from_lance(meta.fields[c]))
        if (auto t = decode_target_for(field->type)) target = *t;
    }
    (void)(*reader)->read_column(c, target, 0, meta.rows);
    if (meta.rows > 2) (void)(*reader)->read_column(c, target, 1, meta.rows - 2);
    if (meta.columns[c].blob) (void)(*reader)->read_blob_descriptions(c, 0, meta.rows);
  }
  return 0;
}
