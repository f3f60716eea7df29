// The content test shared by the JSON trajectory formats' sniffs. Pure;
// thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "corvane-base/src/json/value.h"

namespace corvane::tessaly {

// A leading UTF-8 byte-order mark is skipped. True when `bytes` are valid
// UTF-8 that start, after white space, with '{'
// or '[', and either the whole text parses as one JSON value satisfying
// `test`, or one of its first 32 non-blank lines ("\n"-terminated) does.
// Lines that do not parse are skipped. Never fails.
bool json_content_matches(std::string_view bytes, const std::function<bool(const json::Value&)>& test);

// The first element of a non-empty array, else `value` itself.
const json::Value& json_first_record(const json::Value& value);

// Telling a document's format asks every format's recognizer, and each one
// parses the same text (the whole of it, then its first lines) and checks it
// is UTF-8. While a scope lives on a thread, `parse_for_sniff` and
// `valid_utf8_for_sniff` on that thread compute each answer for a text lying
// inside `subject` once and reuse it. The caller keeps `subject`'s bytes alive
// and unchanged for the scope's lifetime. Scopes nest (the innermost subject
// is memoised; an outer one's answers come back when it ends). Not movable.
class SniffMemoScope {
 public:
  explicit SniffMemoScope(std::string_view subject);
  ~SniffMemoScope();
  SniffMemoScope(const SniffMemoScope&) = delete;
  SniffMemoScope& operator=(const SniffMemoScope&) = delete;

  struct Memo;  // defined and used by content_probe.cc only

 private:
  std::unique_ptr<Memo> memo_;
  Memo* outer_;
};

// `text` parsed as one JSON value (JSON white space around it ignored), or
// null when it does not parse. Shares the answer with earlier calls for the
// same bytes of the active scope's subject. Thread-safe (the memo is per
// thread).
std::shared_ptr<const json::Value> parse_for_sniff(std::string_view text);

// is_valid_utf8(text), memoised like `parse_for_sniff`.
bool valid_utf8_for_sniff(std::string_view text);

// When a scope ends, the parse of its whole subject (BOM and JSON white space
// left out) is kept for this thread if that text parsed with repeated keys
// rejected, until the next scope ends or it is taken or dropped: the decoder
// that reads the text next need not parse it again.
// take_sniffed_parse(text): that tree, moved out, when `text` (JSON white
// space ignored) holds the same bytes; else nothing. The tree equals
// json::parse(text) with reject_duplicate_keys set. Thread-safe (per thread).
std::optional<json::Value> take_sniffed_parse(std::string_view text);
// Frees the kept parse, if any.
void drop_sniffed_parse();

}  // namespace corvane::tessaly
