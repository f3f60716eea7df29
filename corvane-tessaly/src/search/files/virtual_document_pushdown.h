// Translation of filters on a document table's JSON `data` column into
// conditions on the normalized `runs`, `steps` and `tool_calls` columns, so
// that only the documents whose normalized rows match are assembled. Only a
// fixed set of document paths is recognised; everything else yields nothing
// (the engine still applies every filter to the assembled documents). Pure;
// never fails; thread safe.
#pragma once

#include <optional>
#include <vector>

#include "corvane-sql/src/parser/ast.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/store/storyline/table_schemas.h"

namespace corvane::tessaly {

struct PushedDocumentCondition {
  StorylineTableKind table = StorylineTableKind::runs;
  sql::Expr condition;  // over that table's columns
};

// Splits conjunctions and translates every recognised comparison of a JSON
// getter on `data` (json_get_string/int/bool, json_extract) with a literal.
std::vector<PushedDocumentCondition> push_down_virtual_document_filters(const sql::Expr& filter, SourceFormat format);

// One comparison `left op right` with the getter on the left; nullopt when
// not recognised.
std::optional<std::vector<PushedDocumentCondition>> push_down_json_comparison(const sql::Expr& left,
                                                                             std::string_view op,
                                                                             const sql::Expr& right,
                                                                             SourceFormat format);

}  // namespace corvane::tessaly
