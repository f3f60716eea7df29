#include "corvane-tessaly/src/formats/peripheral/line_source.h"

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "corvane-base/src/json/parse.h"
#include "corvane-base/src/text.h"

namespace corvane::tessaly {

LineSource memory_line_source(std::string_view bytes) {
  auto pos = std::make_shared<std::size_t>(0);
  return [bytes, pos](std::string& buffer) -> Result<std::size_t> {
    buffer.clear();
    if (*pos >= bytes.size()) return std::size_t{0};
    std::size_t end = bytes.find('\n', *pos);
    end = end == std::string_view::npos ? bytes.size() : end + 1;
    std::string_view line = bytes.substr(*pos, end - *pos);
    *pos = end;
    // An unterminated last line may stop inside a character while its file is
    // being written; the reader decides about it.
    if (!is_valid_utf8(line) && line.ends_with('\n')) return fail(Error(ErrorKind::invalid_request, "stream did not contain valid UTF-8"));
    buffer.assign(line);
    return line.size();
  };
}

IssueStatus for_each_jsonl_object(const LineSource& lines,
                                  const std::function<void(std::size_t line, const json::Value& object)>& visit,
                                  std::string_view source_path, const InputWarningSink& warnings) {
  std::string buffer;
  std::size_t line = 0;
  while (true) {
    auto read = lines(buffer);
    if (!read) return std::unexpected(invalid_input(read.error().message(), fmt::format("line {}", line + 1)));
    if (*read == 0) return {};
    ++line;
    std::string_view text = buffer;
    if (line == 1) text = strip_utf8_bom(text);
    text = trim_ascii_whitespace(text);
    if (text.empty()) continue;
    // A last line without its terminator that is not yet JSON is still being
    // written by the agent: it is not part of the file yet.
    bool unfinished = !buffer.ends_with('\n');
    std::optional<Result<json::Value>> parsed;
    if (!unfinished || is_valid_utf8(text)) parsed = json::parse(text);
    if (!parsed || !*parsed) {
      if (unfinished) {
        report_input_warning(warnings, invalid_input(fmt::format("skipped unfinished last line of {}", source_path),
                                                     fmt::format("line {}", line)));
        return {};
      }
      return std::unexpected(invalid_input((*parsed).error().message(), fmt::format("line {}", line)));
    }
    const json::Value& object = **parsed;
    if (!object.is_object()) {
      return std::unexpected(invalid_input("JSONL line must be an object", fmt::format("line {}", line)));
    }
    visit(line, object);
  }
}

}  // namespace corvane::tessaly
