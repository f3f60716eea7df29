// OpenAI Messages corpora as a whole: reading a parsed corpus (a JSON array
// of rows or an object with `session_steps`) into one Storyline document per
// session, and writing documents back as one `{"session_steps": [...]}`
// corpus with their unknown fields restored.
//
// Pure functions over caller-owned values; thread-safe on distinct arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/value.h"
#include "corvane-tessaly/src/formats/codecs/storyline_sink.h"
#include "corvane-tessaly/src/formats/storyline/envelope.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// One document per session, in order of first appearance. Takes the corpus
// over. Corpus-level failures are input issues (location "path",
// "rows[{}]" or "rows[{}].session_id"); "OpenAI corpus cannot be empty" has
// kind unsupported.
Result<std::vector<StorylineDocument>> read_openai_corpus(json::Value corpus, std::string_view source_path);

// read_openai_corpus over corpus text, without ever holding the corpus as one
// JSON value: rows are parsed one at a time and the messages that a row
// repeats from the row before it in its session are kept once, so memory stays
// near one row plus the sessions' conversations and documents. nullopt when
// the text is not a corpus that reads without error (bad JSON, a bad row, a
// failing session, ...): the caller then reads it whole to name the fault.
std::optional<std::vector<StorylineDocument>> stream_openai_corpus_text(std::string_view text,
                                                                        std::string_view source_path);

// Reads `input` as one JSON value holding a corpus (streamed as above when it
// reads without error); hands each document to `sink` and returns how many
// were handed over. Errors are those of the whole-value parse and
// read_openai_corpus.
Result<std::size_t> decode_openai_input(std::string_view input, std::string_view source_path,
                                        const StorylineSink& sink);

// The path, or "OpenAI source path must be non-empty and relative: {}" /
// "OpenAI source path contains unsafe components: {}".
Result<std::string> validate_openai_output_path(std::string_view path);

// The corpus value of `documents` (all rows of all documents, in order), with
// "openai-msg" unknown fields restored and other sources' fields in the
// `_storyline` envelope.
Result<json::Value> synthesize_openai_corpus(const std::vector<StorylineDocument>& documents);

// Receives the text of a corpus piece by piece, in order.
using OpenAiTextSink = std::function<Status(std::string_view text)>;

// How a streamed corpus is written: compact JSON, or the pretty form of
// json::to_pretty_string (two-space indent, one member or element per line;
// no final line feed). Both put object members in key order, as the value
// holds them, so the pretty text equals the compact text parsed and written
// pretty.
enum class OpenAiTextForm : std::uint8_t { compact, pretty };

// Checks that the documents can share one corpus (all canonical from one
// source file, or none canonical; no two documents of one session), then
// writes the JSON text of synthesize_openai_corpus's value in `form` to
// `emit` one row at a time, so memory stays near the size of one row (each
// row repeats its conversation) plus the documents' unknown fields. A failure
// found while writing rows stops the call after part of the text was
// emitted: the caller discards it. An error of `emit` is passed through.
Status write_openai_stream(const std::vector<StorylineDocument>& documents, const OpenAiTextSink& emit,
                           OpenAiTextForm form = OpenAiTextForm::compact);

// write_openai_stream appended to `out`; on failure `out` is unchanged.
Status write_openai_document(const std::vector<StorylineDocument>& documents, std::string& out);

}  // namespace corvane::tessaly
