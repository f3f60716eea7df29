/*
 * Turns a filter expression into one truth byte per row, then into either flags or ascending row
 * numbers. Each entry point builds an Evaluator for its batch and calls truth(), which walks the
 * expression tree. Leaves fetch a column through column() and a constant through literal(), and
 * most of them meet in order(), which yields a three-way result per row; AND, OR and NOT then
 * combine whole vectors. A nullopt from a helper travels straight up, so no partial answer leaves
 * this code. Only kTrue selects a row: false and unknown both drop out at the end.
 */
#include "corvane-lance/src/table/filter_columnar.h"

#include <charconv>
#include <map>
#include <string>
#include <string_view>

#include "corvane-base/src/text.h"
#include "corvane-lance/src/table/filter.h"
#include "corvane-sql/src/parser/expr.h"

namespace corvane::lance::detail {

namespace {

// Three-valued truth per row.
constexpr std::uint8_t kFalse = 0, kTrue = 1, kUnknown = 2;
using Truth = std::vector<std::uint8_t>;
// Three-way comparison per row (-1, 0, 1), or kNoOrder when either side is null.
constexpr std::int8_t kNoOrder = 2;
using Order = std::vector<std::int8_t>;

// `kind` decides which member counts, and the default is SQL null. Read `i` only for
// Kind::integer, since a number that turns out to be floating can leave its leading digits there.
struct Literal {
  enum class Kind : std::uint8_t { null, integer, floating, text, boolean } kind = Kind::null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;
  bool b = false;
};

Literal integer_literal(std::int64_t v) {
  Literal l;
  l.kind = Literal::Kind::integer;
  l.i = v;
  return l;
}

// A column's values read once, in the form the row evaluator compares them.
struct ColumnValues {
  // Picks the member to read: int_values, doubles, texts or bools. Entries of null rows carry no
  // meaning, so `valid` has to decide a row's result.
  enum class Kind : std::uint8_t { integer, floating, text, boolean } kind = Kind::integer;
  const arrow::Array* array = nullptr;
  std::vector<std::uint8_t> valid;
  std::vector<std::int64_t> ints;  // widened copy for narrower integer types
  // Moving a ColumnValues keeps this pointer good because a moved vector keeps its buffer; a copy
  // would still point into the source's `ints`.
  const std::int64_t* int_values = nullptr;  // ints, or the array's own 64-bit values
  std::vector<double> doubles;
  // The views do not own their bytes, so they last only as long as the batch's buffers.
  std::vector<std::string_view> texts;
  std::vector<std::uint8_t> bools;
};

// Widens each slot, those of null rows included, and leaves the masking to `valid`. uint32 fits as
// well, its largest value 4294967295 being far below INT64_MAX.
template <class ArrayT>
void read_ints(const arrow::Array& a, std::vector<std::int64_t>* out) {
  auto typed = a.as<ArrayT>();
  const auto* raw = typed->raw_values();
  out->resize(static_cast<std::size_t>(a.length()));
  for (std::int64_t i = 0; i < a.length(); ++i) (*out)[static_cast<std::size_t>(i)] = static_cast<std::int64_t>(raw[i]);
}

// Gives nullopt for a type without a case below and for a uint64 array holding a value that int64
// cannot. Validity is filled before the switch because the uint64 and text cases consult it.
std::optional<ColumnValues> read_column(const arrow::Array& a) {
  using arrow::TypeId;
  ColumnValues c;
  c.array = &a;
  const auto n = static_cast<std::size_t>(a.length());
  if (a.null_count() == 0) {
    c.valid.assign(n, 1);
  } else {
    c.valid.resize(n);
    for (std::size_t i = 0; i < n; ++i) c.valid[i] = a.is_valid(static_cast<std::int64_t>(i)) ? 1 : 0;
  }
  switch (a.type_id()) {
    case TypeId::int8: read_ints<arrow::Int8Array>(a, &c.ints); break;
    case TypeId::int16: read_ints<arrow::Int16Array>(a, &c.ints); break;
    case TypeId::int32: read_ints<arrow::Int32Array>(a, &c.ints); break;
    case TypeId::int64: c.int_values = a.as<arrow::Int64Array>()->raw_values(); break;
    case TypeId::uint8: read_ints<arrow::UInt8Array>(a, &c.ints); break;
    case TypeId::uint16: read_ints<arrow::UInt16Array>(a, &c.ints); break;
    case TypeId::uint32: read_ints<arrow::UInt32Array>(a, &c.ints); break;
    case TypeId::timestamp: c.int_values = a.as<arrow::TimestampArray>()->raw_values(); break;
    case TypeId::date32: read_ints<arrow::Date32Array>(a, &c.ints); break;
    case TypeId::uint64: {
      // Values past INT64_MAX compare as doubles row by row; leave those batches alone.
      const auto* raw = a.as<arrow::UInt64Array>()->raw_values();
      c.ints.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        // Null slots are left out of the test: whatever bits they hold must not make the whole
        // batch decline.
        if (c.valid[i] && raw[i] > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        c.ints[i] = static_cast<std::int64_t>(raw[i]);
      }
      break;
    }
    case TypeId::float32: {
      c.kind = ColumnValues::Kind::floating;
      const auto* raw = a.as<arrow::Float32Array>()->raw_values();
      // Widening is exact but does not restore the decimal: a stored float32 0.1 becomes about
      // 0.1000000015 and so orders above a literal 0.1.
      c.doubles.assign(raw, raw + n);
      break;
    }
    case TypeId::float64: {
      c.kind = ColumnValues::Kind::floating;
      const auto* raw = a.as<arrow::Float64Array>()->raw_values();
      c.doubles.assign(raw, raw + n);
      break;
    }
    case TypeId::utf8:
    case TypeId::large_utf8:
    case TypeId::binary:
    case TypeId::large_binary: {
      c.kind = ColumnValues::Kind::text;
      auto view = *a.as<arrow::AnyBinaryArray>();
      c.texts.resize(n);
      for (std::size_t i = 0; i < n; ++i)
        if (c.valid[i]) c.texts[i] = view.view(static_cast<std::int64_t>(i));
      break;
    }
    case TypeId::boolean: {
      c.kind = ColumnValues::Kind::boolean;
      auto typed = a.as<arrow::BooleanArray>();
      c.bools.resize(n);
      for (std::size_t i = 0; i < n; ++i) c.bools[i] = typed->value(static_cast<std::int64_t>(i)) ? 1 : 0;
      break;
    }
    default: return std::nullopt;
  }
  // Done last, once `ints` has its final size, because a resize could move the buffer. The int64
  // and timestamp cases have already pointed at the array and need no copy.
  if (c.kind == ColumnValues::Kind::integer && !c.int_values) c.int_values = c.ints.data();
  return c;
}

// The number must use up the whole text: "12" gives 12, while "12kg" stops at the k and gives
// nullopt. A leading space is refused too, as from_chars skips none.
std::optional<double> parse_double(std::string_view s) {
  double d = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), d);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return d;
}

// Holds the batch by reference, so the batch must outlive it. Lookups fill a cache, so one
// instance must not be shared between threads without a lock.
class Evaluator {
 public:
  Evaluator(const arrow::RecordBatch& batch, std::int64_t unit_divisor)
      : batch_(batch), rows_(static_cast<std::size_t>(batch.num_rows())), unit_divisor_(unit_divisor) {}

  std::optional<Truth> truth(const sql::Expr& e) {
    using sql::ExprKind;
    switch (e.kind) {
      case ExprKind::nested: return truth(e.args[0]);
      case ExprKind::column: {
        auto* c = column(e);
        if (!c || c->kind != ColumnValues::Kind::boolean) return std::nullopt;
        Truth t(rows_);
        // A null is unknown rather than false, which matters under NOT: false would turn into true
        // and select the row.
        for (std::size_t i = 0; i < rows_; ++i) t[i] = c->valid[i] ? c->bools[i] : kUnknown;
        return t;
      }
      case ExprKind::unary: {
        if (e.op != "NOT" && e.op != "not") return std::nullopt;
        auto t = truth(e.args[0]);
        if (!t) return std::nullopt;
        // Xor with 1 swaps 0 and 1. Unknown is kept apart because 2 ^ 1 is 3, which is no truth
        // value.
        for (auto& v : *t) v = v == kUnknown ? kUnknown : static_cast<std::uint8_t>(v ^ 1);
        return t;
      }
      case ExprKind::binary: {
        std::string op = ascii_lower(e.op);
        if (op == "and" || op == "or") return connective(e, op == "and");
        return comparison(e, op);
      }
      case ExprKind::is_check: return is_check(e);
      case ExprKind::between: return between(e);
      case ExprKind::in_list: return in_list(e);
      case ExprKind::like: return like(e);
      default: return std::nullopt;
    }
  }

 private:
  // Looks a column up by the last part of its name, so `t.a` and `a` share one cache entry. The
  // pointer stays good while other columns are added, because std::map does not move its nodes.
  ColumnValues* column(const sql::Expr& e) {
    if (e.kind != sql::ExprKind::column || e.parts.empty()) return nullptr;
    const std::string& name = e.parts.back().value;
    auto it = columns_.find(name);
    // An empty entry is a remembered refusal: an absent or unsupported column is not looked up or
    // read again.
    if (it != columns_.end()) return it->second ? &*it->second : nullptr;
    std::optional<ColumnValues> values;
    if (const arrow::Array* a = batch_.column_by_name(name)) values = read_column(*a);
    auto& slot = columns_[name];
    slot = std::move(values);
    return slot ? &*slot : nullptr;
  }

  // Folds a constant expression into one Literal. A null constant is a Literal of kind null,
  // whereas nullopt means the expression is not a constant handled here; callers must keep the two
  // apart.
  std::optional<Literal> literal(const sql::Expr& e) {
    using sql::ExprKind;
    switch (e.kind) {
      case ExprKind::nested: return literal(e.args[0]);
      case ExprKind::literal: {
        Literal l;
        switch (e.literal_kind) {
          case sql::LiteralKind::null: return l;
          case sql::LiteralKind::boolean:
            l.kind = Literal::Kind::boolean;
            l.b = e.text == "true" || e.text == "TRUE";
            return l;
          case sql::LiteralKind::string:
            l.kind = Literal::Kind::text;
            l.s = e.text;
            return l;
          case sql::LiteralKind::number: {
            // Integer first, and only if it uses all the digits. "2.5" stops at the point and
            // 9223372036854775808 is out of range, so both go on to the double parse below.
            auto r = std::from_chars(e.text.data(), e.text.data() + e.text.size(), l.i);
            if (r.ec == std::errc() && r.ptr == e.text.data() + e.text.size()) {
              l.kind = Literal::Kind::integer;
              return l;
            }
            auto rd = std::from_chars(e.text.data(), e.text.data() + e.text.size(), l.d);
            if (rd.ec != std::errc()) return std::nullopt;
            l.kind = Literal::Kind::floating;
            return l;
          }
        }
        return std::nullopt;
      }
      case ExprKind::unary: {
        if (e.op == "NOT" || e.op == "not") return std::nullopt;
        auto v = literal(e.args[0]);
        if (!v || e.op != "-") return v;
        // INT64_MIN has no positive counterpart, so it fails this test and ends in the nullopt
        // branch, as text and booleans do. A null stays null under minus.
        if (v->kind == Literal::Kind::integer && v->i != INT64_MIN) v->i = -v->i;
        else if (v->kind == Literal::Kind::floating) v->d = -v->d;
        else if (v->kind != Literal::Kind::null) return std::nullopt;
        return v;
      }
      case ExprKind::typed_string:
      case ExprKind::cast: {
        std::optional<Literal> inner;
        if (e.kind == ExprKind::typed_string) {
          inner = Literal{};
          inner->kind = Literal::Kind::text;
          inner->s = e.text;
        }
        else {
          inner = literal(e.args[0]);
        }
        if (!inner) return std::nullopt;
        std::string type = ascii_lower(e.data_type.name);
        if ((type.rfind("timestamp", 0) == 0 || type == "date") && inner->kind == Literal::Kind::text) {
          auto ns = parse_timestamp_text_ns(inner->s);
          if (!ns) return std::nullopt;
          // The instant becomes a plain integer to compare with raw column values. With a divisor
          // of 1000000, 1500000000 ns becomes 1500.
          return integer_literal(*ns / unit_divisor_);
        }
        return inner;
      }
      default: return std::nullopt;
    }
  }

  // The order of each row of `c` against `l`, where every row compares
  // without error; nullopt otherwise.
  std::optional<Order> order(const ColumnValues& c, const Literal& l) {
    // Every row starts without an order and `fill` overwrites only valid ones, so a null literal
    // can return at once, whatever the column's kind.
    Order o(rows_, kNoOrder);
    if (l.kind == Literal::Kind::null) return o;
    auto fill = [&](auto&& cmp) {
      for (std::size_t i = 0; i < rows_; ++i)
        if (c.valid[i]) o[i] = cmp(i);
    };
    switch (c.kind) {
      case ColumnValues::Kind::integer:
      case ColumnValues::Kind::floating: {
        const bool ints = c.kind == ColumnValues::Kind::integer;
        // Two integers are compared as integers, because a double cannot tell 9007199254740993
        // from 9007199254740992. The expression gives 1 - 0 = 1 for 7 against 5, and 0 - 1 = -1
        // for 3 against 5.
        if (ints && l.kind == Literal::Kind::integer) {
          const std::int64_t k = l.i;
          fill([&](std::size_t i) { return static_cast<std::int8_t>((c.int_values[i] > k) - (c.int_values[i] < k)); });
          return o;
        }
        double k = 0;
        if (l.kind == Literal::Kind::integer) k = static_cast<double>(l.i);
        else if (l.kind == Literal::Kind::floating) k = l.d;
        else if (l.kind == Literal::Kind::text) {
          // Text against a number is read as a number, so '5' compares as 5.0. Text such as
          // '2024-01-01' stops at the first dash and declines the batch.
          auto d = parse_double(l.s);
          if (!d) return std::nullopt;
          k = *d;
        } else {
          return std::nullopt;
        }
        if (ints) fill([&](std::size_t i) {
          double v = static_cast<double>(c.int_values[i]);
          return static_cast<std::int8_t>((v > k) - (v < k));
        });
        else fill([&](std::size_t i) { return static_cast<std::int8_t>((c.doubles[i] > k) - (c.doubles[i] < k)); });
        return o;
      }
      case ColumnValues::Kind::text: {
        if (l.kind != Literal::Kind::text) return std::nullopt;
        std::string_view k = l.s;
        fill([&](std::size_t i) {
          // compare() promises only a sign, so the result is reduced to -1, 0 or 1; a raw 2 would
          // read as kNoOrder. The order is by bytes, which puts 'B' before 'a'.
          int r = c.texts[i].compare(k);
          return static_cast<std::int8_t>((r > 0) - (r < 0));
        });
        return o;
      }
      case ColumnValues::Kind::boolean: {
        if (l.kind != Literal::Kind::boolean) return std::nullopt;
        const int k = l.b ? 1 : 0;
        fill([&](std::size_t i) { return static_cast<std::int8_t>((c.bools[i] > k) - (c.bools[i] < k)); });
        return o;
      }
    }
    return std::nullopt;
  }

  // Both sides are evaluated in full, so a side that declines makes the whole connective decline
  // even if the other would settle every row.
  std::optional<Truth> connective(const sql::Expr& e, bool is_and) {
    auto a = truth(e.args[0]);
    if (!a) return std::nullopt;
    auto b = truth(e.args[1]);
    if (!b) return std::nullopt;
    // One decisive side settles the row even beside an unknown: false AND unknown is false, true
    // OR unknown is true. If neither side is decisive or unknown, both hold the same value and x
    // stands for both.
    const std::uint8_t decisive = is_and ? kFalse : kTrue;
    for (std::size_t i = 0; i < rows_; ++i) {
      std::uint8_t x = (*a)[i], y = (*b)[i];
      (*a)[i] = (x == decisive || y == decisive) ? decisive : (x == kUnknown || y == kUnknown) ? kUnknown : x;
    }
    return a;
  }

  std::optional<Truth> comparison(const sql::Expr& e, const std::string& op) {
    // column <op> literal, or literal <op> column with the order reversed.
    bool reversed = false;
    const sql::Expr* col = &e.args[0];
    const sql::Expr* lit = &e.args[1];
    if (col->kind != sql::ExprKind::column) {
      std::swap(col, lit);
      reversed = true;
    }
    // Two columns, or none directly on either side, are declined. A column in parentheses counts
    // as none here, since its node is `nested`.
    if (col->kind != sql::ExprKind::column || lit->kind == sql::ExprKind::column) return std::nullopt;
    ColumnValues* c = column(*col);
    if (!c) return std::nullopt;
    auto l = literal(*lit);
    if (!l) return std::nullopt;
    // Text compared with a timestamp column is an instant in its unit.
    const auto& type = c->array->type();
    // This uses the column's own unit, not unit_divisor_: for milliseconds the divisor is
    // 1000000000 / 1000 = 1000000. It must precede the integer test below, which then takes the
    // fast pass.
    if (l->kind == Literal::Kind::text && type.id == arrow::TypeId::timestamp) {
      auto ns = parse_timestamp_text_ns(l->s);
      if (!ns) return std::nullopt;
      *l = integer_literal(*ns / (1000000000LL / arrow::time_unit_per_second(type.unit)));
    }
    // The operator becomes the set of orders that satisfy it, so one loop serves all six
    // comparisons.
    int want_lt = 0, want_eq = 0, want_gt = 0;
    if (op == "=" || op == "==") want_eq = 1;
    else if (op == "<>" || op == "!=") want_lt = want_gt = 1;
    else if (op == "<") want_lt = 1;
    else if (op == "<=") want_lt = want_eq = 1;
    else if (op == ">") want_gt = 1;
    else if (op == ">=") want_gt = want_eq = 1;
    else return std::nullopt;
    // `5 < x` arrives as want_lt for the literal's side; swapped, it asks for x > 5. Equality
    // needs no change.
    if (reversed) std::swap(want_lt, want_gt);
    if (c->kind == ColumnValues::Kind::integer && l->kind == Literal::Kind::integer) {
      // The common case in one branch-free pass.
      const std::int64_t k = l->i;
      const std::int64_t* v = c->int_values;
      const std::uint8_t* valid = c->valid.data();
      Truth t(rows_);
      for (std::size_t i = 0; i < rows_; ++i) {
        // Computed for null rows as well, from whatever their slot holds; the next line replaces
        // that result with kUnknown.
        std::uint8_t hit = static_cast<std::uint8_t>((want_lt & (v[i] < k)) | (want_eq & (v[i] == k)) | (want_gt & (v[i] > k)));
        t[i] = valid[i] ? hit : kUnknown;
      }
      return t;
    }
    auto o = order(*c, *l);
    if (!o) return std::nullopt;
    // Indexed by order + 1, so `>=` gives {0, 1, 1}. kNoOrder would index past the end and is
    // tested first.
    const std::uint8_t map[3] = {static_cast<std::uint8_t>(want_lt), static_cast<std::uint8_t>(want_eq),
                                 static_cast<std::uint8_t>(want_gt)};
    Truth t(rows_);
    for (std::size_t i = 0; i < rows_; ++i) t[i] = (*o)[i] == kNoOrder ? kUnknown : map[(*o)[i] + 1];
    return t;
  }

  // The result is two-valued: an IS check answers true or false for null rows too.
  std::optional<Truth> is_check(const sql::Expr& e) {
    std::string what = ascii_lower(e.op);
    Truth t(rows_);
    // For a readable column of whatever kind, validity alone answers the null test. IS TRUE and IS
    // FALSE, or an operand that is not a column, go through truth() below.
    if (ColumnValues* c = column(e.args[0]); c && (what == "null" || what == "unknown")) {
      for (std::size_t i = 0; i < rows_; ++i) t[i] = static_cast<std::uint8_t>((c->valid[i] == 0) != e.negated);
      return t;
    }
    auto v = truth(e.args[0]);
    if (!v) return std::nullopt;
    std::uint8_t match = 0;
    if (what == "null" || what == "unknown") match = kUnknown;
    else if (what == "true") match = kTrue;
    else if (what == "false") match = kFalse;
    else return std::nullopt;
    // The != inverts the match when negated: for IS NOT TRUE, an unknown row gives false != true,
    // which is true.
    for (std::size_t i = 0; i < rows_; ++i) t[i] = static_cast<std::uint8_t>(((*v)[i] == match) != e.negated);
    return t;
  }

  // Works as x >= low AND x <= high, each bound ordered on its own. Plain text bounds on a
  // timestamp column are not read as instants here, unlike in comparison().
  std::optional<Truth> between(const sql::Expr& e) {
    ColumnValues* c = column(e.args[0]);
    if (!c) return std::nullopt;
    auto lo = literal(e.args[1]), hi = literal(e.args[2]);
    if (!lo || !hi) return std::nullopt;
    auto o1 = order(*c, *lo), o2 = order(*c, *hi);
    if (!o1 || !o2) return std::nullopt;
    Truth t(rows_);
    for (std::size_t i = 0; i < rows_; ++i) {
      std::int8_t a = (*o1)[i], b = (*o2)[i];
      // One failed bound makes the row false even if the other bound is null. 3 BETWEEN 5 AND NULL
      // is false, so NOT BETWEEN is true; 7 BETWEEN 5 AND NULL stays unknown either way.
      bool ge_false = a != kNoOrder && a < 0, le_false = b != kNoOrder && b > 0;
      std::uint8_t in;
      if (ge_false || le_false) in = kFalse;
      else if (a != kNoOrder && b != kNoOrder) in = kTrue;
      else in = kUnknown;
      if (in != kUnknown && e.negated) in ^= 1;
      t[i] = in;
    }
    return t;
  }

  // Goes item by item over the whole column. A single item that cannot be ordered against the
  // column declines the list, even if other items would match.
  std::optional<Truth> in_list(const sql::Expr& e) {
    ColumnValues* c = column(e.args[0]);
    if (!c) return std::nullopt;
    // Per row: 1 matched, 2 some item was null, 0 neither.
    std::vector<std::uint8_t> state(rows_, 0);
    for (std::size_t k = 1; k < e.args.size(); ++k) {
      auto l = literal(e.args[k]);
      if (!l) return std::nullopt;
      auto o = order(*c, *l);
      if (!o) return std::nullopt;
      for (std::size_t i = 0; i < rows_; ++i) {
        // A match is final, but a null item is not: for 3 IN (NULL, 3) the state goes from 2 to 1.
        if (state[i] == 1) continue;
        if ((*o)[i] == kNoOrder) state[i] = 2;
        else if ((*o)[i] == 0) state[i] = 1;
      }
    }
    Truth t(rows_);
    for (std::size_t i = 0; i < rows_; ++i) {
      // Without a match, a null item leaves the row unknown, so 4 NOT IN (3, NULL) is not
      // selected.
      if (!c->valid[i]) t[i] = kUnknown;
      else if (state[i] == 1) t[i] = e.negated ? kFalse : kTrue;
      else if (state[i] == 2) t[i] = kUnknown;
      else t[i] = e.negated ? kTrue : kFalse;
    }
    return t;
  }

  std::optional<Truth> like(const sql::Expr& e) {
    ColumnValues* c = column(e.args[0]);
    if (!c || c->kind != ColumnValues::Kind::text) return std::nullopt;
    auto p = literal(e.args[1]);
    if (!p) return std::nullopt;
    char escape = 0;
    if (e.args.size() > 2) {
      auto esc = literal(e.args[2]);
      if (!esc) return std::nullopt;
      if (esc->kind == Literal::Kind::text && esc->s.size() == 1) escape = esc->s[0];
    }
    // Null rows keep this initial kUnknown under LIKE and NOT LIKE alike, and a null pattern
    // leaves it for all rows.
    Truth t(rows_, kUnknown);
    if (p->kind == Literal::Kind::null) return t;
    if (p->kind != Literal::Kind::text) return std::nullopt;
    for (std::size_t i = 0; i < rows_; ++i) {
      if (!c->valid[i]) continue;
      bool m = sql_like_match(c->texts[i], p->s, e.case_insensitive, escape);
      t[i] = static_cast<std::uint8_t>(m != e.negated);
    }
    return t;
  }

  const arrow::RecordBatch& batch_;
  // The length of each Truth and Order vector; loops index column values up to it, so columns must
  // be as long as the batch.
  std::size_t rows_;
  std::int64_t unit_divisor_;
  std::map<std::string, std::optional<ColumnValues>, std::less<>> columns_;
};

}  // namespace

std::optional<std::vector<bool>> evaluate_filter_columnwise(const sql::Expr& expr, const arrow::RecordBatch& batch,
                                                            std::int64_t unit_divisor) {
  Evaluator evaluator(batch, unit_divisor);
  auto t = evaluator.truth(expr);
  if (!t) return std::nullopt;
  std::vector<bool> out(t->size());
  const std::uint8_t* truth = t->data();
  // `out` starts all false, so unknown rows need no write.
  for (std::size_t i = 0; i < t->size(); ++i)
    if (truth[i] == kTrue) out[i] = true;
  return out;
}

std::optional<std::vector<std::uint32_t>> select_filter_columnwise(const sql::Expr& expr, const arrow::RecordBatch& batch,
                                                                   std::int64_t unit_divisor) {
  Evaluator evaluator(batch, unit_divisor);
  auto t = evaluator.truth(expr);
  if (!t) return std::nullopt;
  std::vector<std::uint32_t> out(t->size());
  const std::uint8_t* truth = t->data();
  std::size_t n = 0;
  for (std::size_t i = 0; i < t->size(); ++i) {
    // Writes each index and advances only past true rows, which avoids a branch. Truth {0, 1, 2,
    // 1} writes 0, then 1 over it, then 2, then 3 over that, leaving {1, 3}. n does not exceed i,
    // so the write stays in bounds.
    out[n] = static_cast<std::uint32_t>(i);
    n += truth[i] == kTrue;
  }
  out.resize(n);
  return out;
}

}  // namespace corvane::lance::detail
