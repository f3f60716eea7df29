/*
 * Deletes the content objects whose ids are missing from a given set of referenced ids. It works
 * from the committed version, so rows added later do not take part in the scan, and it collects
 * the ids to delete before the first delete runs. The version left by the deletes is made the
 * newest if it is not already, and only then is the index ensured and extended. The reported
 * version is read at the very end, after the index steps.
 */
#include "corvane-tessaly/src/store/content/content_prune.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/async/blocking_pool.h"
#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/content/content_persistence.h"
#include "corvane-tessaly/src/store/storyline/indices.h"

namespace corvane::tessaly {

namespace {

// Reads just the id column and compares each id with the set: with a and c referenced, a scan
// giving c, b, a, d marks b and d. Null ids are passed over, so such rows are never marked.
Result<std::vector<std::string>> unreferenced_ids(const lance::Dataset& store, const std::set<std::string>& referenced) {
  lance::ScanOptions scan;
  scan.columns = {"content_id"};
  CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, store.scan_all(scan));
  std::vector<std::string> marked;
  for (const auto& batch : batches) {
    const arrow::Array* column = batch.column_by_name("content_id");
    if (!column) return fail("objects missing content_id");
    auto ids = column->as<arrow::StringArray>();
    if (!ids) return fail("content_id is not Utf8");
    for (std::int64_t i = 0; i < ids->length(); ++i) {
      if (ids->is_null(i)) continue;
      std::string id(ids->view(i));
      if (!referenced.contains(id)) marked.push_back(std::move(id));
    }
  }
  return marked;
}

}  // namespace

// GCC 12 pairs Asio's frame allocator with the wrong delete when it inlines
// this coroutine's frame and warns; the allocation and release are Asio's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<ContentPruneReport>> prune_unreferenced_content_objects(
    StorylineTableLocation objects, std::uint64_t committed_version, std::set<std::string> referenced) {
  ContentPruneReport report;
  std::optional<lance::Dataset> store;
  Status pruned = co_await run_blocking([&]() -> Status {
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset at, open_storyline_content_store_at_version(objects, committed_version));
    CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> marked, unreferenced_ids(at, referenced));
    // With nothing marked the loop does not run and the version stays the committed one; the
    // comparison with the latest version below still takes place.
    for (std::size_t start = 0; start < marked.size(); start += kContentIdChunk) {
      std::vector<std::string> chunk(
          marked.begin() + static_cast<std::ptrdiff_t>(start),
          marked.begin() + static_cast<std::ptrdiff_t>(std::min(marked.size(), start + kContentIdChunk)));
      std::sort(chunk.begin(), chunk.end());
      CORVANE_TRY(at.delete_rows(content_id_in_predicate(chunk)));
    }
    // Counts the marked ids, and is reached only after every chunk has been deleted.
    report.deleted_objects = marked.size();
    // Taken after the last delete, because this is the content that must end up newest. The table
    // is then opened afresh at this version and compared with the latest.
    const std::uint64_t expected = at.version();
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset pinned, open_storyline_content_store_at_version(objects, expected));
    auto latest = open_lance_dataset_gated(objects);
    if (!latest) return fail(std::move(latest).error().context(fmt::format("open Storyline content store {}", objects.uri)));
    if (latest->version() != expected) {
      if (Status restored = pinned.restore(); !restored) {
        return fail(std::move(restored).error().context(
            fmt::format("restore Storyline content store {} to version {}", objects.uri, expected)));
      }
    }
    // Set only when all steps above succeeded, so the index steps may dereference it after
    // `pruned` has been checked.
    store.emplace(std::move(pinned));
    return {};
  });
  if (!pruned) co_return fail(std::move(pruned).error());
  if (Status indexed = co_await ensure_content_id_index(*store); !indexed) co_return fail(std::move(indexed).error());
  Status optimized = co_await run_blocking([&] { return store->optimize_indices({.num_indices_to_merge = 0}); });
  if (!optimized) {
    co_return fail(std::move(optimized).error().context(fmt::format("extend Storyline content index {}", objects.uri)));
  }
  report.objects_version = store->version();
  co_return report;
}
#pragma GCC diagnostic pop

}  // namespace corvane::tessaly
