// JSON parse and compact-serialize throughput on a trajectory-shaped document
// of about 8 MiB: our core against nlohmann-json and simdjson (DOM).
//
// Parse figures count input bytes; serialize figures count output bytes. The
// document is generated deterministically in memory, so runs are comparable.
// After the table the throughput ratios to each peer are printed (medians
// when run with --benchmark_repetitions); parse targets: >= 2.5x nlohmann
// and >= 1/3 of simdjson.
//
// Every side runs under the heap setting `tessaly` applies at start-up
// (keep_freed_heap_for_reuse); --default_heap leaves glibc's defaults, for
// comparison. The setting is process-wide, so the peers get it too.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "corvane-base/src/heap_reuse.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"

namespace {

// Lower bound, not an exact size: generation stops after the first step that reaches it, so the
// document ends slightly above 8,388,608 bytes.
constexpr std::size_t kTargetBytes = 8u << 20;

// Xorshift generator with a fixed start value, so each new instance replays the same sequence. The
// state must not be zero, because zero maps to itself and every draw would then be 0. The order of
// draws shapes the document: adding, removing or moving one changes all text generated after it.
class BenchRng {
 public:
  std::uint64_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return state_;
  }
  // Returns 0 to n - 1. `n` must not be zero, since it is the divisor.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }

 private:
  std::uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Words as they appear inside a JSON string literal: some carry escapes,
// \u escapes (one a surrogate pair) and raw multi-byte UTF-8.
constexpr std::array<std::string_view, 40> kWords = {
    "the", "agent", "reads", "file", "src/main.rs", "and", "then", "runs", "cargo", "test",
    "error[E0308]:", "mismatched", "types", "expected", "`u32`,", "found", "`i64`", "\\n",
    "\\n\\n", "\\t", "\\\"quoted\\\"", "C:\\\\Users\\\\dev", "caf\\u00e9", "\\ud83d\\ude00",
    "naïve", "résumé", "中文分词", "😀", "→", "{braces}", "[brackets]", "a,b,c", "x=1;",
    "assert_eq!(left,", "right)", "0x7fff", "let", "mut", "fn", "return"};

// The words go in verbatim because they are already in escaped form; passing them through
// append_quoted_raw would escape their backslashes a second time. Zero words gives an empty
// literal.
void append_text(std::string& out, BenchRng& rng, std::size_t words) {
  out.push_back('"');
  for (std::size_t i = 0; i < words; ++i) {
    if (i) out.push_back(' ');
    out.append(kWords[rng.below(kWords.size())]);
  }
  out.push_back('"');
}

// Appends `raw` as a JSON string literal (escaping quotes, backslashes and
// control characters), as tool-call arguments are carried.
void append_quoted_raw(std::string& out, std::string_view raw) {
  out.push_back('"');
  for (char c : raw) {
    // Adds one level of escaping on top of what `raw` already carries. The two characters \n in
    // the arguments text become the three characters \\n, which a parser decodes back to the
    // original two.
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out.append("\\u00");
      out.push_back(kHex[(c >> 4) & 0xF]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

// Writes an integer part of 0 to 999 and `scale_digits` decimals; at most six are available.
void append_fraction(std::string& out, BenchRng& rng, int scale_digits) {
  out.append(std::to_string(rng.below(1000)));
  out.push_back('.');
  // Adding 1000000 and dropping the leading 1 keeps leading zeros: a draw of 42 becomes 1000042,
  // then 000042, and with three digits 000.
  std::string frac = std::to_string(rng.below(1000000) + 1000000).substr(1);
  out.append(frac.substr(0, static_cast<std::size_t>(scale_digits)));
}

// Appends one complete JSON object without a separator; the caller writes the commas between
// steps. The pieces must stay in order, because closing brackets are often written together with
// the start of the next field.
void append_step(std::string& out, BenchRng& rng, std::size_t step) {
  static constexpr std::array<std::string_view, 3> kSources = {"agent", "user", "system"};
  static constexpr std::array<std::string_view, 4> kTools = {"bash", "read_file", "apply_patch",
                                                             "search"};
  out.append("{\"step_id\":").append(std::to_string(step));
  out.append(",\"timestamp\":\"2024-05-01T12:");
  // Starting at 10 keeps minutes and seconds at two digits without padding. Minutes run from 10 to
  // 59 and wrap, so step 49 gives 59 and step 50 gives 10 again; timestamps do not rise steadily.
  out.append(std::to_string(10 + step % 50)).append(":");
  out.append(std::to_string(10 + rng.below(50))).append(".");
  out.append(std::to_string(100 + rng.below(900))).append("Z\"");
  out.append(",\"source\":\"").append(kSources[step % 3]).append("\"");
  out.append(",\"model_name\":\"model-large-2024-08\"");
  out.append(",\"message\":");
  append_text(out, rng, 20 + rng.below(300));
  if (rng.below(2) == 0) {
    out.append(",\"reasoning_content\":");
    append_text(out, rng, 10 + rng.below(120));
  }
  // Zero to three calls, which fits the four slots below. With zero, both `tool_calls` and
  // `results` come out as empty arrays.
  std::size_t calls = rng.below(4);
  // Kept until the observation is written, so that each result names the id of the call it
  // answers.
  std::array<std::string, 4> call_ids;
  out.append(",\"tool_calls\":[");
  for (std::size_t c = 0; c < calls; ++c) {
    call_ids[c] = "call_" + std::to_string(rng.next() % 100000000000ull);
    if (c) out.push_back(',');
    out.append("{\"tool_call_id\":\"").append(call_ids[c]).append("\"");
    out.append(",\"function_name\":\"").append(kTools[rng.below(kTools.size())]).append("\"");
    // Built as a finished JSON object first, then embedded as a string. Parsers therefore see one
    // long string full of escapes here, not a nested object.
    std::string args = "{\"command\":";
    append_text(args, rng, 3 + rng.below(20));
    args.append(",\"timeout_ms\":").append(std::to_string(rng.below(120000)));
    args.append(",\"env\":{\"RUST_LOG\":\"debug\",\"PATH\":\"/usr/bin:/bin\"}}");
    out.append(",\"arguments\":");
    append_quoted_raw(out, args);
    out.push_back('}');
  }
  out.append("],\"observation\":{\"results\":[");
  for (std::size_t c = 0; c < calls; ++c) {
    if (c) out.push_back(',');
    out.append("{\"source_call_id\":\"").append(call_ids[c]).append("\",\"content\":");
    append_text(out, rng, 10 + rng.below(400));
    out.push_back('}');
  }
  out.append("]},\"metrics\":{\"prompt_tokens\":").append(std::to_string(rng.below(200000)));
  out.append(",\"completion_tokens\":").append(std::to_string(rng.below(4000)));
  out.append(",\"cached_tokens\":").append(std::to_string(rng.below(100000)));
  out.append(",\"cost_usd\":0.");
  // A value from 100000 to 999999 always has six digits, so a draw of 0 yields 0.100000.
  out.append(std::to_string(rng.below(900000) + 100000));
  out.append(",\"latency_s\":");
  append_fraction(out, rng, 3);
  out.append(",\"logprobs\":[");
  for (int i = 0; i < 8; ++i) {
    if (i) out.push_back(',');
    // The sign is written separately because append_fraction produces only non-negative numbers.
    out.push_back('-');
    append_fraction(out, rng, 6);
  }
  // Closes `logprobs` and `metrics`, then adds a deeper nest of arrays and objects. This tail
  // holds the document's only null and false literals.
  out.append("]},\"extra\":{\"messages\":[{\"role\":\"user\",\"content\":[{\"type\":\"text\","
             "\"text\":");
  append_text(out, rng, 5 + rng.below(60));
  out.append("}]},{\"role\":\"assistant\",\"content\":null,\"refusal\":false}]}}");
}

// Built on the first call and shared by reference afterwards. The benchmarks call it before their
// timed loops, so generation is not measured.
const std::string& trajectory_document() {
  static const std::string doc = [] {
    std::string out;
    // The extra 64 KiB leaves room for the last step, which starts below the target and may run
    // past it, so the buffer need not be reallocated and copied.
    out.reserve(kTargetBytes + (64u << 10));
    BenchRng rng;
    out.push_back('[');
    for (std::size_t step = 0; out.size() < kTargetBytes; ++step) {
      if (step) out.push_back(',');
      append_step(out, rng, step);
    }
    out.push_back(']');
    return out;
  }();
  return doc;
}

void BM_Parse_Corvane(benchmark::State& state) {
  const std::string& doc = trajectory_document();
  for (auto _ : state) {
    // The value is declared inside the loop, so the time to destroy it counts as well as the time
    // to build it.
    auto value = corvane::json::parse(doc);
    if (!value) {
      state.SkipWithError(value.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse_Corvane)->Unit(benchmark::kMillisecond);

void BM_Parse_Nlohmann(benchmark::State& state) {
  const std::string& doc = trajectory_document();
  for (auto _ : state) {
    // Throws on malformed input, so there is no error branch as in the other parse benchmarks.
    auto value = nlohmann::json::parse(doc);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_Parse_Nlohmann)->Unit(benchmark::kMillisecond);

// simdjson's DOM parser, reused across iterations as it is meant to be.
void BM_Parse_Simdjson(benchmark::State& state) {
  // simdjson reads in wide blocks and needs spare bytes after the input; this padded copy is made
  // once, outside the timed loop.
  const simdjson::padded_string padded(trajectory_document());
  simdjson::dom::parser parser;
  for (auto _ : state) {
    // Only a handle into memory owned by `parser`; the next parse invalidates it.
    simdjson::dom::element root;
    if (auto err = parser.parse(padded).get(root)) {
      state.SkipWithError(simdjson::error_message(err));
      break;
    }
    benchmark::DoNotOptimize(root);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * padded.size()));
}
BENCHMARK(BM_Parse_Simdjson)->Unit(benchmark::kMillisecond);

void BM_Serialize_Corvane(benchmark::State& state) {
  // Parsed once before the loop, so only writing is timed.
  auto value = corvane::json::parse(trajectory_document());
  if (!value) {
    state.SkipWithError(value.error().to_string().c_str());
    return;
  }
  // Same content as the source, whatever the key order and spacing.
  if (nlohmann::json::parse(corvane::json::to_string(*value)) !=
      nlohmann::json::parse(trajectory_document())) {
    state.SkipWithError("compact output differs from the source document");
    return;
  }
  // Sums the actual output lengths, since a writer may choose other escapes than the source and
  // produce a different size.
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = corvane::json::to_string(*value);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Serialize_Corvane)->Unit(benchmark::kMillisecond);

void BM_Serialize_Nlohmann(benchmark::State& state) {
  const auto value = nlohmann::json::parse(trajectory_document());
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = value.dump();
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Serialize_Nlohmann)->Unit(benchmark::kMillisecond);

void BM_Serialize_Simdjson(benchmark::State& state) {
  const simdjson::padded_string padded(trajectory_document());
  simdjson::dom::parser parser;
  // Refers to storage inside `parser`, which must stay alive and must not parse again while `root`
  // is being serialized.
  simdjson::dom::element root;
  if (auto err = parser.parse(padded).get(root)) {
    state.SkipWithError(simdjson::error_message(err));
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = simdjson::to_string(root);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Serialize_Simdjson)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's throughput: the median when repetitions are
// aggregated, else the last run.
class JsonBenchRatioReporter : public benchmark::ConsoleReporter {
 public:
  // Prints the usual console output first, then records the rates for the ratio table.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      // A failed run leaves no rate behind, so its ratio is omitted.
      if (r.error_occurred) continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      // The bare function name has no suffix for repetitions or aggregates, which lets main look
      // it up by the name it composes.
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name == "median") medians_[name] = it->second.value;
      } else {
        last_[name] = it->second.value;
      }
    }
  }
  // Bytes per second of `name`, or 0 when it did not run.
  double rate(const std::string& name) const {
    // Checked first because single repetitions may also have been stored in `last_`.
    if (auto it = medians_.find(name); it != medians_.end()) return it->second;
    if (auto it = last_.find(name); it != last_.end()) return it->second;
    return 0;
  }

 private:
  std::map<std::string, double> medians_;
  std::map<std::string, double> last_;
};

}  // namespace

int main(int argc, char** argv) {
  bool default_heap = false;
  // Compacts argv in place, keeping the program name in slot 0. The heap flag must be removed
  // because the library would report it as unrecognized below.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--default_heap") {
      default_heap = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Comes before the document is generated and the benchmarks run, so that their allocations fall
  // under the chosen setting.
  if (!default_heap) corvane::keep_freed_heap_for_reuse();
  std::printf("heap: %s\n", default_heap ? "glibc defaults" : "freed heap kept for reuse");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  JsonBenchRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nours / peer throughput (higher is better for us):\n");
  for (const char* op : {"Parse", "Serialize"}) {
    // The composed name must match the benchmark function's name exactly. After a rename, rate
    // returns 0 and the row disappears without a message.
    const double ours = reporter.rate(std::string("BM_") + op + "_Corvane");
    for (const char* peer : {"Nlohmann", "Simdjson"}) {
      const double theirs = reporter.rate(std::string("BM_") + op + "_" + peer);
      // Requiring both rates avoids dividing by zero and skips pairs excluded by a filter. Rates
      // of 900 and 300 print 3.000.
      if (ours > 0 && theirs > 0) std::printf("  %-9s vs %-8s %.3f\n", op, peer, ours / theirs);
    }
  }
  benchmark::Shutdown();
  return 0;
}
