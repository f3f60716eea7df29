// Read and write throughput of 64 MiB objects through the ObjectStore
// interface: the local file-system backend (atomic write with fsync) and the
// Azure Blob backend against a local azurite started for the run.
// Build with -DCORVANE_BUILD_BENCH=ON; run ./bench/objstore_bench.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "corvane-objstore/src/azure/azure_store.h"
#include "corvane-objstore/src/remote_open.h"

// Two backends go through the same three workloads: each BM_ function fetches a store and hands it
// to write_64mib, read_64mib or stream_64mib. The stores are function-local statics, so the first
// benchmark to ask for one pays for its setup before its timed loop starts, and later ones share
// it. For the Azure side, constructing the static Azurite spawns the emulator, and its destructor
// stops it at process exit. A null store marks failed setup, and the workload then reports an
// error instead of a figure.
extern char** environ;

namespace {

using corvane::objstore::ObjectStore;

// 67,108,864 bytes. The same constant sizes the payload, checks what comes back and scales the
// reported throughput.
constexpr std::size_t kObjectBytes = 64u << 20;

// The buffer is filled once, on the first call, and every caller then gets a reference to the same
// bytes.
const std::string& payload() {
  static const std::string bytes = [] {
    std::string s(kObjectBytes, '\0');
    // Xorshift state. It must not be zero, because shifts and XORs would keep it at zero; the
    // fixed seed gives the same payload in each run.
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& c : s) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    return s;
  }();
  return bytes;
}

// The name must end in six X characters, which mkdtemp overwrites in place, so templ holds the
// real path afterwards.
std::string bench_temp_dir(const char* tag) {
  std::string templ = (std::filesystem::temp_directory_path() / (std::string("objstore-bench-") + tag + "-XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// Binding with sin_port left at 0 makes the kernel pick an unused port, which getsockname then
// reads back. The socket is closed before returning so that the emulator can bind the port itself.
int bench_free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool bench_port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// azurite on a free loopback port for the whole run, stopped at exit.
struct Azurite {
  // Stays at -1 when there is no child. The destructor's pid > 0 test matters because kill(-1,
  // ...) would signal every process this user may signal.
  pid_t pid = -1;
  int port = 0;
  Azurite() {
    port = bench_free_port();
    const std::string exe = std::string(CORVANE_SOURCE_DIR) + "/tests/node/node_modules/.bin/azurite-blob";
    const std::string location = bench_temp_dir("azurite");
    const std::string port_text = std::to_string(port);
    // These pointers borrow from exe, port_text and location, so those strings must outlive the
    // spawn call; the list has to end in nullptr.
    std::vector<const char*> argv{exe.c_str(), "--blobHost", "127.0.0.1", "--blobPort", port_text.c_str(),
                                  "--location", location.c_str(), "--silent", "--loose", "--skipApiVersionCheck",
                                  nullptr};
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char**>(argv.data()), environ) != 0) {
      pid = -1;
      return;
    }
    // Polls for at most 600 x 50 ms = 30 s and stops as soon as a connection succeeds. Running out
    // of tries raises no error here.
    for (int i = 0; i < 600 && !bench_port_open(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ~Azurite() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

std::shared_ptr<ObjectStore> local_store() {
  static std::shared_ptr<ObjectStore> store = *corvane::objstore::open_object_store(bench_temp_dir("fs"));
  return store;
}

std::shared_ptr<ObjectStore> azurite_store() {
  // Order matters: the store's initializer reads azurite.port, and statics are destroyed in
  // reverse, so this reference to the store is dropped before the emulator is stopped.
  static Azurite azurite;
  static std::shared_ptr<ObjectStore> store = [] {
    corvane::objstore::azure::AzureConfig config;
    config.account = "devstoreaccount1";
    config.container = "bench";
    // The emulator's published development key; product code reads keys from the environment.
    config.account_key = "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";
    config.endpoint = *corvane::objstore::parse_endpoint(
        "http://127.0.0.1:" + std::to_string(azurite.port) + "/devstoreaccount1", true, "AZURE_ALLOW_HTTP");
    config.timeout = std::chrono::minutes(5);
    auto client = corvane::objstore::shared_store_http_client();
    // The null result is kept in the static, so the other Azurite benchmarks are skipped too,
    // without a retry.
    if (!corvane::objstore::azure::azure_create_container(config, *client)) return std::shared_ptr<ObjectStore>();
    return corvane::objstore::azure::make_azure_store("az://bench", config, client);
  }();
  return store;
}

void write_64mib(benchmark::State& state, std::shared_ptr<ObjectStore> store) {
  if (!store) return state.SkipWithError("store did not open");
  for (auto _ : state) {
    auto r = store->put("bench/object.bin", payload(), {});
    if (!r) return state.SkipWithError(r.error().to_string().c_str());
  }
  // Three iterations, for example, count as 201,326,592 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
}

void read_64mib(benchmark::State& state, std::shared_ptr<ObjectStore> store) {
  if (!store) return state.SkipWithError("store did not open");
  // Seeds the object outside the timed loop, so only reads are measured.
  if (!store->put("bench/read.bin", payload(), {})) return state.SkipWithError("seed write failed");
  for (auto _ : state) {
    auto r = store->read("bench/read.bin");
    if (!r || r->size() != kObjectBytes) return state.SkipWithError("read failed");
    benchmark::DoNotOptimize(r->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
}

void stream_64mib(benchmark::State& state, std::shared_ptr<ObjectStore> store) {
  if (!store) return state.SkipWithError("store did not open");
  if (!store->put("bench/stream.bin", payload(), {})) return state.SkipWithError("seed write failed");
  for (auto _ : state) {
    // Restarts at zero in each iteration; the callback only adds up chunk sizes, so no full copy
    // of the object is assembled here.
    std::size_t total = 0;
    auto st = store->read_stream("bench/stream.bin", std::nullopt, [&](std::string_view c) {
      total += c.size();
      return true;
    });
    if (!st || total != kObjectBytes) return state.SkipWithError("stream failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kObjectBytes));
}

void BM_LocalWrite64MiB(benchmark::State& s) { write_64mib(s, local_store()); }
void BM_LocalRead64MiB(benchmark::State& s) { read_64mib(s, local_store()); }
void BM_LocalStream64MiB(benchmark::State& s) { stream_64mib(s, local_store()); }
void BM_AzuriteWrite64MiB(benchmark::State& s) { write_64mib(s, azurite_store()); }
void BM_AzuriteRead64MiB(benchmark::State& s) { read_64mib(s, azurite_store()); }
void BM_AzuriteStream64MiB(benchmark::State& s) { stream_64mib(s, azurite_store()); }

// Real time is used because this work waits on the disk or on another process, which CPU time
// would not show.
BENCHMARK(BM_LocalWrite64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalRead64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalStream64MiB)->Unit(benchmark::kMillisecond)->UseRealTime();
// A fixed count replaces the library's own search for an iteration count, capping each Azurite
// benchmark at three transfers per run.
BENCHMARK(BM_AzuriteWrite64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AzuriteRead64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_AzuriteStream64MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
