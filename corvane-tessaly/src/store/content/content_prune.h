// The content step of Storyline maintenance: objects no committed row refers
// to any more are deleted from the content store, then the content-id index
// is brought up to date.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/store/content/table_location.h"

namespace corvane::tessaly {

struct ContentPruneReport {
  std::uint64_t deleted_objects = 0;
  std::uint64_t objects_version = 0;  // the content store's version afterwards
};

// Opens the content store at `committed_version`, marks (in scan order)
// every content id not in `referenced` ("objects missing content_id",
// "content_id is not Utf8") and deletes the marked ids kContentIdChunk per
// delete. Then brings the store back to the version after the last delete
// when something newer exists ("restore Storyline content store {} to
// version {}"), ensures the content-id index and extends it over new rows
// ("extend Storyline content index {}"). Deleted objects stay readable at
// the versions pinned before. Table work runs on the blocking pool; the
// caller holds the writer lease and gathers `referenced` from the committed
// tables (collect_batch_content_references, content_hydration.h).
boost::asio::awaitable<Result<ContentPruneReport>> prune_unreferenced_content_objects(
    StorylineTableLocation objects, std::uint64_t committed_version, std::set<std::string> referenced);

}  // namespace corvane::tessaly
