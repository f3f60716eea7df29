// Indexes of Storyline tables: the scalar and full-text indexes a table
// should carry, the process-wide gate that lets one index creation run at a
// time, the content-id index of the content store, and the match query over
// a `steps` table's text columns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/fts/tokenizer.h"
#include "corvane-lance/src/table/dataset.h"

namespace corvane::tessaly {

// One scalar index request: `kind` 1 is a B-tree, 2 a bitmap (the index type
// code handed to the table store).
struct StorylineIndexSpec {
  std::string column;
  std::uint8_t kind = 1;
};

// The sixteen text columns that get a full-text index when a table has them.
inline constexpr std::array<std::string_view, 16> kStorylineFtsCandidateColumns = {
    "agent_name", "agent_version", "agent_model_name", "agent_tool_definitions", "task", "prompt",
    "notes", "message_value", "reasoning_content", "model_name", "observation", "env",
    "function_name", "arguments", "result", "results"};

// The right to build one index. Releasing (destroying or moving from) the
// guard frees the gate. Movable, not copyable; may be held across awaits.
class IndexBuildGuard {
 public:
  IndexBuildGuard() = default;
  IndexBuildGuard(IndexBuildGuard&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  IndexBuildGuard& operator=(IndexBuildGuard&& other) noexcept;
  IndexBuildGuard(const IndexBuildGuard&) = delete;
  IndexBuildGuard& operator=(const IndexBuildGuard&) = delete;
  ~IndexBuildGuard() { release(); }
  bool held() const { return held_; }
  void release();

 private:
  friend struct IndexBuildGateAccess;
  explicit IndexBuildGuard(bool held) : held_(held) {}
  bool held_ = false;
};

// Waits for the process-wide single-permit index-build gate (created on first
// use, never destroyed) and returns its guard. Waiters are served in order;
// the coroutine resumes on its own executor. The caller's io_context must
// keep running until the permit arrives.
boost::asio::awaitable<IndexBuildGuard> index_build_gate_acquire();
// The same gate for blocking code: waits on the calling thread.
IndexBuildGuard index_build_gate_acquire_blocking();

// Full-text index parameters of Storyline tables ("json" for JSON columns).
using lance::fts::fts_index_params_jieba;

// Brings `table` to its wanted indexes: for each of `specs` (in order) a
// scalar index "tessaly_{column}_idx" unless one of that name exists; then,
// when the table has a JSON column or a candidate column, the Jieba language
// model, and one full-text index per JSON column ("tessaly_{column}_json_idx",
// JSON tokenisation) and per other candidate column ("tessaly_{column}_fts_idx"),
// kept when every segment of that name is a lower-casing "jieba/default"
// index, else dropped and rebuilt. Sends "index {label}.{column} {kind} {i}/{n}"
// notices. An empty table is left alone. Each creation holds the index-build
// gate; `table` follows every commit. The table work runs on the blocking
// pool (corvane-base/src/async/blocking_pool.h) while the coroutine waits, so
// the caller's thread stays free; `table` must not be used elsewhere until
// the call completes.
boost::asio::awaitable<Status> ensure_storyline_indices(lance::Dataset& table, std::span<const StorylineIndexSpec> specs);

// The B-tree "tessaly_content_id_idx" on `content_id` of the content store,
// created (under the gate, on the blocking pool) when the store has rows and
// lacks it. Failures of the creation carry "create Storyline content-id index".
boost::asio::awaitable<Status> ensure_content_id_index(lance::Dataset& objects);

// What the full-text indexes and searches of Storyline tables tokenise of a
// text cell: a content descriptor stands for its preview (content moved to
// the content store is indexed only that far); any other cell is tokenised
// as stored (nullopt). A malformed descriptor fails with its parse error.
// Thread safe; hand it as lance::FullTextCellText to every index build,
// index optimisation, compaction and search of Storyline tables.
Result<std::optional<std::string>> storyline_fts_cell_text(std::string_view cell);

// One step found by a full-text search.
struct StorylineFtsHit {
  std::string document_id;
  std::int64_t step_id = 0;
  bool operator==(const StorylineFtsHit&) const = default;
};

// The columns searched when every text field is asked for.
inline constexpr std::array<std::string_view, 6> kStorylineFtsAllColumns = {
    "message_value", "reasoning_content", "model_name", "observation", "env", "prompt"};

// Runs the match query `text` (trimmed; empty fails with "Storyline FTS
// query must not be empty") over those of `candidates` that `steps` has (none
// fails with "Storyline steps have no searchable text columns") and returns
// the matching steps, best first. Blocking.
Result<std::vector<StorylineFtsHit>> search_storyline_steps(const lance::Dataset& steps, std::string_view text,
                                                            std::span<const std::string_view> candidates);

// True when `steps` has at least one of kStorylineFtsAllColumns and each of
// them carries the full-text index the index routine creates for it
// ("tessaly_{column}_fts_idx", or "..._json_idx" for a JSON column). Makes
// sure the Jieba language model is installed first. Blocking.
Result<bool> storyline_fts_available(const lance::Dataset& steps);

}  // namespace corvane::tessaly
