/*
 * Pins the byte layout of stream frames and how they are decoded and turned into items. Frames are
 * built by helpers or by hand, then compared byte for byte or decoded, either singly with
 * decode_frame or from a buffer with decode_frames, which takes whole frames off the front. The
 * later tests go on from frames to the items a stream delivers, and back from messages to frames.
 */
#include <gtest/gtest.h>

#include "ostrand-actor/src/actor/frames.h"

namespace ostrand {
namespace {

Bytes hex(std::initializer_list<int> v) { return Bytes(v.begin(), v.end()); }

TEST(FramesTest, EncodingsOfTheThreeKinds) {
  // The first four bytes are a big-endian length that leaves itself out: 1 flag byte, 2 for the
  // type length, 1 for 't', 4 for the data length and 3 of data make 11, or 0x0B.
  EXPECT_EQ(encode_frame(data_frame("t", hex({1, 2, 3}))),
            hex({0, 0, 0, 0x0B, 0, 0, 1, 't', 0, 0, 0, 3, 1, 2, 3}));
  EXPECT_EQ(encode_frame(end_frame()), hex({0, 0, 0, 7, 1, 0, 0, 0, 0, 0, 0}));
  Bytes err = encode_frame(error_frame("hello"));
  // Flag value 3 joins the end bit (1) and the error bit (2), so an error frame also closes its
  // stream.
  EXPECT_EQ(err[4], 3);
  EXPECT_EQ(err[3], 14);
  EXPECT_EQ(err.size(), 18u);
}

TEST(FramesTest, PartialBuffersWaitForMoreBytes) {
  Bytes b = hex({0, 0, 0});
  EXPECT_FALSE(try_decode_frame(b));
  EXPECT_EQ(b.size(), 3u);
  Bytes full = encode_frame(data_frame("a", hex({9})));
  Bytes two = full;
  two.insert(two.end(), full.begin(), full.end());
  // Five bytes of a third frame hold its length prefix but not its body, so they must stay in the
  // buffer.
  two.insert(two.end(), full.begin(), full.begin() + 5);
  auto frames = decode_frames(two);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]->msg_type, "a");
  EXPECT_EQ(two.size(), 5u);
}

TEST(FramesTest, MalformedFramesAreSkippedOneByOne) {
  // These bodies are too short for the flag byte and the two-byte type length, yet the prefix
  // still tells the decoder where the next frame begins.
  for (int len : {0, 1, 2}) {
    Bytes b = hex({0, 0, 0, len});
    for (int i = 0; i < len; ++i) b.push_back(0);
    Bytes good = encode_frame(end_frame());
    b.insert(b.end(), good.begin(), good.end());
    auto frames = decode_frames(b);
    ASSERT_EQ(frames.size(), 2u) << len;
    EXPECT_FALSE(frames[0]);
    EXPECT_TRUE(frames[1] && frames[1]->end);
  }
}

TEST(FramesTest, DecodeErrorTexts) {
  struct Case {
    Bytes bytes;
    std::string text;
  };
  std::vector<Case> cases = {
      {hex({0, 0}), "Runtime error: Buffer too short for length"},
      {hex({0, 0, 0, 9, 0}), "Runtime error: Incomplete frame: expected 9 bytes"},
      {hex({0, 0, 0, 5, 0, 0, 9, 0, 0}), "Runtime error: Invalid msg_type length"},
      {hex({0, 0, 0, 6, 0, 0, 1, 'a', 0, 0}), "Runtime error: Missing data length"},
      {hex({0, 0, 0, 9, 0, 0, 1, 'a', 0, 0, 0, 4, 1}), "Runtime error: Invalid data length"},
      {hex({0, 0, 0, 8, 0, 0, 1, 0xff, 0, 0, 0, 0}), "Runtime error: Invalid UTF-8 in msg_type: invalid utf-8 sequence from index 0"},
  };
  for (const auto& c : cases) {
    auto r = decode_frame(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.text);
  }
}

TEST(FramesTest, FlagsAndItems) {
  // Unknown flag bits are ignored.
  Bytes b = encode_frame(data_frame("t", hex({1})));
  // 0xFC sets the upper six bits and clears the end and error bits.
  b[4] = 0xFC;
  auto f = decode_frame(b);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->end);
  EXPECT_FALSE(f->error);
  // An end frame with a payload still delivers it; an empty one ends.
  StreamFrame last = data_frame("t", hex({7}));
  last.end = true;
  auto item = frame_to_item(last);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->payload, hex({7}));
  EXPECT_FALSE(frame_to_item(end_frame()));
  auto err = frame_to_item(error_frame("Actor error: x"));
  ASSERT_TRUE(err && !*err);
  EXPECT_EQ(err->error().to_string(), "Runtime error: Actor error: x");
}

TEST(FramesTest, TruncatedErrorTextIsStillAnError) {
  // flags 02 and nothing after the data: never a clean end of stream.
  Bytes b = hex({0, 0, 0, 7, 2, 0, 0, 0, 0, 0, 0});
  auto f = decode_frame(b);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->error);
  auto item = frame_to_item(*f);
  ASSERT_TRUE(item);
  EXPECT_FALSE(*item);
}

TEST(FramesTest, ItemsBecomeFrames) {
  EXPECT_EQ(frame_from_message(ActorMessage::single("", hex({1})), "dflt").msg_type, "dflt");
  EXPECT_EQ(frame_from_message(ActorMessage::make_stream("x", stream_of({})), "d").error,
            std::optional<std::string>("Nested streams are not supported"));
  EXPECT_EQ(frame_from_item(Result<ActorMessage>(std::unexpected(other_error("bad"))), "d").error,
            std::optional<std::string>("Runtime error: bad"));
}

}  // namespace
}  // namespace ostrand
