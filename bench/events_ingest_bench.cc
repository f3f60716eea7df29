// Acknowledged events per second through the ingest Gateway's /v1/events
// over loopback (keep-alive clients, ~1 KiB records, batches of 1 and 64),
// next to the fsync rate of the same disk measured in the same run. Every
// acknowledged event is durable, so the ratio shows how many events one
// fsync carries on average.
//
// Usage: events_ingest_bench [DIRECTORY] (default: a directory under /tmp);
// the built `tessaly` is found like the end-to-end tests find it.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "corvane-tessaly-cli/tests/gateway_process.h"

namespace {

using namespace corvane::tessaly_cli::test_support;
using Clock = std::chrono::steady_clock;
constexpr auto kRunTime = std::chrono::seconds(3);

double fsync_rate(const std::filesystem::path& dir) {
  auto path = dir / "fsync-probe";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 0;
  std::string block(4096, 'x');
  std::uint64_t count = 0;
  auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(2)) {
    if (::pwrite(fd, block.data(), block.size(), 0) < 0 || ::fsync(fd) != 0) break;
    ++count;
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  std::filesystem::remove(path);
  return static_cast<double>(count) / seconds;
}

std::string request_body(int client, std::uint64_t first, int records) {
  std::string padding(900, 'p');
  std::string body = fmt::format(R"({{"agent_id":"bench","session_id":"c{}","records":[)", client);
  for (int i = 0; i < records; ++i) {
    if (i) body += ',';
    body += fmt::format(R"({{"seq":{},"source":"bench","kind":"message","payload":{{"text":"{}"}}}})", first + i, padding);
  }
  body += "]}";
  return body;
}

double acknowledged_rate(const std::string& endpoint, int clients, int batch) {
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      HttpConnection connection(endpoint);
      std::uint64_t seq = 0;
      while (running.load()) {
        auto answer = connection.request("POST", "/v1/events", request_body(c, seq, batch),
                                         {{"Content-Type", "application/json"}});
        if (answer.status != 200) break;
        seq += static_cast<std::uint64_t>(batch);
        acknowledged += static_cast<std::uint64_t>(batch);
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(kRunTime);
  running = false;
  for (auto& t : threads) t.join();
  return static_cast<double>(acknowledged.load()) / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1])
                                       : std::filesystem::temp_directory_path() / fmt::format("events-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  double fsyncs = fsync_rate(dir);
  fmt::print("disk fsync rate: {:.0f}/s\n", fsyncs);
  fmt::print("{:>8} {:>6} {:>14} {:>16}\n", "clients", "batch", "acked events/s", "events per fsync");
  for (int batch : {1, 64}) {
    for (int clients : {1, 16, 64}) {
      GatewayProcess server((dir / fmt::format("d-{}-{}", clients, batch)).string());
      if (!server.ok()) {
        fmt::print(stderr, "tessaly serve did not start\n");
        return 1;
      }
      double rate = acknowledged_rate(server.endpoint(), clients, batch);
      server.stop();
      fmt::print("{:>8} {:>6} {:>14.0f} {:>16.2f}\n", clients, batch, rate, fsyncs > 0 ? rate / fsyncs : 0.0);
    }
  }
  if (argc <= 1) std::filesystem::remove_all(dir);
  return 0;
}
