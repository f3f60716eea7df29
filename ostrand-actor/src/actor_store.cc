/*
 * Publishes actors, members and metrics as rows in three process-wide tables. Each init function
 * creates its table once and keeps it in an optional; the write functions take that store's lock
 * and return quietly while the optional is empty. That covers calls before init, after a failed
 * creation and after the exit handler has run, so init must come before the first write that is to
 * be kept.
 */
#include "ostrand-actor/src/actor_store.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "delvix-memtable/src/memh/hash_table.h"
#include "delvix-memtable/src/memtable.h"

namespace ostrand {

namespace {
// once guards creation and mu guards table. A failed creation also uses up the flag, so it is not
// tried again.
struct HashStore {
  std::once_flag once;
  std::mutex mu;
  std::optional<delvix::HashTable> table;
};
struct RingStore {
  std::once_flag once;
  std::mutex mu;
  std::optional<delvix::ChunkRingTable> table;
};
// Declared early because the exit handler below is defined before the accessors.
HashStore& actors();
HashStore& members();
RingStore& metrics();

// A process that ends normally takes its tables with it instead of leaving
// files in the data directory; later writes find the stores off.
void drop_tables_at_exit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] {
      for (HashStore* s : {&actors(), &members()}) {
        // Waits for a write in progress; a writer that gets the lock later sees an empty optional
        // and returns.
        std::lock_guard lock(s->mu);
        s->table.reset();
      }
      std::lock_guard lock(metrics().mu);
      metrics().table.reset();
    });
  });
}

// Never destroyed: writers on other threads may outlive static destruction.
HashStore& actors() { static auto* s = new HashStore; return *s; }
HashStore& members() { static auto* s = new HashStore; return *s; }
RingStore& metrics() { static auto* s = new RingStore; return *s; }

void init_hash(HashStore& s, const char* name, std::uint32_t buckets, std::uint64_t arena, const char* what) {
  drop_tables_at_exit();
  std::call_once(s.once, [&] {
    auto t = delvix::HashTable::create(name, buckets, arena, 0);
    if (!t) {
      std::fputs(fmt::format("ostrand: failed to create {}: {}\n", what, t.error().to_string()).c_str(), stderr);
      return;
    }
    // Creation runs outside the lock, which is held just to publish the finished table to writers.
    std::lock_guard lock(s.mu);
    s.table.emplace(std::move(*t));
  });
}
}  // namespace

std::string_view member_row_status(NodeStatus s) {
  switch (s) {
    case NodeStatus::Online: return "online";
    case NodeStatus::PFail: return "suspect";
    case NodeStatus::Fail: return "fail";
    case NodeStatus::Handshake: return "handshake";
    case NodeStatus::Tombstone: return "tombstone";
  }
  return "";
}

void actor_store_init() { init_hash(actors(), "ostrand.actors", 256, 65536, "actor hash table"); }
void members_store_init() { init_hash(members(), "ostrand.members", 64, 16384, "members hash table"); }

void metrics_store_init() {
  RingStore& s = metrics();
  drop_tables_at_exit();
  std::call_once(s.once, [&] {
    // Column order is a contract with metrics_store_append, which fills rows by position.
    delvix::Schema schema;
    schema.add_column("timestamp_us", delvix::kTagI64)
        .add_column("node_id", delvix::kTagText)
        .add_column("actors_count", delvix::kTagI64)
        .add_column("messages_total", delvix::kTagI64)
        .add_column("actors_created", delvix::kTagI64)
        .add_column("actors_stopped", delvix::kTagI64)
        .add_column("uptime_secs", delvix::kTagI64);
    auto t = delvix::ChunkRingTable::create("ostrand.metrics", schema, 65536, 16);
    if (!t) {
      std::fputs(fmt::format("ostrand: failed to create metrics memtable: {}\n", t.error().to_string()).c_str(), stderr);
      return;
    }
    std::lock_guard lock(s.mu);
    s.table.emplace(std::move(*t));
  });
}

void actor_store_upsert(const std::optional<std::string>& name, ActorId id, NodeId node, const Metadata& metadata) {
  HashStore& s = actors();
  std::lock_guard lock(s.mu);
  if (!s.table) return;
  // A missing key gives an empty field, so the separators stay in place: with neither class nor
  // module the row reads "id|node||".
  auto get = [&](const char* k) -> std::string {
    auto it = metadata.find(k);
    return it == metadata.end() ? std::string() : it->second;
  };
  // The presence of "class" decides, not its content: an empty "class" still wins over "type".
  std::string cls = metadata.count("class") ? get("class") : get("type");
  std::string value = fmt::format("{}|{}|{}|{}", id.to_string(), node.to_string(), cls, get("module"));
  (void)s.table->put(name.value_or(id.to_string()), delvix::Value::text(std::move(value)));
}

// The key must be the one the upsert chose: the name, or the 32-digit id text for an unnamed
// actor.
void actor_store_remove(const std::string& key) {
  HashStore& s = actors();
  std::lock_guard lock(s.mu);
  if (s.table) (void)s.table->remove(key);
}

void members_store_upsert(NodeId node, const SocketAddr& addr, NodeStatus status, std::uint64_t epoch) {
  HashStore& s = members();
  std::lock_guard lock(s.mu);
  if (!s.table) return;
  std::string value = fmt::format("{}|{}|{}", addr.to_string(), member_row_status(status), epoch);
  (void)s.table->put(node.to_string(), delvix::Value::text(std::move(value)));
}

void members_store_remove(NodeId node) {
  HashStore& s = members();
  std::lock_guard lock(s.mu);
  // Uses the same id text as the upsert, so the row written there is the one removed.
  if (s.table) (void)s.table->remove(node.to_string());
}

void metrics_store_append(std::uint64_t timestamp_us, const std::string& node_id, std::uint64_t actors_count,
                          std::uint64_t messages_total, std::uint64_t actors_created, std::uint64_t actors_stopped,
                          std::uint64_t uptime_secs) {
  RingStore& s = metrics();
  std::lock_guard lock(s.mu);
  if (!s.table) return;
  // The columns are signed, hence the cast; values up to 2^63 - 1 keep their meaning.
  auto i = [](std::uint64_t v) { return delvix::Value::i64(static_cast<std::int64_t>(v)); };
  (void)s.table->push_row({i(timestamp_us), delvix::Value::text(node_id), i(actors_count), i(messages_total),
                           i(actors_created), i(actors_stopped), i(uptime_secs)});
}

}  // namespace ostrand
