#include "corvane-lance/src/fts/jieba_segmenter.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "corvane-base/src/utf8.h"
#include "corvane-lance/src/fts/jieba_data.h"

namespace corvane::lance::fts {

namespace jieba_segmenter_detail {

constexpr double kMinLogProb = -3.14e100;  // log probability of an unseen event
enum HmmState : int { kB = 0, kE = 1, kM = 2, kS = 3 };
constexpr char kStateNames[4] = {'B', 'E', 'M', 'S'};

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using FrequencyMap = std::unordered_map<std::string, double, StringHash, std::equal_to<>>;

// One decoded character of a sentence and where its bytes are.
struct Char {
  char32_t code;
  std::size_t begin;
  std::size_t end;
};

std::vector<Char> decode_utf8(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Utf8Char ch = utf8_decode_at(s, i);
    // A stray byte is its own character, never segmentable.
    out.push_back({ch.valid ? ch.code_point : 0xFFFFFFFFu, i, i + ch.length});
    i += ch.length;
  }
  return out;
}

bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }
bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// Characters that the dictionary path handles as one block.
bool is_block_char(char32_t c) {
  return is_han(c) || is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' ||
         c == '_' || c == '%' || c == '-';
}
// Unicode white space as the reference segmenter's pattern `\s` understands it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Reader for the model tables: `P={key: number-or-table, ...}` with keys in
// single quotes that may hold \uXXXX escapes.
class TableReader {
 public:
  explicit TableReader(std::string_view text) : text_(text) {}

  Result<void> expect_start() {
    std::size_t p = text_.find("P=");
    if (p == std::string_view::npos) return fail(Error(Detail::invalid_data, "model table has no P="));
    pos_ = p + 2;
    return {};
  }
  void skip_ws() {
    while (pos_ < text_.size() && (text_[pos_] == ' ' || text_[pos_] == '\n' || text_[pos_] == '\r' ||
                                   text_[pos_] == '\t'))
      ++pos_;
  }
  bool eat(char c) {
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == c) { ++pos_; return true; }
    return false;
  }
  bool peek(char c) {
    skip_ws();
    return pos_ < text_.size() && text_[pos_] == c;
  }
  Result<std::u32string> key() {
    if (!eat('\'')) return bad("expected a quoted key");
    std::u32string out;
    while (pos_ < text_.size() && text_[pos_] != '\'') {
      if (text_[pos_] == '\\' && pos_ + 5 < text_.size() && text_[pos_ + 1] == 'u') {
        unsigned v = 0;
        auto r = std::from_chars(text_.data() + pos_ + 2, text_.data() + pos_ + 6, v, 16);
        if (r.ec != std::errc() || r.ptr != text_.data() + pos_ + 6) return bad("bad \\u escape");
        out.push_back(static_cast<char32_t>(v));
        pos_ += 6;
      } else {
        out.push_back(static_cast<unsigned char>(text_[pos_]));
        ++pos_;
      }
    }
    if (!eat('\'')) return bad("unterminated key");
    return out;
  }
  Result<double> number() {
    skip_ws();
    std::string buf;
    while (pos_ < text_.size() && std::string_view("+-.0123456789eE").find(text_[pos_]) != std::string_view::npos)
      buf.push_back(text_[pos_++]);
    if (buf.empty()) return bad("expected a number");
    char* end = nullptr;
    double v = std::strtod(buf.c_str(), &end);
    if (end != buf.c_str() + buf.size()) return bad("bad number " + buf);
    return v;
  }
  std::unexpected<Error> bad(std::string what) {
    return fail(Error(Detail::invalid_data, "model table: " + what + " at byte " + std::to_string(pos_)));
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

Result<int> state_of(const std::u32string& key) {
  if (key.size() == 1)
    for (int s = 0; s < 4; ++s)
      if (key[0] == static_cast<char32_t>(kStateNames[s])) return s;
  return fail(Error(Detail::invalid_data, "model table: unknown state"));
}

Result<std::array<double, 4>> read_start_table(std::string_view text) {
  std::array<double, 4> out;
  out.fill(kMinLogProb);
  TableReader r(text);
  CORVANE_TRY(r.expect_start());
  if (!r.eat('{')) return r.bad("expected {");
  while (!r.eat('}')) {
    CORVANE_ASSIGN_OR_RETURN(auto k, r.key());
    CORVANE_ASSIGN_OR_RETURN(int s, state_of(k));
    if (!r.eat(':')) return r.bad("expected :");
    CORVANE_ASSIGN_OR_RETURN(out[s], r.number());
    r.eat(',');
  }
  return out;
}

// Reads `P={'B': {key: number, ...}, ...}` calling `put(state, key, value)`.
template <class Put>
Result<void> read_nested_table(std::string_view text, Put put) {
  TableReader r(text);
  CORVANE_TRY(r.expect_start());
  if (!r.eat('{')) return r.bad("expected {");
  while (!r.eat('}')) {
    CORVANE_ASSIGN_OR_RETURN(auto k, r.key());
    CORVANE_ASSIGN_OR_RETURN(int s, state_of(k));
    if (!r.eat(':') || !r.eat('{')) return r.bad("expected : {");
    while (!r.eat('}')) {
      CORVANE_ASSIGN_OR_RETURN(auto inner, r.key());
      if (!r.eat(':')) return r.bad("expected :");
      CORVANE_ASSIGN_OR_RETURN(double v, r.number());
      if (inner.size() != 1) return r.bad("key of one character expected");
      put(s, inner[0], v);
      r.eat(',');
    }
    r.eat(',');
  }
  return {};
}

}  // namespace jieba_segmenter_detail

namespace jd = jieba_segmenter_detail;

struct JiebaModel::Impl {
  jd::FrequencyMap freq;  // words with their frequency, and every prefix of a word with 0
  double log_total = 0;
  std::array<double, 4> start{};
  std::array<std::array<double, 4>, 4> trans{};  // trans[from][to]
  std::array<std::unordered_map<char32_t, double>, 4> emit;

  double get(std::string_view w) const {
    auto it = freq.find(w);
    return it == freq.end() ? 0.0 : it->second;
  }
  void cut_block(std::string_view text, const std::vector<jd::Char>& chars, std::size_t from,
                 std::size_t to, std::vector<std::string>& out) const;
  void cut_unknown(std::string_view text, const std::vector<jd::Char>& chars, std::size_t from,
                   std::size_t to, std::vector<std::string>& out) const;
  void viterbi(std::string_view text, const std::vector<jd::Char>& chars, std::size_t from,
               std::size_t to, std::vector<std::string>& out) const;
};

JiebaModel::JiebaModel(std::unique_ptr<Impl> impl, std::size_t word_count)
    : impl_(std::move(impl)), word_count_(word_count) {}
JiebaModel::~JiebaModel() = default;

Result<std::shared_ptr<const JiebaModel>> JiebaModel::load(std::string_view dictionary,
                                                           std::string_view hmm_start,
                                                           std::string_view hmm_transition,
                                                           std::string_view hmm_emission) {
  auto impl = std::make_unique<Impl>();
  impl->freq.reserve(600000);
  double total = 0;
  std::size_t words = 0;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < dictionary.size()) {
    std::size_t nl = dictionary.find('\n', pos);
    std::size_t stop = nl == std::string_view::npos ? dictionary.size() : nl;
    std::string_view line = dictionary.substr(pos, stop - pos);
    pos = stop + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos || sp == 0)
      return fail(Error(Detail::invalid_data, "Jieba dictionary line " + std::to_string(line_no) +
                                                  " has no frequency"));
    std::string_view word = line.substr(0, sp);
    std::string_view rest = line.substr(sp + 1);
    std::string_view count = rest.substr(0, rest.find(' '));
    long long f = 0;
    auto r = std::from_chars(count.data(), count.data() + count.size(), f);
    if (r.ec != std::errc() || r.ptr != count.data() + count.size() || f < 0)
      return fail(Error(Detail::invalid_data, "Jieba dictionary line " + std::to_string(line_no) +
                                                  " has a bad frequency"));
    impl->freq.insert_or_assign(std::string(word), static_cast<double>(f));
    total += static_cast<double>(f);
    ++words;
    auto chars = jd::decode_utf8(word);
    for (std::size_t k = 0; k + 1 < chars.size(); ++k) {
      std::string_view prefix = word.substr(0, chars[k].end);
      if (impl->freq.find(prefix) == impl->freq.end()) impl->freq.emplace(std::string(prefix), 0.0);
    }
  }
  if (total <= 0) return fail(Error(Detail::invalid_data, "Jieba dictionary is empty"));
  impl->log_total = std::log(total);

  CORVANE_ASSIGN_OR_RETURN(impl->start, jd::read_start_table(hmm_start));
  for (auto& row : impl->trans) row.fill(jd::kMinLogProb);
  CORVANE_TRY(jd::read_nested_table(hmm_transition, [&](int s, char32_t to, double v) {
    for (int t = 0; t < 4; ++t)
      if (to == static_cast<char32_t>(jd::kStateNames[t])) impl->trans[s][t] = v;
  }));
  CORVANE_TRY(jd::read_nested_table(hmm_emission,
                                    [&](int s, char32_t c, double v) { impl->emit[s][c] = v; }));
  return std::make_shared<const JiebaModel>(std::move(impl), words);
}

Result<std::shared_ptr<const JiebaModel>> JiebaModel::bundled() {
  static std::once_flag once;
  static Result<std::shared_ptr<const JiebaModel>> model = fail("not loaded");
  std::call_once(once, [] {
    model = load(bundled_jieba_dictionary(), bundled_jieba_hmm_start(), bundled_jieba_hmm_transition(),
                 bundled_jieba_hmm_emission());
  });
  return model;
}

Result<std::shared_ptr<const JiebaModel>> JiebaModel::from_dictionary_file(
    const std::string& dictionary_path) {
  std::ifstream in(dictionary_path, std::ios::binary);
  if (!in) return fail(Error(Detail::not_found, "cannot read Jieba dictionary " + dictionary_path));
  std::ostringstream buf;
  buf << in.rdbuf();
  auto model = load(buf.str(), bundled_jieba_hmm_start(), bundled_jieba_hmm_transition(),
                    bundled_jieba_hmm_emission());
  if (!model) return fail(std::move(model.error()).context("load Jieba dictionary " + dictionary_path));
  return model;
}

double JiebaModel::frequency(std::string_view word) const { return impl_->get(word); }

// Viterbi over the BMES states for a run of ideographs [from, to).
void JiebaModel::Impl::viterbi(std::string_view text, const std::vector<jd::Char>& chars,
                               std::size_t from, std::size_t to,
                               std::vector<std::string>& out) const {
  // Predecessor states allowed for each state.
  static constexpr int kPrev[4][2] = {{jd::kE, jd::kS}, {jd::kB, jd::kM}, {jd::kM, jd::kB}, {jd::kS, jd::kE}};
  const std::size_t n = to - from;
  auto emit_of = [&](int s, char32_t c) {
    auto it = emit[s].find(c);
    return it == emit[s].end() ? jd::kMinLogProb : it->second;
  };
  std::vector<std::array<double, 4>> v(n);
  std::vector<std::array<int, 4>> back(n);
  for (int s = 0; s < 4; ++s) v[0][s] = start[s] + emit_of(s, chars[from].code);
  for (std::size_t t = 1; t < n; ++t) {
    for (int s = 0; s < 4; ++s) {
      double em = emit_of(s, chars[from + t].code);
      int best_prev = -1;
      double best = 0;
      for (int p : kPrev[s]) {
        double cand = v[t - 1][p] + trans[p][s] + em;
        // Ties go to the later state name, as a max over (prob, name) pairs does.
        if (best_prev < 0 || cand > best || (cand == best && jd::kStateNames[p] > jd::kStateNames[best_prev])) {
          best = cand;
          best_prev = p;
        }
      }
      v[t][s] = best;
      back[t][s] = best_prev;
    }
  }
  int last = v[n - 1][jd::kE] > v[n - 1][jd::kS] ? jd::kE : jd::kS;
  std::vector<int> path(n);
  path[n - 1] = last;
  for (std::size_t t = n - 1; t > 0; --t) path[t - 1] = back[t][path[t]];
  std::size_t begin = 0, next = 0;
  auto bytes = [&](std::size_t a, std::size_t b) {  // chars [a, b) relative to from
    return std::string(text.substr(chars[from + a].begin, chars[from + b - 1].end - chars[from + a].begin));
  };
  for (std::size_t i = 0; i < n; ++i) {
    if (path[i] == jd::kB) {
      begin = i;
    } else if (path[i] == jd::kE) {
      out.push_back(bytes(begin, i + 1));
      next = i + 1;
    } else if (path[i] == jd::kS) {
      out.push_back(bytes(i, i + 1));
      next = i + 1;
    }
  }
  if (next < n) out.push_back(bytes(next, n));
}

// A run of characters that are not dictionary words: ideograph runs go through
// the model; Latin letters and digits stay together with an optional decimal
// part and percent sign; anything else is one token per run between them.
void JiebaModel::Impl::cut_unknown(std::string_view text, const std::vector<jd::Char>& chars,
                                   std::size_t from, std::size_t to,
                                   std::vector<std::string>& out) const {
  auto bytes = [&](std::size_t a, std::size_t b) {
    return std::string(text.substr(chars[a].begin, chars[b - 1].end - chars[a].begin));
  };
  std::size_t i = from;
  while (i < to) {
    if (jd::is_han(chars[i].code)) {
      std::size_t j = i;
      while (j < to && jd::is_han(chars[j].code)) ++j;
      viterbi(text, chars, i, j, out);
      i = j;
      continue;
    }
    // Non-ideograph stretch: split into alnum words and the rest.
    std::size_t j = i;
    while (j < to && !jd::is_han(chars[j].code)) ++j;
    std::size_t k = i;
    std::size_t pending = i;  // start of text not yet emitted
    while (k < j) {
      if (!jd::is_ascii_alnum(chars[k].code)) { ++k; continue; }
      std::size_t m = k;
      while (m < j && jd::is_ascii_alnum(chars[m].code)) ++m;
      if (m + 1 < j && chars[m].code == '.' && jd::is_ascii_digit(chars[m + 1].code)) {
        m += 1;
        while (m < j && jd::is_ascii_digit(chars[m].code)) ++m;
      }
      if (m < j && chars[m].code == '%') ++m;
      if (pending < k) out.push_back(bytes(pending, k));
      out.push_back(bytes(k, m));
      pending = m;
      k = m;
    }
    if (pending < j) out.push_back(bytes(pending, j));
    i = j;
  }
}

// One block of segmentable characters [from, to): dictionary DAG, best route,
// then the model for leftover single characters.
void JiebaModel::Impl::cut_block(std::string_view text, const std::vector<jd::Char>& chars,
                                 std::size_t from, std::size_t to,
                                 std::vector<std::string>& out) const {
  const std::size_t n = to - from;
  auto sub = [&](std::size_t a, std::size_t b) {  // relative [a, b)
    return text.substr(chars[from + a].begin, chars[from + b - 1].end - chars[from + a].begin);
  };
  std::vector<std::vector<std::size_t>> dag(n);
  for (std::size_t k = 0; k < n; ++k) {
    for (std::size_t i = k; i < n; ++i) {
      auto it = freq.find(sub(k, i + 1));
      if (it == freq.end()) break;
      if (it->second > 0) dag[k].push_back(i);
    }
    if (dag[k].empty()) dag[k].push_back(k);
  }
  std::vector<double> score(n + 1, 0.0);
  std::vector<std::size_t> route(n + 1, 0);
  for (std::size_t idx = n; idx-- > 0;) {
    bool first = true;
    for (std::size_t x : dag[idx]) {
      double f = get(sub(idx, x + 1));
      double cand = std::log(f > 0 ? f : 1.0) - log_total + score[x + 1];
      // Ties go to the longer word (x ascends).
      if (first || cand >= score[idx]) {
        score[idx] = cand;
        route[idx] = x;
        first = false;
      }
    }
  }
  std::size_t buf_start = 0, buf_len = 0;
  auto flush = [&] {
    if (buf_len == 0) return;
    if (buf_len == 1) {
      out.emplace_back(sub(buf_start, buf_start + 1));
    } else if (get(sub(buf_start, buf_start + buf_len)) <= 0) {
      cut_unknown(text, chars, from + buf_start, from + buf_start + buf_len, out);
    } else {
      for (std::size_t c = buf_start; c < buf_start + buf_len; ++c) out.emplace_back(sub(c, c + 1));
    }
    buf_len = 0;
  };
  std::size_t x = 0;
  while (x < n) {
    std::size_t y = route[x] + 1;
    if (y - x == 1) {
      if (buf_len == 0) buf_start = x;
      ++buf_len;
    } else {
      flush();
      out.emplace_back(sub(x, y));
    }
    x = y;
  }
  flush();
}

std::vector<std::string> JiebaModel::cut(std::string_view text) const {
  std::vector<std::string> out;
  auto chars = jd::decode_utf8(text);
  std::size_t i = 0;
  while (i < chars.size()) {
    if (jd::is_block_char(chars[i].code)) {
      std::size_t j = i;
      while (j < chars.size() && jd::is_block_char(chars[j].code)) ++j;
      impl_->cut_block(text, chars, i, j, out);
      i = j;
    } else if (chars[i].code == '\r' && i + 1 < chars.size() && chars[i + 1].code == '\n') {
      out.emplace_back("\r\n");
      i += 2;
    } else {
      out.emplace_back(text.substr(chars[i].begin, chars[i].end - chars[i].begin));
      ++i;
    }
  }
  return out;
}

std::vector<std::string> JiebaModel::cut_for_search(std::string_view text) const {
  std::vector<std::string> out;
  for (auto& w : cut(text)) {
    auto chars = jd::decode_utf8(w);
    for (std::size_t g : {std::size_t{2}, std::size_t{3}}) {
      if (chars.size() <= g) continue;
      for (std::size_t i = 0; i + g <= chars.size(); ++i) {
        std::string_view gram(w.data() + chars[i].begin, chars[i + g - 1].end - chars[i].begin);
        if (impl_->get(gram) > 0) out.emplace_back(gram);
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace corvane::lance::fts
