// Side-by-side benchmark of our table store and LanceDB on the same tables.
//
// Writes a steps table (2.0 files) with our writer, copies it for each
// side's own btree, runs each operation here and in LanceDB
// (lancedb_side.mjs under node, timed inside node without its start-up) in
// one run, and prints medians and the ratio LanceDB / ours (> 1: ours
// faster), with the load average before and after.
//
//   lance_vs_lancedb [--rows N] [--rounds R] [--dir D] [--node-modules M] [--ours-only 1]
// Defaults: 1,000,000 rows, 3 rounds, a fresh directory under /tmp, and
// tests/node/node_modules of the source tree.
//
// "cold_lookup" is the btree lookup as a command-line user meets it: each
// round in a fresh process (this program run again with --cold-lookup, and a
// fresh node), timed from opening the table to the last row, start-up and
// module loading excluded.
//
// "fts_build_jieba" builds a Jieba full-text index on `note` (mixed Chinese
// and English words) on each side's own copy of the table. "cold_fts_rare"
// searches that index for a word found in one row of 10,000, each round in a
// fresh process: ours is this program run again with --cold-fts, timed from
// starting the process to its exit; LanceDB's is a fresh node timed from
// connecting to the last row, start-up excluded. Both sides load the Jieba
// model from the same directory (LANCE_LANGUAGE_MODEL_HOME, set here).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-arrow/src/builder/builder.h"
#include "corvane-lance/src/fts/language_model.h"
#include "corvane-lance/src/index/inverted/params.h"
#include "corvane-lance/src/table/dataset.h"

namespace {

using namespace corvane;
namespace fs = std::filesystem;

constexpr std::int64_t kRowsPerDocument = 40;

arrow::SchemaPtr steps_schema() {
  return arrow::make_schema({
      arrow::field("step_id", arrow::int64(), false),
      arrow::field("document_id", arrow::utf8()),
      arrow::field("role", arrow::utf8()),
      arrow::field("latency", arrow::int64()),
      arrow::field("ok", arrow::boolean()),
      arrow::field("started_at", arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC")),
      arrow::field("content", arrow::utf8()),
      arrow::field("note", arrow::utf8()),
  });
}

// The word of cold_fts_rare: in rows whose number is 5,000 modulo 10,000.
constexpr const char* kRareWord = "zephyrine";
constexpr std::int64_t kRareEvery = 10000;

const std::vector<std::string>& note_words() {
  static const std::vector<std::string> words = {
      "database", "search",   "index", "vector", "query",  "agent",  "tool",     "call",   "result", "error",
      "latency",  "token",    "model", "prompt", "reply",  "file",   "清华大学", "北京",   "数据库", "全文检索",
      "向量",     "模型",     "工具调用", "错误", "结果", "我们",   "计算机",   "天气",   "很好",   "查询",
      "索引",     "文件",     "用户", "助手",   "系统",   "上海",   "服务器",   "日志",   "读取",   "写入"};
  return words;
}

// Six to thirteen words drawn from note_words, Chinese words sometimes run
// together as in real text, plus the rare word in one row of kRareEvery.
std::string note_text(std::int64_t i, std::uint64_t h) {
  const auto& words = note_words();
  std::uint64_t state = h | 1;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  std::string text;
  const std::size_t n = 6 + next() % 8;
  for (std::size_t k = 0; k < n; ++k) {
    const auto& w = words[next() % words.size()];
    text += w;
    if (next() % 3 != 0 || w[0] > 0) text += next() % 4 == 0 ? "，" : " ";
  }
  if (i % kRareEvery == kRareEvery / 2) text += std::string(" ") + kRareWord;
  return text;
}

std::string document_name(std::int64_t doc) { return fmt::format("doc-{:07d}", doc); }

// Rows [first, first + count): documents of 40 consecutive steps, a latency
// spread over 0..999 ms (10% under 100), roughly 60-byte contents.
arrow::RecordBatch steps_batch(std::int64_t first, std::int64_t count) {
  arrow::Int64Builder step_id, latency;
  arrow::StringBuilder document_id, role, content, note;
  arrow::BooleanBuilder ok;
  arrow::TimestampBuilder started_at(arrow::timestamp(arrow::TimeUnit::nanosecond, "UTC"));
  static const char* kRoles[] = {"user", "assistant", "tool", "system"};
  for (std::int64_t i = first; i < first + count; ++i) {
    std::uint64_t h = static_cast<std::uint64_t>(i) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    step_id.append(i);
    document_id.append(std::optional<std::string_view>(document_name(i / kRowsPerDocument)));
    role.append(std::optional<std::string_view>(kRoles[h % 4]));
    latency.append(static_cast<std::int64_t>(h % 1000));
    ok.append((h >> 12) % 10 != 0);
    started_at.append(1700000000000000000LL + i * 1000000LL);
    std::string text = fmt::format("step {} of {} called a tool and read {} lines of output", i % kRowsPerDocument,
                                   document_name(i / kRowsPerDocument), h % 977);
    content.append(std::optional<std::string_view>(text));
    const std::string note_value = note_text(i, h);
    note.append(std::optional<std::string_view>(note_value));
  }
  std::vector<arrow::Array> cols = {*step_id.finish(), *document_id.finish(), *role.finish(), *latency.finish(),
                                    *ok.finish(),      *started_at.finish(),  *content.finish(), *note.finish()};
  return *arrow::RecordBatch::make(steps_schema(), std::move(cols));
}

std::vector<arrow::RecordBatch> steps_batches(std::int64_t rows) {
  std::vector<arrow::RecordBatch> out;
  for (std::int64_t first = 0; first < rows; first += 65536) out.push_back(steps_batch(first, std::min<std::int64_t>(65536, rows - first)));
  return out;
}

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return fmt::format("{} {} {}", a, b, c);
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "lance_vs_lancedb: %s\n", what.c_str());
  std::exit(1);
}

template <typename T>
T must(Result<T> r, std::string_view what) {
  if (!r) die(fmt::format("{}: {}", what, r.error().to_string()));
  return std::move(*r);
}

void must(Status s, std::string_view what) {
  if (!s) die(fmt::format("{}: {}", what, s.error().to_string()));
}

struct Measured {
  double ms = 0;
  std::uint64_t rows = 0;
};

// Median of `rounds` timed runs after `warmup` untimed ones.
Measured time_op(int rounds, int warmup, const std::function<std::uint64_t(int)>& op) {
  for (int r = 0; r < warmup; ++r) op(r);
  std::vector<double> times;
  std::uint64_t rows = 0;
  for (int r = 0; r < rounds; ++r) {
    double start = now_ms();
    rows = op(r);
    times.push_back(now_ms() - start);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], rows};
}

std::uint64_t scan_rows(const lance::Dataset& ds, const lance::ScanOptions& options) {
  auto reader = must(ds.scan(options), "scan");
  std::uint64_t rows = 0;
  while (true) {
    auto batch = must(reader->next(), "scan batch");
    if (!batch) break;
    rows += static_cast<std::uint64_t>(batch->num_rows());
  }
  return rows;
}

std::string json_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// The child side of cold_lookup: opens `table`, runs one lookup, prints
// "<ms> <rows>".
int cold_lookup_child(const std::string& table, const std::string& where) {
  const double start = now_ms();
  auto ds = must(lance::Dataset::open(table), "open");
  lance::ScanOptions o;
  o.columns = {"step_id", "role", "latency"};
  o.filter = where;
  const std::uint64_t rows = scan_rows(ds, o);
  std::printf("%.3f %llu\n", now_ms() - start, static_cast<unsigned long long>(rows));
  return 0;
}

// The child side of cold_fts_rare: opens `table`, searches `note` for
// `word` (ranked, every match), prints "<ms> <rows>".
int cold_fts_child(const std::string& table, const std::string& word) {
  const double start = now_ms();
  auto ds = must(lance::Dataset::open(table), "open");
  lance::FullTextQuery query{word, {"note"}};
  lance::FullTextSearchOptions o;
  o.columns = {"step_id"};
  o.with_score = true;
  std::uint64_t rows = 0;
  for (const auto& batch : must(ds.full_text_search(query, o), "full_text_search")) rows += static_cast<std::uint64_t>(batch.num_rows());
  std::printf("%.3f %llu\n", now_ms() - start, static_cast<unsigned long long>(rows));
  return 0;
}

// Runs `command` (one line "<ms> <rows>" on its output) and returns its wall
// time from start to exit, with the rows it printed.
Measured run_child_timed(const std::string& command, std::string_view what) {
  const double start = now_ms();
  FILE* child = popen(command.c_str(), "r");
  if (!child) die(fmt::format("cannot start the {}", what));
  double ms = 0;
  unsigned long long n = 0;
  const bool read = std::fscanf(child, "%lf %llu", &ms, &n) == 2;
  if (pclose(child) != 0 || !read) die(fmt::format("the {} failed", what));
  return {now_ms() - start, n};
}

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--cold-lookup") return cold_lookup_child(argv[2], argv[3]);
  if (argc == 4 && std::string(argv[1]) == "--cold-fts") return cold_fts_child(argv[2], argv[3]);
  std::int64_t rows = 1000000;
  int rounds = 3;
  bool ours_only = false;  // for profiling our side
  fs::path dir;
  fs::path modules = fs::path(CORVANE_SOURCE_DIR) / "tests/node/node_modules";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") rows = std::stoll(argv[i + 1]);
    else if (a == "--rounds") rounds = std::stoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--node-modules") modules = argv[i + 1];
    else if (a == "--ours-only") ours_only = std::string(argv[i + 1]) == "1";
    else die("unknown option " + a);
  }
  if (dir.empty()) {
    char tmpl[] = "/tmp/lance_vs_lancedb_XXXXXX";
    if (!mkdtemp(tmpl)) die("cannot create a temporary directory");
    dir = tmpl;
  }
  if (!fs::exists(modules / "@lancedb/lancedb")) die("LanceDB is not installed under " + modules.string());
  const std::string load_before = load_average();
  const std::string plain = (dir / "steps.lance").string();
  const std::string ours_indexed = (dir / "steps_ours_btree.lance").string();
  const std::string theirs_indexed = (dir / "steps_lancedb_btree.lance").string();
  const std::string ours_fts = (dir / "steps_ours_fts.lance").string();
  const std::string theirs_fts = (dir / "steps_lancedb_fts.lance").string();
  const std::string models = (dir / "models").string();
  must(lance::fts::materialize_jieba_model(models), "write the Jieba model");
  // Read by our index build and search and inherited by every child, node included.
  setenv(std::string(lance::fts::kLanguageModelHomeEnv).c_str(), models.c_str(), 1);

  // --- our side --------------------------------------------------------
  std::map<std::string, Measured> ours;
  auto batches = steps_batches(rows);
  ours["create"] = time_op(rounds, 0, [&](int r) {
    std::string target = r + 1 == rounds ? plain : (dir / fmt::format("create_{}.lance", r)).string();
    arrow::VectorBatchReader reader(steps_schema(), batches);
    auto ds = must(lance::Dataset::write(target, reader, lance::WriteMode::overwrite), "write");
    return static_cast<std::uint64_t>(ds.manifest().live_rows());
  });
  batches.clear();
  for (int r = 0; r + 1 < rounds; ++r) fs::remove_all(dir / fmt::format("create_{}.lance", r));
  fs::copy(plain, ours_indexed, fs::copy_options::recursive);
  fs::copy(plain, theirs_indexed, fs::copy_options::recursive);
  fs::copy(plain, ours_fts, fs::copy_options::recursive);
  fs::copy(plain, theirs_fts, fs::copy_options::recursive);
  {
    auto ds = must(lance::Dataset::open(ours_indexed), "open");
    double start = now_ms();
    lance::IndexRequest request;
    request.columns = {"document_id"};
    request.name = "document_id_idx";
    must(ds.create_index(request), "create_index");
    ours["btree_build"] = {now_ms() - start, ds.manifest().live_rows()};
  }
  {
    auto ds = must(lance::Dataset::open(ours_fts), "open");
    double start = now_ms();
    lance::IndexRequest request;
    request.columns = {"note"};
    request.type = lance::IndexType::inverted;
    request.name = "note_idx";
    request.inverted_details = lance::inverted::encode_inverted_details(lance::fts::fts_index_params_jieba(std::nullopt));
    must(ds.create_index(request), "create_index (inverted)");
    ours["fts_build_jieba"] = {now_ms() - start, ds.manifest().live_rows()};
  }
  {
    std::vector<double> times;
    std::uint64_t found = 0;
    for (int r = 0; r < rounds; ++r) {
      const auto m = run_child_timed(fmt::format("'{}' --cold-fts '{}' '{}'", fs::canonical("/proc/self/exe").string(), ours_fts, kRareWord),
                                     "cold full-text query");
      times.push_back(m.ms);
      found = m.rows;
    }
    std::sort(times.begin(), times.end());
    ours["cold_fts_rare"] = {times[times.size() / 2], found};
  }

  std::int64_t documents = std::max<std::int64_t>(1, rows / kRowsPerDocument);
  std::vector<std::string> lookups;
  for (int r = 0; r < rounds + 1; ++r) lookups.push_back(fmt::format("document_id = '{}'", document_name((documents * (2 * r + 1)) / (2 * rounds + 2))));
  const std::vector<std::string> lookup_columns = {"step_id", "role", "latency"};
  const std::vector<std::string> scan_columns = {"step_id", "latency"};

  auto lookup = [&](const std::string& table, bool use_index) {
    auto ds = must(lance::Dataset::open(table), "open");
    return time_op(rounds, 1, [&, ds](int r) {
      lance::ScanOptions o;
      o.columns = lookup_columns;
      o.filter = lookups[static_cast<std::size_t>(r) % lookups.size()];
      o.use_scalar_index = use_index;
      return scan_rows(ds, o);
    });
  };
  ours["lookup_btree"] = lookup(ours_indexed, true);
  {
    std::vector<double> times;
    std::uint64_t found = 0;
    for (int r = 0; r < rounds; ++r) {
      const std::string command = fmt::format("'{}' --cold-lookup '{}' \"{}\"", fs::canonical("/proc/self/exe").string(),
                                              ours_indexed, lookups[static_cast<std::size_t>(r) % lookups.size()]);
      FILE* child = popen(command.c_str(), "r");
      if (!child) die("cannot start the cold lookup");
      double ms = 0;
      unsigned long long n = 0;
      const bool read = std::fscanf(child, "%lf %llu", &ms, &n) == 2;
      if (pclose(child) != 0 || !read) die("the cold lookup failed");
      times.push_back(ms);
      found = n;
    }
    std::sort(times.begin(), times.end());
    ours["cold_lookup"] = {times[times.size() / 2], found};
  }
  ours["lookup_scan"] = lookup(plain, false);
  {
    auto ds = must(lance::Dataset::open(plain), "open");
    ours["count_filtered"] = time_op(rounds, 1, [&](int) { return must(ds.count_rows("latency < 100"), "count_rows"); });
    ours["scan_filtered"] = time_op(rounds, 1, [&](int) {
      lance::ScanOptions o;
      o.columns = scan_columns;
      o.filter = "latency < 100";
      return scan_rows(ds, o);
    });
    for (std::uint64_t batch : {8192u, 65536u}) {
      ours[fmt::format("full_scan_{}", batch)] = time_op(rounds, 1, [&](int) {
        lance::ScanOptions o;
        o.batch_size = batch;
        return scan_rows(ds, o);
      });
    }
  }

  // --- LanceDB side ----------------------------------------------------
  auto name_of = [](const std::string& path) { return fs::path(path).stem().string(); };
  std::string where_list;
  for (const auto& w : lookups) where_list += (where_list.empty() ? "" : ",") + json_quote(w);
  std::string plan = fmt::format(
      R"({{"rounds":{0},"ops":[)"
      R"({{"name":"btree_build","kind":"btree","table":"{2}","column":"document_id"}},)"
      R"({{"name":"lookup_btree","kind":"query","table":"{2}","wheres":[{3}],"select":["step_id","role","latency"]}},)"
      R"({{"name":"cold_lookup","kind":"cold_query","table":"{2}","wheres":[{3}],"select":["step_id","role","latency"]}},)"
      R"({{"name":"lookup_scan","kind":"query","table":"{1}","wheres":[{3}],"select":["step_id","role","latency"]}},)"
      R"({{"name":"count_filtered","kind":"count","table":"{1}","where":"latency < 100"}},)"
      R"({{"name":"scan_filtered","kind":"query","table":"{1}","where":"latency < 100","select":["step_id","latency"]}},)"
      R"({{"name":"full_scan_8192","kind":"query","table":"{1}","batch":8192}},)"
      R"({{"name":"full_scan_65536","kind":"query","table":"{1}","batch":65536}},)"
      R"({{"name":"fts_build_jieba","kind":"fts","table":"{4}","column":"note"}},)"
      R"({{"name":"cold_fts_rare","kind":"cold_fts","table":"{4}","column":"note","word":"{5}"}},)"
      R"({{"name":"create","kind":"create","table":"steps_lancedb_created","from":"{1}"}}]}})",
      rounds, name_of(plain), name_of(theirs_indexed), where_list, name_of(theirs_fts), kRareWord);
  const fs::path plan_file = dir / "plan.json";
  std::ofstream(plan_file) << plan;
  const fs::path script = fs::path(CORVANE_SOURCE_DIR) / "bench/lance_vs_lancedb/lancedb_side.mjs";
  std::string command = fmt::format("node '{}' '{}' '{}' '{}'", script.string(), modules.string(), dir.string(), plan_file.string());
  std::map<std::string, Measured> theirs;
  FILE* pipe = popen(ours_only ? "true" : command.c_str(), "r");
  if (!pipe) die("cannot start node");
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    char name[128];
    double ms = 0;
    unsigned long long n = 0;
    if (std::sscanf(line, "%127s %lf %llu", name, &ms, &n) == 3) theirs[name] = {ms, n};
    else std::fputs(line, stderr);
  }
  if (pclose(pipe) != 0) die("the LanceDB side failed");

  // --- report ----------------------------------------------------------
  std::printf("steps table: %lld rows, %d rounds (medians), dir %s\n", static_cast<long long>(rows), rounds, dir.c_str());
  std::printf("load average before: %s, after: %s\n", load_before.c_str(), load_average().c_str());
  std::printf("%-18s %12s %12s %8s %10s\n", "operation", "LanceDB ms", "ours ms", "ratio", "rows");
  const char* order[] = {"lookup_btree", "cold_lookup", "lookup_scan", "count_filtered", "scan_filtered", "full_scan_8192",
                         "full_scan_65536", "btree_build", "fts_build_jieba", "cold_fts_rare", "create"};
  bool rows_differ = false;
  for (const char* op : order) {
    auto o = ours.find(op);
    auto t = theirs.find(op);
    if (o == ours.end()) continue;
    if (t == theirs.end()) {
      std::printf("%-18s %12s %12.2f\n", op, "-", o->second.ms);
      continue;
    }
    double ratio = o->second.ms > 0 ? t->second.ms / o->second.ms : 0;
    std::printf("%-18s %12.2f %12.2f %8.2f %10llu%s\n", op, t->second.ms, o->second.ms, ratio,
                static_cast<unsigned long long>(o->second.rows), o->second.rows == t->second.rows ? "" : " (rows differ)");
    rows_differ |= o->second.rows != t->second.rows;
  }
  if (auto cold = ours.find("cold_fts_rare"); cold != ours.end())
    std::printf("cold_fts_rare ours, whole process: %.2f ms (target under 100 ms)\n", cold->second.ms);
  return rows_differ ? 2 : 0;
}
