// Parameters of an inverted (full-text) index and their two stored forms: the
// InvertedIndexDetails message carried in the index section, and the JSON text
// kept in the index's metadata file. Pure functions; thread safe.
#pragma once

#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/fts/tokenizer.h"

namespace corvane::lance::inverted {

// base_tokenizer, language, with_position, max_token_length, lower_case, stem,
// remove_stop_words, ascii_folding and the column tokenisation ("json" for
// JSON columns, none for text).
using InvertedIndexParams = fts::FtsIndexParams;

// Encodes the InvertedIndexDetails message (fields 1-8; `language` JSON-quoted
// as current writers do; the tokenisation "json" in field 12).
std::string encode_inverted_details(const InvertedIndexParams& params);
// Decodes an InvertedIndexDetails message; absent fields take the defaults
// of InvertedIndexParams, a quoted or bare `language` is accepted. Malformed
// bytes fail with Detail::invalid_data.
Result<InvertedIndexParams> decode_inverted_details(std::string_view message);
// The parameters as the JSON text stored under "params" in metadata.lance.
std::string inverted_params_json(const InvertedIndexParams& params);
// Reads that JSON text back. Members that are missing, of another type or
// out of range keep the defaults; text that is not a JSON object fails with
// Detail::invalid_data.
Result<InvertedIndexParams> inverted_params_from_json(std::string_view text);

}  // namespace corvane::lance::inverted
