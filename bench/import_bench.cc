// Import throughput of `tessaly import` into a local Storyline Dataset, next
// to the JSON core's raw parse throughput of the same bytes in the same run.
//
//   ./bench/import_bench [--mb N] [--small-mb N] [--tessaly PATH] [--baseline PATH] [--rounds N]
//                        [--dir DIR] [--keep 1]
//
// Generates N MB (default 64; the figure is --mb 1024) of ATIF
// trajectories and N MB of Claude Code sessions shaped like real logs (files
// of 16 KiB to 4 MiB, many steps, 5% large tool outputs; see
// import_bench_corpus.h), plus --small-mb (default 16, 0 to leave out) of
// copies of the 4 KB bundled ATIF sample, which measures the per-file and
// per-batch costs of directories of many small sessions. For each corpus:
// parses every file with the JSON core (one core), imports it with the
// program pinned to one core (taskset -c 0) and with all cores, and prints
// MB/s and the ratios. --baseline names another tessaly binary (an older
// build): its imports alternate with those of --tessaly, so that both see the
// same machine load, and the new/old ratios are printed. With --rounds N each
// import runs N times (alternating) and the best time counts. The load
// average is printed beside each corpus: the machine may be shared. --keep 1
// leaves the corpora in DIR (for profiling).
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/import_bench_corpus.h"
#include "corvane-base/src/json/parse.h"

namespace fs = std::filesystem;

namespace {

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Copies of `sample` with fresh ids until `bytes` are written; returns the byte count.
std::uint64_t generate(const fs::path& dir, const std::string& sample, const std::vector<std::string>& ids,
                       const std::string& extension, std::uint64_t bytes) {
  fs::create_directories(dir);
  std::uint64_t written = 0;
  for (std::uint64_t n = 0; written < bytes; ++n) {
    std::string text = sample;
    for (const auto& id : ids) text = replace_all(text, id, id + "-" + std::to_string(n));
    char name[64];
    std::snprintf(name, sizeof name, "d%03llu/f%07llu.%s", static_cast<unsigned long long>(n / 1000),
                  static_cast<unsigned long long>(n), extension.c_str());
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << text;
    written += text.size();
  }
  return written;
}

double parse_seconds(const fs::path& dir, bool lines) {
  const auto start = std::chrono::steady_clock::now();
  std::uint64_t values = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const std::string text = read_text(entry.path());
    if (!lines) {
      values += corvane::json::parse(text).has_value();
      continue;
    }
    std::size_t start_at = 0;
    while (start_at < text.size()) {
      std::size_t end = text.find('\n', start_at);
      if (end == std::string::npos) end = text.size();
      values += corvane::json::parse(std::string_view(text).substr(start_at, end - start_at)).has_value();
      start_at = end + 1;
    }
  }
  if (values == 0) std::fprintf(stderr, "nothing parsed in %s\n", dir.c_str());
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double import_seconds(const std::string& tessaly, const fs::path& from, const fs::path& to, bool one_core) {
  fs::remove_all(to);
  // A fresh write-ahead log: one left by an earlier import of the same input
  // and output would make this one resume instead of importing.
  const fs::path wal = to.parent_path() / "wal";
  fs::remove_all(wal);
  std::vector<std::string> argv;
  if (one_core) argv = {"/usr/bin/taskset", "-c", "0"};
  argv.insert(argv.end(), {tessaly, "--log-level", "error", "import", "--from", from.string(), "--to", to.string(),
                           "--output-format", "storyline", "--wal-dir", wal.string()});
  const auto start = std::chrono::steady_clock::now();
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    // import.log goes to the working directory: keep it beside the outputs.
    if (::chdir(to.parent_path().c_str()) != 0) ::_exit(126);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::fprintf(stderr, "import of %s failed\n", from.c_str());
  return seconds;
}

// The one-minute load average, or -1 when it cannot be read.
double load_average() {
  double load = -1;
  return ::getloadavg(&load, 1) == 1 ? load : -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t mb = 64;
  std::uint64_t small_mb = 16;
  bool keep = false;
  std::string baseline;
  int rounds = 1;
  std::string tessaly = fs::path(CORVANE_BINARY_DIR) / "bin" / "tessaly";
  fs::path dir = fs::temp_directory_path() / ("tessaly-import-bench-" + std::to_string(::getpid()));
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--mb") mb = std::stoull(argv[i + 1]);
    if (flag == "--small-mb") small_mb = std::stoull(argv[i + 1]);
    if (flag == "--tessaly") tessaly = argv[i + 1];
    if (flag == "--baseline") baseline = argv[i + 1];
    if (flag == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--keep") keep = std::string(argv[i + 1]) == "1";
  }
  const fs::path samples = fs::path(CORVANE_SOURCE_DIR) / "samples";
  struct Corpus {
    std::string name;
    std::function<std::uint64_t(const fs::path&)> generate;
    bool lines;
  };
  std::vector<Corpus> corpora = {
      {"atif", [&](const fs::path& to) { return corvane::bench::generate_realistic_corpus(
                                             to, corvane::bench::CorpusShape::atif, mb << 20, 21); },
       false},
      {"claude-code", [&](const fs::path& to) { return corvane::bench::generate_realistic_corpus(
                                                    to, corvane::bench::CorpusShape::claude_code, mb << 20, 16); },
       true},
  };
  if (small_mb > 0) {
    corpora.push_back({"atif-4KB", [&](const fs::path& to) {
                         return generate(to, read_text(samples / "fix-flaky-test.atif.json"),
                                         {"demo-session-0417", "fix-flaky-test"}, "json", small_mb << 20);
                       },
                       false});
  }
  std::printf("%-12s %8s %6s %10s %10s %10s %9s %9s", "corpus", "MB", "files", "parse MB/s", "import 1c",
              "import all", "1c/parse", "all/parse");
  if (!baseline.empty()) std::printf(" %10s %10s %8s %8s", "old 1c", "old all", "1c new/old", "all new/old");
  std::printf(" %s\n", "load");
  for (const auto& corpus : corpora) {
    const fs::path input = dir / corpus.name;
    const double size_mb = static_cast<double>(corpus.generate(input)) / (1 << 20);
    std::uint64_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(input)) files += entry.is_regular_file();
    const double load_before = load_average();
    const double parse = size_mb / parse_seconds(input, corpus.lines);
    // Best of `rounds` per binary and core setting, the binaries alternating.
    double best[2][2] = {{1e300, 1e300}, {1e300, 1e300}};  // [binary][one core]
    for (int round = 0; round < rounds; ++round) {
      for (int one_core = 1; one_core >= 0; --one_core) {
        for (int binary = 0; binary < (baseline.empty() ? 1 : 2); ++binary) {
          const std::string& program = binary == 0 ? tessaly : baseline;
          const fs::path out = dir / (corpus.name + (binary == 0 ? "-out" : "-old"));
          best[binary][one_core] =
              std::min(best[binary][one_core], import_seconds(program, input, out, one_core == 1));
          std::error_code ec;
          fs::remove_all(out, ec);
        }
      }
    }
    const double one = size_mb / best[0][1];
    const double all = size_mb / best[0][0];
    std::printf("%-12s %8.1f %6llu %10.1f %10.1f %10.1f %8.1f%% %8.1f%%", corpus.name.c_str(), size_mb,
                static_cast<unsigned long long>(files), parse, one, all, 100.0 * one / parse, 100.0 * all / parse);
    if (!baseline.empty()) {
      const double old_one = size_mb / best[1][1];
      const double old_all = size_mb / best[1][0];
      std::printf(" %10.1f %10.1f %9.2fx %10.2fx", old_one, old_all, one / old_one, all / old_all);
    }
    std::printf(" %.1f-%.1f\n", load_before, load_average());
    std::fflush(stdout);
    std::error_code ec;
    if (!keep) fs::remove_all(input, ec);
  }
  std::error_code ec;
  if (!keep) fs::remove_all(dir, ec);
  return 0;
}
