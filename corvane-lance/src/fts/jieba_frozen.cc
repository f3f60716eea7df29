/*
 * Turns a text dictionary and three model tables into one binary string, and answers lookups
 * directly from such a string. freeze_jieba_model gathers words, their prefixes and the
 * probabilities, then appends the sections in a fixed order. FrozenJiebaModel::open walks the same
 * order, checks sizes and keeps pointers into the caller's bytes, which find_hashed and emission
 * read on demand. Writer and reader must therefore agree on section order, padding, the hash and
 * the ascending order of the emission codes, so a change to one needs the matching change to the
 * other.
 */
#include "corvane-lance/src/fts/jieba_frozen.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "corvane-base/src/utf8.h"

namespace corvane::lance::fts {

namespace jieba_frozen_detail {

constexpr std::string_view kMagic = "CJBM";
// open accepts this exact number alone. Raise it with any layout change, or older bytes would be
// read at the wrong offsets.
constexpr std::uint32_t kVersion = 2;

struct StringHash {
  using is_transparent = void;
  // Serves the temporary map of the freeze alone. Its values are never written, so the output does
  // not vary with std::hash.
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Built on hash_extend so that slots filled during the freeze are found again by callers who carry
// a hash from a prefix to a longer key.
std::uint64_t fnv1a(std::string_view s) { return FrozenJiebaModel::hash_extend(FrozenJiebaModel::hash_seed(), s); }

template <class T>
void put(std::string& out, T v) {
  char b[sizeof(T)];
  std::memcpy(b, &v, sizeof(T));
  out.append(b, sizeof(T));
}
// The outer % 8 adds nothing when the size is already a multiple: 13 bytes get 3 zeros, 16 get
// none.
void pad8(std::string& out) { out.append((8 - out.size() % 8) % 8, '\0'); }

template <class T>
T load(const char* p) {
  // Copying instead of casting the pointer keeps the read valid at any alignment. The caller must
  // have checked that sizeof(T) bytes are there.
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;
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
  // Leaves a character that does not match in place, so callers can also use it to test for an
  // optional comma or the end of a table.
  bool eat(char c) {
    skip_ws();
    if (pos_ < text_.size() && text_[pos_] == c) { ++pos_; return true; }
    return false;
  }
  Result<std::u32string> key() {
    if (!eat('\'')) return bad("expected a quoted key");
    std::u32string out;
    while (pos_ < text_.size() && text_[pos_] != '\'') {
      // The length test makes sure all four hex digits lie inside the text before they are read.
      if (text_[pos_] == '\\' && pos_ + 5 < text_.size() && text_[pos_ + 1] == 'u') {
        unsigned v = 0;
        auto r = std::from_chars(text_.data() + pos_ + 2, text_.data() + pos_ + 6, v, 16);
        // from_chars stops quietly at the first character that is not a hex digit, so the end
        // pointer must show that all four were used.
        if (r.ec != std::errc() || r.ptr != text_.data() + pos_ + 6) return bad("bad \\u escape");
        out.push_back(static_cast<char32_t>(v));
        pos_ += 6;
      } else {
        // Without an escape each byte becomes its own element. A raw multi-byte character thus
        // gives a key longer than one, which read_nested_table rejects.
        out.push_back(static_cast<unsigned char>(text_[pos_]));
        ++pos_;
      }
    }
    if (!eat('\'')) return bad("unterminated key");
    return out;
  }
  Result<double> number() {
    skip_ws();
    // strtod needs a terminating zero, which a view into the table does not promise, hence the
    // copy.
    std::string buf;
    while (pos_ < text_.size() && std::string_view("+-.0123456789eE").find(text_[pos_]) != std::string_view::npos)
      buf.push_back(text_[pos_++]);
    if (buf.empty()) return bad("expected a number");
    char* end = nullptr;
    double v = std::strtod(buf.c_str(), &end);
    // The loop above gathers characters without regard to order, so "1-2" gets this far. strtod
    // stops after the 1 and the mismatch is reported.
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
      if (key[0] == static_cast<char32_t>(kJiebaStateNames[s])) return s;
  return fail(Error(Detail::invalid_data, "model table: unknown state"));
}

Result<std::array<double, 4>> read_start_table(std::string_view text) {
  std::array<double, 4> out;
  // States that the table does not list keep the log probability of an unseen event.
  out.fill(kJiebaMinLogProb);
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
      // This is the callback parameter, which hides the put template above.
      put(s, inner[0], v);
      r.eat(',');
    }
    r.eat(',');
  }
  return {};
}

}  // namespace jieba_frozen_detail

namespace jfd = jieba_frozen_detail;

Result<std::string> freeze_jieba_model(std::string_view dictionary, std::string_view hmm_start,
                                       std::string_view hmm_transition, std::string_view hmm_emission) {
  // Keys in first-seen order, so the output depends on the input alone.
  std::vector<std::string_view> keys;
  // The map and `keys` hold views into `dictionary`, so no word is copied until key_bytes is
  // filled.
  std::unordered_map<std::string_view, double, jfd::StringHash, std::equal_to<>> freq;
  keys.reserve(600000);
  freq.reserve(600000);
  double total = 0;
  std::uint64_t words = 0;
  std::size_t pos = 0;
  std::size_t line_no = 0;
  while (pos < dictionary.size()) {
    std::size_t nl = dictionary.find('\n', pos);
    // A last line without a newline ends at the end of the text; `pos` then passes the size and
    // the loop stops.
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
    // With no tag, find gives npos and substr takes the whole rest as the count.
    std::string_view count = rest.substr(0, rest.find(' '));
    long long f = 0;
    auto r = std::from_chars(count.data(), count.data() + count.size(), f);
    if (r.ec != std::errc() || r.ptr != count.data() + count.size() || f < 0)
      return fail(Error(Detail::invalid_data, "Jieba dictionary line " + std::to_string(line_no) +
                                                  " has a bad frequency"));
    // The word may already be present, from an earlier line or as a prefix with 0. try_emplace
    // leaves that value alone, so it is replaced below without listing the key twice.
    auto [it, inserted] = freq.try_emplace(word, static_cast<double>(f));
    if (inserted) keys.push_back(word);
    else it->second = static_cast<double>(f);
    // Every line counts towards the total, repeated words too: "a 3" followed by "a 5" adds 8,
    // while the stored frequency is 5.
    total += static_cast<double>(f);
    ++words;
    // Every proper prefix, at character boundaries.
    for (std::size_t at = 0; at < word.size();) {
      at += utf8_decode_at(word, at).length;
      if (at >= word.size()) break;
      // A prefix that is already a word keeps its frequency. For "abc" this adds "a" and "ab"; the
      // full word leaves through the break above.
      if (freq.try_emplace(word.substr(0, at), 0.0).second) keys.push_back(word.substr(0, at));
    }
  }
  // Also catches a dictionary whose frequencies are all 0, and so keeps std::log below away from
  // 0.
  if (total <= 0) return fail(Error(Detail::invalid_data, "Jieba dictionary is empty"));

  CORVANE_ASSIGN_OR_RETURN(auto start, jfd::read_start_table(hmm_start));
  std::array<std::array<double, 4>, 4> trans;
  for (auto& row : trans) row.fill(kJiebaMinLogProb);
  CORVANE_TRY(jfd::read_nested_table(hmm_transition, [&](int s, char32_t to, double v) {
    for (int t = 0; t < 4; ++t)
      if (to == static_cast<char32_t>(kJiebaStateNames[t])) trans[s][t] = v;
  }));
  // An ordered map, because emission searches the codes by halving and needs them ascending.
  std::array<std::map<char32_t, double>, 4> emit;
  CORVANE_TRY(jfd::read_nested_table(hmm_emission, [&](int s, char32_t c, double v) { emit[s][c] = v; }));

  std::string out;
  out += jfd::kMagic;
  jfd::put<std::uint32_t>(out, jfd::kVersion);
  jfd::put<std::uint64_t>(out, words);
  jfd::put<double>(out, std::log(total));
  for (double v : start) jfd::put<double>(out, v);
  for (const auto& row : trans)
    for (double v : row) jfd::put<double>(out, v);
  for (const auto& table : emit) {
    jfd::put<std::uint64_t>(out, table.size());
    for (const auto& [code, v] : table) jfd::put<std::uint32_t>(out, static_cast<std::uint32_t>(code));
    // An odd number of 4-byte codes would leave the doubles off an 8-byte boundary. Three codes
    // take 12 bytes, padded to 16, the size open computes.
    jfd::pad8(out);
    for (const auto& [code, v] : table) jfd::put<double>(out, v);
  }
  // Finds a power of two of at least one and a half times the keys, plus one: 10 keys give 16
  // slots, 100 give 256. Some slots always stay empty, which ends the probing here and in
  // find_hashed.
  std::uint64_t slot_count = 1;
  while (slot_count < keys.size() + keys.size() / 2 + 1) slot_count <<= 1;
  std::vector<std::uint64_t> slots(slot_count, 0);
  std::string key_bytes;
  std::string entries;
  entries.reserve(keys.size() * 16);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::uint64_t hash = jfd::fnv1a(keys[i]);
    std::uint64_t h = hash & (slot_count - 1);
    while (slots[h] != 0) h = (h + 1) & (slot_count - 1);
    // The stored index starts at 1 because 0 marks an empty slot. The low half holds that index,
    // the high half lets lookups dismiss other keys early.
    slots[h] = (hash & 0xFFFFFFFF00000000ull) | (i + 1);
    jfd::put<std::uint32_t>(entries, static_cast<std::uint32_t>(key_bytes.size()));
    jfd::put<std::uint32_t>(entries, static_cast<std::uint32_t>(keys[i].size()));
    jfd::put<double>(entries, freq.find(keys[i])->second);
    key_bytes += keys[i];
  }
  // Offsets and indexes have 32 bits. Narrowing in the loop may already have lost bits, but
  // nothing has been returned yet, so failing here discards it.
  if (keys.size() >= 0xFFFFFFFFu || key_bytes.size() >= 0xFFFFFFFFu)
    return fail(Error(Detail::invalid_data, "Jieba dictionary is too large"));
  jfd::put<std::uint64_t>(out, slot_count);
  out.append(reinterpret_cast<const char*>(slots.data()), slots.size() * 8);
  jfd::put<std::uint64_t>(out, keys.size());
  out += entries;
  // The keys come last because their total length need not be a multiple of 8.
  jfd::put<std::uint64_t>(out, key_bytes.size());
  out += key_bytes;
  return out;
}

Result<FrozenJiebaModel> FrozenJiebaModel::open(std::string_view bytes) {
  auto bad = [] { return fail(Error(Detail::invalid_data, "Jieba model data is truncated or malformed")); };
  std::size_t at = 0;
  auto take = [&](std::uint64_t n) -> const char* {
    // `at` never passes the size, so the subtraction cannot wrap, whereas at + n could for a huge
    // n.
    if (n > bytes.size() - at) return nullptr;
    const char* p = bytes.data() + at;
    at += n;
    return p;
  };
  auto u64 = [&](std::uint64_t* v) {
    const char* p = take(8);
    if (p) *v = jfd::load<std::uint64_t>(p);
    return p != nullptr;
  };
  FrozenJiebaModel m;
  const char* head = take(8);
  if (!head || std::string_view(head, 4) != jfd::kMagic || jfd::load<std::uint32_t>(head + 4) != jfd::kVersion)
    return bad();
  const char* fixed = take(8 + 8 + 4 * 8 + 16 * 8);
  if (!fixed) return bad();
  m.word_lines_ = jfd::load<std::uint64_t>(fixed);
  m.log_total_ = jfd::load<double>(fixed + 8);
  // Offsets follow the writing order: the word count at 0, the log total at 8, four start values
  // from 16, and the transitions from 48, so trans_[1][2] is at 48 + 8 * 6 = 96.
  for (int s = 0; s < 4; ++s) m.start_[s] = jfd::load<double>(fixed + 16 + 8 * s);
  for (int s = 0; s < 4; ++s)
    for (int t = 0; t < 4; ++t) m.trans_[s][t] = jfd::load<double>(fixed + 48 + 8 * (4 * s + t));
  for (auto& e : m.emit_) {
    // Bounding the count by the input size first keeps the multiplications below from overflowing;
    // take then makes the exact check.
    if (!u64(&e.count) || e.count > bytes.size()) return bad();
    e.codes = take((e.count * 4 + 7) / 8 * 8);
    e.values = take(e.count * 8);
    if (!e.codes || !e.values) return bad();
  }
  std::uint64_t slot_count = 0;
  // Masking replaces a modulo in the lookup, which works only for a power of two.
  if (!u64(&slot_count) || slot_count == 0 || (slot_count & (slot_count - 1)) != 0 || slot_count > bytes.size()) return bad();
  m.slot_mask_ = slot_count - 1;
  m.slots_ = take(slot_count * 8);
  if (!m.slots_ || !u64(&m.entry_count_) || m.entry_count_ >= slot_count) return bad();
  m.entries_ = take(m.entry_count_ * 16);
  std::uint64_t key_bytes = 0;
  if (!m.entries_ || !u64(&key_bytes)) return bad();
  const char* keys = take(key_bytes);
  if (!keys) return bad();
  // Key offsets inside the entries are not examined here; find_hashed tests each one as it reads
  // it.
  m.keys_ = std::string_view(keys, key_bytes);
  return m;
}

std::optional<double> FrozenJiebaModel::find(std::string_view key) const { return find_hashed(key, jfd::fnv1a(key)); }

std::optional<double> FrozenJiebaModel::find_hashed(std::string_view key, std::uint64_t hash) const {
  std::uint64_t h = hash & slot_mask_;
  // The probe count bounds the search to one pass over the table, even if the bytes contain no
  // empty slot.
  for (std::uint64_t probes = 0; probes <= slot_mask_; ++probes, h = (h + 1) & slot_mask_) {
    const auto word = jfd::load<std::uint64_t>(slots_ + h * 8);
    const auto slot = static_cast<std::uint32_t>(word);
    if (slot == 0 || slot > entry_count_) return std::nullopt;
    // The high half of the hash rules out most other keys without reading them.
    if ((word ^ hash) >> 32 != 0) continue;
    const char* e = entries_ + (slot - 1) * 16ull;
    const auto off = jfd::load<std::uint32_t>(e), len = jfd::load<std::uint32_t>(e + 4);
    // The sum is made in 64 bits so that it cannot wrap, and it is tested before compare, which
    // throws when the offset is past the end.
    if (len == key.size() && std::uint64_t{off} + len <= keys_.size() && keys_.compare(off, len, key) == 0)
      return jfd::load<double>(e + 8);
  }
  return std::nullopt;
}

double FrozenJiebaModel::emission(int state, char32_t code) const {
  // `state` must be 0 to 3, an index into kJiebaStateNames; it is not checked.
  const Emission& e = emit_[static_cast<std::size_t>(state)];
  std::uint64_t lo = 0, hi = e.count;
  // Ends with `lo` at the first code not below `code`, or at the count if there is none. For codes
  // 10, 20, 30 and 20 sought, `hi` drops to 1, then `lo` rises to 1.
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    if (jfd::load<std::uint32_t>(e.codes + mid * 4) < code) lo = mid + 1;
    else hi = mid;
  }
  if (lo < e.count && jfd::load<std::uint32_t>(e.codes + lo * 4) == code) return jfd::load<double>(e.values + lo * 8);
  return kJiebaMinLogProb;
}

}  // namespace corvane::lance::fts
