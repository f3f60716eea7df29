// Handing one captured canonical event to the process's append queue: the
// partition is chosen from the capture route and the capturing user, the
// caller's thread waits until the append thread has committed the event,
// and the queue's answer becomes an error kind.
//
// append_captured_event blocks the calling thread (call it where blocking
// is allowed); a sink may be used from many threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/events/append_queue.h"

namespace corvane::tessaly {

// The capture route an event arrived on.
struct CaptureRoute {
  std::string session_id;
  std::optional<std::string> qualifier;
};

// "qualifier|session", or the session alone.
std::string capture_session_key(const CaptureRoute& route);

// The capturing user: the string at payload → headers → x-corvane-user-id.
std::optional<std::string> captured_event_user_id(const EventRecord& event);

// Where captured events go: the partition location for a capture session
// key and an optional user id (the Gateway's base location and split
// template), and the queue requests are offered to (without waiting for
// room). `offer` must stay valid while the sink is used.
struct CapturedEventSink {
  std::function<std::string(std::string_view session_key, const std::optional<std::string>& user_id)> partition;
  std::function<EnqueueStatus(AppendRequest)> offer;
};

// A sink over a live append queue; `queue` must outlive the sink.
CapturedEventSink captured_event_sink(
    std::function<std::string(std::string_view, const std::optional<std::string>&)> partition,
    AppendQueueHandle& queue);

// Appends `event` for `agent_id` (the caller's text) on `route` and waits for
// the commit. A full queue fails at once with resource_exhausted "Tessaly
// append capacity exhausted", a closed one with unavailable "service
// unavailable"; otherwise the append's own outcome (the queue answers every
// request it accepted, also while it shuts down).
Status append_captured_event(const CapturedEventSink& sink, const CaptureRoute& route, std::string_view agent_id,
                             EventRecord event);

}  // namespace corvane::tessaly
