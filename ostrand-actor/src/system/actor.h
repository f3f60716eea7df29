// What an actor implements, how it is spawned and supervised, and the
// references through which code talks to it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "ostrand-actor/src/actor/ids.h"
#include "ostrand-actor/src/actor/message.h"
#include "ostrand-actor/src/cluster/records.h"
#include "ostrand-actor/src/system/cancellation.h"
#include "ostrand-actor/src/system/envelope.h"

namespace ostrand {

template <class T>
using Task = boost::asio::awaitable<T>;

class ActorSystem;
class ActorContext;

// The actor contract. The three callbacks of one actor never run
// concurrently; messages are handled one at a time in mailbox order.
class Actor {
 public:
  virtual ~Actor() = default;
  virtual Task<Status> on_start(ActorContext& ctx);
  virtual Task<Result<ActorMessage>> receive(ActorMessage message, ActorContext& ctx) = 0;
  virtual Task<Status> on_stop(ActorContext& ctx);
};

enum class RestartPolicy : std::uint8_t { Always, OnFailure, Never };

struct BackoffStrategy {
  double jitter = 0.2;
  double multiplier = 2.0;
  std::chrono::nanoseconds initial = std::chrono::milliseconds(100);
  std::chrono::nanoseconds max = std::chrono::seconds(30);
  // The delay before restart number `n` (1-based) with jitter draw `u` in [-1, 1).
  std::chrono::nanoseconds delay(std::uint32_t n, double u) const;
};

struct SupervisionSpec {
  RestartPolicy policy = RestartPolicy::Never;
  std::uint32_t max_restarts = 0;
  std::optional<std::chrono::nanoseconds> window;
  BackoffStrategy backoff;
};

// "60s", "250ms", "3µs", "7ns".
std::string format_duration(std::chrono::nanoseconds d);

struct SpawnOptions {
  std::optional<std::size_t> mailbox_capacity;
  SupervisionSpec supervision;
  Metadata metadata;
  std::optional<ActorPath> path;
};

struct ActorStats {
  std::atomic<std::uint64_t> start_count{0};
  std::atomic<std::uint64_t> stop_count{0};
  std::atomic<std::uint64_t> message_count{0};
};

// A handle to one actor. Cheap to copy; every copy addresses the same actor
// and keeps its mailbox reachable. Thread safe.
class ActorRef {
 public:
  ActorRef() = default;
  ActorRef(ActorId id, std::shared_ptr<detail::Mailbox> mailbox) : id_(id), mailbox_(std::move(mailbox)) {}
  ActorId id() const { return id_; }
  bool valid() const { return mailbox_ != nullptr; }

  // Sends and waits for the reply (waiting for mailbox space when full).
  // "Actor mailbox closed" when the actor has ended; "Actor dropped" when it
  // ended before answering.
  Task<Result<ActorMessage>> ask(ActorMessage message) const;
  // Sends without a reply slot, waiting for mailbox space when full.
  // ActorStopped with the id text when the actor has ended.
  Task<Status> tell(ActorMessage message) const;
  // The same from a thread outside the runtime (never from an actor).
  Result<ActorMessage> ask_blocking(ActorMessage message) const;
  Status tell_blocking(ActorMessage message) const;

  // Typed ask: packs `request`, asks, unpacks the reply as R.
  template <BinaryMessage R, BinaryMessage Q>
  Task<Result<R>> ask_typed(const Q& request) const {
    auto m = pack(request);
    if (!m) co_return fail(m.error());
    auto reply = co_await ask(std::move(*m));
    if (!reply) co_return fail(reply.error());
    if (reply->is_stream()) co_return fail(other_error("Cannot unpack stream message"));
    co_return unpack<R>(*reply);
  }

 private:
  ActorId id_;
  std::shared_ptr<detail::Mailbox> mailbox_;
};

// What every callback of an actor gets. Owned by the actor's run loop.
class ActorContext {
 public:
  ActorId id() const { return id_; }
  const std::optional<std::string>& path() const { return path_; }
  // The path text, else the id text.
  std::string name() const { return path_ ? *path_ : id_.to_string(); }
  ActorSystem& system() const { return *system_; }
  std::shared_ptr<ActorSystem> system_ptr() const { return system_; }
  const CancellationToken& token() const { return token_; }
  ActorRef self() const { return ActorRef(id_, mailbox_); }
  // Ends the current life after the current message with reason Normal.
  void stop_self();
  bool stop_requested() const { return stop_self_; }

  // Watches another actor of this node; its end puts a Terminated notice
  // into this actor's mailbox.
  Task<Status> watch(ActorId target);
  Task<Status> unwatch(ActorId target);
  // A local reference by name (names then actors; no id fallback).
  std::optional<ActorRef> local_ref_by_name(std::string_view name) const;

 private:
  friend class ActorSystem;
  friend struct RunLoopAccess;
  ActorId id_;
  std::optional<std::string> path_;
  std::shared_ptr<ActorSystem> system_;
  CancellationToken token_;
  std::shared_ptr<detail::Mailbox> mailbox_;
  bool stop_self_ = false;
};

// The notice a watcher gets when a watched actor ends.
struct Terminated {
  ActorId actor_id;
  StopReason reason;
  void encode(Encoder& e) const {
    actor_id.encode(e);
    reason.encode(e);
  }
  static Result<Terminated> decode(Decoder& d) {
    auto id = ActorId::decode(d);
    if (!id) return fail(id.error());
    auto r = StopReason::decode(d);
    if (!r) return fail(r.error());
    return Terminated{*id, std::move(*r)};
  }
};

}  // namespace ostrand
