/*
 * Converts between OpenAI Messages corpora, JSON rows that each carry a session id, messages and a
 * response, and Storyline documents. Reading first tries a row-by-row pass that shares repeated
 * messages between rows; when that pass gives up, the input is parsed whole, and that second read
 * supplies the error. Both reads group rows by session id, decode each group into one document,
 * then merge the envelope through carriers that bind row pointers to document positions. Writing
 * replays a document's turns as rows, each repeating the conversation before it, and puts unknown
 * fields and the envelope back around them. The streaming writer needs row counts before it emits
 * text, so its counting and its synthesis must step through turns alike.
 */
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/formats/openai/openai_session.h"
#include "corvane-tessaly/src/formats/path_safety.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

namespace openai_corpus_impl {

// Failures of the input itself go through here, so they carry an InputIssue kind and, where known,
// a location such as `rows[3].session_id`; write failures use write_error instead.
std::unexpected<Error> corpus_issue(std::string message, std::optional<std::string> location = std::nullopt,
                                    InputIssue::Kind kind = InputIssue::Kind::invalid) {
  return std::unexpected(input_issue_error(InputIssue{kind, std::move(message), std::move(location)}));
}

// One session's rows in corpus order. The group's position in the vector is also the position of
// its document in the result, which the carriers rely on.
struct SessionGroup {
  std::string session_id;
  std::vector<OpenAiRow> rows;
};

}  // namespace openai_corpus_impl


// Takes the corpus by value because it is consumed: the rows are moved out, then the remaining
// members. The first bad row fails the whole read, so no partial list of documents is returned.
Result<std::vector<StorylineDocument>> read_openai_corpus(json::Value corpus, std::string_view source_path) {
  using namespace openai_corpus_impl;
  if (auto path = validate_openai_source_path(source_path); !path) return std::unexpected(input_issue_error(path.error()));
  // Has to run while the corpus is still whole; the branches below move its contents away.
  CORVANE_ASSIGN_OR_RETURN(EnvelopeUnknownFields envelope, take_storyline_envelope(corpus));
  json::Array rows;
  // Stays empty for a bare array, which has no members beside its rows; the collector then gets a
  // null pointer.
  std::optional<json::Object> remainder;
  if (corpus.is_array()) {
    rows = std::move(corpus.as_array());
  } else if (corpus.is_object()) {
    json::Object& obj = corpus.as_object();
    json::Value* steps = obj.find("session_steps");
    if (!steps || !steps->is_array()) return corpus_issue("OpenAI corpus object requires a session_steps array");
    rows = std::move(steps->as_array());
    // The array was just moved from. Left in place, it would travel with the remainder as if it
    // were one more foreign member.
    obj.erase("session_steps");
    remainder = std::move(obj);
  } else {
    return corpus_issue("OpenAI corpus must be a JSON array or session_steps object");
  }
  std::vector<SessionGroup> groups;
  std::unordered_map<std::string, std::size_t> group_index;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_object()) return corpus_issue("OpenAI corpus row must be an object", fmt::format("rows[{}]", i));
    auto sid = openai_row_required_string(rows[i], "session_id");
    if (!sid) return corpus_issue(sid.error().message, fmt::format("rows[{}].session_id", i));
    // `groups.size()` is the slot a new session is about to take; for a known session the emplace
    // changes nothing and `it` gives the old slot. Sessions A, B, A make two groups: A with rows 0
    // and 2, B with row 1.
    auto [it, inserted] = group_index.emplace(*sid, groups.size());
    if (inserted) groups.push_back(SessionGroup{*sid, {}});
    // The index kept is the row's place in the whole corpus, not in its group, because the carrier
    // pointers are built from it.
    groups[it->second].rows.push_back(OpenAiRow{i, std::move(rows[i])});
  }
  // An empty array is well-formed input with nothing to convert, so it is reported as unsupported
  // rather than invalid.
  if (groups.empty()) return corpus_issue("OpenAI corpus cannot be empty", std::nullopt, InputIssue::Kind::unsupported);
  std::vector<StorylineDocument> documents;
  std::vector<CarrierBinding> carriers;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    // Copied out first, since the decode below moves the group's rows away and the carriers still
    // need their numbers.
    std::vector<std::size_t> row_numbers;
    for (const auto& r : groups[k].rows) row_numbers.push_back(r.index);
    CORVANE_ASSIGN_OR_RETURN(OpenAiSessionDecode decoded,
                             decode_openai_session(groups[k].session_id, std::move(groups[k].rows), source_path));
    // Each document gets the same remainder, so a foreign top-level member can turn up in several
    // documents; the writers accept such repeats as long as the values are equal.
    CORVANE_TRY(collect_openai_unknown_fields(decoded.document, source_path, remainder ? &*remainder : nullptr,
                                              decoded.residues));
    CORVANE_ASSIGN_OR_RETURN(decoded.document.unknown_key_counts, collect_unknown_fields(decoded.document.unknown_fields));
    // The pointer has the session_steps form even when the corpus was a bare array. For a session
    // at slot 0 with rows 0 and 2 this adds `/session_steps/0` and `/session_steps/2`, both bound
    // to 0.
    for (std::size_t i : row_numbers) carriers.push_back(CarrierBinding{fmt::format("/session_steps/{}", i), k});
    documents.push_back(std::move(decoded.document));
  }
  // Waits until the loop is done, because the merge works on the full lists of carriers and
  // documents.
  if (!envelope.empty()) {
    CORVANE_TRY(merge_storyline_envelope_unknown_fields(SourceFormat::openai_msg, envelope, carriers, documents));
  }
  return documents;
}

namespace openai_corpus_impl {

// The whole-value parse admits this many open arrays/objects; a value parsed
// alone at nesting level `level` (the corpus itself is level 0) gets what the
// enclosing containers leave of it, so both reads accept the same texts.
constexpr std::size_t kCorpusDepthBudget = json::ParseOptions{}.depth_budget;

// Skips just the four whitespace characters JSON allows. The result may equal the text's size, so
// callers check before they index.
std::size_t skip_json_space(std::string_view text, std::size_t pos) {
  while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r')) ++pos;
  return pos;
}

// Where the JSON value starting at `pos` ends, found without validating it
// (the value's own parse does that); nullopt when the text ends first.
std::optional<std::size_t> json_value_end(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return std::nullopt;
  const char first = text[pos];
  // A container or string ends where its nesting returns to zero. Braces and brackets share one
  // counter, so `[}` counts as closed here and is left for the parse to reject.
  if (first == '{' || first == '[' || first == '"') {
    std::size_t depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (std::size_t i = pos; i < text.size(); ++i) {
      const char c = text[i];
      // Inside a string, brackets do not count, and a backslash shields exactly one following
      // character: in `"a\"b"` the middle quote does not end the string.
      if (in_string) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '"') {
          in_string = false;
          // At depth zero the string is the value itself; deeper, it is a key or member of the
          // container being measured.
          if (depth == 0) return i + 1;
        }
        continue;
      }
      if (c == '"') in_string = true;
      else if (c == '{' || c == '[') ++depth;
      else if (c == '}' || c == ']') {
        if (depth == 0) return std::nullopt;
        if (--depth == 0) return i + 1;
      }
    }
    return std::nullopt;
  }
  // A number or literal runs up to the next delimiter. If a delimiter stands at `pos` itself, as
  // after the comma in `[{},]`, the span is empty and the parse of it fails.
  std::size_t i = pos;
  while (i < text.size() && text[i] != ',' && text[i] != ']' && text[i] != '}' && text[i] != ' ' && text[i] != '\t' &&
         text[i] != '\n' && text[i] != '\r')
    ++i;
  return i;
}

// Parses one piece of the corpus under the same duplicate-key rule as the whole-value read. The
// level check comes before the subtraction, which is unsigned and would otherwise wrap to a huge
// budget.
std::optional<json::Value> parse_part(std::string_view bytes, std::size_t level) {
  if (level >= kCorpusDepthBudget) return std::nullopt;
  json::ParseOptions options;
  options.reject_duplicate_keys = true;
  // In the object form a row sits inside two open containers, the object and its array, so it gets
  // the full budget less 2.
  options.depth_budget = kCorpusDepthBudget - level;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// A session's rows while the corpus is read. Consecutive rows of a
// conversation repeat its messages; each row whose messages begin with the
// conversation kept so far hands over only the messages it adds.
struct StreamedGroup {
  // As in SessionGroup, the group's position in its vector becomes the document's position.
  std::string session_id;
  std::vector<OpenAiRow> rows;
  // Null until a row with a messages array arrives. Rows refer to it together with a count, so it
  // may grow at its end but its existing messages must not change.
  std::shared_ptr<json::Array> conversation;
};

// Moves a row's messages into the group's conversation and leaves an empty array in the row. With
// rows [m0] and [m0, m1, m2], the second matches the kept [m0] and adds m1 and m2; both rows then
// point at one array, with shared_count 1 and 3.
void share_row_messages(StreamedGroup& group, OpenAiRow& entry) {
  json::Value* slot = entry.row.as_object().find("messages");
  // A missing or non-array messages member is left as it is, for the session decode to deal with.
  if (!slot || !slot->is_array()) return;
  json::Array& messages = slot->as_array();
  json::Array* kept = group.conversation.get();
  // The size test must come first: std::equal reads as many elements from the row as the
  // conversation holds. A row shorter than the conversation, or one that differs anywhere in that
  // stretch, starts a new one.
  const bool extends = kept && messages.size() >= kept->size() &&
                       std::equal(kept->begin(), kept->end(), messages.begin());
  if (!extends) {
    // A conversation that starts over (or the first row) is kept anew; rows
    // already read keep the one they were checked against.
    group.conversation = std::make_shared<json::Array>();
    kept = group.conversation.get();
  }
  const std::size_t known = kept->size();
  // Just the part past the known messages is moved over; for a conversation started anew `known`
  // is 0 and everything moves.
  kept->insert(kept->end(), std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(known)),
               std::make_move_iterator(messages.end()));
  // Moving the elements out did not change the array's size, so this is still the row's full
  // message count. It marks how much of the shared array belongs to this row, even after later
  // rows lengthen it.
  entry.shared_count = messages.size();
  entry.shared_messages = group.conversation;
  *slot = json::Value(json::Array{});
}

}  // namespace openai_corpus_impl

// Reads the corpus one row at a time, so the whole JSON value is never built. Any problem gives
// nullopt without a reason; the caller must then read the text again through read_openai_corpus to
// get a proper error.
std::optional<std::vector<StorylineDocument>> stream_openai_corpus_text(std::string_view text, std::string_view source_path) {
  using namespace openai_corpus_impl;
  if (!validate_openai_source_path(source_path)) return std::nullopt;
  std::size_t pos = skip_json_space(text, 0);
  if (pos >= text.size() || (text[pos] != '[' && text[pos] != '{')) return std::nullopt;
  const bool object_form = text[pos] == '{';
  // Counts the containers open around a row: the array alone, or the object and its session_steps
  // array.
  const std::size_t row_level = object_form ? 2 : 1;

  std::vector<StreamedGroup> groups;
  std::unordered_map<std::string, std::size_t> group_index;
  // Counts over the whole corpus, not per session, so it matches the index read_openai_corpus
  // gives the same row.
  std::size_t row_number = 0;
  // Reads the rows array whose '[' is at `pos`; returns the position after
  // its ']' or nullopt.
  auto read_rows = [&](std::size_t at) -> std::optional<std::size_t> {
    at = skip_json_space(text, at + 1);
    // An empty array is accepted here and refused later, where an empty group list gives nullopt.
    if (at < text.size() && text[at] == ']') return at + 1;
    while (true) {
      auto end = json_value_end(text, at);
      if (!end) return std::nullopt;
      auto row = parse_part(text.substr(at, *end - at), row_level);
      if (!row || !row->is_object()) return std::nullopt;
      auto sid = openai_row_required_string(*row, "session_id");
      if (!sid) return std::nullopt;
      // Same grouping as in read_openai_corpus: a new session takes the next slot, a known one
      // keeps its own.
      auto [it, inserted] = group_index.emplace(*sid, groups.size());
      if (inserted) groups.push_back(StreamedGroup{*sid, {}, nullptr});
      StreamedGroup& group = groups[it->second];
      group.rows.push_back(OpenAiRow{row_number++, std::move(*row)});
      // Done as each row arrives, so that no more than one row's repeated messages are held beside
      // the shared conversation.
      share_row_messages(group, group.rows.back());
      at = skip_json_space(text, *end);
      if (at >= text.size()) return std::nullopt;
      if (text[at] == ']') return at + 1;
      if (text[at] != ',') return std::nullopt;
      // The loop goes straight on to another value, so a trailing comma before the `]` leads to an
      // empty span and a failed parse.
      at = skip_json_space(text, at + 1);
    }
  };

  // Collects the members of the object form without its rows, for the envelope and the remainder.
  // For a bare array it stays an empty object.
  json::Value shell = json::Value(json::Object{});
  bool saw_rows = false;
  if (!object_form) {
    auto end = read_rows(pos);
    if (!end) return std::nullopt;
    pos = *end;
    saw_rows = true;
  } else {
    pos = skip_json_space(text, pos + 1);
    // An empty object has no rows; `saw_rows` stays false and the final check turns it down.
    if (pos < text.size() && text[pos] == '}') {
      ++pos;
    } else {
      while (true) {
        if (pos >= text.size() || text[pos] != '"') return std::nullopt;
        auto key_end = json_value_end(text, pos);
        if (!key_end) return std::nullopt;
        auto key = parse_part(text.substr(pos, *key_end - pos), 1);
        if (!key || !key->is_string()) return std::nullopt;
        pos = skip_json_space(text, *key_end);
        if (pos >= text.size() || text[pos] != ':') return std::nullopt;
        pos = skip_json_space(text, pos + 1);
        const std::string name = key->as_string();
        // Each member was parsed on its own, so the parser cannot see a key repeated between them;
        // this check takes over that part of the duplicate-key rule.
        if (shell.as_object().contains(name)) return std::nullopt;
        if (name == "session_steps") {
          if (pos >= text.size() || text[pos] != '[') return std::nullopt;
          auto end = read_rows(pos);
          if (!end) return std::nullopt;
          pos = *end;
          saw_rows = true;
          // The empty array marks the name as seen, so that a second session_steps is caught by
          // the duplicate check. It is erased again before the remainder is taken.
          shell.as_object().set(name, json::Value(json::Array{}));
        } else {
          auto end = json_value_end(text, pos);
          if (!end) return std::nullopt;
          auto value = parse_part(text.substr(pos, *end - pos), 1);
          if (!value) return std::nullopt;
          shell.as_object().set(name, std::move(*value));
          pos = *end;
        }
        pos = skip_json_space(text, pos);
        if (pos >= text.size()) return std::nullopt;
        if (text[pos] == '}') {
          ++pos;
          break;
        }
        if (text[pos] != ',') return std::nullopt;
        pos = skip_json_space(text, pos + 1);
      }
    }
  }
  // Text after the corpus, a missing session_steps and an empty rows array all end here; the
  // whole-value read decides what to report.
  if (skip_json_space(text, pos) != text.size() || !saw_rows || groups.empty()) return std::nullopt;

  // From here on the steps mirror read_openai_corpus and must stay in line with it, as either may
  // produce the result for the same input.
  auto envelope = take_storyline_envelope(shell);
  if (!envelope) return std::nullopt;
  std::optional<json::Object> remainder;
  if (object_form) {
    // Removes the placeholder, so the remainder holds the same members as in the whole-value read.
    shell.as_object().erase("session_steps");
    remainder = std::move(shell.as_object());
  }
  std::vector<StorylineDocument> documents;
  std::vector<CarrierBinding> carriers;
  for (std::size_t k = 0; k < groups.size(); ++k) {
    std::vector<std::size_t> row_numbers;
    for (const auto& r : groups[k].rows) row_numbers.push_back(r.index);
    // Drops the group's own reference, which leaves the rows, about to be moved into the decoder,
    // as the holders of the shared messages.
    groups[k].conversation.reset();
    auto decoded = decode_openai_session(groups[k].session_id, std::move(groups[k].rows), source_path);
    if (!decoded) return std::nullopt;
    if (!collect_openai_unknown_fields(decoded->document, source_path, remainder ? &*remainder : nullptr,
                                       decoded->residues))
      return std::nullopt;
    auto counts = collect_unknown_fields(decoded->document.unknown_fields);
    if (!counts) return std::nullopt;
    decoded->document.unknown_key_counts = std::move(*counts);
    for (std::size_t i : row_numbers) carriers.push_back(CarrierBinding{fmt::format("/session_steps/{}", i), k});
    documents.push_back(std::move(decoded->document));
  }
  if (!envelope->empty()) {
    if (!merge_storyline_envelope_unknown_fields(SourceFormat::openai_msg, *envelope, carriers, documents))
      return std::nullopt;
  }
  return documents;
}

// Hands over the documents of one input and returns how many the sink took. Nothing reaches the
// sink until the whole input has been decoded, so malformed input delivers no documents at all.
Result<std::size_t> decode_openai_input(std::string_view input, std::string_view source_path, const StorylineSink& sink) {
  using namespace openai_corpus_impl;
  std::optional<std::vector<StorylineDocument>> streamed = stream_openai_corpus_text(input, source_path);
  std::vector<StorylineDocument> documents;
  if (streamed) {
    documents = std::move(*streamed);
  } else {
    // The whole-value read names the fault exactly as it always has.
    json::ParseOptions options;
    options.reject_duplicate_keys = true;
    CORVANE_ASSIGN_OR_RETURN(json::Value corpus, json::parse(input, options));
    CORVANE_ASSIGN_OR_RETURN(documents, read_openai_corpus(std::move(corpus), source_path));
  }
  std::size_t handed = 0;
  for (auto& doc : documents) {
    // A sink error ends the loop and is returned in place of the count; the documents handed over
    // before it stay delivered.
    CORVANE_TRY(sink(std::move(doc)));
    ++handed;
  }
  return handed;
}

// Accepts a relative path whose components all pass is_normal_path_component, and returns it
// unchanged as a string.
Result<std::string> validate_openai_output_path(std::string_view path) {
  using namespace openai_corpus_impl;
  // The empty test must come first, since front() may not be called on an empty view.
  if (path.empty() || path.front() == '/')
    return fail(Error(ErrorKind::invalid_request, fmt::format("OpenAI source path must be non-empty and relative: {}", path)));
  for (auto c : split_source_path_components(path)) {
    if (!is_normal_path_component(c))
      return fail(Error(ErrorKind::invalid_request, fmt::format("OpenAI source path contains unsafe components: {}", path)));
  }
  return std::string(path);
}

// ---- writing ----

namespace openai_corpus_impl {

Error write_error(std::string message) { return Error(ErrorKind::invalid_request, std::move(message)); }

// The content as written: text holding a JSON array, or a JSON object that
// looks like a content part, goes out parsed; anything else as it is.
json::Value openai_output_content(const json::Value& msg) {
  // Content that is not a string is already structured and goes out untouched.
  const std::string* text = msg.if_string();
  if (!text) return msg;
  std::size_t start = text->find_first_not_of(" \t\r\n\f\v");
  if (start == std::string::npos) return msg;
  char c = (*text)[start];
  // Text such as `42` or `true` is valid JSON too, but it stays a string: only a leading bracket
  // or brace makes the text a candidate.
  if (c != '[' && c != '{') return msg;
  auto parsed = json::parse(*text);
  // A failed parse is no error here: `[note] call back` is ordinary text that happens to begin
  // with a bracket.
  if (!parsed) return msg;
  if (c == '[' && parsed->is_array()) return std::move(*parsed);
  if (c == '{' && parsed->is_object()) {
    // One of these keys is enough. `{"type": "text"}` goes out as an object, while `{"a": 1}`
    // stays the string it was.
    for (std::string_view key : {"type", "text", "image_url", "image_bytes", "input_audio", "media_type"}) {
      if (parsed->find(key)) return std::move(*parsed);
    }
  }
  return msg;
}

json::Value tool_call_to_openai(const StorylineToolCall& call) {
  json::Object fn;
  fn.set("name", json::Value(call.fn));
  // The message format carries arguments as a string of JSON text, not as a nested object, so
  // {"q": 1} is written as "{\"q\":1}".
  fn.set("arguments", json::Value(json::to_string(call.args)));
  json::Object out;
  out.set("id", json::Value(call.tcid));
  out.set("type", json::Value("function"));
  out.set("function", json::Value(std::move(fn)));
  return json::Value(std::move(out));
}

json::Value simple_message(std::string_view role, const json::Value& msg) {
  json::Object m;
  m.set("role", json::Value(role));
  m.set("content", openai_output_content(msg));
  return json::Value(std::move(m));
}

// The reasoning and tool-call members appear only if the turn has them. A list that is present but
// empty is still written, as an empty array.
json::Value assistant_message(const StorylineTurn& turn) {
  json::Object m;
  m.set("role", json::Value("assistant"));
  m.set("content", openai_output_content(turn.msg));
  if (turn.reason) m.set("reasoning_content", json::Value(*turn.reason));
  if (turn.tool_calls) {
    json::Array calls;
    for (const auto& c : *turn.tool_calls) calls.push_back(tool_call_to_openai(c));
    m.set("tool_calls", json::Value(std::move(calls)));
  }
  return json::Value(std::move(m));
}

// A null `content` pointer becomes a JSON null, so a result without content still answers its
// call.
json::Value tool_message(const json::Value& call_id, const json::Value* content) {
  json::Object m;
  m.set("role", json::Value("tool"));
  m.set("tool_call_id", call_id);
  m.set("content", content ? *content : json::Value());
  return json::Value(std::move(m));
}

// The turn's tool results as tool messages: its observation's results that
// name a call, then the results carried on its own calls (session logs keep
// them there) that no observation result names.
void append_tool_messages(const StorylineTurn& turn, json::Array& out) {
  // The ids already answered by the observation. The set holds back only results carried on calls;
  // two observation results with the same id both go out.
  std::set<std::string> answered;
  if (turn.observation) {
    const json::Value* results = turn.observation->find("results");
    if (results && results->is_array()) {
      for (const auto& r : results->as_array()) {
        const json::Value* id = r.find("source_call_id");
        // Without a non-empty string id there is no call to attach the result to, so it yields no
        // tool message.
        if (!id || !id->is_string() || id->as_string().empty()) continue;
        answered.insert(id->as_string());
        out.push_back(tool_message(*id, r.find("content")));
      }
    }
  }
  if (!turn.tool_calls) return;
  for (const auto& call : *turn.tool_calls) {
    // A call with no result, or no id to name it by, is passed over; so is one the observation has
    // answered, whose content takes precedence.
    if (!call.result || call.tcid.empty() || answered.contains(call.tcid)) continue;
    out.push_back(tool_message(json::Value(call.tcid), &*call.result));
  }
}

// Combines the task's environment with the turn's own, the turn's values winning member by member.
// A member neither of them has stays unset.
StorylineEnv layered_env(const StorylineDocument& doc, const StorylineTurn& turn) {
  const StorylineEnv* task = doc.task && doc.task->env ? &*doc.task->env : nullptr;
  const StorylineEnv* own = turn.env ? &*turn.env : nullptr;
  StorylineEnv env;
  auto pick = [&](std::optional<std::string> StorylineEnv::*member) -> std::optional<std::string> {
    if (own && own->*member) return own->*member;
    if (task) return task->*member;
    return std::nullopt;
  };
  env.name = pick(&StorylineEnv::name);
  env.endpoint = pick(&StorylineEnv::endpoint);
  env.id = pick(&StorylineEnv::id);
  env.event_type = pick(&StorylineEnv::event_type);
  env.request_id = pick(&StorylineEnv::request_id);
  // The state is merged key by key, not replaced: task {dt: a, group_id: g} with turn {dt: b}
  // gives {dt: b, group_id: g}.
  json::Object state;
  if (task && task->state) state = *task->state;
  if (own && own->state) {
    for (const auto& [k, v] : *own->state) state.set(k, v);
  }
  // Keeps a state that was present but empty apart from one that was absent on both sides.
  if (!state.empty() || (task && task->state) || (own && own->state)) env.state = std::move(state);
  return env;
}

// Tells whether the document came from an OpenAI source, either by the unknown fields it carries
// or by its origin. For such documents synthesize_rows recovers step ids from turn ids instead of
// counting.
bool is_canonical_openai(const StorylineDocument& doc) {
  if (doc.unknown_fields.sources.contains(std::string(kOpenAiSource))) return true;
  return doc.origin && doc.origin->format == kOpenAiSource && doc.origin->document_id;
}

// The id kept with the unknown fields takes precedence over the origin's document id.
std::optional<std::string> openai_source_file(const StorylineDocument& doc) {
  if (auto it = doc.unknown_fields.sources.find(std::string(kOpenAiSource)); it != doc.unknown_fields.sources.end())
    return it->second.source_document_id;
  if (doc.origin && doc.origin->document_id) return doc.origin->document_id;
  return std::nullopt;
}

// Builds the document's rows in order and hands each to `emit`.
Status synthesize_rows(const StorylineDocument& doc, bool canonical, const std::function<Status(json::Value)>& emit) {
  if (doc.session.empty() || doc.agent.id.empty()) return fail(write_error("invalid Storyline identity for OpenAI conversion"));
  json::Array conversation;
  std::size_t c = 0;
  // Only the leading run of copied turns is context and makes no rows of its own. A copied turn
  // after the first uncopied one is handled like any other.
  while (c < doc.turns.size() && doc.turns[c].copied.value_or(false)) {
    const StorylineTurn& t = doc.turns[c];
    if (t.src == "system") conversation.push_back(simple_message("system", t.msg));
    else if (t.src == "user") conversation.push_back(simple_message("user", t.msg));
    else if (t.src == "agent") conversation.push_back(assistant_message(t));
    else return fail(write_error(fmt::format("OpenAI context cannot represent Storyline turn {} source '{}'", t.id, t.src)));
    append_tool_messages(t, conversation);
    ++c;
  }
  const std::int64_t context_count = static_cast<std::int64_t>(c);
  std::int64_t pair_number = 0;
  for (std::size_t i = c; i < doc.turns.size();) {
    const StorylineTurn* user = nullptr;
    const StorylineTurn* agent = nullptr;
    const StorylineTurn& t = doc.turns[i];
    if (t.src == "user") {
      // A user turn cannot stand alone, as a row needs a response; two user turns in a row
      // therefore fail here.
      if (i + 1 >= doc.turns.size() || doc.turns[i + 1].src != "agent")
        return fail(write_error(fmt::format("OpenAI synthesis requires an agent response after user turn {}", t.id)));
      user = &t;
      agent = &doc.turns[i + 1];
      i += 2;
    } else if (t.src == "agent") {
      agent = &t;
      i += 1;
    } else {
      return fail(write_error(fmt::format("OpenAI synthesis cannot represent Storyline turn {} source '{}'", t.id, t.src)));
    }
    ++pair_number;
    std::int64_t step_id = 0;
    if (canonical) {
      // After the context each step takes two ids, the user's odd and the agent's even, counted
      // from the end of the context. With 3 context turns, agent id 7 gives rel 4 and step 2, and
      // its user turn must have id 6.
      std::int64_t a = agent->id;
      std::int64_t rel = 0;
      // The context count is never negative, so the subtraction can only overflow downwards, for a
      // hugely negative turn id.
      if (__builtin_sub_overflow(a, context_count, &rel)) return fail(write_error("OpenAI agent turn id precedes copied context"));
      // Zero or less would lie in the context, and an odd distance is a user's place, not an
      // agent's.
      if (rel < 1 || rel % 2 != 0)
        return fail(write_error(fmt::format("OpenAI agent turn {} does not encode a source step_id", a)));
      if (user && user->id != a - 1)
        return fail(write_error(fmt::format("OpenAI user turn id does not match agent turn {} source step_id", a)));
      step_id = rel / 2;
    } else {
      step_id = pair_number;  // the pair count cannot pass the number of turns
    }
    json::Object row;
    row.set("session_id", json::Value(doc.session));
    row.set("step_id", json::Value(step_id));
    // A copy, because `conversation` must carry on to the next row without this row's additions
    // being mixed in early.
    json::Array messages = conversation;
    json::Value user_message;
    if (user) {
      user_message = simple_message("user", user->msg);
      messages.push_back(user_message);
    }
    json::Array tool_messages;
    // The results are built once, then copied into this row and later moved into the conversation.
    append_tool_messages(*agent, tool_messages);
    for (const auto& m : tool_messages) messages.push_back(m);
    json::Value response = assistant_message(*agent);
    row.set("messages", json::Value(std::move(messages)));
    row.set("response", response);
    row.set("agent_id", json::Value(doc.agent.id));
    if (doc.run) row.set("job_id", json::Value(*doc.run));
    // The model named on the turn wins over the document's general one; with neither, the member
    // is left out.
    if (agent->model) row.set("agent_model", json::Value(*agent->model));
    else if (doc.agent.model) row.set("agent_model", json::Value(*doc.agent.model));
    if (agent->ts) row.set("created_at", agent->ts->raw);
    const json::Object* metrics = agent->metrics ? agent->metrics->if_object() : nullptr;
    if (metrics) {
      // Outcome values go on the row itself. They must be set before the metric loop below, which
      // skips keys the row already has.
      for (auto key : kOpenAiOutcomeKeys) {
        if (const json::Value* v = metrics->find(key)) row.set(std::string(key), *v);
      }
    }
    StorylineEnv env = layered_env(doc, *agent);
    if (env.name) row.set("env_name", json::Value(*env.name));
    if (env.id) row.set("id", json::Value(*env.id));
    // Stands in when there is no state, so the lookups below need no check; `state` may refer to
    // it and must not outlive it.
    const json::Object empty_state;
    const json::Object& state = env.state ? *env.state : empty_state;
    if (const json::Value* v = state.find("dataset_type")) row.set("dataset_type", *v);
    if (const json::Value* v = state.find("dt")) row.set("dt", *v);
    json::Object env_state;
    if (metrics) {
      for (auto key : kOpenAiMetricKeys) {
        // Keeps a value from being written twice, once on the row and once more inside env_state.
        if (row.contains(key)) continue;
        if (const json::Value* v = metrics->find(key)) env_state.set(std::string(key), *v);
      }
      // The turn's own timing fields only fill gaps: a value of the same meaning already in the
      // metrics is kept.
      if (agent->latency_ms && !metrics->contains("total_latency_ms")) env_state.set("total_latency_ms", json::Value(*agent->latency_ms));
      if (agent->ttft_ms && !metrics->contains("ttft_ms")) env_state.set("ttft_ms", json::Value(*agent->ttft_ms));
    }
    if (env.endpoint) env_state.set("endpoint", json::Value(*env.endpoint));
    if (env.event_type) env_state.set("event_type", json::Value(*env.event_type));
    if (env.request_id) env_state.set("request_id", json::Value(*env.request_id));
    for (std::string_view key : {"redaction_policy", "upstream_base_url", "weight_version"}) {
      if (const json::Value* v = state.find(key)) env_state.set(std::string(key), *v);
    }
    // Nested containers are added only when something is in them, so a turn without such data gets
    // no meta_json.
    json::Object meta;
    if (const json::Value* g = state.find("group_id")) meta.set("group_id", *g);
    if (!env_state.empty()) meta.set("env_state", json::Value(std::move(env_state)));
    if (!meta.empty()) row.set("meta_json", json::Value(std::move(meta)));
    // The row is complete before the conversation is extended; the moves after this line are fine
    // because the row took copies of these messages.
    CORVANE_TRY(emit(json::Value(std::move(row))));
    // The conversation of the next row.
    if (user) conversation.push_back(std::move(user_message));
    for (auto& m : tool_messages) conversation.push_back(std::move(m));
    conversation.push_back(std::move(response));
  }
  return {};
}

// How many rows synthesize_rows makes of `doc` (structural errors aside: the
// synthesis reports those).
std::size_t count_openai_rows(const StorylineDocument& doc) {
  // Must skip context and step through turns exactly as synthesize_rows does, since row offsets
  // are computed from this count. Turns u, a, a give 2 rows.
  std::size_t i = 0;
  while (i < doc.turns.size() && doc.turns[i].copied.value_or(false)) ++i;
  std::size_t rows = 0;
  while (i < doc.turns.size()) {
    // A user turn with no agent after it counts as a row of its own here; the synthesis fails when
    // it gets to that turn.
    bool pair = doc.turns[i].src == "user" && i + 1 < doc.turns.size() && doc.turns[i + 1].src == "agent";
    i += pair ? 2 : 1;
    ++rows;
  }
  return rows;
}

bool is_index_token(std::string_view token) {
  return !token.empty() && token.find_first_not_of("0123456789") == std::string_view::npos;
}

// Creates the missing containers on the way to `tokens`' last parent.
Status create_openai_parents(json::Value& root, const std::vector<std::string>& tokens, const std::string& pointer) {
  json::Value* node = &root;
  // Stops before the last token, which names the slot the later insert fills.
  for (std::size_t t = 0; t + 1 < tokens.size(); ++t) {
    const std::string& token = tokens[t];
    // The following token decides what a missing container becomes. For `/meta/0/x`, meta is
    // created as an array, because 0 follows, and its item 0 as an object, because x follows.
    bool next_is_index = is_index_token(tokens[t + 1]);
    json::Value* child = nullptr;
    if (auto* obj = node->if_object()) {
      child = obj->find(token);
      if (!child) child = &obj->set(token, next_is_index ? json::Value(json::Array{}) : json::Value(json::Object{}));
    } else if (auto* arr = node->if_array()) {
      // Nine digits are the most that std::stoul can convert on every platform without overflow.
      if (!is_index_token(token) || token.size() > 9) return {};  // the insert reports the bad slot
      std::size_t index = std::stoul(token);
      // An array may grow by one item at its end but is never padded, so an index past the end is
      // left alone for the insert to deal with.
      if (index > arr->size()) return {};
      if (index == arr->size()) arr->push_back(next_is_index ? json::Value(json::Array{}) : json::Value(json::Object{}));
      child = &(*arr)[index];
    } else {
      return fail(write_error(fmt::format("OpenAI unknown pointer '{}' has a non-container canonical parent", pointer)));
    }
    node = child;
  }
  // The loop does not test the container it finishes on; for a pointer of one token that is the
  // root itself.
  if (!node->is_object() && !node->is_array())
    return fail(write_error(fmt::format("OpenAI unknown pointer '{}' has a non-container canonical parent", pointer)));
  return {};
}

// Field pointers count rows within their own document, so they are renumbered to the row's place
// in the output. If document 0 owns rows 0 and 1, and document 1 owns rows 2 to 4, then
// `/session_steps/1/x` of document 1 becomes `/session_steps/3/x`.
Status restore_openai_fields(json::Value& corpus, const std::vector<StorylineDocument>& docs,
                             const std::vector<std::size_t>& row_owner) {
  std::optional<std::string> source_id;
  std::map<std::string, json::Value> placed;  // output pointer -> value
  // Keeps the fields in the order they were met. The map sorts by text and would put `/a/10`
  // before `/a/2`, which breaks arrays that can only grow at their end.
  std::vector<std::pair<std::string, json::Value>> order;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    auto it = docs[d].unknown_fields.sources.find(std::string(kOpenAiSource));
    if (it == docs[d].unknown_fields.sources.end()) continue;
    if (source_id && *source_id != it->second.source_document_id)
      return fail(write_error("one OpenAI output cannot merge multiple source documents"));
    source_id = it->second.source_document_id;
    std::vector<std::size_t> own_rows;
    for (std::size_t r = 0; r < row_owner.size(); ++r) {
      if (row_owner[r] == d) own_rows.push_back(r);
    }
    for (const auto& [pointer, value] : it->second.fields) {
      CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> tokens, json::pointer_tokens(pointer));
      if (tokens.empty()) return fail(write_error("cannot restore an OpenAI unknown field at the document root"));
      if (tokens[0] == "session_steps" && tokens.size() >= 2) {
        std::optional<std::size_t> k;
        // Up to 18 digits always fit into 64 bits, so std::stoull cannot throw.
        if (is_index_token(tokens[1]) && tokens[1].size() < 19) k = std::stoull(tokens[1]);
        if (!k || *k >= own_rows.size())
          return fail(write_error(fmt::format("OpenAI unknown pointer '{}' has no matching encode row for this story", pointer)));
        tokens[1] = std::to_string(own_rows[*k]);
      }
      std::string out_pointer = json::pointer_join(tokens);
      auto [slot, inserted] = placed.emplace(out_pointer, value);
      if (!inserted) {
        // Several documents may carry the same top-level field; equal values are written once, and
        // differing ones cannot share a place.
        if (slot->second != value) return fail(write_error(fmt::format("OpenAI unknown-field conflict at '{}'", out_pointer)));
        continue;
      }
      order.emplace_back(out_pointer, value);
    }
  }
  for (auto& [pointer, value] : order) {
    CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> tokens, json::pointer_tokens(pointer));
    // Parents come first, so that the insert finds a container to put the value in.
    CORVANE_TRY(create_openai_parents(corpus, tokens, pointer));
    CORVANE_TRY(insert_at_json_pointer(corpus, pointer, std::move(value), false));
  }
  return {};
}

}  // namespace openai_corpus_impl

// Builds the whole corpus as one value. Rows come first, then restored fields, then the envelope,
// which is bound to rows by their pointers.
Result<json::Value> synthesize_openai_corpus(const std::vector<StorylineDocument>& docs) {
  using namespace openai_corpus_impl;
  json::Array rows;
  std::vector<std::size_t> row_owner;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    // The callback fills `rows` and `row_owner` side by side; equal length and order are what let
    // the restore step find a document's rows.
    CORVANE_TRY(synthesize_rows(docs[d], is_canonical_openai(docs[d]), [&](json::Value row) -> Status {
      rows.push_back(std::move(row));
      row_owner.push_back(d);
      return {};
    }));
  }
  // One carrier per document, its first row: every row of a session reads
  // back into the same document, and a carrier per row would repeat the
  // document's foreign fields once per row.
  std::vector<CarrierBinding> carriers;
  std::set<std::size_t> carried;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string* sid = rows[i].find("session_id") ? rows[i].find("session_id")->if_string() : nullptr;
    if (!sid) return fail(write_error("canonical OpenAI row missing session_id"));
    std::optional<std::size_t> owner;
    for (std::size_t d = 0; d < docs.size() && !owner; ++d) {
      if (docs[d].session == *sid) owner = d;
    }
    if (!owner) return fail(write_error(fmt::format("canonical OpenAI row has unknown session '{}'", *sid)));
    // The insert succeeds only for a document's first row, so later rows of it add no carrier.
    if (carried.insert(*owner).second) carriers.push_back(CarrierBinding{fmt::format("/session_steps/{}", i), *owner});
  }
  json::Object top;
  top.set("session_steps", json::Value(std::move(rows)));
  json::Value corpus(std::move(top));
  CORVANE_TRY(restore_openai_fields(corpus, docs, row_owner));
  CORVANE_TRY(write_storyline_envelope(SourceFormat::openai_msg, corpus, docs, carriers));
  return corpus;
}

namespace openai_corpus_impl {

// Checks that the documents fit into one corpus: either none or all of them come from an OpenAI
// source, those share one source file, and no session id occurs twice.
Status check_openai_documents(const std::vector<StorylineDocument>& docs) {
  std::size_t canonical = 0;
  std::set<std::string> files;
  for (const auto& doc : docs) {
    if (!is_canonical_openai(doc)) continue;
    ++canonical;
    if (auto file = openai_source_file(doc)) files.insert(*file);
  }
  if (canonical > 0) {
    // Two canonical documents among three are refused: the third has no place in the source file
    // the other two belong to.
    if (canonical != docs.size() || files.empty())
      return fail(write_error("cannot mix OpenAI unknown fields and unrelated Storylines"));
    for (const auto& doc : docs) {
      if (!openai_source_file(doc)) return fail(write_error("cannot mix OpenAI unknown fields and unrelated Storylines"));
    }
    if (files.size() > 1) return fail(write_error(fmt::format("one JSON document cannot preserve {} OpenAI source files", files.size())));
  }
  // Rows are grouped back into documents by session id, and step ids count
  // per document: two documents of one session would read back as one with
  // clashing steps.
  std::unordered_map<std::string, std::string_view> identity_of_session;
  for (const auto& doc : docs) {
    // On a repeated session the emplace leaves the first document's identity in place, so the
    // message can name both.
    auto [it, inserted] = identity_of_session.emplace(doc.session, storyline_document_identity(doc));
    if (!inserted) {
      return fail(write_error(fmt::format(
          "OpenAI Messages export cannot hold documents '{}' and '{}': both have session id '{}', and one corpus "
          "keeps one document per session",
          it->second, storyline_document_identity(doc), doc.session)));
    }
  }
  return {};
}

// A document's "openai-msg" fields that belong to its k-th row, by k, with
// their pointers inside the row.
using RowFields = std::map<std::size_t, std::vector<std::pair<std::string, const json::Value*>>>;

// Splits the "openai-msg" fields: those inside one row (/session_steps/{k}/...)
// go to `rows[d]`; the rest, at their output pointers, to `shell_fields`.
Status split_openai_fields(const std::vector<StorylineDocument>& docs, const std::vector<std::size_t>& row_offset,
                           const std::vector<std::size_t>& row_count, std::vector<RowFields>& rows,
                           std::vector<std::pair<std::string, json::Value>>& shell_fields) {
  // Applies the same rules as restore_openai_fields, but works from row counts alone, before any
  // row exists, so that rows can later be completed one at a time.
  std::optional<std::string> source_id;
  std::map<std::string, const json::Value*> placed;
  // Gives each document an entry, even one without fields, because the writer indexes this vector
  // by document.
  rows.resize(docs.size());
  for (std::size_t d = 0; d < docs.size(); ++d) {
    auto it = docs[d].unknown_fields.sources.find(std::string(kOpenAiSource));
    if (it == docs[d].unknown_fields.sources.end()) continue;
    if (source_id && *source_id != it->second.source_document_id)
      return fail(write_error("one OpenAI output cannot merge multiple source documents"));
    source_id = it->second.source_document_id;
    for (const auto& [pointer, value] : it->second.fields) {
      CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> tokens, json::pointer_tokens(pointer));
      if (tokens.empty()) return fail(write_error("cannot restore an OpenAI unknown field at the document root"));
      if (tokens[0] == "session_steps" && tokens.size() >= 2) {
        std::optional<std::size_t> k;
        if (is_index_token(tokens[1]) && tokens[1].size() < 19) k = std::stoull(tokens[1]);
        if (!k || *k >= row_count[d])
          return fail(write_error(fmt::format("OpenAI unknown pointer '{}' has no matching encode row for this story", pointer)));
        if (tokens.size() >= 3) {
          // Stored relative to the row: `/session_steps/1/meta_json/x` becomes `/meta_json/x`
          // under k = 1. The value is not copied, so `docs` must outlive `rows`. No conflict check
          // is needed across documents, as a row belongs to one of them.
          rows[d][*k].emplace_back(json::pointer_join(std::vector<std::string>(tokens.begin() + 2, tokens.end())), &value);
          continue;
        }
        // A pointer to the row itself has nothing left to be relative to, so it goes to the shell
        // at its output position: with offset 2, k = 1 becomes `/session_steps/3`.
        tokens[1] = std::to_string(row_offset[d] + *k);
      }
      std::string out_pointer = json::pointer_join(tokens);
      auto [slot, inserted] = placed.emplace(out_pointer, &value);
      if (!inserted) {
        if (*slot->second != value) return fail(write_error(fmt::format("OpenAI unknown-field conflict at '{}'", out_pointer)));
        continue;
      }
      shell_fields.emplace_back(out_pointer, value);
    }
  }
  return {};
}

// `prefix` and the pretty text of `value` as it stands `level` containers
// deep in a pretty document: every line after its first indented by two
// spaces per level. Strings escape their line feeds, so each one in the text
// is a line break of the form.
std::string pretty_at_level(const json::Value& value, std::size_t level, std::string_view prefix = {}) {
  // At level 2 the first line follows the prefix directly and each later line gets four more
  // spaces.
  const std::string text = json::to_pretty_string(value);
  const std::string indent(level * 2, ' ');
  std::string out(prefix);
  out.reserve(prefix.size() + text.size() + text.size() / 4);
  std::size_t start = 0;
  for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start)) {
    // Copies up to and including the line feed, then the indent, so the indent always begins the
    // next line.
    out.append(text, start, nl + 1 - start);
    out += indent;
    start = nl + 1;
  }
  out.append(text, start, std::string::npos);
  return out;
}

// `pointer` is where the value goes inside `target`; `shown` is the fuller pointer that an error
// about a parent names.
Status restore_in(json::Value& target, std::string_view pointer, json::Value value, std::string_view shown) {
  CORVANE_ASSIGN_OR_RETURN(std::vector<std::string> tokens, json::pointer_tokens(pointer));
  CORVANE_TRY(create_openai_parents(target, tokens, std::string(shown)));
  return insert_at_json_pointer(target, pointer, std::move(value), false);
}

}  // namespace openai_corpus_impl

// Writes the corpus piece by piece, holding one finished row at a time. Checks and field splitting
// come before the first emit, but a failure during row synthesis can come after text has gone out,
// so a caller must be ready to discard partial output.
Status write_openai_stream(const std::vector<StorylineDocument>& docs, const OpenAiTextSink& emit,
                           OpenAiTextForm form) {
  using namespace openai_corpus_impl;
  CORVANE_TRY(check_openai_documents(docs));
  std::vector<std::size_t> row_offset, row_count;
  std::size_t total = 0;
  for (const auto& doc : docs) {
    // Running sum of the counts: documents with 2 and 3 rows get offsets 0 and 2, and the total is
    // 5.
    row_offset.push_back(total);
    row_count.push_back(count_openai_rows(doc));
    total += row_count.back();
  }
  std::vector<RowFields> row_fields;
  std::vector<std::pair<std::string, json::Value>> shell_fields;
  CORVANE_TRY(split_openai_fields(docs, row_offset, row_count, row_fields, shell_fields));
  // Everything but the rows: placeholders stand for the rows so that fields
  // and carriers find their places.
  json::Array placeholders(total, json::Value(json::Object{}));
  json::Object top;
  top.set("session_steps", json::Value(std::move(placeholders)));
  json::Value shell(std::move(top));
  for (auto& [pointer, value] : shell_fields) CORVANE_TRY(restore_in(shell, pointer, std::move(value), pointer));
  std::vector<CarrierBinding> carriers;
  for (std::size_t d = 0; d < docs.size(); ++d) {
    // A document without rows gets no carrier; its offset would point at the next document's first
    // row.
    if (row_count[d] > 0) carriers.push_back(CarrierBinding{fmt::format("/session_steps/{}", row_offset[d]), d});
  }
  CORVANE_TRY(write_storyline_envelope(SourceFormat::openai_msg, shell, docs, carriers));
  // A reference into the shell, which must not be changed from here on.
  const json::Array& shell_rows = shell.find("session_steps")->as_array();

  const bool pretty = form == OpenAiTextForm::pretty;
  CORVANE_TRY(emit("{"));
  bool first_member = true;
  for (const auto& [key, value] : shell.as_object()) {
    CORVANE_TRY(emit(first_member ? (pretty ? "\n  " : "") : (pretty ? ",\n  " : ",")));
    first_member = false;
    CORVANE_TRY(emit(json::to_string(json::Value(key)) + (pretty ? ": " : ":")));
    if (key != "session_steps") {
      CORVANE_TRY(emit(pretty ? pretty_at_level(value, 1) : json::to_string(value)));
      continue;
    }
    CORVANE_TRY(emit("["));
    // Runs on across documents, unlike `k`, because separators depend on the whole array and not
    // on one document's share.
    std::size_t written = 0;
    for (std::size_t d = 0; d < docs.size(); ++d) {
      std::size_t k = 0;
      CORVANE_TRY(synthesize_rows(docs[d], is_canonical_openai(docs[d]), [&](json::Value row) -> Status {
        // Without this stop, a row too many would read the next document's placeholder, or past
        // the end of the array.
        if (k >= row_count[d]) return fail(write_error("OpenAI row count changed during synthesis"));
        // A field restored at the row itself sits in the placeholder.
        for (const auto& [member, v] : shell_rows[row_offset[d] + k].as_object()) row.as_object().set(member, v);
        // Looked up with find, since indexing the map would add an empty entry for each row
        // without fields.
        if (auto fields = row_fields[d].find(k); fields != row_fields[d].end()) {
          for (const auto& [pointer, v] : fields->second) {
            // The error names the row by its number within the document, as the document's own
            // field pointer does.
            CORVANE_TRY(restore_in(row, pointer, *v, fmt::format("/session_steps/{}{}", k, pointer)));
          }
        }
        ++k;
        // The separator travels in front of the row, so each row is a single emit. `written` is
        // still 0 for the first row, which gets a line break but no comma.
        if (pretty) return emit(pretty_at_level(row, 2, written++ > 0 ? ",\n    " : "\n    "));
        std::string text = json::to_string(row);
        if (written++ > 0) text.insert(text.begin(), ',');
        return emit(text);
      }));
    }
    // With no rows the brackets stay together as `[]`, even in the pretty form.
    CORVANE_TRY(emit(pretty && written > 0 ? "\n  ]" : "]"));
  }
  return emit(pretty ? "\n}" : "}");
}

// Appends to `out`. On failure the string is cut back to its earlier length, so text that was
// there before survives and no half-written corpus remains.
Status write_openai_document(const std::vector<StorylineDocument>& docs, std::string& out) {
  const std::size_t start = out.size();
  auto written = write_openai_stream(docs, [&](std::string_view text) -> Status {
    out += text;
    return {};
  });
  if (!written) out.resize(start);
  return written;
}

}  // namespace corvane::tessaly
