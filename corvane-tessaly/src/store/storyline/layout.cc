/*
 * Derives the names and locations used inside a Storyline root, along with SQL filters,
 * content-column lists and cleanup errors. normalize_storyline_root brings a root into one form,
 * and join_storyline_path builds the paths below it. StorylineTablePaths::for_generation turns a
 * root and a generation into table URIs, to which storyline_paths_for_pointer adds the versions of
 * a snapshot. Names made by new_storyline_generation_name pass validate_storyline_generation_name
 * and can be read back by storyline_generation_created_at. The one piece of shared state is an
 * atomic counter that feeds those names.
 */
#include "corvane-tessaly/src/store/storyline/layout.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>

#include <fmt/core.h>

#include "corvane-tessaly/src/store/location.h"

namespace corvane::tessaly {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Returns a view into `text`, so the caller's buffer must outlive the result.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// For unsigned types only, since ~T(0) has to be the largest value. Signs and blanks are refused;
// leading zeros are accepted.
template <class T>
std::optional<T> parse_decimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  T value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Tests for overflow before multiplying. For 32 bits and value 429496729, digit 5 gives the
    // limit 429496729 and passes (4294967295), while digit 6 gives 429496728 and is refused.
    if (value > (static_cast<T>(~T(0)) - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string uint128_text(Uint128 value) {
  // The loop below would leave zero as an empty string.
  if (value == 0) return "0";
  std::string out;
  while (value > 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  // Digits come out lowest first: 120 is collected as "021" and turned round here.
  std::reverse(out.begin(), out.end());
  return out;
}

std::atomic<std::uint64_t> process_sequence{0};

constexpr std::array<StorylineContentColumn, 9> kRunsContent = {{{"origin", true},
                                                                  {"agent_tool_definitions", true},
                                                                  {"parent", true},
                                                                  {"child_session_ids", true},
                                                                  {"notes", false},
                                                                  {"unknown_key_counts", true},
                                                                  {"task", true},
                                                                  {"continued_trajectory_ref", false},
                                                                  {"prompt", true}}};
constexpr std::array<StorylineContentColumn, 6> kStepsContent = {{{"message_value", true},
                                                                   {"reasoning_content", false},
                                                                   {"reasoning_effort_value", true},
                                                                   {"observation", true},
                                                                   {"env", true},
                                                                   {"prompt", true}}};
constexpr std::array<StorylineContentColumn, 3> kToolCallsContent = {
    {{"arguments", true}, {"result", true}, {"results", true}}};

}  // namespace

Result<std::string> normalize_storyline_root(std::string_view root) {
  std::string_view text = trim_blanks(root);
  if (text.empty()) return fail("Storyline Lance root must not be empty");
  const std::size_t sep = text.find("://");
  const std::size_t floor = sep == std::string_view::npos ? 1 : sep + 3;
  while (text.size() > floor && text.back() == '/') text.remove_suffix(1);
  CORVANE_ASSIGN_OR_RETURN(DatasetLocation location, parse_dataset_uri(text));
  return location.uri;
}

// The result points into `root` when there is a scheme, so it must not outlive that text.
std::string_view storyline_root_scheme(std::string_view root) {
  const std::size_t sep = root.find("://");
  if (sep == std::string_view::npos) return "file";
  return root.substr(0, sep);
}

bool is_remote_root(std::string_view root) {
  if (root.find("://") == std::string_view::npos) return false;
  const std::string_view scheme = storyline_root_scheme(root);
  // Each other scheme counts as remote, so a new local scheme has to be added here.
  return scheme != "file" && scheme != "file+uring";
}

std::string join_storyline_path(std::string_view base, std::span<const std::string_view> components) {
  std::string out(base);
  for (std::string_view component : components) {
    while (!component.empty() && component.front() == '/') component.remove_prefix(1);
    while (!component.empty() && component.back() == '/') component.remove_suffix(1);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out.append(component);
  }
  return out;
}

std::string join_storyline_path(std::string_view base, std::initializer_list<std::string_view> components) {
  return join_storyline_path(base, std::span<const std::string_view>(components.begin(), components.size()));
}

// Returns the value before the increment, so the first caller gets 0 and no two calls in a process
// share a number.
std::uint64_t next_storyline_process_sequence() {
  return process_sequence.fetch_add(1, std::memory_order_seq_cst);
}

std::string new_storyline_generation_name() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  Uint128 nanos = 0;
  if (since_epoch.count() > 0) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    const auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
    // Widened to 128 bits before multiplying, so the product cannot overflow 64 bits. 5 s and 7 ns
    // give 5000000007; a clock at or before the epoch gives 0.
    nanos = static_cast<Uint128>(seconds.count()) * 1000000000u + static_cast<Uint128>(sub.count());
  }
  // The process id separates processes and the sequence separates calls within one clock tick, as
  // in "gen-5000000007-42-0".
  return fmt::format("gen-{}-{}-{}", uint128_text(nanos), static_cast<std::uint32_t>(::getpid()),
                     next_storyline_process_sequence());
}

// The name becomes a single path component, hence no separators. This is looser than
// storyline_generation_created_at: "gen-x" is valid here but has no creation time.
Status validate_storyline_generation_name(std::string_view name) {
  const bool valid = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
                     name.find('\\') == std::string_view::npos && name.starts_with("gen-");
  if (!valid) return fail(fmt::format("invalid Storyline generation name '{}'", name));
  return {};
}

// Needs exactly three decimal parts after the prefix. "gen-5000000007-42-0" gives 5000000007;
// "gen-1-2" lacks a dash and "gen-1-2-3-4" has one too many, so both give nullopt.
std::optional<Uint128> storyline_generation_created_at(std::string_view name) {
  if (!name.starts_with("gen-")) return std::nullopt;
  std::string_view rest = name.substr(4);
  std::array<std::string_view, 3> parts;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t dash = rest.find('-');
    if (i < 2) {
      if (dash == std::string_view::npos) return std::nullopt;
      parts[i] = rest.substr(0, dash);
      rest.remove_prefix(dash + 1);
    } else {
      if (dash != std::string_view::npos) return std::nullopt;
      parts[i] = rest;
    }
  }
  auto created = parse_decimal<Uint128>(parts[0]);
  // The last two parts are parsed only to check their form and range; their values are dropped.
  if (!created || !parse_decimal<std::uint32_t>(parts[1]) || !parse_decimal<std::uint64_t>(parts[2])) {
    return std::nullopt;
  }
  return created;
}

// Relative to the root and without a trailing slash. for_generation spells the same directory, so
// the two must agree.
std::string storyline_generation_key(std::string_view generation) {
  return fmt::format("generations/{}", generation);
}

bool is_file_key(std::string_view key) { return !key.ends_with('/'); }

StorylineTablePaths StorylineTablePaths::for_generation(std::string_view root, std::string_view generation) {
  StorylineTablePaths paths;
  paths.generation = std::string(generation);
  paths.table_generation = std::string(generation);
  const std::string dir = join_storyline_path(root, {"generations", generation});
  paths.runs_uri = join_storyline_path(dir, {"runs.lance"});
  paths.steps_uri = join_storyline_path(dir, {"steps.lance"});
  paths.tool_calls_uri = join_storyline_path(dir, {"tool_calls.lance"});
  // Lies directly under the root, so generations share one content store, while the three tables
  // above belong to a generation's directory.
  paths.objects_uri = join_storyline_path(root, {"objects.lance"});
  return paths;
}

StorylineTablePaths storyline_paths_for_pointer(std::string_view root, const StorylineSnapshotPointer& pointer) {
  // The tables may lie under another generation than the snapshot's own. With generation "gen-b"
  // and table_generation "gen-a" the URIs point into "generations/gen-a", and the next line then
  // sets `generation` to "gen-b".
  StorylineTablePaths paths = StorylineTablePaths::for_generation(root, pointer.table_generation);
  paths.generation = pointer.generation;
  paths.projection = pointer.projection;
  paths.runs_version = pointer.runs_version;
  paths.steps_version = pointer.steps_version;
  paths.tool_calls_version = pointer.tool_calls_version;
  paths.objects_version = pointer.objects_version;
  return paths;
}

std::string sql_in_list(std::string_view column, const std::set<std::string>& values) {
  std::vector<std::string> literals;
  literals.reserve(values.size());
  for (const std::string& value : values) {
    std::string literal = "'";
    for (char c : value) {
      // Doubles quotes as SQL literals require: o'k becomes 'o''k'. `column` is inserted as it
      // stands.
      if (c == '\'') literal.push_back('\'');
      literal.push_back(c);
    }
    literal.push_back('\'');
    literals.push_back(std::move(literal));
  }
  // Sorting the quoted text can differ from the set's order: "a" precedes "a!" in the set, but
  // 'a!' precedes 'a' here because "!" sorts before the closing quote.
  std::stable_sort(literals.begin(), literals.end());
  std::string joined;
  for (std::size_t i = 0; i < literals.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += literals[i];
  }
  return fmt::format("{} IN ({})", column, joined);
}

std::string document_id_in_list(const std::set<std::string>& values) { return sql_in_list("document_id", values); }

// The spans refer to static arrays and stay valid. Any kind other than 0 and 1 gets the tool-call
// columns.
std::span<const StorylineContentColumn> storyline_content_columns(int table_kind) {
  switch (table_kind) {
    case 0: return kRunsContent;
    case 1: return kStepsContent;
    default: return kToolCallsContent;
  }
}

std::vector<std::string> storyline_content_column_names(int table_kind) {
  std::vector<std::string> names;
  for (const StorylineContentColumn& column : storyline_content_columns(table_kind)) {
    names.emplace_back(column.name);
  }
  // Present only in the name list, so runs have ten names here against nine entries in
  // storyline_content_columns.
  if (table_kind == 0) names.emplace_back("unknown_fields");
  return names;
}

std::string join_cleanup_failures(const std::vector<std::string>& failures) {
  std::string joined;
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) joined += "; ";
    joined += failures[i];
  }
  return joined;
}

// Meant for a non-empty list; with no failures the message would end after the colon.
Error cleanup_failure_error(const std::vector<std::string>& failures) {
  return Error("Storyline cleanup also failed: " + join_cleanup_failures(failures));
}

bool is_not_found_store_error(const Error& error) {
  // Either mark is enough, so an error that carries only the detail or only the kind is still
  // recognised.
  return error.detail() == Detail::not_found || error.kind() == ErrorKind::not_found;
}

}  // namespace corvane::tessaly
