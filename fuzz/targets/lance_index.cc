// Lance index files: btree (page lookup and page data), bitmap (key to
// row-address map) and inverted (metadata, tokens, documents, postings)
// segments, searched the way a filtered scan or a full-text query does.
#include <map>

#include "corvane-lance/src/index/index.h"
#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/index/scalar_segment.h"
#include "fuzz/lance/lance_fuzz_support.h"

using namespace corvane::lance;

namespace {

// Builds the query from the selector bits above the lowest two, while the entry point comes from
// the selector modulo 3, so one byte sets both. Selector 9, for example, gives 9 % 3 = 0, the
// btree search, and (9 >> 2) % 5 = 2, the integer keys 3 and 17.
ScalarQuery fuzz_query(std::uint8_t selector) {
  ScalarQuery q;
  switch ((selector >> 2) % 5) {
    case 0: q.kind = ScalarQuery::Kind::is_null; break;
    case 1: q.kind = ScalarQuery::Kind::is_not_null; break;
    // This case and the next leave kind at its default and fill only values.
    case 2: q.values = {ScalarKey{std::int64_t{3}}, ScalarKey{std::int64_t{17}}}; break;
    case 3: q.values = {ScalarKey{std::string("s1")}, ScalarKey{std::string("s3")}}; break;
    default:
      q.kind = ScalarQuery::Kind::range;
      q.lower = ScalarKey{std::int64_t{10}};
      q.upper = ScalarKey{std::int64_t{200}};
      break;
  }
  return q;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzzing::split_lance_selector(data, size);
  const std::string dir = "_indices/seg";
  const std::map<std::uint64_t, std::uint64_t> fragment_rows = {{0, 100}, {1, 100}, {2, 37}};
  switch (in.selector % 3) {
    case 0: {
      // split_files returns as many strings as it is asked for, so both names get a file even when
      // the input is short; one with under 4 bytes left for its length becomes empty.
      auto store = fuzzing::store_with(dir, {"page_lookup.lance", "page_data.lance"}, fuzzing::split_files(in.bytes, 2));
      (void)scalar_segment_search(store, dir, IndexType::btree, fuzz_query(in.selector), fragment_rows);
      break;
    }
    case 1: {
      // The two calls see the same input differently: the stored file has its 4-byte length prefix
      // stripped, while decode_row_address_map gets every byte after the selector, prefix
      // included.
      auto store = fuzzing::store_with(dir, {"bitmap_page_lookup.lance"}, fuzzing::split_files(in.bytes, 1));
      (void)scalar_segment_search(store, dir, IndexType::bitmap, fuzz_query(in.selector), fragment_rows);
      (void)decode_row_address_map(in.bytes, fragment_rows);
      break;
    }
    default: {
      auto store = fuzzing::store_with(
          dir, {"metadata.lance", "part_0_tokens.lance", "part_0_docs.lance", "part_0_invert.lance"},
          fuzzing::split_files(in.bytes, 4));
      auto segment = inverted::SegmentReader::open(store, dir);
      if (!segment) break;
      for (std::string_view token : {"database", "s1", "error", "k2", "the"}) {
        auto postings = (*segment)->postings(token);
        if (!postings) continue;
        for (const auto& p : *postings) {
          (void)(*segment)->row_address(p.doc);
          (void)(*segment)->document_length(p.doc);
        }
      }
      break;
    }
  }
  return 0;
}
