// The inverted kind of IndexSegmentBuilder: tokenises every cell with the
// index's parameters and writes one segment in the legacy layout.
//
// Cells are tokenised on persistent worker threads while the caller goes on
// reading the column: add() only queues rows, a few passes of them at a
// time; the workers take runs of cells from the oldest pass with work left,
// and one writer thread adds each finished pass to the segment in row order,
// so the segment does not depend on the thread count.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "corvane-lance/src/index/inverted/segment.h"
#include "corvane-lance/src/index/segment_builder.h"
#include "corvane-lance/src/parallel/build_threads.h"
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {

namespace inverted_builder_detail {

using HashedTokenCount = inverted::SegmentWriter::HashedTokenCount;

// A token with its first eight bytes as a big-endian number (zero-padded):
// comparing the numbers first settles most comparisons without memcmp and
// gives the same order as comparing the bytes.
struct HeadedToken {
  std::uint64_t head;
  HashedTokenCount entry;
};

// A token's head (see HeadedToken).
std::uint64_t token_head(std::string_view token) { return __builtin_bswap64(inverted::token_word(token, 0)); }

// Whether two tokens with equal heads and hashes are the same: a token of
// at most eight bytes is all in its head.
bool same_token(std::string_view a, std::string_view b) {
  return a.size() == b.size() && (a.size() <= 8 || std::memcmp(a.data(), b.data(), a.size()) == 0);
}

// Reused between the cells one worker tokenises: `slots` is an open-addressing
// table (linear probing, a power of two long) of indexes + 1 into `headed`,
// 0 for an empty slot.
struct CountScratch {
  std::vector<std::uint32_t> slots;
  std::vector<HeadedToken> headed;
};

// The distinct tokens of one cell with their counts and token hashes into
// `out` (views into `tokens`), in no set order: the writer orders the few it
// has not seen before. A long cell repeats its words many times: they are
// counted in a hash table; a short cell is sorted whole and its distinct
// tokens hashed.
void count_tokens(const fts::TokenList& tokens, CountScratch& scratch, std::vector<HashedTokenCount>& out) {
  constexpr std::size_t kSortWhole = 64;
  auto& headed = scratch.headed;
  headed.clear();
  out.clear();
  if (tokens.size() <= kSortWhole) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const std::string_view token = tokens[i];
      headed.push_back({token_head(token), {token, 0, 1}});
    }
    std::sort(headed.begin(), headed.end(), [](const HeadedToken& a, const HeadedToken& b) {
      return a.head != b.head ? a.head < b.head : a.entry.token < b.entry.token;
    });
    for (const HeadedToken& token : headed) {
      if (!out.empty() && out.back().token == token.entry.token) {
        ++out.back().count;
      } else {
        out.push_back(token.entry);
      }
    }
    for (HashedTokenCount& entry : out) entry.hash = inverted::token_hash(entry.token);
    return;
  }
  auto& slots = scratch.slots;
  std::size_t mask = 255;
  slots.assign(mask + 1, 0);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string_view token = tokens[i];
    const std::uint64_t hash = inverted::token_hash(token);
    const std::uint64_t head = token_head(token);
    std::size_t at = hash & mask;
    while (true) {
      const std::uint32_t slot = slots[at];
      if (slot == 0) {
        slots[at] = static_cast<std::uint32_t>(headed.size() + 1);
        headed.push_back({head, {token, hash, 1}});
        break;
      }
      HeadedToken& known = headed[slot - 1];
      if (known.entry.hash == hash && known.head == head && same_token(known.entry.token, token)) {
        ++known.entry.count;
        break;
      }
      at = (at + 1) & mask;
    }
    // At most half full: grow and put every distinct token back.
    if (headed.size() * 2 > mask) {
      mask = mask * 2 + 1;
      slots.assign(mask + 1, 0);
      for (std::size_t k = 0; k < headed.size(); ++k) {
        std::size_t to = headed[k].entry.hash & mask;
        while (slots[to] != 0) to = (to + 1) & mask;
        slots[to] = static_cast<std::uint32_t>(k + 1);
      }
    }
  }
  // A table grown by a cell far larger than the rest is not kept.
  if (slots.size() > (std::size_t{1} << 20)) slots = std::vector<std::uint32_t>();
  for (const HeadedToken& token : headed) out.push_back(token.entry);
}

// The distinct tokens of the cells of one run a worker took, back to back
// in one buffer (a few allocations per run, not per cell), with their
// hashes: the writer, which adds every pass on one thread, does not hash.
struct RunTokens {
  struct Entry {
    std::size_t offset;  // in text
    std::uint64_t hash;  // inverted::token_hash of the token
    std::uint32_t size;
    std::uint32_t count;
  };
  std::string text;
  std::vector<Entry> entries;
};

// What the writer needs of one cell: its distinct tokens with their counts
// are entries [first, first + distinct) of `run`.
struct CellTokens {
  const RunTokens* run = nullptr;
  std::size_t first = 0;
  std::size_t distinct = 0;
  std::uint32_t length = 0;    // the cell's token count
  std::optional<Error> error;  // why the cell could not be tokenised
};

// One indexed (non-null) cell of a pass.
struct Cell {
  const arrow::Array* values;
  std::int64_t row;
  std::uint64_t address;
  std::size_t bytes;  // the cell's size, to share work out by
};

// Rows gathered from add() and handed to the workers together.
struct Pass {
  std::vector<arrow::RecordBatch> batches;  // own the cells' values
  std::vector<Cell> cells;
  std::vector<CellTokens> results;  // by cell, sized once
  // One per run of cells taken; added under the builder's mutex (a deque
  // keeps the runs in place as more are added).
  std::deque<RunTokens> runs;
  // Under the builder's mutex: the first cell no worker has taken, and how
  // many cells are tokenised.
  std::size_t next = 0;
  std::size_t done = 0;
};

// Per worker: its tokenizer (stemmers keep state) and scratch reused
// between cells.
struct WorkerState {
  explicit WorkerState(fts::Tokenizer t) : tokenizer(std::move(t)) {}
  fts::Tokenizer tokenizer;
  fts::TokenList tokens;
  std::string converted;  // a cell's text when it is not tokenised as stored
  CountScratch scratch;
  std::vector<HashedTokenCount> counted;
};

class InvertedSegmentBuilder final : public IndexSegmentBuilder {
 public:
  InvertedSegmentBuilder(inverted::InvertedIndexParams params, fts::Tokenizer tokenizer, bool jsonb,
                         FullTextCellText cell_text)
      : params_(std::move(params)), jsonb_(jsonb), cell_text_(std::move(cell_text)) {
    workers_.push_back(std::make_unique<WorkerState>(std::move(tokenizer)));
  }

  Status add(const arrow::RecordBatch& batch) override {
    if (batch.num_columns() != 2) return std::unexpected(Error(ErrorKind::invalid_request, "index batches need two columns"));
    auto addresses = batch.column(1).as<arrow::UInt64Array>();
    if (!addresses) return std::unexpected(Error(ErrorKind::invalid_request, "index batch lacks UInt64 row addresses"));
    if (!pending_) pending_ = std::make_unique<Pass>();
    pending_rows_ += static_cast<std::size_t>(batch.num_rows());
    if (auto text = batch.column(0).as<arrow::AnyBinaryArray>(); text && text->length() > 0)
      pending_bytes_ += static_cast<std::size_t>(text->value_offset(text->length()) - text->value_offset(0));
    pending_->batches.push_back(batch);
    if (pending_rows_ >= kRowsPerPass || pending_bytes_ >= kBytesPerPass) return submit_pending();
    return {};
  }

  ~InvertedSegmentBuilder() override { stop_threads(); }

  Result<std::pair<IndexDetails, std::int32_t>> finish(objstore::ObjectStore& store, std::string_view index_dir) override {
    CORVANE_TRY(submit_pending());
    stop_threads();
    if (failure_) return std::unexpected(*failure_);
    CORVANE_TRY(writer_.write(store, index_dir, params_));
    return std::pair<IndexDetails, std::int32_t>{
        IndexDetails{std::string(kInvertedDetailsTypeUrl), inverted::encode_inverted_details(params_)},
        inverted::kInvertedIndexVersion};
  }

 private:
  // Rows (or text bytes) gathered into one pass: small enough that the
  // writer can add a pass while later ones are tokenised and that the passes
  // in flight hold little memory.
  static constexpr std::size_t kRowsPerPass = 4096;
  static constexpr std::size_t kBytesPerPass = std::size_t{1} << 20;
  // Passes queued before add() waits for the writer: enough that workers
  // done with the oldest pass find cells in the next ones.
  static constexpr std::size_t kMaxPasses = 8;
  // A worker takes a run of cells at a time, up to this many cells or bytes:
  // cells differ in size by orders of magnitude (a tool output of hundreds
  // of kilobytes beside one-word cells), so runs are cut by size.
  static constexpr std::size_t kCellsPerTake = 64;
  static constexpr std::size_t kBytesPerTake = std::size_t{32} << 10;

  // Turns the gathered batches into a pass and hands it to the workers (on
  // one thread: tokenises and adds it at once). Fails with the first cell
  // error in row order once the writer has met it.
  Status submit_pending() {
    if (!pending_) return {};
    std::unique_ptr<Pass> pass = std::move(pending_);
    pending_rows_ = 0;
    pending_bytes_ = 0;
    for (const auto& batch : pass->batches) {
      auto addresses = batch.column(1).as<arrow::UInt64Array>();
      const auto& values = batch.column(0);
      auto text = values.as<arrow::AnyBinaryArray>();
      // Null cells hold no tokens and can never match: not indexed.
      for (std::int64_t row = 0; row < batch.num_rows(); ++row) {
        if (values.is_null(row)) continue;
        pass->cells.push_back({&values, row, addresses->value(row), text ? text->view(row).size() : 0});
      }
    }
    pass->results.resize(pass->cells.size());
    if (pass->cells.empty()) return {};
    if (build_threads() <= 1 && threads_.empty()) {
      tokenize_cells(*workers_[0], *pass, 0, pass->cells.size(), pass->runs.emplace_back());
      if (auto error = add_to_writer(*pass)) return std::unexpected(std::move(*error));
      return {};
    }
    CORVANE_TRY(start_threads());
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] { return passes_.size() < kMaxPasses || failure_; });
    if (failure_) return std::unexpected(*failure_);
    passes_.push_back(std::move(pass));
    work_ready_.notify_all();
    return {};
  }

  Status start_threads() {
    if (!threads_.empty()) return {};
    const std::size_t workers = std::max<std::size_t>(1, build_threads());
    while (workers_.size() < workers) {
      auto made = inverted::make_index_tokenizer(params_);
      if (!made) return std::unexpected(std::move(made.error()));
      workers_.push_back(std::make_unique<WorkerState>(std::move(*made)));
    }
    for (std::size_t w = 0; w < workers; ++w) threads_.emplace_back([this, w] { work(*workers_[w]); });
    writer_thread_ = std::thread([this] { write_passes(); });
    return {};
  }

  // Lets the workers and the writer finish every queued pass, then joins them.
  void stop_threads() {
    if (threads_.empty()) return;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    pass_done_.notify_all();
    for (auto& t : threads_) t.join();
    threads_.clear();
    writer_thread_.join();
  }

  // A worker: takes runs of cells from the oldest pass with any left.
  void work(WorkerState& state) {
    std::unique_lock lock(mutex_);
    while (true) {
      Pass* pass = nullptr;
      for (const auto& queued : passes_) {
        if (queued->next < queued->cells.size()) {
          pass = queued.get();
          break;
        }
      }
      if (!pass) {
        if (closing_) return;
        work_ready_.wait(lock);
        continue;
      }
      const std::size_t begin = pass->next;
      std::size_t end = begin, bytes = 0;
      while (end < pass->cells.size() && end - begin < kCellsPerTake && bytes < kBytesPerTake)
        bytes += pass->cells[end++].bytes;
      pass->next = end;
      RunTokens& run = pass->runs.emplace_back();
      lock.unlock();
      tokenize_cells(state, *pass, begin, end, run);
      lock.lock();
      pass->done += end - begin;
      if (pass->done == pass->cells.size()) pass_done_.notify_all();
    }
  }

  // The writer: adds each pass, once tokenised, in the order they came.
  void write_passes() {
    std::unique_lock lock(mutex_);
    while (true) {
      pass_done_.wait(lock, [&] {
        return (!passes_.empty() && passes_.front()->done == passes_.front()->cells.size()) ||
               (closing_ && passes_.empty());
      });
      if (passes_.empty()) return;
      Pass& pass = *passes_.front();
      const bool failed = failure_.has_value();
      lock.unlock();
      std::optional<Error> error;
      if (!failed) error = add_to_writer(pass);
      lock.lock();
      if (error && !failure_) failure_ = std::move(error);
      std::unique_ptr<Pass> written = std::move(passes_.front());
      passes_.pop_front();
      room_.notify_all();
      // Its memory is given back without holding up the workers.
      lock.unlock();
      written.reset();
      lock.lock();
    }
  }

  // Tokenises cells [begin, end) of `pass` into their results, their tokens
  // into `run`.
  void tokenize_cells(WorkerState& state, Pass& pass, std::size_t begin, std::size_t end, RunTokens& run) const {
    for (std::size_t i = begin; i < end; ++i) {
      const Cell& cell = pass.cells[i];
      CellTokens& result = pass.results[i];
      state.tokens.clear();
      if (auto tokenized = inverted::tokenize_cell_into(state.tokenizer, *cell.values, cell.row, jsonb_, cell_text_,
                                                         state.tokens, state.converted);
          !tokenized) {
        result.error = std::move(tokenized.error());
        continue;
      }
      count_tokens(state.tokens, state.scratch, state.counted);
      result.run = &run;
      result.first = run.entries.size();
      result.distinct = state.counted.size();
      for (const HashedTokenCount& entry : state.counted) {
        run.entries.push_back(
            {run.text.size(), entry.hash, static_cast<std::uint32_t>(entry.token.size()), entry.count});
        run.text.append(entry.token);
      }
      result.length = static_cast<std::uint32_t>(state.tokens.size());
    }
    // A cell far larger than the rest does not keep its scratch.
    if (state.tokens.byte_size() > (std::size_t{1} << 22)) state.tokens = fts::TokenList();
    if (state.converted.capacity() > (std::size_t{1} << 22)) state.converted = std::string();
  }

  // Adds the documents of a tokenised pass in row order; the first cell
  // error instead, naming its row.
  std::optional<Error> add_to_writer(const Pass& pass) {
    for (std::size_t i = 0; i < pass.cells.size(); ++i) {
      const CellTokens& result = pass.results[i];
      if (result.error)
        return Error(*result.error).context(fmt::format("tokenise row address {}", pass.cells[i].address));
      distinct_.clear();
      for (std::size_t k = result.first; k < result.first + result.distinct; ++k) {
        const RunTokens::Entry& entry = result.run->entries[k];
        distinct_.push_back(
            {std::string_view(result.run->text).substr(entry.offset, entry.size), entry.hash, entry.count});
      }
      writer_.add_hashed_document(pass.cells[i].address, distinct_, result.length);
    }
    return std::nullopt;
  }

  inverted::InvertedIndexParams params_;
  bool jsonb_ = false;
  FullTextCellText cell_text_;
  std::vector<std::unique_ptr<WorkerState>> workers_;  // [0] also serves the one-thread build
  inverted::SegmentWriter writer_;  // the writer thread's alone while it runs
  std::vector<HashedTokenCount> distinct_;  // add_to_writer's scratch
  std::unique_ptr<Pass> pending_;   // gathered by add(), not yet submitted
  std::size_t pending_rows_ = 0;
  std::size_t pending_bytes_ = 0;

  std::mutex mutex_;
  std::condition_variable work_ready_;  // a pass was queued, or closing
  std::condition_variable pass_done_;   // a pass is tokenised, or closing
  std::condition_variable room_;        // a pass was written
  std::deque<std::unique_ptr<Pass>> passes_;  // queued and not yet written
  std::optional<Error> failure_;              // the first cell error met by the writer
  bool closing_ = false;
  std::vector<std::thread> threads_;
  std::thread writer_thread_;
};

}  // namespace inverted_builder_detail

Result<std::unique_ptr<IndexSegmentBuilder>> make_inverted_segment_builder(const arrow::Field& field,
                                                                           std::string_view encoded_details,
                                                                           FullTextCellText cell_text) {
  auto fail_for = [&](Error e) {
    return std::unexpected(std::move(e).context(fmt::format("build full-text index on column {}", field.name)));
  };
  bool jsonb = lance::is_lance_json(field);
  auto id = field.type.id;
  if (!jsonb && id != arrow::TypeId::utf8 && id != arrow::TypeId::large_utf8)
    return fail_for(Error(ErrorKind::invalid_request,
                          fmt::format("a full-text index needs a text or Lance JSON column, not {}", field.type.to_string())));
  auto params = inverted::decode_inverted_details(encoded_details);
  if (!params) return fail_for(std::move(params.error()));
  if (params->with_position)
    return fail_for(Error(ErrorKind::unsupported, "full-text indexes with token positions are not supported"));
  auto tokenizer = inverted::make_index_tokenizer(*params);
  if (!tokenizer) return fail_for(std::move(tokenizer.error()));
  return std::make_unique<inverted_builder_detail::InvertedSegmentBuilder>(std::move(*params), std::move(*tokenizer), jsonb,
                                                                          std::move(cell_text));
}

}  // namespace corvane::lance
