/*
 * Turns log events into single lines on stderr through spdlog, with a level filter per target. One
 * shared State holds the filter, the sink and a cache of loggers, one for each target name seen.
 * write() and enabled() first compare the event's level with an atomic maximum and only then take
 * the mutex to find or create the target's logger, whose own level gives the final answer.
 * init_logging() and apply_directives() change the filter under that mutex and must then call
 * refilter(), which carries the change to the cached loggers and the maximum.
 */
#include "corvane-base/src/log.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <spdlog/formatter.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace corvane::log {
namespace log_impl {

// Filter level as an int: -1 is "off", otherwise the LogLevel value.
using FilterLevel = int;
// Lies below LogLevel::error, which is 0, so with everything off `level > max_level` holds for
// each event and std::max ranks it lowest.
constexpr FilterLevel kOff = -1;

spdlog::level::level_enum to_spdlog(FilterLevel level) {
  switch (level) {
    case kOff: return spdlog::level::off;
    case static_cast<int>(LogLevel::error): return spdlog::level::err;
    case static_cast<int>(LogLevel::warn): return spdlog::level::warn;
    case static_cast<int>(LogLevel::info): return spdlog::level::info;
    default: return spdlog::level::debug;
  }
}

std::string_view upper_level_name(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::critical:
    case spdlog::level::err: return "ERROR";
    case spdlog::level::warn: return "WARN";
    case spdlog::level::info: return "INFO";
    default: return "DEBUG";
  }
}

// Writes "<time> <LEVEL> <target>: <payload>\n"; the payload is the message
// with its fields, formatted by write().
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    using namespace std::chrono;
    // floor, unlike a truncating cast, keeps the microseconds within 0 to 999999 even before the
    // epoch: 1.25 s gives 1 and 250000, and -0.25 s gives -1 and 750000.
    auto since_epoch = msg.time.time_since_epoch();
    auto secs = floor<seconds>(since_epoch);
    auto micros = duration_cast<microseconds>(since_epoch - secs).count();
    std::time_t t = static_cast<std::time_t>(secs.count());
    std::tm tm{};
    gmtime_r(&t, &tm);
    fmt::format_to(std::back_inserter(dest), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z {} ",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                   tm.tm_sec, micros, upper_level_name(msg.level));
    // logger_for() names each logger after its target, so the logger name serves as the target
    // column.
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    dest.append(std::string_view(": "));
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // The formatter has no state, so a fresh one is a full copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

struct Filter {
  FilterLevel default_level = static_cast<int>(LogLevel::info);
  std::map<std::string, FilterLevel, std::less<>> targets;

  // The longest covering directive wins, whatever the map order. With default info, "a" at warn
  // and "a.b" at debug, the target "a.b.c" gets debug, "a.x" gets warn and "ab" keeps info,
  // because the character after the prefix must be a dot.
  FilterLevel level_for(std::string_view target) const {
    FilterLevel level = default_level;
    std::size_t best = 0;
    bool found = false;
    for (const auto& [prefix, lvl] : targets) {
      bool covers = target == prefix ||
                    (target.size() > prefix.size() && target.starts_with(prefix) &&
                     target[prefix.size()] == '.');
      if (covers && (!found || prefix.size() > best)) {
        level = lvl;
        best = prefix.size();
        found = true;
      }
    }
    return level;
  }

  // An upper bound over all targets: one target at debug raises it for everyone. Passing it
  // therefore proves nothing, and the target's logger must still be asked.
  FilterLevel max_level() const {
    FilterLevel m = default_level;
    for (const auto& [prefix, lvl] : targets) m = std::max(m, lvl);
    return m;
  }
};

// Process-wide logging state. Never destroyed, so logging from static
// destructors and detached threads at exit stays safe.
struct State {
  std::mutex mu;
  Filter filter;
  std::shared_ptr<spdlog::sinks::stderr_sink_mt> sink;
  // Entries are never removed, so the map grows with the number of distinct target names.
  // std::less<> lets find() take a string_view without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // The most verbose level any target has; lets disabled debug events return
  // without taking the lock.
  std::atomic<FilterLevel> max_level{static_cast<int>(LogLevel::info)};

  // The formatter is set once on the sink that all loggers share, so logger_for() need not set
  // one.
  State() : sink(std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
    sink->set_formatter(std::make_unique<LineFormatter>());
  }

  // Requires `mu`.
  void refilter() {
    // Cached loggers carry their own copy of the level and would keep the old one without this
    // loop. The relaxed store is enough because the atomic guards no other data; an event racing
    // with the change may still see the old maximum.
    for (auto& [target, logger] : loggers) logger->set_level(to_spdlog(filter.level_for(target)));
    max_level.store(filter.max_level(), std::memory_order_relaxed);
  }

  // Takes `mu` itself, and the mutex is not recursive, so it must not be called with `mu` held.
  // Lookup, level choice and insertion share one lock, so no filter change can slip in between and
  // leave a new logger at a stale level.
  std::shared_ptr<spdlog::logger> logger_for(std::string_view target) {
    std::lock_guard lock(mu);
    auto it = loggers.find(target);
    if (it != loggers.end()) return it->second;
    auto logger = std::make_shared<spdlog::logger>(std::string(target), sink);
    logger->set_level(to_spdlog(filter.level_for(target)));
    loggers.emplace(std::string(target), logger);
    return logger;
  }
};

State& state() {
  static State* s = new State();
  return *s;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// "off" is a filter setting but not an event level, so parse_level() does not know it; its error
// is dropped and "off" is tried next, in any letter case.
std::optional<FilterLevel> parse_filter_level(std::string_view text) {
  if (auto level = parse_level(text)) return static_cast<FilterLevel>(*level);
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "off") return kOff;
  return std::nullopt;
}

bool needs_quotes(std::string_view v) {
  if (v.empty()) return true;
  // The unsigned type matters: as signed chars, the bytes of non-ASCII text would be negative,
  // pass the `<= 0x20` test and force quotes.
  for (unsigned char c : v) {
    if (c <= 0x20 || c == 0x7F || c == '"' || c == '=') return true;
  }
  return false;
}

void append_field_value(std::string& out, std::string_view v) {
  if (!needs_quotes(v)) {
    out.append(v);
    return;
  }
  // Inside quotes, `a "b"` becomes `"a \"b\""`, and a control byte without a short form, such as
  // 0x1B, becomes `\x1b`.
  out.push_back('"');
  for (unsigned char c : v) {
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

}  // namespace log_impl

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error: return "error";
    case LogLevel::warn: return "warn";
    case LogLevel::info: return "info";
    case LogLevel::debug: return "debug";
  }
  // Reached only for a value outside the enumerators, such as one cast from a number.
  return "info";
}

Result<LogLevel> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Compares with level_name(), so each name is spelled in one place only.
  for (LogLevel l : {LogLevel::error, LogLevel::warn, LogLevel::info, LogLevel::debug}) {
    if (lower == level_name(l)) return l;
  }
  return fail(ErrorKind::invalid_request,
              fmt::format("invalid log level `{}`: expected error, warn, info or debug", text));
}

void init_logging(LogLevel level) {
  auto& s = log_impl::state();
  std::lock_guard lock(s.mu);
  // The empty map drops the earlier target directives. Cached loggers stay and get the new level
  // from refilter().
  s.filter = log_impl::Filter{static_cast<log_impl::FilterLevel>(level), {}};
  s.refilter();
}

Status apply_directives(std::string_view directives) {
  // Parse every item before touching the filter, so a bad item changes nothing.
  std::optional<log_impl::FilterLevel> new_default;
  std::vector<std::pair<std::string, log_impl::FilterLevel>> new_targets;
  std::string_view rest = directives;
  while (true) {
    // For "warn, a.b = debug" the first item is bare and sets the default, and the second sets
    // target "a.b". Without a further comma, npos makes substr() take the whole rest and the loop
    // ends after that item.
    auto comma = rest.find(',');
    std::string_view item = log_impl::trim(rest.substr(0, comma));
    // Empty items are skipped, so an empty list or a trailing comma is no error.
    if (!item.empty()) {
      auto eq = item.find('=');
      bool bare = eq == std::string_view::npos;
      std::string_view target = bare ? "" : log_impl::trim(item.substr(0, eq));
      std::string_view level_text = bare ? item : log_impl::trim(item.substr(eq + 1));
      auto level = log_impl::parse_filter_level(level_text);
      // "=debug" fails for its empty target. "a=b=debug" fails too: the split is at the first '=',
      // which leaves "b=debug" as the level.
      if (!level || (!bare && target.empty())) {
        return fail(ErrorKind::invalid_request,
                    fmt::format("invalid log directive `{}`: expected `level` or "
                                "`target=level` with level error, warn, info, debug or off",
                                item));
      }
      if (bare) {
        new_default = *level;
      } else {
        new_targets.emplace_back(std::string(target), *level);
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto& s = log_impl::state();
  std::lock_guard lock(s.mu);
  // Without a bare level the current default stays; of several, the last one wins. Repeated
  // targets also end at their last level, as they are stored in order.
  if (new_default) s.filter.default_level = *new_default;
  for (auto& [target, level] : new_targets) s.filter.targets[std::move(target)] = level;
  s.refilter();
  return {};
}

bool enabled(std::string_view target, LogLevel level) {
  auto& s = log_impl::state();
  // Answers without the lock in the common disabled case: with the maximum at info (2), a debug
  // event (3) stops here.
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return false;
  return s.logger_for(target)->should_log(log_impl::to_spdlog(static_cast<int>(level)));
}

void write(LogLevel level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
  auto& s = log_impl::state();
  if (static_cast<int>(level) > s.max_level.load(std::memory_order_relaxed)) return;
  auto logger = s.logger_for(target);
  auto spd_level = log_impl::to_spdlog(static_cast<int>(level));
  // The maximum may have been raised by another target, so this target's own level decides before
  // any text is built.
  if (!logger->should_log(spd_level)) return;
  std::string line(message);
  for (const Field& f : fields) {
    line.push_back(' ');
    line.append(f.key);
    line.push_back('=');
    log_impl::append_field_value(line, f.value);
  }
  // Passed as a plain string view, not as a format string, so braces in the message or a value are
  // written as they are.
  logger->log(spd_level, spdlog::string_view_t(line.data(), line.size()));
}

}  // namespace corvane::log
