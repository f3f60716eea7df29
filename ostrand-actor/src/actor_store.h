// The process-wide shared-memory tables in which a node publishes its actors,
// the cluster members it knows and its metrics snapshots, for other
// processes on this machine. Best effort: a table that cannot be created
// prints one line to stderr and stays off; no operation ever fails. The
// tables are removed when the process exits normally.
// Every function is thread safe; each store has its own lock.
#pragma once

#include <optional>
#include <string>

#include "ostrand-actor/src/cluster/records.h"

namespace ostrand {

// Creates the table "ostrand.actors" (256 buckets, 64 KiB arena) once.
void actor_store_init();
// Row key: the name, or the id text for an unnamed actor. Value:
// "{actor id}|{node id}|{class}|{module}".
void actor_store_upsert(const std::optional<std::string>& name, ActorId id, NodeId node, const Metadata& metadata);
void actor_store_remove(const std::string& key);

// Creates the table "ostrand.members" (64 buckets, 16 KiB arena) once.
void members_store_init();
// Row key: node id text. Value: "{addr}|{status}|{epoch}".
void members_store_upsert(NodeId node, const SocketAddr& addr, NodeStatus status, std::uint64_t epoch);
void members_store_remove(NodeId node);

// Creates the chunk-ring table "ostrand.metrics" (16 chunks of 64 KiB) once.
void metrics_store_init();
void metrics_store_append(std::uint64_t timestamp_us, const std::string& node_id, std::uint64_t actors_count,
                          std::uint64_t messages_total, std::uint64_t actors_created,
                          std::uint64_t actors_stopped, std::uint64_t uptime_secs);

// The status text of a member row: "online", "suspect", "fail", ...
std::string_view member_row_status(NodeStatus s);

}  // namespace ostrand
