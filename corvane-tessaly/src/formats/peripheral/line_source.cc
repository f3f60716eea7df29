#include "corvane-tessaly/src/formats/peripheral/line_source.h"

#include <memory>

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
    if (!is_valid_utf8(line)) return fail(Error(ErrorKind::invalid_request, "stream did not contain valid UTF-8"));
    buffer.assign(line);
    return line.size();
  };
}

IssueStatus for_each_jsonl_object(const LineSource& lines,
                                  const std::function<void(std::size_t line, const json::Value& object)>& visit) {
  std::string buffer;
  std::size_t line = 0;
  while (true) {
    auto read = lines(buffer);
    if (!read) return std::unexpected(invalid_input(read.error().message(), fmt::format("line {}", line + 1)));
    if (*read == 0) return {};
    ++line;
    std::string_view text = trim_ascii_whitespace(buffer);
    if (text.empty()) continue;
    auto parsed = json::parse(text);
    if (!parsed) return std::unexpected(invalid_input(parsed.error().message(), fmt::format("line {}", line)));
    if (!parsed->is_object()) {
      return std::unexpected(invalid_input("JSONL line must be an object", fmt::format("line {}", line)));
    }
    visit(line, *parsed);
  }
}

}  // namespace corvane::tessaly
