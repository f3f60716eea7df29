// W3C trace context: the "traceparent"/"tracestate" headers a sender attaches
// and the "actor.receive" span a receiver continues. The span facility is
// this file's own small one: a per-thread current context that a span sets
// while it is open. Thread safe (all state is per thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrand {

struct TraceparentParts {
  std::string trace_id;   // 32 characters
  std::string span_id;    // 16 characters
  std::uint8_t flags = 0;
  std::optional<std::string> trace_state;
};

struct TraceContext {
  unsigned __int128 trace_id = 0;  // 0 = invalid
  std::uint64_t span_id = 0;       // 0 = invalid
  std::uint8_t flags = 0;
  std::string trace_state;         // W3C header form, members joined by ","
  bool remote = false;
  bool valid() const { return trace_id != 0 && span_id != 0; }
};

std::optional<TraceparentParts> parse_traceparent(std::string_view text);
std::optional<TraceparentParts> parse_trace_context(std::string_view traceparent,
                                                    std::optional<std::string_view> tracestate);
TraceContext remote_parent_context(const TraceparentParts& parts);
// "00-{trace:032x}-{span:016x}-{flags:02x}" of a context, nothing when invalid.
std::optional<std::string> traceparent_of(const TraceContext& c);

// The current thread's context (invalid when no span is open).
const TraceContext& current_trace_context();
std::optional<std::string> current_traceparent_header();
std::optional<std::string> current_tracestate_header();

// An open "actor.receive" span: continues the remote parent when the headers
// parse, else the current context; restores the previous context on close.
class ReceiveSpan {
 public:
  ReceiveSpan(std::string_view actor_name, std::string_view message_type,
              const std::optional<std::string>& traceparent, const std::optional<std::string>& tracestate);
  ~ReceiveSpan();
  ReceiveSpan(const ReceiveSpan&) = delete;
  ReceiveSpan& operator=(const ReceiveSpan&) = delete;
  const TraceContext& context() const { return ctx_; }
  const TraceContext& parent() const { return parent_; }

 private:
  TraceContext parent_;
  TraceContext ctx_;
  TraceContext saved_;
};

}  // namespace ostrand
