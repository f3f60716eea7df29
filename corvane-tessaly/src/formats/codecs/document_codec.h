// The uniform interface of the trajectory document formats, the registry of
// the six codecs (in their fixed order) and the operations that pick a codec
// by format or by sniffing a file.
//
// Codecs are stateless singletons that live for the whole program; every
// operation is thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-tessaly/src/formats/codecs/storyline_sink.h"
#include "corvane-tessaly/src/formats/format_recognition.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/source_format.h"
#include "corvane-tessaly/src/formats/storyline/storyline_document.h"

namespace corvane::tessaly {

// Capability bytes: [0] carried as listed, [1] encode supported, [2] decode
// supported, [3] carried as listed.
using CodecCapabilities = std::array<std::uint8_t, 4>;
inline constexpr std::size_t kCapabilityEncode = 1;
inline constexpr std::size_t kCapabilityDecode = 2;

inline constexpr std::uint64_t kDefaultMaxRecordBytes = 256ull * 1024 * 1024;

struct DocumentDecodeOptions {
  // The input's path relative to its root ("/"-separated); formats that name
  // their documents after the file use it.
  std::optional<std::string> source_path;
  std::uint64_t max_record_bytes = kDefaultMaxRecordBytes;
  // Receives what a decoder skipped without failing (an unfinished last line
  // of a session file still being written); unset: logged as a warning.
  InputWarningSink warnings = {};
};

class DocumentCodec {
 public:
  virtual ~DocumentCodec() = default;
  virtual SourceFormat format() const = 0;
  virtual std::span<const std::string_view> extensions() const = 0;
  virtual CodecCapabilities capabilities() const = 0;
  // path_has_codec_extension with this codec's extensions.
  bool matches_path(std::string_view path) const;
  // 0 no match, 1 by file name, 2 by content. Callers of the registry
  // functions below get a leading UTF-8 byte-order mark skipped for both
  // sniff and decode.
  virtual Result<FormatRecognition> sniff(std::string_view bytes, std::optional<std::string_view> path) const = 0;
  // Hands every document of `bytes` to `sink`; returns how many.
  virtual Result<std::size_t> decode(std::string_view bytes, const DocumentDecodeOptions& options,
                                     const StorylineSink& sink) const = 0;
  // Appends the documents in this format to `out` (unchanged on failure).
  virtual Status encode(const std::vector<StorylineDocument>& documents, std::string& out) const = 0;
};

// The file name is valid UTF-8, does not end with ".meta.json", and its
// extension equals one of `extensions` ignoring ASCII case.
bool path_has_codec_extension(std::string_view path, std::span<const std::string_view> extensions);

// The six codecs in registry order: Claude Code, Codex, ATIF, ACTF,
// Storyline JSON, OpenAI messages.
std::span<const DocumentCodec* const> document_codecs();
// The codec of `format`, or nullptr (canonical events, Storyline Lance and
// AgenticMD have none).
const DocumentCodec* find_document_codec(SourceFormat format);
// The codecs that decode and whose extensions match `path`, in order.
std::vector<const DocumentCodec*> codecs_matching_path(std::string_view path);

// The best sniff over all codecs (the earlier codec wins a tie); nullopt when
// every codec says 0; the first sniff error stops the search.
Result<std::optional<SourceFormat>> sniff_trajectory_format(std::optional<std::string_view> path, std::string_view bytes);

// Encodes through the format's codec; a decode-only codec fails with "{} is
// decode-only" (kind unsupported), a format without codec likewise.
Status encode_document(SourceFormat format, const std::vector<StorylineDocument>& documents, std::string& out);
// Decodes through the format's codec into a vector.
Result<std::vector<StorylineDocument>> decode_document(SourceFormat format, std::string_view bytes,
                                                       const DocumentDecodeOptions& options = {});

// The format of a file from its name and, when read, its content: codec
// sniffs (with the path, then without), the AgenticMD content markers, then
// the name rules ("events.lance", "session_steps.json", ".storyline.json",
// ".actf.json", ".md").
Result<std::optional<SourceFormat>> detect_document_format(std::optional<std::string_view> path,
                                                           std::optional<std::string_view> content);

// Import/export format option to document format: "atif", "actf",
// "openai-messages", "storyline", "codex", "claude-code"; nullopt otherwise.
std::optional<SourceFormat> document_format_for_option(std::string_view option);

}  // namespace corvane::tessaly
