/*
 * Puts six trajectory formats behind one codec interface and chooses among them by format, by file
 * extension or by the score each gives to the bytes and path. The codec classes are thin adapters:
 * decode strips a byte-order mark and passes documents to a sink, and encode appends text or
 * refuses. Detection runs the sniffs inside a SniffMemoScope, so recognizers share parses; when it
 * ends, the parse of the whole text may stay behind for this thread. Decoding on the same thread
 * then drops whatever is left of it, so detection belongs directly before decoding.
 */
#include "corvane-tessaly/src/formats/codecs/document_codec.h"

#include <fmt/format.h>

#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/actf/actf_convert.h"
#include "corvane-tessaly/src/formats/atif/atif_codec.h"
#include "corvane-tessaly/src/formats/claude_code/claude_code_session.h"
#include "corvane-tessaly/src/formats/codex/codex_rollout.h"
#include "corvane-tessaly/src/formats/codecs/content_probe.h"
#include "corvane-tessaly/src/formats/codex/codex_recognition.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"
#include "corvane-tessaly/src/formats/openai/openai_session.h"
#include "corvane-tessaly/src/formats/storyline/storyline_json.h"

namespace corvane::tessaly {

namespace document_codec_impl {

// A path without a slash is returned whole. One that ends in '/' gives an empty view, which the
// callers that go on to read an extension or suffix reject. The result points into the caller's
// bytes.
std::string_view final_component(std::string_view path) {
  if (auto slash = path.find_last_of('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return path;
}

Error unsupported_error(std::string message) {
  return input_issue_error(InputIssue{InputIssue::Kind::unsupported, std::move(message), std::nullopt});
}

// Entries are lower case and have no dot, because they are compared with the text after a name's
// last dot. Their order does not affect matching; it shows only to callers of extensions().
constexpr std::array<std::string_view, 3> kJsonlFirst = {"jsonl", "json", "ndjson"};
constexpr std::array<std::string_view, 3> kJsonFirst = {"json", "jsonl", "ndjson"};
constexpr std::array<std::string_view, 1> kJsonOnly = {"json"};

// Gives a direct call to a codec's encode the same message that encode_document produces when it
// stops at the capability byte.
Error decode_only_error(SourceFormat format) {
  return unsupported_error(fmt::format("{} is decode-only", source_format_identifier(format)));
}

// Session logs of coding agents: read, never written.
class ClaudeCodeCodec final : public DocumentCodec {
 public:
  SourceFormat format() const override { return SourceFormat::claude_code; }
  std::span<const std::string_view> extensions() const override { return kJsonlFirst; }
  // The 0 at kCapabilityEncode makes encode_document refuse before it reaches encode below; the 1
  // at kCapabilityDecode lets decode_document and codecs_matching_path use this codec.
  CodecCapabilities capabilities() const override { return {1, 0, 1, 1}; }
  // The path is not passed on, so the score rests on the bytes alone.
  Result<FormatRecognition> sniff(std::string_view bytes, std::optional<std::string_view>) const override {
    return claude_code_sniff(bytes);
  }
  Result<std::size_t> decode(std::string_view bytes, const DocumentDecodeOptions& options,
                             const StorylineSink& sink) const override {
    // Stripping here as well covers callers that use the codec directly, without the detection
    // functions. An unset source path reaches the decoder as an empty string.
    return decode_claude_code_bytes(strip_utf8_bom(bytes), options.source_path.value_or(std::string()), sink,
                                    options.warnings);
  }
  Status encode(const std::vector<StorylineDocument>&, std::string&) const override {
    return fail(decode_only_error(format()));
  }
};

class CodexCodec final : public DocumentCodec {
 public:
  SourceFormat format() const override { return SourceFormat::codex; }
  std::span<const std::string_view> extensions() const override { return kJsonlFirst; }
  CodecCapabilities capabilities() const override { return {1, 0, 1, 1}; }
  Result<FormatRecognition> sniff(std::string_view bytes, std::optional<std::string_view> path) const override {
    // Here the path does count: the recognizer falls back to the file name when the content does
    // not match.
    return recognize_codex_rollout(path, bytes);
  }
  Result<std::size_t> decode(std::string_view bytes, const DocumentDecodeOptions& options,
                             const StorylineSink& sink) const override {
    return decode_codex_rollout_bytes(strip_utf8_bom(bytes), options.source_path.value_or(std::string()), sink,
                                      options.warnings);
  }
  Status encode(const std::vector<StorylineDocument>&, std::string&) const override {
    return fail(decode_only_error(format()));
  }
};

// ACTF files are recognised by name; decoding reads every ACTF document of the
// input, encoding writes the documents as one ACTF task document.
class ActfCodec final : public DocumentCodec {
 public:
  SourceFormat format() const override { return SourceFormat::actf; }
  std::span<const std::string_view> extensions() const override { return kJsonOnly; }
  CodecCapabilities capabilities() const override { return {1, 1, 1, 1}; }
  // Looks at the name only, so a codec that scores by content wins over it. "runs/A.ACTF.json" is
  // cut to "A.ACTF.json", lowered to "a.actf.json" and scored by_name; without a path the answer
  // is not_recognized.
  Result<FormatRecognition> sniff(std::string_view, std::optional<std::string_view> path) const override {
    if (path && ascii_lower(final_component(*path)).ends_with(".actf.json")) return FormatRecognition::by_name;
    return FormatRecognition::not_recognized;
  }
  Result<std::size_t> decode(std::string_view bytes, const DocumentDecodeOptions& options,
                             const StorylineSink& sink) const override {
    StringByteSource source(strip_utf8_bom(bytes));
    // The whole input is read before the first document reaches the sink, so a read error delivers
    // nothing.
    CORVANE_ASSIGN_OR_RETURN(auto documents,
                             read_actf_input(options.source_path.value_or(std::string()), source,
                                             options.max_record_bytes));
    return deliver_documents(documents, sink);
  }
  Status encode(const std::vector<StorylineDocument>& documents, std::string& out) const override {
    // Conversion comes before the append, so a failure returns with `out` untouched.
    CORVANE_ASSIGN_OR_RETURN(auto document, storylines_to_actf_document(documents));
    out += write_actf_document(document);
    return {};
  }
};

class AtifCodec final : public DocumentCodec {
 public:
  SourceFormat format() const override { return SourceFormat::atif; }
  std::span<const std::string_view> extensions() const override { return kJsonFirst; }
  CodecCapabilities capabilities() const override { return {1, 1, 1, 1}; }
  Result<FormatRecognition> sniff(std::string_view bytes, std::optional<std::string_view> path) const override {
    return probe_atif_content(bytes, path);
  }
  Result<std::size_t> decode(std::string_view bytes, const DocumentDecodeOptions& options,
                             const StorylineSink& sink) const override {
    return decode_atif_stream(strip_utf8_bom(bytes), options.max_record_bytes, sink);
  }
  Status encode(const std::vector<StorylineDocument>& documents, std::string& out) const override {
    // The writer gets `out` itself, so it must keep the contract of appending only and leaving
    // `out` unchanged on failure.
    return write_atif_document(documents, out);
  }
};

class StorylineJsonCodec final : public DocumentCodec {
 public:
  SourceFormat format() const override { return SourceFormat::storyline; }
  std::span<const std::string_view> extensions() const override { return kJsonOnly; }
  CodecCapabilities capabilities() const override { return {1, 1, 1, 0}; }
  Result<FormatRecognition> sniff(std::string_view bytes, std::optional<std::string_view> path) const override {
    return recognize_storyline_json(bytes, path);
  }
  // The options are ignored: a record limit, source path or warning sink set by the caller has no
  // effect for this format.
  Result<std::size_t> decode(std::string_view bytes, const DocumentDecodeOptions&,
                             const StorylineSink& sink) const override {
    return read_storyline_json(strip_utf8_bom(bytes), sink);
  }
  Status encode(const std::vector<StorylineDocument>& documents, std::string& out) const override {
    out += write_storyline_json(documents);
    return {};
  }
};

class OpenAiCodec final : public DocumentCodec {
 public:
  SourceFormat format() const override { return SourceFormat::openai_msg; }
  std::span<const std::string_view> extensions() const override { return kJsonOnly; }
  CodecCapabilities capabilities() const override { return {1, 1, 1, 0}; }
  Result<FormatRecognition> sniff(std::string_view bytes, std::optional<std::string_view> path) const override {
    return probe_openai_content(bytes, path);
  }
  Result<std::size_t> decode(std::string_view bytes, const DocumentDecodeOptions& options,
                             const StorylineSink& sink) const override {
    // Without a source path the input is treated as if it had the corpus file name, the same name
    // that format_by_name maps to this format. The record limit is not passed on.
    return decode_openai_input(strip_utf8_bom(bytes), options.source_path.value_or(std::string(kOpenAiCorpusFileName)), sink);
  }
  Status encode(const std::vector<StorylineDocument>& documents, std::string& out) const override {
    return write_openai_document(documents, out);
  }
};

}  // namespace document_codec_impl


// Judges the last extension only: "runs/A.JSONL" becomes "a.jsonl", the dot is at 1 and "jsonl" is
// compared with the list.
bool path_has_codec_extension(std::string_view path, std::span<const std::string_view> extensions) {
  using namespace document_codec_impl;
  std::string_view name = final_component(path);
  if (name.empty() || !is_valid_utf8(name)) return false;
  std::string lower = ascii_lower(name);
  // Must precede the extension test, where "run.meta.json" would pass as "json".
  if (lower.ends_with(".meta.json")) return false;
  std::size_t dot = lower.find_last_of('.');
  // Rejects names with no dot, names whose only dot comes first (".json") and names that end in a
  // dot ("run.").
  if (dot == std::string::npos || dot == 0 || dot + 1 == lower.size()) return false;
  std::string_view ext = std::string_view(lower).substr(dot + 1);
  for (auto e : extensions) {
    if (ascii_lower(e) == ext) return true;
  }
  return false;
}

bool DocumentCodec::matches_path(std::string_view path) const { return path_has_codec_extension(path, extensions()); }

// The order of the registry is behaviour: sniff ties go to the earlier codec, and
// codecs_matching_path returns its matches in this order. The statics are built once, on the first
// call, and the returned span stays valid because they live until the program ends.
std::span<const DocumentCodec* const> document_codecs() {
  using namespace document_codec_impl;
  static const ClaudeCodeCodec claude_code;
  static const CodexCodec codex;
  static const AtifCodec atif;
  static const ActfCodec actf;
  static const StorylineJsonCodec storyline;
  static const OpenAiCodec openai;
  static const std::array<const DocumentCodec*, 6> registry = {&claude_code, &codex, &atif, &actf, &storyline, &openai};
  return registry;
}

const DocumentCodec* find_document_codec(SourceFormat format) {
  for (const DocumentCodec* codec : document_codecs()) {
    if (codec->format() == format) return codec;
  }
  return nullptr;
}

// Several codecs can match one path: "a.jsonl" gives Claude Code, Codex and ATIF, while "a.json"
// gives all six.
std::vector<const DocumentCodec*> codecs_matching_path(std::string_view path) {
  using namespace document_codec_impl;
  std::vector<const DocumentCodec*> out;
  for (const DocumentCodec* codec : document_codecs()) {
    if (codec->capabilities()[kCapabilityDecode] != 0 && codec->matches_path(path)) out.push_back(codec);
  }
  return out;
}

Result<std::optional<SourceFormat>> sniff_trajectory_format(std::optional<std::string_view> path, std::string_view bytes) {
  using namespace document_codec_impl;
  bytes = strip_utf8_bom(bytes);
  std::optional<SourceFormat> best;
  FormatRecognition best_score = FormatRecognition::not_recognized;
  for (const DocumentCodec* codec : document_codecs()) {
    // The loop does not stop at a content match, so an error from a later codec still fails the
    // whole search.
    CORVANE_ASSIGN_OR_RETURN(FormatRecognition score, codec->sniff(bytes, path));
    // Strictly greater keeps the earlier codec on a tie and leaves `best` empty while scores are
    // not_recognized. Scores of 1, 2 and 2 select the second codec.
    if (score > best_score) {
      best_score = score;
      best = codec->format();
    }
  }
  return best;
}

Status encode_document(SourceFormat format, const std::vector<StorylineDocument>& documents, std::string& out) {
  using namespace document_codec_impl;
  const DocumentCodec* codec = find_document_codec(format);
  // Checked before the codec is called, so a refusal leaves `out` as it was.
  if (!codec || codec->capabilities()[kCapabilityEncode] == 0)
    return fail(unsupported_error(fmt::format("{} is decode-only", source_format_identifier(format))));
  return codec->encode(documents, out);
}

Result<std::vector<StorylineDocument>> decode_document(SourceFormat format, std::string_view bytes,
                                                       const DocumentDecodeOptions& options) {
  using namespace document_codec_impl;
  const DocumentCodec* codec = find_document_codec(format);
  if (!codec || codec->capabilities()[kCapabilityDecode] == 0)
    return fail(unsupported_error(fmt::format("{} cannot be decoded as a trajectory document", source_format_identifier(format))));
  std::vector<StorylineDocument> documents;
  // This sink only collects and never returns an error, so a failed decode comes from the decoder
  // itself.
  auto decoded = codec->decode(bytes, options, [&](StorylineDocument doc) -> Status {
    documents.push_back(std::move(doc));
    return {};
  });
  // A parse the format's sniff kept and this decoder did not use is freed.
  drop_sniffed_parse();
  // Tested only after the drop, so a failed decode frees the kept parse too. Documents collected
  // before the failure are discarded.
  if (!decoded) return fail(std::move(decoded).error());
  return documents;
}

namespace document_codec_impl {

// Accepts either of two markers after leading white space: a text that opens with "---" and has a
// line equal to "format: corvane" once trimmed, or a block comment anywhere. In "---\nformat:
// corvane\n" the second line spans 4 to 19 and matches.
bool agenticmd_content(std::string_view content) {
  std::size_t start = content.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) return false;
  std::string_view t = content.substr(start);
  if (t.starts_with("---")) {
    std::size_t pos = 0;
    // `pos` may equal the size when the text ends in a newline; substr accepts that and yields one
    // last empty line.
    while (pos <= t.size()) {
      std::size_t end = t.find('\n', pos);
      if (end == std::string_view::npos) end = t.size();
      if (trim_unicode_whitespace(t.substr(pos, end - pos)) == "format: corvane") return true;
      if (end == t.size()) break;
      pos = end + 1;
    }
  }
  // Also reached when the text opens with "---" but has no matching line. Only the start of the
  // marker is compared, so anything may follow it.
  return t.find("<!-- corvane:block") != std::string_view::npos;
}

std::optional<SourceFormat> format_by_name(std::string_view path) {
  std::string_view name = final_component(path);
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  std::string lower = ascii_lower(name);
  // No codec has this format, so sniffing cannot return it and the name is the only way to it.
  // "Event-2.lance" matches, "steps.lance" does not.
  if (lower == "events.lance" || (lower.ends_with(".lance") && lower.find("event") != std::string::npos))
    return SourceFormat::canonical_event;
  if (lower == kOpenAiCorpusFileName) return SourceFormat::openai_msg;
  if (lower.ends_with(".storyline.json")) return SourceFormat::storyline;
  if (lower.ends_with(".actf.json")) return SourceFormat::actf;
  if (lower.ends_with(".md")) return SourceFormat::agenticmd;
  return std::nullopt;
}

}  // namespace document_codec_impl

Result<std::optional<SourceFormat>> detect_document_format(std::optional<std::string_view> path,
                                                           std::optional<std::string_view> content) {
  using namespace document_codec_impl;
  // Missing content is sniffed as empty bytes, so codecs that recognize a file by its path still
  // get their say.
  std::string_view bytes = strip_utf8_bom(content.value_or(std::string_view()));
  if (content) content = bytes;
  // Must be opened before the first sniff and outlive both rounds: they read the same bytes at the
  // same address, so the second round finds the first one's parses.
  SniffMemoScope memo(bytes);
  CORVANE_ASSIGN_OR_RETURN(std::optional<SourceFormat> found, sniff_trajectory_format(path, bytes));
  if (found) return found;
  if (content) {
    // Runs only when no codec recognized the file with its path, and asks again on content alone.
    CORVANE_ASSIGN_OR_RETURN(found, sniff_trajectory_format(std::nullopt, *content));
    if (found) return found;
    if (agenticmd_content(*content)) return SourceFormat::agenticmd;
  }
  if (!path) return std::nullopt;
  return format_by_name(*path);
}

// The match is exact and case-sensitive: "ATIF" gives nullopt. Each format that has a codec has
// one spelling here.
std::optional<SourceFormat> document_format_for_option(std::string_view option) {
  using namespace document_codec_impl;
  if (option == "atif") return SourceFormat::atif;
  if (option == "actf") return SourceFormat::actf;
  if (option == "openai-messages") return SourceFormat::openai_msg;
  if (option == "storyline") return SourceFormat::storyline;
  if (option == "codex") return SourceFormat::codex;
  if (option == "claude-code") return SourceFormat::claude_code;
  return std::nullopt;
}

}  // namespace corvane::tessaly
