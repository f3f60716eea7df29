// Instance selection: which hosting node of a named actor a resolution uses.
// The round-robin policy (one per actor system, shared by every path), the
// per-node load records and the worker views a policy looks at.
// Thread safe: counters are atomics; the load table is a sharded map.
#pragma once

#include <any>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrand-actor/src/cluster/records.h"
#include "ostrand-actor/src/system/sharded_map.h"

namespace ostrand {

// Atomic members make this type non-copyable, so the load table stores it through shared_ptr and
// all users update the same object.
struct NodeLoadTracker {
  std::atomic<std::size_t> load{0};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> last_activity_millis{0};
};

struct SocketAddrHash {
  // Mixes the port, all 16 address bytes and the family, the same fields that equality compares,
  // so equal addresses hash equally. The unsigned multiplications wrap by definition.
  std::size_t operator()(const SocketAddr& a) const {
    std::size_t h = a.port * 0x9E3779B97F4A7C15ull;
    for (auto b : a.ip) h = (h ^ b) * 0x100000001B3ull;
    return h ^ (a.v6 ? 1 : 0);
  }
};
using NodeLoadTable = ShardedMap<SocketAddr, std::shared_ptr<NodeLoadTracker>, SocketAddrHash>;

// What a policy may ask of a candidate.
class SelectableWorker {
 public:
  // Workers owns its elements through pointers to this base, so deleting them correctly requires a
  // virtual destructor.
  virtual ~SelectableWorker() = default;
  virtual std::string debug_string() const = 0;
  virtual std::string worker_url() const = 0;
  virtual bool is_healthy() const = 0;
  virtual void set_healthy(bool healthy) = 0;
  virtual std::size_t current_load() const = 0;
  virtual void increment_load() = 0;
  virtual void decrement_load() = 0;
  virtual void increment_processed() = 0;
  virtual std::uint64_t processed_count() const = 0;
  virtual std::string worker_group() const = 0;
  virtual bool is_available() const = 0;
  // MemberWorker answers with a raw pointer to itself, so the any owns nothing and must not be
  // used after the worker is gone.
  virtual std::any as_any() = 0;
};

// The view of one candidate member for one selection.
class MemberWorker final : public SelectableWorker {
 public:
  // tracker must not be null, since the load methods dereference it unchecked.
  MemberWorker(std::string url, bool alive, std::shared_ptr<NodeLoadTracker> tracker)
      : url_(std::move(url)), alive_(alive), tracker_(std::move(tracker)) {}
  std::string debug_string() const override;
  std::string worker_url() const override { return url_; }
  bool is_healthy() const override { return alive_; }
  // Changes this view only; neither the tracker nor the MemberInfo it was built from is updated.
  void set_healthy(bool healthy) override { alive_ = healthy; }
  // Reads the shared tracker at the time of the call, so the value can change between two calls on
  // the same worker.
  std::size_t current_load() const override { return tracker_->load; }
  void increment_load() override;
  void decrement_load() override;
  void increment_processed() override;
  std::uint64_t processed_count() const override { return tracker_->processed; }
  std::string worker_group() const override { return "default"; }
  // Constant, so for these workers is_healthy alone decides whether the round-robin policy may
  // pick them.
  bool is_available() const override { return true; }
  std::any as_any() override { return this; }

 private:
  std::string url_;
  bool alive_;
  // Shared with the load table, which is why changes made through a short-lived worker persist
  // after it is destroyed.
  std::shared_ptr<NodeLoadTracker> tracker_;
};

using Workers = std::vector<std::unique_ptr<SelectableWorker>>;

// Policies answer with positions in the given worker list and never hand out workers, so an index
// is only meaningful for the list passed in.
class SelectionPolicy {
 public:
  virtual ~SelectionPolicy() = default;
  virtual std::string debug_string() const = 0;
  // An empty result means no worker was chosen; choose_instance then falls back to index 0.
  virtual std::optional<std::size_t> select(const Workers& workers, const std::optional<std::string>& hint) = 0;
  virtual std::optional<std::size_t> select_with_context(const Workers& workers, const std::optional<std::string>& hint,
                                                         const std::any* context) = 0;
  virtual std::string policy_name() const = 0;
  virtual bool needs_request_text() const = 0;
  virtual bool tracks_load() const = 0;
  virtual void reset() = 0;
  virtual void on_request_complete(bool success) = 0;
  virtual void on_workers_changed() = 0;
  // The two results index first and second respectively. The round-robin version returns nothing
  // unless both lists yield a choice.
  virtual std::optional<std::pair<std::size_t, std::size_t>> select_pair(const Workers& first, const Workers& second,
                                                                         const std::optional<std::string>& hint) = 0;
  virtual std::optional<std::pair<std::size_t, std::size_t>> select_pair_with_context(
      const Workers& first, const Workers& second, const std::optional<std::string>& hint, const std::any* context) = 0;
  virtual std::any as_any() = 0;
};

// Its only state is one counter, shared by all callers and all worker lists, so the rotation is
// global and interleaved calls for different lists advance each other.
class RoundRobinPolicy final : public SelectionPolicy {
 public:
  std::string debug_string() const override;
  std::optional<std::size_t> select(const Workers& workers, const std::optional<std::string>& hint) override;
  std::optional<std::size_t> select_with_context(const Workers& workers, const std::optional<std::string>& hint,
                                                 const std::any*) override {
    // Round robin has no use for the context, and select ignores the hint as well.
    return select(workers, hint);
  }
  std::string policy_name() const override { return "round_robin"; }
  bool needs_request_text() const override { return false; }
  // The policy itself never reads load; choose_instance still raises the tracker's load whatever
  // this returns.
  bool tracks_load() const override { return false; }
  // After this the next successful select takes the first eligible worker, unless another thread
  // selects in between.
  void reset() override { counter_ = 0; }
  // Nothing to do on completion, and likewise when workers change, because select rebuilds its
  // eligible list on each call.
  void on_request_complete(bool) override {}
  void on_workers_changed() override {}
  std::optional<std::pair<std::size_t, std::size_t>> select_pair(const Workers& first, const Workers& second,
                                                                 const std::optional<std::string>& hint) override {
    return select_pair_with_context(first, second, hint, nullptr);
  }
  std::optional<std::pair<std::size_t, std::size_t>> select_pair_with_context(const Workers& first,
                                                                              const Workers& second,
                                                                              const std::optional<std::string>& hint,
                                                                              const std::any*) override;
  std::any as_any() override { return this; }
  // Counts successful selections since construction or the last reset; a pair selection can add
  // two.
  std::size_t counter() const { return counter_; }

 private:
  // fetch_add hands each concurrent caller a different value, so threads take successive turns
  // without a lock. Overflow wraps to 0, which is well defined for the atomic unsigned type.
  std::atomic<std::size_t> counter_{0};
};

// Chooses one of `candidates` (non-empty) with `policy`, falling back to the
// first candidate when the policy chooses none; the chosen node's load rises.
MemberInfo choose_instance(NodeLoadTable& loads, const std::vector<MemberInfo>& candidates, SelectionPolicy& policy);

}  // namespace ostrand
