// A small declarative command-line parser.
//
// A program declares its grammar as a tree of CommandSpec values (options,
// positionals, argument groups, subcommands) and calls parse() with the
// process arguments. The result is either a Matches tree (argument id ->
// values, per command level) or the text to print and the exit status to use:
// help and version go to stdout with status 0, usage errors to stderr with
// status 2.
//
// Grammar rules the parser implements:
// - long options `--name VALUE` and `--name=VALUE`, short options `-x VALUE`,
//   `-xVALUE`, `-x=VALUE` and clusters of short flags; hidden long aliases;
// - a word that starts with '-' (other than "-" itself) is never taken as an
//   option's value, so negative numbers need the `--name=-5` form;
// - `--` ends option parsing; later words are positionals;
// - global options are accepted at any depth below the command that declares
//   them and are stored in that command's matches;
// - `args_conflict_with_subcommands`: after an argument of the command itself,
//   later words are positionals, never subcommand names;
// - `subcommand_negates_reqs`: a given subcommand lifts every requirement of
//   its parent (required args and required groups);
// - requires/conflicts name argument ids or group ids, and apply only to
//   arguments given on the command line (not to defaults); a group is
//   satisfied when any member is given.
//
// Specs are plain data built by the caller (a subcommand may be declared
// lazily, see CommandSpec::declare); parse() only reads them. All
// strings in a spec are views of text that outlives the parse (string
// literals). Thread-safe for distinct inputs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-tessaly-cli/src/cli/values.h"

namespace corvane::tessaly_cli::cli {

struct PossibleValue {
  std::string_view name;
  std::string_view help;  // shown in long help; may be empty
};

struct ArgSpec {
  std::string_view id;
  std::string_view long_name;  // empty for a positional
  char short_name = 0;
  std::vector<std::string_view> hidden_aliases;  // extra long names, not shown in help
  std::string_view value_name;                   // empty: a flag without value
  std::string_view help;
  std::string_view default_value;  // parsed like a user value when the arg is absent
  std::vector<PossibleValue> possible_values;  // non-empty: an enumeration
  ValueParser parser = nullptr;                 // null: plain text
  bool repeatable = false;  // options: may repeat; positionals: take one or more values
  bool required = false;
  bool hidden = false;
  bool global = false;
  bool allow_invalid_utf8 = false;  // file paths
  std::vector<std::string_view> requires_ids;   // each must be satisfied when this is given
  std::vector<std::string_view> conflicts_ids;  // none may be given together with this
  std::string_view heading;                     // help section; empty: "Options"/"Arguments"

  bool is_positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return !value_name.empty(); }
};

struct GroupSpec {
  std::string_view id;
  std::vector<std::string_view> members;
  bool required = false;  // at least one member must be given
  bool multiple = true;   // false: at most one member may be given
};

struct CommandSpec {
  std::string_view name;
  std::vector<std::string_view> aliases;  // visible aliases
  std::string_view about;
  std::string_view long_about;  // replaces `about` in --help
  std::string_view after_help;
  std::string_view usage_override;  // full usage text after "Usage: "
  std::string_view version;         // non-empty: -V/--version on this command
  bool hidden = false;
  bool subcommand_required = false;
  bool args_conflict_with_subcommands = false;
  bool subcommand_negates_reqs = false;
  std::vector<ArgSpec> args;
  std::vector<GroupSpec> groups;
  std::vector<CommandSpec> subcommands;
  // Set on a subcommand entry whose declaration is built only when the parser
  // enters the command or renders its help: the entry then holds just what
  // its parent's help and name lookup read (name, aliases, about, hidden), and
  // declare() returns the rest of the command (those four fields are taken
  // from the entry). A short command line so builds one command's options,
  // not every command's.
  CommandSpec (*declare)() = nullptr;
};

struct ArgValues {
  std::vector<Value> values;
  bool from_command_line = false;  // false: filled from the default
};

// What one command level matched. `sub` is set when a subcommand was given;
// `subcommand` is its canonical name (aliases resolved).
struct Matches {
  std::map<std::string, ArgValues, std::less<>> args;
  std::string subcommand;
  std::unique_ptr<Matches> sub;

  // Whether the argument has a value (given or defaulted).
  bool has(std::string_view id) const;
  // Whether the argument was given on the command line.
  bool given(std::string_view id) const;
  // A flag: true when given.
  bool flag(std::string_view id) const { return given(id); }
  // The last value, when present.
  const Value* one(std::string_view id) const;
  // Every value, in command-line order (empty when absent).
  std::vector<Value> all(std::string_view id) const;
  std::optional<std::string> text(std::string_view id) const;
  std::vector<std::string> texts(std::string_view id) const;
};

struct ParseOutcome {
  enum class Kind { matched, print_stdout, print_stderr };
  Kind kind = Kind::matched;
  int exit_status = 0;
  std::string text;  // for print_*: the whole text to print
  Matches matches;   // for matched
};

// Parses `args` (without the program name) against `root`.
ParseOutcome parse(const CommandSpec& root, const std::vector<std::string>& args);

// The help text of the command at `path` (names below root), short or long.
std::string render_help(const CommandSpec& root, const std::vector<std::string_view>& path, bool long_help);

}  // namespace corvane::tessaly_cli::cli
