// Catalog discovery: the Sources snapshot `tessaly list --sources` builds,
// over 100,000 small trajectory files on local disk and over 10,000 objects
// on the loopback S3 test server, each beside a bare listing of the same tree
// in the same run (the ratio is the counter `vs_bare`).
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "corvane-objstore/src/object_store.h"
#include "corvane-objstore/tests/peer_process.h"
#include "corvane-tessaly/src/store/catalog/snapshot/catalog_snapshot.h"

namespace {

namespace fs = std::filesystem;
using corvane::tessaly::build_catalog_snapshot;
using corvane::tessaly::dataset_mount_new;
using corvane::tessaly::default_catalog_snapshot_options;

// These counts size the generated data and are also the source counts each benchmark expects, so
// both change together. The benchmark names spell the sizes out separately.
constexpr int kLocalFiles = 100000;
constexpr int kObjects = 10000;

// The generated tree, removed when the benchmark program ends.
struct GeneratedTree {
  fs::path root;
  // An empty root means there is nothing to delete. The error code overload keeps a failed removal
  // from throwing out of a destructor during exit.
  ~GeneratedTree() {
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }
};

// The tree is built on the first call only and deleted when static objects are destroyed. The
// process id keeps concurrent runs in separate directories.
const fs::path& local_tree() {
  static const GeneratedTree tree{[] {
    fs::path dir = fs::temp_directory_path() / fmt::format("tessaly-catalog-bench-{}", ::getpid());
    for (int i = 0; i < kLocalFiles; ++i) {
      fs::path file = dir / fmt::format("d{:03}", i % 100) / fmt::format("run-{:06}.jsonl", i);
      // The first 100 files each fall in a different directory, so creating parents for them
      // covers the rest: file 99 creates d099, and file 100 goes into the existing d000.
      if (i < 100) fs::create_directories(file.parent_path());
      // The temporary stream closes at the end of the statement, so open descriptors do not pile
      // up over the loop.
      std::ofstream(file) << R"({"type":"message","role":"user","content":"hi"})" << '\n';
    }
    return dir;
  }()};
  return tree.root;
}

// The baseline visits each entry and checks its type but opens no file. Consuming the count keeps
// the compiler from dropping the work.
double bare_local_walk_seconds(const fs::path& root) {
  auto start = std::chrono::steady_clock::now();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) files += entry.is_regular_file();
  benchmark::DoNotOptimize(files);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ListSourcesLocal100k(benchmark::State& state) {
  const fs::path& root = local_tree();
  auto mount = *dataset_mount_new("dataset", root.string());
  double snapshot_seconds = 0, bare_seconds = 0;
  // Both walks run in each iteration, so they meet similar machine conditions. The time the
  // library reports covers the two together; vs_bare is what separates them.
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto snapshot = build_catalog_snapshot({mount}, std::nullopt, default_catalog_snapshot_options());
    snapshot_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A failed snapshot is tested first, so it is never dereferenced. The single mount gives one
    // dataset, which must hold every generated file.
    if (!snapshot || (*snapshot)->datasets[0].sources.size() != kLocalFiles) state.SkipWithError("snapshot failed");
    bare_seconds += bare_local_walk_seconds(root);
  }
  // This is a ratio of sums over the iterations: 6 s of snapshots against 2 s of bare walks gives
  // 3.0.
  state.counters["vs_bare"] = snapshot_seconds / bare_seconds;
}
BENCHMARK(BM_ListSourcesLocal100k)->Unit(benchmark::kMillisecond)->Iterations(3);

// The upload happens once, on the first call; later calls return the same prefix and ignore their
// port argument.
std::string fill_s3_prefix(int port) {
  static const std::string uri = [&] {
    std::string prefix = fmt::format("s3://faultbucket/catalog-bench-{}", ::getpid());
    corvane::objstore::ObjectStoreOptions options;
    options.s3.endpoint = fmt::format("http://127.0.0.1:{}", port);
    options.s3.allow_http = true;
    options.s3.credentials = corvane::objstore::s3::AwsCredentials{"AKIDFAULT", "fault-secret", ""};
    auto store = *corvane::objstore::open_object_store(prefix, options);
    // Objects spread over 50 prefixes of 200 each, so number 123 becomes d23/run-00123.jsonl. Put
    // results are not looked at here; a missing object shows up in the source count check of the
    // benchmark.
    for (int i = 0; i < kObjects; ++i) (void)store->put(fmt::format("d{:02}/run-{:05}.jsonl", i % 50, i), "{}\n");
    return prefix;
  }();
  return uri;
}

void BM_ListSourcesS3_10k(benchmark::State& state) {
  auto& peer = corvane::objstore::testing::fault_s3_peer();
  if (!peer.ok()) {
    state.SkipWithError(("S3 test server did not start: " + peer.error).c_str());
    // Once the state is marked as skipped, this loop runs no iterations.
    for (auto _ : state) {
    }
    return;
  }
  ::setenv("AWS_ENDPOINT_URL_S3", fmt::format("http://127.0.0.1:{}", peer.port).c_str(), 1);
  ::setenv("AWS_ALLOW_HTTP", "true", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDFAULT", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "fault-secret", 1);
  const std::string uri = fill_s3_prefix(peer.port);
  // The mount and the bare store are given only the URI, unlike the store that uploads, so the
  // environment variables above have to be set before these lines.
  auto mount = *dataset_mount_new("dataset", uri);
  auto bare_store = *corvane::objstore::open_object_store(uri);
  double snapshot_seconds = 0, bare_seconds = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto snapshot = build_catalog_snapshot({mount}, std::nullopt, default_catalog_snapshot_options());
    snapshot_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!snapshot || (*snapshot)->datasets[0].sources.size() != kObjects) state.SkipWithError("snapshot failed");
    // Restarting the clock here keeps the count check out of both totals.
    start = std::chrono::steady_clock::now();
    auto listed = bare_store->list("", true);
    bare_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(listed);
  }
  state.counters["vs_bare"] = snapshot_seconds / bare_seconds;
}
// A fixed count stops the library from choosing its own number of iterations for such slow passes.
BENCHMARK(BM_ListSourcesS3_10k)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
