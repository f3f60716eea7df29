// One segment of an inverted index in the legacy Lance layout, under the
// segment directory "_indices/{uuid}":
//   metadata.lance        one row `deleted_fragments` (binary, roaring); schema
//                         metadata partitions="[0]" and params=<JSON>
//   part_0_tokens.lance   `_token` Utf8 (sorted bytewise), `_token_id` u32
//   part_0_docs.lance     `_rowid` u64 (row address), `_num_tokens` u32
//   part_0_invert.lance   `_posting` list<large_binary> (blocks, see
//                         posting.h), `_max_score` f32, `_length` u32; row i
//                         holds the postings of token id i
// All files are Lance 2.0 files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/lance_file.h"
#include "corvane-lance/src/index/index.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-lance/src/index/inverted/posting.h"
#include "corvane-lance/src/index/inverted/token_hash.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::lance::inverted {

inline constexpr std::int32_t kInvertedIndexVersion = 1;

// A tokenizer for `params` over the Jieba model bundled in the executable
// (loaded once per process and shared by every tokenizer).
Result<fts::Tokenizer> make_index_tokenizer(const InvertedIndexParams& params);

// The tokens of row `row` of `column` (Utf8/LargeUtf8 text, or LargeBinary
// Lance JSON cells when `jsonb`); a null cell has none. JSON cells are
// decoded to JSON text first and tokenised as JSON when the tokenizer's
// tokenisation is "json", as text otherwise. A text cell is first passed to
// `cell_text` when that is set, and its answer, if any, is tokenised instead.
Result<std::vector<std::string>> tokenize_cell(const fts::Tokenizer& tokenizer, const arrow::Array& column,
                                               std::int64_t row, bool jsonb, const FullTextCellText& cell_text = {});

// tokenize_cell appending the tokens to `out`; `converted` holds a JSON
// cell's text meanwhile (passed in so that its room is reused). On failure
// `out` may hold some of the cell's tokens.
Status tokenize_cell_into(const fts::Tokenizer& tokenizer, const arrow::Array& column, std::int64_t row, bool jsonb,
                          const FullTextCellText& cell_text, fts::TokenList& out, std::string& converted);

// Accumulates documents and writes the segment files. One thread at a time.
class SegmentWriter {
 public:
  // Adds one document (its tokens, duplicates counted) under `row_address`.
  void add_document(std::uint64_t row_address, const std::vector<std::string>& tokens);
  // The same with the tokens already sorted bytewise (duplicates adjacent).
  void add_sorted_document(std::uint64_t row_address, std::span<const std::string_view> sorted);
  // The same with each distinct token once, in any order, with its count
  // and its token_hash (`hash` must equal token_hash(token): a builder hashes
  // on its tokenising threads, so the one thread adding documents only looks
  // the hashes up); `length` is the document's token count (the sum of the
  // counts). The segment is the same as for add_sorted_document of the
  // expanded tokens. The views need only last for the call.
  struct HashedTokenCount {
    std::string_view token;
    std::uint64_t hash;
    std::uint32_t count;
  };
  void add_hashed_document(std::uint64_t row_address, std::span<const HashedTokenCount> distinct,
                           std::uint32_t length);
  // Writes the four files under `dir` (no trailing '/').
  Status write(objstore::ObjectStore& store, std::string_view dir, const InvertedIndexParams& params) const;
  std::size_t document_count() const { return row_addresses_.size(); }

 private:
  // The id of `token`, whose token_hash is `hash`, given a new one (the next
  // id) when it is new.
  std::uint32_t token_id(std::string_view token, std::uint64_t hash);
  // The id of `token` when it has one.
  std::optional<std::uint32_t> find_token(std::string_view token, std::uint64_t hash) const;
  // Gives `token`, which has no id yet, the next id.
  std::uint32_t new_token(std::string_view token, std::uint64_t hash);

  std::vector<std::uint64_t> row_addresses_;
  std::vector<std::uint32_t> lengths_;
  std::vector<std::string> tokens_;  // by token id
  // Token ids by token: an open-addressing table (linear probing, a power
  // of two long, at most half full) of each token's hash and id + 1 (0 for
  // an empty slot). Looked up by view, so known tokens cost no copy.
  struct TokenSlot {
    std::uint64_t hash = 0;
    std::uint32_t id_plus_one = 0;
  };
  std::vector<TokenSlot> token_slots_;
  // The posting lists by token id, in chunks of a fixed count: a new token
  // never moves the lists made before it.
  static constexpr std::size_t kListsPerChunk = 1024;
  std::vector<std::unique_ptr<PostingListBuilder[]>> posting_chunks_;
  PostingListBuilder& postings(std::uint32_t id) { return posting_chunks_[id / kListsPerChunk][id % kListsPerChunk]; }
  const PostingListBuilder& postings(std::uint32_t id) const {
    return posting_chunks_[id / kListsPerChunk][id % kListsPerChunk];
  }
  std::vector<const HashedTokenCount*> unseen_;  // add_hashed_document's scratch
};

// An opened segment: its token dictionary in memory, postings read on
// demand, and the document table (row address and token count per document)
// read whole when asked for or only the rows a query needs. One thread at a
// time.
class SegmentReader {
 public:
  // Opens the segment under `dir` in `store`, reading its token dictionary.
  // With `with_documents` every file is opened and the document table read
  // at once (load_documents); without, the other files are opened when a
  // call first needs them (a query whose tokens the dictionary lacks opens
  // none), and such a call fails as opening would have. Fails with
  // invalid_data when a file is malformed, not_found when one is missing.
  static Result<std::unique_ptr<SegmentReader>> open(std::shared_ptr<objstore::ObjectStore> store, std::string dir,
                                                     bool with_documents = true);

  // The parameters the segment was built with, read once from its metadata.
  Result<InvertedIndexParams> params();
  // The number of documents, from the document table's footer.
  Result<std::size_t> document_count();
  // Reads the whole document table once; later calls do nothing. The
  // accessors below need it.
  Status load_documents();
  bool documents_loaded() const { return documents_loaded_; }
  std::uint64_t total_tokens() const { return total_tokens_; }
  std::uint64_t row_address(std::uint32_t doc) const { return row_addresses_[doc]; }
  std::uint32_t document_length(std::uint32_t doc) const { return lengths_[doc]; }
  // Row address and token count of every document, by doc id; fixed once loaded.
  const std::vector<std::uint64_t>& row_addresses() const { return row_addresses_; }
  const std::vector<std::uint32_t>& document_lengths() const { return lengths_; }
  // The row addresses of `docs` (ascending doc ids below document_count()),
  // in that order: from the loaded table, else read in runs of nearby rows
  // when they are few, else by streaming the address column; a read keeps
  // nothing but the answer.
  Result<std::vector<std::uint64_t>> row_addresses_of(std::span<const std::uint32_t> docs);
  // The row addresses of the documents whose bits are set in `marked` (bit
  // d % 64 of word d / 64 for doc d; exactly (document_count() + 63) / 64
  // words, no bit set past document_count()), ascending by doc: as
  // row_addresses_of would give for those docs, without listing them when
  // they are many. `marked_count` is the number of set bits.
  Result<std::vector<std::uint64_t>> row_addresses_of_marked(std::span<const std::uint64_t> marked,
                                                             std::size_t marked_count);
  // row_addresses_of_marked handing the addresses to `sink` a piece at a
  // time (ascending by doc, each piece's addresses valid during the call)
  // instead of returning them: when many documents are marked, the address
  // column is streamed in small pieces and no list of every address is made.
  Status for_each_row_address_of_marked(std::span<const std::uint64_t> marked, std::size_t marked_count,
                                        const std::function<void(std::span<const std::uint64_t>)>& sink);
  // The document whose row address is `address`, found by a search that
  // takes the address column to ascend (this library's writer adds
  // documents in scan order) and reads only the pieces of the column it
  // lands on; the pieces are kept by the reader for later look-ups. A
  // document is answered only when its stored address equals `address`.
  // nullopt when the search finds no such value where an ascending column
  // would hold it (the address is absent, or the column does not ascend
  // there), when a piece read does not ascend (every later look-up then
  // answers nullopt too), or when a piece could be read only by decoding a
  // whole page. Fails when a piece cannot be read.
  Result<std::optional<std::uint32_t>> document_of_address(std::uint64_t address);
  // The sum of every document's token count (what BM25 averages document
  // lengths over), read once by streaming the count column and kept.
  Result<std::uint64_t> token_total();
  struct Documents {
    std::vector<std::uint64_t> row_addresses;
    std::vector<std::uint32_t> lengths;
  };
  // Row address and token count of `docs` (ascending doc ids below
  // document_count()), in that order. Rows near each other are read as one
  // byte range of each column; when the ranges would be many or cover much
  // of the table, the table is read whole once and kept (load_documents).
  Result<Documents> documents_of(std::span<const std::uint32_t> docs);
  // The postings of `token` (ascending doc ids), empty when it is absent.
  Result<std::vector<PostingEntry>> postings(std::string_view token);
  // The doc ids alone of the postings of `token`, read and checked as
  // postings() does, without unpacking the frequencies.
  Result<std::vector<std::uint32_t>> posting_docs(std::string_view token);
  // The list of `token` read whole and held (see HeldPostingList), its
  // framing and length checked; nullopt for an absent token. The doc ids
  // of a block are checked when a question decodes it.
  Result<std::optional<HeldPostingList>> hold_posting_list(std::string_view token);
  // How many documents the list of `token` claims to hold (0 when absent):
  // one value of the list table is read, not the list. Reading the list
  // checks the claim.
  Result<std::size_t> claimed_posting_count(std::string_view token);

 private:
  SegmentReader() = default;
  // `error` as a failure to open this segment, whichever file it came from.
  std::unexpected<Error> opening_failed(Error error) const;
  std::shared_ptr<objstore::ObjectStore> store_;
  std::string dir_;
  std::optional<InvertedIndexParams> params_;  // once read
  // The token dictionary: the token column as stored when its tokens are
  // sorted (searched by bisection), a hash table of it otherwise.
  bool tokens_sorted_ = false;
  // The sorted form (empty once the hash table is made): token 0 is
  // [first_start, end 0) of `text`, token i [end i - 1, end i); each end an
  // 8-byte little-endian integer at `ends`, each id a 4-byte one at `ids`.
  // The views point into the blocks below (the file's bytes as read, or the
  // decoded columns), which the reader never moves.
  struct SortedDictionary {
    std::uint64_t token_count = 0;
    std::uint64_t first_start = 0;
    std::string_view text;
    const char* ends = nullptr;
    const char* ids = nullptr;
    std::string bytes;
    std::string id_bytes;
    std::vector<std::uint64_t> offsets;
  };
  SortedDictionary dictionary_;
  std::unordered_map<std::string, std::uint32_t> token_ids_;
  std::string_view token_at(std::uint64_t i) const;  // token i of dictionary_
  std::optional<std::uint32_t> token_id(std::string_view token) const;
  std::size_t document_count_ = 0;  // once docs_ is open
  // The document table, opened on first use; each read goes through a
  // share() of it, so no decoded page outlives the read.
  std::unique_ptr<LanceFileReader> docs_;
  Status open_documents();
  // Opens the list table (invert_) on first use.
  Status open_lists();
  bool documents_loaded_ = false;
  // Checks that `docs` ascend below document_count() and groups them into
  // runs of nearby rows [first, last + 1); nullopt when reading the table
  // whole is cheaper than reading those runs.
  Result<std::optional<std::vector<std::pair<std::uint32_t, std::uint32_t>>>> document_runs(
      std::span<const std::uint32_t> docs) const;
  std::vector<std::uint64_t> row_addresses_;
  std::vector<std::uint32_t> lengths_;
  // Pieces of the address column that document_of_address read, by first
  // document, and the same pieces by their first address.
  std::map<std::uint64_t, std::vector<std::uint64_t>> address_pieces_;
  std::map<std::uint64_t, std::uint64_t> address_piece_starts_;
  std::unique_ptr<LanceFileReader> address_file_;  // a share() of docs_ for the look-ups
  bool addresses_unordered_ = false;  // a piece read did not ascend, or cannot be read by byte ranges
  // The piece of the address column starting at document `start`, read on
  // first use; null when it cannot be told (see document_of_address).
  Result<const std::vector<std::uint64_t>*> address_piece(std::uint64_t start);
  std::uint64_t total_tokens_ = 0;
  bool total_known_ = false;  // total_tokens_ holds the sum
  // Where the list of one token id lies in the item column and how many
  // documents it claims.
  struct PostingSpan {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::uint32_t length = 0;
  };
  // The span of token id `id`, read from the list table on first use (a
  // query reads the rows of its few tokens, not the table; a page whose
  // encoding allows no narrower read is decoded for them and dropped) and
  // kept.
  Result<PostingSpan> posting_span(std::uint32_t id, std::string_view token);
  std::unordered_map<std::uint32_t, PostingSpan> posting_spans_;
  std::uint64_t posting_lists_ = 0;  // rows of the list table
  std::unique_ptr<LanceFileReader> invert_;
  // Reads the blocks of `token` through `decode` into entries of type Entry
  // (PostingEntry, or a doc id) and checks them against the document table.
  template <class Entry, class Decode>
  Result<std::vector<Entry>> read_postings(std::string_view token, Decode decode);
};

}  // namespace corvane::lance::inverted
