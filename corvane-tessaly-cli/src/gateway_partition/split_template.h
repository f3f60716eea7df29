// The Gateway target: the Gateway Dataset, its optional split template and
// the cache that pins every session to the partition chosen at first use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "corvane-base/src/error.h"

namespace corvane::tessaly_cli {

struct GatewaySplitUser {};
struct GatewaySplitDate {};
struct GatewaySplitHour {};
struct GatewaySplitLiteral {
  std::string text;
};
using GatewaySplitSegment = std::variant<GatewaySplitUser, GatewaySplitDate, GatewaySplitHour, GatewaySplitLiteral>;

struct GatewaySplitTemplate {
  std::string text;  // trimmed, for display
  std::vector<GatewaySplitSegment> segments;
};

// Parses a relative template of '/'-separated literals and the placeholders
// {user}, {date} and {hour}. Pure.
Result<GatewaySplitTemplate> parse_gateway_split_template(std::string_view text);

// The user segment of a partition path: "_unknown" when absent or blank;
// otherwise the user with unsafe bytes as '_', hashed when changed or long.
std::string gateway_user_segment(const std::optional<std::string>& user);

// Thread safe: one mutex guards the partition cache.
class GatewayIngestTarget {
 public:
  GatewayIngestTarget(std::string dataset, std::optional<GatewaySplitTemplate> split);

  const std::string& dataset() const { return dataset_; }
  const std::optional<GatewaySplitTemplate>& split() const { return split_; }

  // The partition location for `key` ("agent|root session"); the first
  // resolution of a key is kept for the life of the target.
  std::string resolve_partition(const std::string& key, const std::optional<std::string>& user);
  // The same with a fixed time (seconds since the Unix epoch, UTC).
  std::string resolve_partition_at(const std::string& key, const std::optional<std::string>& user,
                                   std::int64_t unix_seconds);

 private:
  std::string dataset_;
  std::optional<GatewaySplitTemplate> split_;
  std::mutex mutex_;
  std::map<std::string, std::string> partitions_;
};

// Checks the Gateway Dataset location and builds the target (trailing '/'
// removed).
Result<std::shared_ptr<GatewayIngestTarget>> validate_gateway_dataset(std::string_view dataset,
                                                                      std::optional<GatewaySplitTemplate> split);

}  // namespace corvane::tessaly_cli
