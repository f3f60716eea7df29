/*
 * Turns the listed files of one format into Storyline documents and passes them to the caller's
 * sink. The entry point checks that the format has a decoding codec, then takes the files in
 * order: ATIF goes through a streaming reader, the other formats are read whole and decoded from
 * memory. Both paths collect a file's documents in a vector first, and the sink sees them only
 * once that file has succeeded. Fingerprint checks surround the reading on both paths.
 */
#include "corvane-tessaly/src/store/files/file_backed_decode.h"

#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"
#include "corvane-tessaly/src/formats/actf/actf_convert.h"
#include "corvane-tessaly/src/formats/atif/atif_codec.h"
#include "corvane-tessaly/src/formats/codecs/document_codec.h"
#include "corvane-tessaly/src/formats/common/json_stream.h"
#include "corvane-tessaly/src/formats/input_issue.h"
#include "corvane-tessaly/src/formats/openai/openai_corpus.h"

namespace corvane::tessaly {

namespace file_backed_decode_impl {

// Record limit for codecs that decode from memory: the file size was already bounded when the
// bytes were read.
constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();

using Documents = std::vector<StorylineDocument>;

// `message` becomes the context around one shared error, so each format can name itself in the
// failure.
Status require_utf8(std::string_view bytes, std::string_view message) {
  if (is_valid_utf8(bytes)) return {};
  return fail(Error(ErrorKind::invalid_request, "input holds an invalid UTF-8 sequence").context(std::string(message)));
}

// Source paths are "/"-separated whatever the platform wrote.
std::string source_path_text(std::string_view relative_path) {
  std::string out(relative_path);
  for (char& c : out) {
    if (c == '\\') c = '/';
  }
  return out;
}

// Runs a codec's decode over bytes held in memory, without record limits.
Result<Documents> decode_with_codec(const DocumentCodec& codec, std::string_view bytes, std::string_view relative_path) {
  DocumentDecodeOptions options;
  options.source_path = source_path_text(relative_path);
  options.max_record_bytes = kUnbounded;
  Documents out;
  CORVANE_TRY(codec.decode(bytes, options, [&](StorylineDocument doc) -> Status {
    out.push_back(std::move(doc));
    return {};
  }));
  return out;
}

// `codec` is dereferenced only in the Storyline and default branches; OpenAI and ACTF input go to
// their own readers.
Result<Documents> decode_in_memory(SourceFormat format, const DocumentCodec* codec, const LocalQueryInputFile& file,
                                   std::uint64_t max_file_bytes) {
  CORVANE_ASSIGN_OR_RETURN(std::string file_bytes,
                           read_input_file_bounded(file, max_file_bytes, source_format_identifier(format)));
  // A view into `file_bytes`, which must therefore outlive the decoding. The byte order mark is
  // dropped here so that no decoder below meets it as content.
  std::string_view bytes = strip_utf8_bom(file_bytes);
  switch (format) {
    case SourceFormat::storyline:
      CORVANE_TRY(require_utf8(bytes, "Storyline input is not UTF-8"));
      return decode_with_codec(*codec, bytes, file.relative_path);
    case SourceFormat::openai_msg: {
      auto value = json::parse(bytes);
      if (!value) return fail(std::move(value.error()));
      return read_openai_corpus(std::move(*value), file.relative_path);
    }
    case SourceFormat::actf:
      CORVANE_TRY(require_utf8(bytes, "ACTF input is not UTF-8"));
      return decode_actf_document_text(bytes);
    default:
      return decode_with_codec(*codec, bytes, file.relative_path);
  }
}

// Streams one ATIF file through the ATIF reader; the file must still be the
// listed one before and after.
Result<Documents> decode_atif_file(const LocalQueryInputFile& file, std::uint64_t max_file_bytes) {
  CORVANE_TRY(check_query_file_unchanged(file));
  // This path does not use `read_input_file_bounded`, so it repeats that function's test of the
  // recorded size before opening the file.
  if (file.fingerprint.size > max_file_bytes) {
    return fail(fmt::format("ATIF input {} is {} bytes, exceeding max_file_bytes {}", file.path.string(),
                            file.fingerprint.size, max_file_bytes));
  }
  CORVANE_ASSIGN_OR_RETURN(FdByteSource source, FdByteSource::open(file.path.string()));
  // The recorded size says nothing about bytes appended during the read, so the limit is passed on
  // to the reading side as well.
  BoundedByteSource bounded(source, max_file_bytes);
  Documents out;
  CORVANE_TRY(decode_atif_source(bounded, max_file_bytes, [&](StorylineDocument doc) -> Status {
    out.push_back(std::move(doc));
    return {};
  }));
  // Runs before the documents are returned, so a file that changed while it was streamed delivers
  // none of them.
  CORVANE_TRY(check_query_file_unchanged(file));
  return out;
}

}  // namespace file_backed_decode_impl

Status decode_file_backed_documents(SourceFormat format, std::span<const LocalQueryInputFile> files,
                                    std::uint64_t max_file_bytes, const FileBackedDocumentSink& sink) {
  using namespace file_backed_decode_impl;
  // The null test must come first, since the capability lookup dereferences the codec.
  const DocumentCodec* codec = find_document_codec(format);
  if (!codec || codec->capabilities()[kCapabilityDecode] == 0) {
    return fail(input_issue_error(InputIssue{
        InputIssue::Kind::unsupported,
        fmt::format("{} is not a file-backed trajectory document format", source_format_identifier(format)),
        std::nullopt}));
  }
  for (const LocalQueryInputFile& file : files) {
    // A file that fails here hands over none of its own documents; those of earlier files have
    // already reached the sink.
    CORVANE_ASSIGN_OR_RETURN(Documents documents, format == SourceFormat::atif
                                                      ? decode_atif_file(file, max_file_bytes)
                                                      : decode_in_memory(format, codec, file, max_file_bytes));
    for (StorylineDocument& document : documents) sink(std::move(document));
  }
  return {};
}

}  // namespace corvane::tessaly
