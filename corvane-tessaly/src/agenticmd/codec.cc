#include "corvane-tessaly/src/agenticmd/codec.h"

#include <cstdlib>
#include <regex>

#include <fmt/format.h>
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

json::Value yaml_scalar_to_json(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (node.Tag() == "!") return json::Value(text);  // quoted: always a string
  static const std::regex kNull("null|Null|NULL|~|");
  static const std::regex kBoolTrue("true|True|TRUE");
  static const std::regex kBoolFalse("false|False|FALSE");
  static const std::regex kInt("[-+]?[0-9]+");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  if (std::regex_match(text, kNull)) return json::Value();
  if (std::regex_match(text, kBoolTrue)) return json::Value(true);
  if (std::regex_match(text, kBoolFalse)) return json::Value(false);
  if (std::regex_match(text, kInt)) {
    std::string digits = text.front() == '+' ? text.substr(1) : text;
    // Leading zeros are not JSON; read those through the integer parser.
    std::string_view d = digits;
    bool neg = !d.empty() && d.front() == '-';
    if (neg) d.remove_prefix(1);
    while (d.size() > 1 && d.front() == '0') d.remove_prefix(1);
    return json::Value::number_text((neg ? "-" : "") + std::string(d));
  }
  if (std::regex_match(text, kFloat)) {
    double v = std::strtod(text.c_str(), nullptr);
    return json::Value(v);
  }
  return json::Value(text);
}

Result<json::Value> yaml_node_to_json(const YAML::Node& node, int depth) {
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

std::string utf8_error_text(std::string_view bytes) {
  std::size_t valid = 0;
  // Find the longest valid prefix for a precise message.
  std::size_t lo = 0, hi = bytes.size();
  while (lo < hi) {
    std::size_t mid = (lo + hi + 1) / 2;
    if (is_valid_utf8(bytes.substr(0, mid))) lo = mid; else hi = mid - 1;
  }
  valid = lo;
  return fmt::format("invalid utf-8 sequence from index {}", valid);
}

}  // namespace agenticmd_codec_impl

using namespace agenticmd_codec_impl;

Result<json::Value> yaml_text_to_json(std::string_view yaml) {
  try {
    // One document only: yaml-cpp's LoadAll can loop without end on some
    // malformed texts, so the first document is read alone.
    YAML::Node doc = YAML::Load(std::string(yaml));
    return yaml_node_to_json(doc, 0);
  } catch (const YAML::Exception& e) {
    return fail(Error(ErrorKind::invalid_request, e.what()));
  } catch (const std::exception& e) {
    return fail(Error(ErrorKind::invalid_request, e.what()));
  }
}

MdResult<FrontMatterSplit> split_front_matter(std::string_view text) {
  FrontMatterSplit out;
  if (!text.starts_with("---")) {
    out.body = text;
    return out;
  }
  std::string_view rest = text.substr(3);
  if (rest.starts_with("\n")) rest.remove_prefix(1);
  std::size_t close = rest.find("\n---");
  if (close == std::string_view::npos) return std::unexpected(invalid_input("unclosed YAML frontmatter"));
  std::string_view yaml = rest.substr(0, close);
  std::string_view body = rest.substr(close + 4);
  if (body.starts_with("\n\n")) body.remove_prefix(2);
  else if (body.starts_with("\n")) body.remove_prefix(1);
  auto value = yaml_text_to_json(yaml);
  if (!value) return std::unexpected(fm_issue(value.error().message()));
  if (value->is_null()) return std::unexpected(fm_issue("EOF while parsing a value"));
  if (!value->is_object())
    return std::unexpected(fm_issue(fmt::format("invalid type: {}, expected a map", json::describe_unexpected(*value))));
  out.front_matter = std::move(value->as_object());
  out.body = body;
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
  if (const auto* r = header.attributes.find("role"); r && r->is_string()) return r->as_string();
  auto speaker = block_speaker(header);
  if (!speaker) return std::nullopt;
  if (*speaker == "agent") return "assistant";
  if (*speaker == "system") return "note";
  return "user";
}

MdResult<std::vector<ParsedMarkdownBlock>> parse_markdown_blocks(std::string_view text) {
  auto split = split_front_matter(text);
  if (!split) return std::unexpected(split.error());
  std::string_view body = split->body;
  std::size_t base = split->body_offset;
  std::vector<ParsedMarkdownBlock> out;
  if (trim_ws(body).empty()) return out;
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
    if (!is_valid_utf8(line)) return std::unexpected(invalid_input("agenticmd utf8: " + utf8_error_text(line)));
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
    std::optional<std::uint64_t> declared;
    std::size_t brace = tail.find('{');
    if (brace == std::string_view::npos) {
      std::string_view speaker = tail;
      if (speaker.ends_with("-->")) speaker.remove_suffix(3);
      speaker = trim_ws(speaker);
      if (!speaker.empty()) header.attributes.set("source", json::Value(speaker_for_word(speaker)));
    } else {
      std::string_view speaker = trim_ws(tail.substr(0, brace));
      std::string_view from = tail.substr(brace);
      if (!from.ends_with("-->")) return std::unexpected(invalid_input("unclosed block comment"));
      from.remove_suffix(3);
      from = trim_ws(from);
      if (from.find('{') == std::string_view::npos) return std::unexpected(invalid_input("block JSON object missing"));
      if (!from.starts_with("{")) return std::unexpected(invalid_input("expected JSON object"));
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
      if (const auto* len = value->find("length")) {
        if (auto u = len->get_u64()) declared = *u;
      }
      auto decoded = json::decode_value<MarkdownHeader>(std::move(*value));
      if (!decoded) return std::unexpected(invalid_input(decoded.error().message()));
      header = std::move(*decoded);
      if (!speaker.empty() && !header.attributes.contains("source") && !header.attributes.contains("role"))
        header.attributes.set("source", json::Value(speaker_for_word(speaker)));
    }
    std::size_t body_start = eol == std::string_view::npos ? body.size() : eol + 1;
    std::string block_body;
    std::size_t after;
    if (declared) {
      std::size_t p = body_start;
      if (body.substr(p).starts_with("\r\n")) p += 2;
      else if (body.substr(p).starts_with("\n")) p += 1;
      if (*declared > body.size() - p)
        return std::unexpected(invalid_input(fmt::format("agenticmd block body past EOF (need {} bytes)", *declared)));
      std::string_view bytes = body.substr(p, *declared);
      if (!is_valid_utf8(bytes)) return std::unexpected(invalid_input("agenticmd body utf8: " + utf8_error_text(bytes)));
      block_body = std::string(bytes);
      after = p + *declared;
    } else {
      std::size_t p = body_start;
      while (p < body.size() && (body[p] == '\r' || body[p] == '\n')) ++p;
      std::size_t next = body.find(kAgenticMdBlockMarker, p);
      if (next == std::string_view::npos) next = body.size();
      std::string_view bytes = body.substr(p, next - p);
      if (!is_valid_utf8(bytes)) return std::unexpected(invalid_input("agenticmd body utf8: " + utf8_error_text(bytes)));
      while (!bytes.empty() && (bytes.back() == '\r' || bytes.back() == '\n')) bytes.remove_suffix(1);
      block_body = std::string(bytes);
      after = next;
    }
    while (after < body.size() && (body[after] == '\r' || body[after] == '\n')) ++after;
    header.length = block_body.size();
    ParsedMarkdownBlock parsed;
    parsed.block.header = std::move(header);
    parsed.block.body = std::move(block_body);
    parsed.span_start = base + pos;
    parsed.span_end = base + after;
    out.push_back(std::move(parsed));
    pos = after;
  }
  return out;
}

MdResult<MarkdownDocument> parse_markdown_document(std::string_view text) {
  auto split = split_front_matter(text);
  if (!split) return std::unexpected(split.error());
  auto blocks = parse_markdown_blocks(text);
  if (!blocks) return std::unexpected(blocks.error());
  MarkdownDocument doc;
  doc.format = std::string(kAgenticMdFormat);
  const auto* f = split->front_matter.find("format");
  doc.frontmatter_format = f && f->is_string() ? f->as_string() : std::string(kAgenticMdDefaultFrontMatterFormat);
  doc.frontmatter = std::move(split->front_matter);
  for (auto& b : *blocks) doc.blocks.push_back(std::move(b.block));
  return doc;
}

std::string encode_markdown_block(const MarkdownBlock& block) {
  MarkdownHeader header = block.header;
  header.length = block.body.size();
  std::string speaker = block_speaker(header).value_or("system");
  std::string out = "<!-- corvane:block:" + speaker + " " + json::encode_text(header) + " -->\n\n";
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
        out << YAML::Key << YAML::DoubleQuoted << k << YAML::Value;
        emit_json_as_yaml(out, e);
      }
      out << YAML::EndMap;
      break;
  }
}

}  // namespace agenticmd_codec_impl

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
  if (!yaml.ends_with("\n")) yaml += "\n";
  auto reread = yaml_text_to_json(yaml);
  if (!reread || *reread != *reparsed) yaml = escaped + "\n";
  return "---\n" + yaml + "---\n\n";
}

Result<std::string> render_default_preamble() {
  // Key order of the record: format, then block; rendered in sorted order as
  // every JSON object here.
  json::Object preamble;
  preamble.set("format", json::Value("corvane"));
  preamble.set("block", json::Value("<!-- corvane:block:{speaker} {json} -->\n\nmessage body\n\n"));
  return render_yaml_front_matter(json::Value(std::move(preamble)));
}

}  // namespace corvane::tessaly
