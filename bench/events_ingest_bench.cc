// Acknowledged events per second through the ingest Gateway's /v1/events
// over loopback (keep-alive clients, ~1 KiB records, batches of 1 and 64),
// next to the fsync rate of the same disk measured in the same run. Every
// acknowledged event is durable, so the ratio shows how many events one
// fsync carries on average.
//
// Two producer shapes: every client writing the same session (one events
// root, so a worker batch is one segment append and one manifest commit),
// and every client writing a session of its own (one events root per
// client, each needing its own segment write and manifest). A client
// answered 429 (append queue full) backs off (2 ms, doubling up to 32 ms)
// and sends the request again, as a producer would; those answers are
// counted, not acknowledged.
//
// Usage: events_ingest_bench [DIRECTORY] (default: a directory under /tmp);
// the built `tessaly` is found like the end-to-end tests find it.
// `events_ingest_bench --endpoint HOST:PORT CLIENTS BATCH SECONDS [shared]`
// drives a server started by hand (for profiling it) and prints one rate.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
std::chrono::seconds run_time{3};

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

std::string request_body(const std::string& session, std::uint64_t first, int records) {
  std::string padding(900, 'p');
  std::string body = fmt::format(R"({{"agent_id":"bench","session_id":"{}","records":[)", session);
  for (int i = 0; i < records; ++i) {
    if (i) body += ',';
    body += fmt::format(R"({{"seq":{},"source":"bench","kind":"message","payload":{{"text":"{}"}}}})", first + i, padding);
  }
  body += "]}";
  return body;
}

struct Rate {
  double acknowledged_per_second = 0;
  std::uint64_t refused = 0;  // 429 answers
  bool failed = false;        // another answer than 200 or 429
};

Rate acknowledged_rate(const std::string& endpoint, int clients, int batch, bool shared_session) {
  std::atomic<std::uint64_t> acknowledged{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<bool> failed{false};
  std::atomic<bool> running{true};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      HttpConnection connection(endpoint);
      std::string session = shared_session ? "shared" : fmt::format("c{}", c);
      std::uint64_t seq = static_cast<std::uint64_t>(c) << 32;
      auto backoff = std::chrono::milliseconds(2);
      while (running.load()) {
        auto answer = connection.request("POST", "/v1/events", request_body(session, seq, batch),
                                         {{"Content-Type", "application/json"}});
        if (answer.status == 429) {
          ++refused;
          std::this_thread::sleep_for(backoff);
          backoff = std::min(backoff * 2, std::chrono::milliseconds(32));
          continue;
        }
        if (answer.status != 200) {
          failed = true;
          break;
        }
        backoff = std::chrono::milliseconds(2);
        seq += static_cast<std::uint64_t>(batch);
        acknowledged += static_cast<std::uint64_t>(batch);
      }
    });
  }
  auto start = Clock::now();
  std::this_thread::sleep_for(run_time);
  running = false;
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return Rate{static_cast<double>(acknowledged.load()) / seconds, refused.load(), failed.load()};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && std::string(argv[1]) == "--endpoint") {
    run_time = std::chrono::seconds(std::stoi(argv[5]));
    bool shared = argc > 6 && std::string(argv[6]) == "shared";
    auto rate = acknowledged_rate(argv[2], std::stoi(argv[3]), std::stoi(argv[4]), shared);
    fmt::print("{:.0f} acked events/s, {} refused{}\n", rate.acknowledged_per_second, rate.refused,
               rate.failed ? ", a request failed" : "");
    return rate.failed ? 1 : 0;
  }
  std::filesystem::path dir = argc > 1 ? std::filesystem::path(argv[1])
                                       : std::filesystem::temp_directory_path() / fmt::format("events-bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  double fsyncs = fsync_rate(dir);
  fmt::print("disk fsync rate: {:.0f}/s\n", fsyncs);
  fmt::print("{:>10} {:>8} {:>6} {:>14} {:>16} {:>10}\n", "sessions", "clients", "batch", "acked events/s",
             "events per fsync", "429s");
  bool failed = false;
  for (bool shared : {true, false}) {
    for (int batch : {1, 64}) {
      for (int clients : {1, 16, 64}) {
        if (!shared && clients == 1) continue;  // the same as one shared session
        GatewayProcess server((dir / fmt::format("d-{}-{}-{}", shared ? "shared" : "own", clients, batch)).string());
        if (!server.ok()) {
          fmt::print(stderr, "tessaly serve did not start\n");
          return 1;
        }
        auto rate = acknowledged_rate(server.endpoint(), clients, batch, shared);
        server.kill();  // the shutdown's projection and compaction are not what is measured
        failed = failed || rate.failed;
        fmt::print("{:>10} {:>8} {:>6} {:>14.0f} {:>16.2f} {:>10}{}\n", shared ? "shared" : "per client", clients,
                   batch, rate.acknowledged_per_second, fsyncs > 0 ? rate.acknowledged_per_second / fsyncs : 0.0,
                   rate.refused, rate.failed ? "  (a request failed)" : "");
      }
    }
  }
  if (argc <= 1) std::filesystem::remove_all(dir);
  return failed ? 1 : 0;
}
