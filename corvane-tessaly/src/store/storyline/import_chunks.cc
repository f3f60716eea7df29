/*
 * Reads documents from a source in blocks, flattens them into run, step and tool-call rows side by
 * side, and cuts them into sorted chunks that respect row and byte limits. The import state
 * carries read-ahead documents, their flattened rows, the ids already seen and the next ordinal
 * from call to call, so calls on one state must come one after another. Flattening runs in
 * parallel, but limits, duplicates and ordinals are settled in one sequential walk in stream
 * order. Sorting comes last and moves whole rows. The encoders at the end turn rows into Arrow
 * batches and convert thrown exceptions into errors.
 */
#include "corvane-tessaly/src/store/storyline/import_chunks.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <string_view>
#include <tuple>
#include <unordered_map>

#include "corvane-base/src/async/parallel_for.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"
#include "corvane-tessaly/src/store/storyline/table_batches.h"

namespace corvane::tessaly {
namespace import_chunks_detail {

// Limit, duplicate and overflow failures carry the kind invalid_request; a failed flattening keeps
// the error stored in its slot.
std::unexpected<Error> chunk_error(std::string message) {
  return std::unexpected(Error(ErrorKind::invalid_request, std::move(message)));
}

// Limits are inclusive: with a limit of 100, an actual value of 100 passes and 101 fails. An
// absent limit passes every value.
Status check_limit(std::string_view name, std::uint64_t actual, const std::optional<std::uint64_t>& limit) {
  if (limit && actual > *limit)
    return chunk_error(fmt::format("Storyline {} exceeded: actual {}, limit {}", name, actual, *limit));
  return {};
}

// The builtin reports a wrapped sum. Without it, a total that wrapped round to a small number
// would slip under the chunk limits.
Result<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b, std::string_view overflow_message) {
  std::uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) return chunk_error(std::string(overflow_message));
  return sum;
}

template <class T>
void append_all(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// Reorders `items` so that position i holds the old element at order[i].
template <class T>
void apply_order(std::vector<T>& items, const std::vector<std::size_t>& order) {
  // `order` must name each index exactly once, because a repeated index would read an element that
  // was already moved out. With items a, b, c and order 2, 0, 1 the result is c, a, b.
  std::vector<T> sorted;
  sorted.reserve(items.size());
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

// Measures the compact JSON text of the read-ahead documents not prepared
// yet (only when a byte limit needs it; counted, not written) and flattens
// them, moving their turns into the rows, a few documents per task on the
// blocking pool. Each document's outcome goes to its own slot.
inline void prepare_documents(StorylineImportState& state, const StorylineRowOptions& options, bool measure) {
  // Documents held back by an earlier call are already flattened and sit at the front, so work
  // starts after them. With 10 prepared out of 256, `count` is 246, giving 62 tasks of which the
  // last handles 2 documents.
  const std::size_t first = state.prepared.size();
  const std::size_t count = state.read_ahead.size() - first;
  // Growing the deque before the tasks start gives every task fixed slots to write, so they need
  // no lock.
  state.prepared.resize(state.read_ahead.size());
  constexpr std::size_t kPerTask = 4;
  parallel_for((count + kPerTask - 1) / kPerTask, [&](std::size_t task) {
    const std::size_t end = std::min(count, (task + 1) * kPerTask);
    for (std::size_t i = first + task * kPerTask; i < first + end; ++i) {
      StorylinePreparedDocument& prepared = state.prepared[i];
      try {
        // Must come before the flattening, which moves the turns out of the document; measured
        // afterwards, the text would lack them.
        if (measure) prepared.bytes = storyline_document_text_size(state.read_ahead[i]);
        prepared.rows = storyline_document_to_rows_taking_turns(state.read_ahead[i], options);
      } catch (const std::exception& e) {
        // The exception becomes this document's own outcome, so it surfaces only when the
        // sequential walk reaches that document, after any failure earlier in the stream.
        prepared.rows = fail(fmt::format("flatten Storyline document: {}", e.what()));
      }
    }
  });
}

// Stably orders rows by (document id, `within`). A document's rows arrive
// together and mostly in order already, so rows are grouped per document,
// the groups ordered by id and each group ordered on its own: the same
// order as one stable sort on the pair, without comparing ids row by row.
template <class Row, class Less>
void sort_rows_by_document(std::vector<Row>& rows, Less within) {
  // The keys and `names` view the ids inside `rows`. They stay valid because only indices are
  // sorted until apply_order moves the rows at the very end.
  std::unordered_map<std::string_view, std::size_t> group_of;
  std::vector<std::vector<std::size_t>> groups;
  std::vector<std::string_view> names;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    auto [it, inserted] = group_of.try_emplace(std::string_view(rows[i].document_id), groups.size());
    if (inserted) {
      groups.emplace_back();
      names.push_back(it->first);
    }
    groups[it->second].push_back(i);
  }
  std::vector<std::size_t> group_order(groups.size());
  std::iota(group_order.begin(), group_order.end(), std::size_t{0});
  // Names are distinct, one per group, so there are no ties and an unstable sort is enough.
  std::sort(group_order.begin(), group_order.end(), [&](std::size_t a, std::size_t b) { return names[a] < names[b]; });
  std::vector<std::size_t> order;
  order.reserve(rows.size());
  // Stays true while the computed order is 0, 1, 2 and so on, in which case no row is moved. For
  // ids b, b, a the order becomes 2, 0, 1 and the first index already clears it.
  bool identity = true;
  for (std::size_t g : group_order) {
    std::vector<std::size_t>& members = groups[g];
    const auto less = [&](std::size_t a, std::size_t b) { return within(rows[a], rows[b]); };
    // Rows with equal keys keep their arrival order. The check first spares the sort for groups
    // that arrive in order.
    if (!std::is_sorted(members.begin(), members.end(), less)) std::stable_sort(members.begin(), members.end(), less);
    for (std::size_t i : members) {
      identity = identity && i == order.size();
      order.push_back(i);
    }
  }
  if (!identity) apply_order(rows, order);
}

}  // namespace import_chunks_detail

Result<std::optional<StorylineImportChunk>> next_storyline_import_chunk(const StorylineDocumentSource& source,
                                                                        StorylineImportState& state,
                                                                        const StorylineImportLimits& limits,
                                                                        const StorylineRowOptions& options) {
  namespace d = import_chunks_detail;
  // Take up to a chunk's worth of documents; a source failure is returned
  // once the documents read before it have been dealt with.
  std::optional<Error> source_error;
  // An error parked by an earlier call is due only once the held-back documents are gone. Until
  // then it also keeps the loop below from calling the source again.
  if (state.source_error && state.read_ahead.empty()) {
    source_error = std::move(state.source_error);
    // A moved-from optional still counts as set, so without the reset the same error would appear
    // pending on the next call.
    state.source_error.reset();
  }
  while (!source_error && !state.source_error && state.read_ahead.size() < kStorylineImportChunkDocuments &&
         !state.source_ended) {
    auto doc = source();
    if (!doc) {
      source_error = std::move(doc).error();
      break;
    }
    if (!*doc) {
      // Remembered in the state so that later calls do not ask a finished source again.
      state.source_ended = true;
      break;
    }
    state.read_ahead.push_back(std::move(**doc));
  }
  const std::size_t count = state.read_ahead.size();
  d::prepare_documents(state, options, limits.max_document_bytes || limits.max_chunk_bytes);

  StorylineImportChunk chunk;
  // Reserved up front, so that moving the rows in never reallocates.
  {
    // Sums over the whole read-ahead, including documents that may be held back, so the
    // reservation is an upper bound for this chunk.
    std::size_t steps = 0, calls = 0;
    for (const StorylinePreparedDocument& prepared : state.prepared) {
      if (!prepared.rows) continue;
      steps += prepared.rows->steps.size();
      calls += prepared.rows->tool_calls.size();
    }
    chunk.documents.reserve(count);
    chunk.runs.reserve(count);
    chunk.steps.reserve(steps);
    chunk.tool_calls.reserve(calls);
  }
  std::uint64_t chunk_rows = 0;
  std::uint64_t chunk_bytes = 0;
  std::size_t taken = 0;
  // The documents taken into the chunk, or dropped by a failure, leave the
  // read-ahead; the others stay for the next call.
  const auto settle = [&](std::size_t dropped) {
    for (std::size_t i = 0; i < taken + dropped; ++i) {
      state.read_ahead.pop_front();
      state.prepared.pop_front();
    }
  };
  for (; taken < count; ++taken) {
    // These references point into the deques and become invalid once settle() pops the entries, so
    // errors are moved out before it runs.
    StorylineDocument& doc = state.read_ahead[taken];
    const std::uint64_t bytes = state.prepared[taken].bytes;
    Result<StorylineRowGroup>& converted = state.prepared[taken].rows;
    if (!converted) {
      Error error = std::move(converted).error();  // settling frees `converted`
      settle(1);
      return fail(std::move(error));
    }
    StorylineRowGroup& group = *converted;
    const std::uint64_t rows = 1 + group.steps.size() + group.tool_calls.size();
    // The order of the checks decides which error is reported when several apply. The chunk limits
    // are tested here against the single document: one that could not fit even an empty chunk
    // fails now instead of being held back on every call.
    const auto check = [&]() -> Status {
      CORVANE_TRY(d::check_limit("max_document_rows", rows, limits.max_document_rows));
      CORVANE_TRY(d::check_limit("max_document_bytes", bytes, limits.max_document_bytes));
      CORVANE_TRY(d::check_limit("max_chunk_rows", rows, limits.max_chunk_rows));
      CORVANE_TRY(d::check_limit("max_chunk_bytes", bytes, limits.max_chunk_bytes));
      if (state.seen_document_ids.contains(group.run.document_id))
        return d::chunk_error(fmt::format("duplicate document_id '{}' in Storyline stream", group.run.document_id));
      // Counts this document as if accepted: with 5 ids seen, `accepted` is 6, so a limit of 5
      // rejects it. Held-back documents are not in the set yet.
      CORVANE_ASSIGN_OR_RETURN(
          auto accepted, d::checked_add(state.seen_document_ids.size(), 1, "Storyline import document count overflow"));
      CORVANE_TRY(d::check_limit("max_import_documents", accepted, limits.max_import_documents));
      return {};
    };
    // A failure here discards the local chunk together with the documents already walked in this
    // call; their ids and ordinals stay used in the state.
    if (Status checked = check(); !checked) {
      settle(1);
      return fail(std::move(checked).error());
    }
    auto new_rows = d::checked_add(chunk_rows, rows, "Storyline chunk row count overflow");
    if (!new_rows) {
      settle(1);
      return fail(std::move(new_rows).error());
    }
    auto new_bytes = d::checked_add(chunk_bytes, bytes, "Storyline chunk byte count overflow");
    if (!new_bytes) {
      settle(1);
      return fail(std::move(new_bytes).error());
    }
    const bool over_rows = limits.max_chunk_rows && *new_rows > *limits.max_chunk_rows;
    const bool over_bytes = limits.max_chunk_bytes && *new_bytes > *limits.max_chunk_bytes;
    // Breaks before the ordinal or the seen ids change, so the next call can check the same
    // document again without finding it a duplicate. With a limit of 100 rows, 90 taken and 15
    // more to come, 105 is over and the document opens the next chunk.
    if (!chunk.documents.empty() && (over_rows || over_bytes)) break;  // stays for the next chunk

    // Ordinals are stored as signed 64-bit values and the counter must stay
    // representable after advancing.
    if (state.next_storage_ordinal >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      settle(1);
      return d::chunk_error("Storyline storage ordinal overflow");
    }
    // Ordinals follow stream order because they are given before sorting; afterwards a run's
    // position in the chunk need not match its ordinal.
    group.run.storage_ordinal = static_cast<std::int64_t>(state.next_storage_ordinal);
    state.next_storage_ordinal += 1;

    // The id is copied into the set before the run that owns it is moved into the chunk.
    state.seen_document_ids.insert(group.run.document_id);
    chunk_rows = *new_rows;
    chunk_bytes = *new_bytes;
    chunk.documents.push_back(std::move(doc));
    chunk.runs.push_back(std::move(group.run));
    d::append_all(chunk.steps, std::move(group.steps));
    d::append_all(chunk.tool_calls, std::move(group.tool_calls));
  }
  // False only when the loop broke off to hold a document back.
  const bool walked_all = taken == count;
  settle(0);
  if (source_error) {
    // Reached in this call: the failure ends it, as reading on would have.
    if (walked_all) return fail(std::move(*source_error));
    // Held-back documents precede the error in the stream, so it waits in the state until they
    // have been handed out.
    state.source_error = std::move(source_error);
  }
  // The first document is never held back, so an empty chunk means that nothing was read ahead.
  if (chunk.documents.empty()) return std::optional<StorylineImportChunk>();
  sort_storyline_import_chunk(chunk);
  return std::optional<StorylineImportChunk>(std::move(chunk));
}

void sort_storyline_import_chunk(StorylineImportChunk& chunk) {
  namespace d = import_chunks_detail;
  std::vector<std::size_t> order(chunk.runs.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return chunk.runs[a].document_id < chunk.runs[b].document_id; });
  d::apply_order(chunk.runs, order);
  // Documents follow their runs only when both lists have the same length; otherwise the document
  // list is left as it stands.
  if (chunk.documents.size() == order.size()) d::apply_order(chunk.documents, order);

  d::sort_rows_by_document(chunk.steps, [](const StorylineStepRow& a, const StorylineStepRow& b) {
    return a.turn_ordinal < b.turn_ordinal;
  });
  d::sort_rows_by_document(chunk.tool_calls, [](const StorylineToolCallRow& a, const StorylineToolCallRow& b) {
    // Compares step ids first and call indices only within the same step.
    return std::tie(a.step_id, a.call_index) < std::tie(b.step_id, b.call_index);
  });
}

std::string panic_payload_message(std::exception_ptr payload) {
  if (!payload) return "unknown panic";
  try {
    // Rethrowing is how the type behind an exception_ptr is found; the handlers below then pick
    // out the text.
    std::rethrow_exception(payload);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, so a thrown null pointer gets the
    // fallback text.
    return text ? std::string(text) : std::string("unknown panic");
  } catch (...) {
    return "unknown panic";
  }
}

Result<arrow::RecordBatch> encode_storyline_batch_guarded(const StorylineBatchEncoder& encode) {
  try {
    // An error the encoder returns passes through as it is; only a thrown exception takes the path
    // below.
    return encode();
  } catch (...) {
    return std::unexpected(
        Error(fmt::format("Storyline Arrow encode panicked ({}); reduce commit batch size or skip oversized sources",
                          panic_payload_message(std::current_exception()))));
  }
}

Result<arrow::RecordBatch> encode_storyline_batch_guarded(std::span<const StorylineRunRow> rows) {
  // The lambda captures a view, not the rows. That suffices because the encoder runs before this
  // call returns.
  return encode_storyline_batch_guarded(StorylineBatchEncoder([rows] { return build_runs_lance_batch(rows); }));
}

Result<arrow::RecordBatch> encode_storyline_batch_guarded(std::span<const StorylineStepRow> rows) {
  return encode_storyline_batch_guarded(StorylineBatchEncoder([rows] { return build_steps_lance_batch(rows); }));
}

Result<arrow::RecordBatch> encode_storyline_batch_guarded(std::span<const StorylineToolCallRow> rows) {
  return encode_storyline_batch_guarded(StorylineBatchEncoder([rows] { return build_tool_calls_lance_batch(rows); }));
}

}  // namespace corvane::tessaly
