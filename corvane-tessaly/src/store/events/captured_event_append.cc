/*
 * Turns a captured event into an append request and blocks until the queue has answered it. The
 * user id is read from the event's payload and, with the session key, selects the storage location
 * through the sink. A refused offer returns at once as an error.
 */
#include "corvane-tessaly/src/store/events/captured_event_append.h"

#include <memory>

namespace corvane::tessaly {

std::string capture_session_key(const CaptureRoute& route) {
  if (route.qualifier) return *route.qualifier + "|" + route.session_id;
  return route.session_id;
}

std::optional<std::string> captured_event_user_id(const EventRecord& event) {
  // A missing or wrongly typed level gives no user and is not an error; an empty string is
  // returned as it is.
  const json::Object* payload = event.payload.if_object();
  if (payload == nullptr) return std::nullopt;
  const json::Value* headers = payload->find("headers");
  if (headers == nullptr || headers->if_object() == nullptr) return std::nullopt;
  const json::Value* user = headers->if_object()->find("x-corvane-user-id");
  if (user == nullptr || user->if_string() == nullptr) return std::nullopt;
  return std::string(*user->if_string());
}

CapturedEventSink captured_event_sink(
    std::function<std::string(std::string_view, const std::optional<std::string>&)> partition,
    AppendQueueHandle& queue) {
  return CapturedEventSink{std::move(partition),
                           [&queue](AppendRequest request) { return queue.try_enqueue(std::move(request)); }};
}

Status append_captured_event(const CapturedEventSink& sink, const CaptureRoute& route, std::string_view agent_id,
                             EventRecord event) {
  const std::optional<std::string> user = captured_event_user_id(event);
  AppendRequest request;
  // The qualifier affects only the storage location; the session directory uses the plain session
  // id.
  request.target = AppendTarget{sink.partition(capture_session_key(route), user), std::string(agent_id),
                                route.session_id, std::nullopt};
  request.event = std::move(event);
  // The local pointer keeps the completion shared, which is how the worker knows that somebody
  // still waits for the full error.
  auto completion = std::make_shared<AppendCompletion>();
  request.completion = completion;
  switch (sink.offer(std::move(request))) {
    case EnqueueStatus::queued:
      return completion->wait();
    case EnqueueStatus::full:
      return fail(ErrorKind::resource_exhausted, "Tessaly append capacity exhausted");
    case EnqueueStatus::closed:
      return fail(ErrorKind::unavailable, "service unavailable");
  }
  return fail("unknown append queue answer");
}

}  // namespace corvane::tessaly
