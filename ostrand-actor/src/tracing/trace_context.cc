/*
 * Parses and writes the W3C trace headers and keeps one current trace context per thread.
 * ReceiveSpan parses incoming headers, derives a child context and puts it in tl_current, where
 * the header getters read it. Destroying the span puts the former context back, so spans must
 * close in reverse order of opening, on the thread that opened them.
 */
#include "ostrand-actor/src/tracing/trace_context.h"

#include <random>

#include <fmt/format.h>

namespace ostrand {
namespace {
thread_local TraceContext tl_current;

// A caller must pass at most 32 digits: each shifts in 4 bits, and more would push the top ones
// out. Empty text is an error, not 0.
std::optional<unsigned __int128> parse_hex(std::string_view s) {
  unsigned __int128 v = 0;
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  return v;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// W3C tracestate: up to 32 comma-separated key=value members.
bool valid_tracestate(std::string_view s) {
  int members = 0;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    std::string_view m = trim(s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    // Empty members are skipped and not counted, so "a=1,,b=2" has two.
    if (!m.empty()) {
      auto eq = m.find('=');
      if (eq == 0 || eq == std::string_view::npos || eq + 1 >= m.size() + 1) return false;
      std::string_view key = m.substr(0, eq), value = m.substr(eq + 1);
      if (key.size() > 256 || value.empty() || value.size() > 256) return false;
      for (char c : key) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '*' || c == '/' || c == '@'))
          return false;
      }
      // The key ends at the first "=", so a second one falls into the value and is refused here:
      // "a=b=c" fails.
      for (char c : value) {
        if (c < 0x20 || c > 0x7e || c == ',' || c == '=') return false;
      }
      ++members;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return members <= 32;
}

// A generator per thread needs no lock. 0 is drawn again because it marks an invalid span id.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  std::uint64_t v;
  do v = rng(); while (v == 0);
  return v;
}
}  // namespace

// Exactly three dashes are required. Ids are checked by length alone; one that is not hex becomes
// 0 in remote_parent_context, which makes that context invalid.
std::optional<TraceparentParts> parse_traceparent(std::string_view text) {
  std::string_view parts[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    std::size_t dash = text.find('-', start);
    if (i < 3 && dash == std::string_view::npos) return std::nullopt;
    if (i == 3 && dash != std::string_view::npos) return std::nullopt;
    parts[i] = text.substr(start, i < 3 ? dash - start : std::string_view::npos);
    start = dash + 1;
  }
  if (parts[1].size() != 32 || parts[2].size() != 16 || parts[3].size() != 2) return std::nullopt;
  std::string_view f = parts[3];
  // "+1" gives flags 1, while "0+" fails in parse_hex.
  if (!f.empty() && f.front() == '+') f.remove_prefix(1);
  auto flags = parse_hex(f);
  if (!flags || *flags > 0xFF) return std::nullopt;
  return TraceparentParts{std::string(parts[1]), std::string(parts[2]), static_cast<std::uint8_t>(*flags), std::nullopt};
}

std::optional<TraceparentParts> parse_trace_context(std::string_view traceparent,
                                                    std::optional<std::string_view> tracestate) {
  auto p = parse_traceparent(traceparent);
  if (p && tracestate) {
    std::string_view t = trim(*tracestate);
    // A malformed tracestate is dropped and the traceparent is still used.
    if (!t.empty() && valid_tracestate(t)) p->trace_state = std::string(t);
  }
  return p;
}

TraceContext remote_parent_context(const TraceparentParts& parts) {
  TraceContext c;
  c.trace_id = parse_hex(parts.trace_id).value_or(0);
  c.span_id = static_cast<std::uint64_t>(parse_hex(parts.span_id).value_or(0));
  c.flags = parts.flags;
  c.trace_state = parts.trace_state.value_or("");
  c.remote = true;
  return c;
}

std::optional<std::string> traceparent_of(const TraceContext& c) {
  if (!c.valid()) return std::nullopt;
  // The 128-bit id is printed as two 64-bit halves of 16 digits each, so trace id 1 becomes 31
  // zeros and a 1.
  return fmt::format("00-{:016x}{:016x}-{:016x}-{:02x}", static_cast<std::uint64_t>(c.trace_id >> 64),
                     static_cast<std::uint64_t>(c.trace_id), c.span_id, c.flags);
}

// Refers to the live slot, which changes as spans open and close; copy it to keep a value.
const TraceContext& current_trace_context() { return tl_current; }
std::optional<std::string> current_traceparent_header() { return traceparent_of(tl_current); }
std::optional<std::string> current_tracestate_header() {
  if (!tl_current.valid() || tl_current.trace_state.empty()) return std::nullopt;
  return tl_current.trace_state;
}

ReceiveSpan::ReceiveSpan(std::string_view, std::string_view, const std::optional<std::string>& traceparent,
                         const std::optional<std::string>& tracestate)
    : saved_(tl_current) {
  std::optional<TraceparentParts> parts;
  if (traceparent) {
    parts = parse_trace_context(*traceparent, tracestate ? std::optional<std::string_view>(*tracestate) : std::nullopt);
  }
  // Headers that parse win even when an id is 0. The parent is then invalid, ctx_ stays empty, and
  // the thread has no valid context while the span is open.
  parent_ = parts ? remote_parent_context(*parts) : tl_current;
  if (parent_.valid()) {
    ctx_ = parent_;
    ctx_.remote = false;
    ctx_.span_id = random_u64();
  }
  tl_current = ctx_;
}

ReceiveSpan::~ReceiveSpan() { tl_current = saved_; }

}  // namespace ostrand
