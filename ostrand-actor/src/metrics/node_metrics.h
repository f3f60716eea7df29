// The node's Prometheus text exposition (format 0.0.4). Pure; thread safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "ostrand-actor/src/actor/ids.h"

namespace ostrand {

struct NodeMetricsSnapshot {
  NodeId node_id;
  std::uint64_t actors_count = 0;
  std::uint64_t messages_total = 0;
  std::uint64_t actors_created = 0;
  std::uint64_t actors_stopped = 0;
  std::map<std::string, std::uint64_t> members_by_status;
};

// Seventeen fixed lines, then one ostrand_cluster_members sample per status.
std::string render_node_metrics(const NodeMetricsSnapshot& s, std::uint64_t uptime_secs);

}  // namespace ostrand
