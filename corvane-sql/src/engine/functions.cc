/*
 * Implements a set of SQL functions as SQLite callbacks and registers on a connection just those
 * whose names occur in a given statement. Callbacks read their arguments through a few value
 * helpers and reach the ExecContext, which holds the memory pool and the recorded error, through
 * SQLite's user data. JSON results travel between functions as blobs that start with kJsonTag, so
 * a function can tell JSON from ordinary text. Aggregates collect owned copies of rows in an
 * AggState that the final callback sorts, reduces and frees. The table built by pack() drives
 * registration, and a small hash index over it makes scanning the statement cheap. Registration
 * has to run before the statement is prepared, because SQLite resolves function names at that
 * point.
 */
#include "corvane-sql/src/engine/functions.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvane-arrow/src/compute/display.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/value.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"
#include "corvane-sql/src/engine/callback_guard.h"
#include "corvane-sql/src/engine/geometry_functions.h"
#include "corvane-sql/src/engine/value.h"

namespace corvane::sql {
namespace functions_detail {

// Works because register_functions_named_in passes the ExecContext as user data for each function
// it creates. A function registered with other user data must not call this.
ExecContext* ctx_of(sqlite3_context* ctx) { return static_cast<ExecContext*>(sqlite3_user_data(ctx)); }

// Reports a failure twice: the Error itself goes to the ExecContext, and its text becomes the
// SQLite error of the running call. A callback should return right after this without setting
// another result.
void raise(sqlite3_context* ctx, Error error) {
  // The text is taken before the move, since the Error can't be relied on afterwards. SQLite
  // copies the message, so the local string may die on return.
  const std::string text = error.to_string();
  ctx_of(ctx)->record_error(std::move(error));
  sqlite3_result_error(ctx, text.c_str(), -1);
}

// Views the value as UTF-8 text without copying. The view belongs to the SQLite value, so it must
// not outlive the callback or a later conversion of the same value. SQL NULL gives an empty view,
// just like an empty string, so callers that must tell them apart test the type first.
std::string_view text_of(sqlite3_value* v) {
  // The pointer is fetched before the length: asking for text may convert the value (the integer
  // 42 becomes "42"), and sqlite3_value_bytes then reports the size of the converted form.
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}
// Same lifetime rule as text_of. SQLite returns a null pointer for a zero-length blob, which
// becomes an empty view here.
std::string_view blob_of(sqlite3_value* v) {
  const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_value_bytes(v))) : std::string_view();
}

// JSON text of a value that holds JSON (tagged blob or text); nullopt for NULL.
std::optional<std::string> json_text_of(sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return std::nullopt;
    case SQLITE_BLOB: return std::string(json_blob_text(blob_of(v)));
    // Numbers are converted to text by SQLite, so the integer 42 is read as the JSON text 42.
    default: return std::string(text_of(v));
  }
}

// Tagging the result is what lets append_json_value nest it as JSON later instead of quoting it as
// a string. The buffer is local, so SQLite is told to make its own copy.
void result_json(sqlite3_context* ctx, std::string_view json_text) {
  std::string b(kJsonTag);
  b += json_text;
  sqlite3_result_blob64(ctx, b.data(), b.size(), SQLITE_TRANSIENT);
}

// Appends the JSON form of an SQL value.
void append_json_value(std::string& out, sqlite3_value* v) {
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: out += "null"; break;
    case SQLITE_INTEGER: out += std::to_string(sqlite3_value_int64(v)); break;
    case SQLITE_FLOAT: {
      const double d = sqlite3_value_double(v);
      // JSON has no notation for infinity or NaN, so non-finite numbers are written as null.
      out += std::isfinite(d) ? json::format_double(d) : "null";
      break;
    }
    // Text is quoted even when it looks like JSON: the text [1] becomes the string "[1]", while a
    // tagged blob holding [1] is embedded as an array.
    case SQLITE_TEXT: json::append_quoted(out, text_of(v)); break;
    default: {
      const std::string_view b = blob_of(v);
      if (is_json_blob(b)) out += json_blob_text(b);
      else json::append_quoted(out, b);
    }
  }
}

// An owned copy of an SQL value, for aggregate state.
struct Held {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  std::string s;

  static Held of(sqlite3_value* v) {
    Held h;
    // The type is read before the content, because fetching text or blob can convert the value and
    // make its type unreliable.
    h.type = sqlite3_value_type(v);
    if (h.type == SQLITE_INTEGER) h.i = sqlite3_value_int64(v);
    else if (h.type == SQLITE_FLOAT) h.d = sqlite3_value_double(v);
    else if (h.type == SQLITE_TEXT) h.s = std::string(text_of(v));
    else if (h.type == SQLITE_BLOB) h.s = std::string(blob_of(v));
    return h;
  }
  // An estimate for the memory pool: the struct plus the string's length, not its capacity or the
  // vector around it.
  std::size_t bytes() const { return sizeof(Held) + s.size(); }
  // Follows the same rules as append_json_value, so an aggregated value looks the same as one
  // passed to cv_make_array. A change to one belongs in the other too.
  void append_json(std::string& out) const {
    switch (type) {
      case SQLITE_NULL: out += "null"; break;
      case SQLITE_INTEGER: out += std::to_string(i); break;
      case SQLITE_FLOAT: out += std::isfinite(d) ? json::format_double(d) : "null"; break;
      case SQLITE_TEXT: json::append_quoted(out, s); break;
      default:
        if (is_json_blob(s)) out += json_blob_text(s);
        else json::append_quoted(out, s);
    }
  }
  // SQLite's ordering: NULL < numbers < text < blob.
  static int compare(const Held& a, const Held& b) {
    auto rank = [](int t) { return t == SQLITE_NULL ? 0 : (t == SQLITE_INTEGER || t == SQLITE_FLOAT) ? 1 : t == SQLITE_TEXT ? 2 : 3; };
    const int ra = rank(a.type), rb = rank(b.type);
    if (ra != rb) return ra < rb ? -1 : 1;
    if (ra == 0) return 0;
    if (ra == 1) {
      // Two integers are compared exactly. Going through double would make neighbours above 2^53
      // look equal, so only mixed or float pairs take that path.
      if (a.type == SQLITE_INTEGER && b.type == SQLITE_INTEGER) return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
      const double x = a.type == SQLITE_INTEGER ? static_cast<double>(a.i) : a.d;
      const double y = b.type == SQLITE_INTEGER ? static_cast<double>(b.i) : b.d;
      return x < y ? -1 : x > y ? 1 : 0;
    }
    // A bytewise comparison, with no collation: "Z" sorts before "a".
    const int c = a.s.compare(b.s);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
};

// ---------------------------------------------------------------- aggregates

struct AggState {
  std::vector<std::vector<Held>> rows;  // value first, then sort keys
  std::vector<int> flags;               // per key: bit0 desc, bit1 nulls first
  // The sum of the bytes granted by the pool, so that the release gives back exactly what was
  // taken.
  std::uint64_t reserved = 0;
  // Set once an error was raised; later steps then return at once and the final produces no
  // result.
  bool failed = false;
};

// SQLite's aggregate memory is raw zeroed bytes that it frees without running destructors, so it
// holds just a pointer to a heap object. With create false the requested size is 0, and SQLite
// returns null if no step ever ran, which is how a final detects an empty group. With create true,
// null means SQLite could not allocate.
AggState* agg_state(sqlite3_context* ctx, bool create) {
  auto** slot = static_cast<AggState**>(sqlite3_aggregate_context(ctx, create ? sizeof(AggState*) : 0));
  if (!slot) return nullptr;
  if (!*slot && create) *slot = new AggState();
  return *slot;
}

// Callers reserve before they store a row, so the pool can refuse growth beforehand. On refusal
// the error is already raised and the caller only has to return; earlier reservations stay counted
// until the final releases them.
bool agg_reserve(sqlite3_context* ctx, AggState* st, std::size_t bytes) {
  ExecContext* ec = ctx_of(ctx);
  if (!ec->pool->try_reserve(bytes)) {
    st->failed = true;
    raise(ctx, memory_limit_error(bytes, *ec->pool));
    return false;
  }
  st->reserved += bytes;
  return true;
}

// The pool is released first because the amount lives in the state being deleted. After this the
// slot in SQLite's memory dangles, so nothing may call agg_state for the group again.
void agg_free(sqlite3_context* ctx, AggState* st) {
  if (!st) return;
  ctx_of(ctx)->pool->release(st->reserved);
  delete st;
}

// Frees an aggregate's state when its final returns or throws: SQLite calls
// the final exactly once.
struct AggStateRelease {
  sqlite3_context* ctx;
  AggState* st;
  ~AggStateRelease() { agg_free(ctx, st); }
};

// Takes the value, then pairs of sort key and flags. With five arguments, argv[1] and argv[3] are
// keys and argv[2] and argv[4] their flags; with one argument there are no keys and the input
// order is kept.
void array_agg_step(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  AggState* st = agg_state(ctx, true);
  if (!st || st->failed) return;
  std::vector<Held> row;
  row.push_back(Held::of(argv[0]));
  std::size_t bytes = row[0].bytes();
  for (int i = 1; i + 1 < argc; i += 2) {
    row.push_back(Held::of(argv[i]));
    bytes += row.back().bytes();
    // Flags are read from the first row only and apply to the whole group, so they are expected to
    // be the same for each row. Rows and flags then line up: key k is row[k + 1].
    if (st->rows.empty()) st->flags.push_back(sqlite3_value_int(argv[i + 1]));
  }
  if (!agg_reserve(ctx, st, bytes)) return;
  st->rows.push_back(std::move(row));
}

void array_agg_final(sqlite3_context* ctx) {
  AggState* st = agg_state(ctx, false);
  if (!st) {
    // A group without rows gives SQL NULL rather than an empty array.
    sqlite3_result_null(ctx);  // no input rows
    return;
  }
  // Declared before any work that may throw, so the state and its reservation are released on
  // every path out of here.
  AggStateRelease release{ctx, st};
  if (!st->failed) {
    if (!st->flags.empty()) {
      // Stable sorting keeps rows with equal keys in arrival order.
      std::stable_sort(st->rows.begin(), st->rows.end(), [&](const std::vector<Held>& a, const std::vector<Held>& b) {
        for (std::size_t k = 0; k < st->flags.size(); ++k) {
          const Held& x = a[k + 1];
          const Held& y = b[k + 1];
          const bool desc = st->flags[k] & 1, nulls_first = st->flags[k] & 2;
          const bool xn = x.type == SQLITE_NULL, yn = y.type == SQLITE_NULL;
          // NULLs are settled before the direction is applied, so bit0 never moves them. Flags 1
          // sorts 1, NULL, 3 as 3, 1, NULL, and flags 3 sorts them as NULL, 3, 1. Two NULLs tie
          // and the next key decides.
          if (xn || yn) {
            if (xn && yn) continue;
            return xn ? nulls_first : !nulls_first;
          }
          int c = Held::compare(x, y);
          if (desc) c = -c;
          if (c != 0) return c < 0;
        }
        return false;
      });
    }
    std::string out = "[";
    for (std::size_t i = 0; i < st->rows.size(); ++i) {
      if (i) out += ",";
      st->rows[i][0].append_json(out);
    }
    out += "]";
    result_json(ctx, out);
  }
}

// Collects the numeric values of a group as doubles, skipping NULLs. The percentile argument is
// read once, at the first row with a usable value, and ignored afterwards.
void percentile_step(sqlite3_context* ctx, int, sqlite3_value** argv) {
  AggState* st = agg_state(ctx, true);
  if (!st || st->failed) return;
  const int t = sqlite3_value_type(argv[0]);
  if (t == SQLITE_NULL) return;
  if (t != SQLITE_INTEGER && t != SQLITE_FLOAT) {
    st->failed = true;
    raise(ctx, Error(ErrorKind::invalid_request, "approx_percentile_cont requires a numeric value"));
    return;
  }
  if (st->flags.empty()) {
    const double p = sqlite3_value_double(argv[1]);
    // Written as a negated range test so that a NaN, which fails both comparisons, would be
    // rejected as well.
    if (!(p >= 0 && p <= 1)) {
      st->failed = true;
      raise(ctx, Error(ErrorKind::invalid_request, "Percentile value must be between 0.0 and 1.0 inclusive"));
      return;
    }
    // The entry's value is not used; a non-empty flags vector tells later steps that row 0 is in
    // place.
    st->flags.push_back(0);
    Held ph;
    ph.type = SQLITE_FLOAT;
    ph.d = p;
    st->rows.push_back({ph});  // row 0 holds the percentile
  }
  if (!agg_reserve(ctx, st, sizeof(Held) * 2)) return;
  Held h;
  h.type = SQLITE_FLOAT;
  h.d = sqlite3_value_double(argv[0]);
  st->rows.push_back({h});
}

void percentile_final(sqlite3_context* ctx) {
  AggState* st = agg_state(ctx, false);
  if (!st) {
    sqlite3_result_null(ctx);
    return;
  }
  AggStateRelease release{ctx, st};
  if (!st->failed) {
    // No rows at all means each input was NULL, since the state is created before the NULL test.
    // One row means only the percentile is stored. Both give NULL, and the test also keeps
    // v.size() - 1 below from wrapping around.
    if (st->rows.size() <= 1) {
      sqlite3_result_null(ctx);
    } else {
      const double p = st->rows[0][0].d;
      std::vector<double> v;
      for (std::size_t i = 1; i < st->rows.size(); ++i) v.push_back(st->rows[i][0].d);
      std::sort(v.begin(), v.end());
      // Interpolates linearly between the two closest ranks. For 10, 20, 30, 40 and p = 0.5, pos
      // is 1.5, so lo is 1, hi is 2, frac is 0.5 and the result is 20 + 10 * 0.5 = 25. With p = 1,
      // pos is 3 and both indexes stay on the last value.
      const double pos = p * static_cast<double>(v.size() - 1);
      const auto lo = static_cast<std::size_t>(std::floor(pos));
      const auto hi = static_cast<std::size_t>(std::ceil(pos));
      const double frac = pos - static_cast<double>(lo);
      sqlite3_result_double(ctx, v[lo] + (v[hi] - v[lo]) * frac);
    }
  }
}

// ---------------------------------------------------------------- JSON

std::optional<json::Value> parse_json_arg(sqlite3_context* ctx, sqlite3_value* v) {
  auto text = json_text_of(v);
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

// Strips the tag and returns the JSON as plain text. The text is not parsed, so malformed input
// comes back unchanged.
void fn_json(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto text = json_text_of(argv[0]);
  if (!text) return sqlite3_result_null(ctx);
  sqlite3_result_text64(ctx, text->data(), text->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Strings come back without their quotes, while arrays, objects and numbers come back as their
// JSON text. A JSON null turns into SQL NULL, not the word null.
void fn_json_get_string(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto v = parse_json_arg(ctx, argv[0]);
  if (!v || v->is_null()) return sqlite3_result_null(ctx);
  std::string out;
  if (v->is_string()) out = v->as_string();
  else if (v->is_bool()) out = v->as_bool() ? "true" : "false";
  else out = json::to_string(*v);
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Works on the number's original text instead of a double, so large 64-bit integers keep all their
// digits. Strings go through the same parser, and whatever parse_i64_text can't read gives NULL.
void fn_json_get_int(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto v = parse_json_arg(ctx, argv[0]);
  if (!v) return sqlite3_result_null(ctx);
  if (v->is_bool()) return sqlite3_result_int64(ctx, v->as_bool() ? 1 : 0);
  std::string_view text;
  if (v->is_number()) text = v->as_number().text;
  else if (v->is_string()) text = v->as_string();
  else return sqlite3_result_null(ctx);
  if (auto i = json::parse_i64_text(text)) return sqlite3_result_int64(ctx, *i);
  return sqlite3_result_null(ctx);
}

void fn_json_get_float(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto v = parse_json_arg(ctx, argv[0]);
  if (!v) return sqlite3_result_null(ctx);
  // An owned string, because strtod needs a terminating zero.
  std::string text;
  if (v->is_number()) text = v->as_number().text;
  else if (v->is_string()) text = v->as_string();
  else if (v->is_bool()) return sqlite3_result_double(ctx, v->as_bool() ? 1.0 : 0.0);
  else return sqlite3_result_null(ctx);
  char* end = nullptr;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text has to be a number: "1.5x" stops at the x and gives NULL, and an empty string
  // leaves end at the start and gives NULL too.
  if (end == text.c_str() || *end != '\0') return sqlite3_result_null(ctx);
  sqlite3_result_double(ctx, d);
}

void fn_json_get_bool(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto v = parse_json_arg(ctx, argv[0]);
  if (!v) return sqlite3_result_null(ctx);
  if (v->is_bool()) return sqlite3_result_int(ctx, v->as_bool() ? 1 : 0);
  // Decides from the digits as written, without converting: 0.00 consists only of the listed
  // characters and gives 0, while 10 contains a 1 and gives 1.
  if (v->is_number()) return sqlite3_result_int(ctx, v->as_number().text.find_first_not_of("0.-+eE") != std::string::npos ? 1 : 0);
  if (v->is_string()) {
    const std::string s = ascii_lower(v->as_string());
    if (s == "true" || s == "1") return sqlite3_result_int(ctx, 1);
    if (s == "false" || s == "0") return sqlite3_result_int(ctx, 0);
  }
  // Reached for strings other than the four accepted words, and for null, arrays and objects.
  sqlite3_result_null(ctx);
}

// Wraps a value with the name of its JSON type. The value is serialised and then quoted as a
// string, so the number 5 becomes {"type":"number","value":"5"} and a reader has to parse the
// inner text once more.
void fn_json_extract_with_type(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto v = parse_json_arg(ctx, argv[0]);
  if (!v) return sqlite3_result_null(ctx);
  // Indexed by the numeric value of kind(), so the order here must match the order of the JSON
  // kinds.
  static constexpr const char* kNames[] = {"null", "boolean", "number", "string", "array", "object"};
  std::string out = "{\"type\":";
  json::append_quoted(out, kNames[static_cast<int>(v->kind())]);
  out += ",\"value\":";
  json::append_quoted(out, json::to_string(*v));
  out += "}";
  result_json(ctx, out);
}

void fn_json_array_length(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto v = parse_json_arg(ctx, argv[0]);
  if (!v || !v->is_array()) return sqlite3_result_null(ctx);
  sqlite3_result_int64(ctx, static_cast<sqlite3_int64>(v->as_array().size()));
}

// The needle is turned into JSON and parsed back, so both sides are compared as json::Value and a
// tagged blob can match a nested array or object. A NULL needle gives NULL, not 0.
void fn_json_array_contains(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto v = parse_json_arg(ctx, argv[0]);
  if (!v || !v->is_array() || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  std::string needle;
  append_json_value(needle, argv[1]);
  auto target = json::parse(needle);
  for (const json::Value& item : v->as_array()) {
    if (target && item == *target) return sqlite3_result_int(ctx, 1);
    // A second chance for numbers written differently: 1 and 1.0 both read as 1.0 through strtod
    // and therefore match.
    if (item.is_number() && target && target->is_number()) {
      if (std::strtod(item.as_number().text.c_str(), nullptr) == std::strtod(target->as_number().text.c_str(), nullptr)) {
        return sqlite3_result_int(ctx, 1);
      }
    }
  }
  sqlite3_result_int(ctx, 0);
}

void fn_make_array(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out = "[";
  for (int i = 0; i < argc; ++i) {
    if (i) out += ",";
    append_json_value(out, argv[i]);
  }
  out += "]";
  result_json(ctx, out);
}

// Converts the element to the closest SQL type, so it can be compared and calculated with
// directly. Nested arrays and objects stay tagged JSON and can be passed on to another JSON
// function.
void fn_array_element(sqlite3_context* ctx, int, sqlite3_value** argv) {
  auto v = parse_json_arg(ctx, argv[0]);
  if (!v || !v->is_array() || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const sqlite3_int64 i = sqlite3_value_int64(argv[1]);
  const auto& arr = v->as_array();
  // Positions start at 1. Zero, negative and too large positions give NULL; the i < 1 test has to
  // come first, as the cast to an unsigned type would turn a negative number into a huge one.
  if (i < 1 || static_cast<std::size_t>(i) > arr.size()) return sqlite3_result_null(ctx);
  const json::Value& item = arr[static_cast<std::size_t>(i - 1)];
  if (item.is_null()) return sqlite3_result_null(ctx);
  if (item.is_string()) return sqlite3_result_text64(ctx, item.as_string().data(), item.as_string().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (item.is_bool()) return sqlite3_result_int(ctx, item.as_bool() ? 1 : 0);
  if (item.is_number()) {
    // Integers are tried first to stay exact; numbers such as 1.5 fall through to double.
    if (auto n = json::parse_i64_text(item.as_number().text)) return sqlite3_result_int64(ctx, *n);
    return sqlite3_result_double(ctx, std::strtod(item.as_number().text.c_str(), nullptr));
  }
  result_json(ctx, json::to_string(item));
}

void fn_array_length(sqlite3_context* ctx, int, sqlite3_value** argv) { fn_json_array_length(ctx, 1, argv); }

// ---------------------------------------------------------------- conversions

void fn_to_text(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return sqlite3_result_null(ctx);
    case SQLITE_BLOB: {
      const std::string_view b = json_blob_text(blob_of(v));
      return sqlite3_result_text64(ctx, b.data(), b.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    // Floats use the JSON formatter instead of SQLite's own conversion, so a number reads the same
    // here as inside a JSON result.
    case SQLITE_FLOAT: {
      const std::string s = json::format_double(sqlite3_value_double(v));
      return sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    default: {
      const std::string_view t = text_of(v);
      return sqlite3_result_text64(ctx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
}

void fn_to_bool(sqlite3_context* ctx, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL: return sqlite3_result_null(ctx);
    case SQLITE_INTEGER: return sqlite3_result_int(ctx, sqlite3_value_int64(v) != 0);
    case SQLITE_FLOAT: return sqlite3_result_int(ctx, sqlite3_value_double(v) != 0.0);
    // Spaces around the word and letter case don't matter, so " Yes " gives 1. A word in neither
    // list is an error, not NULL, and the message shows the trimmed, lower-case form.
    default: {
      const std::string s = ascii_lower(trim_ascii_whitespace(text_of(v)));
      if (s == "true" || s == "t" || s == "1" || s == "yes" || s == "y" || s == "on") return sqlite3_result_int(ctx, 1);
      if (s == "false" || s == "f" || s == "0" || s == "no" || s == "n" || s == "off") return sqlite3_result_int(ctx, 0);
      raise(ctx, Error(ErrorKind::invalid_request, fmt::format("Cannot cast string '{}' to value of Boolean type", s)));
    }
  }
}

// ---------------------------------------------------------------- text

std::vector<std::string> word_tokens(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || u >= 0x80) {
      cur.push_back(static_cast<char>(std::tolower(u)));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified content, so it is cleared before the next word
      // starts.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

void fn_contains_tokens(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) {
    return sqlite3_result_null(ctx);
  }
  // Each wanted word has to occur as a whole token, in any order and regardless of repeats. "quick
  // fox" is found in "The fox is quick", but "fo" is not. A search text without any word matches
  // everything, since the loop finds nothing missing.
  const auto have = word_tokens(text_of(argv[0]));
  const auto want = word_tokens(text_of(argv[1]));
  for (const std::string& w : want) {
    if (std::find(have.begin(), have.end(), w) == have.end()) return sqlite3_result_int(ctx, 0);
  }
  sqlite3_result_int(ctx, 1);
}

// Compiled RE2 patterns, cached per connection through auxdata.
const RE2* regex_arg(sqlite3_context* ctx, int arg, sqlite3_value* pattern, sqlite3_value* flags) {
  if (auto* cached = static_cast<RE2*>(sqlite3_get_auxdata(ctx, arg)); cached && !flags) return cached;
  std::string_view p = text_of(pattern);
  RE2::Options options;
  options.set_log_errors(false);
  if (flags) {
    for (char f : text_of(flags)) {
      if (f == 'i') options.set_case_sensitive(false);
      else if (f == 's') options.set_dot_nl(true);
      else if (f == 'm') options.set_never_nl(false);
      else {
        raise(ctx, Error(ErrorKind::invalid_request, fmt::format("regular expression flag '{}' is not supported", f)));
        return nullptr;
      }
    }
  }
  auto* re = new RE2(p, options);
  if (!re->ok()) {
    raise(ctx, Error(ErrorKind::invalid_request, fmt::format("invalid regular expression '{}': {}", p, re->error())));
    delete re;
    return nullptr;
  }
  if (!flags) {
    // Ownership passes to SQLite here. The pattern is fetched again instead of using re, because
    // SQLite may discard the data at once and run the deleter, which would leave re dangling.
    sqlite3_set_auxdata(ctx, arg, re, [](void* p) { delete static_cast<RE2*>(p); });
    return static_cast<RE2*>(sqlite3_get_auxdata(ctx, arg));
  }
  // With flags the pattern is not cached (flags may vary per row).
  thread_local std::unique_ptr<RE2> last;
  // The holder frees the previous pattern and keeps this one until the next call with flags on the
  // same thread.
  last.reset(re);
  return last.get();
}

void fn_regexp_like(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const RE2* re = regex_arg(ctx, 1, argv[1], argc > 2 ? argv[2] : nullptr);
  if (!re) return;
  // PartialMatch finds the pattern anywhere in the text; a full match needs ^ and $ in the
  // pattern.
  sqlite3_result_int(ctx, RE2::PartialMatch(text_of(argv[0]), *re) ? 1 : 0);
}

// SQLite's REGEXP operator: regexp(pattern, text).
void fn_regexp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // The pattern is the first argument here, unlike in regexp_like, so the cache slot is 0.
  const RE2* re = regex_arg(ctx, 0, argv[0], nullptr);
  if (!re) return;
  sqlite3_result_int(ctx, RE2::PartialMatch(text_of(argv[1]), *re) ? 1 : 0);
}

void fn_regexp_replace(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  for (int i = 0; i < 3; ++i) if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  // The g flag selects replacing all matches and is not a regex option, so it is removed from the
  // flags below. With g alone nothing is left and the pattern can still use the cached path.
  const bool global = argc > 3 && std::string_view(text_of(argv[3])).find('g') != std::string_view::npos;
  sqlite3_value* flags = nullptr;
  std::string flag_text;
  if (argc > 3) {
    for (char f : text_of(argv[3])) if (f != 'g') flag_text.push_back(f);
  }
  const RE2* re = nullptr;
  if (!flag_text.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    if (flag_text.find('i') != std::string::npos) options.set_case_sensitive(false);
    thread_local std::unique_ptr<RE2> holder;
    holder = std::make_unique<RE2>(text_of(argv[1]), options);
    if (!holder->ok()) return raise(ctx, Error(ErrorKind::invalid_request, "invalid regular expression: " + holder->error()));
    re = holder.get();
  } else {
    re = regex_arg(ctx, 1, argv[1], flags);
  }
  if (!re) return;
  std::string s(text_of(argv[0]));
  // Postgres-style replacement references \1 .. \9 map to RE2's \1 .. \9; "$1" as well.
  std::string rewrite(text_of(argv[2]));
  // Rewrites the dollar form in place: "$2-$1" becomes "\2-\1". A dollar sign without a digit
  // after it stays as it is, and the bound i + 1 keeps the look-ahead inside the string.
  for (std::size_t i = 0; i + 1 < rewrite.size(); ++i) {
    if (rewrite[i] == '$' && std::isdigit(static_cast<unsigned char>(rewrite[i + 1]))) rewrite[i] = '\\';
  }
  if (global) RE2::GlobalReplace(&s, *re, rewrite);
  else RE2::Replace(&s, *re, rewrite);
  sqlite3_result_text64(ctx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void fn_regexp_match(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const RE2* re = regex_arg(ctx, 1, argv[1], argc > 2 ? argv[2] : nullptr);
  if (!re) return;
  const int groups = re->NumberOfCapturingGroups();
  // One more slot than there are groups, as RE2 puts the whole match in slot 0.
  std::vector<re2::StringPiece> pieces(static_cast<std::size_t>(groups + 1));
  const std::string_view text = text_of(argv[0]);
  if (!re->Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, pieces.data(),
                 groups + 1)) {
    return sqlite3_result_null(ctx);
  }
  std::string out = "[";
  // Without groups the result holds the whole match; with groups it holds only the groups. So b.d
  // on "abcd" gives ["bcd"], and (b)(c) gives ["b","c"].
  const std::size_t from = groups == 0 ? 0 : 1;
  for (std::size_t i = from; i < pieces.size(); ++i) {
    if (i > from) out += ",";
    // A group that took no part in the match has a null pointer and becomes null, while one that
    // matched nothing gives "". For (a)|(b) on "b" the result is [null,"b"].
    if (pieces[i].data()) json::append_quoted(out, std::string_view(pieces[i].data(), pieces[i].size()));
    else out += "null";
  }
  out += "]";
  result_json(ctx, out);
}

void fn_starts_with(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  sqlite3_result_int(ctx, text_of(argv[0]).starts_with(text_of(argv[1])) ? 1 : 0);
}
void fn_ends_with(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  sqlite3_result_int(ctx, text_of(argv[0]).ends_with(text_of(argv[1])) ? 1 : 0);
}

// NULL arguments count as empty, so the result is never NULL. Tagged JSON contributes its text
// without the tag.
void fn_concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_BLOB) out += json_blob_text(blob_of(argv[i]));
    else if (sqlite3_value_type(argv[i]) != SQLITE_NULL) out += text_of(argv[i]);
  }
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void fn_concat_ws(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  if (argc < 1 || sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const std::string sep(text_of(argv[0]));
  std::string out;
  bool first = true;
  for (int i = 1; i < argc; ++i) {
    // A NULL is skipped together with its separator, while an empty string still gets one: with
    // "-", the values a, NULL, b give "a-b" and a, '', b give "a--b". The first flag is needed
    // because out can be empty after an empty first value.
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    if (!first) out += sep;
    first = false;
    out += text_of(argv[i]);
  }
  sqlite3_result_text64(ctx, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void fn_split_part(sqlite3_context* ctx, int, sqlite3_value** argv) {
  for (int i = 0; i < 3; ++i) if (sqlite3_value_type(argv[i]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const std::string_view s = text_of(argv[0]);
  const std::string delim(text_of(argv[1]));
  const sqlite3_int64 n = sqlite3_value_int64(argv[2]);
  std::vector<std::string_view> parts;
  // An empty delimiter would be found at the same place forever, so the whole text counts as a
  // single part.
  if (delim.empty()) {
    parts.push_back(s);
  } else {
    std::size_t start = 0;
    while (true) {
      const std::size_t at = s.find(delim, start);
      parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
      if (at == std::string_view::npos) break;
      start = at + delim.size();
    }
  }
  if (n == 0) return raise(ctx, Error(ErrorKind::invalid_request, "field position must not be zero"));
  const auto count = static_cast<sqlite3_int64>(parts.size());
  // Positive positions count from 1 at the front, negative ones from the end. For "a,b,c", n = 2
  // gives index 1 and n = -1 gives 3 - 1 = 2, which is c.
  const sqlite3_int64 idx = n > 0 ? n - 1 : count + n;
  const std::string_view part = idx >= 0 && idx < count ? parts[static_cast<std::size_t>(idx)] : std::string_view();
  sqlite3_result_text64(ctx, part.data(), part.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void fn_random(sqlite3_context* ctx, int, sqlite3_value**) {
  // One generator per thread, seeded once, so no locking is needed and consecutive rows draw from
  // one sequence. Results lie in [0, 1).
  thread_local std::mt19937_64 rng{std::random_device{}()};
  sqlite3_result_double(ctx, std::uniform_real_distribution<double>(0.0, 1.0)(rng));
}

void fn_mod(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  if (sqlite3_value_type(argv[0]) == SQLITE_INTEGER && sqlite3_value_type(argv[1]) == SQLITE_INTEGER) {
    const sqlite3_int64 b = sqlite3_value_int64(argv[1]);
    // An integer division by zero is undefined in C++, so this gives NULL before the operator is
    // reached. The result takes the sign of the dividend: -7 and 3 give -1.
    if (b == 0) return sqlite3_result_null(ctx);
    return sqlite3_result_int64(ctx, sqlite3_value_int64(argv[0]) % b);
  }
  // If either side is not an integer, both are taken as doubles. A zero divisor makes fmod return
  // NaN, which SQLite turns into NULL.
  sqlite3_result_double(ctx, std::fmod(sqlite3_value_double(argv[0]), sqlite3_value_double(argv[1])));
}

// ---------------------------------------------------------------- dates

// Parses a timestamp text (or epoch seconds) into nanoseconds since the epoch.
std::optional<std::int64_t> timestamp_ns(sqlite3_value* v, bool* zoned) {
  *zoned = false;
  switch (sqlite3_value_type(v)) {
    case SQLITE_INTEGER: return sqlite3_value_int64(v) * 1'000'000'000;
    case SQLITE_FLOAT: return static_cast<std::int64_t>(sqlite3_value_double(v) * 1e9);
    case SQLITE_TEXT: {
      const std::string_view t = text_of(v);
      *zoned = t.ends_with('Z') || (t.size() > 19 && (t.find('+', 19) != std::string_view::npos));
      auto ns = arrow::parse_timestamp(t, arrow::TimeUnit::nanosecond);
      if (!ns) return std::nullopt;
      return *ns;
    }
    default:
      return std::nullopt;
  }
}

// Civil date from days since the epoch (proleptic Gregorian).
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Shifts the origin to 0000-03-01. With years starting in March, the leap day is the last day of
  // the year and month lengths follow one formula. For z = 0 this gives 719468, which is era 4
  // with day 135080 of that era.
  z += 719468;
  // An era is 400 years or 146097 days, after which the calendar repeats. The adjustment makes the
  // division round down for negative values, which keeps doe within 0 to 146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days before dividing by 365. In the example, (135080 - 92 + 3 - 0) / 365
  // gives year 369 of the era, hence 1969 counted from March.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // The month counted from March as 0. The example has doy 306, so mp is 1532 / 153 = 10, d is 306
  // - 306 + 1 = 1 and m is 1.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the previous March-based year, so one is added back: the
  // example ends at 1970-01-01.
  y += m <= 2;
}

// The inverse of civil_from_days, with the same March-based years and eras. 1970-01-01 becomes
// year 1969, era 4, doy 306 and doe 135080, so the result is 4 * 146097 + 135080 - 719468 = 0. It
// doesn't check that the day exists in the month.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

constexpr std::int64_t kNsPerDay = 86'400'000'000'000;

// Division that rounds down instead of towards zero; b must not be zero. One nanosecond before the
// epoch belongs to day -1, while plain division would put it in day 0 and break dates before 1970.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Computes the start of the unit that contains the timestamp and returns it as text. The zoned
// flag from the input is handed to the formatter, and the units are cut on the nanosecond count
// itself, without any zone shift.
void fn_date_trunc(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const std::string unit = ascii_lower(text_of(argv[0]));
  bool zoned = false;
  auto ns = timestamp_ns(argv[1], &zoned);
  if (!ns) return raise(ctx, Error(ErrorKind::invalid_request, fmt::format("date_trunc: invalid timestamp '{}'", text_of(argv[1]))));
  std::int64_t out = *ns;
  const std::int64_t days = floor_div(*ns, kNsPerDay);
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (unit == "second") out = floor_div(*ns, 1'000'000'000) * 1'000'000'000;
  else if (unit == "minute") out = floor_div(*ns, 60'000'000'000) * 60'000'000'000;
  else if (unit == "hour") out = floor_div(*ns, 3'600'000'000'000) * 3'600'000'000'000;
  else if (unit == "day") out = days * kNsPerDay;
  else if (unit == "week") out = (days - ((days + 3) % 7 + 7) % 7) * kNsPerDay;  // Monday
  else if (unit == "month") out = days_from_civil(y, m, 1) * kNsPerDay;
  else if (unit == "quarter") out = days_from_civil(y, (m - 1) / 3 * 3 + 1, 1) * kNsPerDay;
  else if (unit == "year") out = days_from_civil(y, 1, 1) * kNsPerDay;
  else return raise(ctx, Error(ErrorKind::invalid_request, fmt::format("date_trunc: unsupported unit '{}'", unit)));
  const std::string text = arrow::format_timestamp(out, arrow::TimeUnit::nanosecond, zoned);
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void fn_date_part(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL || sqlite3_value_type(argv[1]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  const std::string field = ascii_lower(text_of(argv[0]));
  bool zoned = false;
  auto ns = timestamp_ns(argv[1], &zoned);
  if (!ns) return raise(ctx, Error(ErrorKind::invalid_request, fmt::format("date_part: invalid timestamp '{}'", text_of(argv[1]))));
  const std::int64_t days = floor_div(*ns, kNsPerDay);
  // Never negative, because days was rounded down; the time fields below depend on that.
  const std::int64_t in_day = *ns - days * kNsPerDay;
  std::int64_t y;
  unsigned m, d;
  civil_from_days(days, y, m, d);
  if (field == "year") return sqlite3_result_int64(ctx, y);
  if (field == "month") return sqlite3_result_int64(ctx, m);
  if (field == "day") return sqlite3_result_int64(ctx, d);
  if (field == "hour") return sqlite3_result_int64(ctx, in_day / 3'600'000'000'000);
  // Minutes since midnight, reduced to the hour: at 01:02:03.5 that is 62 % 60 = 2. The second
  // field gives 3.5 as a double, since it keeps the fraction.
  if (field == "minute") return sqlite3_result_int64(ctx, in_day / 60'000'000'000 % 60);
  if (field == "second") return sqlite3_result_double(ctx, static_cast<double>(in_day % 60'000'000'000) / 1e9);
  // Adding 4 puts the Thursday of day 0 at 4. As in date_trunc, the second modulo handles negative
  // days.
  if (field == "dow") return sqlite3_result_int64(ctx, ((days + 4) % 7 + 7) % 7);  // Sunday = 0
  // Counts from 1, so January 1 gives 1.
  if (field == "doy") return sqlite3_result_int64(ctx, days - days_from_civil(y, 1, 1) + 1);
  if (field == "quarter") return sqlite3_result_int64(ctx, (m - 1) / 3 + 1);
  if (field == "epoch") return sqlite3_result_double(ctx, static_cast<double>(*ns) / 1e9);
  raise(ctx, Error(ErrorKind::invalid_request, fmt::format("date_part: unsupported field '{}'", field)));
}

// Reads the clock at each call, so two rows of one statement can get different times.
void fn_now(sqlite3_context* ctx, int, sqlite3_value**) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string text = arrow::format_timestamp(ns, arrow::TimeUnit::nanosecond, true);
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// Brings seconds since the epoch and timestamp text to the same text form that date_trunc returns.
// Unreadable input is an error here, not NULL.
void fn_to_timestamp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(ctx);
  bool zoned = false;
  auto ns = timestamp_ns(argv[0], &zoned);
  if (!ns) return raise(ctx, Error(ErrorKind::invalid_request, fmt::format("to_timestamp: invalid value '{}'", text_of(argv[0]))));
  const std::string text = arrow::format_timestamp(*ns, arrow::TimeUnit::nanosecond, zoned);
  sqlite3_result_text64(ctx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// One function of the pack: a scalar (`fn`) or an aggregate (`step` and
// `final`).
struct PackFunction {
  const char* name;
  int args;
  int flags;
  void (*fn)(sqlite3_context*, int, sqlite3_value**);
  void (*step)(sqlite3_context*, int, sqlite3_value**);
  void (*final)(sqlite3_context*);
};

// The position of an entry is its identity: NameIndex and the caller's RegisteredFunctions both
// refer to functions by index. The list is therefore built once and never changed. Names have to
// be lower case and not empty, as the statement's words are lower-cased before the lookup.
const std::vector<PackFunction>& pack() {
  // The deterministic flag lets SQLite evaluate a call with constant arguments once and reuse the
  // result. Random and clock functions must not carry it, or every row could see the same value.
  constexpr int kPure = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  constexpr int kVolatile = SQLITE_UTF8 | SQLITE_INNOCUOUS;
  static const std::vector<PackFunction> functions = [] {
    auto scalar = [](const char* name, int args, void (*fn)(sqlite3_context*, int, sqlite3_value**),
                     bool deterministic = true) {
      return PackFunction{name, args, deterministic ? kPure : kVolatile, fn, nullptr, nullptr};
    };
    std::vector<PackFunction> all = {
        scalar("cv_json", 1, guarded_function<fn_json>),
        scalar("cv_json_get_string", 1, guarded_function<fn_json_get_string>),
        scalar("cv_json_get_int", 1, guarded_function<fn_json_get_int>),
        scalar("cv_json_get_float", 1, guarded_function<fn_json_get_float>),
        scalar("cv_json_get_bool", 1, guarded_function<fn_json_get_bool>),
        scalar("cv_json_extract_with_type", 1, guarded_function<fn_json_extract_with_type>),
        scalar("cv_json_array_length", 1, guarded_function<fn_json_array_length>),
        scalar("cv_json_array_contains", 2, guarded_function<fn_json_array_contains>),
        scalar("cv_make_array", -1, guarded_function<fn_make_array>),
        scalar("cv_array_element", 2, guarded_function<fn_array_element>),
        scalar("cv_array_length", 1, guarded_function<fn_array_length>),
        scalar("cv_array_length", 2, guarded_function<fn_array_length>),
        scalar("cv_to_text", 1, guarded_function<fn_to_text>),
        scalar("cv_to_bool", 1, guarded_function<fn_to_bool>),
        scalar("contains_tokens", 2, guarded_function<fn_contains_tokens>),
        scalar("regexp_like", 2, guarded_function<fn_regexp_like>),
        scalar("regexp_like", 3, guarded_function<fn_regexp_like>),
        scalar("regexp", 2, guarded_function<fn_regexp>),
        scalar("regexp_replace", 3, guarded_function<fn_regexp_replace>),
        scalar("regexp_replace", 4, guarded_function<fn_regexp_replace>),
        scalar("regexp_match", 2, guarded_function<fn_regexp_match>),
        scalar("regexp_match", 3, guarded_function<fn_regexp_match>),
        scalar("starts_with", 2, guarded_function<fn_starts_with>),
        scalar("ends_with", 2, guarded_function<fn_ends_with>),
        scalar("cv_concat", -1, guarded_function<fn_concat>),
        scalar("cv_concat_ws", -1, guarded_function<fn_concat_ws>),
        scalar("split_part", 3, guarded_function<fn_split_part>),
        scalar("cv_random", 0, guarded_function<fn_random>, false),
        scalar("cv_mod", 2, guarded_function<fn_mod>),
        scalar("date_trunc", 2, guarded_function<fn_date_trunc>),
        scalar("date_part", 2, guarded_function<fn_date_part>),
        scalar("cv_now", 0, guarded_function<fn_now>, false),
        scalar("cv_to_timestamp", 1, guarded_function<fn_to_timestamp>),
    };
    for (const GeometryFunction& g : geometry_functions()) all.push_back(scalar(g.name, g.args, g.fn));
    all.push_back({"cv_array_agg", 1, kVolatile, nullptr, guarded_function<array_agg_step>,
                   guarded_final<array_agg_final>});
    // Shares its callbacks with cv_array_agg; the argument count is open because each sort key
    // adds two arguments.
    all.push_back({"cv_array_agg_ordered", -1, kVolatile, nullptr, guarded_function<array_agg_step>,
                   guarded_final<array_agg_final>});
    all.push_back({"cv_percentile_cont", 2, kVolatile, nullptr, guarded_function<percentile_step>,
                   guarded_final<percentile_final>});
    return all;
  }();
  return functions;
}

// Tells where words of a statement begin and end. Bytes outside ASCII end a word, which is
// harmless for lookups as long as function names stay within this set.
bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
}

// The functions of pack() by name, in buckets of the name's length and end
// letters: most words of a statement meet an empty bucket. The buckets lie
// back to back in one array, in pack() order within each.
class NameIndex {
 public:
  // A counting sort in three passes: count the names per bucket, turn the counts into start
  // offsets, then place the positions. Counts of 2, 0, 1 become starts 0, 2, 2, 3, so an empty
  // bucket has equal bounds.
  NameIndex() {
    const std::vector<PackFunction>& functions = pack();
    std::vector<std::size_t> buckets(functions.size());
    for (std::size_t i = 0; i < functions.size(); ++i) {
      const std::string_view name = functions[i].name;
      buckets[i] = bucket(name);
      // Counted one slot further on, so that the running sum leaves the start of bucket b in
      // starts_[b] and its end in starts_[b + 1].
      ++starts_[buckets[i] + 1];
      longest_ = std::max(longest_, name.size());
    }
    for (std::size_t b = 0; b < kBuckets; ++b) starts_[b + 1] += starts_[b];
    positions_.resize(functions.size());
    std::array<std::size_t, kBuckets> filled{};
    for (std::size_t i = 0; i < functions.size(); ++i) {
      // Walking the functions in order and filling each bucket from its front is what preserves
      // pack() order.
      positions_[starts_[buckets[i]] + filled[buckets[i]]++] = i;
    }
  }
  // The longest name.
  std::size_t longest() const { return longest_; }
  // Calls `each` with the position of every function named `word` (lower case).
  template <typename F>
  void each_named(std::string_view word, F&& each) const {
    const std::size_t b = bucket(word);
    for (std::size_t at = starts_[b]; at < starts_[b + 1]; ++at) {
      const std::size_t i = positions_[at];
      if (pack()[i].name == word) each(i);
    }
  }

 private:
  static constexpr std::size_t kBuckets = 256;
  // The word must not be empty, because its first and last letters are read. The mask only works
  // as a modulo while kBuckets is a power of two. For "regexp" the sum is 42 + 342 + 112 = 496,
  // which lands in bucket 240.
  static std::size_t bucket(std::string_view name) {
    return (name.size() * 7 + static_cast<unsigned char>(name.front()) * 3 + static_cast<unsigned char>(name.back())) &
           (kBuckets - 1);
  }
  std::array<std::size_t, kBuckets + 1> starts_{};  // bucket b is positions_[starts_[b], starts_[b + 1])
  std::vector<std::size_t> positions_;
  std::size_t longest_ = 0;
};

// Built on first use; C++ makes the initialisation of a local static run once even when several
// threads arrive together.
const NameIndex& name_index() {
  static const NameIndex index;
  return index;
}

}  // namespace functions_detail

// Adds the functions a statement may need to the connection. The registered vector remembers what
// was added, so it must be kept with this db and passed again for later statements. SQLite gets a
// raw pointer to the context and no destructor, so the context has to outlive these functions on
// the connection.
Status register_functions_named_in(sqlite3* db, const std::shared_ptr<ExecContext>& context, std::string_view sql,
                                  RegisteredFunctions& registered) {
  using namespace functions_detail;
  const std::vector<PackFunction>& functions = pack();
  // Sizes an empty vector on the first call and keeps the marks of earlier calls.
  registered.resize(functions.size(), false);
  const NameIndex& names = name_index();
  char lower[64];
  // Looks at plain words without parsing SQL. A function name inside a string or comment is
  // registered as well, which costs a little but changes no result. The REGEXP operator is covered
  // too, as its keyword lower-cases to the name of the function behind it.
  for (std::size_t at = 0; at < sql.size();) {
    if (!is_word_byte(sql[at])) {
      ++at;
      continue;
    }
    const std::size_t start = at;
    while (at < sql.size() && is_word_byte(sql[at])) ++at;
    const std::size_t size = at - start;
    // Longer words can't be function names, and the second test protects the buffer. A name over
    // 64 bytes in pack() would therefore never be registered.
    if (size > names.longest() || size > sizeof lower) continue;
    for (std::size_t i = 0; i < size; ++i) {
      const char c = sql[start + i];
      lower[i] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    Status registering;
    names.each_named(std::string_view(lower, size), [&](std::size_t i) {
      // The index can't be stopped halfway, so after a failure the remaining matches are skipped
      // here and the first error is kept.
      if (registered[i] || !registering) return;
      const PackFunction& def = functions[i];
      if (sqlite3_create_function_v2(db, def.name, def.args, def.flags, context.get(), def.fn, def.step, def.final,
                                     nullptr) != SQLITE_OK) {
        registering = fail(fmt::format("register function {}: {}", def.name, sqlite3_errmsg(db)));
        return;
      }
      // Marked only after success, so a failed function is tried again the next time a statement
      // names it.
      registered[i] = true;
    });
    if (!registering) return registering;
  }
  return {};
}

}  // namespace corvane::sql
