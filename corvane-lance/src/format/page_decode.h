// Decoding Lance 2.0 pages: the protobuf encodings of a column's pages,
// read from whole buffers into ColumnData. Internal to the file reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane-base/src/error.h"
#include "corvane-lance/src/format/lance_file.h"

namespace corvane::lance::lfile_internal {

// Nested encodings deeper than any writer produces are refused, so a forged
// chain of wrappers cannot exhaust the stack.
constexpr int kMaxEncodingDepth = 16;

// The buffers a page's encoding refers to; borrowed for one decoding.
struct LfileDecodeContext {
  const std::vector<std::string>& page;
  const std::vector<std::string>& column;
  int depth = 0;
  // Set when the decoding owns the page buffers (`page` is *owned_page): the
  // first use of a buffer takes it without a copy; a later use of a taken
  // buffer sets *reused and fails, and the caller decodes from copies.
  std::vector<std::string>* owned_page = nullptr;
  std::vector<char>* taken = nullptr;
  bool* reused = nullptr;
};

// The value of the Any an encoding message wraps, and its type URL;
// refuses the indirect and empty forms.
Result<std::string_view> lfile_unwrap_any(std::string_view encoding_message, std::string_view* type_url);
// lfile_unwrap_any for well-formed input, without error values: false
// wherever lfile_unwrap_any might fail.
bool lfile_quick_unwrap_any(std::string_view encoding_message, std::string_view* type_url, std::string_view* value);
// One page description of column metadata: rows, priority, encoding bytes
// (a view into `message`) and buffer tables, appended to `offsets` and
// `sizes`. The quick form reads well-formed input only and returns false
// wherever the checked form might fail.
Status lfile_parse_page(std::string_view message, PageInfo* page, std::vector<std::uint64_t>* offsets,
                        std::vector<std::uint64_t>* sizes);
bool lfile_quick_page(std::string_view message, PageInfo* page, std::vector<std::uint64_t>* offsets,
                      std::vector<std::uint64_t>* sizes);
// The first field of a message: its number and bytes ({0, {}} when empty).
Result<std::pair<std::uint32_t, std::string_view>> lfile_oneof(std::string_view message);
// Whether `c` has `rows` rows and values, offsets and validity covering them;
// with `offsets_ordered`, only the offsets' count and last value are checked.
Status lfile_check_shape(const ColumnData& c, std::uint64_t rows, bool offsets_ordered = false);
// The values of an integer column; `what` names them in the error.
Result<std::vector<std::uint64_t>> lfile_as_u64(const ColumnData& c, std::string_view what);
// Decodes a page of `rows` rows and checks it has the shape `target` asks.
Result<ColumnData> lfile_decode_page(const LfileDecodeContext& ctx, std::string_view encoding, std::uint64_t rows,
                                     const DecodeTarget& target);
// A short name of an encoding ("flat", "nullable(binary)", ...).
std::string lfile_encoding_name(std::string_view encoding);

}  // namespace corvane::lance::lfile_internal
