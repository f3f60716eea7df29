/*
 * Keeps JSON values that a record has no place for, grouped by source name and keyed by JSON
 * Pointer, and turns them into limits checks, counts and warning lines. Inserts fill the store,
 * with one document id per source. Collection first checks the store's size against the limits,
 * then maps each pointer to a pattern with list indexes replaced by "*", so that the same key in
 * many list items is counted as one. Counts can be merged across stores before they become text.
 * Separate helpers put a value back into a document at its pointer and derive a document id from
 * content.
 */
#include "corvane-tessaly/src/formats/unknown_fields.h"

#include <fmt/format.h>

#include <array>
#include <memory>
#include <span>

#include "corvane-base/src/encoding.h"
#include "corvane-base/src/hash/blake3.h"
#include "corvane-base/src/json/write.h"

namespace corvane::tessaly {

namespace unknown_fields_detail {

// A token that reads as an unsigned 64-bit decimal number ("+" allowed).
bool token_is_index(std::string_view token) {
  // One leading "+" is dropped, so "+7" passes while "+" and "" do not.
  std::string_view digits = token;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return false;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    // Overflow is checked per digit: 18446744073709551615 passes, while for 18446744073709551616
    // the last addition overflows and the token counts as a plain name.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, std::uint64_t(c - '0'), &value)) {
      return false;
    }
  }
  return true;
}

// An index without leading zeros ("0" itself is fine).
bool token_is_strict_index(std::string_view token) {
  // The empty token is already refused by token_is_index, which makes the call to front() valid.
  return token_is_index(token) && (token == "0" || token.front() != '0');
}

// The patterns run on a pointer's raw (still escaped) tokens: the names and
// indexes they look for hold neither '~' nor '/', so a raw token matches one
// exactly when its unescaped form does.
// Held in place up to a depth pointers rarely pass, so that splitting one
// allocates nothing.
class RawTokens {
 public:
  // The first 16 tokens stay inline. The 17th copies them all into spill_, and from then on spill_
  // holds the whole list, so indexing reads one place only. Tokens are views: the pointer text
  // they were cut from must outlive this object.
  void push_back(std::string_view token) {
    if (spill_.empty() && count_ < kInline) {
      inline_[count_++] = token;
      return;
    }
    if (spill_.empty()) spill_.assign(inline_.begin(), inline_.begin() + count_);
    spill_.push_back(token);
    ++count_;
  }
  std::size_t size() const { return count_; }
  std::string_view& operator[](std::size_t i) { return spill_.empty() ? inline_[i] : spill_[i]; }
  const std::string_view& operator[](std::size_t i) const { return spill_.empty() ? inline_[i] : spill_[i]; }

 private:
  static constexpr std::size_t kInline = 16;
  std::array<std::string_view, kInline> inline_{};
  std::vector<std::string_view> spill_;
  std::size_t count_ = 0;
};

// These three answer false past the end, so a pattern can probe any position of a short pointer
// without testing its length first.
bool token_at(const RawTokens& t, std::size_t i, std::string_view name) { return i < t.size() && t[i] == name; }
bool index_at(const RawTokens& t, std::size_t i) { return i < t.size() && token_is_index(t[i]); }
bool strict_at(const RawTokens& t, std::size_t i) { return i < t.size() && token_is_strict_index(t[i]); }

void atif_pattern(RawTokens& t) {
  std::size_t i = 0;
  while (i < t.size()) {
    if (t[i] == "subagent_trajectories" && index_at(t, i + 1)) {
      t[i + 1] = "*";
      i += 2;
      continue;
    }
    if (t[i] == "steps" && index_at(t, i + 1)) {
      t[i + 1] = "*";
      if (token_at(t, i + 2, "tool_calls") && index_at(t, i + 3)) t[i + 3] = "*";
    }
    // Reached for every token that is not a subagent_trajectories index pair; without it the loop
    // would not end, since i no longer moves.
    break;
  }
}

void actf_pattern(RawTokens& t) {
  if (!(token_at(t, 0, "attempts") && token_at(t, 2, "trajectory") && token_at(t, 3, "steps") && index_at(t, 4))) {
    return;
  }
  t[4] = "*";
  if ((token_at(t, 5, "tools") || token_at(t, 5, "observation")) && index_at(t, 6)) {
    t[6] = "*";
  } else if (token_at(t, 5, "assistant_content") && token_at(t, 6, "tool_calls") && index_at(t, 7)) {
    t[7] = "*";
  }
}

void openai_pattern(RawTokens& t) {
  // Under a session step, messages is a list and takes an index of its own, while response is a
  // single object, so its tool_calls index sits at token 4 instead of 5.
  if (!(token_at(t, 0, "session_steps") && index_at(t, 1))) return;
  t[1] = "*";
  if (token_at(t, 2, "messages") && index_at(t, 3)) {
    t[3] = "*";
    if (token_at(t, 4, "tool_calls") && index_at(t, 5)) t[5] = "*";
  } else if (token_at(t, 2, "response") && token_at(t, 3, "tool_calls") && index_at(t, 4)) {
    t[4] = "*";
  }
}

}  // namespace unknown_fields_detail

// A source that has a document id but no fields still counts as empty.
bool unknown_fields_empty(const StorylineUnknownFields& store) {
  for (const auto& [name, source] : store.sources) {
    if (!source.fields.empty()) return false;
  }
  return true;
}

// Sets the value at the pointer's last token. Parents must already exist and arrays never grow: in
// {"a":[1,2]}, "/a/1" can be replaced, "/a/2" fails as a missing slot, and "/b" adds a member.
// Every check comes before the single write, so a failure leaves the document as it was.
Status insert_at_json_pointer(json::Value& document, std::string_view pointer, json::Value value,
                              bool replace_existing) {
  using unknown_fields_detail::token_is_strict_index;
  CORVANE_ASSIGN_OR_RETURN(auto tokens, json::pointer_tokens(pointer));
  if (tokens.empty()) {
    if (!replace_existing) {
      return fail(fmt::format("cannot insert unknown field at existing root JSON Pointer '{}'", pointer));
    }
    document = std::move(value);
    return {};
  }
  // Resolves one array index token against an array of `size` elements.
  auto array_slot = [&](const std::string& token, std::size_t size) -> Result<std::size_t> {
    if (!token_is_strict_index(token)) {
      return fail(fmt::format("JSON Pointer '{}' has an invalid array index '{}'", pointer, token));
    }
    // The token check lets "+3" through, so the sign is removed and the number parser gets "3".
    std::string_view digits = token;
    if (digits.front() == '+') digits.remove_prefix(1);
    auto index = json::parse_u64_text(digits);
    if (!index || *index >= size) return fail(fmt::format("JSON Pointer '{}' references a missing array slot", pointer));
    return static_cast<std::size_t>(*index);
  };
  json::Value* at = &document;
  for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
    if (auto* arr = at->if_array()) {
      CORVANE_ASSIGN_OR_RETURN(auto slot, array_slot(tokens[i], arr->size()));
      at = &(*arr)[slot];
    } else if (auto* obj = at->if_object()) {
      json::Value* next = obj->find(tokens[i]);
      if (!next) return fail(fmt::format("JSON Pointer '{}' has a missing object parent", pointer));
      at = next;
    } else {
      return fail(fmt::format("JSON Pointer '{}' has a non-container parent", pointer));
    }
  }
  const std::string& last = tokens.back();
  if (auto* arr = at->if_array()) {
    // The slot is resolved before replace_existing is looked at, so a bad index is reported as
    // such and not as a collision. Any slot that resolves is already filled, hence a plain insert
    // into an array always fails.
    CORVANE_ASSIGN_OR_RETURN(auto slot, array_slot(last, arr->size()));
    if (!replace_existing) return fail(fmt::format("JSON Pointer '{}' collides with an existing array value", pointer));
    (*arr)[slot] = std::move(value);
    return {};
  }
  if (auto* obj = at->if_object()) {
    if (obj->contains(last) && !replace_existing) {
      return fail(fmt::format("JSON Pointer '{}' collides with a canonical value", pointer));
    }
    obj->set(last, std::move(value));
    return {};
  }
  return fail(fmt::format("JSON Pointer '{}' has a non-container parent", pointer));
}

std::string json_escape_unquoted(std::string_view text) {
  std::string quoted;
  json::append_quoted(quoted, text);
  // Cuts off the opening and closing quote that append_quoted writes around the text.
  return quoted.substr(1, quoted.size() - 2);
}

// The first insert for a source fixes its document id, and later ones must bring the same id or
// fail. A pointer that is already stored has its value overwritten, with no error.
Status unknown_fields_insert(StorylineUnknownFields& store, std::string_view source,
                             std::string_view source_document_id, std::string_view pointer, json::Value value) {
  CORVANE_TRY(json::pointer_validate(pointer));
  auto it = store.sources.find(std::string(source));
  if (it == store.sources.end()) {
    SourceUnknownFields entry;
    entry.source_document_id = std::string(source_document_id);
    entry.fields.emplace(std::string(pointer), std::move(value));
    store.sources.emplace(std::string(source), std::move(entry));
    return {};
  }
  if (it->second.source_document_id != source_document_id) {
    return fail(fmt::format("unknown fields source '{}' cannot change source_document_id", source));
  }
  it->second.fields.insert_or_assign(std::string(pointer), std::move(value));
  return {};
}

// Stores each member under its own pointer below the parent. The first failure stops the loop, and
// members inserted before it stay in the store. An empty object adds nothing, not even an entry
// for the source.
Status unknown_fields_insert_object_entries(StorylineUnknownFields& store, std::string_view source,
                                            std::string_view source_document_id, std::string_view parent_pointer,
                                            const json::Object& object) {
  for (const auto& [key, value] : object) {
    CORVANE_TRY(unknown_fields_insert(store, source, source_document_id, json::pointer_append(parent_pointer, key), value));
  }
  return {};
}

// Zero is refused and does not mean "no limit".
Status validate_unknown_field_limits(std::uint64_t field_limit, std::uint64_t byte_limit) {
  if (field_limit == 0) return fail("unknown field limit must be positive");
  if (byte_limit == 0) return fail("unknown byte limit must be positive");
  return {};
}

// Bytes are the document id once per source, plus each pointer and the compact size of its value;
// source names are not counted. A 2-byte id with one field "/a" of compact size 4 measures 8 bytes
// and a count of 1.
Result<UnknownFieldMeasure> measure_unknown_fields(const StorylineUnknownFields& store) {
  UnknownFieldMeasure m;
  auto add_bytes = [&](std::uint64_t n) { return !__builtin_add_overflow(m.bytes, n, &m.bytes); };
  for (const auto& [name, source] : store.sources) {
    if (!add_bytes(source.source_document_id.size())) return fail("unknown field byte count overflow");
    for (const auto& [pointer, value] : source.fields) {
      if (__builtin_add_overflow(m.count, std::uint64_t{1}, &m.count)) return fail("unknown field count overflow");
      if (!add_bytes(pointer.size()) || !add_bytes(json::compact_size(value))) {
        return fail("unknown field byte count overflow");
      }
    }
  }
  return m;
}

Result<std::string> unknown_key_pattern(std::string_view source, std::string_view pointer) {
  using namespace unknown_fields_detail;
  CORVANE_TRY(json::pointer_validate(pointer));
  // A plain function pointer is enough because the lambdas below capture nothing.
  void (*pattern)(RawTokens&) = nullptr;
  if (source == "atif") {
    pattern = atif_pattern;
  } else if (source == "actf") {
    pattern = actf_pattern;
  } else if (source == "openai-msg") {
    pattern = openai_pattern;
  } else if (source == "agenticmd") {
    pattern = [](RawTokens& t) {
      if (token_at(t, 0, "blocks") && strict_at(t, 1)) t[1] = "*";
    };
  } else if (source == "codex" || source == "claude-code") {
    pattern = [](RawTokens& t) {
      if (token_at(t, 0, "events") && strict_at(t, 1)) {
        t[1] = "*";
        if (token_at(t, 2, "content") && strict_at(t, 3)) t[3] = "*";
      }
    };
  } else {
    // A source with no known layout keeps its pointer in full, so list items are counted apart.
    return std::string(pointer);
  }
  // Joining the raw tokens again gives back the pointer: unescaping and
  // escaping cancel out for a valid pointer.
  RawTokens tokens;
  if (!pointer.empty()) {
    // Starts at 1 to skip the leading slash that a valid non-empty pointer has. A trailing slash
    // yields a last empty token, so "/a/" is joined back as "/a/". The empty pointer is left out,
    // as it has no tokens and must give an empty pattern.
    for (std::size_t from = 1;;) {
      std::size_t slash = pointer.find('/', from);
      tokens.push_back(pointer.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from));
      if (slash == std::string_view::npos) break;
      from = slash + 1;
    }
  }
  pattern(tokens);
  std::string out;
  out.reserve(pointer.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    out += '/';
    out.append(tokens[i]);
  }
  return out;
}

// A measure equal to its limit passes. When both limits are exceeded, the field count is the one
// reported.
Status check_unknown_field_limits(const StorylineUnknownFields& store, std::uint64_t field_limit,
                                  std::uint64_t byte_limit) {
  CORVANE_TRY(validate_unknown_field_limits(field_limit, byte_limit));
  CORVANE_ASSIGN_OR_RETURN(auto measure, measure_unknown_fields(store));
  if (measure.count > field_limit) {
    return fail(fmt::format("unknown field count {} exceeds configured limit {}", measure.count, field_limit));
  }
  if (measure.bytes > byte_limit) {
    return fail(fmt::format("unknown field byte size {} exceeds configured limit {}", measure.bytes, byte_limit));
  }
  return {};
}

Result<UnknownKeyCounts> collect_unknown_fields(const StorylineUnknownFields& store, std::uint64_t field_limit,
                                                std::uint64_t byte_limit) {
  CORVANE_TRY(check_unknown_field_limits(store, field_limit, byte_limit));
  UnknownKeyCounts counts;
  for (const auto& [name, source] : store.sources) {
    for (const auto& [pointer, value] : source.fields) {
      CORVANE_ASSIGN_OR_RETURN(auto pattern, unknown_key_pattern(name, pointer));
      auto& n = counts[name][pattern];
      // Stops at the maximum, where another increment would wrap to zero.
      if (n != std::numeric_limits<std::uint64_t>::max()) ++n;
    }
  }
  return counts;
}

// The id depends on the content without the top-level `_storyline` member, so adding or changing
// that member leaves the id the same. A `_storyline` key deeper down is part of the digest.
Result<std::string> source_document_id_of(const json::Value& document) {
  // The compact text is digested as it is written, through a window of a
  // fixed size: a document's text is as long as the document, and holding it
  // whole only to digest it costs its memory and the copies of its growth.
  constexpr std::size_t kWindowBytes = 64 * 1024;
  auto window = std::make_unique_for_overwrite<char[]>(kWindowBytes);
  hash::Blake3Hasher hasher;
  json::CompactTextChunks text(std::span<char>(window.get(), kWindowBytes),
                               [&](std::string_view piece) { hasher.update(piece); });
  const auto* obj = document.if_object();
  if (!obj || !obj->contains("_storyline")) {
    text.value(document);
  } else {
    // The object without its `_storyline` member, written straight from the
    // members instead of from a copy of the document.
    text.raw('{');
    // A flag and not the position decides on the comma, because the skipped member may come first.
    // The text must match the compact form of the same object without that member, byte for byte,
    // or the ids would differ.
    bool first = true;
    for (const auto& [key, value] : *obj) {
      if (key == "_storyline") continue;
      if (!first) text.raw(',');
      first = false;
      text.quoted(key);
      text.raw(':');
      text.value(value);
    }
    text.raw('}');
  }
  // Text still in the window reaches the hasher only here, so this must come before finalize.
  text.flush();
  return hex_encode(hasher.finalize());
}

void merge_unknown_field_counts(UnknownKeyCounts& target, const UnknownKeyCounts& addition) {
  for (const auto& [source, patterns] : addition) {
    auto& into = target[source];
    for (const auto& [pattern, count] : patterns) {
      auto& n = into[pattern];
      // The builtin stores the wrapped sum in n even on overflow, so n is set to the maximum
      // afterwards.
      if (__builtin_add_overflow(n, count, &n)) n = std::numeric_limits<std::uint64_t>::max();
    }
  }
}

std::vector<std::string> unknown_field_warning_lines(const UnknownKeyCounts& counts) {
  std::vector<std::string> lines;
  for (const auto& [source, patterns] : counts) {
    for (const auto& [pattern, count] : patterns) {
      if (count == 0) continue;
      // Escaping keeps each warning on one line even when a key holds a line break, which is shown
      // as \n.
      lines.push_back(fmt::format("warning: unknown field source={} key={} occurrences={}",
                                  json_escape_unquoted(source), json_escape_unquoted(pattern), count));
    }
  }
  return lines;
}

std::string write_storyline_unknown_fields(const StorylineUnknownFields& store) { return json::encode_text(store); }

Result<StorylineUnknownFields> read_storyline_unknown_fields(std::string_view json_text) {
  return json::decode_text<StorylineUnknownFields>(json_text);
}

// For callers that already hold parsed JSON; the value is moved into the decoder, so pass a copy
// to keep the original.
Result<StorylineUnknownFields> read_storyline_unknown_fields_value(json::Value value) {
  return json::decode_value<StorylineUnknownFields>(std::move(value));
}

}  // namespace corvane::tessaly
