// `tessaly serve`: prepares the selected services, writes the readiness
// line and the address lines, runs until a stop signal or the end of a
// service, then stops every service in order.
#include <csignal>
#include <filesystem>
#include <atomic>
#include <future>
#include <thread>
#include <optional>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "corvane-base/src/json/write.h"
#include "corvane-base/src/log.h"
#include "corvane-tessaly-cli/src/errors.h"
#include "corvane-tessaly-cli/src/gateway_ingest/ingest.h"
#include "corvane-tessaly-cli/src/handlers.h"
#include "corvane-tessaly-cli/src/lib/stop_signal.h"
#include "corvane-tessaly-cli/src/runtime.h"
#include "corvane-tessaly-cli/src/server/http_server.h"
#include "corvane-tessaly/src/projection/supervisor.h"
#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly_cli {
namespace serve_detail {

// One long-lived service of `serve`. stop() ends it in order and returns
// its outcome.
class ServeService {
 public:
  virtual ~ServeService() = default;
  virtual std::string_view name() const = 0;
  virtual Status stop() = 0;
};

class IngestGatewayService final : public ServeService {
 public:
  IngestGatewayService(std::unique_ptr<HttpServer> server, tessaly::AppendQueueHandle queue,
                       std::shared_ptr<GatewayIngestTarget> target)
      : server_(std::move(server)), queue_(std::move(queue)) {
    state_.target = std::move(target);
    state_.append_queue = &queue_;
  }
  std::string_view name() const override { return "Gateway"; }
  void start() {
    server_->start([this](const HttpRequest& request) { return handle_gateway_request(state_, request); });
  }
  Status stop() override {
    server_->stop();
    auto finished = queue_.join();
    if (!finished) return std::unexpected(std::move(finished.error()).context("finish Tessaly ingest Gateway writer"));
    return {};
  }

 private:
  std::unique_ptr<HttpServer> server_;
  tessaly::AppendQueueHandle queue_;
  GatewayServiceState state_;
};

// The automatic projection of the served Dataset's canonical events into
// Storyline tables, and the writer of its diagnostics lines.
class ProjectionService final : public ServeService {
 public:
  ProjectionService(std::unique_ptr<tessaly::ProjectionSupervisor> supervisor,
                    std::shared_ptr<tessaly::ProjectionStatusChannel> status)
      : supervisor_(std::move(supervisor)), status_(std::move(status)) {}
  ~ProjectionService() override { (void)stop(); }
  std::string_view name() const override { return "Projection"; }
  // Starts the passes and the diagnostics writer (lines go to `out`).
  void start(Writer& out) {
    supervisor_->start();
    diagnostics_ = std::thread([this, &out] {
      while (true) {
        auto record = status_->receive_for(std::chrono::milliseconds(200));
        if (!record) {
          if (closed_.load()) return;
          continue;
        }
        if (auto w = out.write(tessaly::projection_diagnostic_line(*record)); !w) {
          log::error("tessaly.serve", {{"error", w.error().context("write Tessaly projection diagnostic").to_string()}},
                     "projection diagnostics stopped");
          return;
        }
        (void)out.flush();
      }
    });
  }
  Status stop() override {
    supervisor_->stop();
    closed_.store(true);
    status_->close();
    if (diagnostics_.joinable()) diagnostics_.join();
    return {};
  }

 private:
  std::unique_ptr<tessaly::ProjectionSupervisor> supervisor_;
  std::shared_ptr<tessaly::ProjectionStatusChannel> status_;
  std::thread diagnostics_;
  std::atomic<bool> closed_{false};
};

// Completes on the first SIGINT or SIGTERM. The listeners are installed
// before any service starts, so a signal that arrives while the services
// come up is not lost, and a listener that cannot be installed fails
// start-up instead of leaving a server that ignores its stop signal.
class StopSignal {
 public:
  static Result<StopSignal> install(boost::asio::io_context& io) {
    CORVANE_ASSIGN_OR_RETURN(auto listener, tessaly::cli::StopSignalListener::install(io));
    auto state = std::make_shared<State>();
    state->listener = std::move(listener);
    std::future<void> done = state->stopped.get_future();
    // The wait owns the listener: an early return of serve leaves it parked
    // until the runtime goes away, never dangling.
    boost::asio::co_spawn(
        io, [state]() -> boost::asio::awaitable<void> { co_await state->listener->wait_for_stop_signal(); },
        [state](const std::exception_ptr&) { state->stopped.set_value(); });
    return StopSignal(std::move(done));
  }
  void wait() { done_.wait(); }

 private:
  struct State {
    std::unique_ptr<tessaly::cli::StopSignalListener> listener;
    std::promise<void> stopped;
  };
  explicit StopSignal(std::future<void> done) : done_(std::move(done)) {}
  std::future<void> done_;
};

std::string readiness_line(const std::optional<std::string>& gateway_endpoint, const std::string& gateway_dataset,
                           const std::optional<std::string>& gateway_split) {
  std::string out = "{\"version\":2";
  if (gateway_endpoint) {
    out += ",\"gateway_endpoint\":";
    json::append_quoted(out, *gateway_endpoint);
    out += ",\"gateway_dataset\":";
    json::append_quoted(out, gateway_dataset);
    if (gateway_split) {
      out += ",\"gateway_split\":";
      json::append_quoted(out, *gateway_split);
    }
  }
  out += "}\n";
  return out;
}

}  // namespace serve_detail

Status run_serve(Runtime& runtime, ServeArgs args, Writer& out, DiagnosticWriter& diag, const ConfigPath&,
                 log::LogLevel) {
  using namespace serve_detail;
  if (!args.gateway || args.gateway_config || args.control || args.listen || !args.storage.empty() ||
      !args.positional_storage.empty() || args.config || args.catalog_config || args.open)
    return std::unexpected(cli_boundary_error(
        ErrorKind::unsupported, "`tessaly serve` is not available in this build"));
  if (!args.gateway_dataset) return fail(ErrorKind::invalid_request, "Gateway requires --gateway-dataset DATASET");
  const std::string& dataset = *args.gateway_dataset;
  auto location = tessaly::parse_dataset_uri(dataset);
  if (!location) return std::unexpected(std::move(location.error()).context("validate Gateway Dataset URI"));
  if (location->local_path) {
    std::error_code ec;
    std::filesystem::create_directories(*location->local_path, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("create Tessaly Gateway Dataset {}", dataset)));
  }
  std::optional<GatewaySplitTemplate> split;
  if (args.gateway_split) {
    CORVANE_ASSIGN_OR_RETURN(auto parsed, parse_gateway_split_template(*args.gateway_split));
    split = std::move(parsed);
  }
  auto mode = args.gateway_object_store_manifest_mode == GatewayManifestMode::single_writer
                  ? tessaly::ObjectStoreManifestMode::single_writer
                  : tessaly::ObjectStoreManifestMode::conditional;
  if (mode == tessaly::ObjectStoreManifestMode::single_writer && location->local_path)
    return fail(ErrorKind::invalid_request,
                "--gateway-object-store-manifest-mode single-writer requires an object-store Dataset");
  // Before anything is bound or spawned: a failure here leaves nothing to undo.
  CORVANE_ASSIGN_OR_RETURN(auto stop_signal, StopSignal::install(runtime.context()));
  auto server = HttpServer::bind(args.gateway->ip, args.gateway->port, kMaxIngestBodyBytes);
  if (!server)
    return std::unexpected(
        std::move(server.error()).context(fmt::format("bind Tessaly ingest Gateway to {}", args.gateway->to_string())));
  std::string endpoint = (*server)->local_address();
  CORVANE_ASSIGN_OR_RETURN(auto queue, tessaly::spawn_default_append_worker(mode));
  CORVANE_ASSIGN_OR_RETURN(auto target, validate_gateway_dataset(dataset, split));
  // Everything already in the Dataset is projected before any service starts.
  auto projection_status = std::make_shared<tessaly::ProjectionStatusChannel>();
  auto supervisor = std::make_unique<tessaly::ProjectionSupervisor>(
      tessaly::ProjectionSupervisorSettings{{target->dataset()}, queue.store()},
      std::chrono::seconds(args.gateway_split_idle_seconds), projection_status);
  if (auto started = supervisor->startup(); !started) {
    (void)queue.join();
    return started;
  }
  std::string shown_dataset = target->dataset();
  std::optional<std::string> shown_split;
  if (split) shown_split = split->text;
  auto gateway = std::make_unique<IngestGatewayService>(std::move(*server), std::move(queue), target);
  gateway->start();
  auto projection = std::make_unique<ProjectionService>(std::move(supervisor), projection_status);
  ProjectionService& projection_service = *projection;
  std::vector<std::unique_ptr<ServeService>> services;
  services.push_back(std::move(projection));
  services.push_back(std::move(gateway));
  auto stop_all = [&]() -> Status {
    Status first;
    for (auto& service : services) {
      auto stopped = service->stop();
      if (!stopped && first) first = std::unexpected(std::move(stopped.error()).context(fmt::format("stop Tessaly {}", service->name())));
    }
    return first;
  };
  auto announce = [&]() -> Status {
    auto line = readiness_line(endpoint, shown_dataset, shown_split);
    if (auto w = out.write(line); !w) return std::unexpected(std::move(w.error()).context("write Tessaly serve readiness"));
    if (auto f = out.flush(); !f) return std::unexpected(std::move(f.error()).context("flush Tessaly serve readiness"));
    if (auto w = diag.write(fmt::format("Tessaly Gateway: http://{}/ dataset={}\n", endpoint, shown_dataset)); !w)
      return std::unexpected(std::move(w.error()).context("write Tessaly Gateway address"));
    if (shown_split) {
      if (auto w = diag.write(fmt::format("Tessaly Gateway split: {}\n", *shown_split)); !w)
        return std::unexpected(std::move(w.error()).context("write Tessaly Gateway split"));
    }
    (void)diag.flush();
    return {};
  };
  if (auto announced = announce(); !announced) {
    (void)stop_all();
    return announced;
  }
  // Standard output carries the readiness line alone; a parent reads it to
  // find the endpoints.
  projection_service.start(diag);
  stop_signal.wait();
  return stop_all();
}

}  // namespace corvane::tessaly_cli
