// Small text functions shared by the renderers. Pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvane-base/src/json/value.h"

namespace corvane::tessaly_cli::render {

// 'text' with every ' doubled: a SQL string literal.
std::string quote_sql_text_literal(std::string_view text);
// A JSON string's contents; "" for null or a missing value; the compact JSON
// text of any other value.
std::string json_cell_text(const json::Value* value);
// Number of Unicode scalar values in UTF-8 `text`.
std::size_t char_count(std::string_view text);
// `text` when it has at most `max_chars` characters; otherwise its first
// max_chars - 1 characters and "…", exactly max_chars characters in all.
std::string truncate_text(std::string_view text, std::size_t max_chars);
// "512 B", "1.5 KiB", "3.0 GiB": factor 1024, one decimal from KiB up, TiB at most.
std::string format_size(std::uint64_t bytes);

}  // namespace corvane::tessaly_cli::render
