// Stream frames: the binary unit of a streamed request or reply body.
//
//   u32 L | u8 flags (1 = end, 2 = error) | u16 T | type | u32 D | data
//   [| u16 E | error text]        (all big-endian; a frame is 4 + L bytes)
//
// All functions are pure; the receive buffer belongs to its one reader.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrand-actor/src/actor/codec.h"
#include "ostrand-actor/src/actor/message.h"

namespace ostrand {

struct StreamFrame {
  std::string msg_type;
  Bytes data;
  std::optional<std::string> error;
  bool end = false;
  bool operator==(const StreamFrame&) const = default;
};

StreamFrame data_frame(std::string msg_type, Bytes data);
StreamFrame error_frame(std::string error);
StreamFrame end_frame();

// Encodes into one buffer of exactly 4 + L bytes. A type or error text longer
// than 65535 bytes, or data longer than 2^32 - 1 bytes, cannot be framed: the
// frame is replaced by an error frame saying so (never a cut length field).
Bytes encode_frame(const StreamFrame& frame);

// A reply-stream item as a frame: a single message as a data frame (an empty
// type takes `default_type`), a nested stream as the error frame
// "Nested streams are not supported", an error as an error frame with its
// display text.
StreamFrame frame_from_message(const ActorMessage& message, const std::string& default_type);
StreamFrame frame_from_item(const Result<ActorMessage>& item, const std::string& default_type);

// Decodes one frame whose length field starts `bytes`.
Result<StreamFrame> decode_frame(std::span<const std::uint8_t> bytes);
// Cuts one complete frame off the front of `buffer` and decodes it; nullopt
// (buffer untouched) when more bytes are needed.
std::optional<Result<StreamFrame>> try_decode_frame(Bytes& buffer);
// try_decode_frame until more bytes are needed.
std::vector<Result<StreamFrame>> decode_frames(Bytes& buffer);

// What a frame means to the receiver: an item, the end (nullopt), or an
// error (Other with the frame's error text).
std::optional<Result<ActorMessage>> frame_to_item(const StreamFrame& frame);

}  // namespace ostrand
