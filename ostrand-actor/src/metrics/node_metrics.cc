/*
 * Formats a node's snapshot and uptime as Prometheus text, labelling each sample with the node's
 * id.
 */
#include "ostrand-actor/src/metrics/node_metrics.h"

#include <fmt/format.h>

namespace ostrand {

std::string render_node_metrics(const NodeMetricsSnapshot& s, std::uint64_t uptime_secs) {
  std::string id = s.node_id.decimal();
  std::string out;
  // Appends three lines per call: help, type and one sample. Quadrupled braces are not needed;
  // "{{" yields one literal brace around the label.
  auto metric = [&](const char* name, const char* help, const char* type, std::uint64_t value) {
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n{}{{node_id=\"{}\"}} {}\n", name, help, name, type, name, id, value);
  };
  metric("ostrand_actors_total", "Current number of actors", "gauge", s.actors_count);
  metric("ostrand_uptime_seconds", "Node uptime in seconds", "counter", uptime_secs);
  metric("ostrand_messages_total", "Total messages processed", "counter", s.messages_total);
  metric("ostrand_actors_created_total", "Total actors created", "counter", s.actors_created);
  metric("ostrand_actors_stopped_total", "Total actors stopped", "counter", s.actors_stopped);
  // Written once by hand because several samples share this header; it appears even when the
  // status map is empty.
  out += "# HELP ostrand_cluster_members Number of cluster members\n# TYPE ostrand_cluster_members gauge\n";
  for (const auto& [status, count] : s.members_by_status)
    out += fmt::format("ostrand_cluster_members{{node_id=\"{}\",status=\"{}\"}} {}\n", id, status, count);
  return out;
}

}  // namespace ostrand
