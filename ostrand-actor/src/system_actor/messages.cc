/*
 * Turns the JSON text of a request into a typed SystemMessage, and a typed SystemResponse back
 * into JSON text. Decoding has two passes: decode_json reads the whole document into a tag and a
 * list of raw fields, then tag_index and from_fields pick the variant and check its fields. The
 * object and the array form both end in that one list, so the rules of a variant are written once.
 * Encoding appends to one string, where the put_ helpers write their own leading comma and so rely
 * on the "type" member standing before them.
 */
#include "ostrand-actor/src/system_actor/messages.h"

#include <fmt/format.h>

#include "corvane-base/src/json/reader.h"
#include "corvane-base/src/json/write.h"

namespace ostrand {

namespace json = corvane::json;

namespace {
// The position of a name is the tag number that from_fields switches on, and it matches the order
// of the alternatives in SystemMessage::v. A new variant must take the same place in each, and the
// count of 9 in the loops below must grow with it.
constexpr const char* kVariants[] = {"CreateActor", "StopActor", "ListActors", "GetActor", "GetMetrics",
                                     "GetNodeInfo", "HealthCheck", "Ping", "Extension"};
using Err = std::unexpected<std::string>;

Err unknown_variant(const std::string& tag) {
  std::string list;
  for (int i = 0; i < 9; ++i) list += fmt::format("{}`{}`", i ? ", " : "", kVariants[i]);
  return Err(fmt::format("unknown variant `{}`, expected one of {}", tag, list));
}

// `fields` leaves out the tag, so positions and the lengths in error texts start after it:
// ["StopActor"] gives "invalid length 0", and ["StopActor","a"] has its name at position 0. In the
// object form, keys the variant does not look up are passed over; the array form rejects surplus
// elements.
std::expected<SystemMessage, std::string> from_fields(int tag, const std::vector<std::pair<std::string, json::Value>>& fields,
                                                      bool positional) {
  // Looks a key up; positional fields come in declaration order instead.
  auto get = [&](std::size_t pos, const char* key) -> const json::Value* {
    if (positional) return pos < fields.size() ? &fields[pos].second : nullptr;
    for (const auto& [k, v] : fields) {
      if (k == key) return &v;
    }
    return nullptr;
  };
  // Fills `out` and returns nothing on success, else returns the error text. An absent value is a
  // length error in the array form and a missing field in the object form.
  auto str = [&](std::size_t pos, const char* key, std::string& out, const char* what) -> std::optional<std::string> {
    const json::Value* v = get(pos, key);
    if (!v) return positional ? fmt::format("invalid length {}, expected {}", fields.size(), what)
                              : fmt::format("missing field `{}`", key);
    if (!v->is_string()) return fmt::format("invalid type for `{}`, expected a string", key);
    out = v->as_string();
    return std::nullopt;
  };
  // Called after the fields have been read, so a wrong type is reported ahead of surplus elements.
  // The object form passes at any size.
  auto max_len = [&](std::size_t n, const char* what) -> std::optional<std::string> {
    if (positional && fields.size() > n) return fmt::format("invalid length {}, expected {}", fields.size(), what);
    return std::nullopt;
  };
  SystemMessage m{SystemMessage::ListActors{}};
  switch (tag) {
    case 0: {
      const char* what = "struct variant SystemMessage::CreateActor with 4 elements";
      SystemMessage::CreateActor c;
      if (auto e = str(0, "actor_type", c.actor_type, what)) return Err(*e);
      if (auto e = str(1, "name", c.name, what)) return Err(*e);
      // params and public may be left out: params then stays a default Value and is_public stays
      // true. ["CreateActor","t","n"] is therefore complete, and a third and fourth field would
      // fill params and public in that order.
      if (const json::Value* p = get(2, "params")) c.params = *p;
      if (const json::Value* p = get(3, "public")) {
        if (!p->is_bool()) return Err("invalid type for `public`, expected a boolean");
        c.is_public = p->as_bool();
      }
      if (auto e = max_len(4, what)) return Err(*e);
      m.v = std::move(c);
      break;
    }
    // Both variants carry a single name, so they share the parsing and differ in the error text
    // and the type built.
    case 1: case 3: {
      const char* what = tag == 1 ? "struct variant SystemMessage::StopActor with 1 element"
                                  : "struct variant SystemMessage::GetActor with 1 element";
      std::string name;
      if (auto e = str(0, "name", name, what)) return Err(*e);
      if (auto e = max_len(1, what)) return Err(*e);
      if (tag == 1) m.v = SystemMessage::StopActor{std::move(name)};
      else m.v = SystemMessage::GetActor{std::move(name)};
      break;
    }
    case 8: {
      const char* what = "struct variant SystemMessage::Extension with 2 elements";
      SystemMessage::Extension x;
      if (auto e = str(0, "handler", x.handler, what)) return Err(*e);
      // Unlike params, the payload must be present, but its JSON type is not checked.
      const json::Value* p = get(1, "payload");
      if (!p) return Err(positional ? fmt::format("invalid length {}, expected {}", fields.size(), what)
                                    : std::string("missing field `payload`"));
      x.payload = *p;
      if (auto e = max_len(2, what)) return Err(*e);
      m.v = std::move(x);
      break;
    }
    default: {
      // These variants carry no fields: ["Ping",1] fails with length 1, while an object with
      // additional keys still decodes.
      if (positional && !fields.empty()) return Err(fmt::format("invalid length {}, expected 0 elements", fields.size()));
      switch (tag) {
        case 2: m.v = SystemMessage::ListActors{}; break;
        case 4: m.v = SystemMessage::GetMetrics{}; break;
        case 5: m.v = SystemMessage::GetNodeInfo{}; break;
        case 6: m.v = SystemMessage::HealthCheck{}; break;
        default: m.v = SystemMessage::Ping{}; break;
      }
    }
  }
  return m;
}

// The match is exact, letter case included; -1 makes decode_json answer with the list of known
// names.
int tag_index(const std::string& tag) {
  for (int i = 0; i < 9; ++i) {
    if (tag == kVariants[i]) return i;
  }
  return -1;
}
}  // namespace

std::expected<SystemMessage, std::string> SystemMessage::decode_json(std::string_view text) {
  json::TextReader r(text, 128);
  auto next = r.peek();
  // In an object "type" may stand after other keys, so the fields are kept raw until the document
  // has been read and the tag is known.
  std::vector<std::pair<std::string, json::Value>> fields;
  std::optional<std::string> tag;
  bool positional = false;
  if (next == json::Next::object) {
    if (auto s = r.begin_object(); !s) return Err(s.error().message);
    std::string key;
    while (true) {
      auto more = r.next_key(key);
      if (!more) return Err(more.error().message);
      if (!*more) break;
      json::Value v;
      if (auto s = r.read_any(v); !s) return Err(s.error().message);
      // The tag never enters `fields`, so the optional itself shows whether it was seen before.
      if (key == "type") {
        if (tag) return Err("duplicate field `type`");
        if (!v.is_string()) return Err("invalid type for `type`, expected a string");
        tag = v.as_string();
        continue;
      }
      // Known keys may appear once; unknown keys are ignored.
      for (const auto& [k, _] : fields) {
        if (k == key) return Err(fmt::format("duplicate field `{}`", key));
      }
      fields.emplace_back(key, std::move(v));
    }
    if (!tag) return Err("missing field `type`");
  } else if (next == json::Next::array) {
    positional = true;
    if (auto s = r.begin_array(); !s) return Err(s.error().message);
    bool first = true;
    while (true) {
      auto more = r.next_element();
      if (!more) return Err(more.error().message);
      if (!*more) break;
      json::Value v;
      if (auto s = r.read_any(v); !s) return Err(s.error().message);
      if (first) {
        if (!v.is_string()) return Err("invalid type for `type`, expected a string");
        tag = v.as_string();
        first = false;
      } else {
        // The key stays empty because from_fields finds array elements by position.
        fields.emplace_back("", std::move(v));
      }
    }
    // An empty array is the one case that arrives here without a tag.
    if (!tag) return Err("missing field `type`");
  } else {
    return Err("invalid type, expected internally tagged enum SystemMessage");
  }
  // Text after the document is reported before the tag is looked up, so an unknown variant name
  // followed by stray text fails for the stray text.
  if (auto s = r.finish(); !s) return Err(s.error().message);
  int idx = tag_index(*tag);
  if (idx < 0) return unknown_variant(*tag);
  return from_fields(idx, fields, positional);
}

namespace {
// The key is written without escaping and must be a literal that needs none; the value is escaped
// by append_quoted.
void put_str(std::string& out, const char* key, std::string_view value) {
  out += fmt::format(",\"{}\":", key);
  json::append_quoted(out, value);
}
void put_num(std::string& out, const char* key, std::uint64_t v) { out += fmt::format(",\"{}\":{}", key, v); }
void put_info_fields(std::string& out, const ActorInfoRecord& r) {
  put_str(out, "name", r.name);
  // The id is a bare JSON number here, whereas the ActorCreated reply sends it as a string.
  out += ",\"actor_id\":" + r.actor_id.decimal();
  put_str(out, "actor_type", r.actor_type);
  put_num(out, "uptime_secs", r.uptime_secs);
  out += ",\"metadata\":{";
  bool first = true;
  for (const auto& [k, v] : r.metadata) {
    if (!first) out += ',';
    first = false;
    json::append_quoted(out, k);
    out += ':';
    json::append_quoted(out, v);
  }
  out += '}';
}
}  // namespace

std::string actor_info_json(const ActorInfoRecord& r) {
  std::string out;
  put_info_fields(out, r);
  // put_info_fields begins with the comma meant to follow "type". There is no "type" here, so that
  // byte becomes the opening brace: ,"name":"a" turns into {"name":"a". The name is written
  // unconditionally, so `out` cannot be empty.
  out[0] = '{';
  return out + "}";
}

std::string SystemResponse::to_json() const {
  // The quote before the type name is left open, so a branch must write its name and the closing
  // quote before adding members.
  std::string out = "{\"type\":\"";
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Ok>) {
          out += "Ok\"";
        } else if constexpr (std::is_same_v<T, Error>) {
          out += "Error\"";
          put_str(out, "message", x.message);
        } else if constexpr (std::is_same_v<T, ActorCreated>) {
          out += "ActorCreated\"";
          put_str(out, "actor_id", x.actor_id.decimal());
          put_str(out, "name", x.name);
          put_str(out, "node_id", x.node_id.decimal());
          out += ",\"methods\":[";
          for (std::size_t i = 0; i < x.methods.size(); ++i) {
            if (i) out += ',';
            json::append_quoted(out, x.methods[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ActorList>) {
          out += "ActorList\",\"actors\":[";
          for (std::size_t i = 0; i < x.actors.size(); ++i) {
            if (i) out += ',';
            out += actor_info_json(x.actors[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, ActorInfo>) {
          out += "ActorInfo\"";
          put_info_fields(out, x.info);
        } else if constexpr (std::is_same_v<T, Metrics>) {
          out += "Metrics\"";
          put_num(out, "actors_count", x.actors_count);
          put_num(out, "messages_total", x.messages_total);
          put_num(out, "actors_created", x.actors_created);
          put_num(out, "actors_stopped", x.actors_stopped);
          put_num(out, "uptime_secs", x.uptime_secs);
        } else if constexpr (std::is_same_v<T, NodeInfo>) {
          out += "NodeInfo\"";
          put_str(out, "node_id", x.node_id.decimal());
          put_str(out, "addr", x.addr);
          put_num(out, "uptime_secs", x.uptime_secs);
        } else if constexpr (std::is_same_v<T, Health>) {
          out += "Health\"";
          put_str(out, "status", x.status);
          put_num(out, "actors_count", x.actors_count);
          put_num(out, "uptime_secs", x.uptime_secs);
        } else {
          // Pong is the alternative left over; a new one without its own branch would land here.
          out += "Pong\"";
          put_str(out, "node_id", x.node_id.decimal());
          put_num(out, "timestamp", x.timestamp);
        }
      },
      v);
  return out + "}";
}

}  // namespace ostrand
