/*
 * Reads and writes a trajectory as Markdown. Reading starts in split_front_matter, which cuts off
 * the YAML and turns it into JSON through yaml_text_to_json; parse_markdown_blocks then walks the
 * rest marker by marker, and parse_markdown_document joins both results. Writing uses
 * encode_markdown_block for a block and render_yaml_front_matter for the head, which reads its own
 * YAML back before relying on it. Positions found in the body are shifted by `body_offset`, so
 * spans refer to the whole text.
 */
#include "corvane-tessaly/src/agenticmd/codec.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "corvane-base/src/json/codec.h"
#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/json/write.h"
#include "corvane-base/src/text.h"

namespace corvane::tessaly {

namespace agenticmd_codec_impl {

InputIssue fm_issue(std::string message) { return invalid_input(std::move(message), "frontmatter"); }

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ws(std::string_view s) {
  while (!s.empty() && is_ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ws(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Plain scalars that YAML's core schema reads as null or a boolean.
bool is_yaml_null_word(std::string_view t) { return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL"; }
bool is_yaml_true_word(std::string_view t) { return t == "true" || t == "True" || t == "TRUE"; }
bool is_yaml_false_word(std::string_view t) { return t == "false" || t == "False" || t == "FALSE"; }

std::string_view without_sign(std::string_view t) {
  // Drops one sign at most: "--5" keeps a "-" and so fails the digit tests of the callers.
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  return t;
}

// Length of the digit run that starts at `from`. It is 0 when `from` is at or past the end, so
// is_yaml_decimal can pass the position after a final "." or "e".
std::size_t count_digits(std::string_view t, std::size_t from) {
  std::size_t n = 0;
  while (from + n < t.size() && is_digit(t[from + n])) ++n;
  return n;
}

// [-+]?[0-9]+
bool is_yaml_integer(std::string_view t) {
  std::string_view d = without_sign(t);
  // The emptiness test keeps a lone "-" or "+" from counting as an integer.
  return !d.empty() && count_digits(d, 0) == d.size();
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?  -- matched by hand, as
// scalars of any length reach here.
bool is_yaml_decimal(std::string_view t) {
  std::string_view d = without_sign(t);
  std::size_t i = count_digits(d, 0);
  if (i < d.size() && d[i] == '.') {
    const std::size_t fraction = count_digits(d, i + 1);
    // A "." needs a digit on at least one side: "5." and ".5" pass, "." stays a string.
    if (i == 0 && fraction == 0) return false;
    i += 1 + fraction;
  } else if (i == 0) {
    return false;
  }
  if (i < d.size() && (d[i] == 'e' || d[i] == 'E')) {
    std::size_t j = i + 1;
    if (j < d.size() && (d[j] == '-' || d[j] == '+')) ++j;
    const std::size_t exponent = count_digits(d, j);
    // An exponent mark without digits, as in "1e" or "1e+", makes the whole scalar a string.
    if (exponent == 0) return false;
    i = j + exponent;
  }
  // The pattern must use up the whole text; "1.2.3" stops at the second "." and "12px" at the "p",
  // so both stay strings.
  return i == d.size();
}

// The order of the tests matters. Quoting is checked first, so "12" in quotes is not typed, and
// integers come before decimals, because the decimal pattern matches them too and would pass them
// through a double: 9007199254740993 would come out as 9007199254740992.
json::Value yaml_scalar_to_json(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return json::Value(text);  // quoted: always a string
  if (is_yaml_null_word(text)) return json::Value();
  if (is_yaml_true_word(text)) return json::Value(true);
  if (is_yaml_false_word(text)) return json::Value(false);
  if (is_yaml_integer(text)) {
    // Leading zeros and "+" are not JSON; keep the digits from the first
    // significant one.
    std::string_view d = without_sign(text);
    // The sign is no longer in `d`, so it is read from the text: "-007" becomes "-7", "+007"
    // becomes "7", and "000" keeps one zero.
    const bool negative = text.front() == '-';
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    return json::Value::number_text((negative ? "-" : "") + std::string(d));
  }
  // Decimals keep their value as a double, not their spelling: "1.50" becomes 1.5.
  if (is_yaml_decimal(text)) return json::Value(std::strtod(text.c_str(), nullptr));
  return json::Value(text);
}

Result<json::Value> yaml_node_to_json(const YAML::Node& node, int depth) {
  // Limits the recursion. The root has depth 0, so a value at depth 129 fails, scalars included.
  if (depth > 128) return fail(Error(ErrorKind::invalid_request, "YAML nesting exceeds 128 levels"));
  switch (node.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      return json::Value();
    case YAML::NodeType::Scalar:
      return yaml_scalar_to_json(node);
    case YAML::NodeType::Sequence: {
      json::Array out;
      for (const auto& item : node) {
        CORVANE_ASSIGN_OR_RETURN(auto v, yaml_node_to_json(item, depth + 1));
        out.push_back(std::move(v));
      }
      return json::Value(std::move(out));
    }
    case YAML::NodeType::Map: {
      json::Object out;
      for (const auto& kv : node) {
        // Keys keep their scalar text and are not typed: `12:` gives the key "12". A null key such
        // as `~:` is not a scalar node and is refused like a sequence or a map.
        if (!kv.first.IsScalar())
          return fail(Error(ErrorKind::invalid_request, "YAML mapping keys must be strings"));
        CORVANE_ASSIGN_OR_RETURN(auto v, yaml_node_to_json(kv.second, depth + 1));
        out.set(kv.first.Scalar(), std::move(v));
      }
      return json::Value(std::move(out));
    }
  }
  return json::Value();
}

// What an alias may add to a YAML document once every alias is replaced by
// the node it names. The reader shares aliased nodes, but the JSON value
// copies them, and nested aliases grow geometrically: a few hundred bytes
// can name billions of nodes.
constexpr std::uint64_t kYamlAliasNodeBudget = 100'000;
// 16,777,216 bytes. Needed beside the node budget because a long scalar adds much text in few
// nodes: a 1 MiB string aliased 17 times is only 17 nodes but exceeds this limit.
constexpr std::uint64_t kYamlAliasByteBudget = 16 << 20;

// Not derived from std::exception, so yaml_text_to_json has to catch it separately.
struct YamlBudgetExceeded {
  std::string message;
};

// Reads the event stream of one YAML document and sums, for every alias, the
// size of the node it stands for (its nodes and scalar bytes with its own
// aliases expanded). Throws YamlBudgetExceeded past the budgets.
class YamlAliasMeter final : public YAML::EventHandler {
 public:
  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t anchor) override { leaf(anchor, {1, 0}); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    leaf(anchor, {1, value.size()});
  }
  // Charges the full size of the named node for each use. With `a: &x [1, 2]`, x is 3 nodes and 2
  // bytes (the sequence and its two scalars); `b: [*x, *x]` then brings `expanded_` to 6 nodes and
  // 4 bytes, and the sequence under b to 7 nodes.
  void OnAlias(const YAML::Mark&, YAML::anchor_t anchor) override {
    auto it = anchors_.find(anchor);
    // The reader rejects unknown names itself; an open node is one that
    // contains this alias, which would expand without end.
    if (it == anchors_.end() || !it->second) throw YamlBudgetExceeded{"YAML alias refers to a node that contains it"};
    const Size size = *it->second;
    expanded_.nodes += size.nodes;
    expanded_.bytes += size.bytes;
    if (expanded_.nodes > kYamlAliasNodeBudget) {
      throw YamlBudgetExceeded{fmt::format("YAML aliases expand to more than {} nodes", kYamlAliasNodeBudget)};
    }
    if (expanded_.bytes > kYamlAliasByteBudget) {
      throw YamlBudgetExceeded{
          fmt::format("YAML aliases expand to more than {} bytes of scalar text", kYamlAliasByteBudget)};
    }
    // The parent grows by the expanded size, so an anchor around this alias carries it on. Without
    // this, aliases of aliases would be charged as if they were flat.
    add_to_parent(size);
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(anchor);
  }
  void OnMapEnd() override { close(); }

 private:
  // Sizes stay below input size + budgets, far from overflow: every alias
  // is checked as it is read.
  struct Size {
    std::uint64_t nodes = 0;
    std::uint64_t bytes = 0;
  };
  struct OpenNode {
    YAML::anchor_t anchor;
    Size size;
  };

  void add_to_parent(Size size) {
    // With nothing open, the value is the document's root and has no parent to charge.
    if (open_.empty()) return;
    open_.back().size.nodes += size.nodes;
    open_.back().size.bytes += size.bytes;
  }
  void leaf(YAML::anchor_t anchor, Size size) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = size;
    add_to_parent(size);
  }
  void open(YAML::anchor_t anchor) {
    // An empty entry marks the anchor as still open; OnAlias reads it as a node that contains its
    // own alias. close() fills in the size.
    if (anchor != YAML::NullAnchor) anchors_[anchor] = std::nullopt;
    open_.push_back({anchor, {1, 0}});
  }
  void close() {
    // Copied because the pop destroys the entry. The pop has to come before add_to_parent, which
    // charges whatever is then on top of the stack: the parent, not the node just closed.
    const OpenNode done = open_.back();
    open_.pop_back();
    if (done.anchor != YAML::NullAnchor) anchors_[done.anchor] = done.size;
    add_to_parent(done.size);
  }

  std::unordered_map<YAML::anchor_t, std::optional<Size>> anchors_;  // none while the node is open
  std::vector<OpenNode> open_;
  // Total over the aliases read so far. Nodes written out in the text are not charged here, so a
  // large document without aliases passes.
  Size expanded_;
};

}  // namespace agenticmd_codec_impl

using namespace agenticmd_codec_impl;

Result<json::Value> yaml_text_to_json(std::string_view yaml) {
  try {
    // One document only: yaml-cpp's LoadAll can loop without end on some
    // malformed texts, so the first document is read alone. Its aliases are
    // measured first, so that the conversion below copies a bounded amount.
    const std::string text(yaml);
    {
      std::istringstream stream(text);
      YAML::Parser parser(stream);
      YamlAliasMeter meter;
      // The meter throws out of the parser as soon as a budget is passed, so neither the load nor
      // the copying below is reached.
      parser.HandleNextDocument(meter);
    }
    YAML::Node doc = YAML::Load(text);
    return yaml_node_to_json(doc, 0);
  } catch (const YamlBudgetExceeded& e) {
    return fail(Error(ErrorKind::invalid_request, e.message));
  } catch (const YAML::Exception& e) {
    return fail(Error(ErrorKind::invalid_request, e.what()));
  } catch (const std::exception& e) {
    return fail(Error(ErrorKind::invalid_request, e.what()));
  }
}

// Text that does not begin with "---" is all body, at offset 0. Otherwise the YAML must be closed
// and must hold a mapping, or the call fails.
MdResult<FrontMatterSplit> split_front_matter(std::string_view text) {
  FrontMatterSplit out;
  if (!text.starts_with("---")) {
    out.body = text;
    return out;
  }
  std::string_view rest = text.substr(3);
  if (rest.starts_with("\n")) rest.remove_prefix(1);
  // The line break in the pattern ties the closing "---" to the start of a line, so `a: x---y`
  // does not end the front matter.
  std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::unexpected(invalid_input("unclosed YAML frontmatter"));
  std::string_view yaml = rest.substr(0, close);
  // 4 is the length of "\n---".
  std::string_view body = rest.substr(close + 4);
  // Removes at most the two line breaks that render_yaml_front_matter writes after the closing
  // "---"; further ones stay in the body.
  if (body.starts_with("\n\n")) body.remove_prefix(2);
  else if (body.starts_with("\n")) body.remove_prefix(1);
  auto value = yaml_text_to_json(yaml);
  if (!value) return std::unexpected(fm_issue(value.error().message()));
  // Reached when the YAML holds no value, for instance only a comment.
  if (value->is_null()) return std::unexpected(fm_issue("EOF while parsing a value"));
  if (!value->is_object())
    return std::unexpected(fm_issue(fmt::format("invalid type: {}, expected a map", json::describe_unexpected(*value))));
  out.front_matter = std::move(value->as_object());
  out.body = body;
  // `body` is a suffix of `text`, so the difference in size is its offset. For "---\na:
  // 1\n---\n\nhi", 16 bytes with a body of 2, it is 14.
  out.body_offset = text.size() - body.size();
  return out;
}

MdResult<std::size_t> front_matter_length(std::string_view text) {
  auto split = split_front_matter(text);
  if (!split) return std::unexpected(split.error());
  return split->body_offset;
}

std::string speaker_for_word(std::string_view word) {
  if (word == "assistant" || word == "agent") return "agent";
  if (word == "user") return "user";
  return "system";
}

// A `source` counts only if it is one of the three speaker names; otherwise `role` decides. A
// source of "tool" with role "assistant" gives "agent", while role "tool" alone gives "system".
// Empty when `source` is not usable and there is no string `role`.
std::optional<std::string> block_speaker(const MarkdownHeader& header) {
  if (const auto* s = header.attributes.find("source"); s && s->is_string()) {
    const auto& v = s->as_string();
    if (v == "user" || v == "agent" || v == "system") return v;
  }
  if (const auto* r = header.attributes.find("role"); r && r->is_string()) {
    const auto& v = r->as_string();
    if (v == "user") return "user";
    if (v == "assistant" || v == "agent") return "agent";
    return "system";
  }
  return std::nullopt;
}

std::optional<std::string> block_role(const MarkdownHeader& header) {
  // A string `role` is returned as it stands, even one that block_speaker would map to "system".
  // Past this line only `source` can supply the speaker.
  if (const auto* r = header.attributes.find("role"); r && r->is_string()) return r->as_string();
  auto speaker = block_speaker(header);
  if (!speaker) return std::nullopt;
  if (*speaker == "agent") return "assistant";
  if (*speaker == "system") return "note";
  return "user";
}

// `pos` is the start of the current marker line. Each round reads the marker, finds where the body
// ends, and moves `pos` past the line breaks that follow. The first malformed block fails the
// whole call, with no partial result.
MdResult<std::vector<ParsedMarkdownBlock>> parse_markdown_blocks(std::string_view text) {
  auto split = split_front_matter(text);
  if (!split) return std::unexpected(split.error());
  std::string_view body = split->body;
  std::size_t base = split->body_offset;
  std::vector<ParsedMarkdownBlock> out;
  if (trim_ws(body).empty()) return out;
  // Plain text without a marker becomes one system block. Its body is trimmed, but its span covers
  // the untrimmed text, so the span can be longer than the body.
  if (body.find(kAgenticMdBlockMarker) == std::string_view::npos) {
    ParsedMarkdownBlock b;
    b.block.header.attributes.set("source", json::Value("system"));
    b.block.body = std::string(trim_ws(body));
    b.block.header.length = b.block.body.size();
    b.span_start = base;
    b.span_end = base + body.size();
    out.push_back(std::move(b));
    return out;
  }
  std::size_t pos = 0;
  while (true) {
    while (pos < body.size() && (body[pos] == '\r' || body[pos] == '\n')) ++pos;
    if (pos >= body.size()) break;
    std::size_t eol = body.find('\n', pos);
    std::size_t line_end = eol == std::string_view::npos ? body.size() : eol;
    std::string_view line = body.substr(pos, line_end - pos);
    // Covers the marker line alone; body bytes are checked further down, once their end is known.
    if (!is_valid_utf8(line)) return std::unexpected(invalid_input("agenticmd utf8: " + utf8_error_message(line)));
    std::string_view lead = line;
    while (!lead.empty() && is_ws(lead.front())) lead.remove_prefix(1);
    if (!lead.starts_with(kAgenticMdBlockMarker))
      return std::unexpected(invalid_input(
          fmt::format("expected `<!-- corvane:block:{{speaker}} {{json}} -->` at offset {}", base + pos)));
    std::string_view tail = trim_ws(line);
    if (!tail.starts_with(kAgenticMdBlockMarker)) return std::unexpected(invalid_input("missing corvane:block marker"));
    tail.remove_prefix(kAgenticMdBlockMarker.size());
    if (tail.starts_with(":")) tail.remove_prefix(1);
    while (!tail.empty() && is_ws(tail.front())) tail.remove_prefix(1);
    MarkdownHeader header;
    // Stays empty when the marker has no JSON or no usable `length`; the body then runs to the
    // next marker.
    std::optional<std::uint64_t> declared;
    std::size_t brace = tail.find('{');
    if (brace == std::string_view::npos) {
      std::string_view speaker = tail;
      if (speaker.ends_with("-->")) speaker.remove_suffix(3);
      speaker = trim_ws(speaker);
      // A short marker such as `<!-- corvane:block:user -->` gets its source from the word. With
      // no word, the header has neither source nor role.
      if (!speaker.empty()) header.attributes.set("source", json::Value(speaker_for_word(speaker)));
    } else {
      std::string_view speaker = trim_ws(tail.substr(0, brace));
      std::string_view from = tail.substr(brace);
      if (!from.ends_with("-->")) return std::unexpected(invalid_input("unclosed block comment"));
      from.remove_suffix(3);
      from = trim_ws(from);
      if (from.find('{') == std::string_view::npos) return std::unexpected(invalid_input("block JSON object missing"));
      if (!from.starts_with("{")) return std::unexpected(invalid_input("expected JSON object"));
      // Finds the end of the first balanced object. Braces inside strings must not count: in
      // `{"a":"}"}` the first "}" is text, and the scan ends after the second, at 9. `escaped`
      // keeps a \" from ending the string.
      int depth = 0;
      bool in_string = false, escaped = false;
      std::size_t end = std::string_view::npos;
      for (std::size_t i = 0; i < from.size(); ++i) {
        char c = from[i];
        if (in_string) {
          if (escaped) escaped = false;
          else if (c == '\\') escaped = true;
          else if (c == '"') in_string = false;
          continue;
        }
        if (c == '"') in_string = true;
        else if (c == '{') ++depth;
        else if (c == '}') {
          if (--depth == 0) {
            end = i + 1;
            break;
          }
        }
      }
      if (end == std::string_view::npos) return std::unexpected(invalid_input("unbalanced JSON object in block header"));
      auto value = json::parse(from.substr(0, end));
      if (!value) return std::unexpected(invalid_input(value.error().message()));
      // Has to be read before `value` is moved into the decoder below.
      if (const auto* len = value->find("length")) {
        if (auto u = len->get_u64()) declared = *u;
      }
      auto decoded = json::decode_value<MarkdownHeader>(std::move(*value));
      if (!decoded) return std::unexpected(invalid_input(decoded.error().message()));
      header = std::move(*decoded);
      // The word in the marker is only a fallback: a `source` or `role` in the JSON takes
      // precedence over it.
      if (!speaker.empty() && !header.attributes.contains("source") && !header.attributes.contains("role"))
        header.attributes.set("source", json::Value(speaker_for_word(speaker)));
    }
    // A marker on the last line without a line break has an empty body.
    std::size_t body_start = eol == std::string_view::npos ? body.size() : eol + 1;
    std::string block_body;
    std::size_t after;
    // A declared length is taken as an exact byte count, so the body may contain marker text or
    // end in line breaks and still come back whole.
    if (declared) {
      std::size_t p = body_start;
      // Skips a single line break, the blank line that encode_markdown_block writes after the
      // marker. Any further one is part of the counted body.
      if (body.substr(p).starts_with("\r\n")) p += 2;
      else if (body.substr(p).starts_with("\n")) p += 1;
      // Compares with the bytes left instead of adding to `p`, since a huge declared length could
      // make the sum wrap round.
      if (*declared > body.size() - p)
        return std::unexpected(invalid_input(fmt::format("agenticmd block body past EOF (need {} bytes)", *declared)));
      std::string_view bytes = body.substr(p, *declared);
      if (!is_valid_utf8(bytes)) return std::unexpected(invalid_input("agenticmd body utf8: " + utf8_error_message(bytes)));
      block_body = std::string(bytes);
      after = p + *declared;
    } else {
      std::size_t p = body_start;
      while (p < body.size() && (body[p] == '\r' || body[p] == '\n')) ++p;
      // The next marker ends the body wherever it stands, even within a line, so a body that
      // quotes a marker needs a declared length.
      std::size_t next = body.find(kAgenticMdBlockMarker, p);
      if (next == std::string_view::npos) next = body.size();
      std::string_view bytes = body.substr(p, next - p);
      if (!is_valid_utf8(bytes)) return std::unexpected(invalid_input("agenticmd body utf8: " + utf8_error_message(bytes)));
      while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
      block_body = std::string(bytes);
      after = next;
    }
    while (after < body.size() && (body[after] == '\r' || body[after] == '\n')) ++after;
    // Set to the bytes actually taken, so blocks that declared no length carry one as well.
    header.length = block_body.size();
    ParsedMarkdownBlock parsed;
    parsed.block.header = std::move(header);
    parsed.block.body = std::move(block_body);
    parsed.span_start = base + pos;
    // The next round starts at `after`, so the spans of neighbouring blocks touch without gap or
    // overlap.
    parsed.span_end = base + after;
    out.push_back(std::move(parsed));
    pos = after;
  }
  return out;
}

MdResult<MarkdownDocument> parse_markdown_document(std::string_view text) {
  auto split = split_front_matter(text);
  if (!split) return std::unexpected(split.error());
  // Takes the whole text and splits it again, because the block parser works out its offsets
  // itself. The spans are dropped below.
  auto blocks = parse_markdown_blocks(text);
  if (!blocks) return std::unexpected(blocks.error());
  MarkdownDocument doc;
  doc.format = std::string(kAgenticMdFormat);
  const auto* f = split->front_matter.find("format");
  // `f` points into the split front matter, so the format is copied before the move on the next
  // line. A missing or non-string format gives the default.
  doc.frontmatter_format = f && f->is_string() ? f->as_string() : std::string(kAgenticMdDefaultFrontMatterFormat);
  doc.frontmatter = std::move(split->front_matter);
  for (auto& b : *blocks) doc.blocks.push_back(std::move(b.block));
  return doc;
}

std::string encode_markdown_block(const MarkdownBlock& block) {
  MarkdownHeader header = block.header;
  // Set on a copy, before the header is written as JSON. The parser cuts the body by this number,
  // so a stale length from an edited block would shift or break what follows.
  header.length = block.body.size();
  std::string speaker = block_speaker(header).value_or("system");
  std::string out = "<!-- corvane:block:" + speaker + " " + json::encode_text(header) + " -->\n\n";
  // Written without escaping; "-->" or a marker inside the body is harmless to the parser because
  // of the declared length.
  out += block.body;
  out += "\n\n";
  return out;
}

std::string escape_c1_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1]));
      // Steps over the second byte, which the escape already covers.
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

namespace agenticmd_codec_impl {

// Strings are always double-quoted so that "true", "12" or "null" read back
// as strings; numbers keep their JSON text.
void emit_json_as_yaml(YAML::Emitter& out, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null:
      out << YAML::Null;
      break;
    case json::Kind::boolean:
      out << YAML::TrueFalseBool << v.as_bool();
      break;
    case json::Kind::number:
      out << v.as_number().text;
      break;
    case json::Kind::string:
      // Double quotes also turn a line break into \n, so a string with a line of "---" cannot
      // close the front matter early.
      out << YAML::DoubleQuoted << v.as_string();
      break;
    case json::Kind::array:
      out << YAML::BeginSeq;
      for (const auto& e : v.as_array()) emit_json_as_yaml(out, e);
      out << YAML::EndSeq;
      break;
    case json::Kind::object:
      out << YAML::BeginMap;
      for (const auto& [k, e] : v.as_object()) {
        // Keys are quoted for the same reason as strings: a bare `null` would read back as a null
        // node, which yaml_node_to_json refuses as a key.
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        emit_json_as_yaml(out, e);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace agenticmd_codec_impl

// Goes from JSON text to YAML values, emits those, and reads the result back. The limits of
// yaml_text_to_json, such as the nesting depth, therefore apply to writing too.
Result<std::string> render_yaml_front_matter(const json::Value& front_matter) {
  // C1 controls are written as JSON escapes; the YAML reader turns them back
  // into the characters, which the emitter then writes escaped.
  std::string escaped = escape_c1_controls(json::to_string(front_matter));
  auto reparsed = yaml_text_to_json(escaped);
  if (!reparsed) return fail(reparsed.error());
  std::string yaml;
  try {
    YAML::Emitter emitter;
    emitter.SetOutputCharset(YAML::EscapeNonAscii);
    emit_json_as_yaml(emitter, *reparsed);
    if (!emitter.good()) return fail(Error(ErrorKind::invalid_request, emitter.GetLastError()));
    yaml = emitter.c_str();
  } catch (const std::exception& e) {
    return fail(Error(ErrorKind::invalid_request, e.what()));
  }
  // Without a final line break the closing "---" would join the last YAML line, and
  // split_front_matter would not find it.
  if (!yaml.ends_with("\n")) yaml += "\n";
  auto reread = yaml_text_to_json(yaml);
  // Compared with `reparsed`, not with the input, because the YAML reader may already have
  // respelled a number. The fallback is readable: the same JSON text was read as YAML above.
  if (!reread || *reread != *reparsed) yaml = escaped + "\n";
  return "---\n" + yaml + "---\n\n";
}

Result<std::string> render_default_preamble() {
  // Key order of the record: format, then block; rendered in sorted order as
  // every JSON object here.
  json::Object preamble;
  preamble.set("format", json::Value("corvane"));
  // The braces are literal text showing the marker's form. This sample is not taken for a block,
  // since parse_markdown_blocks searches only after the front matter.
  preamble.set("block", json::Value("<!-- corvane:block:{speaker} {json} -->\n\nmessage body\n\n"));
  return render_yaml_front_matter(json::Value(std::move(preamble)));
}

}  // namespace corvane::tessaly
