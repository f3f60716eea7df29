#include "corvane-lance/src/fts/jieba_segmenter.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>
#include <utility>

#include "corvane-base/src/utf8.h"
#include "corvane-lance/src/fts/jieba_data.h"
#include "corvane-lance/src/fts/jieba_frozen.h"

namespace corvane::lance::fts {

namespace jieba_segmenter_detail {

constexpr double kMinLogProb = kJiebaMinLogProb;
enum HmmState : int { kB = 0, kE = 1, kM = 2, kS = 3 };
constexpr const char* kStateNames = kJiebaStateNames;

// One decoded character of a sentence and where its bytes are.
struct Char {
  char32_t code;
  std::size_t begin;
  std::size_t end;
};

// Fills `out` (cleared first) with the characters of `s`.
void decode_utf8(std::string_view s, std::vector<Char>& out) {
  out.clear();
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out.push_back({byte, i, i + 1});
      ++i;
      continue;
    }
    const Utf8Char ch = utf8_decode_at(s, i);
    // A stray byte is its own character, never segmentable.
    out.push_back({ch.valid ? ch.code_point : 0xFFFFFFFFu, i, i + ch.length});
    i += ch.length;
  }
}

// Per-thread scratch vectors, kept between calls so that cutting many cells
// allocates (and touches fresh pages) only when a cell is larger than any
// before; an unusually large one is given back after use.
template <class T>
class Scratch {
 public:
  explicit Scratch(std::vector<T>& v) : v_(v) { v_.clear(); }
  ~Scratch() {
    v_.clear();
    if (v_.capacity() > kKeep) v_.shrink_to_fit();
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  std::vector<T>& operator*() { return v_; }

 private:
  static constexpr std::size_t kKeep = std::size_t{1} << 18;
  std::vector<T>& v_;
};

constexpr bool is_han(char32_t c) { return c >= 0x4E00 && c <= 0x9FD5; }
constexpr bool is_ascii_alnum(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
// The ASCII characters that the dictionary path handles as one block with
// the ideographs: letters, digits and + # & . _ % -.
constexpr std::array<bool, 128> kAsciiBlockChars = [] {
  std::array<bool, 128> table{};
  for (char32_t c = 0; c < 128; ++c) {
    table[c] = is_ascii_alnum(c) || c == '+' || c == '#' || c == '&' || c == '.' || c == '_' || c == '%' || c == '-';
  }
  return table;
}();
// Characters that the dictionary path handles as one block. Text is mostly
// ASCII: it is looked up in a table.
inline bool is_block_char(char32_t c) { return c < 0x80 ? kAsciiBlockChars[c] : is_han(c); }
// Whether every byte of `s` is ASCII, eight bytes at a time.
inline bool is_ascii(std::string_view s) {
  std::size_t i = 0;
  std::uint64_t high = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, 8);
    high |= word;
  }
  for (; i < s.size(); ++i) high |= static_cast<unsigned char>(s[i]);
  return (high & 0x8080808080808080ull) == 0;
}
// Unicode white space as the reference segmenter's pattern `\s` understands it.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace jieba_segmenter_detail

namespace jd = jieba_segmenter_detail;

namespace jieba_segmenter_detail {
// Per-thread vectors of one block's word graph and best route, kept
// between blocks (each Latin word of a text is a block of its own).
struct BlockScratch {
  std::vector<std::size_t> dag_at, dag_end, route;
  std::vector<double> dag_freq, score;
};

// Cuts of short ASCII texts remembered by one thread for one model: code and
// English repeat the same words over and over, and a word's cut depends on
// its bytes alone. An entry holds its pieces as one byte of length each.
// Lookups are the hot path of cutting such text, so the memo is one
// open-addressing table over an arena of the texts and their pieces: no
// allocation per entry, and a short multiply-mix hash.
class AsciiMemo {
 public:
  // Longest text remembered, and how many texts are kept before starting
  // over (which bounds the memory a thread keeps).
  static constexpr std::size_t kMaxText = 48;
  static constexpr std::size_t kMaxEntries = std::size_t{1} << 15;

  // The pieces of `text` under model `model_id`, or null; valid until the
  // next insert. A memo of another model is emptied first.
  const std::string_view* find(std::uint64_t model_id, std::string_view text) {
    if (model_id != model_id_) {
      clear();
      model_id_ = model_id;
    }
    if (entries_ == 0) return nullptr;
    const std::uint64_t hash = hash_of(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
      const Slot& slot = slots_[at];
      if (slot.text_size == 0) return nullptr;
      if (slot.hash == hash && slot.text_size == text.size() &&
          std::memcmp(arena_.data() + slot.offset, text.data(), text.size()) == 0) {
        found_ = std::string_view(arena_).substr(slot.offset + slot.text_size, slot.piece_count);
        return &found_;
      }
    }
  }
  // Remembers `pieces` for `text` (1 to kMaxText bytes, not remembered yet).
  void insert(std::string_view text, std::string_view pieces) {
    if (text.empty() || text.size() > kMaxText || pieces.size() > kMaxText) return;
    if (entries_ >= kMaxEntries) clear();
    if (2 * (entries_ + 1) > slots_.size()) grow();
    const std::uint64_t hash = hash_of(text);
    const std::size_t mask = slots_.size() - 1;
    std::size_t at = hash & mask;
    while (slots_[at].text_size != 0) at = (at + 1) & mask;
    slots_[at] = Slot{hash, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint8_t>(text.size()),
                      static_cast<std::uint8_t>(pieces.size())};
    arena_.append(text);
    arena_.append(pieces);
    ++entries_;
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t offset = 0;      // of the text in arena_, its pieces right after
    std::uint8_t text_size = 0;    // 0: empty slot
    std::uint8_t piece_count = 0;
  };
  // At least twice as many slots as entries: probes stay short. The table
  // starts small and doubles, so a thread that cuts a few words (a query)
  // touches a page or two, not the whole table.
  static constexpr std::size_t kFirstSlots = 64;
  static constexpr std::size_t kMostSlots = 2 * kMaxEntries;

  void grow() {
    const std::size_t size = slots_.empty() ? kFirstSlots : std::min(2 * slots_.size(), kMostSlots);
    if (size == slots_.size()) return;
    std::vector<Slot> old(size);
    old.swap(slots_);
    const std::size_t mask = size - 1;
    for (const Slot& slot : old) {
      if (slot.text_size == 0) continue;
      std::size_t at = slot.hash & mask;
      while (slots_[at].text_size != 0) at = (at + 1) & mask;
      slots_[at] = slot;
    }
  }

  static std::uint64_t hash_of(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      h = (h ^ word) * 0xBF58476D1CE4E5B9ull;
      h ^= h >> 31;
    }
    if (i < text.size()) {
      std::uint64_t word = 0;
      std::memcpy(&word, text.data() + i, text.size() - i);
      h = (h ^ word) * 0x94D049BB133111EBull;
      h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
  }

  void clear() {
    if (entries_ != 0) std::fill(slots_.begin(), slots_.end(), Slot{});
    arena_.clear();
    entries_ = 0;
  }

  std::uint64_t model_id_ = 0;
  std::vector<Slot> slots_;  // a power of two, empty until anything is remembered
  std::string arena_;
  std::size_t entries_ = 0;
  std::string_view found_;
};

// Gives every model its own number for the memos (an address may be reused).
std::uint64_t next_model_id() {
  static std::atomic<std::uint64_t> last{0};
  return ++last;
}
}  // namespace jieba_segmenter_detail

struct JiebaModel::Impl {
  std::uint64_t id = jd::next_model_id();  // names this model in the per-thread memos
  std::string owned;  // the binary form when built at run time; empty for the bundled one
  FrozenJiebaModel model;  // words with their frequency, and every prefix of a word with 0
  double log_total = 0;
  std::array<double, 4> start{};
  std::array<std::array<double, 4>, 4> trans{};  // trans[from][to]
  // Whether some dictionary key starts with this ASCII character. Every
  // prefix of a word is a key, so when it is false no key does, and a
  // position holding it starts no word.
  std::array<bool, 128> ascii_starts_key{};
  // Bit a * 128 + b of `ascii_pair_key`: whether the two ASCII characters
  // a b are a dictionary key. When not, no key starts with them, so the
  // lookups of longer keys from there stop before hashing anything. A pair
  // is looked up the first time a cut asks for it (its bit in
  // `ascii_pair_known` is then set, after its key bit): loading every pair
  // up front would touch the model all over for a short-lived reader.
  mutable std::array<std::atomic<std::uint64_t>, 128 * 128 / 64> ascii_pair_key{};
  mutable std::array<std::atomic<std::uint64_t>, 128 * 128 / 64> ascii_pair_known{};

  bool starts_no_key(char32_t c) const { return c < 0x80 && !ascii_starts_key[c]; }
  // True when the characters a b are both ASCII and no key starts with them.
  // Safe to call from several threads at once.
  bool pair_starts_no_key(char32_t a, char32_t b) const {
    if ((a | b) >= 0x80) return false;
    const std::size_t bit = a * 128 + b;
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (ascii_pair_known[bit / 64].load(std::memory_order_acquire) & mask) {
      return (ascii_pair_key[bit / 64].load(std::memory_order_relaxed) & mask) == 0;
    }
    const char pair[2] = {static_cast<char>(a), static_cast<char>(b)};
    const bool key = ascii_starts_key[a] && model.find(std::string_view(pair, 2)).has_value();
    if (key) ascii_pair_key[bit / 64].fetch_or(mask, std::memory_order_relaxed);
    ascii_pair_known[bit / 64].fetch_or(mask, std::memory_order_release);
    return !key;
  }

  double get(std::string_view w) const { return model.find(w).value_or(0.0); }
  void cut_block(std::string_view text, const std::vector<jd::Char>& chars, std::size_t from,
                 std::size_t to, std::vector<std::string_view>& out) const;
  // cut_block for a block of ASCII characters, through the thread's memo.
  void cut_ascii_block(std::string_view text, const std::vector<jd::Char>& chars, std::size_t from,
                       std::size_t to, std::vector<std::string_view>& out) const;
  void cut_unknown(std::string_view text, const std::vector<jd::Char>& chars, std::size_t from,
                   std::size_t to, std::vector<std::string_view>& out) const;
  void viterbi(std::string_view text, const std::vector<jd::Char>& chars, std::size_t from,
               std::size_t to, std::vector<std::string_view>& out) const;
};

JiebaModel::JiebaModel(std::unique_ptr<Impl> impl, std::size_t word_count)
    : impl_(std::move(impl)), word_count_(word_count) {}
JiebaModel::~JiebaModel() = default;

namespace {

// A model over `bytes`, which `owned` holds unless they are static.
Result<std::shared_ptr<const JiebaModel>> jieba_model_over(std::string owned, std::string_view bytes) {
  auto impl = std::make_unique<JiebaModel::Impl>();
  impl->owned = std::move(owned);
  if (!impl->owned.empty()) bytes = impl->owned;
  CORVANE_ASSIGN_OR_RETURN(impl->model, FrozenJiebaModel::open(bytes));
  impl->log_total = impl->model.log_total();
  impl->start = impl->model.start();
  impl->trans = impl->model.transition();
  for (int b = 0; b < 0x80; ++b) {
    const char c = static_cast<char>(b);
    impl->ascii_starts_key[static_cast<std::size_t>(b)] = impl->model.find(std::string_view(&c, 1)).has_value();
  }
  const auto words = static_cast<std::size_t>(impl->model.word_lines());
  return std::make_shared<const JiebaModel>(std::move(impl), words);
}

}  // namespace

Result<std::shared_ptr<const JiebaModel>> JiebaModel::load(std::string_view dictionary,
                                                           std::string_view hmm_start,
                                                           std::string_view hmm_transition,
                                                           std::string_view hmm_emission) {
  CORVANE_ASSIGN_OR_RETURN(auto bytes, freeze_jieba_model(dictionary, hmm_start, hmm_transition, hmm_emission));
  return jieba_model_over(std::move(bytes), {});
}

Result<std::shared_ptr<const JiebaModel>> JiebaModel::bundled() {
  static std::once_flag once;
  static Result<std::shared_ptr<const JiebaModel>> model = fail("not loaded");
  // The binary form was made from the bundled text when the library was built.
  std::call_once(once, [] { model = jieba_model_over({}, bundled_jieba_model()); });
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
                               std::vector<std::string_view>& out) const {
  // Predecessor states allowed for each state.
  static constexpr int kPrev[4][2] = {{jd::kE, jd::kS}, {jd::kB, jd::kM}, {jd::kM, jd::kB}, {jd::kS, jd::kE}};
  const std::size_t n = to - from;
  auto emit_of = [&](int s, char32_t c) { return model.emission(s, c); };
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
    return text.substr(chars[from + a].begin, chars[from + b - 1].end - chars[from + a].begin);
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
                                   std::vector<std::string_view>& out) const {
  auto bytes = [&](std::size_t a, std::size_t b) {
    return text.substr(chars[a].begin, chars[b - 1].end - chars[a].begin);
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
                                 std::vector<std::string_view>& out) const {
  const std::size_t n = to - from;
  auto sub = [&](std::size_t a, std::size_t b) {  // relative [a, b)
    return text.substr(chars[from + a].begin, chars[from + b - 1].end - chars[from + a].begin);
  };
  // Mostly ASCII text (code, paths, English) usually starts no word anywhere:
  // then the best route is every character alone, and the whole block, being
  // no word either, goes to the unknown-word cut below.
  bool any_word = false;
  for (std::size_t k = from; k < to && !any_word; ++k) any_word = !starts_no_key(chars[k].code);
  if (!any_word) {
    if (n == 1) out.emplace_back(sub(0, 1));
    else cut_unknown(text, chars, from, to, out);
    return;
  }
  // The words starting at each position: dag_end[dag_at[k] .. dag_at[k + 1])
  // are their last characters (ascending), dag_freq their frequencies.
  thread_local jd::BlockScratch scratch;
  jd::Scratch<std::size_t> held_at(scratch.dag_at), held_end(scratch.dag_end), held_route(scratch.route);
  jd::Scratch<double> held_freq(scratch.dag_freq), held_score(scratch.score);
  std::vector<std::size_t>& dag_at = *held_at;
  std::vector<std::size_t>& dag_end = *held_end;
  std::vector<double>& dag_freq = *held_freq;
  dag_at.resize(n + 1, 0);
  for (std::size_t k = 0; k < n; ++k) {
    dag_at[k] = dag_end.size();
    std::uint64_t hash = FrozenJiebaModel::hash_seed();
    for (std::size_t i = starts_no_key(chars[from + k].code) ? n : k; i < n; ++i) {
      if (i == k + 1 && pair_starts_no_key(chars[from + k].code, chars[from + i].code)) break;
      hash = FrozenJiebaModel::hash_extend(hash, sub(i, i + 1));
      auto f = model.find_hashed(sub(k, i + 1), hash);
      if (!f) break;
      if (*f > 0) {
        dag_end.push_back(i);
        dag_freq.push_back(*f);
      }
    }
    // A character that starts no word stands alone (its frequency counts as 1).
    if (dag_end.size() == dag_at[k]) {
      dag_end.push_back(k);
      dag_freq.push_back(0);
    }
  }
  dag_at[n] = dag_end.size();
  std::vector<double>& score = *held_score;
  std::vector<std::size_t>& route = *held_route;
  score.resize(n + 1, 0.0);
  route.resize(n + 1, 0);
  for (std::size_t idx = n; idx-- > 0;) {
    bool first = true;
    for (std::size_t d = dag_at[idx]; d < dag_at[idx + 1]; ++d) {
      const std::size_t x = dag_end[d];
      const double f = dag_freq[d];
      double cand = (f > 0 ? std::log(f) : 0.0) - log_total + score[x + 1];  // log(1) is 0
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

void JiebaModel::Impl::cut_ascii_block(std::string_view text, const std::vector<jd::Char>& chars,
                                       std::size_t from, std::size_t to,
                                       std::vector<std::string_view>& out) const {
  // An entry: the lengths of the consecutive pieces the block is cut into.
  thread_local jd::AsciiMemo memo;
  const std::size_t begin = chars[from].begin;
  const std::string_view block = text.substr(begin, to - from);
  if (const std::string_view* pieces = memo.find(id, block)) {
    std::size_t at = begin;
    for (char length : *pieces) {
      out.push_back(text.substr(at, static_cast<unsigned char>(length)));
      at += static_cast<unsigned char>(length);
    }
    return;
  }
  const std::size_t first = out.size();
  cut_block(text, chars, from, to, out);
  std::string pieces;
  std::size_t at = begin;
  for (std::size_t k = first; k < out.size(); ++k) {
    // Pieces always follow one another; anything else is not remembered.
    if (out[k].data() != text.data() + at || out[k].empty()) return;
    pieces.push_back(static_cast<char>(out[k].size()));
    at += out[k].size();
  }
  if (at == begin + block.size()) memo.insert(block, pieces);
}

void JiebaModel::cut_into(std::string_view text, std::vector<std::string_view>& out) const {
  thread_local std::vector<jd::Char> scratch;
  jd::Scratch<jd::Char> held(scratch);
  std::vector<jd::Char>& chars = *held;
  jd::decode_utf8(text, chars);
  std::size_t i = 0;
  while (i < chars.size()) {
    if (jd::is_block_char(chars[i].code)) {
      std::size_t j = i;
      while (j < chars.size() && jd::is_block_char(chars[j].code)) ++j;
      // A block as many bytes long as it has characters is ASCII.
      const std::size_t bytes = chars[j - 1].end - chars[i].begin;
      if (bytes == j - i && bytes <= jd::AsciiMemo::kMaxText) impl_->cut_ascii_block(text, chars, i, j, out);
      else impl_->cut_block(text, chars, i, j, out);
      i = j;
    } else if (chars[i].code == '\r' && i + 1 < chars.size() && chars[i + 1].code == '\n') {
      out.push_back(text.substr(chars[i].begin, 2));
      i += 2;
    } else {
      out.push_back(text.substr(chars[i].begin, chars[i].end - chars[i].begin));
      ++i;
    }
  }
}

void JiebaModel::cut_for_search_into(std::string_view text, std::vector<std::string_view>& out) const {
  thread_local std::vector<std::string_view> word_scratch;
  thread_local std::vector<jd::Char> char_scratch;
  jd::Scratch<std::string_view> held_words(word_scratch);
  jd::Scratch<jd::Char> held_chars(char_scratch);
  std::vector<std::string_view>& words = *held_words;
  std::vector<jd::Char>& chars = *held_chars;
  cut_into(text, words);
  // Per two-character gram: whether it is a dictionary key, and its hash.
  thread_local std::vector<std::pair<bool, std::uint64_t>> pair_scratch;
  jd::Scratch<std::pair<bool, std::uint64_t>> held_pairs(pair_scratch);
  std::vector<std::pair<bool, std::uint64_t>>& pairs = *held_pairs;
  out.reserve(out.size() + words.size());
  for (std::string_view w : words) {
    // A word of two bytes or fewer has no sub-words of two characters or more.
    if (w.size() > 2) {
      // Character i of the word starts at byte start(i).
      const bool ascii = jd::is_ascii(w);
      std::size_t count = w.size();
      if (!ascii) {
        jd::decode_utf8(w, chars);
        count = chars.size();
      }
      auto start = [&](std::size_t i) { return ascii ? i : (i < count ? chars[i].begin : w.size()); };
      if (count > 2) {
        // Two-character grams, then three-character ones. Every prefix of a
        // word is a dictionary key, so a gram of three can be a word only
        // where the gram of two it starts with is a key, and its hash is
        // that gram's extended by the third character.
        pairs.assign(count - 1, {false, 0});
        for (std::size_t i = 0; i + 2 <= count; ++i) {
          if (ascii && impl_->pair_starts_no_key(static_cast<unsigned char>(w[i]),
                                                 static_cast<unsigned char>(w[i + 1]))) {
            continue;
          }
          std::string_view gram = w.substr(start(i), start(i + 2) - start(i));
          const std::uint64_t hash = FrozenJiebaModel::hash_extend(FrozenJiebaModel::hash_seed(), gram);
          auto f = impl_->model.find_hashed(gram, hash);
          if (!f) continue;
          pairs[i] = {true, hash};
          if (*f > 0) out.push_back(gram);
        }
        if (count > 3) {
          for (std::size_t i = 0; i + 3 <= count; ++i) {
            if (!pairs[i].first) continue;
            std::string_view gram = w.substr(start(i), start(i + 3) - start(i));
            const std::uint64_t hash = FrozenJiebaModel::hash_extend(pairs[i].second, gram.substr(start(i + 2) - start(i)));
            if (impl_->model.find_hashed(gram, hash).value_or(0.0) > 0) out.push_back(gram);
          }
        }
      }
    }
    out.push_back(w);
  }
}

std::vector<std::string> JiebaModel::cut(std::string_view text) const {
  std::vector<std::string_view> views;
  cut_into(text, views);
  return {views.begin(), views.end()};
}

std::vector<std::string> JiebaModel::cut_for_search(std::string_view text) const {
  std::vector<std::string_view> views;
  cut_for_search_into(text, views);
  return {views.begin(), views.end()};
}

}  // namespace corvane::lance::fts
