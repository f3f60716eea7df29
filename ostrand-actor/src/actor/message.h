// ActorMessage, the unit every exchange carries, and the packing of typed
// values into it.
//
// A single message is a type name and payload bytes. A stream message is a
// default type name and an ItemStream whose items arrive asynchronously, each
// a single message (an empty type standing for the default) or an error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ostrand-actor/src/actor/codec.h"
#include "ostrand-actor/src/actor/error.h"

namespace ostrand {

struct ActorMessage;

// The items of a stream message. One consumer calls next() at a time; an
// implementation may be produced from any thread.
class ItemStream {
 public:
  virtual ~ItemStream() = default;
  // The next item, or nullopt once the stream has ended.
  virtual boost::asio::awaitable<std::optional<Result<ActorMessage>>> next() = 0;
};

struct ActorMessage {
  std::string type;                     // the default type of a stream
  Bytes payload;                        // single messages only
  std::shared_ptr<ItemStream> stream;   // set for stream messages

  static ActorMessage single(std::string type, Bytes payload) {
    return ActorMessage{std::move(type), std::move(payload), nullptr};
  }
  static ActorMessage make_stream(std::string default_type, std::shared_ptr<ItemStream> items) {
    return ActorMessage{std::move(default_type), {}, std::move(items)};
  }
  bool is_stream() const { return stream != nullptr; }
  std::string_view payload_text() const {
    return {reinterpret_cast<const char*>(payload.data()), payload.size()};
  }
};

// A stream over items known up front.
std::shared_ptr<ItemStream> stream_of(std::vector<Result<ActorMessage>> items);

// Payload formats of unpack.
enum class PayloadFormat : std::uint8_t { Binary = 0, Json = 1, Auto = 2 };

// The fully qualified name of T as the compiler spells it ("ostrand::Terminated").
template <class T>
constexpr std::string_view type_name() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto start = p.find("T = ") + 4;
  auto end = p.find_first_of(";]", start);
  return p.substr(start, end - start);
}

// A binary-encodable type: `void encode(Encoder&) const` and
// `static Result<T> decode(Decoder&)`. A JSON-readable type also has
// `static Result<T> decode_json(std::string_view)`.
template <class T>
concept BinaryMessage = requires(const T& t, Encoder& e, Decoder& d) {
  t.encode(e);
  { T::decode(d) } -> std::same_as<Result<T>>;
};

template <BinaryMessage T>
Result<ActorMessage> pack(const T& value) {
  Encoder e;
  value.encode(e);
  return ActorMessage::single(std::string(type_name<T>()), e.take());
}

template <BinaryMessage T>
Result<T> unpack(const ActorMessage& m, PayloadFormat format = PayloadFormat::Binary) {
  if (m.is_stream()) return fail(other_error("Cannot parse stream message"));
  if (format != PayloadFormat::Binary) {
    if constexpr (requires { { T::decode_json(std::string_view{}) } -> std::same_as<Result<T>>; }) {
      auto j = T::decode_json(m.payload_text());
      if (j || format == PayloadFormat::Json) return j;
    } else if (format == PayloadFormat::Json) {
      return fail(ActorErrorKind::Serialization, "type has no JSON form");
    }
  }
  Decoder d(m.payload);
  return T::decode(d);
}

// The termination notice a watcher receives: the ended actor and why.
}  // namespace ostrand
