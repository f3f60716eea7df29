/*
 * Turns a list of command line words into matched values, or into help, version or error text with
 * an exit status, guided by a tree of command declarations. Words are read left to right with one
 * frame per command level; a subcommand word pushes a frame and recurses. When the words run out,
 * levels are validated from the innermost outwards, and defaults are filled in last. A step that
 * returns false has already stored the final outcome, so its callers only pass the false up. Help
 * text is built from the same declarations, whether a parse asks for it or a caller renders it
 * directly.
 */
#include "corvane-tessaly-cli/src/cli/parser.h"

#include <algorithm>
#include <deque>

#include <fmt/format.h>

#include "corvane-base/src/text.h"

namespace corvane::tessaly_cli::cli {

// True for a default as well as for a typed value, unlike given(), which counts only what the
// command line supplied.
bool Matches::has(std::string_view id) const {
  auto it = args.find(id);
  return it != args.end() && !it->second.values.empty();
}

bool Matches::given(std::string_view id) const {
  auto it = args.find(id);
  return it != args.end() && it->second.from_command_line;
}

// With several values the last one wins. The pointer refers into `args`, so it is good only while
// this Matches and the values of that entry stay unchanged; nullptr means no value at all.
const Value* Matches::one(std::string_view id) const {
  auto it = args.find(id);
  if (it == args.end() || it->second.values.empty()) return nullptr;
  return &it->second.values.back();
}

std::vector<Value> Matches::all(std::string_view id) const {
  auto it = args.find(id);
  return it == args.end() ? std::vector<Value>{} : it->second.values;
}

// Empty both when the argument has no value and when its parser turned the word into something
// other than a string, so a missing result does not prove the argument was absent.
std::optional<std::string> Matches::text(std::string_view id) const {
  const Value* v = one(id);
  if (v == nullptr) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

// Keeps the stored order and silently skips values that are not strings, so the result can be
// shorter than all().
std::vector<std::string> Matches::texts(std::string_view id) const {
  std::vector<std::string> out;
  for (const Value& v : all(id)) {
    if (const auto* s = std::get_if<std::string>(&v)) out.push_back(*s);
  }
  return out;
}

namespace parser_detail {

bool has_subcommands(const CommandSpec& spec) { return !spec.subcommands.empty(); }

// "--name <VALUE>", "--name", "<NAME>" or "<NAME>...": how errors name an arg.
std::string arg_display(const ArgSpec& arg) {
  if (arg.is_positional()) {
    return fmt::format("<{}>{}", arg.value_name, arg.repeatable ? "..." : "");
  }
  // The short form is used only when there is no long name, for example "-o <FILE>" instead of
  // "--out <FILE>".
  std::string name = arg.long_name.empty() ? fmt::format("-{}", arg.short_name) : fmt::format("--{}", arg.long_name);
  if (!arg.takes_value()) return name;
  return fmt::format("{} <{}>", name, arg.value_name);
}

const ArgSpec* find_arg_by_id(const CommandSpec& spec, std::string_view id) {
  for (const ArgSpec& a : spec.args) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

const GroupSpec* find_group(const CommandSpec& spec, std::string_view id) {
  for (const GroupSpec& g : spec.groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

// Looks only at the names and aliases on the entries themselves, before any declare() has run, so
// an entry must carry them even if the rest of the command is built later. The first match in
// declaration order wins.
const CommandSpec* find_subcommand(const CommandSpec& spec, std::string_view word) {
  for (const CommandSpec& sub : spec.subcommands) {
    if (sub.name == word) return &sub;
    for (std::string_view alias : sub.aliases) {
      if (alias == word) return &sub;
    }
  }
  return nullptr;
}

// The whole declaration of the subcommand `entry`: the entry itself, or the
// command its declare() builds, kept in `declared` (whose elements do not
// move) for as long as the caller uses it.
const CommandSpec* declared_command(const CommandSpec& entry, std::deque<CommandSpec>& declared) {
  if (entry.declare == nullptr) return &entry;
  CommandSpec& full = declared.emplace_back(entry.declare());
  // The entry's name, aliases, about and hidden replace whatever declare() set, so the command
  // reads the same in its parent's list as in its own help.
  full.name = entry.name;
  full.aliases = entry.aliases;
  full.about = entry.about;
  full.hidden = entry.hidden;
  // Marks the copy as complete; passing it to declared_command() again returns it as it is instead
  // of building another one.
  full.declare = nullptr;
  return &full;
}

std::string usage_text(const CommandSpec& spec, const std::string& path) {
  // An override replaces the whole line, and `path` is then ignored.
  if (!spec.usage_override.empty()) return std::string(spec.usage_override);
  std::string s = path + " [OPTIONS]";
  // Required options are spelled out because "[OPTIONS]" alone would suggest that they can be left
  // out. Positionals follow in a second pass, so they come after the options whatever the
  // declaration order.
  for (const ArgSpec& a : spec.args) {
    if (!a.is_positional() && a.required && !a.hidden) s += " " + arg_display(a);
  }
  for (const ArgSpec& a : spec.args) {
    if (!a.is_positional() || a.hidden) continue;
    s += a.required ? fmt::format(" <{}>", a.value_name) : fmt::format(" [{}]", a.value_name);
    if (a.repeatable) s += "...";
  }
  if (has_subcommands(spec)) {
    if (spec.args_conflict_with_subcommands) {
      // Arguments and subcommands exclude each other here, so they get separate usage lines. The
      // seven spaces match the width of "Usage: ", which callers print in front of the first line.
      s += fmt::format("\n       {} <COMMAND>", path);
    } else {
      s += spec.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    }
  }
  return s;
}

// One row of a help section: `left` is the label column, `right` the text wrapped beside it, and
// both stay unpadded until write_section() knows the common width.
struct HelpEntry {
  std::string left;
  std::string right;
  std::vector<std::string> extra_lines;  // long help: per-value help
};

std::string join_values(const std::vector<PossibleValue>& values) {
  std::string out;
  for (const PossibleValue& v : values) {
    if (!out.empty()) out += ", ";
    out += v.name;
  }
  return out;
}

HelpEntry option_entry(const ArgSpec& a, bool long_help) {
  HelpEntry e;
  if (a.is_positional()) {
    e.left = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
    if (a.repeatable) e.left += "...";
  } else {
    // Four spaces stand in for "-x, ", so the long names line up whether or not an option has a
    // short one.
    e.left = a.short_name != 0 ? fmt::format("-{}, ", a.short_name) : std::string("    ");
    e.left += fmt::format("--{}", a.long_name);
    if (a.takes_value()) e.left += fmt::format(" <{}>", a.value_name);
  }
  e.right = std::string(a.help);
  auto append = [&e](const std::string& piece) {
    if (!e.right.empty()) e.right += " ";
    e.right += piece;
  };
  if (!a.default_value.empty()) append(fmt::format("[default: {}]", a.default_value));
  // A bulleted list pays off only if some value has help of its own; otherwise even the long help
  // keeps the compact "[possible values: a, b]" form.
  bool value_help = std::any_of(a.possible_values.begin(), a.possible_values.end(),
                                [](const PossibleValue& v) { return !v.help.empty(); });
  if (!a.possible_values.empty()) {
    if (long_help && value_help) {
      e.extra_lines.push_back("Possible values:");
      for (const PossibleValue& v : a.possible_values) {
        e.extra_lines.push_back(v.help.empty() ? fmt::format("- {}", v.name)
                                               : fmt::format("- {}: {}", v.name, v.help));
      }
    } else {
      append(fmt::format("[possible values: {}]", join_values(a.possible_values)));
    }
  }
  return e;
}

// Splits `text` into lines of at most `width` bytes at spaces (a longer word
// stays whole on its own line).
std::vector<std::string> wrap_words(std::string_view text, std::size_t width) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(start, end - start);
    start = end + 1;
    // Runs of spaces give empty words, and skipping them collapses each run into a single space.
    if (word.empty()) continue;
    // The 1 is the joining space. With width 10, "alpha beta gamma" first gives 5 + 1 + 4 = 10,
    // which still fits, then 10 + 1 + 5 = 16, so "gamma" starts a new line.
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      lines.push_back(std::move(line));
      // A moved-from string has unspecified content, so it is cleared before the next word is
      // appended.
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  if (!line.empty()) lines.push_back(std::move(line));
  return lines;
}

// Help lines stay within this many columns where the words allow it.
constexpr std::size_t kHelpColumns = 100;

void write_section(std::string& out, std::string_view title, const std::vector<HelpEntry>& entries,
                   std::size_t width) {
  if (entries.empty()) return;
  out += fmt::format("\n{}:\n", title);
  // Two spaces before the label and two after the widest one put the help text at column width +
  // 4. Continuation lines and value lists use the same indent.
  const std::string indent(width + 4, ' ');
  // help_text() passes a width of at most 40, so the indent is at most 44 and at least 56 columns
  // remain. The floor of 40 also keeps the text readable if a larger width is ever passed.
  const std::size_t text_width = std::max<std::size_t>(40, kHelpColumns - indent.size());
  for (const HelpEntry& e : entries) {
    std::string line = "  " + e.left;
    std::vector<std::string> help = wrap_words(e.right, text_width);
    for (std::size_t i = 0; i < help.size(); ++i) {
      // A label wider than the column cannot share its line with the help, and `width -
      // e.left.size()` would wrap around as an unsigned value, so such help starts on the next
      // line.
      if (i == 0 && e.left.size() <= width) {
        line += std::string(width - e.left.size() + 2, ' ') + help[i];
      } else {
        line += "\n" + indent + help[i];
      }
    }
    out += line + "\n";
    for (const std::string& extra : e.extra_lines) {
      std::vector<std::string> wrapped = wrap_words(extra, text_width);
      for (const std::string& w : wrapped) out += indent + w + "\n";
    }
  }
}

// `chain` runs from the root to the command being described and must not be empty. The last
// element supplies the text and the commands; the earlier ones contribute only their global
// options.
std::string help_text(const std::vector<const CommandSpec*>& chain, const std::string& path, bool long_help) {
  const CommandSpec& spec = *chain.back();
  std::string out;
  std::string_view about = long_help && !spec.long_about.empty() ? spec.long_about : spec.about;
  if (!about.empty()) out += fmt::format("{}\n\n", about);
  out += fmt::format("Usage: {}\n", usage_text(spec, path));

  std::vector<HelpEntry> commands;
  for (const CommandSpec& sub : spec.subcommands) {
    if (sub.hidden) continue;
    HelpEntry e{std::string(sub.name), std::string(sub.about), {}};
    if (!sub.aliases.empty()) {
      std::string aliases;
      for (std::string_view a : sub.aliases) aliases += (aliases.empty() ? "" : ", ") + std::string(a);
      e.right += fmt::format(" [aliases: {}]", aliases);
    }
    commands.push_back(std::move(e));
  }
  if (has_subcommands(spec)) {
    commands.push_back({"help", "Print this message or the help of the given subcommand(s)", {}});
  }
  std::vector<HelpEntry> positionals;
  // "Options" is created first so that it stays at the front, where the built-in help and version
  // rows are added below. Other headings follow in the order they first appear.
  std::vector<std::pair<std::string_view, std::vector<HelpEntry>>> option_sections{{"Options", {}}};
  // Finds or creates the section. The returned reference can dangle once another section is added,
  // so use it at once and do not keep it.
  auto section_for = [&option_sections](std::string_view heading) -> std::vector<HelpEntry>& {
    std::string_view title = heading.empty() ? std::string_view("Options") : heading;
    for (auto& [name, entries] : option_sections) {
      if (name == title) return entries;
    }
    option_sections.push_back({title, {}});
    return option_sections.back().second;
  };
  for (const ArgSpec& a : spec.args) {
    if (a.hidden) continue;
    if (a.is_positional()) {
      positionals.push_back(option_entry(a, long_help));
    } else {
      section_for(a.heading).push_back(option_entry(a, long_help));
    }
  }
  // Global options of the commands above this one.
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
    for (const ArgSpec& a : chain[i]->args) {
      if (a.global && !a.hidden) section_for(a.heading).push_back(option_entry(a, long_help));
    }
  }
  option_sections.front().second.push_back({"-h, --help", "Print help", {}});
  if (!spec.version.empty()) option_sections.front().second.push_back({"-V, --version", "Print version", {}});

  std::size_t width = 0;
  auto measure = [&width](const std::vector<HelpEntry>& entries) {
    for (const HelpEntry& e : entries) {
      // Labels over 40 bytes do not widen the column; one very long option would otherwise push
      // all the help text to the right. All sections share the resulting width.
      if (e.left.size() <= 40) width = std::max(width, e.left.size());
    }
  };
  measure(commands);
  measure(positionals);
  for (const auto& [name, entries] : option_sections) measure(entries);

  write_section(out, "Commands", commands, width);
  write_section(out, "Arguments", positionals, width);
  for (const auto& [name, entries] : option_sections) write_section(out, name, entries, width);
  if (!spec.after_help.empty()) out += fmt::format("\n{}\n", spec.after_help);
  return out;
}

// The state of one command level during a parse. `spec` and `matches` are borrowed: the spec
// belongs to the caller's tree or to declared_, the matches to the outcome or to the parent's
// Matches.
struct Frame {
  const CommandSpec* spec;
  Matches* matches;
  std::string path;
  std::size_t consumed = 0;  // words read by this level itself
  // Set once this level has stored a value for one of its own arguments while innermost; it closes
  // the subcommands of a command whose arguments conflict with them.
  bool own_arg_given = false;
  // Index among the positional arguments only, not into spec->args.
  std::size_t next_positional = 0;
};

// Works for a single parse: run() moves the outcome out. Frames point into outcome_ and declared_,
// so the object has to stay in place while it runs.
class Parser {
 public:
  Parser(const CommandSpec& root, const std::vector<std::string>& args) : args_(args) {
    frames_.push_back(Frame{declared_command(root, declared_), &outcome_.matches, std::string(root.name)});
  }

  // On failure the outcome was already filled in by stop(), and its matches may hold whatever was
  // read before that point.
  ParseOutcome run() {
    if (!parse_level()) return std::move(outcome_);
    outcome_.kind = ParseOutcome::Kind::matched;
    outcome_.exit_status = 0;
    return std::move(outcome_);
  }

 private:
  std::vector<const CommandSpec*> chain() const {
    std::vector<const CommandSpec*> c;
    for (const Frame& f : frames_) c.push_back(f.spec);
    return c;
  }

  // Returns false so that `return stop(...)` both records the outcome and ends the parse. A later
  // call would overwrite an earlier outcome, hence each false must be passed straight up.
  bool stop(ParseOutcome::Kind kind, int status, std::string text) {
    outcome_.kind = kind;
    outcome_.exit_status = status;
    outcome_.text = std::move(text);
    return false;
  }

  // The usage line is that of the innermost frame, so an error inside a subcommand shows the usage
  // of that subcommand. Exit status is 2.
  bool usage_error(const std::string& message) {
    const Frame& f = frames_.back();
    return stop(ParseOutcome::Kind::print_stderr, 2,
                fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message,
                            usage_text(*f.spec, f.path)));
  }

  // Help that was asked for goes to stdout with status 0; help shown because a needed subcommand
  // is missing goes to stderr with status 2.
  bool print_help(bool long_help, bool to_stderr) {
    std::string text = help_text(chain(), frames_.back().path, long_help);
    return stop(to_stderr ? ParseOutcome::Kind::print_stderr : ParseOutcome::Kind::print_stdout, to_stderr ? 2 : 0,
                std::move(text));
  }

  // Finds an option by long name (or short name when `short_name` != 0) in
  // the current command, then among the global options of its ancestors.
  std::pair<const ArgSpec*, std::size_t> find_option(std::string_view long_name, char short_name) const {
    // Counts down from the innermost level, so a subcommand's own option hides an ancestor's
    // global one of the same name. The level is returned because the value must be stored in the
    // Matches of the command that declares the option.
    for (std::size_t level = frames_.size(); level-- > 0;) {
      bool innermost = level + 1 == frames_.size();
      for (const ArgSpec& a : frames_[level].spec->args) {
        if (a.is_positional() || (!innermost && !a.global)) continue;
        if (short_name != 0) {
          if (a.short_name == short_name) return {&a, level};
          continue;
        }
        if (a.long_name == long_name) return {&a, level};
        for (std::string_view alias : a.hidden_aliases) {
          if (alias == long_name) return {&a, level};
        }
      }
    }
    return {nullptr, 0};
  }

  // Checks `raw`, converts it and stores it in the Matches of `level`. Command line words, the
  // "true" of a flag and defaults all pass through here, so possible values and parsers apply to
  // each of them.
  bool add_value(std::size_t level, const ArgSpec& arg, std::string_view raw, bool from_command_line) {
    Frame& frame = frames_[level];
    ArgValues& slot = frame.matches->args[std::string(arg.id)];
    // The slot belongs to the declaring level, so a non-repeatable global option given once before
    // the subcommand and once after it is also caught as a duplicate.
    if (from_command_line && slot.from_command_line && !arg.repeatable) {
      return usage_error(fmt::format("the argument '{}' cannot be used multiple times", arg_display(arg)));
    }
    if (from_command_line && !arg.allow_invalid_utf8 && !is_valid_utf8(raw)) {
      return usage_error("invalid UTF-8 was detected in one or more arguments");
    }
    Value value{std::string(raw)};
    // A list of possible values takes precedence: the parser is not called when one is present,
    // and the value stays a string.
    if (!arg.possible_values.empty()) {
      bool ok = std::any_of(arg.possible_values.begin(), arg.possible_values.end(),
                            [raw](const PossibleValue& v) { return v.name == raw; });
      if (!ok) {
        return usage_error(fmt::format("invalid value '{}' for '{}'\n  [possible values: {}]", raw, arg_display(arg),
                                       join_values(arg.possible_values)));
      }
    } else if (arg.parser != nullptr) {
      auto parsed = arg.parser(raw);
      if (!parsed) {
        return usage_error(fmt::format("invalid value '{}' for '{}': {}", raw, arg_display(arg), parsed.error()));
      }
      value = std::move(*parsed);
    }
    slot.values.push_back(std::move(value));
    slot.from_command_line = slot.from_command_line || from_command_line;
    // An ancestor's global option does not count here. Typed after a subcommand, it leaves that
    // subcommand's own subcommands open.
    if (from_command_line && level + 1 == frames_.size()) frame.own_arg_given = true;
    return true;
  }

  // Takes the value of an option from the next word; "-" is a value, any
  // other word starting with '-' is not.
  bool take_next_value(std::size_t level, const ArgSpec& arg) {
    if (pos_ < args_.size() && !after_double_dash_) {
      const std::string& next = args_[pos_];
      // With `-o -5` the "-5" is refused and the error says a value is missing, whereas `-o=-5`
      // and `--opt=-5` work because attached values skip this test. An empty word is accepted as a
      // value.
      if (next == "-" || !next.starts_with('-')) {
        ++pos_;
        ++frames_.back().consumed;
        return add_value(level, arg, next, true);
      }
    }
    return usage_error(fmt::format("a value is required for '{}' but none was supplied", arg_display(arg)));
  }

  bool long_option(std::string_view word) {
    std::string_view body = word.substr(2);
    std::optional<std::string_view> attached;
    // Splits at the first '=' only: "--set=a=b" gives the name "set" and the value "a=b". An
    // attached empty value, as in "--set=", still counts as supplied.
    if (std::size_t eq = body.find('='); eq != std::string_view::npos) {
      attached = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    if (body == "help") return print_help(true, false);
    // Without a version the word falls through to the normal lookup, so a command may declare its
    // own "version" option.
    if (body == "version" && !frames_.back().spec->version.empty()) {
      return stop(ParseOutcome::Kind::print_stdout, 0,
                  fmt::format("{} {}\n", frames_.front().spec->name, frames_.back().spec->version));
    }
    auto [arg, level] = find_option(body, 0);
    if (arg == nullptr) return usage_error(fmt::format("unexpected argument '--{}' found", body));
    if (!arg->takes_value()) {
      if (attached) {
        return usage_error(fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *attached,
                                       arg->long_name));
      }
      return add_value(level, *arg, "true", true);
    }
    if (attached) return add_value(level, *arg, *attached, true);
    return take_next_value(level, *arg);
  }

  // Reads a cluster letter by letter until one takes a value, which then claims the rest. If `v`
  // is a flag and `o` takes a value, "-vofile" sets `v` and gives `o` the value "file", while
  // "-ov" gives `o` the value "v".
  bool short_options(std::string_view word) {
    for (std::size_t i = 1; i < word.size(); ++i) {
      char c = word[i];
      // Tested before the lookup, so `h` cannot be reached as a declared short option.
      if (c == 'h') return print_help(false, false);
      if (c == 'V' && !frames_.back().spec->version.empty()) {
        return stop(ParseOutcome::Kind::print_stdout, 0,
                    fmt::format("{} {}\n", frames_.front().spec->name, frames_.back().spec->version));
      }
      auto [arg, level] = find_option({}, c);
      if (arg == nullptr) return usage_error(fmt::format("unexpected argument '-{}' found", std::string(1, c)));
      if (!arg->takes_value()) {
        if (!add_value(level, *arg, "true", true)) return false;
        continue;
      }
      std::string_view rest = word.substr(i + 1);
      if (rest.starts_with('=')) rest.remove_prefix(1);
      // The second test separates "-o=", an explicit empty value, from "-o", which has to take the
      // next word.
      if (!rest.empty() || word.substr(i + 1).starts_with('=')) return add_value(level, *arg, rest, true);
      return take_next_value(level, *arg);
    }
    return true;
  }

  bool positional(const std::string& word) {
    Frame& frame = frames_.back();
    std::vector<const ArgSpec*> slots;
    for (const ArgSpec& a : frame.spec->args) {
      if (a.is_positional()) slots.push_back(&a);
    }
    if (frame.next_positional < slots.size()) {
      const ArgSpec* arg = slots[frame.next_positional];
      // A repeatable positional keeps its place and absorbs all further positional words, so any
      // positional declared after it would get none.
      if (!arg->repeatable) ++frame.next_positional;
      return add_value(frames_.size() - 1, *arg, word, true);
    }
    // If the command takes no positionals, the word was most likely meant as a subcommand, and the
    // error says so.
    if (has_subcommands(*frame.spec) && slots.empty()) {
      return usage_error(fmt::format("unrecognized subcommand '{}'", word));
    }
    return usage_error(fmt::format("unexpected argument '{}' found", word));
  }

  // Treats every remaining word as a command name, even one that starts with '-'. Each path
  // through it ends in stop(), so the result is false.
  bool help_subcommand() {
    // `help a b`: the long help of the named command, on stdout.
    while (pos_ < args_.size()) {
      const std::string& word = args_[pos_++];
      const CommandSpec* sub = find_subcommand(*frames_.back().spec, word);
      if (sub == nullptr) return usage_error(fmt::format("unrecognized subcommand '{}'", word));
      sub = declared_command(*sub, declared_);
      // These frames have no Matches. That works because only print_help() and usage_error()
      // follow, and they read just the spec and the path.
      frames_.push_back(Frame{sub, nullptr, frames_.back().path + " " + std::string(sub->name)});
    }
    return print_help(true, false);
  }

  // Parses the words of the innermost frame, descending into a subcommand.
  bool parse_level() {
    bool sub_given = false;
    while (pos_ < args_.size()) {
      const std::string& word = args_[pos_++];
      // Counted before the word is interpreted, so a subcommand's name counts for its parent and
      // not for the new frame.
      ++frames_.back().consumed;
      // After "--" a word is neither an option nor a subcommand, so even "help" becomes a
      // positional.
      if (after_double_dash_) {
        if (!positional(word)) return false;
        continue;
      }
      if (word == "--") {
        after_double_dash_ = true;
        continue;
      }
      if (word.starts_with("--")) {
        if (!long_option(word)) return false;
        continue;
      }
      // A lone "-" is not an option; it goes on as a subcommand name or positional.
      if (word.starts_with('-') && word.size() > 1) {
        if (!short_options(word)) return false;
        continue;
      }
      Frame& frame = frames_.back();
      const CommandSpec& spec = *frame.spec;
      // While subcommands are open, a matching name beats a positional, even after earlier
      // positionals. Once they are closed, the same word is stored as a positional; "--" also
      // forces that.
      bool subcommands_open = has_subcommands(spec) && !(spec.args_conflict_with_subcommands && frame.own_arg_given);
      if (subcommands_open) {
        if (word == "help") return help_subcommand();
        if (const CommandSpec* sub = find_subcommand(spec, word)) {
          sub = declared_command(*sub, declared_);
          // Stores the declared name, so callers see the same text when an alias was typed.
          frame.matches->subcommand = std::string(sub->name);
          // The parent's Matches owns the child's, so the result outlives the frame that fills it.
          frame.matches->sub = std::make_unique<Matches>();
          // The new Frame, with the path built from `frame`, is complete before push_back() can
          // reallocate frames_. After this line `frame` may dangle and must not be used.
          frames_.push_back(Frame{sub, frame.matches->sub.get(), frame.path + " " + std::string(sub->name)});
          // The nested call reads all remaining words, so this level has nothing left to parse and
          // goes straight to validation. Global options typed after the subcommand are in this
          // level's Matches by then and count in its checks.
          if (!parse_level()) return false;
          frames_.pop_back();
          sub_given = true;
          break;
        }
      }
      if (!positional(word)) return false;
    }
    return validate(sub_given);
  }

  // `id` may name an argument or a group; a group counts as given as soon as one member is.
  // Defaults do not count.
  bool is_given(const Frame& frame, std::string_view id) const {
    if (frame.matches->given(id)) return true;
    if (const GroupSpec* g = find_group(*frame.spec, id)) {
      for (std::string_view m : g->members) {
        if (frame.matches->given(m)) return true;
      }
    }
    return false;
  }

  std::string requirement_display(const Frame& frame, std::string_view id) const {
    if (const ArgSpec* a = find_arg_by_id(*frame.spec, id)) return arg_display(*a);
    if (const GroupSpec* g = find_group(*frame.spec, id)) {
      std::vector<std::string> shown;
      std::vector<std::string> all;
      for (std::string_view m : g->members) {
        const ArgSpec* a = find_arg_by_id(*frame.spec, m);
        if (a == nullptr) continue;
        all.push_back(arg_display(*a));
        if (!a->hidden) shown.push_back(arg_display(*a));
      }
      // Hidden members are named only if the group has no visible ones. A group of two might read
      // "<--json|--out <FILE>>".
      const auto& list = shown.empty() ? all : shown;
      std::string joined;
      for (const auto& s : list) joined += (joined.empty() ? "" : "|") + s;
      return fmt::format("<{}>", joined);
    }
    return std::string(id);
  }

  // For a group, names the member that was actually typed, which tells the user more than the
  // whole list of alternatives.
  std::string conflict_display(const Frame& frame, std::string_view id) const {
    if (const ArgSpec* a = find_arg_by_id(*frame.spec, id)) return arg_display(*a);
    if (const GroupSpec* g = find_group(*frame.spec, id)) {
      for (std::string_view m : g->members) {
        if (frame.matches->given(m)) return requirement_display(frame, m);
      }
    }
    return std::string(id);
  }

  bool missing_error(const std::vector<std::string>& missing) {
    std::string text = "the following required arguments were not provided:";
    for (const std::string& m : missing) text += "\n  " + m;
    return usage_error(text);
  }

  // Checks the innermost frame, so a child must be popped before its parent is validated. Defaults
  // come last: the checks above look only at typed arguments, and an early return skips filling
  // them in.
  bool validate(bool sub_given) {
    Frame& frame = frames_.back();
    const CommandSpec& spec = *frame.spec;
    if (spec.subcommand_required && !sub_given) {
      // If `remote` needs a subcommand, `tool remote` leaves its count at 0 and prints the short
      // help, while `tool remote -v` makes it 1 and gives the shorter error with the list of
      // names.
      bool nothing_given = frames_.size() == 1 ? args_.empty() : frame.consumed == 0;
      if (nothing_given) return print_help(false, true);
      std::string names;
      for (const CommandSpec& sub : spec.subcommands) {
        if (!sub.hidden) names += std::string(names.empty() ? "" : ", ") + std::string(sub.name);
      }
      names += names.empty() ? "help" : ", help";
      return usage_error(
          fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", frame.path, names));
    }
    // A subcommand can lift the missing-argument checks of its parent, but conflicts are still
    // reported.
    bool negated = spec.subcommand_negates_reqs && sub_given;
    // Conflicts first: they explain a failure better than a missing argument.
    for (const ArgSpec& a : spec.args) {
      if (!frame.matches->given(a.id)) continue;
      // Declaring a conflict on one side is enough, since every given argument has its own list
      // checked. An argument that lists its own id is ignored.
      for (std::string_view other : a.conflicts_ids) {
        if (other != a.id && is_given(frame, other)) {
          return usage_error(fmt::format("the argument '{}' cannot be used with '{}'", arg_display(a),
                                         conflict_display(frame, other)));
        }
      }
    }
    for (const GroupSpec& g : spec.groups) {
      if (g.multiple) continue;
      const ArgSpec* first = nullptr;
      for (std::string_view m : g.members) {
        if (!frame.matches->given(m)) continue;
        const ArgSpec* a = find_arg_by_id(spec, m);
        if (first == nullptr) {
          first = a;
        } else {
          return usage_error(
              fmt::format("the argument '{}' cannot be used with '{}'", arg_display(*first), arg_display(*a)));
        }
      }
    }
    if (!negated) {
      // Every missing argument at once: what given arguments require first,
      // then required arguments, then required groups.
      std::vector<std::string> missing;
      // Compares the displayed text, so an argument that is both required and demanded by another
      // one is listed once.
      auto add_missing = [&missing](std::string text) {
        if (std::find(missing.begin(), missing.end(), text) == missing.end()) missing.push_back(std::move(text));
      };
      for (const ArgSpec& a : spec.args) {
        if (!frame.matches->given(a.id)) continue;
        for (std::string_view req : a.requires_ids) {
          if (!is_given(frame, req)) add_missing(requirement_display(frame, req));
        }
      }
      for (const ArgSpec& a : spec.args) {
        // A default does not satisfy `required`, because it is not a typed value.
        if (a.required && !frame.matches->given(a.id)) add_missing(arg_display(a));
      }
      for (const GroupSpec& g : spec.groups) {
        if (g.required && !is_given(frame, g.id)) add_missing(requirement_display(frame, g.id));
      }
      if (!missing.empty()) return missing_error(missing);
    }
    for (const ArgSpec& a : spec.args) {
      // Goes by has(), so any stored value keeps the default out. The value is added as not typed,
      // which leaves given() false for callers.
      if (a.default_value.empty() || frame.matches->has(a.id)) continue;
      if (!add_value(frames_.size() - 1, a, a.default_value, false)) return false;
    }
    return true;
  }

  // Held by reference, so the caller's words must outlive the Parser.
  const std::vector<std::string>& args_;
  std::size_t pos_ = 0;
  bool after_double_dash_ = false;
  std::vector<Frame> frames_;
  // A deque, because adding a command must not move the earlier ones that frames still point to.
  std::deque<CommandSpec> declared_;  // lazily declared commands the frames point into
  ParseOutcome outcome_;
};

}  // namespace parser_detail

ParseOutcome parse(const CommandSpec& root, const std::vector<std::string>& args) {
  return parser_detail::Parser(root, args).run();
}

// `path` holds the subcommand names below the root; an empty one gives the root's help.
std::string render_help(const CommandSpec& root, const std::vector<std::string_view>& path, bool long_help) {
  std::deque<CommandSpec> declared;
  std::vector<const CommandSpec*> chain{parser_detail::declared_command(root, declared)};
  std::string path_text(root.name);
  for (std::string_view name : path) {
    const CommandSpec* sub = parser_detail::find_subcommand(*chain.back(), name);
    // An unknown name ends the walk without an error, and the help of the deepest command found so
    // far is returned.
    if (sub == nullptr) break;
    chain.push_back(parser_detail::declared_command(*sub, declared));
    path_text += " " + std::string(sub->name);
  }
  return parser_detail::help_text(chain, path_text, long_help);
}

}  // namespace corvane::tessaly_cli::cli
