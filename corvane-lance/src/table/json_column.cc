/*
 * Recognises and builds the field form of a Lance JSON column; the check needs both storage type
 * and extension name, so plain LargeBinary fails it.
 */
#include "corvane-lance/src/table/json_column.h"

namespace corvane::lance {

bool is_lance_json(const arrow::Field& field) {
  return field.type.id == arrow::TypeId::large_binary && field.extension_name() == kLanceJsonExtension;
}

arrow::Field lance_json_field(std::string name, bool nullable) {
  return arrow::field(std::move(name), arrow::large_binary(), nullable,
                      {{std::string(arrow::kExtensionNameKey), std::string(kLanceJsonExtension)}});
}

}  // namespace corvane::lance
