#include "corvane-tessaly/src/formats/peripheral/line_source.h"

#include <memory>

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

}  // namespace corvane::tessaly
