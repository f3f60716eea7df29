// The content store of a Storyline store: the `objects` table
// (objects.lance at the root, shared by all generations). A publication
// makes its pending content objects durable here before it writes any table
// and pins the version returned as its snapshot's objects version.
#pragma once

#include <cstdint>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-tessaly/src/store/content/content_objects.h"
#include "corvane-tessaly/src/store/content/table_location.h"

namespace corvane::tessaly {

// Makes `pending` durable in the content store at `path` and returns the
// store's version afterwards.
//   - No committed version: creates the store from the objects (sorted by
//     content id; possibly none). When it already exists and
//     `reopen_if_created_concurrently` is set, continues as an append to it
//     ("reopen concurrently created Storyline content store {}"); any other
//     failure: "create Storyline content store {}".
//   - A committed version: opens it ("open Storyline content store {}",
//     "... at version {}") and, when newer versions exist, restores it as the
//     newest ("restore Storyline content store {} to version {}"), so objects
//     of an abandoned publication are never built on.
// Ids already stored are skipped (looked up kContentIdChunk at a time:
// "content lookup missing content_id", "content_id is not Utf8"); the rest
// are appended in content-id order ("append Storyline content store {}").
// With `maintain_content_index` the content-id index is created when missing
// and extended over the new rows ("extend Storyline content index {}").
// Table work runs on the blocking pool. The caller holds the writer lease.
boost::asio::awaitable<Result<std::uint64_t>> persist_storyline_content_objects(
    std::optional<std::uint64_t> committed_objects_version, StorylineTableLocation path, PendingContentObjects pending,
    bool reopen_if_created_concurrently, bool maintain_content_index);

// The content store at `path` checked out at `version`. Failures carry "open
// Storyline content store {}" or "open Storyline content store {} at version
// {}". Blocking.
Result<lance::Dataset> open_storyline_content_store_at_version(const StorylineTableLocation& path,
                                                               std::uint64_t version);

}  // namespace corvane::tessaly
