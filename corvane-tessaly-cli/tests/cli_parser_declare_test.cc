// Subcommands declared lazily: the parser builds a command's declaration only
// when the command line enters it or asks for its help, and the result parses
// and renders as if it had been declared up front.
#include <gtest/gtest.h>

#include "corvane-tessaly-cli/src/cli/parser.h"

namespace corvane::tessaly_cli::cli {
namespace cli_parser_declare_test {

int g_declared = 0;  // how often build_pack ran

CommandSpec build_pack() {
  ++g_declared;
  CommandSpec c{.after_help = "Packs stay local."};
  c.args = {ArgSpec{.id = "level", .long_name = "level", .value_name = "LEVEL", .help = "Compression level",
                    .default_value = "3"},
            ArgSpec{.id = "path", .value_name = "PATH", .required = true}};
  return c;
}

CommandSpec build_plain() { return CommandSpec{}; }

// The same tree twice: `pack` declared up front, and declared on entry.
CommandSpec program(bool lazy) {
  CommandSpec root{.name = "prog", .about = "A test program", .subcommand_required = true};
  root.args = {ArgSpec{.id = "verbose", .long_name = "verbose", .help = "Say more", .global = true}};
  if (lazy) {
    root.subcommands.push_back(
        CommandSpec{.name = "pack", .aliases = {"p"}, .about = "Pack files", .declare = build_pack});
  } else {
    CommandSpec pack = build_pack();
    pack.name = "pack";
    pack.aliases = {"p"};
    pack.about = "Pack files";
    root.subcommands.push_back(std::move(pack));
  }
  root.subcommands.push_back(CommandSpec{.name = "plain", .about = "Do nothing", .declare = build_plain});
  root.subcommands.push_back(
      CommandSpec{.name = "secret", .about = "Not listed", .hidden = true, .declare = build_plain});
  return root;
}

TEST(CliParserDeclare, BuildsOnlyTheCommandEntered) {
  const CommandSpec root = program(true);
  g_declared = 0;
  ParseOutcome other = parse(root, {"plain"});
  EXPECT_EQ(other.kind, ParseOutcome::Kind::matched) << other.text;
  EXPECT_EQ(g_declared, 0);

  ParseOutcome top_help = parse(root, {"--help"});
  EXPECT_EQ(top_help.kind, ParseOutcome::Kind::print_stdout);
  EXPECT_EQ(g_declared, 0);

  ParseOutcome packed = parse(root, {"p", "--verbose", "a.txt"});
  ASSERT_EQ(packed.kind, ParseOutcome::Kind::matched) << packed.text;
  EXPECT_EQ(g_declared, 1);
  EXPECT_EQ(packed.matches.subcommand, "pack");
  ASSERT_NE(packed.matches.sub, nullptr);
  EXPECT_EQ(packed.matches.sub->text("path"), "a.txt");
  EXPECT_EQ(packed.matches.sub->text("level"), "3");
  EXPECT_TRUE(packed.matches.flag("verbose"));
}

TEST(CliParserDeclare, ParsesAndRendersLikeAnUpFrontDeclaration) {
  const CommandSpec lazy = program(true);
  const CommandSpec eager = program(false);
  const std::vector<std::vector<std::string>> lines = {
      {},
      {"--help"},
      {"-h"},
      {"help"},
      {"help", "pack"},
      {"help", "p"},
      {"pack", "--help"},
      {"p", "-h"},
      {"pack"},
      {"pack", "--bogus"},
      {"pack", "x", "y"},
      {"pack", "--level"},
      {"bogus"},
      {"help", "bogus"},
      {"secret", "--help"},
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& w : line) shown += w + " ";
    ParseOutcome a = parse(lazy, line);
    ParseOutcome b = parse(eager, line);
    EXPECT_EQ(a.kind, b.kind) << shown;
    EXPECT_EQ(a.exit_status, b.exit_status) << shown;
    EXPECT_EQ(a.text, b.text) << shown;
  }
  EXPECT_EQ(render_help(lazy, {"pack"}, true), render_help(eager, {"pack"}, true));
  EXPECT_NE(render_help(lazy, {"pack"}, true).find("Packs stay local."), std::string::npos);
  // The hidden entry keeps its flag from the entry, and stays out of the list.
  EXPECT_EQ(parse(lazy, {"--help"}).text.find("secret"), std::string::npos);
}

}  // namespace cli_parser_declare_test
}  // namespace corvane::tessaly_cli::cli
