// The ingest Gateway's HTTP interface: canonical event and OTLP trace
// ingest into the Gateway Dataset through the append queue, answered only
// once every record is durable.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly-cli/src/gateway_partition/split_template.h"
#include "corvane-tessaly-cli/src/server/http_types.h"
#include "corvane-tessaly/src/formats/event_record.h"
#include "corvane-tessaly/src/store/events/append_queue.h"

namespace corvane::tessaly_cli {

inline constexpr std::size_t kMaxIngestRecords = 256;
inline constexpr std::size_t kMaxIngestBodyBytes = 8u << 20;

struct GatewayIngestRequest {
  std::string agent_id;
  std::string session_id;
  std::optional<std::string> root_session_id;
  std::vector<tessaly::EventRecord> records;
};

struct TrajectoryAppendResponse {
  std::string storage;
  std::string agent_id;
  std::string session_id;
  std::uint64_t accepted_records = 0;
  std::string dataset;
  std::string status = "ok";
  std::string note = "canonical events are durably visible";
};

// A refused request: HTTP status, `error` code and message.
struct GatewayFailure {
  unsigned status = 400;
  std::string error;
  std::string message;
};

struct GatewayServiceState {
  std::shared_ptr<GatewayIngestTarget> target;
  tessaly::AppendQueueHandle* append_queue = nullptr;  // owned by the service
};

// Validates, resolves the partition, appends every record and waits until
// all are durable.
std::expected<TrajectoryAppendResponse, GatewayFailure> ingest_canonical_events(GatewayServiceState& state,
                                                                                const HttpRequest& http,
                                                                                GatewayIngestRequest request);

// The whole router of the ingest Gateway.
HttpResponse handle_gateway_request(GatewayServiceState& state, const HttpRequest& request);

HttpResponse gateway_error_response(const GatewayFailure& failure);

}  // namespace corvane::tessaly_cli
