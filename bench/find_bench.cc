// `tessaly find` against ripgrep over the same steps: a Storyline store of
// N documents x T turns (1,000,000 steps by default) with mixed English and
// Chinese text, and the same steps exported as JSON Lines. Each search runs
// through the built program (first 100 matches as JSON, which must consider
// every hit because they are sorted) and through ripgrep on the JSON Lines
// file twice: `rg -c`, a scan of the whole file like the one find's index
// replaces, and `rg -m 100`, which stops at the 100th matching line (see
// median_runs for how the runs are ordered). The report gives the median wall
// times and the ratios to find for a rare word, a common word, a Chinese
// word and a two-word text (matched as either word), and the CPU times
// (user + system) of find and the scan.
//
//   ./bench/find_bench [--docs N] [--turns T] [--rounds R] [--dir D]
//
// With --dir, an existing store and steps file there are reused.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/json/write.h"
#include "corvane-tessaly/src/store/storyline/publish.h"
#include "corvane-tessaly/src/store/storyline/store_handle.h"

namespace {

using namespace corvane;
using namespace corvane::tessaly;
namespace fs = std::filesystem;

struct FindBenchShape {
  int docs = 10'000;
  int turns = 100;
  int rounds = 5;
  std::string dir;
};

const std::vector<std::string> kCommon = {"kernel", "upload", "timeout", "python", "socket", "compiler"};
const std::vector<std::string> kChinese = {"清华大学", "北京", "天气", "模型", "错误"};

std::string find_bench_text(int doc, int turn) {
  const std::uint64_t h = (static_cast<std::uint64_t>(doc) * 1'000'003ull + turn) * 2654435761ull;
  std::string text = fmt::format("step {} of run {}: {} {} {}", turn, doc, kCommon[h % kCommon.size()],
                                 kChinese[(h >> 8) % kChinese.size()], kCommon[(h >> 16) % kCommon.size()]);
  if ((doc * 131 + turn) % 250'000 == 7) text += " zeppelin";  // rare: a handful of steps
  return text;
}

StorylineDocument find_bench_document(int i, int turns) {
  StorylineDocument doc;
  doc.session = fmt::format("doc-{:06}", i);
  doc.trajectory = doc.session;
  doc.agent.id = "bench";
  doc.agent.name = "Bench";
  for (int t = 0; t < turns; ++t) {
    StorylineTurn turn;
    turn.id = t + 1;
    turn.src = t % 2 == 0 ? "user" : "agent";
    turn.msg = json::Value(find_bench_text(i, t));
    doc.turns.push_back(std::move(turn));
  }
  return doc;
}

bool build_dataset(const FindBenchShape& shape, const fs::path& store, const fs::path& jsonl) {
  auto opened = open_storyline_store(store.string());
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().to_string().c_str());
    return false;
  }
  auto next = std::make_shared<int>(0);
  StorylinePublishRequest request;
  request.store = *opened;
  request.documents = [next, shape]() -> Result<std::optional<StorylineDocument>> {
    if (*next == shape.docs) return std::optional<StorylineDocument>();
    return std::optional<StorylineDocument>(find_bench_document((*next)++, shape.turns));
  };
  request.maintain = true;
  auto published = storyline_publish_generation(std::move(request));
  if (!published) {
    std::fprintf(stderr, "%s\n", published.error().to_string().c_str());
    return false;
  }
  std::ofstream out(jsonl);
  for (int i = 0; i < shape.docs; ++i) {
    for (int t = 0; t < shape.turns; ++t) {
      std::string line = fmt::format("{{\"document_id\":\"doc-{:06}\",\"step_id\":{},\"message_value\":", i, t + 1);
      json::append_quoted(line, find_bench_text(i, t));
      out << line << "}\n";
    }
  }
  return static_cast<bool>(out);
}

// Runs argv with stdout and stderr to /dev/null; the exit status. `cpu_ms`
// receives the child's user + system time, which a loaded machine inflates
// less than the wall time. The child is spawned without copying this
// process's page tables (posix_spawn), so the time measured is the
// program's own, not the cost of forking the benchmark.
int run_quietly(const std::vector<std::string>& args, double& cpu_ms) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return 127;
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  cpu_ms = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Timing {
  double wall_ms = 0;
  double cpu_ms = 0;
};

// The medians of the wall and CPU times of `rounds` runs of each command.
// Each command runs in blocks of consecutive runs after one unmeasured
// warm-up run, as a command-line timer does: a run right after another
// program's scan of a 100 MB file would otherwise be timed with that scan's
// wake (evicted caches, page tables being torn down) added to its own cost.
// The blocks take turns over three passes, so a machine whose speed drifts
// during the run slows each command alike.
std::vector<Timing> median_runs(int rounds, const std::vector<std::vector<std::string>>& commands) {
  constexpr int kPasses = 3;
  std::vector<std::vector<double>> walls(commands.size()), cpus(commands.size());
  for (int pass = 0; pass < kPasses; ++pass) {
    // Rounds spread over the passes, the first passes taking the remainder.
    const int runs = rounds / kPasses + (pass < rounds % kPasses ? 1 : 0);
    if (runs == 0) continue;
    for (std::size_t c = 0; c < commands.size(); ++c) {
      const std::vector<std::string>& args = commands[c];
      for (int r = -1; r < runs; ++r) {
        const auto start = std::chrono::steady_clock::now();
        double cpu_ms = 0;
        const int status = run_quietly(args, cpu_ms);
        const double wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        if (status != 0 && !(args[0].ends_with("rg") && status == 1)) {
          std::fprintf(stderr, "%s exited with %d\n", args[0].c_str(), status);
        }
        if (r < 0) continue;  // the warm-up run
        walls[c].push_back(wall_ms);
        cpus[c].push_back(cpu_ms);
      }
    }
  }
  std::vector<Timing> medians;
  for (std::size_t c = 0; c < commands.size(); ++c) {
    std::sort(walls[c].begin(), walls[c].end());
    std::sort(cpus[c].begin(), cpus[c].end());
    medians.push_back({walls[c][walls[c].size() / 2], cpus[c][cpus[c].size() / 2]});
  }
  return medians;
}

}  // namespace

int main(int argc, char** argv) {
  FindBenchShape shape;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--docs") shape.docs = std::stoi(value);
    if (flag == "--turns") shape.turns = std::stoi(value);
    if (flag == "--rounds") shape.rounds = std::stoi(value);
    if (flag == "--dir") shape.dir = value;
  }
  const fs::path dir = shape.dir.empty() ? fs::temp_directory_path() / fmt::format("find-bench-{}", ::getpid()) : fs::path(shape.dir);
  const fs::path store = dir / "store", jsonl = dir / "steps.jsonl";
  if (!fs::exists(store / "CURRENT")) {
    fs::create_directories(dir);
    const auto start = std::chrono::steady_clock::now();
    if (!build_dataset(shape, store, jsonl)) return 1;
    std::printf("built %d steps in %.1f s\n", shape.docs * shape.turns,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  const std::string tessaly = fs::path(CORVANE_BINARY_DIR) / "bin" / "tessaly";
  struct Search {
    std::string name, match, pattern;
  };
  const std::vector<Search> searches = {{"rare word", "zeppelin", "zeppelin"},
                                        {"common word", "kernel", "kernel"},
                                        {"Chinese word", "清华大学", "清华大学"},
                                        {"two-word phrase", "\"socket compiler\"", "socket|compiler"}};
  std::printf("%-16s %9s %9s %9s %9s %10s %9s %10s\n", "search", "find ms", "find cpu", "rg -c ms", "rg -c cpu",
              "scan/find", "rg-100 ms", "100/find");
  for (const Search& s : searches) {
    const std::vector<Timing> timed = median_runs(
        shape.rounds,
        {{tessaly, "find", store.string(), "--match", s.match, "--format", "json", "--max-results", "100"},
         {"/usr/bin/rg", "-c", s.pattern, jsonl.string()},
         {"/usr/bin/rg", "-m", "100", s.pattern, jsonl.string()}});
    const Timing& find = timed[0];
    const Timing& scan = timed[1];
    const Timing& first = timed[2];
    std::printf("%-16s %9.1f %9.1f %9.1f %9.1f %10.2f %9.1f %10.2f\n", s.name.c_str(), find.wall_ms, find.cpu_ms,
                scan.wall_ms, scan.cpu_ms, scan.wall_ms / find.wall_ms, first.wall_ms, first.wall_ms / find.wall_ms);
  }
  if (shape.dir.empty()) fs::remove_all(dir);
  return 0;
}
