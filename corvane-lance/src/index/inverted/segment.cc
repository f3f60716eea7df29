#include "corvane-lance/src/index/inverted/segment.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <functional>
#include <map>
#include <type_traits>

#include <fmt/format.h>

#include "corvane-arrow/src/type/field.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-lance/src/format/jsonb.h"
#include "corvane-lance/src/format/protowire.h"
#include "corvane-lance/src/format/roaring.h"
#include "corvane-lance/src/fts/jieba_segmenter.h"

namespace corvane::lance::inverted {

namespace inverted_segment_detail {

constexpr std::string_view kMetadataFile = "metadata.lance";
constexpr std::string_view kTokensFile = "part_0_tokens.lance";
constexpr std::string_view kDocsFile = "part_0_docs.lance";
constexpr std::string_view kInvertFile = "part_0_invert.lance";
// An upper bound of any one token's BM25 score (idf stays below 23 for fewer
// than 2^32 documents, times k1 + 1), so that readers pruning by it lose nothing.
constexpr float kMaxScoreBound = 100.0f;

LanceField flat_field(std::int32_t id, std::string name, std::string logical_type, std::int32_t parent = -1) {
  LanceField f;
  f.id = id;
  f.parent_id = parent;
  f.name = std::move(name);
  f.logical_type = std::move(logical_type);
  f.nullable = true;
  f.legacy_encoding = (f.logical_type == "string" || f.logical_type == "large_binary" || f.logical_type == "binary") ? 2 : 1;
  return f;
}

template <class T>
ColumnData fixed_column(const std::vector<T>& values) {
  ColumnData c;
  c.kind = PhysicalKind::fixed;
  c.byte_width = sizeof(T);
  c.length = values.size();
  c.values.resize(values.size() * sizeof(T));
  if (!values.empty()) std::memcpy(c.values.data(), values.data(), c.values.size());
  return c;
}

ColumnData variable_column(const std::vector<std::string>& values) {
  ColumnData c;
  c.kind = PhysicalKind::variable;
  c.length = values.size();
  c.offsets.reserve(values.size() + 1);
  c.offsets.push_back(0);
  for (const auto& v : values) {
    c.values += v;
    c.offsets.push_back(c.values.size());
  }
  return c;
}

// Document columns are read in pieces of this many rows: each piece reuses
// the heap block of the one before, where reading a column whole would
// fault in fresh pages for every copy of it.
constexpr std::uint64_t kPieceRows = 1 << 16;
// Pieces of a column streamed only to pick some of its rows are smaller:
// they stay below the size the allocator maps afresh for every block, so
// one block serves every piece, and they stay below the rows per windowed
// read past which a reader decodes a whole page instead.
constexpr std::uint64_t kStreamPieceRows = 12288;

// Calls `sink` with the values of rows [offset, offset + count) of the
// fixed `width`-byte column `column` of `file`, a piece at a time, each
// piece read through byte ranges when its encoding allows and from its
// decoded page otherwise.
Status for_each_fixed_piece(LanceFileReader& file, std::size_t column, std::uint32_t width, std::string_view what,
                            std::uint64_t offset, std::uint64_t count,
                            const std::function<void(const char* values, std::uint64_t rows)>& sink,
                            std::uint64_t piece_rows = kPieceRows) {
  const DecodeTarget target{PhysicalKind::fixed, width};
  for (std::uint64_t at = offset; at < offset + count;) {
    const std::uint64_t rows = std::min(piece_rows, offset + count - at);
    CORVANE_ASSIGN_OR_RETURN(auto window, file.read_column_window(column, target, at, rows));
    ColumnData piece;
    if (window) {
      piece = std::move(*window);
    } else {
      CORVANE_ASSIGN_OR_RETURN(piece, file.read_column(column, target, at, rows));
    }
    if (piece.kind != PhysicalKind::fixed || piece.byte_width != width || piece.length != rows ||
        piece.values.size() / width < rows)
      return std::unexpected(Error(Detail::invalid_data, fmt::format("index column {} is not {}-byte values", what, width)));
    sink(piece.values.data(), rows);
    at += rows;
  }
  return {};
}

// Rows [offset, offset + count) of the fixed column `column` into `out`
// (room for `count` values of T).
template <class T>
Status read_fixed_rows(LanceFileReader& file, std::size_t column, std::string_view what, std::uint64_t offset,
                       std::uint64_t count, T* out) {
  std::uint64_t done = 0;
  return for_each_fixed_piece(file, column, sizeof(T), what, offset, count, [&](const char* values, std::uint64_t rows) {
    std::memcpy(out + done, values, rows * sizeof(T));
    done += rows;
  });
}

// Runs of nearby document rows [first, last + 1), ascending.
using DocumentRuns = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Appends the values of the fixed column `column` at rows `docs` (ascending,
// each inside one of `runs`) to `out`, reading one byte range per run.
template <class T>
Status read_rows_in_runs(LanceFileReader& file, std::size_t column, std::string_view what, const DocumentRuns& runs,
                         std::span<const std::uint32_t> docs, std::vector<T>& out) {
  std::vector<T> run_values;
  std::size_t next = 0;
  for (const auto& [first, end] : runs) {
    run_values.resize(end - first);
    CORVANE_TRY(read_fixed_rows(file, column, what, first, end - first, run_values.data()));
    for (; next < docs.size() && docs[next] < end; ++next) out.push_back(run_values[docs[next] - first]);
  }
  return {};
}

// Posting blocks are read a token at a time: small pages keep a look-up from
// decoding much more than the token's own blocks.
constexpr std::uint64_t kInvertPageBytes = 64 << 10;

Status put_file(objstore::ObjectStore& store, std::string_view dir, std::string_view name,
                const std::vector<LanceField>& fields, const std::vector<std::pair<std::string, std::string>>& metadata,
                const std::vector<FileColumnInput>& columns, std::uint64_t rows, FileWriteOptions options = {}) {
  CORVANE_ASSIGN_OR_RETURN(auto bytes, encode_lance_file(fields, metadata, columns, rows, options));
  std::string path = fmt::format("{}/{}", dir, name);
  auto put = store.put(path, bytes);
  if (!put) return std::unexpected(std::move(put.error()).context(fmt::format("write index file {}", path)));
  return {};
}

Result<std::unique_ptr<LanceFileReader>> open_file(const std::shared_ptr<objstore::ObjectStore>& store,
                                                    std::string_view dir, std::string_view name) {
  return LanceFileReader::open(store, fmt::format("{}/{}", dir, name));
}

// a < b bytewise, as std::string_view compares; inline, because the
// dictionary's tokens are short and a library call per pair costs more
// than the bytes they share. Neighbours in a sorted dictionary share long
// prefixes: those are compared eight bytes at a time (big-endian words
// order as their bytes do).
inline bool bytes_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x, y;
    std::memcpy(&x, a.data() + i, sizeof x);
    std::memcpy(&y, b.data() + i, sizeof y);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(x) < __builtin_bswap64(y);
      return x < y;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

// The first eight bytes of the `length` bytes at `data` as a big-endian
// word, zero past their end; `readable` bytes (at least `length`) may be
// read there. Two such words, when they differ, order as the bytes do.
inline std::uint64_t leading_word(const char* data, std::uint64_t length, std::uint64_t readable) {
  std::uint64_t word = 0;
  if (readable >= sizeof word) {
    std::memcpy(&word, data, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  } else {
    for (std::uint64_t i = 0; i < readable; ++i) word |= std::uint64_t{static_cast<unsigned char>(data[i])} << (56 - 8 * i);
  }
  return length >= sizeof word ? word : word & ~(~std::uint64_t{0} >> (8 * length));
}

// The end of token i of a dictionary whose ends are stored as 8-byte
// little-endian integers at `ends` (not necessarily aligned).
inline std::uint64_t token_end(const char* ends, std::uint64_t i) {
  std::uint64_t end;
  std::memcpy(&end, ends + i * sizeof end, sizeof end);
  if constexpr (std::endian::native == std::endian::big) end = __builtin_bswap64(end);
  return end;
}

// Whether the `n` ranges of a dictionary, token 0 being [start, end 0) and
// token i [end i - 1, end i), all lie within `size` bytes: the ends never
// descend and the last is at most `size`. No early exit, so that the loop
// is a few vector instructions per end.
inline bool offsets_within(std::uint64_t start, const char* ends, std::uint64_t n, std::uint64_t size) {
  if (n == 0) return start <= size;
  bool descends = start > token_end(ends, 0);
  for (std::uint64_t i = 1; i < n; ++i) descends |= token_end(ends, i - 1) > token_end(ends, i);
  return !descends && token_end(ends, n - 1) <= size;
}

// Whether the `n` tokens (laid out as for offsets_within, all within the
// `size` at `bytes`) ascend bytewise, equal neighbours allowed. Most
// neighbours differ within their first eight bytes, compared as one word;
// the rest are compared whole.
inline bool tokens_ascend(const char* bytes, std::uint64_t size, std::uint64_t start, const char* ends,
                          std::uint64_t n) {
  if (n < 2) return true;
  auto word_of = [&](std::uint64_t begin, std::uint64_t length) {
    if (begin + sizeof(std::uint64_t) > size) return leading_word(bytes + begin, length, size - begin);
    std::uint64_t word;
    std::memcpy(&word, bytes + begin, sizeof word);
    if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
    return length >= sizeof word ? word : word & ~(~std::uint64_t{0} >> (8 * length));
  };
  std::uint64_t begin = start, end = token_end(ends, 0);
  std::uint64_t previous_word = word_of(begin, end - begin);
  for (std::uint64_t i = 1; i < n; ++i) {
    const std::uint64_t previous_begin = begin;
    begin = end;
    end = token_end(ends, i);
    const std::uint64_t word = word_of(begin, end - begin);
    if (word <= previous_word) {
      if (word < previous_word) return false;
      const std::string_view token(bytes + begin, end - begin);
      const std::string_view previous(bytes + previous_begin, begin - previous_begin);
      if (bytes_less(token, previous)) return false;
    }
    previous_word = word;
  }
  return true;
}

Result<std::size_t> column_named(const LanceFileReader& file, std::string_view name) {
  std::size_t column = 0;
  for (const auto& f : file.metadata().fields) {
    if (f.name == name && f.parent_id == -1) return column;
    ++column;
  }
  return std::unexpected(Error(Detail::invalid_data, fmt::format("index file lacks column {}", name)));
}

// Every row of the top-level column `name` of `file`: through byte ranges
// when its encoding allows (read once, nothing decoded twice or cached),
// from its decoded pages otherwise.
Result<ColumnData> read_named(LanceFileReader& file, std::string_view name, DecodeTarget target) {
  CORVANE_ASSIGN_OR_RETURN(auto column, column_named(file, name));
  const std::uint64_t rows = file.metadata().rows;
  CORVANE_ASSIGN_OR_RETURN(auto window, file.read_column_window(column, target, 0, rows));
  if (window) return std::move(*window);
  return file.read_column(column, target, 0, rows);
}

// The token dictionary as stored: token i is [end i - 1, end i) of the text
// (token 0 starts at 0), each end an 8-byte little-endian integer, each id
// a 4-byte one, all views into `bytes`.
struct StoredDictionary {
  std::string bytes;
  std::uint64_t ends = 0;  // where in `bytes` the ends start
  std::uint64_t text = 0;
  std::uint64_t text_size = 0;
  std::uint64_t ids = 0;
};

// The `count` tokens and ids of a tokens file read as they are stored, in
// one read of the bytes holding them and without decoding them into
// copies. nullopt when the file is not in the one plain shape this reads
// (each column one page of flat, uncompressed buffers lying together, no
// nulls, ends ascending within the text): the columns are decoded then, as
// any other file's.
std::optional<StoredDictionary> read_stored_dictionary(LanceFileReader& file, std::size_t token_column,
                                                       std::size_t id_column, std::uint64_t count) {
  const FileMetadata& metadata = file.metadata();
  if (count == 0 || token_column >= metadata.columns.size() || id_column >= metadata.columns.size())
    return std::nullopt;
  const ColumnInfo& tokens = metadata.columns[token_column];
  const ColumnInfo& ids = metadata.columns[id_column];
  if (tokens.blob || ids.blob || tokens.pages.size() != 1 || ids.pages.size() != 1) return std::nullopt;
  const PageInfo& token_page = tokens.pages[0];
  const PageInfo& id_page = ids.pages[0];
  if (token_page.rows != count || id_page.rows != count) return std::nullopt;
  const std::optional<PlainPageBytes> token_bytes = plain_page_bytes(token_page);
  const std::optional<PlainPageBytes> id_bytes = plain_page_bytes(id_page);
  if (!token_bytes || !token_bytes->binary || token_bytes->value_bits != 64) return std::nullopt;
  if (!id_bytes || id_bytes->binary || id_bytes->value_bits != 32) return std::nullopt;
  const std::uint64_t null_adjustment = token_bytes->null_adjustment;
  const std::pair<std::uint64_t, std::uint64_t> ends{token_bytes->values_offset, token_bytes->values_size};
  const std::pair<std::uint64_t, std::uint64_t> text{token_bytes->bytes_offset, token_bytes->bytes_size};
  const std::pair<std::uint64_t, std::uint64_t> id_range{id_bytes->values_offset, id_bytes->values_size};
  // Sizes far past any real file's keep the sums below from overflowing.
  constexpr std::uint64_t kMostBytes = std::uint64_t{1} << 48;
  if (count > kMostBytes / 8 || ends.second < count * 8 || id_range.second < count * 4) return std::nullopt;
  for (const auto& range : {ends, text, id_range}) {
    if (range.first > kMostBytes || range.second > kMostBytes) return std::nullopt;
  }
  const std::uint64_t low = std::min({ends.first, text.first, id_range.first});
  const std::uint64_t high =
      std::max({ends.first + count * 8, text.first + text.second, id_range.first + count * 4});
  // The buffers lie together (a few bytes of alignment apart), so that the
  // one read takes little else.
  constexpr std::uint64_t kMostGapBytes = 4096;
  if (high > metadata.file_size || high - low > count * 12 + text.second + kMostGapBytes) return std::nullopt;
  auto bytes = file.read_range(low, high - low);
  if (!bytes || bytes->size() != high - low) return std::nullopt;
  StoredDictionary out;
  out.bytes = std::move(*bytes);
  out.ends = ends.first - low;
  out.text = text.first - low;
  out.text_size = text.second;
  out.ids = id_range.first - low;
  // Ends marking nulls, or out of order, are the decoder's to answer.
  const char* const stored_ends = out.bytes.data() + out.ends;
  if (!offsets_within(0, stored_ends, count, out.text_size)) return std::nullopt;
  if (null_adjustment > 0 && token_end(stored_ends, count - 1) >= null_adjustment) return std::nullopt;
  return out;
}

}  // namespace inverted_segment_detail

namespace isd = inverted_segment_detail;

Result<fts::Tokenizer> make_index_tokenizer(const InvertedIndexParams& params) {
  std::shared_ptr<const fts::JiebaModel> model;
  if (params.base_tokenizer == "jieba/default") {
    CORVANE_ASSIGN_OR_RETURN(model, fts::JiebaModel::bundled());
  }
  return fts::Tokenizer::make(params, std::move(model));
}

Status tokenize_cell_into(const fts::Tokenizer& tokenizer, const arrow::Array& column, std::int64_t row, bool jsonb,
                          const FullTextCellText& cell_text, fts::TokenList& out, std::string& converted) {
  if (column.is_null(row)) return {};
  auto any = column.as<arrow::AnyBinaryArray>();
  if (!any) return std::unexpected(Error(ErrorKind::invalid_request, "full-text indexes need a text or JSON column"));
  std::string_view cell = any->view(row);
  if (!jsonb) {
    if (cell_text) {
      CORVANE_ASSIGN_OR_RETURN(std::optional<std::string> instead, cell_text(cell));
      if (instead) return tokenizer.tokenize_into(*instead, out);
    }
    return tokenizer.tokenize_into(cell, out);
  }
  CORVANE_ASSIGN_OR_RETURN(converted, jsonb_to_text(cell));
  return tokenizer.tokenize_into(converted, out);
}

Result<std::vector<std::string>> tokenize_cell(const fts::Tokenizer& tokenizer, const arrow::Array& column,
                                               std::int64_t row, bool jsonb, const FullTextCellText& cell_text) {
  fts::TokenList tokens;
  std::string converted;
  CORVANE_TRY(tokenize_cell_into(tokenizer, column, row, jsonb, cell_text, tokens, converted));
  return tokens.to_strings();
}

std::optional<std::uint32_t> SegmentWriter::find_token(std::string_view token, std::uint64_t hash) const {
  if (token_slots_.empty()) return std::nullopt;
  const std::size_t mask = token_slots_.size() - 1;
  for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
    const TokenSlot& slot = token_slots_[at];
    if (slot.id_plus_one == 0) return std::nullopt;
    if (slot.hash == hash && tokens_[slot.id_plus_one - 1] == token) return slot.id_plus_one - 1;
  }
}

std::uint32_t SegmentWriter::new_token(std::string_view token, std::uint64_t hash) {
  if (token_slots_.empty()) token_slots_.resize(1024);
  std::size_t mask = token_slots_.size() - 1;
  const auto id = static_cast<std::uint32_t>(tokens_.size());
  tokens_.emplace_back(token);
  if (id % kListsPerChunk == 0) posting_chunks_.push_back(std::make_unique<PostingListBuilder[]>(kListsPerChunk));
  if (tokens_.size() * 2 > token_slots_.size()) {
    // Grow, putting every token back.
    std::vector<TokenSlot> grown(token_slots_.size() * 2);
    mask = grown.size() - 1;
    for (const TokenSlot& slot : token_slots_) {
      if (slot.id_plus_one == 0) continue;
      std::size_t at = slot.hash & mask;
      while (grown[at].id_plus_one != 0) at = (at + 1) & mask;
      grown[at] = slot;
    }
    token_slots_ = std::move(grown);
  }
  std::size_t at = hash & mask;
  while (token_slots_[at].id_plus_one != 0) at = (at + 1) & mask;
  token_slots_[at] = {hash, id + 1};
  return id;
}

std::uint32_t SegmentWriter::token_id(std::string_view token, std::uint64_t hash) {
  if (auto known = find_token(token, hash)) return *known;
  return new_token(token, hash);
}

void SegmentWriter::add_document(std::uint64_t row_address, const std::vector<std::string>& tokens) {
  std::vector<std::string_view> sorted(tokens.begin(), tokens.end());
  std::sort(sorted.begin(), sorted.end());
  add_sorted_document(row_address, sorted);
}

void SegmentWriter::add_sorted_document(std::uint64_t row_address, std::span<const std::string_view> sorted) {
  auto doc = static_cast<std::uint32_t>(row_addresses_.size());
  row_addresses_.push_back(row_address);
  lengths_.push_back(static_cast<std::uint32_t>(sorted.size()));
  // Distinct tokens with their counts.
  for (std::size_t i = 0; i < sorted.size();) {
    std::size_t j = i + 1;
    while (j < sorted.size() && sorted[j] == sorted[i]) ++j;
    const auto n = static_cast<std::uint32_t>(j - i);
    postings(token_id(sorted[i], token_hash(sorted[i]))).add({doc, n}, isd::kMaxScoreBound);
    i = j;
  }
}

void SegmentWriter::add_hashed_document(std::uint64_t row_address, std::span<const HashedTokenCount> distinct,
                                        std::uint32_t length) {
  auto doc = static_cast<std::uint32_t>(row_addresses_.size());
  row_addresses_.push_back(row_address);
  lengths_.push_back(length);
  // With the hashes known up front, the table slots of the tokens a few
  // places ahead are fetched into the cache while this one is looked up.
  constexpr std::size_t kAhead = 4;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    if (i + kAhead < distinct.size() && !token_slots_.empty())
      __builtin_prefetch(&token_slots_[distinct[i + kAhead].hash & (token_slots_.size() - 1)]);
    const HashedTokenCount& entry = distinct[i];
    if (auto id = find_token(entry.token, entry.hash)) {
      postings(*id).add({doc, entry.count}, isd::kMaxScoreBound);
    } else {
      unseen_.push_back(&entry);
    }
  }
  // Tokens first seen in this document take their ids in bytewise order,
  // as when the whole document comes sorted; past the first documents
  // they are few, so sorting only them spares sorting every document.
  std::sort(unseen_.begin(), unseen_.end(),
            [](const HashedTokenCount* a, const HashedTokenCount* b) { return a->token < b->token; });
  for (const HashedTokenCount* entry : unseen_)
    postings(new_token(entry->token, entry->hash)).add({doc, entry->count}, isd::kMaxScoreBound);
  unseen_.clear();  // its pointers are into `distinct`
}

Status SegmentWriter::write(objstore::ObjectStore& store, std::string_view dir, const InvertedIndexParams& params) const {
  using isd::flat_field;
  // Tokens sorted bytewise: readers build an ordered token map from them.
  std::vector<std::uint32_t> ids(tokens_.size());
  for (std::uint32_t i = 0; i < ids.size(); ++i) ids[i] = i;
  std::sort(ids.begin(), ids.end(), [&](std::uint32_t a, std::uint32_t b) { return tokens_[a] < tokens_[b]; });
  ColumnData sorted;
  sorted.kind = PhysicalKind::variable;
  sorted.length = ids.size();
  sorted.offsets.reserve(ids.size() + 1);
  sorted.offsets.push_back(0);
  for (auto id : ids) {
    sorted.values += tokens_[id];
    sorted.offsets.push_back(sorted.values.size());
  }
  CORVANE_TRY(isd::put_file(store, dir, isd::kTokensFile,
                            {flat_field(0, "_token", "string"), flat_field(1, "_token_id", "uint32")}, {},
                            {{std::move(sorted)}, {isd::fixed_column(ids)}}, tokens_.size()));
  CORVANE_TRY(isd::put_file(store, dir, isd::kDocsFile,
                            {flat_field(0, "_rowid", "uint64"), flat_field(1, "_num_tokens", "uint32")}, {},
                            {{isd::fixed_column(row_addresses_)}, {isd::fixed_column(lengths_)}}, row_addresses_.size()));
  // Postings: one list of blocks per token, most of them packed already as
  // the documents came in.
  ColumnData blocks;
  blocks.kind = PhysicalKind::variable;
  std::size_t block_bytes = 0;
  for (std::uint32_t id = 0; id < tokens_.size(); ++id) block_bytes += postings(id).encoded_size();
  blocks.values.reserve(block_bytes);
  blocks.offsets.push_back(0);
  std::vector<std::uint64_t> ends;
  std::vector<float> max_scores;
  std::vector<std::uint32_t> lengths;
  ends.reserve(tokens_.size());
  max_scores.reserve(tokens_.size());
  lengths.reserve(tokens_.size());
  for (std::uint32_t id = 0; id < tokens_.size(); ++id) {
    const PostingListBuilder& list = postings(id);
    list.append_blocks(isd::kMaxScoreBound, blocks.values, blocks.offsets);
    ends.push_back(blocks.offsets.size() - 1);
    max_scores.push_back(isd::kMaxScoreBound);
    lengths.push_back(static_cast<std::uint32_t>(list.size()));
  }
  blocks.length = blocks.offsets.size() - 1;
  // Moved in, not listed in braces: a braced list would copy every block.
  std::vector<FileColumnInput> invert_columns(4);
  invert_columns[0].data = isd::fixed_column(ends);
  invert_columns[0].list = true;
  invert_columns[1].data = std::move(blocks);
  invert_columns[2].data = isd::fixed_column(max_scores);
  invert_columns[3].data = isd::fixed_column(lengths);
  CORVANE_TRY(isd::put_file(store, dir, isd::kInvertFile,
                            {flat_field(0, "_posting", "list"), flat_field(1, "item", "large_binary", 0),
                             flat_field(2, "_max_score", "float"), flat_field(3, "_length", "uint32")},
                            {}, invert_columns, tokens_.size(),
                            FileWriteOptions{.max_page_bytes = isd::kInvertPageBytes}));
  CORVANE_TRY(isd::put_file(store, dir, isd::kMetadataFile, {flat_field(0, "deleted_fragments", "binary")},
                            {{"partitions", "[0]"}, {"params", inverted_params_json(params)}},
                            {{isd::variable_column({roaring_serialize({})})}}, 1));
  return {};
}

Result<std::unique_ptr<SegmentReader>> SegmentReader::open(std::shared_ptr<objstore::ObjectStore> store, std::string dir,
                                                           bool with_documents) {
  auto reader = std::unique_ptr<SegmentReader>(new SegmentReader());
  reader->store_ = store;
  reader->dir_ = dir;
  auto load = [&]() -> Status {
    // The reader keeps what it needs of each file (the dictionary, the list
    // offsets) or reads it once per query (postings, addresses): decoded
    // pages are not also kept in the process-wide cache.
    CORVANE_ASSIGN_OR_RETURN(auto tokens, isd::open_file(store, dir, isd::kTokensFile));
    tokens->set_process_cache(false);
    std::uint64_t n_tokens = tokens->metadata().rows;
    CORVANE_ASSIGN_OR_RETURN(const std::size_t token_column, isd::column_named(*tokens, "_token"));
    CORVANE_ASSIGN_OR_RETURN(const std::size_t id_column, isd::column_named(*tokens, "_token_id"));
    // The dictionary is kept in the reader, its views made once the blocks
    // they point into are in place: the file's bytes, read at once, when it
    // is in the plain shape writers give it; otherwise the decoded columns.
    auto& held = reader->dictionary_;
    held.token_count = n_tokens;
    if (auto stored = isd::read_stored_dictionary(*tokens, token_column, id_column, n_tokens)) {
      held.bytes = std::move(stored->bytes);
      held.text = std::string_view(held.bytes).substr(stored->text, stored->text_size);
      held.ends = held.bytes.data() + stored->ends;
      held.ids = held.bytes.data() + stored->ids;
    } else {
      CORVANE_ASSIGN_OR_RETURN(auto text, isd::read_named(*tokens, "_token", {PhysicalKind::variable, 0}));
      CORVANE_ASSIGN_OR_RETURN(auto idc, isd::read_named(*tokens, "_token_id", {PhysicalKind::fixed, 4}));
      // The ids are looked up where they were read, not copied out.
      if (idc.kind != PhysicalKind::fixed || idc.byte_width != sizeof(std::uint32_t) ||
          idc.values.size() / sizeof(std::uint32_t) < idc.length)
        return std::unexpected(Error(Detail::invalid_data, "index column _token_id is not 4-byte values"));
      if (text.kind != PhysicalKind::variable || text.length != n_tokens || idc.length != n_tokens)
        return std::unexpected(Error(Detail::invalid_data, "token columns do not match the token count"));
      if (text.offsets.size() != n_tokens + 1)
        return std::unexpected(Error(Detail::invalid_data, "token offsets do not match the token count"));
      held.bytes = std::move(text.values);
      held.id_bytes = std::move(idc.values);
      held.offsets = std::move(text.offsets);
      if constexpr (std::endian::native == std::endian::big) {
        for (std::uint64_t& offset : held.offsets) offset = __builtin_bswap64(offset);  // as stored
      }
      held.text = held.bytes;
      held.first_start = isd::token_end(reinterpret_cast<const char*>(held.offsets.data()), 0);
      held.ends = reinterpret_cast<const char*>(held.offsets.data() + 1);
      held.ids = held.id_bytes.data();
      // Every token's range is checked first (the stored form's was as it
      // was read), then the order.
      if (!isd::offsets_within(held.first_start, held.ends, n_tokens, held.text.size()))
        return std::unexpected(Error(Detail::invalid_data, "token offsets are out of range"));
    }
    // Writers store tokens sorted: then the column itself is searched, and
    // opening costs no hash table of every token. Of equal tokens the first
    // counts, in either form. Each token is compared with the one before it
    // until a pair is out of order.
    if (isd::tokens_ascend(held.text.data(), held.text.size(), held.first_start, held.ends, n_tokens)) {
      reader->tokens_sorted_ = true;
    } else {
      reader->token_ids_.reserve(n_tokens);
      for (std::uint64_t i = 0; i < n_tokens; ++i) {
        std::uint32_t id;
        std::memcpy(&id, held.ids + i * sizeof id, sizeof id);
        reader->token_ids_.emplace(reader->token_at(i), id);
      }
      held = {};
    }

    return {};
  };
  auto status = load();
  if (!status) return reader->opening_failed(std::move(status.error()));
  if (with_documents) {
    CORVANE_TRY(reader->params());
    CORVANE_TRY(reader->load_documents());
    CORVANE_TRY(reader->open_lists());
  }
  return reader;
}

std::unexpected<Error> SegmentReader::opening_failed(Error error) const {
  return std::unexpected(std::move(error).context(fmt::format("open inverted index segment {}", dir_)));
}

Result<InvertedIndexParams> SegmentReader::params() {
  if (params_) return *params_;
  auto read = [&]() -> Result<InvertedIndexParams> {
    CORVANE_ASSIGN_OR_RETURN(auto meta, isd::open_file(store_, dir_, isd::kMetadataFile));
    for (const auto& [k, v] : meta->metadata().schema_metadata) {
      if (k == "params") return inverted_params_from_json(v);
    }
    return std::unexpected(Error(Detail::invalid_data, "index metadata lacks params"));
  };
  auto read_params = read();
  if (!read_params)
    return opening_failed(std::move(read_params.error()));
  params_ = std::move(*read_params);
  return *params_;
}

Status SegmentReader::open_documents() {
  if (docs_) return {};
  // The document count comes from the file's footer; the rows themselves
  // are read when needed.
  auto opened = isd::open_file(store_, dir_, isd::kDocsFile);
  if (!opened) return opening_failed(std::move(opened.error()));
  docs_ = std::move(*opened);
  docs_->set_process_cache(false);
  document_count_ = docs_->metadata().rows;
  return {};
}

Result<std::size_t> SegmentReader::document_count() {
  CORVANE_TRY(open_documents());
  return document_count_;
}

Status SegmentReader::open_lists() {
  if (invert_) return {};
  auto open = [&]() -> Status {
    CORVANE_ASSIGN_OR_RETURN(auto invert, isd::open_file(store_, dir_, isd::kInvertFile));
    invert->set_process_cache(false);
    CORVANE_TRY(isd::column_named(*invert, "_posting"));
    CORVANE_TRY(isd::column_named(*invert, "_length"));
    // The list table's rows are read per token as queries name them.
    posting_lists_ = invert->metadata().rows;
    invert_ = std::move(invert);
    return {};
  };
  auto status = open();
  if (!status) return opening_failed(std::move(status.error()));
  return {};
}

Status SegmentReader::load_documents() {
  if (documents_loaded_) return {};
  CORVANE_TRY(open_documents());
  std::vector<std::uint64_t> addresses;
  std::vector<std::uint32_t> lengths;
  auto load = [&]() -> Status {
    const std::unique_ptr<LanceFileReader> docs = docs_->share();  // decoded pages stay with this read
    const std::uint64_t rows = docs->metadata().rows;
    if (rows != document_count_) return std::unexpected(Error(Detail::invalid_data, "document columns differ in length"));
    CORVANE_ASSIGN_OR_RETURN(auto row_column, isd::column_named(*docs, "_rowid"));
    CORVANE_ASSIGN_OR_RETURN(auto length_column, isd::column_named(*docs, "_num_tokens"));
    addresses.resize(rows);
    lengths.resize(rows);
    CORVANE_TRY(isd::read_fixed_rows(*docs, row_column, "_rowid", 0, rows, addresses.data()));
    CORVANE_TRY(isd::read_fixed_rows(*docs, length_column, "_num_tokens", 0, rows, lengths.data()));
    return {};
  };
  auto status = load();
  if (!status)
    return std::unexpected(std::move(status.error()).context(fmt::format("read inverted index documents {}", dir_)));
  std::uint64_t total = 0;
  for (auto l : lengths) total += l;
  row_addresses_ = std::move(addresses);
  lengths_ = std::move(lengths);
  total_tokens_ = total;
  total_known_ = true;
  documents_loaded_ = true;
  return {};
}

Result<std::uint64_t> SegmentReader::token_total() {
  if (total_known_) return total_tokens_;
  CORVANE_TRY(open_documents());
  std::uint64_t total = 0;
  auto read = [&]() -> Status {
    const std::unique_ptr<LanceFileReader> docs = docs_->share();  // decoded pages stay with this read
    if (docs->metadata().rows != document_count_)
      return std::unexpected(Error(Detail::invalid_data, "document columns differ in length"));
    CORVANE_ASSIGN_OR_RETURN(auto column, isd::column_named(*docs, "_num_tokens"));
    return isd::for_each_fixed_piece(*docs, column, sizeof(std::uint32_t), "_num_tokens", 0, document_count_,
                                     [&](const char* data, std::uint64_t rows) {
                                       for (std::uint64_t i = 0; i < rows; ++i) {
                                         std::uint32_t l;
                                         std::memcpy(&l, data + i * sizeof l, sizeof l);
                                         total += l;
                                       }
                                     });
  };
  auto status = read();
  if (!status)
    return std::unexpected(std::move(status.error()).context(fmt::format("read inverted index documents {}", dir_)));
  total_tokens_ = total;
  total_known_ = true;
  return total;
}

Result<std::optional<isd::DocumentRuns>> SegmentReader::document_runs(std::span<const std::uint32_t> docs) const {
  // Rows closer than this share one read: a few kilobytes more cost less
  // than another request.
  constexpr std::uint32_t kRunGap = 256;
  // Past this many runs, or runs covering a quarter of the table, one read
  // of the whole table is cheaper.
  constexpr std::size_t kMostRuns = 128;
  // Strictly ascending with the last in range means every one is in range;
  // the loop without early exits is the cheap common case, the one naming
  // the offender runs only when it fails.
  bool ascending = true;
  const std::uint32_t* const at = docs.data();
  for (std::size_t i = 1, n = docs.size(); i < n; ++i) ascending &= at[i] > at[i - 1];
  if (!ascending || (!docs.empty() && docs.back() >= document_count_)) {
    for (std::size_t i = 0; i < docs.size(); ++i) {
      if (docs[i] >= document_count_ || (i > 0 && docs[i] <= docs[i - 1]))
        return std::unexpected(Error(Detail::invalid_data, fmt::format("document {} of {} is out of order or range",
                                                                       docs[i], document_count_)));
    }
  }
  using Runs = isd::DocumentRuns;
  // Runs cover at least one row per document: with a quarter of the table
  // named the answer is known without grouping them.
  if (docs.size() > 1 && docs.size() * 4 >= document_count_) return std::optional<Runs>{};
  Runs runs;
  std::uint64_t covered = 0;
  for (auto d : docs) {
    if (!runs.empty() && d - runs.back().second < kRunGap) {
      covered += d + 1 - runs.back().second;
      runs.back().second = d + 1;
      // Covering only grows: past a quarter the answer is known.
      if (covered * 4 >= document_count_ && docs.size() > 1) return std::optional<Runs>{};
      continue;
    }
    if (runs.size() == kMostRuns) return std::optional<Runs>{};
    runs.emplace_back(d, d + 1);
    covered += 1;
  }
  if (covered * 4 >= document_count_ && docs.size() > 1) return std::optional<Runs>{};
  return std::optional<Runs>{std::move(runs)};
}

Result<std::vector<std::uint64_t>> SegmentReader::row_addresses_of(std::span<const std::uint32_t> docs) {
  if (docs.empty()) return std::vector<std::uint64_t>{};
  CORVANE_TRY(open_documents());
  CORVANE_ASSIGN_OR_RETURN(auto runs, document_runs(docs));
  auto read = [&]() -> Result<std::vector<std::uint64_t>> {
    const std::unique_ptr<LanceFileReader> file = docs_->share();  // decoded pages stay with this read
    CORVANE_ASSIGN_OR_RETURN(auto column, isd::column_named(*file, "_rowid"));
    std::vector<std::uint64_t> out;
    if (!runs) {
      // Only the address column (the token counts are for scoring), streamed
      // in pieces: the picked addresses are all that is kept. Every doc is
      // below document_count_, so each finds its piece.
      if (file->metadata().rows != document_count_)
        return std::unexpected(Error(Detail::invalid_data, "document columns differ in length"));
      out.resize(docs.size());
      std::uint64_t* to = out.data();
      const std::uint32_t* next = docs.data();
      const std::uint32_t* const end = next + docs.size();
      std::uint64_t at = 0;
      CORVANE_TRY(isd::for_each_fixed_piece(*file, column, sizeof(std::uint64_t), "_rowid", 0, document_count_,
                                            [&](const char* values, std::uint64_t rows) {
                                              // Locals: stores through `to` then cannot be taken
                                              // to change the cursors.
                                              const std::uint64_t piece_start = at, piece_end = at + rows;
                                              const std::uint32_t* doc = next;
                                              std::uint64_t* into = to;
                                              for (; doc != end && *doc < piece_end; ++doc, ++into) {
                                                std::uint64_t address;
                                                std::memcpy(&address, values + (*doc - piece_start) * sizeof address,
                                                            sizeof address);
                                                *into = address;
                                              }
                                              next = doc;
                                              to = into;
                                              at = piece_end;
                                            }));
      return out;
    }
    out.reserve(docs.size());
    CORVANE_TRY(isd::read_rows_in_runs(*file, column, "_rowid", *runs, docs, out));
    return out;
  };
  if (!documents_loaded_) {
    auto read_rows = read();
    if (!read_rows)
      return std::unexpected(std::move(read_rows.error()).context(fmt::format("read inverted index documents {}", dir_)));
    return read_rows;
  }
  std::vector<std::uint64_t> out;
  out.reserve(docs.size());
  for (auto d : docs) out.push_back(row_addresses_[d]);
  return out;
}

Result<std::vector<std::uint64_t>> SegmentReader::row_addresses_of_marked(std::span<const std::uint64_t> marked,
                                                                           std::size_t marked_count) {
  CORVANE_TRY(open_documents());
  if (marked.size() != (document_count_ + 63) / 64)
    return std::unexpected(Error(Detail::invalid_data, "a document set does not match the document table"));
  // Few: listed, and read in runs (or from the loaded table).
  if (documents_loaded_ || marked_count < 2 || marked_count * 4 < document_count_) {
    std::vector<std::uint32_t> docs;
    docs.reserve(marked_count);
    for (std::size_t w = 0; w < marked.size(); ++w) {
      for (std::uint64_t word = marked[w]; word != 0; word &= word - 1)
        docs.push_back(static_cast<std::uint32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(word))));
    }
    return row_addresses_of(docs);
  }
  auto read = [&]() -> Result<std::vector<std::uint64_t>> {
    const std::unique_ptr<LanceFileReader> file = docs_->share();  // decoded pages stay with this read
    CORVANE_ASSIGN_OR_RETURN(auto column, isd::column_named(*file, "_rowid"));
    if (file->metadata().rows != document_count_)
      return std::unexpected(Error(Detail::invalid_data, "document columns differ in length"));
    std::vector<std::uint64_t> out(marked_count);
    std::uint64_t* to = out.data();
    std::uint64_t* const to_end = to + out.size();
    std::uint64_t at = 0;
    bool stray = false;  // a bit past the table or past `marked_count`
    // Pieces start at multiples of 64 rows: each word of `marked` falls in one.
    static_assert(isd::kPieceRows % 64 == 0);
    CORVANE_TRY(isd::for_each_fixed_piece(*file, column, sizeof(std::uint64_t), "_rowid", 0, document_count_,
                                          [&](const char* values, std::uint64_t rows) {
                                            std::uint64_t* into = to;
                                            const std::uint64_t first_word = at / 64;
                                            const std::uint64_t end_word = (at + rows + 63) / 64;
                                            for (std::uint64_t w = first_word; w < end_word; ++w) {
                                              for (std::uint64_t word = marked[w]; word != 0; word &= word - 1) {
                                                const std::uint64_t row =
                                                    (w - first_word) * 64 +
                                                    static_cast<std::uint64_t>(std::countr_zero(word));
                                                if (row >= rows || into == to_end) {  // failed below
                                                  stray = true;
                                                  continue;
                                                }
                                                std::uint64_t address;
                                                std::memcpy(&address, values + row * sizeof address, sizeof address);
                                                *into++ = address;
                                              }
                                            }
                                            to = into;
                                            at += rows;
                                          }));
    if (stray || to != to_end)
      return std::unexpected(Error(Detail::invalid_data, "a document set does not match the document table"));
    return out;
  };
  auto read_rows = read();
  if (!read_rows)
    return std::unexpected(std::move(read_rows.error()).context(fmt::format("read inverted index documents {}", dir_)));
  return read_rows;
}

Status SegmentReader::for_each_row_address_of_marked(std::span<const std::uint64_t> marked, std::size_t marked_count,
                                                     const std::function<void(std::span<const std::uint64_t>)>& sink) {
  CORVANE_TRY(open_documents());
  if (marked.size() != (document_count_ + 63) / 64)
    return std::unexpected(Error(Detail::invalid_data, "a document set does not match the document table"));
  // Few: read in runs (or from the loaded table), as row_addresses_of_marked does.
  if (documents_loaded_ || marked_count < 2 || marked_count * 64 < document_count_) {
    CORVANE_ASSIGN_OR_RETURN(auto addresses, row_addresses_of_marked(marked, marked_count));
    sink(addresses);
    return {};
  }
  auto read = [&]() -> Status {
    const std::unique_ptr<LanceFileReader> file = docs_->share();  // decoded pages stay with this read
    CORVANE_ASSIGN_OR_RETURN(auto column, isd::column_named(*file, "_rowid"));
    if (file->metadata().rows != document_count_)
      return std::unexpected(Error(Detail::invalid_data, "document columns differ in length"));
    std::vector<std::uint64_t> picked;
    picked.reserve(isd::kStreamPieceRows);
    std::uint64_t at = 0;
    std::size_t handed = 0;
    bool stray = false;  // a bit past the table or past `marked_count`
    // Pieces start at multiples of 64 rows: each word of `marked` falls in one.
    static_assert(isd::kStreamPieceRows % 64 == 0);
    CORVANE_TRY(isd::for_each_fixed_piece(
        *file, column, sizeof(std::uint64_t), "_rowid", 0, document_count_,
        [&](const char* values, std::uint64_t rows) {
          picked.clear();
          const std::uint64_t first_word = at / 64;
          const std::uint64_t end_word = (at + rows + 63) / 64;
          for (std::uint64_t w = first_word; w < end_word; ++w) {
            for (std::uint64_t word = marked[w]; word != 0; word &= word - 1) {
              const std::uint64_t row = (w - first_word) * 64 + static_cast<std::uint64_t>(std::countr_zero(word));
              if (row >= rows) {  // failed below
                stray = true;
                continue;
              }
              std::uint64_t address;
              std::memcpy(&address, values + row * sizeof address, sizeof address);
              picked.push_back(address);
            }
          }
          handed += picked.size();
          if (!picked.empty() && !stray && handed <= marked_count) sink(picked);
          at += rows;
        },
        isd::kStreamPieceRows));
    if (stray || handed != marked_count)
      return std::unexpected(Error(Detail::invalid_data, "a document set does not match the document table"));
    return {};
  };
  auto status = read();
  if (!status)
    return std::unexpected(std::move(status.error()).context(fmt::format("read inverted index documents {}", dir_)));
  return {};
}

namespace {

// Rows of the address column one look-up reads at a time: a few kilobytes,
// so that a search touching a handful of them reads little of the column.
constexpr std::uint64_t kLookupPieceRows = 1024;
// Probes one look-up makes before it gives up: far more than a search of an
// ascending column of 2^32 documents needs.
constexpr int kMostLookupProbes = 96;

}  // namespace

Result<const std::vector<std::uint64_t>*> SegmentReader::address_piece(std::uint64_t start) {
  using Piece = const std::vector<std::uint64_t>*;
  if (auto it = address_pieces_.find(start); it != address_pieces_.end()) return Piece(&it->second);
  if (addresses_unordered_) return Piece(nullptr);
  auto read = [&]() -> Result<Piece> {
    if (!address_file_) {
      address_file_ = docs_->share();
      if (address_file_->metadata().rows != document_count_)
        return std::unexpected(Error(Detail::invalid_data, "document columns differ in length"));
    }
    CORVANE_ASSIGN_OR_RETURN(auto column, isd::column_named(*address_file_, "_rowid"));
    const std::uint64_t rows = std::min(kLookupPieceRows, document_count_ - start);
    CORVANE_ASSIGN_OR_RETURN(auto window,
                             address_file_->read_column_window(column, {PhysicalKind::fixed, 8}, start, rows));
    // A page that must be decoded whole would be decoded again for every
    // piece of it: such a column is read the usual way instead.
    if (!window) return Piece(nullptr);
    if (window->kind != PhysicalKind::fixed || window->byte_width != 8 || window->length != rows ||
        window->values.size() / 8 < rows)
      return std::unexpected(Error(Detail::invalid_data, "index column _rowid is not 8-byte values"));
    std::vector<std::uint64_t> values(rows);
    std::memcpy(values.data(), window->values.data(), rows * sizeof(std::uint64_t));
    if (std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) != values.end()) return Piece(nullptr);
    // The pieces around it by address must also be the pieces around it by
    // document, as in an ascending column.
    const auto after = address_piece_starts_.upper_bound(values.front());
    if (after != address_piece_starts_.end() && (after->first <= values.back() || after->second < start))
      return Piece(nullptr);
    if (after != address_piece_starts_.begin()) {
      const auto before = std::prev(after);
      if (before->second > start || address_pieces_.at(before->second).back() >= values.front()) return Piece(nullptr);
    }
    address_piece_starts_.emplace(values.front(), start);
    return Piece(&address_pieces_.emplace(start, std::move(values)).first->second);
  };
  auto piece = read();
  if (!piece)
    return std::unexpected(std::move(piece.error()).context(fmt::format("read inverted index documents {}", dir_)));
  if (!*piece) addresses_unordered_ = true;
  return piece;
}

Result<std::optional<std::uint32_t>> SegmentReader::document_of_address(std::uint64_t address) {
  using Found = std::optional<std::uint32_t>;
  CORVANE_TRY(open_documents());
  const std::uint64_t n = document_count_;
  if (n == 0) return Found();
  if (documents_loaded_) {
    const auto it = std::lower_bound(row_addresses_.begin(), row_addresses_.end(), address);
    if (it == row_addresses_.end() || *it != address) return Found();
    return Found(static_cast<std::uint32_t>(it - row_addresses_.begin()));
  }
  // The first and last pieces bound every later search.
  if (address_pieces_.empty()) {
    CORVANE_ASSIGN_OR_RETURN(auto first, address_piece(0));
    if (!first) return Found();
    CORVANE_ASSIGN_OR_RETURN(auto last, address_piece((n - 1) / kLookupPieceRows * kLookupPieceRows));
    if (!last) return Found();
  }
  for (int probe = 0; probe < kMostLookupProbes; ++probe) {
    if (addresses_unordered_) return Found();
    // The pieces read so far, ordered by their first address, narrow the
    // documents that can hold `address` to those between two of them: [lo,
    // hi), past the address `below` and before `above`.
    auto next = address_piece_starts_.upper_bound(address);
    if (next == address_piece_starts_.begin()) return Found();  // before the first address
    const auto holding = std::prev(next);
    const std::uint64_t start = holding->second;
    const std::vector<std::uint64_t>& piece = address_pieces_.at(start);
    if (address <= piece.back()) {
      const auto it = std::lower_bound(piece.begin(), piece.end(), address);
      if (*it != address) return Found();
      return Found(static_cast<std::uint32_t>(start + static_cast<std::uint64_t>(it - piece.begin())));
    }
    if (next == address_piece_starts_.end()) return Found();  // past the last address
    const std::uint64_t lo = start + piece.size(), hi = next->second;
    if (lo >= hi) return Found();  // the pieces are adjacent (or out of order): no document between them
    const std::uint64_t below = piece.back(), above = next->first;
    // Rows of one fragment are dense: where the address falls between the
    // two bounds tells its document, when both lie in its fragment. Other
    // probes halve the gap, so that an uneven spread costs at most twice as
    // many probes as halving alone.
    std::uint64_t at = lo + (hi - lo) / 2;
    if (probe % 2 == 0 && below >> 32 == address >> 32 && above >> 32 == address >> 32) {
      const auto offset = static_cast<unsigned __int128>(address - below - 1) * (hi - lo) / (above - below - 1);
      at = lo + std::min<std::uint64_t>(static_cast<std::uint64_t>(offset), hi - lo - 1);
    }
    CORVANE_ASSIGN_OR_RETURN(auto read, address_piece(at / kLookupPieceRows * kLookupPieceRows));
    if (!read) return Found();
  }
  return Found();
}

Result<SegmentReader::Documents> SegmentReader::documents_of(std::span<const std::uint32_t> docs) {
  Documents out;
  if (docs.empty()) return out;
  CORVANE_TRY(open_documents());
  CORVANE_ASSIGN_OR_RETURN(auto runs, document_runs(docs));
  if (!runs) CORVANE_TRY(load_documents());
  out.row_addresses.reserve(docs.size());
  out.lengths.reserve(docs.size());
  if (documents_loaded_) {
    for (auto d : docs) {
      out.row_addresses.push_back(row_addresses_[d]);
      out.lengths.push_back(lengths_[d]);
    }
    return out;
  }
  auto read = [&]() -> Status {
    const std::unique_ptr<LanceFileReader> file = docs_->share();  // decoded pages stay with this read
    CORVANE_ASSIGN_OR_RETURN(auto row_column, isd::column_named(*file, "_rowid"));
    CORVANE_ASSIGN_OR_RETURN(auto length_column, isd::column_named(*file, "_num_tokens"));
    CORVANE_TRY(isd::read_rows_in_runs(*file, row_column, "_rowid", *runs, docs, out.row_addresses));
    return isd::read_rows_in_runs(*file, length_column, "_num_tokens", *runs, docs, out.lengths);
  };
  auto status = read();
  if (!status)
    return std::unexpected(std::move(status.error()).context(fmt::format("read inverted index documents {}", dir_)));
  return out;
}

std::string_view SegmentReader::token_at(std::uint64_t i) const {
  const std::uint64_t begin = i == 0 ? dictionary_.first_start : isd::token_end(dictionary_.ends, i - 1);
  return dictionary_.text.substr(begin, isd::token_end(dictionary_.ends, i) - begin);
}

std::optional<std::uint32_t> SegmentReader::token_id(std::string_view token) const {
  if (!tokens_sorted_) {
    auto it = token_ids_.find(std::string(token));
    return it == token_ids_.end() ? std::nullopt : std::optional<std::uint32_t>(it->second);
  }
  // The first of the tokens not less than `token`.
  const std::uint64_t count = dictionary_.token_count;
  std::uint64_t low = 0, high = count;
  while (low < high) {
    const std::uint64_t mid = low + (high - low) / 2;
    if (token_at(mid) < token) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low == count || token_at(low) != token) return std::nullopt;
  std::uint32_t id;
  std::memcpy(&id, dictionary_.ids + low * sizeof id, sizeof id);
  return id;
}

Result<SegmentReader::PostingSpan> SegmentReader::posting_span(std::uint32_t id, std::string_view token) {
  if (auto it = posting_spans_.find(id); it != posting_spans_.end()) return it->second;
  CORVANE_TRY(open_lists());
  if (id >= posting_lists_) return std::unexpected(Error(Detail::invalid_data, fmt::format("token id {} has no postings", id)));
  PostingSpan span;
  auto read = [&]() -> Status {
    CORVANE_ASSIGN_OR_RETURN(auto ends_column, isd::column_named(*invert_, "_posting"));
    CORVANE_ASSIGN_OR_RETURN(auto lengths_column, isd::column_named(*invert_, "_length"));
    // The list ends of this id and the one before: where the list starts.
    std::uint64_t ends[2] = {0, 0};
    const std::uint64_t first = id == 0 ? 0 : id - 1;
    CORVANE_TRY(isd::read_fixed_rows(*invert_, ends_column, "_posting", first, id - first + 1, ends));
    span.begin = id == 0 ? 0 : ends[0];
    span.end = id == 0 ? ends[0] : ends[1];
    return isd::read_fixed_rows(*invert_, lengths_column, "_length", id, 1, &span.length);
  };
  if (auto status = read(); !status) {
    return std::unexpected(std::move(status.error()).context(fmt::format("read inverted index list table {}", dir_)));
  }
  if (span.end < span.begin)
    return std::unexpected(Error(Detail::invalid_data, fmt::format("posting list of token {} ends before it starts", token)));
  posting_spans_.emplace(id, span);
  return span;
}

template <class Entry, class Decode>
Result<std::vector<Entry>> SegmentReader::read_postings(std::string_view token, Decode decode) {
  std::vector<Entry> out;
  const std::optional<std::uint32_t> found = token_id(token);
  if (!found) return out;
  const std::uint32_t id = *found;
  CORVANE_ASSIGN_OR_RETURN(const PostingSpan span, posting_span(id, token));
  CORVANE_TRY(open_documents());
  const std::uint64_t begin = span.begin, end = span.end, claimed = span.length;
  // The item column follows the list column.
  CORVANE_ASSIGN_OR_RETURN(auto pc, isd::column_named(*invert_, "_posting"));
  CORVANE_ASSIGN_OR_RETURN(auto blocks, invert_->read_column(pc + 1, {PhysicalKind::variable, 0}, begin, end - begin));
  std::uint64_t full_blocks = claimed / kPostingBlockSize;
  // Reserve no more than the blocks can hold: the stored length is only a claim.
  out.reserve(std::min<std::uint64_t>(claimed, blocks.length * kPostingBlockSize));
  for (std::uint64_t b = 0; b < blocks.length; ++b) {
    std::string_view block(blocks.values.data() + blocks.offsets[b], blocks.offsets[b + 1] - blocks.offsets[b]);
    CORVANE_TRY(decode(block, b < full_blocks, out));
  }
  // Document numbers index the document table: one past it is a corrupt block.
  for (const Entry& e : out) {
    std::uint32_t doc;
    if constexpr (std::is_same_v<Entry, PostingEntry>) {
      doc = e.doc;
    } else {
      doc = e;
    }
    if (doc >= document_count_)
      return std::unexpected(Error(Detail::invalid_data, fmt::format("postings of token {} name document {} of {}", token,
                                                                     doc, document_count_)));
  }
  if (out.size() != claimed)
    return std::unexpected(Error(Detail::invalid_data, fmt::format("postings of token {} hold {} documents, expected {}",
                                                                   token, out.size(), claimed)));
  return out;
}

Result<std::vector<PostingEntry>> SegmentReader::postings(std::string_view token) {
  return read_postings<PostingEntry>(token, decode_posting_block);
}

Result<std::vector<std::uint32_t>> SegmentReader::posting_docs(std::string_view token) {
  return read_postings<std::uint32_t>(token, decode_posting_block_docs);
}

Result<std::optional<HeldPostingList>> SegmentReader::hold_posting_list(std::string_view token) {
  const std::optional<std::uint32_t> found = token_id(token);
  if (!found) return std::optional<HeldPostingList>();
  CORVANE_ASSIGN_OR_RETURN(const PostingSpan span, posting_span(*found, token));
  CORVANE_TRY(open_documents());
  // The item column follows the list column.
  CORVANE_ASSIGN_OR_RETURN(auto pc, isd::column_named(*invert_, "_posting"));
  const std::uint64_t n = span.end - span.begin;
  std::vector<HeldPostingList::Piece> pieces;
  if (n > 0) {
    // A list is read once and held: through byte ranges of its own rows
    // where the pages allow, so that no page is decoded whole and copied
    // for the part of it the list covers, and each page's part is kept as
    // read rather than joined to the others.
    CORVANE_ASSIGN_OR_RETURN(auto windows,
                             invert_->read_column_page_windows(pc + 1, {PhysicalKind::variable, 0}, span.begin, n));
    std::vector<ColumnData> parts;
    if (windows) {
      parts = std::move(*windows);
    } else {
      CORVANE_ASSIGN_OR_RETURN(auto whole, invert_->read_column(pc + 1, {PhysicalKind::variable, 0}, span.begin, n));
      parts.push_back(std::move(whole));
    }
    std::uint64_t rows = 0;
    for (const ColumnData& part : parts) {
      if (part.kind != PhysicalKind::variable || part.offsets.size() != part.length + 1)
        return std::unexpected(Error(Detail::invalid_data, fmt::format("posting blocks of token {} are malformed", token)));
      rows += part.length;
    }
    if (rows != n)
      return std::unexpected(Error(Detail::invalid_data, fmt::format("posting blocks of token {} are malformed", token)));
    pieces.reserve(parts.size());
    for (ColumnData& part : parts) pieces.push_back({std::move(part.values), std::move(part.offsets)});
  }
  CORVANE_ASSIGN_OR_RETURN(auto list, HeldPostingList::make_from_pieces(token, std::move(pieces),
                                                                        span.length / kPostingBlockSize, span.length,
                                                                        document_count_));
  return std::optional<HeldPostingList>(std::move(list));
}

Result<std::size_t> SegmentReader::claimed_posting_count(std::string_view token) {
  const std::optional<std::uint32_t> id = token_id(token);
  if (!id) return std::size_t{0};
  CORVANE_ASSIGN_OR_RETURN(const PostingSpan span, posting_span(*id, token));
  return std::size_t{span.length};
}

}  // namespace corvane::lance::inverted
