/*
 * Converts inverted index parameters to and from two stored forms, a protobuf-style message and a
 * JSON object. Each reader begins with default parameters and overwrites them as it meets fields
 * or members, so what a missing entry means is settled by that starting state. The functions share
 * no state, but each writer and its reader must agree on field numbers, key names and how an unset
 * optional is shown.
 */
#include "corvane-lance/src/index/inverted/params.h"

#include <charconv>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-lance/src/format/protowire.h"

namespace corvane::lance::inverted {

namespace inverted_params_detail {

// Current writers store the language as a JSON string ("\"English\"").
std::string unquote_language(std::string_view text) {
  // The size test stops a lone quote from counting as both opening and closing mark. Quoted text
  // that does not parse as a JSON string falls through and is returned as it stands, as is a bare
  // name.
  if (text.size() >= 2 && text.front() == '"') {
    if (auto v = json::parse(text); v && v->kind() == json::Kind::string) return std::string(v->as_string());
  }
  return std::string(text);
}

// Written and matched through this one constant; with another number, messages already stored
// would decode with no tokenisation, since unknown fields are skipped.
constexpr std::uint32_t kTokenisationField = 12;

}  // namespace inverted_params_detail

namespace ipd = inverted_params_detail;

std::string encode_inverted_details(const InvertedIndexParams& params) {
  pb::Writer w;
  w.bytes(1, params.base_tokenizer);
  std::string language;
  json::append_quoted(language, params.language);
  w.bytes(2, language);
  w.varint(3, params.with_position ? 1 : 0);
  // Tests presence, not value: a held 0 is still passed to the writer, and only an unset limit
  // leaves the field out.
  if (params.max_token_length) w.varint(4, *params.max_token_length);
  w.varint(5, params.lower_case ? 1 : 0);
  w.varint(6, params.stem ? 1 : 0);
  w.varint(7, params.remove_stop_words ? 1 : 0);
  w.varint(8, params.ascii_folding ? 1 : 0);
  if (params.tokenisation) w.bytes(ipd::kTokenisationField, *params.tokenisation);
  return std::move(w).take();
}

Result<InvertedIndexParams> decode_inverted_details(std::string_view message) {
  InvertedIndexParams p;
  // The encoder omits field 4 for an unset limit, so absence must decode as unset rather than as
  // whatever default the type carries.
  p.max_token_length.reset();
  pb::Reader r(message);
  while (true) {
    // A read error returns at once, while an empty result marks the end of the message. If a field
    // is repeated, the last one wins.
    CORVANE_ASSIGN_OR_RETURN(auto f, r.next());
    if (!f) break;
    switch (f->number) {
      case 1: p.base_tokenizer = std::string(f->bytes); break;
      case 2: p.language = ipd::unquote_language(f->bytes); break;
      case 3: p.with_position = f->value != 0; break;
      case 4: p.max_token_length = static_cast<std::uint32_t>(f->value); break;
      case 5: p.lower_case = f->value != 0; break;
      case 6: p.stem = f->value != 0; break;
      case 7: p.remove_stop_words = f->value != 0; break;
      case 8: p.ascii_folding = f->value != 0; break;
      case ipd::kTokenisationField: p.tokenisation = std::string(f->bytes); break;
      default: break;
    }
  }
  return p;
}

std::string inverted_params_json(const InvertedIndexParams& params) {
  json::Writer w;
  w.begin_object();
  w.key("base_tokenizer");
  w.string(params.base_tokenizer);
  w.key("language");
  w.string(params.language);
  w.key("max_token_length");
  // Null is written out because the reader treats a missing key differently: null clears the
  // limit, a missing key keeps the default.
  if (params.max_token_length) w.u64(*params.max_token_length);
  else w.null();
  for (const auto& [key, value] : {std::pair<std::string_view, bool>{"with_position", params.with_position},
                                   {"lower_case", params.lower_case},
                                   {"stem", params.stem},
                                   {"remove_stop_words", params.remove_stop_words},
                                   {"ascii_folding", params.ascii_folding}}) {
    w.key(key);
    w.boolean(value);
  }
  // The n-gram and prefix members are constants, not taken from the parameters, and
  // inverted_params_from_json does not read them.
  w.key("min_ngram_length");
  w.u64(3);
  w.key("max_ngram_length");
  w.u64(3);
  w.key("prefix_only");
  w.boolean(false);
  if (params.tokenisation) {
    w.key("lance_tokenizer");
    w.string(*params.tokenisation);
  }
  w.end_object();
  return w.take();
}

Result<InvertedIndexParams> inverted_params_from_json(std::string_view text) {
  CORVANE_ASSIGN_OR_RETURN(auto v, json::parse(text));
  if (v.kind() != json::Kind::object) return std::unexpected(Error(Detail::invalid_data, "index params are not an object"));
  InvertedIndexParams p;
  const auto& o = v.as_object();
  // The returned pointer refers into the parsed value, so it is usable only while `v` lives.
  auto text_of = [&](std::string_view k) -> const json::Value* {
    const auto* m = o.find(k);
    return m && m->kind() == json::Kind::string ? m : nullptr;
  };
  auto flag = [&](std::string_view k, bool& out) {
    if (const auto* m = o.find(k); m && m->kind() == json::Kind::boolean) out = m->as_bool();
  };
  if (const auto* m = text_of("base_tokenizer")) p.base_tokenizer = std::string(m->as_string());
  if (const auto* m = text_of("language")) p.language = std::string(m->as_string());
  // An explicit "text" is left unset, the same state as a missing key, so both encode alike
  // afterwards.
  if (const auto* m = text_of("lance_tokenizer"); m && m->as_string() != "text") p.tokenisation = std::string(m->as_string());
  if (const auto* m = o.find("max_token_length")) {
    if (m->kind() == json::Kind::null) p.max_token_length.reset();
    else if (m->kind() == json::Kind::number) {
      // Stored by another writer: anything but a plain 32-bit count leaves the default.
      const std::string& text = m->as_number().text;
      std::uint32_t length = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
      // The whole number must be consumed: "40" is taken, "40.0" stops at the point, and "-1" or
      // "4294967296" sets an error.
      if (ec == std::errc() && end == text.data() + text.size()) p.max_token_length = length;
    }
  }
  flag("with_position", p.with_position);
  flag("lower_case", p.lower_case);
  flag("stem", p.stem);
  flag("remove_stop_words", p.remove_stop_words);
  flag("ascii_folding", p.ascii_folding);
  return p;
}

}  // namespace corvane::lance::inverted
