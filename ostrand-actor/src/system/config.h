// SystemConfig: what an embedding program gives to build a node, with its
// defaults and validation. Plain data.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "ostrand-actor/src/cluster/records.h"

namespace ostrand {

using Duration = std::chrono::nanoseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct TransportSettings {
  Duration connect_timeout = seconds(5);
  Duration request_timeout = seconds(30);
  Duration value3 = seconds(300);
  Duration value4 = seconds(10);
  Duration value5 = milliseconds(100);
  Duration value6 = seconds(10);
  Duration value7 = seconds(30);
  std::size_t max_connections_per_host = 10;
  std::uint32_t max_concurrent_streams = 100;
  std::uint32_t initial_stream_window = 65535;
  std::uint32_t initial_connection_window = 1048576;
  std::uint32_t max_frame_size = 16384;
  std::uint32_t max_header_list_size = 16384;
  std::uint32_t value14 = 3;
  bool value15 = true;
  bool value16 = true;
  // Largest request body (or streamed frame) the node server buffers from a
  // peer; larger input is refused.
  std::size_t max_body_bytes = 64u << 20;
};

struct GossipSettings {
  std::optional<Duration> seed_rejoin_interval = seconds(15);
  std::size_t fanout = 3;
  std::size_t value3 = 3;
  Duration gossip_interval = milliseconds(200);
  Duration value5 = milliseconds(100);
  Duration pfail_after = seconds(15);
  Duration tombstone_after = seconds(60);
  Duration remove_after = seconds(300);
  Duration revive_within = seconds(30);
  std::size_t value10 = 3;
  Duration failure_check_interval = milliseconds(500);
  Duration value12 = seconds(2);
  Duration fail_after = seconds(15);
};

struct HeadNodeSettings {
  Duration first = seconds(5);
  Duration second = seconds(10);
  Duration third = seconds(30);
};

struct SystemConfig {
  SocketAddr bind_addr = SocketAddr::v4(127, 0, 0, 1, 0);
  std::vector<SocketAddr> seeds;
  TransportSettings transport;
  GossipSettings gossip;
  HeadNodeSettings head;
  std::optional<SocketAddr> head_addr;
  bool is_head_node = false;
  std::size_t mailbox_capacity = 256;

  // "Configuration validation failed:\n  - <issue>..." on any issue.
  Status validate() const;
};

// Address checks of the embedding programs: "Invalid {label}: {parser error}".
Result<SocketAddr> check_address(std::string_view label, std::string_view text);
Result<std::optional<SocketAddr>> check_optional_address(std::string_view label,
                                                         std::optional<std::string_view> text);
// "Invalid {label} at index {i}: {parser error}" for the first bad entry.
Result<std::vector<SocketAddr>> check_address_list(std::string_view label,
                                                   const std::vector<std::string>& texts);

}  // namespace ostrand
