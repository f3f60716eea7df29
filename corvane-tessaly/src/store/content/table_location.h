// Where one Lance table of a Storyline store lives: its location text
// (named in every message, and used to open the table) and, optionally, a
// store already opened at the table directory that is used instead of
// opening the location again. In-process "memory://" stores exist only as
// long as their handle, so a caller working on one passes the handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/table/dataset.h"
#include "corvane-objstore/src/object_store.h"

namespace corvane::tessaly {

struct StorylineTableLocation {
  std::string uri;
  std::shared_ptr<objstore::ObjectStore> store;  // null: open `uri`

  StorylineTableLocation() = default;
  StorylineTableLocation(std::string location) : uri(std::move(location)) {}  // NOLINT: implicit by design
  StorylineTableLocation(const char* location) : uri(location) {}              // NOLINT
  StorylineTableLocation(std::string location, std::shared_ptr<objstore::ObjectStore> opened)
      : uri(std::move(location)), store(std::move(opened)) {}
};

// The store of the table directory: the given handle, or `uri` opened with
// the process's object-store settings. Blocking; thread safe.
Result<std::shared_ptr<objstore::ObjectStore>> storyline_table_store(const StorylineTableLocation& location);

// Opens the table at its latest version through the object-store I/O gate
// (admission, transient failures retried). A missing table is an error.
// Failures carry the gate's context "open Lance dataset {}". Blocking.
Result<lance::Dataset> open_lance_dataset_gated(const StorylineTableLocation& location);

// The table label of a path: last segment, trailing '/' ignored, cut before ".lance".
std::string lance_table_label_from_path(std::string_view path);

}  // namespace corvane::tessaly
