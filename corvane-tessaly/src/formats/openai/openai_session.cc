/*
 * Turns the rows of one session into a Storyline document and files whatever that decoding did not
 * use as unknown fields. The session decoder sorts the rows by step, walks them once to build
 * copied context, user turns and agent turns, and strips each row down to the members it did not
 * use. These remainders come back in step order beside the document; the collector then stores
 * them under pointers built from that same order, so the two must be run in that sequence on the
 * same list. Small helpers decide what counts as output, a tool call or text, and the stripping
 * helpers mirror those decisions. Recognition of corpus content and checks on the source path are
 * separate from this flow.
 */
#include "corvane-tessaly/src/formats/openai/openai_session.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/codecs/content_probe.h"
#include "corvane-tessaly/src/formats/openai/session_step_order.h"
#include "corvane-tessaly/src/formats/path_safety.h"
#include "corvane-tessaly/src/formats/unknown_fields.h"

namespace corvane::tessaly {

// Read from the row itself, before the metric keys are looked up in env_state. A name in both
// lists, such as is_truncated, therefore takes the row's value.
const std::array<std::string_view, 6> kOpenAiOutcomeKeys = {"reward",       "step_reward",          "is_terminal",
                                                            "is_truncated", "is_session_completed", "is_trainable"};
// Looked up in env_state, copied into the agent turn's metrics and then erased from the env_state
// remainder. A key added here stops being stored as an unknown field.
const std::array<std::string_view, 27> kOpenAiMetricKeys = {
    "prompt_tokens",      "completion_tokens",  "total_tokens",     "request_bytes",        "response_bytes",
    "output_bytes",       "output_chunk_count", "finish_reason",    "status_code",          "retry_count",
    "upstream_latency_ms", "gateway_overhead_ms", "total_latency_ms", "ttft_ms",             "truncate_reason",
    "error_type",         "error_text",         "client_cancelled", "upstream_cancelled",   "synthetic_stop",
    "is_truncated",       "is_session_completed", "max_steps",      "is_stream",            "payload_sampled",
    "created_at",         "completed_at"};

namespace openai_session_impl {

// Members of env_state that become environment state: the session keeps the first value of each,
// and a turn records a value that differs from it.
constexpr std::array<std::string_view, 3> kSessionStateKeysEnvState = {"redaction_policy", "upstream_base_url",
                                                                       "weight_version"};

// The pointer refers into v, so it must not be used after that member is erased or replaced. A
// member of another type gives nullptr, like a missing one.
const std::string* string_member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m ? m->if_string() : nullptr;
}

// Treats an empty string as absent, which is why ids and names that must identify something are
// read through this.
const std::string* non_empty_string_member(const json::Value& v, std::string_view key) {
  const std::string* s = string_member(v, key);
  return s && !s->empty() ? s : nullptr;
}

// An object, or text that parses to an object; nullopt otherwise.
std::optional<json::Object> resolve_object(const json::Value* v) {
  if (!v) return std::nullopt;
  // The caller gets a copy, so erasing keys from the row later leaves the resolved object as it
  // was.
  if (const auto* o = v->if_object()) return *o;
  if (const auto* s = v->if_string()) {
    auto parsed = json::parse(*s);
    if (parsed && parsed->is_object()) return std::move(parsed->as_object());
  }
  return std::nullopt;
}

// Decides whether a message can serve as a row's output. Any one of tool calls, refusal or content
// is enough, but placeholders are not: tool_calls of [{}] with content "" counts as no output.
bool message_has_output(const json::Value& m) {
  if (!m.is_object()) return false;
  if (const json::Value* tc = m.find("tool_calls"); tc && tc->is_array() && openai_value_non_empty(*tc)) return true;
  if (const json::Value* r = m.find("refusal"); r && openai_value_non_empty(*r)) return true;
  if (const json::Value* c = m.find("content"); c && openai_value_non_empty(*c)) return true;
  return false;
}

// Guarantees a non-empty id and a function with a non-empty name. Both the reader and the stripper
// of tool calls rely on it before they dereference these members, and sharing the test keeps what
// is stripped equal to what was read.
bool call_is_structured(const json::Value& call) {
  if (!call.is_object()) return false;
  const std::string* id = non_empty_string_member(call, "id");
  const json::Value* fn = call.find("function");
  return id && fn && non_empty_string_member(*fn, "name");
}

// Skips calls that are not structured and returns nullopt rather than an empty list, so callers
// can use the result itself to tell whether the message made a call.
std::optional<std::vector<StorylineToolCall>> structured_tool_calls(const json::Value& message) {
  const json::Value* list = message.find("tool_calls");
  if (!list || !list->is_array()) return std::nullopt;
  std::vector<StorylineToolCall> calls;
  for (const auto& call : list->as_array()) {
    if (!call_is_structured(call)) continue;
    StorylineToolCall out;
    out.tcid = call.find("id")->as_string();
    const json::Value& fn = *call.find("function");
    out.fn = fn.find("name")->as_string();
    if (const json::Value* args = fn.find("arguments")) {
      if (const auto* text = args->if_string()) {
        // Arguments usually arrive as JSON text. Text that parses is stored as its value, so
        // "{\"a\":1}" becomes an object with a = 1; text that does not parse is kept as the string
        // itself.
        auto parsed = json::parse(*text);
        out.args = parsed ? std::move(*parsed) : *args;
      } else {
        out.args = *args;
      }
    }
    calls.push_back(std::move(out));
  }
  if (calls.empty()) return std::nullopt;
  return calls;
}

// Trims white space and written-out escape sequences at both ends, repeatedly.
std::string_view trim_text_call_part(std::string_view s) {
  // These are the visible characters, a backslash followed by a letter, and not control
  // characters; the latter are covered by the white space loops.
  static constexpr std::array<std::string_view, 4> kEscapes = {"\\r\\n", "\\n", "\\t", "\\r"};
  bool changed = true;
  // Removing an escape can expose white space and the reverse, so passes repeat until one changes
  // nothing. For the characters \n, a space, \t, then ls, the first pass removes \n and the second
  // removes the space and \t.
  while (changed && !s.empty()) {
    changed = false;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1), changed = true;
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1), changed = true;
    for (auto e : kEscapes) {
      if (s.starts_with(e)) s.remove_prefix(e.size()), changed = true;
      if (s.ends_with(e)) s.remove_suffix(e.size()), changed = true;
    }
  }
  return s;
}

std::optional<StorylineToolCall> text_form_tool_call(std::string_view text, std::int64_t step_id) {
  if (text.find("<tool_call>") == std::string_view::npos && text.find("<function=") == std::string_view::npos)
    return std::nullopt;
  std::size_t f = text.find("<function=");
  if (f == std::string_view::npos) return std::nullopt;
  std::size_t name_begin = f + std::string_view("<function=").size();
  // The name also ends at a line break or at the next tag, and at the end of the text if none of
  // these follows, so a tag without its closing bracket still yields a name.
  std::size_t name_end = text.find_first_of(">\n\r<", name_begin);
  if (name_end == std::string_view::npos) name_end = text.size();
  std::string name(trim_text_call_part(text.substr(name_begin, name_end - name_begin)));
  if (name.empty()) return std::nullopt;
  json::Object args;
  std::size_t pos = name_end;
  // Stops at the first parameter that lacks its bracket or closing tag. The parameters completed
  // before it are kept, and the call is still returned.
  while (true) {
    std::size_t p = text.find("<parameter=", pos);
    if (p == std::string_view::npos) break;
    std::size_t pname_begin = p + std::string_view("<parameter=").size();
    std::size_t gt = text.find('>', pname_begin);
    if (gt == std::string_view::npos) break;
    std::size_t close = text.find("</parameter>", gt + 1);
    if (close == std::string_view::npos) break;
    std::string pname(trim_text_call_part(text.substr(pname_begin, gt - pname_begin)));
    std::string pvalue(trim_text_call_part(text.substr(gt + 1, close - gt - 1)));
    args.set(std::move(pname), json::Value(std::move(pvalue)));
    pos = close + std::string_view("</parameter>").size();
  }
  StorylineToolCall call;
  // The text carries no call id, so one is built from the step and name. Step ids are unique
  // within a session and one call is read per text, so two rows cannot produce the same embedded
  // id.
  call.tcid = fmt::format("embedded-{}-{}", step_id, name);
  call.fn = name;
  call.args = json::Value(std::move(args));
  return call;
}

// Gathers the text to be searched for a tagged call. In an array, strings and objects with a text
// string count and other parts are skipped: ["a", {"type": "image"}, {"text": "b"}] gives a and b
// on two lines.
std::optional<std::string> content_text(const json::Value& content) {
  if (const auto* s = content.if_string()) return *s;
  if (content.is_object()) {
    if (const auto* t = string_member(content, "text")) return *t;
    return std::nullopt;
  }
  if (const auto* arr = content.if_array()) {
    std::string joined;
    bool any = false;
    for (const auto& el : *arr) {
      const std::string* t = el.if_string();
      if (!t && el.is_object()) t = string_member(el, "text");
      if (!t) continue;
      // Tests a flag and not whether joined is empty, so an empty first part still gets its line
      // feed: ["", "b"] becomes a line feed followed by b.
      if (any) joined += "\n";
      joined += *t;
      any = true;
    }
    // An array without any text gives an empty string, not nullopt.
    return joined;
  }
  return std::nullopt;
}

// The index is the one carried with the row, not its place after sorting, so the location points
// at the row the caller knows: index 4 with suffix ".step_id" gives rows[4].step_id.
InputIssue row_issue(std::string message, std::size_t index, std::string_view suffix = "") {
  return invalid_input(std::move(message), fmt::format("rows[{}]{}", index, suffix));
}

std::unexpected<Error> issue_failure(const InputIssue& issue) { return std::unexpected(input_issue_error(issue)); }

// Missing content becomes a JSON null, so a turn or tool result built from it still has a value.
json::Value content_of(const json::Value& message) {
  const json::Value* c = message.find("content");
  return c ? *c : json::Value();
}

// Leaves in each tool call what structured_tool_calls did not take. The message must be an object.
// Calls that are not structured were not read and stay whole.
void remove_used_tool_call_keys(json::Value& message) {
  json::Object& obj = message.as_object();
  json::Value* list = obj.find("tool_calls");
  if (!list || !list->is_array()) return;
  bool all_null = true;
  for (auto& call : list->as_array()) {
    if (call_is_structured(call)) {
      json::Object& c = call.as_object();
      c.erase("id");
      // Another type, or one that is not a string, is information the document does not hold, so
      // it stays.
      if (const auto* t = c.find("type"); t && t->is_string() && t->as_string() == "function") c.erase("type");
      json::Object& fn = c.find("function")->as_object();
      fn.erase("name");
      fn.erase("arguments");
      if (fn.empty()) c.erase("function");
      // A used-up call becomes null instead of being removed, which keeps the positions of the
      // others. Two calls where the second has an extra member x leave [null, {"x": ...}], and
      // that member is later stored under index 1.
      if (c.empty()) call = json::Value();
    }
    if (!call.is_null()) all_null = false;
  }
  // An empty list gets here with the flag still true and is dropped too.
  if (all_null) obj.erase("tool_calls");
}

// Removes the keys the decoder used from one message (of `messages`, or the
// response when `is_response`).
void strip_message(json::Value& message, bool is_response) {
  if (!message.is_object()) return;
  json::Object& obj = message.as_object();
  const std::string* role = string_member(message, "role");
  // Copied because role points into the message, whose role member is erased below while the value
  // is still needed.
  std::string r = role ? *role : std::string();
  bool tool_with_id = r == "tool" && non_empty_string_member(message, "tool_call_id");
  bool assistant_like = is_response || r == "assistant";
  bool refusal_used = false;
  if (assistant_like) {
    const json::Value* c = obj.find("content");
    const json::Value* ref = obj.find("refusal");
    // Matches the choice made when the agent message is read: a refusal is used when the content
    // is empty. With content "no" and refusal "x", the content was taken and the refusal stays
    // behind as residue.
    refusal_used = !(c && openai_value_non_empty(*c)) && ref && openai_value_non_empty(*ref);
  }
  // Other roles, and tool messages without a call id, become neither turns nor results, so their
  // role and content stay in the residue.
  if (r == "system" || r == "user" || r == "assistant" || tool_with_id || is_response) {
    obj.erase("role");
    obj.erase("content");
  }
  if (tool_with_id) obj.erase("tool_call_id");
  if (assistant_like) {
    // A reasoning_content of another type cannot be held as the turn's reason, so it is left in
    // place.
    if (const auto* rc = obj.find("reasoning_content"); rc && (rc->is_string() || rc->is_null())) obj.erase("reasoning_content");
    if (refusal_used) obj.erase("refusal");
    remove_used_tool_call_keys(message);
  }
}

// The first value seen for each item while walking the rows in step order. It ends up as the
// document's task environment, and each turn is compared with it.
struct SessionEnvState {
  std::optional<std::string> name;
  std::optional<std::string> endpoint;
  json::Object state;
};

// The first non-null value wins; a null does not claim the key, so a later row can still supply
// it.
void set_first(json::Object& state, std::string_view key, const json::Value* v) {
  if (!v || v->is_null() || state.contains(key)) return;
  state.set(std::string(key), *v);
}

// A message's remaining keys, one field per key. The remaining members of its
// structured tool calls go one level deeper (and those of `function` one more),
// because the writer rebuilds those containers and a field stored whole would
// collide with them.
Status store_message_residue(StorylineUnknownFields& store, std::string_view source_path, const std::string& ptr,
                             const json::Object& message) {
  for (const auto& [k2, v2] : message) {
    std::string k2_ptr = json::pointer_append(ptr, k2);
    if (k2 != "tool_calls" || !v2.is_array()) {
      CORVANE_TRY(unknown_fields_insert(store, kOpenAiSource, source_path, k2_ptr, v2));
      continue;
    }
    const auto& calls = v2.as_array();
    for (std::size_t j = 0; j < calls.size(); ++j) {
      // Nulls are the placeholders left for used-up calls; they hold a position and have nothing
      // to store.
      if (calls[j].is_null()) continue;
      std::string call_ptr = json::pointer_append(k2_ptr, std::to_string(j));
      if (!calls[j].is_object()) {
        CORVANE_TRY(unknown_fields_insert(store, kOpenAiSource, source_path, call_ptr, calls[j]));
        continue;
      }
      for (const auto& [k3, v3] : calls[j].as_object()) {
        std::string k3_ptr = json::pointer_append(call_ptr, k3);
        if (k3 == "function" && v3.is_object()) {
          CORVANE_TRY(unknown_fields_insert_object_entries(store, kOpenAiSource, source_path, k3_ptr, v3.as_object()));
        } else {
          CORVANE_TRY(unknown_fields_insert(store, kOpenAiSource, source_path, k3_ptr, v3));
        }
      }
    }
  }
  return {};
}

}  // namespace openai_session_impl


// Looks inside containers, so a list of blank parts is empty: [{"text": ""}] is false, while
// {"type": "image"}, which has no text member, is true. Numbers and booleans count as content,
// including 0 and false.
bool openai_value_non_empty(const json::Value& v) {
  using namespace openai_session_impl;
  switch (v.kind()) {
    case json::Kind::null: return false;
    case json::Kind::boolean:
    case json::Kind::number: return true;
    case json::Kind::string: return !v.as_string().empty();
    case json::Kind::array:
      return std::any_of(v.as_array().begin(), v.as_array().end(), [](const json::Value& e) { return openai_value_non_empty(e); });
    case json::Kind::object:
      if (const json::Value* t = v.find("text")) return openai_value_non_empty(*t);
      return !v.as_object().empty();
  }
  return false;
}

// Accepts a first record with both ids and at least one conversation or response member, or an
// object with session_steps of whatever type. It is a quick test on shape; rows are checked when
// they are decoded.
bool looks_like_openai_corpus(const json::Value& value) {
  using namespace openai_session_impl;
  const json::Value& first = json_first_record(value);
  if (first.is_object() && first.find("session_id") && first.find("step_id") &&
      (first.find("messages") || first.find("messages_json") || first.find("response") || first.find("response_json")))
    return true;
  return value.is_object() && value.find("session_steps") != nullptr;
}

// Content is tried first, and the name serves as the weaker sign when the bytes do not match. Only
// the last path component is compared, ignoring letter case.
FormatRecognition probe_openai_content(std::string_view bytes, std::optional<std::string_view> path) {
  using namespace openai_session_impl;
  if (json_content_matches(bytes, looks_like_openai_corpus)) return FormatRecognition::by_content;
  if (path) {
    std::string_view name = *path;
    if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (ascii_lower(name) == kOpenAiCorpusFileName) return FormatRecognition::by_name;
  }
  return FormatRecognition::not_recognized;
}

// Returns the path unchanged when it passes; it is not normalised. One component that is not
// normal rejects the whole path.
std::expected<std::string, InputIssue> validate_openai_source_path(std::string_view path) {
  using namespace openai_session_impl;
  if (path.empty() || path.front() == '/') return std::unexpected(invalid_input("source path must be non-empty and relative", "path"));
  for (auto component : split_source_path_components(path)) {
    if (!is_normal_path_component(component)) return std::unexpected(invalid_input("source path contains unsafe components", "path"));
  }
  return std::string(path);
}

// The issue has no location, because the row's index is not known here.
std::expected<std::string, InputIssue> openai_row_required_string(const json::Value& row, std::string_view key) {
  using namespace openai_session_impl;
  if (const std::string* s = non_empty_string_member(row, key)) return *s;
  return std::unexpected(invalid_input(fmt::format("OpenAI corpus row requires non-empty {}", key)));
}

// Takes the rows by value because it reorders them and moves their remains into the result. The
// first bad row fails the whole session. On success, residues holds one entry per row in step
// order, which is the numbering collect_openai_unknown_fields needs.
Result<OpenAiSessionDecode> decode_openai_session(std::string_view session_id, std::vector<OpenAiRow> rows,
                                                  std::string_view source_path) {
  using namespace openai_session_impl;
  // Rows whose key is nullopt compare lowest and so come first. Rows with equal steps keep their
  // given order, so of two rows with one step id the later one is reported as the duplicate.
  std::stable_sort(rows.begin(), rows.end(), [](const OpenAiRow& a, const OpenAiRow& b) {
    return session_step_order_key(a.row) < session_step_order_key(b.row);
  });
  OpenAiSessionDecode out;
  StorylineDocument& doc = out.document;
  doc.origin = StorylineOrigin{std::string(kOpenAiSource), std::nullopt, std::string(source_path)};
  doc.session = std::string(session_id);
  std::optional<std::string> session_model, session_agent, session_source, session_run;
  SessionEnvState session_env;
  std::set<std::int64_t> seen_steps;
  // The number of turns copied from the first row. It is settled before any id is computed and
  // then shifts the turn ids of every row, so it must not change after the first pass of the loop.
  std::int64_t context_count = 0;
  std::vector<StorylineTurn>& turns = doc.turns;

  for (std::size_t k = 0; k < rows.size(); ++k) {
    OpenAiRow& entry = rows[k];
    json::Value& row = entry.row;
    const std::size_t idx = entry.index;
    if (!row.is_object()) return issue_failure(row_issue("OpenAI corpus row must be an object", idx));
    if (entry.shared_messages) {
      // Only this row's conversation is whole at a time; its residue keeps
      // what stripping leaves of it.
      const json::Array& shared = *entry.shared_messages;
      // The shared list can be longer than this row's conversation: with 9 shared messages and a
      // count of 5, the first 5 belong to the row. The minimum keeps the copy within the list.
      const std::size_t count = std::min(entry.shared_count, shared.size());
      json::Array messages(shared.begin(), shared.begin() + static_cast<std::ptrdiff_t>(count));
      if (json::Value* slot = row.as_object().find("messages")) *slot = json::Value(std::move(messages));
      else row.as_object().set("messages", json::Value(std::move(messages)));
      entry.shared_messages.reset();
    }
    const json::Value* step_v = row.find("step_id");
    std::optional<std::int64_t> step = step_v ? session_step_order_key(row) : std::nullopt;
    if (!step || *step < 1) return issue_failure(row_issue("OpenAI corpus row requires positive integer step_id", idx, ".step_id"));
    const std::int64_t s = *step;
    if (!seen_steps.insert(s).second) return issue_failure(row_issue(fmt::format("duplicate step_id {}", s), idx, ".step_id"));

    const json::Value* meta_raw = row.find("meta_json");
    std::optional<json::Object> meta = resolve_object(meta_raw);
    // Remembered for the residue step: an object has its used members removed, whereas metadata
    // given as text is kept whole.
    bool meta_was_object = meta_raw && meta_raw->is_object();
    std::optional<json::Object> env_state;
    bool env_state_was_object = false;
    if (meta) {
      const json::Value* es = meta->find("env_state");
      env_state = resolve_object(es);
      env_state_was_object = es && es->is_object();
    }
    // string_member takes a Value, hence these wrapped copies. Pointers such as endpoint refer
    // into them, so they must live for the whole pass.
    const json::Value meta_value = meta ? json::Value(*meta) : json::Value();
    const json::Value env_value = env_state ? json::Value(*env_state) : json::Value();

    std::optional<std::string> row_model;
    if (const auto* m = string_member(row, "agent_model")) row_model = *m;
    else if (const auto* m2 = string_member(row, "llm_model")) row_model = *m2;
    if (row_model && !session_model) session_model = row_model;
    if (const auto* a = string_member(row, "agent_id"); a && !session_agent) session_agent = *a;
    if (meta) {
      if (const auto* src = string_member(meta_value, "source"); src && !session_source) session_source = *src;
    }
    // The first non-empty of the three keys names the run. A row with none fits any run, but
    // run_id "a" in one row and only job_id "b" in another is a conflict.
    std::optional<std::string> row_run;
    for (std::string_view key : {"run_id", "run_bucket", "job_id"}) {
      if (const auto* r = non_empty_string_member(row, key)) {
        row_run = *r;
        break;
      }
    }
    if (row_run) {
      if (session_run && *session_run != *row_run) return issue_failure(row_issue("OpenAI corpus session has conflicting run ids", idx));
      session_run = row_run;
    }

    // The output message: the response, else the last assistant message with output.
    const json::Value* messages = row.find("messages");
    // This pointer, like output and env_name, refers into row, so the row must stay unchanged
    // until the residue step below.
    const json::Array* message_list = messages ? messages->if_array() : nullptr;
    const json::Value* response = row.find("response");
    const json::Value* output = nullptr;
    if (response && response->is_object() && message_has_output(*response)) {
      output = response;
    } else if (message_list) {
      for (auto it = message_list->rbegin(); it != message_list->rend(); ++it) {
        const std::string* role = string_member(*it, "role");
        if (role && *role == "assistant" && message_has_output(*it)) {
          output = &*it;
          break;
        }
      }
    }
    if (!output) return issue_failure(row_issue("OpenAI corpus row has no assistant output", idx));
    // Tagged text is searched only if the message has no structured call, so a call given in both
    // forms is not recorded twice.
    std::optional<std::vector<StorylineToolCall>> calls = structured_tool_calls(*output);
    if (!calls) {
      if (const json::Value* c = output->find("content")) {
        if (auto text = content_text(*c)) {
          if (auto call = text_form_tool_call(*text, s)) calls = std::vector<StorylineToolCall>{std::move(*call)};
        }
      }
    }
    json::Value agent_msg;
    if (const json::Value* c = output->find("content"); c && openai_value_non_empty(*c)) {
      agent_msg = *c;
    } else if (const json::Value* r = output->find("refusal"); r && openai_value_non_empty(*r)) {
      agent_msg = *r;
    } else {
      // Reached when the output consists of tool calls alone; the content, possibly null or "", is
      // kept as it was.
      agent_msg = content_of(*output);
    }

    // Copied context from the first row.
    if (k == 0 && message_list) {
      // The last user message becomes this row's own user turn, so the context is what precedes
      // it. For [system, user, assistant, user] three turns are copied; without a user message
      // nothing is.
      std::optional<std::size_t> last_user;
      for (std::size_t p = 0; p < message_list->size(); ++p) {
        const std::string* role = string_member((*message_list)[p], "role");
        if (role && *role == "user") last_user = p;
      }
      if (last_user) {
        for (std::size_t p = 0; p < *last_user; ++p) {
          const json::Value& m = (*message_list)[p];
          const std::string* role = string_member(m, "role");
          if (!role) continue;
          StorylineTurn t;
          if (*role == "system") {
            t.src = "system";
            t.kind = "context";
          } else if (*role == "user") {
            t.src = "user";
            t.kind = "llm.request";
          } else if (*role == "assistant") {
            t.src = "agent";
          } else {
            continue;
          }
          // Counts copied turns, not messages, so skipped tool messages leave no gap in the ids.
          t.id = context_count + 1;
          t.copied = true;
          t.msg = content_of(m);
          if (*role == "assistant") {
            t.tool_calls = structured_tool_calls(m);
            t.kind = t.tool_calls ? "autonomous" : "llm.response";
          }
          turns.push_back(std::move(t));
          ++context_count;
        }
      }
    }

    // Turn ids 2s + C - 1 and 2s + C.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The first test keeps 2 * s from overflowing: the largest s let through is 2^62 - 1, which
    // doubles to 2^63 - 2. The second then makes sure that adding the context count still fits.
    if (s >= (std::int64_t{1} << 62) || 2 * s > kMax - context_count)
      return issue_failure(invalid_input("OpenAI corpus step_id overflows Storyline turn id"));
    // With 3 copied turns, step 1 gets ids 4 and 5 and step 2 gets 6 and 7, so ids rise with the
    // steps and start above the context. A missing step or user turn leaves a gap.
    const std::int64_t agent_id_num = 2 * s + context_count;
    std::optional<Timestamp> ts;
    if (const json::Value* c = row.find("created_at"); c && !c->is_null()) {
      // A time that does not parse does not fail the row; its turns simply carry none.
      if (auto parsed = parse_timestamp_value(*c)) ts = std::move(*parsed);
    }
    // The row's user turn is its last user message, unless (after the first
    // row) an assistant message follows it: then the row continues the
    // agent's work and that user message was read with an earlier row.
    std::optional<StorylineTurn> user_turn;
    if (message_list) {
      for (auto it = message_list->rbegin(); it != message_list->rend(); ++it) {
        const std::string* role = string_member(*it, "role");
        // In a later row, [user, assistant, tool] ends here at the assistant and yields no user
        // turn. The first row skips this test, as no earlier row could have read its user message.
        if (k > 0 && role && *role == "assistant") break;
        if (role && *role == "user") {
          StorylineTurn t;
          t.id = agent_id_num - 1;
          t.src = "user";
          t.kind = "llm.request";
          t.msg = content_of(*it);
          t.ts = ts;
          user_turn = std::move(t);
          break;
        }
      }
    }
    StorylineTurn agent;
    agent.id = agent_id_num;
    agent.src = "agent";
    // Must be read before calls is moved into the turn below.
    agent.kind = calls ? "autonomous" : "llm.response";
    agent.msg = std::move(agent_msg);
    if (const auto* rc = string_member(*output, "reasoning_content")) agent.reason = *rc;
    agent.tool_calls = std::move(calls);
    agent.model = row_model;
    agent.nllm = 1;
    agent.ts = ts;
    if (env_state) {
      // Only values written as integers fill the typed fields. Whatever its form, the value is
      // also copied into the metrics, since both keys are in the metric list.
      if (const json::Value* v = env_state->find("total_latency_ms"); v && v->get_i64() && json::is_integer_text(v->as_number().text)) agent.latency_ms = *v->get_i64();
      if (const json::Value* v = env_state->find("ttft_ms"); v && v->get_i64() && json::is_integer_text(v->as_number().text)) agent.ttft_ms = *v->get_i64();
    }
    json::Object metrics;
    for (auto key : kOpenAiOutcomeKeys) {
      if (const json::Value* v = row.find(key)) metrics.set(std::string(key), *v);
    }
    if (env_state) {
      for (auto key : kOpenAiMetricKeys) {
        if (metrics.contains(key)) continue;
        if (const json::Value* v = env_state->find(key)) metrics.set(std::string(key), *v);
      }
    }
    if (!metrics.empty()) agent.metrics = json::Value(std::move(metrics));

    // Tool results: attach to the latest earlier turn that made the call.
    json::Array unmatched;
    if (message_list) {
      // Each row repeats its conversation, so the same tool message may turn up in many rows; the
      // equality checks below record it once per turn.
      for (const auto& m : *message_list) {
        const std::string* role = string_member(m, "role");
        const std::string* call_id = non_empty_string_member(m, "tool_call_id");
        if (!role || *role != "tool" || !call_id) continue;
        json::Object result;
        result.set("source_call_id", json::Value(*call_id));
        result.set("content", content_of(m));
        json::Value result_value(std::move(result));
        // Points into turns, which is safe to hold because nothing is added to it until the end of
        // the pass. That also means the search cannot match this row's own agent turn. Going
        // backwards gives a reused call id to its latest caller.
        StorylineTurn* owner = nullptr;
        for (auto it = turns.rbegin(); it != turns.rend() && !owner; ++it) {
          if (!it->tool_calls) continue;
          for (const auto& c : *it->tool_calls) {
            if (c.tcid == *call_id) {
              owner = &*it;
              break;
            }
          }
        }
        if (owner) {
          if (!owner->observation || !owner->observation->find("results") ||
              !owner->observation->find("results")->is_array()) {
            json::Object obs;
            obs.set("results", json::Value(json::Array{}));
            owner->observation = json::Value(std::move(obs));
          }
          json::Array& results = owner->observation->as_object().find("results")->as_array();
          // Both id and content are compared, so a second, different result for the same call is
          // kept as well.
          if (std::find(results.begin(), results.end(), result_value) == results.end()) results.push_back(std::move(result_value));
        } else if (std::find(unmatched.begin(), unmatched.end(), result_value) == unmatched.end()) {
          unmatched.push_back(std::move(result_value));
        }
      }
    }
    // Results whose call is in no recorded turn go to this row's agent turn. In a first row of
    // [user, assistant with a call, tool], the assistant message follows the last user message, so
    // it was not copied and its result lands here.
    if (!unmatched.empty()) {
      json::Object obs;
      obs.set("results", json::Value(std::move(unmatched)));
      agent.observation = json::Value(std::move(obs));
    }

    // Environment: the session's first values, and what is particular to the row.
    const std::string* env_name = string_member(row, "env_name");
    const std::string* endpoint = env_state ? string_member(env_value, "endpoint") : nullptr;
    // The session value is set before the comparison below, so the row that supplies it does not
    // count as differing from it.
    if (env_name && !session_env.name) session_env.name = *env_name;
    if (endpoint && !session_env.endpoint) session_env.endpoint = *endpoint;
    json::Object row_state;
    // Offers a value to the session and notes it for this row; null and missing values do neither.
    auto note_state = [&](std::string_view key, const json::Value* v) {
      if (!v || v->is_null()) return;
      set_first(session_env.state, key, v);
      row_state.set(std::string(key), *v);
    };
    note_state("dataset_type", row.find("dataset_type"));
    note_state("dt", row.find("dt"));
    if (meta) note_state("group_id", meta->find("group_id"));
    if (env_state) {
      for (auto key : kSessionStateKeysEnvState) note_state(key, env_state->find(key));
    }
    StorylineEnv turn_env;
    // The name and endpoint are recorded on a turn when they depart from the session's, while the
    // id, event type and request id belong to the row and are recorded whenever present.
    if (env_name && *env_name != session_env.name) turn_env.name = *env_name;
    if (endpoint && *endpoint != session_env.endpoint) turn_env.endpoint = *endpoint;
    if (const auto* id = string_member(row, "id")) turn_env.id = *id;
    if (env_state) {
      if (const auto* et = string_member(env_value, "event_type")) turn_env.event_type = *et;
      if (const auto* rid = string_member(env_value, "request_id")) turn_env.request_id = *rid;
    }
    // If the first row has dt "A" and the second "B", the session keeps "A", the first turn
    // records nothing and the second records {"dt": "B"}.
    json::Object differing;
    for (const auto& [key, value] : row_state) {
      const json::Value* session_value = session_env.state.find(key);
      if (!session_value || *session_value != value) differing.set(key, value);
    }
    if (!differing.empty()) turn_env.state = std::move(differing);
    if (!storyline_env_is_empty(turn_env)) agent.env = std::move(turn_env);

    // Residue: remove every key used above.
    json::Object& obj = row.as_object();
    // From here on the row is taken apart, so earlier pointers into it must no longer be used.
    for (std::string_view key : {"session_id", "step_id", "created_at"}) obj.erase(key);
    for (auto key : kOpenAiOutcomeKeys) obj.erase(key);
    for (std::string_view key : {"env_name", "dataset_type", "dt", "id"}) {
      // A value of another type, or an empty string, is left in the residue.
      if (non_empty_string_member(row, key)) obj.erase(key);
    }
    // Erases a member only if the document already holds that exact text. If the session's agent
    // is "a" and a later row says "b", the "b" survives as an unknown field.
    auto erase_if_equals = [](json::Object& o, std::string_view key, const std::optional<std::string>& used) {
      const json::Value* v = o.find(key);
      if (v && used && v->is_string() && v->as_string() == *used) o.erase(key);
    };
    erase_if_equals(obj, "agent_model", row_model);
    erase_if_equals(obj, "llm_model", row_model);
    for (std::string_view key : {"run_id", "run_bucket", "job_id"}) erase_if_equals(obj, key, row_run);
    erase_if_equals(obj, "agent_id", session_agent);
    erase_if_equals(obj, "env_id", std::string(session_id));
    for (std::string_view key : {"blob_manifest", "chosen_response", "rejected_response", "ground_truth_answer", "reference_answer"}) {
      const json::Value* v = obj.find(key);
      // Null, {} and [] carry nothing worth storing; an empty string is not covered and stays.
      if (v && (v->is_null() || (v->is_object() && v->as_object().empty()) || (v->is_array() && v->as_array().empty()))) obj.erase(key);
    }
    if (meta && meta_was_object) {
      json::Object rest = *meta;
      rest.erase("group_id");
      // Follows the order in which the document's agent id is chosen, so a source that differs
      // from a known agent id is kept.
      std::optional<std::string> agent_or_source = session_agent ? session_agent : session_source;
      erase_if_equals(rest, "source", agent_or_source);
      // An env_state written as text stays in the metadata unchanged, even though its members were
      // read.
      if (env_state && env_state_was_object) {
        json::Object es = *env_state;
        erase_if_equals(es, "session_id", std::string(session_id));
        erase_if_equals(es, "requested_model", row_model);
        // Dropped when it merely repeats the step number; another value is kept.
        if (const json::Value* li = es.find("llm_step_index"); li && li->get_i64() == s) es.erase("llm_step_index");
        for (auto key : kOpenAiMetricKeys) es.erase(key);
        for (std::string_view key : {"endpoint", "event_type", "redaction_policy", "request_id", "upstream_base_url", "weight_version"}) es.erase(key);
        if (es.empty()) rest.erase("env_state");
        else rest.set("env_state", json::Value(std::move(es)));
      }
      if (rest.empty()) obj.erase("meta_json");
      else obj.set("meta_json", json::Value(std::move(rest)));
    }
    if (json::Value* ms = obj.find("messages"); ms && ms->is_array()) {
      // Used-up messages stay as {} so that the others keep their index. [{}, {"name": "x"}] is
      // kept and its field is stored under messages/1; the list goes only when nothing is left in
      // it.
      bool all_empty = true;
      for (auto& m : ms->as_array()) {
        strip_message(m, false);
        if (!(m.is_object() && m.as_object().empty())) all_empty = false;
      }
      if (all_empty) obj.erase("messages");
    }
    if (json::Value* resp = obj.find("response"); resp && resp->is_object()) {
      strip_message(*resp, true);
      if (resp->as_object().empty()) obj.erase("response");
    }
    // Pushed even when nothing remains in it, because the position in residues serves as the row
    // number.
    out.residues.push_back(std::move(row));

    // Added after the tool results were matched, and in id order: the user turn, if there is one,
    // then the agent turn.
    if (user_turn) turns.push_back(std::move(*user_turn));
    turns.push_back(std::move(agent));
  }

  doc.run = session_run;
  // The first known of agent id, metadata source and model, with a fixed name last so that the id
  // is not left unset.
  std::string agent_id = session_agent ? *session_agent
                         : session_source ? *session_source
                         : session_model ? *session_model
                                         : std::string("openai-import");
  doc.agent.id = agent_id;
  doc.agent.name = agent_id;
  doc.agent.model = session_model;
  StorylineEnv task_env;
  task_env.name = session_env.name;
  task_env.endpoint = session_env.endpoint;
  if (!session_env.state.empty()) task_env.state = session_env.state;
  if (task_env.name || task_env.endpoint || task_env.state) doc.task = StorylineTask{std::move(task_env), std::nullopt, std::nullopt};
  // Every pass of the loop ends by adding an agent turn, so the last turn is that of the highest
  // step, and its metrics stand for the session.
  if (!turns.empty()) doc.final_metrics = turns.back().metrics;
  return out;
}

// Expects the residues as decode_openai_session returned them, in the same order. The containers
// the decoder takes apart are split into one field per remaining member; other values are stored
// whole.
Status collect_openai_unknown_fields(StorylineDocument& doc, std::string_view source_path, const json::Object* top_level,
                                     const std::vector<json::Value>& residues) {
  using namespace openai_session_impl;
  auto& store = doc.unknown_fields;
  // Members of the corpus object itself, placed directly under the root; null when there are none
  // to add.
  if (top_level) CORVANE_TRY(unknown_fields_insert_object_entries(store, kOpenAiSource, source_path, "", *top_level));
  for (std::size_t k = 0; k < residues.size(); ++k) {
    if (!residues[k].is_object()) continue;
    // The number is the row's place in step order within this document, not its index in the
    // source: a session whose rows sat at 7 and 3 uses 0 and 1.
    std::string row_ptr = json::pointer_append("/session_steps", std::to_string(k));
    for (const auto& [key, value] : residues[k].as_object()) {
      std::string key_ptr = json::pointer_append(row_ptr, key);
      if (key == "messages" && value.is_array()) {
        const auto& list = value.as_array();
        for (std::size_t p = 0; p < list.size(); ++p) {
          const json::Value& m = list[p];
          if (m.is_null()) continue;
          std::string m_ptr = json::pointer_append(key_ptr, std::to_string(p));
          // A message that is not an object was not stripped and has no members to split, so it is
          // stored as it stands.
          if (!m.is_object()) {
            CORVANE_TRY(unknown_fields_insert(store, kOpenAiSource, source_path, m_ptr, m));
            continue;
          }
          CORVANE_TRY(store_message_residue(store, source_path, m_ptr, m.as_object()));
        }
      } else if (key == "response" && value.is_object()) {
        CORVANE_TRY(store_message_residue(store, source_path, key_ptr, value.as_object()));
      } else if (key == "meta_json" && value.is_object()) {
        for (const auto& [k2, v2] : value.as_object()) {
          std::string k2_ptr = json::pointer_append(key_ptr, k2);
          // Goes one level deeper, since the decoder removes single members of env_state. One kept
          // as text takes the other branch and stays a single field.
          if (k2 == "env_state" && v2.is_object()) {
            CORVANE_TRY(unknown_fields_insert_object_entries(store, kOpenAiSource, source_path, k2_ptr, v2.as_object()));
          } else {
            CORVANE_TRY(unknown_fields_insert(store, kOpenAiSource, source_path, k2_ptr, v2));
          }
        }
      } else {
        CORVANE_TRY(unknown_fields_insert(store, kOpenAiSource, source_path, key_ptr, value));
      }
    }
  }
  return {};
}

}  // namespace corvane::tessaly
