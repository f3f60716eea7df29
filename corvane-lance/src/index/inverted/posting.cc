#include "corvane-lance/src/index/inverted/posting.h"

#include <bit>
#include <cstring>

namespace corvane::lance::inverted {

namespace posting_detail {

template <class T>
void put_le(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
template <class T>
T get_le(std::string_view in, std::size_t at) {
  T v{};
  std::memcpy(&v, in.data() + at, sizeof(T));
  return v;
}

Status bad_block(std::string_view why) {
  return std::unexpected(Error(Detail::invalid_data, "invalid posting block: " + std::string(why)));
}

}  // namespace posting_detail

namespace pdt = posting_detail;

std::uint8_t bits_needed(std::span<const std::uint32_t> values) {
  std::uint32_t all = 0;
  for (auto v : values) all |= v;
  return static_cast<std::uint8_t>(32 - std::countl_zero(all));
}

void bitpack4x(std::span<const std::uint32_t, kPostingBlockSize> values, std::uint8_t bits, std::string& out) {
  if (bits == 0) return;
  std::uint32_t words[32 * 4] = {};
  for (std::size_t i = 0; i < kPostingBlockSize; ++i) {
    std::size_t lane = i % 4;
    std::size_t bit = (i / 4) * bits;
    std::uint64_t v = values[i] & (bits == 32 ? 0xFFFFFFFFu : ((1u << bits) - 1));
    std::size_t word = bit / 32, shift = bit % 32;
    words[word * 4 + lane] |= static_cast<std::uint32_t>(v << shift);
    if (shift + bits > 32) words[(word + 1) * 4 + lane] |= static_cast<std::uint32_t>(v >> (32 - shift));
  }
  for (std::size_t w = 0; w < std::size_t{bits} * 4; ++w) pdt::put_le(out, words[w]);
}

void bitunpack4x(std::string_view in, std::uint8_t bits, std::span<std::uint32_t, kPostingBlockSize> out) {
  if (bits == 0) {
    for (auto& v : out) v = 0;
    return;
  }
  const std::uint64_t mask = bits == 32 ? 0xFFFFFFFFull : ((1ull << bits) - 1);
  // Each lane is a stream of `bits` words holding its 32 values back to
  // back: values are taken from a bit buffer refilled a word at a time.
  for (std::size_t lane = 0; lane < 4; ++lane) {
    std::uint64_t buffer = 0;
    unsigned held = 0;
    std::size_t word = 0;
    for (std::size_t k = 0; k < kPostingBlockSize / 4; ++k) {
      if (held < bits) {
        buffer |= std::uint64_t{pdt::get_le<std::uint32_t>(in, (word * 4 + lane) * 4)} << held;
        held += 32;
        ++word;
      }
      out[k * 4 + lane] = static_cast<std::uint32_t>(buffer & mask);
      buffer >>= bits;
      held -= bits;
    }
  }
}

std::vector<std::string> encode_posting_blocks(std::span<const PostingEntry> entries, float block_max_score) {
  std::vector<std::string> blocks;
  std::size_t full = entries.size() / kPostingBlockSize;
  for (std::size_t b = 0; b < full; ++b) {
    auto part = entries.subspan(b * kPostingBlockSize, kPostingBlockSize);
    std::uint32_t deltas[kPostingBlockSize], freqs[kPostingBlockSize];
    std::uint32_t prev = part[0].doc;
    for (std::size_t i = 0; i < kPostingBlockSize; ++i) {
      deltas[i] = part[i].doc - prev;
      prev = part[i].doc;
      freqs[i] = part[i].frequency;
    }
    std::string block;
    pdt::put_le(block, block_max_score);
    pdt::put_le(block, part[0].doc);
    auto db = bits_needed(deltas);
    block.push_back(static_cast<char>(db));
    bitpack4x(deltas, db, block);
    auto fb = bits_needed(freqs);
    block.push_back(static_cast<char>(fb));
    bitpack4x(freqs, fb, block);
    blocks.push_back(std::move(block));
  }
  auto tail = entries.subspan(full * kPostingBlockSize);
  if (!tail.empty()) {
    std::string block;
    pdt::put_le(block, block_max_score);
    for (const auto& e : tail) pdt::put_le(block, e.doc);
    for (const auto& e : tail) pdt::put_le(block, e.frequency);
    blocks.push_back(std::move(block));
  }
  return blocks;
}

namespace posting_detail {

// Decodes one block, handing each entry to `sink(doc, frequency)`; the
// frequencies of a full block are unpacked only `with_frequencies`, but
// their bounds are checked either way.
template <class Sink>
Status decode_block(std::string_view block, bool full_block, bool with_frequencies, Sink&& sink) {
  if (block.size() < 4) return bad_block("shorter than its max score");
  std::string_view rest = block.substr(4);
  if (!full_block) {
    if (rest.size() % 8 != 0) return bad_block("tail size is not a multiple of 8");
    std::size_t n = rest.size() / 8;
    for (std::size_t i = 0; i < n; ++i) sink(get_le<std::uint32_t>(rest, 4 * i), get_le<std::uint32_t>(rest, 4 * (n + i)));
    return {};
  }
  if (rest.size() < 5) return bad_block("full block too short");
  std::uint32_t doc = get_le<std::uint32_t>(rest, 0);
  auto db = static_cast<std::uint8_t>(rest[4]);
  if (db > 32 || rest.size() < 5 + std::size_t{db} * 16 + 1) return bad_block("doc ids truncated");
  std::uint32_t deltas[kPostingBlockSize], freqs[kPostingBlockSize] = {};
  bitunpack4x(rest.substr(5), db, deltas);
  std::size_t at = 5 + std::size_t{db} * 16;
  auto fb = static_cast<std::uint8_t>(rest[at]);
  if (fb > 32 || rest.size() < at + 1 + std::size_t{fb} * 16) return bad_block("frequencies truncated");
  if (with_frequencies) bitunpack4x(rest.substr(at + 1), fb, freqs);
  for (std::size_t i = 0; i < kPostingBlockSize; ++i) {
    doc += deltas[i];
    sink(doc, freqs[i]);
  }
  return {};
}

}  // namespace posting_detail

Status decode_posting_block(std::string_view block, bool full_block, std::vector<PostingEntry>& out) {
  return pdt::decode_block(block, full_block, true,
                           [&](std::uint32_t doc, std::uint32_t frequency) { out.push_back({doc, frequency}); });
}

Status decode_posting_block_docs(std::string_view block, bool full_block, std::vector<std::uint32_t>& docs) {
  return pdt::decode_block(block, full_block, false, [&](std::uint32_t doc, std::uint32_t) { docs.push_back(doc); });
}

}  // namespace corvane::lance::inverted
