/*
 * Tests the logger through its real output: descriptor 2 is pointed at a temp file, events are
 * logged, and the lines that arrived are compared after their timestamp has been checked and cut
 * off. Tests about directives mostly ask enabled() instead, which needs no capture. Level and
 * directives outlive a single test, so each test that depends on them calls init_logging first. A
 * capture has to exist before the events under test and be read after the last of them.
 */
#include "corvane-base/src/log.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane::log {
namespace {

// Points file descriptor 2 at a temp file for the object's lifetime; lines()
// returns what was written to stderr meanwhile.
class StderrCapture {
 public:
  StderrCapture() {
    path_ = ::testing::TempDir() + "log_capture_XXXXXX";
    // mkstemp replaces the X characters inside path_ itself, so path_ then names the real file for
    // lines() and the destructor.
    int fd = ::mkstemp(path_.data());
    // Text buffered before the capture must leave while descriptor 2 still points at the old
    // stderr, or it would land in the file.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    restore();
    ::unlink(path_.c_str());
  }
  // Ends the capture before reading, so the file is complete and later output goes to the real
  // stderr. Events logged after the first call are not captured.
  std::vector<std::string> lines() {
    restore();
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  // saved_ is also the flag for an active capture: -1 means already restored, so the destructor
  // does nothing more here after lines(). The flush comes before dup2 so that buffered text still
  // reaches the file.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::string path_;
  int saved_ = -1;
};

// Whether `line` starts with "YYYY-MM-DDTHH:MM:SS.ffffffZ " (RFC 3339, UTC).
bool starts_with_utc_time(std::string_view line) {
  // A 'd' stands for any digit and every other character for itself. Only the form is checked, so
  // month 99 would pass.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.ddddddZ ";
  if (line.size() < kShape.size()) return false;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    bool ok = kShape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == kShape[i];
    if (!ok) return false;
  }
  return true;
}

// Drops the timestamp after checking its form.
std::vector<std::string> without_time(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    bool timed = starts_with_utc_time(line);
    EXPECT_TRUE(timed) << line;
    // 28 is the length of kShape, including its final space. A line of another form is kept whole,
    // so the comparison that follows shows it.
    out.push_back(timed ? line.substr(28) : line);
  }
  return out;
}

using Lines = std::vector<std::string>;

TEST(Log, LineFormatWithMessageArgumentsAndFields) {
  init_logging(LogLevel::info);
  StderrCapture cap;
  info("tessaly.serve", "listening on {}:{}", "127.0.0.1", 8080);
  info("tessaly.serve", {{"status", 200}, {"path", "/api/runs"}, {"ok", true}}, "request done");
  warn("tessaly.object_store_gate", {{"waited_ms", 1.5}}, "slow permit for {}", "s3://b/k");
  EXPECT_EQ(without_time(cap.lines()),
            (Lines{"INFO tessaly.serve: listening on 127.0.0.1:8080",
                   "INFO tessaly.serve: request done status=200 path=/api/runs ok=true",
                   "WARN tessaly.object_store_gate: slow permit for s3://b/k waited_ms=1.5"}));
}

// Quotes appear for an empty value or one holding a space, a quote, '=' or a newline. The newline
// is written as backslash and n, which keeps the event on one line; lines() would otherwise split
// it in two.
TEST(Log, FieldValuesAreQuotedWhenNeeded) {
  init_logging(LogLevel::info);
  StderrCapture cap;
  std::string multi = "two\nlines";
  info("t", {{"empty", ""}, {"space", "a b"}, {"quote", "say \"hi\""}, {"eq", "k=v"},
             {"nl", multi}, {"plain", std::string("abc")}},
       "fields");
  EXPECT_EQ(without_time(cap.lines()),
            (Lines{R"(INFO t: fields empty="" space="a b" quote="say \"hi\"" eq="k=v" )"
                   R"(nl="two\nlines" plain=abc)"}));
}

TEST(Log, LevelFiltersEveryTarget) {
  struct Case {
    LogLevel level;
    Lines expected;
  };
  const Case cases[] = {
      {LogLevel::error, {"ERROR a: e"}},
      {LogLevel::warn, {"ERROR a: e", "WARN b.c: w"}},
      {LogLevel::info, {"ERROR a: e", "WARN b.c: w", "INFO a: i"}},
      {LogLevel::debug, {"ERROR a: e", "WARN b.c: w", "INFO a: i", "DEBUG b.c: d"}},
  };
  for (const Case& c : cases) {
    init_logging(c.level);
    // Built anew in each round, because lines() ends a capture for good.
    StderrCapture cap;
    error("a", "e");
    warn("b.c", "w");
    info("a", "i");
    debug("b.c", "d");
    EXPECT_EQ(without_time(cap.lines()), c.expected) << level_name(c.level);
    EXPECT_EQ(enabled("a", LogLevel::debug), c.level == LogLevel::debug);
  }
}

TEST(Log, TargetDirectiveRaisesOneTargetAndItsChildren) {
  init_logging(LogLevel::info);
  // Create loggers before the directive, so it must update existing ones.
  debug("tessaly.serve", "before");
  ASSERT_TRUE(apply_directives("tessaly.serve=debug").has_value());
  StderrCapture cap;
  debug("tessaly.serve", "d1");
  debug("tessaly.serve.http", "d2");
  // Shares the directive's text as a prefix, but the next character is 'r' and not a dot, so the
  // info default still applies and the event is dropped.
  debug("tessaly.server", "not a child");
  debug("tessaly.object_store_gate", "dropped");
  info("tessaly.object_store_gate", "kept");
  EXPECT_EQ(without_time(cap.lines()),
            (Lines{"DEBUG tessaly.serve: d1", "DEBUG tessaly.serve.http: d2",
                   "INFO tessaly.object_store_gate: kept"}));
}

TEST(Log, LongestDirectiveWinsAndBareLevelSetsDefault) {
  init_logging(LogLevel::info);
  // Blanks around entries are ignored. For tessaly.serve.http both tessaly and tessaly.serve
  // match, and the longer one gives debug; tessaly.cli matches only tessaly and gets error;
  // "other" falls back to the bare warn. The level off silences even errors.
  ASSERT_TRUE(apply_directives(" warn , tessaly=error, tessaly.serve=debug ,x.y=off").has_value());
  EXPECT_TRUE(enabled("tessaly.serve.http", LogLevel::debug));
  EXPECT_FALSE(enabled("tessaly.cli", LogLevel::warn));
  EXPECT_TRUE(enabled("tessaly.cli", LogLevel::error));
  EXPECT_FALSE(enabled("other", LogLevel::info));
  EXPECT_TRUE(enabled("other", LogLevel::warn));
  EXPECT_FALSE(enabled("x.y", LogLevel::error));
  // A later directive for the same target replaces the earlier one.
  ASSERT_TRUE(apply_directives("tessaly.serve=warn").has_value());
  EXPECT_FALSE(enabled("tessaly.serve", LogLevel::info));
  // init_logging drops every target directive.
  init_logging(LogLevel::info);
  EXPECT_FALSE(enabled("tessaly.serve", LogLevel::debug));
  EXPECT_TRUE(enabled("x.y", LogLevel::info));
}

TEST(Log, MalformedDirectiveChangesNothing) {
  init_logging(LogLevel::info);
  // The first text begins with a valid entry and fails on its second. The enabled() checks after
  // the loop show that the valid half was not applied either.
  for (std::string_view bad : {"tessaly.serve=debug,verbose", "=debug", "a=", "a=trace2"}) {
    auto r = apply_directives(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().kind(), ErrorKind::invalid_request);
    EXPECT_NE(r.error().message().find("invalid log directive"), std::string::npos);
  }
  EXPECT_FALSE(enabled("tessaly.serve", LogLevel::debug));
  EXPECT_TRUE(enabled("tessaly.serve", LogLevel::info));
}

// Counts how often it is formatted. The count is held by pointer, so copies of the object still
// add to the test's own variable.
struct Counted {
  int* count;
};

}  // namespace
}  // namespace corvane::log

// A specialization of fmt::formatter cannot be declared inside corvane::log, so the namespaces are
// closed before it and reopened after. Deriving from the int formatter supplies the parsing of
// "{}". The count goes up before it is printed, so the first formatted event reads 1.
template <>
struct fmt::formatter<corvane::log::Counted> : fmt::formatter<int> {
  auto format(const corvane::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

namespace corvane::log {
namespace {

TEST(Log, FilteredEventsAreNotFormatted) {
  init_logging(LogLevel::info);
  int count = 0;
  StderrCapture cap;
  debug("t", "{}", Counted{&count});
  EXPECT_EQ(count, 0);
  info("t", "{}", Counted{&count});
  EXPECT_EQ(count, 1);
  EXPECT_EQ(without_time(cap.lines()), (Lines{"INFO t: 1"}));
}

TEST(Log, ParseLevel) {
  EXPECT_EQ(parse_level("debug").value(), LogLevel::debug);
  EXPECT_EQ(parse_level("WARN").value(), LogLevel::warn);
  auto bad = parse_level("verbose");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "invalid log level `verbose`: expected error, warn, info or debug");
}

}  // namespace
}  // namespace corvane::log
