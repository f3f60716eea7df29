/*
 * Writes synthetic agent logs, as whole ATIF documents or as Claude Code sessions with one JSON
 * record per line, until a requested number of bytes is reached. One seeded Writer makes the
 * random choices for a whole corpus, so a file's content depends on the files generated before it.
 * For each file a builder draws a target size, appends steps or records until the text reaches it,
 * and returns the text to be stored. Generated prose goes into JSON strings without an escaping
 * step, so it must already be valid there.
 */
#include "bench/import_bench_corpus.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace corvane::bench {

namespace {

// No word may contain a quote, backslash or control character, since text() output is pasted into
// JSON strings as it is. The array size must match the list: missing entries would become empty
// words.
constexpr std::array<std::string_view, 48> kWords = {
    "the",    "test",   "fails",  "cache",   "return", "value",  "import", "def",    "self",    "config",
    "error",  "file",   "path",   "src",     "module", "assert", "None",   "for",    "in",      "range",
    "class",  "init",   "read",   "write",   "buffer", "index",  "query",  "result", "status",  "request",
    "user",   "agent",  "tool",   "call",    "output", "line",   "build",  "cmake",  "warning", "passed",
    "failed", "timing", "clock",  "fixture", "commit", "branch", "diff",   "patch"};

// Source of random text, sizes and ids. Each draw advances the same engine, so adding, removing or
// reordering one changes everything generated after it.
class Writer {
 public:
  explicit Writer(std::uint64_t seed) : random_(seed) {}

  // About `bytes` of JSON-safe text (words, punctuation, escaped newlines).
  std::string text(std::size_t bytes) {
    std::string out;
    // The loop can overshoot by at most 12 bytes: from bytes - 1, a 7-letter word plus "(999) "
    // adds 13. The spare 16 thus avoid a reallocation.
    out.reserve(bytes + 16);
    std::size_t line = 0;
    while (out.size() < bytes) {
      const std::string_view word = kWords[random_() % kWords.size()];
      out.append(word);
      line += word.size() + 1;
      const unsigned pick = random_() % 16;
      if (line > 72) {
        // Appends a backslash and an n, not a real newline, which would be invalid inside a JSON
        // string and would break a one-record-per-line file.
        out.append("\\n");
        line = 0;
      } else if (pick == 0) {
        out.append(". ");
      } else if (pick == 1) {
        out.append("(");
        out.append(std::to_string(random_() % 1000));
        out.append(") ");
      } else {
        out.push_back(' ');
      }
    }
    return out;
  }

  // Both ends are included, and high must not be below low: between(200, 4000) picks one of 3801
  // values.
  std::size_t between(std::size_t low, std::size_t high) { return low + random_() % (high - low + 1); }
  bool chance(unsigned percent) { return random_() % 100 < percent; }

  // Log-uniform file size between 16 KiB and 4 MiB.
  std::size_t file_size() {
    // Drawing the logarithm evenly makes each doubling equally likely. The range spans 8
    // doublings, so about one file in eight is below 32 KiB and half are below 256 KiB.
    std::uniform_real_distribution<double> exponent(std::log(16.0 * 1024), std::log(4.0 * 1024 * 1024));
    return static_cast<std::size_t>(std::exp(exponent(random_)));
  }

  // A tool output: 5% are large.
  std::string tool_output() { return text(chance(5) ? between(64 << 10, 256 << 10) : between(200, 4000)); }

  std::string uuid() {
    char out[40];
    // The literal 4 marks a version 4 UUID, and 0x8000 plus 14 random bits makes the fourth group
    // start with 8, 9, a or b.
    std::snprintf(out, sizeof out, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(random_()),
                  static_cast<unsigned>(random_() & 0xffff), static_cast<unsigned>(random_() & 0xfff),
                  static_cast<unsigned>(0x8000 | (random_() & 0x3fff)),
                  static_cast<unsigned long long>(random_() & 0xffffffffffffull));
    return out;
  }

 private:
  std::mt19937_64 random_;
};

// Formats milliseconds counted from the base date as UTC: 3602000 gives 2026-01-01T01:00:02.000Z.
std::string timestamp(std::uint64_t millis) {
  const std::time_t seconds = static_cast<std::time_t>(1767225600 + millis / 1000);  // 2026-01-01
  std::tm parts{};
  ::gmtime_r(&seconds, &parts);
  char out[80];
  std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.%03uZ", parts.tm_year + 1900, parts.tm_mon + 1,
                parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, static_cast<unsigned>(millis % 1000));
  return out;
}

// Builds one JSON document. The target is a lower limit, checked between steps, so a large tool
// output in the last step can carry the text well past it.
std::string atif_document(Writer& w, std::uint64_t n) {
  const std::size_t target = w.file_size();
  std::string out = "{\"schema_version\": \"ATIF-v1.7\", \"session_id\": \"bench-session-" + std::to_string(n) +
                    "\", \"trajectory_id\": \"bench-trajectory-" + std::to_string(n) +
                    "\", \"agent\": {\"name\": \"repo-agent\", \"version\": \"1.4.0\", \"model_name\": "
                    "\"model-large\", \"tool_definitions\": [{\"name\": \"run_shell\", \"description\": \"Run a "
                    "shell command\", \"parameters\": {\"type\": \"object\", \"properties\": {\"cmd\": {\"type\": "
                    "\"string\"}}}}, {\"name\": \"read_file\", \"description\": \"Read a file\", \"parameters\": "
                    "{\"type\": \"object\", \"properties\": {\"path\": {\"type\": \"string\"}}}}]},\n\"steps\": [\n";
  // Each file starts one hour after the start of the previous one.
  std::uint64_t clock = n * 3600000;
  out += "{\"step_id\": 1, \"timestamp\": \"" + timestamp(clock) + "\", \"source\": \"system\", \"message\": \"" +
         w.text(w.between(200, 1200)) + "\"},\n";
  // Ends without a comma; every later step brings its own leading one, so the array never has a
  // trailing comma.
  out += "{\"step_id\": 2, \"timestamp\": \"" + timestamp(clock += 2000) + "\", \"source\": \"user\", \"message\": \"" +
         w.text(w.between(100, 800)) + "\"}";
  std::uint64_t prompt = 0, completion = 0;
  std::size_t step = 2;
  while (out.size() < target) {
    ++step;
    clock += w.between(500, 20000);
    out += ",\n{\"step_id\": " + std::to_string(step) + ", \"timestamp\": \"" + timestamp(clock) +
           "\", \"source\": \"agent\", \"model_name\": \"model-large\"";
    if (w.chance(40)) out += ", \"reasoning_content\": \"" + w.text(w.between(100, 1500)) + "\"";
    out += ", \"message\": \"" + w.text(w.between(60, 800)) + "\"";
    if (w.chance(75)) {
      const std::size_t calls = w.chance(20) ? 2 : 1;
      // Collected beside the calls because the observation can only be written once the tool_calls
      // array is closed. Both sides use the same id, such as call_3_0.
      std::string results;
      out += ", \"tool_calls\": [";
      for (std::size_t c = 0; c < calls; ++c) {
        const std::string id = "call_" + std::to_string(step) + "_" + std::to_string(c);
        const bool shell = w.chance(60);
        out += std::string(c ? ", " : "") + "{\"tool_call_id\": \"" + id + "\", \"function_name\": \"" +
               (shell ? "run_shell" : "read_file") + "\", \"arguments\": {\"" + (shell ? "cmd" : "path") + "\": \"" +
               w.text(w.between(20, 200)) + "\"}, \"extra\": {\"duration_ms\": " + std::to_string(w.between(5, 9000)) +
               "}}";
        results += std::string(c ? ", " : "") + "{\"source_call_id\": \"" + id + "\", \"content\": \"" +
                   w.tool_output() + "\"}";
      }
      out += "], \"observation\": {\"results\": [" + results + "]}";
    }
    const std::size_t p = w.between(1000, 60000), q = w.between(20, 2000);
    // Summed here so that the totals in final_metrics equal the sum of the per-step metrics.
    prompt += p;
    completion += q;
    out += ", \"metrics\": {\"prompt_tokens\": " + std::to_string(p) + ", \"completion_tokens\": " + std::to_string(q) +
           ", \"latency_ms\": " + std::to_string(w.between(300, 12000)) + "}}";
  }
  out += "\n],\n\"final_metrics\": {\"total_prompt_tokens\": " + std::to_string(prompt) +
         ", \"total_completion_tokens\": " + std::to_string(completion) + ", \"total_steps\": " + std::to_string(step) +
         "}}\n";
  return out;
}

std::string claude_code_session(Writer& w, std::uint64_t n) {
  const std::size_t target = w.file_size();
  const std::string session = w.uuid();
  // An open object ending in a comma, shared by all records but the summary; line() adds the
  // remaining fields and the closing brace. The modulo spreads sessions over 97 project
  // directories.
  const std::string head = "{\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/dev/project-" +
                           std::to_string(n % 97) + "\",\"sessionId\":\"" + session + "\",\"version\":\"2.0.14\",";
  std::uint64_t clock = n * 3600000;
  std::string parent;
  std::string out = "{\"type\":\"summary\",\"summary\":\"" + w.text(40) + "\",\"leafUuid\":\"" + w.uuid() + "\"}\n";
  // Appends one record and links it to the previous one through parentUuid, which is null for the
  // first. The message must be a complete JSON value.
  const auto line = [&](const std::string& type, const std::string& message) {
    const std::string uuid = w.uuid();
    clock += w.between(100, 15000);
    out += head + "\"parentUuid\":" + (parent.empty() ? std::string("null") : "\"" + parent + "\"") + ",\"type\":\"" +
           type + "\",\"message\":" + message + ",\"uuid\":\"" + uuid + "\",\"timestamp\":\"" + timestamp(clock) +
           "\"}\n";
    parent = uuid;
  };
  line("user", "{\"role\":\"user\",\"content\":\"" + w.text(w.between(100, 800)) + "\"}");
  std::size_t message = 0, call = 0;
  while (out.size() < target) {
    // The thinking, text and tool_use records of one round share this id, as parts of a single
    // assistant message.
    const std::string id = "msg_" + std::to_string(++message);
    const std::string assistant = "{\"id\":\"" + id + "\",\"type\":\"message\",\"role\":\"assistant\",\"model\":"
                                  "\"claude-sonnet-4-5\",\"content\":[";
    if (w.chance(40)) {
      line("assistant", assistant + "{\"type\":\"thinking\",\"thinking\":\"" + w.text(w.between(100, 1500)) +
                            "\",\"signature\":\"EqQB\"}],\"usage\":{\"input_tokens\":" +
                            std::to_string(w.between(1000, 60000)) + ",\"output_tokens\":" +
                            std::to_string(w.between(20, 2000)) + "}}");
    }
    line("assistant", assistant + "{\"type\":\"text\",\"text\":\"" + w.text(w.between(60, 800)) + "\"}]}");
    // About a quarter of the rounds end here without a tool call.
    if (!w.chance(75)) continue;
    const std::string tool = "toolu_" + std::to_string(++call);
    const bool shell = w.chance(60);
    line("assistant", assistant + "{\"type\":\"tool_use\",\"id\":\"" + tool + "\",\"name\":\"" +
                          (shell ? "Bash" : "Read") + "\",\"input\":{\"" + (shell ? "command" : "file_path") +
                          "\":\"" + w.text(w.between(20, 200)) + "\"}}]}");
    // The result comes back as a user record, matched to its call by the toolu_ id.
    line("user", "{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" + tool +
                     "\",\"type\":\"tool_result\",\"content\":\"" + w.tool_output() + "\"}]}");
  }
  return out;
}

}  // namespace

// Files are written whole, so the returned total is usually above the requested bytes; a request
// of 0 creates nothing and returns 0.
std::uint64_t generate_realistic_corpus(const std::filesystem::path& dir, CorpusShape shape, std::uint64_t bytes,
                                        std::uint64_t seed) {
  Writer writer(seed);
  std::uint64_t written = 0;
  for (std::uint64_t n = 0; written < bytes; ++n) {
    const std::string text = shape == CorpusShape::atif ? atif_document(writer, n) : claude_code_session(writer, n);
    char name[64];
    // Puts 1000 files in each directory: n = 1234 becomes d001/f0001234 plus the extension.
    std::snprintf(name, sizeof name, "d%03llu/f%07llu.%s", static_cast<unsigned long long>(n / 1000),
                  static_cast<unsigned long long>(n), shape == CorpusShape::atif ? "json" : "jsonl");
    // Must come before the write, because ofstream does not create directories.
    std::filesystem::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << text;
    written += text.size();
  }
  return written;
}

}  // namespace corvane::bench
