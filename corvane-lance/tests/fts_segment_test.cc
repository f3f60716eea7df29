// Inverted index segment files: bit packing, posting blocks, list columns in
// 2.0 files, index details, and a segment written and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-lance/src/index/inverted/posting.h"
#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance::inverted {
namespace fts_segment_test {

TEST(FtsSegment, BitPackingRoundTripsEveryWidth) {
  std::mt19937 rng(7);
  for (int bits = 0; bits <= 32; ++bits) {
    std::array<std::uint32_t, kPostingBlockSize> in{}, out{};
    for (auto& v : in) v = bits == 0 ? 0 : bits == 32 ? rng() : rng() & ((1u << bits) - 1);
    if (bits > 0) in[5] = bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1;  // the widest value
    EXPECT_EQ(bits_needed(in), bits);
    std::string packed;
    bitpack4x(in, static_cast<std::uint8_t>(bits), packed);
    ASSERT_EQ(packed.size(), static_cast<std::size_t>(bits) * 16);
    bitunpack4x(packed, static_cast<std::uint8_t>(bits), out);
    EXPECT_EQ(in, out) << bits;
  }
  // Lane layout: value i sits in lane i % 4; with 1 bit, value 4 is bit 1 of word 0.
  std::array<std::uint32_t, kPostingBlockSize> one{};
  one[4] = 1;
  one[1] = 1;
  std::string packed;
  bitpack4x(one, 1, packed);
  EXPECT_EQ(static_cast<unsigned char>(packed[0]), 0x02);
  EXPECT_EQ(static_cast<unsigned char>(packed[4]), 0x01);
}

// Every bit lands where the layout puts it: bit b of value i is bit
// (i / 4) * bits + b of lane i % 4, lane l's word w being word w * 4 + l.
TEST(FtsSegment, BitPackingPlacesEveryBitInItsLane) {
  std::mt19937 rng(3);
  for (int bits = 1; bits <= 32; ++bits) {
    std::array<std::uint32_t, kPostingBlockSize> in{};
    for (auto& v : in) v = bits == 32 ? rng() : rng() & ((1u << bits) - 1);
    std::string want(static_cast<std::size_t>(bits) * 16, '\0');
    for (std::size_t i = 0; i < kPostingBlockSize; ++i) {
      for (int b = 0; b < bits; ++b) {
        if (((in[i] >> b) & 1) == 0) continue;
        const std::size_t stream_bit = (i / 4) * static_cast<std::size_t>(bits) + static_cast<std::size_t>(b);
        const std::size_t word = (stream_bit / 32) * 4 + i % 4;
        const std::size_t bit = stream_bit % 32;
        want[word * 4 + bit / 8] = static_cast<char>(want[word * 4 + bit / 8] | (1 << (bit % 8)));
      }
    }
    std::string packed = "x";
    bitpack4x(in, static_cast<std::uint8_t>(bits), packed);
    EXPECT_EQ(packed, "x" + want) << bits;
  }
}

TEST(FtsSegment, PostingBlocksRoundTrip) {
  std::mt19937 rng(11);
  for (std::size_t n : {1u, 127u, 128u, 129u, 300u, 512u}) {
    std::vector<PostingEntry> entries;
    std::uint32_t doc = rng() % 5;
    for (std::size_t i = 0; i < n; ++i) {
      entries.push_back({doc, static_cast<std::uint32_t>(1 + rng() % (i % 3 == 0 ? 200 : 3))});
      doc += 1 + rng() % (i % 50 == 0 ? 100000 : 4);
    }
    auto blocks = encode_posting_blocks(entries, 100.0f);
    EXPECT_EQ(blocks.size(), (n + kPostingBlockSize - 1) / kPostingBlockSize);
    std::vector<PostingEntry> back;
    std::vector<std::uint32_t> docs_back, docs;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      float score;
      std::memcpy(&score, blocks[b].data(), 4);
      EXPECT_EQ(score, 100.0f);
      ASSERT_TRUE(decode_posting_block(blocks[b], b < n / kPostingBlockSize, back));
      ASSERT_TRUE(decode_posting_block_docs(blocks[b], b < n / kPostingBlockSize, docs_back));
    }
    EXPECT_EQ(back, entries) << n;
    for (const PostingEntry& e : entries) docs.push_back(e.doc);
    EXPECT_EQ(docs_back, docs) << n;
  }
  // The doc ids alone are refused where the whole block is, frequencies
  // cut short included.
  auto full = encode_posting_blocks(std::vector<PostingEntry>(kPostingBlockSize, {0, 7}), 1.0f);
  ASSERT_EQ(full.size(), 1u);
  for (const std::string_view cut : {std::string_view(full[0]).substr(0, 3), std::string_view(full[0]).substr(0, 8),
                                     std::string_view(full[0]).substr(0, full[0].size() - 1)}) {
    std::vector<PostingEntry> entries_cut;
    std::vector<std::uint32_t> docs_cut;
    EXPECT_FALSE(decode_posting_block(cut, true, entries_cut)) << cut.size();
    EXPECT_FALSE(decode_posting_block_docs(cut, true, docs_cut)) << cut.size();
  }
  // A tail block is the raw doc ids, then the raw frequencies.
  auto tail = encode_posting_blocks(std::vector<PostingEntry>{{3, 1}, {9, 2}}, 1.0f);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(tail[0].size(), 4u + 16u);
  std::vector<PostingEntry> bad;
  EXPECT_FALSE(decode_posting_block(tail[0].substr(0, 7), false, bad));
  EXPECT_FALSE(decode_posting_block(tail[0], true, bad));
}

// A posting list's blocks as the invert file holds them: the bytes, each
// block's start and end, and how many are full.
struct StoredList {
  std::string bytes;
  std::vector<std::uint64_t> offsets{0};
  std::uint64_t full_blocks = 0;
};

StoredList stored_list(std::span<const PostingEntry> entries) {
  StoredList out;
  append_posting_blocks(entries, 1.0f, out.bytes, out.offsets);
  out.full_blocks = entries.size() / kPostingBlockSize;
  return out;
}

std::vector<PostingEntry> entries_of(const std::vector<std::uint32_t>& docs) {
  std::vector<PostingEntry> out;
  for (const std::uint32_t d : docs) out.push_back({d, 1 + d % 3});
  return out;
}

// Marking a list's docs sets the bits of those docs alone, in any order;
// a held list tells each doc as the set of its docs does, whatever the
// length (empty, one block, on and past a block's end, many blocks) and
// spacing, asked in any order, and marks the same bits.
TEST(FtsSegment, HeldListsTellTheirDocsBlockByBlock) {
  constexpr std::uint32_t kLimit = 20'000;
  auto spaced = [](std::size_t n, std::uint32_t start, std::uint32_t step) {
    std::vector<std::uint32_t> docs;
    for (std::size_t i = 0; i < n; ++i) docs.push_back(start + static_cast<std::uint32_t>(i) * step);
    return docs;
  };
  std::mt19937 rng(17);
  std::vector<std::uint32_t> random_gaps;
  for (std::uint32_t d = rng() % 50; d < kLimit; d += 1 + rng() % (random_gaps.size() % 97 == 0 ? 2000 : 9))
    random_gaps.push_back(d);
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
      {"empty", {}},
      {"one doc", {7}},
      {"the last doc", {kLimit - 1}},
      {"a tail block", spaced(127, 3, 5)},
      {"one full block", spaced(128, 0, 1)},
      {"a full block and one more", spaced(129, 64, 64)},
      {"two full blocks", spaced(256, 1, 2)},
      {"dense, many blocks", spaced(5000, 100, 3)},
      {"random gaps", random_gaps},
  };
  for (const auto& [name, docs] : cases) {
    SCOPED_TRACE(name);
    const std::set<std::uint32_t> want(docs.begin(), docs.end());
    std::vector<std::uint64_t> want_bits((kLimit + 63) / 64, 0);
    for (const std::uint32_t d : docs) want_bits[d / 64] |= std::uint64_t{1} << (d % 64);
    std::vector<std::uint64_t> marked((kLimit + 63) / 64, 0);
    std::vector<std::uint32_t> shuffled = docs;
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    mark_docs(shuffled, marked);
    EXPECT_EQ(marked, want_bits);

    const std::vector<PostingEntry> entries = entries_of(docs);
    StoredList stored = stored_list(entries);
    auto held = HeldPostingList::make("t", stored.bytes, stored.offsets, stored.full_blocks, entries.size(), kLimit);
    ASSERT_TRUE(held) << held.error().to_string();
    EXPECT_EQ(held->size(), docs.size());
    std::vector<std::uint32_t> asked(kLimit);
    for (std::uint32_t d = 0; d < kLimit; ++d) asked[d] = d;
    std::shuffle(asked.begin(), asked.end(), rng);
    for (const std::uint32_t d : asked) {
      auto in = held->contains(d);
      ASSERT_TRUE(in) << in.error().to_string();
      ASSERT_EQ(*in, want.contains(d)) << d;
    }
    std::vector<std::uint64_t> held_bits((kLimit + 63) / 64, 0);
    ASSERT_TRUE(held->mark(held_bits));
    EXPECT_EQ(held_bits, want_bits);

    // The same blocks given as pieces of one, two, three... blocks (and an
    // empty piece first), as a list spread over pages is held: alike.
    std::vector<HeldPostingList::Piece> pieces = {{"", {0}}};
    for (std::size_t b = 0, width = 1; b + 1 < stored.offsets.size(); b += width, ++width) {
      const std::size_t end = std::min(b + width, stored.offsets.size() - 1);
      HeldPostingList::Piece piece;
      piece.bytes = stored.bytes.substr(stored.offsets[b], stored.offsets[end] - stored.offsets[b]);
      for (std::size_t i = b; i <= end; ++i) piece.offsets.push_back(stored.offsets[i] - stored.offsets[b]);
      pieces.push_back(std::move(piece));
    }
    auto split = HeldPostingList::make_from_pieces("t", std::move(pieces), stored.full_blocks, entries.size(), kLimit);
    ASSERT_TRUE(split) << split.error().to_string();
    EXPECT_EQ(split->size(), docs.size());
    for (const std::uint32_t d : asked) ASSERT_EQ(split->contains(d).value(), want.contains(d)) << d;
    std::vector<std::uint64_t> split_bits((kLimit + 63) / 64, 0);
    ASSERT_TRUE(split->mark(split_bits));
    EXPECT_EQ(split_bits, want_bits);
  }
}

// What a held list refuses: framing and length as decoding the list whole
// does, when made; a doc past the document table when the block holding it
// is decoded. Blocks out of order still answer, from the whole list.
TEST(FtsSegment, HeldListsRefuseCorruptBlocksAndToleratesUnorderedOnes) {
  const std::vector<PostingEntry> entries = entries_of([] {
    std::vector<std::uint32_t> docs;
    for (std::uint32_t d = 0; d < 300; ++d) docs.push_back(d * 2);
    return docs;
  }());
  const StoredList stored = stored_list(entries);
  ASSERT_EQ(stored.offsets.size(), 4u);  // two full blocks and a tail
  struct Refused {
    std::string name;
    std::string bytes;
    std::vector<std::uint64_t> offsets;
    std::uint64_t claimed;
  };
  std::string cut_short = stored.bytes;
  cut_short.resize(stored.offsets[1] - 1);
  std::vector<std::uint64_t> cut_offsets = {0, stored.offsets[1] - 1, stored.offsets[1] - 1, stored.offsets[1] - 1};
  const std::vector<Refused> refused = {
      {"a length the blocks do not hold", stored.bytes, stored.offsets, 301},
      {"a block past the bytes", stored.bytes.substr(0, stored.bytes.size() - 1), stored.offsets, 300},
      {"a full block cut short", cut_short, cut_offsets, 300},
      {"no offsets", stored.bytes, {}, 300},
  };
  for (const auto& r : refused) {
    auto held = HeldPostingList::make("t", r.bytes, r.offsets, r.claimed / kPostingBlockSize, r.claimed, 1000);
    ASSERT_FALSE(held) << r.name;
    EXPECT_EQ(held.error().detail(), Detail::invalid_data) << r.name;
    // Refused alike after a well-formed piece.
    std::vector<HeldPostingList::Piece> pieces = {{"", {0}}, {r.bytes, r.offsets}};
    auto split = HeldPostingList::make_from_pieces("t", std::move(pieces), r.claimed / kPostingBlockSize, r.claimed, 1000);
    ASSERT_FALSE(split) << r.name;
    EXPECT_EQ(split.error().to_string(), held.error().to_string()) << r.name;
  }
  // Docs up to 598 in a table of 400: the first block (docs 0..254) answers,
  // the later ones fail when decoded, and so does marking.
  auto short_table = HeldPostingList::make("t", stored.bytes, stored.offsets, 2, 300, 400);
  ASSERT_TRUE(short_table) << short_table.error().to_string();
  EXPECT_EQ(short_table->contains(254).value(), true);
  EXPECT_EQ(short_table->contains(253).value(), false);
  auto past = short_table->contains(300);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().detail(), Detail::invalid_data);
  EXPECT_NE(past.error().to_string().find("postings of token t name document 400 of 400"), std::string::npos)
      << past.error().to_string();
  std::vector<std::uint64_t> bits((400 + 63) / 64, 0);
  EXPECT_FALSE(short_table->mark(bits));
  std::vector<std::uint64_t> wrong_size(1, 0);
  EXPECT_FALSE(short_table->mark(wrong_size));
  // The same blocks, the later ones first: every doc is still told.
  std::string swapped = stored.bytes.substr(stored.offsets[1], stored.offsets[2] - stored.offsets[1]) +
                        stored.bytes.substr(0, stored.offsets[1]);
  const std::vector<std::uint64_t> swapped_offsets = {0, stored.offsets[2] - stored.offsets[1], stored.offsets[2]};
  auto unordered = HeldPostingList::make("t", swapped, swapped_offsets, 2, 256, 1000);
  ASSERT_TRUE(unordered) << unordered.error().to_string();
  for (std::uint32_t d = 0; d < 1000; ++d) {
    ASSERT_EQ(unordered->contains(d).value(), d % 2 == 0 && d < 512) << d;
  }
}

// A list built an entry at a time holds the blocks the one-shot encoder
// writes for the same entries, whatever the lengths and bit widths
// (wide gaps and frequencies included), and knows their size up front.
TEST(FtsSegment, ListsBuiltAnEntryAtATimeEncodeAsWhole) {
  std::mt19937 rng(5);
  for (std::size_t n : {0u, 1u, 127u, 128u, 129u, 256u, 383u, 1000u}) {
    for (std::uint32_t widest : {1u, 1000u, 0xFFFFFFFFu}) {
      std::vector<PostingEntry> entries;
      std::uint64_t doc = rng() % 3;
      for (std::size_t i = 0; i < n && doc <= 0xFFFFFFFFu; ++i) {
        entries.push_back({static_cast<std::uint32_t>(doc), static_cast<std::uint32_t>(1 + rng() % widest)});
        doc += 1 + (i % 37 == 0 ? rng() % (std::uint64_t{widest} + 1) / 1024 : rng() % 3);
      }
      PostingListBuilder built;
      for (const PostingEntry& e : entries) built.add(e, 42.0f);
      EXPECT_EQ(built.size(), entries.size());
      std::string want = "x", got = "x";
      std::vector<std::uint64_t> want_ends{1}, got_ends{1};
      append_posting_blocks(entries, 42.0f, want, want_ends);
      built.append_blocks(42.0f, got, got_ends);
      EXPECT_EQ(got, want) << n << " entries, frequencies below " << widest;
      EXPECT_EQ(got_ends, want_ends) << n << " entries, frequencies below " << widest;
      EXPECT_EQ(built.encoded_size(), want.size() - 1) << n;
      for (std::size_t b = 1; b < want_ends.size() && b <= entries.size() / kPostingBlockSize; ++b) {
        EXPECT_EQ(full_posting_block_size(std::string_view(want).substr(want_ends[b - 1])),
                  want_ends[b] - want_ends[b - 1]);
      }
    }
  }
}

LanceField test_field(std::int32_t id, std::string name, std::string type, std::int32_t parent = -1) {
  LanceField f;
  f.id = id;
  f.parent_id = parent;
  f.name = std::move(name);
  f.logical_type = std::move(type);
  return f;
}

TEST(FtsSegment, ListColumnsRoundTripInFiles) {
  // Three lists: ["a","bb"], null, ["ccc"]; then a u32 column.
  ColumnData ends{.kind = PhysicalKind::fixed, .byte_width = 8, .length = 3, .validity = {}, .values = {}, .offsets = {}};
  for (std::uint64_t e : {2ull, 2ull, 3ull}) ends.values.append(reinterpret_cast<const char*>(&e), 8);
  ends.validity = {0b101};
  ColumnData items{PhysicalKind::variable, 0, 3};
  items.values = "abbccc";
  items.offsets = {0, 1, 3, 6};
  ColumnData counts{PhysicalKind::fixed, 4, 3};
  for (std::uint32_t v : {7u, 8u, 9u}) counts.values.append(reinterpret_cast<const char*>(&v), 4);
  FileColumnInput list{ends};
  list.list = true;
  auto bytes = encode_lance_file({test_field(0, "l", "list"), test_field(1, "item", "large_binary", 0), test_field(2, "n", "uint32")},
                                 {}, {list, {items}, {counts}}, 3);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto reader = LanceFileReader::open_bytes(*bytes);
  ASSERT_TRUE(reader) << reader.error().to_string();
  ASSERT_FALSE((*reader)->metadata().columns[0].pages.empty());
  EXPECT_EQ((*reader)->metadata().columns[0].pages[0].encoding(), "list");
  auto l = (*reader)->read_column(0, {PhysicalKind::fixed, 8}, 0, 3);
  ASSERT_TRUE(l) << l.error().to_string();
  EXPECT_EQ(l->values, ends.values);
  EXPECT_TRUE(l->is_valid(0));
  EXPECT_FALSE(l->is_valid(1));
  auto it = (*reader)->read_column(1, {PhysicalKind::variable, 0}, 1, 2);
  ASSERT_TRUE(it) << it.error().to_string();
  EXPECT_EQ(it->values, "bbccc");
  auto n = (*reader)->read_column(2, {PhysicalKind::fixed, 4}, 0, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->values, counts.values);
  // The item column must hold exactly the items the offsets name.
  items.length = 2;
  items.offsets.pop_back();
  EXPECT_FALSE(encode_lance_file({test_field(0, "l", "list"), test_field(1, "item", "large_binary", 0), test_field(2, "n", "uint32")},
                                 {}, {list, {items}, {counts}}, 3));
}

TEST(FtsSegment, FewListRowsReadThroughByteRangesAsTheWholePageDecodes) {
  // Lists of 0 to 3 items, every seventh one null, then a broken copy whose
  // offsets go backwards at one row.
  const std::uint64_t rows = 3000;
  ColumnData ends{.kind = PhysicalKind::fixed, .byte_width = 8, .length = rows, .validity = {}, .values = {}, .offsets = {}};
  ends.validity.assign((rows + 7) / 8, 0xFF);
  ColumnData items{PhysicalKind::variable, 0, 0};
  items.offsets.push_back(0);
  for (std::uint64_t i = 0; i < rows; ++i) {
    if (i % 7 == 3) {
      bitmap_set(ends.validity, i, false);
    } else {
      for (std::uint64_t k = 0; k < i % 4; ++k) {
        items.values += "x";
        items.offsets.push_back(items.values.size());
      }
    }
    const std::uint64_t e = items.offsets.size() - 1;
    ends.values.append(reinterpret_cast<const char*>(&e), 8);
  }
  items.length = items.offsets.size() - 1;
  FileColumnInput list{ends};
  list.list = true;
  auto bytes = encode_lance_file({test_field(0, "l", "list"), test_field(1, "item", "large_binary", 0)}, {},
                                 {list, {items}}, rows);
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  auto whole_reader = LanceFileReader::open_bytes(*bytes);
  ASSERT_TRUE(whole_reader) << whole_reader.error().to_string();
  const DecodeTarget target{PhysicalKind::fixed, 8};
  auto whole = (*whole_reader)->read_column(0, target, 0, rows);
  ASSERT_TRUE(whole) << whole.error().to_string();
  for (std::uint64_t first : {0u, 1u, 3u, 4u, 9u, 1000u, 2998u, 2999u}) {
    for (std::uint64_t count : {1u, 2u, 5u}) {
      if (first + count > rows) continue;
      const std::string where = "rows " + std::to_string(first) + "+" + std::to_string(count);
      const ColumnData want = whole->slice(first, count);
      auto reader = LanceFileReader::open_bytes(*bytes);
      ASSERT_TRUE(reader);
      auto ranged = (*reader)->read_column_window(0, target, first, count);
      ASSERT_TRUE(ranged) << where << ": " << ranged.error().to_string();
      ASSERT_TRUE(ranged->has_value()) << where << ": list offsets are read through byte ranges";
      auto read = (*reader)->read_column(0, target, first, count);
      ASSERT_TRUE(read) << where << ": " << read.error().to_string();
      for (const ColumnData* got : {&**ranged, &*read}) {
        ASSERT_EQ(got->length, count) << where;
        for (std::uint64_t r = 0; r < count; ++r) {
          EXPECT_EQ(got->is_valid(r), want.is_valid(r)) << where << " row " << r;
          EXPECT_EQ(got->values.substr(r * 8, 8), want.values.substr(r * 8, 8)) << where << " row " << r;
        }
      }
    }
  }
  // Row 1000's end stored as 0: a window holding it fails as decoding the
  // whole page does.
  const auto& page = (*whole_reader)->metadata().columns[0].pages[0];
  ASSERT_FALSE(page.buffer_offsets.empty());
  std::string broken = *bytes;
  std::memset(broken.data() + page.buffer_offsets[0] + 1000 * 8, 0, 8);
  for (auto [first, count] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, rows}, {1000, 1}, {999, 2}, {1000, 3}}) {
    auto reader = LanceFileReader::open_bytes(broken);
    ASSERT_TRUE(reader);
    auto ranged = (*reader)->read_column_window(0, target, first, count);
    ASSERT_FALSE(ranged) << first << "+" << count;
    EXPECT_NE(ranged.error().to_string().find("list offsets out of order"), std::string::npos) << ranged.error().to_string();
  }
}

TEST(FtsSegment, DetailsRoundTrip) {
  struct Case {
    std::optional<std::string> tokenisation;
    bool stem;
    std::optional<std::uint32_t> max_len;
  };
  for (const auto& c : {Case{std::nullopt, false, 40}, Case{"json", true, std::nullopt}}) {
    InvertedIndexParams p = fts::fts_index_params_jieba(c.tokenisation);
    p.stem = c.stem;
    p.max_token_length = c.max_len;
    auto back = decode_inverted_details(encode_inverted_details(p));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, p);
  }
  // The language is stored JSON-quoted; a bare one is read too.
  EXPECT_NE(encode_inverted_details(InvertedIndexParams{}).find("\"English\""), std::string::npos);
  std::string bare = std::string("\x12\x06", 2) + "French";
  EXPECT_EQ(decode_inverted_details(bare)->language, "French");
  EXPECT_FALSE(decode_inverted_details(std::string("\x0a\x05", 2) + "ab"));
}

TEST(FtsSegment, ParamsJsonRoundTripsAndToleratesForeignValues) {
  InvertedIndexParams params;
  params.base_tokenizer = "jieba/default";
  params.max_token_length = 77;
  params.stem = true;
  auto back = inverted_params_from_json(inverted_params_json(params));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->base_tokenizer, "jieba/default");
  EXPECT_EQ(back->max_token_length, std::optional<std::uint32_t>(77));
  EXPECT_TRUE(back->stem);
  // Counts another writer may store that are no 32-bit count keep the default.
  const InvertedIndexParams defaults;
  for (const char* length : {"1e3", "-1", "4.5", "99999999999", "18446744073709551616"}) {
    auto read = inverted_params_from_json(std::string(R"({"max_token_length":)") + length + "}");
    ASSERT_TRUE(read) << length;
    EXPECT_EQ(read->max_token_length, defaults.max_token_length) << length;
  }
  EXPECT_FALSE(inverted_params_from_json("[1]"));
  EXPECT_FALSE(inverted_params_from_json("{"));
}

// Documents given as distinct tokens with their counts and hashes, in any
// order, write the same files as the same documents given token by token.
TEST(FtsSegment, CountedDocumentsWriteTheSameFilesAsTokenLists) {
  auto dir = std::filesystem::temp_directory_path() / ("fts-seg-counted-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = objstore::open_object_store(dir.string());
  ASSERT_TRUE(store) << store.error().to_string();
  const std::vector<std::string> words = {"b", "a", "ab", "a\x01", "zz", "北京", "a"};
  SegmentWriter listed, hashed;
  std::mt19937 random(7);
  for (std::uint64_t doc = 0; doc < 200; ++doc) {
    std::vector<std::string> tokens;
    const std::size_t n = doc % 10 == 0 ? 0 : 1 + random() % 40;
    for (std::size_t k = 0; k < n; ++k) tokens.push_back(words[random() % words.size()]);
    listed.add_document(doc * 5, tokens);
    std::map<std::string, std::uint32_t> counts;
    for (const auto& token : tokens) ++counts[token];
    std::vector<SegmentWriter::HashedTokenCount> with_hashes;
    for (const auto& [token, count] : counts) with_hashes.push_back({token, token_hash(token), count});
    // Distinct tokens may come in any order.
    std::shuffle(with_hashes.begin(), with_hashes.end(), random);
    hashed.add_hashed_document(doc * 5, with_hashes, static_cast<std::uint32_t>(tokens.size()));
  }
  auto params = fts::fts_index_params_jieba(std::nullopt);
  ASSERT_TRUE(listed.write(**store, "listed", params));
  ASSERT_TRUE(hashed.write(**store, "hashed", params));
  for (auto name : {"metadata.lance", "part_0_tokens.lance", "part_0_docs.lance", "part_0_invert.lance"}) {
    auto a = (*store)->read(std::string("listed/") + name);
    ASSERT_TRUE(a) << name;
    auto b = (*store)->read(std::string("hashed/") + name);
    ASSERT_TRUE(b) << name;
    EXPECT_TRUE(*a == *b) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(FtsSegment, SegmentFilesRoundTrip) {
  auto dir = std::filesystem::temp_directory_path() / ("fts-seg-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto store = objstore::open_object_store(dir.string());
  ASSERT_TRUE(store) << store.error().to_string();
  auto params = fts::fts_index_params_jieba(std::nullopt);
  SegmentWriter writer;
  // "common" in 300 documents (two full blocks and a tail), "rare" in one.
  for (std::uint64_t i = 0; i < 300; ++i) {
    std::vector<std::string> tokens{"common"};
    if (i % 2 == 0) tokens.push_back("common");
    if (i == 299) tokens.push_back("rare");
    writer.add_document((1ull << 32) | (i * 3), tokens);
  }
  ASSERT_TRUE(writer.write(**store, "_indices/abc", params));
  for (auto name : {"metadata.lance", "part_0_tokens.lance", "part_0_docs.lance", "part_0_invert.lance"})
    EXPECT_TRUE(std::filesystem::exists(dir / "_indices/abc" / name)) << name;
  auto reader = SegmentReader::open(*store, "_indices/abc");
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ((*reader)->params().value(), params);
  EXPECT_EQ((*reader)->document_count().value(), 300u);
  EXPECT_EQ((*reader)->total_tokens(), 300u + 150u + 1u);
  auto common = (*reader)->postings("common");
  ASSERT_TRUE(common) << common.error().to_string();
  ASSERT_EQ(common->size(), 300u);
  EXPECT_EQ((*common)[0], (PostingEntry{0, 2}));
  EXPECT_EQ((*common)[299], (PostingEntry{299, 1}));
  auto rare = (*reader)->postings("rare");
  ASSERT_TRUE(rare);
  ASSERT_EQ(rare->size(), 1u);
  EXPECT_EQ((*reader)->row_address((*rare)[0].doc), (1ull << 32) | 897);
  EXPECT_EQ((*reader)->document_length(299), 2u);
  EXPECT_TRUE((*reader)->postings("absent")->empty());

  // Opened without its document table: a few rows are read on their own,
  // many read the table, and the answers are the same.
  auto lazy = SegmentReader::open(*store, "_indices/abc", false);
  ASSERT_TRUE(lazy) << lazy.error().to_string();
  EXPECT_FALSE((*lazy)->documents_loaded());
  EXPECT_EQ((*lazy)->document_count().value(), 300u);
  EXPECT_EQ((*lazy)->postings("rare")->size(), 1u);
  std::vector<std::uint32_t> few{0, 5, 6, 7, 8, 299};
  auto few_rows = (*lazy)->row_addresses_of(few);
  ASSERT_TRUE(few_rows) << few_rows.error().to_string();
  EXPECT_EQ(*few_rows, (std::vector<std::uint64_t>{1ull << 32, (1ull << 32) | 15, (1ull << 32) | 18, (1ull << 32) | 21,
                                                   (1ull << 32) | 24, (1ull << 32) | 897}));
  EXPECT_FALSE((*lazy)->documents_loaded());
  std::vector<std::uint32_t> many(100);
  for (std::uint32_t i = 0; i < many.size(); ++i) many[i] = i * 3;
  auto many_rows = (*lazy)->row_addresses_of(many);
  ASSERT_TRUE(many_rows);
  EXPECT_EQ(many_rows->at(99), (1ull << 32) | 891);
  EXPECT_EQ(*(*lazy)->row_addresses_of(few), *few_rows);
  EXPECT_FALSE((*lazy)->documents_loaded());  // the token counts are read for scoring only
  // Scoring reads the corpus length and the hit documents only; the answers
  // match the whole table's, whether read in ranges or whole.
  auto total = (*lazy)->token_total();
  ASSERT_TRUE(total) << total.error().to_string();
  EXPECT_EQ(*total, 300u + 150u + 1u);
  auto some = (*lazy)->documents_of(few);
  ASSERT_TRUE(some) << some.error().to_string();
  EXPECT_EQ(some->row_addresses, *few_rows);
  EXPECT_EQ(some->lengths, (std::vector<std::uint32_t>{2, 1, 2, 1, 2, 2}));
  EXPECT_FALSE((*lazy)->documents_loaded());
  EXPECT_TRUE((*lazy)->documents_of({})->row_addresses.empty());
  auto most = (*lazy)->documents_of(many);
  ASSERT_TRUE(most);
  EXPECT_TRUE((*lazy)->documents_loaded());  // most of the table: read whole and kept
  EXPECT_EQ(most->row_addresses, *many_rows);
  EXPECT_EQ(most->lengths.at(2), 2u);  // document 6
  ASSERT_TRUE((*lazy)->load_documents());
  EXPECT_EQ((*lazy)->total_tokens(), 300u + 150u + 1u);
  EXPECT_EQ((*lazy)->document_length(299), 2u);
  for (const auto& bad : {std::vector<std::uint32_t>{300}, std::vector<std::uint32_t>{4, 4}}) {
    auto refused = (*reader)->row_addresses_of(bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(), Detail::invalid_data);
    auto lazy_refused = SegmentReader::open(*store, "_indices/abc", false).value()->documents_of(bad);
    ASSERT_FALSE(lazy_refused);
    EXPECT_EQ(lazy_refused.error().detail(), Detail::invalid_data);
  }
  std::filesystem::remove(dir / "_indices/abc/part_0_docs.lance");
  EXPECT_FALSE(SegmentReader::open(*store, "_indices/abc"));
  // Opened without its document table, a segment opens its other files as
  // calls first need them: a token its dictionary lacks needs none, and a
  // call needing a missing file fails as opening it at once would have.
  auto partial = SegmentReader::open(*store, "_indices/abc", false);
  ASSERT_TRUE(partial) << partial.error().to_string();
  EXPECT_TRUE((*partial)->posting_docs("absent").value().empty());
  EXPECT_EQ((*partial)->claimed_posting_count("rare").value(), 1u);  // the list table alone
  EXPECT_EQ((*partial)->params().value(), params);
  auto postings_without_docs = (*partial)->posting_docs("rare");
  auto count_without_docs = (*partial)->document_count();
  ASSERT_FALSE(postings_without_docs);
  ASSERT_FALSE(count_without_docs);
  for (const Error& failed : {postings_without_docs.error(), count_without_docs.error()}) {
    EXPECT_EQ(failed.detail(), Detail::not_found) << failed.to_string();
    EXPECT_NE(failed.to_string().find("open inverted index segment _indices/abc"), std::string::npos) << failed.to_string();
  }
  std::filesystem::remove(dir / "_indices/abc/part_0_invert.lance");
  std::filesystem::remove(dir / "_indices/abc/metadata.lance");
  auto bare = SegmentReader::open(*store, "_indices/abc", false);
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_TRUE((*bare)->hold_posting_list("absent").value() == std::nullopt);
  EXPECT_FALSE((*bare)->claimed_posting_count("common"));
  EXPECT_FALSE((*bare)->params());
  std::filesystem::remove_all(dir);
}

// A set of documents given as bits gives the addresses row_addresses_of
// gives for the listed documents, whether few or many and across the pieces
// the address column is streamed in; a set that does not fit the table is
// refused.
TEST(FtsSegment, MarkedDocumentsGiveTheAddressesOfTheirRows) {
  auto dir = std::filesystem::temp_directory_path() / ("fts-marked-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = objstore::open_object_store(dir.string());
  ASSERT_TRUE(store) << store.error().to_string();
  constexpr std::uint32_t kDocs = 70'000;  // past one streamed piece of 65,536 rows
  SegmentWriter writer;
  for (std::uint64_t i = 0; i < kDocs; ++i) writer.add_document(((i / 1000 + 1) << 32) | (i % 1000), {"common"});
  ASSERT_TRUE(writer.write(**store, "_indices/marked", fts::fts_index_params_jieba(std::nullopt)));
  auto reader = SegmentReader::open(*store, "_indices/marked", false);
  ASSERT_TRUE(reader) << reader.error().to_string();
  EXPECT_EQ((*reader)->claimed_posting_count("common").value(), kDocs);
  EXPECT_EQ((*reader)->claimed_posting_count("absent").value(), 0u);

  auto every = [](std::uint32_t step) {
    std::vector<std::uint32_t> docs;
    for (std::uint32_t d = 0; d < kDocs; d += step) docs.push_back(d);
    return docs;
  };
  const std::vector<std::pair<std::string, std::vector<std::uint32_t>>> cases = {
      {"none", {}},
      {"one", {12'345}},
      {"few around the piece boundary", {0, 65'535, 65'536, 69'999}},
      {"every third", every(3)},
      {"all", every(1)},
  };
  for (const auto& [name, docs] : cases) {
    std::vector<std::uint64_t> bits((kDocs + 63) / 64, 0);
    for (auto d : docs) bits[d / 64] |= std::uint64_t{1} << (d % 64);
    auto marked = (*reader)->row_addresses_of_marked(bits, docs.size());
    ASSERT_TRUE(marked) << name << ": " << marked.error().to_string();
    auto listed = (*reader)->row_addresses_of(docs);
    ASSERT_TRUE(listed) << name;
    EXPECT_EQ(*marked, *listed) << name;
    // Handed over in pieces, the same addresses in the same order.
    std::vector<std::uint64_t> streamed;
    ASSERT_TRUE((*reader)->for_each_row_address_of_marked(
        bits, docs.size(), [&](std::span<const std::uint64_t> piece) { streamed.insert(streamed.end(), piece.begin(), piece.end()); }))
        << name;
    EXPECT_EQ(streamed, *listed) << name;
    ASSERT_EQ(marked->size(), docs.size()) << name;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      ASSERT_EQ((*marked)[i], ((std::uint64_t{docs[i]} / 1000 + 1) << 32) | (docs[i] % 1000)) << name;
    }
  }
  EXPECT_FALSE((*reader)->documents_loaded());

  std::vector<std::uint64_t> all((kDocs + 63) / 64, ~std::uint64_t{0});
  all.back() = (std::uint64_t{1} << (kDocs % 64)) - 1;
  std::vector<std::uint64_t> past_the_table = all;
  past_the_table.back() |= std::uint64_t{1} << (kDocs % 64);
  const std::vector<std::pair<std::string, std::pair<std::vector<std::uint64_t>, std::size_t>>> refused = {
      {"a word short", {std::vector<std::uint64_t>(all.begin(), all.end() - 1), kDocs - kDocs % 64}},
      {"a bit past the table", {past_the_table, kDocs + 1}},
      {"more bits than counted", {all, kDocs - 1}},
      {"fewer bits than counted", {all, kDocs + 1}},
  };
  for (const auto& [name, set] : refused) {
    auto got = (*reader)->row_addresses_of_marked(set.first, set.second);
    ASSERT_FALSE(got) << name;
    EXPECT_EQ(got.error().detail(), Detail::invalid_data) << name;
    auto streamed = (*reader)->for_each_row_address_of_marked(set.first, set.second, [](std::span<const std::uint64_t>) {});
    ASSERT_FALSE(streamed) << name;
    EXPECT_EQ(streamed.error().detail(), Detail::invalid_data) << name;
  }

  // Held, the list tells each document and marks the same bits.
  auto held = (*reader)->hold_posting_list("common");
  ASSERT_TRUE(held) << held.error().to_string();
  ASSERT_TRUE(held->has_value());
  EXPECT_EQ((*held)->size(), kDocs);
  for (const std::uint32_t d : {0u, 127u, 128u, 65'536u, kDocs - 1}) EXPECT_EQ((*held)->contains(d).value(), true) << d;
  std::vector<std::uint64_t> held_bits((kDocs + 63) / 64, 0);
  ASSERT_TRUE((*held)->mark(held_bits));
  EXPECT_EQ(held_bits, all);
  std::vector<std::uint64_t> short_set((kDocs + 63) / 64 - 1, 0);
  auto wrong_size = (*held)->mark(short_set);
  ASSERT_FALSE(wrong_size);
  EXPECT_EQ(wrong_size.error().detail(), Detail::invalid_data);
  auto absent = (*reader)->hold_posting_list("absent");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  std::filesystem::remove_all(dir);
}

TEST(FtsSegment, RowAddressesFindTheirDocumentsOrNothing) {
  auto dir = std::filesystem::temp_directory_path() / ("fts-lookup-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = objstore::open_object_store(dir.string());
  ASSERT_TRUE(store) << store.error().to_string();
  // Rows of three fragments with gaps (every fifth row and fragment 2's
  // first rows are missing, as rows with null cells are): many pieces of
  // the address column, fragments of uneven density.
  std::vector<std::uint64_t> ascending;
  std::set<std::uint64_t> absent;
  for (std::uint64_t fragment : {0u, 2u, 5u}) {
    const std::uint64_t rows = fragment == 2 ? 300 : 4000;
    for (std::uint64_t row = 0; row < rows; ++row) {
      const std::uint64_t address = fragment << 32 | row;
      if (row % 5 == 4 || (fragment == 2 && row < 40)) {
        absent.insert(address);
      } else {
        ascending.push_back(address);
      }
    }
  }
  for (std::uint64_t address : {std::uint64_t{1} << 32, (std::uint64_t{5} << 32) | 4000, (std::uint64_t{9} << 32)}) {
    absent.insert(address);  // a fragment between, past the last row, past the last fragment
  }
  auto write = [&](const std::string& name, const std::vector<std::uint64_t>& addresses) {
    SegmentWriter writer;
    for (const std::uint64_t address : addresses) writer.add_document(address, {"word"});
    EXPECT_TRUE(writer.write(**store, "_indices/" + name, fts::fts_index_params_jieba(std::nullopt)));
    auto reader = SegmentReader::open(*store, "_indices/" + name, false);
    EXPECT_TRUE(reader) << reader.error().to_string();
    return reader ? std::move(*reader) : nullptr;
  };

  // Ascending, as this library writes: every address finds its document,
  // in any order of look-ups; absent ones find none.
  auto reader = write("ascending", ascending);
  ASSERT_TRUE(reader);
  std::vector<std::size_t> order(ascending.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(3));
  for (const std::size_t doc : order) {
    auto found = reader->document_of_address(ascending[doc]);
    ASSERT_TRUE(found) << found.error().to_string();
    ASSERT_EQ(*found, std::optional<std::uint32_t>(static_cast<std::uint32_t>(doc))) << ascending[doc];
  }
  for (const std::uint64_t address : absent) {
    auto found = reader->document_of_address(address);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, std::nullopt) << address;
  }
  EXPECT_FALSE(reader->documents_loaded());

  // Out of order (rotated within a piece or at a piece boundary, so that
  // every piece ascends, or reversed): an answer, when there is one, is
  // still the document holding the address.
  auto rotated = [&](std::size_t by) {
    std::vector<std::uint64_t> out(ascending.begin() + static_cast<std::ptrdiff_t>(by), ascending.end());
    out.insert(out.end(), ascending.begin(), ascending.begin() + static_cast<std::ptrdiff_t>(by));
    return out;
  };
  const std::vector<std::pair<std::string, std::vector<std::uint64_t>>> unordered_cases = {
      {"rotated", rotated(5000)},
      {"rotated at a piece", rotated(4096)},
      {"reversed", std::vector<std::uint64_t>(ascending.rbegin(), ascending.rend())}};
  for (const auto& [name, addresses] : unordered_cases) {
    auto unordered = write(name, addresses);
    ASSERT_TRUE(unordered);
    std::size_t unanswered = 0;
    for (const std::size_t doc : order) {
      auto found = unordered->document_of_address(addresses[doc]);
      ASSERT_TRUE(found) << found.error().to_string();
      if (!*found) {
        ++unanswered;
        continue;
      }
      EXPECT_EQ(**found, doc) << name;
    }
    EXPECT_GT(unanswered, 0u) << name;
  }
  std::filesystem::remove_all(dir);
}

TEST(FtsSegment, TokensAreFoundInSortedAndUnsortedDictionaries) {
  auto dir = std::filesystem::temp_directory_path() / ("fts-tokens-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = objstore::open_object_store(dir.string());
  ASSERT_TRUE(store) << store.error().to_string();
  // Long tokens that share their first eight bytes and more.
  const std::vector<std::string> words = {"b", "bb", "c", "清华", "a", "ba", "abcdefgh2", "abcdefgh", "abcdefgh10",
                                          "abcdefgh1"};
  SegmentWriter writer;
  for (std::uint64_t i = 0; i < words.size(); ++i) {
    std::vector<std::string> tokens(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i + 1));
    writer.add_document(i, tokens);
  }
  ASSERT_TRUE(writer.write(**store, "_indices/t", fts::fts_index_params_jieba(std::nullopt)));
  auto expect_lookups = [&](const char* form) {
    auto reader = SegmentReader::open(*store, "_indices/t");
    ASSERT_TRUE(reader) << form << ": " << reader.error().to_string();
    for (std::size_t w = 0; w < words.size(); ++w) {
      auto docs = (*reader)->posting_docs(words[w]);
      ASSERT_TRUE(docs) << form << " " << words[w];
      EXPECT_EQ(docs->size(), words.size() - w) << form << " " << words[w];
    }
    for (const char* absent : {"", "0", "aa", "bc", "zzz", "清", "abcdefg", "abcdefgh0", "abcdefgh11"}) {
      EXPECT_TRUE((*reader)->posting_docs(absent)->empty()) << form << " " << absent;
      EXPECT_TRUE((*reader)->postings(absent)->empty()) << form << " " << absent;
    }
  };
  expect_lookups("sorted");
  // Another writer may store its dictionary in any order: the same tokens
  // name the same postings.
  auto tokens_file = LanceFileReader::open(*store, "_indices/t/part_0_tokens.lance");
  ASSERT_TRUE(tokens_file) << tokens_file.error().to_string();
  auto text = (*tokens_file)->read_column(0, {PhysicalKind::variable, 0}, 0, words.size());
  auto ids = (*tokens_file)->read_column(1, {PhysicalKind::fixed, 4}, 0, words.size());
  ASSERT_TRUE(text && ids);
  // The dictionary rewritten with its entries in the order `order` gives.
  auto rewrite = [&](const std::vector<std::size_t>& order, FileWriteOptions options = {}) {
    ColumnData reordered_text{PhysicalKind::variable, 0, words.size()};
    ColumnData reordered_ids{PhysicalKind::fixed, 4, words.size()};
    reordered_text.offsets.push_back(0);
    for (const std::size_t i : order) {
      reordered_text.values += text->values.substr(text->offsets[i], text->offsets[i + 1] - text->offsets[i]);
      reordered_text.offsets.push_back(reordered_text.values.size());
      reordered_ids.values += ids->values.substr(i * 4, 4);
    }
    auto bytes = encode_lance_file({test_field(0, "_token", "string"), test_field(1, "_token_id", "uint32")}, {},
                                   {{reordered_text}, {reordered_ids}}, words.size(), options);
    ASSERT_TRUE(bytes) << bytes.error().to_string();
    ASSERT_TRUE((*store)->put("_indices/t/part_0_tokens.lance", *bytes));
  };
  std::vector<std::size_t> order(words.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
  rewrite(order);
  expect_lookups("unsorted");
  // Sorted but for two neighbours that differ only past their eighth byte.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::size_t swapped = 0;
  for (; swapped + 1 < order.size(); ++swapped) {
    const std::string_view a(text->values.data() + text->offsets[swapped], text->offsets[swapped + 1] - text->offsets[swapped]);
    if (a == "abcdefgh10") break;
  }
  ASSERT_LT(swapped + 1, order.size());
  std::swap(order[swapped], order[swapped + 1]);
  rewrite(order);
  expect_lookups("sorted but for a pair of long tokens");
  // Dictionaries whose pages must be decoded (compressed bytes, several
  // pages a column) answer as those read as they are stored.
  const std::vector<std::pair<const char*, FileWriteOptions>> layouts = {
      {"compressed", FileWriteOptions{.zstd_bytes = true}},
      {"small pages", FileWriteOptions{.max_page_bytes = 16}},
  };
  for (const auto& [layout, options] : layouts) {
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    rewrite(order, options);
    expect_lookups(layout);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = order.size() - 1 - i;
    rewrite(order, options);
    expect_lookups(layout);
  }
  std::filesystem::remove_all(dir);
}

TEST(FtsSegment, ADictionaryWithBrokenEndsFailsToOpen) {
  auto dir = std::filesystem::temp_directory_path() / ("fts-ends-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto store = objstore::open_object_store(dir.string());
  ASSERT_TRUE(store) << store.error().to_string();
  SegmentWriter writer;
  writer.add_document(0, {"alpha", "beta", "gamma", "delta"});
  ASSERT_TRUE(writer.write(**store, "_indices/t", fts::fts_index_params_jieba(std::nullopt)));
  const std::string path = "_indices/t/part_0_tokens.lance";
  auto written = (*store)->read(path);
  ASSERT_TRUE(written) << written.error().to_string();
  std::uint64_t ends_at = 0;
  {
    auto file = LanceFileReader::open(*store, path);
    ASSERT_TRUE(file) << file.error().to_string();
    ASSERT_EQ((*file)->metadata().rows, 4u);
    ends_at = (*file)->metadata().columns[0].pages[0].buffer_offsets[0];
  }
  auto set_end = [](std::string& bytes, std::uint64_t at, std::uint64_t value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
  };
  // Each change to the token ends (8-byte integers, one per token).
  const std::vector<std::pair<std::string, std::function<void(std::string&)>>> changes = {
      {"past the text", [&](std::string& b) { set_end(b, ends_at + 3 * 8, 1000); }},
      {"descending", [&](std::string& b) { set_end(b, ends_at + 8, 1); }},
      {"far past the text", [&](std::string& b) { set_end(b, ends_at, std::uint64_t{1} << 62); }},
  };
  for (const auto& [name, change] : changes) {
    std::string bytes = *written;
    change(bytes);
    ASSERT_TRUE((*store)->put(path, bytes));
    auto reader = SegmentReader::open(*store, "_indices/t");
    ASSERT_FALSE(reader) << name;
    EXPECT_NE(reader.error().to_string().find("_indices/t"), std::string::npos) << name << ": " << reader.error().to_string();
  }
  // Unchanged, it opens and finds its tokens.
  ASSERT_TRUE((*store)->put(path, *written));
  auto reader = SegmentReader::open(*store, "_indices/t");
  ASSERT_TRUE(reader) << reader.error().to_string();
  for (const char* token : {"alpha", "beta", "gamma", "delta"}) EXPECT_EQ((*reader)->posting_docs(token)->size(), 1u) << token;
  std::filesystem::remove_all(dir);
}

}  // namespace fts_segment_test
}  // namespace corvane::lance::inverted
