// The content-bearing columns of each Storyline table: Lance JSON columns
// (whose nested members may be moved out) and Utf8 text columns (whose
// whole cells may be), each text column with the logical type its moved
// content gets. Constant data; thread safe.
#pragma once

#include <span>
#include <string_view>

#include "corvane-tessaly/src/store/content/content_descriptor.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

struct StorylineContentTextColumn {
  std::string_view name;
  StorylineContentLogicalType logical_type;
};

std::span<const std::string_view> storyline_content_json_columns(StorylineTableKind table);
std::span<const StorylineContentTextColumn> storyline_content_text_columns(StorylineTableKind table);

}  // namespace corvane::tessaly
