// The record codec: one declarative way to read and write JSON records.
//
// A record type T declares itself once by specialising corvane::json::Record:
//
//   template <> struct corvane::json::Record<StoryLink> {
//     static constexpr std::string_view name = "StoryLink";
//     static constexpr Unknown unknown = Unknown::skip;       // or reject / collect
//     static constexpr auto fields() {
//       return std::make_tuple(field("psid", &StoryLink::psid),           // required
//                              field("scid", &StoryLink::scid),           // std::optional -> optional
//                              field("rel", &StoryLink::rel, Presence::defaulted));
//     }
//     // With Unknown::collect: static constexpr auto extra = &T::other_keys;  (json::Object)
//   };
//
// Decoding accepts the object form (keys in any order, each at most once) and,
// unless the record collects unknown keys or flattens another record, the
// positional form (an array holding the fields in declaration order). The
// same templates decode from JSON text (messages end in " at line L column
// C", a nesting budget of 128 applies) and from a parsed Value (no position,
// no budget; numbers that do not fit report "invalid number"). Messages:
//   "missing field `x`", "duplicate field `x`", "unknown field `x`, expected
//   one of `a`, `b`", "invalid type: <found>, expected <what>", "invalid value:
//   <found>, expected <what>", "invalid length N, expected struct X with M
//   elements", "unknown variant `x`, expected one of ...", "data did not
//   match any variant of untagged enum X", "recursion limit exceeded",
//   "trailing characters".
//
// Encoding writes keys in declaration order, leaves out absent optional
// fields (fields marked .write_null() write null instead) and fields whose
// omit predicate holds, and writes collected unknown keys last, sorted by key.
//
// Defaulted fields take the value the default-constructed record holds, so a
// record's defaults are its member initialisers.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/error.h"
#include "corvane-base/src/json/reader.h"
#include "corvane-base/src/json/value.h"
#include "corvane-base/src/json/write.h"

namespace corvane::json {

enum class Unknown : std::uint8_t { skip, reject, collect };
enum class Presence : std::uint8_t { required, optional, defaulted };

template <class T>
struct Record;  // specialised by each record type
template <class T>
struct EnumNames;  // specialised by each string enumeration
template <class T>
struct Variant;  // specialised by each tagged union (a std::variant)

// A unit alternative of a tagged union: no data.
struct Unit {
  bool operator==(const Unit&) const = default;
};

enum class Tagging : std::uint8_t { external, internal, adjacent, untagged };

template <class T>
concept IsRecord = requires { Record<T>::name; Record<T>::fields(); };
template <class T>
concept IsEnum = requires { EnumNames<T>::names; };
template <class T>
concept IsVariant = requires { Variant<T>::name; Variant<T>::tagging; };

template <class T>
struct Codec;  // decode/encode of one value kind

// ---- field descriptors ----

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T, class M, class K>
struct FieldDesc {
  using record_type = T;
  using member_type = M;
  using codec = K;
  std::string_view key;
  M T::*member;
  Presence presence;
  // Optional fields normally may be left out at the end of the positional
  // form; with this flag their position must be present.
  bool positional_required = false;
  // An absent optional field is written as null instead of left out.
  bool null_when_absent = false;
  bool (*omit_if)(const M&) = nullptr;

  constexpr FieldDesc omit_when(bool (*pred)(const M&)) const {
    FieldDesc copy = *this;
    copy.omit_if = pred;
    return copy;
  }
  constexpr FieldDesc required_in_array() const {
    FieldDesc copy = *this;
    copy.positional_required = true;
    return copy;
  }
  constexpr FieldDesc write_null() const {
    FieldDesc copy = *this;
    copy.null_when_absent = true;
    return copy;
  }
};

template <class T, class M>
constexpr FieldDesc<T, M, Codec<M>> field(std::string_view key, M T::*member) {
  return {key, member, is_optional<M>::value ? Presence::optional : Presence::required};
}
template <class T, class M>
constexpr FieldDesc<T, M, Codec<M>> field(std::string_view key, M T::*member, Presence presence) {
  return {key, member, presence};
}
// A field read and written by codec K instead of the member type's own.
template <class K, class T, class M>
constexpr FieldDesc<T, M, K> field_as(std::string_view key, M T::*member, Presence presence) {
  return {key, member, presence};
}

// The members of a nested record written flat at this record's level.
template <class T, class M>
struct FlattenDesc {
  M T::*member;
};
template <class T, class M>
constexpr FlattenDesc<T, M> flatten(M T::*member) {
  return {member};
}

template <class D>
struct is_flatten : std::false_type {};
template <class T, class M>
struct is_flatten<FlattenDesc<T, M>> : std::true_type {};

// Common omit predicates.
inline bool omit_empty_string(const std::string& s) { return s.empty(); }
inline bool omit_null_value(const Value& v) { return v.is_null(); }
template <class V>
bool omit_empty(const V& v) {
  return v.empty();
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
template <std::size_t N>
std::string expected_one_of(const std::array<std::string_view, N>& names) {
  if constexpr (N == 0) {
    return "there are no fields";
  } else {
    if (N == 1) return fmt::format("`{}`", names[0]);
    if (N == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < N; ++i) {
      if (i) out += ", ";
      out += fmt::format("`{}`", names[i]);
    }
    return out;
  }
}

namespace codec_detail {

template <std::size_t N, class F>
constexpr void for_index(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(std::integral_constant<std::size_t, I>{}), ...); }(
      std::make_index_sequence<N>{});
}

template <class T>
constexpr auto record_fields() {
  return Record<T>::fields();
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(record_fields<T>())>;
}

// Number of fields that occupy a key (flattened records excluded).
template <class T>
constexpr std::size_t plain_field_count() {
  std::size_t n = 0;
  for_index<field_count<T>()>([&](auto I) {
    using D = std::tuple_element_t<I, decltype(record_fields<T>())>;
    if constexpr (!is_flatten<D>::value) ++n;
  });
  return n;
}

template <class T>
constexpr bool has_flatten() {
  return plain_field_count<T>() != field_count<T>();
}

template <class T>
constexpr Unknown unknown_rule() {
  if constexpr (requires { Record<T>::unknown; }) {
    return Record<T>::unknown;
  } else {
    return Unknown::skip;
  }
}

template <class T>
std::array<std::string_view, plain_field_count<T>()> declared_keys() {
  std::array<std::string_view, plain_field_count<T>()> keys{};
  std::size_t i = 0;
  constexpr auto fields = record_fields<T>();
  for_index<field_count<T>()>([&](auto I) {
    const auto& f = std::get<I>(fields);
    if constexpr (!is_flatten<std::decay_t<decltype(f)>>::value) keys[i++] = f.key;
  });
  return keys;
}

template <class T>
bool declares_key(std::string_view key) {
  bool found = false;
  constexpr auto fields = record_fields<T>();
  for_index<field_count<T>()>([&](auto I) {
    const auto& f = std::get<I>(fields);
    if constexpr (!is_flatten<std::decay_t<decltype(f)>>::value) {
      if (f.key == key) found = true;
    }
  });
  return found;
}

inline std::string struct_expected(std::string_view name) { return fmt::format("struct {}", name); }

}  // namespace codec_detail

// ---- primitive codecs ----

template <>
struct Codec<std::string> {
  template <class R>
  static CodecStatus decode(R& r, std::string& out) {
    if (r.peek() != Next::string) return std::unexpected(r.invalid_type("a string"));
    return r.read_string(out);
  }
  static void encode(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Codec<bool> {
  template <class R>
  static CodecStatus decode(R& r, bool& out) {
    if (r.peek() != Next::boolean) return std::unexpected(r.invalid_type("a boolean"));
    return r.read_bool(out);
  }
  static void encode(Writer& w, bool v) { w.boolean(v); }
};

namespace codec_detail {

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, std::int64_t>) return "i64";
  if constexpr (std::is_same_v<I, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<I, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<I, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<I, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<I, std::uint8_t>) return "u8";
  return "integer";
}

// Decodes an integer of type I. From text a misfit is a type or value error
// naming the type; from a parsed value it is "invalid number".
template <class I, class R>
CodecStatus decode_integer(R& r, I& out) {
  if (r.peek() != Next::number) return std::unexpected(r.invalid_type(integer_name<I>()));
  std::string text;
  if (auto st = r.read_number_text(text); !st) return st;
  if (is_integer_text(text)) {
    bool negative = text.front() == '-';
    if constexpr (std::is_signed_v<I>) {
      if (auto v = parse_i64_text(text);
          v && *v >= std::numeric_limits<I>::min() && *v <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(*v);
        return {};
      }
    } else {
      if (auto v = parse_u64_text(text); v && *v <= std::numeric_limits<I>::max()) {
        out = static_cast<I>(*v);
        return {};
      }
    }
    if (r.value_number_errors()) return std::unexpected(r.error("invalid number"));
    (void)negative;
    return std::unexpected(r.error(fmt::format("invalid value: integer `{}`, expected {}", text, integer_name<I>())));
  }
  if (r.value_number_errors()) return std::unexpected(r.error("invalid number"));
  return std::unexpected(
      r.error(fmt::format("invalid type: floating point `{}`, expected {}", text, integer_name<I>())));
}

}  // namespace codec_detail

template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
struct Codec<I> {
  template <class R>
  static CodecStatus decode(R& r, I& out) {
    return codec_detail::decode_integer<I>(r, out);
  }
  static void encode(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(static_cast<std::int64_t>(v));
    } else {
      w.u64(static_cast<std::uint64_t>(v));
    }
  }
};

template <>
struct Codec<double> {
  template <class R>
  static CodecStatus decode(R& r, double& out) {
    if (r.peek() != Next::number) return std::unexpected(r.invalid_type("f64"));
    std::string text;
    if (auto st = r.read_number_text(text); !st) return st;
    out = *Value::number_text(std::move(text)).get_f64();
    return {};
  }
  static void encode(Writer& w, double v) { w.f64(v); }
};

// A JSON number kept exactly as written.
template <>
struct Codec<Number> {
  template <class R>
  static CodecStatus decode(R& r, Number& out) {
    if (r.peek() != Next::number) return std::unexpected(r.invalid_type("a number"));
    return r.read_number_text(out.text);
  }
  static void encode(Writer& w, const Number& v) { w.number_text(v.text); }
};

// Any JSON value.
template <>
struct Codec<Value> {
  template <class R>
  static CodecStatus decode(R& r, Value& out) {
    return r.read_any(out);
  }
  static void encode(Writer& w, const Value& v) { w.value(v); }
};

// A JSON object kept whole.
template <>
struct Codec<Object> {
  template <class R>
  static CodecStatus decode(R& r, Object& out) {
    if (r.peek() != Next::object) return std::unexpected(r.invalid_type("a map"));
    Value v;
    if (auto st = r.read_any(v); !st) return st;
    out = std::move(v.as_object());
    return {};
  }
  static void encode(Writer& w, const Object& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      w.value(item);
    }
    w.end_object();
  }
};

template <class U>
struct Codec<std::optional<U>> {
  template <class R>
  static CodecStatus decode(R& r, std::optional<U>& out) {
    if (r.peek() == Next::null) {
      out.reset();
      return r.read_null();
    }
    out.emplace();
    return Codec<U>::decode(r, *out);
  }
  static void encode(Writer& w, const std::optional<U>& v) {
    if (v) {
      Codec<U>::encode(w, *v);
    } else {
      w.null();
    }
  }
};

template <class U>
struct Codec<std::vector<U>> {
  template <class R>
  static CodecStatus decode(R& r, std::vector<U>& out) {
    if (r.peek() != Next::array) return std::unexpected(r.invalid_type("a sequence"));
    if (auto st = r.begin_array(); !st) return st;
    out.clear();
    for (;;) {
      auto more = r.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      out.emplace_back();
      if (auto st = Codec<U>::decode(r, out.back()); !st) return st;
    }
  }
  static void encode(Writer& w, const std::vector<U>& v) {
    w.begin_array();
    for (const auto& item : v) Codec<U>::encode(w, item);
    w.end_array();
  }
};

template <class U>
struct Codec<std::map<std::string, U>> {
  template <class R>
  static CodecStatus decode(R& r, std::map<std::string, U>& out) {
    if (r.peek() != Next::object) return std::unexpected(r.invalid_type("a map"));
    if (auto st = r.begin_object(); !st) return st;
    out.clear();
    std::string key;
    for (;;) {
      auto more = r.next_key(key);
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      U value{};
      if (auto st = Codec<U>::decode(r, value); !st) return st;
      out.insert_or_assign(key, std::move(value));
    }
  }
  static void encode(Writer& w, const std::map<std::string, U>& v) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      Codec<U>::encode(w, item);
    }
    w.end_object();
  }
};

// ---- string enumerations ----
//
//   template <> struct EnumNames<LlmRole> {
//     static constexpr std::string_view name = "LlmRole";
//     static constexpr std::array<std::string_view, 5> names = {"system", ...};  // in enumerator order
//   };
//
// Accepted as a string or as an object with one member named after the value
// whose value is null.
template <class E>
  requires IsEnum<E>
struct Codec<E> {
  template <class R>
  static CodecStatus decode(R& r, E& out) {
    constexpr auto& names = EnumNames<E>::names;
    Next n = r.peek();
    std::string text;
    if (n == Next::string) {
      if (auto st = r.read_string(text); !st) return st;
      return match(r, text, out);
    }
    if (n == Next::object) {
      if (auto st = r.begin_object(); !st) return st;
      auto more = r.next_key(text);
      if (!more) return std::unexpected(more.error());
      if (!*more) {
        if constexpr (R::kFromText) return std::unexpected(r.error("expected value"));
        return std::unexpected(r.error("invalid type: map, expected string or map"));
      }
      if (auto st = match(r, text, out); !st) return st;
      if (r.peek() != Next::null) return std::unexpected(r.invalid_type("unit"));
      if (auto st = r.read_null(); !st) return st;
      auto end = r.next_key(text);
      if (!end) return std::unexpected(end.error());
      if (*end) return std::unexpected(r.error("expected value"));
      return {};
    }
    (void)names;
    if constexpr (R::kFromText) {
      if (n == Next::end) return std::unexpected(r.invalid_type("string or map"));
      return std::unexpected(r.fix(CodecError{"expected value", false}));
    }
    return std::unexpected(r.invalid_type("string or map"));
  }
  template <class R>
  static CodecStatus match(R& r, std::string_view text, E& out) {
    constexpr auto& names = EnumNames<E>::names;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == text) {
        out = static_cast<E>(i);
        return {};
      }
    }
    return std::unexpected(
        r.error(fmt::format("unknown variant `{}`, expected {}", text, expected_one_of(names))));
  }
  static void encode(Writer& w, E v) { w.string(EnumNames<E>::names[static_cast<std::size_t>(v)]); }
};

template <class E>
  requires IsEnum<E>
std::string_view enum_name(E v) {
  return EnumNames<E>::names[static_cast<std::size_t>(v)];
}

// ---- records ----

namespace codec_detail {

template <class D, class T, class R>
CodecStatus decode_field(R& r, const D& f, T& out) {
  return D::codec::decode(r, out.*(f.member));
}

template <class T, class R>
CodecStatus decode_record_object(R& r, T& out);
template <class T, class R>
CodecStatus decode_record_array(R& r, T& out);

}  // namespace codec_detail

template <class T>
  requires IsRecord<T>
struct Codec<T> {
  template <class R>
  static CodecStatus decode(R& r, T& out) {
    Next n = r.peek();
    if (n == Next::object) return codec_detail::decode_record_object<T>(r, out);
    constexpr bool positional =
        codec_detail::unknown_rule<T>() != Unknown::collect && !codec_detail::has_flatten<T>();
    if (positional && n == Next::array) return codec_detail::decode_record_array<T>(r, out);
    return std::unexpected(r.invalid_type(codec_detail::struct_expected(Record<T>::name)));
  }
  static void encode(Writer& w, const T& v) {
    w.begin_object();
    encode_members(w, v);
    w.end_object();
  }
  // Writes the record's members into an object the caller has begun.
  // Defined in the class: some compilers cannot match out-of-line members of a constrained specialization.
  static void encode_members(Writer& w, const T& v) {
    constexpr auto fields = codec_detail::record_fields<T>();
    codec_detail::for_index<codec_detail::field_count<T>()>([&](auto I) {
      const auto& f = std::get<I>(fields);
      if constexpr (is_flatten<std::decay_t<decltype(f)>>::value) {
        using Inner = std::decay_t<decltype(v.*(f.member))>;
        Codec<Inner>::encode_members(w, v.*(f.member));
      } else {
        const auto& m = v.*(f.member);
        if constexpr (is_optional<std::decay_t<decltype(m)>>::value) {
          if (!m && !f.null_when_absent) return;
        }
        if (f.omit_if && f.omit_if(m)) return;
        w.key(f.key);
        std::decay_t<decltype(f)>::codec::encode(w, m);
      }
    });
    if constexpr (codec_detail::unknown_rule<T>() == Unknown::collect) {
      for (const auto& [k, item] : v.*(Record<T>::extra)) {
        if (codec_detail::declares_key<T>(k)) continue;  // declared keys win
        w.key(k);
        w.value(item);
      }
    }
  }
};

namespace codec_detail {

template <class T, class R>
CodecStatus decode_record_object(R& r, T& out) {
  constexpr auto fields = record_fields<T>();
  constexpr std::size_t N = field_count<T>();
  if (auto st = r.begin_object(); !st) return st;
  std::array<bool, N> seen{};
  std::vector<Object::Member> flat;
  std::vector<Object::Member> collected;
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
    bool matched = false;
    CodecStatus st;
    for_index<N>([&](auto I) {
      const auto& f = std::get<I>(fields);
      if constexpr (!is_flatten<std::decay_t<decltype(f)>>::value) {
        if (matched || f.key != key) return;
        matched = true;
        if (seen[I]) {
          st = std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
        } else {
          seen[I] = true;
          st = decode_field(r, f, out);
        }
      }
    });
    if (!matched) {
      if constexpr (has_flatten<T>()) {
        Value v;
        st = r.read_any(v);
        if (st) {
          for (const auto& m : flat) {
            if (m.first == key) {
              bool declared_inside = false;
              for_index<N>([&](auto I) {
                const auto& f = std::get<I>(fields);
                if constexpr (is_flatten<std::decay_t<decltype(f)>>::value) {
                  using Inner = std::decay_t<decltype(out.*(f.member))>;
                  if (declares_key<Inner>(key)) declared_inside = true;
                }
              });
              if (declared_inside) st = std::unexpected(r.error(fmt::format("duplicate field `{}`", key)));
              break;
            }
          }
          flat.emplace_back(key, std::move(v));
        }
      } else if constexpr (unknown_rule<T>() == Unknown::collect) {
        Value v;
        st = r.read_any(v);
        if (st) collected.emplace_back(key, std::move(v));
      } else if constexpr (unknown_rule<T>() == Unknown::reject) {
        st = std::unexpected(r.error(
            fmt::format("unknown field `{}`, expected {}", key, expected_one_of(declared_keys<T>()))));
      } else {
        st = r.skip();
      }
    }
    if (!st) return std::unexpected(r.fix(st.error()));
  }
  // Required fields in declaration order; flattened records decode from the
  // keys nobody else claimed.
  CodecStatus st;
  for_index<N>([&](auto I) {
    if (!st) return;
    const auto& f = std::get<I>(fields);
    if constexpr (is_flatten<std::decay_t<decltype(f)>>::value) {
      using Inner = std::decay_t<decltype(out.*(f.member))>;
      ValueReader inner(Value(Object::from_members(flat)), /*value_number_errors=*/false);
      auto ist = Codec<Inner>::decode(inner, out.*(f.member));
      if (!ist) st = std::unexpected(r.fix(ist.error()));
    } else {
      if (!seen[I] && f.presence == Presence::required) {
        st = std::unexpected(r.error(fmt::format("missing field `{}`", f.key)));
      }
    }
  });
  if (!st) return st;
  if constexpr (unknown_rule<T>() == Unknown::collect) {
    out.*(Record<T>::extra) = Object::from_members(std::move(collected));
  }
  return {};
}

template <class T, class R>
CodecStatus decode_record_array(R& r, T& out) {
  constexpr auto fields = record_fields<T>();
  constexpr std::size_t N = field_count<T>();
  if (auto st = r.begin_array(); !st) return st;
  bool exhausted = false;
  CodecStatus st;
  for_index<N>([&](auto I) {
    if (!st) return;
    const auto& f = std::get<I>(fields);
    if constexpr (!is_flatten<std::decay_t<decltype(f)>>::value) {
      if (!exhausted) {
        auto more = r.next_element();
        if (!more) {
          st = std::unexpected(more.error());
          return;
        }
        if (*more) {
          auto fst = decode_field(r, f, out);
          if (!fst) st = std::unexpected(r.fix(fst.error()));
          return;
        }
        exhausted = true;
      }
      const bool needed =
          f.presence == Presence::required || (f.presence == Presence::optional && f.positional_required);
      if (needed) {
        constexpr std::size_t M = plain_field_count<T>();
        st = std::unexpected(r.error(fmt::format("invalid length {}, expected struct {} with {} element{}",
                                                 I.value, Record<T>::name, M, M == 1 ? "" : "s")));
      }
    }
  });
  if (!st) return st;
  if (!exhausted) {
    auto more = r.next_element();
    if (!more) return std::unexpected(more.error());
    if (*more) return std::unexpected(r.too_long_array(0));
  }
  return {};
}

}  // namespace codec_detail

// ---- tagged unions ----
//
//   template <> struct Variant<Outcome> {               // Outcome = std::variant<A, B, Unit>
//     static constexpr std::string_view name = "Outcome";
//     static constexpr Tagging tagging = Tagging::external;
//     static constexpr std::array<std::string_view, 3> names = {"A", "B", "None"};
//     static constexpr std::string_view tag = "type";       // internal and adjacent
//     static constexpr std::string_view content = "payload"; // adjacent
//   };
namespace codec_detail {

template <class V, class R>
CodecStatus decode_alternative(R& r, std::size_t index, V& out) {
  CodecStatus st = std::unexpected(r.error("variant index out of range"));
  for_index<std::variant_size_v<V>>([&](auto I) {
    if (I.value != index) return;
    using Alt = std::variant_alternative_t<I, V>;
    Alt alt{};
    if constexpr (std::is_same_v<Alt, Unit>) {
      if (r.peek() != Next::null) {
        st = std::unexpected(r.invalid_type("unit"));
        return;
      }
      st = r.read_null();
    } else {
      st = Codec<Alt>::decode(r, alt);
    }
    if (st) out = std::move(alt);
  });
  return st;
}

template <class V>
bool alternative_is_unit(std::size_t index) {
  bool unit = false;
  for_index<std::variant_size_v<V>>([&](auto I) {
    if (I.value == index) unit = std::is_same_v<std::variant_alternative_t<I, V>, Unit>;
  });
  return unit;
}

template <class V, class R>
std::expected<std::size_t, CodecError> variant_index(R& r, std::string_view name) {
  constexpr auto& names = Variant<V>::names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == name) return i;
  }
  return std::unexpected(r.error(fmt::format("unknown variant `{}`, expected {}", name, expected_one_of(names))));
}

}  // namespace codec_detail

template <class V>
  requires IsVariant<V>
struct Codec<V> {
  using D = Variant<V>;

  template <class R>
  static CodecStatus decode(R& r, V& out) {
    if constexpr (D::tagging == Tagging::external) {
      return decode_external(r, out);
    } else if constexpr (D::tagging == Tagging::untagged) {
      Value v;
      if (auto st = r.read_any(v); !st) return st;
      for (std::size_t i = 0; i < std::variant_size_v<V>; ++i) {
        ValueReader inner(v);
        V candidate;
        if (codec_detail::decode_alternative(inner, i, candidate)) {
          out = std::move(candidate);
          return {};
        }
      }
      return std::unexpected(r.error(fmt::format("data did not match any variant of untagged enum {}", D::name)));
    } else {
      if (r.peek() != Next::object) {
        constexpr std::string_view how = D::tagging == Tagging::internal ? "internally" : "adjacently";
        return std::unexpected(r.invalid_type(fmt::format("{} tagged enum {}", how, D::name)));
      }
      Value v;
      if (auto st = r.read_any(v); !st) return st;
      Object& o = v.as_object();
      std::optional<Value> tag = o.take(D::tag);
      if (!tag) return std::unexpected(r.error(fmt::format("missing field `{}`", D::tag)));
      ValueReader tag_reader(std::move(*tag));
      std::string name;
      if (auto st = Codec<std::string>::decode(tag_reader, name); !st) return std::unexpected(r.fix(st.error()));
      auto index = codec_detail::variant_index<V>(r, name);
      if (!index) return std::unexpected(index.error());
      Value body;
      if constexpr (D::tagging == Tagging::internal) {
        body = codec_detail::alternative_is_unit<V>(*index) ? Value() : Value(std::move(o));
      } else {
        std::optional<Value> content = o.take(D::content);
        if (!content) {
          if (!codec_detail::alternative_is_unit<V>(*index)) {
            return std::unexpected(r.error(fmt::format("missing field `{}`", D::content)));
          }
        } else {
          body = std::move(*content);
        }
      }
      ValueReader body_reader(std::move(body));
      if (auto st = codec_detail::decode_alternative(body_reader, *index, out); !st) {
        return std::unexpected(r.fix(st.error()));
      }
      return {};
    }
  }

  template <class R>
  static CodecStatus decode_external(R& r, V& out) {
    Next n = r.peek();
    std::string name;
    if (n == Next::string) {
      if (auto st = r.read_string(name); !st) return st;
      auto index = codec_detail::variant_index<V>(r, name);
      if (!index) return std::unexpected(index.error());
      if (!codec_detail::alternative_is_unit<V>(*index)) {
        return std::unexpected(r.error("invalid type: unit variant, expected struct variant"));
      }
      out = Unit{};
      for (std::size_t i = 0; i < std::variant_size_v<V>; ++i) {
        if (i == *index) {
          ValueReader null_reader{Value()};
          return codec_detail::decode_alternative(null_reader, i, out);
        }
      }
      return {};
    }
    if (n != Next::object) return std::unexpected(r.invalid_type(fmt::format("enum {}", D::name)));
    if (auto st = r.begin_object(); !st) return st;
    auto more = r.next_key(name);
    if (!more) return std::unexpected(more.error());
    if (!*more) return std::unexpected(r.error("expected value"));
    auto index = codec_detail::variant_index<V>(r, name);
    if (!index) return std::unexpected(index.error());
    if (auto st = codec_detail::decode_alternative(r, *index, out); !st) return std::unexpected(r.fix(st.error()));
    auto end = r.next_key(name);
    if (!end) return std::unexpected(end.error());
    if (*end) return std::unexpected(r.error("expected value"));
    return {};
  }

  static void encode(Writer& w, const V& v) {
    const std::size_t index = v.index();
    const std::string_view name = D::names[index];
    std::visit(
        [&](const auto& alt) {
          using Alt = std::decay_t<decltype(alt)>;
          if constexpr (D::tagging == Tagging::external) {
            if constexpr (std::is_same_v<Alt, Unit>) {
              w.string(name);
            } else {
              w.begin_object();
              w.key(name);
              Codec<Alt>::encode(w, alt);
              w.end_object();
            }
          } else if constexpr (D::tagging == Tagging::untagged) {
            if constexpr (std::is_same_v<Alt, Unit>) {
              w.null();
            } else {
              Codec<Alt>::encode(w, alt);
            }
          } else if constexpr (D::tagging == Tagging::internal) {
            w.begin_object();
            w.key(D::tag);
            w.string(name);
            if constexpr (!std::is_same_v<Alt, Unit>) Codec<Alt>::encode_members(w, alt);
            w.end_object();
          } else {
            w.begin_object();
            w.key(D::tag);
            w.string(name);
            if constexpr (!std::is_same_v<Alt, Unit>) {
              w.key(D::content);
              Codec<Alt>::encode(w, alt);
            }
            w.end_object();
          }
        },
        v);
  }
};

// ---- entry points ----

inline Error codec_failure(CodecError e) { return Error(Detail::invalid_data, std::move(e.message)); }

// Decodes T from a whole JSON text: only white space may follow the value.
template <class T>
Result<T> decode_text(std::string_view text, std::size_t depth_budget = 128) {
  TextReader r(text, depth_budget);
  T out{};
  if (r.peek() == Next::end && text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return fail(Error(Detail::unexpected_eof, r.error("EOF while parsing a value").message));
  }
  if (auto st = Codec<T>::decode(r, out); !st) return fail(codec_failure(r.fix(st.error())));
  if (auto st = r.finish(); !st) return fail(codec_failure(st.error()));
  return out;
}

// Decodes T from a parsed value, which it takes over.
template <class T>
Result<T> decode_value(Value value) {
  ValueReader r(std::move(value));
  T out{};
  if (auto st = Codec<T>::decode(r, out); !st) return fail(codec_failure(st.error()));
  return out;
}

// Compact (or pretty) JSON text of `v`.
template <class T>
std::string encode_text(const T& v, bool pretty = false) {
  Writer w(pretty);
  Codec<T>::encode(w, v);
  return w.take();
}

// The length of encode_text(v) (compact), counted without writing the text.
template <class T>
std::size_t encoded_size(const T& v) {
  Writer w = Writer::counting();
  Codec<T>::encode(w, v);
  return w.size();
}

// `v` as a Value tree (object keys then sorted, as every Value's are).
Value encode_to_value_text(const std::string& text);
template <class T>
Value encode_value(const T& v) {
  return encode_to_value_text(encode_text(v));
}

}  // namespace corvane::json
