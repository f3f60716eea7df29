#include "corvane-lance/src/fts/tokenizer.h"

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/value.h"
#include "corvane-base/src/utf8.h"
#include "corvane-lance/src/fts/simple_segmenter.h"
#include "corvane-lance/src/fts/snowball_stemmer.h"

namespace corvane::lance::fts {

namespace tokenizer_detail {

char32_t lower_code_point(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 0x20 : c;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 0x20;
  if (c >= 0x100 && c <= 0x137 && c % 2 == 0) return c + 1;
  if (c >= 0x139 && c <= 0x148 && c % 2 == 1) return c + 1;
  if (c >= 0x14A && c <= 0x177 && c % 2 == 0) return c + 1;
  if (c == 0x178) return 0xFF;
  if ((c == 0x179 || c == 0x17B || c == 0x17D)) return c + 1;
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 0x20;
  if (c >= 0x410 && c <= 0x42F) return c + 0x20;
  if (c >= 0x400 && c <= 0x40F) return c + 0x50;
  if (c >= 0xFF21 && c <= 0xFF3A) return c + 0x20;
  return c;
}

bool is_white_space_only(std::string_view s) {
  if (s.empty()) return true;
  // The segmenter emits non-ASCII white space one character per token.
  if (static_cast<unsigned char>(s[0]) >= 0x80) return s == "\xE3\x80\x80" || s == "\xC2\xA0";
  for (char c : s)
    if (!(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')) return false;
  return true;
}

// Appends `text` lower-cased to `out` (see lower_case_text).
void append_lower_case(std::string_view text, std::string& out) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto step = utf8_decode_at(text, i);
    char32_t lower = step.valid ? lower_code_point(step.code_point) : step.code_point;
    if (!step.valid || lower == step.code_point) out.append(text.substr(i, step.length));
    else append_utf8(out, lower);
    i += step.length;
  }
}

void collect_json(const json::Value& v, const Tokenizer& t, TokenList& out) {
  switch (v.kind()) {
    case json::Kind::null:
      return;
    case json::Kind::boolean:
      t.tokenize_text_into(v.as_bool() ? "true" : "false", out);
      return;
    case json::Kind::number:
      t.tokenize_text_into(v.as_number().text, out);
      return;
    case json::Kind::string:
      t.tokenize_text_into(v.as_string(), out);
      return;
    case json::Kind::array:
      for (const auto& e : v.as_array()) collect_json(e, t, out);
      return;
    case json::Kind::object:
      for (const auto& [key, member] : v.as_object()) {
        t.tokenize_text_into(key, out);
        collect_json(member, t, out);
      }
      return;
  }
}

}  // namespace tokenizer_detail

namespace tkd = tokenizer_detail;

FtsIndexParams fts_index_params_jieba(std::optional<std::string> tokenisation) {
  FtsIndexParams p;
  p.base_tokenizer = "jieba/default";
  p.lower_case = true;
  p.stem = false;
  p.remove_stop_words = false;
  p.ascii_folding = false;
  p.with_position = false;
  p.tokenisation = std::move(tokenisation);
  return p;
}

std::string lower_case_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  tkd::append_lower_case(text, out);
  return out;
}

std::vector<std::string> TokenList::to_strings() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::size_t i = 0; i < size(); ++i) out.emplace_back((*this)[i]);
  return out;
}

Result<Tokenizer> Tokenizer::make(const FtsIndexParams& params, std::shared_ptr<const JiebaModel> model,
                                  StemFunction stemmer, JiebaMode mode) {
  bool simple = params.base_tokenizer == "simple";
  if (!simple && params.base_tokenizer != "jieba/default")
    return fail(ErrorKind::unsupported, "unsupported base tokenizer " + params.base_tokenizer);
  if (!simple && !model) return fail(ErrorKind::invalid_request, "the jieba/default tokenizer needs a Jieba model");
  if (params.remove_stop_words) return fail(ErrorKind::unsupported, "stop-word removal is not supported");
  if (params.ascii_folding) return fail(ErrorKind::unsupported, "ASCII folding is not supported");
  if (params.stem && !stemmer) {
    CORVANE_ASSIGN_OR_RETURN(stemmer, snowball_stem_function(params.language));
  }
  if (params.tokenisation && *params.tokenisation != "json")
    return fail(ErrorKind::unsupported, "unsupported tokenisation " + *params.tokenisation);
  Tokenizer t;
  t.params_ = params;
  if (!simple) t.model_ = std::move(model);
  if (params.stem) t.stemmer_ = std::move(stemmer);
  t.mode_ = mode;
  return t;
}

void Tokenizer::finish_token(std::string_view word, TokenList& out) const {
  // Most words start with a printable ASCII byte and so are not white space.
  const bool printable_start = !word.empty() && static_cast<unsigned char>(word[0]) - 0x21u < 0x5Eu;
  if (!printable_start && tkd::is_white_space_only(word)) return;
  if (params_.max_token_length && word.size() >= *params_.max_token_length) return;
  if (stemmer_) {
    std::string token = params_.lower_case ? lower_case_text(word) : std::string(word);
    token = stemmer_(token);
    if (!token.empty()) out.push_back(token);
    return;
  }
  // The token is written straight into the list's buffer; a word is never
  // empty here, nor is its lower-cased form.
  std::string& bytes = out.bytes();
  if (params_.lower_case) {
    // Lower-cased byte for byte in one pass: ASCII letters change, every
    // other byte is kept. Only a character with a lower case of its own
    // changes further, and each such one starts with a byte in [C3, D0]
    // (Latin-1 to Cyrillic) or is a full-width Latin capital; a word
    // holding one is written again code point by code point. Chinese text
    // never holds one.
    const std::size_t at = bytes.size();
    bytes.append(word);
    char* const to = bytes.data() + at;
    const std::size_t size = word.size();
    bool cased = false;
    bool wide = false;  // a byte EF: full-width forms, cased only for Latin capitals
    for (std::size_t i = 0; i < size; ++i) {
      const auto c = static_cast<unsigned char>(to[i]);
      cased |= c - 0xC3u <= 0xD0u - 0xC3u;
      wide |= c == 0xEFu;
      to[i] = static_cast<char>(c - unsigned{'A'} < 26u ? c + 0x20u : c);
    }
    // Full-width punctuation is common in Chinese text: only a capital
    // (EF BC A1 to EF BC BA) sends the word the slow way.
    for (std::size_t i = 0; wide && !cased && i + 2 < size; ++i) {
      cased = static_cast<unsigned char>(word[i]) == 0xEFu && static_cast<unsigned char>(word[i + 1]) == 0xBCu &&
              static_cast<unsigned char>(word[i + 2]) - 0xA1u <= 0xBAu - 0xA1u;
    }
    if (cased) {
      bytes.resize(at);
      tkd::append_lower_case(word, bytes);
    }
  } else {
    bytes.append(word);
  }
  out.end_token();
}

void Tokenizer::tokenize_text_into(std::string_view text, TokenList& out) const {
  // The segmenters' words are views into `text`: only the tokens kept are
  // copied, white space and the like never are.
  thread_local std::vector<std::string_view> scratch;
  std::vector<std::string_view>& words = scratch;
  words.clear();
  if (!model_) simple_segments_into(text, words);
  else if (mode_ == JiebaMode::search) model_->cut_for_search_into(text, words);
  else model_->cut_into(text, words);
  for (std::string_view w : words) finish_token(w, out);
  words.clear();
  if (words.capacity() > (std::size_t{1} << 18)) words.shrink_to_fit();
}

std::vector<std::string> Tokenizer::tokenize_text(std::string_view text) const {
  TokenList tokens;
  tokenize_text_into(text, tokens);
  return tokens.to_strings();
}

Status Tokenizer::tokenize_json_into(std::string_view json_text, TokenList& out) const {
  auto value = json::parse(json_text);
  if (!value) return fail(std::move(value).error().with_detail(Detail::invalid_data).context("tokenise JSON value"));
  tkd::collect_json(*value, *this, out);
  return {};
}

Result<std::vector<std::string>> Tokenizer::tokenize_json(std::string_view json_text) const {
  TokenList tokens;
  CORVANE_TRY(tokenize_json_into(json_text, tokens));
  return tokens.to_strings();
}

Status Tokenizer::tokenize_into(std::string_view value, TokenList& out) const {
  if (params_.tokenisation) return tokenize_json_into(value, out);
  tokenize_text_into(value, out);
  return {};
}

Result<std::vector<std::string>> Tokenizer::tokenize(std::string_view value) const {
  if (params_.tokenisation) return tokenize_json(value);
  return tokenize_text(value);
}

}  // namespace corvane::lance::fts
