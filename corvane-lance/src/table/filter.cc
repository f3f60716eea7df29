/*
 * Turns SQL predicate text into an expression tree and decides for each row of a record batch
 * whether the predicate holds. Filter::parse builds the tree and its column list, or takes both
 * from a cache keyed by the text. select and evaluate first offer the tree to the columnwise
 * evaluators and, when those return nothing, walk it once per row through Impl::eval. In that walk
 * cells and literals become FilterValue, comparisons reduce a pair to an ordering, and null
 * travels as an ordinary value until evaluate drops the row. The parse cache is shared between
 * threads and guarded by a mutex.
 */
#include "corvane-lance/src/table/filter.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <variant>

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-lance/src/table/filter_columnar.h"
#include "corvane-sql/src/parser/expr.h"

namespace corvane::lance {

namespace {

// A scalar during evaluation. Integers and floats compare numerically;
// timestamps are integers in their column's unit.
struct FilterNull {};
using FilterValue = std::variant<FilterNull, bool, std::int64_t, double, std::string>;

// Gives each failure raised here the invalid_request kind, so callers see a bad predicate rather
// than an internal fault.
std::unexpected<Error> filter_error(std::string message) {
  return std::unexpected(Error(ErrorKind::invalid_request, std::move(message)));
}

bool filter_is_null(const FilterValue& v) { return std::holds_alternative<FilterNull>(v); }

// Widens a cell to one of the few FilterValue alternatives, so that comparison code needs no case
// per column width. The null check comes first because the value slot of a null cell has no
// meaning.
Result<FilterValue> filter_cell(const arrow::Array& a, std::int64_t row) {
  if (a.is_null(row)) return FilterValue{FilterNull{}};
  using arrow::TypeId;
  switch (a.type_id()) {
    case TypeId::boolean: return FilterValue{a.as<arrow::BooleanArray>()->value(row)};
    case TypeId::int8: return FilterValue{static_cast<std::int64_t>(a.as<arrow::Int8Array>()->value(row))};
    case TypeId::int16: return FilterValue{static_cast<std::int64_t>(a.as<arrow::Int16Array>()->value(row))};
    case TypeId::int32: return FilterValue{static_cast<std::int64_t>(a.as<arrow::Int32Array>()->value(row))};
    case TypeId::int64: return FilterValue{a.as<arrow::Int64Array>()->value(row)};
    case TypeId::uint8: return FilterValue{static_cast<std::int64_t>(a.as<arrow::UInt8Array>()->value(row))};
    case TypeId::uint16: return FilterValue{static_cast<std::int64_t>(a.as<arrow::UInt16Array>()->value(row))};
    case TypeId::uint32: return FilterValue{static_cast<std::int64_t>(a.as<arrow::UInt32Array>()->value(row))};
    case TypeId::uint64: {
      auto v = a.as<arrow::UInt64Array>()->value(row);
      // Values above INT64_MAX would turn negative in a cast to int64, so they become doubles and
      // still order above every signed integer.
      if (v > static_cast<std::uint64_t>(INT64_MAX)) return FilterValue{static_cast<double>(v)};
      return FilterValue{static_cast<std::int64_t>(v)};
    }
    case TypeId::float32: return FilterValue{static_cast<double>(a.as<arrow::Float32Array>()->value(row))};
    case TypeId::float64: return FilterValue{a.as<arrow::Float64Array>()->value(row)};
    case TypeId::timestamp: return FilterValue{a.as<arrow::TimestampArray>()->value(row)};
    case TypeId::date32: return FilterValue{static_cast<std::int64_t>(a.as<arrow::Date32Array>()->value(row))};
    case TypeId::utf8:
    case TypeId::large_utf8:
    case TypeId::binary:
    // The view is copied into a string, so the value owns its bytes. Binary columns therefore
    // compare as text does, byte by byte.
    case TypeId::large_binary: return FilterValue{std::string(a.as<arrow::AnyBinaryArray>()->view(row))};
    default: return filter_error(fmt::format("filter cannot read a column of type {}", a.type().to_string()));
  }
}

// -1, 0, 1, or nullopt when either side is null or the types don't compare.
Result<std::optional<int>> filter_compare(const FilterValue& a, const FilterValue& b) {
  if (filter_is_null(a) || filter_is_null(b)) return std::optional<int>{};
  auto num = [](const FilterValue& v) -> std::optional<double> {
    if (auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
    if (auto* d = std::get_if<double>(&v)) return *d;
    return std::nullopt;
  };
  // Two integers are compared as integers because a double holds only 53 bits of precision:
  // 9007199254740993 and 9007199254740992 would come out equal after conversion.
  if (auto* ia = std::get_if<std::int64_t>(&a)) {
    // The difference of the two tests gives the sign without subtracting the operands, which could
    // overflow. For 3 and 5 it is 0 - 1 = -1.
    if (auto* ib = std::get_if<std::int64_t>(&b)) return std::optional<int>((*ia > *ib) - (*ia < *ib));
  }
  auto na = num(a), nb = num(b);
  if (na && nb) return std::optional<int>((*na > *nb) - (*na < *nb));
  if (auto* sa = std::get_if<std::string>(&a)) {
    if (auto* sb = std::get_if<std::string>(&b)) {
      // compare() may return any positive or negative number, so it is reduced to its sign to keep
      // the -1, 0, 1 contract.
      int c = sa->compare(*sb);
      return std::optional<int>((c > 0) - (c < 0));
    }
    // A text literal against a number column: compare as numbers when it parses.
    if (nb) {
      double d = 0;
      auto r = std::from_chars(sa->data(), sa->data() + sa->size(), d);
      // Requiring r.ptr to reach the end rejects text that merely starts with a number: "12abc"
      // parses as 12 but leaves three characters, so it falls through to the error.
      if (r.ec == std::errc() && r.ptr == sa->data() + sa->size()) return std::optional<int>((d > *nb) - (d < *nb));
    }
  }
  // The mirror of the case above, with the number on the left. The operand order is kept so that
  // the sign still describes a against b.
  if (auto* sb = std::get_if<std::string>(&b); sb && na) {
    double d = 0;
    auto r = std::from_chars(sb->data(), sb->data() + sb->size(), d);
    if (r.ec == std::errc() && r.ptr == sb->data() + sb->size()) return std::optional<int>((*na > d) - (*na < d));
  }
  if (auto* ba = std::get_if<bool>(&a)) {
    if (auto* bb = std::get_if<bool>(&b)) return std::optional<int>((*ba > *bb) - (*ba < *bb));
  }
  // Reached by pairs such as a bool with a number, or a number with text that doesn't parse as
  // one. These fail instead of counting as unknown.
  return filter_error("filter compares values of incompatible types");
}

// Integers count as true when non-zero. Nullopt covers null but also doubles and text, so a caller
// that must tell these apart checks filter_is_null first, as NOT does.
std::optional<bool> filter_truth(const FilterValue& v) {
  if (auto* b = std::get_if<bool>(&v)) return *b;
  if (auto* i = std::get_if<std::int64_t>(&v)) return *i != 0;
  return std::nullopt;
}

FilterValue filter_tri(std::optional<bool> v) {
  if (!v) return FilterNull{};
  return *v;
}

}  // namespace

// Parses "YYYY-MM-DD[ T]HH:MM:SS[.fff][Z|+00:00]" into nanoseconds since the epoch.
std::optional<std::int64_t> parse_timestamp_text_ns(std::string_view t) {
  int y, mo, d, h = 0, mi = 0, s = 0;
  // The slice is copied into a std::string because sscanf needs a terminated buffer and a
  // string_view doesn't promise one.
  if (t.size() < 10 || std::sscanf(std::string(t.substr(0, 10)).c_str(), "%d-%d-%d", &y, &mo, &d) != 3) return std::nullopt;
  std::int64_t frac_ns = 0;
  // The time is read from index 11, past whichever separator stands at index 10. Text holding just
  // a date keeps the zeros set above and means midnight.
  if (t.size() >= 19) {
    if (std::sscanf(std::string(t.substr(11, 8)).c_str(), "%d:%d:%d", &h, &mi, &s) != 3) return std::nullopt;
    if (t.size() > 20 && t[19] == '.') {
      // The first fractional digit is worth 100000000 ns and each later one a tenth of that: ".25"
      // gives 200000000 + 50000000 = 250000000. After nine digits the scale is 0, so further
      // digits add nothing.
      std::int64_t scale = 100000000;
      for (std::size_t i = 20; i < t.size() && std::isdigit(static_cast<unsigned char>(t[i])); ++i, scale /= 10)
        frac_ns += (t[i] - '0') * scale;
    }
  }
  // Days from civil (Howard Hinnant's algorithm).
  y -= mo <= 2;
  // Years start in March here, so January and February were moved to the year before. Subtracting
  // 399 from a negative year makes the truncating division round down, which keeps yoe within 0 to
  // 399.
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  // With March as month 0 the leap day falls at the end of the year, so the month lengths fit one
  // linear formula. For 1 January this is (153 * 10 + 2) / 5 + 1 - 1 = 306.
  std::int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 moves day 0 to 1970-01-01. For that date era
  // is 4 and doe is 135080, so 584388 + 135080 - 719468 = 0.
  std::int64_t days = era * 146097 + doe - 719468;
  return ((days * 86400 + h * 3600 + mi * 60 + s) * 1000000000LL) + frac_ns;
}

// Matches greedily and remembers just the latest %, going back to it on a mismatch. For "abab"
// against "%ab", the first "ab" uses up the pattern with text left over, so the % takes in one
// more character at a time until the last "ab" fits.
bool sql_like_match(std::string_view value, std::string_view pattern, bool ci, char escape) {
  auto eq = [&](char a, char b) {
    return ci ? ascii_lower(std::string(1, a)) == ascii_lower(std::string(1, b)) : a == b;
  };
  std::size_t v = 0, p = 0, star_p = std::string_view::npos, star_v = 0;
  while (v < value.size()) {
    // This test precedes the wildcard tests so that an escaped % or _ matches only itself. If the
    // escaped character doesn't match, control goes on to the backtracking below. An escape at the
    // very end of the pattern is treated as an ordinary character.
    if (p < pattern.size() && escape != 0 && pattern[p] == escape && p + 1 < pattern.size()) {
      if (eq(pattern[p + 1], value[v])) {
        p += 2;
        ++v;
        continue;
      }
    } else if (p < pattern.size() && pattern[p] == '%') {
      // The % first stands for no characters. star_p and star_v record where to resume if that
      // proves too short.
      star_p = p++;
      star_v = v;
      continue;
    } else if (p < pattern.size() && (pattern[p] == '_' || eq(pattern[p], value[v]))) {
      ++p;
      ++v;
      continue;
    }
    // Without an earlier % nothing can absorb the mismatch. Otherwise the % takes one more
    // character and matching restarts just after it; star_v grows each time, so the loop ends.
    if (star_p == std::string_view::npos) return false;
    p = star_p + 1;
    v = ++star_v;
  }
  while (p < pattern.size() && pattern[p] == '%') ++p;
  // The value is used up here, so what remains of the pattern may only be % signs, skipped above
  // because each can match nothing.
  return p == pattern.size();
}

struct Filter::Impl {
  sql::Expr expr;

  // What one row's evaluation needs. The batch is held by reference and must outlive the Row;
  // unit_divisor is the number of nanoseconds per timestamp tick.
  struct Row {
    const arrow::RecordBatch& batch;
    std::int64_t row;
    std::int64_t unit_divisor;
  };

  // A text operand compared with a timestamp column is read as an instant
  // in that column's unit ("ts > '2024-01-01T00:00:00Z'").
  Status coerce_timestamp_text(const sql::Expr& column_side, const sql::Expr& other_side, const Row& r,
                               FilterValue* other) const {
    // Acts only when one side is a bare column and the other is not, so two columns are compared
    // as stored.
    if (column_side.kind != sql::ExprKind::column || other_side.kind == sql::ExprKind::column) return {};
    auto* text = std::get_if<std::string>(other);
    if (!text) return {};
    // For a millisecond column the divisor below is 1000000000 / 1000 = 1000000, so
    // '2024-01-01T00:00:00Z' becomes 1704067200000, directly comparable with the integer that
    // filter_cell reads.
    const auto* field = r.batch.schema()->find(column_side.parts.back().value);
    if (!field || field->type.id != arrow::TypeId::timestamp) return {};
    auto ns = parse_timestamp_text_ns(*text);
    if (!ns) return filter_error(fmt::format("bad timestamp literal '{}'", *text));
    *other = *ns / (1000000000LL / arrow::time_unit_per_second(field->type.unit));
    return {};
  }

  // Evaluates one node for one row, recursing into its arguments. Null is a normal result that
  // follows SQL's rules, while an error from a subexpression that is evaluated ends the whole
  // evaluation.
  Result<FilterValue> eval(const sql::Expr& e, const Row& r) const {
    using sql::ExprKind;
    switch (e.kind) {
      case ExprKind::column: {
        // Only the last part of a qualified name is looked up, so a prefix such as a table name
        // has no effect.
        const std::string& name = e.parts.back().value;
        const arrow::Array* col = r.batch.column_by_name(name);
        if (!col) return filter_error(fmt::format("filter references unknown column '{}'", name));
        return filter_cell(*col, r.row);
      }
      case ExprKind::literal:
        switch (e.literal_kind) {
          case sql::LiteralKind::null: return FilterValue{FilterNull{}};
          case sql::LiteralKind::boolean: return FilterValue{e.text == "true" || e.text == "TRUE"};
          case sql::LiteralKind::string: return FilterValue{e.text};
          case sql::LiteralKind::number: {
            std::int64_t i = 0;
            // Integers are tried first to keep them exact. "1.5" stops at the dot, fails the end
            // check and is read as a double, as is a whole number too large for int64.
            auto res = std::from_chars(e.text.data(), e.text.data() + e.text.size(), i);
            if (res.ec == std::errc() && res.ptr == e.text.data() + e.text.size()) return FilterValue{i};
            double d = 0;
            auto rd = std::from_chars(e.text.data(), e.text.data() + e.text.size(), d);
            if (rd.ec != std::errc()) return filter_error(fmt::format("bad number literal '{}'", e.text));
            return FilterValue{d};
          }
        }
        break;
      case ExprKind::typed_string:
      case ExprKind::cast: {
        FilterValue inner;
        if (e.kind == ExprKind::typed_string) inner = e.text;
        else {
          CORVANE_ASSIGN_OR_RETURN(inner, eval(e.args[0], r));
        }
        std::string type = ascii_lower(e.data_type.name);
        // rfind with position 0 is a prefix test, so type names that go on after "timestamp" match
        // too.
        if (type.rfind("timestamp", 0) == 0 || type == "date") {
          if (auto* s = std::get_if<std::string>(&inner)) {
            auto ns = parse_timestamp_text_ns(*s);
            if (!ns) return filter_error(fmt::format("bad timestamp literal '{}'", *s));
            // Brings the instant to the unit chosen once per batch by timestamp_unit_divisor,
            // since the literal alone doesn't tell which column it will meet.
            return FilterValue{*ns / r.unit_divisor};
          }
        }
        return inner;
      }
      case ExprKind::nested: return eval(e.args[0], r);
      case ExprKind::unary: {
        CORVANE_ASSIGN_OR_RETURN(auto v, eval(e.args[0], r));
        if (e.op == "NOT" || e.op == "not") {
          // NOT of unknown stays unknown. This must come before filter_truth, whose nullopt would
          // otherwise turn a null into the type error below.
          if (filter_is_null(v)) return v;
          auto t = filter_truth(v);
          if (!t) return filter_error("NOT applied to a non-boolean value");
          return FilterValue{!*t};
        }
        if (e.op == "-") {
          if (auto* i = std::get_if<std::int64_t>(&v)) return FilterValue{-*i};
          if (auto* d = std::get_if<double>(&v)) return FilterValue{-*d};
          if (filter_is_null(v)) return v;
          return filter_error("unary minus on a non-number");
        }
        return v;
      }
      case ExprKind::binary: {
        std::string op = e.op;
        // Keywords such as "and" may arrive in either case, so the comparisons below use an
        // upper-case copy; the error message keeps the original spelling.
        for (auto& c : op) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (op == "AND" || op == "OR") {
          CORVANE_ASSIGN_OR_RETURN(auto a, eval(e.args[0], r));
          auto ta = filter_truth(a);
          // A false left side settles AND, and a true one settles OR, so the right side isn't
          // evaluated and an error it would raise doesn't appear.
          if (op == "AND" && ta && !*ta) return FilterValue{false};
          if (op == "OR" && ta && *ta) return FilterValue{true};
          CORVANE_ASSIGN_OR_RETURN(auto b, eval(e.args[1], r));
          auto tb = filter_truth(b);
          if (op == "AND") {
            // False wins even over unknown: NULL AND FALSE is false, while NULL AND TRUE is null.
            if (tb && !*tb) return FilterValue{false};
            if (ta && tb) return FilterValue{true};
            return FilterValue{FilterNull{}};
          }
          // OR mirrors this: NULL OR TRUE is true, while NULL OR FALSE is null.
          if (tb && *tb) return FilterValue{true};
          if (ta && tb) return FilterValue{false};
          return FilterValue{FilterNull{}};
        }
        CORVANE_ASSIGN_OR_RETURN(auto a, eval(e.args[0], r));
        CORVANE_ASSIGN_OR_RETURN(auto b, eval(e.args[1], r));
        // Both directions are tried because the column may stand on either side; at most one call
        // changes a value. This has to happen before the comparison, which would otherwise try to
        // read the timestamp text as a plain number.
        CORVANE_TRY(coerce_timestamp_text(e.args[0], e.args[1], r, &b));
        CORVANE_TRY(coerce_timestamp_text(e.args[1], e.args[0], r, &a));
        CORVANE_ASSIGN_OR_RETURN(auto c, filter_compare(a, b));
        // A null operand makes each comparison unknown, <> included, so such rows are not selected
        // by either = or <>.
        if (!c) return FilterValue{FilterNull{}};
        if (op == "=" || op == "==") return FilterValue{*c == 0};
        if (op == "<>" || op == "!=") return FilterValue{*c != 0};
        if (op == "<") return FilterValue{*c < 0};
        if (op == "<=") return FilterValue{*c <= 0};
        if (op == ">") return FilterValue{*c > 0};
        if (op == ">=") return FilterValue{*c >= 0};
        return filter_error(fmt::format("filter operator '{}' is not supported", e.op));
      }
      case ExprKind::is_check: {
        CORVANE_ASSIGN_OR_RETURN(auto v, eval(e.args[0], r));
        std::string what = ascii_lower(e.op);
        // IS gives true or false even for null, so negation is a plain flip. For IS FALSE,
        // value_or(true) makes a value without a truth value, such as text, fail the test.
        bool result = false;
        if (what == "null") result = filter_is_null(v);
        else if (what == "true") result = filter_truth(v).value_or(false);
        else if (what == "false") result = !filter_is_null(v) && !filter_truth(v).value_or(true);
        else if (what == "unknown") result = filter_is_null(v);
        else return filter_error(fmt::format("IS {} is not supported", e.op));
        return FilterValue{e.negated ? !result : result};
      }
      case ExprKind::between: {
        CORVANE_ASSIGN_OR_RETURN(auto v, eval(e.args[0], r));
        CORVANE_ASSIGN_OR_RETURN(auto lo, eval(e.args[1], r));
        CORVANE_ASSIGN_OR_RETURN(auto hi, eval(e.args[2], r));
        CORVANE_ASSIGN_OR_RETURN(auto c1, filter_compare(v, lo));
        CORVANE_ASSIGN_OR_RETURN(auto c2, filter_compare(v, hi));
        std::optional<bool> ge = c1 ? std::optional<bool>(*c1 >= 0) : std::nullopt;
        std::optional<bool> le = c2 ? std::optional<bool>(*c2 <= 0) : std::nullopt;
        // Stays unknown unless the bounds decide it. One failed bound is enough: 5 BETWEEN 10 AND
        // NULL is false, but 15 BETWEEN 10 AND NULL is null because the upper bound could go
        // either way.
        std::optional<bool> in;
        if ((ge && !*ge) || (le && !*le)) in = false;
        else if (ge && le) in = true;
        // Only a decided result is flipped, so NOT BETWEEN stays unknown where BETWEEN is.
        if (in && e.negated) in = !*in;
        return filter_tri(in);
      }
      case ExprKind::in_list: {
        CORVANE_ASSIGN_OR_RETURN(auto v, eval(e.args[0], r));
        if (filter_is_null(v)) return FilterValue{FilterNull{}};
        // A null item matters only if no item matches: 3 IN (3, NULL) is true, while 3 IN (1,
        // NULL) is null, and so is 3 NOT IN (1, NULL).
        bool saw_null = false;
        // Item 0 is the tested value, so the list starts at 1. The first match returns at once and
        // later items are not evaluated.
        for (std::size_t i = 1; i < e.args.size(); ++i) {
          CORVANE_ASSIGN_OR_RETURN(auto item, eval(e.args[i], r));
          CORVANE_ASSIGN_OR_RETURN(auto c, filter_compare(v, item));
          if (!c) saw_null = true;
          else if (*c == 0) return FilterValue{!e.negated};
        }
        if (saw_null) return FilterValue{FilterNull{}};
        // No item matched and none was null, so IN is false and NOT IN is true, which is the value
        // of negated itself.
        return FilterValue{e.negated};
      }
      case ExprKind::like: {
        CORVANE_ASSIGN_OR_RETURN(auto v, eval(e.args[0], r));
        CORVANE_ASSIGN_OR_RETURN(auto p, eval(e.args[1], r));
        // Null is handled before the type check, so a null operand gives unknown rather than the
        // text error.
        if (filter_is_null(v) || filter_is_null(p)) return FilterValue{FilterNull{}};
        auto* sv = std::get_if<std::string>(&v);
        auto* sp = std::get_if<std::string>(&p);
        if (!sv || !sp) return filter_error("LIKE needs text operands");
        char escape = 0;
        if (e.args.size() > 2) {
          CORVANE_ASSIGN_OR_RETURN(auto esc, eval(e.args[2], r));
          if (auto* s = std::get_if<std::string>(&esc); s && s->size() == 1) escape = (*s)[0];
        }
        bool m = sql_like_match(*sv, *sp, e.case_insensitive, escape);
        return FilterValue{e.negated ? !m : m};
      }
      default: break;
    }
    return filter_error(fmt::format("filter expression '{}' is not supported", sql::render_expr(e)));
  }

};

const sql::Expr& Filter::expression() const { return impl_->expr; }

namespace {

// Filters parsed lately, by text. Scans repeat their filter texts (a
// statement run again, a lookup per item of a report), and parsing costs
// as much as a selective scan's reads. Filters are immutable, so one parse
// serves every scan with that text. Thread-safe.
class FilterParseCache {
 public:
  // A function-local static is built on first use, and the language makes that initialisation safe
  // when several threads arrive together.
  static FilterParseCache& instance() {
    static FilterParseCache cache;
    return cache;
  }
  // Long texts (a filter over many keys) are rarely repeated; they are not kept.
  static bool worth_keeping(std::string_view text) { return text.size() <= kLongestText; }
  // Returns a copy made under the lock, since a reference could dangle once another thread's put
  // clears the map. The copy shares the parsed tree through impl_, so the tree itself isn't
  // duplicated.
  std::optional<Filter> find(std::string_view text) {
    std::lock_guard lock(mu_);
    auto it = filters_.find(text);
    if (it == filters_.end()) return std::nullopt;
    return it->second;
  }
  // Two threads may miss on the same text and both parse it. emplace then keeps the entry already
  // there, which is equivalent.
  void put(const Filter& filter) {
    std::lock_guard lock(mu_);
    // Forgetting everything now and then bounds the cache.
    if (filters_.size() >= kMostFilters) filters_.clear();
    filters_.emplace(filter.text(), filter);
  }

 private:
  static constexpr std::size_t kMostFilters = 256;
  static constexpr std::size_t kLongestText = 4096;
  // is_transparent, together with std::equal_to<>, lets find take a string_view without building a
  // std::string for each lookup.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Guards filters_; both find and put hold it for their whole body.
  std::mutex mu_;
  std::unordered_map<std::string, Filter, TextHash, std::equal_to<>> filters_;
};

}  // namespace

// Parsing happens outside the cache lock, so a slow parse doesn't hold up other threads. A failed
// parse returns before put, so errors are not cached and the same bad text is parsed again.
Result<Filter> Filter::parse(std::string_view text) {
  const bool keep = FilterParseCache::worth_keeping(text);
  if (keep) {
    if (std::optional<Filter> cached = FilterParseCache::instance().find(text)) return std::move(*cached);
  }
  auto parsed = sql::parse_expression(text);
  if (!parsed) return std::unexpected(std::move(parsed.error()).with_kind(ErrorKind::invalid_request));
  Filter f;
  auto impl = std::make_shared<Impl>();
  impl->expr = std::move(*parsed);
  // Has to read the tree before impl is moved from on the next line.
  f.columns_ = sql::referenced_column_names(impl->expr);
  f.impl_ = std::move(impl);
  f.text_ = std::string(text);
  // Stored last, once columns_, impl_ and text_ are all set, because the cache hands out copies of
  // exactly this object and uses its text as the key.
  if (keep) FilterParseCache::instance().put(f);
  return f;
}

// Worked out per batch because the unit comes from the batch's schema, not from the filter. A
// microsecond column gives 1000000000 / 1000000 = 1000.
std::int64_t Filter::timestamp_unit_divisor(const arrow::RecordBatch& batch) const {
  // Timestamp literals are compared in the unit of the first timestamp
  // column the predicate reads (nanoseconds when it reads none).
  for (const auto& name : columns_) {
    if (const auto* f = batch.schema()->find(name); f && f->type.id == arrow::TypeId::timestamp)
      return 1000000000LL / arrow::time_unit_per_second(f->type.unit);
  }
  return 1;
}

Result<std::vector<std::uint32_t>> Filter::select(const arrow::RecordBatch& batch) const {
  // An empty result means the columnwise path doesn't handle this case, and the mask from evaluate
  // is used instead.
  if (auto rows = detail::select_filter_columnwise(impl_->expr, batch, timestamp_unit_divisor(batch))) return std::move(*rows);
  CORVANE_ASSIGN_OR_RETURN(auto mask, evaluate(batch));
  // Scanning the mask from the front yields the rows in ascending order. Row numbers are narrowed
  // to 32 bits, so the batch's row count must fit in that range.
  std::vector<std::uint32_t> rows;
  for (std::size_t i = 0; i < mask.size(); ++i)
    if (mask[i]) rows.push_back(static_cast<std::uint32_t>(i));
  return rows;
}

Result<std::vector<bool>> Filter::evaluate(const arrow::RecordBatch& batch) const {
  std::vector<bool> out(static_cast<std::size_t>(batch.num_rows()), false);
  const std::int64_t unit_divisor = timestamp_unit_divisor(batch);
  if (auto columnwise = detail::evaluate_filter_columnwise(impl_->expr, batch, unit_divisor)) return std::move(*columnwise);
  for (std::int64_t i = 0; i < batch.num_rows(); ++i) {
    // An error on one row fails the whole batch, and the flags already set are discarded.
    CORVANE_ASSIGN_OR_RETURN(auto v, impl_->eval(impl_->expr, Impl::Row{batch, i, unit_divisor}));
    // Unknown becomes false only here, at the top of the tree. Doing it inside eval would make NOT
    // turn an unknown into true.
    out[static_cast<std::size_t>(i)] = filter_truth(v).value_or(false);
  }
  return out;
}

}  // namespace corvane::lance
