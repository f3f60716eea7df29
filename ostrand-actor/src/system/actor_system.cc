/*
 * Runs actors as coroutines on a shared Asio runtime, from spawn to shutdown. spawn_with registers
 * an actor, then launches a coroutine around run_loop, which calls one_life once per life and
 * applies the restart policy in between. An ActorRef puts envelopes into the mailbox, one_life
 * takes them out, and an ask gets its answer through a reply slot carried in the envelope.
 * Mailbox, cancellation token and killed flag are shared between the registry handle and the loop,
 * and through them stop_one ends a loop it does not own. Whoever stops an actor must withdraw it
 * from the registries and set killed before cancelling the token, because the loop's reason and
 * the watcher notice depend on that order.
 */
#include "ostrand-actor/src/system/actor_system.h"

#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "corvane-base/src/log.h"
#include "ostrand-actor/src/actor_store.h"
#include "ostrand-actor/src/system/handler.h"
#include "ostrand-actor/src/system/runtime.h"
#include "ostrand-actor/src/system_actor/system_actor.h"
#include "ostrand-actor/src/transport/http2/server.h"
#include "ostrand-actor/src/tracing/trace_context.h"

namespace ostrand {

namespace log = corvane::log;
using detail::asio::use_awaitable;
namespace asio = boost::asio;

namespace {
constexpr std::string_view kSystemTarget = "ostrand_actor::system";

double random_unit() {  // uniform in [-1, 1)
  thread_local std::mt19937_64 rng(std::random_device{}());
  return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
}
// One xorshift step per call. The seed is forced odd because a zero state would stay zero for
// good.
bool random_bit() {
  thread_local std::uint64_t x = std::random_device{}() | 1;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return x & 1;
}
// "class" wins over "type". The view points into `m` or `fallback`, so it must not outlive them.
std::string_view class_of(const Metadata& m, std::string_view fallback) {
  if (auto it = m.find("class"); it != m.end()) return it->second;
  if (auto it = m.find("type"); it != m.end()) return it->second;
  return fallback;
}
}  // namespace

// ---- Actor defaults, backoff, durations ----

Task<Status> Actor::on_start(ActorContext&) { co_return Status{}; }
Task<Status> Actor::on_stop(ActorContext&) { co_return Status{}; }

// The cap applies before the jitter, so a delay can exceed `max`. With the defaults, restart 3 has
// base 100ms * 2^2 = 400ms, and u = 0.5 adds 0.2 * 400 * 0.5 for 440ms. Restart 10 would be 51.2s,
// is cut to 30s, and then lands between 24s and 36s.
std::chrono::nanoseconds BackoffStrategy::delay(std::uint32_t n, double u) const {
  double base = static_cast<double>(initial.count()) * std::pow(multiplier, static_cast<double>(n) - 1.0);
  double cap = static_cast<double>(max.count());
  if (!(base <= cap)) base = cap;  // also catches an infinite product
  double d = base;
  if (jitter > 0) d += jitter * base * u;
  // Written as a negation so that NaN, like zero and negative values, gives no delay and never
  // reaches the integer cast.
  if (!(d > 0)) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

// Uses the largest unit in which the value is at least 1, with a fraction only when it doesn't
// divide evenly: 1500ms gives "1.5s". Zero and negative values fall through to "ns".
std::string format_duration(std::chrono::nanoseconds d) {
  auto ns = d.count();
  if (ns >= 1000000000) {
    if (ns % 1000000000 == 0) return fmt::format("{}s", ns / 1000000000);
    return fmt::format("{}s", static_cast<double>(ns) / 1e9);
  }
  if (ns >= 1000000) {
    if (ns % 1000000 == 0) return fmt::format("{}ms", ns / 1000000);
    return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
  }
  if (ns >= 1000) {
    if (ns % 1000 == 0) return fmt::format("{}µs", ns / 1000);
    return fmt::format("{}µs", static_cast<double>(ns) / 1e3);
  }
  return fmt::format("{}ns", ns);
}

void SystemShared::push_history(MetricsRecord r) {
  std::lock_guard lock(history_mu);
  while (history.size() >= kHistoryCapacity) history.pop_front();
  history.push_back(std::move(r));
}

// ---- References ----

Task<Result<ActorMessage>> ActorRef::ask(ActorMessage message) const {
  if (!mailbox_) co_return fail(other_error("Actor mailbox closed"));
  // Held by both sides: the envelope's ReplySender fills it and this coroutine waits on it.
  auto slot = std::make_shared<detail::ReplySender::Slot>();
  detail::Envelope env{std::move(message), current_traceparent_header(), current_tracestate_header(),
                       detail::ReplySender(slot)};
  bool ok;
  // Tries without suspending first. The fallback moves the same `env`, so it relies on try_push
  // leaving the envelope intact when it reports Full.
  if (auto r = mailbox_->try_push(env); r == detail::PushResult::Ok) ok = true;
  else if (r == detail::PushResult::Closed) ok = false;
  else ok = co_await mailbox_->async_push(std::move(env), use_awaitable);
  if (!ok) co_return fail(other_error("Actor mailbox closed"));
  auto reply = co_await slot->async_wait(use_awaitable);
  // There are two layers of result. An empty `reply` means nobody answered; otherwise it holds
  // what receive returned, so a handler's own error reaches the caller unchanged through the line
  // below.
  if (!reply) co_return fail(other_error("Actor dropped"));
  co_return std::move(*reply);
}

Task<Status> ActorRef::tell(ActorMessage message) const {
  if (!mailbox_) co_return fail(ActorErrorKind::ActorStopped, id_.to_string());
  // Without a reply slot the sender learns only that the message was queued. An error from receive
  // then shows up in the log alone.
  detail::Envelope env{std::move(message), current_traceparent_header(), current_tracestate_header(), std::nullopt};
  bool ok;
  if (auto r = mailbox_->try_push(env); r == detail::PushResult::Ok) ok = true;
  else if (r == detail::PushResult::Closed) ok = false;
  else ok = co_await mailbox_->async_push(std::move(env), use_awaitable);
  if (!ok) co_return fail(ActorErrorKind::ActorStopped, id_.to_string());
  co_return Status{};
}

Result<ActorMessage> ActorRef::ask_blocking(ActorMessage message) const {
  if (!mailbox_) return fail(other_error("Actor mailbox closed"));
  auto slot = std::make_shared<detail::ReplySender::Slot>();
  detail::Envelope env{std::move(message), current_traceparent_header(), current_tracestate_header(),
                       detail::ReplySender(slot)};
  if (!mailbox_->push_blocking(std::move(env))) return fail(other_error("Actor mailbox closed"));
  // Blocks the calling thread with no time limit until the actor answers or the reply slot is
  // dropped.
  auto reply = slot->wait_blocking();
  if (!reply) return fail(other_error("Actor dropped"));
  return std::move(*reply);
}

Status ActorRef::tell_blocking(ActorMessage message) const {
  if (!mailbox_) return fail(ActorErrorKind::ActorStopped, id_.to_string());
  detail::Envelope env{std::move(message), current_traceparent_header(), current_tracestate_header(), std::nullopt};
  if (!mailbox_->push_blocking(std::move(env))) return fail(ActorErrorKind::ActorStopped, id_.to_string());
  return {};
}

// ---- Context ----

void ActorContext::stop_self() {
  // The flag is set before the wake-up, so a loop parked on an empty mailbox finds it when it
  // looks again. If on_start calls this while messages are queued, one of them may still be
  // handled, as the loop tests the flag after a message or on an empty mailbox.
  stop_self_ = true;
  mailbox_->wake();
}
Task<Status> ActorContext::watch(ActorId target) { return system_->watch(id_, target); }
Task<Status> ActorContext::unwatch(ActorId target) { return system_->unwatch(id_, target); }
std::optional<ActorRef> ActorContext::local_ref_by_name(std::string_view name) const {
  return system_->local_ref_by_name(name);
}

// ---- Run loop ----

// A null actor from a source means: start the current instance again.
using Source = std::function<Result<std::unique_ptr<Actor>>(bool first)>;

namespace {

// What one run loop needs over all its lives. `ctx` is a plain pointer; the coroutine started in
// spawn_with owns the context and keeps it until run_loop has returned.
struct LoopArgs {
  Source source;
  SupervisionSpec supervision;
  std::shared_ptr<detail::Mailbox> mailbox;
  ActorContext* ctx;
  CancellationToken token;
  std::shared_ptr<ActorStats> stats;
  std::shared_ptr<std::atomic<bool>> killed;
};

// Tells a stop request from a system shutdown. It works only because stop_one stores `killed`
// before it cancels the token.
StopReason cancel_reason(const LoopArgs& a) {
  return a.killed->load() ? StopReason::killed() : StopReason::shutdown();
}

// Runs one life: on_start, messages until a reason to end appears, then on_stop. A failed on_start
// ends the life without on_stop. The mailbox stays open either way, so messages still queued wait
// for the next life if there is one.
Task<StopReason> one_life(LoopArgs& a, std::unique_ptr<Actor>& actor) {
  ActorContext& ctx = *a.ctx;
  if (auto st = co_await actor->on_start(ctx); !st) {
    log::error(kSystemTarget, {{"actor", ctx.name()}, {"error", st.error().to_string()}}, "Actor start error");
    a.stats->stop_count++;
    co_return StopReason::failed(st.error().to_string());
  }
  StopReason reason;
  while (true) {
    // The coin decides whether cancellation or the mailbox is looked at first. A mailbox that
    // never empties therefore can't hold off a stop: after cancellation, the chance of three more
    // messages being handled is 1 in 8.
    bool cancel_first = random_bit();
    if (cancel_first && a.token.is_cancelled()) { reason = cancel_reason(a); break; }
    if (auto env = a.mailbox->try_pop()) {
      a.stats->message_count.fetch_add(1, std::memory_order_relaxed);
      // Declared outside the block so that the span closes before the error is logged and the
      // reply sent.
      std::optional<Result<ActorMessage>> handled;
      {
        ReceiveSpan span(ctx.path() ? std::string_view(*ctx.path()) : std::string_view(), env->message.type,
                         env->traceparent, env->tracestate);
        handled.emplace(co_await actor->receive(std::move(env->message), ctx));
      }
      Result<ActorMessage>& r = *handled;
      // An error from receive goes to the asker and does not end the life, so it never triggers a
      // restart. Only on_start and on_stop can make a life end as Failed.
      if (!r) {
        log::warn(kSystemTarget, {{"actor", ctx.name()}, {"error", r.error().to_string()}},
                  "Receive returned error (returned to caller)");
      }
      if (env->reply) env->reply->send(std::move(r));
      if (ctx.stop_requested()) { reason = StopReason::normal(); break; }
      continue;
    }
    if (a.token.is_cancelled()) { reason = cancel_reason(a); break; }
    if (ctx.stop_requested()) { reason = StopReason::normal(); break; }
    // A steady stream of messages would otherwise cost a wake-up each:
    // look again for a moment before parking the loop.
    bool arrived = false;
    for (int spin = 0; spin < 64 && !arrived; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      arrived = a.mailbox->size() > 0;
    }
    if (arrived) continue;
    // This may return with no message queued, since stop_self and the token's cancel callback also
    // wake the mailbox. Going round the loop again is what makes those two requests noticed.
    co_await a.mailbox->async_wait_ready(use_awaitable);
  }
  a.stats->stop_count++;
  if (auto st = co_await actor->on_stop(ctx); !st) {
    log::warn(kSystemTarget, {{"actor", ctx.name()}, {"error", st.error().to_string()}}, "Actor stop error");
    // Only a Normal end turns into Failed; Killed and shutdown keep their reason. Under OnFailure,
    // an actor that stopped itself is thus restarted when its on_stop fails.
    if (reason.kind == StopReason::Kind::Normal) reason = StopReason::failed(st.error().to_string());
  }
  co_return reason;
}

// Repeats lives until the policy, the restart limit, a cancelled token or a failing source ends
// the actor, and returns the reason of that end.
Task<StopReason> run_loop(LoopArgs a) {
  ActorContext& ctx = *a.ctx;
  std::uint32_t restarts = 0;
  std::deque<std::chrono::steady_clock::time_point> instants;
  StopReason reason;
  bool first = true;
  std::unique_ptr<Actor> current;
  while (true) {
    auto actor = a.source(first);
    first = false;
    // A new instance replaces the old one only here, so the previous instance stays alive through
    // the back-off. A null result leaves `current` in place to be started again.
    if (actor && *actor) current = std::move(*actor);
    // Reached when the source fails, or when the very first instance is null. The restart policy
    // isn't consulted: the actor ends at once.
    if (!actor || !current) {
      std::string err = actor ? "Runtime error: Failed to spawn actor: no actor instance" : actor.error().to_string();
      log::error(kSystemTarget, {{"actor", ctx.name()}, {"error", err}}, "Failed to create actor instance");
      reason = StopReason::failed("Factory error: " + err);
      break;
    }
    reason = co_await one_life(a, current);
    const auto& sup = a.supervision;
    // Killed and shutdown match neither branch, so a cancelled actor is never restarted.
    bool wanted = (sup.policy == RestartPolicy::Always &&
                   (reason.kind == StopReason::Kind::Normal || reason.kind == StopReason::Kind::Failed)) ||
                  (sup.policy == RestartPolicy::OnFailure && reason.kind == StopReason::Kind::Failed);
    if (!wanted) break;
    ++restarts;
    // Without a window the limit covers the actor's whole lifetime. With max_restarts = 3, the
    // fourth wanted restart is refused; with the default 0, the first one is.
    if (!sup.window) {
      if (restarts > sup.max_restarts) {
        log::error(kSystemTarget, {{"actor", ctx.name()}}, "Max restarts ({}) exceeded", sup.max_restarts);
        break;
      }
    } else {
      // Counts only the ends still inside the window, this one included. With max_restarts = 2 and
      // a 60s window, ends at 0s, 30s and 50s make 3 and stop the actor; at 0s, 30s and 70s the
      // first has expired, so 2 remain and it restarts.
      auto now = std::chrono::steady_clock::now();
      instants.push_back(now);
      while (!instants.empty() && now - instants.front() > *sup.window) instants.pop_front();
      if (instants.size() > sup.max_restarts) {
        log::error(kSystemTarget, {{"actor", ctx.name()}}, "Max restarts ({}) exceeded within window {}",
                   sup.max_restarts, format_duration(*sup.window));
        break;
      }
    }
    log::info(kSystemTarget, {{"actor", ctx.name()}, {"reason", reason.to_string()}, {"restart_count", restarts}},
              "Restarting actor...");
    // `restarts` is never reset, even with a window, so the delay keeps growing towards the cap
    // however long a life lasted.
    auto delay = sup.backoff.delay(restarts, random_unit());
    if (delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(use_awaitable);
    }
    // A stop request or shutdown during the back-off ends the actor instead.
    if (a.token.is_cancelled()) {
      reason = cancel_reason(a);
      break;
    }
  }
  log::debug(kSystemTarget, {{"actor", ctx.name()}, {"reason", reason.to_string()}}, "Actor stopped");
  co_return reason;
}

}  // namespace

// ---- Spawning ----

Result<ActorRef> ActorSystem::spawn(std::unique_ptr<Actor> actor, SpawnOptions options) {
  // std::function needs a copyable callable and a unique_ptr is not copyable, hence the shared
  // holder.
  auto holder = std::make_shared<std::unique_ptr<Actor>>(std::move(actor));
  // The first life takes the instance; a restart keeps it (null = reuse)
  // and starts it again.
  return spawn_with(
      [holder](bool first) -> Result<std::unique_ptr<Actor>> {
        if (first) return std::move(*holder);
        return std::unique_ptr<Actor>();
      },
      std::move(options));
}

Result<ActorRef> ActorSystem::spawn_factory(Factory factory, SpawnOptions options) {
  return spawn_with(
      [factory = std::move(factory)](bool) -> Result<std::unique_ptr<Actor>> {
        auto a = factory();
        // Turned into an error because run_loop would read a null actor as "start the current
        // instance again".
        if (!a) return fail(ActorErrorKind::ActorSpawnFailed, "Actor factory returned no actor");
        return a;
      },
      std::move(options));
}

Result<ActorRef> ActorSystem::spawn_named(std::string_view name, std::unique_ptr<Actor> actor, SpawnOptions options) {
  // The parsed name replaces any path already in `options`; an invalid name clears it too.
  auto p = ActorPath::parse_user(name);
  if (p) options.path = std::move(*p);
  else {
    options.path.reset();
    log::warn(kSystemTarget, "Invalid actor path '{}': {}", name, address_error_text(p.error()));
  }
  return spawn(std::move(actor), std::move(options));
}

Result<ActorRef> ActorSystem::spawn_with(Source source, SpawnOptions options) {
  if (shut_down_) return fail(ActorErrorKind::ActorSpawnFailed, "Actor system is shut down");
  std::optional<std::string> path_text;
  if (options.path) path_text = options.path->to_string();
  ActorId id = ActorId::generate();
  auto mailbox = std::make_shared<detail::Mailbox>(options.mailbox_capacity.value_or(config_.mailbox_capacity));
  auto stats = std::make_shared<ActorStats>();
  CancellationToken token = cancel_.child();
  auto killed = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<detail::RunDone>(runtime_->io().get_executor());
  // A loop parked on an empty mailbox doesn't watch the token, so cancellation has to wake it.
  token.on_cancel([mailbox] { mailbox->wake(); });

  auto ctx = std::make_unique<ActorContext>();
  ctx->id_ = id;
  ctx->path_ = path_text;
  // A strong reference: the system can't be destroyed while this actor's loop still holds its
  // context.
  ctx->system_ = shared_from_this();
  ctx->token_ = token;
  ctx->mailbox_ = mailbox;

  LocalActorHandle handle{id, mailbox, done, token, stats, options.metadata, path_text, killed};
  // Registration first, so a loop that ends at once still finds itself.
  registries_->actors.insert(id, handle);
  // Unnamed actors are entered in `names` under their id text. For a path, try_insert is the
  // claim: the loser takes its `actors` entry back out and fails, and no loop has been started for
  // it yet.
  if (!path_text) {
    registries_->names.insert(id.to_string(), id);
  } else if (!registries_->names.try_insert(*path_text, id)) {
    registries_->actors.remove(id);
    token.cancel();
    return fail(ActorErrorKind::ActorAlreadyExists, *path_text);
  } else {
    registries_->paths.insert(*path_text, *path_text);
  }

  auto self = shared_from_this();
  {
    // Counted before the coroutine is launched, so shutdown_blocking can't see zero while a loop
    // is about to start.
    std::lock_guard lock(loops_mu_);
    ++live_loops_;
  }
  LoopArgs args{std::move(source), options.supervision, mailbox, ctx.get(), token, stats, killed};
  asio::co_spawn(
      runtime_->io(),
      [](std::shared_ptr<ActorSystem> sys, LoopArgs args, std::unique_ptr<ActorContext> ctx,
         LocalActorHandle handle) -> Task<void> {
        // run_loop gets a copy, which leaves `args.mailbox` usable below. State is passed as
        // parameters, not captures, because the lambda object is gone after the co_spawn statement
        // while the coroutine frame lives on.
        StopReason reason = co_await run_loop(args);
        // Closed first, so that later sends fail instead of queueing for a loop that no longer
        // reads. finish() then releases a stop_one waiting on this actor.
        args.mailbox->close();
        sys->on_loop_end(handle, reason);
        handle.done->finish(reason);
        ctx.reset();
        {
          std::lock_guard lock(sys->loops_mu_);
          --sys->live_loops_;
        }
        sys->loops_cv_.notify_all();
      }(self, std::move(args), std::move(ctx), handle),
      asio::detached);

  if (path_text) {
    if (auto backend = naming_backend()) {
      Metadata meta = options.metadata;
      ActorPath path = *options.path;
      // Detached: spawning neither waits for the backend nor reports its errors. Only actors with
      // a path are announced.
      run_detached([](std::shared_ptr<NamingBackend> b, ActorPath path, ActorId id, Metadata meta) -> Task<void> {
        if (meta.empty()) (void)co_await b->register_named_actor(path);
        else (void)co_await b->register_named_instance(path, id, meta);
        (void)co_await b->register_actor(id);
      }(backend, path, id, meta));
    }
  }
  // The system actor is left out of the info records, the created counter and the store; stop_one
  // makes the same exception, which keeps the counts matched. The key, path or else id text, must
  // also be the one stop_one removes.
  if (path_text != "system/core") {
    if (shared_->actor_info_enabled) {
      shared_->actor_info.insert(path_text.value_or(id.to_string()),
                                 ActorInfoEntry{id, std::string(class_of(options.metadata, "Actor")),
                                                std::chrono::steady_clock::now(), options.metadata});
      shared_->actors_created++;
    }
    actor_store_upsert(path_text, id, node_id_, options.metadata);
  }
  return ActorRef(id, mailbox);
}


// ---- Construction ----

Result<std::shared_ptr<ActorSystem>> ActorSystem::create(SystemConfig config) {
  if (auto v = config.validate(); !v) return fail(v.error());
  // The constructor is private, so make_shared can't be used.
  std::shared_ptr<ActorSystem> sys(new ActorSystem());
  sys->config_ = config;
  sys->node_id_ = NodeId::generate();
  // hardware_concurrency may return 0 when unknown; the clamp makes that 2 threads, and 16 cores
  // give 8.
  unsigned threads = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
  sys->runtime_ = std::make_unique<detail::Runtime>(threads);
  auto handler = std::make_shared<NodeRequestHandler>(sys);
  auto server = NodeServer::start(sys->runtime_->io(), config.bind_addr, config.transport, handler, sys->cancel_);
  if (!server) {
    sys->runtime_->stop();
    return fail(server.error());
  }
  sys->server_ = *server;
  sys->local_addr_ = sys->server_->local_addr();
  // The cluster backends (gossip, head node) are installed here once they
  // exist; until then a node is standalone and its slot stays empty.
  actor_store_init();
  metrics_store_init();
  members_store_init();
  members_store_upsert(sys->node_id_, sys->local_addr_, NodeStatus::Online, 0);
  // Set before the system actor is spawned, since its loop may run on a runtime thread straight
  // away.
  sys->shared_->extension = std::make_shared<DefaultExtensionHook>();
  SpawnOptions opts;
  opts.path = *ActorPath::parse("system/core");
  auto core = sys->spawn(make_system_actor(), std::move(opts));
  if (!core) {
    sys->server_->stop();
    sys->runtime_->stop();
    return fail(core.error());
  }
  log::debug(kSystemTarget, "SystemActor started");
  return sys;
}

ActorSystem::~ActorSystem() {
  if (runtime_) runtime_->stop();
}

std::shared_ptr<NamingBackend> ActorSystem::naming_backend() const {
  // The returned shared_ptr keeps the backend alive for the caller after the lock is released.
  std::shared_lock lock(backend_mu_);
  return backend_;
}

void ActorSystem::run_detached(Task<void> task) { asio::co_spawn(runtime_->io(), std::move(task), asio::detached); }

// ---- Lookups ----

Result<ActorRef> ActorSystem::resolve(ActorId id) const {
  if (auto h = registries_->actors.get(id)) return ActorRef(id, h->mailbox);
  // The error tells the cases apart: a standalone node reports ClusterNotInitialized, a node with
  // a backend ActorNotFound.
  if (!naming_backend()) return fail(ActorErrorKind::ClusterNotInitialized);
  // Remote references come with the cluster transport.
  return fail(ActorErrorKind::ActorNotFound, id.to_string());
}

std::optional<ActorRef> ActorSystem::local_ref_by_name(std::string_view name) const {
  auto id = registries_->names.get(std::string(name));
  if (!id) return std::nullopt;
  auto h = registries_->actors.get(*id);
  // The two maps are read one after the other without a common lock, so an actor may be withdrawn
  // in between.
  if (!h) return std::nullopt;
  return ActorRef(*id, h->mailbox);
}

std::optional<std::pair<ActorId, ActorRef>> ActorSystem::sender_by_name(std::string_view name) const {
  // A name whose actor is gone doesn't end the search; the text is still tried as a UUID.
  if (auto id = registries_->names.get(std::string(name))) {
    if (auto h = registries_->actors.get(*id)) return std::pair{*id, ActorRef(*id, h->mailbox)};
  }
  // Any standard UUID text: 32 hex digits, hyphenated, braced or URN.
  std::string hex;
  std::string_view t = name;
  if (t.starts_with("urn:uuid:")) t.remove_prefix(9);
  // Braces are dropped, leaving the 36-character hyphenated form, which without its four hyphens
  // gives 32 digits.
  if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  if (t.size() == 36) {
    if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (i != 8 && i != 13 && i != 18 && i != 23) hex += t[i];
    }
  } else if (t.size() == 32) {
    hex = std::string(t);
  } else {
    return std::nullopt;
  }
  // `hex` holds exactly 32 characters here, and at 4 bits each they fill the 128-bit value. "1f"
  // as the first two gives 1, then 1 * 16 + 15 = 31. A stray hyphen or other non-hex character is
  // rejected in the loop.
  u128 v = 0;
  for (char c : hex) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    v = (v << 4) | static_cast<unsigned>(d);
  }
  ActorId id{v};
  if (auto h = registries_->actors.get(id)) return std::pair{id, ActorRef(id, h->mailbox)};
  return std::nullopt;
}

// ---- Watches ----

Task<Status> ActorSystem::watch(ActorId watcher, ActorId target) {
  if (!registries_->actors.contains(target)) {
    co_return fail(other_error(fmt::format(
        "Cannot watch remote actor: {} (watching remote actors not yet supported)", target.to_string())));
  }
  // Nothing is awaited while this is held: a coroutine may resume on another thread, and a mutex
  // must be unlocked by the thread that locked it.
  std::lock_guard lock(registries_->watchers_mu);
  // A set, so watching twice still yields one notice and one unwatch undoes both.
  registries_->watchers[target].insert(watcher);
  log::debug(kSystemTarget, {{"watcher", watcher.to_string()}, {"target", target.to_string()}}, "Watch registered");
  co_return Status{};
}

Task<Status> ActorSystem::unwatch(ActorId watcher, ActorId target) {
  std::lock_guard lock(registries_->watchers_mu);
  // Removing a watch that doesn't exist also succeeds. Empty sets are erased to keep the table
  // from growing with dead targets.
  if (auto it = registries_->watchers.find(target); it != registries_->watchers.end()) {
    it->second.erase(watcher);
    if (it->second.empty()) registries_->watchers.erase(it);
  }
  log::debug(kSystemTarget, {{"watcher", watcher.to_string()}, {"target", target.to_string()}}, "Watch removed");
  co_return Status{};
}

Task<void> ActorSystem::notify_watchers(ActorId id, StopReason reason) {
  std::set<ActorId> watchers;
  {
    std::lock_guard lock(registries_->watchers_mu);
    auto it = registries_->watchers.find(id);
    if (it == registries_->watchers.end()) co_return;
    // Taking the set out of the table means each registration is notified at most once, even if
    // the actor ends on its own and is stopped later. The lock is released before any mailbox is
    // touched.
    watchers = std::move(it->second);
    registries_->watchers.erase(it);
  }
  if (watchers.empty()) co_return;
  log::info(kSystemTarget, {{"actor_id", id.to_string()}, {"reason", reason.to_string()}, {"watcher_count", watchers.size()}},
            "Notifying watchers of actor termination");
  auto notice = pack(Terminated{id, reason});
  if (!notice) {
    log::error(kSystemTarget, {{"error", notice.error().to_string()}}, "Failed to serialize termination message");
    co_return;
  }
  for (ActorId w : watchers) {
    auto h = registries_->actors.get(w);
    if (!h) continue;
    detail::Envelope env{*notice, std::nullopt, std::nullopt, std::nullopt};
    // Never waits for space, so one full watcher can't delay the others; that watcher loses the
    // notice and only a warning remains.
    auto r = h->mailbox->try_push(env);
    if (r != detail::PushResult::Ok) {
      log::warn(kSystemTarget,
                {{"watcher", w.to_string()},
                 {"error", r == detail::PushResult::Full ? "mailbox full" : "mailbox closed"}},
                "Failed to send termination message to watcher");
    }
  }
}

void ActorSystem::on_loop_end(const LocalActorHandle& handle, const StopReason& reason) {
  // An actor that ended on its own (not by a stop request or shutdown,
  // which withdraw it first and notify themselves) tells its watchers now.
  if (cancel_.is_cancelled() || handle.killed->load()) return;
  // Not registered means stop_one has withdrawn the actor and will notify with its own reason.
  // This also covers the moment between its removal from `actors` and the killed flag being set.
  if (!registries_->actors.contains(handle.id)) return;
  // Only the watchers are told. The registry entry stays, so the name remains taken until the
  // actor is stopped or the system shuts down.
  run_detached(notify_watchers(handle.id, reason));
}

// ---- Stopping ----

Task<void> ActorSystem::stop_one(ActorId id, std::string name, bool request) {
  registries_->names.remove(name);
  // The removed handle decides who does the stopping: a second call for the same actor finds none
  // and returns.
  auto handle = registries_->actors.remove(id);
  if (!handle) co_return;
  if (request) handle->killed->store(true);
  handle->cancel.cancel();
  // On a timeout the cleanup below goes ahead while the loop may still be running; it stays
  // counted in live_loops_.
  bool in_time = co_await handle->done->async_wait_for(std::chrono::seconds(5), use_awaitable);
  std::string shown = handle->path.value_or(id.to_string());
  if (in_time) log::debug(kSystemTarget, {{"actor", shown}}, "Actor stopped gracefully");
  else log::warn(kSystemTarget, {{"actor", shown}}, "Actor didn't stop gracefully within timeout");
  // Depends on who asked, not on what the run loop returned, so an actor that had already failed
  // is reported here as killed or shut down.
  StopReason reason = request ? StopReason::killed() : StopReason::shutdown();
  if (handle->path) {
    log::info(kSystemTarget, {{"path", *handle->path}, {"actor_id", id.to_string()}, {"reason", reason.to_string()}},
              "Named actor terminated");
    registries_->paths.remove(*handle->path);
  } else {
    log::info(kSystemTarget, {{"actor_id", id.to_string()}, {"reason", reason.to_string()}}, "Actor terminated");
  }
  if (auto backend = naming_backend()) {
    if (handle->path) {
      if (auto p = ActorPath::parse(*handle->path)) {
        (void)co_await backend->named_actor_failed(*p, reason.to_string());
        (void)co_await backend->unregister_named_actor(*p);
      }
    } else {
      (void)co_await backend->unregister_actor(id);
    }
  }
  co_await notify_watchers(id, reason);
  // An unnamed actor has an empty `path`, which compares unequal to the text, so its records are
  // removed as well.
  if (handle->path != "system/core") {
    actor_store_remove(handle->path.value_or(id.to_string()));
    if (shared_->actor_info_enabled && shared_->actor_info.remove(handle->path.value_or(id.to_string())))
      shared_->actors_stopped++;
  }
}

Task<Status> ActorSystem::stop_actor(ActorId id) {
  auto handle = registries_->actors.get(id);
  if (!handle) co_return fail(ActorErrorKind::ActorNotFound, id.to_string());
  co_await stop_one(id, handle->path.value_or(id.to_string()), true);
  co_return Status{};
}

Status ActorSystem::stop_actor_blocking(ActorId id) { return block_on(stop_actor(id)); }

Task<Status> ActorSystem::shutdown() {
  // Only the first caller does the work; a later one gets success at once, possibly before the
  // first has finished. From here on spawn_with refuses new actors.
  if (shut_down_.exchange(true)) co_return Status{};
  log::info(kSystemTarget, "Shutting down actor system");
  // Cancels the parent of every actor's token, so all loops are told to end together and the pause
  // below lets them do so before they are withdrawn one by one.
  cancel_.cancel();
  if (server_) server_->stop();
  asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
  co_await pause.async_wait(use_awaitable);
  // Collected first because stop_one must be awaited, which the plain for_each callback can't do,
  // and because it removes entries from the same map.
  std::vector<std::pair<ActorId, std::string>> snapshot;
  registries_->actors.for_each([&](const ActorId& id, const LocalActorHandle& h) {
    snapshot.emplace_back(id, h.path.value_or(id.to_string()));
  });
  for (auto& [id, name] : snapshot) co_await stop_one(id, name, false);
  registries_->actors.clear();
  registries_->names.clear();
  registries_->paths.clear();
  node_loads_.clear();
  {
    std::lock_guard lock(registries_->watchers_mu);
    registries_->watchers.clear();
  }
  if (auto backend = naming_backend()) {
    // A failed leave is returned to the caller, but by then the local actors and registries are
    // already gone.
    if (auto st = co_await backend->leave(); !st) co_return st;
  }
  log::info(kSystemTarget, "Actor system shutdown complete");
  co_return Status{};
}

Status ActorSystem::shutdown_blocking() {
  Status st = block_on(shutdown());
  {
    std::unique_lock lock(loops_mu_);
    // Waits without a time limit, since stop_one may have given up on a loop still busy with a
    // message. The runtime must keep running until then, as its threads are what finish those
    // loops.
    loops_cv_.wait(lock, [&] { return live_loops_ == 0; });
  }
  runtime_->stop();
  return st;
}

}  // namespace ostrand
