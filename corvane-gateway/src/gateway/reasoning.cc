/*
 * Keeps a bounded map from tool-call id to reasoning text and uses it to refill assistant
 * messages. order_ owns the entries, most recent first, while index_ holds iterators into it, so
 * both must change together under mutex_. Storing and restoring both count as use and move an
 * entry to the front.
 */
#include "corvane-gateway/src/gateway/reasoning.h"

namespace corvane::gateway {

namespace {
// "<digits>_<digits>" or "<digits>-<digits>" (separator given), whole text.
bool is_digit_pair(std::string_view s, char separator) {
  std::size_t sep = s.find(separator);
  // The separator must have something on both sides: "0_12" passes and "_1" fails. A second
  // separator fails the digit check below.
  if (sep == std::string_view::npos || sep == 0 || sep + 1 == s.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == sep) continue;
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}
}  // namespace

bool is_generated_tool_call_id(std::string_view id) {
  if (id == "call_stream") return true;
  if (id.starts_with("call_stream_")) return is_digit_pair(id.substr(12), '_');
  if (id.starts_with("call_gemini_")) return is_digit_pair(id.substr(12), '_');
  if (id.starts_with("call-")) return is_digit_pair(id.substr(5), '-');
  return false;
}

// A capacity of at least one ensures that an entry just inserted is never the one evicted.
ReasoningCache::ReasoningCache(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

std::size_t ReasoningCache::size() const {
  std::lock_guard lock(mutex_);
  return index_.size();
}

void ReasoningCache::remember_reasoning(const std::vector<std::string>& ids, std::string_view reasoning) {
  if (reasoning.empty()) return;
  std::lock_guard lock(mutex_);
  for (const std::string& id : ids) {
    if (id.empty() || is_generated_tool_call_id(id)) continue;
    if (auto it = index_.find(id); it != index_.end()) {
      it->second->second = std::string(reasoning);
      // splice relinks the node without invalidating its iterator, so index_ needs no update.
      order_.splice(order_.begin(), order_, it->second);
      continue;
    }
    order_.emplace_front(id, std::string(reasoning));
    index_.emplace(id, order_.begin());
    if (index_.size() > capacity_) {
      // The index entry goes first because its key is read from the list node that pop_back
      // destroys.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
}

void ReasoningCache::restore_reasoning_content(json::Array& messages) {
  std::lock_guard lock(mutex_);
  for (json::Value& m : messages) {
    json::Object* o = m.if_object();
    if (!o) continue;
    const json::Value* role = o->find("role");
    if (!role || !role->is_string() || role->as_string() != "assistant") continue;
    const json::Value* calls = o->find("tool_calls");
    if (!calls || !calls->is_array() || calls->as_array().empty()) continue;
    const json::Value* existing = o->find("reasoning_content");
    // Non-empty reasoning already on the message wins over the cache.
    if (existing && existing->is_string() && !existing->as_string().empty()) continue;
    if (!index_.empty()) {
      // The first call whose id is remembered decides, since remember_reasoning stores the same
      // text under each usable id it is given.
      for (const json::Value& call : calls->as_array()) {
        const json::Value* id = call.find("id");
        if (!id || !id->is_string() || is_generated_tool_call_id(id->as_string())) continue;
        auto it = index_.find(id->as_string());
        if (it == index_.end()) continue;
        order_.splice(order_.begin(), order_, it->second);
        o->set("reasoning_content", it->second->second);
        break;
      }
    }
    // After a miss the field is still added, as an empty string, so an assistant message with tool
    // calls leaves here with reasoning_content present.
    if (!o->contains("reasoning_content")) o->set("reasoning_content", "");
  }
}

}  // namespace corvane::gateway
