/*
 * Builds, splits and checks JSON Pointers, and uses them to read or change a Value tree. The
 * building functions share one escaping helper, and pointer_tokens undoes it. pointer_get and
 * pointer_insert split the whole pointer first, so a malformed one is refused before the tree is
 * touched, and then walk down one token at a time. The value reached, not the token, decides
 * whether a token is a member key or an array index.
 */
#include "corvane-base/src/json/pointer.h"

#include <charconv>

namespace corvane::json {

namespace {

// Appends `token` escaped; most tokens hold neither '~' nor '/' and go in whole.
void append_escaped_token(std::string& out, std::string_view token) {
  // Copies the run before each special byte, then its escape. For "a/b~" it appends "a", "~1",
  // "b", "~0", and the final substr starts at the end of the token and adds nothing.
  std::size_t from = 0;
  for (std::size_t at = token.find_first_of("~/"); at != std::string_view::npos;
       at = token.find_first_of("~/", from)) {
    out.append(token.substr(from, at - from));
    out += token[at] == '~' ? "~0" : "~1";
    from = at + 1;
  }
  out.append(token.substr(from));
}

}  // namespace

std::string pointer_escape(std::string_view token) {
  std::string out;
  out.reserve(token.size());
  append_escaped_token(out, token);
  return out;
}

std::string pointer_append(std::string_view parent, std::string_view token) {
  std::string out;
  out.reserve(parent.size() + 1 + token.size());
  out.append(parent);
  out += '/';
  append_escaped_token(out, token);
  return out;
}

std::string pointer_join(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& token : tokens) {
    out += '/';
    append_escaped_token(out, token);
  }
  return out;
}

Result<std::vector<std::string>> pointer_tokens(std::string_view pointer) {
  std::vector<std::string> tokens;
  if (pointer.empty()) return tokens;
  if (pointer.front() != '/') return fail("JSON Pointer must be empty or start with '/'");
  std::size_t i = 1;
  std::string current;
  // The loop runs one step past the last byte so that the end closes a token just as '/' does.
  // "/a/" therefore gives "a" and an empty token.
  for (; i <= pointer.size(); ++i) {
    if (i == pointer.size() || pointer[i] == '/') {
      tokens.push_back(std::move(current));
      current.clear();
      continue;
    }
    char c = pointer[i];
    if (c == '~') {
      // Decoding in a single pass matters: "~01" becomes "~1", because the '1' is read as a plain
      // character. Replacing "~0" first and "~1" afterwards would wrongly give "/".
      if (i + 1 < pointer.size() && pointer[i + 1] == '0') {
        current += '~';
      } else if (i + 1 < pointer.size() && pointer[i + 1] == '1') {
        current += '/';
      } else {
        return fail("JSON Pointer contains an invalid '~' escape");
      }
      ++i;
    } else {
      current += c;
    }
  }
  return tokens;
}

Status pointer_validate(std::string_view pointer) {
  if (pointer.empty()) return {};
  if (pointer.front() != '/') return fail("JSON Pointer must be empty or start with '/'");
  // Resumes two bytes on, past the whole escape. If that is the end of the pointer, find returns
  // npos and the loop stops.
  for (std::size_t at = pointer.find('~'); at != std::string_view::npos; at = pointer.find('~', at + 2)) {
    if (at + 1 == pointer.size() || (pointer[at + 1] != '0' && pointer[at + 1] != '1')) {
      return fail("JSON Pointer contains an invalid '~' escape");
    }
  }
  return {};
}

namespace {

std::optional<std::size_t> pointer_array_index(std::string_view token) {
  // Accepts plain decimal digits without a leading zero, so "0" and "10" pass but "01" does not.
  // Signs, trailing characters as in "1x", and numbers too large for size_t are refused by the
  // from_chars checks below.
  if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
  std::size_t out = 0;
  auto r = std::from_chars(token.data(), token.data() + token.size(), out);
  if (r.ec != std::errc() || r.ptr != token.data() + token.size()) return std::nullopt;
  return out;
}

}  // namespace

Value* pointer_get(Value& root, std::string_view pointer) {
  auto tokens = pointer_tokens(pointer);
  if (!tokens) return nullptr;
  Value* cur = &root;
  for (const auto& token : *tokens) {
    if (Object* o = cur->if_object()) {
      cur = o->find(token);
      if (!cur) return nullptr;
    } else if (Array* a = cur->if_array()) {
      auto idx = pointer_array_index(token);
      if (!idx || *idx >= a->size()) return nullptr;
      cur = &(*a)[*idx];
    } else {
      return nullptr;
    }
  }
  return cur;
}

const Value* pointer_get(const Value& root, std::string_view pointer) {
  // The cast selects the non-const overload, and the result becomes const again on return.
  return pointer_get(const_cast<Value&>(root), pointer);
}

// A failure leaves `root` unchanged. Once a step replaces a null, adds a member or appends an
// element, the remaining tokens meet only fresh objects, where no step can fail.
Status pointer_insert(Value& root, std::string_view pointer, Value value) {
  CORVANE_ASSIGN_OR_RETURN(auto tokens, pointer_tokens(pointer));
  Value* cur = &root;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    const bool last = i + 1 == tokens.size();
    if (cur->is_null()) *cur = Value(Object());
    if (Object* o = cur->if_object()) {
      if (last) {
        o->set(token, std::move(value));
        return {};
      }
      Value* next = o->find(token);
      if (!next) next = &o->set(token, Value(Object()));
      cur = next;
    } else if (Array* a = cur->if_array()) {
      // "-" means the position after the last element, but only in an array; in an object it is an
      // ordinary key.
      std::optional<std::size_t> idx = token == "-" ? std::optional<std::size_t>(a->size()) : pointer_array_index(token);
      if (!idx || *idx > a->size()) {
        return fail("JSON pointer " + std::string(pointer) + " names no element of an array");
      }
      // The new slot is appended before its address is taken, since growing the array may move its
      // elements. With tokens still to come it starts as an object for them to fill.
      if (*idx == a->size()) a->emplace_back(last ? Value() : Value(Object()));
      if (last) {
        (*a)[*idx] = std::move(value);
        return {};
      }
      cur = &(*a)[*idx];
    } else {
      return fail("JSON pointer " + std::string(pointer) + " walks into a scalar value");
    }
  }
  // Reached only when there are no tokens, so the empty pointer replaces the whole document.
  root = std::move(value);
  return {};
}

}  // namespace corvane::json
