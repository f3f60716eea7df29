// A concurrent hash map split into shards, each behind its own read-write
// lock; every operation locks one shard. Values are copied out.
#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

namespace ostrand {

template <class K, class V, class Hash = std::hash<K>>
class ShardedMap {
 public:
  static constexpr std::size_t kShards = 32;

  std::optional<V> get(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    return it->second;
  }
  bool contains(const K& k) const {
    const Shard& s = shard(k);
    std::shared_lock lock(s.mu);
    return s.map.count(k) != 0;
  }
  void insert(const K& k, V v) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mu);
    s.map.insert_or_assign(k, std::move(v));
  }
  // Inserts only when absent; false when the key was taken.
  bool try_insert(const K& k, V v) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mu);
    return s.map.emplace(k, std::move(v)).second;
  }
  std::optional<V> remove(const K& k) {
    Shard& s = shard(k);
    std::unique_lock lock(s.mu);
    auto it = s.map.find(k);
    if (it == s.map.end()) return std::nullopt;
    V v = std::move(it->second);
    s.map.erase(it);
    return v;
  }
  // Calls fn(key, value) for every entry, one shard read-locked at a time.
  void for_each(const std::function<void(const K&, const V&)>& fn) const {
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      for (const auto& [k, v] : s.map) fn(k, v);
    }
  }
  std::size_t size() const {
    std::size_t n = 0;
    for (const Shard& s : shards_) {
      std::shared_lock lock(s.mu);
      n += s.map.size();
    }
    return n;
  }
  void clear() {
    for (Shard& s : shards_) {
      std::unique_lock lock(s.mu);
      s.map.clear();
    }
  }

 private:
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<K, V, Hash> map;
  };
  Shard& shard(const K& k) { return shards_[(Hash{}(k) >> 7) % kShards]; }
  const Shard& shard(const K& k) const { return shards_[(Hash{}(k) >> 7) % kShards]; }
  std::array<Shard, kShards> shards_;
};

}  // namespace ostrand
