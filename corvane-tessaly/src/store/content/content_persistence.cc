/*
 * Stores the content objects of one write in the shared table and returns the version that holds
 * them. The objects are sorted by content id and then either become the rows of a new table or are
 * appended, without the ids already stored, to an existing one that was first brought back to its
 * committed version. Blocking steps run as lambdas on the blocking pool that share the coroutine's
 * `objects` and `store` by reference; each is awaited before the next begins. Index upkeep comes
 * after the rows, and the version is read last so that it covers both.
 */
#include "corvane-tessaly/src/store/content/content_persistence.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "corvane-arrow/src/array/array.h"
#include "corvane-base/src/async/blocking_pool.h"
#include "corvane-tessaly/src/store/content/content_fetch.h"
#include "corvane-tessaly/src/store/storyline/indices.h"

namespace corvane::tessaly {

namespace {

// Ids of `sorted` (ascending) already present in `store`.
Result<std::set<std::string>> stored_content_ids(const lance::Dataset& store, const std::vector<std::string>& sorted) {
  std::set<std::string> stored;
  // The ids are looked up in slices so that one predicate stays bounded. The std::min clips the
  // last slice: with a chunk of K and 2K + 1 ids, the slices start at 0, K and 2K, and the last
  // holds one id. An empty list scans nothing.
  for (std::size_t start = 0; start < sorted.size(); start += kContentIdChunk) {
    const std::vector<std::string> chunk(
        sorted.begin() + static_cast<std::ptrdiff_t>(start),
        sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), start + kContentIdChunk)));
    lance::ScanOptions scan;
    scan.columns = {"content_id"};
    scan.filter = content_id_in_predicate(chunk);
    CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, store.scan_all(scan));
    for (const arrow::RecordBatch& batch : batches) {
      const arrow::Array* column = batch.column_by_name("content_id");
      if (!column) return fail("content lookup missing content_id");
      auto ids = column->as<arrow::StringArray>();
      if (!ids) return fail("content_id is not Utf8");
      // emplace copies each view into an owned string, so the set stays valid after the batches
      // are gone.
      for (std::int64_t i = 0; i < ids->length(); ++i)
        if (ids->is_valid(i)) stored.emplace(ids->view(i));
    }
  }
  return stored;
}

lance::WriteParams content_write_params() { return {}; }

}  // namespace

Result<lance::Dataset> open_storyline_content_store_at_version(const StorylineTableLocation& path,
                                                               std::uint64_t version) {
  auto latest = open_lance_dataset_gated(path);
  if (!latest) return fail(std::move(latest).error().context(fmt::format("open Storyline content store {}", path.uri)));
  // The latest table is handed back directly when it already is the wanted version, which saves a
  // checkout.
  if (latest->version() == version) return std::move(*latest);
  auto at = latest->checkout(version);
  if (!at) {
    return fail(
        std::move(at).error().context(fmt::format("open Storyline content store {} at version {}", path.uri, version)));
  }
  return std::move(*at);
}

// GCC 12 pairs Asio's frame allocator with the wrong delete when it inlines
// this coroutine's frame and warns; the allocation and release are Asio's own.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
boost::asio::awaitable<Result<std::uint64_t>> persist_storyline_content_objects(
    std::optional<std::uint64_t> committed_objects_version, StorylineTableLocation path, PendingContentObjects pending,
    bool reopen_if_created_concurrently, bool maintain_content_index) {
  std::vector<PendingContentObject> objects;
  objects.reserve(pending.size());
  // Only the values are moved out. Each object carries its own content_id, so the map keys are not
  // needed afterwards.
  for (auto& [id, object] : pending) objects.push_back(std::move(object));
  pending.clear();
  // The map has no useful order; sorting here fixes the row order for both the create and the
  // append, and the id list built later inherits it.
  std::sort(objects.begin(), objects.end(),
            [](const PendingContentObject& a, const PendingContentObject& b) { return a.content_id < b.content_id; });

  // Filled on every successful path of the lambda below, so it may be dereferenced once `opened`
  // has been checked.
  std::optional<lance::Dataset> store;
  bool created = false;
  Status opened = co_await run_blocking([&]() -> Status {
    // Without a committed version the table is created even when there are no objects: the batch
    // builder then yields one empty batch, and the table starts with zero rows.
    if (!committed_objects_version) {
      // The writer lays the payloads out from `objects`, which outlives the
      // write, instead of from a copy of them in one column.
      CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, storyline_objects_batches_viewing(objects));
      CORVANE_ASSIGN_OR_RETURN(auto table_store, storyline_table_store(path));
      arrow::VectorBatchReader reader(storyline_objects_schema(), std::move(batches));
      auto written = lance::Dataset::write(table_store, reader, lance::WriteMode::create, content_write_params());
      if (written) {
        store.emplace(std::move(*written));
        created = true;
        return {};
      }
      // Losing the race to create the table is not an error here. `created` stays false, so
      // control goes on to the append steps, and `objects` is still whole because the batches only
      // viewed it. There is no committed version to return to, so the latest one is used.
      if (written.error().kind() == ErrorKind::conflict && reopen_if_created_concurrently) {
        auto reopened = open_lance_dataset_gated(path);
        if (!reopened) {
          return fail(std::move(reopened).error().context(
              fmt::format("reopen concurrently created Storyline content store {}", path.uri)));
        }
        store.emplace(std::move(*reopened));
        return {};
      }
      return fail(std::move(written).error().context(fmt::format("create Storyline content store {}", path.uri)));
    }
    const std::uint64_t committed = *committed_objects_version;
    CORVANE_ASSIGN_OR_RETURN(lance::Dataset at, open_storyline_content_store_at_version(path, committed));
    auto latest = open_lance_dataset_gated(path);
    if (!latest) return fail(std::move(latest).error().context(fmt::format("open Storyline content store {}", path.uri)));
    // With version 7 committed and 9 the latest, `at` shows 7 and restore makes that content the
    // newest version again. The id lookup then runs against this content, so an object that was
    // added only in 8 or 9 counts as absent and is appended again.
    if (latest->version() != committed) {
      if (Status restored = at.restore(); !restored) {
        return fail(std::move(restored).error().context(
            fmt::format("restore Storyline content store {} to version {}", path.uri, committed)));
      }
    }
    store.emplace(std::move(at));
    return {};
  });
  if (!opened) co_return fail(std::move(opened).error());

  // A fresh table already holds all the objects, so the lookup and append are skipped, and the
  // index needs no extension after it has been ensured.
  if (created) {
    if (maintain_content_index) {
      if (Status indexed = co_await ensure_content_id_index(*store); !indexed) co_return fail(std::move(indexed).error());
    }
    co_return store->version();
  }
  // The restore above may have moved the version, so the store's own version is returned instead
  // of the committed one.
  if (objects.empty()) co_return store->version();

  Status appended = co_await run_blocking([&]() -> Status {
    std::vector<std::string> ids;
    ids.reserve(objects.size());
    for (const auto& o : objects) ids.push_back(o.content_id);
    CORVANE_ASSIGN_OR_RETURN(std::set<std::string> stored, stored_content_ids(*store, ids));
    // This must come before the batches are built, since they view the payloads in place and
    // erasing moves objects within the vector. The survivors keep their content-id order.
    std::erase_if(objects, [&](const PendingContentObject& o) { return stored.contains(o.content_id); });
    if (objects.empty()) return {};
    CORVANE_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, storyline_objects_batches_viewing(objects));
    arrow::VectorBatchReader reader(storyline_objects_schema(), std::move(batches));
    if (Status s = store->append(reader, content_write_params()); !s) {
      return fail(std::move(s).error().context(fmt::format("append Storyline content store {}", path.uri)));
    }
    return {};
  });
  if (!appended) co_return fail(std::move(appended).error());
  // The lambda leaves `objects` empty when all ids were already stored. No row was added, so the
  // index is left alone.
  if (objects.empty()) co_return store->version();

  // The index must exist before it can be extended. A failure from here on is returned although
  // the rows are already appended; a later call that passes the older committed version rolls them
  // back through the restore.
  if (maintain_content_index) {
    if (Status indexed = co_await ensure_content_id_index(*store); !indexed) co_return fail(std::move(indexed).error());
    Status optimized = co_await run_blocking([&] { return store->optimize_indices({.num_indices_to_merge = 0}); });
    if (!optimized) {
      co_return fail(std::move(optimized).error().context(fmt::format("extend Storyline content index {}", path.uri)));
    }
  }
  co_return store->version();
}
#pragma GCC diagnostic pop

}  // namespace corvane::tessaly
