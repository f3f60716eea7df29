/*
 * Rewrites a JSON Schema into Gemini's subset in two recursive walks over a private copy. The
 * first walk replaces references with copies of their definitions; the second normalises each
 * node, repairs its type, enum and format, descends into its children and finally drops unlisted
 * keys. Inlining has to come first, because the second walk discards "$ref" and can only normalise
 * what is already in place. The expansion stack is the state shared by the recursive calls of the
 * first walk.
 */
#include "corvane-gateway/src/conversion/gemini_native/schema.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace corvane::gateway {

namespace {

// Applied as the last step on each node, so keywords such as const and allOf must have been folded
// into listed keys by then or their meaning is lost.
constexpr std::array<std::string_view, 19> kGeminiSchemaKeys = {
    "type",    "format",    "description", "title",     "nullable",  "enum",    "items",
    "properties", "required", "anyOf",     "default",   "minLength", "maxLength", "pattern",
    "minimum", "maximum",   "exclusiveMinimum", "exclusiveMaximum", "propertyOrdering"};

void merge_definitions(json::Object& into, std::optional<json::Value> defs) {
  if (!defs || !defs->is_object()) return;
  for (auto& [name, schema] : defs->as_object()) into.set(name, std::move(schema));
}

// Numbers are split by their literal text, so 3 gives "integer" and 3.5 gives "number".
const char* const_type_name(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::boolean:
      return "boolean";
    case json::Kind::number:
      return json::is_integer_text(v.as_number().text) ? "integer" : "number";
    case json::Kind::string:
      return "string";
    case json::Kind::array:
      return "array";
    default:
      return "object";
  }
}

// Matches the plain string form only; a type array that contains "null" is handled by the type
// step of normalise_pass.
bool type_is_null(const json::Value& member) {
  const json::Value* t = member.find("type");
  return t && t->is_string() && t->as_string() == "null";
}

// One normalising pass over an object; returns whether anything changed.
bool normalise_pass(json::Object& o) {
  bool changed = false;
  // The take removes allOf before its members are merged, so an allOf nested in a member can land
  // in the freed key and be expanded by the next pass.
  if (auto all_of = o.take("allOf")) {
    if (all_of->is_array()) {
      changed = true;
      for (json::Value& m : all_of->as_array()) {
        if (!m.is_object()) continue;
        for (auto& [key, value] : m.as_object()) {
          if (key == "properties" && value.is_object()) {
            json::Value* target = o.find("properties");
            if (!target) target = &o.set("properties", json::Object());
            if (target->is_object()) {
              for (auto& [prop, schema] : value.as_object()) {
                // The first definition of a property wins: the object's own, then that of the
                // earliest allOf member.
                if (!target->as_object().contains(prop)) target->as_object().set(prop, schema);
              }
            }
            continue;
          }
          if (key == "required" && value.is_array()) {
            json::Value* target = o.find("required");
            if (!target) target = &o.set("required", json::Array());
            if (target->is_array()) {
              for (const json::Value& entry : value.as_array()) {
                auto& list = target->as_array();
                // Builds a union without duplicates: ["a"] merged with ["a", "b"] gives ["a",
                // "b"].
                if (std::find(list.begin(), list.end(), entry) == list.end()) list.push_back(entry);
              }
            }
            continue;
          }
          if (!o.contains(key)) o.set(key, value);
        }
      }
    }
  }
  // A const becomes a one-element enum: const "x" gives type "string" and enum ["x"]. An explicit
  // type is kept.
  if (auto constant = o.take("const")) {
    if (!o.contains("type")) o.set("type", const_type_name(*constant));
    json::Array one;
    one.push_back(std::move(*constant));
    o.set("enum", std::move(one));
    changed = true;
  }
  // ["string", "null"] becomes type "string" with nullable true, while ["string", "integer"]
  // becomes an anyOf of two single-type schemas. The names are copied out before the erase because
  // the type pointer refers into the object.
  if (json::Value* type = o.find("type"); type && type->is_array()) {
    std::vector<std::string> names;
    bool nullable = false;
    for (const json::Value& t : type->as_array()) {
      if (!t.is_string()) continue;
      if (t.as_string() == "null") {
        nullable = true;
      } else {
        names.push_back(t.as_string());
      }
    }
    o.erase("type");
    if (nullable) o.set("nullable", true);
    if (names.size() == 1) {
      o.set("type", names[0]);
    } else if (names.size() > 1) {
      json::Array any_of;
      for (auto& n : names) {
        json::Object alt;
        alt.set("type", n);
        any_of.emplace_back(std::move(alt));
      }
      o.set("anyOf", std::move(any_of));
    }
    changed = true;
  }
  if (json::Value* any_of = o.find("anyOf"); any_of && any_of->is_array()) {
    const json::Array& members = any_of->as_array();
    bool has_null = std::any_of(members.begin(), members.end(), type_is_null);
    // An anyOf with several members and no null is left alone and not counted as a change, which
    // lets the caller's loop come to an end.
    if (members.size() == 1 || has_null) {
      json::Value taken = *o.take("anyOf");
      json::Array kept;
      bool dropped_null = false;
      for (json::Value& m : taken.as_array()) {
        if (type_is_null(m)) {
          dropped_null = true;
        } else {
          kept.push_back(std::move(m));
        }
      }
      if (dropped_null) o.set("nullable", true);
      // A lone survivor is folded into the parent, whose own keys win. For example, anyOf of a
      // string schema and a null schema ends as type "string" with nullable true.
      if (kept.size() == 1) {
        if (kept[0].is_object()) {
          for (auto& [key, value] : kept[0].as_object()) {
            if (!o.contains(key)) o.set(key, value);
          }
        }
      } else if (kept.size() > 1) {
        o.set("anyOf", std::move(kept));
      }
      changed = true;
    }
  }
  return changed;
}

}  // namespace

void inline_schema_refs(json::Value& node, const json::Object& definitions, std::vector<std::string>& stack) {
  if (node.is_object()) {
    const json::Value* ref = node.find("$ref");
    if (ref && ref->is_string()) {
      const std::string& reference = ref->as_string();
      std::size_t slash = reference.rfind('/');
      // Only the last path segment names the definition: "#/$defs/Node" looks up "Node".
      std::string name = slash == std::string::npos ? reference : reference.substr(slash + 1);
      const json::Value* definition = definitions.find(name);
      // An unknown name or one already being expanded leaves the node as it is. For a recursive
      // type this ends the recursion at the first repeated name.
      if (!definition || std::find(stack.begin(), stack.end(), name) != stack.end()) return;
      json::Value copy = *definition;
      if (copy.is_object()) {
        // Keys written beside "$ref" are set over those of the definition, so a local description
        // takes precedence.
        for (const auto& [key, value] : node.as_object()) {
          if (key != "$ref") copy.as_object().set(key, value);
        }
      }
      // The name stays on the stack only while its own copy is expanded, so two sibling properties
      // may both refer to the same definition.
      stack.push_back(name);
      inline_schema_refs(copy, definitions, stack);
      stack.pop_back();
      node = std::move(copy);
      return;
    }
  }
  if (node.is_array()) {
    for (json::Value& e : node.as_array()) inline_schema_refs(e, definitions, stack);
    return;
  }
  if (!node.is_object()) return;
  json::Object& o = node.as_object();
  o.erase("$defs");
  o.erase("definitions");
  if (json::Value* items = o.find("items")) inline_schema_refs(*items, definitions, stack);
  if (json::Value* props = o.find("properties"); props && props->is_object()) {
    for (auto& [name, schema] : props->as_object()) inline_schema_refs(schema, definitions, stack);
  }
  for (std::string_view key : {"anyOf", "allOf"}) {
    if (json::Value* list = o.find(key); list && list->is_array()) {
      for (json::Value& e : list->as_array()) inline_schema_refs(e, definitions, stack);
    }
  }
}

void sanitize_gemini_schema(json::Value& node) {
  if (node.is_array()) {
    for (json::Value& e : node.as_array()) sanitize_gemini_schema(e);
    return;
  }
  if (!node.is_object()) return;
  json::Object& o = node.as_object();
  // One rewrite can expose another, such as a const brought in by an anyOf member. The loop stops
  // at the first pass without a change, and the limit of 65 bounds the work on deep nesting.
  for (int pass = 0; pass < 65; ++pass) {
    if (!normalise_pass(o)) break;
  }
  const json::Value* type = o.find("type");
  if (type && type->is_string() && type->as_string() == "array" && !o.contains("items")) {
    json::Object items;
    items.set("type", "object");
    o.set("items", std::move(items));
  }
  // An enum survives only on string schemas. A const of 5 has become type "integer" with enum [5]
  // by now and keeps just the type; an enum without a type is made a string schema.
  if (o.contains("enum")) {
    type = o.find("type");
    if (type && type->is_string()) {
      if (type->as_string() != "string") o.erase("enum");
    } else {
      o.set("type", "string");
    }
  }
  o.erase("additionalProperties");
  // Runs after the enum step, which may have removed the enum or supplied the type.
  if (!o.contains("type") && !o.contains("anyOf") && !o.contains("enum")) o.set("type", "object");
  if (const json::Value* format = o.find("format"); format && format->is_string()) {
    if (format->as_string() != "enum" && format->as_string() != "date-time") o.erase("format");
  }
  if (json::Value* items = o.find("items")) sanitize_gemini_schema(*items);
  if (json::Value* props = o.find("properties"); props && props->is_object()) {
    // The walk goes straight to the property schemas, so property names are not checked against
    // the allow-list and a property called "const" is kept.
    for (auto& [name, schema] : props->as_object()) sanitize_gemini_schema(schema);
  }
  for (std::string_view key : {"anyOf", "allOf"}) {
    if (json::Value* list = o.find(key); list && list->is_array()) {
      for (json::Value& e : list->as_array()) sanitize_gemini_schema(e);
    }
  }
  // Keys are collected first, because erasing during the iteration would disturb it.
  std::vector<std::string> drop;
  for (const auto& [key, value] : o) {
    if (std::find(kGeminiSchemaKeys.begin(), kGeminiSchemaKeys.end(), key) == kGeminiSchemaKeys.end()) {
      drop.push_back(key);
    }
  }
  for (const auto& key : drop) o.erase(key);
}

json::Value to_gemini_schema(const json::Value& schema) {
  json::Value copy = schema;
  json::Object definitions;
  if (copy.is_object()) {
    // Definitions are moved out of the copy before inlining, so the map stays unchanged while the
    // tree is rewritten.
    merge_definitions(definitions, copy.as_object().take("$defs"));
    merge_definitions(definitions, copy.as_object().take("definitions"));
  }
  std::vector<std::string> stack;
  inline_schema_refs(copy, definitions, stack);
  sanitize_gemini_schema(copy);
  return copy;
}

}  // namespace corvane::gateway
