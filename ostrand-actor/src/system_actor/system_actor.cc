/*
 * Runs the actor that answers management requests: it lists, looks up and stops actors, reports
 * metrics, node data and health, and hands extension calls to a hook. receive decodes the payload
 * into a SystemMessage, act carries it out on the system's shared tables and the actor registry,
 * and the JSON result goes back in a message typed "SystemResponse". An unknown actor name or a
 * payload that does not decode becomes an Error reply, not a failed Result, so a caller has to
 * look at the "type" key. The actor has no data members; counters and tables live in the system's
 * shared state.
 */
#include "ostrand-actor/src/system_actor/system_actor.h"

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"
#include "corvane-base/src/log.h"
#include "ostrand-actor/src/actor_store.h"
#include "ostrand-actor/src/system_actor/messages.h"

namespace ostrand {

namespace {
constexpr std::string_view kSystemActorTarget = "ostrand_actor::system_actor";

// A clock set before the epoch gives 0, because a negative count cast to unsigned would wrap to a
// huge value.
std::uint64_t now_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
std::uint64_t now_micros() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

ActorInfoRecord info_of(const std::string& name, const ActorInfoEntry& e) {
  // Steady time keeps the age unaffected by wall clock changes, and the cast drops the fraction:
  // 1.9 seconds is reported as 1.
  auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - e.registered).count();
  return ActorInfoRecord{name, e.id, e.actor_class, static_cast<std::uint64_t>(up), e.metadata};
}

class SystemActor final : public Actor {
 public:
  Task<Status> on_start(ActorContext& ctx) override {
    corvane::log::info(kSystemActorTarget, {{"actor_id", ctx.id().to_string()}, {"path", "system/core"}}, "SystemActor started");
    co_return Status{};
  }
  Task<Status> on_stop(ActorContext& ctx) override {
    corvane::log::info(kSystemActorTarget, {{"actor_id", ctx.id().to_string()}, {"path", "system/core"}}, "SystemActor stopped");
    co_return Status{};
  }

  Task<Result<ActorMessage>> receive(ActorMessage message, ActorContext& ctx) override {
    SystemShared& sh = ctx.system().shared();
    // Counted before any check, so stream messages and payloads that do not decode are included.
    sh.messages_received++;
    SystemResponse response{SystemResponse::Ok{}};
    if (message.is_stream()) {
      response.v = SystemResponse::Error{"Stream messages not supported by SystemActor"};
    } else if (auto req = SystemMessage::decode_json(message.payload_text()); !req) {
      // The automatic payload format reports its last attempt, the compact
      // binary one, which cannot read this self-describing record.
      OstrandError e = runtime_error(ActorErrorKind::Serialization,
                                     "the compact binary encoding cannot decode a self-describing record");
      // The text from decode_json is not passed on; payloads that fail to decode all get this same
      // reply.
      response.v = SystemResponse::Error{"Invalid message format: " + e.to_string()};
    } else {
      co_return ActorMessage::single("SystemResponse", to_bytes(co_await act(std::move(*req), ctx)));
    }
    co_return ActorMessage::single("SystemResponse", to_bytes(response.to_json()));
  }

 private:
  static Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

  // `req` is taken by value so that it lives in the coroutine frame, which keeps the `name`
  // references below valid across a co_await.
  Task<std::string> act(SystemMessage req, ActorContext& ctx) {
    ActorSystem& sys = ctx.system();
    SystemShared& sh = sys.shared();
    SystemResponse r{SystemResponse::Ok{}};
    // The case numbers are positions in SystemMessage::v, so reordering the alternatives there
    // changes which branch runs.
    switch (req.v.index()) {
      case 0:
        r.v = SystemResponse::Error{"Creating actors by message is not built in: use a Python extension"};
        break;
      case 1: {
        const std::string& name = std::get<SystemMessage::StopActor>(req.v).name;
        auto entry = sh.actor_info.get(name);
        if (!entry) {
          r.v = SystemResponse::Error{"Actor not found: " + name};
          break;
        }
        // Stop the actor itself; the stop path removes its table entry and
        // counts it as stopped.
        if (!sys.registries().actors.contains(entry->id)) {
          // The registry no longer has this actor but its info entry remains, so it is dropped and
          // counted here instead of by stop_actor. The count rises only if remove took an entry
          // out, so an entry already gone is not counted again.
          if (sh.actor_info.remove(name)) sh.actors_stopped++;
        } else {
          (void)co_await sys.stop_actor(entry->id);
        }
        r.v = SystemResponse::Ok{};
        break;
      }
      case 2: {
        SystemResponse::ActorList list;
        sh.actor_info.for_each([&](const std::string& k, const ActorInfoEntry& e) { list.actors.push_back(info_of(k, e)); });
        r.v = std::move(list);
        break;
      }
      case 3: {
        const std::string& name = std::get<SystemMessage::GetActor>(req.v).name;
        if (auto e = sh.actor_info.get(name)) r.v = SystemResponse::ActorInfo{info_of(name, *e)};
        else r.v = SystemResponse::Error{"Actor not found: " + name};
        break;
      }
      case 4: {
        SystemResponse::Metrics m;
        m.actors_count = sh.actor_info.size();
        std::uint64_t total = 0;
        // Sums the counters of the actors registered at this moment, so one that has left the
        // registry no longer adds to messages_total.
        sys.registries().actors.for_each([&](const ActorId&, const LocalActorHandle& h) { total += h.stats->message_count; });
        m.messages_total = total;
        m.actors_created = sh.actors_created;
        m.actors_stopped = sh.actors_stopped;
        m.uptime_secs = sh.uptime_secs();
        MetricsRecord rec{now_micros(), sys.node_id().to_string(), m.actors_count, m.messages_total,
                          m.actors_created, m.actors_stopped, m.uptime_secs};
        // A GetMetrics request also stores its snapshot. The append must stay ahead of
        // push_history, which is given `rec` by move and may leave it empty.
        metrics_store_append(rec.timestamp_us, rec.node_id, rec.actors_count, rec.messages_total, rec.actors_created,
                             rec.actors_stopped, rec.uptime_secs);
        sh.push_history(std::move(rec));
        r.v = m;
        break;
      }
      case 5:
        r.v = SystemResponse::NodeInfo{sys.node_id(), sys.local_addr().to_string(), sh.uptime_secs()};
        break;
      case 6:
        r.v = SystemResponse::Health{"healthy", sh.actor_info.size(), sh.uptime_secs()};
        break;
      case 7:
        r.v = SystemResponse::Pong{sys.node_id(), now_millis()};
        break;
      default: {
        // Index 8 is the one left for this branch; std::get would throw on another alternative.
        auto& x = std::get<SystemMessage::Extension>(req.v);
        // The hook answers with a whole SystemResponse document.
        co_return sh.extension->handle_extension(x.handler, corvane::json::to_string(x.payload));
      }
    }
    co_return r.to_json();
  }
};

}  // namespace

// Builds the complete reply document itself, because act returns the hook's text unchanged. The
// payload is ignored.
std::string DefaultExtensionHook::handle_extension(const std::string& handler, const std::string&) {
  SystemResponse r{SystemResponse::Ok{}};
  r.v = SystemResponse::Error{fmt::format("Extension '{}' not supported. Use Python extension for actor creation.", handler)};
  return r.to_json();
}

std::unique_ptr<Actor> make_system_actor() { return std::make_unique<SystemActor>(); }

}  // namespace ostrand
