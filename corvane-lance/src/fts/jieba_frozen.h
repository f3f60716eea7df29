// The Jieba dictionary and model tables in a flat binary form that is used
// where it lies, so the bundled model costs nothing to load.
//
// Layout (little-endian, 8-byte aligned sections): "CJBM", u32 version,
// u64 word lines, f64 log of the frequency total, f64 start[4],
// f64 transition[4][4], then per state u64 n, u32 code points[n] (ascending,
// padded to 8 bytes), f64 log probabilities[n]; u64 slot count (a power of
// two), u64 slots (0 empty, else the high half of the key's FNV-1a hash over
// entry + 1; open addressing, linear probing); u64 entry count, entries {u32 key offset, u32 key
// length, f64 frequency}; u64 key bytes, the keys.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"

namespace corvane::lance::fts {

constexpr double kJiebaMinLogProb = -3.14e100;  // log probability of an unseen event
// BMES states, in the order of the tables.
constexpr char kJiebaStateNames[4] = {'B', 'E', 'M', 'S'};

// Parses a dictionary ("word freq [tag]" lines; a later line for the same
// word replaces its frequency; every proper prefix of a word is present with
// frequency 0 unless it is a word itself) and the three model tables (text
// form in jieba_data.h) into the binary form. Fails with invalid data on a
// malformed line or table, or an empty dictionary.
Result<std::string> freeze_jieba_model(std::string_view dictionary, std::string_view hmm_start,
                                       std::string_view hmm_transition, std::string_view hmm_emission);

// A read-only view of the binary form. The bytes must outlive the view and
// stay unchanged; lookups are thread-safe.
class FrozenJiebaModel {
 public:
  // Checks the header and every section size against `bytes`; fails with
  // invalid data when they do not fit.
  static Result<FrozenJiebaModel> open(std::string_view bytes);

  // The frequency of `key` (0 for a prefix that is not a word), or nullopt
  // when it is neither a word nor a prefix of one.
  std::optional<double> find(std::string_view key) const;
  // find with the key's hash given: hash_extend(hash_seed(), key), which can
  // be carried from a prefix to a longer key.
  std::optional<double> find_hashed(std::string_view key, std::uint64_t hash) const;
  static constexpr std::uint64_t hash_seed() { return 0xcbf29ce484222325ull; }
  static std::uint64_t hash_extend(std::uint64_t hash, std::string_view more) {
    for (unsigned char c : more) {
      hash ^= c;
      hash *= 0x100000001b3ull;
    }
    return hash;
  }
  // The emission log probability of `code` in `state`, or kJiebaMinLogProb.
  double emission(int state, char32_t code) const;

  std::uint64_t word_lines() const { return word_lines_; }
  double log_total() const { return log_total_; }
  const std::array<double, 4>& start() const { return start_; }
  const std::array<std::array<double, 4>, 4>& transition() const { return trans_; }

 private:
  struct Emission {
    const char* codes = nullptr;   // u32 each
    const char* values = nullptr;  // f64 each
    std::uint64_t count = 0;
  };
  std::uint64_t word_lines_ = 0;
  double log_total_ = 0;
  std::array<double, 4> start_{};
  std::array<std::array<double, 4>, 4> trans_{};
  std::array<Emission, 4> emit_{};
  const char* slots_ = nullptr;
  std::uint64_t slot_mask_ = 0;
  const char* entries_ = nullptr;
  std::uint64_t entry_count_ = 0;
  std::string_view keys_;
};

}  // namespace corvane::lance::fts
