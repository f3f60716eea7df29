// The protocol-buffers wire reader under the Lance formats: every field of a
// message, nested messages, packed repeated varints, and the schema field,
// fragment and index-section messages built on it.
#include "corvane-lance/src/format/manifest.h"
#include "corvane-lance/src/format/protowire.h"
#include "fuzz/lance/lance_fuzz_support.h"

using namespace corvane::lance;

namespace {

void walk(std::string_view message, int depth) {
  pb::Reader r(message);
  while (true) {
    auto f = r.next();
    if (!f || !*f) return;
    std::vector<std::uint64_t> u64;
    std::vector<std::int32_t> i32;
    (void)pb::append_repeated_u64(**f, &u64);
    (void)pb::append_repeated_i32(**f, &i32);
    if ((*f)->type == pb::WireType::length_delimited && depth < 8) walk((*f)->bytes, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzzing::split_lance_selector(data, size);
  switch (in.selector % 4) {
    case 0: walk(in.bytes, 0); break;
    case 1:
      if (auto f = decode_field(in.bytes)) (void)encode_field(*f);
      break;
    case 2:
      if (auto f = decode_fragment(in.bytes)) (void)encode_fragment(*f);
      break;
    default:
      if (auto s = decode_index_section(in.bytes)) (void)encode_index_section(*s);
      break;
  }
  return 0;
}
