/*
 * Picks which candidate node serves a request and keeps per-node load figures. choose_instance
 * wraps each candidate in a MemberWorker backed by a shared tracker from the load table, lets the
 * policy return an index, then raises the chosen node's load. The trackers and the policy's
 * counter outlive the call, while the workers do not.
 */
#include "ostrand-actor/src/policies/round_robin.h"

#include <chrono>

#include <fmt/format.h>

namespace ostrand {

namespace {
std::uint64_t wall_millis() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives a negative count, which would become a huge number as unsigned;
  // it is clamped to 0.
  return d.count() < 0 ? 0 : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}
}  // namespace

std::string MemberWorker::debug_string() const {
  return fmt::format("MemberWorker {{ url: {:?}, is_alive: {}, load_tracker: NodeLoadTracker {{ load: {}, processed: {}, "
                     "last_activity_millis: {} }} }}",
                     url_, alive_, tracker_->load.load(), tracker_->processed.load(),
                     tracker_->last_activity_millis.load());
}
void MemberWorker::increment_load() {
  // The load and the timestamp are two separate atomic updates, so another thread may briefly see
  // the new load with the old time.
  tracker_->load++;
  tracker_->last_activity_millis = wall_millis();
}
void MemberWorker::decrement_load() {
  // load is unsigned, so each decrement must follow an increment; going below 0 would wrap to the
  // largest value.
  tracker_->load--;
  tracker_->last_activity_millis = wall_millis();
}
void MemberWorker::increment_processed() {
  tracker_->processed++;
  tracker_->last_activity_millis = wall_millis();
}

std::string RoundRobinPolicy::debug_string() const { return fmt::format("RoundRobinPolicy {{ counter: {} }}", counter_.load()); }

// Rotates over the eligible workers but returns an index into the full list. With worker 1 of 0,
// 1, 2 unhealthy, eligible is {0, 2}; counter 5 gives 5 % 2 = 1, hence worker 2.
std::optional<std::size_t> RoundRobinPolicy::select(const Workers& workers, const std::optional<std::string>&) {
  std::vector<std::size_t> eligible;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    if (workers[i]->is_healthy() && workers[i]->is_available()) eligible.push_back(i);
  }
  // Returning before fetch_add avoids a modulo by zero and leaves the counter unmoved.
  if (eligible.empty()) return std::nullopt;
  std::size_t n = counter_.fetch_add(1);
  return eligible[n % eligible.size()];
}

// Both picks draw from the same counter, so the second sees a later value. If the second list has
// no eligible worker, the first pick's step is still spent.
std::optional<std::pair<std::size_t, std::size_t>> RoundRobinPolicy::select_pair_with_context(
    const Workers& first, const Workers& second, const std::optional<std::string>& hint, const std::any*) {
  auto a = select(first, hint);
  if (!a) return std::nullopt;
  auto b = select(second, hint);
  if (!b) return std::nullopt;
  return std::pair{*a, *b};
}

MemberInfo choose_instance(NodeLoadTable& loads, const std::vector<MemberInfo>& candidates, SelectionPolicy& policy) {
  Workers workers;
  for (const auto& m : candidates) {
    auto tracker = loads.get(m.addr);
    if (!tracker) {
      auto fresh = std::make_shared<NodeLoadTracker>();
      fresh->last_activity_millis = wall_millis();
      loads.try_insert(m.addr, fresh);
      // Another thread may have inserted a tracker first, so the table is read again to share
      // whichever one it holds.
      tracker = loads.get(m.addr);
    }
    workers.push_back(std::make_unique<MemberWorker>(m.addr.to_string(), m.status == MemberStatus::Alive, *tracker));
  }
  std::size_t index = policy.select(workers, std::nullopt).value_or(0);
  // The worker built here exists only to update the shared tracker; its alive flag plays no part
  // in that.
  if (auto tracker = loads.get(candidates[index].addr)) {
    MemberWorker(candidates[index].addr.to_string(), true, *tracker).increment_load();
  }
  return candidates[index];
}

}  // namespace ostrand
