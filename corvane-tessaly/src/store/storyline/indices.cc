/*
 * Creates the indexes that Storyline tables lack and runs full-text queries over a `steps` table.
 * The two ensure coroutines read the row count and look up index names first, then send each
 * missing index through create_index_under_gate, which takes the permit and moves the build to the
 * blocking pool. Coroutines and blocking callers queue in the same IndexBuildGate, and an
 * IndexBuildGuard passes the permit on when it is released. Index builds and searches share
 * storyline_fts_cell_text, so that both see the same text of a cell. The Jieba language model is
 * ensured before full-text work starts.
 */
#include "corvane-tessaly/src/store/storyline/indices.h"

#include <algorithm>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "corvane-base/src/async/blocking_pool.h"
#include "corvane-base/src/text.h"
#include "corvane-lance/src/fts/language_model.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-tessaly/src/store/content/content_descriptor.h"
#include "corvane-tessaly/src/store/io_gate/object_store_io_gate.h"
#include "corvane-tessaly/src/store/io_gate/storage_notices.h"
#include "corvane-lance/src/table/json_column.h"

// GCC 12 pairs Asio's frame allocator with the wrong delete when it inlines
// a coroutine's frame and warns; the allocation and release are Asio's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace corvane::tessaly {

namespace storyline_indices_detail {

// One permit; a release hands it straight to the first waiter.
struct IndexBuildGate {
  std::mutex mutex;
  // Stays true while the permit passes from a holder to a waiter; it turns false only when a
  // release finds the queue empty, so a newcomer cannot overtake the queue.
  bool busy = false;
  std::deque<std::function<void()>> waiters;
};

// The gate is never deleted, so a guard released late in process shutdown still finds a live
// mutex.
IndexBuildGate& gate() {
  static auto* g = new IndexBuildGate();
  return *g;
}

// Takes the permit at once when it is free; otherwise queues `resume`,
// which is called with the permit once it is this waiter's turn.
bool take_or_queue(std::function<void()> resume) {
  auto& g = gate();
  std::lock_guard lock(g.mutex);
  if (!g.busy) {
    g.busy = true;
    return true;
  }
  // The test of `busy` and this push share one lock. Otherwise a release could come between them,
  // find no waiter, and leave this one queued with nobody to wake it.
  g.waiters.push_back(std::move(resume));
  return false;
}

std::string table_label(const lance::Dataset& table) { return gated_table_name(table.store()->uri()); }

// Indexed by StorylineIndexSpec::kind, so slot 0 is only a filler. ensure_storyline_indices
// refuses kinds other than 1 and 2 before it reads this array.
constexpr std::string_view kScalarKindNames[] = {"", "btree", "bitmap"};

// A full-text index is kept only when it lower-cases and uses the Jieba
// tokenizer; anything else (no details, another kind) is rebuilt.
bool fts_index_matches(const lance::IndexInfo& info) {
  if (!info.details || info.details->type_url != lance::kInvertedDetailsTypeUrl) return false;
  // Details that cannot be decoded count as no match, so the index is rebuilt instead of failing
  // the whole run.
  auto params = lance::inverted::decode_inverted_details(info.details->value);
  return params && params->lower_case && params->base_tokenizer == "jieba/default";
}

// Starts the wait for the gate; the completion handler runs on its own
// executor once the permit is ours.
struct GateWaitInitiation {
  template <class Handler>
  void operator()(Handler handler) const {
    // std::function needs a copyable callable, while an Asio completion handler may be move-only;
    // the shared pointer makes `resume` copyable.
    auto shared = std::make_shared<Handler>(std::move(handler));
    auto resume = [shared] {
      auto executor = boost::asio::get_associated_executor(*shared);
      // The permit may be released on another thread, so the handler is posted to its own executor
      // and not called here. The immediate grant below takes the same way, so the coroutine is not
      // resumed from inside its own initiation.
      boost::asio::post(executor, [shared] { (*shared)(); });
    };
    if (take_or_queue(resume)) resume();
  }
};

}  // namespace storyline_indices_detail

namespace sid = storyline_indices_detail;

// The way to a guard that holds the permit. Call granted() only after the permit was really
// obtained: a guard made without it would, on release, free or hand on somebody else's permit.
struct IndexBuildGateAccess {
  static IndexBuildGuard granted() { return IndexBuildGuard(true); }
};

// Gives back the permit this guard holds before taking over the other's. Without the
// self-assignment test, release() would drop the very permit that should be kept.
IndexBuildGuard& IndexBuildGuard::operator=(IndexBuildGuard&& other) noexcept {
  if (this != &other) {
    release();
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

// Clearing `held_` first makes a second call do nothing. With waiters B and C queued, the release
// pops B, leaves C in the queue and keeps `busy` true, so the permit goes directly to B.
void IndexBuildGuard::release() {
  if (!held_) return;
  held_ = false;
  std::function<void()> next;
  {
    auto& g = sid::gate();
    std::lock_guard lock(g.mutex);
    if (g.waiters.empty()) {
      g.busy = false;
      return;
    }
    next = std::move(g.waiters.front());
    g.waiters.pop_front();
  }
  // Runs after the lock's scope has ended, so the waiter's callback does not run under the gate's
  // mutex.
  next();
}

boost::asio::awaitable<IndexBuildGuard> index_build_gate_acquire() {
  co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(sid::GateWaitInitiation{},
                                                                                     boost::asio::use_awaitable);
  co_return IndexBuildGateAccess::granted();
}

IndexBuildGuard index_build_gate_acquire_blocking() {
  std::promise<void> turn;
  auto arrived = turn.get_future();
  // When the permit is free, take_or_queue returns true and discards the callback. The promise
  // then stays unset, and waiting on it would block forever, so only the queued case waits.
  if (!sid::take_or_queue([&turn] { turn.set_value(); })) arrived.wait();
  return IndexBuildGateAccess::granted();
}

namespace storyline_indices_detail {

// Creates one index while holding the index-build gate. The gate is awaited
// on the caller's executor; the build itself runs on the blocking pool.
boost::asio::awaitable<Status> create_index_under_gate(lance::Dataset& table, const lance::IndexRequest& request) {
  // The guard lives in the coroutine frame, so the permit is held until the build has ended,
  // whether it succeeds or fails. `table` and `request` are references and must outlive the await.
  auto guard = co_await index_build_gate_acquire();
  co_return co_await run_blocking([&table, &request] { return table.create_index(request); });
}

// The table's row count, read on the blocking pool.
boost::asio::awaitable<Result<std::uint64_t>> count_rows_off_thread(const lance::Dataset& table) {
  co_return co_await run_blocking([&table] { return table.count_rows(); });
}

}  // namespace storyline_indices_detail

// A coroutine cannot use a plain return, so this passes an error on with co_return.
#define TESSALY_CO_TRY(expr)                                           \
  do {                                                                 \
    auto tessaly_co_status_ = (expr);                                  \
    if (!tessaly_co_status_) co_return std::unexpected(std::move(tessaly_co_status_.error())); \
  } while (false)

// Can be called again after a failure: scalar indexes already created are found by name and
// skipped, full-text ones are checked and kept, and the work goes on with what is missing.
boost::asio::awaitable<Status> ensure_storyline_indices(lance::Dataset& table, std::span<const StorylineIndexSpec> specs) {
  auto rows = co_await sid::count_rows_off_thread(table);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (*rows == 0) co_return Status{};
  const std::string label = sid::table_label(table);

  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& spec = specs[i];
    // Specs are checked one at a time, so an unknown kind in the second spec is reported after the
    // first spec's index was created.
    if (spec.kind != 1 && spec.kind != 2)
      co_return std::unexpected(Error(ErrorKind::invalid_request,
                                      fmt::format("unknown scalar index kind {} for column {}", spec.kind, spec.column)));
    // Sent before the lookup, so the notice also appears for an index that turns out to exist.
    report_storage_notice(
        fmt::format("index {}.{} {} {}/{}", label, spec.column, sid::kScalarKindNames[spec.kind], i + 1, specs.size()));
    std::string name = fmt::format("tessaly_{}_idx", spec.column);
    auto existing = co_await run_blocking([&table, &name] { return table.indices_named(name); });
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    // For scalar indexes the name alone decides; the kind of the existing index is not compared
    // with the spec.
    if (!existing->empty()) continue;
    lance::IndexRequest request;
    request.columns = {spec.column};
    request.type = static_cast<lance::IndexType>(spec.kind);
    request.name = name;
    TESSALY_CO_TRY(co_await sid::create_index_under_gate(table, request));
  }

  // Full-text indexes: every JSON column, then the candidates that are text.
  std::vector<std::pair<std::string, std::string_view>> wanted;
  const auto& fields = table.schema()->fields;
  for (const auto& f : fields)
    if (lance::is_lance_json(f)) wanted.emplace_back(f.name, "json");
  // JSON columns are left out here because the first pass took them. An `observation` column
  // stored as JSON thus gets "tessaly_observation_json_idx" and no "_fts_idx" beside it.
  for (auto candidate : kStorylineFtsCandidateColumns)
    for (const auto& f : fields)
      if (f.name == candidate && !lance::is_lance_json(f)) wanted.emplace_back(f.name, "fts");
  if (wanted.empty()) co_return Status{};
  TESSALY_CO_TRY(co_await run_blocking([] { return lance::fts::ensure_jieba_language_model(); }));

  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const auto& [column, kind] = wanted[i];
    report_storage_notice(fmt::format("index {}.{} {} {}/{}", label, column, kind, i + 1, wanted.size()));
    // storyline_fts_available builds the same names to look for these indexes, so both places must
    // change together.
    std::string name = fmt::format("tessaly_{}_{}_idx", column, kind);
    auto existing = co_await run_blocking([&table, &name] { return table.indices_named(name); });
    if (!existing) co_return std::unexpected(std::move(existing.error()));
    if (!existing->empty()) {
      // Several entries can share the name; a single unfit one causes the whole index to be
      // dropped and rebuilt.
      if (std::all_of(existing->begin(), existing->end(), sid::fts_index_matches)) continue;
      // If the build after this drop fails, the table is left without the index. The next call
      // finds nothing under the name and builds it.
      TESSALY_CO_TRY(co_await run_blocking([&table, &name] { return table.drop_index(name); }));
    }
    lance::IndexRequest request;
    request.columns = {column};
    request.type = lance::IndexType::inverted;
    request.name = name;
    request.inverted_details = lance::inverted::encode_inverted_details(
        fts_index_params_jieba(kind == "json" ? std::optional<std::string>("json") : std::nullopt));
    request.fts_cell_text = storyline_fts_cell_text;
    TESSALY_CO_TRY(co_await sid::create_index_under_gate(table, request));
  }
  co_return Status{};
}

// Goes by the name alone, like the scalar part of ensure_storyline_indices, but sends its notice
// only when it is about to build.
boost::asio::awaitable<Status> ensure_content_id_index(lance::Dataset& objects) {
  constexpr std::string_view kName = "tessaly_content_id_idx";
  auto rows = co_await sid::count_rows_off_thread(objects);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  if (*rows == 0) co_return Status{};
  auto existing = co_await run_blocking([&objects] { return objects.indices_named(kName); });
  if (!existing) co_return std::unexpected(std::move(existing.error()));
  if (!existing->empty()) co_return Status{};
  report_storage_notice(fmt::format("index {}.content_id btree 1/1", sid::table_label(objects)));
  lance::IndexRequest request;
  request.columns = {"content_id"};
  request.type = lance::IndexType::btree;
  request.name = std::string(kName);
  auto created = co_await sid::create_index_under_gate(objects, request);
  if (!created) co_return std::unexpected(std::move(created.error()).context("create Storyline content-id index"));
  co_return Status{};
}

#undef TESSALY_CO_TRY

Result<std::optional<std::string>> storyline_fts_cell_text(std::string_view cell) {
  // The marker decides first: a cell without it is never parsed, so an error can come only from a
  // cell that has the marker.
  if (!starts_with_content_marker(cell)) return std::nullopt;
  CORVANE_ASSIGN_OR_RETURN(std::optional<StorylineContentDescriptor> descriptor, parse_content_descriptor(cell));
  return std::move(descriptor->preview);
}

Result<std::vector<StorylineFtsHit>> search_storyline_steps(const lance::Dataset& steps, std::string_view text,
                                                            std::span<const std::string_view> candidates) {
  auto fail = [](std::string message) { return std::unexpected(Error(ErrorKind::invalid_request, std::move(message))); };
  std::string query(trim_unicode_whitespace(text));
  if (query.empty()) return fail("Storyline FTS query must not be empty");
  CORVANE_TRY(lance::fts::ensure_jieba_language_model());
  lance::FullTextQuery fts;
  fts.text = query;
  // Candidates the table lacks are skipped silently. With "prompt" and "env" asked for and only
  // "prompt" present, the query runs over "prompt" alone.
  for (auto c : candidates)
    if (steps.schema()->field_index(c)) fts.columns.emplace_back(c);
  if (fts.columns.empty()) return fail("Storyline steps have no searchable text columns");
  lance::FullTextSearchOptions options;
  options.columns = {"document_id", "step_id"};
  options.cell_text = storyline_fts_cell_text;
  CORVANE_ASSIGN_OR_RETURN(auto batches, steps.full_text_search(fts, options));
  std::vector<StorylineFtsHit> hits;
  for (const auto& batch : batches) {
    auto doc_index = batch.schema()->field_index("document_id");
    if (!doc_index) return fail("Storyline FTS result is missing document_id");
    auto docs = batch.column(*doc_index).as<arrow::AnyBinaryArray>();
    auto doc_type = batch.column(*doc_index).type_id();
    // The array cast alone is not taken as proof of text, so the type id must also be one of the
    // two UTF-8 types.
    if (!docs || (doc_type != arrow::TypeId::utf8 && doc_type != arrow::TypeId::large_utf8))
      return fail("Storyline FTS document_id has an unexpected type");
    auto step_index = batch.schema()->field_index("step_id");
    if (!step_index) return fail("Storyline FTS result is missing step_id");
    auto step_ids = batch.column(*step_index).as<arrow::Int64Array>();
    if (!step_ids) return fail("Storyline FTS step_id has an unexpected type");
    // Rows are appended in batch order, which keeps the ranking of the search. The id is copied
    // into a string because the batches end with this function.
    for (std::int64_t r = 0; r < batch.num_rows(); ++r)
      hits.push_back({std::string(docs->view(r)), step_ids->value(r)});
  }
  return hits;
}

Result<bool> storyline_fts_available(const lance::Dataset& steps) {
  CORVANE_TRY(lance::fts::ensure_jieba_language_model());
  std::vector<std::string> wanted;
  for (auto column : kStorylineFtsAllColumns) {
    auto index = steps.schema()->field_index(column);
    if (!index) continue;
    bool json = lance::is_lance_json(steps.schema()->fields[*index]);
    // A table with `prompt` as text and `observation` as JSON needs "tessaly_prompt_fts_idx" and
    // "tessaly_observation_json_idx". Only names are compared here, not tokenizer settings.
    wanted.push_back(fmt::format("tessaly_{}_{}_idx", column, json ? "json" : "fts"));
  }
  if (wanted.empty()) return false;
  CORVANE_ASSIGN_OR_RETURN(auto indices, steps.list_indices());
  for (const auto& name : wanted)
    if (std::none_of(indices.begin(), indices.end(), [&](const lance::IndexInfo& i) { return i.name == name; })) return false;
  return true;
}

}  // namespace corvane::tessaly

#pragma GCC diagnostic pop
