/*
 * Turns stream items into length-prefixed frames and back. When sending, an item becomes a
 * StreamFrame through frame_from_item, then bytes through encode_frame. When receiving,
 * decode_frames cuts complete frames off the front of a buffer and frame_to_item gives each its
 * meaning. No state is kept here: a partial frame stays in the caller's buffer until the rest
 * arrives.
 */
#include "ostrand-actor/src/actor/frames.h"

#include <fmt/format.h>

namespace ostrand {

StreamFrame data_frame(std::string msg_type, Bytes data) {
  return StreamFrame{std::move(msg_type), std::move(data), std::nullopt, false};
}
// An error also ends the stream, so the end flag is set with it and encode_frame writes flags 3.
StreamFrame error_frame(std::string error) { return StreamFrame{{}, {}, std::move(error), true}; }
StreamFrame end_frame() { return StreamFrame{{}, {}, std::nullopt, true}; }

Bytes encode_frame(const StreamFrame& f) {
  if (f.msg_type.size() > 0xFFFF || f.data.size() > 0xFFFFFFF0ull ||
      (f.error && f.error->size() > 0xFFFF)) {
    // The recursion goes one level deep, because the replacement has no type, no data and a short
    // fixed text that passes the check.
    return encode_frame(error_frame("Stream item too large to frame"));
  }
  // Seven bytes are fixed: flags 1, type length 2, data length 4. Type "ab" with 3 data bytes
  // gives 12, and the buffer holds 16 with the length field itself.
  std::uint64_t len = 7 + f.msg_type.size() + f.data.size() + (f.error ? 2 + f.error->size() : 0);
  Bytes out;
  out.reserve(4 + len);
  // Appends the low n bytes of v, highest first: be(258, 2) pushes 1, then 2.
  auto be = [&](std::uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  be(len, 4);
  out.push_back(static_cast<std::uint8_t>((f.end ? 1 : 0) | (f.error ? 2 : 0)));
  be(f.msg_type.size(), 2);
  out.insert(out.end(), f.msg_type.begin(), f.msg_type.end());
  be(f.data.size(), 4);
  out.insert(out.end(), f.data.begin(), f.data.end());
  if (f.error) {
    be(f.error->size(), 2);
    out.insert(out.end(), f.error->begin(), f.error->end());
  }
  return out;
}

StreamFrame frame_from_message(const ActorMessage& m, const std::string& default_type) {
  if (m.is_stream()) return error_frame("Nested streams are not supported");
  return data_frame(m.type.empty() ? default_type : m.type, m.payload);
}

StreamFrame frame_from_item(const Result<ActorMessage>& item, const std::string& default_type) {
  if (!item) return error_frame(item.error().to_string());
  return frame_from_message(*item, default_type);
}

namespace {
std::uint64_t read_be(const std::uint8_t* p, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
std::string utf8_problem(std::string_view s) {
  return fmt::format("invalid utf-8 sequence from index {}", utf8_valid_prefix(s));
}
}  // namespace

Result<StreamFrame> decode_frame(std::span<const std::uint8_t> b) {
  if (b.size() < 4) return fail(other_error("Buffer too short for length"));
  std::uint64_t len = read_be(b.data(), 4);
  std::span<const std::uint8_t> rest = b.subspan(4);
  if (rest.size() < len) return fail(other_error(fmt::format("Incomplete frame: expected {} bytes", len)));
  // Cutting here keeps the later length checks inside this frame, even when more bytes follow it.
  rest = rest.first(len);
  if (rest.size() < 3) return fail(other_error("Frame too short for its flags and type length"));
  std::uint8_t flags = rest[0];
  std::uint64_t t = read_be(rest.data() + 1, 2);
  rest = rest.subspan(3);
  if (rest.size() < t) return fail(other_error("Invalid msg_type length"));
  StreamFrame f;
  f.msg_type.assign(reinterpret_cast<const char*>(rest.data()), t);
  rest = rest.subspan(t);
  if (!is_utf8(f.msg_type)) return fail(other_error("Invalid UTF-8 in msg_type: " + utf8_problem(f.msg_type)));
  if (rest.size() < 4) return fail(other_error("Missing data length"));
  std::uint64_t d = read_be(rest.data(), 4);
  rest = rest.subspan(4);
  if (rest.size() < d) return fail(other_error("Invalid data length"));
  f.data.assign(rest.begin(), rest.begin() + d);
  rest = rest.subspan(d);
  if (flags & 2) {
    // An error frame whose text is cut short is still an error: it must
    // never read as a clean end of the stream.
    if (rest.size() >= 2 && rest.size() - 2 >= read_be(rest.data(), 2)) {
      std::uint64_t e = read_be(rest.data(), 2);
      std::string text(reinterpret_cast<const char*>(rest.data() + 2), e);
      if (!is_utf8(text)) return fail(other_error("Invalid UTF-8 in error: " + utf8_problem(text)));
      f.error = std::move(text);
    } else {
      f.error = std::string("Error frame with a truncated error text");
    }
  }
  f.end = (flags & 1) != 0;
  return f;
}

std::optional<Result<StreamFrame>> try_decode_frame(Bytes& buffer) {
  if (buffer.size() < 4) return std::nullopt;
  std::uint64_t len = read_be(buffer.data(), 4);
  if (buffer.size() - 4 < len) return std::nullopt;
  auto r = decode_frame(std::span<const std::uint8_t>(buffer.data(), 4 + len));
  // Runs after decoding, since the span points into the buffer, and also when decoding failed, so
  // a malformed frame is dropped whole and the next call starts at the following length field.
  buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(4 + len));
  return r;
}

std::vector<Result<StreamFrame>> decode_frames(Bytes& buffer) {
  std::vector<Result<StreamFrame>> out;
  while (auto r = try_decode_frame(buffer)) out.push_back(std::move(*r));
  return out;
}

std::optional<Result<ActorMessage>> frame_to_item(const StreamFrame& f) {
  // Tested first because error frames made here carry the end flag as well. An end frame with data
  // still counts as an item, so its end flag has to be read from the frame itself.
  if (f.error) return Result<ActorMessage>(fail(other_error(*f.error)));
  if (f.end && f.data.empty()) return std::nullopt;
  return Result<ActorMessage>(ActorMessage::single(f.msg_type, f.data));
}

}  // namespace ostrand
