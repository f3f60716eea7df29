/*
 * Tests the AgenticMD text layer: splitting a document into front matter and marked blocks,
 * encoding blocks, and converting YAML to JSON and back. The block tests first encode and re-parse
 * bodies that could confuse a scanner, then feed in broken and loosely written markers. The YAML
 * tests cover how plain scalars get their types, how far aliases may expand and how very long
 * scalars are handled. The last test ties both halves together by rendering front matter and
 * checking that the split finds the same values and the exact start of the body.
 */
#include "corvane-tessaly/src/agenticmd/codec.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "corvane-base/src/json/parse.h"

namespace corvane::tessaly {
namespace {

json::Value md_test_json(std::string_view text) { return *json::parse(text); }

// The header's length is left unset here, because the encoder works it out from the body.
MarkdownBlock md_block(std::string body, std::string_view attrs_json) {
  MarkdownBlock b;
  b.header.attributes = md_test_json(attrs_json).as_object();
  b.body = std::move(body);
  return b;
}

TEST(AgenticMdCodec, EncodeThenParseIsIdentityOnBodiesWithMarkers) {
  // The second body holds a complete marker on its own line and the last one an unfinished marker.
  // Both survive only because the parser takes the body by its stated length and does not search
  // it for the next marker. Empty bodies and outer line breaks must also come back unchanged.
  std::vector<MarkdownBlock> blocks = {
      md_block("plain answer", R"({"source":"agent","step_id":1})"),
      md_block("quoting a marker:\n<!-- corvane:block:user {\"type\":\"text\"} -->\nstill body\n", R"({"role":"user"})"),
      md_block("", R"({"source":"system"})"),
      md_block("\n\nleading and trailing breaks\r\n\n", R"({"source":"system","note":"x"})"),
      md_block("unicode ✓ and <!-- corvane:block", R"({"source":"user"})"),
  };
  std::string text = *render_yaml_front_matter(md_test_json(R"({"format":"corvane","title":"demo"})"));
  for (const auto& b : blocks) text += encode_markdown_block(b);
  auto parsed = parse_markdown_blocks(text);
  ASSERT_TRUE(parsed) << input_issue_text(parsed.error());
  ASSERT_EQ(parsed->size(), blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ((*parsed)[i].block.body, blocks[i].body) << i;
    // Length counts bytes, so the check mark in the last body adds three. It is kept apart from
    // the attributes, which must equal the ones passed in.
    EXPECT_EQ((*parsed)[i].block.header.length, blocks[i].body.size());
    EXPECT_EQ((*parsed)[i].block.header.attributes, blocks[i].header.attributes) << i;
    // Spans are offsets into the whole text, front matter included, and cover the marker as well
    // as the body. Cutting one out must give exactly what the encoder wrote.
    std::string_view span = std::string_view(text).substr((*parsed)[i].span_start,
                                                          (*parsed)[i].span_end - (*parsed)[i].span_start);
    EXPECT_EQ(span, encode_markdown_block(blocks[i])) << i;
  }
  auto doc = parse_markdown_document(text);
  ASSERT_TRUE(doc);
  // The document's own format is fixed as agenticmd; the value written in the front matter is kept
  // separately.
  EXPECT_EQ(doc->format, "agenticmd");
  EXPECT_EQ(doc->frontmatter_format, "corvane");
  EXPECT_EQ(doc->frontmatter.find("title")->as_string(), "demo");
}

struct MdParseCase {
  std::string name;
  std::string text;
  std::string message;
  std::optional<std::string> location;
};

TEST(AgenticMdCodec, ParseFailures) {
  // Offsets are in bytes. In "not a marker" the front matter takes 13 bytes and the blank line one
  // more, so hello starts at 14. A bad byte in a body is counted from the start of that body: two
  // two-byte characters put 0xff at index 4. In the bad marker line, 24 bytes of marker and the
  // same two characters give 28. A closing fence directly after the opening one does not count as
  // closing.
  std::vector<MdParseCase> cases = {
      {"fence then fence", "---\n---\nbody", "unclosed YAML frontmatter", std::nullopt},
      {"no yaml document", "---\n\n---\nbody", "EOF while parsing a value", "frontmatter"},
      {"not a marker", "---\na: 1\n---\n\nhello\n<!-- corvane:block -->\n",
       "expected `<!-- corvane:block:{speaker} {json} -->` at offset 14", std::nullopt},
      {"unclosed comment", "<!-- corvane:block:user {\"a\":1}\nbody", "unclosed block comment", std::nullopt},
      {"unbalanced", "<!-- corvane:block:user {\"a\":{} -->\nbody", "unbalanced JSON object in block header",
       std::nullopt},
      {"past eof", "<!-- corvane:block:user {\"length\":99} -->\n\nshort", "agenticmd block body past EOF (need 99 bytes)",
       std::nullopt},
      {"length inside a character", "<!-- corvane:block:user {\"length\":1} -->\n\xc3\xa9", "", std::nullopt},
      {"bad byte after two characters", "<!-- corvane:block:user {\"length\":5} -->\n\xc3\xa9\xc3\xa9\xff",
       "agenticmd body utf8: invalid utf-8 sequence of 1 bytes from index 4", std::nullopt},
      {"bad marker line", "<!-- corvane:block:user \xc3\xa9\xc3\xa9\xe2\x82 -->\n",
       "agenticmd utf8: invalid utf-8 sequence of 2 bytes from index 28", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_markdown_blocks(c.text);
    ASSERT_FALSE(parsed) << c.name;
    // An empty message marks the case where length 1 cuts a two-byte character in half. There only
    // the prefix of the error is compared.
    if (!c.message.empty()) {
      EXPECT_EQ(parsed.error().message, c.message) << c.name;
    } else {
      EXPECT_TRUE(parsed.error().message.starts_with("agenticmd body utf8: ")) << parsed.error().message;
    }
    EXPECT_EQ(parsed.error().location, c.location) << c.name;
  }
}

TEST(AgenticMdCodec, LenientMarkersAndHeaders) {
  // Text without any marker becomes one system block with its outer whitespace trimmed, while text
  // of nothing but whitespace gives no blocks.
  auto none = parse_markdown_blocks("  just some notes \n");
  ASSERT_TRUE(none);
  ASSERT_EQ(none->size(), 1u);
  EXPECT_EQ(none->front().block.body, "just some notes");
  EXPECT_EQ(none->front().block.header.attributes.find("source")->as_string(), "system");
  EXPECT_TRUE(parse_markdown_blocks(" \n\t\n")->empty());

  // Without a length, a body runs to the next marker, even one that starts in the middle of a
  // line, and loses its trailing line break. In the third marker the brace inside the string "}"
  // must not close the header object, and the words around the object are ignored. The word
  // assistant is stored as the source agent.
  auto blocks = parse_markdown_blocks(
      "<!-- corvane:block:user -->\nhi<!-- corvane:block -->\r\nsecond\r\n"
      "<!-- corvane:block robot {\"role\":\"tool\",\"s\":\"}\"} trailing -->\r\nthird\n"
      "<!-- corvane:block:assistant {\"length\":3} -->\r\nabc\n");
  ASSERT_TRUE(blocks) << input_issue_text(blocks.error());
  ASSERT_EQ(blocks->size(), 4u);
  EXPECT_EQ((*blocks)[0].block.body, "hi");
  EXPECT_EQ((*blocks)[0].block.header.attributes.find("source")->as_string(), "user");
  EXPECT_TRUE((*blocks)[1].block.header.attributes.empty());
  EXPECT_EQ((*blocks)[1].block.body, "second");
  EXPECT_EQ((*blocks)[2].block.header.attributes.find("role")->as_string(), "tool");
  EXPECT_FALSE((*blocks)[2].block.header.attributes.contains("source"));
  EXPECT_EQ((*blocks)[3].block.body, "abc");
  EXPECT_EQ((*blocks)[3].block.header.attributes.find("source")->as_string(), "agent");

  MarkdownHeader h;
  EXPECT_FALSE(block_speaker(h));
  EXPECT_FALSE(block_role(h));
  // A role with no known speaker falls back to system for block_speaker, while block_role returns
  // the word as written.
  h.attributes.set("role", json::Value("critic"));
  EXPECT_EQ(block_speaker(h), "system");
  EXPECT_EQ(block_role(h), "critic");
  EXPECT_EQ(speaker_for_word("robot"), "system");
}

TEST(AgenticMdCodec, YamlScalarTyping) {
  struct YamlCase {
    std::string yaml;
    std::string json;
  };
  // Quoting keeps a scalar as text, and yes stays text even without quotes. Numbers are
  // normalised: +3 loses its sign and 007 is read as decimal 7, not kept as a string.
  std::vector<YamlCase> cases = {
      {"a: true\nb: False\nc: ~\nd: null\ne:\n", R"({"a":true,"b":false,"c":null,"d":null,"e":null})"},
      {"n: 42\nm: -7\np: +3\nz: 007\nf: 2.5\ng: 1e3\n", R"({"n":42,"m":-7,"p":3,"z":7,"f":2.5,"g":1000.0})"},
      {"s: \"true\"\nt: '42'\nu: hello world\nv: yes\n", R"({"s":"true","t":"42","u":"hello world","v":"yes"})"},
      {"list: [1, two, null]\nmap: {k: v}\n", R"({"list":[1,"two",null],"map":{"k":"v"}})"},
  };
  for (const auto& c : cases) {
    auto v = yaml_text_to_json(c.yaml);
    ASSERT_TRUE(v) << c.yaml;
    EXPECT_EQ(*v, md_test_json(c.json)) << c.yaml;
  }
  EXPECT_FALSE(yaml_text_to_json("a: [1, 2"));
}

// Nested aliases: each level repeats the one before nine times.
std::string nested_alias_yaml(int levels) {
  // The levels argument counts this line too, so three levels end at a2, which expands to 9 * 9 *
  // 9 = 729 strings.
  std::string yaml = "a0: &a0 [\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\",\"lol\"]\n";
  for (int level = 1; level < levels; ++level) {
    yaml += fmt::format("a{0}: &a{0} [", level);
    for (int k = 0; k < 9; ++k) yaml += fmt::format("{}*a{}", k == 0 ? "" : ",", level - 1);
    yaml += "]\n";
  }
  return yaml;
}

TEST(AgenticMdCodec, FrontMatterAliasesAreBounded) {
  // A few hundred bytes that would expand to 43 million nodes.
  const std::string bomb = "---\n" + nested_alias_yaml(9) + "---\n";
  ASSERT_LT(bomb.size(), 500u);
  auto split = split_front_matter(bomb);
  ASSERT_FALSE(split);
  EXPECT_EQ(split.error().message, "YAML aliases expand to more than 100000 nodes");
  EXPECT_EQ(split.error().location, "frontmatter");

  // This input has few nodes, so it reaches the separate limit on bytes. Seventeen aliases to a
  // scalar of 1,048,576 bytes come to 17,825,792, over the 16,777,216 allowed.
  const std::string wide(1 << 20, 'x');
  auto bytes = yaml_text_to_json("a: &a \"" + wide + "\"\nb: [*a,*a,*a,*a,*a,*a,*a,*a,*a,*a,*a,*a,*a,*a,*a,*a,*a]\n");
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "YAML aliases expand to more than 16777216 bytes of scalar text");

  // The alias sits inside the sequence it names, so expanding it would never end. It gets its own
  // error and does not run into a budget.
  auto cycle = yaml_text_to_json("a: &a [1, *a]\n");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().message(), "YAML alias refers to a node that contains it");

  // Aliases within the budget are copied into the value.
  auto small = yaml_text_to_json(nested_alias_yaml(3) + "k: &k {x: 1}\nm: *k\n");
  ASSERT_TRUE(small) << small.error().message();
  EXPECT_EQ(small->find("a2")->as_array().size(), 9u);
  EXPECT_EQ(small->find("a2")->as_array()[8].as_array()[8].as_array()[0], json::Value("lol"));
  EXPECT_EQ(*small->find("m"), md_test_json(R"({"x":1})"));
}

TEST(AgenticMdCodec, LongScalarsAreTypedWithoutDeepRecursion) {
  // A matcher that recursed once per character could run out of stack at this length. The value is
  // also far too large for a built-in integer, so integers must keep their digits as text: m loses
  // only its two leading zeros. The fraction is rounded to the nearest double, 7.777777777777778.
  const std::string digits(100'000, '7');
  auto v = yaml_text_to_json("n: " + digits + "\nm: -00" + digits + "\nf: 0." + digits + "e1\ns: " + digits + "x\n");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->find("n")->as_number().text, digits);
  EXPECT_EQ(v->find("m")->as_number().text, "-" + digits);
  EXPECT_EQ(v->find("f")->as_number().text, json::Value(7.777777777777778).as_number().text);
  EXPECT_EQ(v->find("s")->as_string(), digits + "x");
}

TEST(AgenticMdCodec, FrontMatterRendersAndReadsBack) {
  auto fm = md_test_json(R"({"format":"corvane","flag":"true","n":"12","x":null,"c1":"a\u0085b","nested":{"k":[1,2]}})");
  auto text = render_yaml_front_matter(fm);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("---\n"));
  EXPECT_TRUE(text->ends_with("---\n\n"));
  const std::string whole = *text + "body";  // the split's body views into it
  auto split = split_front_matter(whole);
  ASSERT_TRUE(split) << input_issue_text(split.error());
  EXPECT_EQ(split->body, "body");
  // The blank line after the closing fence belongs to the front matter, so the body starts right
  // where the rendered text ends.
  EXPECT_EQ(split->body_offset, text->size());
  EXPECT_EQ(split->front_matter, fm.as_object());
  // DEL and U+009F, which is two bytes in UTF-8, each become a six-character escape.
  EXPECT_EQ(escape_c1_controls("x\x7f\xc2\x9fy"), "x\\u007f\\u009fy");

  auto preamble = render_default_preamble();
  ASSERT_TRUE(preamble);
  auto pre = split_front_matter(*preamble);
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->front_matter.find("block")->as_string(),
            "<!-- corvane:block:{speaker} {json} -->\n\nmessage body\n\n");
  // The preamble is front matter and nothing else, so its measured length is the whole text.
  EXPECT_EQ(*front_matter_length(*preamble), preamble->size());
}

}  // namespace
}  // namespace corvane::tessaly
