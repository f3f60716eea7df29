/*
 * Keeps object members in a sorted vector, converts native numbers to number text and back, and
 * words a value for error messages. Lookup, insertion and removal each binary-search the member
 * vector, so they rely on the order that from_members establishes and set preserves. Numbers live
 * as text: the constructors format once and the getters parse again on each call. The integer
 * parsers and describe_unexpected share one test of what counts as an integer.
 */
#include "corvane-base/src/json/value.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "corvane-base/src/json/write.h"

namespace corvane::json {

namespace {

bool member_less(const Object::Member& a, const Object::Member& b) { return a.first < b.first; }

}  // namespace

// A linear scan first, so input that is already sorted and unique is only moved. Otherwise the
// sort has to be stable: the compaction keeps the last of equal neighbours, which is the last one
// given only if equal keys kept their order.
Object Object::from_members(std::vector<Member> members) {
  Object out;
  bool strictly_sorted = true;
  for (std::size_t i = 1; i < members.size(); ++i) {
    // Strict comparison also catches equal neighbours, so a repeated key in sorted input still
    // reaches the compaction.
    if (!(members[i - 1].first < members[i].first)) {
      strictly_sorted = false;
      break;
    }
  }
  if (!strictly_sorted) {
    if (members.size() <= 24) {
      // Small objects: a stable insertion sort in place, no scratch buffer.
      for (std::size_t i = 1; i < members.size(); ++i) {
        if (!member_less(members[i], members[i - 1])) continue;
        // Lifted out so that larger keys can shift right. For keys a, c, b: b is lifted, c moves
        // to slot 2 and b lands in slot 1. Equal keys never pass each other.
        Member moving = std::move(members[i]);
        std::size_t j = i;
        do {
          members[j] = std::move(members[j - 1]);
          --j;
        } while (j > 0 && member_less(moving, members[j - 1]));
        members[j] = std::move(moving);
      }
    } else {
      std::stable_sort(members.begin(), members.end(), member_less);
    }
    // Keep the last of each run of equal keys, compacting in place.
    std::size_t kept = 0;
    // For a=1, a=2, b=3: the second a overwrites the value in slot 0, b moves from slot 2 to slot
    // 1, and kept ends at 2.
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (kept > 0 && members[kept - 1].first == members[i].first) {
        members[kept - 1].second = std::move(members[i].second);
      } else {
        // Skips moving a member onto itself, which could lose its contents.
        if (kept != i) members[kept] = std::move(members[i]);
        ++kept;
      }
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  }
  out.members_ = std::move(members);
  return out;
}

// A wrong order goes unnoticed here, and the binary searches could then miss keys that are
// present.
Object Object::from_sorted_members(std::vector<Member> members) {
  Object out;
  out.members_ = std::move(members);
  return out;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  // lower_bound stops at the first key not less than the one sought, so the equality test decides
  // between a hit and a gap.
  if (it != members_.end() && it->first == key) return &it->second;
  return nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  // Inserting at the lower bound keeps the order. It may reallocate, so the iterator is taken
  // afresh, and pointers obtained earlier from find no longer hold.
  it = members_.insert(it, Member(std::move(key), std::move(value)));
  return it->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

std::optional<Value> Object::take(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return std::nullopt;
  // Moved out before the erase, which shifts later members over this slot.
  Value v = std::move(it->second);
  members_.erase(it);
  return v;
}

bool Object::operator==(const Object& other) const { return members_ == other.members_; }

Value::Value(std::int64_t v) {
  // The longest 64-bit texts, signed or unsigned, have 20 characters, so to_chars cannot run out
  // of room and its error code is not looked at.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  v_ = Number{std::string(buf, r.ptr)};
}

Value::Value(std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  v_ = Number{std::string(buf, r.ptr)};
}

Value::Value(double v) {
  if (std::isfinite(v)) {
    v_ = Number{format_double(v)};
  }
}

std::optional<bool> Value::if_bool() const {
  if (const bool* b = std::get_if<bool>(&v_)) return *b;
  return std::nullopt;
}

std::optional<std::int64_t> Value::get_i64() const {
  const Number* n = if_number();
  if (!n) return std::nullopt;
  return parse_i64_text(n->text);
}

std::optional<std::uint64_t> Value::get_u64() const {
  const Number* n = if_number();
  if (!n) return std::nullopt;
  return parse_u64_text(n->text);
}

std::optional<double> Value::get_f64() const {
  const Number* n = if_number();
  if (!n) return std::nullopt;
  double out = 0;
  auto r = std::from_chars(n->text.data(), n->text.data() + n->text.size(), out);
  // A number such as "1e999" takes this path and comes back as infinity.
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves `out` untouched on range errors; strtod saturates.
    return std::strtod(n->text.c_str(), nullptr);
  }
  if (r.ec != std::errc()) return std::nullopt;
  return out;
}

bool is_integer_text(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && text[i] == '-') ++i;
  // Refuses empty text and a lone "-".
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::optional<std::int64_t> parse_i64_text(std::string_view text) {
  if (!is_integer_text(text)) return std::nullopt;
  std::int64_t out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  // Only digits and a sign get this far, so a failure means the number does not fit, as with
  // "9223372036854775808".
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> parse_u64_text(std::string_view text) {
  // The integer test comes first because it rules out empty text, on which front() would be
  // undefined.
  if (!is_integer_text(text) || text.front() == '-') {
    if (text == "-0") return 0;
    return std::nullopt;
  }
  std::uint64_t out = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return out;
}

std::string format_double(double v) {
  // Both zeros compare equal to 0, so signbit is what tells them apart.
  if (v == 0) return std::signbit(v) ? "-0.0" : "0.0";
  // Shortest round-trip digits in scientific form: "d.ddde±xx".
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, r.ptr - buf);
  bool negative = false;
  if (sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t epos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, epos)) {
    if (c != '.') digits += c;
  }
  // atoi takes the leading '+' and zeros of an exponent such as "+03"; from_chars would refuse the
  // '+'.
  int exp10 = std::atoi(std::string(sci.substr(epos + 1)).c_str());
  // Value = 0.d1d2...dn * 10^(exp10 + 1); kk is the position of the decimal point.
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;
  std::string out;
  if (negative) out += '-';
  // Whole numbers: 1e15 has the digit "1" and kk 16, so 15 zeros and ".0" follow. 1e16 has kk 17
  // and falls through to the exponent form.
  if (length <= kk && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (0 < kk && kk <= 16) {
    // The point falls inside the digits: 1234.5 has digits "12345" and kk 4.
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (-5 < kk && kk <= 0) {
    // Small fractions: 0.00025 has digits "25" and kk -3, so three zeros go in front of them.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    // kk - 1 is exp10 again, now without '+' or padding: 1.5e-07 becomes "1.5e-7".
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_unexpected(const Value& v) {
  switch (v.kind()) {
    case Kind::null: return "null";
    case Kind::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::number: {
      const std::string& t = v.as_number().text;
      // The text decides, not the numeric value: "1.0" and "1e3" are both reported as floating
      // point.
      if (is_integer_text(t)) return "integer `" + t + "`";
      return "floating point `" + t + "`";
    }
    case Kind::string: {
      std::string out = "string ";
      append_quoted(out, v.as_string());
      return out;
    }
    case Kind::array: return "sequence";
    case Kind::object: return "map";
  }
  return "value";
}

}  // namespace corvane::json
